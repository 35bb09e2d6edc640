#pragma once
// The `block-log` command group: offline work on a block log directory.

#include "subcommand.hpp"

#include <korvo/chain/block_log.hpp>

#include <jx/io/walked_path.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

enum class print_from_t : uint32_t { both = 0, block_log = 1, fork_db = 2 };

struct blocklog_options {
   std::string blocks_dir = "blocks";
   std::string output_file;
   uint32_t first = 0;
   uint32_t last = UINT32_MAX;
   std::string output_dir;
   uint32_t stride = 100000;
   print_from_t print_from = print_from_t::both;
   bool no_pretty_print = false;
   bool as_json_array = false;
   /// How the log is opened: chosen by `initialize` (pruned when the directory holds a
   /// pruned log, so that opening it neither prunes nor converts it).
   korvo::chain::block_log_config log_config = korvo::chain::basic_blocklog_config{};
};

/// A stopwatch for a slow step; the step reports it when it ends (a failed step reports
/// nothing).
struct report_time {
   explicit report_time(std::string d) : start(std::chrono::system_clock::now()), desc(std::move(d)) {}
   /// Logs "brivon-util - <desc> took <n> msec" at info level.
   void report() const;

   std::chrono::system_clock::time_point start;
   std::string desc;
};

class blocklog_actions : public sub_command<blocklog_options, brivon_util_exception_handler> {
 public:
   void setup(CLI::App& app) override;

   /// Makes `blocks_dir`, a given `output_file` and a given `output_dir` absolute against the
   /// working directory, once: every later walk spells them alike, whatever becomes of the
   /// working folder's name meanwhile. Running it again changes nothing.
   void make_paths_absolute();
   /// make_paths_absolute, then the checks of every command, and chooses `log_config`. Runs
   /// before every action; running it again changes nothing.
   void initialize();
   /// Refuses the command when a symbolic link on the way to a file it reads or writes is one it
   /// may not follow (jx/io/followed_links.hpp), naming the link, its owner and its target.
   void refuse_links_of_others() const;
   /// The folders the command is given (the blocks folder, the output folder or the folder it
   /// is made in, the -o file's folder), each walked once and held while the action runs: every
   /// later look and open under them starts from the folder reached, never from its name. One
   /// that stands but cannot be held stops the command (jx::held_folder throws).
   std::vector<jx::held_folder> hold_given_folders() const;
   /// Throws naming `output` and whose it is when another user made its name (or a folder on
   /// its way) in a public folder, as /tmp.
   /// `instead`: what the words offer in place of the name (foreign_name_text), where not another
   /// output name.
   static void refuse_others_names_in_public(const std::filesystem::path& output, const std::string& instead = {});
   /// The same for the names `names` of the blocks folder that the command writes or makes, asked
   /// before it takes the folder's lock.
   void refuse_others_names_in_blocks_dir(const std::vector<std::string>& names) const;
   /// Refuses root's run, before the folder's lock is taken, where the lock file that stands in the
   /// log's owner's own folder is another account's that only its maker may open (an earlier
   /// build's), naming the removal that lets that owner and its node in again.
   void refuse_lock_file_keeping_the_owner_out() const;
   /// Refuses, before the folder's lock is taken, a run that would replace or move away one of
   /// the names `names` of the blocks folder that the folder keeps from it (kept_output_name):
   /// `instead` is what else serves (empty: nothing does).
   void refuse_kept_names_in_blocks_dir(const std::vector<std::string>& names, const std::string& instead) const;
   /// Refuses, before the folder's lock is taken, a run of `operation` that would replace (or with
   /// `in_place` cut where they stand) the names `names` of the blocks folder where this run may
   /// not write one of them itself (block_log::refuse_rewrite_not_let).
   void refuse_rewrite_not_let(const std::vector<std::string>& names, const std::string& operation,
                               bool in_place) const;

   int read_log();
   int make_index();
   int trim_blocklog();
   int extract_blocks();
   int split_blocks();
   int merge_blocks();
   int smoke_test();
   int do_vacuum();
   int do_genesis();

   int trim_blocklog_end(const std::filesystem::path& block_dir, uint32_t n);
   bool trim_blocklog_front(const std::filesystem::path& block_dir, uint32_t n);
   void extract_block_range(const std::filesystem::path& block_dir, const std::filesystem::path& output_dir,
                            uint32_t start, uint32_t end);

 private:
   /// The handled policy with the group's preparation first.
   template <typename Action>
   void run_action(Action action) {
      run_handled([this, action] {
         make_paths_absolute();
         const std::vector<jx::held_folder> held = hold_given_folders();
         initialize();
         return (this->*action)();
      });
   }
};
