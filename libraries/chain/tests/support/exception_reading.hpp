#pragma once
// What the chain tests read from a thrown jx exception: the formats of its messages and their
// arguments.

#include <jx/exception/exception.hpp>
#include <jx/variant_object.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace chain_test {

/// The formats of an exception's log, oldest first.
inline std::vector<std::string> formats(const jx::exception& e) {
   std::vector<std::string> out;
   for (const auto& m : e.get_log()) out.push_back(m.get_format());
   return out;
}

/// Argument `key` of message `i`, or "<none>".
inline std::string arg(const jx::exception& e, size_t i, const char* key) {
   const auto data = e.get_log().at(i).get_data();
   return data.find(key) != data.end() ? data[key].as_string() : std::string("<none>");
}

}  // namespace chain_test
