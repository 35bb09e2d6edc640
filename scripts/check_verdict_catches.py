#!/usr/bin/env python3
"""Every handler in the folders that judge files, logs and access that catches broadly (`...`,
std::exception and its wide kin, jx::exception) and answers (returns a value) must be judged
once in scripts/verdict_catches.allow: a look or a computation that fails is no answer, and a
handler that turns an error (memory, a thread, a refused call) into an answer is a fault
wherever the answer decides access, a verdict or a mend.

A handler that throws again (`throw`, jx::rethrow_failure_to_judge) answers nothing of the
failure and needs no entry. An entry of the list is three fields separated by tabs:
    <file under the tree>  <the catch's line> ... <its first answering line>  <why it is right>
(each line trimmed, its spaces collapsed). It stands for every such handler in that file whose
two lines read so. The reason says,
after "answer:", what the answer decides and why a failure may give it (it only chooses words;
it is the narrowest answer, one that gives no access; the caller fails on it). A handler no
entry names fails the check, and so does an entry that names no handler (a stale entry would let
a new handler of the same text pass unjudged), and one whose reason is none yet.

    check_verdict_catches.py [--root DIR] [--allow FILE] [--print-missing]
"""

import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_path_opens import strip_comments_and_strings, normalized  # noqa: E402

CHECKED_FOLDERS = ("libraries/libjx/src/io", "libraries/chain/src/block_log", "programs/brivon-util/actions")
SOURCE_SUFFIXES = (".cpp", ".hpp")
# What a broad handler catches: whatever failed, memory and threads among it.
BROAD = re.compile(r"^\s*(?:\.\.\.|(?:const\s+)?(?:::)?(?:std::exception|std::runtime_error|std::system_error|"
                   r"std::bad_alloc|std::ios_base::failure|jx::exception|jx::std_exception_wrapper|"
                   r"boost::exception)\s*&?\s*\w*)\s*$")
CATCH = re.compile(r"\bcatch\s*\(")
# A return of a value: an answer. A bare `return;` answers nothing.
ANSWER = re.compile(r"\breturn\s+[^;\s]")
RETHROW = re.compile(r"\bthrow\b|\brethrow_failure_to_judge\s*\(|\brethrow_exception\s*\(")
UNJUDGED = ("UNSAFE", "REVIEW", "TODO")
MARKER = "answer:"


def source_files(root):
    for top in CHECKED_FOLDERS:
        base = os.path.join(root, top)
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames.sort()
            for name in sorted(filenames):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/")


def matching(code, at, opening, closing):
    """The index just past the bracket that closes the one at `at`."""
    depth = 0
    for i in range(at, len(code)):
        if code[i] == opening:
            depth += 1
        elif code[i] == closing:
            depth -= 1
            if depth == 0:
                return i + 1
    return len(code)


def find_handlers(root):
    """(file, line number, trimmed catch line) of every broad handler that answers."""
    found = []
    for rel in source_files(root):
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            raw = f.read()
        code = strip_comments_and_strings(raw)
        lines = raw.split("\n")
        for m in CATCH.finditer(code):
            open_paren = m.end() - 1
            close_paren = matching(code, open_paren, "(", ")")
            caught = code[open_paren + 1:close_paren - 1]
            if not BROAD.match(caught):
                continue
            brace = code.find("{", close_paren)
            if brace == -1:
                continue
            body = code[brace + 1:matching(code, brace, "{", "}") - 1]
            if not ANSWER.search(body) or RETHROW.search(body):
                continue
            number = code.count("\n", 0, m.start()) + 1
            answer = ANSWER.search(body)
            answer_number = code.count("\n", 0, brace + 1 + answer.start()) + 1
            found.append((rel, number, normalized(lines[number - 1]) + " ... " + normalized(lines[answer_number - 1])))
    return found


def read_allow(path):
    entries = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            fields = line.split("\t")
            if len(fields) != 3:
                raise SystemExit(f"{path}:{number}: an entry is three fields separated by tabs")
            entries.append((number, fields[0], normalized(fields[1]), fields[2].strip()))
    return entries


def main(argv=None):
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", default=os.path.dirname(here))
    parser.add_argument("--allow", default=None)
    parser.add_argument("--print-missing", action="store_true")
    args = parser.parse_args(argv)
    allow_path = args.allow or os.path.join(args.root, "scripts", "verdict_catches.allow")
    handlers = find_handlers(args.root)
    entries = read_allow(allow_path) if os.path.exists(allow_path) else []
    judged = {(e[1], e[2]) for e in entries}
    problems = []
    for rel, number, text in handlers:
        if (rel, text) not in judged:
            problems.append(f"{rel}:{number}: a broad handler answers, judged by no entry of the list: {text}")
            if args.print_missing:
                print(f"{rel}\t{text}\tTODO")
    present = {(rel, text) for rel, _, text in handlers}
    for number, rel, text, reason in entries:
        if (rel, text) not in present:
            problems.append(f"{allow_path}:{number}: the entry names no answering handler of {rel}: {text}")
        if any(word in reason for word in UNJUDGED):
            problems.append(f"{allow_path}:{number}: the handler is not judged yet: {reason}")
        elif MARKER not in reason:
            problems.append(f"{allow_path}:{number}: the reason does not say, after '{MARKER}', what the answer "
                            f"decides and why a failure may give it")
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        return 1
    print(f"{len(handlers)} answering handlers, each judged")
    return 0


if __name__ == "__main__":
    sys.exit(main())
