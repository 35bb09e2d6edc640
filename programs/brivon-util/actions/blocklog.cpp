#include "blocklog.hpp"

#include "brivon_cli.hpp"

#include <korvo/chain/exceptions.hpp>

#include <jx/exception/exception.hpp>
#include <jx/variant_object.hpp>

#include <iomanip>
#include <iostream>
#include <map>

namespace {

// The block log engine is not part of this build yet; every command that reads or writes
// a block log says so and fails until it is.
constexpr const char* block_log_capability = "block log support (reading and writing blocks.log and blocks.index)";

}  // namespace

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
   print_log->add_option("--first,-f", o.first, "The first block number to log or the first to keep if trim-blocklog.");
   print_log->add_option("--last,-l", o.last, "The last block number to log or the last to keep if trim-blocklog.");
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
   make_index->add_option("--output-file,-o", o.output_file, output_file_help);

   CLI::App* trim = CLI::add_command(*group, "trim-blocklog",
                                     "Trim blocks.log and blocks.index. Must give 'blocks-dir' and 'first' and/or "
                                     "'last'.");
   trim->callback([this] { run_action(&blocklog_actions::trim_blocklog); });
   trim->add_option("--first,-f", o.first, "The first block number to keep.")->required();
   trim->add_option("--last,-l", o.last, "The last block number to keep.")->required();

   CLI::App* extract = CLI::add_command(
      *group, "extract-blocks",
      "Extract range of blocks from blocks.log and write to output-dir.  Must give 'first' and/or 'last'.");
   extract->callback([this] { run_action(&blocklog_actions::extract_blocks); });
   extract->add_option("--first,-f", o.first, "The first block number to keep.")->required();
   extract->add_option("--last,-l", o.last, "The last block number to keep.")->required();
   extract->add_option("--output-dir", o.output_dir, "The output directory for the block log extracted from blocks-dir.")
      ->required();

   CLI::App* split = CLI::add_command(
      *group, "split-blocks",
      "Split the blocks.log based on the stride and store the result in the specified 'output-dir'.");
   split->callback([this] { run_action(&blocklog_actions::split_blocks); });
   split->add_option("--blocks-dir", o.blocks_dir, blocks_dir_help);
   split->add_option("--output-dir", o.output_dir, "The output directory for the split block log.")->required();
   split->add_option("--stride", o.stride, "The number of blocks to split into each file.")->required();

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

void blocklog_actions::initialize() {
   try {
      opt->blocks_dir = absolute_from_cwd(opt->blocks_dir);
      if (!opt->output_file.empty()) opt->output_file = absolute_from_cwd(opt->output_file);
   }
   JX_LOG_AND_RETHROW()
}

int blocklog_actions::read_log() {
   return report_not_available("block-log print-log",
                               "block log, fork database and ABI serializer support for printing blocks");
}

int blocklog_actions::make_index() { return report_not_available("block-log make-index", block_log_capability); }

int blocklog_actions::trim_blocklog() {
   // --last 4294967295 and --first 0 ask for no trim at either end: nothing to do.
   if (opt->last == UINT32_MAX && opt->first == 0) return 0;
   return report_not_available("block-log trim-blocklog", block_log_capability);
}

int blocklog_actions::extract_blocks() {
   if (opt->first >= opt->last)
      JX_THROW_EXCEPTION(korvo::chain::block_log_exception, "extract range end must be greater than start", );
   return report_not_available("block-log extract-blocks", block_log_capability);
}

int blocklog_actions::split_blocks() {
   // The split divides block numbers by the stride.
   if (opt->stride == 0) {
      std::cerr << "ERROR: --stride must be at least 1" << std::endl;
      return -1;
   }
   return report_not_available("block-log split-blocks", block_log_capability);
}

int blocklog_actions::merge_blocks() { return report_not_available("block-log merge-blocks", block_log_capability); }

int blocklog_actions::smoke_test() {
   std::cout << "\nSmoke test of blocks.log and blocks.index in directory " << std::quoted(opt->blocks_dir) << "\n"
             << std::flush;
   return report_not_available("block-log smoke-test", block_log_capability);
}

int blocklog_actions::do_vacuum() { return report_not_available("block-log vacuum", block_log_capability); }

int blocklog_actions::do_genesis() {
   return report_not_available("block-log genesis", "block log support for reading the genesis state of blocks.log");
}
