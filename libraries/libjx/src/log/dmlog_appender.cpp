/*
 * Writes each log message as one "DMLOG " line to stdout, stderr or a file, through a write
 * function that can be replaced. The constructors read the optional configuration and pick or open
 * the stream, and log() then formats, writes and flushes. A write that fails without progress sets
 * a stopped flag, sends SIGTERM to the process and makes later log() calls return early. There is
 * no locking here: logger::log() calls appenders with the log lock held.
 */
#include <jx/exception/exception.hpp>
#include <jx/log/dmlog_appender.hpp>
#include <jx/log/log_message.hpp>
#include <jx/string.hpp>
#include <jx/variant_object.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <signal.h>
#include <unistd.h>

namespace jx {

namespace {

// An element size of 1 makes the result a byte count, which log() needs to go on after a partial
// write.
size_t plain_fwrite(const void* data, size_t len, std::FILE* out) { return std::fwrite(data, 1, len, out); }

}  // namespace

struct dmlog_appender::impl {
   bool                            stopped          = false;
   std::FILE*                      out_file         = stdout;
   // Set only for a stream the constructor opened itself; stdout and stderr belong to the process
   // and stay open.
   bool                            close_on_destroy = false;
   dmlog_appender::write_function  write            = &plain_fwrite;
};

namespace {

// Null arguments give no config, which selects stdout. An object without "file" keeps the default
// file name of config.
std::optional<dmlog_appender::config> read_config(const variant& args) {
   if (args.is_null())
      return std::nullopt;
   dmlog_appender::config cfg;
   const variant_object&  obj = args.get_object();
   if (auto it = obj.find("file"); it != obj.end())
      cfg.file = it->value().as_string();
   return cfg;
}

}  // namespace

dmlog_appender::dmlog_appender(const variant& args) : dmlog_appender(read_config(args)) {}

dmlog_appender::dmlog_appender(const std::optional<config>& args) : my(std::make_unique<impl>()) {
   if (!args)
      return;
   if (args->file == "-" || args->file == "-stdout")
      return;
   if (args->file == "-stderr") {
      my->out_file = stderr;
      return;
   }
   // Opened without waiting: a named pipe with no reader fails at once (ENXIO) instead of
   // holding the start until a reader comes, and a terminal never becomes the controlling one.
   const int fd = ::open(args->file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
   if (fd < 0 && errno == ENXIO)
      throw exception(JX_LOG_MESSAGE(error, "Failed to open deep mind log file ${name}: it is a named pipe (FIFO) with no reader",
                                     ("name", args->file)));
   if (fd < 0)
      throw exception(JX_LOG_MESSAGE(error, "Failed to open deep mind log file ${name}", ("name", args->file)));
   // Judged by the opened descriptor. A regular file, a pipe with a reader (a consumer of the
   // log) and a character device (a terminal, /dev/null) take a log; a block device or a
   // socket does not.
   struct stat st {};
   // Null means accepted so far; otherwise it holds the reason that goes into the exception text.
   const char* refused = nullptr;
   if (::fstat(fd, &st) != 0)
      refused = "it cannot be examined";
   else if (S_ISBLK(st.st_mode))
      refused = "it is a block device, not a regular file";
   else if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode))
      refused = "it is not a regular file, a pipe or a character device";
   // Writes block as they did with fopen: a full pipe holds the writer rather than losing lines.
   if (!refused) {
      // The flags are read first and only O_NONBLOCK is taken out, so O_APPEND stays in force.
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) refused = "it cannot be set to blocking writes";
   }
   // The destructor does not run when this constructor throws, so the descriptor is closed by hand
   // here and after a failed fdopen.
   if (refused) {
      ::close(fd);
      throw exception(JX_LOG_MESSAGE(error, "Failed to open deep mind log file ${name}: ${why}",
                                     ("name", args->file)("why", refused)));
   }
   // On success the stream owns the descriptor, and the fclose in the destructor closes both.
   std::FILE* f = ::fdopen(fd, "a");
   if (f == nullptr) {
      ::close(fd);
      throw exception(JX_LOG_MESSAGE(error, "Failed to open deep mind log file ${name}", ("name", args->file)));
   }
   // Without a buffer, the count returned by fwrite reflects what the system took, not what was
   // stored for later. This has to come before the first output on the stream.
   std::setbuf(f, nullptr);
   my->out_file         = f;
   my->close_on_destroy = true;
}

dmlog_appender::dmlog_appender() : dmlog_appender(std::optional<config>()) {}

dmlog_appender::~dmlog_appender() {
   if (my && my->close_on_destroy)
      std::fclose(my->out_file);
}

void dmlog_appender::initialize() {}

void dmlog_appender::set_write_function(write_function fn) { my->write = fn ? fn : &plain_fwrite; }

void dmlog_appender::log(const log_message& m) {
   const std::string line = format_string("DMLOG " + m.get_format() + "\n", m.get_data(), false);
   if (my->stopped)
      return;

   const char* pos       = line.data();
   size_t      remaining = line.size();
   // Goes round until the whole line is out. If 3 bytes of an 8-byte line are taken, the shortfall
   // is reported and the next round offers the other 5.
   while (true) {
      const size_t written = my->write(pos, remaining, my->out_file);
      if (written != remaining) {
         // Saved at once, since the fprintf below may change errno.
         const int err = errno;
         // A partial write or an interrupted call is tried again; no progress with another error
         // is final.
         if (written == 0 && err != EINTR)
            my->stopped = true;
         std::fprintf(stderr, "DMLOG FPRINTF_FAILED failed written=%lu remaining=%lu %d %s\n",
                      static_cast<unsigned long>(written), static_cast<unsigned long>(remaining),
                      std::ferror(my->out_file), std::strerror(err));
         // The stream's error flag stays set until cleared, and would otherwise show up in the
         // report of a later failure.
         std::clearerr(my->out_file);
         if (my->stopped) {
            std::fputs("DMLOG FPRINTF_FAILURE_TERMINATED\n", stderr);
            ::kill(::getpid(), SIGTERM);
            return;
         }
      }
      remaining -= written;
      pos += written;
      // The flush matters for stdout, which may be buffered.
      if (remaining == 0) {
         std::fflush(my->out_file);
         return;
      }
   }
}

}  // namespace jx
