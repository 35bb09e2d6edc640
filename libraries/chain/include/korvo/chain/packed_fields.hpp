#pragma once
// One named field of a record whose packed reader is written by hand: a failure inside it
// gains "Error unpacking field ${field}", as the generic record reader adds.

#include <jx/io/raw.hpp>

namespace jx::raw::detail {

template <typename Stream, typename T>
void unpack_named_field(Stream& s, const char* name, T& v) {
   try {
      raw::unpack(s, v);
   } catch (...) {
      rethrow_unpack_field(name, __LINE__);
   }
}

}  // namespace jx::raw::detail
