/*
 * Implements exceptions that carry a code, a name, a text and a log of messages, with their text,
 * variant and packed forms. The state hangs off my, which is null after a move, so the accessors
 * answer for that case too. As an exception travels up, rethrow_with_context or
 * capture_log_and_rethrow, called inside a catch block, adds a message to it, or wraps a foreign
 * exception together with its exception_ptr. Text rendering works against a deadline unless
 * bound_exception_texts_by_size sets a size bound. That bound and the rethrow sink are
 * process-wide atomics.
 */
#include <jx/exception/exception.hpp>
#include <jx/exception/text_bound.hpp>

#include <jx/io/json.hpp>
#include <jx/io/raw.hpp>
#include <jx/string.hpp>
#include <jx/time.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include "text_clock.hpp"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/interprocess/exceptions.hpp>

#include <atomic>
#include <limits>
#include <new>
#include <sstream>
#include <stdexcept>
#include <typeinfo>

namespace jx {

namespace detail {

// Everything an exception owns, held in one object so that copying an exception copies the whole
// log and moving one only hands over a pointer.
class exception_impl {
 public:
   std::string              name;
   std::string              what;
   int64_t                  code = 0;
   std::vector<log_message> log;
};

namespace {

constexpr size_t max_log_entries = 1024 * 1024;  // MAX_NUM_ARRAY_ELEMENTS

std::unique_ptr<exception_impl> make_impl(int64_t code, std::string_view name, std::string_view what) {
   auto impl  = std::make_unique<exception_impl>();
   impl->code = code;
   impl->name = std::string(name);
   impl->what = std::string(what);
   return impl;
}

// A rendering of a text form may take at most this long, unless the process bounds the texts
// by size (then the largest JSON of a message's arguments, and no time limit).
constexpr int64_t text_budget_us = 10000;
// Zero means that no size bound is set and the time limit applies.
std::atomic<size_t> text_size_bound{0};

// The maximum time point doubles as the sign that texts are bounded by size: both renderers
// compare against it to choose their limit.
time_point text_deadline() {
   return text_size_bound.load() != 0 ? time_point::maximum() : text_now() + microseconds(text_budget_us);
}

}  // namespace
}  // namespace detail

time_point (*test_hooks::text_clock)() = nullptr;

bool enable_record_assert_trip = false;

// Takes effect for renderings that start afterwards, in every thread; passing 0 brings the time
// limit back.
void bound_exception_texts_by_size(size_t max_argument_bytes) {
   detail::text_size_bound.store(max_argument_bytes);
}

// ---- jx::exception ----

exception::exception() : my(detail::make_impl(code_value, "exception", "unspecified")) {}

exception::exception(int64_t code, std::string_view name_value, std::string_view what_value)
    : my(detail::make_impl(code, name_value, what_value)) {}

exception::exception(log_message&& msg, int64_t code, std::string_view name_value, std::string_view what_value)
    : my(detail::make_impl(code, name_value, what_value)) {
   my->log.push_back(std::move(msg));
}

exception::exception(std::vector<log_message>&& log, int64_t code, std::string_view name_value,
                     std::string_view what_value)
    : my(detail::make_impl(code, name_value, what_value)) {
   my->log = std::move(log);
}

exception::exception(const std::vector<log_message>& log, int64_t code, std::string_view name_value,
                     std::string_view what_value)
    : my(detail::make_impl(code, name_value, what_value)) {
   my->log = log;
}

// A deep copy, so messages appended to one exception don't show up in the other. Copying a
// moved-from exception gives another one without state.
exception::exception(const exception& other)
    : std::exception(other), my(other.my ? std::make_unique<detail::exception_impl>(*other.my) : nullptr) {}

exception::exception(exception&& other) noexcept : std::exception(other), my(std::move(other.my)) {}

exception& exception::operator=(const exception& other) {
   if (this == &other)
      return *this;
   if (!other.my)
      my.reset();
   else if (my)
      *my = *other.my;
   else
      my = std::make_unique<detail::exception_impl>(*other.my);
   return *this;
}

// Leaves other without state; its accessors then return empty strings, code 0 and an empty log.
exception& exception::operator=(exception&& other) noexcept {
   my = std::move(other.my);
   return *this;
}

exception::~exception() = default;

const char* exception::what() const noexcept { return my ? my->what.c_str() : ""; }

// Copies as the static type of this class, as the rethrow below does, so each derived class
// overrides both; without that, a copy would be sliced down to exception and lose its inner
// exception.
std::shared_ptr<exception> exception::dynamic_copy_exception() const { return std::make_shared<exception>(*this); }

void exception::dynamic_rethrow_exception() const { throw *this; }

const char* exception::name() const { return my ? my->name.c_str() : ""; }

int64_t exception::code() const { return my ? my->code : 0; }

const std::vector<log_message>& exception::get_log() const {
   // The function returns a reference, so the empty log must outlive the call.
   static const std::vector<log_message> empty;
   return my ? my->log : empty;
}

// Works on a moved-from exception too, which gets fresh state with code 0 and empty name and text.
void exception::append_log(log_message m) {
   if (!my)
      my = std::make_unique<detail::exception_impl>();
   my->log.push_back(std::move(m));
}

// Returns the first message, oldest first, that renders to something; entries with empty text are
// skipped.
std::string exception::top_message() const {
   for (const auto& m : get_log()) {
      std::string text = m.get_message();
      if (!text.empty())
         return text;
   }
   return {};
}

// Produces text even when parts of it fail: an entry that can't be rendered is replaced by a note
// and the next one is tried. Only running out of memory escapes, which is why bad_alloc is caught
// ahead of each catch-all. The log level has no influence.
std::string exception::to_string(log_level) const {
   std::stringstream ss;
   try {
      const time_point deadline = detail::text_deadline();
      ss << what() << " (";
      try {
         ss << variant(code()).as_string() << ")\n";
      } catch (const std::bad_alloc&) {
         throw;
      } catch (...) {
         ss << "<- exception in to_string.\n";
      }
      for (const auto& m : get_log()) {
         try {
            // With a size bound the clock isn't read at all: now equals the deadline, so the test
            // below can't succeed.
            const time_point now = deadline == time_point::maximum() ? deadline : detail::text_now();
            if (now > deadline) {
               JX_THROW_EXCEPTION(timeout_exception, "deadline ${d} exceeded by ${t}us ",
                                  ("d", deadline)("t", (now - deadline).count()));
            }
            ss << format_string(m.get_format(), m.get_data(), true) << "\n";
         } catch (const timeout_exception& te) {
            ss << "<- timeout exception in to_string: " << te.what();
            // Later entries would be past the deadline as well, so the first timeout ends the
            // list, while other failures cost just their own entry.
            break;
         } catch (const std::bad_alloc&) {
            throw;
         } catch (...) {
            ss << "<- exception in to_string.\n";
         }
      }
   } catch (const std::bad_alloc&) {
      throw;
   } catch (...) {
      ss << "<- exception in to_string.\n";
   }
   return ss.str();
}

// Adds to each message its arguments as JSON and its context. The deadline goes into the JSON
// writer, so a single huge argument can be cut off midway, unlike in to_string, which checks the
// time between entries.
std::string exception::to_detail_string(log_level) const {
   std::stringstream ss;
   try {
      const time_point deadline = detail::text_deadline();
      // Exactly one limit is in force: the size bound when the deadline is the maximum, otherwise
      // the deadline with no limit on length.
      const size_t     max_len  = deadline == time_point::maximum() ? detail::text_size_bound.load()
                                                                    : std::numeric_limits<size_t>::max();
      try {
         ss << variant(code()).as_string();
      } catch (const std::bad_alloc&) {
         throw;
      } catch (...) {
         ss << "<- exception in to_detail_string.";
      }
      ss << " " << name() << ": " << what() << "\n";
      for (const auto& m : get_log()) {
         try {
            ss << m.get_message() << "\n";
            ss << "    "
               << json::to_string(m.get_data(), deadline, json::quote_wide_numbers, max_len)
               << "\n";
            ss << "    " << m.get_context().to_string() << "\n";
         } catch (const timeout_exception& te) {
            ss << "<- timeout exception in to_detail_string: " << te.what() << "\n";
            break;
         } catch (const std::bad_alloc&) {
            throw;
         } catch (...) {
            ss << "<- exception in to_detail_string.\n";
         }
      }
   } catch (const std::bad_alloc&) {
      throw;
   } catch (...) {
      ss << "<- exception in to_detail_string.\n";
   }
   return ss.str();
}

// ---- dynamic-value form ----

void to_variant(const std::vector<log_message>& log, variant& v) {
   // The reader below applies the same limit, so a log that can be written isn't refused for its
   // size when read back.
   if (log.size() > detail::max_log_entries)
      throw std::range_error("too large");
   variants entries;
   entries.reserve(log.size());
   for (const auto& m : log)
      entries.push_back(m.to_variant());
   v = variant(std::move(entries));
}

void from_variant(const variant& v, std::vector<log_message>& log) {
   const variants& entries = v.get_array();
   if (entries.size() > detail::max_log_entries)
      throw std::range_error("too large");
   // Entries are collected aside and moved in at the end, so a malformed entry leaves log
   // unchanged.
   std::vector<log_message> out;
   out.reserve(entries.size());
   for (const auto& e : entries)
      out.emplace_back(e);
   log = std::move(out);
}

void to_variant(const exception& e, variant& v) {
   variant stack;
   to_variant(e.get_log(), stack);
   v = variant(mutable_variant_object()("code", e.code())
                                       ("name", std::string(e.name()))
                                       ("message", std::string(e.what()))
                                       ("stack", std::move(stack)));
}

// Each key is optional and a missing one leaves its field as it was. Fields are set one after
// another, so a value of the wrong type throws with the earlier ones already replaced.
void from_variant(const variant& v, exception& e) {
   const variant_object& obj = v.get_object();
   if (!e.my)
      e.my = std::make_unique<detail::exception_impl>();
   if (auto it = obj.find("stack"); it != obj.end()) {
      std::vector<log_message> log;
      from_variant(it->value(), log);
      e.my->log = std::move(log);
   }
   if (auto it = obj.find("code"); it != obj.end())
      e.my->code = it->value().as_int64();
   if (auto it = obj.find("name"); it != obj.end())
      e.my->name = it->value().as_string();
   if (auto it = obj.find("message"); it != obj.end())
      e.my->what = it->value().as_string();
}

// ---- packed form ----

namespace {

// One body for both stream types keeps the fields and their order the same in each: code, name,
// text, entry count, then each entry in its variant form.
template <typename Stream>
void pack_exception_to(Stream& s, const exception& e) {
   raw::pack(s, e.code());
   raw::pack(s, std::string(e.name()));
   raw::pack(s, std::string(e.what()));
   const auto& log = e.get_log();
   // Checked before the count is narrowed to 32 bits for packing.
   if (!(log.size() <= raw::MAX_NUM_ARRAY_ELEMENTS))
      raw::detail::throw_assert("value.size() <= MAX_NUM_ARRAY_ELEMENTS", "pack", __LINE__);
   raw::pack(s, unsigned_int(static_cast<uint32_t>(log.size())));
   for (const auto& m : log)
      raw::pack(s, m.to_variant());
}

}  // namespace

void raw::pack_exception(datastream<char*>& s, const exception& e) { pack_exception_to(s, e); }
void raw::pack_exception(datastream<size_t>& s, const exception& e) { pack_exception_to(s, e); }

// ---- wrappers ----

std_exception_wrapper::std_exception_wrapper(log_message&& msg, std::exception_ptr inner_exception,
                                             const std::string& name_value, const std::string& what_value)
    : exception(std::move(msg), code_value, name_value, what_value), inner(std::move(inner_exception)) {}

std_exception_wrapper::~std_exception_wrapper() = default;

// Must run inside the catch block that caught e, since the inner exception is taken from the one
// being handled.
std_exception_wrapper std_exception_wrapper::from_current_exception(const std::exception& e) {
   return std_exception_wrapper(JX_LOG_MESSAGE(warn, "rethrow ${what}: ", ("what", e.what())),
                                std::current_exception(), detail::exception_type_name(e), e.what());
}

std::exception_ptr std_exception_wrapper::get_inner_exception() const { return inner; }

std::shared_ptr<exception> std_exception_wrapper::dynamic_copy_exception() const {
   return std::make_shared<std_exception_wrapper>(*this);
}

void std_exception_wrapper::dynamic_rethrow_exception() const { throw *this; }

unhandled_exception::unhandled_exception(log_message&& msg, std::exception_ptr inner_exception)
    : exception(std::move(msg), code_value, "exception", "unspecified") {
   if (inner_exception)
      inner = std::move(inner_exception);
}

// Takes over the code, name, text and log of e, but no inner exception, even if e has one.
unhandled_exception::unhandled_exception(const exception& e) : exception(e) {}

unhandled_exception::unhandled_exception(std::vector<log_message> log)
    : exception(std::move(log), code_value, "exception", "unspecified") {}

unhandled_exception::~unhandled_exception() = default;

std::exception_ptr unhandled_exception::get_inner_exception() const { return inner; }

std::shared_ptr<exception> unhandled_exception::dynamic_copy_exception() const {
   return std::make_shared<unhandled_exception>(*this);
}

void unhandled_exception::dynamic_rethrow_exception() const { throw *this; }

// Reading msg beside std::move(msg) works because the move only casts: the message is taken when
// the base class stores it, after the limited text has been made and copied.
timeout_exception::timeout_exception(log_message&& msg)
    : timeout_exception(std::move(msg), code_value, "timeout_exception", msg.get_limited_message()) {}

timeout_exception::timeout_exception(log_message&& msg, int64_t code, std::string_view name_value,
                                     std::string_view what_value)
    : exception(std::move(msg), code, name_value, what_value) {}

timeout_exception::~timeout_exception() = default;

std::shared_ptr<exception> timeout_exception::dynamic_copy_exception() const {
   return std::make_shared<timeout_exception>(*this);
}

void timeout_exception::dynamic_rethrow_exception() const { throw *this; }

// ---- failure helpers ----

void record_assert_trip(const char* file, uint32_t line, const char* expr) {
   // The record exists for a debugger's breakpoint; nothing keeps it.
   [[maybe_unused]] const variant_object record(mutable_variant_object()("source_file", file)
                                                                        ("source_lineno", line)
                                                                        ("expr", expr));
}

// Either returns true or throws null_optional, so a caller never sees false.
bool assert_optional(bool is_valid) {
   if (!is_valid)
      throw null_optional();
   return true;
}

void throw_bad_enum_cast(int64_t value, const char* enum_name) {
   JX_THROW_EXCEPTION(bad_cast_exception, "invalid index '${key}' in enum '${enum}'",
                      ("key", value)("enum", enum_name));
}

void throw_bad_enum_cast(const char* name, const char* enum_name) {
   JX_THROW_EXCEPTION(bad_cast_exception, "invalid name '${key}' in enum '${enum}'",
                      ("key", name)("enum", enum_name));
}

// Describes the exception being handled, so it belongs inside a catch block.
std::string except_str() { return boost::current_exception_diagnostic_information(true); }

namespace detail {

void throw_datastream_range_error(const char* method, size_t len, int64_t over) {
   JX_THROW_EXCEPTION(out_of_range_exception, "${method} datastream of length ${len} over by ${over}",
                      ("method", std::string(method))("len", static_cast<uint64_t>(len))("over", over));
}

// With GCC and Clang on Linux the result is the mangled name, such as St13runtime_error. A leading
// '*' is a marker and not part of that name.
std::string exception_type_name(const std::exception& e) {
   const char* n = typeid(e).name();
   if (*n == '*')
      ++n;
   return n;
}

bool default_logging_configured();  // defined with the logging configuration

namespace {

// Every program that can throw also gets the default logging configuration (and with it
// the logging rethrow sink): this reference keeps the linker from leaving it out of the
// static library's link.
[[gnu::used]] bool (*const link_default_logging)() = &default_logging_configured;

// Null until a sink is set; capture_log_and_rethrow then rethrows without logging.
std::atomic<rethrow_log_sink> the_rethrow_log_sink{nullptr};

// Each logged message gets a context of its own: a logger appends its name to the context,
// which must not show up in the messages kept in the exception.
log_context copy_context(const log_context& c) {
   return log_context(c.get_log_level(), c.get_file().c_str(), c.get_line_number(), c.get_method().c_str());
}

// Sends two messages: the full details of the exception, then the captured arguments. For
// arguments a and b the second format is "a: ${a} b: ${b} ", so each value is filled in by its own
// key.
void log_rethrow(rethrow_log_sink sink, const exception& er, const log_context& ctx, const variant_object& args) {
   sink(log_message(copy_context(ctx), "${details}",
                    variant_object(mutable_variant_object()("details", er.to_detail_string(log_level::all)))));
   std::string format;
   for (const auto& entry : args)
      format += entry.key() + ": ${" + entry.key() + "} ";
   sink(log_message(copy_context(ctx), std::move(format), args));
}

// Works on a copy, so the caller's arguments can still be logged without the added text.
variant_object with_what(const variant_object& args, const char* what) {
   return variant_object(mutable_variant_object(args)("what", what));
}

}  // namespace

void set_rethrow_log_sink(rethrow_log_sink sink) { the_rethrow_log_sink.store(sink); }

rethrow_log_sink get_rethrow_log_sink() { return the_rethrow_log_sink.load(); }

// Must be called while an exception is being handled: the bare throw below picks it up again, and
// with none active the program terminates.
void rethrow_with_context(log_context context, std::string format, variant_object args) {
   try {
      // Rethrowing here lets the handlers below sort the exception by type. Their order matters:
      // the interprocess bad_alloc and exception both derive from std::exception and would
      // otherwise be wrapped.
      throw;
   } catch (const boost::interprocess::bad_alloc&) {
      throw;
   } catch (exception& er) {
      // The reference names the exception in flight, so the message is added to that object, and
      // the bare throw passes it on with its full type.
      er.append_log(log_message(std::move(context), std::move(format), std::move(args)));
      throw;
   } catch (const std::exception& e) {
      // A foreign exception has no log to append to, so a wrapper carries the message, while the
      // exception_ptr keeps the original available with its own type.
      throw std_exception_wrapper(log_message(std::move(context), "${what}: " + format, with_what(args, e.what())),
                                  std::current_exception(), exception_type_name(e), e.what());
   } catch (...) {
      throw unhandled_exception(log_message(std::move(context), std::move(format), std::move(args)),
                                std::current_exception());
   }
}

// Like rethrow_with_context, it needs an exception being handled, but it also reports to the sink.
// The interprocess bad_alloc gets no exemption here and is wrapped like other standard exceptions.
void capture_log_and_rethrow(log_context context, variant_object args) {
   // Loaded once, so a sink replaced during the call can't change between the test and the use.
   const rethrow_log_sink sink = the_rethrow_log_sink.load();
   try {
      throw;
   } catch (exception& er) {
      if (sink)
         log_rethrow(sink, er, context, args);
      // Appended after logging, so the logged details show the exception as it arrived. The
      // context and arguments are copied, not moved, because the log calls need them too.
      er.append_log(log_message(context, "rethrow", args));
      throw;
   } catch (const std::exception& e) {
      // Built as a named object so that the sink sees the same wrapper that is thrown afterwards.
      std_exception_wrapper sew(log_message(context, "rethrow ${what}: ", with_what(args, e.what())),
                                std::current_exception(), exception_type_name(e), e.what());
      if (sink)
         log_rethrow(sink, sew, context, args);
      throw sew;
   } catch (...) {
      unhandled_exception er(log_message(context, "rethrow", args), std::current_exception());
      if (sink)
         log_rethrow(sink, er, context, args);
      throw er;
   }
}

}  // namespace detail

}  // namespace jx
