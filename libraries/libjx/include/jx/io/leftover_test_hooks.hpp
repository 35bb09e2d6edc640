#pragma once
// Seams for tests only, null everywhere else: they hold a durable writer or a check for
// abandoned files at the steps between which another process may act, so that a test puts
// that process's act there without a race.

#include <filesystem>

namespace jx::test_hooks {

/// The steps of a durable writer (jx::durable_file_writer) at which another process's check
/// of the same target may run.
enum class writer_step {
   created,        ///< the temporary file exists and is not locked yet
   locked,         ///< the writer's lock on it is taken
   ready,          ///< the writer is made and its file is about to be filled
   before_rename,  ///< commit() has synced it and is about to put it in place
   before_rename_call,  ///< commit() found its name still its own and renames it next
   before_in_place_open,  ///< a target of another kind was looked at and is about to be opened
                          ///< for writing where it is (called with the target)
};
/// Called by a durable writer at each step, with its temporary file.
extern void (*durable_writer_at)(writer_step step, const std::filesystem::path& temporary);

/// Called by jx::leftover_file::judge after the caller looked at `path` and before it is
/// opened: a test moves another kind of file in there.
extern void (*before_leftover_open)(const std::filesystem::path& path);

/// Called by jx::leftover_file::judge when it has judged `path` abandoned (and holds its lock),
/// before the caller removes it: a test moves another file in there.
extern void (*after_leftover_judged)(const std::filesystem::path& path);

}  // namespace jx::test_hooks
