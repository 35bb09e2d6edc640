#pragma once
// What tests read from a thrown jx exception: the formats and arguments of its messages, and
// the exception itself from a call that must throw.
#include <jx/exception/exception.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace jxtest {

/// Formats of the messages an exception carries, oldest first.
inline std::vector<std::string> formats(const jx::exception& e) {
   std::vector<std::string> out;
   for (const auto& m : e.get_log()) out.push_back(m.get_format());
   return out;
}

inline std::string arg(const jx::log_message& m, const char* name) {
   const auto data = m.get_data();
   const auto it = data.find(name);
   if (it == data.end()) return "<absent>";
   return it->value().as_string();
}

/// Runs f, which must throw E; returns the exception for further checks.
template <typename E, typename F>
E expect_throw(F&& f) {
   try {
      f();
   } catch (const E& e) {
      return e;
   } catch (const std::exception& e) {
      ADD_FAILURE() << "unexpected exception " << typeid(e).name() << ": " << e.what();
      throw;
   }
   ADD_FAILURE() << "no exception";
   throw std::runtime_error("no exception");
}

}  // namespace jxtest
