#pragma once
// Checks of the key code whose message is a fixed expression text rather than the text
// of the C++ condition that tests it: the failure reads "<text>: <words>" at level error,
// as the foundation's assertion would, and records the trip when recording is on.
#include <jx/exception/exception.hpp>
#include <jx/variant_object.hpp>

#define JX_KEY_ASSERT(COND, TEXT, ...)                                          \
   do {                                                                         \
      if (!(COND)) {                                                            \
         if (::jx::enable_record_assert_trip)                                   \
            ::jx::record_assert_trip(__FILE__, __LINE__, TEXT);                 \
         JX_THROW_EXCEPTION(::jx::assert_exception, TEXT ": " __VA_ARGS__);     \
      }                                                                         \
   } while (false)
