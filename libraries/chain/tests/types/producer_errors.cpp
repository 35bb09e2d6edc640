// The producer and schedule errors: their constants, where they sit in the hierarchy, and
// what a dynamic copy keeps.
#include <korvo/chain/exceptions.hpp>

#include <jx/variant_object.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace korvo::chain;

namespace {

// Each row describes one error class by the constants it must report. A class cannot be stored as
// data, so the row holds a function that throws it.
struct producer_error_case {
   const char* name;
   int64_t code;
   const char* what;
   // Takes the message as an rvalue and moves it into the thrown exception, so each call needs a
   // fresh message.
   std::function<void(jx::log_message&&)> raise;
   // Chooses the family expected to catch the error: true for producer_exception, false for
   // block_validate_exception.
   bool is_producer_exception;
};

const std::vector<producer_error_case>& cases() {
   static const std::vector<producer_error_case> all = {
       {"producer_double_confirm", 3170003, "Producer is double confirming known range",
        [](jx::log_message&& m) { throw producer_double_confirm(std::move(m)); }, true},
       {"producer_schedule_exception", 3170004, "Producer schedule exception",
        [](jx::log_message&& m) { throw producer_schedule_exception(std::move(m)); }, true},
       {"wrong_producer", 3030009, "Block is not signed by expected producer",
        [](jx::log_message&& m) { throw wrong_producer(std::move(m)); }, false},
   };
   return all;
}

}  // namespace

// The inner try finds the family and the outer one checks the constants through the common base
// chain_exception.
TEST(producer_errors, constants_and_families) {
   for (const auto& tc : cases()) {
      SCOPED_TRACE(tc.name);
      bool caught_as_producer = false;
      bool caught_as_block = false;
      try {
         try {
            tc.raise(JX_LOG_MESSAGE(error, "wrong producer specified"));
         } catch (const producer_exception&) {
            caught_as_producer = true;
            // A bare throw passes on the same exception object, so the outer handler still sees
            // the values of the concrete class.
            throw;
         } catch (const block_validate_exception&) {
            caught_as_block = true;
            throw;
         }
      } catch (const chain_exception& e) {
         EXPECT_EQ(e.code(), tc.code);
         EXPECT_STREQ(e.name(), tc.name);
         EXPECT_STREQ(e.what(), tc.what);
         EXPECT_FALSE(e.error_code.has_value());
         EXPECT_EQ(e.get_log().front().get_format(), "wrong producer specified");
      }
      // Exactly one flag must be set. If raise threw nothing, both would stay false and one of
      // these two checks would fail.
      EXPECT_EQ(caught_as_producer, tc.is_producer_exception);
      EXPECT_EQ(caught_as_block, !tc.is_producer_exception);
   }
}

TEST(producer_errors, dynamic_copy_keeps_class_log_and_error_code) {
   for (const auto& tc : cases()) {
      SCOPED_TRACE(tc.name);
      try {
         tc.raise(JX_LOG_MESSAGE(error, "producer ${prod} double-confirming known range",
                                 ("prod", "alice")("num", 10)("confirmed", 3)("last_produced", 9)));
      } catch (chain_exception& e) {
         // The error code and the second log entry are added before the copy is made, so the
         // checks below show that state set after construction travels too.
         e.error_code = 42;
         e.append_log(JX_LOG_MESSAGE(warn, "second"));
         const auto copy = e.dynamic_copy_exception();
         ASSERT_NE(copy, nullptr);
         EXPECT_EQ(copy->code(), tc.code);
         EXPECT_STREQ(copy->what(), tc.what);
         ASSERT_EQ(copy->get_log().size(), 2u);
         EXPECT_EQ(copy->get_log()[1].get_format(), "second");
         // The copy is handled through a more general exception type, and error_code is reached
         // only after casting to chain_exception.
         const auto* chained = dynamic_cast<const chain_exception*>(copy.get());
         ASSERT_NE(chained, nullptr);
         EXPECT_EQ(chained->error_code, std::optional<uint64_t>(42));
         // The copy rethrows as its own most-derived class.
         bool same_class = false;
         // Each handler compares its own class with the row's code, so a copy that rethrows as one
         // of the other two classes leaves same_class false.
         try {
            copy->dynamic_rethrow_exception();
         } catch (const producer_double_confirm&) {
            same_class = tc.code == 3170003;
         } catch (const producer_schedule_exception&) {
            same_class = tc.code == 3170004;
         } catch (const wrong_producer&) {
            same_class = tc.code == 3030009;
         }
         EXPECT_TRUE(same_class);
         // All four named arguments travel, though the format uses only one.
         const auto data = copy->get_log().front().get_data();
         EXPECT_EQ(data.size(), 4u);
         EXPECT_EQ(copy->get_log().front().get_message(), "producer alice double-confirming known range");
      }
   }
}
