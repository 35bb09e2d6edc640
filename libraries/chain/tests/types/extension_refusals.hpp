#pragma once
// The table of refused extension lists shared by the block and block header extension tests:
// each list must throw its code with its message, and a refusal of the list checks themselves
// must name the operation that refused.

#include <jx/exception/exception.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace extension_test {

struct refusal {
   const char* what;
   std::vector<std::pair<uint16_t, std::vector<char>>> entries;
   int64_t code;
   std::string message;  ///< empty: only the code is checked
};

/// `validate(entries)` runs the validation on a value carrying those entries.
template <class Validate>
void expect_refusals(const std::vector<refusal>& cases, Validate&& validate, int64_t list_code,
                     const std::string& method) {
   for (const auto& c : cases) {
      try {
         validate(c.entries);
         ADD_FAILURE() << c.what << ": accepted";
      } catch (const jx::exception& e) {
         EXPECT_EQ(e.code(), c.code) << c.what;
         if (!c.message.empty()) {
            EXPECT_EQ(e.get_log().front().get_message(), c.message) << c.what;
         }
         if (e.code() == list_code) {
            EXPECT_EQ(e.get_log().front().get_context().get_method(), method) << c.what;
            EXPECT_EQ(e.get_log().front().get_context().get_log_level(), jx::log_level::error) << c.what;
         }
      }
   }
}

}  // namespace extension_test
