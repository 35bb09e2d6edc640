#pragma once
// The whole state behind a logger handle; private to the logging units.

#include <jx/log/appender.hpp>
#include <jx/log/logger.hpp>

#include <memory>
#include <string>
#include <vector>

namespace jx::detail {

/// Name, parent and appenders are guarded by the logging lock; level and flag are the
/// atomics of the public base.
struct logger_state : logger::impl, std::enable_shared_from_this<logger_state> {
   std::string                            name;
   logger                                 parent{nullptr};
   std::vector<std::shared_ptr<appender>> appenders;
};

inline logger_state* full(logger::impl* s) noexcept { return static_cast<logger_state*>(s); }

}  // namespace jx::detail

#include <jx/log/logger_config.hpp>

#include <mutex>

namespace jx::detail {

/// Whether the calling thread holds the logging lock.
inline thread_local bool holds_log_lock = false;

/// The logging lock, taken unless the calling thread holds it already (an appender or the
/// configuration reading a logger's fields): the mutex itself is not recursive.
class log_lock {
 public:
   log_lock() : owner(!holds_log_lock) {
      if (owner) {
         log_config::get().log_mutex.lock();
         holds_log_lock = true;
      }
   }
   ~log_lock() { unlock(); }
   log_lock(const log_lock&)            = delete;
   log_lock& operator=(const log_lock&) = delete;

   void unlock() {
      if (owner) {
         holds_log_lock = false;
         log_config::get().log_mutex.unlock();
         owner = false;
      }
   }

 private:
   bool owner;
};

}  // namespace jx::detail
