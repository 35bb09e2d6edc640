#!/usr/bin/env python3
"""No test compares a file's whole contents with GoogleTest's EXPECT_EQ, ASSERT_EQ, EXPECT_NE or
ASSERT_NE: where they differ, GoogleTest prints both strings whole and builds an edit diff of
their lines, gigabytes for two logs of some 30 MB, so a real fault ends in the OOM killer and not
in a message. Such a check is written with jx_test::same_bytes or jx_test::other_bytes
(libraries/libjx/tests/byte_comparisons.hpp), which tell the first differing byte in memory
bounded by a short window. A comparison one of whose two arguments is a call of a whole-file
reader of the tests (read_file, slurp, read_all, read_bytes, read_text) fails the check, named by
its file and line.

    check_byte_comparisons.py [--root DIR]
"""

import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_sources import test_sources  # noqa: E402

READERS = ("read_file", "slurp", "read_all", "read_bytes", "read_text")
# Folders whose reader of that name reads no file's bytes: the snapshot tests' read_all gives the
# rows a snapshot reader holds.
NOT_BYTES = {"libraries/chain/tests/snapshot/": ("read_all",)}
MACRO = re.compile(r"\b(EXPECT|ASSERT)_(EQ|NE)\s*\(")
# An argument that is one reader's call as a whole (a namespace before it allowed): its value is
# the bytes read, not a size or a find in them.
READER_CALL = re.compile(r"^\s*(?:[A-Za-z_][A-Za-z_0-9]*::)*(?:" + "|".join(READERS) + r")\s*\(")


def skip_literal(text, i):
    """The index after the string or character literal that starts at text[i]."""
    quote = text[i]
    i += 1
    while i < len(text) and text[i] != quote:
        i += 2 if text[i] == "\\" else 1
    return i + 1


def call_arguments(text, open_at):
    """The top-level arguments of the call whose '(' is text[open_at], each as (start, end), and
    the index of its ')'; None where it does not close."""
    depth = 0
    args = []
    start = open_at + 1
    i = open_at
    while i < len(text):
        c = text[i]
        if c in "\"'":
            # A raw string is rare in a check's arguments; it is read as a plain one.
            i = skip_literal(text, i)
            continue
        if text.startswith("//", i):
            i = text.find("\n", i)
            if i < 0:
                return None
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                args.append((start, i))
                return args, i
        elif c == "," and depth == 1:
            args.append((start, i))
            start = i + 1
        i += 1
    return None


def comparisons(text, rel=""):
    """(index of the macro, its name, its arguments' spans, index of its ')') for each comparison
    of a reader's bytes in `text`, the source `rel`."""
    not_bytes = [name for folder, names in NOT_BYTES.items() if rel.startswith(folder) for name in names]
    found = []
    for m in MACRO.finditer(text):
        parsed = call_arguments(text, m.end() - 1)
        if parsed is None:
            continue
        args, close = parsed
        if len(args) != 2:
            continue
        if any(READER_CALL.match(text[a:b]) and reader_call_is_whole(text[a:b]) and
               reader_name(text[a:b]) not in not_bytes for a, b in args):
            found.append((m.start(), m.group(0).rstrip("( \t\n"), args, close))
    return found


def reader_name(arg):
    """The reader `arg` calls, without its namespace."""
    return arg[:arg.index("(")].strip().split("::")[-1].strip()


def reader_call_is_whole(arg):
    """Whether `arg` is one call and nothing after it (not `read_file(p).size()`)."""
    open_at = arg.index("(")
    parsed = call_arguments(arg, open_at)
    return parsed is not None and arg[parsed[1] + 1:].strip() == ""


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    args = parser.parse_args(argv)
    failed = 0
    for rel in test_sources(args.root):
        with open(os.path.join(args.root, rel), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for at, macro, _, _ in comparisons(text, rel):
            line = text.count("\n", 0, at) + 1
            sys.stderr.write(f"{rel}:{line}: {macro} over a file's whole contents (use jx_test::same_bytes or "
                             f"jx_test::other_bytes, which tell the first differing byte in bounded memory)\n")
            failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
