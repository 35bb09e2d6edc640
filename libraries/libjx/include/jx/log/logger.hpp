#pragma once
// Named loggers and the logging macros.
//
// A logger is a handle to shared state (name, parent, enabled flag, level, appenders);
// copies see one state. A message goes to the logger's appenders under the logging lock
// or, when the logger has none, climbs to its parent.
//
// The level and the enabled flag are atomics, so the level check of a log call takes no
// lock; name, parent and appenders are read and written under the logging lock.

#include <jx/log/log_message.hpp>
#include <jx/variant_object.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace jx {

class appender;

/// The name of the default logger.
inline const std::string DEFAULT_LOGGER = "default";

class logger {
 public:
   class impl;

   /// A null logger.
   logger(std::nullptr_t) noexcept {}
   /// A new, unregistered logger: empty name, no parent, enabled, level warn, no appenders.
   logger();
   /// A new, unregistered logger with the given name and parent (which may be null).
   logger(const std::string& name, const logger& parent);
   ~logger();

   /// Copies share the state.
   logger(const logger& other) noexcept;
   logger& operator=(const logger& other) noexcept;
   /// Takes the state and leaves `other` null.
   logger(logger&& other) noexcept;
   /// Exchanges the states of the two loggers.
   logger& operator=(logger&& other) noexcept;

   friend bool operator==(const logger& l, std::nullptr_t) noexcept { return l.state() == nullptr; }
   friend bool operator!=(const logger& l, std::nullptr_t) noexcept { return l.state() != nullptr; }

   /// The registry's logger of that name; an unknown name registers a fresh logger.
   static logger get(const std::string& name = DEFAULT_LOGGER);
   /// Points `log` at the registry's logger of `name`, or at "default" (registering it
   /// under `name` too); leaves `log` alone when neither is registered.
   static void update(const std::string& name, logger& log);
   /// The process-wide default logger.
   static logger& default_logger() noexcept;

   std::string get_name() const;
   void set_name(const std::string& name);

   logger get_parent() const;
   logger& set_parent(const logger& parent);

   log_level get_log_level() const noexcept;
   logger& set_log_level(log_level level) noexcept;

   bool is_enabled() const noexcept;
   void set_enabled(bool enabled) noexcept;

   /// Whether a message at `level` would be logged: enabled and `level` at least the
   /// logger's level. A null logger logs nothing.
   inline bool is_enabled(log_level level) const noexcept;

   /// Appends an appender (no duplicate check).
   void add_appender(const std::shared_ptr<appender>& a);

   /// Passes the message to the appenders (under the logging lock) or to the parent. Does
   /// not check the level: callers ask is_enabled(level) first. Must not be called while
   /// holding the logging lock, i.e. never from an appender.
   void log(log_message message);

 private:
   friend class log_config;

   impl* state() const noexcept { return ptr.load(std::memory_order_acquire); }
   void reset(std::shared_ptr<impl> s) noexcept;

   // `ptr` mirrors `own.get()`. The default logger is rebound by configuration while other
   // threads check its level; they read only `ptr`, and the state it pointed to is kept
   // alive by the registry, so the reading threads never see a torn or freed state.
   std::atomic<impl*>    ptr{nullptr};
   std::shared_ptr<impl> own;
};

/// The part of a logger's state that the level check reads without a lock.
class logger::impl {
 public:
   std::atomic<bool>    enabled{true};
   std::atomic<int32_t> level{log_level::warn};

 protected:
   impl() = default;
   ~impl() = default;
};

inline bool logger::is_enabled(log_level level) const noexcept {
   const impl* s = state();
   return s != nullptr && s->enabled.load(std::memory_order_relaxed) &&
          level.value >= s->level.load(std::memory_order_relaxed);
}

/// The logger returned by logger::default_logger(); rebound to the registry's "default"
/// logger whenever a configuration is applied.
extern logger the_default_logger;

inline logger& logger::default_logger() noexcept { return the_default_logger; }

}  // namespace jx

/// Logs through LOGGER when LEVEL is enabled; the message is built only then:
///   JX_LOG(my_logger, info, "opened ${file}", ("file", path))
#define JX_LOG(LOGGER, LEVEL, FORMAT, ...)                                  \
   do {                                                                     \
      auto& jx_log_logger_ = (LOGGER);                                      \
      if (jx_log_logger_.is_enabled(::jx::log_level::LEVEL))                \
         jx_log_logger_.log(JX_LOG_MESSAGE(LEVEL, FORMAT, __VA_ARGS__));     \
   } while (false)

/// Log through a given logger at a fixed level: JX_ILOG_L(vote_logger, "x ${x}", ("x", 1)).
#define JX_DLOG_L(LOGGER, FORMAT, ...) JX_LOG(LOGGER, debug, FORMAT, __VA_ARGS__)
#define JX_ILOG_L(LOGGER, FORMAT, ...) JX_LOG(LOGGER, info, FORMAT, __VA_ARGS__)
#define JX_WLOG_L(LOGGER, FORMAT, ...) JX_LOG(LOGGER, warn, FORMAT, __VA_ARGS__)
#define JX_ELOG_L(LOGGER, FORMAT, ...) JX_LOG(LOGGER, error, FORMAT, __VA_ARGS__)

/// Log through the default logger: JX_WLOG("retrying ${n}", ("n", n)).
#define JX_DLOG(FORMAT, ...) JX_LOG(::jx::logger::default_logger(), debug, FORMAT, __VA_ARGS__)
#define JX_ILOG(FORMAT, ...) JX_LOG(::jx::logger::default_logger(), info, FORMAT, __VA_ARGS__)
#define JX_WLOG(FORMAT, ...) JX_LOG(::jx::logger::default_logger(), warn, FORMAT, __VA_ARGS__)
#define JX_ELOG(FORMAT, ...) JX_LOG(::jx::logger::default_logger(), error, FORMAT, __VA_ARGS__)
