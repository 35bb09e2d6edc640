#!/usr/bin/env bash
# Times make-index of this checkout beside the brivon-util of older commits: builds each named
# commit's brivon-util (once; kept) in a folder outside the checkout, then runs
# BM_make_index_beside_builds of bench_block_log with those builds named. Root only for the
# rows on tmpfs, XFS, btrfs and ext4 (they mount a file system for the row).
#
#   scripts/bench_beside_builds.sh [COMMIT...] [-- BENCHMARK-ARGS...]
#
# COMMIT defaults to 18f9bff 9818558 e3cbe58. BENCHMARK-ARGS go to bench_block_log, say
# --benchmark_filter='BM_make_index_beside_builds/65536/3/1', or
# --benchmark_filter=BM_print_log_beside_builds for print-log beside those builds (its rounds:
# BLOCKLOG_PRINT_ROUNDS), or --benchmark_filter=BM_print_log_damaged_beside_builds for print-log of
# ten blocks of a damaged log (BLOCKLOG_DAMAGED_ROUNDS). BRIVON_OLD_BUILDS sets the folder the old builds are made in (default:
# the user's cache folder, beside the compiler cache); BRIVON_BENCH_BLOCKLOG_MB the log's size
# and BLOCKLOG_BUILDS_ROUNDS the rounds.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

commits=()
bench_args=()
while (($#)); do
  if [[ "$1" == "--" ]]; then
    shift
    bench_args=("$@")
    break
  fi
  commits+=("$1")
  shift
done
((${#commits[@]})) || commits=(18f9bff 9818558 e3cbe58)

old_builds="${BRIVON_OLD_BUILDS:-${XDG_CACHE_HOME:-$HOME/.cache}/brivon-util/old-builds}"
case "$old_builds" in
  "$root" | "$root"/*)
    echo "BRIVON_OLD_BUILDS ($old_builds) lies inside the checkout; name a folder outside it" >&2
    exit 2
    ;;
esac
mkdir -p "$old_builds"

named=()
for c in "${commits[@]}"; do
  full="$(git -C "$root" rev-parse --verify --quiet "$c^{commit}")" || {
    echo "no commit $c in $root" >&2
    exit 2
  }
  short="$(git -C "$root" rev-parse --short=7 "$full")"
  src="$old_builds/$short/src"
  bin="$old_builds/$short/build/programs/brivon-util/brivon-util"
  if [[ ! -x "$bin" ]]; then
    echo "=== building brivon-util of $short in $old_builds/$short"
    rm -rf "$src"
    mkdir -p "$src"
    # The commit's files alone, not a worktree: nothing of this checkout's state is shared.
    git -C "$root" archive "$full" | tar -x -C "$src"
    cmake -S "$src" -B "$old_builds/$short/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIVON_BUILD_TESTS=OFF >/dev/null
    cmake --build "$old_builds/$short/build" -j "$jobs" --target brivon-util
  fi
  named+=("$short=$bin")
done

configure "$root/build/bench" -DCMAKE_BUILD_TYPE=Release -DBRIVON_BUILD_TESTS=OFF
cmake --build "$root/build/bench" -j "$jobs" --target bench_block_log brivon-util

export BRIVON_BASELINE_BUILDS
BRIVON_BASELINE_BUILDS="$(IFS=:; echo "${named[*]}")"
echo "=== BRIVON_BASELINE_BUILDS=$BRIVON_BASELINE_BUILDS"
has_filter=0
for a in "${bench_args[@]+"${bench_args[@]}"}"; do [[ "$a" == --benchmark_filter=* ]] && has_filter=1; done
((has_filter)) || bench_args+=(--benchmark_filter=BM_make_index_beside_builds)
"$root/build/bench/benchmarks/bench_block_log" "${bench_args[@]}"
