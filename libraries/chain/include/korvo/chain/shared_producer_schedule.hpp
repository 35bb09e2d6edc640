#pragma once
// In-database forms of producer schedules, as the global property row keeps its proposed
// schedule. Every variable-length part is a copy-on-write shared vector whose buffer lives
// where the vector itself lives (the database segment, or the heap). Copies in one place
// share buffers; assignment from a plain form rebuilds the buffers, reusing one only when
// nobody else holds it and its element count stays the same. These records have no packed
// or dynamic form of their own: convert them to the plain forms first.

#include <korvo/chain/producer_schedule.hpp>
#include <korvo/chain/shared_authority.hpp>

#include <tovarix/shared_cow_vector.hpp>

#include <cstdint>
#include <variant>

namespace korvo::chain {

// ---- in-database forms ----
// Every variable-length part is a copy-on-write shared vector, whose buffer lives where the
// vector itself lives (the database segment, or the heap). Copies in one place share
// buffers; assignment from a plain form rebuilds the buffers, reusing one only when nobody
// else holds it and its element count stays the same.

struct shared_block_signing_authority_v0 {
   uint32_t threshold = 0;
   tovarix::shared_cow_vector<shared_key_weight> keys;

   shared_block_signing_authority_v0() = default;
   shared_block_signing_authority_v0(const shared_block_signing_authority_v0&) = default;
   shared_block_signing_authority_v0(shared_block_signing_authority_v0&&) = default;
   shared_block_signing_authority_v0& operator=(const shared_block_signing_authority_v0&) = default;
   shared_block_signing_authority_v0& operator=(shared_block_signing_authority_v0&&) = default;

   explicit shared_block_signing_authority_v0(const block_signing_authority_v0& src) : threshold(src.threshold) {
      keys = src.keys;
   }
   shared_block_signing_authority_v0& operator=(const block_signing_authority_v0& src) {
      threshold = src.threshold;
      keys = src.keys;
      return *this;
   }

   block_signing_authority_v0 to_block_signing_authority() const;
};

using shared_block_signing_authority = std::variant<shared_block_signing_authority_v0>;

struct shared_producer_authority {
   name producer_name;
   shared_block_signing_authority authority;

   shared_producer_authority() = default;
   shared_producer_authority(const shared_producer_authority&) = default;
   shared_producer_authority(shared_producer_authority&&) = default;
   shared_producer_authority& operator=(const shared_producer_authority&) = default;
   shared_producer_authority& operator=(shared_producer_authority&&) = default;

   /// A valueless plain authority throws std::bad_variant_access after the name is set.
   explicit shared_producer_authority(const producer_authority& src);
   shared_producer_authority& operator=(const producer_authority& src);

   producer_authority to_producer_authority() const;
};

struct shared_producer_authority_schedule {
   uint32_t version = 0;
   tovarix::shared_cow_vector<shared_producer_authority> producers;

   shared_producer_authority_schedule() = default;
   shared_producer_authority_schedule(const shared_producer_authority_schedule&) = default;
   shared_producer_authority_schedule(shared_producer_authority_schedule&&) = default;
   shared_producer_authority_schedule& operator=(const shared_producer_authority_schedule&) = default;
   shared_producer_authority_schedule& operator=(shared_producer_authority_schedule&&) = default;

   explicit shared_producer_authority_schedule(const producer_authority_schedule& src) : version(src.version) {
      producers = src.producers;
   }
   /// The version first; then every producer is rebuilt from the plain one.
   shared_producer_authority_schedule& operator=(const producer_authority_schedule& src) {
      version = src.version;
      producers = src.producers;
      return *this;
   }

   void clear() {
      version = 0;
      producers.clear();
   }
};

}  // namespace korvo::chain
