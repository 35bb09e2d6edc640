#pragma once
// Test helpers for the chain's basic values: catching an expected failure, reading the
// context messages a failed read collected, and writing bytes as hex.

#include <jx/exception/exception.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

namespace value_test {

/// Runs f, which must throw E; returns a copy of the caught object (nullptr and a test
/// failure when nothing or something else was thrown).
template <typename E>
std::shared_ptr<jx::exception> expect_throw(const std::function<void()>& f) {
   try {
      f();
      ADD_FAILURE() << "nothing was thrown, expected " << typeid(E).name();
   } catch (const E& e) {
      return e.dynamic_copy_exception();
   } catch (const std::exception& e) {
      if (const auto* je = dynamic_cast<const jx::exception*>(&e))
         ADD_FAILURE() << "expected " << typeid(E).name() << ", got " << je->name() << ": " << je->to_detail_string();
      else
         ADD_FAILURE() << "expected " << typeid(E).name() << ", got std::exception: " << e.what();
   }
   return nullptr;
}

/// The first message's text, its arguments filled in.
inline std::string first_message(const jx::exception& e) {
   return e.get_log().empty() ? std::string() : e.get_log().front().get_message();
}

/// The first message's format (placeholders left as they are).
inline std::string first_format(const jx::exception& e) {
   return e.get_log().empty() ? std::string() : e.get_log().front().get_format();
}

// GCC 12 reports an overlap inside std::string's replace, inlined here, that no text makes.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
/// Each message of the log as its format plus "|" and its "type" or "field" argument, when
/// it has one.
inline std::vector<std::string> trail(const jx::exception& e) {
   std::vector<std::string> out;
   for (const auto& m : e.get_log()) {
      std::string entry = m.get_format();
      const jx::variant_object data = m.get_data();
      for (const char* key : {"type", "field"}) {
         auto it = data.find(key);
         if (it != data.end())
            entry += "|" + it->value().as_string();
      }
      out.push_back(entry);
   }
   return out;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

/// True when some message of the log has this exact format.
inline bool has_format(const jx::exception& e, const std::string& format) {
   for (const auto& m : e.get_log())
      if (m.get_format() == format)
         return true;
   return false;
}

inline std::string hex(const std::vector<char>& v) {
   static const char* digits = "0123456789abcdef";
   std::string s;
   for (char c : v) {
      const auto b = static_cast<unsigned char>(c);
      s += digits[b >> 4];
      s += digits[b & 15];
   }
   return s;
}

inline std::vector<char> unhex(const std::string& text) {
   auto val = [](char c) -> int { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
   std::vector<char> out;
   for (size_t i = 0; i + 1 < text.size(); i += 2)
      out.push_back(static_cast<char>(val(text[i]) * 16 + val(text[i + 1])));
   return out;
}

}  // namespace value_test
