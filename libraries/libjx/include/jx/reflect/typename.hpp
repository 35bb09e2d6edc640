/*
 * Turns a C++ type into readable text at compile-time dispatch: a caller asks
 * get_typename<T>::name() and the most specialized match supplies a C string. Fixed entries return
 * a literal, while the wrapper and container forms ask for the names of their element types and
 * join them, so nesting resolves by recursion. The joined text is held in a function-local static
 * per type, and callers receive a pointer into it that they must not free.
 */
#pragma once
// Names of types as they appear in error messages ("error unpacking ${type}").
// Built-in types have fixed names; reflected types register their qualified name
// through the reflection macros; containers compose the names of their elements;
// anything else falls back to the compiler's type_info name.
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace jx {

// Declarations are enough here, because a specialization only names the type and never looks
// inside it. This keeps the header free of the heavier variant and time headers.
class variant;
class variant_object;
class mutable_variant_object;
class time_point;
class time_point_sec;
class microseconds;
template<typename T>
struct safe;

// The fallback for a type without a specialization. The container forms below match only default
// allocators and comparators, so a std::set with a custom comparator also ends up here.
template<typename T>
struct get_typename {
   // The text of type_info::name() is implementation-defined and often mangled, so it suits
   // messages but not stored data or comparisons between builds. A class type must be complete at
   // this point.
   static const char* name() { return typeid(T).name(); }
};

// The argument T must contain no top-level comma, or the preprocessor would split it into two
// arguments.
#define JX_DETAIL_FIXED_TYPENAME(T, TEXT)                                                                              \
   template<>                                                                                                          \
   struct get_typename<T> {                                                                                            \
      static constexpr const char* name() { return TEXT; }                                                             \
   };

// Each entry must be a distinct type. The types char, int8_t and uint8_t differ and can coexist,
// but an alias of a listed type would define the same specialization twice.
JX_DETAIL_FIXED_TYPENAME(void, "void")
JX_DETAIL_FIXED_TYPENAME(bool, "bool")
JX_DETAIL_FIXED_TYPENAME(char, "char")
JX_DETAIL_FIXED_TYPENAME(int8_t, "int8_t")
JX_DETAIL_FIXED_TYPENAME(uint8_t, "uint8_t")
JX_DETAIL_FIXED_TYPENAME(int16_t, "int16_t")
JX_DETAIL_FIXED_TYPENAME(uint16_t, "uint16_t")
JX_DETAIL_FIXED_TYPENAME(int32_t, "int32_t")
JX_DETAIL_FIXED_TYPENAME(uint32_t, "uint32_t")
JX_DETAIL_FIXED_TYPENAME(int64_t, "int64_t")
JX_DETAIL_FIXED_TYPENAME(uint64_t, "uint64_t")
JX_DETAIL_FIXED_TYPENAME(__int128, "int128_t")
JX_DETAIL_FIXED_TYPENAME(unsigned __int128, "uint128_t")
JX_DETAIL_FIXED_TYPENAME(float, "float")
JX_DETAIL_FIXED_TYPENAME(double, "double")
JX_DETAIL_FIXED_TYPENAME(std::string, "string")
JX_DETAIL_FIXED_TYPENAME(jx::variant, "variant")
JX_DETAIL_FIXED_TYPENAME(jx::variant_object, "variant_object")
JX_DETAIL_FIXED_TYPENAME(jx::mutable_variant_object, "mutable_variant_object")
JX_DETAIL_FIXED_TYPENAME(jx::time_point, "time_point")
JX_DETAIL_FIXED_TYPENAME(jx::time_point_sec, "time_point_sec")
JX_DETAIL_FIXED_TYPENAME(jx::microseconds, "microseconds")

#undef JX_DETAIL_FIXED_TYPENAME

namespace detail {
// Composed names are built once per type and kept for the life of the process.
template<typename T>
const char* composed_typename(std::string (*build)()) {
   // T is the cache key: the first call runs the builder and later calls ignore theirs, so T has
   // to be the very type being named. Initialization is thread-safe, and if the builder throws,
   // the next call tries again. An element's name lives in another instantiation's static, so
   // nested building does not re-enter this one.
   static const std::string n = build();
   return n.c_str();
}
} // namespace detail

template<typename T>
struct get_typename<std::vector<T>> {
   static const char* name() {
      // The lambda captures nothing, which is what lets it convert to the plain function pointer
      // that composed_typename takes. For std::vector<std::optional<int32_t>> the result is
      // "std::vector<optional<int32_t>>".
      return detail::composed_typename<std::vector<T>>(
          [] { return std::string("std::vector<") + get_typename<T>::name() + ">"; });
   }
};
template<typename T>
struct get_typename<std::deque<T>> {
   static const char* name() {
      return detail::composed_typename<std::deque<T>>(
          [] { return std::string("std::deque<") + get_typename<T>::name() + ">"; });
   }
};
template<typename T>
struct get_typename<std::optional<T>> {
   // Unlike the neighbouring forms, this one carries no "std::" prefix; adding it would change the
   // text of messages.
   static const char* name() {
      return detail::composed_typename<std::optional<T>>(
          [] { return std::string("optional<") + get_typename<T>::name() + ">"; });
   }
};
template<typename T>
struct get_typename<std::shared_ptr<T>> {
   // A pointer to const asks for the name of the const type, which the fixed entries do not match,
   // so that part comes from type_info.
   static const char* name() {
      return detail::composed_typename<std::shared_ptr<T>>(
          [] { return std::string("std::shared_ptr<") + get_typename<T>::name() + ">"; });
   }
};
template<typename T>
struct get_typename<std::set<T>> {
   static const char* name() {
      return detail::composed_typename<std::set<T>>(
          [] { return std::string("std::set<") + get_typename<T>::name() + ">"; });
   }
};
template<typename K, typename V>
struct get_typename<std::map<K, V>> {
   // The separator is a bare comma without a space: a map from std::string to uint64_t gives
   // "std::map<string,uint64_t>".
   static const char* name() {
      return detail::composed_typename<std::map<K, V>>([] {
         return std::string("std::map<") + get_typename<K>::name() + "," + get_typename<V>::name() + ">";
      });
   }
};
template<typename A, typename B>
struct get_typename<std::pair<A, B>> {
   static const char* name() {
      return detail::composed_typename<std::pair<A, B>>([] {
         return std::string("std::pair<") + get_typename<A>::name() + "," + get_typename<B>::name() + ">";
      });
   }
};
template<typename T, std::size_t N>
struct get_typename<std::array<T, N>> {
   // The length is part of both the text and the cache key, so std::array<uint8_t, 32> yields
   // "std::array<uint8_t,32>" and other lengths have their own strings.
   static const char* name() {
      return detail::composed_typename<std::array<T, N>>([] {
         return std::string("std::array<") + get_typename<T>::name() + "," + std::to_string(N) + ">";
      });
   }
};
template<typename T, std::size_t N>
struct get_typename<T[N]> {
   static const char* name() {
      return detail::composed_typename<T[N]>(
          [] { return std::string(get_typename<T>::name()) + "[" + std::to_string(N) + "]"; });
   }
};
// Naming jx::safe<T> does not instantiate it, so the declaration above suffices.
template<typename T>
struct get_typename<jx::safe<T>> {
   static const char* name() {
      return detail::composed_typename<jx::safe<T>>(
          [] { return std::string("jx::safe<") + get_typename<T>::name() + ">"; });
   }
};

} // namespace jx
