#pragma once
// The byte string that state rows keep in the state database (an account's ABI, contract
// code, a contract row's bytes): a copy-on-write string whose buffer lives where the blob
// itself lives. Packed as a LEB128 length and the bytes; as a dynamic value, Base64 text.
//
// Readers accept lengths up to 20 MiB and the writer up to 1 MiB, each with its own
// message; both limits are kept as they are because stored snapshots rely on them.

#include <tovarix/shared_cow_string.hpp>

#include <boost/interprocess/exceptions.hpp>

#include <jx/exception/exception.hpp>
#include <jx/io/datastream.hpp>
#include <jx/io/raw.hpp>
#include <jx/reflect/typename.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace jx {
class variant;
}

namespace korvo::chain {

class shared_blob : public tovarix::shared_cow_string {
 public:
   shared_blob() = default;
   shared_blob(const char* bytes, std::size_t length) : tovarix::shared_cow_string(bytes, length) {}
   explicit shared_blob(std::string_view bytes) : tovarix::shared_cow_string(bytes) {}
   shared_blob(const shared_blob&) = default;
   shared_blob(shared_blob&&) = default;
   shared_blob& operator=(const shared_blob&) = default;
   shared_blob& operator=(shared_blob&&) = default;
   ~shared_blob() = default;

   /// Replaces the content by a copy of the bytes (in place when this blob alone holds a
   /// buffer of that length; empty bytes leave it without a buffer).
   shared_blob& operator=(std::string_view bytes) {
      if (bytes.empty()) {
         clear();
      } else {
         assign(bytes.data(), bytes.size());
      }
      return *this;
   }
};

/// Base64 text of the bytes (standard alphabet, padded); empty text for an empty blob.
void to_variant(const shared_blob& blob, jx::variant& v);
/// The value's text (`as_string`) decoded as Base64 into the blob; empty text empties it.
/// Undecodable text or a value without text form throws before the blob changes.
void from_variant(const jx::variant& v, shared_blob& blob);

namespace detail {
/// Type name that the blob's reader gives in "error unpacking ${type}".
inline constexpr const char* shared_blob_type_name = "St7variantIJN5korvo5chain11shared_blobEEE";
[[noreturn]] void throw_blob_writer_limit();
[[noreturn]] void throw_blob_reader_limit();
}  // namespace detail

}  // namespace korvo::chain

namespace jx {

template <>
struct get_typename<korvo::chain::shared_blob> {
   static constexpr const char* name() { return korvo::chain::detail::shared_blob_type_name; }
};

namespace raw {

template <>
struct codec<korvo::chain::shared_blob> {
   template <typename Stream>
   static void pack(Stream& s, const korvo::chain::shared_blob& blob) {
      const std::size_t n = blob.size();
      if (n > MAX_NUM_ARRAY_ELEMENTS) korvo::chain::detail::throw_blob_writer_limit();
      detail::pack_varuint32(s, static_cast<uint32_t>(n));
      if (n != 0) detail::write_bytes(s, blob.data(), n);
   }

   /// Reads into the blob's own buffer (reused when unshared and of the right length). A
   /// length the input cannot hold fails before anything is allocated; a blob never keeps
   /// bytes that were not read. A segment without room for the bytes keeps the old content.
   template <typename Stream>
   static void unpack(Stream& s, korvo::chain::shared_blob& blob) {
      try {
         const uint32_t n = detail::unpack_varuint32(s);
         if (n > MAX_SIZE_OF_BYTE_ARRAYS) korvo::chain::detail::throw_blob_reader_limit();
         if (n == 0) {
            blob.clear();
            return;
         }
         const int64_t left = detail::known_remaining(s);
         if (left >= 0 && static_cast<uint64_t>(left) < n) {
            char probe;
            detail::read_bytes(s, &probe, n);  // the stream's own shortage error; nothing moves
         }
         constexpr std::size_t step = std::size_t(1) << 20;
         if (left < 0 && n > step) {
            // A stream that does not know its size is read in steps first, so that a
            // lying length costs no more memory than the input holds.
            std::string bytes;
            detail::read_body(s, bytes, n);
            blob.assign(bytes.data(), bytes.size());
            return;
         }
         try {
            blob.refill(n, [&](char* dest, std::size_t len) { detail::read_bytes(s, dest, len); });
         } catch (const boost::interprocess::bad_alloc&) {
            throw;  // nothing was allocated: the old buffer is still the blob's
         } catch (...) {
            blob.clear();
            throw;
         }
      } catch (...) {
         detail::rethrow_unpack_error(korvo::chain::detail::shared_blob_type_name, __LINE__);
      }
   }
};

}  // namespace raw
}  // namespace jx
