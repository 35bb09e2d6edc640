#pragma once
// jx::variant: the dynamically typed value (null, int64, uint64, double, bool, string,
// array, object, blob) and its conversions to and from the built-in types.
//
// The value is 16 bytes: an 8-byte payload, seven zero bytes and the type byte. Strings,
// arrays and blobs are owned and copied deeply; an object value holds a variant_object
// handle whose entry list is shared by its copies. A moved-from value is null.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace jx {

class variant;
class variant_object;
class mutable_variant_object;
struct signed_int;
struct unsigned_int;

/// Raw bytes; the one kind of value that holds binary data. Its text form is Base64.
struct blob {
   std::vector<char> data;

   friend bool operator==(const blob&, const blob&) = default;
};

using variants = std::vector<variant>;

/// Largest byte array (std::vector<char>, std::string) that the packed and dynamic forms accept.
inline constexpr size_t MAX_SIZE_OF_BYTE_ARRAYS = 20 * 1024 * 1024;

namespace detail {

/// True when an unqualified to_variant(value, variant&) call resolves for T.
template <typename T>
concept has_to_variant = requires(const T& t, variant& v) { to_variant(t, v); };

/// The types that the template constructor and assignment of variant convert through
/// to_variant; everything else has a constructor of its own.
template <typename T>
concept int128 = std::is_same_v<T, __int128> || std::is_same_v<T, unsigned __int128>;

template <typename T>
concept converted_by_to_variant =
    (!std::is_arithmetic_v<T> || int128<T>) && !std::is_pointer_v<T> && !std::is_array_v<T> &&
    !std::is_same_v<T, std::nullptr_t> && !std::is_base_of_v<variant, T> &&
    !std::is_same_v<T, std::string> && !std::is_same_v<T, blob> && !std::is_same_v<T, variants> &&
    !std::is_same_v<T, variant_object> && !std::is_same_v<T, mutable_variant_object> &&
    (!std::is_enum_v<T> || has_to_variant<T>);

template <typename T>
concept character = std::is_same_v<std::remove_cv_t<T>, char> || std::is_same_v<std::remove_cv_t<T>, wchar_t>;

struct variant_access;

} // namespace detail

class variant {
 public:
   /// The kind of value; the numbers are stored in the type byte and are stable.
   enum type_id {
      null_type   = 0,
      int64_type  = 1,
      uint64_type = 2,
      double_type = 3,
      bool_type   = 4,
      string_type = 5,
      array_type  = 6,
      object_type = 7,
      blob_type   = 8,
   };

   /// Walks a value: exactly one operation is called, with the payload by reference.
   class visitor {
    public:
      virtual ~visitor();
      virtual void handle() const                              = 0;
      virtual void handle(const int64_t& v) const              = 0;
      virtual void handle(const uint64_t& v) const             = 0;
      virtual void handle(const double& v) const               = 0;
      virtual void handle(const bool& v) const                 = 0;
      virtual void handle(const std::string& v) const          = 0;
      virtual void handle(const variant_object& v) const       = 0;
      virtual void handle(const std::vector<variant>& v) const = 0;
      virtual void handle(const blob& v) const                 = 0;
   };

   variant();
   variant(std::nullptr_t);

   variant(uint8_t val);
   variant(int8_t val);
   variant(uint16_t val);
   variant(int16_t val);
   variant(uint32_t val);
   variant(int32_t val);
   variant(uint64_t val);
   variant(int64_t val);
   // int64_t and uint64_t are long and unsigned long here; the long long types are distinct.
   variant(long long val);
   variant(unsigned long long val);
   variant(float val);
   variant(double val);
   variant(bool val);

   /// Copies the C string up to its NUL; a null pointer throws std::logic_error.
   variant(const char* str);
   variant(char* str);
   /// One byte per wide character: its low 8 bits (no UTF-8 encoding).
   variant(const wchar_t* str);
   variant(wchar_t* str);

   variant(std::string val);
   variant(blob val);
   variant(variant_object obj);
   variant(mutable_variant_object obj);
   variant(variants arr);

   /// Any other pointer would silently become a bool.
   template <typename T>
      requires(!detail::character<T>)
   variant(T*) = delete;

   /// Records, enums, containers and the types of other modules, through to_variant.
   template <typename T>
      requires detail::converted_by_to_variant<T>
   explicit variant(const T& val) {
      std::memset(_data, 0, sizeof(_data));
      to_variant(val, *this);
   }

   variant(const variant& v);
   // Inline: trees of values are built, moved and destroyed element by element, and most
   // elements own no heap payload.
   variant(variant&& v) noexcept {
      std::memcpy(_data, v._data, sizeof(_data));
      v.set_type(null_type);
   }
   ~variant() {
      const auto t = raw_type();
      if (t >= string_type && t <= blob_type)
         clear();
   }

   variant& operator=(variant&& v) noexcept;
   variant& operator=(const variant& v);

   /// Becomes variant(T): by T's constructor or, for other types, by to_variant.
   template <typename T>
      requires(!std::is_same_v<std::remove_cvref_t<T>, variant>)
   variant& operator=(T&& v) {
      return *this = variant(std::forward<T>(v));
   }

   /// Releases the payload; the value becomes null.
   void clear();

   // Type queries are inline: writers and visitors ask them once per value.
   type_id get_type() const { return static_cast<type_id>(raw_type()); }

   bool is_null() const { return raw_type() == null_type; }
   bool is_int64() const { return raw_type() == int64_type; }
   bool is_uint64() const { return raw_type() == uint64_type; }
   bool is_double() const { return raw_type() == double_type; }
   bool is_bool() const { return raw_type() == bool_type; }
   bool is_string() const { return raw_type() == string_type; }
   bool is_array() const { return raw_type() == array_type; }
   bool is_object() const { return raw_type() == object_type; }
   bool is_blob() const { return raw_type() == blob_type; }
   /// int64, uint64 and bool.
   bool is_integer() const {
      const auto t = raw_type();
      return t == int64_type || t == uint64_type || t == bool_type;
   }
   /// int64, uint64, double and bool.
   bool is_numeric() const {
      const auto t = raw_type();
      return t == int64_type || t == uint64_type || t == double_type || t == bool_type;
   }

   // Conversions across types; each throws jx::bad_cast_exception where none makes sense.
   int64_t     as_int64() const;
   uint64_t    as_uint64() const;
   double      as_double() const;
   bool        as_bool() const;
   std::string as_string() const;
   blob        as_blob() const;

   // Typed access without conversion; another type throws jx::bad_cast_exception.
   variants&             get_array();
   const variants&       get_array() const;
   blob&                 get_blob();
   const blob&           get_blob() const;
   variant_object&       get_object();
   const variant_object& get_object() const;
   const std::string&    get_string() const;

   /// The value of the first entry with the key; a missing key throws.
   const variant& operator[](const char* key) const;
   /// The array element; the position is not checked (keep it below size()).
   const variant& operator[](size_t pos) const;
   /// Other integer positions (a literal 0 would otherwise be ambiguous with a null key).
   template <typename I>
      requires(std::is_integral_v<I> && !std::is_same_v<I, size_t> && !std::is_same_v<I, bool>)
   const variant& operator[](I pos) const {
      return (*this)[static_cast<size_t>(pos)];
   }
   /// Number of elements of an array value.
   size_t size() const;

   void visit(const visitor& v) const;

   /// Approximate memory held by the value, in bytes.
   size_t estimated_size() const;

 private:
   friend void set_variant_type(variant* v, type_id t);
   friend struct detail::variant_access;

   void init();
   void set_type(type_id t) { _data[15] = static_cast<unsigned char>(t); }
   unsigned char raw_type() const { return _data[15]; }

   template <typename P>
   P* payload_ptr() const {
      P* p;
      std::memcpy(&p, _data, sizeof(p));
      return p;
   }
   template <typename P>
   void set_payload_ptr(P* p) {
      std::memcpy(_data, &p, sizeof(p));
   }
   template <typename N>
   N payload() const {
      N n;
      std::memcpy(&n, _data, sizeof(n));
      return n;
   }
   template <typename N>
   void set_payload(N n) {
      std::memcpy(_data, &n, sizeof(n));
   }

   alignas(8) unsigned char _data[16];
};

namespace detail {
/// Unchecked payload access for the library's own walks over large values (the JSON writer),
/// which dispatch on get_type() once and then need the payload without a second check.
/// The caller guarantees the type.
struct variant_access {
   static int64_t            int64(const variant& v) { return v.payload<int64_t>(); }
   static uint64_t           uint64(const variant& v) { return v.payload<uint64_t>(); }
   static bool               boolean(const variant& v) { return v._data[0] != 0; }
   static const std::string& string(const variant& v) { return *v.payload_ptr<const std::string>(); }
   static const variants&    array(const variant& v) { return *v.payload_ptr<const variants>(); }
   static const variant_object& object(const variant& v) { return *v.payload_ptr<const variant_object>(); }
   /// The heap block of a string, array, object or blob (for prefetching).
   static const void* block(const variant& v) { return v.payload_ptr<const void>(); }
};
} // namespace detail

/// Writes the type byte alone; for code that has already placed a payload of that type.
void set_variant_type(variant* v, variant::type_id t);

/// The name used in messages: "null_type" ... "blob_type", or the decimal number above 8.
std::string variant_type_name(variant::type_id t);

// ---- to_variant of the built-in types ----
void to_variant(const signed char& val, variant& v);
void to_variant(const short& val, variant& v);
void to_variant(const int& val, variant& v);
void to_variant(const long& val, variant& v);
void to_variant(const long long& val, variant& v);
void to_variant(const unsigned char& val, variant& v);
void to_variant(const unsigned short& val, variant& v);
void to_variant(const unsigned int& val, variant& v);
void to_variant(const unsigned long& val, variant& v);
void to_variant(const unsigned long long& val, variant& v);
void to_variant(const bool& val, variant& v);
void to_variant(const float& val, variant& v);
void to_variant(const double& val, variant& v);
void to_variant(const std::string& val, variant& v);
/// A string (without this, a C string would take the bool overload).
void to_variant(const char* val, variant& v);
void to_variant(const signed_int& val, variant& v);
void to_variant(const unsigned_int& val, variant& v);
/// Lower-case hex text; more than MAX_SIZE_OF_BYTE_ARRAYS bytes fails the assertion.
void to_variant(const std::vector<char>& val, variant& v);
/// Base64 text (standard alphabet, padded).
void to_variant(const blob& val, variant& v);
/// Array value holding copies of the elements.
void to_variant(const variants& val, variant& v);
/// Decimal text, also for values that would fit 64 bits.
void to_variant(const __int128& val, variant& v);
void to_variant(const unsigned __int128& val, variant& v);

// ---- from_variant into the built-in types ----
// Integers keep the low bits of as_int64() / as_uint64(); no range check.
void from_variant(const variant& in, variant& out);
void from_variant(const variant& in, signed char& out);
void from_variant(const variant& in, short& out);
void from_variant(const variant& in, int& out);
void from_variant(const variant& in, long& out);
void from_variant(const variant& in, long long& out);
void from_variant(const variant& in, unsigned char& out);
void from_variant(const variant& in, unsigned short& out);
void from_variant(const variant& in, unsigned int& out);
void from_variant(const variant& in, unsigned long& out);
void from_variant(const variant& in, unsigned long long& out);
void from_variant(const variant& in, bool& out);
void from_variant(const variant& in, float& out);
void from_variant(const variant& in, double& out);
void from_variant(const variant& in, std::string& out);
void from_variant(const variant& in, signed_int& out);
void from_variant(const variant& in, unsigned_int& out);
/// Hex text (either case, even length) decoded.
void from_variant(const variant& in, std::vector<char>& out);
/// Base64 text decoded; no fallback on bad text.
void from_variant(const variant& in, blob& out);
void from_variant(const variant& in, variants& out);
/// int64 or decimal/octal/hex text; other types throw jx::bad_cast_exception.
void from_variant(const variant& in, __int128& out);
/// uint64 or decimal/octal/hex text; other types throw jx::bad_cast_exception.
void from_variant(const variant& in, unsigned __int128& out);

namespace detail {
/// Boost.Multiprecision fixed-width unsigned integers of 8 to 64 bits (cpp_int_backend,
/// unsigned magnitude, unchecked), recognised by their traits so that this header does not
/// need the Boost.Multiprecision headers.
template <typename T>
concept small_multiprecision_unsigned =
    requires { typename T::backend_type; } && std::numeric_limits<T>::is_specialized &&
    std::numeric_limits<T>::is_integer && std::numeric_limits<T>::is_bounded && !std::numeric_limits<T>::is_signed &&
    (std::numeric_limits<T>::digits == 8 || std::numeric_limits<T>::digits == 16 ||
     std::numeric_limits<T>::digits == 32 || std::numeric_limits<T>::digits == 64);
} // namespace detail

template <detail::small_multiprecision_unsigned T>
void to_variant(const T& val, variant& v) {
   v = variant(static_cast<uint64_t>(val));
}

template <detail::small_multiprecision_unsigned T>
void from_variant(const variant& in, T& out) {
   constexpr int bits = std::numeric_limits<T>::digits;
   uint64_t      u    = in.as_uint64();
   if constexpr (bits < 64)
      u &= (uint64_t(1) << bits) - 1;
   out = T(u);
}

// ---- operators: a common type is chosen from the two type tags ----
bool    operator==(const variant& a, const variant& b);
bool    operator!=(const variant& a, const variant& b);
bool    operator<(const variant& a, const variant& b);
bool    operator>(const variant& a, const variant& b);
bool    operator<=(const variant& a, const variant& b);
bool    operator!(const variant& a);
variant operator+(const variant& a, const variant& b);
variant operator-(const variant& a, const variant& b);
variant operator*(const variant& a, const variant& b);
variant operator/(const variant& a, const variant& b);

} // namespace jx

#include <jx/variant_object.hpp>
