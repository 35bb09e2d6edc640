/*
 * Builds one consistent set of finality records around block 12, and loads the expected bytes,
 * digests and failure segments to hold them against. Small builders for digests, ids, keys and
 * bitsets feed the policy, core and QC builders, and fill_block_state and fill_block_state_legacy
 * assemble those into whole states. The values depend on each other: the header's parent and claim
 * match the last reference and last link in core(), and vote bitsets match the size of their
 * policies. golden() is the entry to the loaded side: it finds the script, runs it through
 * run_command and parses its lines once per process.
 */
#pragma once
// Test fixtures of the finality and block-state records, mirroring the values of the
// independent writer golden/finality_records.py, and the loader of that writer's output.

#include "support/command_output.hpp"

#include <korvo/chain/aggregating_qc.hpp>
#include <korvo/chain/block_state.hpp>
#include <korvo/chain/block_state_legacy.hpp>
#include <korvo/chain/finality_core.hpp>
#include <korvo/chain/finality_extension.hpp>
#include <korvo/chain/finalizer_policy.hpp>
#include <korvo/chain/proposer_policy.hpp>
#include <korvo/chain/valid_t.hpp>

#include <bls12-381/bls12-381.hpp>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace finality_test {

using namespace korvo::chain;

inline jx::sha256 digest_of(const std::string& tag) { return jx::sha256::hash(tag); }

// Writes the block number big-endian over the first four bytes of the tag's digest, so the number
// can be read back from the id: 300 gives 00 00 01 2c. The other 28 bytes still come from the tag,
// which keeps two blocks of the same number apart.
inline block_id_type block_id(uint32_t num, const std::string& tag) {
   block_id_type id = digest_of(tag);
   auto* d = reinterpret_cast<unsigned char*>(id.data());
   d[0] = static_cast<unsigned char>(num >> 24);
   d[1] = static_cast<unsigned char>(num >> 16);
   d[2] = static_cast<unsigned char>(num >> 8);
   d[3] = static_cast<unsigned char>(num);
   return id;
}

// The G1 generator, converted out of Montgomery form into 96 affine little-endian bytes, the form
// the key constructor takes here.
inline jx::crypto::blslib::bls_public_key g1_key() {
   const auto bytes = bls12_381::g1::one().toAffineBytesLE(bls12_381::from_mont::yes);
   return jx::crypto::blslib::bls_public_key(std::span<const uint8_t, 96>(bytes));
}
inline jx::crypto::blslib::bls_public_key zero_key() {
   const std::array<uint8_t, 96> zero{};
   return jx::crypto::blslib::bls_public_key(std::span<const uint8_t, 96>(zero));
}
inline jx::crypto::blslib::bls_aggregate_signature g2_sig() {
   return jx::crypto::blslib::bls_aggregate_signature(bls12_381::g2::one());
}

// The first list element becomes bit 0, so bits({1, 0, 1}) has size 3 with bits 0 and 2 set.
// Trailing zeros matter, because they set the size.
inline vote_bitset_t bits(std::initializer_list<int> v) {
   vote_bitset_t b(v.size());
   size_t i = 0;
   for (int x : v) b[i++] = x != 0;
   return b;
}

inline finalizer_authority auth_a() { return {"alpha", 1, g1_key()}; }
// A weight of 2^40 + 3 does not fit 32 bits, so a narrowed weight field or sum shows up.
inline finalizer_authority auth_b() { return {"", (uint64_t(1) << 40) + 3, zero_key()}; }
// Each call allocates a new object, so two states, or two members of one state, never share a
// policy pointer even though the contents are equal.
inline finalizer_policy_ptr policy() {
   return std::make_shared<finalizer_policy>(finalizer_policy{7, 2, {auth_a(), auth_b()}});
}
inline finalizer_policy_ptr policy2() { return std::make_shared<finalizer_policy>(finalizer_policy{8, 1, {auth_b()}}); }

inline producer_authority producer(uint64_t n, uint32_t threshold) {
   return producer_authority{name(n), block_signing_authority_v0{threshold, {}}};
}
inline proposer_policy_ptr proposer() {
   return std::make_shared<proposer_policy>(
       proposer_policy{block_timestamp_type(1234), producer_authority_schedule(3, {producer(0x5530EA0000000000ull, 1)})});
}

// The core of block 12. Its links read source, target, strong, and its references run without a
// gap from block 8, the first link's target, to block 11, the parent. Block 10 carries the largest
// 32-bit values to exercise the full field width.
inline finality_core core() {
   finality_core c;
   c.links = {{10, 8, true}, {11, 10, false}, {12, 11, true}};
   c.refs = {{block_id(8, "b8"), block_timestamp_type(100), digest_of("f8"), 1, 0},
             {block_id(9, "b9"), block_timestamp_type(101), digest_of("f9"), 1, 2},
             {block_id(10, "b10"), block_timestamp_type(0xFFFFFFFFu), digest_of("f10"), 0xFFFFFFFFu, 7},
             {block_id(11, "b11"), block_timestamp_type(103), digest_of("f11"), 2, 3}};
   return c;
}

inline qc_sig_t qc_sig_strong() { return qc_sig_t{bits({1, 0, 1}), std::nullopt, g2_sig()}; }
// Ten bits make each bitset longer than a byte. Bit 8 is set in one set and bit 0 in the other, so
// no finalizer votes twice.
inline qc_sig_t qc_sig_weak() {
   return qc_sig_t{bits({0, 0, 0, 0, 0, 0, 0, 0, 1, 0}), bits({1, 0, 0, 0, 0, 0, 0, 0, 0, 0}), {}};
}
inline qc_t qc() { return qc_t{300, qc_sig_strong(), qc_sig_weak()}; }

inline aggregating_qc_sig_t::votes_t votes(vote_bitset_t b, jx::crypto::blslib::bls_aggregate_signature sig) {
   aggregating_qc_sig_t::votes_t v;
   v.bitset = std::move(b);
   v.sig = sig;
   // Comes last so that it runs on the filled bitset and signature, not on empty ones.
   v.reflector_init();
   return v;
}

inline aggregating_qc_sig_t agg_sig() {
   aggregating_qc_sig_t a;
   a.received_qc_sig = qc_sig_t{bits({1, 1}), std::nullopt, g2_sig()};
   a.quorum = 2;
   // Total weight less the quorum: policy() weighs 1 + 2^40 + 3, and taking off 2 leaves 2^40 + 2.
   // Change this together with the weights or threshold.
   a.max_weak_sum_before_weak_final = (uint64_t(1) << 40) + 2;
   a.aggregating_state = aggregating_qc_sig_t::state_t::weak_achieved;
   // Matches strong_votes below: only bit 0 is set, and auth_a, the first finalizer, has weight 1.
   a.strong_sum = 1;
   a.weak_votes = votes(bits({0, 0}), {});
   a.strong_votes = votes(bits({1, 0}), g2_sig());
   return a;
}

// Belongs to policy2(), hence one-bit vote sets. The weak limit follows the same sum as in
// agg_sig(): 2^40 + 3 less a quorum of 1.
inline aggregating_qc_sig_t agg_sig_pending() {
   aggregating_qc_sig_t a;
   a.quorum = 1;
   a.max_weak_sum_before_weak_final = (uint64_t(1) << 40) + 2;
   a.weak_votes = votes(bits({0}), {});
   a.strong_votes = votes(bits({1}), {});
   return a;
}

inline aggregating_qc_t agg_qc() {
   aggregating_qc_t a;
   a.active_finalizer_policy = policy();
   a.pending_finalizer_policy = policy2();
   a.active_policy_sig = agg_sig();
   a.pending_policy_sig.emplace(agg_sig_pending());
   return a;
}

inline valid_t valid() {
   valid_t v;
   // Binary 101: two bits set, matching the two trees below.
   v.validation_tree.mask = 5;
   v.validation_tree.trees = {digest_of("t0"), digest_of("t1")};
   v.validation_mroots = {digest_of("m0"), digest_of("m1"), digest_of("m2")};
   return v;
}

inline finality_extension fin_ext() {
   finality_extension e;
   e.qc_claim = {11, true};
   // The indexes 0 and 0xFFFF are the two ends of the 16-bit range.
   e.new_finalizer_policy_diff = finalizer_policy_diff{9, 3, {{0, 0xFFFF}, {{1, auth_a()}}}};
   e.new_proposer_policy_diff = proposer_policy_diff{4, block_timestamp_type(1), {{}, {{0, producer(42, 2)}}}};
   return e;
}

inline block_header header() {
   block_header h;
   h.timestamp = block_timestamp_type(104);
   h.producer = name(0x5530EA0000000000ull);
   h.confirmed = 0;
   h.previous = block_id(11, "b11");
   h.transaction_mroot = digest_of("trx");
   h.action_mroot = digest_of("act");
   h.schedule_version = 0x80000000u;
   finality_extension claim_only;
   claim_only.qc_claim = {11, true};
   // Extension id 2 holds the packed finality extension. Its strong claim on block 11 repeats the
   // last link of core(), so the two must change together.
   h.header_extensions.emplace_back(uint16_t(2), jx::raw::pack(claim_only));
   return h;
}

/// Fills `s` (a fresh state) with the fixture block state.
inline void fill_block_state(block_state& s) {
   s.block_id = block_id(12, "b12");
   s.header = header();
   auto features = std::make_shared<protocol_feature_activation_set>();
   features->protocol_features.insert(digest_of("feature"));
   s.activated_protocol_features = features;
   s.core = core();
   s.active_finalizer_policy = policy();
   s.active_proposer_policy = proposer();
   s.latest_pending_proposer_policy = proposer();
   s.proposed_finalizer_policies = {{11, policy2()}, {12, policy()}};
   s.pending_finalizer_policy = finalizer_policy_entry{10, policy()};
   s.finalizer_policy_generation = 8;
   s.last_pending_finalizer_policy_digest = digest_of("pd");
   s.last_pending_finalizer_policy_start_timestamp = block_timestamp_type(99);
   s.strong_digest = digest_of("strong");
   // Derived from the strong digest, which must therefore be set first.
   s.weak_digest = create_weak_digest(s.strong_digest);
   s.aggregating_qc = agg_qc();
   s.valid = valid();
   s.validated = true;
   // Reads the extensions of the header assigned above; run earlier, it would extract from an
   // empty header.
   s.extracted_header_extensions = s.header.validate_and_extract_header_extensions();
}

// Expects a fresh state: confirm_count is appended to and the producer maps are filled with
// emplace, so a second call would lengthen the first and leave existing map entries as they were.
inline void fill_block_state_legacy(block_state_legacy& s) {
   s.block_num = 12;
   s.dpos_proposed_irreversible_blocknum = 10;
   s.dpos_irreversible_blocknum = 9;
   s.active_schedule = producer_authority_schedule(2, {producer(42, 1)});
   s.blockroot_merkle._active_nodes = {digest_of("n0")};
   s.blockroot_merkle._node_count = 1;
   s.producer_to_last_produced.emplace(name(42), 12);
   s.producer_to_last_implied_irb.emplace(name(42), 10);
   s.valid_block_signing_authority = block_signing_authority_v0{1, {}};
   // 300 entries pass through every byte value and wrap: entry 256 is 0 and the last, entry 299,
   // is 43.
   for (int i = 0; i < 300; ++i) s.confirm_count.push_back(static_cast<uint8_t>(i % 256));
   s.id = block_id(12, "legacy");
   // Assigns only the block_header part, leaving what the derived header type adds untouched. The
   // next two lines then replace the finality-specific values that header() put in.
   static_cast<block_header&>(s.header) = header();
   s.header.header_extensions.clear();
   s.header.schedule_version = 2;
   s.pending_schedule = {11, digest_of("sched"), producer_authority_schedule(3, {})};
   s.validated = false;
   s.action_mroot_tolvane = digest_of("tolvane");
}

// ---- the independent writer's output ----

struct segment {
   size_t start = 0;
   size_t length = 0;
   std::vector<std::string> chain;
};

// Gathered from the writer's lines that share a name: R gives the bytes, S the digest, and each L
// line adds one segment.
struct golden_record {
   std::vector<char> bytes;
   std::string sha256;
   std::vector<segment> segments;
};

// Takes digits of either case, since OR with 0x20 lowers a letter: "1F" gives 1 * 16 + 15 = 31. An
// unpaired last digit is dropped, and other characters are not rejected.
inline std::vector<char> from_hex(const std::string& hex) {
   std::vector<char> out;
   auto val = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
   for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(val(hex[i]) * 16 + val(hex[i + 1])));
   return out;
}

/// The writer in the golden/ folder of the tests' root, which is this file's folder or the one
/// above it (fixtures shared by several subsystems' tests sit one level down). A build may
/// name this file relative to its build root, which is one of the parents of the test's
/// binary directory.
inline std::filesystem::path writer_script() {
   const auto here   = std::filesystem::path(__FILE__).parent_path();
   const auto script = std::filesystem::path("golden") / "finality_records.py";
   const std::filesystem::path candidates[] = {here / script, here.parent_path() / script};
   for (const auto& rel : candidates) {
      // Passing an error code makes exists() report an unreadable path as false instead of
      // throwing.
      std::error_code ec;
      if (rel.is_absolute()) {
         if (std::filesystem::exists(rel, ec)) return rel;
         continue;
      }
      for (std::filesystem::path dir = BRIVON_TEST_BINARY_DIR; !dir.empty(); dir = dir.parent_path()) {
         if (std::filesystem::exists(dir / rel, ec)) return dir / rel;
         // The parent of a filesystem root is the root itself, so without this check the walk
         // would never end.
         if (dir == dir.parent_path()) break;
      }
   }
   // Reached when nothing was found; python3 then fails on this path and load_golden() returns an
   // empty map.
   return candidates[0];
}

/// Runs the writer; empty when python3 cannot run it.
inline std::map<std::string, golden_record> load_golden() {
   std::map<std::string, golden_record> out;
   const auto script = writer_script();
   const auto r = brivon_test::run_command("python3 '" + script.string() + "' 2>/dev/null");
   if (r.status != 0) return {};
   const std::string& text = r.output;
   std::istringstream lines(text);
   std::string line;
   while (std::getline(lines, line)) {
      std::istringstream ls(line);
      std::string kind, name_;
      ls >> kind >> name_;
      // Creates the record at its first line and finds it again later, so the lines of one name
      // may come in any order.
      auto& rec = out[name_];
      if (kind == "R") {
         std::string hex;
         ls >> hex;
         rec.bytes = from_hex(hex);
      } else if (kind == "S") {
         ls >> rec.sha256;
      } else if (kind == "L") {
         segment s;
         ls >> s.start >> s.length;
         std::string rest;
         // Takes the rest of the line whole because chain entries may contain spaces, which >>
         // would split at. The separating space is still in front and is removed next.
         std::getline(ls, rest);
         if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
         size_t pos = 0;
         // "a;b" gives two entries. The <= lets a trailing semicolon yield a final empty entry,
         // while an empty rest yields no entries at all.
         while (pos <= rest.size() && !rest.empty()) {
            const size_t next = rest.find(';', pos);
            s.chain.push_back(rest.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
            if (next == std::string::npos) break;
            pos = next + 1;
         }
         rec.segments.push_back(std::move(s));
      }
   }
   return out;
}

// The static makes the writer run on the first call only, and the reference stays valid until the
// process exits. A failed run is kept too, as an empty map.
inline const std::map<std::string, golden_record>& golden() {
   static const auto g = load_golden();
   return g;
}

}  // namespace finality_test
