#!/usr/bin/env python3
"""Syntax-only pass of clang over the compile commands of a configured tree (scripts/check-clang.sh).

usage: clang_syntax_check.py <build-dir> <source-root> <jobs> [<cache-dir>]

Every compile command runs with -fsyntax-only in place of -c and without its output file.
With a cache folder, a unit that passed is remembered by what clang reads of it (its
preprocessed text and its command, with the checkout's own path taken out, so clones elsewhere
share it) and by what the compiler is (its --version text and the bytes of the binary the
command's path resolves to, so a clang upgraded at the same path checks every unit again), and
is not checked again until one of these changes; preprocessing is a tenth of the pass.
The sources of the tree that have no compile command (a part the configure left out, such as
the benchmarks when Google Benchmark is missing) are named as not checked: they never count
as passing, and they make the check fail like a refused unit does.
"""
import hashlib
import json
import os
import shlex
import shutil
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

SOURCE_SUFFIXES = (".c", ".cc", ".cpp")


def without_output(entry):
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
            continue
        if a == "-o":
            skip = True
            continue
        out.append(a)
    return out


_identities = {}
_identities_lock = threading.Lock()


def compiler_identity(compiler, directory):
    """What the compiler of a command is, not where it is: its --version text and a digest of
    the binary its path resolves to (taken once a run for each compiler)."""
    with _identities_lock:
        key = (compiler, directory)
        if key not in _identities:
            digest = hashlib.sha256()
            r = subprocess.run([compiler, "--version"], cwd=directory, capture_output=True)
            digest.update(r.stdout + b"\0" + r.stderr + b"\0" + str(r.returncode).encode())
            path = compiler if os.sep in compiler else shutil.which(compiler)
            try:
                with open(os.path.realpath(os.path.join(directory, path)), "rb") as f:
                    for block in iter(lambda: f.read(1 << 20), b""):
                        digest.update(block)
            except (OSError, TypeError):
                digest.update(b"\0unreadable")
            _identities[key] = digest.hexdigest()
        return _identities[key]


def passed_before(entry, args, root, cache):
    """The cache entry that stands for this unit as clang reads it, or None when it cannot be
    preprocessed (the syntax pass then tells why)."""
    pre = [a for a in args if a != "-c"] + ["-E", "-P"]
    r = subprocess.run(pre, cwd=entry["directory"], capture_output=True)
    if r.returncode != 0:
        return None
    digest = hashlib.sha256()
    digest.update(compiler_identity(args[0], entry["directory"]).encode() + b"\0")
    digest.update("\0".join(args).replace(root, "").encode())
    digest.update(b"\0" + r.stdout.replace(root.encode(), b""))
    return os.path.join(cache, digest.hexdigest())


def syntax_only(entry, root=None, cache=None):
    args = without_output(entry)
    mark = passed_before(entry, args, root, cache) if cache else None
    if mark and os.path.exists(mark):
        return entry["file"], 0, ""
    r = subprocess.run(["-fsyntax-only" if a == "-c" else a for a in args], cwd=entry["directory"],
                       capture_output=True, text=True)
    if r.returncode == 0 and mark:
        open(mark, "w").close()
    return entry["file"], r.returncode, r.stderr


def entry_path(entry):
    return os.path.realpath(os.path.join(entry["directory"], entry["file"]))


def tree_sources(root):
    """The C and C++ sources of the checkout, leaving out build trees and hidden folders."""
    found = []
    for top, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and
                         not (top == root and d.startswith("build")) and
                         not os.path.exists(os.path.join(top, d, "CMakeCache.txt")))
        found += [os.path.realpath(os.path.join(top, f)) for f in sorted(files)
                  if f.endswith(SOURCE_SUFFIXES)]
    return found


def cache_value(build_dir, name):
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as cache:
            for line in cache:
                key, _, value = line.rstrip("\n").partition("=")
                if key.split(":")[0] == name:
                    return value
    except OSError:
        pass
    return None


def main(build_dir, root, jobs, cache=None):
    commands_file = os.path.join(build_dir, "compile_commands.json")
    with open(commands_file) as f:
        commands = json.load(f)
    root = os.path.realpath(root)
    if cache:
        os.makedirs(cache, exist_ok=True)

    failed = 0
    with ThreadPoolExecutor(jobs) as pool:
        for file, rc, err in pool.map(lambda e: syntax_only(e, root, cache), commands):
            if rc != 0:
                failed += 1
                print(f"clang 14 refuses {file}:\n{err}", file=sys.stderr)

    compiled = {entry_path(e) for e in commands}
    left_out = [os.path.relpath(s, root) for s in tree_sources(root) if s not in compiled]
    for s in left_out:
        print(f"not checked (no compile command in {commands_file}): {s}", file=sys.stderr)

    summary = f"clang 14 syntax check: {len(commands) - failed} of {len(commands)} translation units pass"
    if left_out:
        summary += f"; {len(left_out)} sources of the tree were left out and not checked"
        if any(s.startswith("benchmarks" + os.sep) for s in left_out) and \
                (cache_value(build_dir, "benchmark_DIR") or "").endswith("NOTFOUND"):
            summary += (" (the benchmarks: the configure found no Google Benchmark;"
                        " scripts/install-deps.sh installs libbenchmark-dev)")
    print(summary)
    return 1 if failed or left_out else 0


if __name__ == "__main__":
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__.split("\n\n")[1])
    sys.exit(main(sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] if len(sys.argv) == 5 else None))
