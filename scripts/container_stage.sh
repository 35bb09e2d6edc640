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
# of the same tests with the caller's TMPDIR is the default stage's. About a minute of work, the
# programs side by side.
#
#     scripts/container_stage.sh [build-dir]   (default: build/default, built, its tests run)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
build="${1:-$root/build/default}"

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

# run_jobs <title> <list variable> <list> [wrapper...]: every job of the list, side by side, each
# in its own program's folder of the build as CTest runs it, its output in its own log.
run_jobs() {
  local title="$1" variable="$2" list="$3" found
  shift 3
  if ! found="$("$root/scripts/child_waiting_jobs.py" --variable "$variable" "$list")"; then
    echo "=== $title: FAILED: its tests cannot be run from $list (above)"
    return 1
  fi
  local programs=() filters=() pids=() program filter
  while read -r program filter; do
    programs+=("$program") filters+=("$filter")
  done <<<"$found"
  echo "=== $title: ${#programs[@]} programs"
  for i in "${!programs[@]}"; do
    program="${programs[$i]}" filter="${filters[$i]}"
    local command=("$program" --gtest_filter="$filter")
    if [[ "$program" == *.py ]]; then command=(python3 "$program"); fi
    (cd "$(dirname "$program")" && TMPDIR="$private_tmp" "$@" "${command[@]}" >"$logs/$title-$(basename "$program").log" 2>&1) &
    pids+=("$!")
  done
  local passed=0 failed=0 skipped=0 name n
  for i in "${!programs[@]}"; do
    name="$(basename "${programs[$i]}")"
    if wait "${pids[$i]}"; then
      passed=$((passed + 1))
      # How many of its tests skipped: GoogleTest's count at the end of its output, or unittest's.
      n="$(sed -n -e 's/^\[  SKIPPED \] \([0-9]*\) tests\{0,1\}, listed below:$/\1/p' \
                  -e 's/^OK (skipped=\([0-9]*\))$/\1/p' "$logs/$title-$name.log" | tail -n 1)"
      n="${n:-0}"
      skipped=$((skipped + n))
      echo "$title: $name passed, $n of its tests skipped"
    else
      failed=$((failed + 1))
      echo "$title: $name FAILED; its output:"
      cat "$logs/$title-$name.log"
    fi
  done
  echo "=== $title: $passed of ${#programs[@]} programs passed or skipped ($skipped tests skipped), $failed failed"
  (( failed == 0 ))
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
