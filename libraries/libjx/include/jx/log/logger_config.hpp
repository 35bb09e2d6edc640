#pragma once
// The process-wide logging registry (appender kinds, configured appenders, loggers; its
// mutex is the logging lock) and the logging configuration with its JSON form.

#include <jx/log/appender.hpp>
#include <jx/log/logger.hpp>
#include <jx/reflect/reflect.hpp>
#include <jx/reflect/variant.hpp>
#include <jx/variant.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace jx {

/// One appender of a configuration; `args` is passed unchanged to the appender kind's factory.
struct appender_config {
   appender_config(std::string name = {}, std::string type = {}, variant args = {})
       : name(std::move(name)), type(std::move(type)), args(std::move(args)) {}

   std::string name;
   std::string type;
   variant     args;
};

/// One logger of a configuration. Every configured logger other than "default" gets the
/// default logger as parent; an absent level or flag is taken from the default logger.
struct logger_config {
   logger_config(std::string name = {}) : name(std::move(name)) {}

   std::string               name;
   std::optional<log_level>  level;
   std::optional<bool>       enabled;
   std::vector<std::string>  appenders;
};

struct logging_config {
   /// Standard error and standard output console appenders; "default" at info on "stderr".
   static logging_config default_config();

   std::vector<std::string>     includes;  ///< read and kept, without effect
   std::vector<appender_config> appenders;
   std::vector<logger_config>   loggers;
};

/// The logging registry, one per process, never destroyed.
class log_config {
 public:
   static log_config& get();

   /// Registers (or replaces) the factory of an appender kind.
   static bool register_appender(const std::string& type, const std::shared_ptr<appender_factory>& factory);
   template <typename T>
   static bool register_appender(const std::string& type) {
      return register_appender(type, std::make_shared<detail::appender_factory_impl<T>>());
   }

   /// The registered logger of that name; an unknown name registers a fresh logger.
   static logger get_logger(const std::string& name);
   /// Points `log` at the logger `name`, else at `default_name` (which is then registered
   /// under `name` too); leaves `log` alone when neither is registered.
   static void update_logger_with_default(const std::string& name, logger& log, const std::string& default_name);
   static void update_logger(const std::string& name, logger& log);

   /// Calls initialize() on every configured appender (configuration never does).
   static void initialize_appenders();

   /// Applies a configuration: true when applied. On a jx::exception (typically an appender
   /// rejecting its args) the detail text goes to standard error, false is returned and the
   /// previous configuration stays in force untouched; other exceptions propagate, also
   /// leaving the previous configuration in force.
   static bool configure_logging(const logging_config& cfg);

   /// The logging lock.
   std::mutex log_mutex;

 private:
   log_config() = default;

   std::unordered_map<std::string, std::shared_ptr<appender_factory>> factories;
   std::unordered_map<std::string, std::shared_ptr<appender>>         appenders;
   std::unordered_map<std::string, logger>                            loggers;
   // Default loggers replaced by a configuration. Other threads may still be checking the
   // level of one through the default logger handle, so these states are never freed.
   std::vector<logger> retired_defaults;
};

bool configure_logging(const logging_config& cfg);
/// Reads the configuration from a JSON file and applies it; a file that cannot be read or
/// parsed, or holds a wrongly typed entry, throws before anything is changed.
void configure_logging(const std::filesystem::path& file);

/// Result of applying the default configuration at process start.
extern bool do_default_config;

}  // namespace jx

JX_REFLECT(jx::appender_config, (name)(type)(args))
JX_REFLECT(jx::logger_config, (name)(level)(enabled)(appenders))
JX_REFLECT(jx::logging_config, (includes)(appenders)(loggers))
