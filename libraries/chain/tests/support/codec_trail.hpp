#pragma once
// Test helpers: the messages that a failed packed read collected, in order, each as its
// format and, when present, its "type" or "field" argument ("Error unpacking field ${field}
// |weight"). Lets a test state a whole failure trail as one list.

#include <jx/exception/exception.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace brivon_test {

// GCC 12 reports an overlap inside std::string's replace, inlined here, that no text makes.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
inline std::string trail_entry(const jx::log_message& m) {
   std::string out = m.get_format();
   const jx::variant_object data = m.get_data();
   for (const char* key : {"type", "field"}) {
      auto it = data.find(key);
      if (it != data.end()) out += "|" + it->value().as_string();
   }
   return out;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

/// Every message of the exception's log after the first (the stream's own report).
inline std::vector<std::string> context_trail(const jx::exception& e) {
   std::vector<std::string> out;
   const auto& log = e.get_log();
   for (size_t i = 1; i < log.size(); ++i) out.push_back(trail_entry(log[i]));
   return out;
}

/// Runs f, which must throw a jx::exception (or a subclass), and returns a copy of it.
template <typename E = jx::exception>
std::shared_ptr<jx::exception> expect_throw(const std::function<void()>& f) {
   try {
      f();
   } catch (const E& e) {
      return e.dynamic_copy_exception();
   }
   return nullptr;
}

inline std::string bytes_hex(const std::vector<char>& v) {
   static const char* digits = "0123456789abcdef";
   std::string s;
   for (char c : v) {
      const auto b = static_cast<unsigned char>(c);
      s += digits[b >> 4];
      s += digits[b & 15];
   }
   return s;
}

inline std::vector<char> hex_bytes(const std::string& hex) {
   std::vector<char> out;
   auto val = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
   for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(val(hex[i]) * 16 + val(hex[i + 1])));
   return out;
}

}  // namespace brivon_test
