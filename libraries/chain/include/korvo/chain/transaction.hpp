#pragma once
// The transaction model: the header that ties a transaction to a recent block, the
// transaction body with its actions and extensions, the signed transaction, the
// deferred-transaction origin record (extension id 0) and the packed transaction, the
// signed and optionally zlib-compressed wire form that blocks carry.
//
// Packed forms follow the reflection below (header fields, then the lists); ids and
// signing digests are computed by streaming that form into a SHA-256 encoder.

#include <korvo/chain/action.hpp>
#include <korvo/chain/chain_id_type.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/name.hpp>

#include <jx/crypto/digest_codec.hpp>
#include <jx/crypto/private_key.hpp>
#include <jx/crypto/public_key.hpp>
#include <jx/crypto/sha256.hpp>
#include <jx/crypto/signature.hpp>
#include <jx/io/raw.hpp>
#include <jx/reflect/reflect.hpp>
#include <jx/reflect/variant.hpp>
#include <jx/time.hpp>

#include <boost/container/flat_map.hpp>
#include <boost/container/flat_set.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

namespace korvo::chain {

using transaction_id_type = jx::sha256;
using digest_type = jx::sha256;
using extensions_type = std::vector<std::pair<uint16_t, std::vector<char>>>;
using flat_public_key_set = boost::container::flat_set<jx::crypto::public_key>;

/// Leading fields of every transaction: expiry, reference block and self-declared limits.
struct transaction_header {
   jx::time_point_sec expiration;       ///< last second at which the transaction may be included
   uint16_t ref_block_num = 0;          ///< low 16 bits of the reference block's number
   uint32_t ref_block_prefix = 0;       ///< id bytes 8..11 of the reference block, little-endian
   jx::unsigned_int max_net_usage_words = 0;  ///< own NET cap in 8-byte words; 0 = none
   uint8_t max_cpu_usage_ms = 0;        ///< own CPU cap in ms; 0 = none
   jx::unsigned_int delay_sec = 0;      ///< requested delay in seconds

   /// Takes the block number's low 16 bits (id bytes 2..3, big-endian) and id bytes 8..11.
   void set_reference_block(const jx::sha256& reference_block);
   bool verify_reference_block(const jx::sha256& reference_block) const;
   /// Throws transaction_exception when max_net_usage_words * 8 would not fit 32 bits.
   void validate() const;
};

/// Origin of a deferred transaction, carried as transaction extension 0 (56 packed bytes).
struct deferred_transaction_generation_context {
   static constexpr uint16_t extension_id() { return 0; }
   static constexpr bool enforce_unique() { return true; }

   deferred_transaction_generation_context() = default;
   deferred_transaction_generation_context(const transaction_id_type& trx_id, unsigned __int128 id, chain::name s)
       : sender_trx_id(trx_id), sender_id(id), sender(s) {}

   transaction_id_type sender_trx_id;
   unsigned __int128 sender_id = 0;
   chain::name sender;

   /// The sender must not be the empty name.
   void reflector_init();
};

using transaction_extension = std::variant<deferred_transaction_generation_context>;
/// Decoded extensions by id; equal ids keep their list order.
using extracted_transaction_extensions = boost::container::flat_multimap<uint16_t, transaction_extension>;

struct transaction : transaction_header {
   std::vector<action> context_free_actions;
   std::vector<action> actions;
   extensions_type transaction_extensions;

   /// SHA-256 of the packed transaction (header, both action lists, extensions).
   transaction_id_type id() const;
   /// SHA-256 of chain id, packed transaction and the digest of the packed context-free
   /// data (32 zero bytes when there is none).
   digest_type sig_digest(const chain_id_type& chain_id, const std::vector<std::vector<char>>& cfd = {}) const;
   /// Recovers one key per signature into `recovered_pub_keys` (cleared first), checking the
   /// deadline before each recovery; returns the time the call took. Both read `clock`.
   jx::microseconds get_signature_keys(const std::vector<jx::crypto::signature>& signatures,
                                       const chain_id_type& chain_id, jx::time_point deadline,
                                       const std::vector<std::vector<char>>& cfd,
                                       flat_public_key_set& recovered_pub_keys, bool allow_duplicate_keys = false,
                                       const std::function<jx::time_point()>& clock = &jx::time_point::now) const;
   /// Only the empty list and one well-formed extension 0 pass.
   extracted_transaction_extensions validate_and_extract_extensions() const;
};

struct signed_transaction : transaction {
   signed_transaction() = default;
   signed_transaction(transaction&& trx, std::vector<jx::crypto::signature> sigs,
                      std::vector<std::vector<char>> cfd)
       : transaction(std::move(trx)), signatures(std::move(sigs)), context_free_data(std::move(cfd)) {}
   signed_transaction(const transaction& trx, std::vector<jx::crypto::signature> sigs,
                      std::vector<std::vector<char>> cfd)
       : transaction(trx), signatures(std::move(sigs)), context_free_data(std::move(cfd)) {}

   std::vector<jx::crypto::signature> signatures;
   std::vector<std::vector<char>> context_free_data;

   /// Appends the signature over sig_digest(chain_id, context_free_data).
   const jx::crypto::signature& sign(const jx::crypto::private_key& key, const chain_id_type& chain_id);
   jx::crypto::signature sign(const jx::crypto::private_key& key, const chain_id_type& chain_id) const;
   jx::microseconds get_signature_keys(const chain_id_type& chain_id, jx::time_point deadline,
                                       flat_public_key_set& recovered_pub_keys, bool allow_duplicate_keys = false,
                                       const std::function<jx::time_point()>& clock = &jx::time_point::now) const;
};

/// Inflates one zlib stream of at most 1,048,576 output bytes. More output throws
/// tx_decompression_error; input that inflate rejects throws jx::unhandled_exception
/// "internal decompression error".
std::vector<char> zlib_decompress(const std::vector<char>& data);
/// Deflates with level 9, window bits 15, memory level 8, default strategy, zlib header.
std::vector<char> zlib_compress(const std::vector<char>& data);

/// The signed wire form: signatures, compression mode, packed context-free data and the
/// packed transaction (both compressed under zlib), plus the decoded signed transaction
/// and its id, computed once when the object is built or read.
class packed_transaction {
 public:
   enum class compression_type : uint32_t {
      none = 0,
      zlib = 1,
   };

   packed_transaction() = default;
   packed_transaction(const packed_transaction&) = default;
   packed_transaction(packed_transaction&&) = default;
   packed_transaction& operator=(const packed_transaction&) = default;
   packed_transaction& operator=(packed_transaction&&) = default;
   ~packed_transaction() = default;

   /// From the (possibly compressed) packed transaction and the decoded context-free data.
   packed_transaction(std::vector<char>&& packed_txn, std::vector<jx::crypto::signature>&& sigs,
                      std::vector<std::vector<char>>&& cfd, compression_type compression);
   /// From the (possibly compressed) packed transaction and packed context-free data.
   packed_transaction(std::vector<char>&& packed_txn, std::vector<jx::crypto::signature>&& sigs,
                      std::vector<char>&& packed_cfd, compression_type compression);
   /// From a transaction, which is packed (and compressed) here.
   packed_transaction(transaction&& t, std::vector<jx::crypto::signature>&& sigs, std::vector<char>&& packed_cfd,
                      compression_type compression);

   /// 256 + 2 x (signature objects + both byte fields): a memory estimate.
   size_t get_estimated_size() const;
   /// Size of packed_trx plus 16; throws tx_too_big from 2^32 on.
   uint32_t get_unprunable_size() const;
   /// Packed size of the signatures plus the bytes of packed_context_free_data.
   uint32_t get_prunable_size() const;
   /// SHA-256(compression byte, packed packed_trx, SHA-256(packed signatures, packed cfd)).
   digest_type packed_digest() const;
   /// The uncompressed packed transaction.
   std::vector<char> get_raw_transaction() const;

   const transaction_id_type& id() const { return transaction_id; }
   const std::vector<jx::crypto::signature>& get_signatures() const { return signatures; }
   compression_type get_compression() const { return compression; }
   const std::vector<char>& get_packed_context_free_data() const { return packed_context_free_data; }
   const std::vector<char>& get_packed_transaction() const { return packed_trx; }
   const signed_transaction& get_signed_transaction() const { return unpacked_transaction; }
   const transaction& get_transaction() const { return unpacked_transaction; }
   const std::vector<std::vector<char>>& get_context_free_data() const {
      return unpacked_transaction.context_free_data;
   }

   /// Rebuilds the decoded transaction after the four wire fields were read.
   void reflector_init();

 private:
   void local_unpack_transaction(std::vector<std::vector<char>>&& context_free_data);
   void local_unpack_context_free_data();
   void local_pack_transaction();
   void local_pack_context_free_data();

   friend struct jx::reflector<packed_transaction>;
   friend struct jx::raw::codec<packed_transaction>;

   std::vector<jx::crypto::signature> signatures;
   compression_type compression = compression_type::none;
   std::vector<char> packed_context_free_data;
   std::vector<char> packed_trx;

   signed_transaction unpacked_transaction;
   transaction_id_type transaction_id;
};

using packed_transaction_ptr = std::shared_ptr<const packed_transaction>;

}  // namespace korvo::chain

JX_REFLECT(korvo::chain::transaction_header,
           (expiration)(ref_block_num)(ref_block_prefix)(max_net_usage_words)(max_cpu_usage_ms)(delay_sec))
JX_REFLECT_DERIVED(korvo::chain::transaction, (korvo::chain::transaction_header),
                   (context_free_actions)(actions)(transaction_extensions))
JX_REFLECT_DERIVED(korvo::chain::signed_transaction, (korvo::chain::transaction), (signatures)(context_free_data))
JX_REFLECT(korvo::chain::deferred_transaction_generation_context, (sender_trx_id)(sender_id)(sender))
JX_REFLECT_ENUM(korvo::chain::packed_transaction::compression_type, (none)(zlib))
JX_REFLECT(korvo::chain::packed_transaction, (signatures)(compression)(packed_context_free_data)(packed_trx))

namespace jx {

namespace raw {

/// The four wire fields, each under its field guard, then the rebuild, all under the
/// type guard. The compression mode is one byte on the wire.
template <>
struct codec<korvo::chain::packed_transaction> {
   using pt = korvo::chain::packed_transaction;

   template <typename Stream>
   static void pack(Stream& s, const pt& v) {
      raw::pack(s, v.signatures);
      const uint8_t c = static_cast<uint8_t>(static_cast<uint32_t>(v.compression));
      raw::pack(s, c);
      raw::pack(s, v.packed_context_free_data);
      raw::pack(s, v.packed_trx);
   }

   template <typename Stream>
   static void unpack(Stream& s, pt& v) {
      try {
         field(s, "signatures", v.signatures);
         uint8_t c = 0;
         field(s, "compression", c);
         v.compression = static_cast<pt::compression_type>(c);
         field(s, "packed_context_free_data", v.packed_context_free_data);
         field(s, "packed_trx", v.packed_trx);
         v.reflector_init();
      } catch (...) {
         detail::rethrow_unpack_error("korvo::chain::packed_transaction", __LINE__);
      }
   }

 private:
   template <typename Stream, typename T>
   static void field(Stream& s, const char* name, T& target) {
      try {
         raw::unpack(s, target);
      } catch (...) {
         detail::rethrow_unpack_field(name, __LINE__);
      }
   }
};

// Buffer-level readers: one value from the start of the buffer, under a type guard of
// their own; bytes after the value are ignored.
template <>
korvo::chain::transaction unpack<korvo::chain::transaction>(const std::vector<char>& s);
template <>
korvo::chain::transaction unpack<korvo::chain::transaction>(const char* d, size_t s);
template <>
void unpack<korvo::chain::transaction>(const char* d, size_t s, korvo::chain::transaction& v);
template <>
boost::container::flat_set<korvo::chain::permission_level>
unpack<boost::container::flat_set<korvo::chain::permission_level>>(const char* d, size_t s);
template <>
korvo::chain::deferred_transaction_generation_context
unpack<korvo::chain::deferred_transaction_generation_context>(const std::vector<char>& s);

}  // namespace raw
}  // namespace jx
