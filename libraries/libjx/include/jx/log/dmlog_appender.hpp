#pragma once
// Transport of the deep-mind instrumentation: each message becomes one line "DMLOG ",
// the formatted text and a newline, written to standard output, standard error or a file
// opened for appending. A write that writes nothing (other than on EINTR) stops the
// appender for good and sends SIGTERM to the process, so indexers never see a gap.

#include <jx/log/appender.hpp>
#include <jx/reflect/reflect.hpp>
#include <jx/variant.hpp>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace jx {

class dmlog_appender : public appender {
 public:
   struct config {
      /// "-" or "-stdout": standard output; "-stderr": standard error; else a file path.
      std::string file = "-";
   };

   /// Null args: standard output; otherwise an object whose "file" is read as text.
   explicit dmlog_appender(const variant& args);
   explicit dmlog_appender(const std::optional<config>& args);
   dmlog_appender();
   ~dmlog_appender() override;

   void initialize() override;
   void log(const log_message& m) override;

   /// The write used for every line; replaceable so that failing writes can be simulated.
   /// Same contract as std::fwrite with an element size of 1 (errno set on failure).
   using write_function = size_t (*)(const void* data, size_t len, std::FILE* out);
   void set_write_function(write_function fn);

 private:
   struct impl;
   std::unique_ptr<impl> my;
};

}  // namespace jx

JX_REFLECT(jx::dmlog_appender::config, (file))
