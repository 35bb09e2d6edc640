#pragma once
// The frame every command group of brivon-util runs in: the group base with its options
// object and exception handler, the failure policies that wrap each action, and the
// handler that reports a failed action on the log.

#include <CLI/CLI.hpp>

#include <memory>
#include <string>
#include <utility>

/// Reports the exception being handled (call only inside a catch handler): one error-level
/// record on the default logger, except for CLI::RuntimeError, which carries only a result.
class brivon_util_exception_handler {
 public:
   void print_exception() noexcept;
};

/// Base of the five command groups. Every option of a group is bound to one field of `opt`,
/// so a value given to the group command is visible to all commands of the group.
template <typename Options, typename Handler>
class sub_command {
 public:
   sub_command() : opt(std::make_shared<Options>()), handler(std::make_unique<Handler>()) {}
   virtual ~sub_command() = default;
   sub_command(const sub_command&) = delete;
   sub_command& operator=(const sub_command&) = delete;

   virtual void setup(CLI::App& app) = 0;

   const Options& options() const { return *opt; }

 protected:
   /// The handled policy: a non-zero result or any exception is reported by the handler
   /// and ends the program with -1 (status 255).
   template <typename Action>
   void run_handled(Action&& action) {
      bool failed = false;
      try {
         try {
            const int result = std::forward<Action>(action)();
            if (result != 0) throw CLI::RuntimeError(result);
         } catch (...) {
            handler->print_exception();
            failed = true;
         }
      } catch (...) {
         // The handler swallows everything; nothing may escape towards std::terminate.
         failed = true;
      }
      if (failed) throw CLI::RuntimeError(-1);
   }

   /// The pass-through policy: a non-zero result becomes the exit code; exceptions pass on
   /// (main reports them).
   template <typename Action>
   static void run_pass_through(Action&& action) {
      const int result = std::forward<Action>(action)();
      if (result != 0) throw CLI::RuntimeError(result);
   }

   std::shared_ptr<Options> opt;
   std::unique_ptr<Handler> handler;
};

/// Reports on standard error that `command` needs a part of the program that this build does
/// not have yet, naming that part; returns -1.
int report_not_available(const std::string& command, const std::string& capability);

/// `p` made absolute against the current working directory when it has no root directory;
/// not normalised otherwise ("." and ".." stay).
std::string absolute_from_cwd(const std::string& p);
