#!/usr/bin/env bash
# Builds and runs every benchmark program in benchmarks/ (release build).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
"$root/scripts/install-deps.sh"
configure "$root/build/bench" -DCMAKE_BUILD_TYPE=Release -DBRIVON_BUILD_TESTS=OFF
cmake --build "$root/build/bench" -j "$jobs"
for b in "$root"/build/bench/benchmarks/bench_*; do
  [ -x "$b" ] || continue
  echo "=== $(basename "$b")"
  "$b" "$@"
done
