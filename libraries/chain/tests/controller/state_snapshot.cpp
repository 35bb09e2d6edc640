// Writing the whole chain state into a snapshot and loading it back into an empty database:
// section contents, table positions of contract rows, the block-state row of each kind of
// head, the checks of the loader against crafted snapshots, and chain-id extraction.

#include <korvo/chain/account_object.hpp>
#include <korvo/chain/block_summary_object.hpp>
#include <korvo/chain/code_object.hpp>
#include <korvo/chain/contract_table_objects.hpp>
#include <korvo/chain/controller/standalone_snapshot_state.hpp>
#include <korvo/chain/controller/state_snapshot.hpp>
#include <korvo/chain/database_header_object.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/finality_extension.hpp>
#include <korvo/chain/global_property_object.hpp>
#include <korvo/chain/protocol_state_object.hpp>
#include <korvo/chain/secondary_index.hpp>
#include <korvo/chain/snapshot/binary_snapshot.hpp>
#include <korvo/chain/snapshot/variant_snapshot.hpp>
#include <korvo/chain/transaction_object.hpp>

#include "controller/binary_snapshot_rows.hpp"
#include "support/key_fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/snapshot_every_form.hpp"
#include "support/tolvane_chain_fixture.hpp"

#include <jx/filesystem.hpp>
#include <jx/io/varint.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace korvo::chain;

namespace {

// Both fresh_state's default id and the chain id stored by populate use this value, so a snapshot
// of a populated state loads into a default fresh_state. Passing any other id makes the load end
// in a chain-id error.
const chain_id_type test_chain_id = jx::sha256::hash(std::string("state snapshot chain"));
// legacy_head stamps this slot on its header, and the transactions in populate are placed around
// it. Moving it changes which of them counts as expired.
constexpr uint32_t head_slot = 500000;  // 250000 s after 2000-01-01

// The members are built in the order they are declared, so the directory exists before the
// database is opened in it. They are destroyed in reverse, so the database closes before its
// directory is deleted. Swapping the two would break both.
struct fresh_state {
   explicit fresh_state(const chain_id_type& id = test_chain_id) : s(dir.path() / "state", 64u << 20, id) {}
   jx::temp_directory dir;
   standalone_snapshot_state s;
   tovarix::database& db() { return s.db(); }
   snapshot_state& state() { return s.state(); }
};

// Builds a legacy block state by hand, without a controller. The previous id carries num - 1, so
// the header's own number comes out as num: for 1000 the previous id is numbered 999. With the
// extension the head counts as one inside the switch to the newer finality.
block_state_legacy_ptr legacy_head(uint32_t num, bool with_extension) {
   auto l = std::make_shared<block_state_legacy>();
   l->block_num = num;
   l->active_schedule = producer_authority_schedule(4, {tolvane_test::producer("alice")});
   l->header.timestamp = block_timestamp_type(head_slot);
   l->header.producer = name("alice");
   l->header.previous = tolvane_test::id_with_num(num - 1, "p");
   if (with_extension) {
      finality_extension f;
      f.qc_claim = {num, false};
      // The policy travels as a difference from the one before it. Here that is an empty list, so
      // the difference carries the three finalizers in full.
      std::vector<finalizer_authority> three{tolvane_test::finalizer("a"), tolvane_test::finalizer("b"),
                                            tolvane_test::finalizer("c")};
      f.new_finalizer_policy_diff =
         finalizer_policy_diff{1, 2, jx::ordered_diff<finalizer_authority, uint16_t>::diff({}, three)};
      // The packed bytes are stored beside the extension's number, by which the extraction below
      // recognises them.
      l->header.header_extensions.emplace_back(uint16_t(2), jx::raw::pack(f));
   }
   // This must follow the block above, because it parses the extensions the header holds at this
   // moment. The id on the next line is a digest of the header, so a header field changed after it
   // would leave a stale id.
   l->extracted_header_extensions = l->header.validate_and_extract_header_extensions();
   l->id = l->header.calculate_id();
   l->activated_protocol_features = std::make_shared<protocol_feature_activation_set>();
   // The block copies the finished header, so the state and its block describe the same id.
   l->block = std::make_shared<signed_block>(l->header);
   l->action_mroot_tolvane = jx::sha256::hash(std::string("legacy actions"));
   return l;
}

// Takes a std::string so that the byte count comes from the string and zero bytes inside it can be
// stored.
void blob(shared_blob& b, const std::string& bytes) { b = std::string_view(bytes); }

/// Tables of ids 0, 1 and 2 (1 has no rows at all, 0 has only primary rows) plus rows of every
/// kind, an expired and a live input transaction, and the managers' own rows.
void populate(fresh_state& f) {
   // The rows are created in a set order on an empty database, so their ids start at 0 and are the
   // same in each populated state. Tests rely on this when they name a table by a literal id, and
   // when they expect two populated states to hash alike.
   auto& db = f.db();
   db.create<protocol_state_object>([](protocol_state_object& p) {
      p.num_supported_key_types = 3;
   });
   db.create<global_property_object>([](global_property_object& g) {
      g.chain_id = test_chain_id;
      g.proposed_schedule_block_num = 77;
   });
   db.create<dynamic_global_property_object>([](auto& d) { d.global_action_sequence = 4242; });
   for (int i = 0; i < 3; ++i)
      db.create<block_summary_object>([&](auto& b) { b.block_id = tolvane_test::id_with_num(i + 1, "s"); });
   db.create<account_object>([](auto& a) {
      a.name = name("alice");
      a.creation_date = block_timestamp_type(10);
      // The explicit length of 5 keeps the leading zero byte, at which a plain C string would end.
      // The bytes 0x00 and 0xff make this a value that is not text.
      blob(a.abi, std::string("\0abi\xff", 5));
   });
   db.create<account_object>([](auto& a) { a.name = name("bob"); });
   db.create<account_metadata_object>([](auto& a) {
      a.name = name("alice");
      a.recv_sequence = 5;
   });
   db.create<account_ram_correction_object>([](auto& a) {
      a.name = name("bob");
      a.ram_correction = 12;
   });
   db.create<code_object>([](auto& c) {
      c.code_hash = jx::sha256::hash(std::string("code"));
      blob(c.code, "\0asm");
      c.code_ref_count = 1;
   });
   // Expiration 1 s after 2000-01-01 lies before the head's time; the other one after it.
   db.create<transaction_object>([](auto& t) {
      t.expiration = jx::time_point_sec(946684801);
      t.trx_id = jx::sha256::hash(std::string("expired"));
   });
   db.create<transaction_object>([](auto& t) {
      // 946684800 is 2000-01-01 in Unix time and 250000 s is the head's offset from it, so this
      // transaction expires one minute after the head and stays when the expired ones are cleared.
      t.expiration = jx::time_point_sec(946684800 + 250000 + 60);
      t.trx_id = jx::sha256::hash(std::string("live"));
   });
   db.create<generated_transaction_object>([](auto& g) {
      g.trx_id = jx::sha256::hash(std::string("deferred"));
      g.sender = name("alice");
      g.sender_id = 9;
      blob(g.packed_trx, "\1\2\3");
   });
   // The scopes sa, sb and sc get the ids 0, 1 and 2 in this order, and the rows below refer to
   // them by those numbers. The count is set by hand and not derived from rows: table 1 says 1 as
   // well and has none.
   for (const char* scope : {"sa", "sb", "sc"})
      db.create<table_id_object>([&](auto& t) {
         t.code = name("token");
         t.scope = name(scope);
         t.table = name("accounts");
         t.count = 1;
      });
   db.create<key_value_object>([](auto& kv) {
      kv.t_id = tovarix::oid<table_id_object>(0);
      kv.primary_key = 3;
      kv.payer = name("alice");
      blob(kv.value, "v0");
   });
   // The value stays empty on purpose of the round trip:
   // every_reader_loads_what_was_written_with_the_same_hash_and_ids expects this row back with a
   // size of 0.
   db.create<key_value_object>([](auto& kv) {
      kv.t_id = tovarix::oid<table_id_object>(2);
      kv.primary_key = 1;
   });
   db.create<index64_object>([](auto& r) {
      r.t_id = tovarix::oid<table_id_object>(2);
      r.primary_key = 1;
      r.secondary_key = 64;
   });
   db.create<index128_object>([](auto& r) {
      r.t_id = tovarix::oid<table_id_object>(2);
      // Bit 100 lies in the upper 64 bits and the 5 in the lower, so a reader or writer that lost
      // either half would change the key.
      r.secondary_key = (uint128_t(1) << 100) + 5;
   });
   db.create<index256_object>([](auto& r) {
      r.t_id = tovarix::oid<table_id_object>(2);
      // The two halves differ, so exchanging them on the way through a snapshot would show up as
      // another integrity hash.
      r.secondary_key = key256_t{uint128_t(7), ~uint128_t(0)};
   });
   db.create<index_double_object>([](auto& r) {
      r.t_id = tovarix::oid<table_id_object>(2);
      // The key is set as raw bits. Arithmetic on a double may alter the payload of a NaN, and
      // comparing one by value is no use since a NaN equals nothing, so the tests compare the bits
      // too.
      r.secondary_key.v = 0x7FF8000000000001ull;  // a NaN with a payload
   });
   db.create<index_double_object>([](auto& r) {
      r.t_id = tovarix::oid<table_id_object>(2);
      r.primary_key = 2;
      r.secondary_key.v = 0x8000000000000000ull;  // -0
   });
   db.create<index_long_double_object>([](auto& r) {
      r.t_id = tovarix::oid<table_id_object>(2);
      r.secondary_key.v[0] = 1;
      r.secondary_key.v[1] = 0x3FFF000000000000ull;
   });
   // The managers create their own starting rows here. They are called after the plain rows above,
   // and the permission for alice is added once the authorization tables have been set up.
   f.s.authorization().initialize_database();
   f.s.authorization().create_permission(name("alice"), name("owner"), 0, authority(brivon_test::k1_key(4)), false,
                                         jx::time_point(jx::microseconds(1'000'000)));
   f.s.resource_limits().initialize_database();
   // The head decides the block-state row of the snapshot, and its time is the reference by which
   // input transactions count as expired. Tests that need another kind of head replace it after
   // populate.
   f.state().chain_head = block_handle(legacy_head(1000, false));
}

// Goes through write_snapshot, so it refuses a pending block and drops expired input transactions
// from the state it writes: a call can change the database. The string is taken only after
// finalize, which completes the container.
std::string binary_of(snapshot_state& state) {
   std::ostringstream out;
   auto writer = std::make_shared<ostream_snapshot_writer>(out);
   write_snapshot(state, writer);
   writer->finalize();
   return out.str();
}

// The writer fills snap by reference, so snap may be moved out only after finalize. This form lets
// tests look at single rows by section name instead of decoding bytes.
jx::variant variant_of(snapshot_state& state) {
   jx::mutable_variant_object snap;
   auto writer = std::make_shared<variant_snapshot_writer>(snap);
   write_snapshot(state, writer);
   writer->finalize();
   return jx::variant(std::move(snap));
}

// Returns a reference into snap, so the variant must outlive the result; a call on a temporary may
// use it only within the same expression. A missing section throws, which keeps it apart from a
// section that is present and empty.
const jx::variants& rows_of(const jx::variant& snap, const std::string& section) {
   for (const auto& s : snap.get_object()["sections"].get_array())
      if (s.get_object()["name"].as_string() == section) return s.get_object()["rows"].get_array();
   throw std::runtime_error("no section " + section);
}

// The names come out in the order the sections were written, so comparing the list checks the
// order as well as the set.
std::vector<std::string> section_names(const jx::variant& snap) {
   std::vector<std::string> names;
   for (const auto& s : snap.get_object()["sections"].get_array()) names.push_back(s.get_object()["name"].as_string());
   return names;
}

/// Loads `bytes` (a binary snapshot) into a fresh state; returns the state.
std::unique_ptr<fresh_state> load(const std::string& bytes, const chain_id_type& id = test_chain_id,
                                  uint32_t first = 0, uint32_t last = UINT32_MAX) {
   // If the load throws, this state is destroyed with it. A test that wants to look at the state
   // after a failure has to make its own, as another_chain_loads_and_is_refused_at_the_end does.
   auto f = std::make_unique<fresh_state>(id);
   std::istringstream in(bytes);
   // The stream is local, so the reader is of use only during this call. The default bounds 0 and
   // UINT32_MAX stand for having no block log that limits the head.
   read_from_snapshot(f->state(), std::make_shared<istream_snapshot_reader>(in), first, last);
   return f;
}

/// A binary writer that replaces or drops named sections of what passes through it.
class crafting_writer : public snapshot_writer {
 public:
   using rows_function = std::function<void(snapshot_writer::section_writer&, const tovarix::database&)>;

   // Keeps a reference to the database and hands it to the replacement functions, which need it to
   // add rows. The database must outlive the writer.
   crafting_writer(std::ostream& out, const tovarix::database& db) : inner(out), db(db) {}
   // Maps a full section name to the function that writes its rows. The section keeps its place
   // and name, while the rows the state would have written are discarded.
   std::map<std::string, rows_function> replace;
   // Only the presence of a key matters; the bool is never read, so an entry set to false still
   // drops its section. A section named in both maps is dropped.
   std::map<std::string, bool> drop;

   const char* name() const override { return inner.name(); }
   void write_start_section(const std::string& section_name) override {
      // Rows and the section's end arrive without a name, so the name is remembered here for
      // write_row and write_end_section.
      current = section_name;
      // Returning before the inner writer hears of the section, together with the matching checks
      // in the other two methods, leaves no trace of it. Forwarding just one of the three calls
      // would put rows or an end outside a section.
      if (drop.count(current)) return;
      inner.write_start_section(section_name);
      if (auto it = replace.find(current); it != replace.end()) {
         // The replacement rows are written through this writer's own section handle.
         struct forward : snapshot_writer {
            // The inner section is already open at this point and is closed later by
            // write_end_section. This helper therefore passes on rows alone and swallows the start
            // and end that write_section makes, which would otherwise nest a second section.
            snapshot_writer& to;
            explicit forward(snapshot_writer& to) : to(to) {}
            const char* name() const override { return "forward"; }
            void write_start_section(const std::string&) override {}
            void write_row(const detail::abstract_snapshot_row_writer& r) override { to.write_row(r); }
            void write_end_section() override {}
         } fwd(inner);
         // write_section supplies the section_writer that a replacement function takes. The
         // replacement rows go straight to the inner writer, so the filter in write_row doesn't
         // discard them along with the original ones.
         fwd.write_section("", [&](snapshot_writer::section_writer& s) { it->second(s, db); });
      }
   }
   void write_row(const detail::abstract_snapshot_row_writer& row) override {
      // Discards the state's own rows for dropped and replaced sections alike. By now the
      // replacement rows have been written, since that happens when the section starts.
      if (drop.count(current) || replace.count(current)) return;
      inner.write_row(row);
   }
   void write_end_section() override {
      // A replaced section is closed here like an untouched one; only a dropped section, which was
      // never opened, has no end to write.
      if (!drop.count(current)) inner.write_end_section();
   }
   void finalize() { inner.finalize(); }

 private:
   ostream_snapshot_writer inner;
   const tovarix::database& db;
   std::string current;
};

// Runs craft first, because the writer looks at its maps while the sections pass through.
// Everything that craft leaves alone is written from the state as usual, so a refused load can be
// put down to the crafted section.
std::string crafted(fresh_state& f, const std::function<void(crafting_writer&)>& craft) {
   std::ostringstream out;
   auto writer = std::make_shared<crafting_writer>(out, f.db());
   craft(*writer);
   add_to_snapshot(f.state(), writer);
   writer->finalize();
   return out.str();
}

// Catches just the given type and types derived from it; another exception leaves this function
// and fails the test. When nothing is thrown the fixed text below is returned, which holds none of
// the expected messages, so the callers' searches fail as well.
template <typename Exception>
std::string failure_of(const std::function<void()>& run) {
   try {
      run();
   } catch (const Exception& e) {
      // The choice is made at compile time because to_detail_string exists on the library's
      // exceptions and not on standard ones such as std::logic_error, which offer what().
      if constexpr (std::is_base_of_v<jx::exception, Exception>)
         return e.to_detail_string();
      else
         return e.what();
   }
   return "(no failure)";
}

}  // namespace

// Pins the list literally. A moved section would change the bytes and the integrity hash of an
// unchanged state, so an edit to this list means a change of the format.
TEST(state_snapshot, sections_are_written_in_their_fixed_order) {
   fresh_state f;
   populate(f);
   const auto snap = variant_of(f.state());
   const std::vector<std::string> expected{
      "korvo::chain::chain_snapshot_header",
      "korvo::chain::block_state",
      "korvo::chain::account_object",
      "korvo::chain::account_metadata_object",
      "korvo::chain::account_ram_correction_object",
      "korvo::chain::global_property_object",
      "korvo::chain::protocol_state_object",
      "korvo::chain::dynamic_global_property_object",
      "korvo::chain::block_summary_object",
      "korvo::chain::transaction_object",
      "korvo::chain::generated_transaction_object",
      "korvo::chain::table_id_object",
      "korvo::chain::code_object",
      "korvo::chain::key_value_object",
      "korvo::chain::index64_object",
      "korvo::chain::index128_object",
      "korvo::chain::index256_object",
      "korvo::chain::index_double_object",
      "korvo::chain::index_long_double_object",
      "korvo::chain::permission_object",
      "korvo::chain::permission_link_object",
      "korvo::chain::resource_limits::resource_limits_object",
      "korvo::chain::resource_limits::resource_usage_object",
      "korvo::chain::resource_limits::resource_limits_state_object",
      "korvo::chain::resource_limits::resource_limits_config_object",
   };
   EXPECT_EQ(section_names(snap), expected);
   EXPECT_EQ(rows_of(snap, expected[0]).at(0).get_object()["version"].as_uint64(), 8u);
   EXPECT_EQ(rows_of(snap, "korvo::chain::block_summary_object").size(), 3u);
   // The flag marks a write in progress and must be down again after a successful one; the
   // pending-block test checks the same after a refusal.
   EXPECT_FALSE(f.state().writing_snapshot);
}

TEST(state_snapshot, contract_groups_name_tables_by_position_and_skip_tables_without_rows) {
   fresh_state f;
   populate(f);
   // Gaps in the stored ids: remove table 1 and add one more (id 3) with a 64-bit row.
   f.db().remove(f.db().get<table_id_object>(tovarix::oid<table_id_object>(1)));
   const auto& extra = f.db().create<table_id_object>([](auto& t) {
      t.code = name("token");
      t.scope = name("sd");
   });
   f.db().create<index64_object>([&](auto& r) {
      r.t_id = extra.id;
      r.primary_key = 9;
   });
   const auto snap = variant_of(f.state());
   // A group is written flat: the table's position, the number of rows, then the rows. With one
   // row per group, entries 0 to 2 belong to table 0 and entries 3 to 5 to table 2, whose position
   // is 1 because table 1 is gone.
   const auto& kv = rows_of(snap, "korvo::chain::key_value_object");
   // table 0 (position 0): one row; table 2 (position 1): one row
   ASSERT_EQ(kv.size(), 6u);
   EXPECT_EQ(kv[0].as_int64(), 0);
   EXPECT_EQ(kv[1].as_uint64(), 1u);
   EXPECT_EQ(kv[3].as_int64(), 1);
   const auto& i64 = rows_of(snap, "korvo::chain::index64_object");
   ASSERT_EQ(i64.size(), 6u);  // table 2 at position 1, table 3 at position 2; table 0 has none
   EXPECT_EQ(i64[0].as_int64(), 1);
   EXPECT_EQ(i64[3].as_int64(), 2);
   EXPECT_EQ(i64[5].get_object()["primary_key"].as_uint64(), 9u);

   // Loaded into an empty database the positions are the ids: the rows keep their tables.
   const auto loaded = load(binary_of(f.state()));
   // The loaded tables sa, sc and sd have the ids 0, 1 and 2, where they were 0, 2 and 3 before.
   // The checks follow t_id to the scope instead of comparing numbers, which shows that each row
   // still belongs to its own table.
   const auto& rows = loaded->db().get_index<index64_index, by_primary>();
   ASSERT_EQ(rows.size(), 2u);
   EXPECT_EQ(loaded->db().get<table_id_object>(rows.begin()->t_id).scope, name("sc"));
   EXPECT_EQ(loaded->db().get<table_id_object>((++rows.begin())->t_id).scope, name("sd"));
}

TEST(state_snapshot, empty_contract_kinds_still_write_their_sections) {
   fresh_state f;
   populate(f);
   // The first row is looked up afresh on each turn, as removing a row invalidates the iterator to
   // it.
   while (!f.db().get_index<key_value_index>().empty())
      f.db().remove(*f.db().get_index<key_value_index>().begin());
   const auto snap = variant_of(f.state());
   // rows_of throws for an absent section, so an empty result proves that the section was written.
   EXPECT_TRUE(rows_of(snap, "korvo::chain::key_value_object").empty());
}

TEST(state_snapshot, expired_input_transactions_are_removed_before_writing) {
   fresh_state f;
   populate(f);
   // Computing the hash itself removes the expired transaction from the database, as the size of 1
   // below shows. The second hash equals the first, so the removal comes before the rows are
   // hashed and not after.
   const auto hash = calculate_integrity_hash(f.state());
   const auto& trxs = f.db().get_index<transaction_multi_index>();
   ASSERT_EQ(trxs.size(), 1u);
   EXPECT_EQ(trxs.begin()->trx_id, jx::sha256::hash(std::string("live")));
   EXPECT_EQ(calculate_integrity_hash(f.state()), hash);
   EXPECT_EQ(rows_of(variant_of(f.state()), "korvo::chain::transaction_object").size(), 1u);
}

TEST(state_snapshot, expiry_is_strictly_before_the_reference_time) {
   fresh_state f;
   auto& db = f.db();
   db.create<transaction_object>([](auto& t) { t.expiration = jx::time_point_sec(100); });
   // The row expires at second 100 and the reference time is second 100: equal times keep it. One
   // second later, at 101, it goes. The maximum as deadline means the clearing isn't cut short.
   clear_expired_input_transactions(db, jx::time_point(jx::seconds(100)), jx::time_point::maximum());
   EXPECT_EQ(db.get_index<transaction_multi_index>().size(), 1u);
   clear_expired_input_transactions(db, jx::time_point(jx::seconds(101)), jx::time_point::maximum());
   EXPECT_EQ(db.get_index<transaction_multi_index>().size(), 0u);
   // A deadline in the past still removes one row per call.
   for (int i = 0; i < 2; ++i) db.create<transaction_object>([&](auto& t) {
      t.expiration = jx::time_point_sec(10 + i);
      t.trx_id = jx::sha256::hash(std::to_string(i));
   });
   // Both rows, expiring at 10 and 11, lie before the reference time of 101, yet one is left. The
   // guaranteed single removal lets repeated calls get through the rows even if each starts past
   // its deadline.
   clear_expired_input_transactions(db, jx::time_point(jx::seconds(101)), jx::time_point());
   EXPECT_EQ(db.get_index<transaction_multi_index>().size(), 1u);
}

TEST(state_snapshot, a_pending_block_refuses_the_snapshot) {
   fresh_state f;
   populate(f);
   // The state asks this callback whether a block is pending, so a replaced function is enough to
   // bring about the refusal without producing a block.
   f.state().has_pending_block = [] { return true; };
   std::ostringstream out;
   auto writer = std::make_shared<ostream_snapshot_writer>(out);
   EXPECT_THROW(write_snapshot(f.state(), writer), block_validate_exception);
   EXPECT_FALSE(f.state().writing_snapshot);
   // Constructing the writer already puts 8 bytes into the stream. Finding no more than these
   // after the exception shows that the refusal came before a section was started.
   const auto bytes_before_end = out.str().size();
   EXPECT_EQ(bytes_before_end, 8u);  // the container's magic and version only
}

TEST(state_snapshot, load_progress_in_whole_percent) {
   struct progress_case {
      uint64_t read;
      uint64_t total;
      uint32_t percent;
   };
   // The percentage is read times 100 divided by total, cut to a whole number: 2 of 3 gives 200 /
   // 3, hence 66. A total of zero gives 0 instead of a division by zero. Values over 100 are
   // passed on as they are, and a result too large for 32 bits is capped at UINT32_MAX.
   const std::vector<progress_case> cases{
       {0, 0, 0},  // a snapshot without rows has loaded nothing yet
       {5, 0, 0},
       {0, 7, 0},
       {1, 3, 33},
       {2, 3, 66},  // truncated, not rounded
       {10, 10, 100},
       {30, 10, 300},  // rows beyond the announced count
       {UINT64_MAX, 1, UINT32_MAX},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.read) + "/" + std::to_string(c.total));
      EXPECT_EQ(snapshot_load_percent(c.read, c.total), c.percent);
   }
}

namespace {
/// A reader that announces no rows at all and stops the load, once, when it reaches `hold_at`,
/// until the test lets it go on; it counts the table rows read before that (the rows of the
/// sections the load reads before its tables, which the load's progress leaves out, apart).
class no_rows_held_reader : public snapshot_reader {
 public:
   // The section to hold at is given by its full name. If the load never asks for that section,
   // nothing is held and the reader only forwards and counts.
   no_rows_held_reader(std::shared_ptr<snapshot_reader> inner, std::string hold_at)
       : inner_(std::move(inner)), hold_at_(std::move(hold_at)) {}
   void validate() override { inner_->validate(); }
   void return_to_header() override { inner_->return_to_header(); }
   // The false total drives the progress calculation into its zero case, while the rows come from
   // the inner reader unchanged and the load still succeeds.
   uint64_t total_row_count() override { return 0; }
   void set_section(const std::string& name) override {
      // held_ makes this happen once, even if the same section is selected again. The flag reached
      // is set before the wait, since the test releases the hold only after seeing it; the other
      // order would leave both threads waiting.
      if (name == hold_at_ && !held_) {
         held_ = true;
         reached.store(true);
         resumed_.wait();
      }
      in_table_ = name != "korvo::chain::chain_snapshot_header" && name != "korvo::chain::block_state";
      inner_->set_section(name);
   }
   bool read_row(detail::abstract_snapshot_row_reader& row) override {
      // Counting ends when the hold is reached, so the test compares numbers that no longer move.
      // Calls are counted by the section chosen last: the header and the block state on one side,
      // the tables on the other.
      if (!reached.load()) ++(in_table_ ? table_rows_before_hold : header_rows_before_hold);
      return inner_->read_row(row);
   }
   bool empty() override { return inner_->empty(); }
   void clear_section() override { inner_->clear_section(); }

   std::atomic<bool> reached{false};
   std::atomic<uint64_t> header_rows_before_hold{0};
   std::atomic<uint64_t> table_rows_before_hold{0};
   // Must be declared before resumed_, which takes its future from this promise while the members
   // are being built. A promise accepts a value once, so the test may release the hold a single
   // time.
   std::promise<void> resume;

 private:
   std::shared_ptr<snapshot_reader> inner_;
   const std::string hold_at_;
   std::future<void> resumed_ = resume.get_future();  // taken before any thread can set it
   bool held_ = false;  // touched by one thread at a time: the caller, then the loading thread
   bool in_table_ = false;  // likewise
};
}  // namespace

// The load's progress clock is the test's: exactly one progress line falls due, while the load
// is held after table rows were read (rows the progress counts, of a total announced as none),
// and none before or after, however long the load takes.
TEST(state_snapshot, a_load_without_rows_reports_zero_percent) {
   fresh_state f;
   populate(f);
   snapshot_test::snapshot_every_form forms([&](const snapshot_writer_ptr& w, snapshot_written_row_counter&) {
      add_to_snapshot(f.state(), w);
   });
   std::istringstream in;
   fresh_state g;
   // At least one table section has to be read before this one, or the 0% line would say nothing
   // about a zero total. The check on table_rows_before_hold makes sure of it.
   auto reader = std::make_shared<no_rows_held_reader>(forms.reader("variant", in), "korvo::chain::code_object");
   int reports_due = 0;
   // Stands in for the wait between two progress lines: false means a line is due, true that the
   // load has ended. The first call waits for the hold and returns false, so one line is logged.
   // The second call frees the reader, waits for the end and returns true. That leaves reports_due
   // at 2, which is checked below.
   g.state().load_progress_wait = [&](std::future<void>& done) {
      if (reports_due == 0) {
         // Waits for the hold, or for the end of a load that failed before it.
         while (!reader->reached.load())
            if (done.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) return true;
         ++reports_due;
         return false;
      }
      if (reports_due == 1) {
         ++reports_due;
         reader->resume.set_value();  // the line of the held load has been logged
      }
      done.wait();
      return true;
   };
   brivon_test::log_capture logs(jx::log_level::info);
   read_from_snapshot(g.state(), reader, 0, UINT32_MAX);
   EXPECT_EQ(reports_due, 2);
   // The header and the head are read before any table: they alone would make the line's 0% a
   // count of nothing.
   EXPECT_EQ(reader->header_rows_before_hold.load(), 2u);
   EXPECT_GT(reader->table_rows_before_hold.load(), 0u);
   std::vector<std::string> progress;
   for (const auto& m : logs.messages())
      if (m.rfind("Snapshot initialization", 0) == 0) progress.push_back(m);
   EXPECT_EQ(progress, std::vector<std::string>{"Snapshot initialization 0% complete"});
}

TEST(state_snapshot, integrity_hash_covers_rows_not_section_names) {
   fresh_state a, b;
   populate(a);
   populate(b);
   // The digest of the rows of the binary snapshot, taken apart and hashed apart.
   const std::string expected = snapshot_test::rows_sha256_hex(binary_of(a.state()));
   EXPECT_EQ(calculate_integrity_hash(a.state()).str(), expected);
   EXPECT_EQ(calculate_integrity_hash(b.state()).str(), expected);
   // A single field goes from 4242 to 4243. The digest must change, and both ways of computing it
   // must still agree on the new value, so a hash that missed this section would be noticed.
   b.db().modify(b.db().get<dynamic_global_property_object>(), [](auto& d) { d.global_action_sequence++; });
   const std::string changed = snapshot_test::rows_sha256_hex(binary_of(b.state()));
   EXPECT_NE(changed, expected);
   EXPECT_EQ(calculate_integrity_hash(b.state()).str(), changed);
}

TEST(state_snapshot, every_reader_loads_what_was_written_with_the_same_hash_and_ids) {
   fresh_state f;
   populate(f);
   // Taking the hash first also removes the expired transaction, so the forms below are written
   // from the state that this hash describes.
   const auto hash = calculate_integrity_hash(f.state());
   snapshot_test::snapshot_every_form forms([&](const snapshot_writer_ptr& w, snapshot_written_row_counter&) {
      add_to_snapshot(f.state(), w);
   });
   for (const std::string kind : snapshot_test::snapshot_every_form::kinds) {
      SCOPED_TRACE(kind);
      // The stream is declared outside the reader because the reader may draw on it during the
      // whole load. The state is new for each form, so ids start again from 0.
      std::istringstream in;
      fresh_state g;
      // The result is the pair of block states from the snapshot. The head is a legacy one outside
      // the switch, so only the first part is set.
      const auto result = read_from_snapshot(g.state(), forms.reader(kind, in), 0, UINT32_MAX);
      ASSERT_TRUE(result.first);
      EXPECT_FALSE(result.second);
      EXPECT_EQ(g.state().snapshot_head_block, 1000u);
      EXPECT_EQ(g.db().revision(), 1000);
      // This row isn't among the snapshot's sections, so the loader has to create it. Exactly one
      // must exist.
      EXPECT_EQ(g.db().get_index<database_header_multi_index>().size(), 1u);
      const auto& doubles = g.db().get_index<index_double_index, tovarix::by_id>();
      ASSERT_EQ(doubles.size(), 2u);
      // The JSON form carries a double key as a number: a NaN's payload does not survive it.
      if (kind != "json") {
         EXPECT_EQ(calculate_integrity_hash(g.state()), hash);
         // Floating-point keys travel bit for bit.
         EXPECT_EQ(doubles.begin()->secondary_key.v, 0x7FF8000000000001ull);
      }
      // Compared as bits, because -0 and 0 are equal as numbers and a lost sign would go
      // unnoticed. This check holds for the JSON form too.
      EXPECT_EQ((++doubles.begin())->secondary_key.v, 0x8000000000000000ull);
      const auto& kv = g.db().get_index<key_value_index, tovarix::by_id>();
      ASSERT_EQ(kv.size(), 2u);
      EXPECT_EQ(std::string_view(kv.begin()->value.data(), kv.begin()->value.size()), "v0");
      EXPECT_EQ((++kv.begin())->value.size(), 0u);
   }
}

TEST(state_snapshot, block_state_row_by_kind_of_head) {
   fresh_state f;
   populate(f);
   const auto plain = legacy_head(1000, false);
   const auto switching = legacy_head(1000, true);
   // The twin is the newer-mode state of the same block, derived from its legacy state, so both
   // have the same id. That equality decides below whether a loaded twin is accepted.
   const auto twin = block_state::create_if_genesis_block(*switching);

   f.state().chain_head = block_handle(plain);
   auto rows = get_block_state_to_snapshot(f.state());
   EXPECT_EQ(rows.first, plain);
   EXPECT_FALSE(rows.second);

   // A switching head without its loaded twin and without a fork database: no root.
   f.state().chain_head = block_handle(switching);
   // A head inside the switch needs its newer-mode state in the row as well. With no twin loaded,
   // the fork database is the other place to find it, and its missing root ends in this error.
   const auto text = failure_of<fork_database_exception>([&] { get_block_state_to_snapshot(f.state()); });
   EXPECT_NE(text.find("legacy fork datbabase root not set"), std::string::npos) << text;

   // The twin loaded with the head stands for it; one of another id does not.
   f.state().transition_block_state = block_state::create_if_genesis_block(*legacy_head(999, true));
   EXPECT_THROW(get_block_state_to_snapshot(f.state()), fork_database_exception);
   f.state().transition_block_state = twin;
   rows = get_block_state_to_snapshot(f.state());
   EXPECT_EQ(rows.first, switching);
   EXPECT_EQ(rows.second, twin);

   // A newer-mode head needs no legacy partner, so the first part is empty, even though the twin
   // is still set as the transition state.
   f.state().chain_head = block_handle(twin);
   rows = get_block_state_to_snapshot(f.state());
   EXPECT_FALSE(rows.first);
   EXPECT_EQ(rows.second, twin);
}

TEST(state_snapshot, a_snapshot_taken_mid_switch_loads_and_writes_the_same_rows) {
   fresh_state f;
   populate(f);
   const auto switching = legacy_head(1000, true);
   f.state().chain_head = block_handle(switching);
   f.state().transition_block_state = block_state::create_if_genesis_block(*switching);
   // The bytes are compared after loading and writing again, which is stricter than comparing
   // chosen fields: a row that was lost, added or reordered would show.
   const auto bytes = binary_of(f.state());
   const auto loaded = load(bytes);
   // Index 0 of the head's variant is the legacy state and index 1 the newer one. A head inside
   // the switch comes back as legacy, with its twin put beside it.
   EXPECT_EQ(loaded->state().chain_head.internal().index(), 0u);
   ASSERT_TRUE(loaded->state().transition_block_state);
   EXPECT_EQ(loaded->state().transition_block_state->id(), switching->id);
   EXPECT_EQ(binary_of(loaded->state()), bytes);

   // A newer-mode head alone.
   f.state().chain_head = block_handle(f.state().transition_block_state);
   f.state().transition_block_state.reset();
   const auto tolvane_bytes = binary_of(f.state());
   const auto tolvane = load(tolvane_bytes);
   EXPECT_EQ(tolvane->state().chain_head.internal().index(), 1u);
   EXPECT_FALSE(tolvane->state().transition_block_state);
   EXPECT_EQ(binary_of(tolvane->state()), tolvane_bytes);
}

TEST(state_snapshot, head_must_lie_within_or_right_before_the_block_log) {
   fresh_state f;
   populate(f);
   struct head_case {
      uint32_t head;
      bool accepted;
   };
   // The log holds blocks 100 to 201. Head 99 is accepted because the log continues with the very
   // next block, while 98 would leave block 99 missing. Head 201 is the log's last block, and 202
   // lies past its end.
   for (const auto& c : {head_case{99, true}, {98, false}, {201, true}, {202, false}}) {
      SCOPED_TRACE(c.head);
      f.state().chain_head = block_handle(legacy_head(c.head, false));
      const auto bytes = binary_of(f.state());
      if (c.accepted)
         EXPECT_NO_THROW(load(bytes, test_chain_id, 100, 201));
      else
         EXPECT_THROW(load(bytes, test_chain_id, 100, 201), block_log_exception);
   }
   // The largest number has no successor: refused even without a block log.
   f.state().chain_head = block_handle(legacy_head(UINT32_MAX, false));
   // In 32 bits UINT32_MAX + 1 wraps to 0, so a check that adds one to the head can't be relied on
   // for this value. The number is refused with a snapshot error, not the block-log error of the
   // cases above.
   const auto text = failure_of<snapshot_exception>([&] { load(binary_of(f.state())); });
   EXPECT_NE(text.find("is not a valid block number"), std::string::npos) << text;
}

TEST(state_snapshot, another_chain_loads_and_is_refused_at_the_end) {
   fresh_state f;
   populate(f);
   const auto other = jx::sha256::hash(std::string("other"));
   // Declared outside the function so that the state survives the exception and can be looked at
   // afterwards.
   std::unique_ptr<fresh_state> g;
   const auto text = failure_of<chain_id_type_exception>([&] {
      g = std::make_unique<fresh_state>(other);
      std::istringstream in(binary_of(f.state()));
      read_from_snapshot(g->state(), std::make_shared<istream_snapshot_reader>(in), 0, UINT32_MAX);
   });
   EXPECT_NE(text.find("does not match the chain ID that controller was constructed with"), std::string::npos);
   // The header row is there although the load threw, which shows that the tables had been filled
   // before the chain ids were compared. A state left by such a failure is not an empty one.
   EXPECT_EQ(g->db().get_index<database_header_multi_index>().size(), 1u);
}

TEST(state_snapshot, crafted_snapshots_are_refused_with_a_snapshot_error) {
   fresh_state f;
   populate(f);
   using section = snapshot_writer::section_writer;
   using oid = tovarix::oid<table_id_object>;
   struct crafted_case {
      const char* what;
      std::function<void(crafting_writer&)> craft;
      const char* message;
   };
   // Makes a function that writes groups of 64-bit index rows. Each pair is a table position and
   // the row count to announce, and present caps the rows really written per group: {0, 3} with
   // present 1 announces three and writes one. The arguments are captured by value because the
   // function runs after this call has returned.
   auto rows64 = [](std::vector<std::pair<int64_t, uint32_t>> groups, uint32_t present) {
      return [groups, present](section& s, const tovarix::database& db) {
         for (const auto& [ref, n] : groups) {
            s.add_row(oid(ref), db);
            s.add_row(jx::unsigned_int(n), db);
            for (uint32_t i = 0; i < std::min(n, present); ++i) {
               // Keys start again from 0 in each group, so two groups for the same table collide
               // on key 0. The uniqueness checks further down depend on this.
               index64_object r;
               r.primary_key = i;
               s.add_row(r, db);
            }
         }
      };
   };
   // Each case replaces one section and names a part of the message expected from the loader. The
   // populated state has three tables at positions 0 to 2, so position 3 is the first one beyond
   // the last.
   const std::vector<crafted_case> cases{
      {"block-state row with neither part",
       [](crafting_writer& w) {
          w.replace["korvo::chain::block_state"] = [](section& s, const tovarix::database& db) {
             s.add_row(snapshot_detail::snapshot_block_state_data_v8{}, db);
          };
       },
       "holds neither"},
      {"rows of a table beyond the last",
       [&](crafting_writer& w) { w.replace["korvo::chain::index64_object"] = rows64({{3, 1}}, 1); },
       "holds rows of table 3"},
      {"rows of a negative table",
       [&](crafting_writer& w) { w.replace["korvo::chain::index64_object"] = rows64({{-1, 1}}, 1); },
       "holds rows of table -1"},
      {"a group announcing more rows than the section holds",
       [&](crafting_writer& w) { w.replace["korvo::chain::index64_object"] = rows64({{0, 3}}, 1); },
       "ends inside the rows of table 0"},
      {"a table reference without its count",
       [](crafting_writer& w) {
          w.replace["korvo::chain::index64_object"] = [](section& s, const tovarix::database& db) {
             // The section ends where the loader expects a count, not a row. It has to be refused
             // like a group that is short of rows.
             s.add_row(oid(0), db);
          };
       },
       "ends inside the rows of table 0"},
      {"a block state beside a legacy head outside the switch",
       [](crafting_writer& w) {
          w.replace["korvo::chain::block_state"] = [](section& s, const tovarix::database& db) {
             snapshot_detail::snapshot_block_state_data_v8 row;
             row.bs_l.emplace(*legacy_head(1000, false));
             // The block state is made from a head with the extension, since one can't be derived
             // from the plain head used above it. The row then pairs a legacy head outside the
             // switch with a block state that has no place there.
             row.bs.emplace(*block_state::create_if_genesis_block(*legacy_head(1000, true)));
             s.add_row(row, db);
          };
       },
       "whose header carries no finality extension"},
      {"a block state of another block beside a legacy head in the switch",
       [](crafting_writer& w) {
          w.replace["korvo::chain::block_state"] = [](section& s, const tovarix::database& db) {
             snapshot_detail::snapshot_block_state_data_v8 row;
             row.bs_l.emplace(*legacy_head(1000, true));
             // Both parts are valid alone and both carry the extension; only the block differs,
             // 999 against 1000. The loader must compare the ids to find out.
             row.bs.emplace(*block_state::create_if_genesis_block(*legacy_head(999, true)));
             s.add_row(row, db);
          };
       },
       "and the block state of another block"},
      {"a newer-mode head without its policies",
       [](crafting_writer& w) {
          w.replace["korvo::chain::block_state"] = [](section& s, const tovarix::database& db) {
             snapshot_detail::snapshot_block_state_data_v8 row;
             row.bs.emplace();
             // The activated features are filled in, so that the policies are what this
             // default-built state lacks.
             row.bs->activated_protocol_features = std::make_shared<protocol_feature_activation_set>();
             s.add_row(row, db);
          };
       },
       "Snapshot block-state row is invalid"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const auto bytes = crafted(f, c.craft);
      // A refusal has to be a snapshot_exception. An exception of another type would pass through
      // failure_of and fail the test.
      const auto text = failure_of<snapshot_exception>([&] { load(bytes); });
      EXPECT_NE(text.find(c.message), std::string::npos) << text;
   }
   // Uniqueness: the same key twice in one table fails; in two tables both load.
   auto clash = crafted(f, [&](crafting_writer& w) {
      // Both groups name table 2 and each starts at key 0, so the second row repeats the first
      // one's table and key. The error comes from the database as a std::logic_error and not as a
      // snapshot error.
      w.replace["korvo::chain::index64_object"] = rows64({{2, 1}, {2, 1}}, 1);
   });
   auto text = failure_of<std::logic_error>([&] { load(clash); });
   EXPECT_NE(text.find("uniqueness constraint was violated"), std::string::npos) << text;
   const auto two_tables = crafted(f, [&](crafting_writer& w) {
      // Here key 0 appears once in table 1 and once in table 2. The key is unique only together
      // with its table, so both rows load.
      w.replace["korvo::chain::index64_object"] = rows64({{1, 1}, {2, 1}}, 1);
   });
   EXPECT_EQ(load(two_tables)->db().get_index<index64_index>().size(), 2u);
   clash = crafted(f, [&](crafting_writer& w) {
      w.replace["korvo::chain::account_object"] = [](section& s, const tovarix::database& db) {
         // The two rows are the same account. Ids don't tell them apart, because the repeated name
         // alone breaks the uniqueness of the table.
         account_object a;
         a.name = name("alice");
         s.add_row(a, db);
         s.add_row(a, db);
      };
   });
   text = failure_of<std::logic_error>([&] { load(clash); });
   EXPECT_NE(text.find("uniqueness constraint was violated"), std::string::npos) << text;

   // A last group of no rows ends the section cleanly.
   const auto bytes = crafted(f, [&](crafting_writer& w) {
      // The section holds position 2, count 1, one row, position 1, count 0, and then ends. With a
      // count of zero the loader must not look for a row, so this is a complete section and not a
      // cut one.
      w.replace["korvo::chain::index64_object"] = rows64({{2, 1}, {1, 0}}, 1);
   });
   EXPECT_EQ(load(bytes)->db().get_index<index64_index>().size(), 1u);
}

TEST(state_snapshot, version_7_and_missing_sections_are_refused) {
   fresh_state f;
   populate(f);
   auto v7 = crafted(f, [](crafting_writer& w) {
      w.replace["korvo::chain::chain_snapshot_header"] = [](snapshot_writer::section_writer& s,
                                                            const tovarix::database& db) {
         // Only the version differs; the other sections are written in the current form. The
         // refusal therefore rests on the number in the header.
         s.add_row(chain_snapshot_header{7}, db);
      };
   });
   auto text = failure_of<snapshot_exception>([&] { load(v7); });
   EXPECT_NE(text.find("v7 snapshots are not supported anymore"), std::string::npos) << text;
   {
      // Only loading refuses version 7: its chain id is read in the current form.
      std::istringstream in(v7);
      istream_snapshot_reader reader(in);
      EXPECT_EQ(extract_chain_id(reader), test_chain_id);
   }
   // The three stand for different parts of the load: the list of contract tables, one kind of
   // contract rows, and the permissions. A section without rows has to be present too, so leaving
   // one out is an error and not an empty table.
   for (const char* missing : {"korvo::chain::table_id_object", "korvo::chain::index_double_object",
                               "korvo::chain::permission_link_object"}) {
      SCOPED_TRACE(missing);
      const auto bytes = crafted(f, [&](crafting_writer& w) { w.drop[missing] = true; });
      text = failure_of<snapshot_exception>([&] { load(bytes); });
      EXPECT_NE(text.find(std::string("Binary snapshot has no section named")), std::string::npos) << text;
   }
}

TEST(state_snapshot, pre_v7_contract_tables_section) {
   // Two tables: the first with one primary and one 64-bit row, the second with none. Rows
   // get their record's table id.
   fresh_state f;
   std::ostringstream out;
   {
      ostream_snapshot_writer w(out);
      w.write_section("contract_tables", [&](snapshot_writer::section_writer& s) {
         // One record is a table row followed by six groups, one for each kind of contract row,
         // and a group is a count and its rows. The table has no position here, because its rows
         // follow it directly.
         for (int t = 0; t < 2; ++t) {
            table_id_object table;
            table.code = name("token");
            table.scope = name(t == 0 ? "a" : "b");
            table.count = 5;  // kept as read
            s.add_row(table, f.db());
            for (int kind = 0; kind < 6; ++kind) {
               // Only the first table has rows, one each for kinds 0 and 1; the other ten counts
               // are zero but are still written, since the reader expects six per table.
               const uint32_t n = (t == 0 && kind < 2) ? 1 : 0;
               s.add_row(jx::unsigned_int(n), f.db());
               if (n == 0) continue;
               if (kind == 0) {
                  detail::snapshot_key_value_object kv;
                  kv.primary_key = 8;
                  kv.value = std::string_view("xy");
                  s.add_row(kv, f.db());
               } else {
                  // The table id is left at its default. The reader has to fill it in from the
                  // record's table.
                  index64_object r;
                  r.primary_key = 8;
                  r.secondary_key = 80;
                  s.add_row(r, f.db());
               }
            }
         }
      });
      w.finalize();
   }
   std::istringstream in(out.str());
   istream_snapshot_reader reader(in);
   std::atomic_size_t rows{0};
   reader.read_section("contract_tables", [&](snapshot_reader::section_reader& s) {
      read_contract_tables_from_preV7_snapshot(f.db(), s, rows);
   });
   EXPECT_EQ(rows.load(), 16u);  // 2 × 7 head rows + 2 contract rows
   const auto& tables = f.db().get_index<table_id_multi_index, tovarix::by_id>();
   ASSERT_EQ(tables.size(), 2u);
   // The count comes back as 5 although the table received two rows: the reader takes the stored
   // number and doesn't tally the rows itself.
   EXPECT_EQ(tables.begin()->count, 5u);
   const auto& kv = *f.db().get_index<key_value_index>().begin();
   // The database began without tables, so the first id belongs to the first record. A row with
   // rows of its own table is recognised by that id.
   EXPECT_EQ(kv.t_id, tables.begin()->id);
   EXPECT_EQ(std::string_view(kv.value.data(), kv.value.size()), "xy");
   EXPECT_EQ(f.db().get_index<index64_index>().begin()->secondary_key, 80u);
}

TEST(state_snapshot, pre_v7_contract_tables_cut_inside_a_record_are_refused) {
   fresh_state f;
   std::ostringstream out;
   {
      ostream_snapshot_writer w(out);
      w.write_section("contract_tables", [&](snapshot_writer::section_writer& s) {
         s.add_row(table_id_object{}, f.db());
         // Three of the six counts are written and the section then ends, so the reader runs out
         // while looking for the fourth. Zero counts must not hide the cut.
         for (int kind = 0; kind < 3; ++kind) s.add_row(jx::unsigned_int(0), f.db());
      });
      w.finalize();
   }
   std::istringstream in(out.str());
   istream_snapshot_reader reader(in);
   std::atomic_size_t rows{0};
   const auto text = failure_of<snapshot_exception>([&] {
      reader.read_section("contract_tables", [&](snapshot_reader::section_reader& s) {
         read_contract_tables_from_preV7_snapshot(f.db(), s, rows);
      });
   });
   EXPECT_NE(text.find("contract_tables ends inside the rows of table 0"), std::string::npos) << text;
}

TEST(state_snapshot, chain_id_of_a_snapshot_and_of_a_state_database) {
   fresh_state f;
   populate(f);
   const auto bytes = binary_of(f.state());
   {
      std::istringstream in(bytes);
      istream_snapshot_reader reader(in);
      EXPECT_EQ(extract_chain_id(reader), test_chain_id);
   }
   jx::temp_directory dir;
   // A path that doesn't exist gives an empty answer and no exception, so a caller can ask before
   // a state has been created.
   EXPECT_FALSE(extract_chain_id_from_db(dir.path() / "nothing here"));
}

TEST(state_snapshot, chain_id_of_a_closed_state_database) {
   fresh_state f;
   populate(f);
   const auto bytes = binary_of(f.state());
   jx::temp_directory dir;
   {
      // The inner scope closes this database before the chain id is read from its files. The
      // extraction below opens the directory by itself and needs the state to have been written
      // out and let go.
      standalone_snapshot_state s(dir.path() / "state", 64u << 20, test_chain_id);
      std::istringstream in(bytes);
      read_from_snapshot(s.state(), std::make_shared<istream_snapshot_reader>(in), 0, UINT32_MAX);
   }
   EXPECT_EQ(extract_chain_id_from_db(dir.path() / "state"), test_chain_id);
   {
      // A fresh database at revision 0 answers nothing.
      jx::temp_directory empty;
      {
         tovarix::database db(empty.path(), tovarix::database::read_write, 8u << 20);
         // The index types have to be registered before rows can be created in them, here and in
         // the older database below.
         db.add_index<database_header_multi_index>();
         db.add_index<global_property_multi_index>();
         db.create<database_header_object>([](auto&) {});
      }
      EXPECT_FALSE(extract_chain_id_from_db(empty.path()));
   }
   {
      jx::temp_directory old;
      {
         tovarix::database db(old.path(), tovarix::database::read_write, 8u << 20);
         db.add_index<database_header_multi_index>();
         db.add_index<global_property_multi_index>();
         // The revision of 5 set below sets this database apart from the fresh one above, which
         // gets an empty answer. Once there is a state to speak of, an unsupported version is an
         // error, and it is reported although no global property row exists.
         db.create<database_header_object>([](auto& h) { h.version = 2; });
         db.set_revision(5);
      }
      const auto text = failure_of<bad_database_version_exception>([&] { extract_chain_id_from_db(old.path()); });
      EXPECT_NE(text.find("incompatible"), std::string::npos) << text;
   }
}
