#include "blocklog.hpp"

#include "brivon_cli.hpp"
#include "input_file.hpp"
#include "print_log.hpp"

#include <korvo/chain/block_log.hpp>
#include <korvo/chain/block_log_tools.hpp>
#include <korvo/chain/blocks_dir_lock.hpp>
#include <korvo/chain/exceptions.hpp>

#include <jx/exception/exception.hpp>
#include <jx/io/durable_file.hpp>
#include <jx/io/public_folders.hpp>
#include <jx/io/file_look.hpp>
#include <jx/io/no_replace_rename.hpp>
#include <jx/io/walked_path.hpp>
#include <jx/io/json.hpp>
#include <jx/io/kept_names.hpp>
#include <jx/io/output_failure.hpp>
#include <jx/io/standard_output.hpp>
#include <jx/log/logger.hpp>
#include <jx/reflect/variant.hpp>
#include <jx/variant_object.hpp>

#include <cerrno>
#include <iomanip>
#include <iostream>
#include <map>
#include <regex>
#include <string_view>
#include <system_error>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

fs::path block_file_of(const std::string& dir) { return fs::path(dir) / "blocks.log"; }
fs::path index_file_of(const std::string& dir) { return fs::path(dir) / "blocks.index"; }

/// Puts the logger's level back when the scope ends, however it ends.
class log_level_guard {
 public:
   explicit log_level_guard(jx::logger l) : _logger(std::move(l)), _saved(_logger.get_log_level()) {}
   ~log_level_guard() { _logger.set_log_level(_saved); }
   log_level_guard(const log_level_guard&) = delete;
   log_level_guard& operator=(const log_level_guard&) = delete;

 private:
   jx::logger _logger;
   jx::log_level _saved;
};

}  // namespace

void report_time::report() const {
   const int64_t t =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - start).count();
   if (jx::logger::default_logger().is_enabled(jx::log_level::info))
      JX_ILOG("brivon-util - ${desc} took ${t} msec", ("desc", desc)("t", t));
}

void blocklog_actions::setup(CLI::App& app) {
   auto& o = *opt;
   CLI::App* group = CLI::add_command(app, "block-log", "Blocklog utility");
   group->fallthrough();
   group->require_subcommand();

   const std::string blocks_dir_help =
      "The location of the blocks directory (absolute path or relative to the current directory).";
   const std::string output_file_help =
      "The file to write the output to (absolute or relative path).  If not specified then output is to stdout.";
   group->add_option("--blocks-dir", o.blocks_dir, blocks_dir_help);

   CLI::App* print_log = CLI::add_command(*group, "print-log", "Print  blocks.log as JSON");
   print_log->callback([this] { run_action(&blocklog_actions::read_log); });
   print_log->add_option("--output-file,-o", o.output_file, output_file_help);
   print_log->add_option("--first,-f", o.first, "The first block number to log or the first to keep if trim-blocklog.")
      ->transform(CLI::decimal_number());
   print_log->add_option("--last,-l", o.last, "The last block number to log or the last to keep if trim-blocklog.")
      ->transform(CLI::decimal_number());
   print_log->add_flag("--no-pretty-print", o.no_pretty_print,
                       "Do not pretty print the output.  Useful if piping to jq to improve performance.");
   print_log->add_flag("--as-json-array", o.as_json_array,
                       "Print out json blocks wrapped in json array (otherwise the output is free-standing json "
                       "objects).");
   CLI::Option* print_from =
      print_log->add_flag("--print-from", o.print_from,
                          "Whether to print blocks from the block log, fork database, or both. Default is both.");
   const std::map<std::string, print_from_t> print_from_names{
      {"both", print_from_t::both}, {"block_log", print_from_t::block_log}, {"fork_db", print_from_t::fork_db}};
   CLI::add_name_transformer(print_from, print_from_names, "print-from-names");

   CLI::App* make_index = CLI::add_command(
      *group, "make-index",
      "Create blocks.index from blocks.log. Must give 'blocks-dir'. Give 'output-file' relative to current directory "
      "or absolute path (default is <blocks-dir>/blocks.index).");
   make_index->callback([this] { run_action(&blocklog_actions::make_index); });
   // Not standard output: without -o the index replaces the one beside the log.
   make_index->add_option("--output-file,-o", o.output_file,
                          "The file to write the index to (absolute or relative path).  If not specified then the "
                          "index is written to <blocks-dir>/blocks.index.");

   CLI::App* trim = CLI::add_command(*group, "trim-blocklog",
                                     "Trim blocks.log and blocks.index. Must give 'blocks-dir' and 'first' and/or "
                                     "'last'.");
   trim->callback([this] { run_action(&blocklog_actions::trim_blocklog); });
   trim->add_option("--first,-f", o.first, "The first block number to keep.")
      ->required()
      ->transform(CLI::decimal_number());
   trim->add_option("--last,-l", o.last, "The last block number to keep.")
      ->required()
      ->transform(CLI::decimal_number());

   CLI::App* extract = CLI::add_command(
      *group, "extract-blocks",
      "Extract range of blocks from blocks.log and write to output-dir.  Must give 'first' and/or 'last'.");
   extract->callback([this] { run_action(&blocklog_actions::extract_blocks); });
   extract->add_option("--first,-f", o.first, "The first block number to keep.")
      ->required()
      ->transform(CLI::decimal_number());
   extract->add_option("--last,-l", o.last, "The last block number to keep.")
      ->required()
      ->transform(CLI::decimal_number());
   extract->add_option("--output-dir", o.output_dir, "The output directory for the block log extracted from blocks-dir.")
      ->required();

   CLI::App* split = CLI::add_command(
      *group, "split-blocks",
      "Split the blocks.log based on the stride and store the result in the specified 'output-dir'.");
   split->callback([this] { run_action(&blocklog_actions::split_blocks); });
   split->add_option("--blocks-dir", o.blocks_dir, blocks_dir_help);
   split->add_option("--output-dir", o.output_dir, "The output directory for the split block log.")->required();
   split->add_option("--stride", o.stride, "The number of blocks to split into each file.")
      ->required()
      ->transform(CLI::decimal_number())
      ->check(CLI::at_least(1, "each part holds at least one block"));

   CLI::App* merge = CLI::add_command(
      *group, "merge-blocks",
      "Merge block log files in 'blocks-dir' with the file pattern 'blocks-\\d+-\\d+.[log,index]' to 'output-dir' "
      "whenever possible.The files in 'blocks-dir' will be kept without change.");
   merge->callback([this] { run_action(&blocklog_actions::merge_blocks); });
   merge->add_option("--blocks-dir", o.blocks_dir, blocks_dir_help);
   merge->add_option("--output-dir", o.output_dir, "The output directory for the merged block log.")->required();

   CLI::add_command(*group, "smoke-test",
                    "Quick test that blocks.log and blocks.index are well formed and agree with each other.")
      ->callback([this] { run_action(&blocklog_actions::smoke_test); });

   CLI::add_command(*group, "vacuum", "Vacuum a pruned blocks.log in to an un-pruned blocks.log")
      ->callback([this] { run_action(&blocklog_actions::do_vacuum); });

   CLI::App* genesis = CLI::add_command(*group, "genesis", "Extract genesis_state from blocks.log as JSON");
   genesis->callback([this] { run_action(&blocklog_actions::do_genesis); });
   genesis->add_option("--output-file,-o", o.output_file, output_file_help);
}

void blocklog_actions::make_paths_absolute() {
   try {
      opt->blocks_dir = absolute_from_cwd(opt->blocks_dir);
      if (!opt->output_file.empty())
         opt->output_file = absolute_from_cwd(operand_path(opt->output_file, operand_side::output));
      if (!opt->output_dir.empty()) opt->output_dir = absolute_from_cwd(opt->output_dir);
   }
   JX_LOG_AND_RETHROW()
}

void blocklog_actions::initialize() {
   make_paths_absolute();
   refuse_links_of_others();
   // Every command reads the log; a pipe or a directory in its place would stall or mislead it.
   require_usable_input(block_file_of(opt->blocks_dir), "block log");
   try {
      // Root's files in this run's own folder that it may not even read: the words give them.
      if (const auto refusal =
              jx::unreadable_node_file_refusal(opt->blocks_dir, {block_file_of(opt->blocks_dir), index_file_of(opt->blocks_dir)},
                                               korvo::chain::own_file_words_of))
         throw std::runtime_error(*refusal);
      // A pruned log is opened as it is: every block kept, nothing pruned, nothing converted.
      if (korvo::chain::block_log::is_pruned_log(opt->blocks_dir))
         opt->log_config = korvo::chain::prune_blocklog_config{.keep_block_count = UINT32_MAX,
                                                               .prune_threshold = 0x400000,
                                                               .exit_vacuum_limit = std::nullopt};
   }
   JX_LOG_AND_RETHROW()
}

namespace {

/// Whether `name` is that of a part's block file: "blocks-<first>-<last>.log".
bool is_part_name(const std::string& name) {
   constexpr std::string_view head = "blocks-", tail = ".log";
   if (name.size() <= head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
       name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
      return false;
   const std::string_view range(name.data() + head.size(), name.size() - head.size() - tail.size());
   const size_t dash = range.find('-');
   const auto digits = [](std::string_view v) {
      return !v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos;
   };
   return dash != std::string_view::npos && digits(range.substr(0, dash)) && digits(range.substr(dash + 1));
}

}  // namespace

std::vector<jx::held_folder> blocklog_actions::hold_given_folders() const {
   // A folder that stands but cannot be held (a look on the way failed, a file at its name, a
   // link refused) stops the command here, before anything is changed: walked by its name
   // again for each later call, it could lead each elsewhere. One not there yet is not held;
   // an output folder is held where it is made.
   std::vector<jx::held_folder> held;
   const auto hold = [&held](const fs::path& folder) {
      jx::held_folder h(folder);
      if (h.held()) held.push_back(std::move(h));
   };
   if (!opt->blocks_dir.empty()) {
      hold(opt->blocks_dir);
      // What the command makes from that folder's log is that log's owner's: reached through a
      // folder of theirs in a public folder (a node's folder in a team's), it is worked on.
      jx::note_source_folder(opt->blocks_dir);
      // And its log's owner is the account the command works for: in a folder of that account's,
      // whatever its mode, and among its files in a team's, what the run makes is its own.
      // In a folder of parts (merge-blocks' source) it is the parts' owner.
      jx::note_worked_for(opt->blocks_dir, "blocks.log", &is_part_name);
   }
   if (!opt->output_dir.empty()) {
      // The folder it is made in first, then itself where it stands: a folder still to be
      // made is made in the folder held ("out/" and "out/." in the folder of "out").
      const fs::path out = opt->output_dir;
      fs::path named = out;
      while (named.has_relative_path() && (named.filename().empty() || named.filename() == "."))
         named = named.parent_path();
      try {
         hold(named.parent_path());
         // Made in the log's folder where this run's names would lock its owner out: refused first.
         jx::refuse_where_worked_for_kept_out(named.parent_path().empty() ? fs::path(".") : named.parent_path());
      } catch (const jx::climb_refusal&) {
         throw;
      } catch (const jx::look_failure& e) {
         // Told as the output folder's, the folder given, which cannot be reached so.
         throw jx::look_failure(out, e);
      }
      // A claim a killed run left at its name stops the command before the folder is held.
      korvo::chain::refuse_a_claim_left(out);
      const size_t held_before = held.size();
      try {
         hold(out);
      } catch (const jx::look_failure&) {
         // Not a folder to hold because another user put a file of theirs at its name in a public
         // folder (as /tmp): told as theirs, as refuse_links_of_others tells any output of theirs.
         refuse_others_names_in_public(out);
         throw;
      }
      // Every folder it writes in, not only the one it reads: what this run makes to serve
      // another account's public folder takes the folder's sharing, which serves that account
      // too, except where no name of this run's can carry it to that account (others_public_folder).
      // Asked of the output folder where it stands, else of the folder that stands that it would
      // be made in, where the run's one name is that new folder of its own.
      const bool out_stands = held.size() > held_before;
      fs::path written = out_stands ? out : named.parent_path();
      try {
         while (written.has_relative_path() && !jx::walk_to_folder(written).reached()) written = written.parent_path();
         if (const auto owner = jx::others_public_folder(written, !out_stands); owner && *owner != 0)
            throw std::runtime_error("Refusing to write in " + written.generic_string() + ": " +
                                     jx::others_public_folder_text(written, *owner));
      } catch (const jx::look_failure& e) {
         throw jx::look_failure(out, e);
      }
   }
   if (!opt->output_file.empty()) {
      const fs::path in = fs::path(opt->output_file).parent_path();
      hold(in);
      jx::refuse_where_worked_for_kept_out(in.empty() ? fs::path(".") : in);
   }
   return held;
}

void blocklog_actions::refuse_others_names_in_public(const fs::path& output, const std::string& instead) {
   if (const auto another_s = jx::foreign_name_of(output))
      throw std::runtime_error("refusing to write " + output.generic_string() + ": " +
                               (instead.empty() ? jx::foreign_name_text(*another_s)
                                                : jx::foreign_name_text(*another_s, instead)));
}

void blocklog_actions::refuse_others_names_in_blocks_dir(const std::vector<std::string>& names) const {
   // Before the lock and the journal are written: a refusal leaves nothing behind. The log and
   // its index are written in place where a link of theirs leads (a trim at the end cuts them
   // there): what that link reaches is asked too. No output the operator names: the words ask to
   // keep the folder's files out of there.
   const std::string instead = "keep the blocks folder's files, and where their links lead, out of that user's names";
   refuse_lock_file_keeping_the_owner_out();
   for (const auto& name : names) {
      const fs::path p = fs::path(opt->blocks_dir) / name;
      // What a run stopped as it named one of its folders leaves there, whoever's run it was,
      // holds nothing of anyone's: the settle under the folder's lock removes it, or names who
      // may where this run may not.
      struct stat st {};
      if ((name == "blocks.work" || name == "old") && jx::look_walked(p, st, false) == 0 &&
          jx::looks_like_a_leftover_claim(st))
         continue;
      refuse_others_names_in_public(p, instead);
      if (name == "blocks.log" || name == "blocks.index")
         if (const auto another_s = jx::foreign_name_of(p, true))
            throw std::runtime_error("refusing to write " + p.generic_string() + ": " +
                                     jx::foreign_name_text(*another_s, instead));
   }
}

void blocklog_actions::refuse_lock_file_keeping_the_owner_out() const {
   // Root's run takes a lock file as it stands; but one that another account's run (an earlier
   // build's) left in the log's owner's own public folder, which only its maker may open, would
   // keep that owner and its node out after root's run too: root is told the words that remove
   // it, which it may follow once it has asked whether a process holds it.
   if (::geteuid() != 0) return;
   const fs::path dir(absolute_from_cwd(opt->blocks_dir));
   struct stat folder {}, lock {};
   if (jx::look_walked(dir, folder, true) != 0 || !jx::is_worked_for(folder.st_uid) || folder.st_uid == 0) return;
   if (jx::look_walked(dir / "blocks.lock", lock, false) != 0 || !S_ISREG(lock.st_mode) || lock.st_uid == 0 ||
       lock.st_uid == folder.st_uid || (lock.st_mode & 066) != 0)
      return;
   if (const auto another_s = jx::foreign_name_of(dir / "blocks.lock"))
      throw std::runtime_error("refusing to lock " + dir.generic_string() + " with a lock file that keeps " +
                               jx::user_name(folder.st_uid) + " and its node out, whoever else runs: " +
                               jx::foreign_name_text(*another_s));
}

void blocklog_actions::refuse_kept_names_in_blocks_dir(const std::vector<std::string>& names,
                                                       const std::string& instead) const {
   // Before the lock and the journal are written: the rename that would put the new file in its
   // place, or move the old one away, would fail half-way through. A run the folder keeps out of
   // the log's owner's folder altogether is told so by the lock, which names who may run it.
   if (jx::worked_for_kept_out_of(opt->blocks_dir)) return;
   for (const auto& name : names)
      if (const auto refusal = kept_output_name(fs::path(opt->blocks_dir) / name, instead, true))
         throw std::runtime_error(*refusal);
}

void blocklog_actions::refuse_rewrite_not_let(const std::vector<std::string>& names, const std::string& operation,
                                              bool in_place) const {
   // A run the log's owner's folder keeps out altogether is told so by the lock, which names who
   // may run it.
   if (!jx::worked_for_kept_out_of(opt->blocks_dir))
      korvo::chain::block_log::refuse_rewrite_not_let(opt->blocks_dir, names, operation, in_place);
}

void blocklog_actions::refuse_links_of_others() const {
   // Judged before anything is opened or changed: a link that another user planted in a folder
   // of theirs leads nowhere its owner could not go. Each open walks its path again, by
   // descriptors, and what it then reaches is what it opens.
   const fs::path dir(opt->blocks_dir);
   const std::vector<fs::path> in_blocks{dir / "blocks.log", dir / "blocks.index", dir / "blocks.journal",
                                         dir / "blocks.work", dir / "old", dir / "reversible" / "fork_db.dat"};
   std::vector<fs::path> outputs;
   if (!opt->output_file.empty()) outputs.emplace_back(opt->output_file);
   if (!opt->output_dir.empty()) outputs.emplace_back(absolute_from_cwd(opt->output_dir));
   jx::walk_to_folder(dir);
   for (const auto& p : in_blocks) jx::walk_to_name(p);
   for (const auto& p : outputs) jx::walk_to_name(p);
   // An output file the folder does not let this run replace (another account's in a sticky
   // folder) is refused as early, naming who may run the command; and an output whose name
   // another user made in a public folder (as /tmp), or that lies in a folder of theirs there,
   // naming it and whose it is.
   if (!opt->output_file.empty())
      if (const auto refusal = kept_output_name(opt->output_file)) throw std::runtime_error(*refusal);
   for (const auto& p : outputs) refuse_others_names_in_public(p);
}

int blocklog_actions::read_log() {
   require_usable_input(index_file_of(opt->blocks_dir), "block index");
   require_usable_input(fs::path(opt->blocks_dir) / "reversible" / "fork_db.dat", "fork database");
   if (!opt->output_file.empty()) {
      const fs::path reversible = fs::path(opt->blocks_dir) / "reversible" / "fork_db.dat";
      if (!output_file_allowed(opt->output_file,
                               {block_file_of(opt->blocks_dir), index_file_of(opt->blocks_dir), reversible}, false))
         return -1;
   }
   return print_log::print_blocks(*opt, print_log::fork_database_opener());
}

int blocklog_actions::make_index() {
   // An index written elsewhere (-o) leaves the log's folder as it is: the folder is read as an
   // extraction's source is, so a backup on a read-only mount or another user's folder is indexed.
   const bool beside_log = opt->output_file.empty();
   if (beside_log) {
      refuse_others_names_in_blocks_dir({"blocks.index", "blocks.journal"});
      // Before the lock is made: an index the folder keeps from this run (root's, say, in a
      // team's sticky folder) could not be replaced.
      refuse_kept_names_in_blocks_dir({"blocks.index"}, "give the command another output name");
      refuse_rewrite_not_let({"blocks.index"}, "make-index", false);
   }
   korvo::chain::blocks_dir_lock lock = beside_log ? korvo::chain::blocks_dir_lock(opt->blocks_dir)
                                                   : korvo::chain::lock_source(opt->blocks_dir);
   const fs::path index_file = opt->output_file.empty() ? index_file_of(opt->blocks_dir) : fs::path(opt->output_file);
   const fs::path block_file = block_file_of(opt->blocks_dir);
   if (!output_file_allowed(index_file, {block_file}, true)) {
      lock.release_failed();
      return -1;
   }
   report_time rt("making index");
   {
      // The tool reports what it reads and writes; show that whatever level was configured.
      jx::logger default_log = jx::logger::get(jx::DEFAULT_LOGGER);
      log_level_guard restore(default_log);
      default_log.set_log_level(jx::log_level::debug);
      // A stopped operation is settled first: an index made beside its half-moved files would
      // be undone by the next tool that finishes it (the source lock settled it already).
      if (beside_log) korvo::chain::finish_interrupted_rewrite(opt->blocks_dir);
      try {
         korvo::chain::block_log::construct_index(block_file, index_file, !opt->output_file.empty());
      } catch (const jx::output_failure& e) {
         if (!e.in_place()) throw;
         std::cerr << "ERROR: " << in_place_message("the index was made", "index", e) << std::endl;
         return -1;
      }
   }
   rt.report();
   return 0;
}

int blocklog_actions::trim_blocklog() {
   refuse_others_names_in_blocks_dir({"blocks.log", "blocks.index", "blocks.journal", "blocks.work", "old"});
   // A trim of the front moves the pair away into old/ and puts the new one in its place; a trim
   // of the end alone cuts it where it stands.
   if (opt->first != 0) refuse_kept_names_in_blocks_dir({"blocks.log", "blocks.index"}, "");
   // Either way only where this run may write the pair itself: their own access decides.
   if (opt->first != 0 || opt->last != UINT32_MAX)
      refuse_rewrite_not_let({"blocks.index", "blocks.log"},
                             korvo::chain::block_log::trim_words(opt->first, opt->last), opt->first == 0);
   korvo::chain::blocks_dir_lock lock(opt->blocks_dir);
   // UINT32_MAX as the last block and 0 as the first mean "no trim" at that end.
   const uint32_t first = opt->first;
   const uint32_t last = opt->last;
   const std::string log = block_file_of(opt->blocks_dir).generic_string();
   if (first != 0 && last != UINT32_MAX && first > last) {
      std::cerr << "ERROR: cannot trim " << log << ": --first " << first << " is above --last " << last
                << ", so no block would be kept" << std::endl;
      lock.release_failed();
      return -1;
   }
   int answer = 0;
   if (first == 0) {
      answer = last == UINT32_MAX ? 0 : trim_blocklog_end(opt->blocks_dir, last);
   } else if (last == UINT32_MAX) {
      answer = trim_blocklog_front(opt->blocks_dir, first) ? 0 : 3;
   } else {
      // Both ends are one operation, checked as a whole before anything changes.
      report_time rt("trimming blocklog");
      answer = korvo::chain::block_log::trim_blocklog(opt->blocks_dir, fs::path(opt->blocks_dir) / "old", first, last);
      rt.report();
   }
   if (answer == 1 || answer == 2) {
      std::cerr << "ERROR: cannot trim " << log << " after block " << last << ": "
                << (answer == 1 ? "every block of the log is after it" : "the log has no block after it")
                << "; nothing was changed" << std::endl;
      lock.release_failed();
      return -1;
   }
   if (answer != 0) {
      std::cerr << "ERROR: cannot trim " << log << " before block " << first
                << ": the log has no block before it, or no block from it on; nothing was changed" << std::endl;
      lock.release_failed();
      return -1;
   }
   return 0;
}

int blocklog_actions::trim_blocklog_end(const fs::path& block_dir, uint32_t n) {
   report_time rt("trimming blocklog end");
   const int answer = korvo::chain::block_log::trim_blocklog_end(block_dir, n);
   rt.report();
   return answer;
}

bool blocklog_actions::trim_blocklog_front(const fs::path& block_dir, uint32_t n) {
   report_time rt("trimming blocklog start");
   const bool done = korvo::chain::block_log::trim_blocklog_front(block_dir, block_dir / "old", n);
   rt.report();
   return done;
}

int blocklog_actions::extract_blocks() {
   // The source is settled before it is read where it may be changed, and locked for reading
   // where it may not (a backup on a read-only mount); the output is written.
   // Settled and shared with other readers once what it writes is locked too.
   korvo::chain::blocks_dir_lock source_lock(opt->blocks_dir, korvo::chain::blocks_dir_lock::purpose::reading);
   const korvo::chain::blocks_dir_lock output_lock(opt->output_dir);
   korvo::chain::settle_and_share_source(source_lock, opt->blocks_dir);
   extract_block_range(opt->blocks_dir, opt->output_dir, opt->first, opt->last);
   return 0;
}

void blocklog_actions::extract_block_range(const fs::path& block_dir, const fs::path& output_dir, uint32_t start,
                                           uint32_t end) {
   report_time rt("extracting block range");
   if (start >= end)
      JX_THROW_EXCEPTION(korvo::chain::block_log_exception, "extract range end must be greater than start", );
   korvo::chain::block_log::extract_block_range(block_dir, output_dir, start, end);
   rt.report();
}

int blocklog_actions::split_blocks() {
   // Settled and shared with other readers once what it writes is locked too.
   korvo::chain::blocks_dir_lock source_lock(opt->blocks_dir, korvo::chain::blocks_dir_lock::purpose::reading);
   const korvo::chain::blocks_dir_lock output_lock(opt->output_dir);
   korvo::chain::settle_and_share_source(source_lock, opt->blocks_dir);
   korvo::chain::block_log::split_blocklog(opt->blocks_dir, opt->output_dir, opt->stride);
   return 0;
}

int blocklog_actions::merge_blocks() {
   // The merge tool would create a missing source directory and report nothing to merge.
   if (!jx::is_directory_at(opt->blocks_dir)) {
      std::cerr << "ERROR: no blocks directory at '" << fs::path(opt->blocks_dir).generic_string() << "'" << std::endl;
      return -1;
   }
   // Settled and shared with other readers once what it writes is locked too.
   korvo::chain::blocks_dir_lock source_lock(opt->blocks_dir, korvo::chain::blocks_dir_lock::purpose::reading);
   const korvo::chain::blocks_dir_lock output_lock(opt->output_dir);
   korvo::chain::settle_and_share_source(source_lock, opt->blocks_dir);
   korvo::chain::block_log::merge_blocklogs(opt->blocks_dir, opt->output_dir);
   return 0;
}

int blocklog_actions::smoke_test() {
   std::cout << "\nSmoke test of blocks.log and blocks.index in directory " << std::quoted(opt->blocks_dir) << "\n"
             << std::flush;
   korvo::chain::block_log::smoke_test(opt->blocks_dir, 0);
   std::cout << "\nno problems found\n" << std::flush;
   return 0;
}

int blocklog_actions::do_vacuum() {
   refuse_others_names_in_blocks_dir({"blocks.log", "blocks.index", "blocks.journal", "blocks.work"});
   refuse_kept_names_in_blocks_dir({"blocks.log", "blocks.index"}, "");
   refuse_rewrite_not_let({"blocks.index", "blocks.log"}, "vacuum", false);
   // Held through the conversion: the block log opened below takes it again.
   korvo::chain::blocks_dir_lock lock(opt->blocks_dir);
   const fs::path block_file = block_file_of(opt->blocks_dir);
   if (!fs::exists(jx::status_of(block_file))) {
      std::cerr << "No blocks.log found at '" << block_file.generic_string() << "'." << std::endl;
      lock.release_failed();
      return -1;
   }
   // A stopped operation is settled first; when that finished a stopped vacuum, this one is done.
   const auto finished = korvo::chain::finish_interrupted_operation(opt->blocks_dir);
   if (finished && finished->completed && finished->operation == "vacuum") {
      std::cout << "Successfully vacuumed block log" << std::endl;
      work_done("the block log " + block_file.generic_string() + " was vacuumed");
      return 0;
   }
   uint32_t version = 0;
   try {
      version = korvo::chain::get_blocklog_version(block_file);
   } catch (const korvo::chain::block_log_exception& e) {
      // Not a regular file (a pipe moved in after the first look): the refusal names it.
      std::cerr << "ERROR: cannot vacuum: " << e.top_message() << std::endl;
      lock.release_failed();
      return -1;
   } catch (const std::exception& e) {
      // A read the system refused (a failing disk) is told by its reason, not as a short log.
      const auto* refused = dynamic_cast<const std::system_error*>(&e);
      std::error_code ec;
      if (refused && refused->code().category() == std::generic_category()) ec = refused->code();
      // Only the words are chosen by this look; one that fails says "cannot be read as a block log".
      const auto st = ec ? std::nullopt : jx::look_for_words(block_file);
      const uint64_t size = st ? static_cast<uint64_t>(st->st_size) : 1;
      std::cerr << "ERROR: cannot vacuum '" << block_file.generic_string() << "': "
                << (ec ? "it cannot be read: " + ec.message()
                       : size == 0 ? std::string("it is empty") : "it cannot be read as a block log")
                << std::endl;
      lock.release_failed();
      return -1;
   }
   if ((version & korvo::chain::pruned_version_flag) != 0) {
      // Opened with the basic configuration, a pruned log is rewritten as a contiguous one.
      korvo::chain::block_log log(opt->blocks_dir, korvo::chain::basic_blocklog_config{});
      std::cout << "Successfully vacuumed block log" << std::endl;
      work_done("the block log " + block_file.generic_string() + " was vacuumed");
      return 0;
   }
   std::cerr << "blocks.log is not a pruned log; nothing to vacuum: '" << block_file.generic_string() << "'"
             << std::endl;
   lock.release_failed();
   return -1;
}

int blocklog_actions::do_genesis() {
   korvo::chain::refuse_unfinished_operation(opt->blocks_dir);
   if (!opt->output_file.empty()) {
      // Every file of the directory that the preamble may be read from.
      std::vector<fs::path> inputs{block_file_of(opt->blocks_dir), index_file_of(opt->blocks_dir)};
      // A listing that fails stops here: a part it left out could be the output. A directory
      // that is not there holds no part (the log's absence is told below), and neither does
      // one this user may enter but not list: the preamble is read from no part there either.
      static const std::regex part(R"(blocks-\d+-\d+\.(log|index))");
      if (jx::is_directory_at(opt->blocks_dir)) {
         std::vector<fs::path> listed;
         try {
            listed = jx::listing_of(opt->blocks_dir);
         } catch (const jx::look_failure& e) {
            if (e.code().value() != EACCES) throw;
         }
         for (const auto& e : listed)
            if (std::regex_match(e.filename().string(), part)) inputs.push_back(e);
      }
      if (!output_file_allowed(opt->output_file, inputs, false)) return -1;
   }
   const std::optional<korvo::chain::chain_context_type> context =
      korvo::chain::block_log::extract_chain_context(opt->blocks_dir, opt->blocks_dir);
   if (!context) {
      std::cerr << "No blocks log found at '" << opt->blocks_dir << "'." << std::endl;
      return -1;
   }
   const auto* gs = std::get_if<korvo::chain::genesis_state>(&*context);
   if (gs == nullptr) {
      std::cerr << "Block log at '" << opt->blocks_dir
                << "' does not contain a genesis state, it only has the chain-id." << std::endl;
      return -1;
   }
   jx::variant genesis;
   jx::to_variant(*gs, genesis);
   if (opt->output_file.empty()) {
      std::cout << jx::json::to_pretty_string(genesis) << std::endl;
      return 0;
   }
   const fs::path target = absolute_from_cwd(opt->output_file);
   const auto made_from = looks_made_from({block_file_of(opt->blocks_dir)});
   return save_output_file(target, jx::json::to_pretty_string(genesis), "genesis JSON", "Error occurred while writing",
                           mode_made_from(made_from), made_from);
}
