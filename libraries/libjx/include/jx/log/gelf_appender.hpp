#pragma once
// Sends each log message to a log server as a GELF 1.1 message over UDP: a JSON object,
// zlib-compressed and, above 512 bytes, cut into chunks. Building and sending happen on the
// appender's own thread "gelf", started by initialize(); until then messages are dropped.

#include <jx/log/appender.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace jx {

class gelf_appender : public appender {
 public:
   struct config {
      /// Fields that the appender writes itself.
      static const std::vector<std::string> reserved_field_names;
      /// What a user field's name must match.
      static const std::regex user_field_name_pattern;

      std::string    endpoint = "127.0.0.1:12201";
      std::string    host     = "jx";
      variant_object user_fields;
   };

   class impl;

   /// The settings object: "endpoint", "host", and user fields ("_name": value). A missing
   /// "endpoint" or "host" gives the empty text.
   explicit gelf_appender(const variant& args);
   /// Sends what is queued, stops the thread and closes the socket.
   ~gelf_appender() override;

   /// Opens the socket and starts the sender thread; failures are reported on standard
   /// error and leave the appender dropping messages. Never throws.
   void initialize() override;
   /// Queues the message for the sender thread.
   void log(const log_message& m) override;

 private:
   std::shared_ptr<impl> my;
};

/// Header size and most payload bytes of one chunk, and the largest unchunked datagram.
inline constexpr size_t gelf_chunk_header_size   = 12;
inline constexpr size_t gelf_max_chunk_payload   = 488;
inline constexpr size_t gelf_max_datagram_size   = 512;
/// GELF receivers accept at most this many chunks of one message.
inline constexpr size_t gelf_max_chunks          = 128;

/// Chunks needed for a compressed message of `n` bytes: 0 when it goes as one datagram.
constexpr size_t gelf_chunk_count(size_t n) {
   return n <= gelf_max_datagram_size ? 0 : n / gelf_max_chunk_payload + (n % gelf_max_chunk_payload != 0);
}

/// Builds and sends one message on the sender thread; `time_us` is the time of queuing.
void do_log(gelf_appender::impl* state, uint64_t time_us, const log_message& m);

}  // namespace jx
