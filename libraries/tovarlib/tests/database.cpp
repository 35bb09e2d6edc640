// The database: registration of row types, sessions over every index, read-only modes,
// lookups, and reopening a file.

#include <tovarix/tovarix.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "only_mapped_mode.hpp"

#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>
#include <gtest/gtest.h>

namespace dbtest {

namespace bmi = boost::multi_index;

// Both keys are unique, so two books may share neither id nor isbn. The tests leave id alone in
// their constructors and let the database number the rows from 0.
struct book : tovarix::object<1, book> {
   tovarix::oid<book> id;
   int64_t isbn = 0;
   int64_t pages = 0;
};
// Declared but not defined: a tag only names the index in lookups, so an incomplete type is
// enough.
struct by_isbn;
using book_index = bmi::multi_index_container<
   book, bmi::indexed_by<bmi::ordered_unique<bmi::tag<tovarix::by_id>, bmi::member<book, tovarix::oid<book>, &book::id>>,
                         bmi::ordered_unique<bmi::tag<by_isbn>, bmi::member<book, int64_t, &book::isbn>>>>;

// A second table beside book. database::revision() reads the first registered index alone, so
// tests ask the shelf index directly to see that an operation reached it as well.
struct shelf : tovarix::object<5, shelf> {
   tovarix::oid<shelf> id;
   int64_t width = 0;
};
using shelf_index = bmi::multi_index_container<
   shelf, bmi::indexed_by<bmi::ordered_unique<bmi::tag<tovarix::by_id>, bmi::member<shelf, tovarix::oid<shelf>, &shelf::id>>>>;

/// Registered by no test: using it is a caller error.
struct stray : tovarix::object<9, stray> {
   tovarix::oid<stray> id;
};
using stray_index = bmi::multi_index_container<
   stray, bmi::indexed_by<bmi::ordered_unique<bmi::tag<tovarix::by_id>, bmi::member<stray, tovarix::oid<stray>, &stray::id>>>>;

}  // namespace dbtest

// Calls such as create<book>() name only the row type; these lines tie each row type to its
// container. They stand at global scope with fully qualified names.
TOVARIX_SET_INDEX_TYPE(dbtest::book, dbtest::book_index)
TOVARIX_SET_INDEX_TYPE(dbtest::shelf, dbtest::shelf_index)
TOVARIX_SET_INDEX_TYPE(dbtest::stray, dbtest::stray_index)

namespace {

namespace fs = std::filesystem;
using namespace dbtest;
using tovarix::database;
using pmf = tovarix::pinnable_mapped_file;

constexpr uint64_t MiB = 1048576;

// Compares the whole message, not a part of it. An exception of a type not derived from E passes
// through and fails the test; a missing exception is a non-fatal failure, so the caller's later
// checks still run.
template <typename E, typename F>
void expect_error(F&& f, const std::string& text) {
   try {
      f();
      ADD_FAILURE() << "no error; expected: " << text;
   } catch (const E& e) {
      EXPECT_EQ(std::string(e.what()), text);
   }
}

class database_test : public ::testing::Test {
 protected:
   void SetUp() override {
      std::string tmpl = (fs::temp_directory_path() / "tovarix-db-XXXXXX").string();
      // mkdtemp replaces the X characters in place, which is why the template is a mutable string
      // and dir is assigned only after the call.
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      dir = tmpl;
      saved_sink = tovarix::set_log_sink([](const jx::log_message&) {});
   }
   void TearDown() override {
      // Hooks outlive the test that set them, and a test may return early from a failed ASSERT, so
      // they are put back here for whichever test runs next.
      pmf::set_platform_hooks({});
      tovarix::set_log_sink(std::move(saved_sink));
      fs::remove_all(dir);
   }

   // Registrations belong to the database object and not to the file, so each open repeats them.
   // Books come first, which makes the book index the one that database::revision() reads.
   std::unique_ptr<database> open_rw(pmf::map_mode mode = pmf::mapped, bool allow_dirty = false) {
      auto db = std::make_unique<database>(dir, database::read_write, 8 * MiB, allow_dirty, mode);
      db->add_index<book_index>();
      db->add_index<shelf_index>();
      return db;
   }
   static const book& add_book(database& db, int64_t isbn, int64_t pages = 100) {
      return db.create<book>([&](book& b) {
         b.isbn = isbn;
         b.pages = pages;
      });
   }
   // Walks the isbn index, so the result is ascending whatever the order of insertion; expected
   // lists are therefore written sorted.
   static std::vector<int64_t> isbns(const database& db) {
      std::vector<int64_t> out;
      for (const auto& b : db.get_index<book_index, dbtest::by_isbn>()) out.push_back(b.isbn);
      return out;
   }

   fs::path dir;
   tovarix::log_sink saved_sink;
};

TEST_F(database_test, revision_of_an_empty_database) {
   database db(dir, database::read_write, 4 * MiB);
   EXPECT_EQ(db.revision(), -1);
   db.add_index<book_index>();
   EXPECT_EQ(db.revision(), 0);
}

// Each table row ends a session in another way after the same two changes: a new book 2, and book
// 1 going from 10 to 11 pages. Keeping the row and keeping the level are separate outcomes: push
// keeps both, while squash with no level beneath keeps the changes but returns to revision 0.
TEST_F(database_test, how_a_session_ends) {
   struct row {
      const char* name;
      std::function<void(database::session&)> end;
      bool row_kept;
      int64_t revision_after;
   };
   const row rows[] = {
      {"push", [](database::session& s) { s.push(); }, true, 1},
      {"squash of the only level", [](database::session& s) { s.squash(); }, true, 0},
      {"undo", [](database::session& s) { s.undo(); }, false, 0},
      {"destroyed", [](database::session&) {}, false, 0},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      // Removes the directory too, so each case starts from revision 0 with no rows. The database
      // of the previous case was closed at the end of the loop body.
      fs::remove_all(dir);
      auto db = open_rw();
      const book& kept = add_book(*db, 1, 10);
      {
         auto s = db->start_undo_session(true);
         EXPECT_EQ(db->revision(), 1);
         add_book(*db, 2);
         db->modify(kept, [](book& b) { b.pages = 11; });
         // The session's destructor still runs at the closing brace, so the checks below also show
         // that it does nothing more after push, squash or undo. For "destroyed" it is the
         // destructor that undoes.
         r.end(s);
      }
      EXPECT_EQ(db->revision(), r.revision_after);
      EXPECT_EQ(db->get_index<shelf_index>().revision(), r.revision_after) << "every index moves in step";
      EXPECT_EQ((db->find<book, dbtest::by_isbn>(int64_t{2}) != nullptr), r.row_kept);
      EXPECT_EQ(db->get<book>(kept.id).pages, r.row_kept ? 11 : 10);
   }
}

TEST_F(database_test, disabled_session_changes_nothing) {
   auto db = open_rw();
   {
      // A disabled session holds no member sessions, so undo, squash and push have nothing to act
      // on and book 7 stays.
      auto s = db->start_undo_session(false);
      add_book(*db, 7);
      s.undo();
      s.squash();
      s.push();
   }
   { auto s = db->start_undo_session(false); }
   EXPECT_EQ(db->revision(), 0);
   EXPECT_EQ(isbns(*db), std::vector<int64_t>{7});
   // With an empty undo stack this call has no effect, and does not throw.
   db->undo();
   EXPECT_EQ(isbns(*db), std::vector<int64_t>{7}) << "no level was begun";
}

TEST_F(database_test, nested_sessions) {
   auto db = open_rw();
   add_book(*db, 1);
   {
      auto outer = db->start_undo_session(true);
      add_book(*db, 2);
      {
         auto inner = db->start_undo_session(true);
         add_book(*db, 3);
         // Book 1 is older than both sessions. Its removal is recorded in the inner level and must
         // survive the squash as part of the outer one for outer.undo() to bring it back.
         db->remove(db->get<book, dbtest::by_isbn>(int64_t{1}));
         EXPECT_EQ(db->revision(), 2);
         // Folds level 2 into level 1: the revision drops from 2 to 1 and the rows stay as they
         // are.
         inner.squash();
      }
      EXPECT_EQ(db->revision(), 1);
      EXPECT_EQ(isbns(*db), (std::vector<int64_t>{2, 3}));
      outer.undo();
   }
   EXPECT_EQ(isbns(*db), std::vector<int64_t>{1});
   EXPECT_EQ(db->revision(), 0);

   // A moved session keeps its level; the moved-from one holds none.
   database::session moved;
   {
      auto s = db->start_undo_session(true);
      add_book(*db, 4);
      // If s still held the level, its destructor would remove book 4 at the brace below.
      moved = std::move(s);
   }
   EXPECT_EQ(isbns(*db), (std::vector<int64_t>{1, 4}));
   moved.undo();
   EXPECT_EQ(isbns(*db), std::vector<int64_t>{1});
}

// The revision goes 5, 4 after undo, 3 after squash. Undo takes away the last book and shelf,
// leaving four of each; squash merges two levels and removes no row.
TEST_F(database_test, level_operations_over_every_index) {
   auto db = open_rw();
   for (int i = 0; i < 5; ++i) {
      auto s = db->start_undo_session(true);
      add_book(*db, 100 + i);
      db->create<shelf>([&](shelf& sh) { sh.width = i; });
      s.push();
   }
   EXPECT_EQ(db->revision(), 5);
   db->undo();
   EXPECT_EQ(db->revision(), 4);
   EXPECT_EQ(db->get_index<shelf_index>().size(), 4u);
   db->squash();
   EXPECT_EQ(db->revision(), 3);
   // Makes the levels up to revision 2 permanent, so the range starts at 2 and one level can still
   // be undone. The commit of 3 then empties the stack.
   db->commit(2);
   for (auto* idx : db->get_all_indices()) EXPECT_EQ(idx->undo_stack_revision_range(), std::make_pair(int64_t{2}, int64_t{3}));
   db->commit(3);
   for (auto* idx : db->get_all_indices()) EXPECT_EQ(idx->undo_stack_revision_range(), std::make_pair(int64_t{3}, int64_t{3}));
   db->undo();
   EXPECT_EQ(isbns(*db).size(), 4u) << "committed levels cannot be undone";
   EXPECT_EQ(db->revision(), 3);

   // Each temporary session is pushed at once and leaves an empty level, taking the revision from
   // 3 to 6; undo_all returns to 3, the start of the range.
   for (int i = 0; i < 3; ++i) db->start_undo_session(true).push();
   db->undo_all();
   EXPECT_EQ(db->revision(), 3);
   for (auto* idx : db->get_all_indices()) EXPECT_EQ(idx->undo_stack_revision_range(), std::make_pair(int64_t{3}, int64_t{3}));
   // The stack is empty here, with range [3, 3], so only the number changes, in both indices.
   db->set_revision(10);
   EXPECT_EQ(db->revision(), 10);
   EXPECT_EQ(db->get_index<shelf_index>().revision(), 10);
}

TEST_F(database_test, a_new_index_is_brought_in_line) {
   {
      database db(dir, database::read_write, 4 * MiB);
      db.add_index<book_index>();
      db.set_revision(5);
      for (int i = 0; i < 5; ++i) db.start_undo_session(true).push();
      EXPECT_EQ(db.revision(), 10);
      // The books stand at range [5, 10]. The shelf index is created with the same range, five
      // empty levels included, so the five undos below can step both back together.
      db.add_index<shelf_index>();
      const auto& shelves = db.get_index<shelf_index>();
      EXPECT_EQ(shelves.revision(), 10);
      EXPECT_EQ(shelves.undo_stack_revision_range(), std::make_pair(int64_t{5}, int64_t{10}));
      for (int i = 0; i < 5; ++i) db.undo();
      EXPECT_EQ(shelves.revision(), 5);
      EXPECT_EQ(db.revision(), 5);
      db.start_undo_session(true).push();  // leave the two in step at (5, 6)
   }
   {
      // Only the book index moves on while the shelf index is not registered.
      database db(dir, database::read_write, 4 * MiB);
      db.add_index<book_index>();
      // Moves the book index alone, to range [5, 7]; the shelf index in the file stays at [5, 6].
      db.start_undo_session(true).push();
   }
   database db(dir, database::read_write, 4 * MiB);
   db.add_index<book_index>();
   expect_error<std::logic_error>([&] { db.add_index<shelf_index>(); },
                                  "existing index for dbtest::shelf has an undo stack (revision range [5, 6]) that is "
                                  "inconsistent with other indices in the database (revision range [5, 7]); corrupted "
                                  "database?");
   EXPECT_EQ(db.get_all_indices().size(), 1u) << "a refused registration registers nothing";
}

TEST_F(database_test, registration_errors) {
   {
      database db(dir, database::read_write, 4 * MiB);
      db.add_index<book_index>();
      add_book(db, 3);
      expect_error<std::logic_error>([&] { db.add_index<book_index>(); }, "dbtest::book::type_id is already in use");
      EXPECT_EQ(db.get_all_indices().size(), 1u);
      EXPECT_EQ(isbns(db), std::vector<int64_t>{3}) << "the first registration is intact";
   }
   // The block above has closed the file, which holds a book index but no shelf index. Read-only,
   // the first can be found, and the second cannot be created.
   database ro(dir, database::read_only, 0);
   ro.add_index<book_index>();
   EXPECT_EQ(isbns(ro), std::vector<int64_t>{3});
   expect_error<std::runtime_error>([&] { ro.add_index<shelf_index>(); },
                                    "unable to find index for dbtest::shelf in read only database");
}

TEST_F(database_test, unregistered_row_types_are_a_logic_error) {
   auto db = open_rw();
   const std::string text = "no index is registered for dbtest::stray";
   expect_error<std::logic_error>([&] { db->create<stray>([](stray&) {}); }, text);
   // find returns null for a key that is absent, but throws for a type that is not registered, so
   // a missing registration is not mistaken for a missing row.
   expect_error<std::logic_error>([&] { (void)db->find<stray>(0); }, text);
   expect_error<std::logic_error>([&] { (void)db->get<stray>(0); }, text);
   expect_error<std::logic_error>([&] { (void)db->get_index<stray_index>(); }, text);
   expect_error<std::logic_error>([&] { (void)db->get_mutable_index<stray_index>(); }, text);
}

TEST_F(database_test, lookups) {
   auto db = open_rw();
   const book& b = add_book(*db, 42, 7);
   EXPECT_EQ(db->find<book>(b.id), &b);
   EXPECT_EQ(db->find<book>(), &b) << "the default id is 0";
   EXPECT_EQ((db->find<book, dbtest::by_isbn>(int64_t{42})), &b);
   EXPECT_EQ((db->find<book, dbtest::by_isbn>(int64_t{43})), nullptr);
   EXPECT_EQ(db->find<book>(1), nullptr);
   // get throws where find returns null, and the text carries both the key's type and its value.
   // The shelf case has no rows at all and looks up the default id 0.
   expect_error<std::out_of_range>([&] { (void)db->get<book>(5); }, "unknown key (tovarix::oid<dbtest::book>): 5");
   expect_error<std::out_of_range>([&] { (void)db->get<shelf>(); }, "unknown key (tovarix::oid<dbtest::shelf>): 0");
   // "long" is the name of int64_t on 64-bit Linux, so this text depends on the platform.
   expect_error<std::out_of_range>([&] { (void)db->get<book, dbtest::by_isbn>(int64_t{-3}); }, "unknown key (long): -3");
   EXPECT_EQ((db->get<book, dbtest::by_isbn>(int64_t{42}).pages), 7);
}

TEST_F(database_test, read_only_mode_refuses_every_change) {
   auto db = open_rw();
   const book& b = add_book(*db, 1);
   // Gives undo, squash and commit a level they could change; the revision still being 1 after the
   // loop shows that they did not.
   db->start_undo_session(true).push();
   db->set_read_only_mode();
   struct row {
      const char* text;
      std::function<void()> call;
   };
   // start_undo_session is called with false on purpose: the mode is checked before the flag, so
   // even a session that would do nothing is refused.
   const row rows[] = {
      {"attempting to undo in read-only mode", [&] { db->undo(); }},
      {"attempting to squash in read-only mode", [&] { db->squash(); }},
      {"attempting to commit in read-only mode", [&] { db->commit(1); }},
      {"attempting to undo_all in read-only mode", [&] { db->undo_all(); }},
      {"attempting to start_undo_session in read-only mode", [&] { (void)db->start_undo_session(false); }},
      {"attempting to set revision in read-only mode", [&] { db->set_revision(9); }},
      {"attempting to create a record in read-only mode", [&] { add_book(*db, 2); }},
      {"attempting to modify a record in read-only mode", [&] { db->modify(b, [](book& x) { x.pages = 1; }); }},
      {"attempting to remove a record in read-only mode", [&] { db->remove(b); }},
      {"attempting to get mutable index in read-only mode", [&] { (void)db->get_mutable_index<book_index>(); }},
   };
   for (const auto& r : rows) expect_error<std::logic_error>(r.call, r.text);
   EXPECT_EQ(db->revision(), 1);
   EXPECT_EQ(b.pages, 100);
   EXPECT_EQ(isbns(*db), std::vector<int64_t>{1});
   EXPECT_EQ(db->get<book>(0).isbn, 1) << "reading still works";

   db->unset_read_only_mode();
   // Book 1 took id 0, so the next id is 1 only if the refused create in the table left the
   // counter alone.
   EXPECT_EQ(add_book(*db, 2).id, tovarix::oid<book>(1)) << "a refused create consumed no id";
}

TEST_F(database_test, opened_read_only) {
   { open_rw(); }
   database db(dir, database::read_only, 0);
   EXPECT_TRUE(db.is_read_only());
   expect_error<std::logic_error>([&] { db.unset_read_only_mode(); },
                                  "attempting to unset read_only_mode while database was opened as read only");
   EXPECT_TRUE(db.is_read_only());
}

TEST_F(database_test, reopening_after_a_clean_close_finds_every_row) {
   if (const auto why = tovarix_test::only_mapped_mode_in(dir)) GTEST_SKIP() << *why;
   pmf::platform_hooks h;
   // Stands in for locking memory and reports success, so the locked mode can run whatever the
   // limit on locked memory is.
   h.lock_memory = [](void*, size_t) { return 0; };
   pmf::set_platform_hooks(h);
   for (auto mode : {pmf::mapped, pmf::mapped_private, pmf::heap, pmf::locked}) {
      SCOPED_TRACE(mode);
      fs::remove_all(dir);
      {
         auto db = open_rw(mode);
         // As 7 and 500 share no factor, the 500 isbns are distinct, which the unique index
         // demands, yet they do not follow id order: id 72 gets 504 % 500 = 4.
         for (int64_t i = 0; i < 500; ++i) add_book(*db, i * 7 % 500, i);
         auto s = db->start_undo_session(true);
         db->modify(db->get<book>(3), [](book& b) { b.pages = -3; });
         // Without the push, the session, destroyed before db, would undo the change to book 3 and
         // leave no level to find after reopening.
         s.push();
      }
      auto db = open_rw(mode);
      EXPECT_EQ(db->revision(), 1);
      const auto& books = db->get_index<book_index>();
      ASSERT_EQ(books.size(), 500u);
      for (int64_t i = 0; i < 500; ++i) EXPECT_EQ(db->get<book>(i).isbn, i * 7 % 500);
      EXPECT_EQ(db->get<book>(3).pages, -3);
      db->undo();
      EXPECT_EQ(db->get<book>(3).pages, 3) << "the undo level survived the reopen";
   }
}

TEST_F(database_test, a_database_left_dirty_is_refused_unless_allowed) {
   { open_rw(); }
   // The dirty file is left by a separate process, because in this one the destructor of the
   // database would close it.
   const pid_t child = ::fork();
   ASSERT_GE(child, 0);
   if (child == 0) {
      int rc = 0;
      try {
         auto db = open_rw();
         add_book(*db, 77);
         ::_exit(0);  // ends without closing: the file stays dirty
      } catch (...) {
         rc = 1;
      }
      ::_exit(rc);
   }
   int status = 0;
   ASSERT_EQ(::waitpid(child, &status, 0), child);
   // Exit status 0 means the child did add its row, so the refusal below concerns a file that was
   // opened and changed.
   ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
   try {
      open_rw();
      ADD_FAILURE() << "a dirty database was opened";
   } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), make_error_code(tovarix::mapped_file_errc::dirty_flag_set));
   }
   // Opening read-only is no way round the dirty flag; only allow_dirty is, and the child's row is
   // then found.
   EXPECT_THROW(database(dir, database::read_only, 0), std::system_error);
   auto db = open_rw(pmf::mapped, true);
   EXPECT_EQ(isbns(*db), std::vector<int64_t>{77});
}

TEST_F(database_test, close_reports_a_failed_write_back) {
   if (const auto why = tovarix_test::only_mapped_mode_in(dir)) GTEST_SKIP() << *why;
   auto db = open_rw(pmf::heap);
   add_book(*db, 5);
   pmf::platform_hooks h;
   // Fails in the manner of msync, with -1 and errno set, so close() has an error to report.
   h.sync = [](void*, size_t) {
      errno = EIO;
      return -1;
   };
   pmf::set_platform_hooks(h);
   EXPECT_THROW(db->close(), std::system_error);
   pmf::set_platform_hooks({});
   // The real hooks are back before the destructor runs, so the open below shows that destroying
   // the object after a failed close does not clear the dirty flag.
   db.reset();
   EXPECT_THROW(open_rw(), std::system_error) << "the file stays dirty";
}

}  // namespace
