#!/usr/bin/env python3
"""Prints the tests that wait on a child which may never answer, one line for each test source
that has any: the source's name (without .cpp, as its program *_<name> is named in the build)
and a GoogleTest filter of those tests.

    child_waiting_tests.py [--root DIR]

A test source (a .cpp file in a tests folder) reaches libraries/libjx/tests/child_answer.hpp,
itself or through a test header it includes, to run a call in a child (jx_test::answer_in_child);
its other tests have nothing to wait for. A test waits on a child when its body calls
answer_in_child, or names a function (a template too), a fixture, a lambda, a table (made with
"=" or by braces alone) or a macro of the source (or of a test header it includes as "...",
beside it or below a folder above it, followed through further includes) that does, itself or
through another such name; a TEST_P waits too where an instantiation of its suite does (its rows
make the call). TEST and TEST_F give "suite.name", TEST_P gives "*/suite.name/*" (every
instantiation and parameter) and "suite.name/*" where a suite is instantiated without a prefix,
TYPED_TEST "suite/*.name", TYPED_TEST_P "*/suite/*.name". The list is made from what the
sources do, so a new test that waits on a child is in it without being named anywhere.

What it cannot read fails it (exit 1, each named on standard error) rather than leave a test
out unseen: an include "..." of a test source that is found nowhere, and a call reached from
code whose tests it cannot name (a macro that makes tests, a block it knows no name of).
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


TEMPLATE_HEAD = re.compile(r"^\s*template\s*<")
MACRO_CALL = re.compile(r"^\s*([A-Z][A-Z0-9_]*)\s*\(")
BRACED_VARIABLE = re.compile(r"(\w+)\s*(?:\[[^\]]*\]\s*)?$")
DEFINE = re.compile(r"^[ \t]*#[ \t]*define[ \t]+(\w+)((?:[^\n\\]|\\.|\\\n)*)", re.M)
INSTANTIATION = re.compile(r"\b(INSTANTIATE_TEST_SUITE_P|INSTANTIATE_TEST_CASE_P|INSTANTIATE_TYPED_TEST_SUITE_P)\s*\(")
MAKES_TESTS = re.compile(r"\b(?:TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\s*\(")
NOT_A_NAME = {"const", "static", "inline", "constexpr", "auto", "extern", "thread_local", "volatile", "mutable",
              "enum", "typename", "operator", "return", "else", "do", "try"}


def without_templates(head):
    """The head without its template parameter lists ("template <class F>" names no class)."""
    while True:
        m = TEMPLATE_HEAD.search(head)
        if not m:
            return head
        depth, i = 0, m.end() - 1
        while i < len(head):
            if head[i] == "<":
                depth += 1
            elif head[i] == ">":
                depth -= 1
                if depth == 0:
                    break
            i += 1
        head = head[i + 1:]


def names_of(head):
    """The names a block at namespace level is known by, from the text before its brace; a
    ("macro", NAME) for a block a macro call other than a test's opens."""
    head = without_templates(re.sub(r"#[^\n]*", " ", head))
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
    if paren == -1:
        # A variable made by braces alone ("std::vector<row> rows{...}"): the name before them.
        braced = BRACED_VARIABLE.search(head)
        if braced and braced.group(1) not in NOT_A_NAME and len(head.split()) >= 2:
            return ("names", {braced.group(1)})
    if paren != -1:
        macro = MACRO_CALL.match(head)
        if macro:
            return ("macro", macro.group(1))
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


class Unreadable(Exception):
    """What the finder cannot read, named for the one who runs it."""


def sources_read_by(source):
    """The source and the test headers it includes as "...", followed through their includes.
    An include found nowhere is unreadable."""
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
            found = resolve(name, os.path.dirname(path)) or in_a_tests_folder(name, path)
            if found is None:
                raise Unreadable(f'{path}: its include "{name}" is found neither beside it, nor below a folder '
                                 f'above it, nor as one file of a tests folder')
            if "tests" in found.split(os.sep):
                todo.append(found)
    return order


def resolve(name, folder):
    """The file an include of `name` from `folder` reads: beside it, or below a folder above it,
    itself or its tests folder (the include root of a library's tests, which its other folders'
    tests use too)."""
    while True:
        for root in (folder, os.path.join(folder, "tests")):
            path = os.path.normpath(os.path.join(root, name))
            if os.path.isfile(path):
                return path
        parent = os.path.dirname(folder)
        if parent == folder:
            return None
        folder = parent


_TEST_FILES = {}


def in_a_tests_folder(name, path):
    """The one file of a tests folder of the tree holding `path` (the folder above libraries/ and
    programs/) that an include of `name` can read through an include folder its build gives (a
    fixture of another library's tests): None where there is none or more than one."""
    parts = os.path.normpath(path).split(os.sep)
    tops = [i for i, part in enumerate(parts) if part in SCANNED]
    if not tops:
        return None
    tree = os.sep.join(parts[: tops[-1]]) or os.sep
    if tree not in _TEST_FILES:
        files = []
        for top in SCANNED:
            for dirpath, _, filenames in os.walk(os.path.join(tree, top)):
                if "tests" in os.path.relpath(dirpath, tree).split(os.sep):
                    files.extend(os.path.normpath(os.path.join(dirpath, f)) for f in filenames)
        _TEST_FILES[tree] = files
    tail = os.sep + os.path.normpath(name)
    found = [f for f in _TEST_FILES[tree] if f.endswith(tail)]
    return found[0] if len(found) == 1 else None


def macros(code):
    """(name, body, line) of each #define of `code`, and the code with them blanked (lines kept)."""
    found = [(m.group(1), m.group(2), code.count("\n", 0, m.start()) + 1) for m in DEFINE.finditer(code)]
    return found, DEFINE.sub(lambda m: "\n" * m.group(0).count("\n"), code)


def balanced(code, open_paren):
    """The text inside the parentheses that open at `open_paren`."""
    depth = 0
    for i in range(open_paren, len(code)):
        if code[i] == "(":
            depth += 1
        elif code[i] == ")":
            depth -= 1
            if depth == 0:
                return code[open_paren + 1:i]
    return code[open_paren + 1:]


def instantiations(code):
    """(macro, prefix, suite, text of its arguments) of each instantiation of a suite in `code`."""
    found = []
    for m in INSTANTIATION.finditer(code):
        args = balanced(code, m.end() - 1)
        parts = args.split(",", 2)
        if len(parts) >= 2:
            found.append((m.group(1), parts[0].strip(), parts[1].strip(), args))
    return found


def filters_of(test, prefixes):
    """The filters of `test`, its suite instantiated with `prefixes` in the source."""
    _, macro, suite, name = test
    if macro == "TEST_P":
        found = [f"*/{suite}.{name}/*"] if not prefixes or any(prefixes) else []
        return found + ([f"{suite}.{name}/*"] if "" in prefixes else [])
    if macro == "TYPED_TEST_P":
        return [f"*/{suite}/*.{name}"]
    if macro == "TYPED_TEST":
        return [f"{suite}/*.{name}"]
    return [f"{suite}.{name}"]


def waiting_tests(source):
    """The filters of the tests of `source` that wait on a child, in the order they stand."""
    own, others, defined, made = [], [], [], []
    for path in sources_read_by(source):
        with open(path, encoding="utf-8", errors="replace") as f:
            defines, code = macros(blanked(f.read()))
        defined.extend((name, body, path, line) for name, body, line in defines)
        made.extend(instantiations(code))
        parts = [(names, text, path, code.count("\n", 0, code.find(text)) + 1) for names, text in blocks(code)]
        (own if path == os.path.normpath(source) else others).extend(parts)
    units = [(names, text) for names, text, _, _ in own + others]
    units += [(("names", {name}), body) for name, body, _, _ in defined]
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
    # Where the call is reached from code whose tests cannot be named, none is left out unseen.
    unreadable = []
    for names, text, path, line in own + others:
        if names[0] == "macro" and not names[1].startswith("INSTANTIATE_") and pattern.search(text):
            unreadable.append(f"{path}:{line}: a block that {names[1]}(...) opens reaches {CALL}: its tests cannot be named")
        elif names[0] == "names" and not names[1] and pattern.search(text):
            unreadable.append(f"{path}:{line}: a block of no name it can read reaches {CALL}")
    for name, body, path, line in defined:
        if MAKES_TESTS.search(body) and pattern.search(body):
            unreadable.append(f"{path}:{line}: the macro {name} makes tests that reach {CALL}: they cannot be named")
    if unreadable:
        raise Unreadable("\n".join(unreadable))
    prefixes, waiting_suites = {}, set()
    for macro, prefix, suite, args in made:
        prefixes.setdefault(suite, []).append(prefix)
        if pattern.search(args):
            waiting_suites.add(suite)
    found = []
    for names, text, _, _ in own:
        if names[0] != "test":
            continue
        suite = names[2]
        if pattern.search(text) or (names[1] in ("TEST_P", "TYPED_TEST_P") and suite in waiting_suites):
            found.extend(filters_of(names, prefixes.get(suite, [])))
    return found


def reaches_marker(source):
    """Whether `source` reaches child_answer.hpp, itself or through the test headers it includes."""
    return any(os.path.basename(path) == MARKER for path in sources_read_by(source))


def test_sources(root):
    for top in SCANNED:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames.sort()
            if "tests" not in os.path.relpath(dirpath, root).split(os.sep):
                continue
            for name in sorted(filenames):
                if name.endswith(".cpp"):
                    path = os.path.join(dirpath, name)
                    yield path


def main(argv):
    root = ROOT
    if len(argv) == 2 and argv[0] == "--root":
        root, argv = argv[1], []
    if argv:
        sys.stderr.write("usage: child_waiting_tests.py [--root DIR]\n")
        return 2
    failed = False
    for source in test_sources(root):
        try:
            if not reaches_marker(source):
                continue
            tests = waiting_tests(source)
        except Unreadable as e:
            sys.stderr.write(f"child_waiting_tests.py: cannot tell which tests of {source} wait on a child:\n{e}\n")
            failed = True
            continue
        if tests:
            print(os.path.basename(source)[: -len(".cpp")], ":".join(tests))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
