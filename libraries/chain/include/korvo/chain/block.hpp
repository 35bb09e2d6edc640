#pragma once
// Signed blocks and transaction receipts.
//
// Packed form of a signed block: the packed signed block header, then the receipts (a
// count, then each receipt) and the block extensions (an extension list). Nothing else: no
// length, checksum or trailer. `packed_bytes` is no part of it: it keeps the block's own
// packed form once known (built when the block is made, or the exact bytes it was read
// from), and is what the block log stores for the block.
//
// Packed receipt: status (1 byte), cpu_usage_us (4), net_usage_words (LEB128), then the
// transaction as an alternative index (LEB128) followed by a 32-byte id (0) or a packed
// transaction (1).

#include <korvo/chain/block_header.hpp>
#include <korvo/chain/qc.hpp>
#include <korvo/chain/signed_block_header.hpp>
#include <korvo/chain/transaction.hpp>
#include <korvo/chain/transaction_receipt.hpp>

#include <jx/crypto/digest_codec.hpp>
#include <jx/crypto/signature.hpp>
#include <jx/io/cfile.hpp>
#include <jx/io/raw.hpp>
#include <jx/reflect/reflect.hpp>
#include <jx/variant_object.hpp>

#include <boost/container/deque.hpp>
#include <boost/container/flat_map.hpp>
#include <boost/container/options.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

namespace korvo::chain {

struct transaction_receipt : transaction_receipt_header {
   transaction_receipt() = default;
   explicit transaction_receipt(const transaction_id_type& tid) : transaction_receipt_header(executed), trx(tid) {}
   explicit transaction_receipt(const packed_transaction& ptrx)
       : transaction_receipt_header(executed), trx(std::in_place_type<packed_transaction>, ptrx) {}

   std::variant<transaction_id_type, packed_transaction> trx;
};

/// Receipts kept in segments of 1024.
using deque_receipts_t = boost::container::deque<transaction_receipt, void,
                                                 boost::container::deque_options_t<boost::container::block_size<1024u>>>;

/// Block extension 2: signatures of the block by further keys of its producer.
struct additional_block_signatures_extension {
   static constexpr uint16_t extension_id() { return 2; }
   static constexpr bool enforce_unique() { return true; }

   std::vector<jx::crypto::signature> signatures;

   /// Refuses an empty list and the first signature that repeats
   /// (ill_formed_additional_block_signatures_extension). Signatures are not verified.
   void reflector_init() const;
};

/// Block extension 3: the quorum certificate a block carries.
struct quorum_certificate_extension {
   static constexpr uint16_t extension_id() { return 3; }
   static constexpr bool enforce_unique() { return true; }

   qc_t qc;

   void reflector_init() const {}
};

/// Alternative 0 is extension 2, alternative 1 extension 3: the index is not the id.
using block_extension_variant = std::variant<additional_block_signatures_extension, quorum_certificate_extension>;
/// Extensions by id, ascending; after validation each id at most once.
using block_extension_map = boost::container::flat_multimap<uint16_t, block_extension_variant>;

struct signed_block;
using signed_block_ptr = std::shared_ptr<const signed_block>;

struct signed_block : signed_block_header {
   signed_block() = default;
   explicit signed_block(const signed_block_header& h) : signed_block_header(h) {}
   signed_block(const signed_block&) = default;
   signed_block(signed_block&&) = default;
   signed_block& operator=(const signed_block&) = default;
   signed_block& operator=(signed_block&&) = default;

   deque_receipts_t transactions;
   extensions_type block_extensions;

   /// The block's packed form once known; not itself packed.
   std::vector<char> packed_bytes;

   /// True when any entry has the id; decodes nothing, looks at every entry.
   bool contains_extension(uint16_t extension_id) const;
   /// The decoded entry with the id, found by walking the entries while their ids are not
   /// greater; empty when there is none. An id with no registered type that is reached is
   /// refused with invalid_block_extension.
   std::optional<block_extension_variant> extract_extension(uint16_t extension_id) const;
   /// Decodes every entry; refuses descending ids, unknown ids and repeats
   /// (invalid_block_extension), the first failing entry deciding.
   block_extension_map validate_and_extract_extensions() const;
};

}  // namespace korvo::chain

JX_REFLECT_DERIVED(korvo::chain::transaction_receipt, (korvo::chain::transaction_receipt_header), (trx))
JX_REFLECT(korvo::chain::additional_block_signatures_extension, (signatures))
JX_REFLECT(korvo::chain::quorum_certificate_extension, (qc))
JX_REFLECT_DERIVED(korvo::chain::signed_block, (korvo::chain::signed_block_header), (transactions)(block_extensions))

namespace jx {
template <>
struct get_typename<korvo::chain::deque_receipts_t> {
   static constexpr const char* name() { return "deque<korvo::chain::transaction_receipt>"; }
};
}  // namespace jx

namespace jx::raw {

namespace detail {
/// The block layer of a failed signed block read: "error unpacking signed_block".
[[noreturn]] void rethrow_unpack_signed_block();

template <typename S>
struct is_mirror : std::false_type {};
template <typename S>
struct is_mirror<jx::datastream_mirror<S>> : std::true_type {};

template <typename Stream, typename T>
inline void unpack_field(Stream& s, const char* name, T& target) {
   try {
      raw::unpack(s, target);
   } catch (...) {
      rethrow_unpack_field(name, __LINE__);
   }
}
}  // namespace detail

template <>
struct codec<korvo::chain::transaction_receipt> {
   using receipt = korvo::chain::transaction_receipt;
   template <typename Stream>
   static void pack(Stream& s, const receipt& r) {
      codec<korvo::chain::transaction_receipt_header>::pack(s, r);
      raw::pack(s, r.trx);
   }
   template <typename Stream>
   static void unpack(Stream& s, receipt& r) {
      try {
         try {
            uint8_t status = 0;
            raw::unpack(s, status);  // any byte value is kept
            r.status = static_cast<korvo::chain::transaction_receipt_header::status_enum>(status);
         } catch (...) {
            detail::rethrow_unpack_field("status", __LINE__);
         }
         detail::unpack_field(s, "cpu_usage_us", r.cpu_usage_us);
         detail::unpack_field(s, "net_usage_words", r.net_usage_words);
         detail::unpack_field(s, "trx", r.trx);
      } catch (...) {
         detail::rethrow_unpack_error("korvo::chain::transaction_receipt", __LINE__);
      }
   }
};

/// A count (at most MAX_NUM_ARRAY_ELEMENTS), then the receipts front first. The reader
/// keeps no more receipts than have arrived, so a hostile count costs no memory.
template <>
struct codec<korvo::chain::deque_receipts_t> {
   using receipts = korvo::chain::deque_receipts_t;
   template <typename Stream>
   static void pack(Stream& s, const receipts& value) {
      if (!(value.size() <= MAX_NUM_ARRAY_ELEMENTS))
         detail::throw_assert("value.size() <= MAX_NUM_ARRAY_ELEMENTS", "pack", __LINE__);
      detail::pack_varuint32(s, static_cast<uint32_t>(value.size()));
      for (const auto& r : value) raw::pack(s, r);
   }
   template <typename Stream>
   static void unpack(Stream& s, receipts& value) {
      const uint32_t count = detail::unpack_varuint32(s);
      if (!(count <= MAX_NUM_ARRAY_ELEMENTS))
         detail::throw_assert("size.value <= MAX_NUM_ARRAY_ELEMENTS", "unpack", __LINE__);
      value.clear();
      for (uint32_t i = 0; i < count; ++i) {
         value.emplace_back();
         raw::unpack(s, value.back());
      }
   }
};

/// Writes the fields of the block; reads through a mirror so that the block keeps the exact
/// bytes it was read from in `packed_bytes`. Over a stream that is itself a mirror, the
/// whole buffer of that mirror is moved into `packed_bytes`.
template <>
struct codec<korvo::chain::signed_block> {
   using block = korvo::chain::signed_block;
   static constexpr size_t reserved_block_bytes = 4552;

   template <typename Stream>
   static void pack(Stream& s, const block& b) {
      jx::reflector<block>::visit(detail::pack_member_visitor<Stream, block>{s, b});
   }

   template <typename Stream>
   static void unpack(Stream& s, block& b) {
      if constexpr (detail::is_mirror<Stream>::value) {
         try {
            read_fields(s, b);
         } catch (...) {
            detail::rethrow_unpack_signed_block();
         }
         b.packed_bytes = std::move(s.buffer());
         s.buffer() = std::vector<char>();
      } else {
         try {
            jx::datastream_mirror<Stream> mirror(s);
            mirror.buffer().reserve(reserved_block_bytes);
            read_fields(mirror, b);
            b.packed_bytes = std::move(mirror.buffer());
         } catch (...) {
            detail::rethrow_unpack_signed_block();
         }
      }
   }

   template <typename Mirror>
   static void read_fields(Mirror& m, block& b) {
      detail::unpack_field(m, "timestamp", b.timestamp);
      detail::unpack_field(m, "producer", b.producer);
      detail::unpack_field(m, "confirmed", b.confirmed);
      detail::unpack_field(m, "previous", b.previous);
      detail::unpack_field(m, "transaction_mroot", b.transaction_mroot);
      detail::unpack_field(m, "action_mroot", b.action_mroot);
      detail::unpack_field(m, "schedule_version", b.schedule_version);
      detail::unpack_field(m, "new_producers", b.new_producers);
      detail::unpack_field(m, "header_extensions", b.header_extensions);
      detail::unpack_field(m, "producer_signature", b.producer_signature);
      detail::unpack_field(m, "transactions", b.transactions);
      detail::unpack_field(m, "block_extensions", b.block_extensions);
   }
};

}  // namespace jx::raw

namespace korvo::chain {

/// The whole-block pack: the packed form of the block's fields in a new buffer of exactly
/// its size; `packed_bytes` is neither read nor changed.
std::vector<char> pack_signed_block(const signed_block& b);

}  // namespace korvo::chain
