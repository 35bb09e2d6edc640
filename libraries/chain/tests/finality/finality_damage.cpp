// Damaged stored finality records: each is refused on every reading stream kind with the
// chosen exception, before anything indexes or allocates by the damaged value.

#include "support/finality_fixtures.hpp"
#include "support/stream_kinds.hpp"

#include <korvo/chain/exceptions.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace finality_test;
using stream_test::kind;

namespace {

// Takes valid finality records from the fixtures, damages one thing in each, and checks what
// happens. For most stored records the damaged object or byte string is read through the four
// stream kinds, and the failure's code, first message and outermost context are compared. Some odd
// but readable aggregations must instead load unchanged and keep answering queries. The later
// tests skip the streams and call lookups, schedules, merkle accumulators and writers directly on
// objects whose parts disagree.
const std::vector<kind> read_kinds{kind::memory, kind::istream, kind::cfile_datastream, kind::cfile_stream};

// Gives the unexpanded format text, so a placeholder such as ${id} is compared literally and the
// expected message needs no real block id. An empty log gives an empty string, which matches no
// expected message.
std::string first_format(const jx::exception& e) { return e.get_log().empty() ? "" : e.get_log().front().get_format(); }

/// Reads `bytes` as T through every kind; each must fail with exception code `code` whose
/// first message starts with `message`, and whose last context names `outer_type`.
template <typename T>
void expect_refused(const std::vector<char>& bytes, int64_t code, const std::string& message,
                    const std::string& outer_type) {
   for (kind k : read_kinds) {
      SCOPED_TRACE(stream_test::kind_name(k));
      // A new object for each stream kind, because a refused read may leave its target half
      // filled.
      auto target = std::make_unique<T>();
      const auto o = stream_test::read_as(k, bytes, *target);
      // Must be an ASSERT, since the lines below dereference o.error. It leaves only this helper,
      // so the caller goes on with its next case.
      ASSERT_TRUE(o.error) << "accepted, or escaped as: " << o.std_error;
      EXPECT_EQ(o.error->code(), code) << o.error->to_detail_string();
      EXPECT_EQ(first_format(*o.error).rfind(message, 0), 0u) << first_format(*o.error);
      const auto& log = o.error->get_log();
      // Contexts are appended as the failure travels outwards, so the last entry names the record
      // the read started with.
      EXPECT_EQ(log.back().get_data()["type"].as_string(), outer_type);
   }
}

// Expected where a check inside the unpacking code fails, such as a flag byte, an element count or
// a signature length. Failed checks between the parts of a record carry the code_value of their
// own exception type instead.
constexpr int64_t assert_code = 10;

// One damage and the refusal it must cause. The damage is applied to a fresh aggregation before
// packing, so the bytes are well formed and only the comparison of the parts with each other can
// refuse them.
struct agg_case {
   const char* what;
   std::function<void(aggregating_qc_t&)> damage;
   int64_t code;
   const char* message;
};

}  // namespace

TEST(finality_damage, stored_vote_aggregation_must_fit_its_policies) {
   // The active policy has two finalizers, so 1 and 3 bits are the nearest wrong sizes on either
   // side. Without an active policy there is no size to compare with, which is why that case
   // expects a different exception.
   const std::vector<agg_case> cases{
       {"active strong votes one bit short", [](aggregating_qc_t& a) { a.active_policy_sig.strong_votes.bitset.resize(1); },
        invalid_qc::code_value, "vote bitset size is not the same"},
       {"active weak votes one bit long", [](aggregating_qc_t& a) { a.active_policy_sig.weak_votes.bitset.resize(3); },
        invalid_qc::code_value, "vote bitset size is not the same"},
       {"pending votes for a bigger policy",
        [](aggregating_qc_t& a) { a.pending_policy_sig->strong_votes.bitset.resize(5000); }, invalid_qc::code_value,
        "vote bitset size is not the same"},
       {"received QC bitset of another size",
        [](aggregating_qc_t& a) { a.active_policy_sig.received_qc_sig->strong_votes->resize(7); },
        invalid_qc::code_value, "vote bitset size is not the same"},
       {"no active policy", [](aggregating_qc_t& a) { a.active_finalizer_policy.reset(); },
        block_validate_exception::code_value, "stored vote aggregation has no active finalizer policy"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      aggregating_qc_t a = agg_qc();
      c.damage(a);
      expect_refused<aggregating_qc_t>(jx::raw::pack(a), c.code, c.message, "korvo::chain::aggregating_qc_t");
   }
}

// What a stored aggregation may hold although no vote would produce it: a state outside the
// five names and a pending policy without its votes (or the reverse). Each is read as stored,
// and the aggregation stays usable.
TEST(finality_damage, odd_states_and_pending_mismatches_read_as_stored) {
   using state_t = aggregating_qc_sig_t::state_t;
   struct state_case {
      int32_t active;
      int32_t pending;
      const char* active_text;
   };
   // An unnamed state prints as its number, while 4 has the name strong. The pending signature
   // gets a different value from the active one, so mixing up the two would show.
   for (const auto& c : {state_case{-1, 7, "-1"}, state_case{7, -1, "7"}, state_case{4, 2, "strong"}}) {
      SCOPED_TRACE(c.active_text);
      aggregating_qc_t stored = agg_qc();
      stored.active_policy_sig.aggregating_state = state_t(c.active);
      stored.pending_policy_sig->aggregating_state = state_t(c.pending);
      // Packing the object after each read must give these bytes again, so an unnamed state may
      // not be replaced by a named one on the way in or out.
      const auto bytes = jx::raw::pack(stored);
      for (kind k : read_kinds) {
         SCOPED_TRACE(stream_test::kind_name(k));
         aggregating_qc_t a;
         const auto o = stream_test::read_as(k, bytes, a);
         ASSERT_TRUE(o.ok()) << (o.error ? o.error->to_detail_string() : o.std_error);
         EXPECT_EQ(static_cast<int32_t>(a.active_policy_sig.aggregating_state), c.active);
         EXPECT_EQ(static_cast<int32_t>(a.pending_policy_sig->aggregating_state), c.pending);
         jx::variant text;
         jx::to_variant(a.active_policy_sig.aggregating_state, text);
         EXPECT_EQ(text.as_string(), c.active_text);
         EXPECT_TRUE(a.active_policy_sig.has_voted(0)) << "flags rebuilt";
         EXPECT_EQ(jx::raw::pack(a), bytes);
      }
   }
   // Outside the five states no quorum is met and no QC is built from the votes.
   aggregating_qc_t odd = agg_qc();
   // With the stored QC gone, an empty result from get_best_qc speaks for the votes alone.
   odd.active_policy_sig.received_qc_sig.reset();
   // 7 is greater than strong (4), so an ordered comparison alone would take it for a quorum; -1
   // covers the other end.
   for (int32_t s : {-1, 7}) {
      odd.active_policy_sig.aggregating_state = state_t(s);
      EXPECT_FALSE(odd.active_policy_sig.is_quorum_met());
      EXPECT_FALSE(odd.active_policy_sig.get_best_qc());
   }

   // A pending policy without pending votes: read as stored; asking who voted meets the
   // missing votes and says so.
   {
      aggregating_qc_t stored = agg_qc();
      stored.pending_policy_sig.reset();
      const auto bytes = jx::raw::pack(stored);
      for (kind k : read_kinds) {
         SCOPED_TRACE(stream_test::kind_name(k));
         aggregating_qc_t a;
         ASSERT_TRUE(stream_test::read_as(k, bytes, a).ok());
         ASSERT_TRUE(a.pending_finalizer_policy);
         EXPECT_FALSE(a.pending_policy_sig);
         EXPECT_TRUE(a.active_policy_sig.has_voted(0));
         // The key belongs to an active finalizer whose vote was just confirmed, yet the query
         // still throws: once a pending policy is present, the pending votes are part of the
         // answer.
         try {
            a.has_voted(a.active_finalizer_policy->finalizers.at(0).public_key);
            ADD_FAILURE() << "no failure";
         } catch (const invalid_qc& e) {
            EXPECT_EQ(first_format(e), "qc does not contain pending policy signature for pending finalizer policy");
         }
      }
   }
   // Pending votes without a pending policy: read as stored, answered from the active policy.
   {
      aggregating_qc_t stored = agg_qc();
      // Without the policy the pending votes have no finalizers to refer to. They must survive the
      // round trip byte for byte, but has_voted ignores them and reports finalizer 0 as voted and
      // finalizer 1 as not.
      stored.pending_finalizer_policy.reset();
      const auto bytes = jx::raw::pack(stored);
      for (kind k : read_kinds) {
         SCOPED_TRACE(stream_test::kind_name(k));
         aggregating_qc_t a;
         ASSERT_TRUE(stream_test::read_as(k, bytes, a).ok());
         EXPECT_FALSE(a.pending_finalizer_policy);
         ASSERT_TRUE(a.pending_policy_sig);
         EXPECT_EQ(a.has_voted(a.active_finalizer_policy->finalizers.at(0).public_key), vote_presence_t::voted);
         EXPECT_EQ(a.has_voted(a.active_finalizer_policy->finalizers.at(1).public_key), vote_presence_t::not_voted);
         EXPECT_EQ(jx::raw::pack(a), bytes);
      }
   }
}

// The processed flags and the mutex are not part of the packed bytes, so reading has to create
// them. The flags follow the bitsets: two entries for two finalizers, with index 2 answered as not
// voted instead of being used as an index.
TEST(finality_damage, read_aggregation_rebuilds_flags_from_checked_bitsets) {
   const auto bytes = jx::raw::pack(agg_qc());
   for (kind k : read_kinds) {
      aggregating_qc_t a;
      ASSERT_TRUE(stream_test::read_as(k, bytes, a).ok());
      EXPECT_TRUE(a.active_policy_sig.has_voted(0));
      EXPECT_FALSE(a.active_policy_sig.has_voted(1));
      EXPECT_FALSE(a.active_policy_sig.has_voted(2)) << "past the policy";
      EXPECT_TRUE(a.pending_policy_sig->has_voted(0));
      EXPECT_EQ(a.active_policy_sig.strong_votes.processed.size(), 2u);
      ASSERT_TRUE(a.active_policy_sig.aggregation_mutex);
      // A successful try_lock shows that the mutex made by the read is usable and free. The unlock
      // after it matters because destroying a locked mutex is undefined behaviour.
      EXPECT_TRUE(a.active_policy_sig.aggregation_mutex->try_lock());
      a.active_policy_sig.aggregation_mutex->unlock();
   }
}

TEST(finality_damage, stored_block_state_needs_its_never_null_policies) {
   // The proposed entry damaged is the second one, so a check that stopped at the first would miss
   // it. In the pending case the optional stays set and only the pointer inside it is null.
   const std::vector<std::pair<const char*, std::function<void(block_state&)>>> cases{
       {"active finalizer policy", [](block_state& s) { s.active_finalizer_policy.reset(); }},
       {"active proposer policy", [](block_state& s) { s.active_proposer_policy.reset(); }},
       {"policy of a proposed entry", [](block_state& s) { s.proposed_finalizer_policies[1].second.reset(); }},
       {"policy of the pending entry", [](block_state& s) { s.pending_finalizer_policy->second.reset(); }},
   };
   for (const auto& [what, damage] : cases) {
      SCOPED_TRACE(what);
      block_state s;
      fill_block_state(s);
      damage(s);
      expect_refused<block_state>(jx::raw::pack(s), block_validate_exception::code_value, "stored block state ${id} has no",
                                  "korvo::chain::block_state");
   }
}

TEST(finality_damage, bad_presence_and_flag_bytes) {
   block_state s;
   fill_block_state(s);
   const auto good = jx::raw::pack(s);
   // The offset of the block's presence byte: everything of the header state, then it.
   const size_t header_state_size = [&] {
      // This stream kind only counts bytes. Visiting the members of block_header_state alone, on
      // the full state, leaves the count at the offset where the block_state's own members begin.
      jx::datastream<size_t> ds;
      jx::reflector<block_header_state>::visit(jx::raw::detail::pack_member_visitor<jx::datastream<size_t>, block_header_state>{ds, s});
      return ds.tellp();
   }();
   // Both values have bits above the lowest: 2 & ~1 is 2, and 0xFF & ~1 is 0xFE. Treating any
   // nonzero byte as true would accept them.
   for (char bad : {char(2), char(0xFF)}) {
      auto bytes = good;
      bytes[header_state_size] = bad;  // presence byte of `block`
      expect_refused<block_state>(bytes, assert_code, "(b & ~1) == 0: ", "korvo::chain::block_state");
      // Start again from the good bytes. With the presence byte still damaged the read would stop
      // there and never reach the last byte.
      bytes = good;
      bytes.back() = bad;  // `validated`
      expect_refused<block_state>(bytes, assert_code, "(b & ~1) == 0: ", "korvo::chain::block_state");
   }
   // qc_link strength byte and qc_claim strength byte.
   expect_refused<qc_link>(stream_test::bytes({1, 0, 0, 0, 1, 0, 0, 0, 2}), assert_code, "(b & ~1) == 0: ",
                           "korvo::chain::qc_link");
   // The first four bytes are block number 1 in little-endian order, and the fifth is the strength
   // flag.
   expect_refused<qc_claim_t>(stream_test::bytes({1, 0, 0, 0, 0xFF}), assert_code, "(b & ~1) == 0: ",
                              "korvo::chain::qc_claim_t");
}

TEST(finality_damage, counts_above_the_limits_fail_before_anything_is_read) {
   // links count 1,048,577 (81 80 40); a bit count of 8,388,609 (81 80 80 04).
   expect_refused<finality_core>(stream_test::bytes({0x81, 0x80, 0x40}), assert_code,
                                 "size.value <= MAX_NUM_ARRAY_ELEMENTS: ", "korvo::chain::finality_core");
   // Bits are packed eight to a block, so 8,388,609 bits need 1,048,577 blocks, one above the
   // limit of 1,048,576. One bit fewer would just fit.
   expect_refused<aggregating_qc_sig_t::votes_t>(stream_test::bytes({0x81, 0x80, 0x80, 0x04}), assert_code,
                                                 "num_blocks <= MAX_NUM_ARRAY_ELEMENTS: ",
                                                 "korvo::chain::aggregating_qc_sig_t::votes_t");
   // A count at the limit with no elements behind it ends as a short read, not as an
   // allocation of a million elements.
   for (kind k : read_kinds) {
      finality_core c;
      // 80 80 40 decodes to 64 << 14 = 1,048,576, which passes the count check, so the failure
      // comes from reading the first link.
      const auto o = stream_test::read_as(k, stream_test::bytes({0x80, 0x80, 0x40}), c);
      ASSERT_TRUE(o.error);
      EXPECT_LT(c.links.capacity(), 1024u * 1024u);
   }
}

TEST(finality_damage, signature_lengths_and_points) {
   qc_sig_t q = qc_sig_strong();
   auto bytes = jx::raw::pack(q);
   // sig length follows the 3 bytes of strong_votes and the absent weak votes.
   ASSERT_EQ(static_cast<uint8_t>(bytes[4]), 0xC0);
   // The length is a variable-length integer in two bytes, C0 01, which is 64 + 128 = 192. BF 01
   // gives 63 + 128 = 191, so only the value changes and the bytes after it stay in place.
   bytes[4] = char(0xBF);  // 191
   expect_refused<qc_sig_t>(bytes, assert_code, "size.value == sizeof(affine_non_montgomery_le): ",
                            "korvo::chain::qc_sig_t");
   // Packing again restores the right length, so the read gets as far as the point. Bytes 4 and 5
   // hold the length, which makes byte 6 the first of the point.
   bytes = jx::raw::pack(q);
   bytes[6] ^= 1;  // the point is no longer on the curve
   expect_refused<qc_sig_t>(bytes, assert_code, "g2: Invalid bls_signature", "korvo::chain::qc_sig_t");
}

TEST(finality_damage, core_lookups_refuse_numbers_outside_the_kept_range) {
   const finality_core c = core();
   EXPECT_EQ(c.get_block_reference(8).block_num(), 8u);
   EXPECT_EQ(c.get_block_reference(11).block_num(), 11u);
   // References cover 8 to 11. 7 and 12 are the nearest misses, 12 being the current block, which
   // holds no reference to itself; 0 and 0xFFFFFFFF would expose an offset computed without a
   // range check.
   for (uint32_t n : {0u, 7u, 12u, 13u, 0xFFFFFFFFu}) {
      SCOPED_TRACE(n);
      EXPECT_THROW((void)c.get_block_reference(n), invalid_qc);
   }
   // Links start at 10 although references start at 8, so block 9 has a reference but no link.
   EXPECT_EQ(c.get_qc_link_from(10).target_block_num, 8u);
   EXPECT_EQ(c.get_qc_link_from(12).target_block_num, 11u);
   EXPECT_THROW((void)c.get_qc_link_from(9), invalid_qc);
   EXPECT_THROW((void)c.get_qc_link_from(13), invalid_qc);

   // A stored core whose references do not cover its claimed range.
   finality_core short_refs = core();
   // The last link still claims block 11, but its reference is gone. Both the direct lookup and
   // the timestamp lookup that goes through the claim have to notice.
   short_refs.refs.pop_back();
   EXPECT_THROW((void)short_refs.get_block_reference(11), invalid_qc);
   EXPECT_THROW((void)short_refs.latest_qc_block_timestamp(), invalid_qc);

   // A stored core without links.
   const finality_core empty;
   // Without links there is no current block and no range to test a number against, so these calls
   // report a broken core and not an invalid QC.
   EXPECT_THROW((void)empty.current_block_num(), block_validate_exception);
   EXPECT_THROW((void)empty.latest_qc_claim(), block_validate_exception);
   EXPECT_THROW((void)empty.get_block_reference(0), block_validate_exception);
   // Unlike the lookups above, extends answers false for a block whose reference is missing and
   // does not throw.
   EXPECT_FALSE(short_refs.extends(block_id(11, "b11")));
}

TEST(finality_damage, empty_producer_schedules_are_refused_not_divided_by) {
   block_state s;
   fill_block_state(s);
   // The pointer is set but the schedule behind it has no producers, so a null check alone does
   // not catch this state.
   s.active_proposer_policy = std::make_shared<proposer_policy>();
   EXPECT_THROW((void)s.get_scheduled_producer(block_timestamp_type(5)), producer_schedule_exception);
   EXPECT_THROW((void)s.get_producer_for_block_at(block_timestamp_type(105)), producer_schedule_exception);

   block_state_legacy l;
   fill_block_state_legacy(l);
   l.active_schedule.producers.clear();
   EXPECT_THROW((void)l.get_scheduled_producer(block_timestamp_type(5)), producer_schedule_exception);
}

TEST(finality_damage, merkle_accumulators_with_inconsistent_shapes) {
   incremental_merkle_tree t;
   // Mask 3 has two bits set and so calls for two trees, while only one is stored. Both reading
   // the root and appending have to compare the two before indexing.
   t.mask = 3;
   t.trees = {digest_of("only one")};
   EXPECT_THROW((void)t.get_root(), block_validate_exception);
   EXPECT_THROW(t.append(digest_of("x")), block_validate_exception);
   // Here mask and trees agree, 64 bits and 64 trees, but one more leaf would carry through every
   // bit and need a 65th.
   t.mask = UINT64_MAX;
   t.trees.assign(64, digest_of("full"));
   EXPECT_THROW(t.append(digest_of("x")), block_validate_exception);

   block_state_legacy l;
   fill_block_state_legacy(l);
   // Only the active nodes are dropped, so the accumulator can no longer supply the root that the
   // signature digest needs.
   l.blockroot_merkle._active_nodes.clear();
   EXPECT_THROW((void)l.sig_digest(), block_validate_exception);
}

TEST(finality_damage, a_failed_ostream_write_is_an_error) {
   std::ostringstream os;
   // A standard stream in this state drops writes silently unless its exception mask is set, so
   // the exception has to come from the packing code checking the stream.
   os.setstate(std::ios::badbit);
   EXPECT_THROW(jx::raw::pack(os, core()), std::ios_base::failure);
   EXPECT_THROW(jx::raw::pack(os, policy()), std::ios_base::failure);
}
