/*
 * Holds this node's finalizer keys with their safety records, votes with them, and keeps the
 * records in a file. set_keys loads the file and pairs records with keys; vote_pass and
 * maybe_update_fsi then change records under the mutex and save them. Votes leave vote_pass only
 * after their records have been written, so a restart cannot forget a vote that was handed out.
 * Each save replaces the whole file, and for that reason records of keys not configured here are
 * carried along.
 */
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/finalizer/my_finalizers.hpp>
#include <korvo/chain/vote_logger.hpp>

#include <jx/io/cfile.hpp>
#include <jx/io/durable_file.hpp>
#include <jx/io/raw.hpp>
#include <jx/io/regular_input.hpp>

#include <boost/crc.hpp>

#include "log_caught.hpp"

#include <system_error>

namespace korvo::chain {

namespace {

using crc_stream_t = jx::datastream_crc<jx::cfile_datastream, boost::crc_32_type>;

std::string text_of(const std::filesystem::path& p) { return p.generic_string(); }

/// Reads `count` records and adds each under its key; a key seen before keeps its first
/// record.
template <bool v0>
void load_records(crc_stream_t& ds, my_finalizers_t::fsi_map& res) {
   uint64_t count = 0;
   jx::raw::unpack(ds, count);
   for (uint64_t i = 0; i < count; ++i) {
      jx::crypto::blslib::bls_public_key key;
      finalizer_safety_information fsi;
      jx::raw::unpack(ds, key);
      for (block_ref* r : {&fsi.last_vote, &fsi.lock}) {
         // This field order is the file layout; write_record has to produce the same one through
         // pack_v0.
         jx::raw::unpack(ds, r->block_id);
         jx::raw::unpack(ds, r->timestamp);
         jx::raw::unpack(ds, r->finality_digest);
      }
      if constexpr (v0) {
         bool switched = false;
         jx::raw::unpack(ds, switched);
         // The older layout tells just that a switch happened, not when. The last vote's time is
         // no earlier than the switch time decide_vote would have stored, so the finalizer may
         // vote weakly for longer but not strongly too soon.
         fsi.branch_switch_time = switched ? fsi.last_vote.timestamp : block_timestamp_type();
      } else {
         jx::raw::unpack(ds, fsi.branch_switch_time);
      }
      // Since the first record wins, the order in which safety_file_image writes the two maps
      // would matter if a key were in both.
      res.emplace(key, fsi);
   }
}

/// Appends packed values to a string.
struct image_writer {
   std::string& out;
   bool write(const char* d, size_t n) {
      out.append(d, n);
      return true;
   }
   bool put(char c) {
      out.push_back(c);
      return true;
   }
};

// Writes the layout that load_records<false> reads, with the switch time itself rather than a
// flag.
void write_record(image_writer& w, const jx::crypto::blslib::bls_public_key& key, const finalizer_safety_information& fsi) {
   jx::raw::pack(w, key);
   pack_v0(w, fsi.last_vote);
   pack_v0(w, fsi.lock);
   jx::raw::pack(w, fsi.branch_switch_time);
}

}  // namespace

// Does not look at the path: an empty one makes loading throw and saving return false.
my_finalizers_t::my_finalizers_t(std::filesystem::path path, std::shared_ptr<safety_file_ops> ops)
    : safety_file_path(std::move(path)), file_ops(std::move(ops)) {}

// ---- keys and default record -----------------------------------------------------------------

void my_finalizers_t::set_keys(const std::map<std::string, std::string>& keys) {
   // A node without finalizer keys neither needs nor touches the safety file.
   if (keys.empty()) return;
   fsi_map loaded = load_finalizer_safety_info();
   for (const auto& [pub_text, priv_text] : keys) {
      const jx::crypto::blslib::bls_public_key pub(pub_text);
      jx::crypto::blslib::bls_private_key priv(priv_text);
      const auto it = loaded.find(pub);
      // A key without a stored record starts from the default. With A, B, C in the file and A, D
      // configured, A gets its record, D the default, and B and C go to unconfigured_fsi.
      finalizers.emplace(pub, finalizer{std::move(priv), it != loaded.end() ? it->second : default_safety_information});
   }
   // Taking the configured keys out keeps each key in one map. Otherwise a save would write such a
   // key twice, with the stale record first, and the next load would keep the stale one.
   for (const auto& [pub, f] : finalizers) loaded.erase(pub);
   unconfigured_fsi = std::move(loaded);
}

// Records with a history are left alone, as overwriting them would drop their lock and last vote.
// The value is also kept for keys that set_keys adds later.
void my_finalizers_t::set_default_safety_information(const fsi_t& fsi) {
   std::lock_guard g(mutex);
   for (auto& [pub, f] : finalizers)
      if (f.fsi.has_no_history()) f.fsi = fsi;
   default_safety_information = fsi;
}

// Null for a key that is not configured. The pointer leads to the live record, so later votes show
// through it.
const my_finalizers_t::fsi_t* my_finalizers_t::get_fsi(const jx::crypto::blslib::bls_public_key& key) const {
   const auto it = finalizers.find(key);
   return it == finalizers.end() ? nullptr : &it->second.fsi;
}

// ---- voting ----------------------------------------------------------------------------------

namespace {
finalizer_authority_ptr find_authority(const finalizer_policy_ptr& policy, const jx::crypto::blslib::bls_public_key& key) {
   if (!policy) return {};
   // The result points at one entry but shares ownership of the whole policy, so it stays valid
   // after the caller lets the policy go.
   for (const auto& a : policy->finalizers)
      if (a.public_key == key) return finalizer_authority_ptr(policy, &a);
   return {};
}

// The position found is also the finalizer's bit index in the QC part for that policy.
std::optional<size_t> index_in(const finalizer_policy_ptr& policy, const jx::crypto::blslib::bls_public_key& key) {
   if (!policy) return std::nullopt;
   for (size_t i = 0; i < policy->finalizers.size(); ++i)
      if (policy->finalizers[i].public_key == key) return i;
   return std::nullopt;
}

bool strong_bit(const qc_sig_t& part, size_t i) {
   // A part without strong votes holds no strong vote of anyone.
   return part.strong_votes && i < part.strong_votes->size() && part.strong_votes->test(i);
}
}  // namespace

std::vector<my_finalizers_t::vote_t> my_finalizers_t::vote_pass(const vote_block_view& bs) {
   std::vector<vote_t> votes;
   votes.reserve(finalizers.size());
   // Held through the save, so no other vote can change the records between deciding and writing
   // them.
   std::unique_lock g(mutex);
   const finalizer_policy_ptr& pending = bs.pending_finalizer_policy();
   const bool has_pending = pending && !pending->finalizers.empty();
   for (auto& [pub, f] : finalizers) {
      finalizer_authority_ptr active_auth = find_authority(bs.active_finalizer_policy(), pub);
      finalizer_authority_ptr pending_auth = has_pending ? find_authority(pending, pub) : nullptr;
      // A key in neither policy is passed over before maybe_vote, which would otherwise move its
      // record. A key in both gets one vote carrying both authorities.
      if (!active_auth && !pending_auth) continue;
      if (vote_message_ptr vote = f.maybe_vote(pub, bs, bs.strong_digest()))
         votes.emplace_back(std::move(vote), std::move(active_auth), std::move(pending_auth));
   }
   if (votes.empty()) return votes;
   // Set even if the save fails, because the records in memory have moved; from here on
   // maybe_update_fsi returns at once.
   voted_since_start = true;
   // The records in memory keep the new votes either way; a failed save only holds the votes
   // back, and the next successful save writes the records.
   if (!save_finalizer_safety_info()) votes.clear();
   return votes;
}

void my_finalizers_t::maybe_update_fsi(const vote_block_view& bs, const qc_t& received_qc) {
   if (finalizers.empty() || voted_since_start) return;
   const finalizer_policy_ptr& pending = bs.pending_finalizer_policy();
   // The loop below dereferences the pending signature whenever a key is found in the pending
   // policy, so its presence is settled first.
   if (pending && !received_qc.pending_policy_sig)
      JX_THROW_EXCEPTION(invalid_qc_claim, "qc ${bn} expected to have a pending policy signature",
                         ("bn", received_qc.block_num));
   std::lock_guard g(mutex);
   bool updated = false;
   for (auto& [pub, f] : finalizers) {
      if (auto i = index_in(bs.active_finalizer_policy(), pub); i && strong_bit(received_qc.active_policy_sig, *i)) {
         // The call stands before the "||" so that it runs for each finalizer even after one was
         // updated. The continue keeps a key in both policies from being handled twice; a key
         // without a strong bit in the active part still gets its chance in the pending one.
         updated = f.maybe_update_fsi(bs) || updated;
         continue;
      }
      if (auto j = index_in(pending, pub); j && strong_bit(*received_qc.pending_policy_sig, *j))
         updated = f.maybe_update_fsi(bs) || updated;
   }
   // No vote waits on this save, so the result is not looked at; a failure is logged by the save,
   // and the next successful one writes these records.
   if (updated) save_finalizer_safety_info();
}

// ---- the safety file -------------------------------------------------------------------------

my_finalizers_t::fsi_map my_finalizers_t::load_finalizer_safety_info() {
   fsi_map res;
   if (safety_file_path.empty())
      JX_THROW_EXCEPTION(finalizer_safety_exception,
                         "path for storing finalizer safety persistence file not specified", );
   // After the first save attempt the records in memory lead, and the file may lag behind them.
   if (safety_file_taken)
      JX_THROW_EXCEPTION(finalizer_safety_exception,
                         "Trying to read an already open finalizer safety persistence file: ${p}",
                         ("p", text_of(safety_file_path)));

   // Just a file that is plainly not there counts as first use and gives an empty map. Any other
   // trouble must not, or keys with a history would start again from the default record.
   if (std::filesystem::status(safety_file_path).type() == std::filesystem::file_type::not_found) {
      const auto dir = safety_file_path.parent_path();
      if (!dir.empty() && std::filesystem::status(dir).type() == std::filesystem::file_type::not_found)
         std::filesystem::create_directories(dir);
      JX_ILOG_L(vote_logger,
                "finalizer safety persistence file ${p} does not exist (which is expected on the first use of a BLS "
                "finalizer key)",
                ("p", text_of(safety_file_path)));
      return res;
   }

   jx::cfile file;
   try {
      // Judged by the descriptor it is read and rewritten through: anything at the path but a
      // regular file is refused by name, and a pipe is never waited on.
      auto opened = jx::regular_input::open_for_update(safety_file_path);
      if (const auto& why = opened.refusal())
         JX_THROW_EXCEPTION(finalizer_safety_exception, "cannot use finalizer safety persistence file ${p}: ${why}",
                            ("p", text_of(safety_file_path))("why", *why));
      file.set_path(safety_file_path);
      file.adopt(opened.release(), "rb+");
   }
   JX_RETHROW_EXCEPTIONS(error, "unable to open finalizer safety persistence file ${p}", ("p", text_of(safety_file_path)))

   try {
      jx::cfile_datastream inner(file);
      crc_stream_t ds(inner);
      file.seek(0);
      uint64_t magic = 0;
      jx::raw::unpack(ds, magic);
      if (magic != finalizer_safety_information::magic)
         JX_THROW_EXCEPTION(finalizer_safety_exception, "bad magic number in finalizer safety persistence file: ${p}",
                            ("p", text_of(safety_file_path)));
      uint64_t version = 0;
      jx::raw::unpack(ds, version);
      // Versions above the current one are refused. Of the rest, every version but 1 falls to the
      // older reader below, so raising the current version needs a branch of its own.
      if (version > current_safety_file_version)
         JX_THROW_EXCEPTION(finalizer_safety_exception,
                            "Incorrect version number in finalizer safety persistence file: ${p}",
                            ("p", text_of(safety_file_path)));
      if (version == 1) {
         load_records<false>(ds, res);
         // Taken before the stored value is read, because that read passes through the same stream
         // and would change the checksum. Records already in res are lost with the exception on a
         // mismatch.
         const uint32_t computed = ds.crc().checksum();
         uint32_t stored = 0;
         jx::raw::unpack(ds, stored);
         if (computed != stored)
            JX_THROW_EXCEPTION(finalizer_safety_exception,
                               "bad checksum reading finalizer safety persistence file: ${p}",
                               ("p", text_of(safety_file_path)));
      } else {
         load_records<true>(ds, res);
      }
   }
   JX_RETHROW_EXCEPTIONS(error, "corrupted finalizer safety persistence file ${p}", ("p", text_of(safety_file_path)))

   file.close();
   return res;
}

std::string my_finalizers_t::safety_file_image() const {
   std::string image;
   // Magic, version and count take 8 bytes each and the checksum 4, which makes 28; two records
   // reserve 28 + 474 = 502. It is a reservation, so a wrong size costs time, not correctness.
   image.reserve(28 + 237 * (unconfigured_fsi.size() + finalizers.size()));
   image_writer w{image};
   jx::raw::pack(w, finalizer_safety_information::magic);
   jx::raw::pack(w, current_safety_file_version);
   jx::raw::pack(w, uint64_t(unconfigured_fsi.size() + finalizers.size()));
   for (const auto& [pub, fsi] : unconfigured_fsi) write_record(w, pub, fsi);
   for (const auto& [pub, f] : finalizers) write_record(w, pub, f.fsi);
   boost::crc_32_type crc;
   // Covers all the bytes so far, and the checksum is appended after them, as the loader expects.
   crc.process_bytes(image.data(), image.size());
   jx::raw::pack(w, uint32_t(crc.checksum()));
   return image;
}

// Reports failure by returning false after logging it, and lets no exception out, so vote_pass can
// simply hold its votes back.
bool my_finalizers_t::save_finalizer_safety_info() const {
   try {
      if (safety_file_path.empty())
         JX_THROW_EXCEPTION(finalizer_safety_exception,
                            "path for storing finalizer safety information file not specified", );
      // Done on the first save alone. A failed clean-up is logged and does not stop the save.
      if (!safety_file_taken) {
         // New files that a killed node left beside the file; the file itself is complete.
         try {
            jx::remove_abandoned_temporaries(safety_file_path);
         } catch (...) {
            detail::log_caught_exception();
         }
      }
      // Set before the write, so even a failed attempt bars a later load.
      safety_file_taken = true;
      replace_file_durably(*file_ops, safety_file_path, safety_file_image());
      return true;
   } catch (...) {
      detail::log_caught_exception();
   }
   return false;
}

}  // namespace korvo::chain
