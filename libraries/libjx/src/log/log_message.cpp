/*
 * Holds the data of a log entry and converts it to and from variants. A log_context records level,
 * source position, thread and time; a log_message adds a format string and its arguments, which
 * are turned into text only when asked for. Both are handles on a separately allocated impl held
 * by a shared pointer. The thread name put into a context comes from a thread-local string, set by
 * set_thread_name() or filled on first use with the program's file name.
 */
#include <jx/log/log_message.hpp>

#include <jx/exception/exception.hpp>
#include <jx/string.hpp>
#include <jx/time.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <string_view>

namespace jx {

namespace detail {

// In this file hostname and task_name are filled only when a context is read from a variant; the
// constructor used for live logging leaves them empty.
class log_context_impl {
 public:
   log_level   level;
   std::string file;
   uint64_t    line = 0;
   std::string method;
   std::string thread_name;
   std::string task_name;
   std::string hostname;
   // Chain of the logger names a message has passed through, built by append_context().
   std::string context;
   time_point  timestamp;
};

class log_message_impl {
 public:
   explicit log_message_impl(log_context ctx) : context(std::move(ctx)) {}
   log_context    context;
   std::string    format;
   variant_object args;
};

}  // namespace detail

namespace {

// The index is the numeric level, so the order has to follow the log_level values; from_variant()
// also turns the index back into a level.
constexpr std::array<const char*, 6> level_names = {"all", "debug", "info", "warn", "error", "off"};

// Empty means that this thread has no name yet.
thread_local std::string thread_name;

// Gives the last part of the executable's path: "/usr/bin/tool" becomes "tool".
std::string program_file_name() {
   std::array<char, PATH_MAX> buf{};
   // readlink adds no terminating zero and cuts a long path without an error. The length is
   // therefore used below, and a result that fills the buffer counts as a failure.
   const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
   // Without /proc (a rescue chroot), the name it was started by.
   if (n <= 0 || static_cast<size_t>(n) >= buf.size())
      return program_invocation_short_name != nullptr && *program_invocation_short_name != '\0'
                 ? std::string(program_invocation_short_name)
                 : std::string("unknown");
   std::string_view p(buf.data(), static_cast<size_t>(n));
   const auto slash = p.rfind('/');
   if (slash != std::string_view::npos)
      p.remove_prefix(slash + 1);
   return std::string(p);
}

}  // namespace

// ---- levels ----

std::string log_level::to_string() const {
   // The level is a plain number that may lie outside the table, so it is checked before it serves
   // as an index.
   if (value >= all && value <= off)
      return level_names[static_cast<size_t>(value)];
   return "unknown";
}

// A level outside the known range leaves v as it was.
void to_variant(log_level level, variant& v) {
   if (level.value >= log_level::all && level.value <= log_level::off)
      v = variant(level.to_string());
}

// The comparison is exact, so "warn" gives log_level(3) while "WARN" is refused. An unknown name
// and a value that cannot be read as a string both end in the rethrow below, which lists the
// accepted names.
void from_variant(const variant& v, log_level& out) {
   try {
      const std::string text = v.as_string();
      for (size_t i = 0; i < level_names.size(); ++i) {
         if (text == level_names[i]) {
            out = log_level(static_cast<int32_t>(i));
            return;
         }
      }
      JX_THROW_EXCEPTION(bad_cast_exception, "Failed to cast from Variant to log_level");
   }
   JX_RETHROW_EXCEPTIONS(error, "Expected 'all|debug|info|warn|error|off', but got '${variant}'", ("variant", v))
}

// ---- contexts ----

log_context::log_context() : my(std::make_shared<detail::log_context_impl>()) {}

// Neither file nor method may be null, as both are read as C strings. Only the file name is kept:
// "/src/log/logger.cpp" is stored as "logger.cpp".
log_context::log_context(log_level level, const char* file, uint64_t line, const char* method)
    : my(std::make_shared<detail::log_context_impl>()) {
   my->level = level;
   std::string_view f(file);
   const auto slash = f.rfind('/');
   if (slash != std::string_view::npos)
      f.remove_prefix(slash + 1);
   my->file        = std::string(f);
   my->line        = line;
   my->method      = method;
   // Time and thread name are captured here, so a context has to be created on the thread that
   // logs, at the moment it logs.
   my->timestamp   = time_point::now();
   my->thread_name = jx::get_thread_name();
}

// Reads the keys that to_variant() writes. "context" and "task_name" are looked up first because
// they may be absent; to_variant() leaves out an empty context.
log_context::log_context(const variant& v) : my(std::make_shared<detail::log_context_impl>()) {
   const variant_object& obj = v.get_object();
   from_variant(obj["level"], my->level);
   my->file        = obj["file"].as_string();
   my->line        = obj["line"].as_uint64();
   my->method      = obj["method"].as_string();
   my->hostname    = obj["hostname"].as_string();
   my->thread_name = obj["thread_name"].as_string();
   if (auto it = obj.find("task_name"); it != obj.end())
      my->task_name = it->value().as_string();
   from_variant(obj["timestamp"], my->timestamp);
   if (auto it = obj.find("context"); it != obj.end())
      my->context = it->value().as_string();
}

log_context::~log_context() = default;

log_level   log_context::get_log_level() const { return my->level; }
std::string log_context::get_file() const { return my->file; }
uint64_t    log_context::get_line_number() const { return my->line; }
std::string log_context::get_method() const { return my->method; }
std::string log_context::get_thread_name() const { return my->thread_name; }
std::string log_context::get_task_name() const { return my->task_name; }
std::string log_context::get_host_name() const { return my->hostname; }
std::string log_context::get_context() const { return my->context; }
time_point  log_context::get_timestamp() const { return my->timestamp; }

// Appending "net" and then "default" gives "net -> default". This changes the shared impl, which
// is how logger::log() can add a name through the context it gets from a message.
void log_context::append_context(const std::string& name) {
   if (!my->context.empty())
      my->context += " -> ";
   my->context += name;
}

// Produces text such as "main  logger.cpp:42 log".
std::string log_context::to_string() const {
   std::string out;
   // The 24 covers the four separator characters and the 20 digits of the largest line number, so
   // the string does not have to grow.
   out.reserve(my->thread_name.size() + my->file.size() + my->method.size() + 24);
   out += my->thread_name;
   out += "  ";
   out += my->file;
   out += ':';
   out += std::to_string(my->line);
   out += ' ';
   out += my->method;
   return out;
}

variant log_context::to_variant() const {
   variant level;
   // The qualification is needed: inside the class, the member to_variant() hides the free
   // functions.
   jx::to_variant(my->level, level);
   variant timestamp;
   jx::to_variant(my->timestamp, timestamp);
   mutable_variant_object o;
   o("level", std::move(level))
    ("file", my->file)
    ("line", my->line)
    ("method", my->method)
    ("hostname", my->hostname)
    ("thread_name", my->thread_name)
    ("timestamp", std::move(timestamp));
   if (!my->context.empty())
      o("context", my->context);
   return variant(std::move(o));
}

void to_variant(const log_context& c, variant& v) { v = c.to_variant(); }
void from_variant(const variant& v, log_context& c) { c = log_context(v); }

// ---- messages ----

log_message::log_message() : my(std::make_shared<detail::log_message_impl>(log_context())) {}

log_message::log_message(log_context context, std::string format, variant_object data)
    : my(std::make_shared<detail::log_message_impl>(std::move(context))) {
   my->format = std::move(format);
   my->args   = std::move(data);
}

// The context is read in the initializer list, before the other fields, so v has to be an object
// by then.
log_message::log_message(const variant& v)
    : my(std::make_shared<detail::log_message_impl>(log_context(v.get_object()["context"]))) {
   const variant_object& obj = v.get_object();
   my->format = obj["format"].as_string();
   my->args   = obj["data"].get_object();
}

log_message::~log_message() = default;

log_context    log_message::get_context() const { return my->context; }
std::string    log_message::get_format() const { return my->format; }
variant_object log_message::get_data() const { return my->args; }

// The text is formatted anew on each call and not stored; the last argument is all that sets the
// full and the limited form apart.
std::string log_message::get_message() const { return format_string(my->format, my->args, false); }
std::string log_message::get_limited_message() const { return format_string(my->format, my->args, true); }

variant log_message::to_variant() const {
   return variant(mutable_variant_object()("context", my->context.to_variant())
                                          ("format", my->format)
                                          ("data", variant(my->args)));
}

void to_variant(const log_message& m, variant& v) { v = m.to_variant(); }
void from_variant(const variant& v, log_message& m) { m = log_message(v); }

// ---- thread names ----

void set_thread_name(const std::string& name) {
   thread_name = name;
   // Linux refuses names over 15 bytes; the full name is still used in log contexts.
   (void)pthread_setname_np(pthread_self(), thread_name.c_str());
}

// The reference is to the calling thread's own string: it shows later set_thread_name() calls of
// that thread and must not be used after the thread has ended. A name set to empty is replaced by
// the program name here. That default is not passed to the system as the thread's name.
const std::string& get_thread_name() {
   if (thread_name.empty())
      thread_name = program_file_name();
   return thread_name;
}

}  // namespace jx
