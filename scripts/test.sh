#!/usr/bin/env bash
# Runs the whole test suite twice: a normal build and an
# AddressSanitizer + UndefinedBehaviorSanitizer build, each through CTest.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
"$root/scripts/install-deps.sh"

run_suite() { # run_suite <name> [cmake args...]
  local name="$1"; shift
  local dir="$root/build/$name"
  echo "=== $name: build"
  configure "$dir" -DBRIVON_BUILD_BENCHMARKS=OFF -DBRIVON_SHARED_LIBRARIES=ON "$@"
  cmake --build "$dir" -j "$jobs"
  echo "=== $name: test"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 900)
}

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

run_suite test -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_suite sanitize -DCMAKE_BUILD_TYPE=Debug -DBRIVON_SANITIZE=ON
