/*
 * Sends log messages as compressed GELF JSON over UDP from one background thread. The impl
 * constructor checks the configuration; initialize() resolves the endpoint, connects the socket
 * and starts the thread. From then on log() only takes the time and posts a task to the
 * io_context, and do_log() builds, compresses and sends the message on the thread. Before
 * initialize() has succeeded, log() drops messages. Destruction lets the queued tasks finish
 * before it closes the socket.
 */
#include <jx/crypto/city.hpp>
#include <jx/crypto/zlib.hpp>
#include <jx/exception/exception.hpp>
#include <jx/io/json.hpp>
#include <jx/log/gelf_appender.hpp>
#include <jx/log/log_message.hpp>
#include <jx/time.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <thread>

#include <sys/socket.h>

namespace jx {

// Apart from "_id", which GELF does not allow as an additional field, these are names do_log()
// fills in itself.
const std::vector<std::string> gelf_appender::config::reserved_field_names = {
    "_id", "_timestamp_ns", "_log_id", "_line", "_file", "_method_name", "_thread_name", "_task_name"};

// For example "_region.eu-1" matches, while "region" and "_a b" do not.
const std::regex gelf_appender::config::user_field_name_pattern("^_[\\w\\.\\-]*$", std::regex::ECMAScript);

namespace {

namespace asio = boost::asio;
using udp      = asio::ip::udp;

// Shared by the GELF appenders of the process, so their messages draw on one sequence of "_log_id"
// values.
std::atomic<uint64_t> gelf_log_counter{0};

// To be called only inside a catch block: the bare throw raises the current exception again to
// find its type, and without one it would end the process.
void report_caught(const char* file, int line) noexcept {
   try {
      throw;
   } catch (const std::exception& e) {
      std::fprintf(stderr, "GELF logger caught exception at %s:%d : %s\n", file, line, e.what());
   } catch (...) {
      std::fprintf(stderr, "GELF logger caught exception unknown exception %s:%d\n", file, line);
   }
}

// Syslog numbers run downwards: the more severe the message, the smaller the value.
int64_t syslog_severity(log_level l) {
   switch (l.value) {
      case log_level::debug: return 7;
      case log_level::warn: return 4;
      case log_level::error: return 3;
      default: return 6;  // info, all, off
   }
}

}  // namespace

class gelf_appender::impl {
 public:
   explicit impl(const variant& args) : work_guard(asio::make_work_guard(io_context)), socket(io_context) {
      // Works on a copy of the arguments. "endpoint" and "host" are taken out once read, because
      // whatever remains is treated as a user field and these two would fail the underscore check.
      mutable_variant_object fields(args.get_object());
      cfg.endpoint = fields["endpoint"].as_string();
      fields.erase("endpoint");
      cfg.host = fields["host"].as_string();
      fields.erase("host");

      // Reserved names begin with an underscore and would pass the pattern below, so they need a
      // check of their own.
      for (const auto& reserved : config::reserved_field_names)
         if (fields.find(reserved) != fields.end())
            throw invalid_arg_exception(log_message(log_context(log_level::error, __FILE__, __LINE__, "impl"),
                                                    "Field name '${field_name}' is reserved",
                                                    variant_object("field_name", reserved)));
      for (const auto& entry : fields)
         if (!std::regex_match(entry.key(), config::user_field_name_pattern))
            throw invalid_arg_exception(
                log_message(log_context(log_level::error, __FILE__, __LINE__, "impl"),
                            "Field name '${field_name} must begin with an underscore and contain only letters, "
                            "numbers, underscores, dashes, and dots.",
                            variant_object("field_name", entry.key())));
      cfg.user_fields = variant_object(std::move(fields));
   }

   ~impl() {
      // The thread exists only if initialize() got that far. Dropping the work guard lets run()
      // return once the queue is empty. Queued tasks use a raw pointer to this object, so the join
      // has to come before any member is destroyed.
      if (thread.joinable()) {
         work_guard.reset();
         thread.join();
      }
      // The error code form keeps a failing close from throwing out of the destructor.
      boost::system::error_code ec;
      socket.close(ec);
   }

   /// One datagram, never blocking: when the socket buffer is full the bytes are copied and
   /// sent asynchronously. Other failures lose the datagram silently.
   template <typename Buffers>
   void send(const Buffers& buffers) {
      boost::system::error_code ec;
      socket.send(buffers, MSG_NOSIGNAL, ec);
      // Success leaves here too; only a full socket buffer goes on to the copy.
      if (ec != asio::error::would_block && ec != asio::error::try_again)
         return;
      // The caller's header and payload are gone or changed by the time the asynchronous send
      // runs. The handler holds the shared pointer, which keeps the copy alive until then.
      auto copy = std::make_shared<std::string>(asio::buffer_size(buffers), '\0');
      asio::buffer_copy(asio::buffer(*copy), buffers);
      socket.async_send(asio::buffer(*copy), [copy](const boost::system::error_code&, size_t) {});
   }
   void send(const asio::const_buffer& whole) { send(std::array<asio::const_buffer, 1>{whole}); }
   // Both buffers leave as a single datagram, without being joined in memory first.
   void send(const asio::const_buffer& header, const asio::const_buffer& payload) {
      send(std::array<asio::const_buffer, 2>{header, payload});
   }

   void run_thread() {
      set_thread_name("gelf");
      try {
         io_context.run();
      } catch (...) {
         report_caught(__FILE__, __LINE__);
      }
   }

   config                                                 cfg;
   std::thread                                            thread;
   // Set as the last step of initialize() and read by log() on any thread.
   std::atomic<bool>                                      started{false};
   // Declared before the work guard and the socket, which are built from it and have to be
   // destroyed before it.
   asio::io_context                                       io_context;
   asio::executor_work_guard<asio::io_context::executor_type> work_guard;
   udp::socket                                            socket;
};

gelf_appender::gelf_appender(const variant& args) : my(std::make_shared<impl>(args)) {}

gelf_appender::~gelf_appender() = default;

// Failures are printed and not thrown. The started flag then stays false, so log() keeps dropping
// messages.
void gelf_appender::initialize() {
   if (my->started.load())
      return;  // the sender thread runs already
   const std::string& endpoint = my->cfg.endpoint;
   if (endpoint.empty()) {
      std::fputs("The logging destination is not specified\n", stderr);
      return;
   }
   try {
      // The last colon separates the port, as an IPv6 address has colons of its own. "[::1]:12201"
      // has it at 5, giving port "12201" and, without the brackets, the 3 characters "::1" as
      // host.
      const size_t colon_pos = endpoint.rfind(':');
      JX_ASSERT(colon_pos != std::string::npos, "The logging destination port is not specified");
      const std::string port = endpoint.substr(colon_pos + 1);
      std::string       host = endpoint.substr(0, colon_pos);
      // The lower bound keeps colon_pos - 2 from wrapping round: in "[:80" the colon is at 1.
      if (endpoint[0] == '[' && colon_pos >= 2) {
         JX_ASSERT(endpoint[colon_pos - 1] == ']', "The logging destination host lacks its closing bracket");
         host = endpoint.substr(1, colon_pos - 2);
      }

      udp::resolver resolver(my->io_context);
      const auto    results = resolver.resolve(host, port);
      if (results.empty())
         JX_THROW_EXCEPTION(unknown_host_exception, "The logging destination host name can not be resolved: ${hostname}",
                            ("hostname", host));
      try {
         // Takes the first address found. Connecting a UDP socket only fixes the peer and sends
         // nothing, so success does not show that anyone listens.
         my->socket.connect(results.begin()->endpoint());
         std::fprintf(stderr, "opened GELF socket to endpoint %s\n", endpoint.c_str());
         // Makes send() report a full buffer instead of waiting. It is set before the thread
         // starts, so the first message already finds it in place.
         my->socket.non_blocking(true);
         // A raw pointer is enough because the destructor of impl joins the thread.
         my->thread = std::thread([s = my.get()] { s->run_thread(); });
      } catch (...) {
         boost::system::error_code ec;
         my->socket.close(ec);
         throw;
      }
      // Comes last, so that log() posts nothing before the socket is connected and the thread
      // exists.
      my->started.store(true);
   } catch (const std::exception& e) {
      std::fprintf(stderr, "error opening GELF socket to endpoint %s, %s\n", endpoint.c_str(), e.what());
   } catch (...) {
      std::fprintf(stderr, "error opening GELF socket to endpoint %s\n", endpoint.c_str());
   }
}

void gelf_appender::log(const log_message& m) {
   if (!my->started.load())
      return;
   // Taken on the calling thread, so the message carries the time of logging and not the later
   // time of sending.
   const uint64_t time_us = static_cast<uint64_t>(time_point::now().time_since_epoch().count());
   // The message is captured by value, since the reference may end with this call. Catching inside
   // the task keeps one bad message from leaving run() and ending the thread.
   asio::post(my->io_context, [s = my.get(), time_us, m] {
      try {
         do_log(s, time_us, m);
      } catch (...) {
         report_caught(__FILE__, __LINE__);
      }
   });
}

// Runs on the sender thread. User fields go in last; the constructor's two checks ensure that they
// cannot overwrite the fields set before them, whose names either lack the underscore or are
// reserved.
void do_log(gelf_appender::impl* s, uint64_t time_us, const log_message& m) {
   const log_context ctx = m.get_context();

   mutable_variant_object gelf;
   gelf("version", "1.1")("host", s->cfg.host)("short_message", m.get_limited_message());
   // GELF wants seconds with a fraction: 2500000 microseconds become 2.5.
   gelf("timestamp", static_cast<double>(time_us) / 1000000.0)("_timestamp_ns", time_us);
   // fetch_add returns the old value, hence the + 1: the first message gets "1".
   gelf("_log_id", std::to_string(gelf_log_counter.fetch_add(1) + 1));
   gelf("level", syslog_severity(ctx.get_log_level()));
   if (std::string chain = ctx.get_context(); !chain.empty())
      gelf("context", std::move(chain));
   gelf("_line", ctx.get_line_number())("_file", ctx.get_file())("_method_name", ctx.get_method());
   gelf("_thread_name", ctx.get_thread_name());
   if (std::string task = ctx.get_task_name(); !task.empty())
      gelf("_task_name", std::move(task));
   for (const auto& field : s->cfg.user_fields)
      gelf[field.key()] = field.value();

   // The 10 ms allowed for building the JSON start here, so time spent waiting in the queue does
   // not count.
   const time_point  deadline = time_point::now() + microseconds(10000);
   const std::string json     = json::to_string(gelf, deadline, json::bare_numbers, SIZE_MAX);
   const std::string packed   = zlib_compress(json);
   const size_t      n        = packed.size();

   // Zero means that the message goes out whole, without a chunk header.
   const size_t count = gelf_chunk_count(n);
   if (count == 0) {
      s->send(asio::buffer(packed));
      return;
   }
   if (count > gelf_max_chunks) {
      // Receivers discard a message of more chunks; say so instead of sending it in vain.
      std::fprintf(stderr, "GELF message of %zu compressed bytes needs %zu chunks, more than %zu: dropped\n", n,
                   count, gelf_max_chunks);
      return;
   }
   // Chunk header: two marker bytes, the message id in bytes 2 to 9, the chunk index in byte 10
   // and the chunk count in byte 11. Only the index changes from chunk to chunk.
   std::array<uint8_t, gelf_chunk_header_size> header{};
   header[0]         = 0x1e;
   header[1]         = 0x0f;
   // All chunks of a message carry the same id, by which the receiver puts them together. It is a
   // hash of the content, which differs even between equal log texts because of "_log_id".
   const uint64_t id = city_hash64(packed.data(), n);
   // Lowest byte first: an id of 0x0102 puts 0x02 into header[2] and 0x01 into header[3].
   for (size_t i = 0; i < 8; ++i)
      header[2 + i] = static_cast<uint8_t>(id >> (8 * i));
   header[11] = static_cast<uint8_t>(count);
   for (size_t i = 0; i < count; ++i) {
      header[10]         = static_cast<uint8_t>(i);
      const size_t begin = i * gelf_max_chunk_payload;
      // The last chunk takes what is left: with a payload limit of 1000, 2500 bytes go out as
      // 1000, 1000 and 500.
      const size_t len   = std::min(gelf_max_chunk_payload, n - begin);
      s->send(asio::buffer(header), asio::buffer(packed.data() + begin, len));
   }
}

}  // namespace jx
