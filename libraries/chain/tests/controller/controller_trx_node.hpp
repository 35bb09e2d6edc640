#pragma once
// Test helper: a controller started from a genesis state with a block opened by hand on top of
// its head, and signed transactions built for it. The system account "korvo" is held by the
// genesis key; `create_account` makes accounts held by keys derived from their names.

#include "controller/controller_node.hpp"
#include "controller/producing_node.hpp"

#include <korvo/chain/account_object.hpp>
#include <korvo/chain/resource_limits.hpp>
#include <korvo/chain/transaction_object.hpp>
#include <korvo/chain/system_action_payloads.hpp>
#include <korvo/chain/transaction_metadata.hpp>

#include <jx/io/raw.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace controller_test {

inline jx::crypto::private_key key_of(name account) {
   if (account == name("korvo")) return tolvane_test::key("producer");
   return tolvane_test::key("account " + account.to_string());
}

/// A contract assembled from WebAssembly text at build time.
inline std::vector<char> contract_code(const std::string& file_name) {
#ifdef BRIVON_TEST_CONTRACTS_DIR
   const std::filesystem::path path = std::filesystem::path(BRIVON_TEST_CONTRACTS_DIR) / file_name;
#else
   const std::filesystem::path path = file_name;
#endif
   std::ifstream in(path, std::ios::binary);
   if (!in) throw std::runtime_error("test contract not found: " + path.string());
   return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// The CPU time that `trx_node::push` bills each transaction, above the chain's minimum.
inline constexpr uint32_t fixed_billed_cpu_us = 200;

struct trx_node : node {
   std::vector<transaction_trace_ptr> applied;

   std::map<builtin_protocol_feature_t, digest_type> digests;

   /// `adjust` may change the configuration before the start; the feature set knows the
   /// builtin features in `known` and what they depend on.
   explicit trx_node(const std::function<void(controller::config&)>& adjust = {},
                     const std::vector<builtin_protocol_feature_t>& known = {}) {
      cfg.contracts_console = true;
      if (adjust) adjust(cfg);
      protocol_feature_set pfs;
      for (auto c : known) digests[c] = recognize(pfs, c);
      ctl = std::make_unique<controller>(cfg, std::move(pfs), gs.compute_chain_id());
      ctl->add_indices();
      impl().block_applier = &application;
      ctl->startup(h.shutdown(), h.check(), gs);
      ctl->applied_transaction().connect(
          [this](std::tuple<const transaction_trace_ptr&, const packed_transaction_ptr&> t) {
             applied.push_back(std::get<0>(t));
          });
   }

   /// Opens the next block on top of the head, as a block this node produces (or `status`).
   /// `slots_ahead` slots after the head's time.
   building_block& open_block(controller::block_status status = controller::block_status::incomplete,
                              uint32_t slots_ahead = 1) {
      auto& i = impl();
      const auto& head = *std::get<block_state_legacy_ptr>(i.chain_head.internal());
      i.pending.emplace(maybe_session(i.db), head, block_timestamp_type(head.header.timestamp.slot + slots_ahead), 0,
                        std::vector<digest_type>{});
      i.pending->block_status = status;
      return building();
   }
   /// Keeps the pending block's state changes and drops the block, so that the next block
   /// opened by hand starts from them.
   void keep_state_and_drop_block() {
      impl().pending->db_session.push();
      impl().pending.reset();
   }
   building_block& building() { return std::get<building_block>(impl().pending->block_stage); }

   transaction make_transaction(std::vector<action> actions, uint32_t delay_sec = 0) const {
      transaction trx;
      trx.expiration = jx::time_point_sec(ctl->pending_block_time() + jx::seconds(60));
      trx.set_reference_block(ctl->head_block_id());
      trx.delay_sec = delay_sec;
      trx.actions = std::move(actions);
      return trx;
   }

   /// The transaction signed by the keys of every declared actor, with its keys recovered.
   transaction_metadata_ptr signed_metadata(transaction trx,
                                            transaction_metadata::trx_type type = transaction_metadata::trx_type::input) {
      std::set<name> actors;
      for (const auto& a : trx.actions)
         for (const auto& level : a.authorization) actors.insert(level.actor);
      const signed_transaction unsigned_trx(trx, {}, {});
      std::vector<jx::crypto::signature> signatures;
      for (const name& actor : actors) signatures.push_back(unsigned_trx.sign(key_of(actor), ctl->get_chain_id()));
      auto ptrx = std::make_shared<packed_transaction>(std::move(trx), std::move(signatures), std::vector<char>(),
                                                       packed_transaction::compression_type::none);
      // The recovery's time is billed with the transaction: it reads the node's clock too.
      return transaction_metadata::recover_keys(ptrx, ctl->get_chain_id(), jx::microseconds::maximum(), type,
                                                UINT32_MAX, clock.reader());
   }

   /// Billed a fixed CPU time, explicitly, as a validating node bills a block's transactions:
   /// no deadline runs but the block's, so the time a loaded machine takes from a test is
   /// never counted against it.
   transaction_trace_ptr push(const transaction_metadata_ptr& meta) {
      return ctl->push_transaction(meta, jx::time_point::maximum(), jx::microseconds::maximum(), fixed_billed_cpu_us,
                                   true, 0);
   }
   /// Billed the measured CPU time, with every limit's deadline: for the tests of billing.
   transaction_trace_ptr push_measured(const transaction_metadata_ptr& meta) {
      return ctl->push_transaction(meta, jx::time_point::maximum(), jx::microseconds::maximum(), 0, false, 0);
   }
   transaction_trace_ptr push(std::vector<action> actions,
                              transaction_metadata::trx_type type = transaction_metadata::trx_type::input) {
      return push(signed_metadata(make_transaction(std::move(actions)), type));
   }

   static action newaccount_action(name account) {
      const authority a(key_of(account).get_public_key());
      return action({{name("korvo"), name("active")}}, name("korvo"), name("newaccount"),
                    jx::raw::pack(newaccount{name("korvo"), account, a, a}));
   }
   static action setcode_action(name account, const std::vector<char>& code) {
      return action({{account, name("active")}}, name("korvo"), name("setcode"),
                    jx::raw::pack(setcode{account, 0, 0, code}));
   }

   /// An action of the echo contract; data longer than 256 bytes makes it fail.
   static action echo_action(name account, std::size_t text_size = 4) {
      std::vector<char> data(8 + text_size, 'x');
      std::fill(data.begin(), data.begin() + 8, 0);
      return action({{account, name("active")}}, account, name("hi"), data);
   }

   /// Creates the account through the system account's native action; fails the test if it fails.
   void create_account(name account) {
      auto trace = push({newaccount_action(account)});
      if (trace->except) throw std::runtime_error("newaccount failed: " + trace->except->to_detail_string());
   }

   /// An account running the echo contract.
   void create_echo_account(name account) {
      create_account(account);
      auto trace = push({setcode_action(account, contract_code("echo.wasm"))});
      if (trace->except) throw std::runtime_error("setcode failed: " + trace->except->to_detail_string());
   }
};

/// A node where alice runs the echo contract and has sent a delayed transaction (one second)
/// that is stored but not yet run; `fails` makes its action fail.
struct deferred_node : trx_node {
   transaction_id_type id;

   explicit deferred_node(bool fails = false, const std::function<void(controller::config&)>& adjust = {},
                          const std::vector<builtin_protocol_feature_t>& known = {})
       : trx_node(adjust, known) {
      open_block();
      create_echo_account(name("alice"));
      auto trace = push(signed_metadata(make_transaction({echo_action(name("alice"), fails ? 300 : 4)}, 1)));
      if (trace->except) throw std::runtime_error(trace->except->to_detail_string());
      id = trace->id;
      keep_state_and_drop_block();
   }

   const generated_transaction_object* row() const {
      return ctl->db().find<generated_transaction_object, by_trx_id>(id);
   }
   int64_t ram(name account) const { return ctl->get_resource_limits_manager().get_account_ram_usage(account); }
   /// Runs the stored transaction, billed as `push` bills unless a test gives the billing.
   transaction_trace_ptr retire(uint32_t billed = fixed_billed_cpu_us, bool explicit_billing = true) {
      return ctl->push_scheduled_transaction(id, billed, explicit_billing);
   }
};

/// A deferred row sent by `sender` (a contract) whose action fails, stored directly.
inline transaction_id_type seed_failing_row(trx_node& n, name sender) {
   transaction trx = n.make_transaction({trx_node::echo_action(name("alice"), 300)});
   const transaction_id_type id = trx.id();
   auto& db = n.ctl->mutable_db();
   uint32_t size = 0;
   db.create<generated_transaction_object>([&](generated_transaction_object& g) {
      g.trx_id = id;
      g.sender = sender;
      g.sender_id = 42;
      g.payer = name("alice");
      g.published = n.ctl->pending_block_time();
      g.delay_until = g.published;
      g.expiration = g.published + jx::seconds(600);
      size = g.set(trx);
   });
   n.ctl->get_mutable_resource_limits_manager().add_pending_ram_usage(name("alice"), 272 + size, false);
   return id;
}

}  // namespace controller_test
