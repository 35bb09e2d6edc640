#pragma once
// The `bls` command group: BLS key pairs and proofs of possession for block finalizers.

#include "subcommand.hpp"

#include <string>

struct bls_options {
   std::string file;
   std::string private_key;
   bool to_console = false;
};

class bls_actions : public sub_command<bls_options, brivon_util_exception_handler> {
 public:
   void setup(CLI::App& app) override;

   int create_key();
   int create_pop();
};
