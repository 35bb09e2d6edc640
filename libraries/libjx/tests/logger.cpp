/*
 * Exercises jx::logger: the level check, how handles share and exchange state, the route of a
 * message through appenders and parents, the named registry, the macros and logging during
 * reconfiguration. Many tests build a message with make_message and pass it straight to log(),
 * which delivers it without looking at levels; the macros, which do look, have tests of their own.
 * Recording appenders keep what arrives, while throwing and reentrant ones show what log() does
 * when an appender misbehaves. The logging configuration belongs to the whole process, so the
 * fixture puts the default back after each test.
 */
#include <jx/log/logger.hpp>

#include <jx/exception/exception.hpp>
#include <jx/log/appender.hpp>
#include <jx/log/logger_config.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using jx::log_level;

// Keeps every message it is given.
class recording_appender : public jx::appender {
 public:
   void initialize() override {}
   void log(const jx::log_message& m) override { messages.push_back(m); }
   // Not guarded by a lock: the tests read it on the logging thread, after log() has returned.
   std::vector<jx::log_message> messages;
};

// Throws on every message, of the kind chosen.
class throwing_appender : public jx::appender {
 public:
   enum kind { jx_exception, std_exception, other };
   explicit throwing_appender(kind k) : k(k) {}
   void initialize() override {}
   void log(const jx::log_message&) override {
      // The three cases match the three reports that log() tells apart: jx::exception,
      // std::exception and anything else. An int has no exception base class, so only a catch-all
      // can take it.
      switch (k) {
         case jx_exception: throw jx::invalid_arg_exception(JX_LOG_MESSAGE(error, "appender broke ${n}", ("n", 7)));
         case std_exception: throw std::runtime_error("disk on fire");
         case other: throw 42;
      }
   }
   kind k;
};

// The level travels in the context, not beside the text. File and line are those of this helper,
// so they say nothing about the calling test.
jx::log_message make_message(log_level level, const std::string& text) {
   return jx::log_message(jx::log_context(level, __FILE__, __LINE__, "test"), text, jx::variant_object());
}

// Every test leaves the process with the default configuration.
class logger_test : public ::testing::Test {
 protected:
   // A successful configuration gives the default logger a new state, so levels and appenders a
   // test set on it do not reach the next test.
   void TearDown() override { ASSERT_TRUE(jx::configure_logging(jx::logging_config::default_config())); }
};

// A level passes when its number is at least that of the logger: at warn, info is refused while
// warn and error pass. The comparison is purely numeric, so log_level(-1) fails and log_level(9)
// passes against debug, and asking for off at off passes too.
TEST_F(logger_test, level_check_compares_with_the_logger_level) {
   struct row {
      log_level logger_level;
      log_level asked;
      bool      expected;
   };
   const std::vector<row> rows = {
       {log_level::warn, log_level::info, false},  {log_level::warn, log_level::warn, true},
       {log_level::warn, log_level::error, true},  {log_level::warn, log_level::debug, false},
       {log_level::off, log_level::off, true},     {log_level::off, log_level::error, false},
       {log_level::all, log_level::all, true},     {log_level::all, log_level::debug, true},
       {log_level::all, log_level::off, true},     {log_level::error, log_level::warn, false},
       {log_level::debug, log_level(-1), false},   {log_level::debug, log_level(9), true},
   };
   for (const auto& r : rows) {
      jx::logger l;
      l.set_log_level(r.logger_level);
      EXPECT_EQ(l.is_enabled(r.asked), r.expected)
          << "logger " << r.logger_level.to_string() << " asked " << r.asked.value;
      // The enabled flag is checked besides the level and wins over it, so even the rows that
      // expected true must now give false.
      l.set_enabled(false);
      EXPECT_FALSE(l.is_enabled(r.asked)) << "a disabled logger logs nothing";
   }
}

TEST_F(logger_test, fresh_logger_defaults) {
   jx::logger l;
   EXPECT_EQ(l.get_log_level(), log_level::warn);
   EXPECT_TRUE(l.is_enabled());
   EXPECT_FALSE(l.is_enabled(log_level::info));
   EXPECT_EQ(l.get_name(), "");
   EXPECT_TRUE(l.get_parent() == nullptr);

   // The second argument is the parent. Because handles share state, changing the level through
   // the temporary that get_parent() returns changes l itself.
   jx::logger named("vote", l);
   EXPECT_EQ(named.get_name(), "vote");
   EXPECT_FALSE(named.get_parent() == nullptr);
   named.get_parent().set_log_level(log_level::error);
   EXPECT_EQ(l.get_log_level(), log_level::error) << "the parent handle shares the parent's state";

   // A logger made from nullptr holds no state. It compares equal to nullptr and still answers
   // is_enabled() with false, even for off, which an enabled logger at the default warn lets
   // through.
   EXPECT_TRUE(jx::logger(nullptr) == nullptr);
   EXPECT_FALSE(jx::logger(nullptr).is_enabled(log_level::off));
}

TEST_F(logger_test, copies_share_moves_transfer_and_exchange) {
   jx::logger a;
   jx::logger copy = a;
   copy.set_log_level(log_level::debug);
   EXPECT_EQ(a.get_log_level(), log_level::debug);

   // Move construction empties the source handle, unlike the move assignment further down, which
   // leaves the source with a state.
   jx::logger moved(std::move(copy));
   EXPECT_TRUE(copy == nullptr);
   EXPECT_EQ(moved.get_log_level(), log_level::debug);

   jx::logger b;
   b.set_name("b");
   a.set_name("a");
   jx::logger target = a;
   jx::logger source = b;
   // The source is read after the move on purpose: it must now hold the state named "a" that
   // target had before.
   target            = std::move(source);
   EXPECT_EQ(target.get_name(), "b");
   EXPECT_EQ(source.get_name(), "a") << "move assignment exchanges the states";
}

TEST_F(logger_test, message_goes_to_own_appenders_only) {
   auto       own = std::make_shared<recording_appender>();
   auto       up  = std::make_shared<recording_appender>();
   jx::logger parent("parent", nullptr);
   parent.add_appender(up);
   // The parent is only a fallback for a logger with an empty appender list. This child gets
   // appenders of its own, so nothing may reach the parent, and the context holds the name "child"
   // alone.
   jx::logger child("child", parent);
   child.add_appender(own);
   child.add_appender(own);  // no duplicate check: twice in the list, called twice

   child.log(make_message(log_level::warn, "hello"));
   ASSERT_EQ(own->messages.size(), 2u);
   EXPECT_TRUE(up->messages.empty());
   EXPECT_EQ(own->messages[0].get_context().get_context(), "child");
}

TEST_F(logger_test, logger_without_appenders_hands_message_to_parent_regardless_of_its_level) {
   auto       up = std::make_shared<recording_appender>();
   jx::logger parent("parent", nullptr);
   parent.add_appender(up);
   parent.set_log_level(log_level::off);
   parent.set_enabled(false);
   // With no appenders here, log() climbs to the parent, and each logger on the way adds its name
   // to the context. Info lies below the parent's off, and the parent is disabled, yet the message
   // arrives: level and flag matter to is_enabled(), not to log().
   jx::logger child("child", parent);

   // Kept in a variable, not passed as a temporary, so that its context can be read after the
   // call.
   jx::log_message m = make_message(log_level::info, "climb");
   child.log(m);
   ASSERT_EQ(up->messages.size(), 1u);
   EXPECT_EQ(up->messages[0].get_context().get_context(), "child -> parent");
   EXPECT_EQ(m.get_context().get_context(), "child -> parent") << "the caller's message shares the context";

   jx::logger grandchild("grandchild", child);
   grandchild.log(make_message(log_level::info, "two steps"));
   ASSERT_EQ(up->messages.size(), 2u);
   EXPECT_EQ(up->messages[1].get_context().get_context(), "grandchild -> child -> parent");
}

TEST_F(logger_test, logger_without_appenders_or_parent_drops_silently) {
   jx::logger      lonely("lonely", nullptr);
   jx::log_message m = make_message(log_level::error, "nobody hears");
   // Both streams are captured to show that there is no fallback output. The logger's name is
   // still written into the context, although nobody receives the message.
   testing::internal::CaptureStderr();
   testing::internal::CaptureStdout();
   lonely.log(m);
   EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
   EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
   EXPECT_EQ(m.get_context().get_context(), "lonely");
}

TEST_F(logger_test, failing_appender_is_reported_and_the_next_still_runs) {
   struct row {
      throwing_appender::kind kind;
      std::string             prefix;
      std::string             contains;
   };
   // The last row has nothing to quote from an int, so its text is empty; find() of an empty
   // string succeeds at 0 and only the prefix counts.
   const std::vector<row> rows = {
       {throwing_appender::jx_exception, "ERROR: logger::log jx::exception: ", "appender broke 7"},
       {throwing_appender::std_exception, "ERROR: logger::log std::exception: ", "disk on fire"},
       {throwing_appender::other, "ERROR: logger::log unknown exception: ", ""},
   };
   for (const auto& r : rows) {
      auto       after = std::make_shared<recording_appender>();
      jx::logger l("l", nullptr);
      l.add_appender(std::make_shared<throwing_appender>(r.kind));
      // Added after the throwing appender, so its one message proves that the loop over the
      // appenders went on past the failure.
      l.add_appender(after);
      testing::internal::CaptureStderr();
      l.log(make_message(log_level::error, "x"));
      const std::string err = testing::internal::GetCapturedStderr();
      // rfind() with position 0 can match only at the start, which makes this a starts-with check.
      EXPECT_EQ(err.rfind(r.prefix, 0), 0u) << err;
      EXPECT_NE(err.find(r.contains), std::string::npos) << err;
      EXPECT_EQ(err.back(), '\n');
      EXPECT_EQ(after->messages.size(), 1u);
   }
   // The detail text of a jx::exception names code and class.
   jx::logger l("l", nullptr);
   l.add_appender(std::make_shared<throwing_appender>(throwing_appender::jx_exception));
   testing::internal::CaptureStderr();
   l.log(make_message(log_level::error, "x"));
   EXPECT_NE(testing::internal::GetCapturedStderr().find("5 invalid_arg_exception: Invalid Argument"),
             std::string::npos);
}

// Uses its logger from inside log(): reading fields and adding an appender work, logging
// and reconfiguring are refused instead of deadlocking on the logging lock.
class reentrant_appender : public jx::appender {
 public:
   // Holds a plain reference and no share in the state, so the logger must outlive the calls to
   // log().
   explicit reentrant_appender(jx::logger& l) : owner(l) {}
   void initialize() override {}
   void log(const jx::log_message& m) override {
      names.push_back(owner.get_name());
      // The name is pushed first, so the size is 1 only in the first call. If a nested log() did
      // get through, this would stop the recursion and names would show a second entry.
      if (names.size() == 1) {
         owner.add_appender(late);
         owner.log(m);
         configured = jx::configure_logging(jx::logging_config());
      }
   }
   jx::logger&                         owner;
   std::vector<std::string>            names;
   std::shared_ptr<recording_appender> late = std::make_shared<recording_appender>();
   // Starts as true so that false can only come from the refused call inside log().
   bool                                configured = true;
};

TEST_F(logger_test, appender_using_its_logger_does_not_deadlock) {
   jx::logger l("inner", nullptr);
   auto       a = std::make_shared<reentrant_appender>(l);
   l.add_appender(a);
   testing::internal::CaptureStderr();
   l.log(make_message(log_level::error, "once"));
   const std::string err = testing::internal::GetCapturedStderr();
   EXPECT_EQ(a->names, std::vector<std::string>{"inner"});
   EXPECT_FALSE(a->configured);
   EXPECT_NE(err.find("ERROR: logger::log called while logging"), std::string::npos) << err;
   EXPECT_NE(err.find("ERROR: configure_logging called while logging"), std::string::npos) << err;
   // The appender list grew while log() was walking it, and the walk reached the new entry. The
   // one message is the outer one, as the nested call was refused.
   EXPECT_EQ(a->late->messages.size(), 1u) << "the appender added while logging got the message too";
   // Had the empty configuration been applied, the default logger would now be at warn.
   EXPECT_EQ(jx::logger::default_logger().get_log_level(), log_level::info) << "configuration unchanged";
}

TEST_F(logger_test, registry_get_and_default_logger) {
   // get() registers a new logger at the first request for a name. The name is only the registry
   // key: the logger's own name stays empty until someone sets it.
   jx::logger a = jx::logger::get("never-configured");
   EXPECT_EQ(a.get_name(), "");
   EXPECT_EQ(a.get_log_level(), log_level::warn);
   jx::logger b = jx::logger::get("never-configured");
   b.set_log_level(log_level::error);
   EXPECT_EQ(a.get_log_level(), log_level::error) << "one registered state per name";

   // At process start the default configuration is in force.
   EXPECT_TRUE(jx::do_default_config);
   jx::logger& d = jx::logger::default_logger();
   EXPECT_EQ(d.get_name(), jx::DEFAULT_LOGGER);
   EXPECT_EQ(d.get_log_level(), log_level::info);
   EXPECT_FALSE(d.is_enabled(log_level::debug));
   jx::logger::get(jx::DEFAULT_LOGGER).set_log_level(log_level::debug);
   EXPECT_TRUE(jx::logger::default_logger().is_enabled(log_level::debug));
}

TEST_F(logger_test, update_points_at_named_or_default_logger) {
   jx::logger vote("vote", nullptr);
   // For an unregistered name the handle is rebound to the default logger's state, which is also
   // registered under that name. The handle's former state, named "vote", is given up.
   jx::logger::update("vote", vote);
   EXPECT_EQ(vote.get_name(), jx::DEFAULT_LOGGER) << "unknown name: the default logger's state";
   vote.set_log_level(log_level::error);
   EXPECT_EQ(jx::logger::default_logger().get_log_level(), log_level::error);
   EXPECT_EQ(jx::logger::get("vote").get_name(), jx::DEFAULT_LOGGER) << "registered under the new name too";

   // Registered before update() is called, so this time the name is found and the default logger
   // stays out of it. The name is set by hand only to make the state recognisable.
   jx::logger named = jx::logger::get("net");
   named.set_name("net");
   jx::logger other;
   jx::logger::update("net", other);
   EXPECT_EQ(other.get_name(), "net");
}

TEST_F(logger_test, macros_build_the_message_only_when_enabled) {
   auto rec = std::make_shared<recording_appender>();
   jx::logging_config cfg;
   cfg.loggers.emplace_back(jx::DEFAULT_LOGGER);
   cfg.loggers.back().level = log_level::warn;
   ASSERT_TRUE(jx::configure_logging(cfg));
   // Must come after configure_logging(), which rebinds the default logger; an appender added
   // earlier would stay with the old state.
   jx::logger::default_logger().add_appender(rec);

   int  built = 0;
   // Counts how often the macro arguments are evaluated. The debug and info lines are below warn
   // and must not call it, so the warning prints 1 and the error prints 2.
   auto arg   = [&] { return ++built; };
   JX_DLOG("d ${n}", ("n", arg()));
   JX_ILOG("i ${n}", ("n", arg()));
   EXPECT_EQ(built, 0);
   EXPECT_TRUE(rec->messages.empty());
   JX_WLOG("w ${n}", ("n", arg()));
   JX_ELOG("e ${n}", ("n", arg()));
   JX_ELOG("no arguments");
   EXPECT_EQ(built, 2);
   ASSERT_EQ(rec->messages.size(), 3u);
   EXPECT_EQ(rec->messages[0].get_message(), "w 1");
   EXPECT_EQ(rec->messages[0].get_context().get_log_level(), log_level::warn);
   EXPECT_EQ(rec->messages[1].get_message(), "e 2");
   // TestBody is the method that the TEST_F macro of GoogleTest wraps around a test's code.
   EXPECT_EQ(rec->messages[1].get_context().get_method(), "TestBody");
   EXPECT_EQ(rec->messages[2].get_message(), "no arguments");

   jx::logger mine("mine", nullptr);
   mine.set_log_level(log_level::debug);
   mine.add_appender(rec);
   // The check is made against the logger passed in: mine is at debug, so this goes through
   // although the default logger is at warn.
   JX_DLOG_L(mine, "to ${who}", ("who", "mine"));
   ASSERT_EQ(rec->messages.size(), 4u);
   EXPECT_EQ(rec->messages[3].get_message(), "to mine");
   EXPECT_EQ(rec->messages[3].get_context().get_context(), "mine");
}

TEST_F(logger_test, capture_log_and_rethrow_logs_through_the_default_logger) {
   auto               rec = std::make_shared<recording_appender>();
   jx::logging_config cfg;
   cfg.loggers.emplace_back(jx::DEFAULT_LOGGER);
   cfg.loggers.back().level = log_level::warn;
   ASSERT_TRUE(jx::configure_logging(cfg));
   jx::logger::default_logger().add_appender(rec);

   auto failing = [] {
      try {
         JX_THROW_EXCEPTION(jx::parse_error_exception, "bad token ${t}", ("t", "xyz"));
      }
      // This macro supplies the catch part of the try block. It logs a warning with the extra
      // argument, then rethrows, so the caller still sees parse_error_exception.
      JX_CAPTURE_LOG_AND_RETHROW(("block", 12))
   };
   EXPECT_THROW(failing(), jx::parse_error_exception);
   ASSERT_FALSE(rec->messages.empty());
   // The texts are joined because the test leaves open over how many messages the details are
   // spread.
   std::string all;
   for (const auto& m : rec->messages) {
      EXPECT_EQ(m.get_context().get_log_level(), log_level::warn);
      all += m.get_message() + "\n";
   }
   EXPECT_NE(all.find("bad token xyz"), std::string::npos) << all;
   EXPECT_NE(all.find("12"), std::string::npos) << all;

   // At error level the warning is not logged.
   rec->messages.clear();
   // Changes the live state and leaves the recorder attached, so an empty list can only be due to
   // the level.
   jx::logger::default_logger().set_log_level(log_level::error);
   EXPECT_THROW(failing(), jx::parse_error_exception);
   EXPECT_TRUE(rec->messages.empty());
}

TEST_F(logger_test, logging_while_another_thread_reconfigures) {
   // Threads check the level of the default logger and log while it is rebound; the
   // sanitizer build catches a torn or freed logger state.
   jx::logging_config quiet;
   // Given no appenders, so the workers' messages pass the level check and are then dropped
   // without filling the test output.
   quiet.loggers.emplace_back(jx::DEFAULT_LOGGER);
   quiet.loggers.back().level = log_level::info;
   ASSERT_TRUE(jx::configure_logging(quiet));

   std::atomic<bool>        stop{false};
   std::atomic<int>         checks{0};
   std::vector<std::thread> threads;
   for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
         while (!stop.load()) {
            JX_ILOG("from a worker ${n}", ("n", 1));
            // The copy holds on to one state, so the level check below it works even if the
            // default logger is rebound in between.
            jx::logger copy = jx::logger::default_logger();
            if (copy.is_enabled(log_level::info))
               checks.fetch_add(1);
         }
      });
   // Runs at least 200 rounds and goes on until the workers have made 200 checks, so the two sides
   // really overlap even when the threads start slowly.
   for (int i = 0; i < 200 || checks.load() < 200; ++i)
      ASSERT_TRUE(jx::configure_logging(quiet));
   // Must precede the joins, since the workers loop until they see it. They use the local
   // variables by reference and have to end before this function does.
   stop.store(true);
   for (auto& t : threads)
      t.join();
   EXPECT_GT(checks.load(), 0);
}

}  // namespace
