/*
 * Checks what callers can observe of the jx exceptions: codes, names, short and detail texts, log
 * entries, the rethrow macros, and the variant and packed forms. Tests typically raise through a
 * callable handed to expect_throw, which gives back the caught exception by value, and then
 * compare its log and texts. Several tests change process-wide state: the text bound, the text
 * clock, the rethrow log sink and the assert-trip flag. Each of them puts that state back through
 * a scoped exit, the fixture's TearDown or a plain assignment, because later tests in the same
 * process depend on the defaults.
 */
#include "exception_test_support.hpp"
#include "../src/text_clock.hpp"

#include <jx/exception/exception.hpp>
#include <jx/exception/text_bound.hpp>
#include <jx/scoped_exit.hpp>

#include <jx/io/datastream.hpp>
#include <jx/io/json.hpp>
#include <jx/io/raw.hpp>
#include <jx/time.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <boost/interprocess/exceptions.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

using jx::log_level;

// Messages made here carry the error level, which the tests that check the level of a constructed
// entry rely on. With no args the message holds an empty argument object, so its format should
// contain no placeholders.
jx::log_message make_message(const std::string& format, jx::mutable_variant_object args = {}) {
   return jx::log_message(JX_LOG_CONTEXT(error), format, jx::variant_object(std::move(args)));
}

using jxtest::expect_throw;

// ---------------------------------------------------------------------------
// Classes, codes and texts

struct class_case {
   // A callable instead of a stored exception, because a container of jx::exception would slice
   // the derived classes and lose the very type the case is about.
   std::function<void()> raise;
   int64_t               code;
   const char*           name;
   // Serves twice: as the expected what() and as the start of the expected short text.
   const char*           what;
};

TEST(exception_classes, codes_names_descriptions_and_short_text) {
   // Two kinds of row stand out. unhandled_exception reports the base class's name, code 0 and
   // "unspecified", and timeout_exception has no fixed description, so its what() is the message
   // it was thrown with, here "m".
   const std::vector<class_case> cases = {
       {[] { JX_THROW_EXCEPTION(jx::parse_error_exception, "m"); }, 4, "parse_error_exception", "Parse Error"},
       {[] { JX_THROW_EXCEPTION(jx::invalid_arg_exception, "m"); }, 5, "invalid_arg_exception", "Invalid Argument"},
       {[] { JX_THROW_EXCEPTION(jx::key_not_found_exception, "m"); }, 6, "key_not_found_exception", "Key Not Found"},
       {[] { JX_THROW_EXCEPTION(jx::bad_cast_exception, "m"); }, 7, "bad_cast_exception", "Bad Cast"},
       {[] { JX_THROW_EXCEPTION(jx::out_of_range_exception, "m"); }, 8, "out_of_range_exception", "Out of Range"},
       {[] { JX_THROW_EXCEPTION(jx::assert_exception, "m"); }, 10, "assert_exception", "Assert Exception"},
       {[] { JX_THROW_EXCEPTION(jx::eof_exception, "m"); }, 11, "eof_exception", "End Of File"},
       {[] { JX_THROW_EXCEPTION(jx::unknown_host_exception, "m"); }, 15, "unknown_host_exception", "Unknown Host"},
       {[] { JX_THROW_EXCEPTION(jx::overflow_exception, "m"); }, 19, "overflow_exception", "Integer Overflow"},
       {[] { JX_THROW_EXCEPTION(jx::underflow_exception, "m"); }, 20, "underflow_exception", "Integer Underflow"},
       {[] { throw jx::null_optional(); }, 16, "null_optional", "null optional"},
       {[] { throw jx::unhandled_exception(make_message("m"), std::make_exception_ptr(5)); }, 0, "exception",
        "unspecified"},
       {[] { throw jx::exception(make_message("m")); }, 0, "exception", "unspecified"},
       {[] { JX_THROW_EXCEPTION(jx::timeout_exception, "m"); }, 2, "timeout_exception", "m"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto e = expect_throw<jx::exception>(c.raise);
      EXPECT_EQ(e.code(), c.code);
      EXPECT_STREQ(e.name(), c.name);
      EXPECT_STREQ(e.what(), c.what);
      // The short text opens with the description and the code in brackets, for example "Parse
      // Error (4)" and a newline. Only this head is compared, since the log lines that follow
      // differ from case to case.
      const std::string head = std::string(c.what) + " (" + std::to_string(c.code) + ")\n";
      EXPECT_EQ(e.to_string(log_level::info).substr(0, head.size()), head);
   }
}

TEST(exception_classes, every_class_is_a_std_exception) {
   try {
      JX_THROW_EXCEPTION(jx::eof_exception, "end");
   } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "End Of File");
      // Leaves the test on success, so the FAIL below is reached only when nothing was thrown.
      return;
   }
   FAIL() << "not caught as std::exception";
}

TEST(exception_classes, message_constructor_makes_the_single_log_entry) {
   const jx::parse_error_exception e(make_message("bad ${x}", jx::mutable_variant_object()("x", 3)));
   ASSERT_EQ(e.get_log().size(), 1u);
   EXPECT_EQ(e.get_log()[0].get_format(), "bad ${x}");
   EXPECT_EQ(e.get_log()[0].get_context().get_log_level(), log_level::error);
   // The entry keeps the format with its placeholder, and the arguments are put in only when a
   // text is asked for: "bad ${x}" with x = 3 gives "bad 3".
   EXPECT_EQ(e.top_message(), "bad 3");
}

TEST(exception_base, empty_log_texts) {
   // The braces matter: with empty parentheses instead, this line would declare a function named e
   // and not construct an exception.
   const jx::assert_exception e(std::vector<jx::log_message>{});
   EXPECT_EQ(e.code(), 10);
   EXPECT_EQ(e.top_message(), "");
   // An empty log leaves the header line alone. The short text puts the description first and the
   // code in brackets, while the detail text starts with the code and the class name.
   EXPECT_EQ(e.to_string(), "Assert Exception (10)\n");
   EXPECT_EQ(e.to_detail_string(), "10 assert_exception: Assert Exception\n");
}

// The first message renders to an empty string and is passed over, so the second entry supplies
// the result although it is not the first in the log.
TEST(exception_base, top_message_is_first_non_empty_text) {
   jx::exception e(make_message(""));
   e.append_log(make_message("second ${v}", jx::mutable_variant_object()("v", "T")));
   e.append_log(make_message("third"));
   EXPECT_EQ(e.top_message(), "second T");
}

TEST(exception_base, copy_has_its_own_log_but_shares_messages) {
   jx::exception src(make_message("first"));
   jx::exception copy(src);
   copy.append_log(make_message("second"));
   EXPECT_EQ(src.get_log().size(), 1u);
   EXPECT_EQ(copy.get_log().size(), 2u);

   // The messages themselves are shared handles.
   copy.get_log()[0].get_context().append_context("seen");
   EXPECT_EQ(src.get_log()[0].get_context().get_context(), "seen");

   // Built with a code, name and description that differ from those of src, so the checks show
   // that assignment replaces all of them (7 becomes 0, "x" becomes "exception") and not just the
   // log.
   jx::exception assigned(7, "x", "y");
   assigned = src;
   EXPECT_EQ(assigned.code(), 0);
   EXPECT_STREQ(assigned.name(), "exception");
   EXPECT_EQ(assigned.get_log().size(), 1u);
   assigned.append_log(make_message("more"));
   EXPECT_EQ(src.get_log().size(), 1u);
}

TEST(exception_base, move_takes_the_content) {
   jx::bad_cast_exception src(make_message("m"));
   jx::bad_cast_exception dst(std::move(src));
   EXPECT_EQ(dst.code(), 7);
   EXPECT_EQ(dst.get_log().size(), 1u);
   // A moved-from exception is only destroyed or assigned to; reading it must still be safe.
   EXPECT_STREQ(src.what(), "");  // NOLINT(bugprone-use-after-move)
   // Copy assignment brings a moved-from object back to full use, with the description as well as
   // the log.
   src = dst;
   EXPECT_STREQ(src.what(), "Bad Cast");
}

// ---------------------------------------------------------------------------
// Wrappers

TEST(std_exception_wrapper, from_current_exception) {
   // The whole to_string is compared: without a size bound, a stop between the deadline and its
   // first check would cut it on a loaded machine.
   jx::bound_exception_texts_by_size(SIZE_MAX);
   // The scoped exit runs however the test ends, including an early return from a failed ASSERT.
   // Passing 0 puts the time limit back in place of the size bound.
   auto restore = jx::make_scoped_exit([] { jx::bound_exception_texts_by_size(0); });
   try {
      throw std::runtime_error("W");
   } catch (const std::exception& e) {
      // Has to be called inside the handler, while there is a current exception to capture. The
      // argument supplies the text and the type name, and the captured pointer keeps the original
      // object for the rethrow checked below.
      const auto w = jx::std_exception_wrapper::from_current_exception(e);
      EXPECT_EQ(w.code(), 13);
      EXPECT_STREQ(w.what(), "W");
      EXPECT_EQ(std::string(w.name()), typeid(std::runtime_error).name());
      ASSERT_EQ(w.get_log().size(), 1u);
      const auto& m = w.get_log()[0];
      EXPECT_EQ(m.get_context().get_log_level(), log_level::warn);
      EXPECT_EQ(m.get_format(), "rethrow ${what}: ");
      ASSERT_EQ(m.get_data().size(), 1u);
      EXPECT_EQ(m.get_data()["what"].as_string(), "W");
      EXPECT_EQ(w.top_message(), "rethrow W: ");
      // The header line is followed by the rendered entry, which ends in a colon and a space
      // because the format has no further text after the placeholder.
      EXPECT_EQ(w.to_string(), "W (13)\nrethrow W: \n");
      EXPECT_THROW(std::rethrow_exception(w.get_inner_exception()), std::runtime_error);
   }
}

TEST(std_exception_wrapper, type_name_drops_leading_star) {
   // Declared inside the function so that the type has no linkage, the kind of type for which a
   // library may put a star before the mangled name.
   struct local_error : std::exception {};
   const std::string n = jx::detail::exception_type_name(local_error());
   ASSERT_FALSE(n.empty());
   EXPECT_NE(n[0], '*');
   // The expected value drops the star only if name() shows one here, so the check holds with
   // standard libraries of either habit.
   EXPECT_EQ(n, std::string(typeid(local_error).name()).substr(typeid(local_error).name()[0] == '*' ? 1 : 0));
}

TEST(unhandled_exception, keeps_fixed_texts_whatever_the_inner) {
   // The three inners are no exception at all, an object that is not a std::exception, and a
   // std::exception with a text of its own. None of them may show through in the code, name or
   // description.
   const std::vector<std::exception_ptr> inners = {std::exception_ptr(), std::make_exception_ptr(42),
                                                   std::make_exception_ptr(std::logic_error("x"))};
   for (const auto& inner : inners) {
      const jx::unhandled_exception e(make_message("m"), inner);
      EXPECT_EQ(e.code(), 0);
      EXPECT_STREQ(e.name(), "exception");
      EXPECT_STREQ(e.what(), "unspecified");
      // Compares only whether a pointer is present: an empty inner is accepted and stays empty.
      EXPECT_EQ(e.get_inner_exception() == nullptr, inner == nullptr);
   }
}

TEST(unhandled_exception, copy_of_another_exception_and_from_log) {
   jx::key_not_found_exception src(make_message("a"));
   src.append_log(make_message("b"));
   // Built from another jx exception, the result takes over code, name, description and log but
   // has no inner exception, since nothing was captured.
   const jx::unhandled_exception e(static_cast<const jx::exception&>(src));
   EXPECT_EQ(e.code(), 6);
   EXPECT_STREQ(e.name(), "key_not_found_exception");
   EXPECT_STREQ(e.what(), "Key Not Found");
   EXPECT_EQ(e.get_log().size(), 2u);
   EXPECT_EQ(e.get_inner_exception(), nullptr);

   // Built from the log alone, the object knows nothing of the source class and falls back to code
   // 0 and "unspecified".
   const jx::unhandled_exception f(src.get_log());
   EXPECT_EQ(f.code(), 0);
   EXPECT_STREQ(f.what(), "unspecified");
   EXPECT_EQ(f.get_log().size(), 2u);
}

// ---------------------------------------------------------------------------
// dynamic_copy_exception / dynamic_rethrow_exception

TEST(dynamic_copy, keeps_dynamic_class_log_and_inner) {
   // Held through pointers to the base, so that objects of different classes share one list
   // without being sliced.
   std::vector<std::shared_ptr<jx::exception>> originals;
   originals.push_back(std::make_shared<jx::parse_error_exception>(make_message("p")));
   originals.push_back(std::make_shared<jx::timeout_exception>(make_message("t")));
   originals.push_back(std::make_shared<jx::null_optional>());
   originals.push_back(std::make_shared<jx::exception>(make_message("base")));
   try {
      throw std::out_of_range("inner");
   } catch (const std::exception& e) {
      // This entry lands at index 4, which the checks after the loop use directly. Adding an
      // original before it means changing that index.
      originals.push_back(std::make_shared<jx::std_exception_wrapper>(jx::std_exception_wrapper::from_current_exception(e)));
   }
   originals.push_back(std::make_shared<jx::unhandled_exception>(make_message("u"), std::make_exception_ptr(7)));

   for (const auto& orig : originals) {
      SCOPED_TRACE(orig->name());
      const auto copy = orig->dynamic_copy_exception();
      ASSERT_NE(copy, nullptr);
      EXPECT_NE(copy.get(), orig.get());
      // typeid is applied to the dereferenced pointers and so yields the dynamic class. A copy
      // made through the base copy constructor would show up here as plain jx::exception.
      EXPECT_EQ(typeid(*copy), typeid(*orig));
      EXPECT_EQ(copy->code(), orig->code());
      EXPECT_STREQ(copy->name(), orig->name());
      EXPECT_STREQ(copy->what(), orig->what());
      ASSERT_EQ(copy->get_log().size(), orig->get_log().size());
      for (size_t i = 0; i < copy->get_log().size(); ++i)
         EXPECT_EQ(copy->get_log()[i].get_format(), orig->get_log()[i].get_format());

      try {
         // A throw of *copy would use the static type and slice the object, so the virtual call
         // has to throw as the dynamic class. The handler below checks that by typeid.
         copy->dynamic_rethrow_exception();
      } catch (const jx::exception& e) {
         EXPECT_EQ(typeid(e), typeid(*orig));
      }
   }

   const auto& w    = dynamic_cast<const jx::std_exception_wrapper&>(*originals[4]);
   const auto  wcpy = originals[4]->dynamic_copy_exception();
   // Equal exception_ptr values refer to the same exception object: the copy shares the captured
   // original and does not duplicate it.
   EXPECT_EQ(dynamic_cast<const jx::std_exception_wrapper&>(*wcpy).get_inner_exception(), w.get_inner_exception());
   EXPECT_THROW(std::rethrow_exception(dynamic_cast<const jx::std_exception_wrapper&>(*wcpy).get_inner_exception()),
                std::out_of_range);
}

// ---------------------------------------------------------------------------
// Failure helpers

TEST(assert_optional, true_passes_false_throws_null_optional_without_log) {
   // A true condition is handed back as the result, while false raises null_optional with no log
   // entry, which leaves the short text as just the header line.
   EXPECT_TRUE(jx::assert_optional(true));
   const auto e = expect_throw<jx::null_optional>([] { jx::assert_optional(false); });
   EXPECT_EQ(e.code(), 16);
   EXPECT_TRUE(e.get_log().empty());
   EXPECT_EQ(e.to_string(), "null optional (16)\n");
}

TEST(throw_bad_enum_cast, by_number_and_by_name) {
   struct enum_case {
      std::function<void()> raise;
      const char*           format;
      jx::variant           key;
   };
   // Numbers and names use different formats, "invalid index" and "invalid name". The keys are
   // variants so that the type is compared too: 7 must arrive as an integer and "purple" as a
   // string.
   const std::vector<enum_case> cases = {
       {[] { jx::throw_bad_enum_cast(int64_t(7), "jx::console_appender::stream::type"); },
        "invalid index '${key}' in enum '${enum}'", jx::variant(int64_t(7))},
       {[] { jx::throw_bad_enum_cast(int64_t(-3), "jx::console_appender::stream::type"); },
        "invalid index '${key}' in enum '${enum}'", jx::variant(int64_t(-3))},
       {[] { jx::throw_bad_enum_cast("purple", "jx::console_appender::stream::type"); },
        "invalid name '${key}' in enum '${enum}'", jx::variant("purple")},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.format);
      const auto e = expect_throw<jx::bad_cast_exception>(c.raise);
      EXPECT_EQ(e.code(), 7);
      ASSERT_EQ(e.get_log().size(), 1u);
      const auto& m = e.get_log()[0];
      EXPECT_EQ(m.get_context().get_log_level(), log_level::error);
      // The context is taken inside the helper, so the log names throw_bad_enum_cast and not the
      // function that called it.
      EXPECT_EQ(m.get_context().get_method(), "throw_bad_enum_cast");
      EXPECT_EQ(m.get_format(), c.format);
      const auto data = m.get_data();
      ASSERT_EQ(data.size(), 2u);
      // Walked by iterator instead of looked up by key, because the order in which the arguments
      // were added is part of what is checked.
      auto it = data.begin();
      EXPECT_EQ(it->key(), "key");
      EXPECT_EQ(it->value().get_type(), c.key.get_type());
      EXPECT_EQ(it->value().as_string(), c.key.as_string());
      ++it;
      EXPECT_EQ(it->key(), "enum");
      EXPECT_TRUE(it->value().is_string());
      EXPECT_EQ(it->value().as_string(), "jx::console_appender::stream::type");
   }
}

TEST(throw_datastream_range_error, arguments_keep_types_and_order) {
   struct range_case {
      const char* method;
      size_t      len;
      int64_t     over;
      const char* text;
   };
   const range_case cases[] = {
       {"get", 10, 1, "get datastream of length 10 over by 1"},
       {"write", 16, 3, "write datastream of length 16 over by 3"},
       {"read", 20, 5, "read datastream of length 20 over by 5"},
   };
   // The helper turns (method, len, over) into one sentence, for example ("write", 16, 3) into
   // "write datastream of length 16 over by 3". The length must stay unsigned and the overrun
   // signed in the argument object, which matters to readers that look at the types.
   for (const auto& c : cases) {
      SCOPED_TRACE(c.text);
      const auto e = expect_throw<jx::out_of_range_exception>(
          [&] { jx::detail::throw_datastream_range_error(c.method, c.len, c.over); });
      EXPECT_EQ(e.code(), 8);
      ASSERT_EQ(e.get_log().size(), 1u);
      const auto& m = e.get_log()[0];
      EXPECT_EQ(m.get_format(), "${method} datastream of length ${len} over by ${over}");
      EXPECT_EQ(m.get_context().get_method(), "throw_datastream_range_error");
      EXPECT_EQ(e.top_message(), c.text);
      const auto data = m.get_data();
      ASSERT_EQ(data.size(), 3u);
      auto it = data.begin();
      EXPECT_EQ(it->key(), "method");
      EXPECT_TRUE(it->value().is_string());
      ++it;
      EXPECT_EQ(it->key(), "len");
      EXPECT_TRUE(it->value().is_uint64());
      ++it;
      EXPECT_EQ(it->key(), "over");
      EXPECT_TRUE(it->value().is_int64());
   }
}

TEST(except_str, describes_the_exception_being_handled) {
   try {
      throw std::runtime_error("distinctive text 123");
   } catch (...) {
      // except_str takes no argument and works on the exception being handled, so the call has to
      // stay inside the catch block.
      EXPECT_NE(jx::except_str().find("distinctive text 123"), std::string::npos);
   }
}

// ---------------------------------------------------------------------------
// Assertion form

TEST(assertion, message_is_expression_text_and_own_format) {
   const int x = 3;
   // With no message of its own, the format is the text of the expression followed by a colon and
   // a space, and there are no arguments. Rewriting the expression here therefore changes the
   // expected string.
   auto e = expect_throw<jx::assert_exception>([&] { JX_ASSERT(x == 2); });
   ASSERT_EQ(e.get_log().size(), 1u);
   EXPECT_EQ(e.get_log()[0].get_format(), "x == 2: ");
   EXPECT_EQ(e.get_log()[0].get_data().size(), 0u);
   EXPECT_EQ(e.get_log()[0].get_context().get_log_level(), log_level::error);

   // The caller's format is appended to the expression text and its placeholders are filled as
   // usual, so "x < 0: x is ${x}" renders as "x < 0: x is 3".
   e = expect_throw<jx::assert_exception>([&] { JX_ASSERT(x < 0, "x is ${x}", ("x", x)); });
   EXPECT_EQ(e.get_log()[0].get_format(), "x < 0: x is ${x}");
   EXPECT_EQ(e.top_message(), "x < 0: x is 3");

   EXPECT_NO_THROW(JX_ASSERT(x == 3));
}

TEST(assertion, recording_switch_does_not_change_the_failure) {
   // Confirms the flag starts out false, which makes the plain assignment of false after the throw
   // a true restore.
   ASSERT_FALSE(jx::enable_record_assert_trip);
   jx::enable_record_assert_trip = true;
   const auto e = expect_throw<jx::assert_exception>([] { JX_ASSERT(1 + 1 == 3, "sum"); });
   jx::enable_record_assert_trip = false;
   EXPECT_EQ(e.top_message(), "1 + 1 == 3: sum");
}

// ---------------------------------------------------------------------------
// Context rethrow, capture and rethrow

template <typename Thrower>
void unpack_like(Thrower&& thrower) {
   // The try block has no visible handlers, because the macro that follows supplies them. The
   // tests below show four outcomes: a jx exception gets the message appended and travels on, a
   // boost::interprocess::bad_alloc passes untouched, another std::exception becomes a
   // std_exception_wrapper, and anything else becomes an unhandled_exception.
   try {
      thrower();
   }
   JX_RETHROW_EXCEPTIONS(warn, "error unpacking ${type}", ("type", "uint8_t"))
}

TEST(context_rethrow, jx_exception_gets_one_message_and_is_the_same_object) {
   const jx::exception* thrown = nullptr;
   try {
      unpack_like([&] {
         try {
            JX_THROW_EXCEPTION(jx::parse_error_exception, "first");
         } catch (const jx::exception& e) {
            // The address stays usable because the exception object lives on while it is being
            // rethrown. Finding the same address in the outer handler shows that the macro appends
            // in place and throws no copy.
            thrown = &e;
            throw;
         }
      });
      FAIL() << "nothing thrown";
   } catch (const jx::parse_error_exception& e) {
      EXPECT_EQ(&e, thrown);
      EXPECT_EQ(e.code(), 4);
      ASSERT_EQ(e.get_log().size(), 2u);
      EXPECT_EQ(e.get_log()[0].get_format(), "first");
      EXPECT_EQ(e.get_log()[1].get_format(), "error unpacking ${type}");
      EXPECT_EQ(e.get_log()[1].get_context().get_log_level(), log_level::warn);
      EXPECT_EQ(e.get_log()[1].get_message(), "error unpacking uint8_t");
   }
}

TEST(context_rethrow, standard_exception_becomes_wrapper) {
   const auto e = expect_throw<jx::std_exception_wrapper>([] { unpack_like([] { throw std::out_of_range("W"); }); });
   EXPECT_EQ(e.code(), 13);
   EXPECT_STREQ(e.what(), "W");
   EXPECT_EQ(std::string(e.name()), typeid(std::out_of_range).name());
   ASSERT_EQ(e.get_log().size(), 1u);
   const auto& m = e.get_log()[0];
   // For a standard exception the macro puts "${what}: " before the caller's format and adds the
   // argument "what" after the caller's own arguments, so the message reads "W: error unpacking
   // uint8_t".
   EXPECT_EQ(m.get_format(), "${what}: error unpacking ${type}");
   EXPECT_EQ(m.get_context().get_log_level(), log_level::warn);
   const auto data = m.get_data();
   ASSERT_EQ(data.size(), 2u);
   EXPECT_EQ(data.begin()->key(), "type");
   EXPECT_EQ((data.begin() + 1)->key(), "what");
   EXPECT_EQ(m.get_message(), "W: error unpacking uint8_t");
   EXPECT_THROW(std::rethrow_exception(e.get_inner_exception()), std::out_of_range);
}

TEST(context_rethrow, other_objects_become_unhandled_exception) {
   const auto e = expect_throw<jx::unhandled_exception>([] { unpack_like([] { throw 42; }); });
   EXPECT_EQ(e.code(), 0);
   ASSERT_EQ(e.get_log().size(), 1u);
   // The format has no "${what}" prefix here, unlike that of a wrapped standard exception. The
   // thrown 42 survives only in the inner exception.
   EXPECT_EQ(e.get_log()[0].get_format(), "error unpacking ${type}");
   try {
      std::rethrow_exception(e.get_inner_exception());
   } catch (int v) {
      EXPECT_EQ(v, 42);
   }
}

TEST(context_rethrow, shared_memory_allocation_failure_passes_unchanged) {
   // This type also derives from std::exception, so it has to be singled out before the general
   // standard handler, or it would come out as a std_exception_wrapper.
   EXPECT_THROW(unpack_like([] { throw boost::interprocess::bad_alloc(); }), boost::interprocess::bad_alloc);
}

TEST(context_rethrow, append_to_a_caught_exception_by_name) {
   const auto e = expect_throw<jx::key_not_found_exception>([] {
      try {
         JX_THROW_EXCEPTION(jx::key_not_found_exception, "Key ${key}", ("key", "k"));
      } catch (jx::exception& er) {
         // The exception is caught as the base class but has to leave as key_not_found_exception,
         // so the macro must append to er and rethrow by dynamic class.
         JX_RETHROW_EXCEPTION(er, info, "while reading ${what}", ("what", "config"));
      }
   });
   ASSERT_EQ(e.get_log().size(), 2u);
   EXPECT_EQ(e.get_log()[1].get_context().get_log_level(), log_level::info);
   EXPECT_EQ(e.get_log()[1].get_message(), "while reading config");
}

TEST(capture_and_rethrow, empty_format) {
   const auto e = expect_throw<jx::std_exception_wrapper>([] {
      try {
         throw std::range_error("too large");
      }
      // This form takes arguments but no text, so the format is only the prefix for what(). The
      // argument n is kept in the entry's data although no placeholder uses it.
      JX_CAPTURE_AND_RETHROW(("n", 5))
   });
   ASSERT_EQ(e.get_log().size(), 1u);
   EXPECT_EQ(e.get_log()[0].get_format(), "${what}: ");
   EXPECT_EQ(e.get_log()[0].get_data()["n"].as_int64(), 5);
   EXPECT_EQ(e.top_message(), "too large: ");
}

// ---------------------------------------------------------------------------
// Capture, log and rethrow

std::vector<jx::log_message> logged;
// A plain function, because the sink is installed as a function pointer. The messages outlive the
// rethrow in the shared list, which SetUp empties for each test.
void collect(const jx::log_message& m) { logged.push_back(m); }

struct log_sink_fixture : ::testing::Test {
   void SetUp() override {
      logged.clear();
      jx::detail::set_rethrow_log_sink(&collect);
   }
   // Also runs after a failed ASSERT, so later tests that rethrow do not write into the list.
   void TearDown() override { jx::detail::set_rethrow_log_sink(nullptr); }
};

template <typename Thrower>
void log_and_rethrow_site(Thrower&& thrower, const std::string& str) {
   try {
      thrower();
   }
   // Supplies the handlers for the block above. With a sink installed, two messages are logged,
   // the exception's detail text and then the captured arguments, and what is thrown on carries a
   // "rethrow" message.
   JX_CAPTURE_LOG_AND_RETHROW(("str", str))
}

TEST_F(log_sink_fixture, jx_exception_is_logged_and_gets_rethrow_message) {
   std::string detail_before;
   const auto  e = expect_throw<jx::eof_exception>([&] {
      log_and_rethrow_site(
          [&] {
             jx::eof_exception er(make_message("inner"));
             // Taken just before the throw, while the log holds only "inner", to compare with the
             // text the macro logs.
             detail_before = er.to_detail_string();
             throw er;
          },
          "abc");
   });
   ASSERT_EQ(e.get_log().size(), 2u);
   EXPECT_EQ(e.get_log()[1].get_format(), "rethrow");
   EXPECT_EQ(e.get_log()[1].get_context().get_log_level(), log_level::warn);
   EXPECT_EQ(e.get_log()[1].get_data()["str"].as_string(), "abc");

   ASSERT_EQ(logged.size(), 2u);
   EXPECT_EQ(logged[0].get_format(), "${details}");
   EXPECT_EQ(logged[0].get_context().get_log_level(), log_level::warn);
   // The detail text logged is the one before "rethrow" was appended; the context line differs only by time.
   const std::string details = logged[0].get_data()["details"].as_string();
   // Only the first line is compared, "11 eof_exception: End Of File", because the context lines
   // further down contain a time.
   EXPECT_EQ(details.substr(0, details.find('\n')), detail_before.substr(0, detail_before.find('\n')));
   EXPECT_EQ(details.find("rethrow"), std::string::npos);
   // The format is built from the captured argument's name, giving "str: ${str} " and, with its
   // value, "str: abc ".
   EXPECT_EQ(logged[1].get_format(), "str: ${str} ");
   EXPECT_EQ(logged[1].get_message(), "str: abc ");

   // A logger marks the contexts it passes; that must not reach the exception's own message.
   logged[1].get_context().append_context("default");
   EXPECT_EQ(e.get_log()[1].get_context().get_context(), "");
}

TEST_F(log_sink_fixture, standard_and_other_exceptions_are_wrapped) {
   const auto w = expect_throw<jx::std_exception_wrapper>(
       [] { log_and_rethrow_site([] { throw std::invalid_argument("bad"); }, "x"); });
   // There is a single entry, not two, because the wrapper is created with the rethrow message as
   // its first and only log entry.
   ASSERT_EQ(w.get_log().size(), 1u);
   EXPECT_EQ(w.get_log()[0].get_format(), "rethrow ${what}: ");
   EXPECT_EQ(w.top_message(), "rethrow bad: ");
   ASSERT_EQ(logged.size(), 2u);
   // The logged details start with the wrapper's code 13, so the text describes the wrapper and
   // not the bare standard exception.
   EXPECT_EQ(logged[0].get_data()["details"].as_string().substr(0, 2), "13");

   // SetUp runs once per test, so the list has to be emptied by hand before the second half counts
   // its messages.
   logged.clear();
   const auto u = expect_throw<jx::unhandled_exception>([] { log_and_rethrow_site([] { throw 'c'; }, "y"); });
   ASSERT_EQ(u.get_log().size(), 1u);
   EXPECT_EQ(u.get_log()[0].get_format(), "rethrow");
   EXPECT_EQ(logged.size(), 2u);
}

TEST(capture_log_and_rethrow, without_a_sink_nothing_is_logged_but_context_is_added) {
   // Remembers whatever sink was installed and captures it by value, so the scoped exit can put it
   // back after the test has run with none.
   const auto installed = jx::detail::get_rethrow_log_sink();
   jx::detail::set_rethrow_log_sink(nullptr);
   auto restore = jx::make_scoped_exit([installed] { jx::detail::set_rethrow_log_sink(installed); });
   const auto e = expect_throw<jx::parse_error_exception>([] {
      try {
         JX_THROW_EXCEPTION(jx::parse_error_exception, "p");
      }
      JX_LOG_AND_RETHROW()
   });
   ASSERT_EQ(e.get_log().size(), 2u);
   // The context message is added whether or not anything listens: the sink affects logging only.
   EXPECT_EQ(e.get_log()[1].get_format(), "rethrow");
}

// ---------------------------------------------------------------------------
// Short and detail texts

// Whole texts are compared with the texts bounded by size, as a command-line program bounds them:
// under the 10 ms limit a loaded machine could stop the test past it and cut them.
TEST(exception_text, short_text_minimizes_and_detail_text_is_complete) {
   jx::bound_exception_texts_by_size(SIZE_MAX);
   auto restore = jx::make_scoped_exit([] { jx::bound_exception_texts_by_size(0); });
   const std::string      long_arg(5000, 'a');
   jx::invalid_arg_exception e(make_message("${s}", jx::mutable_variant_object()("s", long_arg)));
   // The cast makes the shift 64 bits wide, since a plain int could not hold 2 to the 40th. The
   // value 1099511627776 shows as bare digits in the message but in quotes in the JSON argument
   // line.
   e.append_log(make_message("n=${n}", jx::mutable_variant_object()("n", uint64_t(1) << 40)));

   // Of the 5000 characters the short text keeps 1020 and adds three dots, 1023 in all. The detail
   // text below has the same argument in full, once in the message and once in its JSON.
   EXPECT_EQ(e.to_string(),
             "Invalid Argument (5)\n" + std::string(1020, 'a') + "...\nn=1099511627776\n");

   const std::string detail = e.to_detail_string();
   // The context texts are taken from the exception itself, because they depend on where and when
   // the messages were made.
   const std::string ctx0   = e.get_log()[0].get_context().to_string();
   const std::string ctx1   = e.get_log()[1].get_context().to_string();
   EXPECT_EQ(detail, "5 invalid_arg_exception: Invalid Argument\n" + long_arg + "\n    {\"s\":\"" + long_arg +
                         "\"}\n    " + ctx0 + "\nn=1099511627776\n    {\"n\":\"1099511627776\"}\n    " + ctx1 + "\n");
}

// Bounded by size, a message whose arguments pass the bound is written without them, whatever the
// time taken; the messages after it are whole.
TEST(exception_text, a_size_bound_leaves_out_only_the_arguments_past_it) {
   // The first argument object is 108 characters of JSON and passes the bound of 16, while
   // {"f":"x"} has 9 and fits. The message text of 100 characters is not cut by the bound. The
   // first entry loses its context line along with its arguments, the marker standing in for both.
   jx::bound_exception_texts_by_size(16);
   auto restore = jx::make_scoped_exit([] { jx::bound_exception_texts_by_size(0); });
   jx::invalid_arg_exception e(make_message("${s}", jx::mutable_variant_object()("s", std::string(100, 'a'))));
   e.append_log(make_message("f=${f}", jx::mutable_variant_object()("f", "x")));
   const std::string ctx1 = e.get_log()[1].get_context().to_string();
   EXPECT_EQ(e.to_detail_string(), "5 invalid_arg_exception: Invalid Argument\n" + std::string(100, 'a') +
                                       "\n    <- exception in to_detail_string.\nf=x\n    {\"f\":\"x\"}\n    " + ctx1 +
                                       "\n");
}

TEST(exception_text, negative_code_in_texts) {
   // Codes are signed, and both texts print the minus sign.
   const jx::exception e(-5, "neg", "Negative");
   EXPECT_EQ(e.to_string(), "Negative (-5)\n");
   EXPECT_EQ(e.to_detail_string(), "-5 neg: Negative\n");
}


namespace stepping_clock {

/// A clock that moves on by 1 ms each time it is read: where a rendering stops depends only
/// on how often it reads the clock, never on how busy the machine is.
int64_t reads = 0;
// The counter goes up after use, so the first read gives exactly the base time and read number n
// gives n - 1 milliseconds more. The values are in microseconds, hence the factor of 1000.
jx::time_point now() { return jx::time_point(jx::microseconds(1'600'000'000'000'000 + 1000 * reads++)); }

}  // namespace stepping_clock

TEST(exception_text, rendering_stops_at_the_deadline) {
   const auto m = make_message("entry ${i}", jx::mutable_variant_object()("i", 1));
   const jx::exception e(std::vector<jx::log_message>(100, m), 42, "big", "Big");
   // The count carries on from one rendering to the next, so it is set to zero before each one to
   // make the deadline come out the same.
   stepping_clock::reads = 0;
   jx::test_hooks::text_clock = &stepping_clock::now;
   auto restore = jx::make_scoped_exit([] { jx::test_hooks::text_clock = nullptr; });

   // The deadline is 10 ms after the first read; each message reads the clock once before it
   // is written, so ten are written and the eleventh finds the deadline 1 ms past.
   const std::string s = e.to_string();
   const std::string deadline = jx::time_point(jx::microseconds(1'600'000'000'010'000)).to_iso_string();
   std::string expected = "Big (42)\n";
   // The first read fixes the deadline at 10 ms. The ten messages then see the clock at 1 to 10
   // ms, and a reading equal to the deadline still passes. The eleventh sees 11 ms, hence
   // "exceeded by 1000us".
   for (int i = 0; i < 10; ++i) expected += "entry 1\n";
   expected += "<- timeout exception in to_string: deadline " + deadline + " exceeded by 1000us ";
   EXPECT_EQ(s, expected);

   stepping_clock::reads = 0;
   const std::string d = e.to_detail_string();
   const std::string marker = "<- timeout exception in to_detail_string: deadline " + deadline + " exceeded by ";
   const auto at = d.find(marker);
   ASSERT_NE(at, std::string::npos) << d;
   // Cut after some messages but long before the hundredth, and ended by the marker's line.
   EXPECT_NE(d.find("entry 1\n", 0), std::string::npos);
   // One "entry 1" line with its newline is 8 characters, so 800 is what a hundred message lines
   // alone would take, without arguments or contexts.
   EXPECT_LT(d.size(), size_t(100) * 8);
   // The first newline after the marker is the last character of the text, so nothing is written
   // after the marker's line.
   EXPECT_EQ(d.find('\n', at), d.size() - 1);
   stepping_clock::reads = 0;
   EXPECT_EQ(e.to_detail_string(), d) << "the same reads of the clock must give the same text";
}

TEST(exception_text, timeout_description_is_its_own_formatted_message) {
   const jx::time_point d(jx::microseconds(1'600'000'000'000'000));
   const auto           e = expect_throw<jx::timeout_exception>([&] {
      JX_THROW_EXCEPTION(jx::timeout_exception, "deadline ${d} exceeded by ${t}us ", ("d", d)("t", 17));
   });
   EXPECT_EQ(e.code(), 2);
   EXPECT_EQ(std::string(e.what()), "deadline " + d.to_iso_string() + " exceeded by 17us ");
   // The description is the length-limited rendering of the first log entry, so the two have to
   // agree exactly.
   EXPECT_EQ(std::string(e.what()), e.get_log()[0].get_limited_message());
}

// ---------------------------------------------------------------------------
// Dynamic-value form

TEST(exception_variant, round_trip_keeps_identity_and_log) {
   jx::bad_cast_exception e(make_message("x=${x}", jx::mutable_variant_object()("x", 9)));
   e.append_log(make_message("second"));
   jx::variant v;
   jx::to_variant(e, v);

   const auto& obj = v.get_object();
   std::vector<std::string> keys;
   for (const auto& entry : obj)
      keys.push_back(entry.key());
   // The order of the keys is part of the form. The description is stored under "message" and the
   // log under "stack".
   EXPECT_EQ(keys, (std::vector<std::string>{"code", "name", "message", "stack"}));
   EXPECT_TRUE(obj["code"].is_int64());
   EXPECT_EQ(obj["stack"].get_array().size(), 2u);

   // A plain jx::exception is filled: the code, name and description come back as data, but the
   // C++ class does not, so this object could not be caught as bad_cast_exception.
   jx::exception back;
   jx::from_variant(v, back);
   EXPECT_EQ(back.code(), 7);
   EXPECT_STREQ(back.name(), "bad_cast_exception");
   EXPECT_STREQ(back.what(), "Bad Cast");
   ASSERT_EQ(back.get_log().size(), 2u);
   EXPECT_EQ(back.top_message(), "x=9");
}

TEST(exception_variant, absent_keys_leave_fields_unchanged) {
   jx::exception e(make_message("kept"), 3, "n", "d");
   // The code is given as text and converted, so "42" becomes 42. The three keys that are absent
   // leave the name, description and log as they were.
   jx::from_variant(jx::variant(jx::mutable_variant_object()("code", "42")), e);
   EXPECT_EQ(e.code(), 42);
   EXPECT_STREQ(e.name(), "n");
   EXPECT_STREQ(e.what(), "d");
   EXPECT_EQ(e.get_log().size(), 1u);
}

TEST(exception_variant, keys_read_before_a_failure_keep_their_values) {
   jx::exception e(make_message("old"), 3, "n", "d");
   // The empty stack and the code 12 are applied before the name, an array where a string is
   // needed, throws. A failed conversion therefore leaves the target partly updated, and callers
   // cannot count on the old values.
   const jx::variant v(jx::mutable_variant_object()("stack", jx::variant(jx::variants{}))("code", 12)(
       "name", jx::variant(jx::variants{jx::variant(1)}))("message", "never read"));
   EXPECT_THROW(jx::from_variant(v, e), jx::bad_cast_exception);
   EXPECT_TRUE(e.get_log().empty());
   EXPECT_EQ(e.code(), 12);
   EXPECT_STREQ(e.name(), "n");
   EXPECT_STREQ(e.what(), "d");
}

TEST(exception_variant, rejects_wrong_shapes_and_oversized_logs) {
   jx::exception e;
   EXPECT_THROW(jx::from_variant(jx::variant(jx::variants{}), e), jx::bad_cast_exception);
   EXPECT_THROW(jx::from_variant(jx::variant("text"), e), jx::bad_cast_exception);
   EXPECT_THROW(jx::from_variant(jx::variant(jx::mutable_variant_object()("stack", "no")), e), jx::bad_cast_exception);

   // This count is 2 to the 20th plus one. It is refused with std::range_error, unlike the wrong
   // shapes above, which raise a jx exception.
   jx::variants too_many(1'048'577);
   try {
      jx::from_variant(jx::variant(jx::mutable_variant_object()("stack", jx::variant(std::move(too_many)))), e);
      FAIL() << "no exception";
   } catch (const std::range_error& r) {
      EXPECT_STREQ(r.what(), "too large");
   }

   // The same count in the other direction: the log on its own and an exception that holds it are
   // both refused.
   const std::vector<jx::log_message> long_log(1'048'577, make_message("m"));
   jx::variant                        out;
   EXPECT_THROW(jx::to_variant(long_log, out), std::range_error);
   EXPECT_THROW(jx::to_variant(jx::exception(long_log), out), std::range_error);
}

// ---------------------------------------------------------------------------
// Packed form

TEST(exception_packed, fixed_fields_then_log_count) {
   const jx::assert_exception e(std::vector<jx::log_message>{});
   const std::vector<char>    packed = jx::raw::pack(e);
   // The code takes eight bytes with the lowest first, so 10 is 0x0a and seven zeros. The explicit
   // length is needed because the literal contains zero bytes, at which the string constructor
   // would otherwise stop.
   std::string                expected("\x0a\0\0\0\0\0\0\0", 8);
   // Each string is preceded by its length, 16 for both. The literal is split because a hex escape
   // takes in every hex digit after it, and the letter a is one.
   expected += "\x10" "assert_exception";
   expected += "\x10" "Assert Exception";
   // The final byte is the number of log entries, zero here.
   expected += std::string(1, '\0');
   EXPECT_EQ(std::string(packed.begin(), packed.end()), expected);

   // A negative code is stored in two's complement, so -2 becomes fe followed by seven ff bytes.
   // The total is 12 bytes: 8 for the code, 2 for "n" with its length, 1 for the empty description
   // and 1 for the log count.
   const jx::exception negative(int64_t(-2), "n", "");
   const std::vector<char> neg = jx::raw::pack(negative);
   EXPECT_EQ(std::string(neg.begin(), neg.end()),
             std::string("\xfe\xff\xff\xff\xff\xff\xff\xff\x01n\x00\x00", 12));
}

TEST(exception_packed, log_entries_are_packed_dynamic_values) {
   jx::parse_error_exception e(make_message("a ${x}", jx::mutable_variant_object()("x", 1)));
   e.append_log(make_message("b"));
   const std::vector<char> packed = jx::raw::pack(e);
   // Both strings are short enough for a one-byte length, so the log count sits at offset 8 + 1 +
   // 21 + 1 + 11 = 42.
   const size_t            head   = 8 + 1 + std::strlen("parse_error_exception") + 1 + std::strlen("Parse Error");
   // Stops the test before the two reads below could go past the end of the buffer.
   ASSERT_GT(packed.size(), head + 2);
   EXPECT_EQ(packed[head], 2);      // two entries
   EXPECT_EQ(packed[head + 1], 7);  // the first is an object
   // After the count there is nothing but the entries, each packed exactly as its variant would be
   // on its own, with no padding or extra length.
   EXPECT_EQ(packed.size(), head + 1 + jx::raw::pack(e.get_log()[0].to_variant()).size() +
                                jx::raw::pack(e.get_log()[1].to_variant()).size());
}

TEST(exception_packed, short_writer_and_oversized_log_fail) {
   const jx::eof_exception e(make_message("m"));
   // Twenty bytes hold the code, but the name needs 1 + 13 more, 22 in total, so the writer runs
   // out before the name is complete.
   std::vector<char>       small(20);
   jx::datastream<char*>   ds(small.data(), small.size());
   EXPECT_THROW(jx::raw::pack(ds, e), jx::out_of_range_exception);

   const jx::exception big(std::vector<jx::log_message>(1'048'577, make_message("m")), 1, "ab", "cd");
   // This stream only counts bytes, so it shows how far packing got without a buffer.
   jx::datastream<size_t> counter;
   try {
      jx::raw::pack(counter, big);
      FAIL() << "no exception";
   } catch (const jx::assert_exception& a) {
      EXPECT_EQ(a.get_log()[0].get_format(), "value.size() <= MAX_NUM_ARRAY_ELEMENTS: ");
      EXPECT_EQ(a.get_log()[0].get_context().get_method(), "pack");
   }
   // Code, name and description were written before the count was refused.
   EXPECT_EQ(counter.tellp(), size_t(8 + 3 + 3));
}

}  // namespace
