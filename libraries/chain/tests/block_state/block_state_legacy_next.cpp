// Legacy block states: the pending state a parent predicts (producer, confirmations,
// irreversibility, schedule promotion), the header a producer builds from it, the completion
// against a signed header, signing and the signee rule, and the legacy block state's own
// constructors and queries.

#include "support/exception_reading.hpp"
#include "support/finality_fixtures.hpp"

#include <korvo/chain/block_state_legacy.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/producer_schedule_change_extension.hpp>

#include <jx/crypto/private_key.hpp>

#include <gtest/gtest.h>

using namespace korvo::chain;
using jx::crypto::private_key;
using jx::crypto::signature;

namespace {

// Seeds double as account names in single_key_producer, so key("alice") is the key that the
// producer alice signs with.
private_key key(const std::string& seed) { return private_key::regenerate(jx::sha256::hash(seed)); }

// The defaults describe what the legacy schedule form can express: one key that meets the
// threshold by itself. Passing weight 2 with threshold 1 gives an authority that is just as easy
// to satisfy but has no legacy form.
producer_authority single_key_producer(const std::string& n, uint32_t threshold = 1, uint16_t weight = 1) {
   return producer_authority{name(n), block_signing_authority_v0{threshold, {{key(n).get_public_key(), weight}}}};
}

// Each key weighs 1, so the threshold is simply the number of different keys that must sign.
producer_authority multi_key_producer(const std::string& n, const std::vector<std::string>& seeds, uint32_t threshold) {
   block_signing_authority_v0 a{threshold, {}};
   for (const auto& s : seeds) a.keys.push_back({key(s).get_public_key(), 1});
   return producer_authority{name(n), a};
}

/// Recognizes the default form of builtin `c` and of everything it depends on.
jx::sha256 recognize(protocol_feature_set& pfs, builtin_protocol_feature_t c) {
   // Ends the recursion for a feature that is already in the set, so a dependency shared by
   // several features is added once.
   if (const auto known = pfs.get_builtin_digest(c)) return *known;
   // The callback recognizes a dependency and returns its digest while the dependent feature is
   // still being made. Dependencies are therefore in the set before add_feature receives the
   // feature that needs them.
   const auto f = protocol_feature_set::make_default_builtin_protocol_feature(
       c, [&](builtin_protocol_feature_t dependency) { return recognize(pfs, dependency); });
   return pfs.add_feature(f).feature_digest;
}

/// Made on first use: the feature table it reads is itself a namespace-scope object of the
/// library, which a static link may not have built yet when this file's objects are.
const jx::sha256& wtmsig_digest() {
   static const jx::sha256 digest = [] {
      protocol_feature_set pfs;
      return recognize(pfs, builtin_protocol_feature_t::wtmsig_block_signatures);
   }();
   return digest;
}

// Decides whether the node recognizes the feature at all. Whether it is active on the chain is a
// separate matter, set by the argument of parent(), and the tests combine the two freely.
protocol_feature_set features(bool knows_wtmsig) {
   protocol_feature_set pfs;
   if (knows_wtmsig) recognize(pfs, builtin_protocol_feature_t::wtmsig_block_signatures);
   return pfs;
}

/// A parent at block 10, slot 120, produced by "alice" of a one-producer schedule.
block_header_state_legacy parent(bool wtmsig_active = false) {
   block_header_state_legacy p;
   p.block_num = 10;
   p.dpos_proposed_irreversible_blocknum = 8;
   p.dpos_irreversible_blocknum = 7;
   p.active_schedule = producer_authority_schedule(1, {single_key_producer("alice")});
   // Alice having produced block 10 is what the double-confirm check reads. Tests that confirm
   // earlier blocks must clear this map first or expect a refusal.
   p.producer_to_last_produced.emplace(name("alice"), 10);
   // Together with the proposed value of 8 above, this makes the next block's dpos LIB 8, as alice
   // is the only producer. Tests that pick a schedule_lib_num choose it relative to that 8.
   p.producer_to_last_implied_irb.emplace(name("alice"), 8);
   p.valid_block_signing_authority = p.active_schedule.producers[0].authority;
   p.header.timestamp = block_timestamp_type(120);
   p.header.producer = name("alice");
   p.header.previous = finality_test::block_id(9, "p9");
   p.header.schedule_version = 1;
   // Taken after the header fields are filled in, because the id is computed from them and the
   // next header must name it as its previous block.
   p.id = p.header.calculate_id();
   auto set = std::make_shared<protocol_feature_activation_set>();
   if (wtmsig_active) set->protocol_features.insert(wtmsig_digest());
   p.activated_protocol_features = set;
   return p;
}

const validator_t accept_all = [](block_timestamp_type, const boost::container::flat_set<jx::sha256>&,
                                  const std::vector<jx::sha256>&) {};

// The order of the seeds is the order of the signatures, and the last one ends up as the producer
// signature. An empty list gives a signer that returns nothing.
std::function<std::vector<signature>(const jx::sha256&)> signer_of(std::vector<std::string> seeds) {
   return [seeds](const jx::sha256& d) {
      std::vector<signature> out;
      for (const auto& s : seeds) out.push_back(key(s).sign(d));
      return out;
   };
}

// The legacy pair hash, rebuilt here by hand so that the expected trees do not depend on the
// accumulator under test. Each side is marked as left or right before hashing, so H(l, r) and H(r,
// l) differ.
jx::sha256 H(const jx::sha256& l, const jx::sha256& r) {
   const auto cl = make_canonical_left(l);
   const auto cr = make_canonical_right(r);
   jx::sha256::encoder e;
   e.write(cl.data(), 32);
   e.write(cr.data(), 32);
   return e.result();
}

// ---- the block merkle accumulator ----

TEST(block_state_legacy, block_merkle_appends_pair_ids_as_the_legacy_root_does) {
   const auto A = jx::sha256::hash(std::string("A")), B = jx::sha256::hash(std::string("B")),
              C = jx::sha256::hash(std::string("C")), D = jx::sha256::hash(std::string("D"));
   // The active nodes hold what later appends need, with the root last. After three ids that is
   // the unpaired C, the finished pair H(A, B), and a root in which C is paired with itself. The
   // fourth id completes the tree, and at a power of two everything collapses into the root alone.
   incremental_merkle_tree_legacy t;
   t.append(A);
   EXPECT_EQ(t._active_nodes, std::vector<jx::sha256>{A});
   t.append(B);
   EXPECT_EQ(t._active_nodes, std::vector<jx::sha256>{H(A, B)});
   t.append(C);
   EXPECT_EQ(t._active_nodes, (std::vector<jx::sha256>{C, H(A, B), H(H(A, B), H(C, C))}));
   t.append(D);
   EXPECT_EQ(t._active_nodes, std::vector<jx::sha256>{H(H(A, B), H(C, D))});
   EXPECT_EQ(t._node_count, 4u);
   // The root after n ids is the legacy merkle root of those ids.
   incremental_merkle_tree_legacy u;
   deque_digests_t ids;
   // Counts 1 to 37 pass through the full trees of 1, 2, 4, 8, 16 and 32 leaves and the uneven
   // shapes between them, comparing the root after each append rather than just at the end.
   for (int i = 0; i < 37; ++i) {
      ids.push_back(jx::sha256::hash(std::to_string(i)));
      EXPECT_EQ(u.append(ids.back()), calculate_merkle_legacy(ids)) << i;
   }
   // A stored accumulator too short for its count is refused, not read past.
   incremental_merkle_tree_legacy bad;
   bad._node_count = 3;
   EXPECT_THROW(bad.append(A), block_validate_exception);
}

// ---- the pending state ----

TEST(block_state_legacy, next_takes_the_following_slot_and_refuses_the_past) {
   const auto p = parent();
   // A zero timestamp is not a past slot but a request for the one right after the parent: 120 + 1
   // = 121. A later slot such as 130 is taken as given, so slots may be skipped.
   EXPECT_EQ(p.next(block_timestamp_type(0), 0).timestamp, block_timestamp_type(121));
   EXPECT_EQ(p.next(block_timestamp_type(130), 0).timestamp, block_timestamp_type(130));
   // The parent's own slot is refused as well as an earlier one: the new slot must be strictly
   // greater than 120.
   for (uint32_t slot : {120u, 119u}) {
      try {
         p.next(block_timestamp_type(slot), 0);
         ADD_FAILURE() << slot;
      } catch (const block_validate_exception& e) {
         EXPECT_EQ(e.top_message(), "next block must be in the future");
      }
   }
}

// The next block is 11 and alice last produced 10. Confirming 1 block gives the bound 11 - 1 = 10,
// which 10 reaches, so it is refused. Confirming 11 gives the bound 0 and is refused too. For 12
// the unsigned subtraction wraps to a very large number, which 10 does not reach.
TEST(block_state_legacy, next_refuses_a_producer_confirming_what_it_produced) {
   const auto p = parent();  // alice produced block 10
   struct row {
      uint16_t confirmed;
      bool refused;
   };
   // 10 >= 11 - c  <=>  c >= 1; c beyond 11 wraps the bound and passes.
   for (const row& r : {row{0, false}, row{1, true}, row{11, true}, row{12, false}}) {
      SCOPED_TRACE(r.confirmed);
      try {
         p.next(block_timestamp_type(0), r.confirmed);
         EXPECT_FALSE(r.refused);
      } catch (const producer_double_confirm& e) {
         EXPECT_TRUE(r.refused);
         EXPECT_EQ(chain_test::formats(e).front(), "producer ${prod} double-confirming known range");
         EXPECT_EQ(chain_test::arg(e, 0, "prod"), "alice");
         EXPECT_EQ(chain_test::arg(e, 0, "num"), "11");
         EXPECT_EQ(chain_test::arg(e, 0, "last_produced"), "10");
      }
   }
}

TEST(block_state_legacy, confirmations_make_blocks_irreversible) {
   // Three producers need 3 confirmations each (2*3/3 + 1).
   auto p = parent();
   p.active_schedule = producer_authority_schedule(
       1, {single_key_producer("alice"), single_key_producer("bob"), single_key_producer("carol")});
   // Otherwise alice's entry for block 10 could trigger the double-confirm refusal before the
   // confirmation counting is reached.
   p.producer_to_last_produced.clear();
   p.producer_to_last_implied_irb.clear();
   p.confirm_count = {1, 2, 3};  // blocks 8, 9, 10
   p.dpos_proposed_irreversible_blocknum = 5;
   // Block 11 first enters with 3, giving {1, 2, 3, 3}. With confirmed = 1 the last two entries
   // drop by one: {1, 2, 2, 2}. With confirmed = 3 all four drop, block 8 reaches 0, the proposed
   // LIB becomes 8, and {1, 2, 2} remains for blocks 9 to 11. The value 60000 gives the same
   // result: the walk ends at block 8 and does not run past the front of the list.
   struct row {
      uint16_t confirmed;
      std::vector<uint8_t> after;
      uint32_t proposed_lib;
   };
   // Block 11 needs 3; confirming c blocks decrements the last c + 1 entries, and block 8
   // reaching 0 becomes the proposed LIB with its entry and everything before dropped.
   for (const row& r : {row{0, {1, 2, 3, 2}, 5}, row{1, {1, 2, 2, 2}, 5}, row{2, {1, 1, 2, 2}, 5},
                        row{3, {1, 2, 2}, 8}, row{60000, {1, 2, 2}, 8}}) {
      SCOPED_TRACE(r.confirmed);
      const auto n = p.next(block_timestamp_type(0), r.confirmed);
      EXPECT_EQ(n.block_num, 11u);
      EXPECT_EQ(n.confirm_count, r.after);
      EXPECT_EQ(n.dpos_proposed_irreversible_blocknum, r.proposed_lib);
   }
   // The list keeps at most 1024 entries, dropping the oldest.
   p.confirm_count.assign(1024, 5);
   // Block 11 makes 1025 entries and the oldest is dropped. With counts of 5 nothing reaches 0, so
   // the size limit alone does the shortening.
   EXPECT_EQ(p.next(block_timestamp_type(0), 0).confirm_count.size(), 1024u);
}

TEST(block_state_legacy, a_pending_schedule_is_promoted_once_irreversible) {
   auto p = parent();
   // The schedule waits for the dpos LIB to reach block 8, so the two rows sit on either side of
   // the limit: 7 leaves it pending and 8 promotes it.
   p.pending_schedule.schedule_lib_num = 8;
   p.pending_schedule.schedule = producer_authority_schedule(2, {single_key_producer("bob"), single_key_producer("carol")});
   p.pending_schedule.schedule_hash = jx::sha256::hash(std::string("sched"));
   // Bob already has history and carol has none. On promotion bob keeps his last produced block 5,
   // while carol starts from the new LIB, as the checks below show.
   p.producer_to_last_produced.emplace(name("bob"), 5);
   p.producer_to_last_implied_irb.emplace(name("bob"), 4);
   struct row {
      uint32_t implied;  ///< alice's implied LIB seen by the parent, hence the new dpos LIB
      bool promoted;
   };
   for (const row& r : {row{7, false}, row{8, true}}) {
      SCOPED_TRACE(r.implied);
      auto q = p;
      // Removes bob's entry along with alice's. That leaves alice as the single voice in the LIB
      // calculation, and it is also why bob is expected to start from the new LIB and not from 4.
      q.producer_to_last_implied_irb.clear();
      // The proposed number and alice's implied number are set to the same value, so the resulting
      // LIB is r.implied whichever of the two the calculation takes for her.
      q.dpos_proposed_irreversible_blocknum = r.implied;
      q.producer_to_last_implied_irb.emplace(name("alice"), r.implied);
      const auto n = q.next(block_timestamp_type(0), 0);
      EXPECT_EQ(n.pending_schedule_promoted, r.promoted);
      EXPECT_EQ(n.schedule_version, 1u);  // the header keeps the old active version
      if (r.promoted) {
         EXPECT_EQ(n.active_schedule.version, 2u);
         // alice produced the promoting block without being in the new schedule: she keeps an
         // entry in the produced map only.
         EXPECT_EQ(n.producer_to_last_produced.at(name("alice")), 11u);
         EXPECT_EQ(n.producer_to_last_produced.at(name("bob")), 5u);
         EXPECT_EQ(n.producer_to_last_produced.at(name("carol")), n.dpos_irreversible_blocknum);
         EXPECT_EQ(n.producer_to_last_implied_irb.count(name("alice")), 0u);
         EXPECT_EQ(n.producer_to_last_implied_irb.at(name("bob")), 0u + r.implied);  // not in q's map: new LIB
      } else {
         // Without promotion the maps keep their members, and alice's produced entry still
         // advances to the block being built, 11.
         EXPECT_EQ(n.active_schedule.version, 1u);
         EXPECT_EQ(n.producer_to_last_produced.at(name("alice")), 11u);
         EXPECT_EQ(n.producer_to_last_implied_irb.at(name("alice")), r.implied);
      }
   }
}

// ---- the header a producer builds ----

TEST(block_state_legacy, make_block_header_orders_extensions_and_picks_the_schedule_form) {
   const auto trx = jx::sha256::hash(std::string("t")), act = jx::sha256::hash(std::string("a"));
   const auto single = producer_authority_schedule(2, {single_key_producer("bob")});
   const auto multi = producer_authority_schedule(2, {multi_key_producer("bob", {"k1", "k2"}, 1)});
   // One key, but with weight 2 against threshold 1. The legacy form stores just a key per
   // producer and would lose the weight, so this schedule is refused like one with two keys.
   const auto heavy = producer_authority_schedule(2, {single_key_producer("bob", 1, 2)});
   auto policy = *finality_test::policy();
   struct row {
      const char* name;
      // Known means the feature set recognizes the digest; active means the parent's activated set
      // contains it. The extension form needs both: in the "unknown WTMsig" row the digest is
      // active but not recognized, and the schedule still goes into the legacy field.
      bool wtmsig_known, wtmsig_active;
      std::optional<producer_authority_schedule> schedule;
      std::optional<finalizer_policy> fin;
      std::vector<jx::sha256> activations;
      bool parent_claim;
      std::vector<uint16_t> ids;  ///< empty with refused
      bool legacy_field;
      bool refused;
   };
   // The "everything" row fixes the order of the extensions: feature activations (0), schedule
   // change (1), then finality (2). Header extensions must appear in ascending id order to be
   // extracted again. The refused rows leave ids empty because no header comes out of them.
   const std::vector<row> rows{
       {"nothing", true, true, {}, {}, {}, false, {}, false, false},
       {"everything", true, true, single, policy, {jx::sha256::hash(std::string("f"))}, true, {0, 1, 2}, false, false},
       {"legacy field before WTMsig", true, false, single, {}, {}, false, {}, true, false},
       {"unknown WTMsig", false, true, single, {}, {}, false, {}, true, false},
       {"two keys before WTMsig", true, false, multi, {}, {}, false, {}, false, true},
       {"weight above threshold before WTMsig", true, false, heavy, {}, {}, false, {}, false, true},
       {"two keys after WTMsig", true, true, multi, {}, {}, false, {1}, false, false},
       {"parent claim only", true, true, {}, {}, {}, true, {2}, false, false},
   };
   for (const row& r : rows) {
      SCOPED_TRACE(r.name);
      auto p = parent(r.wtmsig_active);
      if (r.parent_claim) {
         finality_extension claim;
         claim.qc_claim = {9, true};
         p.header.header_extensions.emplace_back(uint16_t(2), jx::raw::pack(claim));
         // The map of decoded extensions is stored beside the header, so it has to be rebuilt
         // after the header changes. Skipping this would leave the state without the claim that
         // the header carries.
         p.extracted_header_extensions = p.header.validate_and_extract_header_extensions();
      }
      const auto pending = p.next(block_timestamp_type(0), 0);
      // The genesis number comes from the block number in the parent's claim, here 9. A parent
      // with no finality extension gives no number.
      EXPECT_EQ(pending.tolvane_genesis_block_num(), r.parent_claim ? std::optional<uint32_t>(9) : std::nullopt);
      // A separate copy, because make_block_header consumes its argument. It is declared outside
      // the try block and checked to be empty after the call.
      auto activations = r.activations;
      try {
         const auto h = pending.make_block_header(trx, act, r.schedule, r.fin, std::move(activations), features(r.wtmsig_known));
         EXPECT_FALSE(r.refused);
         std::vector<uint16_t> ids;
         for (const auto& e : h.header_extensions) ids.push_back(e.first);
         EXPECT_EQ(ids, r.ids);
         EXPECT_EQ(bool(h.new_producers), r.legacy_field);
         EXPECT_EQ(h.transaction_mroot, trx);
         EXPECT_EQ(h.action_mroot, act);
         // The header names the schedule that is active now, version 1, even when it proposes
         // version 2 in the same block.
         EXPECT_EQ(h.schedule_version, 1u);
         EXPECT_EQ(h.confirmed, 0);
         EXPECT_TRUE(activations.empty());
         const auto exts = h.validate_and_extract_header_extensions();
         const auto f = exts.find(2);
         if (f != exts.end()) {
            const auto& fe = std::get<finality_extension>(f->second);
            // A block given a policy claims itself, not its parent's claim.
            const qc_claim_t expected = r.fin ? qc_claim_t{11, false} : qc_claim_t{9, true};
            EXPECT_EQ(fe.qc_claim, expected);
            EXPECT_EQ(bool(fe.new_finalizer_policy_diff), bool(r.fin));
            if (r.fin) {
               EXPECT_EQ(fe.new_finalizer_policy_diff->generation, policy.generation);
               // No earlier policy exists to compare with, so the diff inserts each finalizer of
               // the new one and its insert list is as long as the policy.
               EXPECT_EQ(fe.new_finalizer_policy_diff->finalizers_diff.insert_indexes.size(), policy.finalizers.size());
            }
         }
      } catch (const producer_schedule_exception& e) {
         EXPECT_TRUE(r.refused);
         EXPECT_EQ(e.top_message(), "multisig block signing present before enabled!");
      }
   }
}

// ---- completion against a signed header ----

/// A header for the next block of `p` as a producer would build it.
signed_block_header next_header(const block_header_state_legacy& p) {
   signed_block_header h;
   h.timestamp = p.header.timestamp.next();
   h.producer = name("alice");
   h.confirmed = 0;
   // The link must be the parent's id as stored in the state, which completion compares with this
   // field.
   h.previous = p.id;
   h.schedule_version = p.active_schedule.version;
   return h;
}

TEST(block_state_legacy, completion_checks_the_header_in_order) {
   const auto p = parent();
   struct row {
      const char* name;
      // Alters a header that would otherwise pass, so the reported refusal can be traced to that
      // one change.
      std::function<void(signed_block_header&)> damage;
      int64_t code;
      std::string message;
   };
   // The first row breaks both the timestamp and the previous id but expects the timestamp
   // message, which pins the order of those two checks. The exceptions differ in type between
   // rows, so the code is compared as well as the text.
   const std::vector<row> rows{
       {"timestamp and previous", [](signed_block_header& h) { h.timestamp = h.timestamp.next(); h.previous = {}; },
        block_validate_exception::code_value, "timestamp mismatch"},
       {"previous", [](signed_block_header& h) { h.previous = {}; }, unlinkable_block_exception::code_value,
        "previous mismatch ${p} != ${id}"},
       {"confirmed", [](signed_block_header& h) { h.confirmed = 1; }, block_validate_exception::code_value,
        "confirmed mismatch"},
       {"producer", [](signed_block_header& h) { h.producer = name("bob"); }, wrong_producer::code_value,
        "wrong producer specified"},
       {"schedule version", [](signed_block_header& h) { h.schedule_version = 2; },
        producer_schedule_exception::code_value, "schedule_version in signed block is corrupted"},
   };
   for (const row& r : rows) {
      SCOPED_TRACE(r.name);
      auto h = next_header(p);
      // Saved before the damage so that the pending state is built with the confirmation count 0.
      // Reading it afterwards would put the same changed number on both sides, and they would
      // agree.
      const uint16_t confirmed = h.confirmed;
      r.damage(h);
      try {
         // In the timestamp row the header has moved to slot 122, so the pending state is built
         // for slot 121 to make them differ. In the other rows both use the header's slot 121, and
         // the comparison goes on to the later fields.
         p.next(h.timestamp == p.header.timestamp.next().next() ? p.header.timestamp.next() : h.timestamp, confirmed)
             ._finish_next(h, features(true), accept_all);
         ADD_FAILURE();
      } catch (const jx::exception& e) {
         EXPECT_EQ(e.code(), r.code);
         EXPECT_EQ(chain_test::formats(e).front(), r.message);
      }
   }
}

TEST(block_state_legacy, completion_applies_schedule_changes_by_the_rules) {
   auto legacy_sched = [](uint32_t v) {
      legacy::producer_schedule_type s;
      s.version = v;
      s.producers.push_back({name("bob"), key("bob").get_public_key()});
      return s;
   };
   struct row {
      const char* name;
      bool wtmsig;
      bool use_extension;
      uint32_t version;
      bool parent_pending;
      std::string refusal;  ///< empty: accepted
   };
   // The active version is 1, so a new schedule must be version 2: neither 1 nor 3 is accepted. In
   // the pending row version 2 would be right, but an unconfirmed schedule blocks it. WTMsig
   // activation decides which carrier is allowed, the legacy field before it and the extension
   // after it, and each is refused on the wrong side.
   const std::vector<row> rows{
       {"legacy field, version + 1", false, false, 2, false, ""},
       {"legacy field, same version", false, false, 1, false, "wrong producer schedule version specified"},
       {"legacy field, version + 2", false, false, 3, false, "wrong producer schedule version specified"},
       {"legacy field while one is pending", false, false, 2, true,
        "cannot set new pending producers until last pending is confirmed"},
       {"legacy field after WTMsig", true, false, 2, false,
        "Block header contains legacy producer schedule outdated by activation of WTMsig Block Signatures"},
       {"extension before WTMsig", false, true, 2, false,
        "Block header producer_schedule_change_extension before activation of WTMsig Block Signatures"},
       {"extension after WTMsig", true, true, 2, false, ""},
   };
   for (const row& r : rows) {
      SCOPED_TRACE(r.name);
      auto p = parent(r.wtmsig);
      if (r.parent_pending) {
         p.pending_schedule.schedule = producer_authority_schedule(2, {single_key_producer("carol")});
         // The next block's LIB is 8, far below 100, so the schedule is still pending when the new
         // one arrives and is not promoted out of the way first.
         p.pending_schedule.schedule_lib_num = 100;  // not yet irreversible
      }
      auto h = next_header(p);
      const auto sched = legacy_sched(r.version);
      // Whichever way a schedule arrives, the pending state stores it in this converted form. Both
      // accepted rows are therefore compared with the same kind of object.
      const producer_authority_schedule authority_form(sched);
      if (r.use_extension)
         h.header_extensions.emplace_back(uint16_t(1), jx::raw::pack(producer_schedule_change_extension(authority_form)));
      else
         h.new_producers = sched;
      try {
         const auto s = p.next(h.timestamp, 0)._finish_next(h, features(true), accept_all);
         EXPECT_EQ(r.refusal, "");
         // The waiting starts at the block that carries the schedule, so promotion needs block 11
         // itself to become irreversible.
         EXPECT_EQ(s.pending_schedule.schedule_lib_num, 11u);
         EXPECT_EQ(s.pending_schedule.schedule, authority_form);
         // The hash covers the bytes in the form the header used. The same producers therefore
         // hash differently as a legacy schedule and as an extension, and converting before
         // hashing would give another value.
         jx::sha256::encoder enc;
         if (r.use_extension)
            jx::raw::pack(enc, producer_schedule_change_extension(authority_form));
         else
            jx::raw::pack(enc, sched);
         EXPECT_EQ(s.pending_schedule.schedule_hash, enc.result());
         EXPECT_EQ(s.id, h.calculate_id());
      } catch (const producer_schedule_exception& e) {
         EXPECT_EQ(e.top_message(), r.refusal);
      }
   }
}

TEST(block_state_legacy, completion_carries_or_empties_the_pending_schedule) {
   auto p = parent();
   p.pending_schedule.schedule = producer_authority_schedule(2, {single_key_producer("alice")});
   p.pending_schedule.schedule_hash = jx::sha256::hash(std::string("h"));
   // The next block's LIB is 8. A schedule waiting for 100 stays pending with its producers, while
   // one waiting for 7 is promoted.
   for (uint32_t lib_num : {100u, 7u}) {
      SCOPED_TRACE(lib_num);
      p.pending_schedule.schedule_lib_num = lib_num;
      const auto h = next_header(p);
      const auto s = p.next(h.timestamp, 0)._finish_next(h, features(true), accept_all);
      EXPECT_EQ(s.pending_schedule.schedule_lib_num, lib_num);
      // Number, hash and version survive in both cases. After promotion just the producer list is
      // emptied, so the pending entry still tells which version was proposed last.
      EXPECT_EQ(s.pending_schedule.schedule_hash, p.pending_schedule.schedule_hash);
      EXPECT_EQ(s.pending_schedule.schedule.version, 2u);
      // Promoted (LIB 7 reached): the producers now live in the active schedule.
      EXPECT_EQ(s.pending_schedule.schedule.producers.empty(), lib_num == 7);
      EXPECT_EQ(s.active_schedule.version, lib_num == 7 ? 2u : 1u);
   }
}

TEST(block_state_legacy, completion_activates_features_through_the_validator) {
   const auto p = parent();
   const auto f1 = jx::sha256::hash(std::string("f1"));
   int calls = 0;
   // Counts its calls and checks what it is given: the new block's slot, the set active in the
   // parent, and just the digests being added. The new feature must not be in the active set yet
   // when the validator runs.
   const validator_t counting = [&](block_timestamp_type t, const boost::container::flat_set<jx::sha256>& active,
                                    const std::vector<jx::sha256>& added) {
      ++calls;
      EXPECT_EQ(t, block_timestamp_type(121));
      EXPECT_EQ(active, p.activated_protocol_features->protocol_features);
      EXPECT_EQ(added, std::vector<jx::sha256>{f1});
   };
   auto h = next_header(p);
   auto s = p.next(h.timestamp, 0)._finish_next(h, features(true), counting);
   EXPECT_EQ(calls, 0);
   // This compares shared pointers, not contents: a block that activates nothing reuses the
   // parent's set and makes no copy.
   EXPECT_EQ(s.activated_protocol_features, p.activated_protocol_features);  // the same shared set

   h.header_extensions.emplace_back(uint16_t(0), jx::raw::pack(protocol_feature_activation{{f1}}));
   s = p.next(h.timestamp, 0)._finish_next(h, features(true), counting);
   EXPECT_EQ(calls, 1);
   EXPECT_EQ(s.activated_protocol_features->protocol_features.count(f1), 1u);

   // Activating a feature that is already active is refused.
   auto q = p;
   q.activated_protocol_features = s.activated_protocol_features;
   // The header is linked to q explicitly so that it passes the previous-id check and gets as far
   // as the extensions. With accept_all as the validator, the refusal must come from the duplicate
   // check itself.
   h.previous = q.id;
   try {
      q.next(h.timestamp, 0)._finish_next(h, features(true), accept_all);
      ADD_FAILURE();
   } catch (const invalid_block_header_extension& e) {
      EXPECT_EQ(e.top_message(), "duplication of protocol feature digests");
   }
}

// ---- signatures ----

TEST(block_state_legacy, production_signs_and_reception_checks_the_signatures) {
   struct row {
      const char* name;
      bool wtmsig;
      std::vector<std::string> signers;
      std::string refusal;
   };
   // The rows reuse one authority of three keys with threshold 1, so neither an unknown key nor
   // missing weight can be the reason. What varies is the number of signatures, whether WTMsig is
   // active, and whether a key repeats: "alice" twice is refused although one of her signatures
   // would meet the threshold.
   const std::vector<row> rows{
       {"one signature", false, {"alice"}, ""},
       {"three signatures with WTMsig", true, {"k1", "k2", "alice"}, ""},
       {"three signatures without WTMsig", false, {"k1", "k2", "alice"},
        "Block was signed with multiple signatures before WTMsig block signatures are enabled"},
       {"no signature", false, {}, "Signer returned no signatures"},
       {"same key twice", true, {"alice", "alice"}, "block signed by same key twice"},
   };
   for (const row& r : rows) {
      SCOPED_TRACE(r.name);
      auto p = parent(r.wtmsig);
      // alice may sign with any of three keys, threshold 1.
      p.active_schedule = producer_authority_schedule(1, {multi_key_producer("alice", {"alice", "k1", "k2"}, 1)});
      auto pending = p.next(block_timestamp_type(0), 0);
      // The header is built from the pending state before that state is moved into the constructor
      // below, so these two steps cannot be swapped.
      auto block = std::make_unique<signed_block>(pending.make_block_header({}, {}, {}, {}, {}, features(true)));
      try {
         block_state_legacy produced(std::move(pending), std::move(block), {}, std::nullopt, features(true), accept_all,
                                     signer_of(r.signers));
         EXPECT_EQ(r.refusal, "");
         EXPECT_EQ(produced.block->producer_signature, key(r.signers.back()).sign(produced.sig_digest()));
         EXPECT_EQ(produced.additional_signatures.size(), r.signers.size() - 1);
         // A single signature adds no extension, so extension 2 appears exactly when there are
         // signatures besides the producer's.
         EXPECT_EQ(produced.block->contains_extension(2), r.signers.size() > 1);
         // The stored bytes must match the block as it stands after signing. Bytes packed earlier
         // would lack the producer signature and extension 2.
         EXPECT_EQ(produced.block->packed_bytes, jx::raw::pack(*produced.block));
         EXPECT_TRUE(produced.pub_keys_known);
         EXPECT_FALSE(produced.validated);
         EXPECT_FALSE(produced.action_mroot_tolvane);

         // The block received by a peer: extension 2 feeds the additional signatures.
         block_state_legacy received(p, produced.block, features(true), accept_all, false);
         // Production and reception take different paths through the state, one from a moved
         // pending state and one from the parent and a finished block, and have to agree on the
         // id.
         EXPECT_EQ(received.id, produced.id);
         EXPECT_EQ(received.additional_signatures, produced.additional_signatures);
         EXPECT_FALSE(received.pub_keys_known);
      } catch (const jx::exception& e) {
         EXPECT_EQ(e.top_message(), r.refusal);
      }
   }
}

TEST(block_state_legacy, the_signee_rule_refuses_each_fault) {
   struct row {
      const char* name;
      std::vector<std::string> signers;
      uint32_t threshold;
      std::string refusal;
      std::vector<std::pair<const char*, std::string>> args;
   };
   // Four signatures against three keys fail on the count before the keys are looked at. With
   // outsider and alice, 1 of the 2 signing keys belongs to the authority. At threshold 2, alice
   // alone weighs 1 and is refused, while k1 and alice add up to 2 and pass.
   const std::vector<row> rows{
       {"more signatures than keys", {"k1", "k2", "k3", "alice"}, 1,
        "number of block signatures (${num_block_signatures}) exceeds number of keys in block signing authority "
        "(${num_keys})",
        {{"num_block_signatures", "4"}, {"num_keys", "3"}}},
       {"a key outside the authority", {"outsider", "alice"}, 1,
        "block signed by unexpected key: ${signing_keys}, expected: ${authority}. ${c} != ${s}", {{"c", "1"}, {"s", "2"}}},
       {"below the threshold", {"alice"}, 2, "block signatures do not satisfy the block signing authority", {}},
       {"at the threshold", {"k1", "alice"}, 2, "", {}},
   };
   for (const row& r : rows) {
      SCOPED_TRACE(r.name);
      auto p = parent(true);
      p.active_schedule = producer_authority_schedule(1, {multi_key_producer("alice", {"alice", "k1", "k2"}, r.threshold)});
      auto pending = p.next(block_timestamp_type(0), 0);
      auto h = pending.make_block_header({}, {}, {}, {}, {}, features(true));
      try {
         // finish_next consumes the pending state, so the header was made from it beforehand. This
         // overload signs the header and then applies the signee rule to the signer's own output.
         std::move(pending).finish_next(h, features(true), accept_all, signer_of(r.signers));
         EXPECT_EQ(r.refusal, "");
      } catch (const wrong_signing_key& e) {
         EXPECT_EQ(chain_test::formats(e).front(), r.refusal);
         for (const auto& [k, v] : r.args) EXPECT_EQ(chain_test::arg(e, 0, k), v) << k;
      }
   }
}

TEST(block_state_legacy, reception_refuses_extra_signatures_before_wtmsig_first) {
   auto p = parent(false);
   auto h = next_header(p);
   h.timestamp = h.timestamp.next();  // would also fail the timestamp comparison
   std::vector<signature> extra{key("k1").sign(jx::sha256())};
   try {
      // The last argument asks for the signature check to be skipped, yet the extra signature is
      // still refused. Whether several signatures are allowed depends on WTMsig activation and not
      // on that flag.
      p.next(h.timestamp, 0).finish_next(h, std::move(extra), features(true), accept_all, true);
      ADD_FAILURE();
   } catch (const producer_schedule_exception& e) {
      EXPECT_EQ(e.top_message(), "Block contains multiple signatures before WTMsig block signatures are enabled");
   }
   // With the check skipped, no key is recovered: a garbage signature passes.
   auto ok = next_header(p);
   // A default-constructed signature does not recover to alice's key, so it tells apart the path
   // that checks signatures from the one that skips them.
   ok.producer_signature = signature();
   EXPECT_NO_THROW(p.next(ok, {}, features(true), accept_all, true));
   EXPECT_THROW(p.next(ok, {}, features(true), accept_all, false), jx::exception);
}

TEST(block_state_legacy, reception_decodes_the_block_extensions_even_when_skipping_signatures) {
   const auto p = parent();
   auto pending = p.next(block_timestamp_type(0), 0);
   auto block = std::make_unique<signed_block>(pending.make_block_header({}, {}, {}, {}, {}, features(true)));
   block_state_legacy produced(std::move(pending), std::move(block), {}, std::nullopt, features(true), accept_all,
                               signer_of({"alice"}));
   // A copy, so that the produced block stays intact for the accepting call below.
   auto disordered = std::make_shared<signed_block>(*produced.block);
   // Ids 3 then 2 break the ascending order. The extensions are not part of the header, so the
   // block id and the header checks are unaffected, and the refusal has to come from the
   // extensions.
   disordered->block_extensions = {{3, {}}, {2, {}}};
   EXPECT_THROW(block_state_legacy(p, disordered, features(true), accept_all, true), jx::exception);
   EXPECT_NO_THROW(block_state_legacy(p, produced.block, features(true), accept_all, true));
}

// ---- the legacy block state's queries ----

TEST(block_state_legacy, the_switch_queries_follow_the_finality_claim) {
   struct row {
      std::optional<uint32_t> claim;
      uint32_t dpos_lib;
      uint32_t irreversible;
      bool critical;
   };
   // With a claim at block 100, a dpos LIB of 99 is reported unchanged and the block is not
   // critical. At 100 it becomes critical, and at 105 the reported number stays at 100: the result
   // is the smaller of the two. Without a claim there is no cap, and the block is not critical.
   for (const row& r : {row{std::nullopt, 99, 99, false}, row{100, 99, 99, false}, row{100, 100, 100, true},
                        row{100, 105, 100, true}}) {
      // A bare state suffices, since these queries need just the dpos LIB and the finality
      // extension filled in here.
      block_state_legacy s;
      s.dpos_irreversible_blocknum = r.dpos_lib;
      if (r.claim) {
         finality_extension f;
         f.qc_claim = {*r.claim, false};
         s.header.header_extensions.emplace_back(uint16_t(2), jx::raw::pack(f));
         s.extracted_header_extensions = s.header.validate_and_extract_header_extensions();
      }
      EXPECT_EQ(s.tolvane_genesis_block_num(), r.claim);
      EXPECT_EQ(s.irreversible_blocknum(), r.irreversible);
      EXPECT_EQ(s.is_tolvane_critical_block(), r.critical);
   }
}

TEST(block_state_legacy, produced_action_digests_give_the_newer_action_root) {
   // No digests and an empty list are different cases. Without a list there is no newer root at
   // all; an empty list still yields one, the value calculate_merkle gives for zero digests.
   for (const auto& digests : {std::optional<deque_digests_t>{}, std::optional<deque_digests_t>(deque_digests_t{}),
                               std::optional<deque_digests_t>(deque_digests_t{jx::sha256::hash(std::string("x")),
                                                                              jx::sha256::hash(std::string("y"))})}) {
      auto p = parent();
      auto pending = p.next(block_timestamp_type(0), 0);
      auto block = std::make_unique<signed_block>(pending.make_block_header({}, {}, {}, {}, {}, features(true)));
      block_state_legacy s(std::move(pending), std::move(block), {}, digests, features(true), accept_all,
                           signer_of({"alice"}));
      EXPECT_EQ(bool(s.action_mroot_tolvane), bool(digests));
      if (digests) {
         // The newer merkle function is used here, not the legacy one that the block merkle
         // accumulator is compared with.
         EXPECT_EQ(*s.action_mroot_tolvane, calculate_merkle(*digests));
      }
   }
}

TEST(block_state_legacy, transaction_metadata_moves_in_and_out) {
   block_state_legacy s;
   // Three null pointers are enough, because the test counts entries and does not look inside
   // them.
   std::deque<transaction_metadata_ptr> metas(3);
   s.set_trxs_metas(std::move(metas), true);
   EXPECT_TRUE(s.is_pub_keys_recovered());
   EXPECT_EQ(s.extract_trxs_metas().size(), 3u);
   // Extraction also resets the recovered flag, so a state whose metadata has been taken out no
   // longer claims to have the keys. A second extraction gives an empty list, not the same entries
   // again.
   EXPECT_FALSE(s.is_pub_keys_recovered());
   EXPECT_TRUE(s.extract_trxs_metas().empty());
}

}  // namespace
