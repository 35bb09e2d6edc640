#!/usr/bin/env bash
# Runs again, as root, the tests that recorded in the default stage what they need of the
# system (libraries/libjx/tests/recorded_tests.hpp), with TMPDIR a folder only root may enter
# (as TMPDIR=/root/tmp, or a per-user /tmp/user/0 of 0700):
#   - those that hand their tree to other accounts (the list BRIVON_OTHER_ACCOUNT_TESTS named),
#     as full root: their tree is made where those accounts reach it, whatever TMPDIR's parents;
#   - those that asked the system for a privilege a container's root may lack, a mount or user
#     namespace, a capability, tracing (the list BRIVON_PRIVILEGED_TESTS named), as root runs in
#     an ordinary container (scripts/as_container_root.py: a container runtime's default
#     capabilities alone, user namespaces refused), so that the path by which such a test
#     skips, naming what the system refused, stays exercised.
# Each must pass or skip there, never fail. The lists come from what the tests asked as they ran,
# never from a list kept by hand; a list that is missing or empty, or a test its program no
# longer lists, fails the stage (scripts/child_waiting_jobs.py makes the jobs). The full-root run
# of the same tests with the caller's TMPDIR is the default stage's. Some ten minutes, the parts
# side by side: as a container's root no tmpfs can be mounted, and the tests that would sync on
# one (swapped_folders) sync on the disk.
#
#     scripts/container_stage.sh [build-dir]   (default: build/default, built, its tests run)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
# Absolute: each run starts in its own program's folder.
build="$(cd "${1:-$root/build/default}" && pwd)"

if (( $(id -u) != 0 )); then
  echo "=== container: skipped, not root (the stage narrows root's run)"
  exit 0
fi

logs="$build/container-stage"
rm -rf "$logs"
mkdir -p "$logs"
# Only root may enter it, nor pass to anything below.
private_tmp="$logs/private-tmp"
mkdir -m 0700 "$private_tmp"

# run_part <log name> <program> <filter>: one part of a list's jobs (run_jobs), in its
# program's folder of the build as CTest runs it, through the wrapper $stage_wrapper names (none:
# as this run), its output in its own log; a script's tests run whole.
run_part() {
  local log="$stage_logs/$1.log" program="$2" filter="$3" command
  if [[ "$program" == *.py ]]; then command=(python3 "$program"); else command=("$program" --gtest_filter="$filter"); fi
  if (cd "$(dirname "$program")" && TMPDIR="$stage_tmp" $stage_wrapper "${command[@]}" >"$log" 2>&1); then
    # How many of its tests skipped: GoogleTest's count at the end of its output, or unittest's.
    local n
    n="$(sed -n -e 's/^\[  SKIPPED \] \([0-9]*\) tests\{0,1\}, listed below:$/\1/p' \
                -e 's/^OK (skipped=\([0-9]*\))$/\1/p' "$log" | tail -n 1)"
    echo "$stage_title: $1 passed, ${n:-0} of its tests skipped"
  else
    echo "$stage_title: $1 FAILED; its output:"
    cat "$log"
    return 1
  fi
}
export -f run_part

# run_jobs <title> <list variable> <list> [wrapper]: every job of the list, a program's tests in
# parts of at most 8 (so that a program of many, each a traced run, takes no longer than the
# others), as many side by side as the default stage's tests.
run_jobs() {
  local title="$1" variable="$2" list="$3" found
  if ! found="$("$root/scripts/child_waiting_jobs.py" --variable "$variable" "$list")"; then
    echo "=== $title: FAILED: its tests cannot be run from $list (above)"
    return 1
  fi
  local program filter names n=0 parts="$logs/$title.parts"
  : >"$parts"
  while read -r program filter; do
    n=$((n + 1))
    IFS=: read -r -a names <<<"$filter"
    for ((i = 0; i < ${#names[@]}; i += 8)); do
      printf '%s %s %s\n' "$title-$(basename "$program")-$((i / 8))" "$program" \
        "$(IFS=:; echo "${names[*]:i:8}")" >>"$parts"
    done
  done <<<"$found"
  echo "=== $title: $n programs, in $(wc -l <"$parts") parts"
  if stage_title="$title" stage_logs="$logs" stage_tmp="$private_tmp" stage_wrapper="${4:-}" \
       xargs -P "$(jobs_for 1536)" -L1 bash -c 'run_part "$@"' run_part <"$parts"; then
    echo "=== $title: every part passed or skipped"
  else
    echo "=== $title: FAILED (above)"
    return 1
  fi
}

status=0
run_jobs private-tmpdir BRIVON_OTHER_ACCOUNT_TESTS "$build/other-account-tests.list" || status=1
# Where this run is in a container already (no CAP_SYS_ADMIN to install the filter with), the
# default stage was that run.
if ! "$root/scripts/as_container_root.py" true 2>/dev/null; then
  echo "=== container: skipped, this run cannot narrow itself to a container's root:" \
       "$("$root/scripts/as_container_root.py" true 2>&1 || true)"
else
  run_jobs container BRIVON_PRIVILEGED_TESTS "$build/privileged-tests.list" "$root/scripts/as_container_root.py" ||
    status=1
fi
exit "$status"
