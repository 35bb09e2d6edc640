#pragma once

#include <jx/exception/exception.hpp>

#include <string>

namespace jx::raw {

/// What a failed unpack means to someone who reads the data, not the code: the trail of the
/// packed codec names the program's types (some only by the platform's encoded name) and
/// states checks as expressions, which tell an operator nothing. The result says in words
/// what was wrong and where, by the field names of the records passed through, outermost
/// first ("a presence flag holds neither 0 (absent) nor 1 (present), in field bs.header").
/// Empty when `e` did not come out of an unpack.
std::string describe_unpack_failure(const jx::exception& e);

}  // namespace jx::raw
