#pragma once
// The `block-log` command group: offline work on a block log directory.

#include "subcommand.hpp"

#include <cstdint>
#include <string>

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
};

class blocklog_actions : public sub_command<blocklog_options, brivon_util_exception_handler> {
 public:
   void setup(CLI::App& app) override;

   /// Makes `blocks_dir` and a given `output_file` absolute against the working directory.
   /// Runs before every action; running it again changes nothing.
   void initialize();

   int read_log();
   int make_index();
   int trim_blocklog();
   int extract_blocks();
   int split_blocks();
   int merge_blocks();
   int smoke_test();
   int do_vacuum();
   int do_genesis();

 private:
   /// The handled policy with the group's preparation first.
   template <typename Action>
   void run_action(Action action) {
      run_handled([this, action] {
         initialize();
         return (this->*action)();
      });
   }
};
