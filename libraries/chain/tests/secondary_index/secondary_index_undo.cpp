// The undoable indices of the five secondary-index row types in a database: registration,
// creating (also from a snapshot reader), removing, modifying, undo levels, squash, commit
// and revisions. One typed suite runs every case on every row type.
#include "support/secondary_index_fixture.hpp"

#include <jx/exception/exception.hpp>
#include <jx/io/datastream.hpp>

#include <functional>
#include <optional>

using namespace secondary_test;

namespace {

// Runs the callable and returns the text of the exception it throws. An exception of another type
// than E isn't caught and fails the test, so a match checks both type and wording. When nothing is
// thrown, the returned marker makes the comparison fail with a readable message.
template <typename E, typename F>
std::string error_text(F&& f) {
   try {
      f();
   } catch (const E& e) {
      return e.what();
   }
   return "<no error>";
}

// Test fixture with a database in a scratch directory and one registered index for Row. Rows get
// ids 0, 1, 2 and so on in creation order, and the tests use those numbers directly in row(),
// has() and secondary_order().
template <typename Row>
class secondary_undo : public ::testing::Test {
 protected:
   using decl = decl_t<Row>;
   using index_type = undo_index_t<Row>;
   using key_type = typename Row::secondary_key_type;

   // The log sink is replaced before the database opens, so messages logged while opening are
   // dropped too. The earlier sink is kept for TearDown.
   void SetUp() override {
      saved_sink = tovarix::set_log_sink([](const jx::log_message&) {});
      open();
   }
   // The database closes while the silent sink is still in place; only then does the earlier sink
   // return.
   void TearDown() override {
      db.reset();
      tovarix::set_log_sink(std::move(saved_sink));
   }

   // Opens or reopens the current file, dropping whatever database was open; references to rows
   // from before the call are dead afterwards. Pass false for register_index when a test must
   // register another index first or expects add_index itself to throw.
   void open(tovarix::database::open_flags flags = tovarix::database::read_write, bool register_index = true) {
      // The old database has to be closed first. Without this line make_unique would open the same
      // file while the old object still holds it, since the assignment destroys the old one only
      // afterwards.
      db.reset();
      db = std::make_unique<tovarix::database>(fresh ? fresh->path() : dir.path(), flags, db_size);
      if (register_index) db->add_index<decl>();
   }

   index_type& idx() { return db->get_mutable_index<decl>(); }

   // Creates a row from small numbers. The key number goes through keys<Row>::at, so one test body
   // serves all the key types. The default payer 1 is what later checks against name(1) mean by
   // the original value.
   const Row& add(int64_t table, uint64_t pk, int key, uint64_t payer = 1) {
      return db->create<Row>([&](Row& r) {
         r.t_id = table;
         r.primary_key = pk;
         r.secondary_key = keys<Row>::at(key);
         r.payer = name(payer);
      });
   }
   // Looks a row up by id and throws if it is absent, so a test fails with a message instead of
   // dereferencing the end iterator. Use it after an undo when the old reference may no longer be
   // valid.
   const Row& row(int64_t id) {
      auto it = idx().find(typename Row::id_type(id));
      if (it == idx().end()) throw std::logic_error("no row " + std::to_string(id));
      return *it;
   }
   bool has(int64_t id) { return idx().find(typename Row::id_type(id)) != idx().end(); }

   // Returns row ids in the order of the by_secondary index, which lets a test check the sorting
   // without comparing keys of different types.
   std::vector<int64_t> secondary_order() {
      std::vector<int64_t> out;
      for (const auto& r : idx().template get<by_secondary>()) out.push_back(r.id._id);
      return out;
   }

   // The type name that the index puts into its error messages. It differs for each row type, so
   // expected texts are built from it.
   static std::string name_text() { return tovarix::demangled_type_name<Row>(); }

   /// Moves the test to a database file that holds no index yet.
   void use_fresh_file() {
      // Closes the database on the old file and leaves db null, so open() has to be called before
      // anything else is used. From then on open() picks the fresh directory over dir.
      db.reset();
      fresh.emplace();
   }

   // Members are destroyed in reverse order, so db, declared after both directories, goes before
   // them even if TearDown did not reset it.
   scratch_dir dir;
   std::optional<scratch_dir> fresh;
   std::unique_ptr<tovarix::database> db;
   tovarix::log_sink saved_sink;
};

using row_types =
   ::testing::Types<index64_object, index128_object, index256_object, index_double_object, index_long_double_object>;
TYPED_TEST_SUITE(secondary_undo, row_types);

// ---- registration ----

TYPED_TEST(secondary_undo, registration_and_adapter) {
   tovarix::database& db = *this->db;
   ASSERT_EQ(db.get_all_indices().size(), 1u);
   const tovarix::abstract_index& a = *db.get_all_indices().front();
   EXPECT_EQ(a.type_id(), TypeParam::type_id);
   EXPECT_EQ(a.type_name(), this->name_text());
   EXPECT_EQ(a.row_count(), 0u);
   // Nodes are not allocated at registration. The first row brings in a batch of 64 and takes one,
   // which leaves the 63 free nodes counted below.
   EXPECT_EQ(a.freelist_memory_usage(), 0u);
   this->add(1, 1, 1);
   EXPECT_EQ(a.row_count(), 1u);
   EXPECT_EQ(a.freelist_memory_usage(), 63 * this->idx().node_size());

   // Registering the same row type twice is refused by its type_id, and the index list keeps its
   // single entry.
   EXPECT_EQ(error_text<std::logic_error>([&] { db.add_index<typename TestFixture::decl>(); }),
             this->name_text() + "::type_id is already in use");
   EXPECT_EQ(db.get_all_indices().size(), 1u) << "the first registration stays";
}

TYPED_TEST(secondary_undo, read_only_database_without_the_index) {
   this->use_fresh_file();
   this->open(tovarix::database::read_write, false);  // a file without the index
   // The file has to exist before it can be opened read-only, hence the two opens. With no right
   // to write, add_index cannot create the index it fails to find and throws a runtime_error
   // instead.
   this->open(tovarix::database::read_only, false);
   EXPECT_EQ(error_text<std::runtime_error>([&] { this->db->template add_index<typename TestFixture::decl>(); }),
             "unable to find index for " + this->name_text() + " in read only database");
}

TYPED_TEST(secondary_undo, a_new_index_joins_the_undo_levels_of_the_others) {
   // The first index of this database is another row type, at revision 7 with three levels.
   this->use_fresh_file();
   this->open(tovarix::database::read_write, false);
   tovarix::database& db = *this->db;
   // The helper index must be of another row type than the one under test, or the later add_index
   // would fail on a type_id already in use.
   if constexpr (std::is_same_v<TypeParam, index64_object>) {
      db.add_index<index128_index>();
   } else {
      db.add_index<index64_index>();
   }
   db.set_revision(4);
   // push() keeps the level when the temporary session ends; without it the destructor would undo
   // the level at once. Three levels on top of revision 4 give revision 7.
   for (int i = 0; i < 3; ++i) db.start_undo_session(true).push();
   db.add_index<typename TestFixture::decl>();
   auto& idx = this->idx();
   EXPECT_EQ(idx.revision(), 7);
   EXPECT_EQ(idx.undo_level_count(), 3u);
   EXPECT_EQ(idx.undo_stack_revision_range(), std::make_pair(int64_t(4), int64_t(7)));
   // The empty levels undo in step with the others and change no row.
   this->add(1, 1, 1);
   // The row was added in the newest of the three levels, so undoing them all removes it and takes
   // the revision from 7 back to 4.
   db.undo_all();
   EXPECT_EQ(idx.revision(), 4);
   EXPECT_EQ(idx.size(), 0u);
}

TYPED_TEST(secondary_undo, an_existing_index_out_of_step_is_refused) {
   // SetUp already put this index into the file, and revision 5 is stored with it. The reopen
   // below leaves it unregistered, so the other index can move to the range 4 to 7 before the two
   // are compared.
   this->idx().set_revision(5);
   this->open(tovarix::database::read_write, false);
   tovarix::database& db = *this->db;
   if constexpr (std::is_same_v<TypeParam, index64_object>) {
      db.add_index<index128_index>();
   } else {
      db.add_index<index64_index>();
   }
   db.set_revision(4);
   for (int i = 0; i < 3; ++i) db.start_undo_session(true).push();
   EXPECT_EQ(error_text<std::logic_error>([&] { db.add_index<typename TestFixture::decl>(); }),
             "existing index for " + this->name_text() +
                " has an undo stack (revision range [5, 5]) that is inconsistent with other indices in the database "
                "(revision range [4, 7]); corrupted database?");
   // The refused index is not left in the list; only the helper index remains.
   EXPECT_EQ(db.get_all_indices().size(), 1u);
}

TYPED_TEST(secondary_undo, revision_ranges_are_reported_unsigned) {
   // The top bit is set, so a signed printout would show -9223372036854775808. The expected
   // message has the positive number, and the helper index stays at its initial revision 0.
   this->idx().set_revision(uint64_t(1) << 63);
   this->open(tovarix::database::read_write, false);
   tovarix::database& db = *this->db;
   if constexpr (std::is_same_v<TypeParam, index64_object>) {
      db.add_index<index128_index>();
   } else {
      db.add_index<index64_index>();
   }
   EXPECT_EQ(error_text<std::logic_error>([&] { db.add_index<typename TestFixture::decl>(); }),
             "existing index for " + this->name_text() +
                " has an undo stack (revision range [9223372036854775808, 9223372036854775808]) that is inconsistent "
                "with other indices in the database (revision range [0, 0]); corrupted database?");
}

// ---- creating ----

TYPED_TEST(secondary_undo, creating_rows) {
   auto& idx = this->idx();
   // Ids start at 0. Both rows share table 1 and key 1, and only the primary keys 10 and 11 tell
   // them apart.
   EXPECT_EQ(this->add(1, 10, 1).id._id, 0);
   EXPECT_EQ(this->add(1, 11, 1).id._id, 1) << "an equal key under another primary key is accepted";
   EXPECT_EQ(idx.size(), 2u);
   EXPECT_EQ(idx.node_freelist_size(), 62u);

   // A duplicate (table, primary key) is refused whatever its key; the node goes back.
   EXPECT_EQ(error_text<std::logic_error>([&] { this->add(1, 10, 5); }),
             "could not insert object, most likely a uniqueness constraint was violated");
   // The refused row must leave no mark: next id, size and free nodes (64 less the 2 in use) are
   // as they were before the attempt.
   EXPECT_EQ(idx.next_id(), 2);
   EXPECT_EQ(idx.size(), 2u);
   EXPECT_EQ(idx.node_freelist_size(), 62u);
   EXPECT_TRUE(idx.check_invariants());
   const auto* first_free = &this->add(2, 10, 5);
   EXPECT_EQ(first_free->id._id, 2) << "the refused row used up no id";

   // 64 nodes per refill: the 65th row refills and leaves 63.
   for (int i = 0; i < 61; ++i) this->add(3, static_cast<uint64_t>(i), i);
   // Three rows were there before the loop and 61 are added by it, so the first batch of 64 is
   // used up exactly.
   EXPECT_EQ(idx.node_freelist_size(), 0u);
   this->add(4, 0, 0);
   EXPECT_EQ(idx.node_freelist_size(), 63u);
   EXPECT_TRUE(idx.check_invariants());
}

TYPED_TEST(secondary_undo, a_recycled_node_starts_with_zero_keys) {
   // Key 9 and payer 77 are non-zero on purpose: if the node kept its old contents, the checks
   // below would see them.
   const auto& old_row = this->add(4, 9, 9, 77);
   // The address is saved before the removal because the reference must not be used for the old
   // row afterwards.
   const TypeParam* node = &old_row;
   this->db->remove(old_row);  // no level: the node goes back to the free list
   // Sets t_id and nothing else, so the other fields show what the row holds before the
   // constructor callback writes to it.
   const auto& r = this->db->template create<TypeParam>([](TypeParam& row) { row.t_id = 5; });
   // Stops the test here if another node was taken, since the zero checks would then say nothing
   // about recycling.
   ASSERT_EQ(&r, node) << "the freed node is taken again";
   EXPECT_EQ(r.primary_key, 0u);
   EXPECT_EQ(r.payer, name());
   EXPECT_TRUE(same_key(r.secondary_key, typename TypeParam::secondary_key_type{}));
}

TYPED_TEST(secondary_undo, rows_from_a_snapshot_reader) {
   auto& idx = this->idx();
   this->add(3, 1, 1);
   TypeParam sample;
   sample.primary_key = 2;
   sample.payer = name(5);
   sample.secondary_key = keys<TypeParam>::at(7);
   const std::vector<char> bytes = jx::raw::pack(sample);
   // Creates a row in table 3 from the first len packed bytes. The unpack runs inside the
   // constructor callback, so a read error is thrown while the index is halfway through creating
   // the row.
   auto load = [&](size_t len) -> const TypeParam& {
      jx::datastream<const char*> ds(bytes.data(), len);
      return this->db->template create<TypeParam>([&](TypeParam& r) {
         r.t_id = 3;
         jx::raw::unpack(ds, r);
      });
   };
   const uint64_t free_before = idx.node_freelist_size();
   // One byte short, the unpack throws inside create. The node must return to the free list and id
   // 1 must stay unused, which the successful load below confirms by getting it.
   EXPECT_THROW(load(bytes.size() - 1), jx::out_of_range_exception);
   EXPECT_EQ(idx.node_freelist_size(), free_before) << "the cut row's node is back";
   EXPECT_EQ(idx.size(), 1u);
   EXPECT_EQ(idx.next_id(), 1);

   const TypeParam& r = load(bytes.size());
   EXPECT_EQ(r.id._id, 1);
   EXPECT_EQ(r.t_id._id, 3);
   EXPECT_EQ(r.payer, name(5));
   EXPECT_TRUE(same_key(r.secondary_key, sample.secondary_key));

   // Primary key 1 in table 3 belongs to the row added at the start. This time the bytes unpack
   // completely and the uniqueness check refuses the row.
   sample.primary_key = 1;  // now a duplicate of the first row
   const std::vector<char> dup = jx::raw::pack(sample);
   jx::datastream<const char*> ds(dup.data(), dup.size());
   EXPECT_EQ(error_text<std::logic_error>([&] {
                this->db->template create<TypeParam>([&](TypeParam& row) {
                   row.t_id = 3;
                   jx::raw::unpack(ds, row);
                });
             }),
             "could not insert object, most likely a uniqueness constraint was violated");
   // One node fewer than before, taken by the row that loaded; the duplicate gave its node back.
   EXPECT_EQ(idx.node_freelist_size(), free_before - 1);
   EXPECT_EQ(idx.size(), 2u);
   EXPECT_EQ(idx.next_id(), 2);
   EXPECT_TRUE(idx.check_invariants());
}

TYPED_TEST(secondary_undo, read_only_mode_refuses_changes) {
   const auto& r = this->add(1, 1, 1);
   this->db->set_read_only_mode();
   EXPECT_EQ(error_text<std::logic_error>([&] { this->add(1, 2, 2); }), "attempting to create a record in read-only mode");
   // The callback changes nothing and the call is still refused, so it is the mode that counts and
   // not the change.
   EXPECT_EQ(error_text<std::logic_error>([&] { this->db->modify(r, [](TypeParam&) {}); }),
             "attempting to modify a record in read-only mode");
   EXPECT_EQ(error_text<std::logic_error>([&] { this->db->remove(r); }), "attempting to remove a record in read-only mode");
   this->db->unset_read_only_mode();
   EXPECT_EQ(this->idx().size(), 1u);
}

// ---- removing ----

TYPED_TEST(secondary_undo, removing_rows) {
   auto& idx = this->idx();
   const auto& before_level = this->add(1, 1, 1);
   const auto& changed = this->add(1, 2, 2);
   const auto& other = this->add(1, 3, 3);

   // No level open: the node is freed and taken first by the next row.
   const TypeParam* other_node = &other;
   // The node goes straight to the free list because no level might need it back. The address
   // taken above lets the next line see it reused.
   this->db->remove(other);
   EXPECT_EQ(idx.removed_row_count(), 0u);
   EXPECT_EQ(&this->add(1, 4, 4), other_node);

   auto outer = this->db->start_undo_session(true);
   const auto& in_outer = this->add(2, 1, 1);
   auto inner = this->db->start_undo_session(true);
   const auto& in_inner = this->add(2, 2, 2);
   // Ids so far: 0 and 1 from the first rows, 3 in the reused node, 4 in the outer level and 5 in
   // the inner one. Id 2 is gone.
   const uint64_t free_before = idx.node_freelist_size();

   this->db->remove(in_inner);  // created in the newest level: freed
   EXPECT_EQ(idx.node_freelist_size(), free_before + 1);
   EXPECT_EQ(idx.removed_row_count(), 0u);

   // Undoing the inner level must bring this row back, so its node is kept as a removed row and
   // the free list does not grow. The same holds for the row from before both levels.
   this->db->remove(in_outer);  // created in an older level: kept for the newest one
   this->db->remove(before_level);
   EXPECT_EQ(idx.removed_row_count(), 2u);
   EXPECT_EQ(idx.node_freelist_size(), free_before + 1);

   this->db->modify(changed, [](TypeParam& r) { r.payer = name(99); });
   EXPECT_EQ(idx.saved_value_count(), 1u);
   this->db->remove(changed);
   EXPECT_EQ(idx.saved_value_count(), 1u) << "its copy stays for undo";
   EXPECT_EQ(idx.removed_row_count(), 3u);
   // Rows 0, 1, 4 and 5 are removed, which leaves row 3.
   EXPECT_EQ(idx.size(), 1u);
   EXPECT_TRUE(idx.check_invariants());

   // Brings back rows 0, 1 and 4 beside row 3. Row 5 was created in this level, so it stays gone.
   // Undoing the outer level then takes row 4 away too and leaves three.
   inner.undo();
   EXPECT_EQ(idx.size(), 4u);
   EXPECT_EQ(this->row(1).payer, name(1)) << "changed and removed: back with the value from before the change";
   EXPECT_TRUE(this->has(4)) << "created in the older level, kept for the newer one";
   EXPECT_FALSE(this->has(5));
   outer.undo();
   EXPECT_EQ(idx.size(), 3u);
   EXPECT_EQ(idx.removed_row_count(), 0u);
   EXPECT_EQ(idx.saved_value_count(), 0u);
   EXPECT_TRUE(idx.check_invariants());
}

TYPED_TEST(secondary_undo, remove_object) {
   auto& idx = this->idx();
   auto& adapter = *this->db->get_all_indices().front();
   // The exception text is just the id asked for, and a negative id is reported with its sign.
   EXPECT_EQ(error_text<std::out_of_range>([&] { adapter.remove_object(7); }), "7");
   EXPECT_EQ(error_text<std::out_of_range>([&] { adapter.remove_object(-1); }), "-1");
   for (int i = 0; i < 3; ++i) this->add(1, static_cast<uint64_t>(i), i);
   EXPECT_EQ(error_text<std::out_of_range>([&] { adapter.remove_object(3); }), "3");
   EXPECT_EQ(idx.size(), 3u);

   auto s = this->db->start_undo_session(true);
   adapter.remove_object(2);
   EXPECT_EQ(idx.size(), 2u);
   EXPECT_EQ(idx.removed_row_count(), 1u);
   // The removed row is still held for undo, but a lookup by id must not find it, or it could be
   // removed twice.
   EXPECT_EQ(error_text<std::out_of_range>([&] { adapter.remove_object(2); }), "2") << "already removed, also when kept";
   s.undo();
   ASSERT_TRUE(this->has(2));
   EXPECT_EQ(this->row(2).primary_key, 2u);
   EXPECT_TRUE(same_key(this->row(2).secondary_key, keys<TypeParam>::at(2)));
}

// ---- modifying ----

TYPED_TEST(secondary_undo, modifying_rows) {
   auto& idx = this->idx();
   const auto& a = this->add(1, 1, 1);
   const auto& b = this->add(1, 2, 2);
   this->add(1, 3, 3);

   // Payer only, and a key that moves past its neighbours: both stand.
   this->db->modify(a, [](TypeParam& r) { r.payer = name(42); });
   this->db->modify(a, [](TypeParam& r) { r.secondary_key = keys<TypeParam>::at(9); });
   // Row 0 moved from key 1 to key 9, behind rows 1 and 2 with keys 2 and 3.
   EXPECT_EQ(this->secondary_order(), (std::vector<int64_t>{1, 2, 0}));

   auto s = this->db->start_undo_session(true);
   // A clash on a row from before the level: row, stamp and saved copies as before.
   EXPECT_EQ(error_text<std::logic_error>([&] { this->db->modify(b, [](TypeParam& r) { r.primary_key = 3; }); }),
             "could not modify object, most likely a uniqueness constraint was violated");
   EXPECT_EQ(b.primary_key, 2u);
   // The copy used to put the row back is dropped again. If the row were still marked as saved in
   // this level, the next change would skip the copy and undo would have nothing to restore.
   EXPECT_EQ(idx.saved_value_count(), 0u);
   EXPECT_TRUE(idx.check_invariants());
   // The next change of that row in the same level is still saved, once.
   this->db->modify(b, [](TypeParam& r) { r.secondary_key = keys<TypeParam>::at(0); });
   this->db->modify(b, [](TypeParam& r) { r.payer = name(7); });
   EXPECT_EQ(idx.saved_value_count(), 1u);
   // A row created in the level needs no copy.
   const auto& fresh = this->add(2, 1, 1);
   this->db->modify(fresh, [](TypeParam& r) { r.payer = name(8); });
   EXPECT_EQ(idx.saved_value_count(), 1u);
   s.undo();
   EXPECT_EQ(b.payer, name(1));
   EXPECT_TRUE(same_key(b.secondary_key, keys<TypeParam>::at(2)));
   EXPECT_EQ(this->secondary_order(), (std::vector<int64_t>{1, 2, 0}));

   // With no level open a clash removes the row.
   EXPECT_EQ(error_text<std::logic_error>([&] { this->db->modify(b, [](TypeParam& r) { r.primary_key = 3; }); }),
             "could not modify object, most likely a uniqueness constraint was violated");
   // Without a level there is no earlier value to put back, so the row itself is erased. The
   // reference b is dead from here on, which is why the next check goes by id.
   EXPECT_EQ(idx.size(), 2u);
   EXPECT_FALSE(this->has(1));
   EXPECT_TRUE(idx.check_invariants());
}

// ---- undo levels ----

TYPED_TEST(secondary_undo, undo_puts_back_the_level) {
   auto& idx = this->idx();
   const auto& a = this->add(1, 1, 1);
   const auto& b = this->add(1, 2, 2);
   idx.undo();  // no level: nothing
   EXPECT_EQ(idx.revision(), 0);
   EXPECT_EQ(idx.next_id(), 2);

   auto s = this->db->start_undo_session(true);
   EXPECT_EQ(idx.revision(), 1);
   const auto& c = this->add(1, 3, 3);
   this->db->remove(c);  // created and removed in the level: no trace
   EXPECT_EQ(idx.removed_row_count(), 0u);
   this->add(1, 4, 4);
   // Swapped keys come back each in its place.
   this->db->modify(a, [](TypeParam& r) { r.secondary_key = keys<TypeParam>::at(2); });
   // After the first change both rows hold key 2 for a moment, which is allowed because equal keys
   // with different primary keys do not clash.
   this->db->modify(b, [](TypeParam& r) { r.secondary_key = keys<TypeParam>::at(1); });
   EXPECT_EQ(this->secondary_order(), (std::vector<int64_t>{1, 0, 3}));
   s.undo();
   EXPECT_EQ(this->secondary_order(), (std::vector<int64_t>{0, 1}));
   // The level had given out ids 2 and 3; undo sets the counter back to its value at the start of
   // the level.
   EXPECT_EQ(idx.next_id(), 2);
   EXPECT_EQ(this->add(1, 5, 5).id._id, 2) << "ids of undone rows are given out again";
   EXPECT_TRUE(idx.check_invariants());

   // A level opened after an undo still saves a restored row at its next change.
   auto t = this->db->start_undo_session(true);
   this->db->modify(a, [](TypeParam& r) { r.payer = name(3); });
   EXPECT_EQ(idx.saved_value_count(), 1u);
   t.push();
   EXPECT_EQ(idx.undo_level_count(), 1u);
   // After push() the session no longer owns the level, so the database undoes it.
   this->db->undo();
   EXPECT_EQ(a.payer, name(1));
}

TYPED_TEST(secondary_undo, sessions_and_undo_all) {
   auto& idx = this->idx();
   {
      // A disabled session opens no level. Its push, squash and undo do nothing, so the row stays
      // and the revision remains 0.
      auto off = this->db->start_undo_session(false);
      this->add(1, 1, 1);
      off.push();
      off.squash();
      off.undo();
   }
   EXPECT_EQ(idx.size(), 1u);
   EXPECT_EQ(idx.revision(), 0);

   for (int level = 0; level < 3; ++level) {
      auto s = this->db->start_undo_session(true);
      this->add(2, static_cast<uint64_t>(level), level);
      s.push();
   }
   EXPECT_EQ(idx.undo_stack_revision_range(), std::make_pair(int64_t(0), int64_t(3)));
   {
      // This session ends without a push, so its destructor undoes the level: the row disappears
      // and the revision drops from 4 to 3.
      auto dropped = this->db->start_undo_session(true);
      this->add(3, 1, 1);
   }
   EXPECT_EQ(idx.revision(), 3);
   EXPECT_EQ(idx.size(), 4u);
   // Goes back to revision 0, before the three pushed levels. The row made under the disabled
   // session belongs to no level and stays.
   this->db->undo_all();
   EXPECT_EQ(idx.revision(), 0);
   EXPECT_EQ(idx.size(), 1u);
   EXPECT_EQ(idx.next_id(), 1);
}

TYPED_TEST(secondary_undo, squash) {
   auto& idx = this->idx();
   const auto& old_row = this->add(1, 1, 1);
   const auto& old_row2 = this->add(1, 2, 2);
   const auto& old_row3 = this->add(1, 3, 3);
   auto s = this->db->start_undo_session(true);
   const auto& made_in_s = this->add(2, 1, 1);
   this->db->modify(old_row, [](TypeParam& r) { r.payer = name(10); });
   {
      auto t = this->db->start_undo_session(true);
      this->db->modify(old_row, [](TypeParam& r) { r.payer = name(11); });   // already saved in s
      this->db->modify(old_row2, [](TypeParam& r) { r.payer = name(12); });  // first saved in t
      this->db->modify(old_row3, [](TypeParam& r) { r.payer = name(13); });
      this->db->remove(old_row3);  // changed and removed in t: the copy folds into the kept row
      this->db->remove(made_in_s);  // created in s: freed at the squash
      // The newest level saves a row again although the older one saved it already.
      EXPECT_EQ(idx.saved_value_count(), 4u);
      // Both old_row3 and made_in_s are kept for now, since each existed before t began.
      EXPECT_EQ(idx.removed_row_count(), 2u);
      t.squash();
      t.squash();  // a second squash of the same session does nothing
   }
   EXPECT_EQ(idx.revision(), 1);
   // Of the four copies, the one of old_row from s and the one of old_row2 from t remain. For
   // old_row the older copy wins, because undoing s must give payer 1 and not 10.
   EXPECT_EQ(idx.saved_value_count(), 2u);
   EXPECT_EQ(idx.removed_row_count(), 1u);
   EXPECT_TRUE(idx.check_invariants());
   s.undo();
   EXPECT_EQ(idx.size(), 3u);
   EXPECT_EQ(old_row.payer, name(1));
   EXPECT_EQ(old_row2.payer, name(1));
   EXPECT_EQ(this->row(2).payer, name(1));
   // made_in_s had id 3, and that id is free again after the undo.
   EXPECT_EQ(idx.next_id(), 3);

   // The only level squashed: its changes stay, its records go.
   auto only = this->db->start_undo_session(true);
   this->db->modify(old_row, [](TypeParam& r) { r.payer = name(20); });
   this->db->remove(old_row2);
   // No older level is left to take over the records, so the changes become final: payer 20 stays
   // and old_row2 cannot come back.
   only.squash();
   EXPECT_EQ(idx.revision(), 0);
   EXPECT_EQ(idx.undo_level_count(), 0u);
   EXPECT_EQ(idx.saved_value_count(), 0u);
   EXPECT_EQ(idx.removed_row_count(), 0u);
   EXPECT_EQ(old_row.payer, name(20));
   EXPECT_EQ(idx.size(), 2u);
   idx.squash_and_compress();  // empty stack: nothing
   EXPECT_EQ(idx.revision(), 0);
}

// A row changed in the lower level and removed in the newest: the squash folds the lower
// level's copy into the removed row and keeps no copy of it, and undoing the lower level
// brings the row back as it was before. The level below both keeps its own copy.
TYPED_TEST(secondary_undo, squash_folds_a_lower_level_copy_into_a_row_removed_in_the_newest) {
   auto& idx = this->idx();
   const auto& a = this->add(1, 1, 1);
   const auto& b = this->add(1, 2, 2);
   const auto& c = this->add(1, 3, 3);
   auto r = this->db->start_undo_session(true);
   this->db->modify(c, [](TypeParam& row) { row.payer = name(30); });
   auto s = this->db->start_undo_session(true);
   this->db->modify(a, [](TypeParam& row) { row.payer = name(10); });
   this->db->modify(b, [](TypeParam& row) { row.payer = name(20); });
   {
      auto t = this->db->start_undo_session(true);
      this->db->remove(a);
      // One copy of c in r, and one each of a and b in s. Removing a in t saves no further copy.
      EXPECT_EQ(idx.saved_value_count(), 3u);
      EXPECT_EQ(idx.removed_row_count(), 1u);
      t.squash();
   }
   EXPECT_EQ(idx.saved_value_count(), 2u) << "only the copies of b and c stay";
   EXPECT_EQ(idx.removed_row_count(), 1u);
   EXPECT_TRUE(idx.check_invariants());
   s.undo();
   ASSERT_TRUE(this->has(0));
   // Payer 1 is the value from before s. Had the squash dropped the lower copy without folding it
   // in, the row would return with payer 10.
   EXPECT_EQ(this->row(0).payer, name(1));
   EXPECT_EQ(b.payer, name(1));
   // The change to c belongs to level r, which is still open, so undoing s must not touch it.
   EXPECT_EQ(c.payer, name(30));
   EXPECT_EQ(idx.saved_value_count(), 1u);
   EXPECT_EQ(idx.removed_row_count(), 0u);
   r.undo();
   EXPECT_EQ(c.payer, name(1));
   EXPECT_EQ(idx.size(), 3u);
   EXPECT_TRUE(idx.check_invariants());
}

TYPED_TEST(secondary_undo, commit) {
   auto& idx = this->idx();
   auto& adapter = *this->db->get_all_indices().front();
   idx.set_revision(7);
   const auto& a = this->add(1, 1, 1);
   const auto& b = this->add(1, 2, 2);
   for (int level = 0; level < 3; ++level) {
      auto s = this->db->start_undo_session(true);
      // The levels reach revisions 8, 9 and 10. The first sets a to payer 100, the second b to 101
      // and the third a to 102.
      this->db->modify(level == 1 ? b : a, [&](TypeParam& r) { r.payer = name(100 + static_cast<uint64_t>(level)); });
      this->add(2, static_cast<uint64_t>(level), level);
      s.push();
   }
   EXPECT_EQ(idx.undo_stack_revision_range(), std::make_pair(int64_t(7), int64_t(10)));
   adapter.commit(7);  // nothing at or below 7
   EXPECT_EQ(idx.undo_level_count(), 3u);
   EXPECT_EQ(idx.saved_value_count(), 3u);
   // Drops the level that led to revision 8, so payer 100 on a and the row added there can no
   // longer be undone.
   adapter.commit(8);
   EXPECT_EQ(idx.undo_stack_revision_range(), std::make_pair(int64_t(8), int64_t(10)));
   // The committed level's copy stays: the oldest remaining level marks its end with it.
   EXPECT_EQ(idx.saved_value_count(), 3u);
   EXPECT_TRUE(idx.check_invariants());
   // Undoing what stays restores only the levels that stay.
   this->db->undo();
   this->db->undo();
   // The two undone levels took their copies with them; what remains is the copy of the committed
   // level. The three rows are a, b and the one added in that level.
   EXPECT_EQ(idx.saved_value_count(), 1u);
   EXPECT_EQ(a.payer, name(100));
   EXPECT_EQ(b.payer, name(1));
   EXPECT_EQ(idx.size(), 3u);
   EXPECT_EQ(idx.revision(), 8);

   auto s = this->db->start_undo_session(true);
   this->db->modify(b, [](TypeParam& r) { r.payer = name(5); });
   s.push();
   // The committed level's leftover copy goes as well now that no level remains. The revision
   // keeps its value 9, because a commit forgets history without moving back.
   adapter.commit(-1);  // the largest revision: everything
   EXPECT_EQ(idx.undo_level_count(), 0u);
   EXPECT_EQ(idx.saved_value_count(), 0u);
   EXPECT_EQ(idx.revision(), 9);
   EXPECT_EQ(b.payer, name(5));
}

TYPED_TEST(secondary_undo, revisions) {
   auto& adapter = *this->db->get_all_indices().front();
   EXPECT_EQ(adapter.undo_stack_revision_range(), std::make_pair(int64_t(0), int64_t(0)));
   adapter.set_revision(5);
   EXPECT_EQ(error_text<std::logic_error>([&] { adapter.set_revision(4); }), "revision cannot decrease");
   EXPECT_EQ(adapter.revision(), 5);
   // Setting the same revision again is allowed; only a smaller one is refused.
   adapter.set_revision(5);
   adapter.set_revision(9);
   EXPECT_EQ(adapter.undo_stack_revision_range(), std::make_pair(int64_t(9), int64_t(9)));
   auto s = adapter.start_undo_session(true);
   EXPECT_EQ(error_text<std::logic_error>([&] { adapter.set_revision(20); }),
             "cannot set revision while there is an existing undo stack");
   // Revision 1 is also a decrease from 10, yet the message is about the undo stack, so that check
   // comes first.
   EXPECT_EQ(error_text<std::logic_error>([&] { adapter.set_revision(1); }),
             "cannot set revision while there is an existing undo stack");
   s->push();
   s->squash();  // after push: nothing
   EXPECT_EQ(adapter.undo_stack_revision_range(), std::make_pair(int64_t(9), int64_t(10)));
   adapter.start_undo_session(true)->push();
   adapter.start_undo_session(true)->push();
   EXPECT_EQ(adapter.undo_stack_revision_range(), std::make_pair(int64_t(9), int64_t(12)));
   adapter.undo();
   EXPECT_EQ(adapter.undo_stack_revision_range(), std::make_pair(int64_t(9), int64_t(11)));
   // Returns to 9, the revision set before the first level was opened, and not to 0.
   adapter.undo_all();
   EXPECT_EQ(adapter.undo_stack_revision_range(), std::make_pair(int64_t(9), int64_t(9)));
}

TYPED_TEST(secondary_undo, tables_never_compete) {
   // Equal keys and primary keys in different tables; table -1 sorts before table 0.
   this->add(0, 1, 1);
   this->add(-1, 1, 1);
   this->add(5, 1, 1);
   // Table numbers compare as signed: -1, 0, 5 gives ids 1, 0, 2. Compared as unsigned, -1 would
   // be the largest and row 1 would come last.
   EXPECT_EQ(this->secondary_order(), (std::vector<int64_t>{1, 0, 2}));
   std::vector<int64_t> by_pk;
   for (const auto& r : this->idx().template get<by_primary>()) by_pk.push_back(r.id._id);
   EXPECT_EQ(by_pk, (std::vector<int64_t>{1, 0, 2}));
}

}  // namespace
