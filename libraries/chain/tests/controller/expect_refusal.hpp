#pragma once
// A refusal as the controller tests check it: the call throws E, and the first message of the
// exception has the given format.

#include "support/exception_reading.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace chain_test {

template <typename E>
void expect_refusal(const std::function<void()>& f, const std::string& format) {
   try {
      f();
      ADD_FAILURE() << "no throw, expected: " << format;
   } catch (const E& e) {
      EXPECT_EQ(formats(e).at(0), format);
   }
}

}  // namespace chain_test
