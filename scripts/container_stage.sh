#!/usr/bin/env bash
# Runs the test programs whose tests make mounts, user namespaces or narrowed runs as root runs
# in an ordinary container (scripts/as_container_root.py: a container runtime's default
# capabilities alone, user namespaces refused), so that the path by which such a test skips,
# naming what the system refused, stays exercised: each program must pass or skip there, never
# fail. The full-root run of the same tests is the default stage's. A few seconds of work, the
# programs side by side; the slow programs of that kind run only filtered to their tests that
# narrow a run or mount.
#
#     scripts/container_stage.sh [build-dir]   (default: build/default, built)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
build="${1:-$root/build/default}"

if (( $(id -u) != 0 )); then
  echo "=== container: skipped, not root (the stage narrows root's run)"
  exit 0
fi
# Where this run is in a container already (no CAP_SYS_ADMIN to install the filter with), the
# default stage was that run.
if ! "$root/scripts/as_container_root.py" true 2>/dev/null; then
  echo "=== container: skipped, this run cannot narrow itself to a container's root:" \
       "$("$root/scripts/as_container_root.py" true 2>&1 || true)"
  exit 0
fi

# program (in the build folder) and its GoogleTest filter ("*": all of it).
runs=(
  "libraries/libjx/jx_followed_links *"
  "libraries/chain/korvo_chain_block_log_digests *"
  "libraries/tovarlib/tovarix_pinnable_mapped_file mapped_file.*"
  "programs/brivon-util/brivon_util_read_only_sources *"
  "programs/brivon-util/brivon_util_other_users_names other_users_names.a_run_that_cannot_take_the_owner_s_rights*:other_users_names.a_service_account_that_may_trace*"
  "programs/brivon-util/brivon_util_snapshot_to_json snapshot_to_json_command.a_state_folder_*"
  "programs/brivon-util/brivon_util_output_failures *"
  "programs/brivon-util/brivon_util_root_runs *"
  "programs/brivon-util/brivon_util_name_spellings *"
  "programs/brivon-util/brivon_util_linked_log_disks *"
  "programs/brivon-util/brivon_util_replaced_acls *"
  "programs/brivon-util/brivon_util_full_disk_output_folders *"
  "programs/brivon-util/brivon_util_open_node_folders *"
)

logs="$build/container-stage"
rm -rf "$logs"
mkdir -p "$logs"
echo "=== container: ${#runs[@]} programs as a container's root (default capabilities, no user namespaces)"
pids=()
for run in "${runs[@]}"; do
  program="${run%% *}" filter="${run#* }"
  name="$(basename "$program")"
  if [[ ! -x "$build/$program" ]]; then
    echo "container: $build/$program is not built" >&2
    exit 1
  fi
  # Each in its own folder of the build, as CTest runs it.
  (cd "$(dirname "$build/$program")" &&
     "$root/scripts/as_container_root.py" "$build/$program" --gtest_filter="$filter" >"$logs/$name.log" 2>&1) &
  pids+=("$!")
done

passed=0 failed=0 skipped=0
for i in "${!runs[@]}"; do
  name="$(basename "${runs[$i]%% *}")"
  if wait "${pids[$i]}"; then
    passed=$((passed + 1))
    # How many of its tests skipped: GoogleTest's count at the end of its output.
    n="$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\{0,1\}, listed below:$/\1/p' "$logs/$name.log" | tail -n 1)"
    n="${n:-0}"
    skipped=$((skipped + n))
    echo "container: $name passed, $n of its tests skipped"
  else
    failed=$((failed + 1))
    echo "container: $name FAILED; its output:"
    cat "$logs/$name.log"
  fi
done
echo "=== container: $passed of ${#runs[@]} programs passed or skipped ($skipped tests skipped), $failed failed"
(( failed == 0 ))
