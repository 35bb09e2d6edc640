#!/usr/bin/env bash
# CI's stalled stage (scripts/test.sh runs it after the default stage, beside the sanitize one;
# it runs alone too, once the default tree is built and its tests have run):
#
#     scripts/stalled_stage.sh [LIST]
#
# The chain's test programs that run transactions (scripts/transaction_test_programs.py), each
# whole in one process, under a stalled machine (scripts/stalled.py): paused 0.2 s after every
# 0.01 s it runs, longer than a transaction's 150 ms deadline, as an overloaded machine pauses
# a process. A test that is not about time passes however long the machine takes; the tests of
# deadlines and billing say what they time. Stalled programs take almost no CPU, so they run
# side by side, as many as the default stage's tests. Soak programs (soak_*) are long bounded
# runs that stalling would make ten times longer: they are left to the default stage. Beside
# them, the compile monitor's test programs, whole, and the tests that wait on a child which may
# never answer: those that ran a call in a child (jx_test::answer_in_child) in the default
# stage, which recorded themselves in LIST ($child_waiting_list, the file test.sh names in
# BRIVON_CHILD_WAITING_TESTS for that stage's tests; scripts/child_waiting_jobs.py makes the
# jobs): a slow child is waited for, and only one that waits on a pipe ends. Their programs'
# other tests wait on nothing: the default stage runs them once.
# A second pass runs the programs that start a controller (transaction_test_programs.py
# --starting-a-controller), paused 0.7 s after every 0.05 s: longer than the longest budget
# of the code under test (an apply pass's 500 ms), and often enough that a pass of 50 ms is
# always paused inside; the sparser pattern keeps it within the first pass's time. A test
# that still needs the real clock says so in its name (real_clock) and is left out of it.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

if (( $# > 1 )) || [[ $# == 1 && -z "$1" ]]; then echo "usage: scripts/stalled_stage.sh [LIST]" >&2; exit 2; fi
list="${1-$child_waiting_list}"
build="$root/build/default" logs="$root/build/default/stalled" start=$SECONDS
rm -rf "$logs" && mkdir -p "$logs"
echo "=== stalled: the chain's test programs that run transactions, and those that wait on a child;"
echo "=== stalled: then those that start a controller, with pauses longer than their budgets"
programs="$("$root/scripts/transaction_test_programs.py" | grep -v '^korvo_chain_soak_' |
            sed "s|^|$build/libraries/chain/|")"
controllers="$("$root/scripts/transaction_test_programs.py" --starting-a-controller | grep -v '^korvo_chain_soak_' |
               sed "s|^|$build/libraries/chain/|")"
# The compile monitor's test programs, whole: their tests hold a monitor at a step by what a
# stall's group SIGCONT does not undo, and the bound each test runs under must outlast a stall.
monitors="$(find "$build/libraries/chain/webassembly/runtimes/zul-vm-oc" -maxdepth 1 -type f -perm -u+x \
            -name 'korvo_chain_zulvm_oc_monitor_*' | sort)"
if [[ -z "$monitors" ]]; then echo "=== stalled: FAILED: no compile monitor test program in $build"; exit 1; fi
# A list that is missing or empty, a line it cannot read, a test its program no longer lists
# fails the stage, named, rather than leave a test unseen.
if ! found="$("$root/scripts/child_waiting_jobs.py" "$list")"; then
  echo "=== stalled: FAILED: the tests that wait on a child cannot be run from $list (above)"
  exit 1
fi
# A program that runs transactions, or a monitor program, runs whole already.
waiting=""
while read -r program filter; do
  if ! printf '%s\n' $programs $monitors | grep -qxF "$program"; then waiting+="0.2 0.01 $program $filter"$'\n'; fi
done <<<"$found"
# One job a line: the pause, the run between pauses, the program, the tests it runs (all of
# them, or a filter). Each job's output goes to its own log, shown when it fails.
if ! { printf '0.7 0.05 %s -*real_clock*\n' $controllers; printf '0.2 0.01 %s *\n' $programs $monitors; printf '%s' "$waiting"; } |
    xargs -P "$(jobs_for 1536)" -L1 sh -c \
    'n="$(basename "$5")-$3s"; export GTEST_FILTER="$6"
     "$1" "$3" "$4" "$5" >"$2/$n.log" 2>&1 || { echo "--- $n failed under the stall ($3 s after every $4 s):"; cat "$2/$n.log"; exit 1; }' \
    stalled "$root/scripts/stalled.py" "$logs"; then
  echo "=== stalled: FAILED ($((SECONDS - start)) s)"
  exit 1
fi
echo "=== stalled: $(printf '%s\n' $programs | wc -l) programs passed, $(printf '%s\n' $controllers | wc -l) of them" \
     "again with long pauses, $(printf '%s\n' $monitors | wc -l) compile monitor programs, and the tests that wait on a child of $(printf '%s' "$waiting" | grep -c .) more" \
     "($(printf '%s' "$waiting" | awk '{print $4}' | tr ':' '\n' | grep -c .) tests), in $((SECONDS - start)) s"
