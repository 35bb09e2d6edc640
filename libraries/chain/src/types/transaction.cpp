/*
 * Packs, hashes, signs and checks transactions. The id and the signing digest come from a
 * hand-written packer that feeds staged_hasher, while packed_transaction keeps a packed and an
 * unpacked form of the same transaction side by side. Its local_ helpers derive one form from the
 * other and read the signatures and compression members, which must be set first. The transaction
 * is unpacked before its context-free data, because unpacking it replaces the whole unpacked
 * object. The jx::raw readers at the end turn byte buffers into objects and report the type's name
 * on failure.
 */
#include <korvo/chain/transaction.hpp>

#include <jx/exception/exception.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <zlib.h>

#include <cstring>
#include <limits>
#include <optional>

namespace korvo::chain {

namespace {

// Applies to each zlib_decompress call separately, so the transaction and its context-free data
// each get the full 1,048,576 bytes. Exactly that size is still accepted.
constexpr size_t max_decompressed_size = 1024 * 1024;

/// Collects the packed bytes in a fixed staging buffer. A digest input that fits in it is
/// hashed in one call; a longer one goes to an encoder piece by piece as the buffer fills,
/// so no packed copy of the whole transaction is ever made.
class staged_hasher {
 public:
   staged_hasher() = default;
   staged_hasher(const staged_hasher&) = delete;
   staged_hasher& operator=(const staged_hasher&) = delete;

   [[gnu::always_inline]] void write(const char* d, size_t n) {
      // Staged bytes go to the encoder before the new ones, which keeps the input in order. With
      // 2000 bytes staged, 100 more do not fit in the remaining 48: the 2000 are spilled and the
      // 100 start the buffer again. A piece of 3000 bytes goes directly to the encoder, which
      // spill has created by then.
      if (n > sizeof(buf) - used) [[unlikely]] {
         spill();
         if (n >= sizeof(buf)) {
            enc->write(d, n);
            return;
         }
      }
      std::memcpy(buf + used, d, n);
      used += n;
   }
   void put(char c) { write(&c, 1); }

   /// Room for n (at most 16) bytes at the end of the staged input; commit() takes them.
   [[gnu::always_inline]] char* room(size_t n) {
      // The pointer holds only until the next call that writes or spills. Nothing counts as input
      // before commit, so a caller may ask for more than it ends up using, as put_varuint does.
      if (n > sizeof(buf) - used) [[unlikely]] spill();
      return buf + used;
   }
   [[gnu::always_inline]] void commit(size_t n) { used += n; }

   jx::sha256 result() {
      // No encoder means nothing was ever spilled and the whole input is still in the buffer.
      // Otherwise the rest is flushed first. Both ways give the same hash for the same bytes.
      if (!enc) return jx::sha256::hash(buf, used);
      spill();
      return enc->result();
   }

 private:
   void spill() {
      if (!enc) enc.emplace();
      if (used != 0) enc->write(buf, used);
      used = 0;
   }

   size_t used = 0;
   std::optional<jx::sha256::encoder> enc;
   // Left uninitialised; just the first used bytes have meaning.
   char buf[2048];
};

// The packed form of a transaction written straight into a hasher. It is the codec's form
// (the tests hold the two to the same bytes) with the codec's limits, written without the
// generic walk because computing ids is on the path of every transaction.

template <typename S>
[[gnu::always_inline]] inline void put_varuint(S& s, uint32_t v) {
   // Writes seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes
   // 0xAC 0x02. A 32-bit value needs at most five bytes, and zero still takes one because the loop
   // tests at its end.
   char* p = s.room(5);
   size_t n = 0;
   do {
      char b = static_cast<char>(v & 0x7f);
      v >>= 7;
      if (v != 0) b = static_cast<char>(b | 0x80);
      p[n++] = b;
   } while (v != 0);
   s.commit(n);
}

template <typename S, typename T>
[[gnu::always_inline]] inline void put_fixed(S& s, T v) {
   // Copies the value's bytes as they lie in memory, so the byte order is that of the host. T must
   // fit the 16 bytes that room allows and have no padding, which would otherwise enter the hash.
   std::memcpy(s.room(sizeof(T)), &v, sizeof(T));
   s.commit(sizeof(T));
}

template <typename S>
void put_actions(S& s, const std::vector<action>& list) {
   // The size limits are tested before each cast to 32 bits, so a count cannot be cut short
   // unnoticed. A list that breaks one throws instead of getting a hash.
   if (!(list.size() <= jx::raw::MAX_NUM_ARRAY_ELEMENTS))
      jx::raw::detail::throw_assert("value.size() <= MAX_NUM_ARRAY_ELEMENTS", "pack", __LINE__);
   put_varuint(s, static_cast<uint32_t>(list.size()));
   for (const action& a : list) {
      put_fixed(s, a.account.value);
      put_fixed(s, a.name.value);
      if (!(a.authorization.size() <= jx::raw::MAX_NUM_ARRAY_ELEMENTS))
         jx::raw::detail::throw_assert("value.size() <= MAX_NUM_ARRAY_ELEMENTS", "pack", __LINE__);
      put_varuint(s, static_cast<uint32_t>(a.authorization.size()));
      for (const permission_level& p : a.authorization) {
         put_fixed(s, p.actor.value);
         put_fixed(s, p.permission.value);
      }
      if (!(a.data.size() <= jx::raw::MAX_SIZE_OF_BYTE_ARRAYS))
         jx::raw::detail::throw_assert("value.size() <= MAX_SIZE_OF_BYTE_ARRAYS", "pack", __LINE__);
      put_varuint(s, static_cast<uint32_t>(a.data.size()));
      // An empty vector may return a null data pointer, which memcpy must not be given even for
      // zero bytes.
      if (!a.data.empty()) s.write(a.data.data(), a.data.size());
   }
}

template <typename S>
void put_transaction(S& s, const transaction& t) {
   // The order and width of these writes define the transaction id and what signatures cover; a
   // change to either gives other hashes for the same transaction. Signatures and context-free
   // data are not written here, so the id does not depend on them.
   put_fixed(s, t.expiration.sec_since_epoch());
   put_fixed(s, t.ref_block_num);
   put_fixed(s, t.ref_block_prefix);
   put_varuint(s, t.max_net_usage_words.value);
   put_fixed(s, t.max_cpu_usage_ms);
   put_varuint(s, t.delay_sec.value);
   put_actions(s, t.context_free_actions);
   put_actions(s, t.actions);
   jx::raw::pack(s, t.transaction_extensions);
}

}  // namespace

// ---------------------------------------------------------------- header

void transaction_header::set_reference_block(const jx::sha256& reference_block) {
   const auto* b = reinterpret_cast<const unsigned char*>(reference_block.data());
   // Bytes 2 and 3 are read big-endian, so 0x01 0x02 gives 258. Bytes 8 to 11 are read
   // little-endian, so 1, 0, 0, 0 gives 1. Shifting unsigned bytes makes both results independent
   // of the host's byte order and of the sign of char.
   ref_block_num = static_cast<uint16_t>((static_cast<uint32_t>(b[2]) << 8) | b[3]);
   ref_block_prefix = static_cast<uint32_t>(b[8]) | (static_cast<uint32_t>(b[9]) << 8) |
                      (static_cast<uint32_t>(b[10]) << 16) | (static_cast<uint32_t>(b[11]) << 24);
}

bool transaction_header::verify_reference_block(const jx::sha256& reference_block) const {
   // Derives both fields again on a scratch header. A match covers six bytes of the block's hash,
   // not all of it.
   transaction_header expected;
   expected.set_reference_block(reference_block);
   if (ref_block_num != expected.ref_block_num) return false;
   return ref_block_prefix == expected.ref_block_prefix;
}

// A word stands for eight units of net usage. The largest count accepted, 536,870,910, expands to
// 4,294,967,280, which still fits 32 bits.
void transaction_header::validate() const {
   // The word count itself is compared: 536,870,911 words already count as overflowing.
   if (!(max_net_usage_words.value < UINT32_MAX / 8UL))
      JX_THROW_EXCEPTION(transaction_exception, "declared max_net_usage_words overflows when expanded to max net usage");
}

// ---------------------------------------------------------------- deferred context

void deferred_transaction_generation_context::reflector_init() {
   if (sender.empty())
      JX_THROW_EXCEPTION(ill_formed_deferred_transaction_generation_context,
                         "Deferred transaction generation context extension must have a non-empty sender account");
}

// ---------------------------------------------------------------- transaction

transaction_id_type transaction::id() const {
   // Hashed anew on each call; packed_transaction stores the result in transaction_id.
   staged_hasher h;
   put_transaction(h, *this);
   return h.result();
}

digest_type transaction::sig_digest(const chain_id_type& chain_id, const std::vector<std::vector<char>>& cfd) const {
   staged_hasher h;
   // The chain id comes first, so a signature made for one chain does not match the digest on
   // another.
   h.write(chain_id.data(), chain_id_type::data_size());
   put_transaction(h, *this);
   // Context-free data enters as the hash of its packed form. Without any, a default-constructed
   // sha256 fills the place, so the layout stays the same. A list holding one empty entry is not
   // an empty list and is hashed.
   if (!cfd.empty()) {
      staged_hasher cfd_hasher;
      jx::raw::pack(cfd_hasher, cfd);
      const jx::sha256 d = cfd_hasher.result();
      h.write(d.data(), d.data_size());
   } else {
      const jx::sha256 zero;
      h.write(zero.data(), zero.data_size());
   }
   return h.result();
}

jx::microseconds transaction::get_signature_keys(const std::vector<jx::crypto::signature>& signatures,
                                                 const chain_id_type& chain_id, jx::time_point deadline,
                                                 const std::vector<std::vector<char>>& cfd,
                                                 flat_public_key_set& recovered_pub_keys,
                                                 bool allow_duplicate_keys,
                                                 const std::function<jx::time_point()>& clock) const {
   try {
      const jx::time_point start = clock();
      // The output set is emptied before anything can fail. If a later signature throws, it holds
      // the keys recovered up to then, so callers should use it only after a normal return.
      recovered_pub_keys.clear();
      if (!signatures.empty()) {
         // One digest serves all signatures, because it does not cover them.
         const digest_type digest = sig_digest(chain_id, cfd);
         for (const auto& sig : signatures) {
            const jx::time_point now = clock();
            // The deadline is tested before each key recovery, the costly step, and a time equal
            // to the deadline is already too late. Without signatures it is not tested at all.
            if (!(now < deadline)) {
               JX_THROW_EXCEPTION(tx_cpu_usage_exceeded,
                                  "transaction signature verification executed for too long ${time}us",
                                  ("time", (now - start).count())("now", now)("deadline", deadline)("start", start));
            }
            jx::crypto::public_key key(sig, digest, true);
            // One search serves twice: it shows whether the key is present and gives the insert
            // position. Since the key found is not less than the new one, the two are equal when
            // the new one is not less either.
            auto it = recovered_pub_keys.lower_bound(key);
            const bool present = it != recovered_pub_keys.end() && !(key < *it);
            if (!present) {
               recovered_pub_keys.insert(it, std::move(key));
            } else if (!allow_duplicate_keys) {
               JX_THROW_EXCEPTION(tx_duplicate_sig,
                                  "transaction includes more than one signature signed using the same key "
                                  "associated with public key: ${key}",
                                  ("key", *it));
            }
         }
      }
      return clock() - start;
   }
   JX_CAPTURE_AND_RETHROW()
}

extracted_transaction_extensions transaction::validate_and_extract_extensions() const {
   extracted_transaction_extensions results;
   for (size_t i = 0; i < transaction_extensions.size(); ++i) {
      const auto& e = transaction_extensions[i];
      auto match = results.emplace(e.first, transaction_extension{});
      // An unsupported id is refused before its bytes are unpacked.
      if (e.first != deferred_transaction_generation_context::extension_id())
         JX_THROW_EXCEPTION(invalid_transaction_extension, "Transaction extension with id type ${id} is not supported",
                            ("id", e.first));
      match->second = jx::raw::unpack<deferred_transaction_generation_context>(e.second);
      // Only one id gets this far, so any entry after the first must repeat it. The entry is
      // unpacked before this test, so malformed content in a second entry is reported ahead of the
      // repetition.
      if (i > 0)
         JX_THROW_EXCEPTION(invalid_transaction_extension,
                            "Transaction extension with id type ${id} is not allowed to repeat", ("id", e.first));
   }
   return results;
}

// ---------------------------------------------------------------- signed transaction

const jx::crypto::signature& signed_transaction::sign(const jx::crypto::private_key& key,
                                                      const chain_id_type& chain_id) {
   // Existing signatures are not part of the digest, so signers may sign in any order. The
   // returned reference lasts until the signatures vector next changes.
   signatures.push_back(key.sign(sig_digest(chain_id, context_free_data), true));
   return signatures.back();
}

// Returns the signature without storing it. On a non-const object, overload resolution picks the
// appending version above instead.
jx::crypto::signature signed_transaction::sign(const jx::crypto::private_key& key,
                                               const chain_id_type& chain_id) const {
   return key.sign(sig_digest(chain_id, context_free_data), true);
}

jx::microseconds signed_transaction::get_signature_keys(const chain_id_type& chain_id, jx::time_point deadline,
                                                        flat_public_key_set& recovered_pub_keys,
                                                        bool allow_duplicate_keys,
                                                        const std::function<jx::time_point()>& clock) const {
   return transaction::get_signature_keys(signatures, chain_id, deadline, context_free_data, recovered_pub_keys,
                                          allow_duplicate_keys, clock);
}

// ---------------------------------------------------------------- zlib

namespace {

// Used both for the input pieces and for the output buffer, which lives on the stack.
constexpr size_t zlib_chunk = 64 * 1024;

/// The input of one zlib stream. zlib counts input in 32 bits, so larger inputs are fed
/// piece by piece, the next piece once the stream has taken the last.
struct zlib_input {
   // Points into the caller's vector, which must outlive the stream.
   const char* next;
   size_t left;

   void feed(z_stream& zs) {
      // Does nothing while zlib still has unread input, since replacing next_in would lose those
      // bytes. left counts what has not been handed over yet, so it reaches zero as the last piece
      // is handed in, before zlib has read it.
      if (zs.avail_in != 0 || left == 0) return;
      const size_t piece = left < zlib_chunk ? left : zlib_chunk;
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(next));
      zs.avail_in = static_cast<uInt>(piece);
      next += piece;
      left -= piece;
   }
};

}  // namespace

std::vector<char> zlib_compress(const std::vector<char>& data) {
   z_stream zs;
   std::memset(&zs, 0, sizeof(zs));
   // These settings shape the compressed bytes, which end up in packed_trx and therefore in
   // packed_digest. The transaction id, taken from the unpacked fields, does not depend on them.
   if (deflateInit2(&zs, 9, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      JX_THROW_EXCEPTION(jx::exception, "zlib deflate initialisation failed");
   struct ender {
      z_stream* z;
      // Frees the zlib state on every way out, including the throw below.
      ~ender() { deflateEnd(z); }
   } end_guard{&zs};

   std::vector<char> out;
   zlib_input in{data.data(), data.size()};
   char buf[zlib_chunk];
   for (;;) {
      in.feed(zs);
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = zlib_chunk;
      // Z_FINISH is asked for once the last piece is handed in and on each round after that, until
      // the stream ends. For 100,000 bytes the first round takes 65,536 without flushing and a
      // later one the other 34,464 with Z_FINISH. Empty input finishes at once and still yields a
      // small valid stream.
      const int rc = deflate(&zs, in.left == 0 ? Z_FINISH : Z_NO_FLUSH);
      out.insert(out.end(), buf, buf + (zlib_chunk - zs.avail_out));
      if (rc == Z_STREAM_END) break;
      // Z_BUF_ERROR means no progress in this round and is not fatal; the next round brings more
      // input or a fresh output buffer.
      if (rc != Z_OK && rc != Z_BUF_ERROR) JX_THROW_EXCEPTION(jx::exception, "zlib deflate failed: ${rc}", ("rc", rc));
   }
   return out;
}

std::vector<char> zlib_decompress(const std::vector<char>& data) {
   try {
      z_stream zs;
      std::memset(&zs, 0, sizeof(zs));
      // This plain runtime_error and the one below are wrapped by the last catch clause.
      if (inflateInit2(&zs, 15) != Z_OK) throw std::runtime_error("inflateInit2 failed");
      struct ender {
         z_stream* z;
         ~ender() { inflateEnd(z); }
      } end_guard{&zs};

      std::vector<char> out;
      zlib_input in{data.data(), data.size()};
      char buf[zlib_chunk];
      for (;;) {
         in.feed(zs);
         zs.next_out = reinterpret_cast<Bytef*>(buf);
         zs.avail_out = zlib_chunk;
         const int rc = inflate(&zs, Z_NO_FLUSH);
         const size_t n = zlib_chunk - zs.avail_out;
         if (n != 0) {
            // The output limit: a chunk that would pass it fails the whole decompression.
            if (out.size() + n > max_decompressed_size)
               JX_THROW_EXCEPTION(tx_decompression_error, "Exceeded maximum decompressed transaction size");
            out.insert(out.end(), buf, buf + n);
         }
         if (rc == Z_STREAM_END) break;  // anything after the stream's end is not looked at
         // Z_OK can mean more output is pending or more input is wanted; the next round offers
         // both. Empty input never gets that far and throws below, which is why callers must
         // handle empty data themselves.
         if (rc == Z_OK) continue;
         if (rc == Z_BUF_ERROR && in.left != 0) continue;  // more input is on its way
         // Z_BUF_ERROR here means the input ended inside the stream.
         throw std::runtime_error("zlib inflate failed: " + std::to_string(rc));
      }
      return out;
   } catch (const jx::exception&) {
      // Lets jx exceptions through with their own type; the clause after this one would wrap them
      // as internal errors.
      throw;
   } catch (...) {
      throw jx::unhandled_exception(JX_LOG_MESSAGE(warn, "internal decompression error", ), std::current_exception());
   }
}

// ---------------------------------------------------------------- packed transaction

namespace {

std::string compression_text(packed_transaction::compression_type c) {
   return jx::reflector<packed_transaction::compression_type>::to_text(c);
}

// Being noreturn, it lets a switch end in its default case without a return value.
[[noreturn]] void throw_unknown_compression() {
   JX_THROW_EXCEPTION(unknown_transaction_compression, "Unknown transaction compression algorithm");
}

/// Bytes after the last entry are ignored.
std::vector<std::vector<char>> unpack_context_free_data(const std::vector<char>& data) {
   std::vector<std::vector<char>> out;
   // An empty buffer means no entries; it holds not even a count to unpack.
   if (data.empty()) return out;
   try {
      jx::datastream<const char*> ds(data.data(), data.size());
      jx::raw::unpack(ds, out);
   } catch (...) {
      jx::raw::detail::rethrow_unpack_error(jx::get_typename<std::vector<std::vector<char>>>::name(), __LINE__);
   }
   return out;
}

}  // namespace

packed_transaction::packed_transaction(std::vector<char>&& packed_txn, std::vector<jx::crypto::signature>&& sigs,
                                       std::vector<std::vector<char>>&& cfd, compression_type c)
    : signatures(std::move(sigs)), compression(c), packed_trx(std::move(packed_txn)) {
   // Reads packed_trx and the signatures, which the initializer list has already moved into place.
   // The loose context-free data goes into the unpacked form and is packed from there; when it is
   // empty, the packed member stays empty as well.
   local_unpack_transaction(std::move(cfd));
   if (!unpacked_transaction.context_free_data.empty()) local_pack_context_free_data();
}

packed_transaction::packed_transaction(std::vector<char>&& packed_txn, std::vector<jx::crypto::signature>&& sigs,
                                       std::vector<char>&& packed_cfd, compression_type c)
    : signatures(std::move(sigs)),
      compression(c),
      packed_context_free_data(std::move(packed_cfd)),
      packed_trx(std::move(packed_txn)) {
   local_unpack_transaction({});
   // The packed data must use the same compression as the transaction, since one compression
   // member governs both.
   if (!packed_context_free_data.empty()) local_unpack_context_free_data();
}

packed_transaction::packed_transaction(transaction&& t, std::vector<jx::crypto::signature>&& sigs,
                                       std::vector<char>&& packed_cfd, compression_type c)
    : signatures(std::move(sigs)), compression(c), packed_context_free_data(std::move(packed_cfd)) {
   unpacked_transaction = signed_transaction(std::move(t), signatures, {});
   // This path starts from the unpacked form, so the id can be taken before packing. The packed
   // bytes are produced next from that same object, which keeps the two forms in agreement.
   transaction_id = unpacked_transaction.id();
   local_pack_transaction();
   if (!packed_context_free_data.empty()) local_unpack_context_free_data();
}

void packed_transaction::local_unpack_transaction(std::vector<std::vector<char>>&& context_free_data) {
   try {
      // Unpacked into a local, so bytes that cannot be read leave unpacked_transaction as it was.
      transaction t;
      switch (compression) {
         case compression_type::none: t = jx::raw::unpack<transaction>(packed_trx); break;
         case compression_type::zlib: t = jx::raw::unpack<transaction>(zlib_decompress(packed_trx)); break;
         default: throw_unknown_compression();
      }
      unpacked_transaction = signed_transaction(std::move(t), signatures, std::move(context_free_data));
      // Computed from the fields, not from packed_trx, so the id is the same with and without
      // compression.
      transaction_id = unpacked_transaction.id();
   }
   JX_CAPTURE_AND_RETHROW(("compression", compression_text(compression)))
}

void packed_transaction::local_unpack_context_free_data() {
   try {
      // Refuses to overwrite data that is already unpacked, so this can fill a given object with
      // entries only once.
      if (!unpacked_transaction.context_free_data.empty())
         JX_THROW_EXCEPTION(tx_decompression_error, "packed_transaction.context_free_data not empty");
      switch (compression) {
         case compression_type::none:
            unpacked_transaction.context_free_data = unpack_context_free_data(packed_context_free_data);
            break;
         case compression_type::zlib:
            // Empty bytes are no zlib stream and would fail to decompress. They stand for no data,
            // matching what local_pack_context_free_data stores.
            if (!packed_context_free_data.empty())
               unpacked_transaction.context_free_data =
                   unpack_context_free_data(zlib_decompress(packed_context_free_data));
            break;
         default: throw_unknown_compression();
      }
   }
   JX_CAPTURE_AND_RETHROW(("compression", compression_text(compression)))
}

void packed_transaction::local_pack_transaction() {
   try {
      switch (compression) {
         case compression_type::none:
            // The cast packs the transaction part alone; signatures and context-free data have
            // members of their own.
            packed_trx = jx::raw::pack(static_cast<const transaction&>(unpacked_transaction));
            break;
         case compression_type::zlib:
            packed_trx = zlib_compress(jx::raw::pack(static_cast<const transaction&>(unpacked_transaction)));
            break;
         default: throw_unknown_compression();
      }
   }
   JX_CAPTURE_AND_RETHROW(("compression", compression_text(compression)))
}

void packed_transaction::local_pack_context_free_data() {
   try {
      // Tested ahead of the shortcut for empty data, so an unknown compression fails even when
      // there is nothing to pack.
      if (compression != compression_type::none && compression != compression_type::zlib) throw_unknown_compression();
      if (unpacked_transaction.context_free_data.empty()) {
         packed_context_free_data.clear();
         return;
      }
      std::vector<char> packed = jx::raw::pack(unpacked_transaction.context_free_data);
      packed_context_free_data = compression == compression_type::zlib ? zlib_compress(packed) : std::move(packed);
   }
   JX_CAPTURE_AND_RETHROW(("compression", compression_text(compression)))
}

void packed_transaction::reflector_init() {
   // A default expiration serves as the mark of an object not unpacked yet. Any other value means
   // the unpacked form is already filled.
   if (unpacked_transaction.expiration != jx::time_point_sec())
      JX_THROW_EXCEPTION(tx_decompression_error, "packed_transaction already unpacked");
   local_unpack_transaction({});
   local_unpack_context_free_data();
}

size_t packed_transaction::get_estimated_size() const {
   // An estimate only: each signature counts by its in-memory size and all content counts twice.
   // With no signatures, no context-free data and 100 packed bytes it gives 456.
   return 256 + 2 * (signatures.size() * sizeof(jx::crypto::signature) + packed_context_free_data.size() +
                     packed_trx.size());
}

namespace {
// Takes a 64-bit sum, so a total past 4,294,967,295 is seen and refused before it could wrap.
uint32_t checked_size(uint64_t size) {
   if (size > std::numeric_limits<uint32_t>::max())
      JX_THROW_EXCEPTION(tx_too_big, "packed_transaction is too big");
   return static_cast<uint32_t>(size);
}
}  // namespace

uint32_t packed_transaction::get_unprunable_size() const {
   return checked_size(static_cast<uint64_t>(packed_trx.size()) + 16);
}

uint32_t packed_transaction::get_prunable_size() const {
   // This stream only counts what is written to it, giving the packed size of the signatures
   // without storing them. The context-free data adds its bare byte count, with no length prefix.
   jx::datastream<size_t> counter;
   jx::raw::pack(counter, signatures);
   return checked_size(static_cast<uint64_t>(counter.tellp()) + packed_context_free_data.size());
}

digest_type packed_transaction::packed_digest() const {
   jx::sha256::encoder prunable;
   jx::raw::pack(prunable, signatures);
   jx::raw::pack(prunable, packed_context_free_data);
   // Signatures and context-free data get a digest of their own, which then enters the outer hash.
   // The whole can therefore be recomputed from that digest once those parts have been dropped.
   const jx::sha256 prunable_digest = prunable.result();

   jx::sha256::encoder enc;
   const uint8_t c = static_cast<uint8_t>(static_cast<uint32_t>(compression));
   jx::raw::pack(enc, c);
   // The bytes are hashed as packed, so the same transaction has another packed digest when
   // compressed, though its id is equal.
   jx::raw::pack(enc, packed_trx);
   enc.write(prunable_digest.data(), prunable_digest.data_size());
   return enc.result();
}

std::vector<char> packed_transaction::get_raw_transaction() const {
   try {
      switch (compression) {
         case compression_type::none: return packed_trx;
         // Decompresses again on each call, under the same size limit.
         case compression_type::zlib: return zlib_decompress(packed_trx);
         default: throw_unknown_compression();
      }
   }
   JX_CAPTURE_AND_RETHROW(("compression", compression_text(compression))("packed_trx", packed_trx))
}

}  // namespace korvo::chain

// ---------------------------------------------------------------- buffer-level readers

namespace jx::raw {

namespace {
// Unpacks from a raw buffer and passes any exception on with the type's name. On failure v may be
// partly filled, and bytes beyond the value are not checked.
template <typename T>
void unpack_guarded(const char* d, size_t s, T& v, const char* type) {
   try {
      datastream<const char*> ds(d, s);
      raw::unpack(ds, v);
   } catch (...) {
      detail::rethrow_unpack_error(type, __LINE__);
   }
}
}  // namespace

template <>
korvo::chain::transaction unpack<korvo::chain::transaction>(const std::vector<char>& s) {
   korvo::chain::transaction t;
   unpack_guarded(s.data(), s.size(), t, "korvo::chain::transaction");
   return t;
}

template <>
korvo::chain::transaction unpack<korvo::chain::transaction>(const char* d, size_t s) {
   korvo::chain::transaction t;
   unpack_guarded(d, s, t, "korvo::chain::transaction");
   return t;
}

template <>
void unpack<korvo::chain::transaction>(const char* d, size_t s, korvo::chain::transaction& v) {
   // Fills the caller's object directly, so after an exception its content should not be used; the
   // overloads that return by value drop theirs.
   unpack_guarded(d, s, v, "korvo::chain::transaction");
}

template <>
boost::container::flat_set<korvo::chain::permission_level>
unpack<boost::container::flat_set<korvo::chain::permission_level>>(const char* d, size_t s) {
   boost::container::flat_set<korvo::chain::permission_level> set;
   unpack_guarded(d, s, set, get_typename<boost::container::flat_set<korvo::chain::permission_level>>::name());
   return set;
}

template <>
korvo::chain::deferred_transaction_generation_context
unpack<korvo::chain::deferred_transaction_generation_context>(const std::vector<char>& s) {
   korvo::chain::deferred_transaction_generation_context c;
   // Used by validate_and_extract_extensions for the bytes of a deferred context.
   unpack_guarded(s.data(), s.size(), c, "korvo::chain::deferred_transaction_generation_context");
   return c;
}

}  // namespace jx::raw
