#pragma once
// The status and resource use that a block records for each transaction it includes.
//
// Packed: the status as one byte (whatever its in-memory width), cpu_usage_us as 4 bytes
// little-endian, net_usage_words as LEB128. Dynamic: {"status", "cpu_usage_us",
// "net_usage_words"}, the status by name or, for a value without a name, its decimal text.

#include <jx/io/raw.hpp>
#include <jx/io/varint.hpp>
#include <jx/reflect/reflect.hpp>
#include <jx/reflect/variant.hpp>

#include <cstdint>

namespace korvo::chain {

struct transaction_receipt_header {
   enum status_enum : uint32_t {
      executed = 0,   ///< succeeded, no error handler executed
      soft_fail = 1,  ///< objectively failed (not executed), error handler executed
      hard_fail = 2,  ///< objectively failed and error handler objectively failed thus no state change
      delayed = 3,    ///< transaction delayed/deferred/scheduled for future execution
      expired = 4,    ///< transaction expired and storage space refunded to user
   };

   transaction_receipt_header() = default;
   explicit transaction_receipt_header(status_enum s) : status(s) {}

   status_enum status = hard_fail;
   uint32_t cpu_usage_us = 0;         ///< total billed CPU usage (microseconds)
   jx::unsigned_int net_usage_words;  ///< total billed NET usage, in 8-byte words

   friend bool operator==(const transaction_receipt_header& a, const transaction_receipt_header& b) {
      return a.status == b.status && a.cpu_usage_us == b.cpu_usage_us && a.net_usage_words == b.net_usage_words;
   }
};

}  // namespace korvo::chain

JX_REFLECT_ENUM(korvo::chain::transaction_receipt_header::status_enum, (executed)(soft_fail)(hard_fail)(delayed)(expired))
JX_REFLECT(korvo::chain::transaction_receipt_header, (status)(cpu_usage_us)(net_usage_words))

namespace jx::raw {

template <>
struct codec<korvo::chain::transaction_receipt_header> {
   using header = korvo::chain::transaction_receipt_header;

   template <typename Stream>
   static void pack(Stream& s, const header& h) {
      const uint8_t status = static_cast<uint8_t>(h.status);
      raw::pack(s, status);
      raw::pack(s, h.cpu_usage_us);
      raw::pack(s, h.net_usage_words);
   }

   template <typename Stream>
   static void unpack(Stream& s, header& h) {
      try {
         field(s, "status", [&] {
            uint8_t status = 0;
            raw::unpack(s, status);
            h.status = static_cast<header::status_enum>(status);
         });
         field(s, "cpu_usage_us", [&] { raw::unpack(s, h.cpu_usage_us); });
         field(s, "net_usage_words", [&] { raw::unpack(s, h.net_usage_words); });
      } catch (...) {
         detail::rethrow_unpack_error("korvo::chain::transaction_receipt_header", __LINE__);
      }
   }

 private:
   template <typename Stream, typename F>
   static void field(Stream&, const char* name, F&& read) {
      try {
         read();
      } catch (...) {
         detail::rethrow_unpack_field(name, __LINE__);
      }
   }
};

}  // namespace jx::raw
