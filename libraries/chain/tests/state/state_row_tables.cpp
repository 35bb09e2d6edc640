// The state row tables inside a database: registration (type ids, names, refusals),
// creation, lookups with their failure texts, key orders, and what undo does with the
// rows' shared buffers.

#include <korvo/chain/account_object.hpp>
#include <korvo/chain/block_summary_object.hpp>
#include <korvo/chain/code_object.hpp>
#include <korvo/chain/contract_table_objects.hpp>
#include <korvo/chain/database_header_object.hpp>
#include <korvo/chain/global_property_object.hpp>
#include <korvo/chain/protocol_state_object.hpp>
#include <korvo/chain/transaction_object.hpp>

#include <jx/filesystem.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace korvo::chain;

namespace {

// Fixture that gives each test its own temporary directory with an empty read-write database in
// it. A test registers all tables through register_all, or adds just the ones it needs. Tables are
// then examined from two sides: through the typed index that db returns, and through the
// type-erased view from wrapper, which exposes the undo range, the row count and the free list
// size.
class StateTables : public ::testing::Test {
 protected:
   // 32u << 20 is 33554432 bytes, or 32 MiB, shared by all the tables a test registers.
   void SetUp() override { db = std::make_unique<tovarix::database>(dir.path(), tovarix::database::read_write, 32u << 20); }
   // The order of these calls matters: the registration test compares get_all_indices position by
   // position with a list in this same order, which is not the order of the type ids (1, 2, 39, 13
   // and so on).
   void register_all() {
      db->add_index<account_index>();
      db->add_index<account_metadata_index>();
      db->add_index<account_ram_correction_index>();
      db->add_index<global_property_multi_index>();
      db->add_index<protocol_state_multi_index>();
      db->add_index<dynamic_global_property_multi_index>();
      db->add_index<block_summary_multi_index>();
      db->add_index<transaction_multi_index>();
      db->add_index<generated_transaction_multi_index>();
      db->add_index<table_id_multi_index>();
      db->add_index<code_index>();
      db->add_index<database_header_multi_index>();
      db->add_index<key_value_index>();
   }
   // Finds the index by comparing type ids, so the table must be registered before the call. A
   // missing table throws std::logic_error, which fails the test at that point.
   template <typename MultiIndex>
   const tovarix::abstract_index& wrapper() {
      using row = typename tovarix::generic_index<MultiIndex>::value_type;
      for (auto* i : db->get_all_indices())
         if (i->type_id() == row::type_id) return *i;
      throw std::logic_error("not registered");
   }
   // Turns an exception into its message so that failure texts can be compared as strings. When f
   // returns normally the marker text comes back, so a missing throw shows as a plain mismatch.
   // Exceptions that do not derive from std::exception pass through.
   std::string what_of(const std::function<void()>& f) {
      try {
         f();
      } catch (const std::exception& e) {
         return e.what();
      }
      return "<nothing thrown>";
   }

   // Members are destroyed in reverse order, so db is closed before dir goes away. Swapping the
   // two declarations would reverse that.
   jx::temp_directory dir;
   std::unique_ptr<tovarix::database> db;
};

TEST_F(StateTables, RegistrationGivesEachTableItsIdAndName) {
   register_all();
   struct identity {
      uint32_t type_id;
      const char* name;
   };
   std::vector<identity> seen;
   for (auto* i : db->get_all_indices()) seen.push_back({i->type_id(), i->type_name().c_str()});
   const std::vector<std::pair<uint32_t, std::string>> expected{
       {1, "korvo::chain::account_object"},
       {2, "korvo::chain::account_metadata_object"},
       {39, "korvo::chain::account_ram_correction_object"},
       {13, "korvo::chain::global_property_object"},
       {38, "korvo::chain::protocol_state_object"},
       {14, "korvo::chain::dynamic_global_property_object"},
       {15, "korvo::chain::block_summary_object"},
       {16, "korvo::chain::transaction_object"},
       {17, "korvo::chain::generated_transaction_object"},
       {30, "korvo::chain::table_id_object"},
       {40, "korvo::chain::code_object"},
       {41, "korvo::chain::database_header_object"},
       {7, "korvo::chain::key_value_object"}};
   // An ASSERT, not an EXPECT: the loop below indexes expected with positions from seen, so a
   // longer seen would read past the end.
   ASSERT_EQ(seen.size(), expected.size());
   for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].type_id, expected[i].first);
      // One side is a std::string, so this compares the characters and not the pointers.
      EXPECT_EQ(seen[i].name, expected[i].second);
      EXPECT_EQ(db->get_all_indices()[i]->freelist_memory_usage(), 0u) << "a new index has empty free lists";
   }
   // A second registration of the same row type is refused by its type id, and the message names
   // the row type. Two tables are tried, with ids 40 and 39.
   EXPECT_EQ(what_of([&] { db->add_index<code_index>(); }), "korvo::chain::code_object::type_id is already in use");
   EXPECT_EQ(what_of([&] { db->add_index<account_ram_correction_index>(); }),
             "korvo::chain::account_ram_correction_object::type_id is already in use");
}

TEST_F(StateTables, LaterTablesFollowTheUndoStackOfTheAccountTable) {
   db->add_index<account_index>();
   auto& accounts = db->get_mutable_index<account_index>();
   // The account table starts at revision 10 and two sessions raise it to 12. The table added
   // afterwards must report the same pair, the revision at the bottom of the stack and the current
   // one, or a later undo would find the tables at different levels.
   accounts.set_revision(10);
   accounts.add_session();
   accounts.add_session();
   db->add_index<account_ram_correction_index>();
   const std::pair<int64_t, int64_t> range{10, 12};
   EXPECT_EQ(wrapper<account_ram_correction_index>().undo_stack_revision_range(), range);
}

TEST_F(StateTables, ReadOnlyDatabaseWithoutTheCodeTableRefusesIt) {
   db->add_index<account_index>();
   // The writer has to be closed first. Assigning straight to db would construct the second
   // database while the first one was still open on the same directory.
   db.reset();
   db = std::make_unique<tovarix::database>(dir.path(), tovarix::database::read_only, 0);
   // This succeeds because the writable database above already created the account table in this
   // directory. The code table was not created there, and a read-only database cannot add it.
   db->add_index<account_index>();
   EXPECT_EQ(what_of([&] { db->add_index<code_index>(); }),
             "unable to find index for korvo::chain::code_object in read only database");
}

TEST_F(StateTables, CreationGivesIdsInOrderAndAFailedOneUsesNone) {
   register_all();
   const auto& a = db->create<account_object>([](account_object& r) { r.name = name("alice"); });
   EXPECT_EQ(a.id._id, 0);
   // The clash on the name can only be found after the lambda has filled the row, so by then the
   // refused row already holds an abi buffer.
   EXPECT_THROW(db->create<account_object>([](account_object& r) {
      r.name = name("alice");
      r.abi = std::string_view("released with the refused row");
   }),
                std::logic_error);
   const auto& b = db->create<account_object>([](account_object& r) { r.name = name("bob"); });
   EXPECT_EQ(b.id._id, 1) << "the refused creation used no id";

   const auto& c = db->create<code_object>([](code_object& r) {
      // The explicit length makes this a one-byte buffer whatever the byte is, without a search
      // for a terminator.
      r.code = std::string_view("\x01", 1);
      r.code_ref_count = 1;
      r.first_block_used = 8;
   });
   EXPECT_EQ(c.code.size(), 1u);

   db->set_read_only_mode();
   // Taken after the mode switch and before the refused creation, so an allocation made ahead of
   // the mode check would show as a difference.
   const auto free_before = db->get_free_memory();
   EXPECT_EQ(what_of([&] { db->create<account_object>([](account_object&) {}); }),
             "attempting to create a record in read-only mode");
   EXPECT_EQ(db->get_free_memory(), free_before) << "no node taken";
   EXPECT_EQ(what_of([&] { db->modify(b, [](account_object&) {}); }), "attempting to modify a record in read-only mode");
   EXPECT_EQ(what_of([&] { db->remove(b); }), "attempting to remove a record in read-only mode");
   const account_object* found = db->find<account_object, by_name>(name("bob"));
   // Compares addresses, not contents: the lookup must return the very row that create returned,
   // still in the same place.
   EXPECT_EQ(found, &b) << "lookups work in every mode";
}

TEST_F(StateTables, LookupFailuresNameTheKeyTypeAndText) {
   register_all();
   EXPECT_EQ(what_of([&] { (void)db->get<account_object, by_name>(name("nobody")); }),
             "unknown key (korvo::chain::name): nobody");
   // A default-constructed name prints as nothing, so the message ends right after the colon and
   // the space.
   EXPECT_EQ(what_of([&] { (void)db->get<account_metadata_object, by_name>(name()); }),
             "unknown key (korvo::chain::name): ");

   jx::sha256 h;
   h.data()[0] = 0x0a;
   // The one-byte members are written as raw characters, not as numbers.
   const std::string text = what_of([&] { (void)db->get<code_object, by_code_hash>(code_key(h, 'A', 'b')); });
   // A digest has 32 bytes and prints as 64 hex digits: two for the first byte, 0a, and 62 zeros
   // for the rest.
   const std::string tail = "): (sha256(0a" + std::string(62, '0') + ") A b)";
   // Guards the subtraction below. With a shorter text the unsigned difference would wrap and
   // substr would throw instead of showing the text.
   ASSERT_GE(text.size(), tail.size());
   EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
   // rfind with position 0 can only match at the start, so this is a prefix test. Only the start
   // and the tail of the message are checked, which leaves room for further tuple arguments in the
   // printed type name.
   EXPECT_EQ(text.rfind("unknown key (boost::tuples::tuple<jx::sha256, unsigned char, unsigned char", 0), 0u) << text;

   // A get without a key looks up id 0. The table is registered but has no row, so even that
   // fails.
   EXPECT_EQ(what_of([&] { (void)db->get<dynamic_global_property_object>(); }),
             "unknown key (tovarix::oid<korvo::chain::dynamic_global_property_object>): 0");
}

TEST_F(StateTables, KeyOrders) {
   register_all();
   // Names by their unsigned value: the top bit sorts last.
   for (uint64_t v : {uint64_t{1} << 63, uint64_t{5}, ~uint64_t{0}, uint64_t{0}})
      db->create<account_ram_correction_object>([&](auto& r) { r.name = name(v); });
   std::vector<uint64_t> names;
   for (const auto& r : db->get_index<account_ram_correction_index, by_name>()) names.push_back(r.name.to_uint64_t());
   EXPECT_EQ(names, (std::vector<uint64_t>{0, 5, uint64_t{1} << 63, ~uint64_t{0}}));

   // Digests byte by byte from the first byte; then vm type and version.
   auto code = [&](uint8_t first, uint8_t last, uint8_t vm_type, uint8_t vm_version) {
      jx::sha256 h;
      h.data()[0] = static_cast<char>(first);
      h.data()[31] = static_cast<char>(last);
      return db->create<code_object>([&](code_object& r) {
         r.code_hash = h;
         r.vm_type = vm_type;
         r.vm_version = vm_version;
      }).id._id;
   };
   // Declarators in one declaration are initialized from left to right, so c0 to c5 get the ids 0
   // to 5.
   const int64_t c0 = code(0x02, 0x00, 0, 0), c1 = code(0x01, 0xff, 0, 0), c2 = code(0x01, 0x00, 0, 1),
                 c3 = code(0x01, 0x00, 0, 0), c4 = code(0x01, 0x00, 1, 0), c5 = code(0x80, 0, 0, 0);
   // Repeats the whole key of c3. Sharing the digest alone is allowed, as c2, c3 and c4 do.
   EXPECT_THROW(code(0x01, 0x00, 0, 0), std::logic_error);
   std::vector<int64_t> order;
   for (const auto& r : db->get_index<code_index, by_code_hash>()) order.push_back(r.id._id);
   // First byte 0x01 comes before 0x02, and 0x80 comes last, so bytes compare as unsigned. Among
   // the digests starting with 0x01, the last byte puts c1 (0xff) behind the others. For equal
   // digests the pairs of vm type and version run (0,0), (0,1), (1,0), so the type counts before
   // the version.
   EXPECT_EQ(order, (std::vector<int64_t>{c3, c2, c4, c1, c0, c5}));
   jx::sha256 h;
   h.data()[0] = 1;
   const auto& found = db->get<code_object, by_code_hash>(code_key(h, 1, 0));
   EXPECT_EQ(found.id._id, c4);

   // Contract tables by (code, scope, table); primary rows by (table id signed, key unsigned).
   auto table = [&](uint64_t code, uint64_t scope, uint64_t t) {
      return db->create<table_id_object>([&](table_id_object& r) {
         r.code = name(code);
         r.scope = name(scope);
         r.table = name(t);
      }).id._id;
   };
   const int64_t t0 = table(uint64_t{1} << 63, 0, 0), t1 = table(1, 1, 2), t2 = table(1, 1, 1), t3 = table(1, 0, 9);
   order.clear();
   for (const auto& r : db->get_index<table_id_multi_index, by_code_scope_table>()) order.push_back(r.id._id);
   // t3 leads because its scope 0 beats scope 1 although its table 9 is the largest. t2 and t1
   // differ in the table only, and t0 has the top bit set in its code, so it sorts last.
   EXPECT_EQ(order, (std::vector<int64_t>{t3, t2, t1, t0}));

   auto row = [&](int64_t t, uint64_t pk) {
      return db->create<key_value_object>([&](key_value_object& r) {
         r.t_id = table_id(t);
         r.primary_key = pk;
      }).id._id;
   };
   const int64_t k0 = row(5, ~uint64_t{0}), k1 = row(5, 2), k2 = row(4, 7), k3 = row(-1, 0), k4 = row(4, 0);
   EXPECT_THROW(row(5, 2), std::logic_error);
   order.clear();
   for (const auto& r : db->get_index<key_value_index, by_scope_primary>()) order.push_back(r.id._id);
   // Table id -1 comes first, which an unsigned comparison would put last. Within table 5 the key
   // 2 precedes the largest 64-bit value, which a signed comparison would read as -1 and put
   // first.
   EXPECT_EQ(order, (std::vector<int64_t>{k3, k4, k2, k1, k0}));
}

TEST_F(StateTables, UndoGivesTheOldAbiBackAndReleasesTheNewOne) {
   register_all();
   const auto& a = db->create<account_object>([](account_object& r) {
      r.name = name("alice");
      r.abi = std::string_view("old abi");
   });
   tovarix::shared_cow_string outside_holder;
   {
      // The session is not pushed, so leaving the block undoes the level.
      auto session = db->start_undo_session(true);
      db->modify(a, [](account_object& r) { r.abi = std::string_view("new abi, longer"); });
      // The row alone holds the new buffer; the old one now belongs to the copy saved for undo.
      EXPECT_EQ(a.abi.use_count(), 1u);
      // A second change in the same level. Undo must return to the state before the level, not to
      // the state between the two changes.
      db->modify(a, [](account_object& r) { r.creation_date = block_timestamp_type(9); });
      // Created and removed in the level: gone for good, its buffer released.
      const auto& temp = db->create<account_object>([](account_object& r) {
         r.name = name("temp");
         r.abi = std::string_view("temporary");
      });
      db->remove(temp);
   }  // undone
   EXPECT_EQ(a.abi.str(), "old abi");
   EXPECT_EQ(a.abi.use_count(), 1u) << "the saved copy's reference went back to the row";
   EXPECT_EQ(a.creation_date.slot, 0u);
   const account_object* temp_row = db->find<account_object, by_name>(name("temp"));
   EXPECT_EQ(temp_row, nullptr);

   // Undoing a level in which a row was created puts its node on the free list.
   const auto& idx = wrapper<account_index>();
   const auto before = idx.freelist_memory_usage();
   {
      auto session = db->start_undo_session(true);
      db->create<account_object>([](account_object& r) { r.name = name("carol"); });
   }
   // Equal only if the node for carol came from the free list. A node newly taken from the segment
   // and then freed would raise the figure.
   EXPECT_EQ(idx.freelist_memory_usage(), before);  // taken and given back
   EXPECT_EQ(idx.row_count(), 1u);
}

TEST_F(StateTables, RemovedRowsComeBackWithTheirBuffersAndAreNotCounted) {
   register_all();
   const auto& c = db->create<code_object>([](code_object& r) {
      r.code_hash.data()[0] = 1;
      r.code = std::string_view("wasm bytes");
      r.code_ref_count = 1;
   });
   // Remembered so that the test can tell the old buffer from a new one with equal bytes.
   const char* buffer = c.code.data();
   auto session = db->start_undo_session(true);
   db->remove(c);
   EXPECT_EQ(wrapper<code_index>().row_count(), 0u) << "a row held for undo is not counted";
   session.undo();
   // Reads c again after the undo, so the test relies on the row coming back at its old address.
   const auto& back = db->get<code_object, by_code_hash>(code_key(c.code_hash, 0, 0));
   EXPECT_EQ(back.code.data(), buffer);
   EXPECT_EQ(back.code.str(), "wasm bytes");
   EXPECT_EQ(back.id._id, 0);
}

TEST_F(StateTables, SessionsAndRanges) {
   register_all();
   const auto& ram = wrapper<account_ram_correction_index>();
   // Applies to all registered tables at once; ram is just the one observed. Two sessions then
   // take its range from {4, 4} to {4, 6}.
   db->set_revision(4);
   const std::pair<int64_t, int64_t> fresh{4, 4}, two_levels{4, 6};
   EXPECT_EQ(ram.undo_stack_revision_range(), fresh);
   auto s1 = db->start_undo_session(true);
   auto s2 = db->start_undo_session(true);
   EXPECT_EQ(ram.undo_stack_revision_range(), two_levels);
   // A pushed session leaves its level on the stack when the object is destroyed, so both levels
   // are still there for undo_all.
   s2.push();
   s1.push();
   {
      // A session started with false opens no level and its push changes nothing, so the revision
      // stays at 6 and does not become 7.
      auto inert = db->start_undo_session(false);
      inert.push();
   }
   EXPECT_EQ(ram.revision(), 6);
   db->undo_all();
   EXPECT_EQ(ram.undo_stack_revision_range(), fresh);
   // The table is empty, so id 42 cannot exist. This message is the bare id, without the words
   // that a failed get puts before its key.
   EXPECT_EQ(what_of([&] { db->get_mutable_index<account_ram_correction_index>().remove_object(42); }), "42");
}

}  // namespace
