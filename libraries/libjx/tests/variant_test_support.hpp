#pragma once
// Shared checks for the dynamic value tests: run a call that must throw and inspect
// the exception's log.

#include <jx/exception/exception.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace jx_test {

/// Runs `f`, which must throw E; returns the caught exception (or nothing, after a failure).
template <typename E>
std::optional<E> catch_as(const std::function<void()>& f) {
   try {
      f();
   } catch (const E& e) {
      return e;
   } catch (const std::exception& e) {
      ADD_FAILURE() << "wrong exception type: " << typeid(e).name() << ": " << e.what();
      return std::nullopt;
   } catch (...) {
      ADD_FAILURE() << "non-standard exception";
      return std::nullopt;
   }
   ADD_FAILURE() << "nothing was thrown";
   return std::nullopt;
}

/// Checks a cast error: bad_cast_exception whose first message has the format and the
/// argument "type" naming `type_name`.
inline void expect_cast_error(const std::function<void()>& f, const std::string& format,
                              const std::string& type_name) {
   auto e = catch_as<jx::bad_cast_exception>(f);
   if (!e)
      return;
   EXPECT_EQ(e->code(), 7);
   ASSERT_FALSE(e->get_log().empty());
   const auto& msg = e->get_log().front();
   EXPECT_EQ(msg.get_format(), format);
   EXPECT_EQ(msg.get_context().get_log_level(), jx::log_level::error);
   const auto args = msg.get_data();
   ASSERT_EQ(args.size(), 1u);
   EXPECT_EQ(args["type"].as_string(), type_name);
}

/// The format of the first log message of an exception of type E thrown by `f`.
template <typename E>
std::string first_format(const std::function<void()>& f) {
   auto e = catch_as<E>(f);
   if (!e || e->get_log().empty())
      return "<no message>";
   return e->get_log().front().get_format();
}

} // namespace jx_test
