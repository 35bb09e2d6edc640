// The state changes of builtin feature activations: whitelisted host functions, supported key
// types, settled RAM corrections and removed deferred transactions, undone with the session.

#include <korvo/chain/account_object.hpp>
#include <korvo/chain/controller/feature_activation.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/protocol_state_object.hpp>
#include <korvo/chain/resource_limits/resource_limits_objects.hpp>
#include <korvo/chain/transaction_object.hpp>
#include <korvo/chain/whitelisted_intrinsics.hpp>

#include "support/exception_reading.hpp"
#include "support/log_capture.hpp"

#include <jx/filesystem.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace korvo::chain;

namespace {

using bpf = builtin_protocol_feature_t;

// Joins the arguments of each trace into one string, so that a single comparison checks the
// number, order and content of the traces.
struct trace_recorder : ram_trace_hook {
   std::vector<std::string> traces;
   void on_ram_trace(std::string id, const char* family, const char* operation, const char* tag) override {
      traces.push_back(id + " " + family + " " + operation + " " + tag);
   }
};

// Holds the tables that the activation steps change, and a resource limits manager working on the
// same database. The helpers write the rows a step is to find; the tests then call the step
// directly, without activating a feature through a controller.
class FeatureActivation : public ::testing::Test {
 protected:
   void SetUp() override {
      db = std::make_unique<tovarix::database>(dir.path(), tovarix::database::read_write, 16u << 20);
      db->add_index<protocol_state_multi_index>();
      db->add_index<account_ram_correction_index>();
      db->add_index<generated_transaction_multi_index>();
      // The callback gives the manager no tracer of its own; the traces the tests compare come
      // through the hook passed to the tested call.
      limits = std::make_unique<resource_limits::resource_limits_manager>(
          *db, [](bool) -> resource_limits::resource_limits_deep_mind* { return nullptr; });
      // The order matters: the manager's tables must exist before initialize_database writes its
      // first rows, and both must be done before `account` is used.
      limits->add_indices();
      limits->initialize_database();
      // The state row starts with 2 key types and an empty whitelist, so a change to either shows.
      db->create<protocol_state_object>([](protocol_state_object& p) { p.num_supported_key_types = 2; });
   }
   // The account must be initialized before usage is added to it. The usage can be read back at
   // once, with no block processing in between.
   void account(const char* n, int64_t ram) {
      limits->initialize_account(name(n), false);
      limits->add_pending_ram_usage(name(n), ram, false);
   }
   void correction(const char* n, uint64_t bytes) {
      db->create<account_ram_correction_object>([&](account_ram_correction_object& c) {
         c.name = name(n);
         c.ram_correction = bytes;
      });
   }
   // Stores the row without billing its payer. A test that expects a refund must add the bytes
   // itself, 272 plus the packed size for each row.
   void deferred(const char* payer, size_t packed_size, int serial) {
      db->create<generated_transaction_object>([&](generated_transaction_object& g) {
         g.trx_id = jx::sha256::hash("deferred " + std::to_string(serial));
         g.sender = name("alice");
         g.sender_id = serial;
         g.payer = name(payer);
         g.packed_trx = std::string(packed_size, 'x');
      });
   }
   std::set<std::string> whitelist() const {
      return convert_intrinsic_whitelist_to_set(db->get<protocol_state_object>().whitelisted_intrinsics);
   }

   // Members are destroyed in reverse order: the manager, which refers to the database, goes
   // first, then the database, then the directory holding its files.
   jx::temp_directory dir;
   std::unique_ptr<tovarix::database> db;
   std::unique_ptr<resource_limits::resource_limits_manager> limits;
};

TEST_F(FeatureActivation, WhitelistedNamesPerFeature) {
   struct names_case {
      bpf feature;
      std::vector<std::string> names;
   };
   const std::vector<names_case> cases = {
       {bpf::preactivate_feature, {"preactivate_feature", "is_feature_activated"}},
       {bpf::get_sender, {"get_sender"}},
       {bpf::wtmsig_block_signatures, {"set_proposed_producers_ex"}},
       {bpf::action_return_value, {"set_action_return_value"}},
       {bpf::blockchain_parameters, {"get_parameters_packed", "set_parameters_packed"}},
       {bpf::get_code_hash, {"get_code_hash"}},
       {bpf::configurable_wasm_limits2, {"set_wasm_parameters_packed", "get_wasm_parameters_packed"}},
       {bpf::crypto_primitives,
        {"alt_bn128_add", "alt_bn128_mul", "alt_bn128_pair", "mod_exp", "blake2_f", "sha3", "k1_recover"}},
       {bpf::get_block_num, {"get_block_num"}},
       {bpf::bls_primitives2,
        {"bls_g1_add", "bls_g2_add", "bls_g1_weighted_sum", "bls_g2_weighted_sum", "bls_pairing", "bls_g1_map",
         "bls_g2_map", "bls_fp_mod", "bls_fp_mul", "bls_fp_exp"}},
       {bpf::tolvane, {"set_finalizers"}},
       {bpf::webauthn_key, {}},
       {bpf::replace_deferred, {}},
       {bpf::only_link_to_existing_permission, {}},
       {bpf::disable_deferred_trxs_stage_1, {}},
   };
   for (const auto& c : cases) {
      const auto& names = intrinsics_whitelisted_on_activation(c.feature);
      // Compared as vectors, so the order of the names counts as well as the set. An empty list
      // means that activating the feature whitelists no host function.
      EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()), c.names)
          << "feature " << static_cast<uint32_t>(c.feature);
   }
}

TEST_F(FeatureActivation, WhitelistingAddsEveryNameOnce) {
   whitelist_intrinsics(*db, intrinsics_whitelisted_on_activation(bpf::crypto_primitives));
   // The whitelist was empty, so its size is exactly the seven names of this feature.
   EXPECT_EQ(whitelist().size(), 7u);
   EXPECT_EQ(whitelist().count("k1_recover"), 1u);
}

TEST_F(FeatureActivation, NameAlreadyWhitelistedFailsAndTheSessionUndoes) {
   // Added outside the session below, so this entry survives the undo. "sha3" is the sixth of the
   // feature's seven names, so the failure can come when others have already been added.
   db->modify(db->get<protocol_state_object>(),
              [](protocol_state_object& p) { add_intrinsic_to_whitelist(p.whitelisted_intrinsics, "sha3"); });
   {
      auto session = db->start_undo_session(true);
      try {
         whitelist_intrinsics(*db, intrinsics_whitelisted_on_activation(bpf::crypto_primitives));
         ADD_FAILURE() << "no throw";
      } catch (const database_exception& e) {
         // The format is compared with its placeholder unfilled; the name that clashed is checked
         // separately as an argument.
         EXPECT_EQ(chain_test::formats(e).at(0), "cannot add intrinsic '${name}' since it already exists in the whitelist");
         EXPECT_EQ(chain_test::arg(e, 0, "name"), "sha3");
      }
   }
   // Checked after the session has ended: whatever the failed call had added is gone, and only the
   // earlier entry remains.
   EXPECT_EQ(whitelist(), (std::set<std::string>{"sha3"}));
}

TEST_F(FeatureActivation, KeyTypesWithoutWhitelistChange) {
   set_num_supported_key_types(*db, 3);
   EXPECT_EQ(db->get<protocol_state_object>().num_supported_key_types, 3u);
   EXPECT_TRUE(whitelist().empty());
}

TEST_F(FeatureActivation, RamCorrectionsAreCappedAtUsage) {
   account("alice", 3000);
   account("bob", 5000);
   // Alice's correction exceeds her usage, 5000 against 3000, so only 3000 is taken and she ends
   // at 0 instead of -2000. Bob's fits: 5000 - 2000 = 3000.
   correction("alice", 5000);
   correction("bob", 2000);
   trace_recorder rec;
   // Must exist before the call, to catch the error it logs.
   brivon_test::log_capture logs(jx::log_level::error);
   settle_ram_corrections(*db, *limits, &rec);
   EXPECT_EQ(limits->get_account_ram_usage(name("alice")), 0) << "lowered by its usage only";
   EXPECT_EQ(limits->get_account_ram_usage(name("bob")), 3000);
   // Settled rows are deleted, so no correction can be applied twice.
   EXPECT_EQ(db->get_index<account_ram_correction_index>().size(), 0u);
   // Both corrections are traced, the capped one included; the leading number counts the rows from
   // 0 in the order they were created.
   EXPECT_EQ(rec.traces, (std::vector<std::string>{"0 deferred_trx correction deferred_trx_ram_correction",
                                                    "1 deferred_trx correction deferred_trx_ram_correction"}));
   const auto messages = logs.messages();
   // An assertion that ends the test here, since the next check reads the first message.
   ASSERT_EQ(messages.size(), 1u) << "only the capped correction is logged";
   EXPECT_EQ(messages[0], "account alice was to be reduced by 5000 bytes of RAM despite only using 3000 bytes of RAM");
}

TEST_F(FeatureActivation, DeferredTransactionsAreRemovedWithRefunds) {
   account("alice", 1000);
   account("bob", 1000);
   deferred("alice", 100, 1);
   deferred("bob", 28, 2);
   // A row with an empty payload still gives back its 272 bytes.
   deferred("alice", 0, 3);
   // Bills the rows by hand before they are removed: alice rises to 1000 + 644 = 1644 and bob to
   // 1000 + 300 = 1300. The refunds must bring both back to exactly 1000; without this step
   // alice's would take her down to 356.
   limits->add_pending_ram_usage(name("alice"), 272 * 2 + 100, false);
   limits->add_pending_ram_usage(name("bob"), 272 + 28, false);
   trace_recorder rec;
   remove_all_generated_transactions(*db, *limits, &rec);
   EXPECT_EQ(db->get_index<generated_transaction_multi_index>().size(), 0u);
   EXPECT_EQ(limits->get_account_ram_usage(name("alice")), 1000);
   EXPECT_EQ(limits->get_account_ram_usage(name("bob")), 1000);
   // One trace per row, not per payer: alice's two rows are traced separately.
   EXPECT_EQ(rec.traces, (std::vector<std::string>{"0 deferred_trx remove deferred_trx_removed",
                                                    "1 deferred_trx remove deferred_trx_removed",
                                                    "2 deferred_trx remove deferred_trx_removed"}));
}

}  // namespace
