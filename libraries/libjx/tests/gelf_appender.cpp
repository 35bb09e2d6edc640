/*
 * Runs the GELF log appender against real UDP sockets on the loopback interface and decodes what
 * it sends back into JSON. The tests that send follow one path: bind a `udp_sink`, point an
 * appender at its port, initialize it, log, release the appender, then gather the datagrams.
 * `messages_of` joins the chunks, inflates them and parses the result. Standard error is captured
 * around these steps because the outcome of opening a socket and the dropping of an oversized
 * message are reported there, not thrown. The tests share process-wide state: the mock clock, the
 * counter behind `_log_id` and the logging configuration.
 */
#include <jx/log/gelf_appender.hpp>

#include <jx/crypto/city.hpp>
#include <jx/exception/exception.hpp>
#include <jx/io/json.hpp>
#include <jx/string.hpp>
#include <jx/log/logger.hpp>
#include <jx/log/logger_config.hpp>
#include <jx/mock_time.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <gtest/gtest.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using jx::gelf_appender;
using jx::log_level;
using mvo = jx::mutable_variant_object;

// A UDP socket on 127.0.0.1 with a port of the system's choice: the only destination these
// tests send to.
class udp_sink {
 public:
   udp_sink() {
      fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in addr{};
      addr.sin_family      = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port        = 0;
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      // A receive buffer that holds every chunk of a test even when the reader is slow to
      // run; root may raise it past the system's default cap.
      int big = 8 << 20;
      // The forced option needs a privilege. Where it is refused, the plain option asks for the
      // same 8 MiB and the system may grant less.
      if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
         ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
      // This has to follow the bind, which is what replaces port 0 with a real one. The port comes
      // back in network byte order, hence `ntohs`.
      socklen_t len = sizeof addr;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
      port = ntohs(addr.sin_port);
   }
   ~udp_sink() { ::close(fd); }

   /// The datagrams of `messages` whole GELF messages, read until they have come however long
   /// that takes, and any that came with them.
   std::vector<std::string> receive(size_t messages) {
      // Counts whole messages and not datagrams, since the number of chunks depends on how far the
      // text compresses. The count is taken afresh before each blocking read, so the loop stops as
      // soon as the last missing chunk is in.
      std::vector<std::string> out;
      while (whole_messages(out) < messages)
         if (!read_one(out, 0))
            break;
      // Surplus datagrams are collected too, so a message sent twice shows up in the caller's
      // count.
      while (read_one(out, MSG_DONTWAIT)) {
      }
      return out;
   }

   /// The datagrams that have come (each sender is gone, and so all it sent), without waiting.
   std::vector<std::string> queued() {
      std::vector<std::string> out;
      while (read_one(out, MSG_DONTWAIT)) {
      }
      return out;
   }

   std::string endpoint() const { return "127.0.0.1:" + std::to_string(port); }

   int      fd   = -1;
   uint16_t port = 0;

 private:
   // Appends one datagram to `out` and returns true, or returns false and leaves `out` as it was.
   // With MSG_DONTWAIT an empty queue gives EAGAIN, the normal end of the draining loops; another
   // error also ends the loop but fails the test.
   bool read_one(std::vector<std::string>& out, int flags) {
      // One receive yields one datagram, and a UDP payload over IPv4 is at most 65,507 bytes, so
      // this buffer cannot cut one short.
      std::string buf(65536, '\0');
      ssize_t     n;
      // A signal can interrupt the wait before data comes; the read is then repeated.
      do
         n = ::recv(fd, buf.data(), buf.size(), flags);
      while (n < 0 && errno == EINTR);
      if (n < 0) {
         EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << "recv: " << std::strerror(errno);
         return false;
      }
      out.emplace_back(buf.data(), static_cast<size_t>(n));
      return true;
   }

   /// The messages `datagrams` hold whole: each unchunked datagram, and each id whose every
   /// chunk has come.
   static size_t whole_messages(const std::vector<std::string>& datagrams) {
      size_t                             whole = 0;
      std::map<std::string, std::set<int>> chunks;
      for (const auto& d : datagrams) {
         // A chunk starts with the bytes 1e 0f, then eight bytes of message id, one of sequence
         // number and one of chunk total, twelve in all. Whatever lacks that start counts as a
         // message of its own.
         if (d.size() < 12 || uint8_t(d[0]) != 0x1e || uint8_t(d[1]) != 0x0f) {
            ++whole;
            continue;
         }
         auto& seen = chunks[d.substr(2, 8)];
         // The insertion runs first, so `seen.size()` already includes this chunk. A repeated
         // chunk inserts nothing and adds 0, which keeps a finished message from being counted
         // twice.
         whole += seen.insert(uint8_t(d[10])).second && seen.size() == uint8_t(d[11]);
      }
      return whole;
   }
};

/// The instant the clock of this process stands at once a test has stopped it: each message is
/// rendered under a deadline of the clock, which no pause of the machine can then pass.
const jx::time_point stopped_clock(jx::microseconds(1714555800250000LL));

// A mock clock that is already on is left alone, so each test may call this without moving the
// time. Nothing here turns the clock back on, so tests that run later in the process see the
// stopped time too.
void stop_the_clock() {
   if (!jx::mock_time_traits::is_enabled())
      jx::mock_time_traits::set_now(stopped_clock);
}

std::string inflate_all(const std::string& in) {
   // A first guess at the inflated size: 100 bytes of input get 1,824 bytes of room. Text that
   // shrank further makes the loop double the room until it fits.
   std::string out(in.size() * 8 + 1024, '\0');
   while (true) {
      // `uncompress` overwrites `len` with the size it produced, so each try must set it to the
      // full room again.
      uLongf    len = out.size();
      const int rc  = ::uncompress(reinterpret_cast<Bytef*>(out.data()), &len,
                                   reinterpret_cast<const Bytef*>(in.data()), in.size());
      if (rc == Z_BUF_ERROR) {
         out.resize(out.size() * 2);
         continue;
      }
      EXPECT_EQ(rc, Z_OK);
      out.resize(len);
      return out;
   }
}

// Reassembles GELF messages from datagrams (whole or chunked) and parses them.
std::vector<jx::variant> messages_of(const std::vector<std::string>& datagrams) {
   std::vector<jx::variant>                              result;
   // The inner map is ordered by sequence number, so the payloads join in the right order even if
   // the chunks arrive in another.
   std::map<std::string, std::map<int, std::string>>     chunks;
   std::map<std::string, int>                            counts;
   for (const auto& d : datagrams) {
      if (d.size() >= 2 && uint8_t(d[0]) == 0x1e && uint8_t(d[1]) == 0x0f) {
         EXPECT_GT(d.size(), jx::gelf_chunk_header_size);
         EXPECT_LE(d.size(), jx::gelf_chunk_header_size + jx::gelf_max_chunk_payload);
         const std::string id = d.substr(2, 8);
         chunks[id][uint8_t(d[10])] = d.substr(12);
         counts[id]                 = uint8_t(d[11]);
         // A chunked message enters the result when its last missing chunk arrives; one that stays
         // incomplete never does, and the caller's check of the size reveals it.
         if (static_cast<int>(chunks[id].size()) == counts[id]) {
            std::string whole;
            for (const auto& [seq, payload] : chunks[id])
               whole += payload;
            // The id is the hash of the compressed bytes, stored lowest byte first. The loop
            // therefore starts at `id[7]`: the bytes 01 02 followed by six zeros read as 0x0201.
            uint64_t expected_id = 0;
            for (int i = 7; i >= 0; --i)
               expected_id = (expected_id << 8) | uint8_t(id[i]);
            EXPECT_EQ(expected_id, jx::city_hash64(whole.data(), whole.size())) << "chunk id";
            result.push_back(jx::json::from_string(inflate_all(whole)));
         }
      } else {
         EXPECT_LE(d.size(), jx::gelf_max_datagram_size);
         result.push_back(jx::json::from_string(inflate_all(d)));
      }
   }
   return result;
}

// Keeps the object's own order, so comparing the result with a list checks the order of the fields
// as well as their names.
std::vector<std::string> keys_of(const jx::variant& v) {
   std::vector<std::string> keys;
   for (const auto& e : v.get_object())
      keys.push_back(e.key());
   return keys;
}

// Text that zlib cannot shrink much: random letters and digits.
std::string random_text(size_t n, unsigned seed) {
   // The 64 characters match `% 64` exactly and carry six bits each, so 3,000 of them hold about
   // 2,250 bytes of information. A given seed gives the same text on each run.
   static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
   std::mt19937      gen(seed);
   std::string       s(n, ' ');
   for (auto& c : s)
      c = alphabet[gen() % 64];
   return s;
}

TEST(gelf_appender, chunk_counts) {
   // A count of 0 means one unchunked datagram, which holds up to 512 bytes. Above that the length
   // is divided by 488 and rounded up: 976 gives 2, 977 gives 3. The function itself does not stop
   // at 128 chunks, as 62,465 giving 129 shows.
   const std::vector<std::pair<size_t, size_t>> rows = {
       {0, 0},   {1, 0},   {512, 0},   {513, 2},     {976, 2},     {977, 3},
       {1464, 3}, {1465, 4}, {62464, 128}, {62465, 129}, {124440, 255}, {124441, 256},
   };
   for (const auto& [n, chunks] : rows)
      EXPECT_EQ(jx::gelf_chunk_count(n), chunks) << n;
}

TEST(gelf_appender, settings_checks) {
   struct row {
      std::string field;
      std::string format;  // empty: accepted
   };
   const std::string reserved = "Field name '${field_name}' is reserved";
   const std::string pattern  = "Field name '${field_name} must begin with an underscore and contain only letters, "
                                "numbers, underscores, dashes, and dots.";
   // Reserved names are matched whole, so `_id` is refused while `_id2` passes. A lone underscore
   // satisfies the pattern, but the empty name does not.
   const std::vector<row> rows = {
       {"_id", reserved},        {"_timestamp_ns", reserved}, {"_log_id", reserved},  {"_line", reserved},
       {"_file", reserved},      {"_method_name", reserved},  {"_thread_name", reserved},
       {"_task_name", reserved}, {"env", pattern},            {"_a b", pattern},      {"_ä", pattern},
       {"", pattern},            {"_", ""},                   {"_a.b-c_1", ""},       {"_Env9", ""},
       {"_id2", ""},
   };
   for (const auto& r : rows) {
      // The endpoint is well formed in each row, so the extra field alone decides the outcome. The
      // check happens in the constructor, before any call to `initialize`.
      const jx::variant args(mvo("endpoint", "127.0.0.1:1")(r.field, 1));
      if (r.format.empty()) {
         EXPECT_NO_THROW(gelf_appender{args}) << r.field;
         continue;
      }
      try {
         gelf_appender a(args);
         ADD_FAILURE() << r.field << " accepted";
      } catch (const jx::invalid_arg_exception& e) {
         ASSERT_EQ(e.get_log().size(), 1u);
         EXPECT_EQ(e.get_log()[0].get_format(), r.format) << r.field;
         EXPECT_EQ(e.get_log()[0].get_data()["field_name"].as_string(), r.field);
         EXPECT_EQ(e.get_log()[0].get_context().get_method(), "impl");
      }
   }
   // Settings must be an object; a bare endpoint string is refused with a cast error.
   EXPECT_THROW(gelf_appender(jx::variant("127.0.0.1:1")), jx::bad_cast_exception);
}

TEST(gelf_appender, opening_failures_are_reported_not_thrown) {
   udp_sink sink;
   struct row {
      std::string endpoint;
      std::string report;
   };
   const std::vector<row> rows = {
       {"", "The logging destination is not specified\n"},
       {"localhost", "error opening GELF socket to endpoint localhost, Assert Exception\n"},
       {"[127.0.0.1:" + std::to_string(sink.port),
        "error opening GELF socket to endpoint [127.0.0.1:" + std::to_string(sink.port) + ", Assert Exception\n"},
   };
   for (const auto& r : rows) {
      testing::internal::CaptureStderr();
      {
         // The inner scope destroys the appender before the captured text is read, so the
         // comparison also covers anything written while it shuts down. Logging after the failed
         // opening must add no second line.
         gelf_appender a(jx::variant(mvo("endpoint", r.endpoint)));
         a.initialize();
         a.log(jx::log_message(JX_LOG_CONTEXT(error), "never sent", jx::variant_object()));
      }
      EXPECT_EQ(testing::internal::GetCapturedStderr(), r.report) << r.endpoint;
   }
   // A missing "endpoint" key reads as the empty endpoint.
   testing::internal::CaptureStderr();
   gelf_appender(jx::variant(mvo("host", "h"))).initialize();
   EXPECT_EQ(testing::internal::GetCapturedStderr(), "The logging destination is not specified\n");
   // The third row names this sink's real port behind an unclosed bracket, so an empty queue shows
   // that the malformed endpoint was not used in part.
   EXPECT_TRUE(sink.queued().empty());
}

TEST(gelf_appender, end_to_end_messages) {
   udp_sink sink;
   // `all` and `off` are not severities of their own and are expected as 6, the same as `info`.
   const std::vector<std::pair<std::string, int64_t>> levels = {
       {"debug", 7}, {"info", 6}, {"warn", 4}, {"error", 3}, {"all", 6}, {"off", 6}};
   stop_the_clock();
   const std::string big      = random_text(3000, 1);
   auto              appender = std::make_shared<gelf_appender>(jx::variant(
       mvo("endpoint", "[127.0.0.1]:" + std::to_string(sink.port))("host", "testhost")("_app", "brivon")("_n", 5)));
   jx::logger net("net", nullptr);
   net.add_appender(appender);

   // Logged before the socket is open: dropped for good.
   net.log(jx::log_message(JX_LOG_CONTEXT(error), "too early", jx::variant_object()));
   testing::internal::CaptureStderr();
   appender->initialize();
   EXPECT_EQ(testing::internal::GetCapturedStderr(),
             "opened GELF socket to endpoint [127.0.0.1]:" + std::to_string(sink.port) + "\n");
   testing::internal::CaptureStderr();  // reports of the sender thread, read after it ends

   for (const auto& [level, severity] : levels) {
      jx::log_level l;
      jx::from_variant(jx::variant(level), l);
      // The context is built by hand to give a fixed location. Its directory must not survive:
      // `dir/file.cpp` is expected as `file.cpp`.
      net.log(jx::log_message(jx::log_context(l, "dir/file.cpp", 77, "run"), "level ${l}",
                              jx::variant_object("l", level)));
   }
   net.log(jx::log_message(JX_LOG_CONTEXT(info), "big ${b}", jx::variant_object("b", big)));

   jx::mutable_variant_object with_task;
   // A context made from a variant can carry a thread and a task name of its own. The task name is
   // what adds the `_task_name` field, which the messages above lack.
   with_task("level", "warn")("file", "t.cpp")("line", 3)("method", "m")("hostname", "")("thread_name", "worker")(
       "task_name", "job")("timestamp", "2024-05-01T09:30:00.250");
   net.log(jx::log_message(jx::log_context(jx::variant(with_task)), "tasked", jx::variant_object()));

   appender.reset();  // waits until everything queued was sent
   EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
   net = jx::logger(nullptr);
   // Six levels, the big message and the tasked one make eight. The early message is not among
   // them.
   const std::vector<std::string> datagrams = sink.receive(levels.size() + 2);
   const std::vector<jx::variant> msgs      = messages_of(datagrams);
   ASSERT_EQ(msgs.size(), levels.size() + 2);

   uint64_t first_id = 0;
   for (size_t i = 0; i < levels.size(); ++i) {
      // Indexing by level relies on the messages arriving in the order they were logged.
      const jx::variant& m = msgs[i];
      EXPECT_EQ(keys_of(m), (std::vector<std::string>{"version", "host", "short_message", "timestamp", "_timestamp_ns",
                                                      "_log_id", "level", "context", "_line", "_file", "_method_name",
                                                      "_thread_name", "_app", "_n"}));
      EXPECT_EQ(m["version"].as_string(), "1.1");
      EXPECT_EQ(m["host"].as_string(), "testhost");
      EXPECT_EQ(m["short_message"].as_string(), "level " + levels[i].first);
      EXPECT_EQ(m["level"].as_int64(), levels[i].second) << levels[i].first;
      EXPECT_EQ(m["context"].as_string(), "net");
      EXPECT_EQ(m["_line"].as_uint64(), 77u);
      EXPECT_EQ(m["_file"].as_string(), "file.cpp");
      EXPECT_EQ(m["_method_name"].as_string(), "run");
      // This is the thread that logged, here the test's own, and not the one that sends.
      EXPECT_EQ(m["_thread_name"].as_string(), jx::get_thread_name());
      EXPECT_EQ(m["_app"].as_string(), "brivon");
      EXPECT_EQ(m["_n"].as_int64(), 5);
      EXPECT_TRUE(m["_log_id"].is_string());
      const uint64_t id = jx::to_uint64(m["_log_id"].as_string());
      if (i == 0)
         first_id = id;
      EXPECT_EQ(id, first_id + i) << "one counter value per message, in order";
      const uint64_t ns = m["_timestamp_ns"].as_uint64();
      // `timestamp` is in seconds with a fraction, so 1714555800250000 microseconds must read as
      // 1714555800.25, to within a millisecond.
      EXPECT_NEAR(m["timestamp"].as_double(), static_cast<double>(ns) / 1e6, 1e-3);
      EXPECT_EQ(ns, static_cast<uint64_t>(stopped_clock.time_since_epoch().count())) << "microseconds since 1970";
   }
   // The counter belongs to the process, so this holds only while no earlier test gets a message
   // sent. It also shows that messages dropped for want of a socket use up no number.
   EXPECT_EQ(first_id, 1u) << "the first message of the process";

   // The big message came in chunks of at most 500 bytes and reassembles.
   size_t chunked = 0;
   for (const auto& d : datagrams)
      chunked += uint8_t(d[0]) == 0x1e && uint8_t(d[1]) == 0x0f;
   EXPECT_GE(chunked, 3u);
   const std::string short_message = msgs[levels.size()]["short_message"].as_string();
   EXPECT_EQ(short_message.substr(0, 4), "big ");
   EXPECT_EQ(big.substr(0, 900), short_message.substr(4, 900)) << "limited text of the big argument";

   const jx::variant& tasked = msgs.back();
   // The task name sits after the thread name and before the configured fields.
   EXPECT_EQ(keys_of(tasked), (std::vector<std::string>{"version", "host", "short_message", "timestamp",
                                                        "_timestamp_ns", "_log_id", "level", "context", "_line",
                                                        "_file", "_method_name", "_thread_name", "_task_name", "_app",
                                                        "_n"}));
   EXPECT_EQ(tasked["_task_name"].as_string(), "job");
   EXPECT_EQ(tasked["_thread_name"].as_string(), "worker");
   EXPECT_EQ(tasked["level"].as_int64(), 4);
}

TEST(gelf_appender, chunk_layout_and_the_chunk_limit) {
   udp_sink sink;
   struct row {
      size_t field_size;
      bool   sent;
   };
   // 3,000 random characters fit a handful of chunks; 100,000 need more than 128.
   const std::vector<row> rows = {{3000, true}, {30000, true}, {100000, false}};
   stop_the_clock();
   for (const auto& r : rows) {
      // At six bits a character, 30,000 characters need roughly 22,500 bytes or 47 chunks, and
      // 100,000 need roughly 75,000 bytes or 154 chunks.
      const std::string field = random_text(r.field_size, 7);
      testing::internal::CaptureStderr();
      {
         // The bulk goes into a configured field because its value is sent whole, while the text
         // of a message argument is limited.
         gelf_appender a(jx::variant(mvo("endpoint", sink.endpoint())("host", "h")("_blob", field)));
         a.initialize();
         a.log(jx::log_message(JX_LOG_CONTEXT(info), "with a blob", jx::variant_object()));
      }
      const std::string              err       = testing::internal::GetCapturedStderr();
      // A blocking read would never return for the dropped message, so that row looks only at what
      // is already queued.
      const std::vector<std::string> datagrams = r.sent ? sink.receive(1) : sink.queued();
      if (!r.sent) {
         EXPECT_TRUE(datagrams.empty()) << r.field_size;
         EXPECT_NE(err.find("more than 128: dropped"), std::string::npos) << err;
         continue;
      }
      ASSERT_GE(datagrams.size(), 2u);
      const size_t count = datagrams.size();
      EXPECT_LE(count, 128u);
      size_t total = 0;
      for (size_t i = 0; i < count; ++i) {
         const std::string& d = datagrams[i];
         ASSERT_GT(d.size(), 12u);
         EXPECT_EQ(uint8_t(d[0]), 0x1e);
         EXPECT_EQ(uint8_t(d[1]), 0x0f);
         EXPECT_EQ(d.substr(2, 8), datagrams[0].substr(2, 8)) << "one id for all chunks";
         EXPECT_EQ(uint8_t(d[10]), i);
         EXPECT_EQ(uint8_t(d[11]), count);
         // Only the last chunk may be short; the others are full, twelve bytes of header and 488
         // of payload.
         if (i + 1 < count) {
            EXPECT_EQ(d.size(), 500u);
         }
         total += d.size() - 12;
      }
      // Adding 487 rounds the division up: a total of 2,300 bytes gives 2,787 / 488, which is 5.
      EXPECT_EQ(count, (total + 487) / 488);
      const std::vector<jx::variant> msgs = messages_of(datagrams);
      ASSERT_EQ(msgs.size(), 1u);
      EXPECT_EQ(msgs[0]["_blob"].as_string(), field);
      EXPECT_EQ(msgs[0]["short_message"].as_string(), "with a blob");
   }
}

TEST(gelf_appender, configured_through_the_registry) {
   stop_the_clock();
   udp_sink           sink;
   jx::logging_config cfg;
   cfg.appenders.emplace_back("net", "gelf", jx::variant(mvo("endpoint", sink.endpoint())));
   jx::logger_config lc(jx::DEFAULT_LOGGER);
   lc.level     = log_level::info;
   // The logger finds its appender by the name given to it above, so the two strings must agree.
   lc.appenders = {"net"};
   cfg.loggers.push_back(lc);
   ASSERT_TRUE(jx::configure_logging(cfg));
   testing::internal::CaptureStderr();
   // The socket opens here and not in `configure_logging`, so this must come before the log call
   // or the message is dropped. The capture merely keeps the opening report out of the test's
   // output.
   jx::log_config::initialize_appenders();
   testing::internal::GetCapturedStderr();
   JX_ILOG("through the default logger ${n}", ("n", 3));
   // Replacing the configuration releases the appender, which sends what it queued.
   ASSERT_TRUE(jx::configure_logging(jx::logging_config::default_config()));
   const std::vector<jx::variant> msgs = messages_of(sink.receive(1));
   ASSERT_EQ(msgs.size(), 1u);
   EXPECT_EQ(msgs[0]["short_message"].as_string(), "through the default logger 3");
   EXPECT_EQ(msgs[0]["host"].as_string(), "") << "no \"host\" setting: the empty name";
   EXPECT_EQ(msgs[0]["context"].as_string(), "default");
}

}  // namespace
