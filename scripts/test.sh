#!/usr/bin/env bash
# Runs the whole test suite twice: the default build (static libraries, benchmarks built, as a
# configure with no options gives, and -DCMAKE_BUILD_TYPE=Release passed explicitly: with no
# build type the top CMakeLists.txt sets RelWithDebInfo) and an AddressSanitizer + UndefinedBehaviorSanitizer
# build with shared libraries, each through CTest (the default one with TMPDIR a folder only its
# owner may enter, the sanitizer one with the caller's). After the default one, its whole suite again as
# root runs in an ordinary container, with TMPDIR a folder only root may enter on an overlay, as
# a container's /tmp is (scripts/container_stage.sh: every test passes or skips naming why, and
# each program's passed and skipped counts are printed), and the chain's test
# programs that run transactions, and the tests that wait on a child, under a stalled machine
# (scripts/stalled_stage.sh); then the threaded tests (thread pools,
# controller, vote processor) under ThreadSanitizer. Every test program is so linked both ways:
# a static link keeps only the objects a program names, a shared one loads whole libraries.
# Last, a syntax-only pass of clang 14 over every unit (scripts/check-clang.sh), so that the
# clang build stays whole.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
"$root/scripts/install-deps.sh"
# A run fills some 11 GiB of build folders (default 5.3, sanitizer 4.9, ThreadSanitizer 0.8), its
# tests' files beside them, and up to 1 GiB of compiler cache: where the disk lacks the room this
# run still needs (what an earlier run's build folders and cache hold is counted as written, yet
# a rebuild of changed sources with its tests' files takes up to 3 GiB there, and its misses half a
# GiB of cache) the run stops here, naming it, not at a link far into the first build. Only the
# build folders this run and its stages write count as standing (another configuration's beside
# them stays), and the cache asks for room only where it will be written.
python3 "$root/scripts/free_disk.py" --standing="$root/build/default" --standing="$root/build/sanitize" \
  --standing="$root/build/tsan" --standing="$root/build/closed-tmp" --standing="$root/build/clang-check" \
  "$root/build=13:3" --compiler-cache="$CCACHE_DIR=1:0.5"

# CTest starts first the tests its cost data (Testing/Temporary/CTestCostData.txt, the times of
# the last run in that build folder) names as long, so that no long test starts last and runs on
# alone. A fresh build folder has none: a later stage starts from the default stage's times, the
# same tests' (those of its own last run, where it has one, are kept).
seed_test_costs() { # seed_test_costs <build-dir>
  local from="$root/build/default/Testing/Temporary/CTestCostData.txt" to="$1/Testing/Temporary"
  if [[ -f "$from" && ! -f "$to/CTestCostData.txt" ]]; then mkdir -p "$to" && cp "$from" "$to/"; fi
}

# build_tree <build-dir> <jobs> [cmake --build args...]: the job count is chosen by the memory
# free at the start, which other work on the machine may take meanwhile (a compiler killed for
# want of it): a failed build is tried once more with half the jobs, from where it stopped. A
# unit that does not compile fails again.
build_tree() {
  local dir="$1" n="$2"; shift 2
  if ! cmake --build "$dir" -j "$n" "$@"; then
    echo "=== build of $dir failed; once more with $(( (n + 1) / 2 )) jobs"
    cmake --build "$dir" -j "$(( (n + 1) / 2 ))" "$@"
  fi
}

run_suite() { # run_suite <name> <MiB a compile job may take> [cmake args...]
  local name="$1" build_jobs
  build_jobs="$(jobs_for "$2")"; shift 2
  local dir="$root/build/$name"
  echo "=== $name: build ($build_jobs jobs)"
  configure "$dir" "$@"
  build_tree "$dir" "$build_jobs"
  echo "=== $name: test"
  seed_test_costs "$dir"
  # A test process takes far less memory than a compile: the tests run one per 1.5 GiB too.
  (cd "$dir" && ctest --output-on-failure -j "$(jobs_for 1536)" --timeout 900)
}

# handle_sigill: the sanitize build traps on undefined behaviour (see CMakeLists.txt), and
# AddressSanitizer then prints where.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:handle_sigill=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# Line tables are all the debug information the sanitizer builds need (their reports and
# backtraces name file and line); full debug information costs a quarter of the compile time.
line_tables_o2=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
line_tables_o0=(-DCMAKE_C_FLAGS_DEBUG="-g1" -DCMAKE_CXX_FLAGS_DEBUG="-g1")
# Every build of this run fails on a warning in the project's own code, so that a change that
# brings one is stopped here rather than lost among the build's lines.
warnings_fail=(-DBRIVON_WARNINGS_AS_ERRORS=ON)

# An optimised unit takes at most about 1.3 GiB (the largest seen peaked at 1.1 GiB), so 1.5 GiB
# a job leaves room; a sanitized one (unoptimised, line tables only) peaked at 1.6 GiB, and most take
# half of that, so 1.7 GiB a job holds even the heaviest all at once (2 GiB left cores idle).
# The default stage is a plain configure, benchmarks included, so a benchmark that stops
# building in the default configuration fails the run; the sanitizer stage leaves them out.
# Its tests that run a call in a child (libjx's tests/child_answer.hpp) record themselves in the
# list the stalled stage runs, made anew; no other stage's tests record (the variable is set for
# this stage alone), so a list holds only what this stage's tests ran.
# Its TMPDIR is a folder only its owner may enter (root, in CI): a test that hands its tree to
# other accounts must make it where they reach it, as it must in the container stage; the
# sanitize stage's tests run with the caller's TMPDIR.
unset BRIVON_CHILD_WAITING_TESTS
rm -f "$child_waiting_list"
closed_tmp="$root/build/closed-tmp"
rm -rf "$closed_tmp" && mkdir -p "$root/build" && mkdir -m 0700 "$closed_tmp"
TMPDIR="$closed_tmp" BRIVON_CHILD_WAITING_TESTS="$child_waiting_list" run_suite default 1536 -DCMAKE_BUILD_TYPE=Release "${warnings_fail[@]}"
# The whole suite again as root in an ordinary container (a runtime's default capabilities,
# user namespaces refused), TMPDIR a 0700 folder on an overlay mounted for the stage: each test
# passes or skips naming what was refused, never fails. Some five minutes; it runs alone, since
# its tests take the CPU the default stage's take, and a few of them write fixed names in the
# build folder that a run beside the default stage's would share.
"$root/scripts/container_stage.sh" "$root/build/default"
# Stalled programs take almost no CPU: the stage runs beside the sanitizer build (its output
# kept apart and shown once the build and its tests are done), and a run that stops early ends it.
stalled_output="$root/build/default/stalled-stage.log"
"$root/scripts/stalled_stage.sh" >"$stalled_output" 2>&1 &
stalled_pid=$!
trap 'kill "$stalled_pid" 2>/dev/null; pkill -TERM -f "$root/scripts/stalled.py" 2>/dev/null || true' EXIT
echo "=== stalled: running beside the sanitize stage"

run_suite sanitize 1700 -DCMAKE_BUILD_TYPE=Debug -DBRIVON_SANITIZE=ON -DBRIVON_SHARED_LIBRARIES=ON \
  -DBRIVON_BUILD_BENCHMARKS=OFF "${line_tables_o0[@]}" "${warnings_fail[@]}"

stalled_status=0
wait "$stalled_pid" || stalled_status=$?
trap - EXIT
cat "$stalled_output"
if (( stalled_status != 0 )); then exit "$stalled_status"; fi

# ThreadSanitizer: only the programs whose tests run work on several threads.
# The snapshot programs: the positional reader shared by the loading threads, and the
# section loads that run on four threads when the reader allows it; the state database's watch of
# its free room; make-index's thread that reads a cold log ahead of the walk. room_watch_armed takes
# the threads made while it runs, among which the sanitizer's own background thread may come: it runs in the other stages.
tsan_targets=(korvo_chain_thread_utils korvo_chain_controller_lifecycle korvo_chain_controller_threaded_work
              korvo_chain_vote_processor_lifecycle korvo_chain_fork_database_threads jx_variant_threads
              korvo_chain_snapshot_threaded korvo_chain_state_snapshot korvo_chain_authorization_snapshot
              korvo_chain_resource_snapshot jx_signal_cleanup jx_signal_cleanup_threads tovarix_pinnable_mapped_file tovarix_room_watch
              korvo_chain_block_log_index_reads)
tsan_tests='^(named_thread_pool|controller_pools|controller_teardown|controller_construction|controller_handlers|sync_threaded_work|log_and_drop_future|vote_processor|ForkDatabaseThreads|variant_threads|snapshot_threaded|state_snapshot\.every_reader_loads|AuthorizationSnapshot\.RoundTripThroughEveryReader|ResourceSnapshot\.RoundTripThroughEveryReader|cleanup_on_signal|room_watch\.|temp_directory\.abandoned_ones|mapped_file\.(several_threads_fill_one_database|another_program_that_takes_the_room|once_another_program_takes_the_margin)|backward_file_reader|window_fixture)'
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
echo "=== tsan: build"
configure "$root/build/tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIVON_TSAN=ON -DBRIVON_BUILD_BENCHMARKS=OFF \
  -DBRIVON_SHARED_LIBRARIES=ON "${line_tables_o2[@]}" "${warnings_fail[@]}"
# Optimised and with line tables only, its units take what the default stage's do (the heaviest
# peaked at 1.8 GiB, most far less), so they are given the same 1.5 GiB a job.
build_tree "$root/build/tsan" "$(jobs_for 1536)" --target "${tsan_targets[@]}"
echo "=== tsan: test"
seed_test_costs "$root/build/tsan"
(cd "$root/build/tsan" && ctest --output-on-failure -j "$jobs" --timeout 900 -R "$tsan_tests")

echo "=== clang: syntax-only pass"
"$root/scripts/check-clang.sh"
