/*
 * Keeps the registry of appender factories, appenders and named loggers, and builds appenders and
 * loggers from a logging_config. configure_logging() prepares the new set aside, swaps it in under
 * the log lock and releases the replaced objects after unlocking. Initializing appenders is a
 * separate step, done by initialize_appenders(). A default configuration is installed during
 * static initialization. Loggers share their state with their copies, so one held elsewhere
 * remains usable after it has left the registry.
 */
#include <jx/exception/exception.hpp>
#include <jx/io/json.hpp>
#include <jx/log/console_appender.hpp>
#include <jx/log/dmlog_appender.hpp>
#include <jx/log/gelf_appender.hpp>
#include <jx/log/logger_config.hpp>

#include <cstdio>
#include <mutex>
#include <iterator>
#include <new>
#include <string>
#include <utility>

#include "logger_state.hpp"

namespace jx {

appender::~appender() = default;
appender_factory::~appender_factory() = default;

// Created on first use, so static initializers in other places can call it in any order.
log_config& log_config::get() {
   // Never destroyed: logging keeps working while other static objects are torn down.
   static log_config* the_config = new log_config();
   return *the_config;
}

// A factory registered for a known type replaces the earlier one. Appenders that already exist are
// not affected.
bool log_config::register_appender(const std::string& type, const std::shared_ptr<appender_factory>& factory) {
   log_config& c = get();
   detail::log_lock lock;
   c.factories[type] = factory;
   return true;
}

// An unknown name gets a new logger that is stored, so later calls return the same state. It has
// neither parent nor appenders, and its messages go nowhere until it gets one of them.
logger log_config::get_logger(const std::string& name) {
   log_config& c = get();
   detail::log_lock lock;
   auto it = c.loggers.find(name);
   if (it == c.loggers.end())
      it = c.loggers.emplace(name, logger()).first;
   return it->second;
}

// Binds log to the logger called name. If there is none, the default logger is also stored under
// that name, and both names then share one state: a level set through one applies to the other. If
// neither exists, log stays as it was.
void log_config::update_logger_with_default(const std::string& name, logger& log, const std::string& default_name) {
   log_config& c = get();
   detail::log_lock lock;
   if (auto it = c.loggers.find(name); it != c.loggers.end()) {
      log = it->second;
      return;
   }
   if (auto it = c.loggers.find(default_name); it != c.loggers.end()) {
      // Copied first, so that nothing below depends on the iterator after the insertion.
      logger found = it->second;
      c.loggers.emplace(name, found);
      log = found;
   }
}

void log_config::update_logger(const std::string& name, logger& log) {
   update_logger_with_default(name, log, DEFAULT_LOGGER);
}

// Runs under the log lock: other threads that log wait while an appender starts, and a message
// logged from within initialize() is dropped by logger::log().
void log_config::initialize_appenders() {
   log_config& c = get();
   detail::log_lock lock;
   for (auto& entry : c.appenders)
      entry.second->initialize();
}

bool log_config::configure_logging(const logging_config& cfg) {
   static std::once_flag registered;
   // The built-in types are registered once, on the first call. register_appender() takes the log
   // lock itself, so this comes before the lock below.
   std::call_once(registered, [] {
      register_appender<console_appender>("console");
      register_appender<gelf_appender>("gelf");
      register_appender<dmlog_appender>("dmlog");
   });

   if (detail::holds_log_lock) {
      // Called from an appender: replacing the appenders that are running is not possible.
      std::fputs("ERROR: configure_logging called while logging\n", stderr);
      return false;
   }
   log_config& c = get();
   {
      // The new configuration is built aside and replaces the current one only once it is
      // complete, so a failure leaves the previous configuration working.
      decltype(appenders) new_appenders;
      decltype(loggers)   new_loggers;
      logger              new_default;
      // The replaced appenders and loggers are released after the lock (releasing an
      // appender may join its worker thread).
      decltype(appenders) old_appenders;
      decltype(loggers)   old_loggers;
      try {
         detail::log_lock lock;
         for (const auto& ac : cfg.appenders) {
            // An appender of an unregistered type is skipped without an error, and loggers that
            // name it are set up without it.
            auto f = c.factories.find(ac.type);
            if (f == c.factories.end())
               continue;
            new_appenders[ac.name] = f->second->create(ac.args);
         }

         // The map entry and new_default share one state, so configuring the entry also sets the
         // values that the other loggers inherit.
         new_loggers.emplace(DEFAULT_LOGGER, new_default);
         // Sets up one logger of the new set. A second entry with the same name overwrites the
         // settings of the first but adds to its appenders.
         auto configure_one = [&](const logger_config& lc) {
            auto it = new_loggers.find(lc.name);
            if (it == new_loggers.end())
               it = new_loggers.emplace(lc.name, logger()).first;
            detail::logger_state* s    = detail::full(it->second.state());
            const logger::impl*   dflt = new_default.state();
            s->name                    = lc.name;
            // The default logger must not become its own parent, or a message that finds no
            // appender would go round without end.
            if (lc.name != DEFAULT_LOGGER)
               s->parent = new_default;
            // Missing settings are copied from the default logger at this moment. With the default
            // at info, an entry without a level gets info and keeps it if the default changes
            // later.
            s->enabled.store(lc.enabled ? *lc.enabled : dflt->enabled.load());
            s->level.store(lc.level ? lc.level->value : dflt->level.load());
            for (const auto& name : lc.appenders)
               if (auto a = new_appenders.find(name); a != new_appenders.end())
                  s->appenders.push_back(a->second);
         };
         // The default logger goes first, wherever it stands in the list, because the others copy
         // its settings.
         for (const auto& lc : cfg.loggers)
            if (lc.name == DEFAULT_LOGGER)
               configure_one(lc);
         for (const auto& lc : cfg.loggers)
            if (lc.name != DEFAULT_LOGGER)
               configure_one(lc);

         // Commit: nothing below throws.
         c.retired_defaults.reserve(c.retired_defaults.size() + 1);
         // The old maps move into variables declared outside the try block, so they are destroyed
         // after the lock is gone.
         old_appenders = std::exchange(c.appenders, std::move(new_appenders));
         old_loggers   = std::exchange(c.loggers, std::move(new_loggers));
         // The old default is kept, so a thread that is still using its state through
         // the_default_logger does not lose it.
         if (the_default_logger != nullptr)
            c.retired_defaults.push_back(the_default_logger);
         the_default_logger = new_default;
      } catch (const exception& e) {
         std::string text = e.to_detail_string(log_level::all);
         text += '\n';
         std::fwrite(text.data(), 1, text.size(), stderr);
         return false;
      }
   }
   // A retired default logger that nobody else holds any more needs no appenders: release
   // them so that they close their files and stop their threads.
   std::vector<std::shared_ptr<appender>> released;
   {
      detail::log_lock lock;
      for (auto& r : c.retired_defaults) {
         // A count of 1 means that only this list holds the state. A default logger that is still
         // in use keeps its appenders until a later configuration finds it free.
         if (r.own.use_count() != 1)
            continue;
         auto& list = detail::full(r.state())->appenders;
         // Moving leaves null pointers behind, so the list is cleared as well. The appenders are
         // destroyed with released, after the lock.
         std::move(list.begin(), list.end(), std::back_inserter(released));
         list.clear();
      }
   }
   return true;
}

bool configure_logging(const logging_config& cfg) { return log_config::configure_logging(cfg); }

// A missing key leaves its list as a new logging_config has it. The result replaces the current
// configuration and is not merged with it.
void configure_logging(const std::filesystem::path& file) {
   const variant v = json::from_file(file, json::legacy_reader, 200);
   logging_config cfg;
   const variant_object& obj = v.get_object();
   if (auto it = obj.find("includes"); it != obj.end())
      from_variant(it->value(), cfg.includes);
   if (auto it = obj.find("appenders"); it != obj.end())
      from_variant(it->value(), cfg.appenders);
   if (auto it = obj.find("loggers"); it != obj.end())
      from_variant(it->value(), cfg.loggers);
   log_config::configure_logging(cfg);
}

// The default logger writes to "stderr" at level info. The "stdout" appender is created too, but
// no logger here uses it.
logging_config logging_config::default_config() {
   logging_config cfg;
   const variants colors{
       variant(mutable_variant_object()("level", "debug")("color", "green")),
       variant(mutable_variant_object()("level", "warn")("color", "brown")),
       variant(mutable_variant_object()("level", "error")("color", "red")),
   };
   cfg.appenders.emplace_back("stderr", "console",
                              variant(mutable_variant_object()("stream", "std_error")("level_colors", colors)));
   cfg.appenders.emplace_back("stdout", "console",
                              variant(mutable_variant_object()("stream", "std_out")("level_colors", colors)));
   logger_config dflt(DEFAULT_LOGGER);
   dflt.level = log_level::info;
   dflt.appenders.push_back("stderr");
   cfg.loggers.push_back(std::move(dflt));
   return cfg;
}

namespace {

// The capture-log-and-rethrow form of the exception library logs through here.
void log_rethrow_warning(const log_message& msg) {
   // Registered below as the exception library's sink. The level is checked here, before the
   // message is passed on.
   logger& l = logger::default_logger();
   if (l.is_enabled(log_level::warn))
      l.log(msg);
}

}  // namespace

// Order matters: the default logger exists before the default configuration rebinds it.
logger the_default_logger;
// Variables of one source file are initialized from top to bottom. If the_default_logger came
// later, its constructor would replace the logger configured here with a blank one.
bool   do_default_config = [] {
   detail::set_rethrow_log_sink(&log_rethrow_warning);
   return configure_logging(logging_config::default_config());
}();

namespace detail {
// False until the initializer above has run, and also afterwards if the default configuration
// failed.
bool default_logging_configured() { return do_default_config; }
}  // namespace detail

}  // namespace jx
