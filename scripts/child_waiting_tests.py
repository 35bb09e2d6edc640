#!/usr/bin/env python3
"""Prints the tests that wait on a child which may never answer, one line for each test source
that has any: the source's name (without .cpp, as its program *_<name> is named in the build)
and a GoogleTest filter of those tests.

    child_waiting_tests.py [--root DIR]

A test source (a .cpp file in a tests folder) includes libraries/libjx/tests/child_answer.hpp to
run a call in a child (jx_test::answer_in_child); its other tests have nothing to wait for. A test waits on a child
when its body calls answer_in_child, or names a function, a fixture, a lambda or a table of the
source (or of a test header it includes as "...", beside it or below a folder above it,
followed through further includes) that
does, itself or through another such name. TEST and TEST_F give "suite.name", TEST_P gives
"*/suite.name/*" (every instantiation and parameter), TYPED_TEST "suite/*.name". The list is
made from what the sources do, so a new test that waits on a child is in it without being named
anywhere.
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_path_opens import strip_comments_and_strings as blanked  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
SCANNED = ("libraries", "programs")
MARKER = "child_answer.hpp"
CALL = "answer_in_child"

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
TEST_HEAD = re.compile(r"\b(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\s*\(\s*(\w+)\s*,\s*(\w+)\s*\)\s*$")
CLASS_HEAD = re.compile(r"\b(?:class|struct|union)\s+(\w+)")
NAMESPACE_HEAD = re.compile(r'(?:\bnamespace\b[\w\s:]*|\bextern\s*"[^"]*"\s*)$')
QUALIFIED = re.compile(r"\w+(?:\s*::\s*~?\w+)*")


def names_of(head):
    """The names a block at namespace level is known by, from the text before its brace."""
    head = re.sub(r"#[^\n]*", " ", head)
    test = TEST_HEAD.search(head)
    if test:
        return ("test", test.group(1), test.group(2), test.group(3))
    cls = CLASS_HEAD.search(head)
    if cls and "(" not in head[: cls.start()]:
        return ("names", {cls.group(1)})
    # A variable made of a lambda or a table: the name before its '='.
    eq = re.search(r"(\w+)\s*(?:\[[^\]]*\]\s*)?=(?!=)", head)
    paren = head.find("(")
    if eq and (paren == -1 or eq.start() < paren):
        return ("names", {eq.group(1)})
    if paren != -1:
        before = head[:paren].rstrip()
        qualified = QUALIFIED.findall(before)
        if qualified:
            # A member defined outside its class is known by its class (a fixture's SetUp: every
            # fixture has one).
            parts = [part.strip() for part in qualified[-1].split("::")]
            return ("names", set(parts[:-1] if len(parts) > 1 else parts) - {""})
    return ("names", set())


def blocks(code):
    """(names, text) of each block at namespace level of `code`: a function's, a class's, a
    test's, a variable's. Blocks of namespaces and extern "C" are looked into."""
    found, stack, head_start = [], [], 0
    for i, c in enumerate(code):
        if c in ";":
            if not any(k != "namespace" for k, _ in stack):
                head_start = i + 1
        elif c == "{":
            if any(k != "namespace" for k, _ in stack):
                stack.append(("inner", i))
                continue
            head = code[head_start:i]
            if NAMESPACE_HEAD.search(head):
                stack.append(("namespace", i))
                head_start = i + 1
            else:
                stack.append(("block", head_start))
        elif c == "}":
            if not stack:
                continue
            kind, start = stack.pop()
            if kind == "block":
                text = code[start:i + 1]
                found.append((names_of(code[start:code.index("{", start)]), text))
            if not any(k != "namespace" for k, _ in stack):
                head_start = i + 1
    return found


def sources_read_by(source):
    """The source and the test headers it includes as "...", followed through their includes."""
    seen, todo, order = set(), [os.path.normpath(source)], []
    while todo:
        path = todo.pop()
        if path in seen:
            continue
        seen.add(path)
        order.append(path)
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for name in INCLUDE.findall(text):
            found = resolve(name, os.path.dirname(path))
            if found and "tests" in found.split(os.sep):
                todo.append(found)
    return order


def resolve(name, folder):
    """The file an include of `name` from `folder` reads: beside it, or below a folder above it
    (a tests folder's include root)."""
    while True:
        path = os.path.normpath(os.path.join(folder, name))
        if os.path.isfile(path):
            return path
        parent = os.path.dirname(folder)
        if parent == folder:
            return None
        folder = parent


def filter_of(test):
    _, macro, suite, name = test
    if macro == "TEST_P":
        return f"*/{suite}.{name}/*"
    if macro.startswith("TYPED_TEST"):
        return f"{suite}/*.{name}"
    return f"{suite}.{name}"


def waiting_tests(source):
    """The filters of the tests of `source` that wait on a child, in the order they stand."""
    own, others = [], []
    for path in sources_read_by(source):
        with open(path, encoding="utf-8", errors="replace") as f:
            parts = blocks(blanked(f.read()))
        (own if path == os.path.normpath(source) else others).extend(parts)
    units = own + others
    waiting = {CALL}
    changed = True
    while changed:
        changed = False
        pattern = re.compile(r"\b(?:" + "|".join(map(re.escape, sorted(waiting))) + r")\b")
        for names, text in units:
            if names[0] != "names" or names[1] <= waiting or not pattern.search(text):
                continue
            waiting |= names[1]
            changed = True
    pattern = re.compile(r"\b(?:" + "|".join(map(re.escape, sorted(waiting))) + r")\b")
    return [filter_of(names) for names, text in own if names[0] == "test" and pattern.search(text)]


def test_sources(root):
    for top in SCANNED:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames.sort()
            if "tests" not in os.path.relpath(dirpath, root).split(os.sep):
                continue
            for name in sorted(filenames):
                if name.endswith(".cpp"):
                    path = os.path.join(dirpath, name)
                    with open(path, encoding="utf-8", errors="replace") as f:
                        if MARKER in f.read():
                            yield path


def main(argv):
    root = ROOT
    if len(argv) == 2 and argv[0] == "--root":
        root, argv = argv[1], []
    if argv:
        sys.stderr.write("usage: child_waiting_tests.py [--root DIR]\n")
        return 2
    for source in test_sources(root):
        tests = waiting_tests(source)
        if tests:
            print(os.path.basename(source)[: -len(".cpp")], ":".join(tests))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
