#pragma once
// The node's local finalizers, each under its BLS public key, with the finalizer safety
// file "safety.dat" that keeps their safety records across restarts.
//
// A voting pass decides and signs for every local finalizer in the block's policies, saves
// the file, and only then hands the votes to the caller: a vote never leaves before its
// record is durable. Records of keys found in the file but not configured are kept and
// written back.
//
// Safety file (integers little-endian):
//   magic 0x5afe11115afe1111 (8), version (8, written as 1), count (8),
//   count records: key (LEB128 length 96, then 96 affine bytes), last_vote and lock
//   (id 32, slot 4, finality digest 32 each; policy generations are not stored),
//   branch_switch_time slot (4)  -- version 0 instead: one byte 0/1 "switched",
//   version 1 only: CRC-32 (zlib's) of every byte before it.
// Unconfigured records come first, then the configured ones, each group in key order.

#include <korvo/chain/aggregating_qc.hpp>
#include <korvo/chain/finalizer/finalizer.hpp>
#include <korvo/chain/finalizer/safety_file_ops.hpp>
#include <korvo/chain/finalizer/vote_block_view.hpp>
#include <korvo/chain/qc.hpp>

#include <jx/crypto/bls_public_key.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace korvo::chain {

/// The three-field form of a block reference in the safety file: id, slot, finality digest.
template <typename Stream>
void pack_v0(Stream& s, const block_ref& r) {
   jx::raw::pack(s, r.block_id);
   jx::raw::pack(s, r.timestamp);
   jx::raw::pack(s, r.finality_digest);
}

namespace config {
inline const std::string safety_filename = "safety.dat";
}

class my_finalizers_t {
 public:
   using fsi_t = finalizer_safety_information;
   using fsi_map = std::map<jx::crypto::blslib::bls_public_key, fsi_t>;
   /// The vote, the voter's entry in the block's active policy and in its pending policy
   /// (null when it is not there).
   using vote_t = std::tuple<vote_message_ptr, finalizer_authority_ptr, finalizer_authority_ptr>;

   static constexpr uint64_t current_safety_file_version = 1;

   /// Opens and creates nothing yet.
   explicit my_finalizers_t(std::filesystem::path safety_file_path,
                            std::shared_ptr<safety_file_ops> ops = safety_file_ops::system());

   /// Public key text to private key text. Reads the safety file once (not for an empty map);
   /// configured keys take their record from it, or the default record. Keys already
   /// installed stay as they are.
   void set_keys(const std::map<std::string, std::string>& keys);

   /// Given to every finalizer without history, and to keys installed later.
   void set_default_safety_information(const fsi_t& fsi);

   /// One voting pass on a block: every local finalizer in the block's active or pending
   /// policy decides and signs; when any voted the file is saved, and only after a
   /// successful save is `process_vote` called, once per vote, without the lock held.
   template <typename F>
   void maybe_vote(const vote_block_view& bs, F&& process_vote) {
      if (finalizers.empty()) return;
      for (const vote_t& v : vote_pass(bs)) process_vote(v);
   }

   /// Raises the records of the finalizers whose strong vote `received_qc` holds, from a
   /// strong QC on `bs` received in a block; does nothing once this node has voted.
   void maybe_update_fsi(const vote_block_view& bs, const qc_t& received_qc);

   /// The records of the file; empty when it does not exist (its directory is created then).
   /// Throws finalizer_safety_exception and the like; refused once a save has happened.
   fsi_map load_finalizer_safety_info();
   /// Never throws: a failure is logged and gives false.
   bool save_finalizer_safety_info() const;

   // ---- reads for the controller ----
   bool empty() const { return finalizers.empty(); }
   size_t size() const { return finalizers.size(); }
   bool contains(const jx::crypto::blslib::bls_public_key& key) const { return finalizers.count(key) != 0; }
   /// Whether `pred` holds for one of the configured public keys, asked in key order.
   template <typename Pred>
   bool any_key(Pred&& pred) const {
      std::lock_guard<std::mutex> g(mutex);
      for (const auto& entry : finalizers)
         if (pred(entry.first)) return true;
      return false;
   }
   /// Null when the key is not configured. Not under the lock: for callers that know no
   /// pass runs.
   const fsi_t* get_fsi(const jx::crypto::blslib::bls_public_key& key) const;
   const fsi_map& unconfigured() const { return unconfigured_fsi; }
   const std::filesystem::path& path() const { return safety_file_path; }

 private:
   std::vector<vote_t> vote_pass(const vote_block_view& bs);
   std::string safety_file_image() const;

   const std::filesystem::path safety_file_path;
   std::atomic<bool> voted_since_start{false};
   mutable std::mutex mutex;
   std::shared_ptr<safety_file_ops> file_ops;
   std::map<jx::crypto::blslib::bls_public_key, finalizer> finalizers;
   fsi_map unconfigured_fsi;
   fsi_t default_safety_information;
   /// Set by the first save attempt: from then on the records in memory are the truth and
   /// the file is never read again.
   mutable bool safety_file_taken = false;
};

}  // namespace korvo::chain
