// The resource limits manager's four snapshot sections: what each writer receives, loading
// back through every reader, the dynamic forms read key by key, and the refusal of a limits row
// that is still pending.

#include <korvo/chain/resource_limits.hpp>
#include <korvo/chain/snapshot/binary_snapshot.hpp>
#include <korvo/chain/snapshot/integrity_hash_snapshot_writer.hpp>
#include <korvo/chain/snapshot/json_snapshot.hpp>
#include <korvo/chain/snapshot/snapshot_written_row_counter.hpp>
#include <korvo/chain/snapshot/threaded_snapshot_reader.hpp>
#include <korvo/chain/snapshot/variant_snapshot.hpp>

#include "support/exception_reading.hpp"
#include "support/snapshot_every_form.hpp"

#include <jx/filesystem.hpp>
#include <jx/io/json.hpp>
#include <jx/variant_object.hpp>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace korvo::chain;
using namespace korvo::chain::resource_limits;

namespace {

// The order counts: the tests expect the written sections in this order, and the section numbers
// they pass are positions in this list. 0 is the limits rows, 1 usage, 2 state, 3 configuration.
const std::vector<std::string> section_names{
    "korvo::chain::resource_limits::resource_limits_object",
    "korvo::chain::resource_limits::resource_usage_object",
    "korvo::chain::resource_limits::resource_limits_state_object",
    "korvo::chain::resource_limits::resource_limits_config_object",
};

// An empty database with the manager's tables registered. The constructor stops short of
// initialize_database(), so a load target holds no rows beside those from the snapshot; populate()
// takes that step for a source.
struct state {
   state() {
      db = std::make_unique<tovarix::database>(dir.path(), tovarix::database::read_write, 16u << 20);
      rlm = std::make_unique<resource_limits_manager>(*db, [](bool) { return nullptr; });
      rlm->add_indices();
   }
   // Members are destroyed in reverse order: the manager built on *db first, then the database,
   // then the directory holding its files.
   jx::temp_directory dir;
   std::unique_ptr<tovarix::database> db;
   std::unique_ptr<resource_limits_manager> rlm;
};

// Fills a source state with recognisable numbers. Account i is named (i + 1) << 40 and gets 1000 +
// i bytes of RAM, net weight -1 and CPU weight 10 * i, except account 0, whose CPU weight is -1.
// For i = 2 that is 3 << 40, 1002, -1 and 20. Pass at least 1, as the usage at the end is booked
// on account 0.
void populate(state& s, int accounts) {
   s.rlm->initialize_database();
   for (int i = 0; i < accounts; ++i) {
      const name account(static_cast<uint64_t>(i + 1) << 40);
      s.rlm->initialize_account(account, false);
      s.rlm->set_account_limits(account, 1000 + i, -1, i == 0 ? -1 : 10 * i, false);
   }
   // set_account_limits() leaves its change pending, and add_to_snapshot() refuses pending rows,
   // so without this step writing a snapshot would throw.
   s.rlm->process_account_limit_updates();
   s.rlm->add_transaction_usage({name(uint64_t{1} << 40)}, 300, 200, 7, false);
}

// Runs a load to its end on `threads` threads, the caller's included. Tests that expect a failure
// pass 1, since an exception can then leave through this function; one that escaped a pool thread
// would end the process.
void load(state& target, const std::shared_ptr<snapshot_reader>& reader, std::atomic_size_t& rows, int threads) {
   boost::asio::io_context ctx;
   // Comes before the first run(), because io_context::run() returns as soon as the context has no
   // work left.
   target.rlm->read_from_snapshot(reader, rows, ctx);
   std::vector<std::thread> pool;
   for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ctx.run(); });
   ctx.run();
   for (auto& t : pool) t.join();
}

jx::variant variant_snapshot_of(const state& s) {
   jx::mutable_variant_object snap;
   auto writer = std::make_shared<variant_snapshot_writer>(snap);
   snapshot_written_row_counter counter(0, writer->name());
   s.rlm->add_to_snapshot(writer, counter);
   EXPECT_EQ(counter.count, s.rlm->expected_snapshot_row_count());
   return jx::variant(std::move(snap));
}

/// The four sections' rows as JSON text, one string per section.
std::vector<std::string> sections_json(const jx::variant& snap) {
   // Section names are dropped and object ids are not part of the rows, so equal results mean
   // equal written fields. A test that cares about ids must look in the database.
   std::vector<std::string> out;
   for (const auto& section : snap["sections"].get_array()) out.push_back(jx::json::to_string(section["rows"]));
   return out;
}

/// A variant snapshot with the four sections, `rows` put into section `which`.
jx::variant snapshot_with(size_t which, const jx::variants& rows) {
   // The other three sections are present but empty, because a reader fails on a section it cannot
   // find. With which = 2, sections 0, 1 and 3 have no rows.
   jx::variants sections;
   for (size_t i = 0; i < section_names.size(); ++i)
      sections.emplace_back(jx::mutable_variant_object("name", section_names[i])("rows", i == which ? rows : jx::variants()));
   return jx::variant(jx::mutable_variant_object("version", 1)("sections", std::move(sections)));
}

TEST(ResourceSnapshot, SectionsRowsAndCount) {
   state s;
   populate(s, 10);
   EXPECT_EQ(s.rlm->expected_snapshot_row_count(), 22u);
   const auto snap = variant_snapshot_of(s);
   const auto& sections = snap["sections"].get_array();
   ASSERT_EQ(sections.size(), 4u);
   for (size_t i = 0; i < 4; ++i) EXPECT_EQ(sections[i]["name"].as_string(), section_names[i]);
   EXPECT_EQ(sections[0]["rows"].get_array().size(), 10u);
   EXPECT_EQ(sections[1]["rows"].get_array().size(), 10u);
   // Row 0 is account 0 of populate(). Comparing the whole text also pins the key order and the
   // absence of the id and the pending flag.
   EXPECT_EQ(jx::json::to_string(sections[0]["rows"].get_array()[0]),
             "{\"owner\":\"" + name(uint64_t{1} << 40).to_string() +
                 "\",\"net_weight\":-1,\"cpu_weight\":-1,\"ram_bytes\":1000}");
   const auto& usage = sections[1]["rows"].get_array()[0].get_object();
   EXPECT_EQ(usage["net_usage"]["last_ordinal"].as_uint64(), 7u);
   EXPECT_EQ(usage["cpu_usage"]["consumed"].as_uint64(), 300u);
   const auto& config = sections[3]["rows"].get_array()[0].get_object();
   EXPECT_EQ(jx::json::to_string(config["cpu_limit_parameters"]["contract_rate"]),
             jx::json::to_string(jx::variant(jx::mutable_variant_object("numerator", default_cpu_limit_parameters.contract_rate.numerator)(
                 "denominator", default_cpu_limit_parameters.contract_rate.denominator))));
}

// The integrity hash covers the packed rows alone, without section names or row counts. Changing a
// row's packing or the order of rows therefore changes the hash.
TEST(ResourceSnapshot, PackedRowsAreTheIntegrityHashInput) {
   state s;
   populate(s, 2);
   std::ostringstream bin;
   auto writer = std::make_shared<ostream_snapshot_writer>(bin);
   snapshot_written_row_counter counter(0, "snapshot");
   s.rlm->add_to_snapshot(writer, counter);
   writer->finalize();

   // Packed row sizes, and the concatenation of every row is what the hash receives.
   std::ostringstream rows;
   detail::ostream_wrapper out(rows);
   const auto packed_size = [](const auto& row) {
      std::ostringstream one;
      detail::ostream_wrapper o(one);
      detail::make_row_writer(row).write(o);
      return one.str().size();
   };
   // 32 is the 8-byte owner and three 8-byte limits; 56 is the owner, two 20-byte accumulators (a
   // 32-bit ordinal and two 64-bit numbers) and the 8-byte RAM usage.
   EXPECT_EQ(packed_size(*s.db->get_index<resource_limits_object_index>().begin()), 32u);
   EXPECT_EQ(packed_size(*s.db->get_index<resource_usage_object_index>().begin()), 56u);
   EXPECT_EQ(packed_size(*s.db->get_index<resource_limits_state_object_index>().begin()), 96u);
   EXPECT_EQ(packed_size(*s.db->get_index<resource_limits_config_object_index>().begin()), 120u);
   // The hash depends on order, so these loops repeat the writer's: limits, usage, state,
   // configuration. The account tables are walked by id; the other two hold one row each, so their
   // index does not matter.
   for (const auto& r : s.db->get_index<resource_limits_object_index, tovarix::by_id>()) detail::make_row_writer(r).write(out);
   for (const auto& r : s.db->get_index<resource_usage_object_index, tovarix::by_id>()) detail::make_row_writer(r).write(out);
   for (const auto& r : s.db->get_index<resource_limits_state_object_index>()) detail::make_row_writer(r).write(out);
   for (const auto& r : s.db->get_index<resource_limits_config_object_index>()) detail::make_row_writer(r).write(out);
   jx::sha256::encoder expected;
   expected.write(rows.str().data(), rows.str().size());
   jx::sha256::encoder enc;
   auto hasher = std::make_shared<integrity_hash_snapshot_writer>(enc);
   s.rlm->add_to_snapshot(hasher, counter);
   EXPECT_EQ(enc.result(), expected.result());
   // Two accounts: 64 + 112 + 96 + 120 = 392 bytes.
   EXPECT_EQ(rows.str().size(), 2 * 32 + 2 * 56 + 96 + 120u);
}

TEST(ResourceSnapshot, RoundTripThroughEveryReader) {
   state original;
   populate(original, 3);
   // Usage ids with gaps come back numbered from 0.
   original.db->remove(original.db->get<resource_usage_object>(1));
   // Numbers from 2^32 up travel as quoted text in JSON snapshots.
   original.db->modify(*original.db->get_index<resource_limits_state_object_index>().begin(),
                       [](resource_limits_state_object& st) { st.total_ram_bytes = (uint64_t{1} << 40) + 3; });
   const auto expected = sections_json(variant_snapshot_of(original));
   const snapshot_test::snapshot_every_form forms(
       [&](const auto& writer, auto& counter) { original.rlm->add_to_snapshot(writer, counter); });
   for (const std::string kind : snapshot_test::snapshot_every_form::kinds) {
      SCOPED_TRACE(kind);
      state copy;
      std::istringstream in;
      const auto reader = forms.reader(kind, in);
      std::atomic_size_t rows{0};
      // Four threads where the reader allows it, so that sections may load at the same time.
      load(copy, reader, rows, reader->supports_threading() ? 4 : 1);
      EXPECT_EQ(rows.load(), original.rlm->expected_snapshot_row_count());
      EXPECT_EQ(sections_json(variant_snapshot_of(copy)), expected);
      // The removal left ids 0 and 2 in the source. Ids are missing from the JSON compared above,
      // so the renumbering needs a check of its own.
      std::vector<int64_t> usage_ids;
      for (const auto& u : copy.db->get_index<resource_usage_object_index, tovarix::by_id>()) usage_ids.push_back(u.id._id);
      EXPECT_EQ(usage_ids, (std::vector<int64_t>{0, 1}));
      for (const auto& l : copy.db->get_index<resource_limits_object_index>()) EXPECT_FALSE(l.pending);
   }
}

TEST(ResourceSnapshot, PendingLimitsAreRefused) {
   state s;
   populate(s, 1);
   const name account(uint64_t{1} << 40);
   s.rlm->set_account_limits(account, 5, 5, 5, false);  // staged for the next block
   jx::mutable_variant_object snap;
   auto writer = std::make_shared<variant_snapshot_writer>(snap);
   snapshot_written_row_counter counter(0, writer->name());
   try {
      s.rlm->add_to_snapshot(writer, counter);
      ADD_FAILURE() << "written";
   } catch (const jx::assert_exception& e) {
      EXPECT_EQ(chain_test::arg(e, 0, "owner"), account.to_string());
   }
   // Applying the staged limits removes the obstacle. The second attempt uses the writer and
   // counter of the refused one, and the test looks at whether it throws, not at what it wrote.
   s.rlm->process_account_limit_updates();
   EXPECT_NO_THROW(s.rlm->add_to_snapshot(writer, counter));
}

TEST(ResourceSnapshot, DynamicRowsReadKeyByKey) {
   struct case_t {
      const char* what;
      size_t section;
      jx::variant row;
      std::string loaded;  // the row written back, as JSON
   };
   const std::string max_u64 = std::to_string(std::numeric_limits<uint64_t>::max());
   // The first row carries an id and a pending flag, which the load must ignore: a row that came
   // in pending would make the write-back throw. In the third, 2^32 + 1 becomes 1, while
   // 18446744073709551615 given as text is read in full and quoted again on writing. Keys left out
   // keep the new row's defaults, -1 for limits and 0 for usage.
   const std::vector<case_t> cases{
       {"limits without ram_bytes keep -1", 0,
        jx::mutable_variant_object("owner", "alice")("net_weight", 5)("id", 9)("pending", true),
        "{\"owner\":\"alice\",\"net_weight\":5,\"cpu_weight\":-1,\"ram_bytes\":-1}"},
       {"usage with only an owner", 1, jx::mutable_variant_object("owner", "bob"),
        "{\"owner\":\"bob\",\"net_usage\":{\"last_ordinal\":0,\"value_ex\":0,\"consumed\":0},"
        "\"cpu_usage\":{\"last_ordinal\":0,\"value_ex\":0,\"consumed\":0},\"ram_usage\":0}"},
       {"a 32-bit field keeps its low bits, a decimal text gives the full 64 bits", 1,
        jx::mutable_variant_object("owner", "bob")("net_usage", jx::mutable_variant_object("last_ordinal", (uint64_t{1} << 32) + 1)(
                                                                    "value_ex", max_u64)),
        "{\"owner\":\"bob\",\"net_usage\":{\"last_ordinal\":1,\"value_ex\":\"" + max_u64 +
            "\",\"consumed\":0},\"cpu_usage\":{\"last_ordinal\":0,\"value_ex\":0,\"consumed\":0},\"ram_usage\":0}"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      state s;
      std::atomic_size_t rows{0};
      load(s, std::make_shared<variant_snapshot_reader>(snapshot_with(c.section, {c.row})), rows, 1);
      EXPECT_EQ(rows.load(), 1u);
      const auto written = variant_snapshot_of(s);
      EXPECT_EQ(jx::json::to_string(written["sections"].get_array()[c.section]["rows"].get_array().at(0)), c.loaded);
   }
}

TEST(ResourceSnapshot, BadDynamicRowsFail) {
   // Each row fails for its own reason: an array in place of the row object, an array for a
   // number, a number for an accumulator object, and digits followed by a letter.
   const std::vector<std::pair<size_t, jx::variant>> cases{
       {0, jx::variant(jx::variants{jx::variant(1)})},
       {0, jx::mutable_variant_object("net_weight", jx::variants())},
       {1, jx::mutable_variant_object("net_usage", 5)},
       {2, jx::mutable_variant_object("pending_net_usage", "12x")},
   };
   for (const auto& [section, row] : cases) {
      SCOPED_TRACE(jx::json::to_string(row));
      state s;
      std::atomic_size_t rows{0};
      EXPECT_THROW(load(s, std::make_shared<variant_snapshot_reader>(snapshot_with(section, {row})), rows, 1), jx::exception);
      EXPECT_EQ(rows.load(), 0u);
   }
}

TEST(ResourceSnapshot, RowCountsFollowTheSections) {
   // Two state rows load as two rows, ids 0 and 1; an empty section creates nothing.
   state s;
   std::atomic_size_t rows{0};
   // An empty object is a valid row, as absent keys keep their defaults, and nothing in the state
   // table forbids a second row.
   load(s, std::make_shared<variant_snapshot_reader>(snapshot_with(2, {jx::mutable_variant_object(), jx::mutable_variant_object()})),
        rows, 1);
   EXPECT_EQ(rows.load(), 2u);
   std::vector<int64_t> ids;
   for (const auto& r : s.db->get_index<resource_limits_state_object_index>()) ids.push_back(r.id._id);
   EXPECT_EQ(ids, (std::vector<int64_t>{0, 1}));
   EXPECT_EQ(s.db->get_index<resource_usage_object_index>().size(), 0u);
   EXPECT_EQ(s.db->get_index<resource_limits_config_object_index>().size(), 0u);

   // Two limits rows of one owner clash on the unique owner key.
   state clash;
   const jx::variant row = jx::mutable_variant_object("owner", "alice");
   // std::logic_error is the database's complaint about a duplicate key, not one of the jx
   // exceptions that bad row data raises.
   EXPECT_THROW(load(clash, std::make_shared<variant_snapshot_reader>(snapshot_with(0, {row, row})), rows, 1), std::logic_error);
   // A failed load is not rolled back: the first row stays. A caller that needs all or nothing
   // opens an undo session around the load, as the next test does.
   EXPECT_EQ(clash.db->get_index<resource_limits_object_index>().size(), 1u);

   // A missing section is the reader's error.
   state missing;
   jx::variant none(jx::mutable_variant_object("version", 1)("sections", jx::variants()));
   EXPECT_THROW(load(missing, std::make_shared<variant_snapshot_reader>(none), rows, 1), jx::exception);
}

TEST(ResourceSnapshot, DamagedBinarySectionsAreRefusedOrLoaded) {
   state original;
   populate(original, 2);
   std::ostringstream bin;
   {
      auto writer = std::make_shared<ostream_snapshot_writer>(bin);
      snapshot_written_row_counter counter(0, "snapshot");
      original.rlm->add_to_snapshot(writer, counter);
      writer->finalize();
   }
   const std::string bytes = bin.str();
   state target;
   // Returns whether these bytes load. The undo session is never kept, so its end removes what the
   // attempt created, after a success as well as after a failure halfway. That lets one target
   // serve all attempts without clashes on the owner key.
   const auto attempt = [&](const std::string& damaged) {
      auto session = target.db->start_undo_session(true);
      std::istringstream in(damaged);
      std::atomic_size_t rows{0};
      // Both exception families count as a refusal: jx errors, and standard ones such as the
      // std::logic_error for two rows with the same owner.
      try {
         load(target, std::make_shared<istream_snapshot_reader>(in), rows, 1);
         return true;
      } catch (const jx::exception&) {
      } catch (const std::exception&) {
      }
      return false;
   };
   ASSERT_TRUE(attempt(bytes));
   // Loading looks sections up without validating the file, so only the end marker may be cut.
   for (size_t cut = 0; cut < bytes.size(); ++cut)
      EXPECT_EQ(attempt(bytes.substr(0, cut)), cut >= bytes.size() - 8) << "cut at " << cut;
   size_t loaded = 0;
   for (size_t i = 0; i < bytes.size(); ++i) {
      std::string damaged = bytes;
      // XOR with 0x41 flips bits 0 and 6, so the byte always changes: 0x00 becomes 0x41.
      damaged[i] = static_cast<char>(damaged[i] ^ 0x41);
      loaded += attempt(damaged) ? 1 : 0;
   }
   // Row bytes are plain numbers, so most flips inside rows still load; framing flips do not.
   EXPECT_GT(loaded, 0u);
   EXPECT_LT(loaded, bytes.size());
}

}  // namespace
