// The finality rules a received block must follow given its parent: which kind of block may
// follow which kind of parent, the QC claims a block may make and the QC that must justify a
// new claim; each refusal with its exact class and text. Blocks are built by hand: the checks
// look at nothing else.

#include "controller/controller_fixture.hpp"
#include "support/exception_reading.hpp"
#include "support/log_capture.hpp"
#include "support/tolvane_chain_fixture.hpp"

#include <korvo/chain/block_header_extensions.hpp>
#include <korvo/chain/exceptions.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

using namespace korvo::chain;

namespace {

using controller_test::controller_fixture;
using tolvane_test::id_with_num;

// The exact schedule version that marks a header as proper. Other values do not, as the tests show
// with 0 and 5.
constexpr uint32_t proper = block_header::proper_tolvane_schedule_version;

// Puts the votes under strong_votes, which makes the QC read as strong. No signature is filled in,
// so it suits checks that compare just the block number and the strength.
qc_t strong_qc(uint32_t n) {
   qc_t qc;
   qc.block_num = n;
   qc.active_policy_sig.strong_votes = vote_bitset_t(1);
   return qc;
}
// The counterpart with the votes under weak_votes, used where strength must match or clash with
// the header's claim.
qc_t weak_qc(uint32_t n) {
   qc_t qc;
   qc.block_num = n;
   qc.active_policy_sig.weak_votes = vote_bitset_t(1);
   return qc;
}

// Leaves both policy diffs unset. Tests that need one add it afterwards, through genesis_ext or by
// direct assignment.
finality_extension claim_ext(uint32_t n, bool strong) {
   finality_extension f;
   f.qc_claim = {n, strong};
   return f;
}

/// A received block numbered `num`: the given schedule version, finality extension and QC.
signed_block_ptr make_block(uint32_t num, uint32_t schedule_version, const std::optional<finality_extension>& f,
                            const std::optional<qc_t>& qc = std::nullopt, const digest_type& action_mroot = {}) {
   auto b = std::make_shared<signed_block>();
   // The block's number is not stored: it is derived from the previous id. make_block(21, ...)
   // embeds 20 here and the checks report block 21, so num must be at least 1.
   b->previous = id_with_num(num - 1, "parent");
   // The current time makes the block count as recent, which matters to the test of the
   // received-block log line. That test overwrites the timestamp when it needs an old block.
   b->timestamp = block_timestamp_type(jx::time_point::now());
   b->schedule_version = schedule_version;
   b->action_mroot = action_mroot;
   // With no extension given the header carries none, which is how a block with schedule version 0
   // becomes a legacy one instead of a transition one.
   if (f) b->header_extensions.emplace_back(finality_extension::extension_id(), jx::raw::pack(*f));
   if (qc)
      b->block_extensions.emplace_back(quorum_certificate_extension::extension_id(),
                                       jx::raw::pack(quorum_certificate_extension{*qc}));
   return b;
}

/// A tolvane parent numbered `num` claiming `claim` (no finality extension when empty).
block_state_ptr tolvane_parent(uint32_t num, std::optional<qc_claim_t> claim) {
   // The extensions go into the header first, then they are extracted, and the id is calculated
   // last. Another order would leave the cached extensions or the id out of step with the header.
   auto p = std::make_shared<block_state>();
   p->header.previous = id_with_num(num - 1, "grandparent");
   p->header.schedule_version = proper;
   if (claim) {
      finality_extension f;
      f.qc_claim = *claim;
      p->header.header_extensions.emplace_back(finality_extension::extension_id(), jx::raw::pack(f));
   }
   // The parent's claim is available to the checks through this extracted copy, so adding to
   // header_extensions alone would not be enough.
   p->extracted_header_extensions = p->header.validate_and_extract_header_extensions();
   p->block_id = p->header.calculate_id();
   return p;
}

/// A legacy parent numbered `num`, proper or not, with or without a finality claim.
block_state_legacy legacy_parent(uint32_t num, uint32_t schedule_version, std::optional<qc_claim_t> claim) {
   block_state_legacy p;
   // The number is held here as well as implied by the previous id set next, so both are derived
   // from num to keep them in agreement.
   p.block_num = num;
   p.header.previous = id_with_num(num - 1, "grandparent");
   // Passing the proper version gives a parent of legacy type with a proper header, which the
   // transition test uses to provoke a refusal.
   p.header.schedule_version = schedule_version;
   if (claim) {
      finality_extension f;
      f.qc_claim = *claim;
      p.header.header_extensions.emplace_back(finality_extension::extension_id(), jx::raw::pack(f));
   }
   // As in tolvane_parent, extraction must follow the last change to the header extensions. The
   // presence of a finality extension in this copy separates a transition parent from a legacy
   // one.
   p.extracted_header_extensions = p.header.validate_and_extract_header_extensions();
   p.id = p.header.calculate_id();
   return p;
}

// The expected result of one check. A default-constructed value, written {} in the tables, means
// that the block is accepted.
struct outcome {
   int64_t code = 0;  ///< 0: accepted
   std::string format;
};
// Numeric codes let one table mix exception classes, and comparing them demands the exact class
// where a catch clause would also take a derived one.
const int64_t validate = block_validate_exception::code_value;
const int64_t bad_claim = invalid_qc_claim::code_value;

// Runs one check and compares its result with the expectation in both directions: an unexpected
// pass and an unexpected refusal both fail. Exceptions that do not derive from jx::exception are
// not caught and fail the test by escaping.
void expect_outcome(const std::function<void()>& f, const outcome& want) {
   try {
      f();
      // Reached only when f returned normally, so the expected code has to be 0 here.
      EXPECT_EQ(want.code, 0) << "accepted, expected: " << want.format;
   } catch (const jx::exception& e) {
      EXPECT_EQ(e.code(), want.code) << e.to_detail_string();
      // Must be fatal, because the next line takes the first entry. It returns from this helper,
      // and the calling test goes on to its next row.
      ASSERT_FALSE(e.get_log().empty());
      // Looks at the first log entry's template only, so context added further along does not
      // affect the comparison.
      EXPECT_EQ(chain_test::formats(e).front(), want.format);
   }
}

// Calls make() on construction, so each test can use impl() as soon as it has declared its
// fixture.
struct invariants : controller_fixture {
   invariants() { make(); }
};

// ---- the kind of block against the kind of parent ----

TEST(block_invariant_checks, the_block_kind_must_fit_the_parent_kind) {
   invariants t;
   auto& c = t.impl();
   const auto legacy = legacy_parent(20, 0, std::nullopt);
   // The parent's type selects the overload of verify_basic_block_invariants: this one is passed
   // as a block_state, the one above as a block_state_legacy.
   const auto tolvane = tolvane_parent(20, qc_claim_t{15, false});
   expect_outcome([&] { c.verify_basic_block_invariants({}, make_block(21, proper, claim_ext(15, false)), legacy); },
                  {validate,
                   "create_block_state_i cannot be called on block #${b} which is a Proper Tolvane block unless the "
                   "prev block state provided is of type block_state_legacy"});
   // Version 5 with a finality extension is refused just like version 0 without one. After a
   // tolvane parent the schedule version decides, and carrying a finality claim does not make a
   // block proper.
   for (const auto& b : {make_block(21, 0, std::nullopt), make_block(21, 5, claim_ext(15, false))})
      expect_outcome([&] { (void)c.verify_basic_block_invariants({}, b, *tolvane); },
                     {validate,
                      "create_block_state_i cannot be called on block #${b} which is not a Proper Tolvane block unless "
                      "the prev block state provided is of type block_state"});
   // A legacy parent routes by the finality extension: a transition block after a legacy block
   // is the genesis of the switch and needs its policy, a legacy one passes.
   expect_outcome([&] { c.verify_basic_block_invariants({}, make_block(21, 0, std::nullopt), legacy); }, {});
   // Block 21 claims itself weakly, as a genesis block must, and its parent has no finality
   // extension. That gets it past the claim check, so the absent policy is what stops it.
   expect_outcome([&] { c.verify_basic_block_invariants({}, make_block(21, 0, claim_ext(21, false)), legacy); },
                  {validate,
                   "Tolvane Genesis block #${b} finality block header extension misses new_finalizer_policy_diff"});
   // A tolvane parent routes to the proper checks.
   expect_outcome([&] { (void)c.verify_basic_block_invariants({}, make_block(21, proper, claim_ext(14, false)), *tolvane); },
                  {bad_claim, "Block #${b} claims a block_num (${n1}) less than the previous block's (${n2})"});
}

// ---- legacy blocks ----

TEST(block_invariant_checks, legacy_blocks) {
   invariants t;
   auto& c = t.impl();
   struct row {
      const char* name;
      signed_block_ptr block;
      block_state_legacy parent;
      outcome want;
   };
   // The first row is the accepted baseline. The next two change one thing in the block, the last
   // one changes the parent: its finality claim makes it a transition block, after which a legacy
   // block may not follow.
   const row rows[] = {
       {"after a legacy block", make_block(8, 0, std::nullopt), legacy_parent(7, 0, std::nullopt), {}},
       {"with a QC", make_block(8, 0, std::nullopt, strong_qc(7)), legacy_parent(7, 0, std::nullopt),
        {validate, "Legacy block #${b} includes a QC block extension"}},
       {"with the proper schedule version", make_block(8, proper, std::nullopt), legacy_parent(7, 0, std::nullopt),
        {validate, "Legacy block #${b} has invalid schedule_version"}},
       {"after a transition block", make_block(8, 0, std::nullopt), legacy_parent(7, 0, qc_claim_t{5, false}),
        {validate, "Legacy block #${b} must have previous block that is also a Legacy block"}},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      expect_outcome([&] { c.verify_legacy_block_invariants(r.block, r.parent); }, r.want);
   }
   try {
      // The parent id embeds 7, so the message must name block 8. The block_num field of the
      // parent would lead to the same number.
      c.verify_legacy_block_invariants(make_block(8, proper, std::nullopt), legacy_parent(7, 0, std::nullopt));
   } catch (const block_validate_exception& e) {
      EXPECT_EQ(chain_test::arg(e, 0, "b"), "8") << "the number comes from the previous id";
   }
}

// ---- transition blocks ----

finality_extension genesis_ext(uint32_t n, std::optional<finalizer_policy_diff> diff) {
   // The claim is weak, as a genesis claim has to be. For a genesis block n is its own number; a
   // later transition block passes the number of the genesis block it repeats.
   auto f = claim_ext(n, false);
   f.new_finalizer_policy_diff = std::move(diff);
   return f;
}
finalizer_policy_diff policy_diff(uint32_t generation) {
   // The diff inserts one finalizer into an empty list, so it fits a chain that has no policy yet.
   // The generation is a parameter so that a test can supply a wrong one.
   return finalizer_policy_diff{generation, 1,
                                jx::ordered_diff<finalizer_authority, uint16_t>::diff({}, {tolvane_test::finalizer("a")})};
}

TEST(block_invariant_checks, transition_blocks) {
   invariants t;
   auto& c = t.impl();
   // Three parents lead to three paths. Block 30 after this one is the genesis, as the parent has
   // no claim. Block 32 after the transition parent is a later transition block, since that parent
   // already claims 30. The third parent has a proper header and may not be followed by a
   // transition block at all.
   const auto legacy = legacy_parent(29, 0, std::nullopt);
   const auto transition = legacy_parent(31, 0, qc_claim_t{30, false});
   const auto proper_parent = legacy_parent(29, proper, std::nullopt);
   auto with_proposer_diff = genesis_ext(30, policy_diff(1));
   // An empty diff is enough: its presence is refused, whatever it contains.
   with_proposer_diff.new_proposer_policy_diff = proposer_policy_diff{};
   auto strong_repeat = claim_ext(30, true);
   // The claim repeats the parent's, so it passes the equality check and the policy diff is what
   // gets refused. Its generation plays no part in the expected message.
   auto repeat_with_diff = genesis_ext(30, policy_diff(2));
   struct row {
      const char* name;
      signed_block_ptr block;
      // A reference, so the parents declared above must outlive the table.
      const block_state_legacy& parent;
      outcome want;
   };
   // A genesis block has to claim exactly its own number, weakly. For block 30 that is {30, weak}:
   // {30, strong} fails on strength and {29, weak} on the number, both with the same message. A
   // later block must repeat its parent's claim unchanged, so at block 32 {30, weak} passes and
   // {30, strong} does not.
   const row rows[] = {
       {"genesis", make_block(30, 0, genesis_ext(30, policy_diff(1))), legacy, {}},
       {"genesis with a QC", make_block(30, 0, genesis_ext(30, policy_diff(1)), weak_qc(30)), legacy,
        {validate, "Transition block #${b} includes a QC block extension"}},
       {"after a proper block", make_block(30, 0, genesis_ext(30, policy_diff(1))), proper_parent,
        {validate, "Transition block #${b} may not have previous block that is a Proper Tolvane block"}},
       {"with a proposer policy diff", make_block(30, 0, with_proposer_diff), legacy,
        {validate, "Transition block #${b} has new_proposer_policy_diff"}},
       {"genesis claiming itself strongly", make_block(30, 0, claim_ext(30, true)), legacy,
        {bad_claim, "Tolvane Genesis block #${b} has invalid QC claim ${qc_claim}"}},
       {"genesis claiming its parent", make_block(30, 0, claim_ext(29, false)), legacy,
        {bad_claim, "Tolvane Genesis block #${b} has invalid QC claim ${qc_claim}"}},
       {"genesis without a policy", make_block(30, 0, claim_ext(30, false)), legacy,
        {validate, "Tolvane Genesis block #${b} finality block header extension misses new_finalizer_policy_diff"}},
       {"later block repeating the claim", make_block(32, 0, claim_ext(30, false)), transition, {}},
       {"later block with a stronger claim", make_block(32, 0, strong_repeat), transition,
        {bad_claim, "Non Genesis Transition block #${b} QC claim ${this_qc_claim} not equal to previous QC claim "
                    "${prev_qc_claim}"}},
       {"later block with a policy diff", make_block(32, 0, repeat_with_diff), transition,
        {validate, "Non Genesis Transition block #${b} finality block header extension may not have "
                   "new_finalizer_policy_diff"}},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      expect_outcome([&] { c.verify_transition_block_invariants(r.block, r.parent); }, r.want);
   }
}

TEST(block_invariant_checks, the_genesis_policy_must_apply_to_an_empty_list_as_generation_one) {
   invariants t;
   auto& c = t.impl();
   const auto legacy = legacy_parent(29, 0, std::nullopt);
   try {
      c.verify_transition_block_invariants(make_block(30, 0, genesis_ext(30, policy_diff(2))), legacy);
      ADD_FAILURE() << "generation 2 accepted";
   } catch (const block_validate_exception& e) {
      // The generation refusal is already a block error, so it keeps its own message first and the
      // context is appended as a second entry. Compare the removal case below, where the order is
      // reversed.
      EXPECT_EQ(chain_test::formats(e),
                (std::vector<std::string>{"Tolvane Genesis block #${b} finalizer policy generation (${g}) not 1",
                                          "applying diff of Tolvane Genesis Block"}));
      EXPECT_EQ(chain_test::arg(e, 0, "g"), "2");
      // The context entry is added by the checking method itself, which is why the second log
      // entry names it.
      EXPECT_EQ(e.get_log().at(1).get_context().get_method(), "verify_transition_block_invariants");
   }
   // Removing from the empty list: the diff's own assertion becomes a block error that leads
   // with the context.
   finalizer_policy_diff removal{1, 1, {}};
   // Generation 1 satisfies the generation check, so the diff is really applied. Index 0 is out of
   // range because the list it is applied to is empty.
   removal.finalizers_diff.remove_indexes = {0};
   try {
      c.verify_transition_block_invariants(make_block(30, 0, genesis_ext(30, removal)), legacy);
      ADD_FAILURE() << "a removal from nothing accepted";
   } catch (const jx::exception& e) {
      // The catch is for the base class, so the code is compared to show that the diff's assertion
      // has been turned into a block_validate_exception.
      EXPECT_EQ(e.code(), block_validate_exception::code_value);
      const auto f = chain_test::formats(e);
      // Fatal, because f[1] is read below.
      ASSERT_GE(f.size(), 2u);
      EXPECT_EQ(f[0], "applying diff of Tolvane Genesis Block");
      // A substring search, since the assertion's template may carry more text around this part.
      EXPECT_NE(f[1].find("diff.remove_indexes index ${idx} - i ${i} not in range ${s}"), std::string::npos) << f[1];
   }
}

// ---- proper blocks ----

TEST(block_invariant_checks, proper_block_claims_against_the_parent_claim) {
   invariants t;
   auto& c = t.impl();
   // The three parents are all block 20 and differ in their claim: 15 weakly, 15 strongly, or
   // none. Together with a child numbered 21 they cover both sides of every comparison in the
   // table.
   const auto weak_parent = tolvane_parent(20, qc_claim_t{15, false});
   const auto strong_parent = tolvane_parent(20, qc_claim_t{15, true});
   const auto no_claim_parent = tolvane_parent(20, std::nullopt);
   struct row {
      const char* name;
      const block_state& parent;
      signed_block_ptr block;
      outcome want;
      // The number of the QC the check must hand back. It is empty for refusals and for an
      // accepted block that merely repeats its parent's claim.
      std::optional<uint32_t> qc_returned;
   };
   // Claims are ordered by number first and strength second. Against a parent claiming {15, weak},
   // {14, strong} is refused as lower, {15, strong} is an upgrade and {20, strong} is the highest
   // allowed, as 21 would exceed the parent's own number. Against {15, strong}, {15, weak} is a
   // downgrade but {16, weak} is accepted. A new claim needs a QC with the same number and
   // strength; a repeated one must carry none.
   const row rows[] = {
       {"repeats the claim", *weak_parent, make_block(21, proper, claim_ext(15, false)), {}, std::nullopt},
       {"repeats the claim with a QC", *weak_parent, make_block(21, proper, claim_ext(15, false), weak_qc(15)),
        {bad_claim, "Block #${b} should not provide a QC block extension since its QC claim is the same as the "
                    "previous block's"}, std::nullopt},
       {"claims less", *weak_parent, make_block(21, proper, claim_ext(14, true), strong_qc(14)),
        {bad_claim, "Block #${b} claims a block_num (${n1}) less than the previous block's (${n2})"}, std::nullopt},
       {"claims the parent", *weak_parent, make_block(21, proper, claim_ext(20, true), strong_qc(20)), {}, 20u},
       {"claims beyond the parent", *weak_parent, make_block(21, proper, claim_ext(21, true), strong_qc(21)),
        {bad_claim, "Block #${b} claims a block_num (${n1}) that is greater than the previous block number (${n2})"}, std::nullopt},
       {"upgrades to strong", *weak_parent, make_block(21, proper, claim_ext(15, true), strong_qc(15)), {}, 15u},
       {"upgrades to strong without a QC", *weak_parent, make_block(21, proper, claim_ext(15, true)),
        {validate, "Block #${b} is making a new finality claim, but doesn't include a qc to justify this claim"}, std::nullopt},
       {"upgrades to strong with a weak QC", *weak_parent, make_block(21, proper, claim_ext(15, true), weak_qc(15)),
        {validate, "QC is_strong (${s1}) in block extension does not match is_strong_qc (${s2}) in header extension. "
                   "Block number: ${b}"}, std::nullopt},
       {"downgrades to weak", *strong_parent, make_block(21, proper, claim_ext(15, false), weak_qc(15)),
        {bad_claim, "claimed QC (${s1}) must be stricter than previous block's (${s2}) if block number is the same. "
                    "Block number: ${b}"}, std::nullopt},
       {"new weak claim", *strong_parent, make_block(21, proper, claim_ext(16, false), weak_qc(16)), {}, 16u},
       {"new weak claim with a strong QC", *strong_parent, make_block(21, proper, claim_ext(16, false), strong_qc(16)),
        {validate, "QC is_strong (${s1}) in block extension does not match is_strong_qc (${s2}) in header extension. "
                   "Block number: ${b}"}, std::nullopt},
       {"QC for another block", *weak_parent, make_block(21, proper, claim_ext(16, true), strong_qc(17)),
        {validate, "Block #${b}: Mismatch between qc.block_num (${n1}) in block extension and block_num (${n2}) in "
                   "header extension"}, std::nullopt},
       {"no finality extension", *weak_parent, make_block(21, proper, std::nullopt),
        {validate, "Proper Tolvane block #${b} does not have a finality header extension"}, std::nullopt},
       {"a parent without finality extension", *no_claim_parent,
        make_block(21, proper, claim_ext(15, false)),
        {validate, "Proper Tolvane block #${b} may not have previous block that is a Legacy block"}, std::nullopt},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      // Declared outside the lambda so that the returned QC can be examined after expect_outcome
      // has dealt with any exception.
      std::optional<qc_t> got;
      expect_outcome([&] { got = c.verify_basic_proper_block_invariants(r.block->calculate_id(), r.block, r.parent); },
                     r.want);
      if (r.want.code == 0) {
         // Fatal on a mismatch, so that qc_returned is known to hold a value when it is
         // dereferenced below.
         ASSERT_EQ(got.has_value(), r.qc_returned.has_value());
         if (got) {
            EXPECT_EQ(got->block_num, *r.qc_returned);
         }
      }
   }
}

TEST(block_invariant_checks, messages_name_the_numbers_involved) {
   invariants t;
   auto& c = t.impl();
   const auto parent = tolvane_parent(20, qc_claim_t{15, false});
   try {
      (void)c.verify_basic_proper_block_invariants({}, make_block(21, proper, claim_ext(22, true), strong_qc(22)),
                                                   *parent);
      ADD_FAILURE();
   } catch (const invalid_qc_claim& e) {
      EXPECT_EQ(chain_test::arg(e, 0, "b"), "21");
      EXPECT_EQ(chain_test::arg(e, 0, "n1"), "22");
      // The upper limit is the parent's own block number, 20, and not the 15 that the parent
      // claims.
      EXPECT_EQ(chain_test::arg(e, 0, "n2"), "20");
      EXPECT_EQ(e.get_log().at(0).get_context().get_method(), "verify_basic_proper_block_invariants");
   }
   try {
      (void)c.verify_basic_proper_block_invariants({}, make_block(21, proper, claim_ext(16, true), weak_qc(16)),
                                                   *parent);
      ADD_FAILURE();
   } catch (const block_validate_exception& e) {
      // The claim 16 strong is new and the QC is for 16, so number and presence agree and just the
      // strength differs: s1 describes the QC in the block, s2 the claim in the header.
      EXPECT_EQ(chain_test::arg(e, 0, "s1"), "false");
      EXPECT_EQ(chain_test::arg(e, 0, "s2"), "true");
   }
}

/// The genesis of the switch as a validated tolvane state (block 10, claiming itself weakly).
block_state_ptr validated_genesis() {
   // Starts from a legacy state because create_if_genesis_block converts one. Every field is
   // filled before that call, and the extraction and the id come after the header is complete.
   block_state_legacy l;
   l.block_num = 10;
   l.active_schedule = producer_authority_schedule(1, {tolvane_test::producer("alice")});
   l.header.timestamp = block_timestamp_type(120);
   l.header.producer = name("alice");
   l.header.previous = id_with_num(9, "p");
   // Claims block 10 itself, weakly, with a policy of generation 1: the form that the transition
   // checks accept for a genesis block.
   l.header.header_extensions.emplace_back(finality_extension::extension_id(), jx::raw::pack(genesis_ext(10, policy_diff(1))));
   l.extracted_header_extensions = l.header.validate_and_extract_header_extensions();
   l.id = l.header.calculate_id();
   l.activated_protocol_features = std::make_shared<protocol_feature_activation_set>();
   l.action_mroot_tolvane = jx::sha256::hash(std::string("actions"));
   // Carried over to the resulting state, as the test below asserts. Without it the finality root
   // comparison would be skipped.
   l.validated = true;
   return block_state::create_if_genesis_block(l);
}

TEST(block_invariant_checks, a_validated_parent_checks_the_finality_root) {
   invariants t;
   auto& c = t.impl();
   const auto g = validated_genesis();
   ASSERT_TRUE(g->validated);
   const auto wrong_root = jx::sha256::hash(std::string("not the root"));
   // The genesis block claims {10, weak}, so {10, strong} is a new claim. That is what brings the
   // root comparison into play, and it needs the strong QC for block 10 to get that far.
   const auto wrong = make_block(11, proper, claim_ext(10, true), strong_qc(10), wrong_root);
   const auto id = wrong->calculate_id();
   try {
      (void)c.verify_basic_proper_block_invariants(id, wrong, *g);
      ADD_FAILURE() << "a wrong finality root accepted";
   } catch (const block_validate_exception& e) {
      EXPECT_EQ(e.code(), block_validate_exception::code_value);
      EXPECT_EQ(chain_test::formats(e).front(),
                "computed finality mroot (${computed}) does not match supplied finality mroot ${supplied} by header "
                "extension. Block number: ${b}, block id: ${id}");
      EXPECT_EQ(chain_test::arg(e, 0, "computed"), jx::sha256().str());
      EXPECT_EQ(chain_test::arg(e, 0, "supplied"), wrong_root.str());
      // The id in the message is the one the caller passed in, so the test calculates it from the
      // block beforehand.
      EXPECT_EQ(chain_test::arg(e, 0, "id"), id.str());
   }
   // The right root (a claim on the genesis block carries the zero root) passes.
   EXPECT_TRUE(c.verify_basic_proper_block_invariants({}, make_block(11, proper, claim_ext(10, true), strong_qc(10)), *g));
   // An unvalidated parent cannot compute the root: not compared.
   g->validated = false;
   EXPECT_TRUE(c.verify_basic_proper_block_invariants(id, wrong, *g));
   // A repeated claim is never compared.
   g->validated = true;
   // {10, weak} repeats the parent's claim, so the wrong root goes unnoticed. EXPECT_FALSE refers
   // to the returned QC, which is empty for a repeated claim; the block itself is accepted.
   EXPECT_FALSE(c.verify_basic_proper_block_invariants({}, make_block(11, proper, claim_ext(10, false), std::nullopt,
                                                                      wrong_root),
                                                       *g));
}

TEST(block_invariant_checks, the_received_block_line_is_written_for_recent_and_round_blocks_unless_replaying) {
   invariants t;
   auto& c = t.impl();
   // Old enough not to count as recent, so such a block is logged only if its number is a round
   // one.
   const auto hour_ago = block_timestamp_type(jx::time_point::now() - jx::seconds(3600));
   struct row {
      uint32_t num;
      bool recent;
      bool replaying;
      bool logged;
   };
   // Block 5000 is logged although it is old, because of its number. Block 5001 is logged only
   // when recent. The last row meets both conditions and still stays silent, since replaying
   // overrides them.
   for (const row& r : {row{5000, false, false, true}, row{5001, false, false, false}, row{5001, true, false, true},
                        row{5000, true, true, false}}) {
      SCOPED_TRACE(r.num);
      // The parent claims num - 2 and the block repeats that, so it is accepted without a QC. For
      // 5000 that is parent 4999 claiming 4998, and the line therefore says that no QC is present.
      const auto parent = tolvane_parent(r.num - 1, qc_claim_t{r.num - 2, false});
      auto b = std::make_shared<signed_block>(*make_block(r.num, proper, claim_ext(r.num - 2, false)));
      // make_block stamps the current time, so recent blocks need no change here.
      if (!r.recent) b->timestamp = hour_ago;
      c.replaying = r.replaying;
      // Created inside the loop, so lines captured for one row cannot satisfy the next. It has to
      // exist before the check runs.
      brivon_test::log_capture logs(jx::log_level::debug);
      (void)c.verify_basic_proper_block_invariants(b->calculate_id(), b, *parent);
      // The trailing space ends the number, so a search for #5000 cannot match a longer number
      // that begins with the same digits.
      EXPECT_EQ(logs.contains("received block: #" + std::to_string(r.num) + " "), r.logged);
      if (r.logged) {
         EXPECT_TRUE(logs.contains(", qc not present, previous: " + b->previous.str()));
      }
   }
   // The last row left this set. Without the reset the next check would find no line because of
   // replaying, not because of the log level.
   c.replaying = false;
   // Not enabled for debug: nothing.
   brivon_test::log_capture info(jx::log_level::info);
   // Block 5000 is both recent and round, so at debug level this call would write the line. Its
   // absence is due to the level.
   const auto parent_4999 = tolvane_parent(4999, qc_claim_t{4998, false});
   (void)c.verify_basic_proper_block_invariants({}, make_block(5000, proper, claim_ext(4998, false)), *parent_4999);
   EXPECT_FALSE(info.contains("received block"));
}

// ---- QC data and the startup seam ----

TEST(block_invariant_checks, qc_data_of_a_block) {
   // The function is static, so no controller is needed. A block without a finality extension
   // yields no data at all, as opposed to data with an empty QC.
   EXPECT_FALSE(controller_impl::extract_qc_data(make_block(8, 0, std::nullopt)));
   const auto repeat = controller_impl::extract_qc_data(make_block(21, proper, claim_ext(15, false)));
   ASSERT_TRUE(repeat);
   // A repeated claim still yields data: the claim is filled in and the QC is empty. Callers must
   // therefore test the two separately.
   EXPECT_FALSE(repeat->qc);
   EXPECT_EQ(repeat->qc_claim, (qc_claim_t{15, false}));
   const auto with_qc = controller_impl::extract_qc_data(make_block(21, proper, claim_ext(16, true), strong_qc(16)));
   // Tests the outer result before looking inside, and stops the test if either is empty because
   // the lines below dereference both.
   ASSERT_TRUE(with_qc && with_qc->qc);
   EXPECT_EQ(with_qc->qc->block_num, 16u);
   EXPECT_EQ(with_qc->qc_claim, (qc_claim_t{16, true}));
   // Malformed extensions fail in the extraction.
   auto bad = std::make_shared<signed_block>(*make_block(21, proper, claim_ext(15, false)));
   // Extension id 99 is refused during extraction. The exception reaches the caller and is not
   // turned into an empty result.
   bad->block_extensions.emplace_back(uint16_t(99), std::vector<char>{1});
   EXPECT_THROW(controller_impl::extract_qc_data(bad), invalid_block_extension);
}

TEST(block_invariant_checks, startup_reaches_the_checks_through_the_default_application) {
   invariants t;
   // The default application holds no controller of its own here: the controller_impl is passed to
   // each call, and the calls must lead to the same refusals as calling the checks directly.
   auto& app = controller_block_application();
   expect_outcome([&] {
      app.verify_legacy_block_invariants(t.impl(), make_block(8, 0, std::nullopt, strong_qc(7)),
                                         legacy_parent(7, 0, std::nullopt));
   }, {validate, "Legacy block #${b} includes a QC block extension"});
   expect_outcome([&] {
      app.verify_transition_block_invariants(t.impl(), make_block(30, 0, claim_ext(30, false)),
                                             legacy_parent(29, 0, std::nullopt));
   }, {validate, "Tolvane Genesis block #${b} finality block header extension misses new_finalizer_policy_diff"});
   // The accepting path matters as well: the claim 16 strong is above the parent's 15, so the QC
   // must come back through the application and not be dropped on the way.
   const auto parent = tolvane_parent(20, qc_claim_t{15, false});
   const auto qc = app.verify_basic_proper_block_invariants(
       t.impl(), {}, make_block(21, proper, claim_ext(16, true), strong_qc(16)), *parent);
   ASSERT_TRUE(qc);
   EXPECT_EQ(qc->block_num, 16u);
}

}  // namespace
