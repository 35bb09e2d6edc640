#pragma once
// Helpers shared by the offline block log tools (the tools themselves are static members of
// korvo::chain::block_log).
//
// Tools that rewrite the pair of a blocks directory stage the complete new pair beside the
// live one as "blocks.index.rewrite" and then "blocks.log.rewrite" (synced before each
// appears), then rename the staged index and the staged log over the live ones. Whatever
// stops the process, the directory holds either the old pair, or the new pair (the staged
// log then still waiting under its staged name); finish_interrupted_rewrite settles it.

#include <korvo/chain/blocks_dir_lock.hpp>

#include <jx/io/cfile.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace korvo::chain {

/// The words that first give the file open as `fd`, named `file`, a file of its own where it has
/// other names (a hard-link backup's), followed by " && "; empty where it has none
/// (jx::own_file_words_maker).
std::string own_file_words_of(const std::filesystem::path& file, int fd);

/// Copies at most `size` bytes from the current position of `in` to the current position
/// of `out`, never past the end of `in`, in pieces of 4 MiB.
void copy_file_content(jx::cfile& in, jx::cfile& out, uint64_t size);

/// Locks `dir` as the source a command reads without changing it (an extraction's, or a log
/// indexed elsewhere): a stopped operation there is settled where the folder may be changed,
/// and told, never settled or read past, where it may not. Once settled it is shared with other
/// readers (blocks_dir_lock::share).
blocks_dir_lock lock_source(const std::filesystem::path& dir);
/// What lock_source does once `lock` (blocks_dir_lock::purpose::reading) is taken: for a command
/// that locks what it writes in between, so that it holds both before it settles anything.
void settle_and_share_source(blocks_dir_lock& lock, const std::filesystem::path& dir);

/// Refuses the output folder `dir` where it is what a run killed as it named that folder leaves
/// where a rename takes no flags (an empty folder of this account's that no one may enter),
/// naming it and the words that remove it: no lock is held over its name, so it may be a live
/// run's claim, never taken by this one. Nothing is looked at again below it.
void refuse_a_claim_left(const std::filesystem::path& dir);

/// Completes or discards a rewrite of dir's "blocks.log"/"blocks.index" that was stopped
/// part-way: a complete staged pair is put in place, an incomplete one removed; then settles
/// a journalled operation (finish_interrupted_operation). Returns true when anything was
/// done. Every tool that works on a blocks directory calls it first. Holds the directory's
/// lock (blocks_dir_lock) meanwhile, so it refuses a directory another process uses.
bool finish_interrupted_rewrite(const std::filesystem::path& dir);

// Every writing tool records its intent in "blocks.journal" in the directory it changes
// before it changes anything, makes its new files in the work folder "blocks.work" there,
// records when they are complete, moves them into place and removes the journal last.

/// An operation that stopped before its end, as its journal records it.
struct unfinished_operation {
   std::string operation;  ///< the command and its options, e.g. "trim-blocklog --first 10 --last 50"
   std::string command;    ///< the command line that finishes it
   bool committing = false;  ///< its new files are complete: it can only be finished forward
};

/// What finish_interrupted_operation did.
struct finished_operation {
   std::string operation;
   bool completed = false;  ///< true: finished forward; false: undone
};

/// Finishes (when its new files were complete) or undoes the journalled operation of `dir`,
/// and removes temporary files that stopped tools left there. Nothing happens to a
/// directory without them. Refuses, like finish_interrupted_rewrite, a directory that
/// another process holds locked: the journal of a running operation is never touched.
std::optional<finished_operation> finish_interrupted_operation(const std::filesystem::path& dir);

/// The stopped operation of `dir`, if any (read-only).
std::optional<unfinished_operation> find_unfinished_operation(const std::filesystem::path& dir);

/// For read-only commands: fails, naming the operation and the command that finishes it,
/// when `dir` holds a stopped one. Changes nothing.
void refuse_unfinished_operation(const std::filesystem::path& dir);

/// Test support: called with a short step name at every durable step (a file synced, a
/// rename done) of the rewriting tools, so that a test can stop the process there.
using rewrite_step_hook = void (*)(const char* step);
void set_rewrite_step_hook(rewrite_step_hook hook) noexcept;

}  // namespace korvo::chain
