#!/usr/bin/env bash
# CI's container stage: the whole default suite again, every test CTest lists in the build (the
# scripts' own tests too), as root runs in an ordinary container (scripts/as_container_root.py:
# a container runtime's default capabilities alone, user namespaces refused), with TMPDIR a
# folder only root may enter on an overlay, as a container's /tmp is on its overlay root. So the
# tests that hand their tree to other accounts meet a TMPDIR those accounts cannot reach, those
# that ask for a mount, a user namespace, a capability or tracing meet the refusal, and those
# that look at TMPDIR's file system meet an overlay: each must pass or skip naming why, never
# fail. No list says which tests these are: the whole suite runs.
#
# The overlay is mounted as the caller's root before the run narrows itself, and unmounted when
# the stage ends, however it ends; its layers lie on a tmpfs where the build's file system cannot
# hold an upper layer (an overlay cannot). CTest runs the suite from a folder of the stage's own
# (build/default/container-stage/ctest, naming the build's tests), so its logs and times stay
# apart from the default stage's; it starts the tests that took longest in the default stage
# first. Then scripts/suite_tally.py prints, for each program, how many of its tests passed and
# skipped, and each script test that skipped some of its cases, and fails the stage where a test
# failed (whatever skip mark its output shows), was not run or skipped without a reason, or a
# program CTest lists ran no test; the reasons of the skips are in container-stage/skipped.log.
# Some five minutes beside nothing else on 16 cores (as a container's root no tmpfs can be
# mounted, and the tests that would sync on one, swapped_folders, sync on the disk).
#
#     scripts/container_stage.sh [build-dir]   (default: build/default, built, its tests run)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
# Absolute: CTest runs from a folder of its own.
build="$(cd "${1:-$root/build/default}" && pwd)"

if (( $(id -u) != 0 )); then
  echo "=== container: skipped, not root (the stage narrows root's run)"
  exit 0
fi
# Where this run is in a container already (no CAP_SYS_ADMIN to install the filter with, nor to
# mount the overlay), the default stage was that run.
if ! why="$("$root/scripts/as_container_root.py" true 2>&1)"; then
  echo "=== container: skipped, this run cannot narrow itself to a container's root: $why"
  exit 0
fi

logs="$build/container-stage"
overlay="$logs/overlay"
layers="$overlay/layers"
unmount() { # what a stage mounted, its overlay first
  local at
  for at in "$overlay/merged" "$layers"; do
    if mountpoint -q "$at" 2>/dev/null; then umount "$at" || umount -l "$at"; fi
  done
}
mount_overlay() { # what refused it, on one line
  local said
  said="$({ mkdir -p "$layers/lower" "$layers/upper" "$layers/work" &&
            mount -t overlay overlay -o "lowerdir=$layers/lower,upperdir=$layers/upper,workdir=$layers/work" \
                  "$overlay/merged"; } 2>&1)" || { echo "${said%%$'\n'*}"; return 1; }
}
# A stage stopped before its trap ran left its overlay mounted.
unmount
rm -rf "$logs"
mkdir -p "$overlay/merged" "$logs/ctest"
# What the tests left there goes with the overlay.
trap 'unmount; rm -rf "$overlay"' EXIT
trap 'exit 129' HUP; trap 'exit 130' INT; trap 'exit 143' TERM
if ! said="$(mount_overlay)"; then
  # An overlay's upper layer cannot lie on an overlay (a checkout on a container's root file
  # system) nor on some other file systems: the layers go to a tmpfs of the stage's own.
  if ! why="$(mount -t tmpfs -o mode=0700 container-stage "$layers" 2>&1)" ||
     ! why="$(mount_overlay)"; then
    echo "=== container: skipped, no overlay can be mounted here for the stage's TMPDIR: at $overlay/merged: $said; with its layers on a tmpfs: $why"
    exit 0
  fi
  echo "=== container: the overlay's layers are on a tmpfs, as none can be mounted with them at $layers: $said"
fi
# Only root may enter it, nor pass to anything below.
private_tmp="$overlay/merged/tmp"
mkdir -m 0700 "$private_tmp"

printf 'subdirs("%s")\n' "$build" >"$logs/ctest/CTestTestfile.cmake"
if [[ -f "$build/Testing/Temporary/CTestCostData.txt" ]]; then
  mkdir -p "$logs/ctest/Testing/Temporary"
  cp "$build/Testing/Temporary/CTestCostData.txt" "$logs/ctest/Testing/Temporary/"
fi
(cd "$logs/ctest" && ctest --show-only=json-v1 >"$logs/listing.json")
echo "=== container: the whole suite as a container's root, TMPDIR a 0700 folder on an overlay ($(jobs_for 1536) jobs)"
start=$SECONDS
# Its verdict is the tally's, which names every test that did not pass or skip.
(cd "$logs/ctest" && TMPDIR="$private_tmp" "$root/scripts/as_container_root.py" \
   ctest -j "$(jobs_for 1536)" --timeout 900 --test-output-size-passed 65536 --test-output-size-failed 1048576 \
   --output-junit "$logs/results.xml" >"$logs/ctest.log" 2>&1) || true
if "$root/scripts/suite_tally.py" "$logs/listing.json" "$logs/results.xml" container "$logs/skipped.log"; then
  echo "=== container: every test passed or skipped naming why, in $((SECONDS - start)) s"
else
  echo "=== container: FAILED (above; CTest's output: $logs/ctest.log)"
  exit 1
fi
