#pragma once
// Synthetic signed blocks for tests and benchmarks: a chain of real blocks whose ids are
// computed from their headers and whose `previous` links each block to the one before,
// signed by a fixed test K1 key, with `packed_bytes` filled. The blocks can be made any
// size, so that block logs of any length and volume can be written without outside data.
//
//    korvo::chain::test_support::block_generator gen;          // blocks 1, 2, 3, ...
//    korvo::chain::signed_block_ptr b = gen.next();
//    gen.next()->previous == b->calculate_id();                // true
//
//    block_generator::options o;
//    o.first_block_num = 1000;                                 // starts the chain at 1000
//    o.receipts_per_block = 3;                                 // id-form receipts
//    o.payload_bytes = 4096;                                   // one packed transaction this big
//    block_generator big(o);

#include <korvo/chain/block.hpp>
#include <korvo/chain/controller/block_merkle_roots.hpp>

#include <jx/crypto/private_key.hpp>
#include <jx/crypto/public_key.hpp>
#include <jx/crypto/sha256.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvo::chain::test_support {

class block_generator {
 public:
   struct options {
      /// Number of the first block made; its `previous` holds first_block_num - 1 in its
      /// first four bytes (all zero for block 1).
      uint32_t first_block_num = 1;
      /// Slot of the first block's timestamp; each later block is one slot later.
      uint32_t first_slot = 1000;
      /// Receipts in the id form per block (each 39 packed bytes).
      uint32_t receipts_per_block = 1;
      /// When not 0, each block also carries one receipt holding a packed transaction with
      /// one action whose data holds this many bytes: a way to make blocks of a chosen size.
      uint32_t payload_bytes = 0;
      /// When not 0, only the payload's last this many bytes carry its pattern, the others being
      /// zeros: a file holds a large block's zeros in holes, and takes little disk for it.
      uint32_t payload_pattern_tail = 0;
      /// Signing takes most of the time for small blocks; without it every block carries the
      /// signature of the first block (still a valid block form, but not a valid signature).
      bool sign = true;
      /// Seed of the key and of the synthetic parent id of a chain not starting at 1.
      std::string seed = "block generator";
      /// The schedule version of every block: block_header::proper_tolvane_schedule_version makes
      /// tolvane blocks, whose transaction root is that kind's.
      uint32_t schedule_version = 1;
      /// The producer schedule, header and block extensions every block carries, as given.
      std::optional<legacy::producer_schedule_type> new_producers;
      extensions_type header_extensions;
      extensions_type block_extensions;
   };

   block_generator() : block_generator(options{}) {}

   explicit block_generator(options o)
       : _opt(std::move(o)),
         _key(jx::crypto::private_key::regenerate(jx::sha256::hash(_opt.seed + " key"))),
         _next_num(_opt.first_block_num),
         _slot(_opt.first_slot) {
      if (_opt.first_block_num > 1) {
         _previous = jx::sha256::hash(_opt.seed + " parent");
         write_num(_previous, _opt.first_block_num - 1);
      }
   }

   /// The key that signs the blocks, and its public key.
   const jx::crypto::private_key& signing_key() const { return _key; }
   jx::crypto::public_key signing_public_key() const { return _key.get_public_key(); }

   /// The payload of the blocks made from now on (see options::payload_bytes).
   void set_payload_bytes(uint32_t n) { _opt.payload_bytes = n; }

   /// Number and id of the last block made (the parent of the next one).
   uint32_t next_block_num() const { return _next_num; }
   const block_id_type& last_id() const { return _previous; }

   /// The next block of the chain.
   signed_block_ptr next() {
      auto b = std::make_shared<signed_block>();
      b->timestamp = block_timestamp_type(_slot++);
      b->producer = name("producer.a");
      b->confirmed = 0;
      b->previous = _previous;
      b->schedule_version = _opt.schedule_version;
      b->new_producers = _opt.new_producers;
      b->header_extensions = _opt.header_extensions;

      const uint32_t num = _next_num;
      for (uint32_t i = 0; i < _opt.receipts_per_block; ++i) {
         transaction_receipt r(jx::sha256::hash(std::to_string(num) + "/" + std::to_string(i)));
         r.cpu_usage_us = 100 + i;
         r.net_usage_words = 16;
         b->transactions.push_back(std::move(r));
      }
      // A payload larger than a packed transaction may be is carried by as many as it takes.
      constexpr uint32_t most_per_transaction = 16u << 20;
      const uint32_t zeros =
          _opt.payload_bytes - std::min(_opt.payload_bytes, _opt.payload_pattern_tail == 0 ? _opt.payload_bytes
                                                                                           : _opt.payload_pattern_tail);
      for (uint32_t done = 0; done < _opt.payload_bytes;) {
         const uint32_t part = std::min(most_per_transaction, _opt.payload_bytes - done);
         std::vector<char> body(part);
         for (uint32_t i = std::max(done, zeros); i < done + part; ++i)
            body[i - done] = static_cast<char>((num + size_t(i) * 31) & 0xff);
         transaction t;
         t.expiration = jx::time_point_sec(1700000000u + num);
         t.ref_block_num = static_cast<uint16_t>(num);
         t.actions.emplace_back(std::vector<permission_level>{{name("producer.a"), name("active")}}, name("payload"),
                                name("store"), std::move(body));
         packed_transaction pt(std::move(t), {}, std::vector<char>{}, packed_transaction::compression_type::none);
         transaction_receipt r(pt);
         r.cpu_usage_us = 200;
         r.net_usage_words = part / 8;
         b->transactions.push_back(std::move(r));
         done += part;
      }
      // The root the chain checks a block of its kind with: a block log's reader takes a block
      // for whole only when its receipts give it.
      b->transaction_mroot =
          calculate_trx_merkle(b->transactions, b->schedule_version == block_header::proper_tolvane_schedule_version);
      b->action_mroot = jx::sha256::hash("actions of " + std::to_string(num));

      const block_id_type id = b->calculate_id();
      if (_opt.sign || !_first_signature) {
         b->producer_signature = _key.sign(id);
         if (!_first_signature) _first_signature = b->producer_signature;
      } else {
         b->producer_signature = *_first_signature;
      }
      b->block_extensions = _opt.block_extensions;
      b->packed_bytes = pack_signed_block(*b);

      _previous = id;
      ++_next_num;
      return b;
   }

   /// The next n blocks.
   std::vector<signed_block_ptr> next(uint32_t n) {
      std::vector<signed_block_ptr> v;
      v.reserve(n);
      for (uint32_t i = 0; i < n; ++i) v.push_back(next());
      return v;
   }

   /// Writes block number `num` big-endian into the first four bytes of `id`.
   static void write_num(block_id_type& id, uint32_t num) {
      auto* p = reinterpret_cast<unsigned char*>(id.data());
      p[0] = static_cast<unsigned char>(num >> 24);
      p[1] = static_cast<unsigned char>(num >> 16);
      p[2] = static_cast<unsigned char>(num >> 8);
      p[3] = static_cast<unsigned char>(num);
   }

 private:
   options _opt;
   jx::crypto::private_key _key;
   uint32_t _next_num;
   uint32_t _slot;
   block_id_type _previous;
   std::optional<jx::crypto::signature> _first_signature;
};

}  // namespace korvo::chain::test_support
