#pragma once
// Trimming of the texts that assets and symbols are read from.

#include <string_view>

namespace korvo::chain::detail {

// The whitespace of the default locale's space class.
inline bool is_space(char c) {
   return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/// The text without the whitespace at either end.
inline std::string_view trim(std::string_view s) {
   while (!s.empty() && is_space(s.front()))
      s.remove_prefix(1);
   while (!s.empty() && is_space(s.back()))
      s.remove_suffix(1);
   return s;
}

}  // namespace korvo::chain::detail
