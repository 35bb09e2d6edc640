#!/usr/bin/env python3
"""Prints the chain library's test programs that run transactions, one name a line.

    transaction_test_programs.py [--tests DIR] [--starting-a-controller]

A program of libraries/chain/tests/<folder>/<name>.cpp is korvo_chain_<name> (see that
folder's README). It runs transactions when its source, or a test header it includes (as
"..." from the tests' include root or its own folder, followed through further includes),
pushes one, starts a block (the block's own implicit transaction), runs a delayed one or
makes a transaction context itself. With --starting-a-controller, the programs that construct
a controller instead (whose budgets, an apply pass's time among them, then run). A header of
a folder that is a library of the tests (chain_tester) brings that folder's sources too: a
program that includes it links them, and calls what they do. The list is made from what the
sources do, so a new test is in it without being named anywhere.
"""

import os
import re
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
TESTS = os.path.join(ROOT, "libraries", "chain", "tests")
# Folders that hold no test programs (see the README's table).
NOT_PROGRAMS = {"chain_tester", "contracts", "golden", "support"}

RUNS_TRANSACTIONS = re.compile(
    r"\bpush_transaction\s*\(|\bpush_scheduled_transaction\s*\(|\bstart_block\s*\(|"
    r"\btransaction_context\s*>\s*\(|\btransaction_context\s+\w+\s*\(")
STARTS_CONTROLLER = re.compile(
    r"\bmake_(?:unique|shared)\s*<\s*(?:\w+::)*controller\s*>\s*\(|"
    r"(?<![\w&*:<])(?:\w+::)*controller\s+\w+\s*[({]")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
# Folders of the tests that are libraries the programs link (see the README's table).
LIBRARIES = {"chain_tester"}


def resolve(name, including_dir):
    for base in (including_dir, TESTS):
        path = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(path):
            return path
    return None  # a header outside the tests: the library's own code, not a test's use of it


def library_sources(header):
    """The sources beside a header of a library folder of the tests, or none."""
    folder = os.path.dirname(header)
    if os.path.dirname(folder) != os.path.normpath(TESTS) or os.path.basename(folder) not in LIBRARIES:
        return []
    return [os.path.join(folder, e) for e in sorted(os.listdir(folder)) if e.endswith(".cpp")]


def does(source, what):
    """Whether the source, or what it includes from the tests, matches `what`."""
    seen, todo = set(), [source]
    while todo:
        path = todo.pop()
        if path in seen:
            continue
        seen.add(path)
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        if what.search(text):
            return True
        for name in INCLUDE.findall(text):
            found = resolve(name, os.path.dirname(path))
            if found:
                todo.append(found)
                todo.extend(library_sources(found))
    return False


def runs_transactions(source):
    return does(source, RUNS_TRANSACTIONS)


def starts_controller(source):
    return does(source, STARTS_CONTROLLER)


def main(argv):
    global TESTS
    # --tests DIR reads another tree of tests (the script's own test builds small ones).
    if len(argv) >= 2 and argv[0] == "--tests":
        TESTS, argv = os.path.abspath(argv[1]), argv[2:]
    if argv not in ([], ["--starting-a-controller"]):
        sys.stderr.write("usage: transaction_test_programs.py [--tests DIR] [--starting-a-controller]\n")
        return 2
    selected = starts_controller if argv else runs_transactions
    names = []
    for folder in sorted(os.listdir(TESTS)):
        folder_path = os.path.join(TESTS, folder)
        if folder in NOT_PROGRAMS or not os.path.isdir(folder_path):
            continue
        for entry in sorted(os.listdir(folder_path)):
            if entry.endswith(".cpp") and selected(os.path.join(folder_path, entry)):
                names.append("korvo_chain_" + entry[: -len(".cpp")])
    if not names:
        sys.stderr.write("transaction_test_programs.py: no program found under %s\n" % TESTS)
        return 1
    print("\n".join(names))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
