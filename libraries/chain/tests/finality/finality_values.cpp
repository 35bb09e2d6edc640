// Behaviour of the finality records beyond their bytes: the incremental merkle tree against
// a naive recomputation, ordered diffs, dynamic values, policy sharing, moves, and the
// read-only queries of the header states.

#include "support/finality_fixtures.hpp"
#include "support/stream_kinds.hpp"

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/merkle.hpp>

#include <jx/io/json.hpp>

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <map>
#include <random>
#include <system_error>

using namespace finality_test;
using stream_test::kind;

namespace {

// The left child's 32 bytes come first, then the right child's. Swapping the arguments gives
// another digest, so expected roots also fix the order of the leaves.
jx::sha256 h(const jx::sha256& a, const jx::sha256& b) {
   jx::sha256::encoder e;
   e.write(a.data(), 32);
   e.write(b.data(), 32);
   return e.result();
}

/// The root straight from its definition: a power-of-two run is the hash of its halves;
/// any other run the hash of its largest power-of-two prefix and the rest.
struct naive_root {
   // Held by reference: the vector must outlive this object and keep its elements, because the
   // cache is keyed by position and length and would go on returning hashes of the old leaves.
   const std::vector<jx::sha256>& leaves;
   std::map<std::pair<size_t, size_t>, jx::sha256> pow2_cache;

   // n must be a power of two and at least 1, so that halving ends at single leaves. With n == 0
   // the recursion would not end, which is why root answers that case itself.
   jx::sha256 pow2(size_t start, size_t n) {
      if (n == 1) return leaves[start];
      auto key = std::make_pair(start, n);
      // Without the cache each root would hash its whole prefix again. For 8 leaves the run (0, 8)
      // splits into (0, 4), known since n = 4, and (4, 4), of which (4, 2) is known since n = 6.
      auto it = pow2_cache.find(key);
      if (it != pow2_cache.end()) return it->second;
      const jx::sha256 r = h(pow2(start, n / 2), pow2(start + n / 2, n / 2));
      pow2_cache.emplace(key, r);
      return r;
   }
   jx::sha256 root(size_t start, size_t n) {
      if (n == 0) return jx::sha256();
      if (std::has_single_bit(n)) return pow2(start, n);
      // For n = 7, k is 4 and the rest of 3 splits again into 2 and 1, giving h(run of 4, h(run of
      // 2, last leaf)). The shorter runs on the right are thus joined first.
      const size_t k = std::bit_floor(n);
      return h(pow2(start, k), root(start + k, n - k));
   }
};

}  // namespace

TEST(incremental_merkle, matches_a_naive_recomputation_for_every_count_to_3000) {
   std::vector<jx::sha256> leaves;
   for (int i = 0; i < 3000; ++i) leaves.push_back(digest_of("leaf " + std::to_string(i)));
   naive_root naive{leaves, {}};
   incremental_merkle_tree t;
   EXPECT_EQ(t.get_root(), jx::sha256());
   for (size_t n = 1; n <= leaves.size(); ++n) {
      t.append(leaves[n - 1]);
      // mask counts the leaves, and trees holds one root for each set bit of it. With 6 leaves,
      // binary 110, there is a tree of 4 and a tree of 2, so popcount gives 2.
      ASSERT_EQ(t.mask, n);
      ASSERT_EQ(t.trees.size(), static_cast<size_t>(std::popcount(n)));
      ASSERT_EQ(t.get_root(), naive.root(0, n)) << n << " leaves";
   }
   // Spot checks against the tree-less root of the same leaves.
   for (size_t n : {1u, 2u, 3u, 7u, 8u, 1000u}) {
      incremental_merkle_tree u;
      for (size_t i = 0; i < n; ++i) u.append(leaves[i]);
      EXPECT_EQ(u.get_root(), calculate_merkle(std::vector<jx::sha256>(leaves.begin(), leaves.begin() + n)));
   }
}

TEST(incremental_merkle, small_trees_by_hand) {
   const auto a = digest_of("a"), b = digest_of("b"), c = digest_of("c"), d = digest_of("d");
   incremental_merkle_tree t;
   t.append(a);
   EXPECT_EQ(t.trees, std::vector<jx::sha256>{a});
   t.append(b);
   EXPECT_EQ(t.trees, std::vector<jx::sha256>{h(a, b)});
   t.append(c);
   EXPECT_EQ(t.trees, (std::vector<jx::sha256>{h(a, b), c}));
   EXPECT_EQ(t.get_root(), h(h(a, b), c));
   // The fourth leaf merges twice: with c into h(c, d), then with h(a, b) into a single tree of 4.
   // mask goes from binary 011 to 100.
   t.append(d);
   EXPECT_EQ(t.mask, 4u);
   EXPECT_EQ(t.trees, std::vector<jx::sha256>{h(h(a, b), h(c, d))});
}

// ---- ordered diff ----

namespace {
using int_diff = jx::ordered_diff<char, uint16_t>;
std::vector<char> chars(const std::string& s) { return {s.begin(), s.end()}; }
}  // namespace

TEST(ordered_diff, applying_a_computed_diff_gives_the_target) {
   std::mt19937 rng(7);
   for (int round = 0; round < 500; ++round) {
      std::vector<char> src, dst;
      for (int i = int(rng() % 12); i > 0; --i) src.push_back(char('a' + rng() % 5));
      for (int i = int(rng() % 12); i > 0; --i) dst.push_back(char('a' + rng() % 5));
      const auto diff = int_diff::diff(src, dst);
      EXPECT_EQ(int_diff::apply_diff(std::vector<char>(src), diff), dst);
   }
   // Removal indexes refer to the source, insertion indexes to the target. Taking 0, 1 and 3 out
   // of ABCD leaves C; then D at 0 gives DC, A at 2 gives DCA and B at 3 gives DCAB.
   const auto d = int_diff::diff(chars("ABCD"), chars("DCAB"));
   EXPECT_EQ(d.remove_indexes, (std::vector<uint16_t>{0, 1, 3}));
   ASSERT_EQ(d.insert_indexes.size(), 3u);
   EXPECT_EQ(d.insert_indexes[0], (std::pair<uint16_t, char>{0, 'D'}));
   EXPECT_EQ(d.insert_indexes[2], (std::pair<uint16_t, char>{3, 'B'}));
}

TEST(ordered_diff, lists_of_65536_fit_and_65537_do_not) {
   // 65536 elements have the indexes 0 to 65535, exactly the range of uint16_t. One element more
   // would need index 65536, in the source as well as in the target.
   std::vector<char> big(65536, 'x');
   EXPECT_NO_THROW((void)int_diff::diff(big, {}));
   big.push_back('y');
   EXPECT_THROW((void)int_diff::diff(big, {}), jx::assert_exception);
   EXPECT_THROW((void)int_diff::diff({}, big), jx::assert_exception);
}

TEST(ordered_diff, bad_diffs_are_refused_with_their_messages) {
   struct row {
      std::vector<uint16_t> remove;
      std::vector<std::pair<uint16_t, char>> insert;
      std::string message;
      std::string left;  // what the container holds when the check fails
   };
   // Each row breaks one rule: a removal index given twice, a removal at 3 in a list whose last
   // index is 2, an insertion at 4 in a list of 3, and an insertion index given twice. Inserting
   // at 3 there would be a plain append, which is allowed.
   const std::vector<row> rows{
       {{1, 1}, {}, "diff.remove_indexes not strictly monotonically increasing: current index ${c}, previous index ${p}", "ACD"},
       {{3}, {}, "diff.remove_indexes index ${idx} - i ${i} not in range ${s}", "ABC"},
       {{}, {{4, 'X'}}, "diff.insert_indexes index ${idx} not in range ${s}", "ABC"},
       {{}, {{1, 'X'}, {1, 'Y'}}, "diff.insert_indexes not strictly monotonically increasing: current index ${c}, previous index ${p}", "AXBC"},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.message);
      int_diff::diff_result d{r.remove, r.insert};
      const std::string base = r.remove == std::vector<uint16_t>{1, 1} ? "ABCD" : "ABC";
      std::vector<char> container = chars(base);
      try {
         (void)int_diff::apply_diff(std::move(container), d);
         FAIL() << "accepted";
      } catch (const jx::assert_exception& e) {
         // get_format returns the message with its ${...} placeholders unfilled, which is why the
         // rows spell them out instead of giving numbers.
         const std::string f = e.get_log().front().get_format();
         EXPECT_NE(f.find(r.message), std::string::npos) << f;
         // The format reads as expression, colon, blank, message. Two of the messages contain a
         // colon of their own, but find returns the first one, which must sit two characters
         // before the message.
         EXPECT_EQ(f.find(": "), f.find(r.message) - 2) << "the tested expression comes first";
      }
      EXPECT_EQ(d.remove_indexes, r.remove) << "an lvalue diff is left as it was";
   }
   // Insertions run in order on the growing list: X at 0 turns BD into XBD, then Y at 2 gives
   // XBYD.
   EXPECT_EQ(int_diff::apply_diff(chars("BD"), int_diff::diff_result{{}, {{0, 'X'}, {2, 'Y'}}}), chars("XBYD"));
   // Removal indexes count in the list as it was given: 0 and 2 name A and C. Once A is gone C
   // sits at 1, so an index has to be lowered by the removals before it.
   EXPECT_EQ(int_diff::apply_diff(chars("ABCD"), int_diff::diff_result{{0, 2}, {}}), chars("BD"));
   // Removals come before insertions. A at 0 goes first and Z is then put at 0 of the empty list;
   // in the other order Z would be removed and A would stay.
   int_diff::diff_result taken{{0}, {{0, 'Z'}}};
   EXPECT_EQ(int_diff::apply_diff(chars("A"), std::move(taken)), chars("Z"));
   EXPECT_TRUE(taken.remove_indexes.empty() && taken.insert_indexes.empty()) << "an rvalue diff is taken over";
}

TEST(ordered_diff, finalizer_lists_round_trip) {
   const std::vector<finalizer_authority> before{auth_a(), auth_b()};
   std::vector<finalizer_authority> after{auth_b(), auth_a()};
   after[1].weight = 5;
   using fin_diff = jx::ordered_diff<finalizer_authority, uint16_t>;
   const auto d = fin_diff::diff(before, after);
   EXPECT_EQ(fin_diff::apply_diff(std::vector<finalizer_authority>(before), d), after);
}

// ---- dynamic values ----

TEST(finality_values, core_as_dynamic_value) {
   finality_core c = finality_core::create_core_for_genesis_block(block_id(5, "g"), block_timestamp_type(0));
   c.refs.push_back(core().refs[0]);
   jx::variant v;
   jx::to_variant(c, v);
   const auto& o = v.get_object();
   ASSERT_EQ(o.size(), 3u);
   EXPECT_EQ(o.begin()->key(), "links");
   EXPECT_EQ(o["genesis_timestamp"].as_string(), "2000-01-01T00:00:00.000");
   const auto& link = o["links"].get_array()[0].get_object();
   EXPECT_EQ(link["source_block_num"].as_uint64(), 5u);
   EXPECT_FALSE(link["is_link_strong"].as_bool());
   finality_core back;
   jx::from_variant(v, back);
   EXPECT_EQ(back, c);

   // Missing keys keep their defaults; unknown ones are ignored.
   const auto partial = jx::json::from_string(R"({"links":[{"source_block_num":3,"x":1}],"refs":[{}]})");
   finality_core p;
   jx::from_variant(partial, p);
   ASSERT_EQ(p.links.size(), 1u);
   EXPECT_EQ(p.links[0], (qc_link{3, 0, false}));
   EXPECT_EQ(p.refs[0], block_ref{});
}

TEST(finality_values, too_large_lists_are_refused) {
   std::vector<qc_link> links(1024 * 1024 + 1);
   jx::variant v;
   EXPECT_THROW(jx::to_variant(links, v), std::range_error);
}

TEST(finality_values, reading_a_policy_never_changes_a_shared_one) {
   finalizer_policy_ptr p = policy();
   // A second owner of the same object. A read that wrote through p would show up here, so the
   // expected state is kept as a separate value and not as another pointer.
   const finalizer_policy_ptr other_holder = p;
   const finalizer_policy before = *p;
   // The read has to build a new object that starts from the old policy's values, set the given
   // field there and point p at it.
   jx::from_variant(jx::json::from_string(R"({"threshold": 5})"), p);
   EXPECT_EQ(*other_holder, before) << "the shared policy is untouched";
   ASSERT_NE(p, other_holder);
   EXPECT_EQ(p->threshold, 5u);
   EXPECT_EQ(p->generation, before.generation) << "fields not given are kept from the old policy";
   EXPECT_EQ(p->finalizers, before.finalizers);
   jx::from_variant(jx::variant(), p);
   EXPECT_FALSE(p);

   proposer_policy_ptr q = proposer();
   const proposer_policy_ptr q_holder = q;
   // The same holds for nested records: the version is replaced while the producers beside it are
   // kept.
   jx::from_variant(jx::json::from_string(R"({"proposer_schedule": {"version": 7}})"), q);
   EXPECT_EQ(q_holder->proposer_schedule.version, 3u);
   EXPECT_EQ(q->proposer_schedule.version, 7u);
   EXPECT_EQ(q->proposer_schedule.producers.size(), 1u);

   // Packed reads make new objects as well.
   finalizer_policy_ptr r = policy2();
   const finalizer_policy_ptr r_holder = r;
   const auto bytes = jx::raw::pack(policy());
   for (kind k : {kind::memory, kind::istream, kind::cfile_datastream, kind::cfile_stream}) {
      ASSERT_TRUE(stream_test::read_as(k, bytes, r).ok());
      EXPECT_EQ(*r_holder, *policy2());
      EXPECT_EQ(*r, *policy());
   }
}

TEST(finality_values, policy_entries_as_dynamic_values) {
   jx::variant v;
   jx::to_variant(finalizer_policy_entry{5, nullptr}, v);
   EXPECT_EQ(jx::json::to_string(v), "[5,null]");
   std::optional<finalizer_policy_entry> e;
   jx::from_variant(jx::json::from_string("[7]"), e);
   ASSERT_TRUE(e);
   EXPECT_EQ(e->first, 7u);
   EXPECT_FALSE(e->second);
   // 4294967301 is 2^32 + 5. The first member keeps the low 32 bits, which gives 5, and the third
   // element is ignored.
   jx::from_variant(jx::json::from_string("[4294967301, null, 8]"), e);
   EXPECT_EQ(e->first, 5u);
   jx::from_variant(jx::variant(), e);
   EXPECT_FALSE(e);
   EXPECT_THROW(jx::from_variant(jx::json::from_string("{}"), e), jx::bad_cast_exception);
}

TEST(finality_values, finality_extension_dynamic_value_leaves_absent_diffs_out) {
   finality_extension f;
   f.qc_claim = {100, true};
   jx::variant v;
   jx::to_variant(f, v);
   EXPECT_EQ(jx::json::to_string(v), R"({"qc_claim":{"block_num":100,"is_strong_qc":true}})");
   // The packed form does not leave the diffs out: four bytes hold 100, low byte first, one byte
   // the strong flag, and one presence byte 0 stands for each of the two missing diffs.
   EXPECT_EQ(jx::raw::pack(f), stream_test::bytes({0x64, 0, 0, 0, 1, 0, 0}));
}

TEST(finality_values, finality_extension_from_bytes_names_the_type_twice) {
   auto bytes = jx::raw::pack(fin_ext());
   // Offset 5 follows the 4-byte block number and the 1-byte strong flag. The check lets 0 and 1
   // through; 2 & ~1 is 2, so this value is refused.
   bytes[5] = 2;  // presence byte of the finalizer diff
   try {
      (void)jx::raw::unpack<finality_extension>(bytes);
      FAIL() << "accepted";
   } catch (const jx::exception& e) {
      std::vector<std::string> trail;
      for (size_t i = 1; i < e.get_log().size(); ++i) {
         const auto& m = e.get_log()[i];
         const auto data = m.get_data();
         std::string entry = m.get_format();
         for (const char* key : {"type", "field"})
            if (data.find(key) != data.end()) entry += "|" + data[key].as_string();
         trail.push_back(entry);
      }
      EXPECT_EQ(e.get_log().front().get_format(), "(b & ~1) == 0: ");
      // Entries are added while the exception travels outwards, so the innermost reader comes
      // first and the record's own type last.
      EXPECT_EQ(trail, (std::vector<std::string>{"optional<${type}>|korvo::chain::finalizer_policy_diff",
                                                 "Error unpacking field ${field}|new_finalizer_policy_diff",
                                                 "error unpacking ${type}|korvo::chain::finality_extension",
                                                 "error unpacking ${type}|korvo::chain::finality_extension"}));
   }
}

// ---- records in memory ----

TEST(finality_values, moving_a_qc_signature_leaves_empty_present_sets) {
   qc_sig_t src = qc_sig_weak();
   src.sig = g2_sig();
   // Moving an optional moves its content but leaves the source engaged, so the source's vote sets
   // are present and empty, while its signature keeps its value. Code that tests has_value on a
   // moved-from part therefore gets true.
   const auto dst = std::make_unique<qc_sig_t>(std::move(src));
   EXPECT_EQ(dst->strong_votes->size(), 10u);
   ASSERT_TRUE(src.strong_votes.has_value());  // NOLINT: the moved-from state is the point
   EXPECT_EQ(src.strong_votes->size(), 0u);
   EXPECT_TRUE(src.weak_votes.has_value());
   EXPECT_EQ(src.sig, g2_sig());
}

TEST(finality_values, aggregation_built_from_policies) {
   auto p = std::make_shared<finalizer_policy>(finalizer_policy{1, 4, {{"a", 1, {}}, {"b", 2, {}}, {"c", 3, {}}}});
   const aggregating_qc_sig_t s(p);
   EXPECT_EQ(s.quorum, 4u);
   // The weights add up to 1 + 2 + 3 = 6, and 6 - 4 = 2. While weak votes weigh no more than 2,
   // the others can still bring the strong votes to the threshold of 4.
   EXPECT_EQ(s.max_weak_sum_before_weak_final, 2u);
   EXPECT_EQ(s.strong_votes.bitset.size(), 3u);
   EXPECT_EQ(s.weak_votes.processed.size(), 3u);
   EXPECT_EQ(s.aggregating_state, aggregating_qc_sig_t::state_t::unrestricted);

   const aggregating_qc_t without_pending(p, nullptr);
   EXPECT_FALSE(without_pending.pending_policy_sig);
   const aggregating_qc_t with_pending(p, policy2());
   ASSERT_TRUE(with_pending.pending_policy_sig);
   EXPECT_EQ(with_pending.pending_policy_sig->strong_votes.bitset.size(), 1u);
   EXPECT_EQ(jx::raw::pack(without_pending).back(), 0) << "absent pending votes are one byte 0";

   aggregating_qc_sig_t moved = aggregating_qc_sig_t(p);
   EXPECT_TRUE(moved.aggregation_mutex);
   EXPECT_FALSE(moved.is_quorum_met());
}

// A moved-from aggregation has no mutex: every operation that locks refuses with the
// system error of a lock without a mutex, and nothing dereferences the missing one.
TEST(finality_values, locking_a_moved_from_aggregation_is_an_error) {
   aggregating_qc_t a = agg_qc();
   aggregating_qc_t b = std::move(a);
   ASSERT_TRUE(b.active_policy_sig.aggregation_mutex);
   const std::vector<std::pair<const char*, std::function<void()>>> cases{
       {"is_quorum_met", [&] { a.active_policy_sig.is_quorum_met(); }},
       {"get_best_qc", [&] { a.active_policy_sig.get_best_qc(); }},
       {"set_received_qc_sig", [&] { a.active_policy_sig.set_received_qc_sig(qc_sig_strong()); }},
       {"received_qc_sig_is_strong", [&] { a.active_policy_sig.received_qc_sig_is_strong(); }},
       {"add_vote", [&] { a.active_policy_sig.add_vote(1, 12, true, 0, {}, 1); }},
       {"block is_quorum_met", [&] { a.is_quorum_met(); }},
       {"block received_qc_is_strong", [&] { a.received_qc_is_strong(); }},
   };
   for (const auto& [what, call] : cases) {
      SCOPED_TRACE(what);
      try {
         call();
         ADD_FAILURE() << "no failure";
      } catch (const std::system_error& e) {
         // operation_not_permitted is what std::unique_lock reports when asked to lock without a
         // mutex.
         EXPECT_EQ(e.code(), std::make_error_code(std::errc::operation_not_permitted));
      }
   }
   EXPECT_TRUE(b.active_policy_sig.received_qc_sig_is_strong()) << "the moved-to object keeps its strong received part";
}

TEST(finality_values, state_text_forms) {
   jx::variant v;
   jx::to_variant(aggregating_qc_sig_t::state_t::weak_final, v);
   EXPECT_EQ(v.as_string(), "weak_final");
   jx::to_variant(aggregating_qc_sig_t::state_t(7), v);
   EXPECT_EQ(v.as_string(), "7");
   // A state is packed as 8 bytes, low byte first, so strong, which is 4, starts with its value.
   // In the same way -1 fills all eight bytes with 0xFF.
   EXPECT_EQ(jx::raw::pack(aggregating_qc_sig_t::state_t::strong), stream_test::bytes({4, 0, 0, 0, 0, 0, 0, 0}));
   EXPECT_EQ(jx::raw::pack(aggregating_qc_sig_t::state_t(-1)), stream_test::repeat(8, 0xFF));
}

TEST(block_state_reading, pointers_come_back_as_separate_equal_objects) {
   block_state s;
   fill_block_state(s);
   // Both members now point at one policy object. Packing writes the policy out at each pointer,
   // so this sharing is lost in the bytes.
   s.latest_qc_claim_block_active_finalizer_policy = s.active_finalizer_policy;
   const block_state_ptr p = [&] {
      block_state_ptr out;
      // The shared_ptr does not own s, which lives on the stack: its deleter does nothing. s must
      // therefore outlive the pointer, and it does, as the temporary ends with this statement.
      const auto bytes = jx::raw::pack(block_state_ptr(std::shared_ptr<block_state>(&s, [](block_state*) {})));
      EXPECT_EQ(bytes[0], 1);
      const auto o = stream_test::read_as(kind::cfile_stream, bytes, out);
      EXPECT_TRUE(o.ok());
      return out;
   }();
   ASSERT_TRUE(p);
   EXPECT_NE(p->active_finalizer_policy, p->latest_qc_claim_block_active_finalizer_policy);
   EXPECT_EQ(*p->active_finalizer_policy, *p->latest_qc_claim_block_active_finalizer_policy);
   EXPECT_EQ(p->extracted_header_extensions.size(), 1u) << "the header's extensions are decoded again";
   EXPECT_TRUE(p->validated.load());
}

TEST(block_state_reading, header_extensions_out_of_order_fail_after_the_last_field) {
   block_state s;
   fill_block_state(s);
   // Extension 0 lands after extension 2, which breaks the ascending order that decoding asks for.
   // Packing does not check the order, so the bytes can be made.
   s.header.header_extensions.emplace_back(uint16_t(0), std::vector<char>{0});
   const auto bytes = jx::raw::pack(s);
   for (kind k : {kind::memory, kind::cfile_datastream}) {
      auto target_holder = std::make_unique<block_state>();
      block_state& target = *target_holder;
      fill_block_state(target);  // decoded: the finality extension alone
      const auto o = stream_test::read_as(k, bytes, target);
      ASSERT_TRUE(o.error);
      EXPECT_EQ(o.error->code(), invalid_block_header_extension::code_value);
      EXPECT_EQ(o.consumed, bytes.size()) << "every byte was read first";
      // The raw list already holds the two new entries while the decoded one is still the old.
      // After this failure the target is a mixture and not its earlier state.
      EXPECT_EQ(target.header.header_extensions.size(), 2u);
      ASSERT_EQ(target.extracted_header_extensions.size(), 1u) << "the old decoded extensions stay";
      EXPECT_EQ(target.extracted_header_extensions.begin()->first, 2u);
   }
}

TEST(block_state_reading, chain_head_pointer_is_all_or_nothing) {
   block_state s;
   fill_block_state(s);
   auto bytes = jx::raw::pack(block_state_ptr(std::shared_ptr<block_state>(&s, [](block_state*) {})));
   // Without its final byte the record fails at the very end, when almost everything has been
   // read. The target must not be set before the read is complete.
   bytes.resize(bytes.size() - 1);
   auto old = std::make_shared<block_state>();
   block_state_ptr target = old;
   const auto o = stream_test::read_as(kind::cfile_stream, bytes, target);
   ASSERT_TRUE(o.error);
   // Compares addresses: the pointer must still refer to the very same object, not to an equal
   // one.
   EXPECT_EQ(target, old);
   EXPECT_EQ(o.error->get_log().back().get_format(), "std::shared_ptr<T>");
   block_state_ptr emptied = old;
   ASSERT_TRUE(stream_test::read_as(kind::cfile_stream, stream_test::bytes({0}), emptied).ok());
   EXPECT_FALSE(emptied);
}

// ---- header state queries ----

TEST(block_header_state_queries, producers_own_twelve_slots_each_in_schedule_order) {
   block_state s;
   fill_block_state(s);
   auto pp = std::make_shared<proposer_policy>();
   for (uint64_t i = 0; i < 3; ++i) pp->proposer_schedule.producers.push_back(producer(100 + i, 1));
   s.active_proposer_policy = pp;
   // The producer index is slot / 12 % 3. Slots 0 and 11 give 0, 12 gives 1, 24 and 35 give 2, and
   // 36 / 12 = 3 wraps to 0, so both ends of a turn are checked.
   const std::vector<std::pair<uint32_t, uint64_t>> rows{{0, 100}, {11, 100}, {12, 101}, {24, 102}, {35, 102}, {36, 100}};
   for (const auto& [slot, owner] : rows)
      EXPECT_EQ(s.get_scheduled_producer(block_timestamp_type(slot)).producer_name, name(owner)) << slot;
}

TEST(block_header_state_queries, proposer_policy_for_a_child_block) {
   // This block at slot 104 (turn 96..107); last final block 8 with slot 100. A child at
   // slot 108 starts the next turn.
   block_state s;
   fill_block_state(s);
   auto proposed = std::make_shared<proposer_policy>(*proposer());
   auto pending = std::make_shared<proposer_policy>(*proposer());
   s.latest_proposed_proposer_policy = proposed;
   s.latest_pending_proposer_policy = pending;
   EXPECT_THROW((void)s.get_active_proposer_policy_for_block_at(block_timestamp_type(104)), block_too_old_exception);
   EXPECT_EQ(s.get_active_proposer_policy_for_block_at(block_timestamp_type(107)), s.active_proposer_policy)
       << "same turn";
   struct row {
      uint32_t proposed_slot;
      uint32_t pending_slot;
      const proposer_policy_ptr* expected;
   };
   // The latest proposed policy wins if its time is before slot 84, the start of this block's turn
   // less one turn. Failing that the pending one is taken if its time is not after the final slot
   // 100, and otherwise the active one stays.
   const std::vector<row> rows{
       {83, 500, &s.latest_proposed_proposer_policy},  // before 96 - 12, and final
       {84, 500, &s.active_proposer_policy},          // exactly at 96 - 12: not yet
       {84, 100, &s.latest_pending_proposer_policy},  // pending at the last final timestamp
       {50, 101, &s.latest_proposed_proposer_policy}, // proposed early and final; pending not final
   };
   for (size_t i = 0; i < rows.size(); ++i) {
      proposed->proposal_time = block_timestamp_type(rows[i].proposed_slot);
      pending->proposal_time = block_timestamp_type(rows[i].pending_slot);
      // The query returns a reference to a member of s and not a copy, so comparing addresses
      // shows which of the three was chosen.
      const auto& got = s.get_active_proposer_policy_for_block_at(block_timestamp_type(108));
      EXPECT_EQ(&got, rows[i].expected) << "row " << i;
   }
}

TEST(block_header_state_queries, policies_and_generations) {
   block_state s;
   fill_block_state(s);
   EXPECT_EQ(&s.get_last_proposed_finalizer_policy(), s.proposed_finalizer_policies[1].second.get());
   s.proposed_finalizer_policies.clear();
   EXPECT_EQ(&s.get_last_proposed_finalizer_policy(), s.pending_finalizer_policy->second.get());
   EXPECT_EQ(&s.get_last_pending_finalizer_policy(), s.pending_finalizer_policy->second.get());
   EXPECT_EQ(s.get_active_finalizer_policy_generation(12), 7u);
   EXPECT_EQ(s.get_active_finalizer_policy_generation(10), 0xFFFFFFFFu);
   EXPECT_THROW((void)s.get_active_finalizer_policy_generation(7), invalid_qc);
   EXPECT_TRUE(s.get_new_protocol_feature_activations().empty());
   EXPECT_EQ(&s.get_last_proposed_proposer_policy(), s.latest_pending_proposer_policy.get());
   EXPECT_EQ(s.block_num(), 12u);
   EXPECT_EQ(s.irreversible_blocknum(), 8u);
}

TEST(legacy_header_state, irreversibility_and_signing_digest) {
   block_state_legacy l;
   fill_block_state_legacy(l);
   EXPECT_EQ(l.calc_dpos_last_irreversible(name(1)), 10u) << "a producer without an entry changes nothing";
   EXPECT_EQ(l.calc_dpos_last_irreversible(name(42)), 10u);
   l.producer_to_last_implied_irb.clear();
   EXPECT_EQ(l.calc_dpos_last_irreversible(name(42)), 0u);
   for (uint64_t i = 0; i < 4; ++i) l.producer_to_last_implied_irb.emplace(name(100 + i), uint32_t(10 * (i + 1)));
   // Names 100 to 103 imply 10, 20, 30 and 40. The result is the second smallest, 20, which three
   // of the four reach.
   EXPECT_EQ(l.calc_dpos_last_irreversible(name(1)), 20u);
   // Name 103 now counts with its proposed number instead of 40. That number ranks at the bottom,
   // which puts 10 in second place.
   EXPECT_EQ(l.calc_dpos_last_irreversible(name(103)), 10u) << "the next producer counts its proposed number";

   const jx::sha256 base = l.sig_digest();
   // The signature is made over this digest, so it cannot be part of it.
   l.header.producer_signature = jx::crypto::signature();
   EXPECT_EQ(l.sig_digest(), base);
   l.pending_schedule.schedule_hash = digest_of("other");
   EXPECT_NE(l.sig_digest(), base);
   fill_block_state_legacy(l);
   l.blockroot_merkle = {};
   jx::sha256::encoder inner;
   const auto hd = l.header.digest();
   inner.write(hd.data(), 32);
   inner.write(jx::sha256().data(), 32);
   EXPECT_EQ(l.sig_digest(), h(inner.result(), l.pending_schedule.schedule_hash)) << "no ids: 32 zero bytes";
}

TEST(finality_values, proposer_policy_and_finalizer_lists_as_dynamic_values) {
   jx::variant v;
   jx::to_variant(*proposer(), v);
   EXPECT_EQ(jx::json::to_string(v).substr(0, 80),
             R"({"proposal_time":"2000-01-01T00:10:17.000","proposer_schedule":{"version":3,"pro)");
   jx::to_variant(policy()->finalizers, v);
   const auto& first = v.get_array().at(0).get_object();
   EXPECT_EQ(first.begin()->key(), "description");
   EXPECT_EQ(first["public_key"].as_string(), g1_key().to_string());
   std::vector<finalizer_authority> back;
   jx::from_variant(v, back);
   EXPECT_EQ(back, policy()->finalizers);

   // The deep-mind twin: the key as text, counted like any text.
   const finalizer_policy_with_string_key twin(*policy());
   EXPECT_EQ(twin.finalizers[0].public_key, g1_key().to_string());
   // count, then per finalizer: description length and bytes, weight, key text length (two
   // LEB128 bytes: the text is longer than 127) and bytes.
   ASSERT_GT(twin.finalizers[0].public_key.size(), 127u);
   // Without the key texts this is 1 + 16 + 11 = 28 bytes: the first description has 5 characters
   // and the second is empty. The sum holds while each text stays below 16384 characters, the
   // limit of a two-byte length.
   EXPECT_EQ(jx::raw::pack_size(twin.finalizers), 1 + (1 + 5 + 8 + 2) + (1 + 0 + 8 + 2) +
                                                      twin.finalizers[0].public_key.size() +
                                                      twin.finalizers[1].public_key.size());
}

TEST(block_state_reading, legacy_chain_head_pointer) {
   block_state_legacy l;
   fill_block_state_legacy(l);
   const auto bytes = jx::raw::pack(block_state_legacy_ptr(std::shared_ptr<block_state_legacy>(&l, [](auto*) {})));
   ASSERT_EQ(bytes[0], 1);
   for (kind k : {kind::memory, kind::cfile_stream}) {
      block_state_legacy_ptr p;
      ASSERT_TRUE(stream_test::read_as(k, bytes, p).ok());
      ASSERT_TRUE(p);
      EXPECT_EQ(p->confirm_count.size(), 300u);
      EXPECT_EQ(p->action_mroot_tolvane, l.action_mroot_tolvane);
      EXPECT_EQ(p->irreversible_blocknum(), 9u);
      auto bad = bytes;
      bad[0] = 2;
      // Starts as a second handle to the object p holds, so after the failed read an equal pointer
      // shows that nothing was replaced.
      block_state_legacy_ptr kept = p;
      const auto o = stream_test::read_as(k, bad, kept);
      ASSERT_TRUE(o.error);
      EXPECT_EQ(o.error->get_log().front().get_format(), "(b & ~1) == 0: ");
      EXPECT_EQ(o.error->get_log().back().get_data()["type"].as_string(), "korvo::chain::block_state_legacy");
      EXPECT_EQ(kept, p);
   }
}
