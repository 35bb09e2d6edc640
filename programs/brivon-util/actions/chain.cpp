#include "chain.hpp"

#include "brivon_cli.hpp"

#include <tovarix/db_header.hpp>
#include <tovarix/environment.hpp>

#include <jx/exception/exception.hpp>
#include <jx/filesystem.hpp>
#include <jx/io/json.hpp>
#include <jx/io/random_access_file.hpp>
#include <jx/io/regular_input.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <cstring>
#include <filesystem>
#include <iostream>

void chain_actions::setup(CLI::App& app) {
   auto& o = *opt;
   CLI::App* group = CLI::add_command(app, "chain-state", "chain utility");
   group->fallthrough();
   group->require_subcommand();
   group->add_option("--state-dir", o.state_dir,
                     "The location of the state directory (absolute path or relative to the current directory)");

   CLI::App* build = CLI::add_command(*group, "build-info", "extract build environment information as JSON");
   build->require_option(1, 1);
   build->callback([this] { run_pass_through([this] { return run_subcommand_build(); }); });
   build->add_option("--output-file,-o", o.output_file, "write into specified file");
   build->add_flag("--print,-p", o.print, "print to console");

   CLI::add_command(*group, "last-shutdown-state", "indicate whether last shutdown was clean or not")
      ->callback([this] { run_pass_through([this] { return run_subcommand_sstate(); }); });
}

int chain_actions::run_subcommand_build() {
   jx::variant environment;
   jx::to_variant(tovarix::environment(), environment);

   if (!opt->output_file.empty()) {
      const std::filesystem::path target = absolute_from_cwd(operand_path(opt->output_file, operand_side::output));
      // Its folder walked once: every look and the write below start from what that walk reached.
      const auto held = hold_folders_of({target});
      std::vector<std::filesystem::path> inputs;
      if (!opt->state_dir.empty())
         inputs.push_back(std::filesystem::path(absolute_from_cwd(opt->state_dir)) / "shared_memory.bin");
      if (!output_file_allowed(target, inputs, false)) return -1;
      if (save_output_file(target, jx::json::to_pretty_string(environment), "build info JSON",
                           "ERROR: unable to write") != 0)
         return -1;
   }
   if (opt->print) std::cout << jx::json::to_pretty_string(environment) << std::endl;
   return 0;
}

int chain_actions::run_subcommand_sstate() {
   const std::filesystem::path state_dir = opt->state_dir.empty()
                                              ? jx::app_path() / "korvo" / "kervod" / "data" / "state"
                                              : std::filesystem::path(absolute_from_cwd(opt->state_dir));
   const std::filesystem::path db_file = state_dir / "shared_memory.bin";
   // Opened without waiting, so a named pipe there is refused rather than waited on; the
   // header is read from that same descriptor.
   auto in = jx::regular_input::open(db_file);
   if (const auto& reason = in.refusal()) {
      std::cerr << "Failed to open " << db_file.string() << ": " << *reason << std::endl;
      return -1;
   }
   if (!in.is_open()) {
      std::cerr << "Failed to open " << db_file.string() << ": " << std::strerror(in.open_error()) << std::endl;
      return -1;
   }

   try {
      // Only the header bytes are read; the database is neither opened nor mapped.
      const jx::random_access_file file(db_file, in.release());
      const tovarix::db_header header = tovarix::read_db_header(file);
      JX_ASSERT(header.id == tovarix::header_id,
                "\"${dir}\" database format not compatible with this version of brivon-util",
                ("dir", state_dir.string()));
      JX_ASSERT(header.dirty == false, "Database dirty flag is set, shutdown was not clean");
      std::cout << "Database state is clean" << std::endl;
      return 0;
   } catch (const jx::exception& e) {
      // The operator needs the explanation, not the tested expression before it.
      std::string message = e.top_message();
      if (const auto colon = message.find(": "); colon != std::string::npos) message.erase(0, colon + 2);
      if (message.find_first_not_of(" \n") == std::string::npos) {
         // A failure without a text of its own (a damaged header field): name the file and the kind.
         std::string detail = e.what();
         if (detail.empty()) detail = e.name();
         message = "unable to read the database header of " + db_file.string() + ": the header is damaged (" + detail + ")";
      }
      std::cerr << message << std::endl;
      return -1;
   }
}
