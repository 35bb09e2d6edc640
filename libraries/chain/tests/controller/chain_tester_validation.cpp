// Validating nodes of the chain tester: a second node that syncs what a producer made (legacy
// blocks, blocks across the switch to tolvane with finalizers voting, and in the irreversible
// read mode) reaches the same head and state; a node that replays its block log after a crash
// or a stop part way gets back to the same head; and received blocks that break a rule are
// refused with their exact error, leaving the node's state as it was.

#include "chain_tester/chain_tester.hpp"
#include "support/contract_words.hpp"
#include "support/held_clock.hpp"

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/finality_extension.hpp>
#include <korvo/chain/system_action_payloads.hpp>

#include <jx/io/raw.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

using namespace chain_tester;

namespace {

const name korvo_account("korvo");  // the system account, also the only producer
const name active("active");
const name alice("alice");
const name bob("bob");
const name token("token");

std::vector<char> bytes(const std::string& s) { return std::vector<char>(s.begin(), s.end()); }

std::vector<char> put_row(name scope, uint64_t key, const std::string& value) {
   return jx::raw::pack(put_row_data{scope, key, bytes(value)});
}

uint64_t balance(node& n, name owner) {
   const auto row = n.find_row(token, owner, name("accounts"), 0);
   if (!row || row->size() != 8) return 0;
   uint64_t v = 0;
   std::memcpy(&v, row->data(), 8);
   return v;
}

bool tolvane_head(node& n) { return std::holds_alternative<block_state_ptr>(n.impl().chain_head.internal()); }

node_options tolvane_options() {
   node_options o;
   o.features = all_features();
   return o;
}

/// Accounts and the token contract made by transactions, so that every row of the state
/// comes from a block (a replay from genesis sees them too).
void create_accounts_and_token(node& n) {
   for (name a : {alice, bob, token}) {
      const authority key(public_key_of(a));
      n.push_action(korvo_account, name("newaccount"), {{korvo_account, active}}, jx::raw::pack(newaccount{korvo_account, a, key, key}));
   }
   n.push_action(korvo_account, name("setcode"), {{token, active}},
                 jx::raw::pack(setcode{token, 0, 0, read_contract("token.wasm")}));
   n.produce_block();
   n.push_action(token, name("issue"), {{token, active}}, chain_test::contract_words({alice.to_uint64_t(), 100000}));
   n.produce_block();
}

/// `count` blocks of token transfers, table writes and a native no-op each; `next` numbers
/// the rows and amounts so that no two transactions are the same.
void produce_workload(node& n, int count, uint64_t& next) {
   for (int i = 0; i < count; ++i, ++next) {
      n.push_action(token, name("transfer"), {{alice, active}},
                    chain_test::contract_words({alice.to_uint64_t(), bob.to_uint64_t(), next}));
      n.push_action(korvo_account, test_actions::put_row, {{bob, active}}, put_row(bob, next, "row " + std::to_string(next)));
      n.push_action(korvo_account, test_actions::noop, {{alice, active}}, bytes(std::to_string(next)));
      n.produce_block();
   }
}

/// A legacy producer with accounts, the token contract and a few blocks of transactions.
struct legacy_chain {
   node producer;
   uint64_t next = 1;
   explicit legacy_chain(int blocks = 6) {
      producer.start_genesis();
      producer.activate_features();
      create_accounts_and_token(producer);
      produce_workload(producer, blocks, next);
   }
};

/// A producer switched to tolvane with its own finalizers f1..f3 voting, transactions before
/// and after the switch.
struct tolvane_chain {
   node producer{tolvane_options()};
   uint64_t next = 1;
   uint32_t critical = 0;
   tolvane_chain() {
      producer.set_local_finalizers({"f1", "f2", "f3"});
      producer.start_genesis();
      producer.activate_features();
      create_accounts_and_token(producer);
      producer.set_finalizers({"f1", "f2", "f3"});
      producer.produce_block();
      for (int i = 0; i < 40 && !tolvane_head(producer); ++i) produce_workload(producer, 1, next);
      critical = producer.control().head_block_num();
      produce_workload(producer, 6, next);
   }
};

/// A legacy producer, or one switched to tolvane, for tests that run over both.
struct either_chain {
   std::unique_ptr<legacy_chain> legacy;
   std::unique_ptr<tolvane_chain> tolvane;
   node* producer = nullptr;
   explicit either_chain(bool to_tolvane) {
      if (to_tolvane) {
         tolvane = std::make_unique<tolvane_chain>();
         producer = &tolvane->producer;
      } else {
         legacy = std::make_unique<legacy_chain>();
         producer = &legacy->producer;
      }
   }
};

void expect_same_chain(node& a, node& b) {
   EXPECT_EQ(a.control().head_block_num(), b.control().head_block_num());
   EXPECT_EQ(a.control().head_block_id(), b.control().head_block_id());
   EXPECT_EQ(a.integrity_hash(), b.integrity_hash());
}

}  // namespace

// ---- syncing ------------------------------------------------------------------------------

TEST(ChainTesterValidation, ValidatorSyncsALegacyChain) {
   legacy_chain c;
   node validator;
   validator.start_genesis();
   validator.sync_from(c.producer);
   expect_same_chain(validator, c.producer);
   EXPECT_FALSE(tolvane_head(validator));
   EXPECT_EQ(balance(validator, bob), balance(c.producer, bob));
   EXPECT_GT(balance(validator, bob), 0u);
   EXPECT_EQ(validator.control().fork_db_root().id(), c.producer.control().fork_db_root().id());
   // The validator's block log holds the irreversible blocks as the producer made them.
   const auto logged = validator.blocks_from(2);
   ASSERT_FALSE(logged.empty());
   for (const auto& b : logged)
      EXPECT_EQ(b->calculate_id(), c.producer.control().fetch_block_by_number(b->block_num())->calculate_id());

   // Syncing again takes only the new blocks.
   produce_workload(c.producer, 3, c.next);
   validator.sync_from(c.producer);
   expect_same_chain(validator, c.producer);
}

TEST(ChainTesterValidation, ValidatorSyncsAcrossTheSwitchToTolvane) {
   tolvane_chain c;
   ASSERT_TRUE(tolvane_head(c.producer)) << "the producer never switched";
   node validator(tolvane_options());
   validator.start_genesis();
   validator.sync_from(c.producer);
   expect_same_chain(validator, c.producer);
   EXPECT_TRUE(tolvane_head(validator));
   // The QCs made of the producer's votes move the validator's finality too.
   EXPECT_GT(validator.control().fork_db_root().block_num(), c.critical);
   EXPECT_EQ(validator.control().fork_db_root().id(), c.producer.control().fork_db_root().id());
   // A restarted validator goes on from where it was.
   validator.restart();
   produce_workload(c.producer, 2, c.next);
   validator.sync_from(c.producer);
   expect_same_chain(validator, c.producer);
}

TEST(ChainTesterValidation, IrreversibleReadModeFollowsTheLastIrreversibleBlock) {
   struct row {
      const char* what;
      bool tolvane;
   };
   for (const row& r : {row{"legacy", false}, row{"across the switch to tolvane", true}}) {
      SCOPED_TRACE(r.what);
      either_chain c(r.tolvane);
      node* producer = c.producer;
      node_options o = r.tolvane ? tolvane_options() : node_options{};
      node irreversible(o);
      irreversible.config().read_mode = controller::db_read_mode::irreversible;
      irreversible.start_genesis();
      irreversible.sync_from(*producer);

      // The head is the producer's last irreversible block, never a reversible one.
      const auto lib = producer->control().fork_db_root();
      if (r.tolvane) {
         ASSERT_GT(lib.block_num(), c.tolvane->critical) << "no proper block is irreversible yet";
      }
      EXPECT_EQ(irreversible.control().head_block_id(), lib.id());
      EXPECT_EQ(irreversible.control().fork_db_root().id(), lib.id());
      EXPECT_EQ(irreversible.control().fork_db_head_block_id(), producer->control().head_block_id());
      EXPECT_EQ(tolvane_head(irreversible), r.tolvane);

      // Its state is that of a node in the head mode that stopped at that block.
      node reference(o);
      reference.start_genesis();
      for (uint32_t n = 2; n <= lib.block_num(); ++n) reference.push_block(producer->control().fetch_block_by_number(n));
      EXPECT_EQ(reference.control().head_block_id(), lib.id());
      EXPECT_EQ(irreversible.integrity_hash(), reference.integrity_hash());
   }
}

// ---- replay -------------------------------------------------------------------------------

TEST(ChainTesterValidation, ReplayAfterACrashReachesTheSameHead) {
   struct row {
      const char* what;
      bool tolvane;
   };
   for (const row& r : {row{"legacy", false}, row{"tolvane", true}}) {
      SCOPED_TRACE(r.what);
      either_chain c(r.tolvane);
      node* producer = c.producer;
      const auto head = producer->control().head_block_id();
      const auto hash = producer->integrity_hash();
      const uint32_t lib = producer->control().fork_db_root().block_num();
      // What a peer still has: the reversible blocks the crash takes away.
      std::vector<signed_block_ptr> reversible;
      for (uint32_t n = lib + 1; n <= producer->control().head_block_num(); ++n)
         reversible.push_back(producer->control().fetch_block_by_number(n));

      // State and reversible blocks gone: the block log is replayed from genesis.
      producer->replay();
      EXPECT_EQ(producer->control().head_block_num(), lib);
      EXPECT_EQ(tolvane_head(*producer), r.tolvane);
      for (const auto& b : reversible) producer->push_block(b);
      EXPECT_EQ(producer->control().head_block_id(), head);
      EXPECT_EQ(producer->integrity_hash(), hash);
      // And it produces on from there.
      EXPECT_EQ(producer->produce_block()->previous, head);
   }
}

TEST(ChainTesterValidation, ReplayStoppedPartWayGoesOnAtTheNextStart) {
   legacy_chain c(12);
   const uint32_t lib = c.producer.control().fork_db_root().block_num();
   node reference;
   reference.start_genesis();
   for (uint32_t n = 2; n <= lib; ++n) reference.push_block(c.producer.control().fetch_block_by_number(n));

   // The host asks to stop once the replay has passed block 6.
   node& n = c.producer;
   n.replay([&n] { return n.control().head_block_num() >= 6; });
   const uint32_t stopped_at = n.control().head_block_num();
   EXPECT_GE(stopped_at, 6u);
   EXPECT_LT(stopped_at, lib);
   n.restart();
   EXPECT_EQ(n.control().head_block_id(), reference.control().head_block_id());
   EXPECT_EQ(n.integrity_hash(), reference.integrity_hash());
}

// ---- refused blocks -----------------------------------------------------------------------

namespace {

/// A copy of `b` changed by `change`; its packed bytes are dropped, so it is packed anew.
signed_block_ptr altered(const signed_block_ptr& b, const std::function<void(signed_block&)>& change) {
   auto copy = std::make_shared<signed_block>(*b);
   copy->packed_bytes.clear();
   change(*copy);
   return copy;
}

/// Signs a changed legacy block again with `key`, as a producer would have signed it: over
/// the digest of the header state it makes on top of its parent in `n`'s fork database.
void resign_legacy(node& n, signed_block& b, const jx::crypto::private_key& key) {
   const auto parent = n.impl().fork_db.apply_legacy<block_state_legacy_ptr>(
       [&](const auto& forkdb) { return forkdb.get_block(b.previous, include_root_t::yes); });
   if (!parent) throw std::logic_error("no legacy parent to sign on");
   const validator_t accept_all = [](block_timestamp_type, const boost::container::flat_set<digest_type>&,
                                     const std::vector<digest_type>&) {};
   const block_state_legacy unsigned_state(*parent, std::make_shared<signed_block>(b),
                                           n.impl().feature_manager.get_protocol_feature_set(), accept_all, true);
   b.producer_signature = key.sign(unsigned_state.sig_digest());
}

/// A tolvane producer signs the block id.
void resign_tolvane(signed_block& b, const jx::crypto::private_key& key) { b.producer_signature = key.sign(b.calculate_id()); }

/// Everything a refused block must leave as it was.
struct node_view {
   block_id_type head;
   digest_type hash;
   std::size_t fork_db_size = 0;
   block_id_type root;
};

node_view view_of(node& n) {
   return node_view{n.control().head_block_id(), n.integrity_hash(), n.control().fork_db_size(),
                    n.control().fork_db_root().id()};
}

void expect_unchanged(node& n, const node_view& before, const block_id_type& refused) {
   const node_view after = view_of(n);
   EXPECT_EQ(after.head, before.head);
   EXPECT_EQ(after.hash, before.hash);
   EXPECT_EQ(after.fork_db_size, before.fork_db_size);
   EXPECT_EQ(after.root, before.root);
   EXPECT_EQ(n.control().fetch_block_by_id(refused), nullptr);
}

struct refusal {
   const char* what;
   std::function<signed_block_ptr(node& validator, const signed_block_ptr& good)> make;
   int64_t code;
   std::string message;  ///< found in the detail text
};

/// Pushes each refused block to `validator`, which is at the parent of `good`, checks the
/// error and that nothing changed, then gives it the good block.
void expect_refusals(node& validator, const signed_block_ptr& good, const std::vector<refusal>& cases) {
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const signed_block_ptr bad = c.make(validator, good);
      const node_view before = view_of(validator);
      try {
         validator.push_block(bad);
         ADD_FAILURE() << "the block was taken";
      } catch (const jx::exception& e) {
         EXPECT_EQ(e.code(), c.code) << e.to_detail_string();
         EXPECT_NE(e.to_detail_string().find(c.message), std::string::npos) << e.to_detail_string();
      }
      if (bad->calculate_id() != good->calculate_id()) expect_unchanged(validator, before, bad->calculate_id());
   }
   validator.push_block(good);
   EXPECT_EQ(validator.control().head_block_id(), good->calculate_id());
}

}  // namespace

TEST(ChainTesterValidation, LegacyBlocksBreakingARuleAreRefused) {
   legacy_chain c(2);
   node validator;
   validator.start_genesis();
   validator.sync_from(c.producer);
   c.producer.push_action(token, name("transfer"), {{alice, active}},
                          chain_test::contract_words({alice.to_uint64_t(), bob.to_uint64_t(), 7}));
   const signed_block_ptr good = c.producer.produce_block();
   ASSERT_EQ(good->transactions.size(), 1u);

   const std::vector<refusal> cases{
       {"signed by another key",
        [](node& v, const signed_block_ptr& g) {
           return altered(g, [&](signed_block& b) { resign_legacy(v, b, key_of(name("mallory"))); });
        },
        wrong_signing_key::code_value, "block signed by unexpected key"},
       {"transaction merkle root of other receipts",
        [](node& v, const signed_block_ptr& g) {
           return altered(g, [&](signed_block& b) {
              b.transaction_mroot = jx::sha256::hash(std::string("other receipts"));
              resign_legacy(v, b, key_of(korvo_account));
           });
        },
        block_validate_exception::code_value,
        "invalid block transaction merkle root " + jx::sha256::hash(std::string("other receipts")).str() + " != "},
       {"receipt dropped",
        [](node&, const signed_block_ptr& g) { return altered(g, [](signed_block& b) { b.transactions.clear(); }); },
        block_validate_exception::code_value, "invalid block transaction merkle root "},
       {"legacy block with the proper tolvane schedule version",
        [](node&, const signed_block_ptr& g) {
           return altered(g, [](signed_block& b) { b.schedule_version = block_header::proper_tolvane_schedule_version; });
        },
        // A proper block has no place in the legacy fork database: it cannot be linked.
        unlinkable_block_exception::code_value, "does not link to a known block"},
   };
   expect_refusals(validator, good, cases);
   expect_same_chain(validator, c.producer);
}

TEST(ChainTesterValidation, ABlockWithAnInvalidTransactionIsRefused) {
   legacy_chain c(2);
   node validator;
   validator.start_genesis();
   validator.sync_from(c.producer);
   const node_view before = view_of(validator);

   // The producer runs a handler that lets the always-failing action pass; the validator
   // runs the real one, so the block's transaction fails there.
   c.producer.set_native_handler(korvo_account, korvo_account, test_actions::fail, [](apply_context&) {});
   c.producer.push_action(korvo_account, test_actions::fail, {{alice, active}}, bytes("should have failed"));
   const signed_block_ptr bad = c.producer.produce_block();
   try {
      validator.push_block(bad);
      ADD_FAILURE() << "the block was taken";
   } catch (const jx::exception& e) {
      EXPECT_EQ(e.code(), korvo_assert_message_exception::code_value) << e.to_detail_string();
      EXPECT_NE(e.to_detail_string().find("assertion failure with message: should have failed"), std::string::npos)
          << e.to_detail_string();
   }
   expect_unchanged(validator, before, bad->calculate_id());
   EXPECT_FALSE(validator.control().is_building_block());
}

TEST(ChainTesterValidation, TolvaneBlocksBreakingARuleAreRefused) {
   tolvane_chain c;
   ASSERT_TRUE(tolvane_head(c.producer));
   node validator(tolvane_options());
   validator.start_genesis();
   validator.sync_from(c.producer);

   // A block that makes a new QC claim, so it carries the QC that justifies it.
   c.producer.push_action(token, name("transfer"), {{alice, active}},
                          chain_test::contract_words({alice.to_uint64_t(), bob.to_uint64_t(), 9}));
   const signed_block_ptr good = c.producer.produce_block();
   ASSERT_EQ(good->schedule_version, block_header::proper_tolvane_schedule_version);
   ASSERT_TRUE(good->contains_extension(quorum_certificate_extension::extension_id()));
   const uint32_t num = good->block_num();
   const std::string block_ref = "#" + std::to_string(num);

   const auto qc_of = [](const signed_block& b) {
      return std::get<quorum_certificate_extension>(*b.extract_extension(quorum_certificate_extension::extension_id())).qc;
   };
   const auto set_qc = [](signed_block& b, const qc_t& qc) {
      b.block_extensions.clear();
      b.block_extensions.emplace_back(quorum_certificate_extension::extension_id(), jx::raw::pack(quorum_certificate_extension{qc}));
   };
   const auto change_claim = [](signed_block& b, const std::function<void(qc_claim_t&)>& change) {
      for (auto& [id, data] : b.header_extensions) {
         if (id != finality_extension::extension_id()) continue;
         auto ext = jx::raw::unpack<finality_extension>(data);
         change(ext.qc_claim);
         data = jx::raw::pack(ext);
      }
   };

   const std::vector<refusal> cases{
       {"signed by another key",
        [](node&, const signed_block_ptr& g) {
           return altered(g, [](signed_block& b) { resign_tolvane(b, key_of(name("mallory"))); });
        },
        wrong_signing_key::code_value, "block signed by unexpected key"},
       {"transaction merkle root of other receipts",
        [](node&, const signed_block_ptr& g) {
           return altered(g, [](signed_block& b) {
              b.transaction_mroot = jx::sha256::hash(std::string("other receipts"));
              resign_tolvane(b, key_of(korvo_account));
           });
        },
        block_validate_exception::code_value, "invalid block transaction merkle root "},
       {"QC left out",
        [](node&, const signed_block_ptr& g) { return altered(g, [](signed_block& b) { b.block_extensions.clear(); }); },
        block_validate_exception::code_value,
        "Block " + block_ref + " is making a new finality claim, but doesn't include a qc to justify this claim"},
       {"QC of another block",
        [&](node&, const signed_block_ptr& g) {
           return altered(g, [&](signed_block& b) {
              qc_t qc = qc_of(b);
              qc.block_num -= 1;
              set_qc(b, qc);
           });
        },
        block_validate_exception::code_value, "Mismatch between qc.block_num"},
       {"QC whose signature does not verify",
        [&](node&, const signed_block_ptr& g) {
           return altered(g, [&](signed_block& b) {
              qc_t qc = qc_of(b);
              // The aggregate signature of a weak-only vote set for a strong QC: votes and
              // signature no longer agree.
              qc.active_policy_sig.sig = jx::crypto::blslib::bls_aggregate_signature(
                  finalizer_key_of("f1").sign(std::vector<uint8_t>{1, 2, 3}));
              set_qc(b, qc);
           });
        },
        invalid_qc_signature::code_value, "signature validation failed"},
       {"QC claim beyond the parent",
        [&](node&, const signed_block_ptr& g) {
           return altered(g, [&](signed_block& b) {
              change_claim(b, [&](qc_claim_t& claim) { claim.block_num = num; });
              resign_tolvane(b, key_of(korvo_account));
           });
        },
        invalid_qc_claim::code_value,
        "Block " + block_ref + " claims a block_num (" + std::to_string(num) +
            ") that is greater than the previous block number (" + std::to_string(num - 1) + ")"},
       {"QC claim behind the parent's",
        [&](node&, const signed_block_ptr& g) {
           return altered(g, [&](signed_block& b) {
              change_claim(b, [&](qc_claim_t& claim) { claim.block_num = 1; });
              resign_tolvane(b, key_of(korvo_account));
           });
        },
        invalid_qc_claim::code_value, "Block " + block_ref + " claims a block_num (1) less than the previous block's"},
       {"finality root that does not follow from the claim",
        [](node&, const signed_block_ptr& g) {
           return altered(g, [](signed_block& b) {
              b.action_mroot = jx::sha256::hash(std::string("another finality root"));
              resign_tolvane(b, key_of(korvo_account));
           });
        },
        block_validate_exception::code_value, "computed finality mroot ("},
       {"a legacy block after a proper one",
        [](node&, const signed_block_ptr& g) {
           return altered(g, [](signed_block& b) {
              b.schedule_version = 1;
              resign_tolvane(b, key_of(korvo_account));
           });
        },
        unlinkable_block_exception::code_value, "does not link to a known block"},
   };
   expect_refusals(validator, good, cases);
   expect_same_chain(validator, c.producer);
}

TEST(ChainTesterValidation, PushBlockGoesOnAfterAPassThatUsedUpItsTime) {
   legacy_chain c(4);
   node validator;
   brivon_test::held_clock clock;
   validator.config().clock = clock.reader();
   validator.start_genesis();
   const auto last = c.producer.control().fetch_block_by_number(c.producer.control().head_block_num());
   // Every block but the newest waits in the fork database, as when a node catches up.
   for (uint32_t n = 2; n < last->block_num(); ++n) {
      const auto b = c.producer.control().fetch_block_by_number(n);
      ASSERT_TRUE(validator.control().accept_block(b->calculate_id(), b).block);
   }
   // Each applied block takes 600 ms of the clock: every pass stops after its first block.
   uint32_t applied = 0;
   validator.control().accepted_block().connect([&](const std::tuple<const signed_block_ptr&, const block_id_type&>&) {
      ++applied;
      clock.advance(jx::microseconds(600'000));
   });
   const uint32_t ahead = last->block_num() - validator.control().head_block_num();
   ASSERT_GT(ahead, 2u);
   const auto result = validator.push_block(last);
   EXPECT_EQ(result.status, controller::apply_blocks_result_t::status_t::complete);
   EXPECT_EQ(result.num_blocks_applied, ahead);
   EXPECT_EQ(applied, ahead);
   expect_same_chain(validator, c.producer);
}
