#pragma once
// Test support: whole nodes of the chain, each a real controller on its own temporary
// directory, for tests and benchmarks that need blocks produced, committed, restarted,
// replayed and compared.
//
// Everything is deterministic: the genesis state has a fixed initial key and time, account
// and producer keys are derived from their names, finalizer keys from their descriptions, and
// each node's mock clock gives the timestamp of the block it starts next, and transactions are
// billed a fixed CPU time unless a node asks for measured billing. Two nodes built the same way
// and fed the same actions reach the same block ids and the same integrity hash.
//
//   chain_tester::node producer;
//   producer.start_genesis();
//   producer.seed_account(name("alice"));
//   producer.push_action(name("korvo"), chain_tester::test_actions::noop, {{name("alice"), name("active")}}, {});
//   auto block = producer.produce_block();
//
// System contracts are stood in for by native actions and by test-only native handlers
// registered through the controller's apply-handler hook (see `register_test_handlers`);
// small contracts come from WebAssembly text assembled at build time (`read_contract`).
// State that no block carries (seeded rows and accounts) is written straight into the state
// database: a node replaying its block log from genesis does not see it.

#include "../../src/controller/controller_impl.hpp"

#include <korvo/chain/apply_context.hpp>
#include <korvo/chain/controller.hpp>
#include <korvo/chain/genesis_state.hpp>
#include <korvo/chain/protocol_feature_set.hpp>
#include <korvo/chain/trace.hpp>
#include <korvo/chain/transaction.hpp>
#include <korvo/chain/transaction_metadata.hpp>

#include <jx/crypto/bls_private_key.hpp>
#include <jx/crypto/private_key.hpp>
#include <jx/filesystem.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace chain_tester {

using namespace korvo::chain;

// ---- deterministic identities ------------------------------------------------------------

/// The key of an account's owner and active permissions, and of a producer's signing
/// authority: derived from the name alone.
jx::crypto::private_key key_of(name account);
jx::crypto::public_key public_key_of(name account);

/// A finalizer's BLS key, derived from its description.
jx::crypto::blslib::bls_private_key finalizer_key_of(const std::string& description);

/// The time of the genesis block of every tester chain.
jx::time_point genesis_time();
/// Default configuration, initial key of "korvo", initial time `genesis_time()`.
genesis_state make_genesis();

/// Every builtin protocol feature, each with its default description, dependencies first.
protocol_feature_set make_protocol_features();
/// The digests of `features` in a set made by make_protocol_features, dependencies first
/// (each dependency not listed is added before the feature that needs it).
std::vector<digest_type> feature_digests(const std::vector<builtin_protocol_feature_t>& features);
/// Every builtin feature except the new finality mode.
std::vector<builtin_protocol_feature_t> all_features_but_tolvane();
/// Every builtin feature.
std::vector<builtin_protocol_feature_t> all_features();

/// A contract assembled from WebAssembly text at build time (by file name, "token.wasm").
std::vector<char> read_contract(const std::string& file_name);

// ---- the mock clock ------------------------------------------------------------------------

/// The time of the block a node starts next. Producing a block moves it one slot ahead;
/// tests move it further to leave slots empty.
class mock_clock {
 public:
   explicit mock_clock(block_timestamp_type start) : next(start) {}
   block_timestamp_type now() const { return next; }
   jx::time_point time() const { return next.to_time_point(); }
   void advance(uint32_t slots = 1) { next = block_timestamp_type(next.slot + slots); }
   /// Never backwards: a block's time must exceed its parent's.
   void set(block_timestamp_type t);

 private:
   block_timestamp_type next;
};

// ---- a node -------------------------------------------------------------------------------

struct node_options {
   /// The base runtime: the interpreter, the JIT, or the forced optimizing compiler.
   wasm_interface::vm_type vm = wasm_interface::vm_type::zul_vm;
   /// Keeps contracts' console output in the action traces.
   bool contracts_console = false;
   /// Tier-up to the optimizing compiler (never with the forced optimizing compiler).
   wasm_interface::vm_oc_enable tier_up = wasm_interface::vm_oc_enable::tier_up_off;
   /// Accounts whose suffix makes them whitelisted for the optimizing compiler (tier-up mode
   /// 0 tiers up the contracts of these accounts).
   std::vector<name> oc_whitelist_suffixes;
   uint64_t state_size = 64ull << 20;
   /// The features the first produced block activates.
   std::vector<builtin_protocol_feature_t> features = all_features_but_tolvane();
   /// Registers the test-only native handlers at every start.
   bool test_handlers = true;
   /// Counts the contract runs of each receiver (`runs_of`): a lock and a map update per
   /// action, which benchmarks leave out.
   bool count_runs = false;
   /// The controller acts as a producer node's (its `is_producer_node`).
   bool producer_node = false;
   /// CPU time billed to each pushed transaction, explicitly, so that two producers fed the
   /// same transactions make the same blocks; 0 bills the measured time (as a real producer).
   /// Tier-up of selected contracts selects the contracts of accounts whose suffix is
   /// whitelisted, of the system account's own accounts, of every read-only transaction, and,
   /// on a node that is no producer node, of every explicitly billed transaction.
   uint32_t billed_cpu_us = 200;
   /// The chain's CPU bound of a block in microseconds, its bound of one transaction just
   /// under it; 0 keeps the genesis default (200 ms, 150 ms). A test that bills by measurement
   /// sets it far above anything it runs, so that a machine that pauses the test inside a
   /// transaction bills a longer time but never fails it.
   uint32_t max_block_cpu_us = 0;
   /// Local votes are made and aggregated on the calling thread, so a block's votes are in
   /// before the next block starts.
   bool synchronous_votes = true;
   /// Local finalizers vote on blocks of the mock clock's past times too (a node votes only on
   /// fresh blocks otherwise).
   bool vote_on_old_blocks = true;
};

/// Names of the test-only native actions of the system account.
namespace test_actions {
inline constexpr name noop{string_to_uint64_t("testnoop")};  ///< does nothing; any authorization
/// Stores (scope, primary key, value) in the table "rows" of the receiver, which pays.
inline constexpr name put_row{string_to_uint64_t("testputrow")};
inline constexpr name set_producers{string_to_uint64_t("testsetprod")};  ///< proposes the listed producers
inline constexpr name set_finalizers{string_to_uint64_t("testsetfin")};  ///< proposes a finalizer policy
inline constexpr name fail{string_to_uint64_t("testfail")};  ///< always fails, with the text of its data
/// Pre-activates the protocol features whose digests (a packed vector) it carries, as the
/// system contract's activation action does: a node running the block again does the same.
inline constexpr name preactivate{string_to_uint64_t("testpreact")};
inline constexpr name rows_table{string_to_uint64_t("rows")};
}  // namespace test_actions

/// How often the contracts of one receiver ran on a node: on any engine, on compiled code of
/// the optimizing tier, and how often tier-up asked that tier for the receiver's code (the
/// tier requests a compile of code it does not hold). Counted since the node was made, across
/// restarts.
struct contract_runs {
   uint64_t all = 0;
   uint64_t compiled = 0;
   uint64_t tier_lookups = 0;
   bool operator==(const contract_runs&) const = default;
};

/// How a wait for compiled code ended: with the code, or with why not (naming the code and
/// the receivers that asked for it).
struct compiled_code_wait {
   bool compiled = false;
   std::string why_not;
   explicit operator bool() const { return compiled; }
};

class run_record;

/// The payload of `test_actions::put_row`.
struct put_row_data {
   name scope;
   uint64_t primary_key = 0;
   std::vector<char> value;
};

/// The payload of `test_actions::set_finalizers`: descriptions (each finalizer's key is
/// finalizer_key_of(description)), weights 1, threshold two thirds plus one.
struct set_finalizers_data {
   std::vector<std::string> descriptions;
};

class node {
 public:
   explicit node(node_options opts = {});
   /// A node on `dir` (kept after the node goes); for nodes that share a copied directory.
   node(const std::filesystem::path& dir, node_options opts);
   ~node();
   node(const node&) = delete;
   node& operator=(const node&) = delete;

   // ---- lifecycle ----
   /// A new chain from make_genesis(); the clock starts one slot after the genesis block.
   void start_genesis();
   /// Starts again from the state the node left.
   void restart();
   /// Stops, removes the state database and the fork database, and starts again: the whole
   /// block log is replayed from genesis. `check_shutdown`, when given, is the host's stop
   /// request that the replay polls; a replay it stops goes on at the next start.
   void replay(std::function<bool()> check_shutdown = {});
   /// Stops, removes the state database, the fork database and the block log, and starts
   /// from the snapshot file.
   void start_from_snapshot(const std::filesystem::path& snapshot_file);
   /// Stops the controller (writes its chain head and fork database files).
   void stop();
   bool running() const { return ctl != nullptr; }

   controller& control();
   controller_impl& impl();
   controller::config& config() { return cfg; }
   const std::filesystem::path& dir() const { return root; }
   mock_clock& clock() { return clk; }
   const genesis_state& genesis() const { return gs; }

   // ---- state ----
   /// SHA-256 over every row a snapshot holds, in snapshot order.
   digest_type integrity_hash();
   /// Writes a binary snapshot of the current state to `file` (no pending block allowed).
   void write_snapshot(const std::filesystem::path& file);

   /// An account with owner and active permissions held by key_of(account), written straight
   /// into the state (as genesis writes its native accounts), RAM unlimited.
   void seed_account(name account, bool privileged = false);
   /// A contract row written straight into the state: table `table` of `code` in `scope`,
   /// paid by `payer`; replaces the value of an existing row.
   void seed_row(name code, name scope, name table, uint64_t primary_key, name payer, std::span<const char> value);
   /// The value of a contract row, or nothing.
   std::optional<std::vector<char>> find_row(name code, name scope, name table, uint64_t primary_key) const;
   /// Gives the account this contract, straight into the state.
   void seed_code(name account, const std::vector<char>& code);

   // ---- which engine ran a contract ----
   /// The contract runs of `receiver` so far; only on a node made with `count_runs`.
   contract_runs runs_of(name receiver) const;
   /// With tier-up: takes in the optimizing tier's finished compiles until it holds compiled
   /// code of `code_hash` (which the next action of that code runs on), for at most `bound`.
   /// Fails when it does not by then, as soon as a compile of the code has ended without
   /// compiled code, and at once when no action ever asked the tier for this code (waiting
   /// never requests a compile itself). The bound only ends a test whose compile never ends:
   /// a machine loaded to a hundredth of a core still compiles a contract in that time.
   compiled_code_wait wait_for_compiled_code(const jx::sha256& code_hash,
                                             std::chrono::milliseconds bound = std::chrono::minutes(10));

   /// Registers a native handler for `action` of `contract` run on `receiver`, now and at
   /// every later start.
   void set_native_handler(name receiver, name contract, name action, std::function<void(apply_context&)> handler);

   // ---- producing blocks ----
   /// Starts a block at the clock's time unless one is pending. On a new chain the first block
   /// activates pre-activation and pre-activates the other configured features; each later
   /// block activates what was pre-activated before it.
   void start_block();
   /// Produces the (at most two) blocks that activate every configured feature.
   void activate_features();
   bool features_active();
   /// The transaction, signed by the keys of every declared actor, pushed into the pending
   /// block (started if needed). Throws the transaction's failure; the trace is returned on
   /// success.
   transaction_trace_ptr push_transaction(transaction trx);
   /// The transaction signed by the keys of every declared actor, its keys recovered: what
   /// a producer holds of a transaction it received.
   transaction_metadata_ptr sign(transaction trx,
                                 transaction_metadata::trx_type type = transaction_metadata::trx_type::input) const;
   /// Pushes a signed transaction into the pending block (started if needed).
   transaction_trace_ptr push_transaction(const transaction_metadata_ptr& trx);
   /// A read-only transaction of these actions (which carry no authorizations), run in the
   /// pending block (started if needed); it leaves no trace in the block or the state.
   transaction_trace_ptr push_read_only(std::vector<action> actions);
   transaction_trace_ptr push_action(name account, name action_name, std::vector<permission_level> authorization,
                                     std::vector<char> data);
   /// A transaction of these actions, expiring an hour after the clock and referring to the
   /// chain head.
   transaction make_transaction(std::vector<action> actions) const;
   /// Assembles, signs (with the key of the producer scheduled for the slot) and commits the
   /// pending block (starting an empty one if needed); the clock moves one slot ahead.
   signed_block_ptr produce_block();
   /// Leaves `skip` slots empty, then produces a block.
   signed_block_ptr produce_block_after(uint32_t skip);
   std::vector<signed_block_ptr> produce_blocks(uint32_t count);
   /// Drops the pending block, if any; returns its transactions.
   std::deque<transaction_metadata_ptr> abort_block();

   /// Proposes the producers `names` through the test-only native action (in the pending
   /// block); keys derived from the names.
   transaction_trace_ptr set_producers(const std::vector<name>& names);
   /// Proposes a finalizer policy through the test-only native action, and gives this node
   /// the keys of the finalizers it lists in `local` (the node votes with them).
   transaction_trace_ptr set_finalizers(const std::vector<std::string>& descriptions);
   /// The node's own finalizers (their keys by description).
   void set_local_finalizers(const std::vector<std::string>& descriptions);

   // ---- validating what another node produced ----
   /// Hands a received block to the controller as the network layer does: accepted into the
   /// fork database of its kind, then the blocks ahead of the chain head applied (again
   /// while a pass stops on its time budget). Throws when the block cannot be linked to a
   /// known block, and the error of a block that is refused or fails.
   controller::apply_blocks_result_t push_block(const signed_block_ptr& b);
   /// Pushes every block of `from`'s chain above this node's head, in order.
   void sync_from(node& from);

   /// Every block of the block log, in order.
   std::vector<signed_block_ptr> blocks_from(uint32_t first_num) const;

 private:
   void make_controller();
   /// Builds the controller with its contract runs recorded in `runs`.
   std::unique_ptr<controller> observed_controller();
   void after_start();
   void remove_state();
   /// Pushes a signed transaction into the pending block, billed `billed_cpu_us` explicitly
   /// (0: the measured time).
   transaction_trace_ptr push_billed(const transaction_metadata_ptr& trx, uint32_t billed_cpu_us);

   std::optional<jx::temp_directory> owned_dir;
   std::filesystem::path root;
   node_options opts;
   controller::config cfg;
   genesis_state gs;
   mock_clock clk;
   std::shared_ptr<run_record> runs;
   std::unique_ptr<controller> ctl;
   std::vector<std::tuple<name, name, name, std::function<void(apply_context&)>>> handlers;
   std::map<std::string, std::string> local_finalizer_keys;
};

/// Registers the test-only native actions on `impl` (receiver and contract "korvo").
void register_test_handlers(controller_impl& impl);

}  // namespace chain_tester

JX_REFLECT(chain_tester::put_row_data, (scope)(primary_key)(value))
JX_REFLECT(chain_tester::set_finalizers_data, (descriptions))
