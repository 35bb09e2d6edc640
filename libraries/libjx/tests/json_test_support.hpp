#pragma once
// Helpers of the JSON reader tests: what a stream has left, long repeated texts and the
// formats of a failure's messages.
#include "exception_test_support.hpp"

#include <cstddef>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace jsontest {

/// Whatever the stream has not read yet (its error state is cleared first).
inline std::string rest_of(std::stringstream& in) {
   in.clear();
   return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string repeat(const std::string& s, size_t n) {
   std::string out;
   out.reserve(s.size() * n);
   for (size_t i = 0; i < n; ++i)
      out += s;
   return out;
}

/// The formats of an exception's log, oldest first.
inline std::vector<std::string> formats_of(const jx::exception& e) { return jxtest::formats(e); }

}  // namespace jsontest
