// Randomised model test of the undoable index: long random sequences of creations,
// modifications (with and without key clashes, with throwing modifiers), removals and
// nested level operations, checked after every step against a plain map with one copy
// per level. The seed is fixed and printed; TOVARIX_MODEL_SEED and TOVARIX_MODEL_STEPS
// override it and the length.

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "undo_index_fixture.hpp"

using namespace tovarix_test;

namespace {

// Supplies what model_run needs for one row type: a plain value to keep in the model, ways to draw
// and change it, conversion to and from a row, the uniqueness rule, and lookups by secondary key.
// pair_traits offers the same set.
struct keyed_traits {
   using index_type = keyed_index;
   using row_type = keyed_row;
   struct value {
      uint64_t key = 0;
      uint64_t payload = 0;
      std::string text;
      bool operator==(const value&) const = default;
   };

   // Keys come from 0 to 47, so at most 48 rows can be live at once and clashes become frequent as
   // the table fills.
   static value random_value(std::mt19937_64& rng) {
      static const char* texts[] = {"", "a", "blob", "a longer blob that certainly needs its own buffer"};
      return {rng() % 48, rng() % 1000, texts[rng() % 4]};
   }
   static value mutate(const value& v, std::mt19937_64& rng) {
      value out = random_value(rng);
      if (rng() % 2 == 0) out.key = v.key;  // change only what is not a key
      return out;
   }
   static void write(row_type& r, const value& v) {
      r.key = v.key;
      r.payload = v.payload;
      r.text = std::string_view(v.text);
   }
   static value read(const row_type& r) { return {r.key, r.payload, r.text.str()}; }
   // Must mirror the unique secondary orders of the index: the model predicts from it which
   // operations throw.
   static bool clash(const value& a, const value& b) { return a.key == b.key; }

   // Each model row must be reachable by its key and carry the same id, which shows that the
   // secondary order followed every change and undo.
   static void check_lookups(const index_type& idx, const std::map<int64_t, value>& rows, std::mt19937_64& rng) {
      const auto& by_k = idx.get<by_key>();
      for (const auto& [id, v] : rows) {
         auto it = by_k.find(v.key);
         ASSERT_NE(it, by_k.end());
         ASSERT_EQ(it->id._id, id);
      }
      // Also asks for a key that may be absent, from the same range 0 to 47, to catch stale
      // entries left behind by a removal or an undo.
      const uint64_t probe = rng() % 48;
      bool present = false;
      for (const auto& [id, v] : rows) present |= v.key == probe;
      ASSERT_EQ(by_k.find(probe) != by_k.end(), present);
   }
};

struct pair_traits {
   using index_type = pair_index;
   using row_type = pair_row;
   struct value {
      uint32_t key = 0;
      uint32_t a = 0;
      int32_t b = 0;
      uint64_t payload = 0;
      bool operator==(const value&) const = default;
   };

   // Draws from 40 keys and 6 * 9 = 54 pairs, with b from -4 to 4, so both unique orders see
   // clashes and negative parts are compared too.
   static value random_value(std::mt19937_64& rng) {
      return {static_cast<uint32_t>(rng() % 40), static_cast<uint32_t>(rng() % 6), static_cast<int32_t>(rng() % 9) - 4,
              rng() % 1000};
   }
   // Keeps the key, the pair, both or neither, so that modifications reposition the row in one
   // secondary order, in both or in none. A kept part cannot clash with another row, as the row
   // already held it.
   static value mutate(const value& v, std::mt19937_64& rng) {
      value out = random_value(rng);
      switch (rng() % 4) {
         case 0: out.key = v.key; break;
         case 1:
            out.a = v.a;
            out.b = v.b;
            break;
         case 2:
            out.key = v.key;
            out.a = v.a;
            out.b = v.b;
            break;
         default: break;
      }
      return out;
   }
   static void write(row_type& r, const value& v) {
      r.key = v.key;
      r.a = v.a;
      r.b = v.b;
      r.payload = v.payload;
   }
   static value read(const row_type& r) { return {r.key, r.a, r.b, r.payload}; }
   // Either unique order is enough for a clash: (key 1, a 2, b 3) clashes with (5, 2, 3) through
   // the pair, but not with (5, 2, 4).
   static bool clash(const value& x, const value& y) { return x.key == y.key || (x.a == y.a && x.b == y.b); }

   static void check_lookups(const index_type& idx, const std::map<int64_t, value>& rows, std::mt19937_64&) {
      const auto& by_k = idx.get<by_key>();
      const auto& by_p = idx.get<by_pair>();
      for (const auto& [id, v] : rows) {
         auto k = by_k.find(v.key);
         ASSERT_NE(k, by_k.end());
         ASSERT_EQ(k->id._id, id);
         auto it = by_p.find(boost::make_tuple(v.a, v.b));
         ASSERT_NE(it, by_p.end());
         ASSERT_EQ(it->id._id, id);
      }
      // Prefix lookups on the composite key agree with the model too.
      for (uint32_t a = 0; a < 6; ++a) {
         // Counts by a full scan, so a value of a that no row has must give 0 from the index as
         // well.
         uint64_t expected = 0;
         for (const auto& [id, v] : rows) expected += v.a == a;
         ASSERT_EQ(by_p.count(boost::make_tuple(a)), expected);
      }
   }
};

// Drives the index and the model through the same operations. The do_ methods draw their choices
// from _rng, work out from the model what the index has to do, and bring the model to the expected
// state. _rows, _touched, _next_id and _revision are the live state; _levels holds the states to
// return to, newest at the back.
template <typename Traits>
class model_run {
   using value = typename Traits::value;
   using index_type = typename Traits::index_type;
   using row_type = typename Traits::row_type;

   // The live state as it was when the level began, before any change made within it. Restoring it
   // is the whole of an undo.
   struct level {
      std::map<int64_t, value> rows;
      std::set<int64_t> touched;
      int64_t next_id;
   };

 public:
   model_run(uint64_t seed) : _rng(seed) {}

   void run(int steps) {
      for (_step = 0; _step < steps; ++_step) {
         step();
         verify();
         // A failed ASSERT only leaves the function it stands in, so the loop has to ask for
         // failures itself. Stopping at the first one keeps the reported step and operation next
         // to the cause.
         if (::testing::Test::HasFatalFailure() || ::testing::Test::HasNonfatalFailure()) {
            ADD_FAILURE() << "diverged at step " << _step << " after " << _last_op;
            return;
         }
      }
      // Destroying armed sessions undoes levels that the model still holds. That needs no
      // bookkeeping here, because undoing everything brings both sides to the state below the
      // oldest level.
      _sessions.clear();
      _idx.undo_all();
      model_undo_all();
      verify();
   }

 private:
   // ---- model ----

   void model_add() {
      _levels.push_back({_rows, _touched, _next_id});
      _touched.clear();
      ++_revision;
   }
   void model_undo() {
      // With no level open, undo has to change nothing, the revision included.
      if (_levels.empty()) return;
      _rows = _levels.back().rows;
      _touched = _levels.back().touched;
      _next_id = _levels.back().next_id;
      _levels.pop_back();
      --_revision;
   }
   // Keeps the live rows and drops the newest saved state, so a later undo goes back to the start
   // of the level below.
   void model_squash() {
      if (_levels.empty()) return;
      if (_levels.size() >= 2) {
         // Rows saved or created in either level count as saved in the merged one.
         _touched.insert(_levels.back().touched.begin(), _levels.back().touched.end());
      } else {
         // The last level is gone, so nothing can be undone and no row counts as saved.
         _touched.clear();
      }
      _levels.pop_back();
      --_revision;
   }
   // Drops the levels up to revision r and keeps the newer ones, without touching the live rows.
   // With revision 7 and three levels, r = 5 gives d = 2, so the oldest level is erased; r = 4
   // gives d = 3 and changes nothing; r = 7 clears all.
   void model_commit(uint64_t r) {
      const uint64_t current = static_cast<uint64_t>(_revision);
      if (r >= current) {
         _levels.clear();
         _touched.clear();
         return;
      }
      const uint64_t d = current - r;
      if (d >= _levels.size()) return;
      _levels.erase(_levels.begin(), _levels.begin() + static_cast<std::ptrdiff_t>(_levels.size() - d));
   }
   void model_undo_all() {
      while (!_levels.empty()) model_undo();
   }
   // A row being modified is excepted, since it may keep its own keys. nullopt equals no id, so a
   // creation is compared with all rows.
   bool clashes(const value& v, std::optional<int64_t> except) const {
      for (const auto& [id, other] : _rows)
         if (id != except && Traits::clash(v, other)) return true;
      return false;
   }

   std::optional<int64_t> random_row() {
      if (_rows.empty()) return std::nullopt;
      auto it = _rows.begin();
      std::advance(it, static_cast<std::ptrdiff_t>(_rng() % _rows.size()));
      return it->first;
   }
   // Dereferences the result of find unchecked: the id must come from _rows, which verify() has
   // matched with the index after the previous step.
   const row_type& live(int64_t id) { return *_idx.find(id); }

   // ---- one random step ----

   void step() {
      // The thresholds are cumulative percentages: 24 create, 26 modify, 13 remove in two ways, 9
      // start a level, and so on down to 2 for set_revision.
      const unsigned op = static_cast<unsigned>(_rng() % 100);
      if (op < 24) {
         do_create();
      } else if (op < 50) {
         do_modify();
      } else if (op < 60) {
         do_remove();
      } else if (op < 63) {
         do_remove_object();
      } else if (op < 72) {
         do_start_level();
      } else if (op < 78) {
         _last_op = "undo";
         _idx.undo();
         model_undo();
      } else if (op < 84) {
         _last_op = "squash";
         if (_rng() % 3 == 0) {
            _idx.squash();  // no compaction: undo must still sort the records out
         } else {
            _idx.squash_and_compress();
         }
         model_squash();
      } else if (op < 93) {
         do_end_session();
      } else if (op < 97) {
         do_commit();
      } else if (op < 98) {
         _last_op = "undo_all";
         _idx.undo_all();
         model_undo_all();
      } else {
         do_set_revision();
      }
   }

   void do_create() {
      _last_op = "create";
      const value v = Traits::random_value(_rng);
      if (clashes(v, std::nullopt)) {
         // A refused creation must not use up an id: _next_id stays, and the next successful
         // creation is checked against it.
         EXPECT_THROW(_idx.emplace([&](row_type& r) { Traits::write(r, v); }), std::logic_error);
         return;
      }
      const auto& r = _idx.emplace([&](row_type& row) { Traits::write(row, v); });
      ASSERT_EQ(r.id._id, _next_id);
      _rows[_next_id] = v;
      if (!_levels.empty()) _touched.insert(_next_id);
      ++_next_id;
   }

   void do_modify() {
      _last_op = "modify";
      auto id = random_row();
      if (!id) return;
      const value v = Traits::mutate(_rows[*id], _rng);
      const bool throwing = _rng() % 8 == 0;
      // True when this modification is the first to touch the row in the newest level, so the
      // index has to save the old value. It decides below what a clash leaves behind.
      const bool copy_made = !_levels.empty() && !_touched.count(*id);
      const bool clash = clashes(v, *id);
      auto modifier = [&](row_type& r) {
         // Writes before throwing, so the exception finds the row already changed.
         Traits::write(r, v);
         if (throwing) throw std::domain_error("modifier");
      };
      // Tested before the clash, because the modifier's own exception is the one expected even
      // when the new value clashes as well.
      if (throwing) {
         EXPECT_THROW(_idx.modify(live(*id), modifier), std::domain_error);
      } else if (clash) {
         EXPECT_THROW(_idx.modify(live(*id), modifier), std::logic_error);
      } else {
         _idx.modify(live(*id), modifier);
      }
      // Without a clash the new value stays, even if the modifier threw after writing it.
      if (!clash) {
         _rows[*id] = v;
         if (copy_made) _touched.insert(*id);
      } else if (!copy_made) {
         // A clash with no fresh copy to fall back on costs the row. With one, the row returns to
         // its old value and the model stays as it is. Moving a row from key 3 to a taken key 9
         // thus removes it when no level is open, but leaves it at 3 when the open level had not
         // yet saved it.
         _rows.erase(*id);
         _touched.erase(*id);
      }
   }

   void do_remove() {
      _last_op = "remove";
      auto id = random_row();
      if (!id) return;
      _idx.remove(live(*id));
      _rows.erase(*id);
      _touched.erase(*id);
   }

   void do_remove_object() {
      _last_op = "remove_object";
      // Ranges from -2 to _next_id + 1, which covers negative ids, live and removed ones, and ids
      // not handed out yet.
      const int64_t id = static_cast<int64_t>(_rng() % static_cast<uint64_t>(_next_id + 4)) - 2;
      if (_rows.count(id)) {
         _idx.remove_object(id);
         _rows.erase(id);
         _touched.erase(id);
      } else {
         EXPECT_THROW(_idx.remove_object(id), std::out_of_range);
      }
   }

   void do_start_level() {
      _last_op = "start level";
      if (_levels.size() >= 10) return;
      switch (_rng() % 4) {
         // add_session opens a level that no session object owns. A session started with false
         // opens none, so it returns before model_add().
         case 0: _idx.add_session(); break;
         case 1: _sessions.push_back(_idx.start_undo_session(false)); return;
         default: _sessions.push_back(_idx.start_undo_session(true)); break;
      }
      model_add();
   }

   void do_end_session() {
      _last_op = "end session";
      if (_sessions.empty()) return;
      auto& s = _sessions.back();
      // Read before the session is used, so that it tells whether ending it should affect a level
      // at all.
      const bool armed = s.armed();
      switch (_rng() % 4) {
         // The level outlives its session: pop_back() below must not undo it, and the model keeps
         // it.
         case 0: s.push(); break;
         case 1:
            s.squash();
            if (armed) model_squash();
            break;
         case 2:
            s.undo();
            if (armed) model_undo();
            break;
         default:
            if (armed) model_undo();
            break;  // destroyed below
      }
      _sessions.pop_back();
   }

   void do_commit() {
      _last_op = "commit";
      const auto [low, high] = _idx.undo_stack_revision_range();
      uint64_t r;
      if (_rng() % 10 == 0) {
         r = static_cast<uint64_t>(int64_t{-1});
      } else {
         // Ranges from low - 1 to high + 1, one step beyond the open levels on both sides. The
         // other branch passes the largest unsigned value, which commits everything.
         r = static_cast<uint64_t>(low - 1 + static_cast<int64_t>(_rng() % static_cast<uint64_t>(high - low + 3)));
      }
      _idx.commit(r);
      model_commit(r);
   }

   void do_set_revision() {
      _last_op = "set_revision";
      // Ranges from one below the current revision to two above it. From 5, a target of 4 must
      // throw, and 5, 6 or 7 is accepted when no level is open.
      const int64_t target = _revision + static_cast<int64_t>(_rng() % 4) - 1;
      // Revisions compare as unsigned numbers: -1 is above every other.
      if (!_levels.empty() || static_cast<uint64_t>(target) < static_cast<uint64_t>(_revision)) {
         EXPECT_THROW(_idx.set_revision(static_cast<uint64_t>(target)), std::logic_error);
         return;
      }
      _idx.set_revision(static_cast<uint64_t>(target));
      _revision = target;
   }

   // ---- comparison ----

   void verify() {
      ASSERT_TRUE(_idx.check_invariants());
      // Has to hold before the loop below, which advances the index iterator once per model row
      // and would otherwise run past the end.
      ASSERT_EQ(_idx.size(), _rows.size());
      auto it = _idx.begin();
      for (const auto& [id, v] : _rows) {
         ASSERT_EQ(it->id._id, id);
         ASSERT_EQ(Traits::read(*it), v) << "row " << id;
         ++it;
      }
      ASSERT_EQ(_idx.revision(), _revision);
      ASSERT_EQ(_idx.undo_level_count(), _levels.size());
      // The range is (lowest, current): revision 7 with three open levels gives (4, 7).
      ASSERT_EQ(_idx.undo_stack_revision_range(),
                std::make_pair(_revision - static_cast<int64_t>(_levels.size()), _revision));
      ASSERT_EQ(_idx.next_id(), _next_id);
      Traits::check_lookups(_idx, _rows, _rng);
   }

   std::mt19937_64 _rng;
   // Member order matters: _idx is bound to the index inside _seg, and _sessions, declared later,
   // is destroyed first, while the index they act on still exists.
   segment_with<index_type> _seg{16u << 20};
   index_type& _idx = *_seg.idx;
   std::vector<typename index_type::session> _sessions;

   std::map<int64_t, value> _rows;
   std::set<int64_t> _touched;  // rows created or saved since the newest level began
   int64_t _next_id = 0;
   int64_t _revision = 0;
   std::vector<level> _levels;
   int _step = 0;
   const char* _last_op = "";
};

// Text that does not start with a number reads as 0, not as the fallback.
uint64_t env_or(const char* name, uint64_t fallback) {
   const char* text = std::getenv(name);
   return text == nullptr ? fallback : std::strtoull(text, nullptr, 10);
}

template <typename Traits>
void run_seeds(const char* label) {
   const uint64_t base = env_or("TOVARIX_MODEL_SEED", 20261217);
   const int steps = static_cast<int>(env_or("TOVARIX_MODEL_STEPS", 15000));
   // Runs three consecutive seeds. A failing seed given as the new base is run first, so the
   // printed setting repeats the failure at once.
   for (uint64_t s = base; s < base + 3; ++s) {
      std::cout << label << ": seed " << s << ", " << steps << " steps" << std::endl;
      model_run<Traits>(s).run(steps);
      if (::testing::Test::HasFailure()) {
         ADD_FAILURE() << "reproduce with TOVARIX_MODEL_SEED=" << s;
         return;
      }
   }
}

TEST(UndoIndexModel, OneSecondaryKeyWithSharedStrings) { run_seeds<keyed_traits>("one secondary key"); }

TEST(UndoIndexModel, TwoSecondaryKeysOneComposite) { run_seeds<pair_traits>("two secondary keys"); }

}  // namespace
