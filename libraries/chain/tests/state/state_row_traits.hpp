/*
 * Connects each state row type to the undo model test through a traits struct. Its nested value is
 * a plain copy of the fields under test: random_value and mutate produce such values, write stores
 * one into a row, and read takes it back for comparison with ==. The two directions must stay in
 * step, because a field that write sets but read ignores goes unchecked. Most keys come from small
 * ranges, so that rows often meet on the same key. The typed suites at the end pass the traits to
 * undo_model and run once a test program instantiates them.
 */
#pragma once
// Traits of the state row types for the undo model test (see undo_model_test.hpp), and the
// typed tests that every row type runs; each test program instantiates them for a group.

#include <korvo/chain/account_object.hpp>
#include <korvo/chain/block_summary_object.hpp>
#include <korvo/chain/code_object.hpp>
#include <korvo/chain/contract_table_objects.hpp>
#include <korvo/chain/database_header_object.hpp>
#include <korvo/chain/global_property_object.hpp>
#include <korvo/chain/producer_schedule.hpp>
#include <korvo/chain/protocol_state_object.hpp>
#include <korvo/chain/transaction_object.hpp>

#include "support/undo_model_test.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace state_row_traits {

using namespace korvo::chain;


// The third entry contains zero bytes, so reading it as a C string gives an empty text. Take
// entries through random_text, which knows its length.
const char* const blob_texts[] = {"", "a", "\0x\0", "code", "a longer byte string that needs its own buffer"};

// The 5 is the number of entries in blob_texts and must change with it.
std::string random_text(std::mt19937_64& rng) {
   const auto i = rng() % 5;
   // Length 3 keeps the whole sequence: zero byte, x, zero byte. Built from the pointer alone, the
   // string would stop at the first zero byte and duplicate entry 0.
   return i == 2 ? std::string("\0x\0", 3) : std::string(blob_texts[i]);
}

// Names close together, plus names whose value has the top bit set.
name random_name(std::mt19937_64& rng, uint64_t spread) {
   // spread must not be 0, since the remainder would be undefined.
   const uint64_t v = rng() % spread;
   // One name in five gets the top bit. For example, 5 becomes 9223372036854775813, which sorts
   // behind all plain names as an unsigned value but in front of them if compared as signed.
   return name(rng() % 5 == 0 ? (v | (uint64_t{1} << 63)) : v);
}

// Sets only the two outer bytes, so two digests differ exactly when first or last differs. That
// lets a test reach both ends of a byte-by-byte comparison, and lets read recover the inputs from
// bytes 0 and 31.
jx::sha256 digest_of(uint8_t first, uint8_t last = 0) {
   jx::sha256 d;
   d.data()[0] = static_cast<char>(first);
   d.data()[31] = static_cast<char>(last);
   return d;
}

// Covers a row with a unique name and one shared buffer. The value keeps the name as a plain
// number, so write converts it to the chain's name type and read converts it back.
struct account_traits {
   using row_type = account_object;
   using multi_index = account_index;
   static constexpr bool heap_rows = true;
   struct value {
      uint64_t name = 0;
      uint32_t slot = 0;
      std::string abi;
      bool operator==(const value&) const = default;
   };
   static value random_value(std::mt19937_64& rng) {
      // The elements of a braced list are evaluated from left to right, so the draws happen in a
      // fixed order and a seed gives the same value again. Function arguments in parentheses would
      // not promise that.
      return {random_name(rng, 40).to_uint64_t(), static_cast<uint32_t>(rng()), random_text(rng)};
   }
   // Draws a whole new value, then keeps the old name about half the time. Modifications thus
   // cover both a row that stays in place in the name order and one that moves or runs into
   // another row's name.
   static value mutate(const value& v, std::mt19937_64& rng) {
      value out = random_value(rng);
      if (rng() % 2 == 0) out.name = v.name;
      return out;
   }
   static void write(row_type& r, const value& v) {
      r.name = name(v.name);
      r.creation_date = block_timestamp_type(v.slot);
      // The view carries the length of the string, so texts with zero bytes are stored whole.
      r.abi = std::string_view(v.abi);
   }
   static value read(const row_type& r) { return {r.name.to_uint64_t(), r.creation_date.slot, r.abi.str()}; }
};

// Covers a row with many plain fields. The four sequence numbers all come from the single seq, so
// read can check them against each other and the value needs only one of them.
struct account_metadata_traits {
   using row_type = account_metadata_object;
   using multi_index = account_metadata_index;
   static constexpr bool heap_rows = true;
   struct value {
      uint64_t name = 0;
      uint64_t seq = 0;
      uint8_t hash = 0;
      int64_t updated = 0;
      uint32_t flags = 0;
      uint8_t vm_type = 0;
      uint8_t vm_version = 0;
      bool operator==(const value&) const = default;
   };
   static value random_value(std::mt19937_64& rng) {
      // The update time uses all 64 bits and may be negative after the cast.
      return {random_name(rng, 40).to_uint64_t(), rng(), static_cast<uint8_t>(rng()), static_cast<int64_t>(rng()),
              static_cast<uint32_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())};
   }
   static value mutate(const value& v, std::mt19937_64& rng) {
      value out = random_value(rng);
      if (rng() % 2 == 0) out.name = v.name;
      return out;
   }
   static void write(row_type& r, const value& v) {
      r.name = name(v.name);
      // Each counter gets its own offset: seq 7 is stored as 7, 8, 9 and 10. Swapped or partly
      // restored counters then break the pattern that read expects. The sums are unsigned, so one
      // past the largest value wraps to 0.
      r.recv_sequence = v.seq;
      r.auth_sequence = v.seq + 1;
      r.code_sequence = v.seq + 2;
      r.abi_sequence = v.seq + 3;
      r.code_hash = digest_of(v.hash, v.hash);
      r.last_code_update = jx::time_point(jx::microseconds(v.updated));
      r.flags = v.flags;
      r.vm_type = v.vm_type;
      r.vm_version = v.vm_version;
   }
   static value read(const row_type& r) {
      // These are EXPECTs, so a broken pattern is reported and read still returns a value to
      // compare.
      EXPECT_EQ(r.auth_sequence, r.recv_sequence + 1);
      EXPECT_EQ(r.code_sequence, r.recv_sequence + 2);
      EXPECT_EQ(r.abi_sequence, r.recv_sequence + 3);
      return {r.name.to_uint64_t(),
              r.recv_sequence,
              static_cast<uint8_t>(r.code_hash.data()[0]),
              r.last_code_update.time_since_epoch().count(),
              r.flags,
              r.vm_type,
              r.vm_version};
   }
};

// Covers a small row with a unique name and one number, without a shared buffer.
struct ram_correction_traits {
   using row_type = account_ram_correction_object;
   using multi_index = account_ram_correction_index;
   static constexpr bool heap_rows = true;
   struct value {
      uint64_t name = 0;
      uint64_t amount = 0;
      bool operator==(const value&) const = default;
   };
   static value random_value(std::mt19937_64& rng) { return {random_name(rng, 40).to_uint64_t(), rng() % 100000}; }
   static value mutate(const value& v, std::mt19937_64& rng) {
      value out = random_value(rng);
      // Keeps the name in two of three cases, so most modifications change only the amount.
      if (rng() % 3 != 0) out.name = v.name;
      return out;
   }
   static void write(row_type& r, const value& v) {
      r.name = name(v.name);
      r.ram_correction = v.amount;
   }
   static value read(const row_type& r) { return {r.name.to_uint64_t(), r.ram_correction}; }
};

// Covers a row whose unique key is made of several fields: digest, vm type and vm version.
struct code_traits {
   using row_type = code_object;
   using multi_index = code_index;
   static constexpr bool heap_rows = true;
   struct value {
      uint8_t first = 0;
      uint8_t last = 0;
      uint8_t vm_type = 0;
      uint8_t vm_version = 0;
      std::string code;
      uint64_t refs = 0;
      uint32_t block = 0;
      bool operator==(const value&) const = default;
   };
   static value random_value(std::mt19937_64& rng) {
      // Hashes that differ in the first byte only, in the last byte only, and keys that
      // differ in the vm fields only.
      return {static_cast<uint8_t>(rng() % 4 == 0 ? 0x80 + rng() % 3 : rng() % 3), static_cast<uint8_t>(rng() % 3),
              static_cast<uint8_t>(rng() % 2), static_cast<uint8_t>(rng() % 2), random_text(rng), rng(),
              static_cast<uint32_t>(rng())};
   }
   static value mutate(const value& v, std::mt19937_64& rng) {
      value out = random_value(rng);
      // The four key fields are kept or redrawn together. Keeping only some of them would nearly
      // always give a different key, and changes to the other fields alone would hardly be tried.
      if (rng() % 2 == 0) {
         out.first = v.first;
         out.last = v.last;
         out.vm_type = v.vm_type;
         out.vm_version = v.vm_version;
      }
      return out;
   }
   static void write(row_type& r, const value& v) {
      r.code_hash = digest_of(v.first, v.last);
      r.vm_type = v.vm_type;
      r.vm_version = v.vm_version;
      r.code = std::string_view(v.code);
      r.code_ref_count = v.refs;
      r.first_block_used = v.block;
   }
   static value read(const row_type& r) {
      // The digest holds plain chars, which may be signed. The cast brings a stored 0x80 back as
      // 128 instead of -128.
      return {static_cast<uint8_t>(r.code_hash.data()[0]), static_cast<uint8_t>(r.code_hash.data()[31]), r.vm_type,
              r.vm_version, r.code.str(), r.code_ref_count, r.first_block_used};
   }
};

// Covers a row with a digest as its key and an expiration that many rows share.
struct transaction_traits {
   using row_type = transaction_object;
   using multi_index = transaction_multi_index;
   static constexpr bool heap_rows = true;
   struct value {
      uint32_t expiration = 0;
      uint8_t id = 0;
      bool operator==(const value&) const = default;
   };
   static value random_value(std::mt19937_64& rng) {
      // Expirations run from 0 to 5 only, so rows often tie on them. Ids are 0 to 49 or 128 to
      // 177, which gives 100 different digests, some with a high first byte.
      return {static_cast<uint32_t>(rng() % 6), static_cast<uint8_t>(rng() % 50 + (rng() % 3 == 0 ? 0x80 : 0))};
   }
   static value mutate(const value& v, std::mt19937_64& rng) {
      value out = random_value(rng);
      if (rng() % 2 == 0) out.id = v.id;
      return out;
   }
   static void write(row_type& r, const value& v) {
      r.expiration = jx::time_point_sec(v.expiration);
      // The last byte stays 0 here, so the first byte alone tells two ids apart, and it is the one
      // that read returns.
      r.trx_id = digest_of(v.id);
   }
   static value read(const row_type& r) {
      return {r.expiration.sec_since_epoch(), static_cast<uint8_t>(r.trx_id.data()[0])};
   }
};

// Covers the row with the widest key, a sender id of more than 64 bits, which the value holds as a
// high and a low half.
struct generated_transaction_traits {
   using row_type = generated_transaction_object;
   using multi_index = generated_transaction_multi_index;
   static constexpr bool heap_rows = true;
   struct value {
      uint8_t id = 0;
      uint64_t sender = 0;
      uint64_t sender_hi = 0;
      uint64_t sender_lo = 0;
      uint64_t payer = 0;
      int64_t delay = 0;
      int64_t expiration = 0;
      int64_t published = 0;
      std::string trx;
      bool operator==(const value&) const = default;
   };
   static value random_value(std::mt19937_64& rng) {
      // Places sender ids around the 64-bit border. A high one is 2^64, with halves 1 and 0; the
      // others have a high half of 0 and a low half that is either 0 to 4 or all ones, which is
      // 2^64 - 1. Comparing only the low halves would put 2^64 in front of nearly all of these.
      const bool high = rng() % 3 == 0;
      return {static_cast<uint8_t>(rng() % 60),
              rng() % 4,
              high ? 1u : 0u,
              high ? 0 : (rng() % 2 == 0 ? ~uint64_t{0} : rng() % 5),
              rng() % 7,
              static_cast<int64_t>(rng() % 5) - 2,
              static_cast<int64_t>(rng() % 5),
              static_cast<int64_t>(rng() % 1000),
              random_text(rng)};
   }
   static value mutate(const value& v, std::mt19937_64& rng) {
      value out = random_value(rng);
      // The transaction id and the sender with its two id halves are kept as a group, so half of
      // the modifications leave these key fields alone.
      if (rng() % 2 == 0) {
         out.id = v.id;
         out.sender = v.sender;
         out.sender_hi = v.sender_hi;
         out.sender_lo = v.sender_lo;
      }
      return out;
   }
   static void write(row_type& r, const value& v) {
      r.trx_id = digest_of(v.id);
      r.sender = name(v.sender);
      // The high half is widened before the shift, because shifting a 64-bit value by 64 is
      // undefined. Halves 1 and 0 give 2^64.
      r.sender_id = (static_cast<sender_id_type>(v.sender_hi) << 64) | v.sender_lo;
      r.payer = name(v.payer);
      r.delay_until = jx::time_point(jx::microseconds(v.delay));
      r.expiration = jx::time_point(jx::microseconds(v.expiration));
      r.published = jx::time_point(jx::microseconds(v.published));
      r.packed_trx = std::string_view(v.trx);
   }
   static value read(const row_type& r) {
      return {static_cast<uint8_t>(r.trx_id.data()[0]),
              r.sender.to_uint64_t(),
              static_cast<uint64_t>(r.sender_id >> 64),
              static_cast<uint64_t>(r.sender_id),
              r.payer.to_uint64_t(),
              r.delay_until.time_since_epoch().count(),
              r.expiration.time_since_epoch().count(),
              r.published.time_since_epoch().count(),
              r.packed_trx.str()};
   }
};

// Covers a row with nested data: an optional block number, a producer schedule of varying length
// and two configuration structs, of which one field each is tested.
struct global_property_traits {
   static constexpr std::size_t max_rows = 16;  // a single-row table in the chain
   using row_type = global_property_object;
   using multi_index = global_property_multi_index;
   static constexpr bool heap_rows = true;
   struct value {
      std::optional<uint32_t> block;
      uint32_t version = 0;
      std::vector<uint64_t> producers;
      uint32_t net_usage = 0;
      uint8_t chain = 0;
      uint32_t globals = 0;
      bool operator==(const value&) const = default;
   };
   static value random_value(std::mt19937_64& rng) {
      value v;
      if (rng() % 2 == 0) v.block = static_cast<uint32_t>(rng());
      v.version = static_cast<uint32_t>(rng() % 5);
      // n is drawn once, in the loop header's first part. A draw in the condition would be
      // repeated on each round. The result is 0 to 3 producers, and a name may occur twice.
      for (uint64_t i = 0, n = rng() % 4; i < n; ++i) v.producers.push_back(rng() % 100);
      v.net_usage = static_cast<uint32_t>(rng());
      v.chain = static_cast<uint8_t>(rng());
      v.globals = static_cast<uint32_t>(rng());
      return v;
   }
   // The value has no key field to preserve, so the old value is ignored.
   static value mutate(const value&, std::mt19937_64& rng) { return random_value(rng); }
   static void write(row_type& r, const value& v) {
      // Copies the empty state too, so a row that had a block number loses it when the value has
      // none.
      r.proposed_schedule_block_num = v.block;
      // The schedule is put together in the ordinary type first and converted by the assignment to
      // the row's field below.
      producer_authority_schedule plain;
      plain.version = v.version;
      for (uint64_t p : v.producers) {
         producer_authority pa;
         pa.producer_name = name(p);
         block_signing_authority_v0 auth;
         // The threshold repeats the producer's number, below 100, so producer 42 has threshold
         // 42. An authority that ends up with the wrong producer then shows in read.
         auth.threshold = static_cast<uint32_t>(p);
         pa.authority = auth;
         plain.producers.push_back(pa);
      }
      r.proposed_schedule = plain;
      r.configuration.max_block_net_usage = v.net_usage;
      r.chain_id = chain_id_type(digest_of(v.chain));
      r.wasm_configuration.max_mutable_global_bytes = v.globals;
   }
   static value read(const row_type& r) {
      value v;
      v.block = r.proposed_schedule_block_num;
      v.version = r.proposed_schedule.version;
      for (const auto& p : r.proposed_schedule.producers) {
         v.producers.push_back(p.producer_name.to_uint64_t());
         // Index 0 is the kind of authority that write stores.
         EXPECT_EQ(std::get<0>(p.authority).threshold, p.producer_name.to_uint64_t());
      }
      v.net_usage = r.configuration.max_block_net_usage;
      v.chain = static_cast<uint8_t>(r.chain_id.data()[0]);
      v.globals = r.wasm_configuration.max_mutable_global_bytes;
      return v;
   }
};

// Covers a row that holds nothing but one counter.
struct dynamic_global_property_traits {
   static constexpr std::size_t max_rows = 16;  // a single-row table in the chain
   using row_type = dynamic_global_property_object;
   using multi_index = dynamic_global_property_multi_index;
   static constexpr bool heap_rows = true;
   struct value {
      uint64_t sequence = 0;
      bool operator==(const value&) const = default;
   };
   static value random_value(std::mt19937_64& rng) { return {rng()}; }
   // Adds one instead of drawing, so the new value differs from the old one in every case, even
   // when it wraps from the largest value to 0.
   static value mutate(const value& v, std::mt19937_64&) { return {v.sequence + 1}; }
   static void write(row_type& r, const value& v) { r.global_action_sequence = v.sequence; }
   static value read(const row_type& r) { return {r.global_action_sequence}; }
};

// Covers a row that holds nothing but a version number.
struct database_header_traits {
   static constexpr std::size_t max_rows = 16;  // a single-row table in the chain
   using row_type = database_header_object;
   using multi_index = database_header_multi_index;
   static constexpr bool heap_rows = true;
   struct value {
      uint32_t version = 0;
      bool operator==(const value&) const = default;
   };
   // Only 0 to 5 can occur, so mutate, which draws from here, returns the current version about
   // once in six times. Modifications that change nothing are therefore covered as well.
   static value random_value(std::mt19937_64& rng) { return {static_cast<uint32_t>(rng() % 6)}; }
   static value mutate(const value&, std::mt19937_64& rng) { return random_value(rng); }
   static void write(row_type& r, const value& v) { r.version = v.version; }
   static value read(const row_type& r) { return {r.version}; }
};

// Covers a row with a digest that is plain data; the value carries no key, so mutate draws freely.
struct block_summary_traits {
   using row_type = block_summary_object;
   using multi_index = block_summary_multi_index;
   static constexpr bool heap_rows = true;
   struct value {
      uint8_t first = 0;
      uint8_t last = 0;
      bool operator==(const value&) const = default;
   };
   static value random_value(std::mt19937_64& rng) {
      return {static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())};
   }
   static value mutate(const value&, std::mt19937_64& rng) { return random_value(rng); }
   // Both ends of the digest carry data and both are read back, so a digest restored only in part
   // can be noticed.
   static void write(row_type& r, const value& v) { r.block_id = digest_of(v.first, v.last); }
   static value read(const row_type& r) {
      return {static_cast<uint8_t>(r.block_id.data()[0]), static_cast<uint8_t>(r.block_id.data()[31])};
   }
};

// Covers a row with three containers, two vectors and a whitelist of names.
struct protocol_state_traits {
   static constexpr std::size_t max_rows = 16;  // a single-row table in the chain
   using row_type = protocol_state_object;
   using multi_index = protocol_state_multi_index;
   static constexpr bool heap_rows = false;  // the whitelist allocates in the segment
   struct value {
      std::vector<std::pair<uint8_t, uint32_t>> activated;
      std::vector<uint8_t> preactivated;
      // A set, so the comparison does not depend on the order in which the names were inserted,
      // and a name drawn twice counts once.
      std::set<std::string> whitelist;
      uint32_t key_types = 0;
      bool operator==(const value&) const = default;
   };
   static value random_value(std::mt19937_64& rng) {
      // The 6 in the draw below is the size of this array and must change with it. The names
      // differ in length, from very short ones to one of over thirty characters, and two of them
      // share a prefix.
      static const char* names[] = {"prints", "prints_l", "memcpy", "get_sender", "a name long enough for a buffer", ""};
      value v;
      // Each of the two lists gets 0 to 2 entries, so the empty list is covered too. Repeats are
      // kept, unlike in the whitelist.
      for (uint64_t i = 0, n = rng() % 3; i < n; ++i)
         v.activated.emplace_back(static_cast<uint8_t>(rng()), static_cast<uint32_t>(rng()));
      for (uint64_t i = 0, n = rng() % 3; i < n; ++i) v.preactivated.push_back(static_cast<uint8_t>(rng()));
      for (uint64_t i = 0, n = rng() % 4; i < n; ++i) v.whitelist.insert(names[rng() % 6]);
      v.key_types = static_cast<uint32_t>(rng() % 4);
      return v;
   }
   static value mutate(const value&, std::mt19937_64& rng) { return random_value(rng); }
   static void write(row_type& r, const value& v) {
      // The lists are built as ordinary vectors and then assigned whole, which replaces what the
      // row held before.
      std::vector<protocol_state_object::activated_protocol_feature> activated;
      for (auto [d, b] : v.activated) activated.push_back({digest_of(d), b});
      r.activated_protocol_features = activated;
      std::vector<jx::sha256> pre;
      for (uint8_t d : v.preactivated) pre.push_back(digest_of(d));
      r.preactivated_protocol_features = pre;
      // Written and read through the chain's own pair of helpers, so the traits need not know how
      // the names are laid out in the row.
      reset_intrinsic_whitelist(r.whitelisted_intrinsics, v.whitelist);
      r.num_supported_key_types = v.key_types;
   }
   static value read(const row_type& r) {
      value v;
      // The two lists are read in row order and compared in that order, so a reordering counts as
      // a difference.
      for (const auto& f : r.activated_protocol_features)
         v.activated.emplace_back(static_cast<uint8_t>(f.feature_digest.data()[0]), f.activation_block_num);
      for (const auto& d : r.preactivated_protocol_features) v.preactivated.push_back(static_cast<uint8_t>(d.data()[0]));
      v.whitelist = convert_intrinsic_whitelist_to_set(r.whitelisted_intrinsics);
      v.key_types = r.num_supported_key_types;
      return v;
   }
};

// Covers a row whose unique key is the triple of code, scope and table.
struct table_id_traits {
   using row_type = table_id_object;
   using multi_index = table_id_multi_index;
   static constexpr bool heap_rows = true;
   struct value {
      uint64_t code = 0, scope = 0, table = 0, payer = 0;
      uint32_t count = 0;
      bool operator==(const value&) const = default;
   };
   static value random_value(std::mt19937_64& rng) {
      // Code takes 4 plain values or the same with the top bit, scope 3 and table 4, which makes
      // 96 possible keys. Payer and count are not part of the key and use their full range.
      return {random_name(rng, 4).to_uint64_t(), rng() % 3, rng() % 4, rng(), static_cast<uint32_t>(rng())};
   }
   static value mutate(const value& v, std::mt19937_64& rng) {
      value out = random_value(rng);
      // Two of three modifications keep the whole triple and change only the payer and the count;
      // the rest may land on a key that another row holds.
      if (rng() % 3 != 0) {
         out.code = v.code;
         out.scope = v.scope;
         out.table = v.table;
      }
      return out;
   }
   static void write(row_type& r, const value& v) {
      r.code = name(v.code);
      r.scope = name(v.scope);
      r.table = name(v.table);
      r.payer = name(v.payer);
      r.count = v.count;
   }
   static value read(const row_type& r) {
      return {r.code.to_uint64_t(), r.scope.to_uint64_t(), r.table.to_uint64_t(), r.payer.to_uint64_t(), r.count};
   }
};

// Covers a contract row, keyed by a signed table id and an unsigned primary key, with its bytes in
// a shared buffer.
struct key_value_traits {
   using row_type = key_value_object;
   using multi_index = key_value_index;
   static constexpr bool heap_rows = true;
   struct value {
      int64_t t_id = 0;
      uint64_t primary_key = 0;
      uint64_t payer = 0;
      std::string bytes;
      bool operator==(const value&) const = default;
   };
   static value random_value(std::mt19937_64& rng) {
      const uint64_t pk = rng() % 6;
      // A draw of 5 becomes the largest 64-bit key, which a signed comparison would misplace.
      // Table ids run from -1 to 3, and the cast must come before the subtraction, since an
      // unsigned 0 minus 1 would wrap. That makes 30 possible keys.
      return {static_cast<int64_t>(rng() % 5) - 1, pk == 5 ? ~uint64_t{0} : pk, rng() % 9, random_text(rng)};
   }
   static value mutate(const value& v, std::mt19937_64& rng) {
      value out = random_value(rng);
      // Keeps both key parts or neither; two of three modifications touch only the payer and the
      // bytes.
      if (rng() % 3 != 0) {
         out.t_id = v.t_id;
         out.primary_key = v.primary_key;
      }
      return out;
   }
   static void write(row_type& r, const value& v) {
      r.t_id = table_id(v.t_id);
      r.primary_key = v.primary_key;
      r.payer = name(v.payer);
      r.value = std::string_view(v.bytes);
   }
   static value read(const row_type& r) { return {r.t_id._id, r.primary_key, r.payer.to_uint64_t(), r.value.str()}; }
};

// The fixture is empty because the scenarios in undo_model do all the work; the tests receive the
// traits as TypeParam.
template <typename Traits>
class StateRowUndo : public ::testing::Test {};

// Declares the suite without a type list. It has to come before the tests, and the registration
// after them.
TYPED_TEST_SUITE_P(StateRowUndo);

// The random test: values and changes come from the traits, and the text is the label handed to
// the runner.
TYPED_TEST_P(StateRowUndo, RandomOperationsMatchTheModel) { undo_model::run_seeds<TypeParam>("state rows"); }

// A fixed sequence, in the order its name gives, kept apart from the random test so that it runs
// for each row type whatever the seeds produce.
TYPED_TEST_P(StateRowUndo, CommitThenModifyReusingTheFreedCopyThenSquashThenUndo) {
   undo_model::scenario_commit_reuse_squash_undo<TypeParam>();
}

// Each test defined for the suite must be listed here; GoogleTest reports an error for one left
// out. Even so, nothing runs until a test program instantiates the suite with its traits.
REGISTER_TYPED_TEST_SUITE_P(StateRowUndo, RandomOperationsMatchTheModel,
                            CommitThenModifyReusingTheFreedCopyThenSquashThenUndo);

/// For tables with a unique key besides the id.
template <typename Traits>
class StateRowKeyClash : public ::testing::Test {};

// A suite of its own, because a table whose value holds no unique key, such as the database
// header, cannot produce a clash.
TYPED_TEST_SUITE_P(StateRowKeyClash);

// Changes a row again in the level where a change to it ran into another row's key, then undoes
// the level.
TYPED_TEST_P(StateRowKeyClash, ClashThenModifyAgainInTheSameLevelThenUndo) {
   undo_model::scenario_clash_then_modify_then_undo<TypeParam>();
}

REGISTER_TYPED_TEST_SUITE_P(StateRowKeyClash, ClashThenModifyAgainInTheSameLevelThenUndo);

/// Test names: the row type's name.
class traits_names {
 public:
   // GoogleTest passes the position of the type, which is ignored here. Two traits for the same
   // row type in one instantiation would therefore get the same name.
   template <typename T>
   static std::string GetName(int) {
      return undo_model::demangled_row_name<typename T::row_type>();
   }
};

}  // namespace state_row_traits
