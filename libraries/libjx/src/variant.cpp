/*
 * Implements a tagged value that keeps numbers and bools in its own bytes and reaches strings,
 * arrays, objects and blobs through an owned pointer to a payload block. Constructors zero the
 * storage, write the payload and then set the type; copying, clearing, converting and visiting all
 * switch on that type. The to_variant and from_variant overloads map C++ types onto these
 * constructors and conversions, with 128-bit integers travelling as text or, when read, from a
 * 64-bit value. Binary operators pick one common type from the two operands, convert both to it
 * and compute there.
 */
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <jx/crypto/base64.hpp>
#include <jx/crypto/hex.hpp>
#include <jx/exception/exception.hpp>
#include <jx/io/varint.hpp>
#include <jx/string.hpp>

#include "payload_blocks.hpp"

#include <boost/throw_exception.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace jx {

namespace {

// Indexed by the numeric type id, so the order here has to match the enumeration.
constexpr const char* type_names[] = {"null_type",   "int64_type", "uint64_type", "double_type", "bool_type",
                                      "string_type", "array_type", "object_type", "blob_type"};

/// A cast error at level error naming the operation and the value's type.
[[noreturn]] void throw_cast_error(const char* method, uint64_t line, const char* format, variant::type_id t) {
   throw bad_cast_exception(log_message(log_context(log_level::error, __FILE__, line, method), format,
                                        mutable_variant_object()("type", variant_type_name(t))));
}

// Expands inside a member function: get_type() refers to the current value, and __func__ and
// __LINE__ to the place of the failed cast.
#define JX_THROW_CAST_ERROR(FORMAT) throw_cast_error(__func__, __LINE__, FORMAT, get_type())

const std::string& null_pointer_message() {
   static const std::string text = "basic_string::_M_construct null not valid";
   return text;
}

// 2^63 and 2^64 as doubles, the bounds of the exact integer conversions.
constexpr double two_pow_63 = 9223372036854775808.0;
// Both powers are exact as doubles, whereas 2^63 - 1 would round up to 2^63. The range tests
// therefore use a strict "less than" against the power itself.
constexpr double two_pow_64 = 18446744073709551616.0;

[[noreturn]] void throw_double_out_of_range(double d, const char* target) {
   JX_THROW_EXCEPTION(out_of_range_exception, "Cannot convert double ${value} to ${target}: out of range",
                      ("value", d)("target", target));
}

} // namespace

variant::visitor::~visitor() = default;

std::string variant_type_name(variant::type_id t) {
   const auto n = static_cast<unsigned>(t);
   // An id past the table comes back as its number, so error messages can still be built for an
   // unknown type: 12 gives "12".
   if (n < std::size(type_names))
      return type_names[n];
   return std::to_string(n);
}

// Changes the tag alone and neither frees nor converts the payload. The bytes must already suit
// the new type, because clear() will later interpret them by it.
void set_variant_type(variant* v, variant::type_id t) { v->set_type(t); }

// ---- construction and lifetime ----

void variant::init() { std::memset(_data, 0, sizeof(_data)); }

// Zeroed storage already reads as null, so no type needs to be set.
variant::variant() { init(); }
variant::variant(std::nullptr_t) { init(); }

// Unsigned sources of each width end up as uint64_type, so the stored type tells signedness but
// not the original width.
variant::variant(uint8_t val) : variant(static_cast<uint64_t>(val)) {}
variant::variant(uint16_t val) : variant(static_cast<uint64_t>(val)) {}
variant::variant(uint32_t val) : variant(static_cast<uint64_t>(val)) {}
variant::variant(unsigned long long val) : variant(static_cast<uint64_t>(val)) {}
variant::variant(uint64_t val) {
   init();
   set_payload(val);
   set_type(uint64_type);
}

// Signed sources widen to int64_type in the same way, with the sign kept.
variant::variant(int8_t val) : variant(static_cast<int64_t>(val)) {}
variant::variant(int16_t val) : variant(static_cast<int64_t>(val)) {}
variant::variant(int32_t val) : variant(static_cast<int64_t>(val)) {}
variant::variant(long long val) : variant(static_cast<int64_t>(val)) {}
variant::variant(int64_t val) {
   init();
   set_payload(val);
   set_type(int64_type);
}

variant::variant(float val) : variant(static_cast<double>(val)) {}
variant::variant(double val) {
   init();
   set_payload(val);
   set_type(double_type);
}

variant::variant(bool val) {
   init();
   // Stored as one byte that is 0 or 1; readers test it against 0.
   _data[0] = val ? 1 : 0;
   set_type(bool_type);
}

variant::variant(const char* str) {
   init();
   // Checked before a block is taken, so nothing has to be released when this throws.
   if (str == nullptr)
      throw std::logic_error(null_pointer_message());
   set_payload_ptr(payload_blocks::make<std::string>(str));
   set_type(string_type);
}
variant::variant(char* str) : variant(static_cast<const char*>(str)) {}

variant::variant(const wchar_t* str) {
   init();
   if (str == nullptr)
      throw std::logic_error(null_pointer_message());
   auto* s = payload_blocks::make<std::string>();
   // A constructor that throws does not run its own destructor, so the block has to be given back
   // here if push_back fails. Each wide character keeps just its low 8 bits: 0x141 is stored as
   // 0x41, the letter A.
   try {
      for (const wchar_t* p = str; *p != 0; ++p)
         s->push_back(static_cast<char>(static_cast<unsigned char>(static_cast<uint32_t>(*p) & 0xff)));
   } catch (...) {
      payload_blocks::destroy(s);
      throw;
   }
   set_payload_ptr(s);
   set_type(string_type);
}
variant::variant(wchar_t* str) : variant(static_cast<const wchar_t*>(str)) {}

variant::variant(std::string val) {
   init();
   set_payload_ptr(payload_blocks::make<std::string>(std::move(val)));
   set_type(string_type);
}

variant::variant(blob val) {
   init();
   set_payload_ptr(payload_blocks::make<blob>(std::move(val)));
   set_type(blob_type);
}

variant::variant(variant_object obj) {
   init();
   // Takes the list pointer straight over: the parameter dies here, so it needs no new list.
   set_payload_ptr(::new (payload_blocks::take()) variant_object(std::move(obj._key_value)));
   set_type(object_type);
}

variant::variant(mutable_variant_object obj) {
   init();
   // Converted to variant_object on the way in, so an object_type payload has the same class
   // whichever object constructor was used.
   set_payload_ptr(payload_blocks::make<variant_object>(std::move(obj)));
   set_type(object_type);
}

variant::variant(variants arr) {
   init();
   set_payload_ptr(payload_blocks::make<variants>(std::move(arr)));
   set_type(array_type);
}

variant::variant(const variant& v) {
   init();
   // The four pointer kinds get a block of their own, built by the payload's copy constructor.
   // Everything else lies within the storage and is copied bytewise, type byte included. A new
   // type held by pointer needs a case here, or two variants would own and destroy the same block.
   switch (v.raw_type()) {
   case string_type:
      set_payload_ptr(payload_blocks::make<std::string>(*v.payload_ptr<std::string>()));
      set_type(string_type);
      return;
   case array_type:
      set_payload_ptr(payload_blocks::make<variants>(*v.payload_ptr<variants>()));
      set_type(array_type);
      return;
   case object_type:
      set_payload_ptr(payload_blocks::make<variant_object>(*v.payload_ptr<variant_object>()));
      set_type(object_type);
      return;
   case blob_type:
      set_payload_ptr(payload_blocks::make<blob>(*v.payload_ptr<blob>()));
      set_type(blob_type);
      return;
   default:
      std::memcpy(_data, v._data, sizeof(_data));
      return;
   }
}

// The move constructor and the destructor are inline in the header.

variant& variant::operator=(variant&& v) noexcept {
   // Without this test, a self-move would mark the value null and then restore the bytes without
   // having released anything, but only by way of needless steps.
   if (this == &v)
      return *this;
   // Take the source's bytes first: it may live inside our own payload.
   unsigned char taken[sizeof(_data)];
   std::memcpy(taken, v._data, sizeof(_data));
   // Gives up the source's ownership before clear() runs. In an assignment such as v =
   // std::move(v.get_array()[0]), clear() destroys the source itself, and the block just taken
   // would go with it if the source still carried its type.
   v.set_type(null_type);
   clear();
   // Brings in payload and type byte together, so this value owns the block from here on.
   std::memcpy(_data, taken, sizeof(_data));
   return *this;
}

// Builds the copy first, so if copying throws, the old value is still in place.
variant& variant::operator=(const variant& v) {
   if (this == &v)
      return *this;
   // The copy is complete before our old payload (which may hold the source) goes.
   variant copy(v);
   *this = std::move(copy);
   return *this;
}

void variant::clear() {
   switch (raw_type()) {
   case string_type: payload_blocks::destroy(payload_ptr<std::string>()); break;
   case array_type: {
      // Elements are destroyed from last to first, each through its own destructor, which repeats
      // this for nested arrays. The emptied array then returns its block.
      auto* a = payload_ptr<variants>();
      while (!a->empty()) a->pop_back();
      payload_blocks::destroy(a);
      break;
   }
   case object_type: payload_blocks::destroy(payload_ptr<variant_object>()); break;
   case blob_type: payload_blocks::destroy(payload_ptr<blob>()); break;
   default: break;
   }
   // The payload bytes keep the old pointer; it is the null type that prevents a second destroy.
   set_type(null_type);
}

// ---- type queries ----

// get_type() and the is_*() queries are inline in the header.


















// ---- conversions ----

int64_t variant::as_int64() const {
   switch (raw_type()) {
   case null_type: return 0;
   case int64_type: return payload<int64_t>();
   // Values from 2^63 up wrap to negative: 2^64 - 1 reads as -1.
   case uint64_type: return static_cast<int64_t>(payload<uint64_t>());
   case double_type: {
      const double d = payload<double>();
      // NaN fails both comparisons.
      if (!(d >= -two_pow_63 && d < two_pow_63))
         throw_double_out_of_range(d, "int64");
      // Drops the fraction toward zero, so 2.9 gives 2 and -2.9 gives -2. The range test comes
      // first because casting an unrepresentable double to an integer is undefined.
      return static_cast<int64_t>(d);
   }
   case bool_type: return _data[0] != 0 ? 1 : 0;
   case string_type: return to_int64(*payload_ptr<std::string>());
   default: JX_THROW_CAST_ERROR("Invalid cast from ${type} to int64");
   }
}

uint64_t variant::as_uint64() const {
   // The whole switch sits in the try block so that each failure, including one from parsing a
   // string, passes through the rethrow macro with this value attached.
   try {
      switch (raw_type()) {
      case null_type: return 0;
      // Negative integers wrap modulo 2^64: -1 becomes 2^64 - 1.
      case int64_type: return static_cast<uint64_t>(payload<int64_t>());
      case uint64_type: return payload<uint64_t>();
      case double_type: {
         const double d = payload<double>();
         // The upper half of the range is converted by subtracting 2^63 and putting that bit back:
         // 2^63 + 2048 becomes 2048 with bit 63 set. A value such as -1.5 takes the second branch
         // instead, truncates to -1 and wraps to 2^64 - 1.
         if (d >= two_pow_63 && d < two_pow_64)
            return static_cast<uint64_t>(d - two_pow_63) | (uint64_t(1) << 63);
         // Negative values wrap as their int64 truncation does; NaN fails both comparisons.
         if (d >= -two_pow_63 && d < two_pow_63)
            return static_cast<uint64_t>(static_cast<int64_t>(d));
         throw_double_out_of_range(d, "uint64");
      }
      case bool_type: return _data[0] != 0 ? 1 : 0;
      case string_type: return to_uint64(*payload_ptr<std::string>());
      default: JX_THROW_CAST_ERROR("Invalid cast from ${type} to uint64");
      }
   }
   JX_CAPTURE_AND_RETHROW(("*this", *this))
}

double variant::as_double() const {
   switch (raw_type()) {
   case null_type: return 0.0;
   // A double has 53 significant bits, so integers beyond 2^53 in magnitude may round here and in
   // the next case.
   case int64_type: return static_cast<double>(payload<int64_t>());
   case uint64_type: return static_cast<double>(payload<uint64_t>());
   case double_type: return payload<double>();
   case bool_type: return _data[0] != 0 ? 1.0 : 0.0;
   case string_type: return to_double(*payload_ptr<std::string>());
   default: JX_THROW_CAST_ERROR("Invalid cast from ${type} to double");
   }
}

// Numbers are true when nonzero, which includes NaN, and null is false. Strings must match
// exactly: "1" or "True" throws instead of counting as true.
bool variant::as_bool() const {
   switch (raw_type()) {
   case null_type: return false;
   case int64_type: return payload<int64_t>() != 0;
   case uint64_type: return payload<uint64_t>() != 0;
   case double_type: return payload<double>() != 0.0; // NaN is not equal to 0.0
   case bool_type: return _data[0] != 0;
   case string_type: {
      const std::string& s = *payload_ptr<std::string>();
      if (s == "true")
         return true;
      if (s == "false")
         return false;
      JX_THROW_EXCEPTION(bad_cast_exception,
                         "Cannot convert string to bool (only \"true\" or \"false\" can be converted)");
   }
   default: JX_THROW_CAST_ERROR("Invalid cast from ${type} to bool");
   }
}

std::string variant::as_string() const {
   switch (raw_type()) {
   case null_type: return std::string();
   case int64_type: return std::to_string(payload<int64_t>());
   case uint64_type: return std::to_string(payload<uint64_t>());
   // 1.5 becomes "1.50000000000000000". Comparisons against strings see this form, so a double 1
   // does not equal the string "1".
   case double_type: {
      // Fixed notation with 17 fraction digits, independent of the process locale.
      char buf[max_fixed17_length];
      return std::string(buf, write_fixed17(buf, payload<double>()));
   }
   case bool_type: return _data[0] != 0 ? "true" : "false";
   case string_type: return *payload_ptr<std::string>();
   case blob_type: {
      const blob& b = *payload_ptr<blob>();
      // An empty vector's data() may be null, so the encoder is not called for it.
      if (b.data.empty())
         return std::string();
      return base64_encode<std::string>(reinterpret_cast<const unsigned char*>(b.data.data()), b.data.size(), false);
   }
   default: JX_THROW_CAST_ERROR("Invalid cast from ${type} to string");
   }
}

blob variant::as_blob() const {
   switch (raw_type()) {
   case null_type: return blob();
   // The meaning depends on the content: "QUJD" is valid Base64 and yields the three bytes ABC,
   // while text the decoder rejects is returned byte for byte.
   case string_type: {
      const std::string& s = *payload_ptr<std::string>();
      if (s.empty())
         return blob();
      try {
         return blob{detail::decode<std::vector<char>, std::string>(s, false, false)};
      } catch (const std::exception&) {
         // Text that is not Base64 stands for its own bytes.
         return blob{std::vector<char>(s.begin(), s.end())};
      }
   }
   case blob_type: return *payload_ptr<blob>();
   case array_type:
   case object_type: JX_THROW_CAST_ERROR("Invalid cast from ${type} to Blob");
   // Numbers and bools arrive here. The result is the raw storage, so its byte order is that of
   // the machine.
   default: {
      // The storage image: payload, seven zero bytes, type byte.
      blob b;
      b.data.assign(reinterpret_cast<const char*>(_data), reinterpret_cast<const char*>(_data) + sizeof(_data));
      return b;
   }
   }
}

// ---- typed access ----

variants& variant::get_array() {
   // The typed getters convert nothing: a value of another type throws. The reference points into
   // the payload block and ends when this variant is assigned to, cleared or destroyed.
   if (raw_type() != array_type)
      JX_THROW_CAST_ERROR("Invalid cast from ${type} to Array");
   return *payload_ptr<variants>();
}
const variants& variant::get_array() const {
   if (raw_type() != array_type)
      JX_THROW_CAST_ERROR("Invalid cast from ${type} to Array");
   return *payload_ptr<variants>();
}
blob& variant::get_blob() {
   if (raw_type() != blob_type)
      JX_THROW_CAST_ERROR("Invalid cast from ${type} to Blob");
   return *payload_ptr<blob>();
}
const blob& variant::get_blob() const {
   if (raw_type() != blob_type)
      JX_THROW_CAST_ERROR("Invalid cast from ${type} to Blob");
   return *payload_ptr<blob>();
}
variant_object& variant::get_object() {
   if (raw_type() != object_type)
      JX_THROW_CAST_ERROR("Invalid cast from ${type} to Object");
   return *payload_ptr<variant_object>();
}
const variant_object& variant::get_object() const {
   if (raw_type() != object_type)
      JX_THROW_CAST_ERROR("Invalid cast from type '${type}' to Object");
   return *payload_ptr<variant_object>();
}
// Unlike as_string(), accepts string_type alone and returns the stored text without copying it.
const std::string& variant::get_string() const {
   if (raw_type() != string_type)
      JX_THROW_CAST_ERROR("Invalid cast from type '${type}' to string");
   return *payload_ptr<std::string>();
}

const variant& variant::operator[](const char* key) const { return get_object()[key]; }
// The type is checked here, but pos goes straight to the array's own operator[], so it must be
// below size().
const variant& variant::operator[](size_t pos) const { return get_array()[pos]; }
// Counts array elements; a string, object or blob throws instead of reporting a length.
size_t variant::size() const { return get_array().size(); }

void variant::visit(const visitor& v) const {
   // Makes exactly one handle() call, chosen by the type. Strings, arrays, objects and blobs are
   // passed straight from the payload block, with no conversion on the way.
   switch (raw_type()) {
   case null_type: v.handle(); return;
   case int64_type: v.handle(payload<int64_t>()); return;
   case uint64_type: v.handle(payload<uint64_t>()); return;
   case double_type: v.handle(payload<double>()); return;
   case bool_type: {
      const bool b = _data[0] != 0;
      v.handle(b);
      return;
   }
   case string_type: v.handle(*payload_ptr<std::string>()); return;
   case array_type: v.handle(*payload_ptr<variants>()); return;
   case object_type: v.handle(*payload_ptr<variant_object>()); return;
   case blob_type: v.handle(*payload_ptr<blob>()); return;
   default: JX_THROW_EXCEPTION(assert_exception, "Invalid Type / Corrupted Memory");
   }
}

// Adds a fixed overhead per type to the content's size, recursing through arrays. The array [1,
// "abc"] counts 40 for itself, 16 for the number and 48 + 3 for the string, 107 in total.
size_t variant::estimated_size() const {
   switch (raw_type()) {
   case null_type:
   case int64_type:
   case uint64_type:
   case double_type:
   case bool_type: return 16;
   case string_type: return 48 + payload_ptr<std::string>()->size();
   case array_type: {
      size_t total = 40;
      for (const auto& e : *payload_ptr<variants>())
         total += e.estimated_size();
      return total;
   }
   case object_type: return 16 + payload_ptr<variant_object>()->estimated_size();
   case blob_type: return 40 + payload_ptr<blob>()->data.size();
   default: JX_THROW_EXCEPTION(assert_exception, "Invalid Type / Corrupted Memory");
   }
}

// ---- to_variant / from_variant of the built-in types ----

void to_variant(const signed char& val, variant& v) { v = variant(static_cast<int64_t>(val)); }
// The explicit cast to a 64-bit type settles which constructor is chosen, so the result depends on
// signedness and not on the width of the C++ type.
void to_variant(const short& val, variant& v) { v = variant(static_cast<int64_t>(val)); }
void to_variant(const int& val, variant& v) { v = variant(static_cast<int64_t>(val)); }
void to_variant(const long& val, variant& v) { v = variant(static_cast<int64_t>(val)); }
void to_variant(const long long& val, variant& v) { v = variant(static_cast<int64_t>(val)); }
void to_variant(const unsigned char& val, variant& v) { v = variant(static_cast<uint64_t>(val)); }
void to_variant(const unsigned short& val, variant& v) { v = variant(static_cast<uint64_t>(val)); }
void to_variant(const unsigned int& val, variant& v) { v = variant(static_cast<uint64_t>(val)); }
void to_variant(const unsigned long& val, variant& v) { v = variant(static_cast<uint64_t>(val)); }
void to_variant(const unsigned long long& val, variant& v) { v = variant(static_cast<uint64_t>(val)); }
void to_variant(const bool& val, variant& v) { v = variant(val); }
void to_variant(const float& val, variant& v) { v = variant(val); }
void to_variant(const double& val, variant& v) { v = variant(val); }
void to_variant(const std::string& val, variant& v) { v = variant(val); }
// A null pointer raises the constructor's std::logic_error and leaves v as it was.
void to_variant(const char* val, variant& v) { v = variant(val); }
void to_variant(const signed_int& val, variant& v) { v = variant(static_cast<int64_t>(val.value)); }
void to_variant(const unsigned_int& val, variant& v) { v = variant(static_cast<uint64_t>(val.value)); }
void to_variant(const variants& val, variant& v) { v = variant(val); }

void to_variant(const std::vector<char>& var, variant& v) {
   // Byte vectors travel as hex text and blobs as Base64. The bytes 0x01 0x23 become "0123", twice
   // the input's length, which is why the reading side allows double this limit.
   JX_ASSERT(var.size() <= MAX_SIZE_OF_BYTE_ARRAYS);
   if (var.empty())
      v = variant(std::string());
   else
      v = variant(to_hex(var.data(), static_cast<uint32_t>(var.size())));
}

void to_variant(const blob& val, variant& v) {
   // The result is a string, not a blob_type value; constructing a variant from the blob directly
   // keeps blob_type.
   v = variant(base64_encode<std::string>(reinterpret_cast<const unsigned char*>(val.data.data()), val.data.size(),
                                          false));
}

namespace {

// Divides by 10 repeatedly and writes the digits from the buffer's end. The largest value has 39
// digits, so 40 bytes are enough without a terminator.
std::string u128_to_decimal(unsigned __int128 u) {
   if (u == 0)
      return "0";
   char  buf[40];
   char* p = buf + sizeof(buf);
   while (u != 0) {
      *--p = static_cast<char>('0' + static_cast<unsigned>(u % 10));
      u /= 10;
   }
   return std::string(p, buf + sizeof(buf));
}

/// Parses a 128-bit integer's text: optional '-', then "0x" hex, "0" octal or decimal
/// digits; the magnitude wraps modulo 2^128. Sets `negative` when the text began with '-'.
unsigned __int128 parse_u128_magnitude(const std::string& text, bool& negative) {
   // Only the text up to its first NUL counts.
   const char* p = text.c_str();
   // The caller applies the sign: "-0x10" returns 16 with negative set. An empty string, a lone
   // "-" and a bare "0x" all give 0, since no digit follows to be rejected.
   negative      = false;
   if (*p == '-') {
      negative = true;
      ++p;
   }
   unsigned base = 10;
   if (*p == '0') {
      // Reading p[1] stays within the text because p[0] is '0' and the terminating NUL comes after
      // it at the latest.
      if (p[1] == 'x' || p[1] == 'X') {
         base = 16;
         p += 2;
      } else {
         base = 8;
         ++p;
      }
   }
   unsigned __int128 mag = 0;
   for (; *p != 0; ++p) {
      const char c     = *p;
      // 16 is no digit in any of the three bases, so a character matched by none of the tests
      // below is rejected by the digit >= base check.
      unsigned   digit = 16;
      if (c >= '0' && c <= '9')
         digit = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
         digit = static_cast<unsigned>(c - 'a') + 10;
      else if (c >= 'A' && c <= 'F')
         digit = static_cast<unsigned>(c - 'A') + 10;
      // A digit too large for the base fails like any other stray character: "09" is read as octal
      // and throws at the 9.
      if (digit >= base)
         boost::throw_exception(std::runtime_error("Unexpected content found while parsing character string."));
      mag = mag * base + digit;
   }
   return mag;
}

} // namespace

// Always text, even for small values; the matching from_variant accepts that text as well as a
// uint64_type value.
void to_variant(const unsigned __int128& val, variant& v) { v = variant(u128_to_decimal(val)); }

void to_variant(const __int128& val, variant& v) {
   // The magnitude is formed in unsigned arithmetic: -5 becomes 2^128 - 5, and 0 - u gives 5.
   // Negating the minimum, -2^127, as a signed value would overflow, while here it yields 2^127.
   const auto u = static_cast<unsigned __int128>(val);
   if (val < 0)
      v = variant("-" + u128_to_decimal(0 - u)); // the magnitude, minimum value included
   else
      v = variant(u128_to_decimal(u));
}

void from_variant(const variant& in, variant& out) {
   if (&in != &out)
      out = in;
}

// Narrow targets keep the low bits without a range check: 300 read into a signed char gives 44.
void from_variant(const variant& in, signed char& out) { out = static_cast<signed char>(in.as_int64()); }
void from_variant(const variant& in, short& out) { out = static_cast<short>(in.as_int64()); }
void from_variant(const variant& in, int& out) { out = static_cast<int>(in.as_int64()); }
void from_variant(const variant& in, long& out) { out = static_cast<long>(in.as_int64()); }
void from_variant(const variant& in, long long& out) { out = static_cast<long long>(in.as_int64()); }
// Goes through as_uint64(), so a stored -1 wraps to 2^64 - 1 and is then cut to the target's
// width, giving 255 here.
void from_variant(const variant& in, unsigned char& out) { out = static_cast<unsigned char>(in.as_uint64()); }
void from_variant(const variant& in, unsigned short& out) { out = static_cast<unsigned short>(in.as_uint64()); }
void from_variant(const variant& in, unsigned int& out) { out = static_cast<unsigned int>(in.as_uint64()); }
void from_variant(const variant& in, unsigned long& out) { out = static_cast<unsigned long>(in.as_uint64()); }
void from_variant(const variant& in, unsigned long long& out) {
   out = static_cast<unsigned long long>(in.as_uint64());
}
void from_variant(const variant& in, bool& out) { out = in.as_bool(); }
void from_variant(const variant& in, double& out) { out = in.as_double(); }

void from_variant(const variant& in, float& out) {
   const double d = in.as_double();
   // Beyond the largest float plus half its spacing the nearest float is an infinity;
   // the conversion itself is only defined inside that range.
   constexpr double round_to_infinity = 0x1.ffffffp127;
   // The bound itself lies halfway between the largest float and the next step, and round-to-even
   // sends it to infinity, hence >=. So 1e39 gives infinity, while infinities and NaN skip this
   // branch and convert directly.
   if (std::isfinite(d) && std::fabs(d) >= round_to_infinity)
      out = std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(d > 0 ? 1 : -1));
   else
      out = static_cast<float>(d);
}

void from_variant(const variant& in, std::string& out) { out = in.as_string(); }
// Keeps the low 32 bits of the 64-bit conversion.
void from_variant(const variant& in, signed_int& out) { out.value = static_cast<int32_t>(in.as_int64()); }
void from_variant(const variant& in, unsigned_int& out) { out.value = static_cast<uint32_t>(in.as_uint64()); }
// Copies the whole array; a value that is not an array throws, and out stays as it was.
void from_variant(const variant& in, variants& out) { out = in.get_array(); }

void from_variant(const variant& in, std::vector<char>& out) {
   // Demands string_type, so a number is not taken for its decimal text.
   const std::string& str = in.get_string();
   JX_ASSERT(str.size() <= 2*MAX_SIZE_OF_BYTE_ARRAYS);
   JX_ASSERT(str.size() % 2 == 0, "the length of hex string should be even number");
   // Two hex digits make one byte: "0123" resizes out to 2. This happens before decoding, so out
   // has already changed if from_hex throws.
   out.resize(str.size() / 2);
   if (!out.empty())
      from_hex(str, out.data(), out.size());
}

void from_variant(const variant& in, blob& out) {
   // Undoes the Base64 form written by to_variant. A blob_type value also works, since as_string()
   // encodes it first. Unlike as_blob(), text the decoder rejects raises an error instead of
   // standing for its own bytes.
   out.data = detail::decode<std::vector<char>, std::string>(in.as_string(), false, false);
}

void from_variant(const variant& in, unsigned __int128& out) {
   // The type must match exactly: an int64_type value throws even when it is positive.
   if (in.is_uint64()) {
      out = in.as_uint64();
   } else if (in.is_string()) {
      bool       negative = false;
      const auto mag      = parse_u128_magnitude(in.get_string(), negative);
      // Negative text wraps modulo 2^128, so "-1" gives 2^128 - 1.
      out                 = negative ? 0 - mag : mag;
   } else {
      JX_THROW_EXCEPTION(bad_cast_exception, "Cannot convert variant of type '${type}' into a uint128_t",
                         ("type", variant_type_name(in.get_type())));
   }
}

void from_variant(const variant& in, __int128& out) {
   // Accepts int64_type or text; a uint64_type value throws even when it would fit.
   if (in.is_int64()) {
      out = in.as_int64();
   } else if (in.is_string()) {
      bool                        negative = false;
      const auto                  mag      = parse_u128_magnitude(in.get_string(), negative);
      constexpr unsigned __int128 limit    = static_cast<unsigned __int128>(1) << 127;
      // Magnitudes of 2^127 and up stick to the nearest end of the range. For
      // "-170141183460469231731687303715884105728" that end, -2^127, is the exact value, and
      // handling it here keeps the negation below from overflowing.
      if (mag >= limit) // saturates
         out = negative ? static_cast<__int128>(limit) : static_cast<__int128>(limit - 1);
      else
         out = negative ? -static_cast<__int128>(mag) : static_cast<__int128>(mag);
   } else {
      JX_THROW_EXCEPTION(bad_cast_exception, "Cannot convert variant of type '${type}' into a int128_t",
                         ("type", variant_type_name(in.get_type())));
   }
}

// ---- operators ----

namespace {

// One operand of type t is enough, so the order in which an operator makes these tests is its
// ranking of types.
bool either(const variant& a, const variant& b, variant::type_id t) { return a.get_type() == t || b.get_type() == t; }

// Wrapping integer arithmetic, done in unsigned so that no signed overflow occurs.
int64_t wrap_add(int64_t a, int64_t b) {
   // The largest int64 plus 1 gives the smallest, -2^63.
   return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wrap_sub(int64_t a, int64_t b) {
   return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
int64_t wrap_mul(int64_t a, int64_t b) {
   return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

/// Element-wise combination; the longer array's extra elements are copied unchanged.
template <typename Op>
variant elementwise(const variant& a, const variant& b, Op op) {
   // Both operands must be arrays, or get_array() throws. With +, [1, 2, 3] and [10] give [11, 2,
   // 3]. The tail is copied whichever side it comes from, so [1] - [5, 7] gives [-4, 7], with the
   // 7 not negated. Nested arrays recurse through op.
   const variants& x = a.get_array();
   const variants& y = b.get_array();
   variants        result;
   result.reserve(std::max(x.size(), y.size()));
   for (size_t i = 0; i < x.size() || i < y.size(); ++i) {
      if (i < x.size() && i < y.size())
         result.push_back(op(x[i], y[i]));
      else if (i < x.size())
         result.push_back(x[i]);
      else
         result.push_back(y[i]);
   }
   return variant(std::move(result));
}

} // namespace

// Converts both sides to the highest-ranked type present: string, double, int64, then uint64. The
// number 1 equals the string "1", null equals 0 and the empty string, and int64 -1 equals uint64
// 2^64 - 1 because the pair is compared as int64.
bool operator==(const variant& a, const variant& b) {
   if (either(a, b, variant::string_type))
      return a.as_string() == b.as_string();
   if (either(a, b, variant::double_type))
      return a.as_double() == b.as_double();
   if (either(a, b, variant::int64_type))
      return a.as_int64() == b.as_int64();
   if (either(a, b, variant::uint64_type))
      return a.as_uint64() == b.as_uint64();
   // An array paired with a null, bool, object or blob throws from get_array() instead of
   // comparing unequal.
   if (either(a, b, variant::array_type)) {
      const variants& x = a.get_array();
      const variants& y = b.get_array();
      if (x.size() != y.size())
         return false;
      for (size_t i = 0; i < x.size(); ++i)
         if (!(x[i] == y[i]))
            return false;
      return true;
   }
   return false;
}

bool operator!=(const variant& a, const variant& b) { return !(a == b); }

// Ranks types as operator== does. A string on either side makes the order textual: "10" < 9 is
// true because '1' sorts before '9'. Two arrays have no order and reach the assertion.
bool operator<(const variant& a, const variant& b) {
   if (either(a, b, variant::string_type))
      return a.as_string() < b.as_string();
   if (either(a, b, variant::double_type))
      return a.as_double() < b.as_double();
   if (either(a, b, variant::int64_type))
      return a.as_int64() < b.as_int64();
   if (either(a, b, variant::uint64_type))
      return a.as_uint64() < b.as_uint64();
   JX_ASSERT(false, "Invalid operation");
   return false;
}

// Compares in its own right instead of negating <=, because with NaN each of these comparisons has
// to be false.
bool operator>(const variant& a, const variant& b) {
   if (either(a, b, variant::string_type))
      return a.as_string() > b.as_string();
   if (either(a, b, variant::double_type))
      return a.as_double() > b.as_double();
   if (either(a, b, variant::int64_type))
      return a.as_int64() > b.as_int64();
   if (either(a, b, variant::uint64_type))
      return a.as_uint64() > b.as_uint64();
   JX_ASSERT(false, "Invalid operation");
   return false;
}

bool operator<=(const variant& a, const variant& b) {
   if (either(a, b, variant::string_type))
      return a.as_string() <= b.as_string();
   if (either(a, b, variant::double_type))
      return a.as_double() <= b.as_double();
   // When signed meets unsigned, int64 wins, so a uint64 from 2^63 up is ordered as a negative
   // number.
   if (either(a, b, variant::int64_type))
      return a.as_int64() <= b.as_int64();
   if (either(a, b, variant::uint64_type))
      return a.as_uint64() <= b.as_uint64();
   JX_ASSERT(false, "Invalid operation");
   return false;
}

// Follows as_bool(): null and 0 give true, and a string other than "true" or "false" throws.
bool operator!(const variant& a) { return !a.as_bool(); }

// Two arrays combine element by element; otherwise a string on either side means concatenation, so
// 1 + "2" gives "12". Numbers follow the ranking of the comparisons, with null counting as 0 and
// true as 1.
variant operator+(const variant& a, const variant& b) {
   if (a.is_array() && b.is_array())
      return elementwise(a, b, [](const variant& x, const variant& y) { return x + y; });
   if (either(a, b, variant::string_type))
      return variant(a.as_string() + b.as_string());
   if (either(a, b, variant::double_type))
      return variant(a.as_double() + b.as_double());
   if (either(a, b, variant::int64_type))
      return variant(wrap_add(a.as_int64(), b.as_int64()));
   if (either(a, b, variant::uint64_type))
      return variant(a.as_uint64() + b.as_uint64());
   // Pairs with no string, double or integer among them end up here, such as two bools or two
   // objects.
   JX_ASSERT(false, "invalid operation ${a} + ${b}", ("a", a)("b", b));
   return variant();
}

variant operator-(const variant& a, const variant& b) {
   if (a.is_array() && b.is_array())
      return elementwise(a, b, [](const variant& x, const variant& y) { return x - y; });
   // Text has no difference: a string operand fails like any unsupported pair.
   if (!either(a, b, variant::string_type)) {
      if (either(a, b, variant::double_type))
         return variant(a.as_double() - b.as_double());
      if (either(a, b, variant::int64_type))
         return variant(wrap_sub(a.as_int64(), b.as_int64()));
      // Unsigned differences wrap: 3 - 5 gives 2^64 - 2. An int64 operand on either side would
      // have chosen the signed branch and given -2.
      if (either(a, b, variant::uint64_type))
         return variant(a.as_uint64() - b.as_uint64());
   }
   JX_ASSERT(false, "invalid operation ${a} - ${b}", ("a", a)("b", b));
   return variant();
}

// Strings are not ranked here, but one paired with a number is converted to that number's type:
// "6" * 7 gives 42. Two strings reach the assertion.
variant operator*(const variant& a, const variant& b) {
   if (either(a, b, variant::double_type))
      return variant(a.as_double() * b.as_double());
   if (either(a, b, variant::int64_type))
      return variant(wrap_mul(a.as_int64(), b.as_int64()));
   if (either(a, b, variant::uint64_type))
      return variant(a.as_uint64() * b.as_uint64());
   // Testing arrays after the numbers changes nothing for two arrays; an array paired with a
   // number has already thrown in the numeric conversion.
   if (a.is_array() && b.is_array())
      return elementwise(a, b, [](const variant& x, const variant& y) { return x * y; });
   JX_ASSERT(false, "invalid operation ${a} * ${b}", ("a", a)("b", b));
   return variant();
}

variant operator/(const variant& a, const variant& b) {
   // Floating division needs no zero check: under IEEE rules 1.0 / 0 gives infinity and 0.0 / 0
   // gives NaN.
   if (either(a, b, variant::double_type))
      return variant(a.as_double() / b.as_double());
   if (either(a, b, variant::int64_type)) {
      const int64_t x = a.as_int64();
      const int64_t y = b.as_int64();
      // Integer division by zero is undefined in C++, so it is turned into an exception first.
      // Other quotients drop the fraction toward zero: -7 / 2 gives -3.
      if (y == 0)
         JX_THROW_EXCEPTION(out_of_range_exception, "integer division by zero: ${a} / ${b}", ("a", a)("b", b));
      // -2^63 / -1 would be 2^63, one more than int64 can hold, and the division itself would be
      // undefined.
      if (y == -1 && x == std::numeric_limits<int64_t>::min())
         JX_THROW_EXCEPTION(overflow_exception, "int64 quotient overflows: ${a} / ${b}", ("a", a)("b", b));
      return variant(x / y);
   }
   if (either(a, b, variant::uint64_type)) {
      const uint64_t x = a.as_uint64();
      const uint64_t y = b.as_uint64();
      if (y == 0)
         JX_THROW_EXCEPTION(out_of_range_exception, "integer division by zero: ${a} / ${b}", ("a", a)("b", b));
      return variant(x / y);
   }
   // Each element pair goes through this operator again, so a zero integer divisor inside the
   // arrays throws and no partial result is returned.
   if (a.is_array() && b.is_array())
      return elementwise(a, b, [](const variant& x, const variant& y) { return x / y; });
   JX_ASSERT(false, "invalid operation ${a} / ${b}", ("a", a)("b", b));
   return variant();
}

} // namespace jx
