#!/usr/bin/env python3
"""Prints the chain library's test programs that run transactions, one name a line.

A program of libraries/chain/tests/<folder>/<name>.cpp is korvo_chain_<name> (see that
folder's README). It runs transactions when its source, or a test header it includes (as
"..." from the tests' include root or its own folder, followed through further includes),
pushes one, starts a block (the block's own implicit transaction), runs a delayed one or
makes a transaction context itself. The list is made from what the sources do, so a new test
of transactions is in it without being named anywhere.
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
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def resolve(name, including_dir):
    for base in (including_dir, TESTS):
        path = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(path):
            return path
    return None  # a header outside the tests: the library's own code, not a test's use of it


def runs_transactions(source):
    seen, todo = set(), [source]
    while todo:
        path = todo.pop()
        if path in seen:
            continue
        seen.add(path)
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        if RUNS_TRANSACTIONS.search(text):
            return True
        for name in INCLUDE.findall(text):
            found = resolve(name, os.path.dirname(path))
            if found:
                todo.append(found)
    return False


def main():
    names = []
    for folder in sorted(os.listdir(TESTS)):
        folder_path = os.path.join(TESTS, folder)
        if folder in NOT_PROGRAMS or not os.path.isdir(folder_path):
            continue
        for entry in sorted(os.listdir(folder_path)):
            if entry.endswith(".cpp") and runs_transactions(os.path.join(folder_path, entry)):
                names.append("korvo_chain_" + entry[: -len(".cpp")])
    if not names:
        sys.stderr.write("transaction_test_programs.py: no program found under %s\n" % TESTS)
        return 1
    print("\n".join(names))
    return 0


if __name__ == "__main__":
    sys.exit(main())
