// Every engine runs the same chain: the interpreter, the JIT, the forced optimizing compiler and
// the JIT with tier-up (both modes) give the same blocks, receipts, action traces, console
// output and state for token, table, deferred and failing transactions, and the same results
// of a compute-heavy contract (checked against the same work done here); the tier-up rows run
// those transactions on compiled code. With tier-up a contract is compiled in the background
// and then runs compiled; tier-up of selected contracts leaves the contracts it does not
// select on the JIT; a wait for compiled code ends as soon as the compile has failed; a
// contract replaced by setcode runs its new code in the next block.

#include "chain_tester/chain_tester.hpp"
#include "support/contract_words.hpp"
#include "support/table_script.hpp"

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/system_action_payloads.hpp>
#include <korvo/chain/transaction_object.hpp>

#include <jx/io/raw.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace chain_tester {
void PrintTo(const contract_runs& r, std::ostream* out) {
   *out << "{all " << r.all << ", compiled " << r.compiled << ", tier lookups " << r.tier_lookups << "}";
}
}  // namespace chain_tester

using namespace chain_tester;

namespace {

using vm = wasm_interface::vm_type;
using tier = wasm_interface::vm_oc_enable;
using chain_test::contract_words;

const name korvo("korvo");
const name active("active");
const name alice("alice");
const name bob("bob");
const name token("token");
const name tables("tables");
const name echo("echo");
const name sender("sender");
const name compute("compute");

struct engine {
   const char* name;
   vm base;
   tier tier_up;
};

const engine engines[] = {
    {"interpreter", vm::zul_vm, tier::tier_up_off},
    {"jit", vm::zul_vm_jit, tier::tier_up_off},
    {"optimizing compiler, forced", vm::zul_vm_oc, tier::tier_up_off},
    {"jit, tier-up of selected contracts", vm::zul_vm_jit, tier::tier_up_selected},
    {"jit, tier-up of every contract", vm::zul_vm_jit, tier::tier_up_all},
};

/// Whether the engine runs contracts on compiled code once it holds it: the forced optimizing
/// compiler at once, tier-up after the compile.
bool runs_compiled(const engine& e) { return e.base == vm::zul_vm_oc || e.tier_up != tier::tier_up_off; }

/// The engine's node, counting contract runs, with deferred transactions still enabled.
node_options options_for(const engine& e) {
   node_options o;
   o.vm = e.base;
   o.tier_up = e.tier_up;
   o.contracts_console = true;
   o.count_runs = true;
   std::erase_if(o.features, [](builtin_protocol_feature_t f) {
      return f == builtin_protocol_feature_t::disable_deferred_trxs_stage_1 ||
             f == builtin_protocol_feature_t::disable_deferred_trxs_stage_2;
   });
   return o;
}

std::string digest_of(const std::vector<char>& bytes) { return jx::sha256::hash(bytes.data(), bytes.size()).str(); }

/// Everything of a trace that the chain computes, the timing fields left out.
std::string describe(const transaction_trace& t) {
   std::ostringstream out;
   out << "net " << t.net_usage << " scheduled " << t.scheduled;
   if (t.receipt) out << " receipt " << digest_of(jx::raw::pack(*t.receipt));
   if (t.account_ram_delta) out << " ram " << digest_of(jx::raw::pack(*t.account_ram_delta));
   if (t.except) out << " except " << t.except->name() << ": " << t.except->top_message();
   if (t.error_code) out << " code " << *t.error_code;
   for (const auto& a : t.action_traces) {
      out << "\n  #" << a.action_ordinal.value << " from " << a.creator_action_ordinal.value << " "
          << a.receiver.to_string() << " <= " << a.act.account.to_string() << "::" << a.act.name.to_string();
      if (a.receipt) out << " receipt " << digest_of(jx::raw::pack(*a.receipt));
      out << " ram " << digest_of(jx::raw::pack(a.account_ram_deltas));
      out << " console [" << a.console << "]";
      if (a.except) out << " except " << a.except->name() << ": " << a.except->top_message();
      if (a.error_code) out << " code " << *a.error_code;
      out << " returned " << digest_of(a.return_value);
   }
   if (t.failed_dtrx_trace) out << "\n failed deferred: " << describe(*t.failed_dtrx_trace);
   return out.str();
}

/// The trace of a pushed action, or the failure that kept it out of the block.
std::string push(node& n, name account, name action_name, std::vector<permission_level> auth, std::vector<char> data) {
   try {
      return describe(*n.push_action(account, action_name, std::move(auth), std::move(data)));
   } catch (const jx::exception& e) {
      return std::string("refused: ") + e.name() + ": " + e.top_message();
   }
}

std::vector<char> with_words(std::vector<char> head, const std::string& tail) {
   head.insert(head.end(), tail.begin(), tail.end());
   return head;
}

/// The sender contract's action data: a deferred transaction of one action.
std::vector<char> deferred(uint64_t sender_id, action act) {
   transaction trx;
   trx.actions.push_back(std::move(act));
   return with_words(contract_words({sender_id}), std::string([&] {
                        const auto packed = jx::raw::pack(trx);
                        return std::string(packed.begin(), packed.end());
                     }()));
}

jx::sha256 hash_of(const std::vector<char>& code) { return jx::sha256::hash(code.data(), code.size()); }

/// Waits for the node's compiled code of `code`; a failure says why there is none.
testing::AssertionResult compiled_code_of(node& n, const std::vector<char>& code) {
   const compiled_code_wait wait = n.wait_for_compiled_code(hash_of(code));
   if (wait) return testing::AssertionSuccess();
   return testing::AssertionFailure() << wait.why_not;
}

/// What a node made of the workloads.
struct chain_record {
   std::vector<std::string> steps; // one per transaction: its trace or its refusal
   std::vector<block_id_type> blocks;
   digest_type integrity;
   /// How often each contract ran during the steps, and how often on compiled code.
   std::map<name, contract_runs> runs;
};

const name contract_accounts[] = {token, tables, echo, sender};

/// Token transfers with notifications, table writes, console output, two deferred
/// transactions (one fails when it runs) and refused transactions, over three blocks.
/// With tier-up, every contract is compiled before the steps.
chain_record run_workloads(node& n, bool tier_up) {
   n.start_genesis();
   for (name a : {alice, bob, token, tables, echo}) n.seed_account(a);
   n.seed_account(sender, true);
   const std::map<name, std::vector<char>> codes{{token, read_contract("token.wasm")},
                                                 {tables, read_contract("table_script.wasm")},
                                                 {echo, read_contract("echo.wasm")},
                                                 {sender, read_contract("deferred_sender.wasm")}};
   for (const auto& [account, code] : codes) n.seed_code(account, code);
   n.activate_features();

   // Each contract runs once in a block that is then dropped, which leaves the chain as it
   // was; with tier-up that run asks for its compile, and the steps wait for all of them.
   n.start_block();
   push(n, token, name("issue"), {{token, active}}, contract_words({alice.to_uint64_t(), 1}));
   push(n, tables, name("run"), {{tables, active}}, table_script::action_data({}));
   push(n, echo, name("say"), {{echo, active}}, with_words(contract_words({0}), "warm"));
   push(n, sender, name("send"), {{sender, active}},
        deferred(9, action({{token, active}}, token, name("issue"), contract_words({bob.to_uint64_t(), 1}))));
   n.abort_block();
   if (tier_up) {
      for (const auto& [account, code] : codes)
         EXPECT_TRUE(compiled_code_of(n, code)) << account;
   }

   chain_record r;
   std::map<name, contract_runs> before;
   for (name a : contract_accounts) before[a] = n.runs_of(a);
   auto& s = r.steps;
   s.push_back(push(n, token, name("issue"), {{token, active}}, contract_words({alice.to_uint64_t(), 1000})));
   s.push_back(push(n, token, name("transfer"), {{alice, active}},
                    contract_words({alice.to_uint64_t(), bob.to_uint64_t(), 300})));
   table_script::segment rows(tables);
   rows.store_i64(alice, name("t"), tables, 5, "five", 0)
       .store_i64(alice, name("t"), tables, 2, "two", 1)
       .find_i64(tables, alice, name("t"), 5, 0)
       .get_i64(0, 16, 4, "five")
       .update_i64(1, tables, "deux")
       .remove_i64(0);
   s.push_back(push(n, tables, name("run"), {{tables, active}}, table_script::action_data({rows})));
   s.push_back(push(n, echo, name("say"), {{echo, active}}, with_words(contract_words({bob.to_uint64_t()}), "world")));
   // Refused: a contract assertion, an assertion on too long data, a failed check of the script.
   s.push_back(push(n, token, name("transfer"), {{alice, active}},
                    contract_words({alice.to_uint64_t(), bob.to_uint64_t(), 5000})));
   s.push_back(push(n, echo, name("say"), {{echo, active}}, with_words(contract_words({0}), std::string(300, 'x'))));
   table_script::segment wrong(tables);
   wrong.find_i64(tables, alice, name("t"), 2, 7);
   s.push_back(push(n, tables, name("run"), {{tables, active}}, table_script::action_data({wrong})));
   s.push_back(push(n, sender, name("send"), {{sender, active}},
                    deferred(1, action({{token, active}}, token, name("issue"),
                                       contract_words({bob.to_uint64_t(), 7})))));
   s.push_back(push(n, sender, name("send"), {{sender, active}},
                    deferred(2, action({{bob, active}}, token, name("transfer"),
                                       contract_words({bob.to_uint64_t(), alice.to_uint64_t(), 1000000})))));
   r.blocks.push_back(n.produce_block()->calculate_id());

   n.start_block();
   for (uint64_t id : {1, 2}) {
      const auto* row = n.control().db().find<generated_transaction_object, by_sender_id>(
          std::make_tuple(sender, uint128_t(id)));
      if (row == nullptr) {
         s.push_back("no deferred transaction " + std::to_string(id));
         continue;
      }
      const transaction_id_type trx_id = row->trx_id;
      s.push_back(describe(*n.control().push_scheduled_transaction(trx_id, 200, true)));
   }
   r.blocks.push_back(n.produce_block()->calculate_id());

   s.push_back(push(n, token, name("transfer"), {{bob, active}},
                    contract_words({bob.to_uint64_t(), alice.to_uint64_t(), 7})));
   r.blocks.push_back(n.produce_block()->calculate_id());
   r.integrity = n.integrity_hash();
   for (name a : contract_accounts) {
      const contract_runs now = n.runs_of(a);
      r.runs[a] = {now.all - before[a].all, now.compiled - before[a].compiled, now.tier_lookups - before[a].tier_lookups};
   }
   return r;
}

TEST(ChainTesterEngines, ForcedOptimizingCompilerRunsAContract) {
   node n(options_for(engines[2]));
   n.start_genesis();
   for (name a : {alice, bob, token}) n.seed_account(a);
   n.seed_code(token, read_contract("token.wasm"));
   n.activate_features();
   n.push_action(token, name("issue"), {{token, active}}, contract_words({alice.to_uint64_t(), 1000}));
   n.push_action(token, name("transfer"), {{alice, active}}, contract_words({alice.to_uint64_t(), bob.to_uint64_t(), 1}));
   n.produce_block();
   const auto balance = n.find_row(token, bob, name("accounts"), 0);
   ASSERT_TRUE(balance);
   EXPECT_EQ(*balance, contract_words({1}));
   EXPECT_EQ(n.runs_of(token), (contract_runs{2, 2, 0})) << "both runs on compiled code, without tier-up";
}

TEST(ChainTesterEngines, EveryEngineMakesTheSameChain) {
   node reference_node(options_for(engines[0]));
   const chain_record reference = run_workloads(reference_node, false);
   reference_node.stop();
   // The workloads do what they are meant to on the reference: the steps that must succeed
   // carry receipts, the refused ones name their failure, the failing deferred one ran its
   // error handler.
   ASSERT_EQ(reference.steps.size(), 12u);
   for (int i : {0, 1, 2, 3, 7, 8, 11})
      EXPECT_EQ(reference.steps[i].find("refused"), std::string::npos) << i << ": " << reference.steps[i];
   EXPECT_NE(reference.steps[3].find("console [hello world]"), std::string::npos) << reference.steps[3];
   EXPECT_NE(reference.steps[4].find("refused: korvo_assert_message_exception"), std::string::npos);
   EXPECT_NE(reference.steps[5].find("data too long"), std::string::npos) << reference.steps[5];
   EXPECT_NE(reference.steps[6].find("refused: korvo_assert_code_exception"), std::string::npos)
       << reference.steps[6];
   EXPECT_EQ(reference.steps[9].find("except"), std::string::npos) << reference.steps[9];
   EXPECT_NE(reference.steps[10].find("failed deferred"), std::string::npos) << reference.steps[10];

   for (name a : contract_accounts) EXPECT_GT(reference.runs.at(a).all, 0u) << a;

   for (const auto& e : engines) {
      SCOPED_TRACE(e.name);
      node n(options_for(e));
      const chain_record got = run_workloads(n, e.tier_up != tier::tier_up_off);
      ASSERT_EQ(got.steps.size(), reference.steps.size());
      for (size_t i = 0; i < got.steps.size(); ++i) EXPECT_EQ(got.steps[i], reference.steps[i]) << "step " << i;
      EXPECT_EQ(got.blocks, reference.blocks);
      EXPECT_EQ(got.integrity, reference.integrity);
      // The same contract runs on every engine; on the forced optimizing compiler and with
      // tier-up every one of them ran compiled, on the interpreter and the JIT none.
      for (name a : contract_accounts) {
         EXPECT_EQ(got.runs.at(a).all, reference.runs.at(a).all) << a;
         EXPECT_EQ(got.runs.at(a).compiled, runs_compiled(e) ? got.runs.at(a).all : 0) << a << " runs on compiled code";
      }
   }
}

uint64_t load_le(const char* p) {
   uint64_t v = 0;
   for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
   return v;
}

void store_le(char* p, uint64_t v) {
   for (int i = 0; i < 8; ++i, v >>= 8) p[i] = static_cast<char>(v & 0xff);
}

/// What compute.wasm returns for (rounds, steps), worked out here from its description.
std::vector<char> compute_result(uint64_t rounds, uint64_t steps) {
   uint64_t w[8];
   for (uint64_t j = 0; j < 8; ++j) w[j] = 0x9e3779b97f4a7c15ull * (j + 1);
   std::vector<char> bytes(64);
   const auto to_bytes = [&] {
      for (int j = 0; j < 8; ++j) store_le(bytes.data() + 8 * j, w[j]);
   };
   for (uint64_t r = 0; r < rounds; ++r) {
      for (uint64_t k = 0; k < steps; ++k)
         for (int j = 0; j < 8; ++j) {
            const uint64_t a = w[j], b = w[(j + 1) % 8];
            w[j] = std::rotl(a * 6364136223846793005ull + (b ^ (a >> 29)), 17) ^ b;
         }
      to_bytes();
      const jx::sha256 h = jx::sha256::hash(bytes.data(), bytes.size());
      for (int j = 0; j < 4; ++j) w[j] ^= load_le(h.data() + 8 * j);
   }
   to_bytes();
   return bytes;
}

TEST(ChainTesterEngines, EveryEngineComputesTheSameMixAndHashes) {
   struct work {
      uint64_t rounds, steps;
   };
   // No round (the start values), rounds of hashing alone, mixing alone in one round, and both.
   const work cases[] = {{0, 0}, {0, 5}, {3, 0}, {1, 1}, {1, 9}, {40, 17}};
   for (const auto& e : engines) {
      SCOPED_TRACE(e.name);
      node n(options_for(e));
      n.start_genesis();
      n.seed_account(compute);
      n.seed_code(compute, read_contract("compute.wasm"));
      n.activate_features();
      for (const auto& c : cases) {
         SCOPED_TRACE(std::to_string(c.rounds) + " rounds of " + std::to_string(c.steps) + " steps");
         const auto trace = n.push_action(compute, name("run"), {{compute, active}}, contract_words({c.rounds, c.steps}));
         EXPECT_EQ(trace->action_traces.at(0).return_value, compute_result(c.rounds, c.steps));
      }
      EXPECT_NE(push(n, compute, name("run"), {{compute, active}}, contract_words({1})).find("short action data"),
                std::string::npos);
   }
}

TEST(ChainTesterEngines, TierUpCompilesInTheBackgroundThenRunsCompiledCode) {
   for (const engine& e : {engines[3], engines[4]}) {
      SCOPED_TRACE(e.name);
      const auto code = read_contract("token.wasm");
      node n(options_for(e));
      node reference(options_for(engines[0]));
      for (node* x : {&n, &reference}) {
         x->start_genesis();
         for (name a : {alice, bob, token}) x->seed_account(a);
         x->seed_code(token, code);
         x->activate_features();
      }
      EXPECT_TRUE(n.control().is_zul_vm_oc_enabled());
      uint64_t sequence = 0; // a fourth word, which the contract does not read, keeps transfers distinct
      const auto transfer = [&sequence](node& x) {
         return describe(*x.push_action(token, name("transfer"), {{alice, active}},
                                        contract_words({alice.to_uint64_t(), bob.to_uint64_t(), 1, sequence})));
      };
      // The first run asks for the compile and runs on the JIT meanwhile.
      for (node* x : {&n, &reference})
         x->push_action(token, name("issue"), {{token, active}}, contract_words({alice.to_uint64_t(), 1000000}));
      EXPECT_EQ(n.runs_of(token), (contract_runs{1, 0, 1}));
      ASSERT_TRUE(compiled_code_of(n, code)) << "token.wasm";
      // Compiled code runs the contract from then on, with the same results.
      for (uint64_t run = 1; run <= 3; ++run) {
         ++sequence;
         EXPECT_EQ(transfer(n), transfer(reference));
         EXPECT_EQ(n.runs_of(token), (contract_runs{1 + run, run, 1 + run}));
      }
      EXPECT_EQ(n.produce_block()->calculate_id(), reference.produce_block()->calculate_id());
      EXPECT_EQ(n.integrity_hash(), reference.integrity_hash());
      EXPECT_EQ(n.find_row(token, bob, name("accounts"), 0), contract_words({3}));
   }
}

TEST(ChainTesterEngines, TierUpOfSelectedContractsLeavesTheOthersOnTheJit) {
   const name fast("fast");
   // Selected in every node: its name is the system account's before the dot.
   const name witness("korvo.witns");
   struct selection {
      const char* what;
      tier mode;
      uint32_t billed_cpu_us; // 0: measured, so the transaction is not explicitly billed
      bool producer_node;
      bool read_only; // the runs are read-only transactions of the compute contract
      std::vector<name> whitelist_suffixes;
      name account;
      bool tiers_up;
   };
   const selection cases[] = {
       {"measured billing: an account on no list stays on the JIT", tier::tier_up_selected, 0, false, false, {}, token,
        false},
       {"measured billing: an account whose suffix is listed", tier::tier_up_selected, 0, false, false, {fast},
        name("token.fast"), true},
       {"measured billing: an account whose whole name is a listed suffix", tier::tier_up_selected, 0, false, false,
        {fast}, fast, true},
       {"measured billing: a listed name before the last dot is no suffix", tier::tier_up_selected, 0, false, false,
        {fast}, name("fast.token"), false},
       {"measured billing: an account of the system account", tier::tier_up_selected, 0, false, false, {},
        name("korvo.tkn"), true},
       {"explicit billing selects every contract", tier::tier_up_selected, 200, false, false, {}, token, true},
       // Explicit billing selects contracts only on a node that is no producer node.
       {"explicit billing on a producer node: an account on no list stays on the JIT", tier::tier_up_selected, 200,
        true, false, {}, token, false},
       {"explicit billing on a producer node: an account whose suffix is listed", tier::tier_up_selected, 200, true,
        false, {fast}, name("token.fast"), true},
       {"a read-only transaction selects every contract, on a producer node too", tier::tier_up_selected, 0, true,
        true, {}, token, true},
       {"tier-up of every contract, measured billing", tier::tier_up_all, 0, false, false, {}, token, true},
       {"tier-up of every contract, explicit billing on a producer node", tier::tier_up_all, 200, true, false, {},
        token, true},
   };
   const auto token_code = read_contract("token.wasm");
   const auto compute_code = read_contract("compute.wasm");
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      node_options o = options_for({c.what, vm::zul_vm_jit, c.mode});
      o.billed_cpu_us = c.billed_cpu_us;
      // A measured bill is what the node's clock moved, and it is held still: the hour's bound
      // is far above anything a row could be billed.
      if (c.billed_cpu_us == 0) o.max_block_cpu_us = 3'600'000'000u;
      o.producer_node = c.producer_node;
      o.oc_whitelist_suffixes = c.whitelist_suffixes;
      const auto& code = c.read_only ? compute_code : token_code;
      node n(o);
      n.start_genesis();
      for (name a : {alice, c.account, witness}) n.seed_account(a);
      for (name a : {c.account, witness}) n.seed_code(a, code);
      n.activate_features();
      ASSERT_TRUE(n.control().is_zul_vm_oc_enabled());
      ASSERT_EQ(n.control().is_producer_node(), c.producer_node);
      // The k-th run of a contract: an issue of k tokens, or a read-only computation.
      const auto run = [&](name contract, uint64_t k) {
         if (c.read_only) {
            const auto trace = n.push_read_only({action({}, contract, name("run"), contract_words({1, k}))});
            EXPECT_EQ(trace->action_traces.at(0).return_value, compute_result(1, k)) << contract << " run " << k;
         } else {
            n.push_action(contract, name("issue"), {{contract, active}}, contract_words({alice.to_uint64_t(), k}));
         }
      };
      run(c.account, 1);
      if (c.tiers_up) {
         EXPECT_EQ(n.runs_of(c.account), (contract_runs{1, 0, 1}));
         ASSERT_TRUE(compiled_code_of(n, code));
         run(c.account, 2);
         EXPECT_EQ(n.runs_of(c.account), (contract_runs{2, 1, 2})) << "the second run is on compiled code";
      } else {
         EXPECT_EQ(n.runs_of(c.account), (contract_runs{1, 0, 0}));
         EXPECT_FALSE(n.wait_for_compiled_code(hash_of(code))) << "the tier was never asked for the code";
         // The same code tiers up for a selected account; the unselected one still never
         // asks the tier and runs on the JIT.
         run(witness, 1);
         ASSERT_TRUE(compiled_code_of(n, code));
         run(witness, 2);
         EXPECT_EQ(n.runs_of(witness), (contract_runs{2, 1, 2}));
         run(c.account, 2);
         EXPECT_EQ(n.runs_of(c.account), (contract_runs{2, 0, 0})) << "never on compiled code";
      }
      if (!c.read_only) {
         EXPECT_EQ(n.find_row(c.account, alice, name("accounts"), 0), contract_words({3}));
      }
      n.produce_block();
   }
}

TEST(ChainTesterEngines, AWaitForCodeWhoseCompileFailedEndsAtOnceNamingTheContract) {
   const name broken("broken");
   // Bytes that are no module: the compile fails, and so does the run on the JIT.
   const std::vector<char> code{'n', 'o', ' ', 'm', 'o', 'd', 'u', 'l', 'e'};
   node n(options_for({"jit, tier-up of every contract", vm::zul_vm_jit, tier::tier_up_all}));
   n.start_genesis();
   n.seed_account(broken);
   n.seed_code(broken, code);
   n.activate_features();
   const std::string refused = push(n, broken, name("run"), {{broken, active}}, {});
   EXPECT_EQ(refused.rfind("refused: ", 0), 0u) << refused;
   ASSERT_EQ(n.runs_of(broken).tier_lookups, 1u) << "the run asked the tier for the code";
   // The wait ends when the compile has failed: one that ran to its bound (which only ends a
   // hung test) would say "no compiled code of ... after".
   const compiled_code_wait wait = n.wait_for_compiled_code(hash_of(code));
   EXPECT_FALSE(wait);
   EXPECT_EQ(wait.why_not, "the compile of the code " + hash_of(code).str() + " of broken ended without compiled code");
}

TEST(ChainTesterEngines, ReplacedContractRunsItsNewCodeInTheNextBlock) {
   const name swap("swap");
   for (const auto& e : engines) {
      SCOPED_TRACE(e.name);
      node n(options_for(e));
      n.start_genesis();
      n.seed_account(swap);
      const auto old_code = read_contract("echo.wasm");
      n.seed_code(swap, old_code);
      n.activate_features();
      int sequence = 0; // keeps the actions distinct; the old code prints it
      const auto say = [&] {
         return n.push_action(swap, name("say"), {{swap, active}}, with_words(contract_words({0}), std::to_string(++sequence)))
             ->action_traces.at(0)
             .console;
      };
      if (e.tier_up != tier::tier_up_off) {
         // The old code runs compiled before it is replaced.
         say();
         ASSERT_TRUE(compiled_code_of(n, old_code)) << "echo.wasm";
      }
      const uint64_t compiled_before = n.runs_of(swap).compiled;
      const std::string said = say();
      EXPECT_EQ(said, "hello " + std::to_string(sequence));
      EXPECT_EQ(n.runs_of(swap).compiled - compiled_before, runs_compiled(e) ? 1u : 0u);
      n.produce_block();
      n.push_action(korvo, name("setcode"), {{swap, active}}, jx::raw::pack(setcode{swap, 0, 0, read_contract("farewell.wasm")}));
      n.produce_block();
      EXPECT_EQ(say(), "bye");
      n.produce_block();
      EXPECT_EQ(say(), "bye");
   }
}

}  // namespace
