/*
 * Implements the logger handle. Copies of a logger share one state with its name, level, parent
 * and appenders, so a change made through one copy shows in the others. log() hands a message to
 * the appenders of the first logger in the parent chain that has any. Name, parent and appender
 * list are guarded by the log lock, while level and enabled flag are atomics that are read without
 * it.
 */
#include <jx/exception/exception.hpp>
#include <jx/log/appender.hpp>
#include <jx/log/logger.hpp>
#include <jx/log/logger_config.hpp>

#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "logger_state.hpp"

namespace jx {

namespace {

std::shared_ptr<logger::impl> new_state(std::string name, logger parent) {
   auto s    = std::make_shared<detail::logger_state>();
   s->name   = std::move(name);
   s->parent = std::move(parent);
   return s;
}

// A null state stays null, so copying an empty handle gives another empty handle.
std::shared_ptr<logger::impl> share(logger::impl* s) {
   return s ? std::shared_ptr<logger::impl>(detail::full(s)->shared_from_this()) : nullptr;
}

// Has to be called inside a catch block, as it raises the current exception again to find its
// type.
void report_appender_failure() noexcept {
   try {
      throw;
   } catch (const exception& e) {
      std::string text = "ERROR: logger::log jx::exception: ";
      // Building the detailed text may throw as well, which would end the process in a noexcept
      // function; the plain name is used then.
      try {
         text += e.to_detail_string(log_level::all);
      } catch (...) {
         text += e.name();
      }
      text += '\n';
      std::fwrite(text.data(), 1, text.size(), stderr);
   } catch (const std::exception& e) {
      std::fprintf(stderr, "ERROR: logger::log std::exception: %s\n", e.what());
   } catch (...) {
      std::fputs("ERROR: logger::log unknown exception: \n", stderr);
   }
}

}  // namespace

// Creates a state of its own, with a null parent. This differs from logger(nullptr), which is a
// handle without a state.
logger::logger() { reset(new_state({}, nullptr)); }

logger::logger(const std::string& name, const logger& parent) { reset(new_state(name, parent)); }

logger::~logger() = default;

logger::logger(const logger& other) noexcept { reset(share(other.state())); }

logger& logger::operator=(const logger& other) noexcept {
   if (this != &other)
      reset(share(other.state()));
   return *this;
}

logger::logger(logger&& other) noexcept {
   reset(std::move(other.own));
   other.reset(nullptr);
}

// Exchanges the two states instead of leaving the other handle empty. Moving a logger onto itself
// also works, since its state is parked in mine and put back at the end.
logger& logger::operator=(logger&& other) noexcept {
   std::shared_ptr<impl> mine = std::move(own);
   reset(std::move(other.own));
   other.reset(std::move(mine));
   return *this;
}

// own keeps the state alive and ptr publishes its address. The release order makes the contents of
// the state visible to a thread that loads ptr with acquire.
void logger::reset(std::shared_ptr<impl> s) noexcept {
   own = std::move(s);
   ptr.store(own.get(), std::memory_order_release);
}

logger logger::get(const std::string& name) { return log_config::get_logger(name); }

void logger::update(const std::string& name, logger& log) { log_config::update_logger(name, log); }

std::string logger::get_name() const {
   detail::log_lock lock;
   return detail::full(state())->name;
}

void logger::set_name(const std::string& name) {
   detail::log_lock lock;
   detail::full(state())->name = name;
}

logger logger::get_parent() const {
   detail::log_lock lock;
   return detail::full(state())->parent;
}

logger& logger::set_parent(const logger& parent) {
   // Declared before the lock and so destroyed after it: the old parent, swapped into copy, is
   // released once the lock is free.
   logger copy(parent);
   detail::log_lock lock;
   std::swap(detail::full(state())->parent, copy);
   return *this;
}

log_level logger::get_log_level() const noexcept {
   return log_level(state()->level.load(std::memory_order_relaxed));
}

logger& logger::set_log_level(log_level level) noexcept {
   state()->level.store(level.value, std::memory_order_relaxed);
   return *this;
}

bool logger::is_enabled() const noexcept { return state()->enabled.load(std::memory_order_relaxed); }

void logger::set_enabled(bool enabled) noexcept { state()->enabled.store(enabled, std::memory_order_relaxed); }

void logger::add_appender(const std::shared_ptr<appender>& a) {
   detail::log_lock lock;
   detail::full(state())->appenders.push_back(a);
}

void logger::log(log_message message) {
   if (detail::holds_log_lock) {
      // Logging from an appender (or while configuring) would deadlock on the lock.
      std::fputs("ERROR: logger::log called while logging; message dropped\n", stderr);
      return;
   }
   // Lives outside the block so that the lock is released before the parent logs. With the lock
   // still held, the check above would drop the message.
   logger parent(nullptr);
   {
      detail::log_lock      lock;
      detail::logger_state* s = detail::full(state());
      // Each logger on the way adds its name, so the context shows the path the message took.
      message.get_context().append_context(s->name);
      // A logger with appenders ends the walk, so its parent's appenders do not see the message.
      if (!s->appenders.empty()) {
         // By index, holding each appender: an appender may add to this list while it runs.
         for (size_t i = 0; i < s->appenders.size(); ++i) {
            const std::shared_ptr<appender> a = s->appenders[i];
            // A failing appender is reported to stderr, and the remaining ones still get the
            // message.
            try {
               a->log(message);
            } catch (...) {
               report_appender_failure();
            }
         }
         return;
      }
      // End of the chain without any appender: the message is discarded.
      if (s->parent == nullptr)
         return;
      parent = s->parent;
   }
   parent.log(std::move(message));
}

}  // namespace jx
