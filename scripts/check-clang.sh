#!/usr/bin/env bash
# Checks that every translation unit of the tree (libraries, program, tests, benchmarks)
# compiles with clang 14: a syntax-only pass over the compile commands of a clang-configured
# tree, in parallel. Nothing is linked or run; exits non-zero naming each unit clang refuses
# and each source of the tree that the configure left out (those are not checked). A unit that
# passed is remembered outside the checkout (beside the compiler cache) by what clang reads of
# it, so a rerun checks only what changed.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
# Google Benchmark among them: without it the configure leaves the benchmarks out.
"$root/scripts/install-deps.sh"
if ! command -v clang++-14 >/dev/null; then
  echo "clang++-14 not found: install the Debian package clang-14" >&2
  exit 1
fi
dir="$root/build/clang-check"
CC=clang-14 CXX=clang++-14 configure "$dir" -DCMAKE_BUILD_TYPE=Debug -DBRIVON_BUILD_TESTS=ON \
  -DBRIVON_BUILD_BENCHMARKS=ON -DBRIVON_SHARED_LIBRARIES=ON -DCMAKE_CXX_COMPILER_LAUNCHER= \
  -DCMAKE_C_COMPILER_LAUNCHER=
cache="${BRIVON_CLANG_CHECK_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/brivon-util/clang-check}"
python3 "$root/scripts/clang_syntax_check.py" "$dir" "$root" "$(jobs_for 1536)" "$cache"
