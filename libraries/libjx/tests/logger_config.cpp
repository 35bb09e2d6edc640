/*
 * Checks how a logging_config turns into working loggers and appenders, whether it is built in
 * code or read from a JSON file, and what remains in force when it is bad. Tests describe
 * appenders of the kind "recording", apply the configuration, log, and compare the lists in the
 * global map, where each tag has its own list. The fixture applies the default configuration,
 * registers that kind and clears the globals before each test, so level info and the name
 * "default" are the starting point that failure tests look for afterwards.
 */
#include <jx/log/logger_config.hpp>

#include <jx/exception/exception.hpp>
#include <jx/filesystem.hpp>
#include <jx/io/json.hpp>
#include <jx/log/logger.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using jx::log_level;

// Appender kind "recording": every instance files its messages under the "tag" of its args.
std::map<std::string, std::vector<std::string>> received;
// Counts initialize() calls over all instances together; SetUp sets it back to zero.
int                                             initialized = 0;

class recording_appender : public jx::appender {
 public:
   // Two tags make construction itself fail, once with a jx::exception and once with a plain
   // std::exception, because configure_logging() treats the two differently.
   explicit recording_appender(const jx::variant& args) : tag(args["tag"].as_string()) {
      if (tag == "refuse")
         JX_THROW_EXCEPTION(jx::invalid_arg_exception, "refused ${tag}", ("tag", tag));
      if (tag == "refuse-std")
         throw std::runtime_error("refused by the standard way");
   }
   void initialize() override { ++initialized; }
   // operator[] creates the list at first use. For the same reason a test may read a tag that got
   // no message and simply finds an empty list.
   void log(const jx::log_message& m) override { received[tag].push_back(m.get_message()); }
   std::string tag;
};

// The name is what loggers refer to, the tag is where messages end up. Giving two appenders one
// name but different tags shows which of them is in use.
jx::appender_config recording(const std::string& name, const std::string& tag) {
   return jx::appender_config(name, "recording", jx::variant(jx::mutable_variant_object("tag", tag)));
}

// An empty level or enabled flag means "not stated", which differs from any set value: the logger
// then takes over what the default logger has.
jx::logger_config logger_cfg(const std::string& name, std::optional<log_level> level,
                             std::vector<std::string> appenders, std::optional<bool> enabled = std::nullopt) {
   jx::logger_config lc(name);
   lc.level     = level;
   lc.enabled   = enabled;
   lc.appenders = std::move(appenders);
   return lc;
}

// Calls log() directly, past the level and the enabled flag, so it also reaches the appenders of a
// disabled logger. Passing the handle by value is enough, as copies share their state.
void log_to(jx::logger l, const std::string& text) {
   l.log(jx::log_message(JX_LOG_CONTEXT(error), text, jx::variant_object()));
}

class logger_config_test : public ::testing::Test {
 protected:
   void SetUp() override {
      // Registers the built-in kinds first, then ours.
      ASSERT_TRUE(jx::configure_logging(jx::logging_config::default_config()));
      jx::log_config::register_appender<recording_appender>("recording");
      received.clear();
      initialized = 0;
   }
   void TearDown() override { ASSERT_TRUE(jx::configure_logging(jx::logging_config::default_config())); }
};

TEST_F(logger_config_test, default_configuration) {
   const jx::logging_config cfg = jx::logging_config::default_config();
   EXPECT_TRUE(cfg.includes.empty());
   ASSERT_EQ(cfg.appenders.size(), 2u);
   const std::string colors =
       R"([{"level":"debug","color":"green"},{"level":"warn","color":"brown"},{"level":"error","color":"red"}])";
   EXPECT_EQ(cfg.appenders[0].name, "stderr");
   EXPECT_EQ(cfg.appenders[0].type, "console");
   // Compared as JSON text, so the order of the keys counts: stream has to come before
   // level_colors.
   EXPECT_EQ(jx::json::to_string(cfg.appenders[0].args), R"({"stream":"std_error","level_colors":)" + colors + "}");
   EXPECT_EQ(cfg.appenders[1].name, "stdout");
   EXPECT_EQ(cfg.appenders[1].type, "console");
   EXPECT_EQ(jx::json::to_string(cfg.appenders[1].args), R"({"stream":"std_out","level_colors":)" + colors + "}");
   ASSERT_EQ(cfg.loggers.size(), 1u);
   EXPECT_EQ(cfg.loggers[0].name, "default");
   EXPECT_EQ(cfg.loggers[0].level, log_level::info);
   EXPECT_FALSE(cfg.loggers[0].enabled.has_value());
   // The "stdout" appender is defined, but this logger does not name it, so the output check
   // further down expects nothing on standard output.
   EXPECT_EQ(cfg.loggers[0].appenders, std::vector<std::string>{"stderr"});

   // Applied: the default logger writes console lines on standard error only.
   jx::logger& d = jx::logger::default_logger();
   EXPECT_EQ(d.get_name(), "default");
   EXPECT_EQ(d.get_log_level(), log_level::info);
   EXPECT_TRUE(d.is_enabled());
   EXPECT_TRUE(d.get_parent() == nullptr);
   testing::internal::CaptureStdout();
   testing::internal::CaptureStderr();
   JX_ILOG("hello ${who}", ("who", "world"));
   JX_DLOG("not shown");
   const std::string out = testing::internal::GetCapturedStdout();
   const std::string err = testing::internal::GetCapturedStderr();
   EXPECT_EQ(out, "");
   // The line must start with the level, padded with blanks; rfind() with position 0 looks nowhere
   // else.
   EXPECT_EQ(err.rfind("info  ", 0), 0u) << err;
   EXPECT_NE(err.find("] hello world\n"), std::string::npos) << err;
   EXPECT_EQ(err.find("not shown"), std::string::npos);
}

TEST_F(logger_config_test, loggers_levels_parents_and_appenders) {
   jx::logging_config cfg;
   cfg.appenders = {recording("a", "A"), recording("b", "B"), recording("b", "B2"),
                    jx::appender_config("x", "no-such-kind", jx::variant())};
   // "net" states neither level nor flag and stands before "default", from which it must get debug
   // and false. The two entries for "twice" work on one logger: the later level and flag win,
   // while the appenders of both add up to a and b.
   cfg.loggers   = {
       logger_cfg("net", std::nullopt, {"a", "x", "missing"}),
       logger_cfg("default", log_level::debug, {"b"}, false),
       logger_cfg("twice", log_level::info, {"a"}),
       logger_cfg("twice", log_level::error, {"b"}, true),
   };
   ASSERT_TRUE(jx::configure_logging(cfg));

   jx::logger d = jx::logger::default_logger();
   EXPECT_EQ(d.get_log_level(), log_level::debug);
   EXPECT_FALSE(d.is_enabled());

   // "net" came first in the list but takes the default logger's values of the first pass.
   jx::logger net = jx::logger::get("net");
   EXPECT_EQ(net.get_name(), "net");
   EXPECT_EQ(net.get_log_level(), log_level::debug);
   EXPECT_FALSE(net.is_enabled());
   EXPECT_EQ(net.get_parent().get_name(), "default");
   // The logger is disabled, but log_to() does not ask. Of its three appender names only "a" can
   // be resolved, so one message arrives.
   log_to(net, "to net");
   EXPECT_EQ(received["A"], std::vector<std::string>{"to net"}) << "unknown kind and missing name are skipped";

   jx::logger twice = jx::logger::get("twice");
   EXPECT_EQ(twice.get_log_level(), log_level::error);
   EXPECT_TRUE(twice.is_enabled());
   log_to(twice, "to twice");
   // "to net" and "to twice" make two: the first entry's appender "a" stayed on the logger when
   // the second entry added "b".
   EXPECT_EQ(received["A"].size(), 2u);
   // The later appender of the name "b" replaced the earlier one.
   EXPECT_EQ(received["B2"], std::vector<std::string>{"to twice"});
   EXPECT_TRUE(received["B"].empty());

   // Appenders are not initialised by configuration, only on request.
   EXPECT_EQ(initialized, 0);
   jx::log_config::initialize_appenders();
   // Two calls come from "a" and the later "b". The replaced "b" is no longer held under its name,
   // and "x" was never made.
   EXPECT_EQ(initialized, 2);
}

TEST_F(logger_config_test, configuration_without_default_logger) {
   jx::logging_config cfg;
   cfg.appenders = {recording("a", "A")};
   // Without an entry for "default", the default logger falls back to a fresh one: no name, level
   // warn, enabled. This logger takes its level from there, and since neither has an appender, its
   // message vanishes without output, although "a" exists.
   cfg.loggers   = {logger_cfg("only", std::nullopt, {})};
   ASSERT_TRUE(jx::configure_logging(cfg));
   jx::logger& d = jx::logger::default_logger();
   EXPECT_EQ(d.get_name(), "");
   EXPECT_EQ(d.get_log_level(), log_level::warn);
   EXPECT_TRUE(d.is_enabled());
   jx::logger only = jx::logger::get("only");
   EXPECT_EQ(only.get_log_level(), log_level::warn);
   testing::internal::CaptureStderr();
   log_to(only, "dropped");
   EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
   EXPECT_TRUE(received["A"].empty());
}

TEST_F(logger_config_test, failed_configuration_keeps_the_previous_one) {
   jx::logging_config good;
   good.appenders = {recording("a", "A")};
   good.loggers   = {logger_cfg("default", log_level::info, {"a"}), logger_cfg("net", log_level::warn, {"a"})};
   ASSERT_TRUE(jx::configure_logging(good));
   // Taken before the failures, to prove at the end that the registry still holds this very state
   // and not an equal copy.
   jx::logger net_before = jx::logger::get("net");

   struct row {
      std::string          what;
      jx::appender_config  bad;
      std::string          reported;  // empty: the failure propagates instead
   };
   const std::vector<row> rows = {
       {"console stream number 2", jx::appender_config("c", "console", jx::variant(jx::mutable_variant_object("stream", 2))),
        "invalid index '2' in enum 'jx::console_appender::stream::type'"},
       {"console args not an object", jx::appender_config("c", "console", jx::variant("std_error")),
        "Invalid cast from type"},
       {"our kind refusing", recording("r", "refuse"), "refused refuse"},
       {"standard exception", recording("r", "refuse-std"), ""},
   };
   for (const auto& r : rows) {
      jx::logging_config bad;
      // The good appender stands before the bad one, and the default logger refers to it. If a
      // half-built configuration were put in force, the messages below would land in "Z".
      bad.appenders = {recording("z", "Z"), r.bad};
      bad.loggers   = {logger_cfg("default", log_level::error, {"z"})};
      testing::internal::CaptureStderr();
      if (r.reported.empty()) {
         // Only a jx::exception is turned into a report and a false result. Any other exception
         // leaves configure_logging(), but the old configuration has to survive that as well.
         EXPECT_THROW(jx::configure_logging(bad), std::runtime_error) << r.what;
         // Ends the capture; GoogleTest allows one at a time for a stream, so the next row could
         // not start its own.
         testing::internal::GetCapturedStderr();
      } else {
         EXPECT_FALSE(jx::configure_logging(bad)) << r.what;
         const std::string err = testing::internal::GetCapturedStderr();
         EXPECT_NE(err.find(r.reported), std::string::npos) << r.what << ": " << err;
         EXPECT_EQ(err.back(), '\n');
      }
      // Everything of the previous configuration still works.
      EXPECT_EQ(jx::logger::default_logger().get_log_level(), log_level::info) << r.what;
      // Info passes only while the old level is in force; the error level of the bad configuration
      // would hold it back.
      JX_ILOG("still here");
      log_to(jx::logger::get("net"), "net still here");
      EXPECT_EQ(received["A"].back(), "net still here") << r.what;
      // The list keeps growing from row to row, so only its end is compared: the default logger's
      // line comes second to last, the one from "net" last.
      EXPECT_EQ(received["A"][received["A"].size() - 2], "still here") << r.what;
      EXPECT_TRUE(received["Z"].empty()) << r.what;
   }
   net_before.set_log_level(log_level::debug);
   EXPECT_EQ(jx::logger::get("net").get_log_level(), log_level::debug) << "the registry kept its loggers";
}

TEST_F(logger_config_test, handles_held_elsewhere_keep_the_old_state) {
   jx::logging_config first;
   first.appenders = {recording("a", "A")};
   first.loggers   = {logger_cfg("default", log_level::info, {"a"})};
   ASSERT_TRUE(jx::configure_logging(first));
   // A copy, not a reference: default_logger() returns a reference, and that would follow the
   // default logger to its new state.
   jx::logger old_default = jx::logger::default_logger();

   jx::logging_config second;
   second.appenders = {recording("b", "B")};
   second.loggers   = {logger_cfg("default", log_level::warn, {"b"})};
   ASSERT_TRUE(jx::configure_logging(second));
   EXPECT_EQ(old_default.get_log_level(), log_level::info);
   // The old state still owns its appender, so "A" receives this message after the second
   // configuration has taken over.
   log_to(old_default, "old");
   JX_WLOG("new");
   EXPECT_EQ(received["A"], std::vector<std::string>{"old"});
   EXPECT_EQ(received["B"], std::vector<std::string>{"new"});
}

TEST_F(logger_config_test, update_with_default_and_get_share_states) {
   jx::logger mine("mine", nullptr);
   // The name is unknown, so the handle gets the state registered as "default", which is then also
   // found under "fresh-name". The level set through the handle is therefore visible by both
   // names.
   jx::log_config::update_logger_with_default("fresh-name", mine, "default");
   EXPECT_EQ(mine.get_name(), "default");
   mine.set_log_level(log_level::error);
   EXPECT_EQ(jx::log_config::get_logger("fresh-name").get_log_level(), log_level::error);
   EXPECT_EQ(jx::logger::default_logger().get_log_level(), log_level::error);

   jx::logger untouched("untouched", nullptr);
   // Neither the name nor the fallback is registered, so there is no state to bind to and the
   // handle keeps its own.
   jx::log_config::update_logger_with_default("also-new", untouched, "no-such-default");
   EXPECT_EQ(untouched.get_name(), "untouched");
}

TEST_F(logger_config_test, factory_makes_independent_appenders_and_passes_errors_on) {
   // Used directly, without registration or configure_logging(), so both kinds of exception reach
   // the caller unchanged.
   jx::detail::appender_factory_impl<recording_appender> factory;
   EXPECT_THROW(factory.create(jx::variant(jx::mutable_variant_object("tag", "refuse"))), jx::invalid_arg_exception);
   EXPECT_THROW(factory.create(jx::variant(jx::mutable_variant_object("tag", "refuse-std"))), std::runtime_error);
   const std::shared_ptr<jx::appender> a = factory.create(jx::variant(jx::mutable_variant_object("tag", "one")));
   const std::shared_ptr<jx::appender> b = factory.create(jx::variant(jx::mutable_variant_object("tag", "two")));
   ASSERT_TRUE(a && b);
   EXPECT_NE(a, b);
   a->log(jx::log_message(JX_LOG_CONTEXT(info), "to one", jx::variant_object()));
   EXPECT_EQ(received["one"], std::vector<std::string>{"to one"});
   EXPECT_TRUE(received["two"].empty());
}

class config_file_test : public logger_config_test {
 protected:
   void write(const std::string& text) {
      // The temporary stream is closed at the end of the statement, so the text is in the file
      // before anyone reads it. Opening it again replaces the former content.
      std::ofstream(path) << text;
   }
   void TearDown() override {
      // Goes first, and a failed assertion in there returns only from the base method, so the file
      // is removed in either case.
      logger_config_test::TearDown();
      std::filesystem::remove(path);
   }
   // The process id keeps test programs running side by side from using the same file. Tests
   // within one process share the path and overwrite it.
   std::filesystem::path path = std::filesystem::temp_directory_path() /
                                ("logger_config_" + std::to_string(::getpid()) + ".json");
};

TEST_F(config_file_test, reads_and_applies_a_file) {
   // The unknown keys "other" and "extra" do no harm, and null counts as not stated: "net" gets
   // its level warn from the default logger but keeps its own false for the flag.
   write(R"({"includes": ["x.json"], "other": 1,
             "appenders": [{"name": "a", "type": "recording", "args": {"tag": "A"}, "extra": true}],
             "loggers": [{"name": "default", "level": "warn", "enabled": null, "appenders": ["a"]},
                         {"name": "net", "level": null, "enabled": false}]})");
   jx::configure_logging(path);
   EXPECT_EQ(jx::logger::default_logger().get_log_level(), log_level::warn);
   EXPECT_FALSE(jx::logger::get("net").is_enabled());
   EXPECT_EQ(jx::logger::get("net").get_log_level(), log_level::warn);
   JX_WLOG("through the file's configuration");
   EXPECT_EQ(received["A"], std::vector<std::string>{"through the file's configuration"});
}

TEST_F(config_file_test, bad_files_throw_before_anything_changes) {
   struct row {
      std::string what;
      std::string text;
      std::string message;
   };
   // Level names are case-sensitive, which is why "INFO" is refused. For broken JSON the expected
   // text is empty and matches any message, so only the exception type is checked there.
   const std::vector<row> rows = {
       {"top level array", R"([1, 2])", "Invalid cast from type"},
       {"loggers not an array", R"({"loggers": {"name": "default"}})", "Invalid cast from"},
       {"logger entry not an object", R"({"loggers": ["default"]})", "Invalid cast from type"},
       {"bad level", R"({"loggers": [{"name": "default", "level": "INFO"}]})", "Failed to cast from Variant to log_level"},
       {"not JSON", R"({"loggers": [)", ""},
   };
   for (const auto& r : rows) {
      write(r.text);
      try {
         jx::configure_logging(path);
         // Records the failure without throwing, so the remaining rows still run. An exception of
         // a type other than jx::exception would leave the loop and fail the test.
         ADD_FAILURE() << r.what << ": accepted";
      } catch (const jx::exception& e) {
         EXPECT_NE(e.to_detail_string().find(r.message), std::string::npos) << r.what << ": " << e.to_detail_string();
      }
      EXPECT_EQ(jx::logger::default_logger().get_log_level(), log_level::info) << r.what;
      EXPECT_EQ(jx::logger::default_logger().get_name(), "default") << r.what;
   }
}

TEST_F(config_file_test, too_many_loggers) {
   // The count one above the limit goes first: its check needs the level info left by SetUp, and
   // the accepted file changes that level to warn.
   for (size_t count : {size_t(1048577), size_t(1048576)}) {
      std::string text = R"({"loggers": [)";
      for (size_t i = 0; i < count; ++i)
         text += i ? ",{}" : "{}";
      text += "]}";
      write(text);
      if (count > 1048576) {
         // EXPECT_THROW checks only the type, so the inner try compares the text and throws again.
         // The type is std::range_error here, not a jx::exception as for the other bad files.
         EXPECT_THROW(
             {
                try {
                   jx::configure_logging(path);
                } catch (const std::range_error& e) {
                   EXPECT_STREQ(e.what(), "too large");
                   throw;
                }
             },
             std::range_error);
         EXPECT_EQ(jx::logger::default_logger().get_log_level(), log_level::info);
      } else {
         // The most entries accepted: each is a logger with the empty name.
         jx::configure_logging(path);
         // No entry is called "default", so the default logger is a fresh one at warn. All the
         // entries configure the one logger with the empty name, and that logger has a parent.
         EXPECT_EQ(jx::logger::default_logger().get_log_level(), log_level::warn);
         EXPECT_FALSE(jx::logger::get("").get_parent() == nullptr);
      }
   }
}

}  // namespace
