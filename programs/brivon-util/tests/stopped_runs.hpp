#pragma once
// How the tests of a run killed at a call start it: as an account, with renameat2 answering
// ENOSYS (so that a folder is renamed over a claim of its name, mkdirat with mode 0, and a file
// linked and then unlinked), and, for the run to be killed, a filter killing it at the call it
// names. The test then makes that call's work itself: what stands is what a kill a moment later
// leaves.

#include "program_run.hpp"
#include "run_as_user.hpp"

#include "../../../libraries/libjx/tests/seccomp_filter.hpp"

#include <filesystem>

namespace stopped_runs {

struct stopped_run {
   run_as_user::account who;
   bool killed = false;
   const jx_test::seccomp_filter* flagless = nullptr;
   const jx_test::seccomp_filter* kill = nullptr;
};

/// For program_run::run_options::before_start, with a stopped_run as context.
inline bool start_stopped_run(const void* context) {
   const auto& r = *static_cast<const stopped_run*>(context);
   return run_as_user::become_account(&r.who) && r.flagless->install() && (!r.killed || r.kill->install());
}

/// Whether this system installs the filters of `r`: a run of `version client` in `dir`, started
/// as `r` says, that did not fail to start.
inline bool filters_install(const std::filesystem::path& dir, const stopped_run& r) {
   const auto got = program_run::run_brivon_util({"version", "client"}, dir,
                                                 {.cwd = dir, .before_start = &start_stopped_run, .context = &r});
   // program_run ends a child whose before_start failed with 205.
   return got.status != 205;
}

}  // namespace stopped_runs
