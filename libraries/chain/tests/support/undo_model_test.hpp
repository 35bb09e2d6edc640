#pragma once
// Model-based test of the undoable index for the chain's row types. A run drives one
// table in an open database segment with random creations, modifications (with key
// clashes and throwing modifiers), removals, sessions, pushes, undos, squashes and
// commits, and checks after every step against a model that keeps a full copy of the rows
// per undo level:
// - the rows, their values, revision, level count, next id and revision range;
// - the order of every index against a Boost.MultiIndex container with the same index
//   declaration, filled with heap copies of the model's rows;
// - at the end, the segment memory: once every row is gone, only the node batches of the
//   two free lists stay allocated, so a buffer leaked or freed twice shows up.
//
// A row type takes part through a traits class:
//
//   struct my_traits {
//      using row_type = ...;                   // the row
//      using multi_index = ...;                // its Boost.MultiIndex declaration
//      static constexpr bool heap_rows = true; // false when the row can only live in a segment
//      struct value { ...; bool operator==(const value&) const = default; };  // every field but id
//      static value random_value(std::mt19937_64&);
//      static value mutate(const value&, std::mt19937_64&);  // sometimes keeps the keys
//      static void write(row_type&, const value&);
//      static value read(const row_type&);
//      static constexpr std::size_t max_rows = 16;  // optional: rows kept at most (120)
//   };
//
// and is run with undo_model::run_seeds<my_traits>("label"). The named scenarios
// (undo_model::scenario_*) use the same traits.

#include <tovarix/pinnable_mapped_file.hpp>
#include <tovarix/undo_index.hpp>

#include <gtest/gtest.h>

#include <boost/interprocess/anonymous_shared_memory.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <stdlib.h>

namespace undo_model {

using segment_manager = tovarix::pinnable_mapped_file::segment_manager;

/// A mapped database segment in a temporary directory, registered so that blobs of rows
/// stored in it allocate in it.
class segment {
 public:
   explicit segment(std::size_t bytes = 64u << 20) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "korvo-undo-model-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
      _dir = tmpl;
      _file = std::make_unique<tovarix::pinnable_mapped_file>(_dir, true, bytes, false,
                                                              tovarix::pinnable_mapped_file::mapped);
   }
   ~segment() {
      _file.reset();
      std::error_code ec;
      std::filesystem::remove_all(_dir, ec);
   }
   segment(const segment&) = delete;
   segment& operator=(const segment&) = delete;

   segment_manager* manager() const { return _file->segment(); }
   std::size_t free_memory() const { return manager()->get_free_memory(); }
   /// Free memory that one allocation of `bytes` takes from the segment.
   std::size_t cost_of(std::size_t bytes) const {
      const std::size_t before = free_memory();
      void* p = manager()->allocate(bytes);
      const std::size_t after = free_memory();
      manager()->deallocate(p);
      return before - after;
   }

 private:
   std::filesystem::path _dir;
   std::unique_ptr<tovarix::pinnable_mapped_file> _file;
};

/// The row type's name without its namespaces, for test names.
template <typename T>
std::string demangled_row_name() {
   const std::string n = tovarix::demangled_type_name<T>();
   const auto p = n.rfind("::");
   return p == std::string::npos ? n : n.substr(p + 2);
}

template <typename Traits>
using index_of = tovarix::generic_index<typename Traits::multi_index>;

/// An undoable index of the traits' row type built in a segment.
template <typename Traits>
class table {
 public:
   using index_type = index_of<Traits>;
   table() : _seg() {
      _idx = _seg.manager()->template construct<index_type>(boost::interprocess::anonymous_instance)(_seg.manager());
   }
   ~table() { _seg.manager()->destroy_ptr(_idx); }
   index_type& idx() { return *_idx; }
   segment& seg() { return _seg; }

 private:
   segment _seg;
   index_type* _idx = nullptr;
};

// ---- comparison with Boost.MultiIndex ----

template <typename Traits>
using heap_container = typename Traits::multi_index;

/// True when rows a and b have equal keys in some unique index after by_id.
template <typename Traits, std::size_t K = 1>
bool secondary_keys_clash(const heap_container<Traits>& c, const typename Traits::row_type& a,
                          const typename Traits::row_type& b) {
   if constexpr (K >= index_of<Traits>::index_count) {
      return false;
   } else {
      const auto& view = c.template get<K>();
      const auto key = view.key_extractor();
      const auto less = view.key_comp();
      if (!less(key(a), key(b)) && !less(key(b), key(a))) return true;
      return secondary_keys_clash<Traits, K + 1>(c, a, b);
   }
}

/// Checks that index K of the undoable index lists the rows in the order of index K of the
/// Boost.MultiIndex container.
template <typename Traits, std::size_t K = 0>
void expect_same_orders(const index_of<Traits>& idx, const heap_container<Traits>& c) {
   if constexpr (K < index_of<Traits>::index_count) {
      std::vector<int64_t> ours, theirs;
      for (const auto& r : idx.template get<K>()) ours.push_back(r.id._id);
      for (const auto& r : c.template get<K>()) theirs.push_back(r.id._id);
      ASSERT_EQ(ours, theirs) << "order of index " << K;
      // Every row is found again by its own key in that index.
      for (const auto& r : c.template get<K>()) {
         const auto key = c.template get<K>().key_extractor()(r);
         auto it = idx.template get<K>().find(key);
         ASSERT_NE(it, idx.template get<K>().end()) << "index " << K << " lost row " << r.id._id;
         ASSERT_EQ(it->id._id, r.id._id);
      }
      expect_same_orders<Traits, K + 1>(idx, c);
   }
}

// ---- the random run ----

template <typename Traits>
class model_run {
   using value = typename Traits::value;
   using row_type = typename Traits::row_type;
   using index_type = index_of<Traits>;

   struct level {
      std::map<int64_t, value> rows;
      std::set<int64_t> touched;
      int64_t next_id;
   };

 public:
   explicit model_run(uint64_t seed) : _rng(seed) {
      // Warm the level stack once, so that its first block is part of the baseline.
      _idx.add_session();
      _idx.undo();
      _idx.set_revision(0);
      _free_at_start = _table.seg().free_memory();
   }

   void run(int steps) {
      for (_step = 0; _step < steps; ++_step) {
         step();
         verify();
         if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "diverged at step " << _step << " after " << _last_op;
            return;
         }
      }
      _sessions.clear();
      _idx.undo_all();
      model_undo_all();
      verify();
      check_no_leak();
   }

 private:
   // ---- model ----

   void model_add() {
      _levels.push_back({_rows, _touched, _next_id});
      _touched.clear();
      ++_revision;
   }
   void model_undo() {
      if (_levels.empty()) return;
      _rows = _levels.back().rows;
      _touched = _levels.back().touched;
      _next_id = _levels.back().next_id;
      _levels.pop_back();
      --_revision;
   }
   void model_squash() {
      if (_levels.empty()) return;
      if (_levels.size() >= 2) {
         _touched.insert(_levels.back().touched.begin(), _levels.back().touched.end());
      } else {
         _touched.clear();
      }
      _levels.pop_back();
      --_revision;
   }
   void model_commit(uint64_t r) {
      const auto current = static_cast<uint64_t>(_revision);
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

   bool clashes(const value& v, std::optional<int64_t> except) {
      if constexpr (index_type::index_count == 1) {
         return false;
      } else {
         heap_container<Traits> probe;
         // Ids matter: some keys are composites that end with the id.
         row_type candidate;
         Traits::write(candidate, v);
         candidate.id = typename row_type::id_type(except.value_or(_next_id));
         for (const auto& [id, other] : _rows) {
            if (id == except) continue;
            row_type o;
            Traits::write(o, other);
            o.id = typename row_type::id_type(id);
            if (secondary_keys_clash<Traits>(probe, candidate, o)) return true;
         }
         return false;
      }
   }

   std::optional<int64_t> random_row() {
      if (_rows.empty()) return std::nullopt;
      auto it = _rows.begin();
      std::advance(it, static_cast<std::ptrdiff_t>(_rng() % _rows.size()));
      return it->first;
   }
   const row_type& live(int64_t id) { return *_idx.find(typename row_type::id_type(id)); }

   // ---- one random step ----

   void step() {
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
         _idx.squash_and_compress();
         model_squash();
      } else if (op < 93) {
         do_end_session();
      } else if (op < 98) {
         do_commit();
      } else {
         _last_op = "undo_all";
         _idx.undo_all();
         model_undo_all();
      }
   }

   /// Rows a run keeps at most: 120, or the traits' `max_rows` (single-row tables need few).
   static constexpr std::size_t max_rows() {
      if constexpr (requires { Traits::max_rows; }) {
         return Traits::max_rows;
      } else {
         return 120;
      }
   }

   void do_create() {
      _last_op = "create";
      if (_rows.size() >= max_rows()) return;
      const value v = Traits::random_value(_rng);
      if (clashes(v, std::nullopt)) {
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
      const bool copy_made = !_levels.empty() && !_touched.count(*id);
      const bool clash = clashes(v, *id);
      auto modifier = [&](row_type& r) {
         Traits::write(r, v);
         if (throwing) throw std::domain_error("modifier");
      };
      if (throwing) {
         EXPECT_THROW(_idx.modify(live(*id), modifier), std::domain_error);
      } else if (clash) {
         EXPECT_THROW(_idx.modify(live(*id), modifier), std::logic_error);
      } else {
         _idx.modify(live(*id), modifier);
      }
      if (!clash) {
         _rows[*id] = v;
         if (copy_made) _touched.insert(*id);
      } else if (!copy_made) {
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
      const bool armed = s.armed();
      switch (_rng() % 4) {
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
         r = static_cast<uint64_t>(low - 1 + static_cast<int64_t>(_rng() % static_cast<uint64_t>(high - low + 3)));
      }
      _idx.commit(r);
      model_commit(r);
   }

   // ---- comparison ----

   void verify() {
      ASSERT_TRUE(_idx.check_invariants());
      ASSERT_EQ(_idx.size(), _rows.size());
      auto it = _idx.begin();
      for (const auto& [id, v] : _rows) {
         ASSERT_EQ(it->id._id, id);
         ASSERT_TRUE(Traits::read(*it) == v) << "row " << id;
         ++it;
      }
      ASSERT_EQ(_idx.revision(), _revision);
      ASSERT_EQ(_idx.undo_level_count(), _levels.size());
      ASSERT_EQ(_idx.undo_stack_revision_range(),
                std::make_pair(_revision - static_cast<int64_t>(_levels.size()), _revision));
      ASSERT_EQ(_idx.next_id(), _next_id);
      if constexpr (Traits::heap_rows) {
         heap_container<Traits> c;
         for (const auto& [id, v] : _rows) {
            row_type r;
            Traits::write(r, v);
            r.id = typename row_type::id_type(id);
            ASSERT_TRUE(c.insert(r).second) << "the model holds two rows with one key";
         }
         expect_same_orders<Traits>(_idx, c);
      }
   }

   /// With every level committed and every row removed, the segment holds only the node
   /// batches of the two free lists: any buffer still allocated is a leak, and a buffer
   /// freed twice would have corrupted the allocator's count.
   void check_no_leak() {
      _idx.commit(static_cast<uint64_t>(int64_t{-1}));
      while (!_idx.empty()) _idx.remove(*_idx.begin());
      using allocator = tovarix::tovarix_node_allocator<int64_t, segment_manager>;
      const std::size_t batch = allocator::batch_size;
      ASSERT_EQ(_idx.node_freelist_size() % batch, 0u);
      const std::size_t rows = _idx.node_freelist_size() / batch;
      const std::size_t saved = _idx.saved_node_freelist_size() / batch;
      const std::size_t expected_free = _free_at_start -
                                        rows * _table.seg().cost_of(batch * index_type::node_size()) -
                                        saved * _table.seg().cost_of(batch * index_type::saved_node_size());
      EXPECT_EQ(_table.seg().free_memory(), expected_free) << "segment memory leaked or freed twice";
   }

   std::mt19937_64 _rng;
   table<Traits> _table;
   index_type& _idx = _table.idx();
   std::vector<typename index_type::session> _sessions;

   std::map<int64_t, value> _rows;
   std::set<int64_t> _touched;  // rows created or saved since the newest level began
   int64_t _next_id = 0;
   int64_t _revision = 0;
   std::vector<level> _levels;
   std::size_t _free_at_start = 0;
   int _step = 0;
   const char* _last_op = "";
};

inline uint64_t env_or(const char* name, uint64_t fallback) {
   const char* text = std::getenv(name);
   return text == nullptr ? fallback : std::strtoull(text, nullptr, 10);
}

/// Runs the model on three seeds (KORVO_UNDO_MODEL_SEED and KORVO_UNDO_MODEL_STEPS
/// override the first seed and the length).
template <typename Traits>
void run_seeds(const char* label) {
   const uint64_t base = env_or("KORVO_UNDO_MODEL_SEED", 20261217);
   const int steps = static_cast<int>(env_or("KORVO_UNDO_MODEL_STEPS", 4000));
   for (uint64_t s = base; s < base + 3; ++s) {
      model_run<Traits>(s).run(steps);
      if (::testing::Test::HasFailure()) {
         ADD_FAILURE() << label << ": reproduce with KORVO_UNDO_MODEL_SEED=" << s;
         return;
      }
   }
}

// ---- named scenarios ----

template <typename Traits>
typename Traits::value value_with_fresh_keys(std::mt19937_64& rng, const std::vector<typename Traits::value>& taken) {
   if constexpr (index_of<Traits>::index_count == 1) {
      return Traits::random_value(rng);
   } else {
      for (;;) {
         auto v = Traits::random_value(rng);
         heap_container<Traits> probe;
         typename Traits::row_type candidate;
         Traits::write(candidate, v);
         candidate.id = typename Traits::row_type::id_type(static_cast<int64_t>(taken.size()));
         bool clash = false;
         for (std::size_t i = 0; i < taken.size(); ++i) {
            typename Traits::row_type o;
            Traits::write(o, taken[i]);
            o.id = typename Traits::row_type::id_type(static_cast<int64_t>(i));
            clash = clash || secondary_keys_clash<Traits>(probe, candidate, o);
         }
         if (!clash) return v;
      }
   }
}

/// Commit, then a new level, a modification that reuses the saved-copy node the commit
/// freed, a squash into nothing and an undo that must find no level.
template <typename Traits>
void scenario_commit_reuse_squash_undo() {
   using row_type = typename Traits::row_type;
   std::mt19937_64 rng(7);
   table<Traits> t;
   auto& idx = t.idx();
   const auto a = value_with_fresh_keys<Traits>(rng, {});
   const auto b = value_with_fresh_keys<Traits>(rng, {a});
   const auto& row = idx.emplace([&](row_type& r) { Traits::write(r, a); });
   const int64_t id = row.id._id;

   idx.add_session();
   idx.modify(row, [&](row_type& r) { Traits::write(r, b); });  // one saved copy
   ASSERT_EQ(idx.saved_value_count(), 1u);
   idx.commit(static_cast<uint64_t>(idx.revision()));
   ASSERT_EQ(idx.undo_level_count(), 0u);
   ASSERT_EQ(idx.saved_value_count(), 0u);
   const auto free_copies = idx.saved_node_freelist_size();

   idx.add_session();
   idx.modify(row, [&](row_type& r) { Traits::write(r, a); });
   EXPECT_EQ(idx.saved_node_freelist_size(), free_copies - 1) << "the freed copy slot is reused";
   idx.squash_and_compress();
   EXPECT_EQ(idx.undo_level_count(), 0u);
   EXPECT_EQ(idx.saved_value_count(), 0u);
   EXPECT_EQ(idx.saved_node_freelist_size(), free_copies);
   const auto revision = idx.revision();
   idx.undo();  // nothing left to undo: the squashed change stays
   EXPECT_EQ(idx.revision(), revision);
   ASSERT_EQ(idx.size(), 1u);
   EXPECT_TRUE(Traits::read(*idx.find(typename row_type::id_type(id))) == a);
   EXPECT_TRUE(idx.check_invariants());
}

/// A modification that clashes on a key, a second modification of the same row in the same
/// level (which must still be saved), and an undo that restores the value from before.
template <typename Traits>
void scenario_clash_then_modify_then_undo() {
   using row_type = typename Traits::row_type;
   static_assert(index_of<Traits>::index_count > 1, "a table with only its id index has no key to clash on");
   {
      std::mt19937_64 rng(11);
      table<Traits> t;
      auto& idx = t.idx();
      const auto a = value_with_fresh_keys<Traits>(rng, {});
      const auto b = value_with_fresh_keys<Traits>(rng, {a});
      const auto c = value_with_fresh_keys<Traits>(rng, {a, b});
      const auto& first = idx.emplace([&](row_type& r) { Traits::write(r, a); });
      idx.emplace([&](row_type& r) { Traits::write(r, b); });
      const int64_t id = first.id._id;

      idx.add_session();
      EXPECT_THROW(idx.modify(first, [&](row_type& r) { Traits::write(r, b); }), std::logic_error);
      ASSERT_EQ(idx.size(), 2u);
      EXPECT_TRUE(Traits::read(first) == a) << "the clash gives the row its saved value back";
      EXPECT_EQ(idx.saved_value_count(), 0u) << "the failed modification keeps no copy";
      idx.modify(first, [&](row_type& r) { Traits::write(r, c); });
      EXPECT_EQ(idx.saved_value_count(), 1u) << "the second modification is saved";
      idx.undo();
      ASSERT_EQ(idx.size(), 2u);
      EXPECT_TRUE(Traits::read(*idx.find(typename row_type::id_type(id))) == a);
      EXPECT_TRUE(idx.check_invariants());
   }
}

}  // namespace undo_model
