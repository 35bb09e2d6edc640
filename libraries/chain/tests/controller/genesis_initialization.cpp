// The first state of a new chain: the genesis block, the initial rows in their fixed order
// and values, the native accounts' RAM, and the packed system ABI against an independent
// writer.

#include <korvo/chain/account_object.hpp>
#include <korvo/chain/block_summary_object.hpp>
#include <korvo/chain/controller/genesis_initialization.hpp>
#include <korvo/chain/controller/korvo_abi.hpp>
#include <korvo/chain/database_header_object.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/global_property_object.hpp>
#include <korvo/chain/protocol_state_object.hpp>
#include <korvo/chain/resource_limits/resource_limits_objects.hpp>

#include "support/exception_reading.hpp"
#include "support/golden_script.hpp"
#include "support/key_fixtures.hpp"

#include <jx/crypto/hex.hpp>
#include <jx/filesystem.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace korvo::chain;

namespace {

/// Records the deep-mind reports of permissions, resource rows and RAM in one list.
struct recorder : authorization_controller,
                  authorization_deep_mind,
                  resource_limits::resource_limits_deep_mind,
                  ram_trace_hook {
   // One list for all reporters, so a test can check the order across permissions, resource rows
   // and RAM and not just within one of them.
   std::vector<std::string> events;
   jx::time_point pending_block_time() const override { return jx::time_point(); }
   // Hands back the recorder whatever the flag says, so permission reports are recorded even while
   // the fixture's deep_mind is false. The const_cast is needed because the method is const but
   // the interface it returns takes non-const reports.
   authorization_deep_mind* get_deep_mind_logger(bool) const override { return const_cast<recorder*>(this); }
   bool is_builtin_activated(builtin_protocol_feature_t) const override { return false; }
   void on_create_permission(const permission_object& p) override {
      events.push_back("permission " + p.owner.to_string() + "@" + p.name.to_string());
   }
   // A "?" entry stands for a report that has no place among the expected events: it takes up a
   // position in the list, so a comparison over that position fails.
   void on_modify_permission(const permission_object&, const permission_object&) override { events.push_back("?"); }
   void on_remove_permission(const permission_object&) override { events.push_back("?"); }
   void on_init_resource_limits(const resource_limits::resource_limits_config_object&,
                                const resource_limits::resource_limits_state_object&) override {
      events.push_back("init resource limits");
   }
   void on_newaccount_resource_limits(const resource_limits::resource_limits_object& l,
                                      const resource_limits::resource_usage_object&) override {
      events.push_back("resources " + l.owner.to_string());
   }
   void on_set_account_limits(const resource_limits::resource_limits_object&) override { events.push_back("?"); }
   // These updates leave no entry on purpose: DeepMindOrderOfOneAccount picks events by position,
   // and an extra entry would shift the ones after it.
   void on_update_resource_limits_state(const resource_limits::resource_limits_state_object&) override {}
   void on_update_resource_limits_config(const resource_limits::resource_limits_config_object&) override {}
   void on_update_account_usage(const resource_limits::resource_usage_object&) override {}
   // Both numbers are kept, since they agree only on the first charge of an account: 2724 bytes
   // charged to an empty account reads "2724 2724".
   void on_ram_event(name account, uint64_t new_usage, int64_t delta) override {
      events.push_back("ram " + account.to_string() + " " + std::to_string(new_usage) + " " + std::to_string(delta));
   }
   void on_ram_trace(std::string event_id, const char* family, const char* operation, const char* tag) override {
      events.push_back("trace " + event_id + " " + family + " " + operation + " " + tag);
   }
};

// A test changes gs and deep_mind first and calls initialize() afterwards: the block, the chain id
// and the rows are all computed from gs at that moment, so a later change reaches none of them.
class Genesis : public ::testing::Test {
 protected:
   void SetUp() override { open(); }

   /// A new empty database in a new directory, with the tables genesis writes.
   void open() {
      // Teardown runs from user to used: both managers were built on *db, so they go before it,
      // and the database goes before the assignment to dir drops the directory it was opened in.
      // On the first call all of them are null and the resets do nothing.
      limits.reset();
      auth.reset();
      db.reset();
      dir = std::make_unique<jx::temp_directory>();
      // 64u << 20 is 67,108,864 bytes, which has to hold the 65536 block summary rows along with
      // everything else genesis writes.
      db = std::make_unique<tovarix::database>(dir->path(), tovarix::database::read_write, 64u << 20);
      db->add_index<database_header_multi_index>();
      db->add_index<block_summary_multi_index>();
      db->add_index<global_property_multi_index>();
      db->add_index<protocol_state_multi_index>();
      db->add_index<dynamic_global_property_multi_index>();
      db->add_index<account_index>();
      db->add_index<account_metadata_index>();
      auth = std::make_unique<authorization_manager>(rec, *db);
      // The lambda reads deep_mind at each call and not when the manager is built. SetUp has
      // already run open() when a test body sets the flag, so a value captured here would stay
      // false.
      limits = std::make_unique<resource_limits::resource_limits_manager>(
          *db, [this](bool) -> resource_limits::resource_limits_deep_mind* { return deep_mind ? &rec : nullptr; });
      // The permission and resource tables are registered by their managers, so they come after
      // the ones added above by hand; genesis needs both groups in place.
      auth->add_indices();
      limits->add_indices();
   }

   // Built anew for each call, so the chain id follows whatever the test has put in gs by then. It
   // refers to the current database and managers and must not be kept across open().
   genesis_context context() {
      return genesis_context{*db, *auth, *limits, gs.compute_chain_id(), deep_mind ? &rec : nullptr};
   }

   /// What start-up does: the genesis block, then the rows under its id.
   block_state_legacy_ptr initialize() {
      // The block comes first because the rows need its id. The revision is set to its number, 1,
      // before any row is written, so that database revision and block number run together from
      // the start.
      auto head = make_genesis_block_state(gs);
      db->set_revision(head->block_num);
      initialize_genesis_database(context(), gs, head->id);
      return head;
   }

   // The signed result lets the tests compare with plain integer literals without mixing signed
   // and unsigned.
   int64_t ram_of(const char* account) const {
      return static_cast<int64_t>(
          db->get<resource_limits::resource_usage_object, resource_limits::by_owner>(name(account)).ram_usage);
   }

   bool deep_mind = false;
   recorder rec;
   genesis_state gs;
   // Members are destroyed in reverse order: limits, auth, db, then dir, the same order as the
   // resets in open(). The recorder is declared further up, so it outlives the managers that hold
   // it. Keep this order when adding a member.
   std::unique_ptr<jx::temp_directory> dir;
   std::unique_ptr<tovarix::database> db;
   std::unique_ptr<authorization_manager> auth;
   std::unique_ptr<resource_limits::resource_limits_manager> limits;
};

TEST_F(Genesis, BlockCarriesChainIdAndNumberOne) {
   // The slot is (1528000000123 - 946684800000) / 500 = 581315200123 / 500, which is 1162630400
   // with 123 ms dropped. A rounding that went up, or a time in whole seconds, would not be told
   // apart by a timestamp on a boundary.
   gs.initial_timestamp = jx::time_point(jx::microseconds(1528000000123456));  // not on a 500 ms boundary
   const auto head = make_genesis_block_state(gs);
   EXPECT_EQ(head->header.action_mroot, gs.compute_chain_id());
   EXPECT_EQ(head->block_num, 1u);
   EXPECT_EQ(head->id, head->header.calculate_id());
   // Read as unsigned bytes, so that a byte above 0x7f would not turn negative in the comparisons.
   const auto* id = reinterpret_cast<const unsigned char*>(head->id.data());
   EXPECT_EQ(id[0], 0);
   EXPECT_EQ(id[1], 0);
   EXPECT_EQ(id[2], 0);
   EXPECT_EQ(id[3], 1) << "the block number, big-endian";
   // ((1528000000123 ms) - 946684800000) / 500, truncated
   EXPECT_EQ(head->header.timestamp.slot, (1528000000123ull - 946684800000ull) / 500);
   EXPECT_EQ(head->header.producer, name());
   EXPECT_EQ(head->header.confirmed, 1);
   EXPECT_EQ(head->header.schedule_version, 0u);
   EXPECT_FALSE(head->header.new_producers.has_value());
   ASSERT_TRUE(head->block);
   EXPECT_EQ(head->block->calculate_id(), head->id);
   EXPECT_TRUE(head->block->transactions.empty());
   // The block carries its own packed form; packing it again must give the same bytes, or the
   // stored form would have been made before the last change to the block.
   EXPECT_EQ(head->block->packed_bytes, jx::raw::pack(*head->block));
   ASSERT_TRUE(head->activated_protocol_features);
   EXPECT_TRUE(head->activated_protocol_features->protocol_features.empty());
}

TEST_F(Genesis, ScheduleHashCoversThePackedLegacySchedule) {
   gs.initial_key = brivon_test::k1_key(7);
   const auto head = make_genesis_block_state(gs);
   // version (4 bytes LE), count (LEB128), name (8 bytes LE), key (kind, 33 bytes)
   std::vector<char> expected = {0, 0, 0, 0, 1};
   // The name goes in as its 64-bit value, and the loop takes the lowest byte first: i = 0 shifts
   // by nothing, i = 7 by 56 bits.
   const uint64_t korvo = name("korvo").to_uint64_t();
   for (int i = 0; i < 8; ++i) expected.push_back(static_cast<char>((korvo >> (8 * i)) & 0xff));
   // The kind byte 0, then the 33 key bytes: a 2 followed by 32 times 7, the contents of
   // k1_key(7). The whole buffer is 4 + 1 + 8 + 1 + 33 = 47 bytes.
   expected.push_back(0);
   expected.push_back(2);
   for (int i = 0; i < 32; ++i) expected.push_back(7);
   EXPECT_EQ(head->pending_schedule.schedule_hash, jx::sha256::hash(expected.data(), expected.size()));
   ASSERT_EQ(head->active_schedule.producers.size(), 1u);
   EXPECT_EQ(head->active_schedule.producers[0].producer_name, name("korvo"));
   // This local auth hides the fixture's authorization manager for the rest of the test. std::get
   // throws if the authority holds another alternative, which also fails the test.
   const auto& auth = std::get<block_signing_authority_v0>(head->active_schedule.producers[0].authority);
   EXPECT_EQ(auth.threshold, 1u);
   ASSERT_EQ(auth.keys.size(), 1u);
   EXPECT_EQ(auth.keys[0].key, gs.initial_key);
   EXPECT_EQ(head->pending_schedule.schedule, head->active_schedule);
}

TEST_F(Genesis, RowsOfANewChain) {
   // 400 ms past the second shows two kinds of time: the accounts' creation date drops to slot
   // 1162630400, while the permissions keep the full timestamp in last_updated.
   gs.initial_timestamp = jx::time_point(jx::microseconds(1528000000400000));
   const auto head = initialize();
   EXPECT_EQ(db->revision(), 1);
   EXPECT_EQ(validate_db_version(*db).version, 3u);

   const auto& summaries = db->get_index<block_summary_multi_index>();
   // 65536 rows are created up front, though only one block exists. The genesis id sits in row 1
   // and the other 65535 hold a zero id, which the count of nonzero ids below confirms.
   ASSERT_EQ(summaries.size(), 65536u);
   size_t nonzero = 0;
   for (const auto& s : summaries) nonzero += s.block_id != block_id_type() ? 1 : 0;
   EXPECT_EQ(nonzero, 1u);
   EXPECT_EQ(db->get<block_summary_object>(block_summary_object::id_type(1)).block_id, head->id);

   const auto& gpo = db->get<global_property_object>();
   EXPECT_EQ(gpo.configuration.max_action_return_value_size, 256u);
   // The cast to the v0 base limits the comparison to the fields that the genesis state supplies;
   // max_action_return_value_size is not among them and is checked by itself above.
   EXPECT_EQ(static_cast<const chain_config_v0&>(gpo.configuration), gs.initial_configuration);
   EXPECT_EQ(gpo.chain_id, gs.compute_chain_id());
   EXPECT_FALSE(gpo.proposed_schedule_block_num.has_value());
   const auto& w = gpo.wasm_configuration;
   // Comparing two lists prints all the values on a mismatch. The members on the left and the
   // numbers on the right must stay in the same order.
   EXPECT_EQ(std::vector<uint32_t>({w.max_mutable_global_bytes, w.max_table_elements, w.max_section_elements,
                                    w.max_linear_memory_init, w.max_func_local_bytes, w.max_nested_structures,
                                    w.max_symbol_bytes, w.max_module_bytes, w.max_code_bytes, w.max_pages,
                                    w.max_call_depth}),
             std::vector<uint32_t>({1024, 1024, 8192, 65536, 8192, 1024, 8192, 20971520, 20971520, 528, 251}));

   const auto& pso = db->get<protocol_state_object>();
   EXPECT_EQ(pso.num_supported_key_types, 2u);
   EXPECT_EQ(pso.whitelisted_intrinsics.size(), genesis_intrinsics.size());
   EXPECT_TRUE(pso.activated_protocol_features.empty());
   EXPECT_EQ(db->get<dynamic_global_property_object>().global_action_sequence, 0u);

   struct account_case {
      const char* account;
      uint32_t flags;
      bool has_abi;
   };
   for (const auto& c : {account_case{"korvo", 1, true}, account_case{"korvo.null", 0, false},
                         account_case{"korvo.prods", 0, false}}) {
      SCOPED_TRACE(c.account);
      const auto& a = db->get<account_object, by_name>(name(c.account));
      EXPECT_EQ(a.creation_date.slot, (1528000000400ull - 946684800000ull) / 500) << "truncated to the slot";
      EXPECT_EQ(a.abi.size(), c.has_abi ? korvo_abi_size : 0u);
      const auto& m = db->get<account_metadata_object, by_name>(name(c.account));
      EXPECT_EQ(m.flags, c.flags);
      EXPECT_EQ(m.code_sequence, 0u);
   }
   const auto& abi = db->get<account_object, by_name>(name("korvo")).abi;
   EXPECT_EQ(std::string(abi.data(), abi.size()), std::string(korvo_abi_bin.data(), korvo_abi_bin.size()));

   // The order of this list is part of the test: the loop below expects the ids to rise in exactly
   // this order, so a change in the order of creation shows even when all the rows are right.
   const std::vector<std::pair<const char*, const char*>> permissions = {
       {"korvo", "owner"},       {"korvo", "active"},      {"korvo.null", "owner"},      {"korvo.null", "active"},
       {"korvo.prods", "owner"}, {"korvo.prods", "active"}, {"korvo.prods", "prod.major"}, {"korvo.prods", "prod.minor"}};
   const auto& by_id = db->get_index<permission_index, tovarix::by_id>();
   ASSERT_EQ(by_id.size(), permissions.size() + 1) << "the reserved row 0 and eight permissions";
   int64_t expected_id = 1;
   for (const auto& [account, perm] : permissions) {
      const auto& p = auth->get_permission({name(account), name(perm)});
      EXPECT_EQ(p.id._id, expected_id++) << account << "@" << perm;
      EXPECT_EQ(p.last_updated, gs.initial_timestamp);
   }
   const auto& major = auth->get_permission({name("korvo.prods"), name("prod.major")});
   const auto& minor = auth->get_permission({name("korvo.prods"), name("prod.minor")});
   // The permissions of korvo.prods form a chain: prod.major hangs under active and prod.minor
   // under prod.major.
   EXPECT_EQ(major.parent, auth->get_permission({name("korvo.prods"), name("active")}).id);
   EXPECT_EQ(minor.parent, major.id);
   const authority producers(1, {}, {{{name("korvo"), name("active")}, 1}});
   EXPECT_EQ(minor.auth.to_authority(), producers);
   // Threshold 1 with no keys and no accounts: there is no weight that could reach it, so owner
   // cannot be satisfied.
   EXPECT_EQ(auth->get_permission({name("korvo.prods"), name("owner")}).auth.to_authority(), authority(1, {}, {}));
}

TEST_F(Genesis, NativeAccountRam) {
   struct ram_case {
      const char* label;
      jx::crypto::public_key key;
   };
   for (const auto& c : {ram_case{"k1", brivon_test::k1_key(1)}, ram_case{"r1", brivon_test::r1_key(2)}}) {
      SCOPED_TRACE(c.label);
      // Each case needs an empty database, since a second initialize() on the same one would meet
      // the rows of the first. open() leaves gs alone, so the key may be set after it.
      open();
      gs.initial_key = c.key;
      initialize();
      // 2724 is the base 2624 plus one key in owner and one in active, 2 * (34 + 16). The account
      // korvo.prods has one account weight of 32, giving 2656. Both key kinds take the same space,
      // so the numbers hold for k1 and r1 alike.
      EXPECT_EQ(ram_of("korvo"), 2724);
      EXPECT_EQ(ram_of("korvo.null"), 2624);
      EXPECT_EQ(ram_of("korvo.prods"), 2656);
   }
}

TEST(NativeAccountRamUsage, CountsEveryWeight) {
   const auto k = brivon_test::k1_key(3);
   struct ram_case {
      authority owner, active;
      int64_t expected;
   };
   // The first case has no weights and gives the base, 2624. On top of it come 50 for a key, 32
   // for an account weight and 16 for a wait, so the last case is 2624 + 3 * 16 + 50 = 2722,
   // counting owner and active together.
   const std::vector<ram_case> cases = {
       {authority(1, {}), authority(1, {}), 2624},
       {authority(k), authority(k), 2624 + 2 * (34 + 16)},
       {authority(2, {}, {{{name("a"), name("active")}, 1}, {{name("b"), name("owner")}, 1}}), authority(1, {}),
        2624 + 64},
       {authority(1, {}, {}, {{60, 1}, {120, 1}, {300, 1}}), authority(k), 2624 + 48 + 50},
   };
   for (size_t i = 0; i < cases.size(); ++i)
      EXPECT_EQ(native_account_ram_usage(cases[i].owner, cases[i].active), cases[i].expected) << "case " << i;
}

TEST_F(Genesis, WebAuthnKeyIsRefused) {
   jx::crypto::webauthn::public_key w;
   w.key_data.data[0] = 2;
   w.presence = jx::crypto::webauthn::public_key::verified;
   w.rpid = "example.org";
   // Index 2 selects the variant's third alternative directly, so the key carries the WebAuthn
   // kind.
   gs.initial_key = jx::crypto::public_key(jx::crypto::public_key::storage_type(std::in_place_index<2>, w));
   try {
      initialize();
      ADD_FAILURE() << "no throw";
   } catch (const unactivated_key_type& e) {
      EXPECT_EQ(chain_test::formats(e).at(0), "Unactivated key type used when creating permission");
   }
   // The one row is that of the first account: it is written before its permissions, where the key
   // is refused, so the two accounts after it are not reached.
   EXPECT_EQ(db->get_index<account_index>().size(), 1u) << "nothing is undone: the account row stays";
}

TEST_F(Genesis, InvalidConfigurationStopsBeforeGlobalProperties) {
   gs.initial_configuration.max_block_cpu_usage = 0;
   // The block is made outside the EXPECT_THROW: it does not depend on the limits being valid, and
   // the exception has to come from writing the rows.
   const auto head = make_genesis_block_state(gs);
   EXPECT_THROW(initialize_genesis_database(context(), gs, head->id), action_validate_exception);
   EXPECT_EQ(db->get_index<global_property_multi_index>().size(), 0u);
   EXPECT_EQ(db->get_index<block_summary_multi_index>().size(), 65536u) << "rows before the check stay";
}

TEST_F(Genesis, DeepMindOrderOfOneAccount) {
   // Must come before initialize(): context() and the limits lambda both look at the flag while
   // genesis runs.
   deep_mind = true;
   initialize();
   // Entries 1 to 5 of the list, since the end of the range is exclusive; entry 0 is the report on
   // the resource limits themselves, which precedes the accounts.
   const std::vector<std::string> korvo_events(rec.events.begin() + 1, rec.events.begin() + 6);
   EXPECT_EQ(rec.events.at(0), "init resource limits");
   EXPECT_EQ(korvo_events, (std::vector<std::string>{"permission korvo@owner", "permission korvo@active",
                                                      "resources korvo", "trace korvo account add newaccount",
                                                      "ram korvo 2724 2724"}));
   // prod.major and prod.minor come after the RAM reports of all three accounts, so the last event
   // is a permission and not a "ram" line.
   EXPECT_EQ(rec.events.back(), "permission korvo.prods@prod.minor");
}

TEST(KorvoAbi, MatchesTheIndependentWriter) {
   const auto g = golden::run("korvo_abi.py");
   if (!g.ran) GTEST_SKIP() << "python3 could not run golden/korvo_abi.py";
   // The script prints a single line with two words, the size in bytes and the contents in hex.
   // The sizes are asserted first because the lines below index into them.
   ASSERT_EQ(g.lines.size(), 1u);
   ASSERT_EQ(g.lines[0].size(), 2u);
   EXPECT_EQ(g.lines[0][0], "2132");
   EXPECT_EQ(g.lines[0][1], jx::to_hex(korvo_abi_bin.data(), korvo_abi_bin.size()));
}

TEST(KorvoAbi, BeginsWithVersionAndCounts) {
   // The first 16 bytes are a length byte 0x0e, the 14 characters of "korvo::abi/1.0" and a count
   // of 7. Lengths below 128 fit in one byte, so nothing shifts in between.
   const std::string head(korvo_abi_bin.data(), 16);
   EXPECT_EQ(head, std::string("\x0e") + "korvo::abi/1.0" + "\x07");
   // the last five bytes are the five empty lists after the actions
   EXPECT_EQ(std::string(korvo_abi_bin.end() - 5, korvo_abi_bin.end()), std::string(5, '\0'));
}

}  // namespace
