#pragma once
// The coded exception of the system, the foundation's exception classes and the
// throw, assertion and rethrow forms used at every throw and catch site.
//
// The dynamic value types are only forward-declared here so that the value
// headers can include this one. The macros build named arguments and therefore
// need <jx/variant_object.hpp> where they are expanded.

#include <jx/io/raw_fwd.hpp>
#include <jx/log/log_message.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace jx {

namespace detail {
class exception_impl;
}

/// Base of every error class: a code, a name, a fixed description (what()) and a log of
/// messages, oldest first. Holds only a pointer to its content, so moves copy nothing.
class exception : public std::exception {
 public:
   enum code_enum { code_value = 0 };

   exception();
   explicit exception(int64_t code, std::string_view name_value = "exception",
                      std::string_view what_value = "unspecified");
   explicit exception(log_message&& msg, int64_t code = 0, std::string_view name_value = "exception",
                      std::string_view what_value = "unspecified");
   explicit exception(std::vector<log_message>&& log, int64_t code = 0,
                      std::string_view name_value = "exception", std::string_view what_value = "unspecified");
   explicit exception(const std::vector<log_message>& log, int64_t code = 0,
                      std::string_view name_value = "exception", std::string_view what_value = "unspecified");

   exception(const exception& other);
   exception(exception&& other) noexcept;
   exception& operator=(const exception& other);
   exception& operator=(exception&& other) noexcept;
   ~exception() override;

   /// The description.
   const char* what() const noexcept override;
   /// A new heap copy of the most-derived class (extra fields included).
   virtual std::shared_ptr<exception> dynamic_copy_exception() const;
   /// Throws a copy of this object with its most-derived class.
   [[noreturn]] virtual void dynamic_rethrow_exception() const;

   const char* name() const;
   int64_t code() const;
   const std::vector<log_message>& get_log() const;
   /// Appends `m` (shared, not copied) at the end of the log.
   void append_log(log_message m);

   /// The first message of the log whose full text is not empty, or "".
   std::string top_message() const;
   /// Description, " (code)", then each message minimized, one per line; bounded to 10 ms.
   std::string to_string(log_level ll = log_level::info) const;
   /// "code name: description", then each message's text, arguments as JSON and context;
   /// bounded to 10 ms.
   std::string to_detail_string(log_level ll = log_level::all) const;

 protected:
   friend void from_variant(const variant& v, exception& e);
   std::unique_ptr<detail::exception_impl> my;
};

void to_variant(const exception& e, variant& v);
/// Replaces the fields present in `v` ("stack", "code", "name", "message"), in that order.
void from_variant(const variant& v, exception& e);
void to_variant(const std::vector<log_message>& log, variant& v);
void from_variant(const variant& v, std::vector<log_message>& log);

namespace raw {
/// Packed form: code (8 bytes LE), name, description, log count, each entry's dynamic form.
/// Written by the memory writer and counted by the size counter; there is no reader.
void pack_exception(datastream<char*, void>& s, const jx::exception& e);
void pack_exception(datastream<size_t, void>& s, const jx::exception& e);

template <typename T>
struct codec<T, std::enable_if_t<std::is_base_of_v<jx::exception, T>>> {
   template <typename Stream>
   static void pack(Stream& s, const jx::exception& e) {
      pack_exception(s, e);
   }
};
}  // namespace raw

/// Wraps a standard exception caught by a rethrow form; name and description come from it.
class std_exception_wrapper : public exception {
 public:
   enum code_enum { code_value = 13 };

   std_exception_wrapper(log_message&& msg, std::exception_ptr inner, const std::string& name_value,
                         const std::string& what_value);
   std_exception_wrapper(const std_exception_wrapper&) = default;
   std_exception_wrapper(std_exception_wrapper&&) noexcept = default;
   std_exception_wrapper& operator=(const std_exception_wrapper&) = default;
   std_exception_wrapper& operator=(std_exception_wrapper&&) noexcept = default;
   ~std_exception_wrapper() override;

   /// Wraps `e`, the standard exception being handled.
   static std_exception_wrapper from_current_exception(const std::exception& e);

   std::exception_ptr get_inner_exception() const;

   std::shared_ptr<exception> dynamic_copy_exception() const override;
   [[noreturn]] void dynamic_rethrow_exception() const override;

 private:
   std::exception_ptr inner;
};

/// Wraps a caught object that is neither a jx::exception nor a standard exception.
class unhandled_exception : public exception {
 public:
   enum code_enum { code_value = 0 };

   explicit unhandled_exception(log_message&& msg, std::exception_ptr inner = std::exception_ptr());
   explicit unhandled_exception(const exception& e);
   explicit unhandled_exception(std::vector<log_message> log);
   unhandled_exception(const unhandled_exception&) = default;
   unhandled_exception(unhandled_exception&&) noexcept = default;
   unhandled_exception& operator=(const unhandled_exception&) = default;
   unhandled_exception& operator=(unhandled_exception&&) noexcept = default;
   ~unhandled_exception() override;

   std::exception_ptr get_inner_exception() const;

   std::shared_ptr<exception> dynamic_copy_exception() const override;
   [[noreturn]] void dynamic_rethrow_exception() const override;

 private:
   std::exception_ptr inner;
};

/// A deadline passed; its description is the limited text of its own message.
class timeout_exception : public exception {
 public:
   enum code_enum { code_value = 2 };

   explicit timeout_exception(log_message&& msg);
   timeout_exception(log_message&& msg, int64_t code, std::string_view name_value, std::string_view what_value);
   timeout_exception(const timeout_exception&) = default;
   timeout_exception(timeout_exception&&) noexcept = default;
   timeout_exception& operator=(const timeout_exception&) = default;
   timeout_exception& operator=(timeout_exception&&) noexcept = default;
   ~timeout_exception() override;

   std::shared_ptr<exception> dynamic_copy_exception() const override;
   [[noreturn]] void dynamic_rethrow_exception() const override;
};

}  // namespace jx

/// Declares an exception class TYPE derived from BASE with a fixed code and description; its
/// name text is the class's own name. Used for the foundation's classes and by libraries that
/// root their own families on jx::exception.
#define JX_DECLARE_DERIVED_EXCEPTION(TYPE, BASE, CODE, WHAT)                                                               \
   class TYPE : public BASE {                                                                                              \
    public:                                                                                                                \
      enum code_enum { code_value = CODE };                                                                                \
      TYPE() : BASE(::std::int64_t(CODE), #TYPE, WHAT) {}                                                                  \
      explicit TYPE(::jx::log_message&& m) : BASE(::std::move(m), ::std::int64_t(CODE), #TYPE, WHAT) {}                    \
      explicit TYPE(::std::vector<::jx::log_message>&& log) : BASE(::std::move(log), ::std::int64_t(CODE), #TYPE, WHAT) {} \
      explicit TYPE(const ::std::vector<::jx::log_message>& log) : BASE(log, ::std::int64_t(CODE), #TYPE, WHAT) {}         \
      TYPE(::std::int64_t code, ::std::string_view name_value, ::std::string_view what_value)                              \
          : BASE(code, name_value, what_value) {}                                                                          \
      TYPE(::jx::log_message&& m, ::std::int64_t code, ::std::string_view name_value, ::std::string_view what_value)       \
          : BASE(::std::move(m), code, name_value, what_value) {}                                                          \
      TYPE(::std::vector<::jx::log_message>&& log, ::std::int64_t code, ::std::string_view name_value,                     \
           ::std::string_view what_value)                                                                                  \
          : BASE(::std::move(log), code, name_value, what_value) {}                                                        \
      TYPE(const ::std::vector<::jx::log_message>& log, ::std::int64_t code, ::std::string_view name_value,                \
           ::std::string_view what_value)                                                                                  \
          : BASE(log, code, name_value, what_value) {}                                                                     \
      TYPE(const TYPE&) = default;                                                                                         \
      TYPE(TYPE&&) noexcept = default;                                                                                     \
      TYPE& operator=(const TYPE&) = default;                                                                              \
      TYPE& operator=(TYPE&&) noexcept = default;                                                                          \
      ~TYPE() override = default;                                                                                          \
      ::std::shared_ptr<::jx::exception> dynamic_copy_exception() const override {                                         \
         return ::std::make_shared<TYPE>(*this);                                                                           \
      }                                                                                                                    \
      [[noreturn]] void dynamic_rethrow_exception() const override { throw *this; }                                        \
   };

#define JX_DECLARE_EXCEPTION(TYPE, CODE, WHAT) JX_DECLARE_DERIVED_EXCEPTION(TYPE, ::jx::exception, CODE, WHAT)

namespace jx {

JX_DECLARE_EXCEPTION(parse_error_exception, 4, "Parse Error")
JX_DECLARE_EXCEPTION(invalid_arg_exception, 5, "Invalid Argument")
JX_DECLARE_EXCEPTION(key_not_found_exception, 6, "Key Not Found")
JX_DECLARE_EXCEPTION(bad_cast_exception, 7, "Bad Cast")
JX_DECLARE_EXCEPTION(out_of_range_exception, 8, "Out of Range")
JX_DECLARE_EXCEPTION(assert_exception, 10, "Assert Exception")
JX_DECLARE_EXCEPTION(eof_exception, 11, "End Of File")
JX_DECLARE_EXCEPTION(unknown_host_exception, 15, "Unknown Host")
JX_DECLARE_EXCEPTION(null_optional, 16, "null optional")
JX_DECLARE_EXCEPTION(overflow_exception, 19, "Integer Overflow")
JX_DECLARE_EXCEPTION(underflow_exception, 20, "Integer Underflow")

/// Process-wide switch: when set, a failing assertion calls record_assert_trip first.
extern bool enable_record_assert_trip;
/// Gathers the trip's source file, line and expression; keeps nothing.
void record_assert_trip(const char* file, uint32_t line, const char* expr);

/// True when `is_valid`; otherwise throws jx::null_optional with an empty log.
bool assert_optional(bool is_valid);

/// Throw jx::bad_cast_exception for a number or a name that is no member of `enum_name`.
[[noreturn]] void throw_bad_enum_cast(int64_t value, const char* enum_name);
[[noreturn]] void throw_bad_enum_cast(const char* name, const char* enum_name);

/// Diagnostic text of the exception being handled.
std::string except_str();

namespace detail {
/// Overrun of a bounded memory stream: `over` bytes past the end of a `len`-byte stream.
[[noreturn]] void throw_datastream_range_error(const char* method, size_t len, int64_t over);

/// The context rethrow, called inside a catch handler (see JX_RETHROW_EXCEPTIONS).
[[noreturn]] void rethrow_with_context(log_context context, std::string format, variant_object args);
/// The capture, log and rethrow form, called inside a catch handler.
[[noreturn]] void capture_log_and_rethrow(log_context context, variant_object args);

/// Receives the warnings of the capture-log-and-rethrow form. Until a logger installs one,
/// nothing is logged.
using rethrow_log_sink = void (*)(const log_message& msg);
void set_rethrow_log_sink(rethrow_log_sink sink);
rethrow_log_sink get_rethrow_log_sink();

/// Type name of a standard exception as the platform gives it, without a leading '*'.
std::string exception_type_name(const std::exception& e);
}  // namespace detail

}  // namespace jx

/// Throw EXCEPTION made from one message at level error: JX_THROW_EXCEPTION(cls, "fmt ${a}", ("a", a)).
#define JX_THROW_EXCEPTION(EXCEPTION, FORMAT, ...) throw EXCEPTION(JX_LOG_MESSAGE(error, FORMAT, __VA_ARGS__))

/// Assertion check: JX_ASSERT(cond) or JX_ASSERT(cond, "literal format ${a}", ("a", a)).
/// The message format is the condition's text, ": " and the given format.
#define JX_ASSERT(TEST, ...)                                                 \
   do {                                                                      \
      if (!(TEST)) {                                                         \
         if (::jx::enable_record_assert_trip)                                \
            ::jx::record_assert_trip(__FILE__, __LINE__, #TEST);             \
         JX_THROW_EXCEPTION(::jx::assert_exception, #TEST ": " __VA_ARGS__); \
      }                                                                      \
   } while (false)

/// Appends a message to a caught jx::exception `ER` and rethrows the same object.
#define JX_RETHROW_EXCEPTION(ER, LOG_LEVEL, FORMAT, ...)               \
   do {                                                                \
      (ER).append_log(JX_LOG_MESSAGE(LOG_LEVEL, FORMAT, __VA_ARGS__)); \
      throw;                                                           \
   } while (false)

/// Context rethrow, placed after a try block:
///   try { ... } JX_RETHROW_EXCEPTIONS(warn, "error unpacking ${type}", ("type", "uint8_t"))
/// jx::exception: one message appended, same object rethrown; standard exception: replaced by
/// jx::std_exception_wrapper with "${what}: " before the format; anything else: replaced by
/// jx::unhandled_exception; boost::interprocess::bad_alloc passes unchanged.
#define JX_RETHROW_EXCEPTIONS(LOG_LEVEL, FORMAT, ...)                                                       \
   catch (...) {                                                                                            \
      ::jx::detail::rethrow_with_context(JX_LOG_CONTEXT(LOG_LEVEL), FORMAT,                                 \
                                         ::jx::variant_object(::jx::mutable_variant_object() __VA_ARGS__)); \
   }

/// Capture and rethrow: the context rethrow at warn with an empty format.
#define JX_CAPTURE_AND_RETHROW(...) JX_RETHROW_EXCEPTIONS(warn, "", __VA_ARGS__)

/// Capture, log and rethrow: logs the detail text and the arguments at warn, appends
/// "rethrow" (standard exceptions wrapped with "rethrow ${what}: ") and rethrows.
#define JX_CAPTURE_LOG_AND_RETHROW(...)                                                                        \
   catch (...) {                                                                                               \
      ::jx::detail::capture_log_and_rethrow(JX_LOG_CONTEXT(warn),                                              \
                                            ::jx::variant_object(::jx::mutable_variant_object() __VA_ARGS__)); \
   }

#define JX_LOG_AND_RETHROW() JX_CAPTURE_LOG_AND_RETHROW()
