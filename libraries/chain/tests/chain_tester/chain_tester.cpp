/*
 * Builds, starts and stops a real chain controller on its own directory, and gives it fixed keys,
 * genesis and protocol features. The start paths share one course: a fresh controller is made and
 * configured, started from genesis, disk or a snapshot, then given its finalizer keys and a clock
 * past its head. Options, handlers, keys and the clock belong to the node and outlive each
 * controller, so a restart sets them up again. The seeding methods write straight to the state
 * database and need a running node, as do the lookups.
 */
#include "chain_tester.hpp"
#include "support/held_clock.hpp"

#include <korvo/chain/account_object.hpp>
#include <korvo/chain/code_object.hpp>
#include <korvo/chain/contract_table_objects.hpp>
#include <korvo/chain/controller/genesis_initialization.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/resource_limits.hpp>
#include <korvo/chain/snapshot/binary_snapshot.hpp>
#include <korvo/chain/transaction_context.hpp>

#include <jx/crypto/bls_common.hpp>
#include <jx/io/raw.hpp>

#include <bls12-381/bls12-381.hpp>

#include <openssl/crypto.h>

#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>

namespace chain_tester {

namespace fs = std::filesystem;

// ---- deterministic identities ------------------------------------------------------------

jx::crypto::private_key key_of(name account) {
   // The fixed text before the name differs from the one in finalizer_key_of, so an account and a
   // finalizer of the same name hash different seeds.
   return jx::crypto::private_key::regenerate(jx::sha256::hash("chain tester key " + account.to_string()));
}

jx::crypto::public_key public_key_of(name account) { return key_of(account).get_public_key(); }

// The hash of the description is the 32-byte seed of a BLS secret scalar. The scalar is written
// out as prefixed base64url text because the key object is built from that form.
jx::crypto::blslib::bls_private_key finalizer_key_of(const std::string& description) {
   const auto seed = jx::sha256::hash("chain tester finalizer " + description);
   std::array<uint64_t, 4> scalar =
       bls12_381::secret_key(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(seed.data()), 32));
   std::string text(jx::crypto::blslib::config::bls_private_key_prefix);
   text += jx::crypto::blslib::serialize_base64url(scalar);
   // OPENSSL_cleanse is not optimized away as a plain memset of a dying buffer may be. The scalar
   // goes once it is serialized, the text only after the key has been built from it.
   OPENSSL_cleanse(scalar.data(), sizeof(scalar));
   jx::crypto::blslib::bls_private_key key(text);
   OPENSSL_cleanse(text.data(), text.size());
   return key;
}

jx::time_point genesis_time() { return jx::time_point::from_iso_string("2020-01-01T00:00:00"); }

genesis_state make_genesis() {
   genesis_state gs;
   gs.initial_timestamp = genesis_time();
   gs.initial_key = public_key_of(name("korvo"));
   return gs;
}

namespace {

// The genesis of a node with these options: make_genesis() with the CPU bounds changed when a
// block bound is given.
genesis_state genesis_for(const node_options& o) {
   genesis_state gs = make_genesis();
   if (o.max_block_cpu_us != 0) {
      auto& c = gs.initial_configuration;
      c.max_block_cpu_usage = o.max_block_cpu_us;
      // Leaves room in a block for the smallest transaction and one microsecond more: with a bound
      // of 1000000 and a minimum of 100, one transaction may use 999899. The block bound must be
      // larger than the minimum plus one, or the subtraction has no room.
      c.max_transaction_cpu_usage = o.max_block_cpu_us - c.min_transaction_cpu_usage - 1;
   }
   return gs;
}

}  // namespace

namespace {

/// Adds `f` (after its dependencies) to `set` unless present; returns its digest.
digest_type add_builtin(protocol_feature_set& set, builtin_protocol_feature_t f) {
   // Ends the recursion for a feature already added, so one that several others depend on is added
   // once.
   if (auto d = set.get_builtin_digest(f)) return *d;
   // The description needs the digests of the feature's dependencies. The callback adds each one
   // to the same set and returns its digest, so dependencies are in the set before add_feature
   // sees the feature itself.
   auto description = protocol_feature_set::make_default_builtin_protocol_feature(
       f, [&set](builtin_protocol_feature_t dep) { return add_builtin(set, dep); });
   return set.add_feature(description).feature_digest;
}

}  // namespace

protocol_feature_set make_protocol_features() {
   protocol_feature_set set;
   for (const auto& entry : builtin_protocol_feature_codenames) add_builtin(set, entry.first);
   return set;
}

std::vector<digest_type> feature_digests(const std::vector<builtin_protocol_feature_t>& features) {
   // A fresh set gives the same digests as make_protocol_features (a digest depends only on
   // the description); dependencies are listed before the features that need them.
   const protocol_feature_set set = make_protocol_features();
   std::vector<digest_type> out;
   std::set<digest_type> listed;
   // Depth first, a feature after its dependencies. If C needs B and B needs A, asking for C and
   // then A lists A, B, C, and the later A is skipped. It is a std::function because the lambda
   // calls itself by name.
   std::function<void(const digest_type&)> list = [&](const digest_type& d) {
      if (listed.contains(d)) return;
      for (const auto& dep : set.get_protocol_feature(d).dependencies) list(dep);
      listed.insert(d);
      out.push_back(d);
   };
   for (auto f : features) list(*set.get_builtin_digest(f));
   return out;
}

// The order is that of the codename table, which need not put dependencies first; feature_digests
// takes care of that when the list is used.
std::vector<builtin_protocol_feature_t> all_features_but_tolvane() {
   std::vector<builtin_protocol_feature_t> out;
   for (const auto& entry : builtin_protocol_feature_codenames)
      if (entry.first != builtin_protocol_feature_t::tolvane) out.push_back(entry.first);
   return out;
}

std::vector<builtin_protocol_feature_t> all_features() {
   std::vector<builtin_protocol_feature_t> out;
   for (const auto& entry : builtin_protocol_feature_codenames) out.push_back(entry.first);
   return out;
}

// Without the build-time directory the name is taken relative to the working directory. With it,
// an absolute name still wins, as the path operator / drops the left side then. A file that cannot
// be opened throws, so it is never mistaken for an empty contract.
std::vector<char> read_contract(const std::string& file_name) {
#ifdef BRIVON_TEST_CONTRACTS_DIR
   const fs::path path = fs::path(BRIVON_TEST_CONTRACTS_DIR) / file_name;
#else
   const fs::path path = file_name;
#endif
   std::ifstream in(path, std::ios::binary);
   if (!in) throw std::runtime_error("test contract not found: " + path.string());
   return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void mock_clock::set(block_timestamp_type t) {
   // The same slot again is accepted and changes nothing; only an earlier one throws.
   if (t.slot < next.slot) throw std::logic_error("the mock clock never goes backwards");
   next = t;
}

// ---- the test-only native actions --------------------------------------------------------

void register_test_handlers(controller_impl& impl) {
   const name korvo("korvo");
   // Checks no authorization and touches no state, so it suits a test that just needs a
   // transaction in a block.
   impl.set_apply_handler(korvo, korvo, test_actions::noop, [](apply_context&) {});
   // The action data is taken as raw text, not as a packed string, so it carries no length prefix.
   impl.set_apply_handler(korvo, korvo, test_actions::fail, [](apply_context& context) {
      const std::string text(context.act->data.begin(), context.act->data.end());
      JX_THROW_EXCEPTION(korvo_assert_message_exception, "assertion failure with message: ${s}", ("s", text));
   });
   impl.set_apply_handler(korvo, korvo, test_actions::preactivate, [](apply_context& context) {
      for (const auto& d : jx::raw::unpack<std::vector<digest_type>>(context.act->data))
         context.control.preactivate_feature(d, context.trx_context.is_transient());
   });
   // Rows are looked up and stored under the receiver, which also pays. Any negative iterator
   // means not found; a second put with the same scope and key updates the row rather than
   // failing.
   impl.set_apply_handler(korvo, korvo, test_actions::put_row, [](apply_context& context) {
      const auto row = jx::raw::unpack<put_row_data>(context.act->data);
      const int32_t itr =
          context.db_find_i64(context.receiver, row.scope, test_actions::rows_table, row.primary_key);
      if (itr < 0)
         context.db_store_i64(row.scope, test_actions::rows_table, context.receiver, row.primary_key,
                              row.value.data(), row.value.size());
      else
         context.db_update_i64(itr, context.receiver, row.value.data(), row.value.size());
   });
   impl.set_apply_handler(korvo, korvo, test_actions::set_producers, [](apply_context& context) {
      const auto names = jx::raw::unpack<std::vector<name>>(context.act->data);
      std::vector<producer_authority> producers;
      // Each producer gets one key of weight 1 with threshold 1. It is the public half of
      // key_of(name), the key produce_block signs with, so proposed producers can sign their
      // blocks.
      for (name n : names)
         producers.push_back(producer_authority{n, block_signing_authority_v0{1, {{public_key_of(n), 1}}}});
      context.control.set_proposed_producers(context.trx_context, std::move(producers));
   });
   impl.set_apply_handler(korvo, korvo, test_actions::set_finalizers, [](apply_context& context) {
      const auto data = jx::raw::unpack<set_finalizers_data>(context.act->data);
      finalizer_policy policy;
      for (const auto& d : data.descriptions)
         policy.finalizers.push_back(finalizer_authority{d, 1, finalizer_key_of(d).get_public_key()});
      // More than two thirds of the weight, in integers: 4 finalizers give 8 / 3 + 1 = 3, and 3
      // give 2 + 1 = 3, that is all of them. Multiplying first matters, since 2 / 3 alone would be
      // 0.
      policy.threshold = policy.finalizers.size() * 2 / 3 + 1;
      context.trx_context.set_proposed_finalizers(std::move(policy));
   });
}

// ---- a node -------------------------------------------------------------------------------

namespace {

// State, blocks and finalizers have separate directories so that remove_state can drop the state
// and keep the block log. The finalizers directory is removed by neither a replay nor a start from
// a snapshot.
controller::config config_in(const fs::path& dir, const node_options& opts) {
   controller::config cfg;
   cfg.state_dir = dir / "state";
   cfg.blocks_dir = dir / "blocks";
   cfg.finalizers_dir = dir / "finalizers";
   cfg.state_size = opts.state_size;
   cfg.state_guard_size = 1024 * 1024;
   cfg.wasm_runtime = opts.vm;
   cfg.zulvmoc_tierup = opts.tier_up;
   cfg.contracts_console = opts.contracts_console;
   for (name suffix : opts.oc_whitelist_suffixes) cfg.zulvmoc_whitelist_suffixes.insert(suffix);
   // A small code cache file per node; compile processes without an address-space limit,
   // which the sanitizers' shadow memory would exceed.
   cfg.zulvmoc_config.cache_size = 64ull << 20;
   cfg.zulvmoc_config.compile_limits.address_space_limit.reset();
   cfg.chain_thread_pool_size = 2;
   // Without a vote pool the vote processor stays stopped and no vote is ever aggregated.
   cfg.vote_thread_pool_size = 1;
   // The budgets of apply passes and the vote rule's age read a clock held at this instant:
   // no pause of the machine decides how far a pass goes or which block is voted on.
   cfg.clock = brivon_test::held_clock().reader();
   return cfg;
}

}  // namespace

// cfg and gs are built from root and opts, so the members must stay declared in this order; the
// argument is moved from and not read again. No controller exists until one of the start methods
// runs.
node::node(node_options o)
    : owned_dir(std::in_place), root(owned_dir->path()), opts(std::move(o)), cfg(config_in(root, opts)),
      gs(genesis_for(opts)), clk(block_timestamp_type(gs.initial_timestamp).next()) {}

// owned_dir stays empty here, which is why the directory is left in place when the node is
// destroyed.
node::node(const fs::path& dir, node_options o)
    : root(dir), opts(std::move(o)), cfg(config_in(root, opts)), gs(genesis_for(opts)),
      clk(block_timestamp_type(gs.initial_timestamp).next()) {}

// The controller goes first, while its directory still exists; then the private key texts are
// wiped in place before the map frees them.
node::~node() {
   stop();
   for (auto& [pub, priv] : local_finalizer_keys) OPENSSL_cleanse(priv.data(), priv.size());
}

void node::make_controller() {
   // The old controller must be gone before the new one is built on the same directories. The
   // assignment below alone would build the new one first and destroy the old one afterwards.
   stop();
   ctl = observed_controller();
   ctl->add_indices();
   // These settings and the handlers are in place before the caller runs startup, because startup
   // may already replay blocks whose actions need them.
   if (opts.synchronous_votes) {
      ctl->set_async_voting(async_t::no);
      ctl->set_async_aggregation(async_t::no);
   }
   ctl->testing_allow_voting(opts.vote_on_old_blocks);
   ctl->set_producer_node(opts.producer_node);
   if (opts.test_handlers) register_test_handlers(ctl->impl());
   for (const auto& [receiver, contract, action, handler] : handlers)
      ctl->impl().set_apply_handler(receiver, contract, action, handler);
}

// Runs after each startup, as a new controller has no finalizer keys and its head may be anywhere.
void node::after_start() {
   if (!local_finalizer_keys.empty()) ctl->set_node_finalizer_keys(local_finalizer_keys);
   const auto after_head = ctl->head_block_timestamp().next();
   // Moves the clock only if it is behind: with the head at slot 100, a clock at 2 goes to 101,
   // while one at 150 stays and keeps the gap the test made.
   if (clk.now().slot < after_head.slot) clk.set(after_head);
}

void node::start_genesis() {
   make_controller();
   ctl->startup([] {}, [] { return false; }, gs);
   after_start();
}

// No genesis is passed: the chain goes on from the state and blocks on disk.
void node::restart() {
   make_controller();
   ctl->startup([] {}, [] { return false; });
   after_start();
}

void node::remove_state() {
   // Stopping comes first, since a controller writes its files as it goes and would put them back
   // into the removed directories.
   stop();
   fs::remove_all(cfg.state_dir);
   fs::remove_all(cfg.blocks_dir / "reversible");
}

void node::replay(std::function<bool()> check_shutdown) {
   remove_state();
   make_controller();
   // Calling an empty std::function throws, so a missing check is replaced by one that never asks
   // to stop.
   if (!check_shutdown) check_shutdown = [] { return false; };
   ctl->startup([] {}, std::move(check_shutdown), gs);
   after_start();
}

// The snapshot file must not lie in the node's state or blocks directory, because both are deleted
// before it is opened.
void node::start_from_snapshot(const fs::path& snapshot_file) {
   remove_state();
   fs::remove_all(cfg.blocks_dir);
   make_controller();
   std::ifstream in(snapshot_file, std::ios::binary);
   if (!in) throw std::runtime_error("cannot open snapshot " + snapshot_file.string());
   auto reader = std::make_shared<istream_snapshot_reader>(in);
   ctl->startup([] {}, [] { return false; }, reader);
   after_start();
}

// Does nothing when no controller is there, so the start paths and the destructor can call it
// freely.
void node::stop() { ctl.reset(); }

controller& node::control() {
   if (!ctl) throw std::logic_error("the node is not running");
   return *ctl;
}

controller_impl& node::impl() { return control().impl(); }

// ---- state ----

digest_type node::integrity_hash() {
   return control().calculate_integrity_hash();
}

void node::write_snapshot(const fs::path& file) {
   // Taken before the file is opened, so a node that is not running throws without truncating an
   // existing file.
   auto& c = control();
   std::ofstream out(file, std::ios::binary | std::ios::trunc);
   if (!out) throw std::runtime_error("cannot create snapshot " + file.string());
   auto writer = std::make_shared<ostream_snapshot_writer>(out);
   c.write_snapshot(writer);
   writer->finalize();
   out.close();
   // Closing flushes what is still buffered, so a write error such as a full disk may show only
   // here.
   if (!out) throw std::runtime_error("cannot write snapshot " + file.string());
}

void node::seed_account(name account, bool privileged) {
   auto& c = impl();
   const genesis_context ctx{c.db, c.auth_manager, c.limits_manager, c.chain_id, nullptr};
   const authority key_authority(public_key_of(account));
   create_native_account(ctx, ctl->head_block_time(), account, key_authority, key_authority, privileged);
   // -1 means unlimited. The update is processed right away because no block does it for a seeded
   // account.
   c.limits_manager.set_account_limits(account, -1, -1, -1, false);
   c.limits_manager.process_account_limit_updates();
}

void node::seed_row(name code, name scope, name table, uint64_t primary_key, name payer,
                    std::span<const char> value) {
   auto& db = impl().db;
   const auto* t = db.find<table_id_object, by_code_scope_table>(std::make_tuple(code, scope, table));
   if (t == nullptr) {
      t = &db.create<table_id_object>([&](table_id_object& o) {
         o.code = code;
         o.scope = scope;
         o.table = table;
         o.payer = payer;
      });
   }
   const auto* row = db.find<key_value_object, by_scope_primary>(std::make_tuple(t->id, primary_key));
   // An existing row is changed in place and the method returns before the table's count is
   // touched.
   if (row != nullptr) {
      db.modify(*row, [&](key_value_object& o) {
         o.payer = payer;
         o.value = shared_blob(value.data(), value.size());
      });
      return;
   }
   db.create<key_value_object>([&](key_value_object& o) {
      o.t_id = t->id;
      o.primary_key = primary_key;
      o.payer = payer;
      o.value = shared_blob(value.data(), value.size());
   });
   // The count follows the number of rows in the table: two different keys make it 2, and writing
   // the first again leaves it at 2.
   db.modify(*t, [](table_id_object& o) { ++o.count; });
}

// A missing table and a missing row both give nothing, while a row with an empty value gives an
// empty vector. The bytes are copied, so later changes to the state do not affect the result.
std::optional<std::vector<char>> node::find_row(name code, name scope, name table, uint64_t primary_key) const {
   const auto& db = ctl->db();
   const auto* t = db.find<table_id_object, by_code_scope_table>(std::make_tuple(code, scope, table));
   if (t == nullptr) return std::nullopt;
   const auto* row = db.find<key_value_object, by_scope_primary>(std::make_tuple(t->id, primary_key));
   if (row == nullptr) return std::nullopt;
   return std::vector<char>(row->value.data(), row->value.data() + row->value.size());
}

void node::seed_code(name account, const std::vector<char>& code) {
   auto& db = impl().db;
   const jx::sha256 hash = jx::sha256::hash(code.data(), code.size());
   // Code is stored once per hash: two accounts seeded with the same bytes share one row with a
   // reference count of 2.
   const auto* row = db.find<code_object, by_code_hash>(std::make_tuple(hash, uint8_t(0), uint8_t(0)));
   if (row == nullptr) {
      db.create<code_object>([&](code_object& c) {
         c.code_hash = hash;
         c.code.assign(code.data(), code.size());
         c.code_ref_count = 1;
         c.first_block_used = ctl->head_block_num() + 1;
      });
   } else {
      db.modify(*row, [](code_object& c) { ++c.code_ref_count; });
   }
   // The account must exist already, for instance from seed_account. The hash and the zero type
   // and version match the key of the code row above, which is how the account's code is found.
   const auto& meta = db.get<account_metadata_object, by_name>(account);
   db.modify(meta, [&](account_metadata_object& m) {
      ++m.code_sequence;
      m.code_hash = hash;
      m.vm_type = 0;
      m.vm_version = 0;
      m.last_code_update = ctl->head_block_time();
   });
}

void node::set_native_handler(name receiver, name contract, name action, std::function<void(apply_context&)> handler) {
   // The list gets its own copy before the handler is moved into the running controller;
   // make_controller replays the list at later starts.
   handlers.emplace_back(receiver, contract, action, handler);
   if (ctl) ctl->impl().set_apply_handler(receiver, contract, action, std::move(handler));
}

// Replaces the earlier finalizers rather than adding to them. The old key texts are wiped before
// clear() frees them, and a description given twice counts once, as the map is keyed by public
// key.
void node::set_local_finalizers(const std::vector<std::string>& descriptions) {
   for (auto& [pub, priv] : local_finalizer_keys) OPENSSL_cleanse(priv.data(), priv.size());
   local_finalizer_keys.clear();
   for (const auto& d : descriptions) {
      const auto key = finalizer_key_of(d);
      local_finalizer_keys.emplace(key.get_public_key().to_string(), key.to_string());
   }
   // An empty list is passed on too, which takes the keys away from a running controller.
   if (ctl) ctl->set_node_finalizer_keys(local_finalizer_keys);
}

std::vector<signed_block_ptr> node::blocks_from(uint32_t first_num) const {
   std::vector<signed_block_ptr> out;
   for (uint32_t n = first_num; n <= ctl->head_block_num(); ++n) {
      auto b = ctl->fetch_block_by_number(n);
      // Stops at the first block the node does not have, so the result has no gaps. It is empty
      // when first_num is above the head or not held, as may happen after a start from a snapshot.
      if (!b) break;
      out.push_back(std::move(b));
   }
   return out;
}

}  // namespace chain_tester
