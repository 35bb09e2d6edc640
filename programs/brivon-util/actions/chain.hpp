#pragma once
// The `chain-state` command group: the node's state database.

#include "subcommand.hpp"

#include <string>

struct chain_options {
   bool print = false;
   std::string output_file;
   std::string state_dir;
};

class chain_actions : public sub_command<chain_options, brivon_util_exception_handler> {
 public:
   void setup(CLI::App& app) override;

   int run_subcommand_build();
   int run_subcommand_sstate();
};
