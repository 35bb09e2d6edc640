#!/usr/bin/env python3
"""Prints the stalled stage's jobs of the tests that wait on a child which may never answer,
from the list those tests recorded as they ran: one line for each program, the program and a
GoogleTest filter of its tests that recorded themselves.

    child_waiting_jobs.py LIST

The default stage's tests run with BRIVON_CHILD_WAITING_TESTS naming LIST, and each test that
runs a call in a child (jx_test::answer_in_child, libraries/libjx/tests/child_answer.hpp)
appends a line there: its full name, as --gtest_filter takes it, a space and its program. A
program run once for each of its tests, or twice, appends a name again: each is run once.

What it cannot take fails it (exit 1, each named on standard error) rather than leave a test
unseen: a list that is missing or holds no test, a line that is not a name and a program, a
program that cannot be run, and a name its program does not list (a test gone since the list
was made, or a filter that would select nothing).
"""

import os
import re
import subprocess
import sys


class Unusable(Exception):
    """What the list cannot be used for, named for the one who runs the stage."""


LINE = re.compile(r"([^\s:]+) (/\S+)")

VARIABLE = "BRIVON_CHILD_WAITING_TESTS"


def recorded(path):
    """{program: [names, each once, in the order first recorded]} of the list at `path`."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except FileNotFoundError:
        raise Unusable(f"{path}: no test recorded itself there (the default stage's tests run with "
                       f"{VARIABLE} naming it)")
    except OSError as e:
        raise Unusable(f"{path}: {e.strerror}")
    if not text.strip():
        raise Unusable(f"{path}: holds no test (the tests that run a call in a child record themselves there)")
    bad = []
    programs = {}
    if not text.endswith("\n"):
        bad.append(f"{path}:{text.count(chr(10)) + 1}: a line cut short")
    for number, line in enumerate(text.splitlines(), 1):
        m = LINE.fullmatch(line)
        if not m:
            bad.append(f"{path}:{number}: not a test's name and its program: {line!r}")
            continue
        names = programs.setdefault(m.group(2), [])
        if m.group(1) not in names:
            names.append(m.group(1))
    if bad:
        raise Unusable("\n".join(bad))
    return programs


def listed_tests(program):
    """The full names of the tests `program` lists (--gtest_list_tests)."""
    env = {k: v for k, v in os.environ.items() if k != "GTEST_FILTER"}
    try:
        run = subprocess.run([program, "--gtest_list_tests"], capture_output=True, text=True, env=env)
    except OSError as e:
        raise Unusable(f"{program}: cannot be run: {e.strerror}")
    if run.returncode != 0:
        raise Unusable(f"{program} --gtest_list_tests: exit {run.returncode}\n{run.stderr}")
    names, suite = [], None
    for line in run.stdout.splitlines():
        # A typed or parameterized test's line ends with its type or value: "  # TypeParam = int".
        line = line.split("  #", 1)[0].rstrip()
        if not line:
            continue
        if line.startswith("  "):
            if suite is not None:
                names.append(suite + line.strip())
        elif line.endswith("."):
            suite = line
    return names


def selects(pattern, name):
    """Whether GoogleTest's filter `pattern` ("*" any text, "?" one character) selects `name`."""
    expression = "".join(".*" if c == "*" else "." if c == "?" else re.escape(c) for c in pattern)
    return re.fullmatch(expression, name) is not None


def jobs(path):
    """[(program, filter)] of the list at `path`, each program once, sorted by program."""
    found, missing = [], []
    for program, names in sorted(recorded(path).items()):
        if not (os.path.isfile(program) and os.access(program, os.X_OK)):
            missing.append(f"{program}: not a program that can be run (recorded {', '.join(names)})")
            continue
        listed = listed_tests(program)
        missing += [f"{program}: lists no test {name}" for name in names if not any(selects(name, t) for t in listed)]
        found.append((program, ":".join(names)))
    if missing:
        raise Unusable("\n".join(missing))
    return found


def main(argv):
    if len(argv) != 1 or not argv[0]:
        sys.stderr.write("usage: child_waiting_jobs.py LIST\n")
        return 2
    try:
        for program, tests in jobs(argv[0]):
            print(program, tests)
    except Unusable as e:
        sys.stderr.write(f"child_waiting_jobs.py: cannot run the tests that wait on a child:\n{e}\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
