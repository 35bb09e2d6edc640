#pragma once
// Log levels, the context of a message (where, when, on which thread) and the
// message itself (context, "${name}" format and named arguments).
//
// This header only forward-declares the dynamic value types so that the value
// headers may include it (through the exception header) without a cycle.
// Code that builds messages includes <jx/variant_object.hpp> as well.

#include <compare>
#include <cstdint>
#include <memory>
#include <string>

namespace jx {

class variant;
class variant_object;
class mutable_variant_object;
class time_point;

/// Severity of a message; a higher value is more severe, "off" is the highest.
class log_level {
 public:
   enum values : int32_t { all = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

   constexpr log_level() = default;
   constexpr log_level(values v) : value(v) {}
   constexpr explicit log_level(int32_t v) : value(v) {}

   constexpr explicit operator int32_t() const { return value; }

   /// "all" ... "off", or "unknown" for a value outside 0 to 5.
   std::string to_string() const;

   friend constexpr bool operator==(log_level a, log_level b) { return a.value == b.value; }
   friend constexpr auto operator<=>(log_level a, log_level b) { return a.value <=> b.value; }

   int32_t value = off;
};

/// Sets the variant to the level's text; a level outside 0 to 5 leaves it unchanged.
void to_variant(log_level level, variant& v);
/// Accepts exactly "all", "debug", "info", "warn", "error" or "off"; anything else throws
/// jx::bad_cast_exception and leaves `out` unchanged.
void from_variant(const variant& v, log_level& out);

namespace detail {
class log_context_impl;
class log_message_impl;
}  // namespace detail

/// Where and when a message was made. A handle: copies share one state.
class log_context {
 public:
   log_context();
   log_context(log_level level, const char* file, uint64_t line, const char* method);
   explicit log_context(const variant& v);
   ~log_context();

   log_context(const log_context&) = default;
   log_context(log_context&&) noexcept = default;
   log_context& operator=(const log_context&) = default;
   log_context& operator=(log_context&&) noexcept = default;

   log_level get_log_level() const;
   std::string get_file() const;
   uint64_t get_line_number() const;
   std::string get_method() const;
   std::string get_thread_name() const;
   std::string get_task_name() const;
   std::string get_host_name() const;
   std::string get_context() const;
   time_point get_timestamp() const;

   /// Adds a logger's name to the context field, separated by " -> ".
   void append_context(const std::string& name);

   /// thread name, two spaces, file, ":", line, one space, method.
   std::string to_string() const;
   variant to_variant() const;

 private:
   std::shared_ptr<detail::log_context_impl> my;
};

void to_variant(const log_context& c, variant& v);
void from_variant(const variant& v, log_context& c);

/// A context, a format with "${name}" placeholders and the named arguments. Immutable
/// (except through its context's append_context); copies share one state.
class log_message {
 public:
   log_message();
   log_message(log_context context, std::string format, variant_object data);
   explicit log_message(const variant& v);
   ~log_message();

   log_message(const log_message&) = default;
   log_message(log_message&&) noexcept = default;
   log_message& operator=(const log_message&) = default;
   log_message& operator=(log_message&&) noexcept = default;

   /// The message's own context: append_context on the result changes the message.
   log_context get_context() const;
   std::string get_format() const;
   variant_object get_data() const;

   /// The format with every placeholder replaced by its argument.
   std::string get_message() const;
   /// The same, shortened by the formatter's minimizing mode.
   std::string get_limited_message() const;

   variant to_variant() const;

 private:
   std::shared_ptr<detail::log_message_impl> my;
};

void to_variant(const log_message& m, variant& v);
void from_variant(const variant& v, log_message& m);

/// Names the calling thread (in full here; the operating system may refuse long names).
void set_thread_name(const std::string& name);
/// The calling thread's name; a thread that was never named is named after the program file.
const std::string& get_thread_name();

}  // namespace jx

/// Context at the call site, e.g. JX_LOG_CONTEXT(warn).
#define JX_LOG_CONTEXT(LOG_LEVEL) \
   ::jx::log_context(::jx::log_level::LOG_LEVEL, __FILE__, __LINE__, __func__)

/// A message at the call site: JX_LOG_MESSAGE(error, "bad ${x}", ("x", x)).
/// Needs <jx/variant_object.hpp> where it is used.
#define JX_LOG_MESSAGE(LOG_LEVEL, FORMAT, ...) \
   ::jx::log_message(JX_LOG_CONTEXT(LOG_LEVEL), FORMAT, ::jx::variant_object(::jx::mutable_variant_object() __VA_ARGS__))
