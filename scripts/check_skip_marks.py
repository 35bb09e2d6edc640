#!/usr/bin/env python3
"""No test source prints GoogleTest's skip mark ("[  SKIPPED ]") itself, nor a mark spelt like
it: CTest calls a test skipped wherever the mark is in its output, whatever the test went on
to check and however it ended, so a row of a table that cannot run is told in other words
(jx_test::row_not_run) and only GoogleTest's own skip prints the mark. A string in a test folder
below libraries/ or programs/ that holds such a mark fails the check, named by its file and
line; the one header that reads and quotes the marks of tests run in a child is exempt, and so
is its own test.

    check_skip_marks.py [--root DIR]
"""

import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_sources import test_sources  # noqa: E402

# A string literal that holds the mark, or one spelt with its spaces moved.
MARK_IN_STRING = re.compile(r'"(?:[^"\\\n]|\\.)*\[ *SKIPPED *\]')
EXEMPT = {"libraries/libjx/tests/verdict_marks.hpp", "libraries/libjx/tests/verdict_marks.cpp"}


def marks(root):
    """(file, line, text) of each string of a test source that holds a skip mark."""
    found = []
    for rel in test_sources(root):
        if rel in EXEMPT:
            continue
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                if MARK_IN_STRING.search(line):
                    found.append((rel, number, line.strip()))
    return found


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    args = parser.parse_args(argv)
    found = marks(args.root)
    for rel, number, text in found:
        sys.stderr.write(f"{rel}:{number}: prints a skip mark of its own (tell a row that cannot run with "
                         f"jx_test::row_not_run): {text}\n")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
