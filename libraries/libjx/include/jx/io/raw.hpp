#pragma once
// The packed (binary) codec: jx::raw::pack(stream, value) writes a value's packed form,
// jx::raw::unpack(stream, value) reads one into an existing object. Integers are
// little-endian; lengths, counts and union indices are LEB128 (jx::unsigned_int). No type
// tags, no field names: a value is read back only by a reader that knows its type.
//
// Streams: anything with read(char*, n) / get(char&) for reading and write(const char*, n)
// for writing: the memory streams of <jx/io/datastream.hpp>, the file streams of
// <jx/io/cfile.hpp>, std::istream / std::ostream, hash encoders.
//
// Decoders are hostile-input safe: every length and count is checked against its limit
// before anything grows, and a declared count never reserves more elements than the
// remaining input can hold (elements are added as they arrive).

#include <jx/io/datastream.hpp>
#include <jx/io/raw_fwd.hpp>
#include <jx/io/varint.hpp>
#include <jx/reflect/reflect.hpp>
#include <jx/softfloat_types.hpp>

#include <boost/container/flat_map.hpp>
#include <boost/container/flat_set.hpp>
#include <boost/dynamic_bitset.hpp>
#include <algorithm>

#include <array>
#include <bit>
#include <cstring>
#include <deque>
#include <istream>
#include <ostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

static_assert(std::endian::native == std::endian::little, "the packed form is copied as little-endian bytes");

namespace jx {

class time_point;
class time_point_sec;
class microseconds;
class uint128;

namespace raw {
namespace detail {

// ---- failure paths (out of line: the success paths carry only a call) ----

/// Foundation assertion form: "<expr>: " at level error, method "pack" or "unpack".
[[noreturn]] void throw_assert(const char* expr, const char* method, uint32_t line);
/// The context rule of the decoders, to be called inside a catch (...) handler:
/// bad_alloc of the shared-memory allocator passes; a jx::exception gets one message
/// (level warn, method "unpack") appended and is rethrown as the same object; another
/// std::exception becomes a jx::std_exception_wrapper with "${what}: " before the format;
/// anything else a jx::unhandled_exception.
[[noreturn]] void rethrow_unpack_error(std::string_view type, uint32_t line);     // "error unpacking ${type}"
[[noreturn]] void rethrow_unpack_optional(std::string_view type, uint32_t line);  // "optional<${type}>"
[[noreturn]] void rethrow_unpack_plain(uint32_t line);                            // empty format, no arguments
[[noreturn]] void rethrow_unpack_field(std::string_view field, uint32_t line);    // "Error unpacking field ${field}"
/// jx::out_of_range_exception for an input stream that ended inside a value.
[[noreturn]] void throw_stream_short_read(const char* method, size_t wanted, size_t got);
/// std::ios_base::failure for an output stream that refused a write.
[[noreturn]] void throw_stream_failed_write(size_t wanted);
/// jx::assert_exception "Provided index out of range for variant."
[[noreturn]] void throw_variant_index(uint32_t index, size_t count);

// ---- access to the streams ----

template <typename S>
inline constexpr bool is_istream_v = std::is_base_of_v<std::istream, S>;

template <typename S>
inline void read_bytes(S& s, char* d, size_t n) {
   if constexpr (is_istream_v<S>) {
      if (n == 0) return;
      s.read(d, static_cast<std::streamsize>(n));
      // A stream without exceptions reports a short read only through its state.
      if (static_cast<size_t>(s.gcount()) != n || !s)
         throw_stream_short_read("read", n, static_cast<size_t>(s.gcount()));
   } else {
      s.read(d, n);
   }
}

template <typename S>
inline uint8_t get_byte(S& s) {
   char c = 0;
   if constexpr (is_istream_v<S>) {
      s.get(c);
      if (!s) throw_stream_short_read("get", 1, 0);
   } else {
      s.get(c);
   }
   return static_cast<uint8_t>(c);
}

template <typename S>
inline constexpr bool is_ostream_v = std::is_base_of_v<std::ostream, S>;

template <typename S>
inline void write_bytes(S& s, const char* d, size_t n) {
   if constexpr (is_ostream_v<S>) {
      // A standard stream reports a refused write only through its state.
      s.write(d, static_cast<std::streamsize>(n));
      if (!s) throw_stream_failed_write(n);
   } else {
      s.write(d, n);
   }
}

/// Bytes left in the stream when the stream knows them cheaply; otherwise -1.
template <typename S>
inline int64_t known_remaining(S& s) {
   if constexpr (std::is_same_v<S, datastream<const char*>> || std::is_same_v<S, datastream<char*>>)
      return static_cast<int64_t>(s.remaining());
   else
      return -1;
}

/// How many elements to reserve for a declared count: never more than the input can hold.
template <typename S>
inline size_t reserve_for(S& s, uint32_t count) {
   const int64_t left = known_remaining(s);
   const size_t cap = left >= 0 ? static_cast<size_t>(left) : size_t(1024);
   return count < cap ? count : cap;
}

template <typename T>
inline constexpr bool is_fixed_v = std::is_arithmetic_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, long double>;

template <>
inline constexpr bool is_fixed_v<__int128> = true;
template <>
inline constexpr bool is_fixed_v<unsigned __int128> = true;

// ---- type names of the failure messages ----

template <typename T>
constexpr const char* builtin_type_name() {
   if constexpr (std::is_same_v<T, char>) return "char";
   else if constexpr (std::is_same_v<T, int8_t>) return "int8_t";
   else if constexpr (std::is_same_v<T, uint8_t>) return "uint8_t";
   else if constexpr (std::is_same_v<T, int16_t>) return "int16_t";
   else if constexpr (std::is_same_v<T, uint16_t>) return "uint16_t";
   else if constexpr (std::is_same_v<T, int32_t>) return "int32_t";
   else if constexpr (std::is_same_v<T, uint32_t>) return "uint32_t";
   else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, long long>) return "int64_t";
   else if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, unsigned long long>) return "uint64_t";
   else if constexpr (std::is_same_v<T, __int128>) return "int128_t";
   else if constexpr (std::is_same_v<T, unsigned __int128>) return "uint128_t";
   else if constexpr (std::is_same_v<T, float>) return "float";
   else if constexpr (std::is_same_v<T, double>) return "double";
   else if constexpr (std::is_same_v<T, bool>) return "bool";
   else if constexpr (std::is_same_v<T, jx::unsigned_int>) return "unsigned_int";
   else if constexpr (std::is_same_v<T, jx::signed_int>) return "signed_int";
   else if constexpr (std::is_same_v<T, float64_t>) return "St7variantIJ9float64_tEE";
   else if constexpr (std::is_same_v<T, float128_t>) return "St7variantIJ10float128_tEE";
   else if constexpr (std::is_same_v<T, jx::time_point>) return "jx::time_point";
   else if constexpr (std::is_same_v<T, jx::time_point_sec>) return "jx::time_point_sec";
   else if constexpr (std::is_same_v<T, std::vector<char>>) return "std::vector<char>";
   else if constexpr (std::is_same_v<T, std::string>) return "string";
   else if constexpr (std::is_same_v<T, jx::uint128>) return "uint128_t";
   else if constexpr (std::is_same_v<T, boost::dynamic_bitset<uint8_t>>) return "St7variantIJN5boost14dynamic_bitsetIhSaIhEEEEE";
   else return nullptr;
}

/// The name a decoder gives a type in its failure messages.
template <typename T>
std::string type_name() {
   if constexpr (builtin_type_name<T>() != nullptr) {
      return builtin_type_name<T>();
   } else {
      return std::string(jx::get_typename<T>::name());
   }
}

// ---- LEB128 ----

template <typename S>
inline void pack_varuint32(S& s, uint32_t v) {
   do {
      char b = static_cast<char>(v & 0x7f);
      v >>= 7;
      if (v != 0) b = static_cast<char>(b | 0x80);
      write_bytes(s, &b, 1);
   } while (v != 0);
}

/// At most five bytes; the fifth ends the value whatever its bit 7 says and only its
/// low 4 bits count. A sixth byte is never taken.
template <typename S>
inline uint32_t unpack_varuint32(S& s) {
   uint32_t v = 0;
   for (unsigned k = 0; k < 5; ++k) {
      const uint8_t b = get_byte(s);
      v |= static_cast<uint32_t>(b & 0x7f) << (7 * k);
      if ((b & 0x80) == 0) break;
   }
   return v;
}

/// Zigzag LEB128: takes bytes up to the first with bit 7 clear; bits beyond 32 are dropped.
template <typename S>
inline int32_t unpack_varint32(S& s) {
   uint32_t u = 0;
   unsigned shift = 0;
   for (;;) {
      const uint8_t b = get_byte(s);
      if (shift < 32) {
         u |= static_cast<uint32_t>(b & 0x7f) << shift;
         shift += 7;
      }
      if ((b & 0x80) == 0) break;
   }
   return jx::detail::zigzag_decode(u);
}

/// Fills a byte buffer of n bytes from the stream. When the stream knows it cannot hold n
/// bytes the read fails at once, before the buffer grows; a stream that does not know
/// its size is read in steps, so a lying length costs no more memory than the input holds.
template <typename S, typename Buffer>
inline void read_body(S& s, Buffer& buf, size_t n) {
   constexpr size_t step = size_t(1) << 20;
   const int64_t left = known_remaining(s);
   if (left >= 0 || n <= step) {
      if (left >= 0 && static_cast<uint64_t>(left) < n) {
         char probe;
         read_bytes(s, &probe, n);  // throws the stream's own shortage error, moves nothing
      }
      buf.resize(n);
      read_bytes(s, buf.data(), n);
      return;
   }
   size_t have = 0;
   while (have < n) {
      const size_t k = n - have < step ? n - have : step;
      buf.resize(have + k);
      read_bytes(s, buf.data() + have, k);
      have += k;
   }
}

template <typename T>
inline constexpr bool is_reflected_v = jx::reflector<T>::is_defined::value && !jx::reflector<T>::is_enum::value;

template <typename T, typename = void>
struct has_codec : std::false_type {};
template <typename T>
struct has_codec<T, std::void_t<decltype(sizeof(jx::raw::codec<T>))>> : std::true_type {};

}  // namespace detail

// Every overload is declared before any is defined, so that containers and records find
// the overloads of their elements whatever the order of the definitions below.
template <typename Stream, typename T>
   requires detail::is_fixed_v<T>
void pack(Stream& s, const T& v);
template <typename Stream, typename T>
   requires detail::is_fixed_v<T>
void unpack(Stream& s, T& v);
template <typename Stream> void pack(Stream& s, const bool& v);
template <typename Stream> void unpack(Stream& s, bool& v);
template <typename Stream> void pack(Stream& s, const jx::unsigned_int& v);
template <typename Stream> void unpack(Stream& s, jx::unsigned_int& v);
template <typename Stream> void pack(Stream& s, const jx::signed_int& v);
template <typename Stream> void unpack(Stream& s, jx::signed_int& v);
template <typename Stream> void pack(Stream& s, const float64_t& v);
template <typename Stream> void unpack(Stream& s, float64_t& v);
template <typename Stream> void pack(Stream& s, const float128_t& v);
template <typename Stream> void unpack(Stream& s, float128_t& v);
template <typename Stream, typename T>
   requires std::is_same_v<T, jx::time_point>
void pack(Stream& s, const T& t);
template <typename Stream, typename T>
   requires std::is_same_v<T, jx::time_point>
void unpack(Stream& s, T& t);
template <typename Stream, typename T>
   requires std::is_same_v<T, jx::time_point_sec>
void pack(Stream& s, const T& t);
template <typename Stream, typename T>
   requires std::is_same_v<T, jx::time_point_sec>
void unpack(Stream& s, T& t);
template <typename Stream, typename T>
   requires std::is_same_v<T, jx::microseconds>
void pack(Stream& s, const T& d);
template <typename Stream, typename T>
   requires std::is_same_v<T, jx::microseconds>
void unpack(Stream& s, T& d);
template <typename Stream, typename T>
   requires std::is_same_v<T, jx::uint128>
void pack(Stream& s, const T& v);
template <typename Stream, typename T>
   requires std::is_same_v<T, jx::uint128>
void unpack(Stream& s, T& v);
template <typename Stream> void pack(Stream& s, const std::string& v);
template <typename Stream> void unpack(Stream& s, std::string& v);
template <typename Stream> void pack(Stream& s, const std::vector<char>& value);
template <typename Stream> void unpack(Stream& s, std::vector<char>& value);
template <typename Stream, typename T> void pack(Stream& s, const std::vector<T>& value);
template <typename Stream, typename T> void unpack(Stream& s, std::vector<T>& value);
template <typename Stream, typename T> void pack(Stream& s, const std::deque<T>& value);
template <typename Stream, typename T> void unpack(Stream& s, std::deque<T>& value);
template <typename Stream, typename T, typename C, typename A> void pack(Stream& s, const std::set<T, C, A>& value);
template <typename Stream, typename T, typename C, typename A> void unpack(Stream& s, std::set<T, C, A>& value);
template <typename Stream, typename K, typename V, typename C, typename A>
void pack(Stream& s, const std::map<K, V, C, A>& value);
template <typename Stream, typename K, typename V, typename C, typename A>
void unpack(Stream& s, std::map<K, V, C, A>& value);
template <typename Stream, typename T, typename C, typename A>
void pack(Stream& s, const boost::container::flat_set<T, C, A>& value);
template <typename Stream, typename T, typename C, typename A>
void unpack(Stream& s, boost::container::flat_set<T, C, A>& value);
template <typename Stream, typename K, typename V, typename C, typename A>
void pack(Stream& s, const boost::container::flat_map<K, V, C, A>& value);
template <typename Stream, typename K, typename V, typename C, typename A>
void unpack(Stream& s, boost::container::flat_map<K, V, C, A>& value);
template <typename Stream, typename T, size_t N> void pack(Stream& s, const std::array<T, N>& value);
template <typename Stream, typename T, size_t N> void unpack(Stream& s, std::array<T, N>& value);
template <typename Stream, typename A, typename B> void pack(Stream& s, const std::pair<A, B>& v);
template <typename Stream, typename A, typename B> void unpack(Stream& s, std::pair<A, B>& v);
template <typename Stream, typename T> void pack(Stream& s, const std::optional<T>& v);
template <typename Stream, typename T> void unpack(Stream& s, std::optional<T>& v);
template <typename Stream, typename... Ts> void pack(Stream& s, const std::variant<Ts...>& v);
template <typename Stream, typename... Ts> void unpack(Stream& s, std::variant<Ts...>& v);
template <typename Stream> void pack(Stream& s, const boost::dynamic_bitset<uint8_t>& value);
template <typename Stream> void unpack(Stream& s, boost::dynamic_bitset<uint8_t>& value);

// ======================= fixed-width values =======================

template <typename Stream, typename T>
   requires detail::is_fixed_v<T>
inline void pack(Stream& s, const T& v) {
   detail::write_bytes(s, reinterpret_cast<const char*>(&v), sizeof(T));
}

template <typename Stream, typename T>
   requires detail::is_fixed_v<T>
inline void unpack(Stream& s, T& v) {
   try {
      detail::read_bytes(s, reinterpret_cast<char*>(&v), sizeof(T));
   } catch (...) {
      detail::rethrow_unpack_error(detail::builtin_type_name<T>(), __LINE__);
   }
}

template <typename Stream>
inline void pack(Stream& s, const bool& v) {
   const char b = v ? 1 : 0;
   detail::write_bytes(s, &b, 1);
}

template <typename Stream>
inline void unpack(Stream& s, bool& v) {
   uint8_t b;
   raw::unpack(s, b);
   if ((b & ~1) != 0) detail::throw_assert("(b & ~1) == 0", "unpack", __LINE__);
   v = (b != 0);
}

// ======================= LEB128 integers =======================

template <typename Stream>
inline void pack(Stream& s, const jx::unsigned_int& v) {
   detail::pack_varuint32(s, v.value);
}
template <typename Stream>
inline void unpack(Stream& s, jx::unsigned_int& v) {
   v.value = detail::unpack_varuint32(s);
}

template <typename Stream>
inline void pack(Stream& s, const jx::signed_int& v) {
   detail::pack_varuint32(s, jx::detail::zigzag_encode(v.value));
}
template <typename Stream>
inline void unpack(Stream& s, jx::signed_int& v) {
   v.value = detail::unpack_varint32(s);
}

// ======================= software floating point =======================

template <typename Stream>
inline void pack(Stream& s, const float64_t& v) {
   detail::write_bytes(s, reinterpret_cast<const char*>(&v.v), 8);
}
template <typename Stream>
inline void unpack(Stream& s, float64_t& v) {
   try {
      double d = 0;
      raw::unpack(s, d);
      std::memcpy(&v.v, &d, 8);
   } catch (...) {
      detail::rethrow_unpack_error("St7variantIJ9float64_tEE", __LINE__);
   }
}

template <typename Stream>
inline void pack(Stream& s, const float128_t& v) {
   detail::write_bytes(s, reinterpret_cast<const char*>(v.v), 16);
}
template <typename Stream>
inline void unpack(Stream& s, float128_t& v) {
   try {
      unsigned __int128 u = 0;
      raw::unpack(s, u);
      std::memcpy(v.v, &u, 16);
   } catch (...) {
      detail::rethrow_unpack_error("St7variantIJ10float128_tEE", __LINE__);
   }
}

// ======================= times =======================
// Written against the time types' count accessors; the types themselves live in
// <jx/time.hpp>, which callers that pack times include.

template <typename Stream, typename T>
   requires std::is_same_v<T, jx::time_point>
inline void pack(Stream& s, const T& t) {
   const int64_t us = t.time_since_epoch().count();
   raw::pack(s, us);
}
template <typename Stream, typename T>
   requires std::is_same_v<T, jx::time_point>
inline void unpack(Stream& s, T& t) {
   try {
      int64_t us = 0;
      detail::read_bytes(s, reinterpret_cast<char*>(&us), 8);
      t = T(typename std::remove_cvref_t<decltype(t.time_since_epoch())>(us));
   } catch (...) {
      detail::rethrow_unpack_plain(__LINE__);
   }
}

template <typename Stream, typename T>
   requires std::is_same_v<T, jx::time_point_sec>
inline void pack(Stream& s, const T& t) {
   const uint32_t sec = t.sec_since_epoch();
   raw::pack(s, sec);
}
template <typename Stream, typename T>
   requires std::is_same_v<T, jx::time_point_sec>
inline void unpack(Stream& s, T& t) {
   try {
      uint32_t sec = 0;
      detail::read_bytes(s, reinterpret_cast<char*>(&sec), 4);
      t = T(sec);
   } catch (...) {
      detail::rethrow_unpack_plain(__LINE__);
   }
}

template <typename Stream, typename T>
   requires std::is_same_v<T, jx::microseconds>
inline void pack(Stream& s, const T& d) {
   const int64_t us = d.count();
   raw::pack(s, us);
}
template <typename Stream, typename T>
   requires std::is_same_v<T, jx::microseconds>
inline void unpack(Stream& s, T& d) {
   int64_t us = 0;
   raw::unpack(s, us);
   d = T(us);
}

// ======================= 128-bit integer class =======================
// Sixteen bytes, low 64 bits first, as an unsigned __int128; <jx/uint128.hpp> defines the type.

template <typename Stream, typename T>
   requires std::is_same_v<T, jx::uint128>
inline void pack(Stream& s, const T& v) {
   const uint64_t words[2] = {v.low_bits(), v.high_bits()};
   detail::write_bytes(s, reinterpret_cast<const char*>(words), 16);
}
template <typename Stream, typename T>
   requires std::is_same_v<T, jx::uint128>
inline void unpack(Stream& s, T& v) {
   unsigned __int128 u = 0;
   raw::unpack(s, u);
   v = T(u);
}

// ======================= strings and byte vectors =======================

template <typename Stream>
inline void pack(Stream& s, const std::string& v) {
   if (!(v.size() <= MAX_SIZE_OF_BYTE_ARRAYS)) detail::throw_assert("v.size() <= MAX_SIZE_OF_BYTE_ARRAYS", "pack", __LINE__);
   detail::pack_varuint32(s, static_cast<uint32_t>(v.size()));
   if (!v.empty()) detail::write_bytes(s, v.data(), v.size());
}

/// Every byte is kept, NUL included; the text is not checked. A failed read leaves v as it was.
template <typename Stream>
inline void unpack(Stream& s, std::string& v) {
   const jx::unsigned_int size(detail::unpack_varuint32(s));
   if (!(size.value <= MAX_SIZE_OF_BYTE_ARRAYS)) detail::throw_assert("size.value <= MAX_SIZE_OF_BYTE_ARRAYS", "unpack", __LINE__);
   if (size.value == 0) {
      v.clear();
      return;
   }
   std::string tmp;
   detail::read_body(s, tmp, size.value);
   v = std::move(tmp);
}

template <typename Stream>
inline void pack(Stream& s, const std::vector<char>& value) {
   if (!(value.size() <= MAX_SIZE_OF_BYTE_ARRAYS)) detail::throw_assert("value.size() <= MAX_SIZE_OF_BYTE_ARRAYS", "pack", __LINE__);
   detail::pack_varuint32(s, static_cast<uint32_t>(value.size()));
   if (!value.empty()) detail::write_bytes(s, value.data(), value.size());
}

template <typename Stream>
inline void unpack(Stream& s, std::vector<char>& value) {
   const jx::unsigned_int size(detail::unpack_varuint32(s));
   if (!(size.value <= MAX_SIZE_OF_BYTE_ARRAYS)) detail::throw_assert("size.value <= MAX_SIZE_OF_BYTE_ARRAYS", "unpack", __LINE__);
   if (size.value == 0) {
      value.clear();
      return;
   }
   detail::read_body(s, value, size.value);
}

// ======================= element containers =======================

template <typename Stream, typename T>
inline void pack(Stream& s, const std::vector<T>& value) {
   if (!(value.size() <= MAX_NUM_ARRAY_ELEMENTS)) detail::throw_assert("value.size() <= MAX_NUM_ARRAY_ELEMENTS", "pack", __LINE__);
   detail::pack_varuint32(s, static_cast<uint32_t>(value.size()));
   for (const auto& e : value) raw::pack(s, e);
}

/// Elements are added as they arrive; on success the vector holds exactly `count` of them.
template <typename Stream, typename T>
inline void unpack(Stream& s, std::vector<T>& value) {
   const jx::unsigned_int size(detail::unpack_varuint32(s));
   if (!(size.value <= MAX_NUM_ARRAY_ELEMENTS)) detail::throw_assert("size.value <= MAX_NUM_ARRAY_ELEMENTS", "unpack", __LINE__);
   value.clear();
   value.reserve(detail::reserve_for(s, size.value));
   for (uint32_t i = 0; i < size.value; ++i) {
      value.emplace_back();
      raw::unpack(s, value.back());
   }
}

template <typename Stream, typename T>
inline void pack(Stream& s, const std::deque<T>& value) {
   if (!(value.size() <= MAX_NUM_ARRAY_ELEMENTS)) detail::throw_assert("value.size() <= MAX_NUM_ARRAY_ELEMENTS", "pack", __LINE__);
   detail::pack_varuint32(s, static_cast<uint32_t>(value.size()));
   for (const auto& e : value) raw::pack(s, e);
}

template <typename Stream, typename T>
inline void unpack(Stream& s, std::deque<T>& value) {
   const jx::unsigned_int size(detail::unpack_varuint32(s));
   if (!(size.value <= MAX_NUM_ARRAY_ELEMENTS)) detail::throw_assert("size.value <= MAX_NUM_ARRAY_ELEMENTS", "unpack", __LINE__);
   value.clear();
   for (uint32_t i = 0; i < size.value; ++i) {
      value.emplace_back();
      raw::unpack(s, value.back());
   }
}

template <typename Stream, typename T, typename C, typename A>
inline void pack(Stream& s, const std::set<T, C, A>& value) {
   if (!(value.size() <= MAX_NUM_ARRAY_ELEMENTS)) detail::throw_assert("value.size() <= MAX_NUM_ARRAY_ELEMENTS", "pack", __LINE__);
   detail::pack_varuint32(s, static_cast<uint32_t>(value.size()));
   for (const auto& e : value) raw::pack(s, e);
}

/// Repeated elements are dropped without notice, but all `count` are consumed.
template <typename Stream, typename T, typename C, typename A>
inline void unpack(Stream& s, std::set<T, C, A>& value) {
   const jx::unsigned_int size(detail::unpack_varuint32(s));
   if (!(size.value <= MAX_NUM_ARRAY_ELEMENTS)) detail::throw_assert("size.value <= MAX_NUM_ARRAY_ELEMENTS", "unpack", __LINE__);
   value.clear();
   for (uint32_t i = 0; i < size.value; ++i) {
      T e{};
      raw::unpack(s, e);
      value.insert(value.end(), std::move(e));
   }
}

template <typename Stream, typename K, typename V, typename C, typename A>
inline void pack(Stream& s, const std::map<K, V, C, A>& value) {
   if (!(value.size() <= MAX_NUM_ARRAY_ELEMENTS)) detail::throw_assert("value.size() <= MAX_NUM_ARRAY_ELEMENTS", "pack", __LINE__);
   detail::pack_varuint32(s, static_cast<uint32_t>(value.size()));
   for (const auto& e : value) {
      raw::pack(s, e.first);
      raw::pack(s, e.second);
   }
}

template <typename Stream, typename K, typename V, typename C, typename A>
inline void unpack(Stream& s, std::map<K, V, C, A>& value) {
   const jx::unsigned_int size(detail::unpack_varuint32(s));
   if (!(size.value <= MAX_NUM_ARRAY_ELEMENTS)) detail::throw_assert("size.value <= MAX_NUM_ARRAY_ELEMENTS", "unpack", __LINE__);
   value.clear();
   for (uint32_t i = 0; i < size.value; ++i) {
      std::pair<K, V> e{};
      raw::unpack(s, e.first);
      raw::unpack(s, e.second);
      value.insert(value.end(), std::move(e));
   }
}

/// Flat containers have the packed form of their node-based namesakes. Elements are
/// gathered first and sorted once, so input in hostile order costs O(n log n), not O(n^2).
template <typename Stream, typename T, typename C, typename A>
inline void pack(Stream& s, const boost::container::flat_set<T, C, A>& value) {
   if (!(value.size() <= MAX_NUM_ARRAY_ELEMENTS)) detail::throw_assert("value.size() <= MAX_NUM_ARRAY_ELEMENTS", "pack_set", __LINE__);
   detail::pack_varuint32(s, static_cast<uint32_t>(value.size()));
   for (const auto& e : value) raw::pack(s, e);
}

template <typename Stream, typename T, typename C, typename A>
inline void unpack(Stream& s, boost::container::flat_set<T, C, A>& value) {
   const jx::unsigned_int size(detail::unpack_varuint32(s));
   if (!(size.value <= MAX_NUM_ARRAY_ELEMENTS)) detail::throw_assert("size.value <= MAX_NUM_ARRAY_ELEMENTS", "unpack_flat_set", __LINE__);
   value.clear();
   typename boost::container::flat_set<T, C, A>::sequence_type seq;
   seq.reserve(detail::reserve_for(s, size.value));
   for (uint32_t i = 0; i < size.value; ++i) {
      seq.emplace_back();
      raw::unpack(s, seq.back());
   }
   const auto less = value.value_comp();
   std::stable_sort(seq.begin(), seq.end(), less);
   seq.erase(std::unique(seq.begin(), seq.end(), [&](const T& a, const T& b) { return !less(a, b) && !less(b, a); }),
             seq.end());
   value.adopt_sequence(boost::container::ordered_unique_range, std::move(seq));
}

template <typename Stream, typename K, typename V, typename C, typename A>
inline void pack(Stream& s, const boost::container::flat_map<K, V, C, A>& value) {
   if (!(value.size() <= MAX_NUM_ARRAY_ELEMENTS)) detail::throw_assert("value.size() <= MAX_NUM_ARRAY_ELEMENTS", "pack_map", __LINE__);
   detail::pack_varuint32(s, static_cast<uint32_t>(value.size()));
   for (const auto& e : value) {
      raw::pack(s, e.first);
      raw::pack(s, e.second);
   }
}

/// A repeated key keeps its first value, as inserting into a map would.
template <typename Stream, typename K, typename V, typename C, typename A>
inline void unpack(Stream& s, boost::container::flat_map<K, V, C, A>& value) {
   const jx::unsigned_int size(detail::unpack_varuint32(s));
   if (!(size.value <= MAX_NUM_ARRAY_ELEMENTS)) detail::throw_assert("size.value <= MAX_NUM_ARRAY_ELEMENTS", "unpack_flat_map", __LINE__);
   value.clear();
   typename boost::container::flat_map<K, V, C, A>::sequence_type seq;
   seq.reserve(detail::reserve_for(s, size.value));
   for (uint32_t i = 0; i < size.value; ++i) {
      seq.emplace_back();
      raw::unpack(s, seq.back().first);
      raw::unpack(s, seq.back().second);
   }
   const auto less = value.key_comp();
   const auto by_key = [&](const auto& a, const auto& b) { return less(a.first, b.first); };
   std::stable_sort(seq.begin(), seq.end(), by_key);
   seq.erase(std::unique(seq.begin(), seq.end(),
                         [&](const auto& a, const auto& b) { return !less(a.first, b.first) && !less(b.first, a.first); }),
             seq.end());
   value.adopt_sequence(boost::container::ordered_unique_range, std::move(seq));
}

/// A fixed-size array has no count: its N elements follow one another.
template <typename Stream, typename T, size_t N>
inline void pack(Stream& s, const std::array<T, N>& value) {
   if constexpr (sizeof(T) == 1 && detail::is_fixed_v<T>) {
      if constexpr (N != 0) detail::write_bytes(s, reinterpret_cast<const char*>(value.data()), N);
   } else {
      for (const auto& e : value) raw::pack(s, e);
   }
}
template <typename Stream, typename T, size_t N>
inline void unpack(Stream& s, std::array<T, N>& value) {
   if constexpr (sizeof(T) == 1 && detail::is_fixed_v<T>) {
      if constexpr (N != 0) detail::read_bytes(s, reinterpret_cast<char*>(value.data()), N);
   } else {
      for (auto& e : value) raw::unpack(s, e);
   }
}

template <typename Stream, typename A, typename B>
inline void pack(Stream& s, const std::pair<A, B>& v) {
   raw::pack(s, v.first);
   raw::pack(s, v.second);
}
template <typename Stream, typename A, typename B>
inline void unpack(Stream& s, std::pair<A, B>& v) {
   raw::unpack(s, v.first);
   raw::unpack(s, v.second);
}

// ======================= optional values =======================

template <typename Stream, typename T>
inline void pack(Stream& s, const std::optional<T>& v) {
   const char b = v.has_value() ? 1 : 0;
   detail::write_bytes(s, &b, 1);
   if (v) raw::pack(s, *v);
}

/// Presence byte 0 empties the optional, 1 gives it a value-initialised T and reads it;
/// any other byte fails "(b & ~1) == 0" and leaves the optional unchanged.
template <typename Stream, typename T>
inline void unpack(Stream& s, std::optional<T>& v) {
   try {
      uint8_t b;
      raw::unpack(s, b);
      if ((b & ~1) != 0) detail::throw_assert("(b & ~1) == 0", "unpack", __LINE__);
      if (b) {
         v.emplace();
         raw::unpack(s, *v);
      } else {
         v.reset();
      }
   } catch (...) {
      detail::rethrow_unpack_optional(detail::type_name<T>(), __LINE__);
   }
}

// ======================= tagged unions =======================

template <typename Stream, typename... Ts>
inline void pack(Stream& s, const std::variant<Ts...>& v) {
   detail::pack_varuint32(s, static_cast<uint32_t>(v.index()));
   std::visit([&s](const auto& alt) { raw::pack(s, alt); }, v);
}

template <typename Stream, typename... Ts>
inline void unpack(Stream& s, std::variant<Ts...>& v) {
   const uint32_t index = detail::unpack_varuint32(s);
   if (index >= sizeof...(Ts)) detail::throw_variant_index(index, sizeof...(Ts));
   bool done = false;
   [&]<size_t... I>(std::index_sequence<I...>) {
      ((I == index ? (v.template emplace<I>(), raw::unpack(s, std::get<I>(v)), done = true) : false), ...);
   }(std::index_sequence_for<Ts...>{});
   (void)done;
}

// ======================= bit sets =======================

/// N bits as LEB128 N, then ceil(N/8) blocks, block 0 first.
template <typename Stream>
inline void pack(Stream& s, const boost::dynamic_bitset<uint8_t>& value) {
   const size_t num_blocks = value.num_blocks();
   if (!(num_blocks <= MAX_NUM_ARRAY_ELEMENTS)) detail::throw_assert("num_blocks <= MAX_NUM_ARRAY_ELEMENTS", "pack", __LINE__);
   detail::pack_varuint32(s, static_cast<uint32_t>(value.size()));
   std::vector<uint8_t> blocks(num_blocks);
   boost::to_block_range(value, blocks.begin());
   for (const uint8_t b : blocks) detail::write_bytes(s, reinterpret_cast<const char*>(&b), 1);
}

/// Bits of the last block at or above N are cleared whatever the stream held; the target
/// changes only after every block was read.
template <typename Stream>
inline void unpack(Stream& s, boost::dynamic_bitset<uint8_t>& value) {
   const uint32_t bits = detail::unpack_varuint32(s);
   const uint64_t num_blocks = (static_cast<uint64_t>(bits) + 7) / 8;
   if (!(num_blocks <= MAX_NUM_ARRAY_ELEMENTS)) detail::throw_assert("num_blocks <= MAX_NUM_ARRAY_ELEMENTS", "unpack", __LINE__);
   std::vector<uint8_t> blocks;
   blocks.reserve(detail::reserve_for(s, static_cast<uint32_t>(num_blocks)));
   for (uint64_t i = 0; i < num_blocks; ++i) {
      uint8_t b;
      raw::unpack(s, b);
      blocks.push_back(b);
   }
   boost::dynamic_bitset<uint8_t> result(blocks.begin(), blocks.end());
   result.resize(bits);
   value = std::move(result);
}

// ======================= enums, reflected records, customised types =======================

namespace detail {

template <typename Stream, typename T>
struct pack_member_visitor {
   Stream& s;
   const T& obj;
   template <typename Member, typename Class>
   void operator()(const char*, Member Class::*member) const {
      raw::pack(s, obj.*member);
   }
};

/// A failing member adds "Error unpacking field ${field}" on its way out.
template <typename Stream, typename T>
struct unpack_member_visitor {
   Stream& s;
   T& obj;
   template <typename Member, typename Class>
   void operator()(const char* name, Member Class::*member) const {
      try {
         raw::unpack(s, obj.*member);
      } catch (...) {
         rethrow_unpack_field(name, __LINE__);
      }
   }
};

}  // namespace detail

/// Everything else: an enumeration packs as a signed 64-bit integer; a reflected record
/// packs its members in declaration order (bases first); another type through its
/// jx::raw::codec specialisation.
template <typename Stream, typename T>
inline void pack(Stream& s, const T& v) {
   if constexpr (std::is_enum_v<T>) {
      raw::pack(s, static_cast<int64_t>(v));
   } else if constexpr (detail::has_codec<T>::value) {
      codec<T>::pack(s, v);
   } else if constexpr (detail::is_reflected_v<T>) {
      jx::reflector<T>::visit(detail::pack_member_visitor<Stream, T>{s, v});
   } else {
      static_assert(detail::has_codec<T>::value, "no packed form is known for this type");
   }
}

template <typename Stream, typename T>
inline void unpack(Stream& s, T& v) {
   if constexpr (std::is_enum_v<T>) {
      int64_t tmp = 0;
      raw::unpack(s, tmp);
      v = static_cast<T>(tmp);
   } else if constexpr (detail::has_codec<T>::value) {
      codec<T>::unpack(s, v);
   } else if constexpr (detail::is_reflected_v<T>) {
      try {
         jx::reflector<T>::visit(detail::unpack_member_visitor<Stream, T>{s, v});
         jx::call_reflector_init(v);
      } catch (...) {
         detail::rethrow_unpack_error(detail::type_name<T>(), __LINE__);
      }
   } else {
      static_assert(detail::has_codec<T>::value, "no packed form is known for this type");
   }
}

// ======================= whole buffers =======================

template <typename T>
inline size_t pack_size(const T& v) {
   datastream<size_t> ps;
   raw::pack(ps, v);
   return ps.tellp();
}

template <typename T>
inline std::vector<char> pack(const T& v) {
   datastream<size_t> ps;
   raw::pack(ps, v);
   std::vector<char> vec(ps.tellp());
   if (!vec.empty()) {
      datastream<char*> ds(vec.data(), vec.size());
      raw::pack(ds, v);
   }
   return vec;
}

template <typename T>
inline void unpack(const char* d, size_t s, T& v) {
   datastream<const char*> ds(d, s);
   raw::unpack(ds, v);
}

template <typename T>
inline T unpack(const char* d, size_t s) {
   T v{};
   raw::unpack(d, s, v);
   return v;
}

template <typename T>
inline T unpack(const std::vector<char>& s) {
   T v{};
   if (!s.empty()) raw::unpack(s.data(), s.size(), v);
   return v;
}

// ======================= dynamic values =======================

/// Writes the payload of each value it visits (the caller writes the type byte).
/// Defined for the memory writer and the size counter.
template <typename Stream>
class variant_packer;

}  // namespace raw
}  // namespace jx
