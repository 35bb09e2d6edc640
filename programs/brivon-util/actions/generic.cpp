/*
 * Registers a command group whose two subcommands end in one shared callback, which prints the
 * version text a flag selects.
 */
#include "generic.hpp"

#include "brivon_cli.hpp"
#include "version.hpp"

#include <iostream>

void generic_actions::setup(CLI::App& app) {
   CLI::App* version = CLI::add_command(app, "version", "retrieve version information");
   version->fallthrough();
   // Without this, naming the group alone would parse successfully and print nothing.
   version->require_subcommand();

   CLI::add_command(*version, "client", "retrieve basic version information of the client")
      ->callback([this] { cb_version(false); });
   CLI::add_command(*version, "full", "retrieve full version information of the client")
      ->callback([this] { cb_version(true); });
}

void generic_actions::cb_version(bool full) {
   std::cout << (full ? korvo::version::version_full() : korvo::version::version_client()) << "\n" << std::flush;
}
