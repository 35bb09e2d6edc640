#pragma once
// The output side of logging: an appender writes messages, a factory makes appenders
// of one kind from their settings value.

#include <memory>

namespace jx {

class variant;
class log_message;

/// Abstract output of log messages. Loggers call `log` under the logging lock, so an
/// appender never runs concurrently with another and must not log itself.
class appender {
 public:
   virtual ~appender();
   /// Starts whatever the appender needs before it can write (a worker thread, a socket).
   virtual void initialize() = 0;
   virtual void log(const log_message& m) = 0;
};

/// Makes appenders of one kind from their settings value.
class appender_factory {
 public:
   virtual ~appender_factory();
   virtual std::shared_ptr<appender> create(const variant& args) = 0;
};

namespace detail {

/// Factory of appender kind T, built from T's constructor taking `const jx::variant&`;
/// whatever that constructor throws passes to the caller.
template <typename T>
class appender_factory_impl : public appender_factory {
 public:
   std::shared_ptr<appender> create(const variant& args) override { return std::make_shared<T>(args); }
};

}  // namespace detail

}  // namespace jx
