#pragma once
// The `version` command group.

#include "subcommand.hpp"

struct sc_generic_options {};

class generic_actions : public sub_command<sc_generic_options, brivon_util_exception_handler> {
 public:
   void setup(CLI::App& app) override;
   /// Writes the full or the client version text and a newline to standard output.
   void cb_version(bool full);
};
