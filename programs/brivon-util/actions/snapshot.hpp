#pragma once
// The `snapshot` command group: summaries and JSON conversion of state snapshots.

#include "subcommand.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

struct snapshot_options {
   std::string input_file;
   std::string output_file;
   uint64_t db_size_mib = 65536;
   uint64_t guard_size_mib = 1;
   std::string chain_id;
};

/// The shutdown callback `to-json` gives the chain it starts: called while an exception is
/// being handled on `main_thread`, it rethrows that exception (the load stops with it);
/// anywhere else it returns, so that a pool thread asking to stop cannot end the program.
std::function<void()> tojson_shutdown_callback(std::thread::id main_thread);

class snapshot_actions : public sub_command<snapshot_options, brivon_util_exception_handler> {
 public:
   void setup(CLI::App& app) override;

   int run_info();
   int run_tojson();
};
