#!/usr/bin/env bash
# Checks that every translation unit of the tree (libraries, program, tests, benchmarks)
# compiles with clang 14: a syntax-only pass over the compile commands of a clang-configured
# tree, in parallel. Nothing is linked or run; exits non-zero naming each unit clang refuses.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
dir="$root/build/clang-check"
CC=clang-14 CXX=clang++-14 configure "$dir" -DCMAKE_BUILD_TYPE=Debug -DBRIVON_BUILD_TESTS=ON \
  -DBRIVON_BUILD_BENCHMARKS=ON -DBRIVON_SHARED_LIBRARIES=ON -DCMAKE_CXX_COMPILER_LAUNCHER= \
  -DCMAKE_C_COMPILER_LAUNCHER=
python3 - "$dir/compile_commands.json" "$jobs" <<'EOF'
import json, shlex, subprocess, sys
from concurrent.futures import ThreadPoolExecutor

commands = json.load(open(sys.argv[1]))
jobs = int(sys.argv[2])

def syntax_only(entry):
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
            continue
        if a == "-o":
            skip = True
            continue
        out.append("-fsyntax-only" if a == "-c" else a)
    r = subprocess.run(out, cwd=entry["directory"], capture_output=True, text=True)
    return entry["file"], r.returncode, r.stderr

failed = 0
with ThreadPoolExecutor(jobs) as pool:
    for file, rc, err in pool.map(syntax_only, commands):
        if rc != 0:
            failed += 1
            print(f"clang 14 refuses {file}:\n{err}", file=sys.stderr)
print(f"clang 14 syntax check: {len(commands) - failed} of {len(commands)} translation units pass")
sys.exit(1 if failed else 0)
EOF
