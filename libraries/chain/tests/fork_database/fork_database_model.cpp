// The fork database of both modes against a naive model over random trees: every insertion
// result and head, every search and branch, the pending LIB, and the survivors of root
// advances and removals.

#include "support/fork_db_fixtures.hpp"

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/fork_database.hpp>

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace {

using namespace korvo::chain;
using namespace fork_db_test;

// Grows the real database and a plain tree model from the same random blocks, then asks both the
// same questions and compares the answers. random_child draws a block, add_random gives it to both
// sides and predicts the result, and check_all compares lookups for each probe id. advance_random
// and remove_random shrink both sides in step. Database and model share the block objects, so
// marking a model node validated also changes what the database sees. start must run first,
// because the other helpers read the model's root.
template <typename BSP>
class ForkDatabaseModel : public ::testing::Test {
 public:
   using model_t = tree_model<BSP>;
   using node = typename model_t::node;
   // A compile-time switch: where it is false, the call to pending_tolvane_lib_id is not
   // instantiated, so that database type need not offer it.
   static constexpr bool tolvane = model_t::tolvane;

   fork_database_t<BSP> db;
   model_t model;
   std::mt19937 rng;
   // Not reset by start, so a tag is not reused across seeds or rounds and siblings at one number
   // get different tags.
   int next_tag = 0;
   block_id_type pending;  // the model's pending LIB

   explicit ForkDatabaseModel() : rng(0) {}

   // n must not be zero. The mt19937 sequence is fixed by the standard and a plain modulo keeps it
   // so, while std::uniform_int_distribution may differ between libraries.
   uint32_t pick(uint32_t n) { return static_cast<uint32_t>(rng() % n); }

   void start(uint32_t seed) {
      rng.seed(seed);
      node_spec r(100, "root", make_id(99, "before"), 1000, 90, 99, true);
      db.reset_root(model.set_root(r));
      pending = block_id_type();
   }

   const node& model_root() const { return *model.root; }

   /// Every id the model knows (held, root, removed) plus one nobody holds.
   std::vector<block_id_type> probe_ids() const {
      std::vector<block_id_type> out;
      for (const auto& [k, n] : model.nodes) out.push_back(n.id);
      // Must stay last: check_all recognises the unknown id by its position at the end.
      out.push_back(make_id(101, "unknown"));
      return out;
   }

   /// The node of `id` walking back from `from` through every node ever made.
   const node* ancestor_with_num(const block_id_type& from, uint32_t num) const {
      for (const node* n = model.find(from); n; n = model.find(n->spec.parent))
         if (n->spec.num == num) return n;
      return nullptr;
   }

   node_spec random_child() {
      // The root is a candidate too, so a parent exists even when nothing is held, and new forks
      // can start at any height.
      std::vector<const node*> parents{&model_root()};
      for (const auto& h : model.held) parents.push_back(&model.nodes.at(h));
      const node& p = *parents[pick(static_cast<uint32_t>(parents.size()))];
      node_spec s(p.spec.num + 1, "b" + std::to_string(next_tag++), p.id, p.spec.timestamp + 1 + pick(2));
      s.validated = pick(3) == 0;
      if constexpr (tolvane) {
         // Claims never go backwards along a branch or below the current root. With root 100 and a
         // parent 103 that claims 101, the target is 101 to 103; once the root is 102, it is 102
         // or 103. A child of the root can only claim the root.
         const uint32_t low = std::max(model_root().spec.num, p.id == model_root().id ? 0u : p.spec.qc_target);
         s.qc_target = low + pick(p.spec.num - low + 1);
         s.qc_strong = pick(2) == 0;
         s.has_claim = pick(8) != 0;
         if (!s.has_claim) s.qc_strong = false;
      } else {
         s.irreversible = p.spec.irreversible + pick(2);
      }
      return s;
   }

   /// The model's pending LIB after adding `s`: a strong claim on a held block of its branch
   /// makes that block's own claimed block final.
   void model_claim(const node_spec& s) {
      if constexpr (tolvane) {
         if (!s.has_claim || !s.qc_strong) return;
         if (s.qc_target <= block_header::num_from_id(pending)) return;
         const node* b = nullptr;
         // Starts at the parent and stops at the first block not held, so a claim on the root
         // itself finds nothing and leaves the pending LIB alone.
         for (const node* n = model.find(s.parent); n && model.is_held(n->id); n = model.find(n->spec.parent))
            if (n->spec.num == s.qc_target) b = n;
         if (!b) return;
         // With root 100, if block 102 claims 101 and a new 103 strongly claims 102, then 101
         // becomes pending. The walk may pass the root, because a block that survived an advance
         // can claim a number below the new root.
         const node* final_block = ancestor_with_num(b->id, b->spec.qc_target);
         ASSERT_NE(final_block, nullptr);
         if (final_block->spec.num > block_header::num_from_id(pending)) pending = final_block->id;
      }
   }

   void add_random() {
      const node_spec s = random_child();
      const node* old_head = model.head();
      // The id is taken before the model changes, with the root standing in when nothing is held,
      // so the first child of the root counts as extending the head.
      const block_id_type old_head_id = old_head ? old_head->id : model_root().id;
      const BSP bsp = model.make(s);
      model_claim(s);
      model.held.push_back(make_id(s.num, s.tag));
      const node* new_head = model.head();
      add_result_t expected = add_result_t::added;
      // Being the new head is not enough for head_extended: a block that wins from any parent
      // other than the old head is a switch.
      if (new_head->id == make_id(s.num, s.tag))
         expected = s.parent == old_head_id ? add_result_t::head_extended : add_result_t::head_switched;
      EXPECT_EQ(db.add(bsp, ignore_duplicate_t::no), expected) << s.tag;
   }

   void add_duplicate() {
      if (model.held.empty()) return;
      const node& n = model.nodes.at(model.held[pick(static_cast<uint32_t>(model.held.size()))]);
      // Neither call may change the tree; the size and branch comparisons in the next check_all
      // would show it if one did.
      EXPECT_EQ(db.add(n.bsp, ignore_duplicate_t::yes), add_result_t::duplicate_ignored);
      EXPECT_THROW(db.add(n.bsp, ignore_duplicate_t::no), fork_database_exception);
   }

   // ---- the model's answers ----

   std::vector<block_id_type> branch_ids(const block_id_type& start) const {
      std::vector<block_id_type> out;
      for (const node* n : model.branch(start)) out.push_back(n->id);
      return out;
   }

   template <typename Seq>
   static std::vector<block_id_type> ids(const Seq& seq) {
      std::vector<block_id_type> out;
      for (const auto& b : seq) out.push_back(b ? id_of(*b) : block_id_type());
      return out;
   }

   /// Path from a held block (or the root) down to the root, root included.
   std::vector<block_id_type> path_to_root(const block_id_type& id) const {
      std::vector<block_id_type> out = branch_ids(id);
      out.push_back(model_root().id);
      return out;
   }

   // Walks down from `id` and stops at `claimed`, which is itself still examined. With 103, 102
   // and 101 on root 100 and only 101 validated, claiming 102 gives false and claiming 101 gives
   // true. A walk that reaches the root gives true, also when `claimed` is not on the branch.
   bool model_validated_exists(const block_id_type& id, const block_id_type& claimed) const {
      if (!model.is_held(id)) return id == model_root().id;
      for (const node* n = model.find(id); n && model.is_held(n->id); n = model.find(n->spec.parent)) {
         if (n->bsp->validated.load()) return true;
         if (n->id == claimed) return false;
      }
      return true;
   }

   void check_all() {
      // Fatal, so a size mismatch ends this check before the long comparison loops.
      ASSERT_EQ(db.size(), model.held.size());
      const node* h = model.head();
      EXPECT_EQ(db.head(include_root_t::no) ? id_of(*db.head(include_root_t::no)) : block_id_type(),
                h ? h->id : block_id_type());
      EXPECT_EQ(id_of(*db.head(include_root_t::yes)), h ? h->id : model_root().id);
      EXPECT_EQ(id_of(*db.root()), model_root().id);
      if constexpr (tolvane) {
         // Advances and removals leave the model's pending LIB untouched, so the database must
         // keep its value through both.
         EXPECT_EQ(db.pending_tolvane_lib_id(), pending);
      }

      const auto probes = probe_ids();
      const uint32_t root_num = model_root().spec.num;
      uint32_t max_num = root_num;
      for (const auto& k : model.held) max_num = std::max(max_num, model.nodes.at(k).spec.num);

      for (size_t pi = 0; pi < probes.size(); ++pi) {
         const block_id_type& id = probes[pi];
         const bool held = model.is_held(id);
         // The root is not a held block: block_exists is false for it, and get_block finds it only
         // with include_root_t::yes.
         EXPECT_EQ(db.block_exists(id), held);
         EXPECT_EQ(db.get_block(id, include_root_t::no) != nullptr, held);
         EXPECT_EQ(db.get_block(id, include_root_t::yes) != nullptr, held || id == model_root().id);

         const auto expected_branch = branch_ids(id);
         EXPECT_EQ(ids(db.fetch_branch(id)), expected_branch);
         std::vector<signed_block_ptr> blocks;
         for (const auto& b : expected_branch) blocks.push_back(model.find(b)->bsp->block);
         EXPECT_EQ(db.fetch_block_branch(id), blocks);
         auto full = expected_branch;
         // The root is expected at the end for every probe, even when the branch itself is empty.
         full.push_back(model_root().id);
         EXPECT_EQ(ids(db.fetch_full_branch(id)), full);

         // Runs from one below the root to one above the tallest block, so misses at both ends are
         // covered.
         for (uint32_t n = root_num - 1; n <= max_num + 1; ++n) {
            for (const auto ir : {include_root_t::no, include_root_t::yes}) {
               block_id_type want;
               // The root answers for its own number whatever the id, including an unknown one.
               if (ir == include_root_t::yes && n == root_num)
                  want = model_root().id;
               else if (n > root_num) {
                  for (const auto& b : expected_branch)
                     if (model.find(b)->spec.num == n) want = b;
               }
               const auto got = db.search_on_branch(id, n, ir);
               EXPECT_EQ(got ? id_of(*got) : block_id_type(), want) << n;
            }
            // The limit trims from the top: for 103, 102, 101 and n = 102 the result is 102, 101.
            std::vector<block_id_type> upto;
            for (const auto& b : expected_branch)
               if (model.find(b)->spec.num <= n) upto.push_back(b);
            EXPECT_EQ(ids(db.fetch_branch(id, n)), upto);
         }

         const auto path = path_to_root(id);
         for (size_t qi = 0; qi < probes.size(); ++qi) {
            // A third of the partners for each block (rotating), and always the root and the
            // unknown id: every pair kind is met while the run stays short.
            const block_id_type& other = probes[qi];
            if ((pi + qi) % 3 != 0 && other != model_root().id && qi + 1 != probes.size()) continue;
            // fetch_branch with a first kept id
            std::vector<block_id_type> kept;
            // Keeps `other` and everything below it; if `other` is not on the branch, the result
            // is empty.
            bool keep = false;
            for (const auto& b : expected_branch) {
               if (b == other) keep = true;
               if (keep) kept.push_back(b);
            }
            EXPECT_EQ(ids(db.fetch_branch(id, other)), kept);

            // descendant: `id` held and `other` a proper ancestor (root included)
            const bool desc = held && std::find(path.begin() + 1, path.end(), other) != path.end();
            EXPECT_EQ(db.is_descendant_of(other, id), desc);

            EXPECT_EQ(db.validated_block_exists(id, other), model_validated_exists(id, other));

            // the two branches down to the common ancestor
            const bool resolvable_a = held || id == model_root().id;
            const bool resolvable_b = model.is_held(other) || other == model_root().id;
            if (!resolvable_a || !resolvable_b) {
               // Refusals are costly to raise; one partner per block shows them.
               if (other == probes.back()) {
                  EXPECT_THROW(db.fetch_branch_from(id, other), fork_db_block_not_found);
               }
               continue;
            }
            const auto& pa = path;
            const auto pb = path_to_root(other);
            // Both paths end at the root, so the search for the first shared id ends. For paths
            // 103, 102a, 101, 100 and 102b, 101, 100 it gives ia = 2 and ib = 1, so the expected
            // halves are 103, 102a and 102b, without the shared 101.
            size_t ia = 0;
            while (std::find(pb.begin(), pb.end(), pa[ia]) == pb.end()) ++ia;
            const size_t ib = static_cast<size_t>(std::find(pb.begin(), pb.end(), pa[ia]) - pb.begin());
            const auto got = db.fetch_branch_from(id, other);
            EXPECT_EQ(ids(got.first), std::vector<block_id_type>(pa.begin(), pa.begin() + static_cast<std::ptrdiff_t>(ia)));
            EXPECT_EQ(ids(got.second), std::vector<block_id_type>(pb.begin(), pb.begin() + static_cast<std::ptrdiff_t>(ib)));
         }
      }

      for (uint32_t n = root_num - 1; n <= max_num + 1; ++n)
         for (const auto ir : {include_root_t::no, include_root_t::yes}) {
            const auto head = db.head(ir);
            // Compared with the database's own search_on_branch, which the loop above has already
            // checked against the model.
            const auto want = head ? db.search_on_branch(id_of(*head), n, ir) : BSP{};
            EXPECT_EQ(db.search_on_head_branch(n, ir), want);
         }
   }

   // ---- shrinking ----

   std::vector<block_id_type> descendants_of(const block_id_type& id) const {
      // Each held block walks up until its parent is `id`, so `id` itself is not in the result. It
      // reads model.held and must run before that list is changed.
      std::vector<block_id_type> out;
      for (const auto& k : model.held)
         for (const node* n = &model.nodes.at(k); n && model.is_held(n->id); n = model.find(n->spec.parent))
            if (n->spec.parent == id) {
               out.push_back(k);
               break;
            }
      return out;
   }

   void advance_random() {
      if (model.held.empty()) return;
      const node& target = model.nodes.at(model.held[pick(static_cast<uint32_t>(model.held.size()))]);
      if (!target.bsp->validated.load()) {
         EXPECT_THROW(db.advance_root(target.id), fork_database_exception);
         target.bsp->validated = true;  // validate it, as the controller would after applying
      }
      db.advance_root(target.id);
      // Computed while the old held list is still in place; the target's ancestors and side
      // branches drop out here.
      const auto survivors = descendants_of(target.id);
      model.root = target;
      model.held = survivors;
   }

   void remove_random() {
      if (pick(2) == 0 && !model.held.empty()) {
         const block_id_type id = model.nodes.at(model.held[pick(static_cast<uint32_t>(model.held.size()))]).id;
         // Removing by id takes the whole subtree, since no held block may be left without its
         // parent.
         auto gone = descendants_of(id);
         gone.push_back(id);
         db.remove(id);
         std::erase_if(model.held, [&](const block_id_type& k) { return std::find(gone.begin(), gone.end(), k) != gone.end(); });
      } else {
         // With root 100 this draws 101 to 106: 101 empties the tree, and a number above the
         // tallest block removes nothing.
         const uint32_t n = model_root().spec.num + 1 + pick(6);
         db.remove(n);
         std::erase_if(model.held, [&](const block_id_type& k) { return model.nodes.at(k).spec.num >= n; });
      }
   }
};

using modes = ::testing::Types<block_state_legacy_ptr, block_state_ptr>;
TYPED_TEST_SUITE(ForkDatabaseModel, modes);

TYPED_TEST(ForkDatabaseModel, RandomTreesAgreeWithTheModel) {
   for (uint32_t seed = 1; seed <= 8; ++seed) {
      SCOPED_TRACE(seed);
      // The fixture is a template, so its members are dependent names and need this->.
      this->start(seed);
      for (int round = 0; round < 3; ++round) {
         for (int i = 0; i < 14; ++i) {
            this->add_random();
            if (this->pick(6) == 0) this->add_duplicate();
         }
         this->check_all();
         // A fatal assertion returns only from the helper it is in, so the test has to stop
         // itself.
         if (this->HasFatalFailure()) return;
         this->advance_random();
         this->check_all();
         this->remove_random();
         this->check_all();
         if (this->HasFatalFailure()) return;
      }
   }
}

}  // namespace
