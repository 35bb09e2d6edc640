/*
 * Checks the log types from the inside out: levels, the contexts that hold a level, the messages
 * that hold a context, and the thread names that contexts record. Copies of a context share their
 * state, and so do the contexts of copied messages, so several tests append through one copy and
 * read through another. The variant tests write a value, read it back, and then remove or spoil
 * single keys to see the read fail. Tests that set a thread name do so inside on_new_thread, so
 * the name ends with that thread and does not reach later tests.
 */
#include <jx/log/log_message.hpp>

#include <jx/exception/exception.hpp>
#include <jx/time.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

namespace {

using jx::log_level;

// Runs `f` on a fresh thread and waits for it.
template <typename F>
void on_new_thread(F&& f) {
   std::thread t(std::forward<F>(f));
   // Joining before the return lets callers capture locals by reference and read the results right
   // after the call. It is also needed because destroying a joinable std::thread ends the program.
   t.join();
}

// Keeps the order in which the object yields its keys, so comparing the result checks the order as
// well as the names.
std::vector<std::string> keys_of(const jx::variant& v) {
   std::vector<std::string> keys;
   for (const auto& e : v.get_object())
      keys.push_back(e.key());
   return keys;
}

// ---------------------------------------------------------------------------
// Levels

TEST(log_level, text_of_each_value) {
   // The named values are 0 to 5. The rows for 6, 7 and -1 show that numbers past either end give
   // "unknown" and do not fail.
   const std::vector<std::pair<int32_t, std::string>> cases = {
       {0, "all"},   {1, "debug"}, {2, "info"},     {3, "warn"},    {4, "error"},
       {5, "off"},   {6, "unknown"}, {7, "unknown"}, {-1, "unknown"},
   };
   for (const auto& [value, text] : cases)
      EXPECT_EQ(log_level(value).to_string(), text) << value;
   // A level that was given no value is off, not all.
   EXPECT_EQ(log_level().to_string(), "off");
}

// Levels compare by their number, so off (5) ranks above error (4) and all (0) below debug (1).
TEST(log_level, ordering_follows_severity) {
   EXPECT_LT(log_level(log_level::all), log_level(log_level::debug));
   EXPECT_LT(log_level(log_level::warn), log_level(log_level::error));
   EXPECT_GT(log_level(log_level::off), log_level(log_level::error));
   EXPECT_EQ(log_level(3), log_level(log_level::warn));
}

TEST(log_level, to_variant_sets_text_or_leaves_value) {
   jx::variant v;
   jx::to_variant(log_level(log_level::warn), v);
   EXPECT_EQ(v.as_string(), "warn");

   // For a level without a name to_variant does not write "unknown"; the target keeps both its
   // type and its value.
   jx::variant kept(int64_t(99));
   jx::to_variant(log_level(7), kept);
   EXPECT_TRUE(kept.is_int64());
   EXPECT_EQ(kept.as_int64(), 99);
}

TEST(log_level, from_variant_accepts_exact_names_only) {
   // The position of a name in this array is the number its level must have: "warn" at index 3
   // gives 3.
   const std::array<const char*, 6> names = {"all", "debug", "info", "warn", "error", "off"};
   for (size_t i = 0; i < names.size(); ++i) {
      log_level out(log_level::info);
      jx::from_variant(jx::variant(names[i]), out);
      EXPECT_EQ(out.value, static_cast<int32_t>(i)) << names[i];
   }

   // Other case, empty text and a trailing space are all refused. So is the number 2, although it
   // is the value of info: only the name counts.
   const std::vector<jx::variant> bad = {jx::variant("Info"), jx::variant("INFO"), jx::variant(""),
                                         jx::variant(int64_t(2)), jx::variant("warn ")};
   for (const auto& v : bad) {
      SCOPED_TRACE(v.as_string());
      log_level out(log_level::debug);
      try {
         jx::from_variant(v, out);
         ADD_FAILURE() << "accepted";
      } catch (const jx::bad_cast_exception& e) {
         // The first message comes from the failed cast, the second is the context that
         // from_variant adds, with the refused value as its argument.
         ASSERT_EQ(e.get_log().size(), 2u);
         EXPECT_EQ(e.get_log()[0].get_format(), "Failed to cast from Variant to log_level");
         const auto& m = e.get_log()[1];
         EXPECT_EQ(m.get_format(), "Expected 'all|debug|info|warn|error|off', but got '${variant}'");
         EXPECT_EQ(m.get_context().get_log_level(), log_level::error);
         EXPECT_EQ(m.get_context().get_method(), "from_variant");
         EXPECT_EQ(m.get_message(), "Expected 'all|debug|info|warn|error|off', but got '" + v.as_string() + "'");
      }
      // A refused value leaves the target at the level it had before the call.
      EXPECT_EQ(out, log_level(log_level::debug));
   }
}

TEST(log_level, from_variant_of_value_without_text_gets_context_too) {
   log_level out;
   try {
      // An array stands for a value that is no plain text. The test fixes only the last message
      // and catches the base exception type, so the first error may be of another kind than for a
      // wrong name.
      jx::from_variant(jx::variant(jx::variants{jx::variant(1)}), out);
      FAIL() << "accepted";
   } catch (const jx::exception& e) {
      ASSERT_GE(e.get_log().size(), 2u);
      EXPECT_EQ(e.get_log().back().get_format(), "Expected 'all|debug|info|warn|error|off', but got '${variant}'");
   }
}

// ---------------------------------------------------------------------------
// Contexts

TEST(log_context, default_context) {
   const jx::log_context c;
   EXPECT_EQ(c.get_log_level(), log_level(log_level::off));
   EXPECT_EQ(c.get_file(), "");
   EXPECT_EQ(c.get_line_number(), 0u);
   EXPECT_EQ(c.get_method(), "");
   EXPECT_EQ(c.get_thread_name(), "");
   EXPECT_EQ(c.get_timestamp(), jx::time_point());
}

TEST(log_context, records_last_path_component_only) {
   // The file name is what follows the last slash: a path without a slash is kept whole, and one
   // that ends in a slash leaves nothing.
   const std::vector<std::pair<const char*, const char*>> cases = {
       {"libraries/libjx/src/exception.cpp", "exception.cpp"},
       {"/abs/path/f.hpp", "f.hpp"},
       {"plain.cpp", "plain.cpp"},
       {"dir/ending/", ""},
       {"", ""},
   };
   for (const auto& [path, file] : cases)
      EXPECT_EQ(jx::log_context(log_level::info, path, 1, "m").get_file(), file) << path;
}

TEST(log_context, records_call_site_time_and_thread) {
   // The context takes its time when it is made, so it must lie between these two readings. The
   // comparisons allow equality because the clock may not advance between calls.
   const auto before = jx::time_point::now();
   const auto c      = JX_LOG_CONTEXT(warn);
   const auto after  = jx::time_point::now();
   EXPECT_EQ(c.get_log_level(), log_level(log_level::warn));
   // The macro records the place where it is used, so this expectation depends on the name of this
   // source file. TestBody is the function that the TEST macro of GoogleTest wraps around the
   // test.
   EXPECT_EQ(c.get_file(), "log_message.cpp");
   EXPECT_EQ(c.get_method(), "TestBody");
   EXPECT_LE(before, c.get_timestamp());
   EXPECT_LE(c.get_timestamp(), after);
   EXPECT_EQ(c.get_thread_name(), jx::get_thread_name());
   EXPECT_EQ(c.get_task_name(), "");
   EXPECT_EQ(c.get_host_name(), "");
   EXPECT_EQ(c.get_context(), "");
}

TEST(log_context, text_form) {
   on_new_thread([] {
      // The name must be set before the context is made, since the context records it on
      // construction. The text has the thread, two spaces, file and line, then the method; the
      // level is not part of it.
      jx::set_thread_name("T");
      const jx::log_context c(log_level::error, "src/F", 12, "M");
      EXPECT_EQ(c.to_string(), "T  F:12 M");
   });
}

TEST(log_context, append_context_joins_logger_names_and_is_shared_by_copies) {
   jx::log_context c(log_level::info, "f", 1, "m");
   // Copied before anything is appended, so whatever it shows later can only have come through the
   // state it shares with c.
   const jx::log_context copy = c;
   // Seven keys, because "context" is left out as long as nothing has been appended; the first
   // append makes it the eighth and last.
   EXPECT_EQ(keys_of(c.to_variant()).size(), 7u);

   c.append_context("default");
   EXPECT_EQ(copy.get_context(), "default");
   const auto keys = keys_of(copy.to_variant());
   ASSERT_EQ(keys.size(), 8u);
   EXPECT_EQ(keys.back(), "context");
   EXPECT_EQ(copy.to_variant().get_object()["context"].as_string(), "default");

   c.append_context("N");
   // Further names are joined with " -> ", oldest first.
   EXPECT_EQ(copy.get_context(), "default -> N");
}

TEST(log_context, variant_form_keys_and_round_trip) {
   jx::log_context c(log_level::debug, "dir/file.cpp", 77, "method_x");
   c.append_context("a");
   const jx::variant v = c.to_variant();
   // The order is compared too. task_name is missing from the list because it is not written.
   EXPECT_EQ(keys_of(v), (std::vector<std::string>{"level", "file", "line", "method", "hostname", "thread_name",
                                                   "timestamp", "context"}));
   EXPECT_EQ(v.get_object()["level"].as_string(), "debug");
   EXPECT_TRUE(v.get_object()["line"].is_uint64());

   jx::log_context back;
   jx::from_variant(v, back);
   EXPECT_EQ(back.get_log_level(), c.get_log_level());
   // The directory was already dropped when c was made, so the round trip can only return the bare
   // file name.
   EXPECT_EQ(back.get_file(), "file.cpp");
   EXPECT_EQ(back.get_line_number(), 77u);
   EXPECT_EQ(back.get_method(), "method_x");
   EXPECT_EQ(back.get_thread_name(), c.get_thread_name());
   EXPECT_EQ(back.get_host_name(), "");
   EXPECT_EQ(back.get_context(), "a");
   // The variant form of a time point keeps milliseconds.
   EXPECT_EQ(back.get_timestamp().time_since_epoch().count() / 1000,
             c.get_timestamp().time_since_epoch().count() / 1000);
}

// A context in variant form with just the seven required keys. It is returned by value, so a test
// can add or erase keys without touching another's object.
jx::mutable_variant_object context_object() {
   return jx::mutable_variant_object()("level", "warn")("file", "f.cpp")("line", 3)("method", "m")("hostname", "h")(
       "thread_name", "t")("timestamp", "2020-01-02T03:04:05.006");
}

TEST(log_context, reading_optional_and_required_keys) {
   // Without task_name and context the read succeeds and both come back empty.
   const jx::log_context plain{jx::variant(context_object())};
   EXPECT_EQ(plain.get_task_name(), "");
   EXPECT_EQ(plain.get_context(), "");
   EXPECT_EQ(plain.get_host_name(), "h");
   EXPECT_EQ(plain.get_line_number(), 3u);

   const jx::log_context with_task{jx::variant(context_object()("task_name", "job")("context", "x -> y"))};
   EXPECT_EQ(with_task.get_task_name(), "job");
   EXPECT_EQ(with_task.get_context(), "x -> y");
   // task_name is never written back.
   const jx::variant written = with_task.to_variant();
   EXPECT_EQ(written.get_object().find("task_name"), written.get_object().end());

   // Each pass starts from a fresh object and lacks exactly one key, so the exception can be put
   // down to that key alone.
   for (const char* key : {"level", "file", "line", "method", "hostname", "thread_name", "timestamp"}) {
      auto o = context_object();
      o.erase(key);
      EXPECT_THROW(jx::log_context{jx::variant(std::move(o))}, jx::key_not_found_exception) << key;
   }
   EXPECT_THROW(jx::log_context{jx::variant("not an object")}, jx::bad_cast_exception);
   // The second "level" replaces the first. The unknown name fails in the level's own conversion,
   // and its exception type comes through the context's constructor unchanged.
   EXPECT_THROW(jx::log_context{jx::variant(context_object()("level", "loud"))}, jx::bad_cast_exception);
}

// ---------------------------------------------------------------------------
// Messages

TEST(log_message, default_message) {
   const jx::log_message m;
   EXPECT_EQ(m.get_format(), "");
   EXPECT_EQ(m.get_data().size(), 0u);
   EXPECT_EQ(m.get_context().get_log_level(), log_level(log_level::off));
   EXPECT_EQ(m.get_message(), "");
}

TEST(log_message, full_and_limited_text) {
   const std::string long_arg(3000, 'z');
   // "m" has no argument, so its placeholder stays in the text as written.
   const auto        m = JX_LOG_MESSAGE(info, "a=${a} s=${s} missing=${m}", ("a", 5)("s", long_arg));
   EXPECT_EQ(m.get_message(), "a=5 s=" + long_arg + " missing=${m}");
   const std::string limited = m.get_limited_message();
   // The full text is a little over 3000 characters. The limited form shortens the long argument
   // and marks the cut with dots, while the start of the message stays intact.
   EXPECT_LT(limited.size(), 1100u);
   EXPECT_EQ(limited.substr(0, 6), "a=5 s=");
   EXPECT_NE(limited.find("..."), std::string::npos);
}

TEST(log_message, copies_share_the_context) {
   const auto      m    = JX_LOG_MESSAGE(info, "x");
   const auto      copy = m;
   // c is a copy of the context of a copy of the message, yet the append below is seen through m:
   // neither kind of copy separates the state.
   jx::log_context c    = copy.get_context();
   c.append_context("logger");
   EXPECT_EQ(m.get_context().get_context(), "logger");
}

TEST(log_message, variant_form_and_round_trip) {
   // "n" does not occur in the format. It must still survive in the data, which is checked after
   // the round trip.
   const auto  m = JX_LOG_MESSAGE(error, "v=${v}", ("v", "text")("n", uint64_t(7)));
   jx::variant v;
   jx::to_variant(m, v);
   EXPECT_EQ(keys_of(v), (std::vector<std::string>{"context", "format", "data"}));

   jx::log_message back;
   jx::from_variant(v, back);
   EXPECT_EQ(back.get_format(), "v=${v}");
   EXPECT_EQ(back.get_message(), "v=text");
   EXPECT_EQ(back.get_data()["n"].as_uint64(), 7u);
   EXPECT_EQ(back.get_context().get_method(), m.get_context().get_method());
   EXPECT_EQ(back.get_context().get_line_number(), m.get_context().get_line_number());

   for (const char* key : {"context", "format", "data"}) {
      // Works on a copy of the object, so v stays complete for the next key.
      jx::mutable_variant_object o(v.get_object());
      o.erase(key);
      EXPECT_THROW(jx::log_message{jx::variant(std::move(o))}, jx::key_not_found_exception) << key;
   }
   jx::mutable_variant_object wrong(v.get_object());
   // A key that is present but holds the wrong type gives bad_cast_exception, where a missing one
   // gives key_not_found_exception.
   wrong["data"] = jx::variant("not an object");
   EXPECT_THROW(jx::log_message{jx::variant(std::move(wrong))}, jx::bad_cast_exception);
}

// ---------------------------------------------------------------------------
// Thread names

std::string os_thread_name() {
   // Zero-filled, so the array is a valid empty string even if the call below writes nothing. The
   // name is read from the system and not from jx, so the tests can compare the two.
   std::array<char, 64> buf{};
   pthread_getname_np(pthread_self(), buf.data(), buf.size());
   return buf.data();
}

TEST(thread_name, unnamed_thread_uses_program_file_name) {
   on_new_thread([] {
      // The fallback is the file name of the running program, so the test binary must be called
      // jx_log_message for this to pass.
      EXPECT_EQ(jx::get_thread_name(), "jx_log_message");
      EXPECT_EQ(JX_LOG_CONTEXT(info).get_thread_name(), "jx_log_message");
   });
}

TEST(thread_name, set_name_is_used_by_contexts_even_when_the_system_refuses_it) {
   on_new_thread([] {
      jx::set_thread_name("pool-1");
      EXPECT_EQ(os_thread_name(), "pool-1");
      EXPECT_EQ(JX_LOG_CONTEXT(info).get_thread_name(), "pool-1");

      // Linux allows 15 characters in a thread name and refuses longer ones without changing the
      // old name. So the system still reports "pool-1", while jx and its contexts use all 20
      // characters.
      const std::string twenty = "abcdefghijklmnopqrst";
      jx::set_thread_name(twenty);
      EXPECT_EQ(jx::get_thread_name(), twenty);
      EXPECT_EQ(JX_LOG_CONTEXT(info).get_thread_name(), twenty);
      EXPECT_EQ(os_thread_name(), "pool-1");
   });
}

TEST(thread_name, names_are_per_thread) {
   std::string other;
   on_new_thread([&] {
      jx::set_thread_name("first");
      // On Linux a new thread starts with the system name of the thread that made it, here
      // "first". jx must still treat it as unnamed and give the program name.
      on_new_thread([&] { other = jx::get_thread_name(); });
   });
   EXPECT_EQ(other, "jx_log_message");
}

}  // namespace
