// brivon-util: the maintenance utility of a node's on-disk data.

#include "actions/blocklog.hpp"
#include "actions/bls.hpp"
#include "actions/brivon_cli.hpp"
#include "actions/chain.hpp"
#include "actions/generic.hpp"
#include "actions/snapshot.hpp"
#include "actions/subcommand.hpp"

#include <korvo/chain/block_log_detail.hpp>

#include <jx/io/signal_cleanup.hpp>
#include <jx/log/logger.hpp>

#include <iostream>
#include <memory>

#include <csignal>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

int main(int argc, char** argv) {
   // The commands loop over blocks and rows, each taking and freeing the same large buffers (a
   // block's bytes, its JSON). glibc gives its heap's top back to the kernel once more than the
   // trim threshold lies free there, and maps a buffer above the mmap threshold afresh each time;
   // its own threshold rises only after such a buffer is freed, so whether every block paid
   // brk or mmap calls and the faults of fresh pages hung on how the heap happened to lie. Both
   // are fixed from the start at the highest mmap threshold glibc allows and twice that for the
   // trim, the state its dynamic threshold ends in: memory freed stays for the next block, and
   // what this short-lived process keeps of it ends with it.
#if defined(__GLIBC__)
   ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
   ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
   // A write past a file-size limit then fails with EFBIG, which the writers report with the
   // file's name and remove their temporaries for; the default action would kill the program
   // mid-write with nothing said and the temporaries left.
   std::signal(SIGXFSZ, SIG_IGN);
   // A reader of standard output that leaves early (`| head`, a pager quit) makes the next
   // write fail with EPIPE: the command then ends quietly with status 0, and removes what it
   // made as on any other ending; the default action would kill it with its temporaries left.
   // A named pipe given as an output file is an output like any other: EPIPE there fails.
   std::signal(SIGPIPE, SIG_IGN);
   guard_standard_descriptors();
   note_command_line(argc, argv);
   bound_operator_texts();
   keep_library_words_from_operators();
   // Ctrl-C, SIGTERM and SIGHUP remove temporary outputs and state before ending the program.
   jx::cleanup_on_signal::install_handlers();
   // A command proves the end of each log it reads once, however often it opens it.
   const korvo::chain::end_proofs_of_run proofs_of_this_run;
   int code = 0;
   try {
      jx::logger::get(jx::DEFAULT_LOGGER).set_log_level(jx::log_level::debug);

      CLI::BrivonApp app{"Brivon Command Line Utility", ""};
      app.formatter(std::make_shared<CLI::BrivonFormatter>());
      app.set_help_all_flag("--help-all", "Show all help");
      app.failure_message(CLI::FailureMessage::help);
      app.require_subcommand();

      auto generic = std::make_shared<generic_actions>();
      auto blocklog = std::make_shared<blocklog_actions>();
      auto bls = std::make_shared<bls_actions>();
      auto snapshot = std::make_shared<snapshot_actions>();
      auto chain = std::make_shared<chain_actions>();
      generic->setup(app);
      blocklog->setup(app);
      bls->setup(app);
      snapshot->setup(app);
      chain->setup(app);

      try {
         app.parse(argc, argv);
      } catch (const CLI::ParseError& e) {
         code = app.exit(e);
      }
   } catch (...) {
      // An exception no action handled (a chain-state action, a failing setup): reported
      // on the log like any failed action, never left to std::terminate. One that a write to
      // standard output whose reader left began is none.
      if (!jx::standard_output_closed()) {
         brivon_util_exception_handler().print_exception();
         code = -1;
      }
   }
   // What the command printed must have reached standard output: a lost key or answer is a failure.
   return finish_standard_output(code);
}
