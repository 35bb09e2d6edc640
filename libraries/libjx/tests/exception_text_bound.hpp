#pragma once
// Included in a test program, bounds the text forms of exceptions (to_string, to_detail_string)
// by size for the whole run, as brivon-util does, and puts the time limit back at its end. The
// time limit cuts a rendering once a loaded machine has spent 10 ms on it: a test that searches
// such a text for a rethrow's message or for an argument's value would then be decided by the
// clock. With this bound the same text is written in full on every run.
#include <jx/exception/text_bound.hpp>

#include <gtest/gtest.h>

#include <cstddef>

namespace jxtest {

class exception_texts_bounded_by_size : public ::testing::Environment {
public:
   void SetUp() override { jx::bound_exception_texts_by_size(size_t(1) << 20); }
   void TearDown() override { jx::bound_exception_texts_by_size(0); }
};

inline ::testing::Environment* const exception_texts_bound =
   ::testing::AddGlobalTestEnvironment(new exception_texts_bounded_by_size);

}  // namespace jxtest
