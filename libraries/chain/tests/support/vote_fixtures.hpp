#pragma once
// Fixtures of the vote tests: BLS finalizer keys, policies over them, a block seen by a
// local finalizer made of plain values, chains of such blocks whose finality cores are
// advanced claim by claim, and a capture of the "vote" logger.

#include <korvo/chain/aggregating_qc.hpp>
#include <korvo/chain/finality_core.hpp>
#include <korvo/chain/finalizer/vote_block_view.hpp>
#include <korvo/chain/finalizer_policy.hpp>
#include <korvo/chain/qc.hpp>
#include <korvo/chain/vote_logger.hpp>

#include <jx/crypto/bls_private_key.hpp>
#include <jx/log/appender.hpp>

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace vote_test {

using namespace korvo::chain;
using jx::crypto::blslib::bls_private_key;
using jx::crypto::blslib::bls_public_key;
using jx::crypto::blslib::bls_signature;

struct key_pair {
   bls_private_key priv;
   bls_public_key pub;
};

/// The first `n` of a pool of fresh key pairs, made once per process.
inline std::vector<key_pair> keys(size_t n) {
   static std::vector<key_pair> pool;
   static std::mutex m;
   std::lock_guard g(m);
   while (pool.size() < n) {
      auto k = bls_private_key::generate();
      pool.push_back({k, k.get_public_key()});
   }
   return {pool.begin(), pool.begin() + static_cast<ptrdiff_t>(n)};
}

inline jx::sha256 digest_of(const std::string& tag) { return jx::sha256::hash(tag); }

inline block_id_type block_id(uint32_t num, const std::string& tag) {
   block_id_type id = digest_of(tag);
   auto* d = reinterpret_cast<unsigned char*>(id.data());
   d[0] = static_cast<unsigned char>(num >> 24);
   d[1] = static_cast<unsigned char>(num >> 16);
   d[2] = static_cast<unsigned char>(num >> 8);
   d[3] = static_cast<unsigned char>(num);
   return id;
}

// GCC 12 reports an overlap inside std::string's replace, inlined here, that no text makes.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
/// A policy over keys[first .. first + weights.size()).
inline finalizer_policy_ptr make_policy(uint32_t generation, uint64_t threshold, const std::vector<uint64_t>& weights,
                                        size_t first = 0) {
   const auto& k = keys(first + weights.size());
   auto p = std::make_shared<finalizer_policy>();
   p->generation = generation;
   p->threshold = threshold;
   for (size_t i = 0; i < weights.size(); ++i)
      p->finalizers.push_back({"f" + std::to_string(first + i), weights[i], k[first + i].pub});
   return p;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

inline std::span<const uint8_t> bytes_of(const jx::sha256& d) {
   return {reinterpret_cast<const uint8_t*>(d.data()), d.data_size()};
}

inline bls_signature sign(const bls_private_key& k, std::span<const uint8_t> msg) { return k.sign(msg); }

/// A vote by key `key_index` on a block whose strong digest is `digest`.
inline vote_message make_vote(size_t key_index, const block_id_type& id, const jx::sha256& digest, bool strong) {
   const key_pair k = keys(key_index + 1)[key_index];
   vote_message v;
   v.block_id = id;
   v.strong = strong;
   v.finalizer_key = k.pub;
   if (strong) {
      v.sig = k.priv.sign(bytes_of(digest));
   } else {
      const auto weak = create_weak_digest(digest);
      v.sig = k.priv.sign(weak);
   }
   return v;
}

/// A block seen by a local finalizer, made of plain values.
struct fake_block final : vote_block_view {
   block_id_type block_id;
   block_timestamp_type time;
   jx::sha256 digest;
   finality_core finality;
   finalizer_policy_ptr active;
   finalizer_policy_ptr pending;

   const block_id_type& id() const override { return block_id; }
   block_timestamp_type timestamp() const override { return time; }
   uint32_t block_num() const override { return block_header::num_from_id(block_id); }
   const jx::sha256& strong_digest() const override { return digest; }
   const finality_core& core() const override { return finality; }
   const finalizer_policy_ptr& active_finalizer_policy() const override { return active; }
   const finalizer_policy_ptr& pending_finalizer_policy() const override { return pending; }
};
using fake_block_ptr = std::shared_ptr<fake_block>;

/// The first block of the mode, number `num`, at slot `slot`.
inline fake_block_ptr genesis_block(uint32_t num, uint32_t slot, const finalizer_policy_ptr& active,
                                    const std::string& branch = "main") {
   auto b = std::make_shared<fake_block>();
   b->block_id = block_id(num, branch + std::to_string(num));
   b->time = block_timestamp_type(slot);
   b->digest = digest_of("fd" + branch + std::to_string(num));
   b->finality = finality_core::create_core_for_genesis_block(b->block_id, b->time);
   b->active = active;
   return b;
}

/// The child of `parent` at slot `slot` claiming a QC on block `claim_num`.
inline fake_block_ptr child_block(const fake_block& parent, uint32_t slot, qc_claim_t claim,
                                  const std::string& branch = "main") {
   auto b = std::make_shared<fake_block>();
   const uint32_t num = parent.block_num() + 1;
   b->block_id = block_id(num, branch + std::to_string(num) + "@" + std::to_string(slot));
   b->time = block_timestamp_type(slot);
   b->digest = digest_of("fd" + branch + std::to_string(num) + "@" + std::to_string(slot));
   b->finality = parent.finality.next(make_block_ref(parent), claim);
   b->active = parent.active;
   b->pending = parent.pending;
   return b;
}

/// Collects what the "vote" logger writes, at `level` and above, while alive.
class vote_log_capture {
 public:
   explicit vote_log_capture(jx::log_level level = jx::log_level::all) {
      saved_level_ = vote_logger.get_log_level();
      vote_logger.set_log_level(level);
      sink_ = std::make_shared<sink>();
      vote_logger.add_appender(sink_);
   }
   ~vote_log_capture() {
      sink_->active = false;
      vote_logger.set_log_level(saved_level_);
   }
   struct entry {
      jx::log_level level;
      std::string text;
   };
   std::vector<entry> entries() const {
      std::lock_guard g(sink_->m);
      return sink_->entries;
   }
   size_t count_containing(const std::string& text) const {
      size_t n = 0;
      for (const auto& e : entries())
         if (e.text.find(text) != std::string::npos) ++n;
      return n;
   }
   void clear() {
      std::lock_guard g(sink_->m);
      sink_->entries.clear();
   }

 private:
   struct sink : jx::appender {
      void initialize() override {}
      void log(const jx::log_message& m) override {
         if (!active) return;
         std::lock_guard g(this->m);
         entries.push_back({m.get_context().get_log_level(), m.get_message()});
      }
      bool active = true;
      std::mutex m;
      std::vector<entry> entries;
   };
   std::shared_ptr<sink> sink_;
   jx::log_level saved_level_;
};

}  // namespace vote_test
