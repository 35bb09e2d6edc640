// The system account's built-in actions run through real transactions on the test chain:
// accounts, permissions, links, code and ABIs, with the RAM each one bills.
#include "support/chain_fixture.hpp"
#include "support/key_fixtures.hpp"

#include <korvo/chain/deep_mind.hpp>
#include <korvo/chain/korvo_contract.hpp>
#include <korvo/chain/system_action_payloads.hpp>

#include <jx/log/appender.hpp>
#include <jx/log/logger.hpp>

#include <gtest/gtest.h>

using namespace korvo::chain;
using chain_test::n;

namespace {

using test_chain = chain_test::basic_test_chain<>;
using trx_type = transaction_metadata::trx_type;

permission_level active_of(const char* account) { return {n(account), n("active")}; }

// Authorities made with different fill characters hold different keys but are billed alike, which
// lets tests change the key without changing the RAM.
authority key_auth(char fill) { return authority(brivon_test::k1_key(fill)); }

/// Collects the lines a deep-mind handler writes.
struct line_sink : jx::appender {
   void initialize() override {}
   // Stores the message text; ram_ops() later picks out the RAM lines from it.
   void log(const jx::log_message& m) override { lines.push_back(m.get_message()); }
   std::vector<std::string> lines;
};

// The counter gives each call a logger name not used before in this process, so the sink of one
// test is not attached to the logger of another.
jx::logger deep_mind_logger(const std::shared_ptr<line_sink>& sink) {
   static int count = 0;
   auto l = jx::logger::get("native_actions_dmlog_" + std::to_string(count++));
   l.set_log_level(jx::log_level::debug);
   l.add_appender(sink);
   return l;
}

/// The first message of what the action threw, or "<ok>".
struct outcome {
   // "<ok>" is the success value that the expectation tables compare against. On success the code
   // stays 0 and error stays null, so error has to be tested before it is read.
   std::string format = "<ok>";
   int64_t code = 0;
   std::shared_ptr<jx::exception> error;
};

// Fixture for all tests here: a chain with the built-in handlers installed, three ordinary
// accounts and a deep-mind handler whose output is collected in memory. A test pushes a payload
// through run() or run_unchecked(), which both end in run_raw(); the outcome reports the refusal,
// while chain state, RAM usage and the sink show the effects. State carries over between pushes
// within one test.
class NativeActions : public ::testing::Test {
 protected:
   NativeActions() : dm(deep_mind_logger(sink)) {
      // Each handler is registered with korvo as both the receiver and the contract, which matches
      // the account run_raw() puts into its actions.
      for (const auto& entry : native_action_handlers())
         chain.set_apply_handler(n("korvo"), n("korvo"), entry.action, entry.handler);
      chain.deep_mind = &dm;
      chain.create_account(n("alice"));
      chain.create_account(n("carol"));
      chain.create_account(n("token"));
   }

   // Takes the action name from the payload type, so a test cannot pair a payload with the wrong
   // action by accident. run_raw() is there for bytes that are not a valid payload.
   template <typename Payload>
   outcome run(const Payload& payload, std::vector<permission_level> auth, test_chain::push_options opts = {}) {
      return run_raw(Payload::get_name(), jx::raw::pack(payload), std::move(auth), std::move(opts));
   }

   // Builds a transaction with one action and pushes it. A jx::exception becomes an outcome
   // instead of ending the test, so a table of refusals can go on to its next row; other exception
   // types are not caught here.
   outcome run_raw(name action_name, std::vector<char> data, std::vector<permission_level> auth,
                   test_chain::push_options opts = {}) {
      outcome out;
      try {
         // Each transaction gets its own expiration, so that equal actions never repeat an id.
         transaction trx = chain.make_transaction({action(std::move(auth), n("korvo"), action_name, std::move(data))});
         // The counter goes up with each push, refused ones included: the first transaction
         // expires 60 seconds after the block time, the next after 61.
         trx.expiration = jx::time_point_sec(chain.block_time + jx::seconds(60 + pushed++));
         chain.push_transaction(std::move(trx), std::move(opts));
      } catch (const jx::exception& e) {
         // Entry 0 is taken because callers add their own entries behind it as the exception
         // travels outwards. An empty log yields an empty string, which differs from "<ok>" and so
         // still counts as a failure.
         out.format = e.get_log().empty() ? std::string() : e.get_log().at(0).get_format();
         out.code = e.code();
         // The copy keeps the full log available after the catch block has ended, so tests can
         // look for the payload that a refusal carries.
         out.error = e.dynamic_copy_exception();
      }
      return out;
   }

   /// Pushes without the declared-authorization check, so that the handler's own checks are
   /// the ones that answer.
   template <typename Payload>
   outcome run_unchecked(const Payload& payload, std::vector<permission_level> auth) {
      test_chain::push_options opts;
      opts.check_authorization = false;
      return run(payload, std::move(auth), std::move(opts));
   }

   // Gives null when the permission does not exist. The result points to the row in chain state,
   // so it must not be used once that row has been deleted.
   const permission_object* permission(const char* account, const char* perm) {
      return chain.auth->find_permission({n(account), n(perm)});
   }

   /// The RAM lines written so far, each without its "RAM_OP" and action number.
   std::vector<std::string> ram_ops() const {
      std::vector<std::string> out;
      for (const auto& line : sink->lines) {
         // Searching backwards from position 0 can match only at the start of the line, so this is
         // a prefix test.
         if (line.rfind("RAM_OP ", 0) != 0) continue;
         // The prefix is 7 characters long, so the search starts at the action number and finds
         // the blank behind it. "RAM_OP 0 bob account add" becomes "bob account add".
         out.push_back(line.substr(line.find(' ', 7) + 1));
      }
      return out;
   }
   std::string last_ram_op() const {
      const auto ops = ram_ops();
      // The placeholder makes a comparison fail with a readable text where back() on an empty list
      // would be undefined.
      return ops.empty() ? std::string("<none>") : ops.back();
   }
   /// The line a RAM change of `delta` to `payer` writes, with the payer's usage now.
   std::string ram_op(const std::string& event, const char* family, const char* operation, const char* tag,
                      const char* payer, int64_t delta) const {
      // Usage is read at the time of this call, so the expected line has to be built after the
      // action ran and before the payer's RAM changes again. For an account that held 100 bytes
      // and was charged 50, the line ends in "150 50".
      return event + " " + family + " " + operation + " " + tag + " " + payer + " " +
             std::to_string(chain.ram_usage(n(payer))) + " " + std::to_string(delta);
   }

   std::string pending_trace() const {
      // Shows the trace that was set last and is still pending. Tests plant a recognisable one,
      // "untouched|x|y|z", and find it again if the action neither set a trace nor used one up.
      const auto& t = dm.get_pending_ram_trace();
      return t.event_id + "|" + t.family + "|" + t.operation + "|" + t.legacy_tag;
   }

   // The declaration order matters. The sink must exist before dm, whose logger is built from it,
   // and the chain comes after dm because it keeps a pointer to it and is therefore destroyed
   // first.
   std::shared_ptr<line_sink> sink = std::make_shared<line_sink>();
   deep_mind_handler dm;
   test_chain chain;
   // Also used by delay_one(), so delayed and ordinary transactions draw their expirations from
   // the same sequence.
   int64_t pushed = 0;
};

// ---- account creation --------------------------------------------------------------------------

TEST_F(NativeActions, newaccount_creates_rows_and_bills_the_new_account) {
   // The time is fixed so that the creation slot can be stated as a number: one second after the
   // start of 2000 is slot 2, as slots last half a second.
   chain.block_time = jx::time_point::from_iso_string("2000-01-01T00:00:01");
   const int64_t alice_before = chain.ram_usage(n("alice"));
   ASSERT_EQ(run(newaccount{n("alice"), n("bob"), key_auth(1), key_auth(2)}, {active_of("alice")}).format, "<ok>");

   EXPECT_EQ(chain.ram_usage(n("bob")), 2724);  // 2624 + 2 x (16 + 34)
   // The creator signs but pays nothing; the whole amount falls on the new account.
   EXPECT_EQ(chain.ram_usage(n("alice")), alice_before);
   const auto& account = chain.state->get<account_object, by_name>(n("bob"));
   EXPECT_EQ(account.creation_date.slot, 2u);
   EXPECT_EQ(account.abi.size(), 0u);
   const auto& meta = chain.metadata(n("bob"));
   EXPECT_EQ(meta.flags, 0u);
   EXPECT_EQ(meta.code_hash, jx::sha256());
   const auto* owner = permission("bob", "owner");
   const auto* active = permission("bob", "active");
   ASSERT_NE(owner, nullptr);
   ASSERT_NE(active, nullptr);
   // An owner permission has no parent, which is stored as id 0, and active hangs below the owner
   // row.
   EXPECT_EQ(owner->parent, permission_id_type(0));
   EXPECT_EQ(active->parent, owner->id);
   EXPECT_EQ(active->auth.to_authority(), key_auth(2));
   EXPECT_EQ(owner->last_updated, chain.block_time);
   // The event is the account name here, where permission and link lines use a row id. Usage and
   // change are both 2724 because the account started from nothing.
   EXPECT_EQ(last_ram_op(), "bob account add newaccount bob 2724 2724");
}

TEST_F(NativeActions, newaccount_ram_counts_every_entry) {
   struct ram_case {
      const char* name;
      authority owner;
      int64_t ram;
   };
   // Only the owner authority varies while active keeps one key. The 2724 already covers one key
   // in each, so every row adds just its extra entry: 32 for an account, 16 for a wait, 16 + 34 =
   // 50 for a second key.
   authority with_account = key_auth(1);
   with_account.accounts.push_back({active_of("alice"), 1});
   authority with_wait = key_auth(1);
   with_wait.waits.push_back({10, 1});
   authority two_keys(1, {{brivon_test::k1_key(1), 1}, {brivon_test::r1_key(1), 1}});
   const std::vector<ram_case> cases = {
       {"bob", with_account, 2724 + 32},
       {"dan", with_wait, 2724 + 16},
       {"erin", two_keys, 2724 + 50},
   };
   for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name);
      ASSERT_EQ(run(newaccount{n("alice"), n(tc.name), tc.owner, key_auth(2)}, {active_of("alice")}).format, "<ok>");
      EXPECT_EQ(chain.ram_usage(n(tc.name)), tc.ram);
   }
}

// The rows run in sequence on one chain. Payloads for bob have to be refused until the row that
// creates it, or that later row would meet a taken name. Rows with two defects show which check
// answers first, for example an invalid owner authority before an empty name.
TEST_F(NativeActions, newaccount_refusals_in_order) {
   // Created through the chain helper and not by the action, because the reserved prefix would be
   // refused for an ordinary creator.
   chain.create_account(n("korvo.old"));
   authority invalid;  // threshold 0
   // An owner authority may refer to the active permission of the very account being created,
   // although that permission does not exist beforehand. The row that uses this must therefore
   // create bob.
   authority self_active = key_auth(1);
   self_active.accounts.push_back({active_of("bob"), 1});
   authority self_custom = key_auth(1);
   self_custom.accounts.push_back({{n("bob"), n("custom")}, 1});
   // The account zed is never created, so this entry is well formed but refers to nothing.
   authority ghost = key_auth(1);
   ghost.accounts.push_back({{n("zed"), n("owner")}, 1});
   authority empty_perm = key_auth(1);
   empty_perm.accounts.push_back({{n("alice"), name()}, 1});
   struct refusal_case {
      const char* what;
      newaccount payload;
      const char* signer;
      std::string expected;
   };
   const std::vector<refusal_case> cases = {
       {"creator did not sign", {n("alice"), n("bob"), key_auth(1), key_auth(2)}, "carol", "missing authority of ${account}"},
       {"both authorities invalid", {n("alice"), n("bob"), invalid, invalid}, "alice", "Invalid owner authority"},
       {"invalid active", {n("alice"), n("bob"), key_auth(1), invalid}, "alice", "Invalid active authority"},
       {"invalid owner before empty name", {n("alice"), name(), invalid, key_auth(1)}, "alice", "Invalid owner authority"},
       {"empty name", {n("alice"), name(), key_auth(1), key_auth(1)}, "alice", "account name cannot be empty"},
       {"13 characters", {n("alice"), n("abcdefghijkla"), key_auth(1), key_auth(1)}, "alice",
        "account names can only be 12 chars long"},
       {"12 characters", {n("alice"), n("abcdefghijkl"), key_auth(1), key_auth(1)}, "alice", "<ok>"},
       {"reserved prefix", {n("alice"), n("korvo.new"), key_auth(1), key_auth(1)}, "alice",
        "only privileged accounts can have names that start with 'korvo.'"},
       {"prefix later in the name", {n("alice"), n("akorvo.new"), key_auth(1), key_auth(1)}, "alice", "<ok>"},
       {"privileged creator", {n("korvo"), n("korvo.new"), key_auth(1), key_auth(1)}, "korvo", "<ok>"},
       {"name taken", {n("korvo"), n("korvo.old"), key_auth(1), key_auth(1)}, "korvo", "<later>"},
       {"owner names the new account's active", {n("alice"), n("bob"), self_active, key_auth(1)}, "alice", "<ok>"},
       {"owner names another permission of the new account", {n("alice"), n("bob2"), self_custom, key_auth(1)}, "alice",
        "permission '${perm}' does not exist"},
       {"owner names a missing account", {n("alice"), n("bob3"), ghost, key_auth(1)}, "alice",
        "account '${account}' does not exist"},
       {"owner names an empty permission", {n("alice"), n("bob4"), empty_perm, key_auth(1)}, "alice",
        "Invalid permission"},
   };
   for (const auto& tc : cases) {
      SCOPED_TRACE(tc.what);
      const auto out = run(tc.payload, {active_of(tc.signer)});
      // "<later>" is a marker, not a message: for the taken name both the text and the exception
      // code are checked.
      if (tc.expected == "<later>") {
         EXPECT_EQ(out.format, "Cannot create account named ${name}, as that name is already taken");
         EXPECT_EQ(out.code, account_name_exists_exception::code_value);
      } else {
         EXPECT_EQ(out.format, tc.expected);
      }
      // Accepted rows have no error to inspect, and the row expecting "Invalid permission" is left
      // out of this check.
      if (out.error && tc.expected != "Invalid permission") {
         // Failures after decoding carry the payload as "create".
         bool carried = false;
         // The payload may sit in any log entry, so all of them are searched instead of a fixed
         // position.
         for (const auto& m : out.error->get_log()) {
            const auto data = m.get_data();
            carried = carried || data.find("create") != data.end();
         }
         EXPECT_TRUE(carried);
      }
   }
   // The refused creation of an existing name left it as it was.
   const auto& old = chain.state->get<account_object, by_name>(n("korvo.old"));
   EXPECT_EQ(old.creation_date, block_timestamp_type(chain.block_time));
   // Refusals left no rows behind.
   EXPECT_EQ((chain.state->find<account_object, by_name>(n("bob2"))), nullptr);
}

TEST_F(NativeActions, read_only_transactions_are_refused_before_decoding) {
   test_chain::push_options read_only;
   read_only.type = trx_type::read_only;
   // Walking the handler table itself means that a handler added to it is covered here too. The
   // single byte is too short for any of the payloads, so a refusal about read-only transactions
   // shows that decoding was not reached.
   for (const auto& entry : native_action_handlers()) {
      SCOPED_TRACE(entry.action.to_string());
      // Read-only transactions carry no authorizations.
      const auto out = run_raw(entry.action, {'\x01'}, {}, read_only);
      EXPECT_EQ(out.format, entry.action.to_string() + (entry.action == n("setabi") ? " ot" : " not") +
                                " allowed in read-only transaction");
      EXPECT_EQ(out.code, action_validate_exception::code_value);
   }
}

// ---- permissions -------------------------------------------------------------------------------

TEST_F(NativeActions, updateauth_bills_the_stored_size) {
   // Alice already holds RAM from her creation, so the checks compare differences from this
   // starting point.
   const int64_t base = chain.ram_usage(n("alice"));
   ASSERT_EQ(run(updateauth{n("alice"), n("custom"), n("active"), key_auth(1)}, {active_of("alice")}).format, "<ok>");
   EXPECT_EQ(chain.ram_usage(n("alice")) - base, 338);  // 288 + 16 + 34
   const auto* custom = permission("alice", "custom");
   ASSERT_NE(custom, nullptr);
   // Kept as text because the row id is the event of each later RAM line, including the one
   // written after the row is gone.
   const std::string id = std::to_string(custom->id._id);
   EXPECT_EQ(custom->parent, permission("alice", "active")->id);
   EXPECT_EQ(last_ram_op(), ram_op(id, "auth", "add", "updateauth_create", "alice", 338));

   authority two_keys(1, {{brivon_test::k1_key(1), 1}, {brivon_test::k1_key(2), 1}});
   authority plus_account = two_keys;
   plus_account.accounts.push_back({active_of("carol"), 1});
   authority plus_wait = plus_account;
   plus_wait.waits.push_back({60, 1});
   // Two different keys with the same accounts and waits: the content changes while the billed
   // size stays equal, which is the case of a change of 0.
   authority other_key(1, {{brivon_test::k1_key(3), 1}, {brivon_test::k1_key(4), 1}});
   other_key.accounts = plus_wait.accounts;
   other_key.waits = plus_wait.waits;
   struct update_case {
      const char* what;
      authority auth;
      int64_t delta;
   };
   // Each row replaces the authority left by the row before, so the amounts add up: 338, 388, 420,
   // 436 and again 436.
   const std::vector<update_case> cases = {
       {"a second key", two_keys, 50},
       {"an account entry", plus_account, 32},
       {"a wait entry", plus_wait, 16},
       {"other keys of the same size", other_key, 0},
   };
   int64_t total = 338;
   for (const auto& tc : cases) {
      SCOPED_TRACE(tc.what);
      const size_t lines_before = ram_ops().size();
      ASSERT_EQ(run(updateauth{n("alice"), n("custom"), n("active"), tc.auth}, {active_of("alice")}).format, "<ok>");
      total += tc.delta;
      EXPECT_EQ(chain.ram_usage(n("alice")) - base, total);
      // The id must stay the same, which shows that an update changes the existing row and does
      // not replace it. That is also why the pointer taken before the loop can still be read here.
      EXPECT_EQ(permission("alice", "custom")->id, custom->id);
      EXPECT_EQ(permission("alice", "custom")->auth.to_authority(), tc.auth);
      if (tc.delta != 0) {
         EXPECT_EQ(last_ram_op(), ram_op(id, "auth", "update", "updateauth_update", "alice", tc.delta));
      } else {
         // A change of 0 writes no line; the trace stays pending.
         EXPECT_EQ(ram_ops().size(), lines_before);
         EXPECT_EQ(pending_trace(), id + "|auth|update|updateauth_update");
      }
   }

   ASSERT_EQ(run(deleteauth{n("alice"), n("custom")}, {active_of("alice")}).format, "<ok>");
   // The refund covers the extra entries added since creation, 436 in all and not the first 338.
   EXPECT_EQ(chain.ram_usage(n("alice")), base);  // the refund is the size at deletion
   EXPECT_EQ(permission("alice", "custom"), nullptr);
   EXPECT_EQ(last_ram_op(), ram_op(id, "auth", "remove", "deleteauth", "alice", -total));
}

TEST_F(NativeActions, updateauth_refusals_in_order) {
   ASSERT_EQ(run(updateauth{n("alice"), n("custom"), n("active"), key_auth(1)}, {active_of("alice")}).format, "<ok>");
   // Read from the chain's configuration so that the two waits stay exactly at the limit and one
   // second above it, whatever value is configured.
   const uint32_t max_delay = chain.get_global_properties().configuration.max_transaction_delay;
   authority at_limit = key_auth(1);
   at_limit.waits.push_back({max_delay, 1});
   authority over_limit = key_auth(1);
   over_limit.waits.push_back({max_delay + 1, 1});
   // Breaks two rules at once, a threshold of 0 and a wait that is too long; the message expected
   // for it shows that validity is checked before the delay.
   authority invalid_and_over = over_limit;
   invalid_and_over.threshold = 0;
   authority ghost = key_auth(1);
   ghost.accounts.push_back({{n("zed"), n("active")}, 1});
   struct refusal_case {
      const char* what;
      updateauth payload;
      std::string expected;
   };
   // The rows share one chain, where alice already has custom below active. Accepted rows create
   // permissions under names of their own, and each refused new permission has a separate name
   // too, so no row turns into an update of another.
   const std::vector<refusal_case> cases = {
       {"signer is another account", {n("carol"), n("custom"), n("active"), key_auth(1)}, "missing authority of ${account}"},
       {"empty name", {n("alice"), name(), n("active"), key_auth(1)}, "Cannot create authority with empty name"},
       {"reserved name", {n("alice"), n("korvo.a"), n("active"), key_auth(1)},
        "Permission names that start with 'korvo.' are reserved"},
       {"name without the dot is not reserved", {n("alice"), n("korvo"), n("active"), key_auth(1)}, "<ok>"},
       {"reserved text later in the name", {n("alice"), n("akorvo.b"), n("active"), key_auth(1)}, "<ok>"},
       {"owner as its own parent", {n("alice"), n("owner"), n("owner"), key_auth(1)},
        "Cannot set an authority as its own parent"},
       {"missing account", {n("zed"), n("custom"), n("active"), key_auth(1)}, "<unknown key>"},
       {"invalid authority before delay", {n("alice"), n("custom"), n("active"), invalid_and_over},
        "Invalid authority: ${auth}"},
       {"active under another parent", {n("alice"), n("active"), n("custom"), key_auth(1)},
        "Cannot change active authority's parent from owner"},
       {"owner with a parent", {n("alice"), n("owner"), n("active"), key_auth(1)}, "Cannot change owner authority's parent"},
       {"other permission without parent", {n("alice"), n("custom2"), name(), key_auth(1)},
        "Only owner permission can have empty parent"},
       {"wait at the delay limit", {n("alice"), n("custom3"), n("active"), at_limit}, "<ok>"},
       {"wait over the delay limit", {n("alice"), n("custom4"), n("active"), over_limit},
        "Cannot set delay longer than max_transacton_delay, which is ${max_delay} seconds"},
       {"authority names a missing account", {n("alice"), n("custom5"), n("active"), ghost},
        "account '${account}' does not exist"},
       {"missing parent", {n("alice"), n("custom6"), n("nothing"), key_auth(1)}, "<permission query>"},
       {"other parent for an existing permission", {n("alice"), n("custom"), n("owner"), key_auth(1)},
        "Changing parent authority is not currently supported"},
   };
   for (const auto& tc : cases) {
      SCOPED_TRACE(tc.what);
      const auto out = run_unchecked(tc.payload, {active_of(tc.payload.account == n("carol") ? "alice" : "alice")});
      // The two bracketed markers loosen the check. "<unknown key>" accepts any failure, and
      // "<permission query>" compares the exception code but not the text.
      if (tc.expected == "<unknown key>") {
         EXPECT_NE(out.format, "<ok>");
      } else if (tc.expected == "<permission query>") {
         EXPECT_EQ(out.code, permission_query_exception::code_value);
      } else {
         EXPECT_EQ(out.format, tc.expected);
      }
   }
   // The refused parent change left the permission as it was.
   EXPECT_EQ(permission("alice", "custom")->parent, permission("alice", "active")->id);
}

TEST_F(NativeActions, deleteauth_refusals) {
   // Sets up one reason for refusal per permission: custom has a child below it, and linked is the
   // target of two links.
   ASSERT_EQ(run(updateauth{n("alice"), n("custom"), n("active"), key_auth(1)}, {active_of("alice")}).format, "<ok>");
   ASSERT_EQ(run(updateauth{n("alice"), n("child"), n("custom"), key_auth(1)}, {active_of("alice")}).format, "<ok>");
   ASSERT_EQ(run(updateauth{n("alice"), n("linked"), n("active"), key_auth(1)}, {active_of("alice")}).format, "<ok>");
   // This link must be made before the one to carol. As a name carol sorts before token, so a
   // refusal that reports token shows that the order of creation decides, not the order of names.
   ASSERT_EQ(run(linkauth{n("alice"), n("token"), n("transfer"), n("linked")}, {active_of("alice")}).format, "<ok>");
   ASSERT_EQ(run(linkauth{n("alice"), n("carol"), n("issue"), n("linked")}, {active_of("alice")}).format, "<ok>");
   // Taken after the setup, so any refund or charge by a refused deletion would show at the end.
   const int64_t usage = chain.ram_usage(n("alice"));
   struct refusal_case {
      const char* what;
      const char* permission;
      std::string expected;
   };
   const std::vector<refusal_case> cases = {
       {"active", "active", "Cannot delete active authority"},
       {"owner", "owner", "Cannot delete owner authority"},
       {"linked twice: the older link is named", "linked",
        "Cannot delete a linked authority. Unlink the authority first. This authority is linked to ${code}::${type}."},
       {"parent of another", "custom", "<not ok>"},
       {"missing", "nothing", "<permission query>"},
       {"empty name", "", "<not ok>"},
   };
   for (const auto& tc : cases) {
      SCOPED_TRACE(tc.what);
      const auto out = run_unchecked(deleteauth{n("alice"), n(tc.permission)}, {active_of("alice")});
      // "<not ok>" asks only that the deletion fails, while "<permission query>" fixes the
      // exception code and leaves the text open.
      if (tc.expected == "<not ok>") {
         EXPECT_NE(out.format, "<ok>");
      } else if (tc.expected == "<permission query>") {
         EXPECT_EQ(out.code, permission_query_exception::code_value);
      } else {
         EXPECT_EQ(out.format, tc.expected);
         // The message holds only placeholders, so the link it names has to be read from the data
         // of the log entry.
         if (std::string(tc.permission) == "linked") {
            EXPECT_EQ(out.error->get_log().at(0).get_data()["code"].as_string(), "token");
            EXPECT_EQ(out.error->get_log().at(0).get_data()["type"].as_string(), "transfer");
         }
      }
   }
   EXPECT_EQ(chain.ram_usage(n("alice")), usage);
   EXPECT_NE(permission("alice", "custom"), nullptr);
}

// ---- links -------------------------------------------------------------------------------------

TEST_F(NativeActions, link_life_cycle_bills_one_row) {
   const int64_t base = chain.ram_usage(n("alice"));
   ASSERT_EQ(run(linkauth{n("alice"), n("token"), n("transfer"), n("active")}, {active_of("alice")}).format, "<ok>");
   // A link row costs a flat 144 bytes, whatever account, action and permission it names.
   EXPECT_EQ(chain.ram_usage(n("alice")) - base, 144);
   const auto* link = chain.state->find<permission_link_object, by_action_name>(
       boost::make_tuple(n("alice"), n("token"), n("transfer")));
   ASSERT_NE(link, nullptr);
   const auto id = link->id;
   // The id is copied out now because the RAM line for the removal is checked after the row has
   // been deleted.
   const std::string event = std::to_string(id._id);
   EXPECT_EQ(last_ram_op(), ram_op(event, "auth_link", "add", "linkauth", "alice", 144));
   EXPECT_EQ(link->required_permission, n("active"));

   // Pointing it elsewhere keeps the row and charges nothing; the same target again is refused.
   dm.on_ram_trace("untouched", "x", "y", "z");
   ASSERT_EQ(run_unchecked(linkauth{n("alice"), n("token"), n("transfer"), n("owner")}, {active_of("alice")}).format,
             "<ok>");
   EXPECT_EQ(chain.ram_usage(n("alice")) - base, 144);
   // The trace planted before the action is still pending, so changing the target of a link
   // neither sets a trace nor bills anything.
   EXPECT_EQ(pending_trace(), "untouched|x|y|z");
   link = chain.state->find<permission_link_object, by_action_name>(boost::make_tuple(n("alice"), n("token"), n("transfer")));
   // The same id with a new requirement means the row was modified in place.
   EXPECT_EQ(link->id, id);
   EXPECT_EQ(link->required_permission, n("owner"));
   EXPECT_EQ(run_unchecked(linkauth{n("alice"), n("token"), n("transfer"), n("owner")}, {active_of("alice")}).format,
             "Attempting to update required authority, but new requirement is same as old");

   // Unlinking matches the triple exactly: a contract-wide link does not stand in.
   ASSERT_EQ(run(linkauth{n("alice"), n("token"), name(), n("active")}, {active_of("alice")}).format, "<ok>");
   EXPECT_EQ(run_unchecked(unlinkauth{n("alice"), n("token"), n("issue")}, {active_of("alice")}).format,
             "Attempting to unlink authority, but no link found");
   ASSERT_EQ(run_unchecked(unlinkauth{n("alice"), n("token"), n("transfer")}, {active_of("alice")}).format, "<ok>");
   EXPECT_EQ(last_ram_op(), ram_op(event, "auth_link", "remove", "unlinkauth", "alice", -144));
   ASSERT_EQ(run_unchecked(unlinkauth{n("alice"), n("token"), name()}, {active_of("alice")}).format, "<ok>");
   // Both rows, 144 each, have been refunded by now.
   EXPECT_EQ(chain.ram_usage(n("alice")), base);
}

TEST_F(NativeActions, linkauth_refusals_in_order) {
   // Only carol has a permission named special. With the feature off, a link of alice's to that
   // name is accepted because it exists on some account; with the feature on, it has to exist on
   // alice.
   ASSERT_EQ(run(updateauth{n("carol"), n("special"), n("active"), key_auth(1)}, {active_of("carol")}).format, "<ok>");
   struct refusal_case {
      const char* what;
      linkauth payload;
      const char* signer;
      bool only_existing;
      std::string expected;
   };
   // The first two rows are signed by carol. The first still reports the empty requirement, so
   // that check comes before the one for the signer. The rows that reach the permission lookup use
   // different action names, a to d, so an accepted link never makes a later row an attempt to set
   // the same requirement again.
   const std::vector<refusal_case> cases = {
       {"empty requirement before the signer", {n("alice"), n("token"), n("x"), name()}, "carol", false,
        "Required permission cannot be empty"},
       {"signer", {n("alice"), n("token"), n("x"), n("active")}, "carol", false, "missing authority of ${account}"},
       {"code missing", {n("alice"), n("zed2"), n("x"), n("active")}, "alice", false,
        "Failed to retrieve code for account: ${account}"},
       {"permission of another account, feature off", {n("alice"), n("token"), n("a"), n("special")}, "alice", false, "<ok>"},
       {"permission of another account, feature on", {n("alice"), n("token"), n("b"), n("special")}, "alice", true,
        "Failed to retrieve permission: ${permission}"},
       {"no such permission anywhere", {n("alice"), n("token"), n("c"), n("nothing")}, "alice", false,
        "Failed to retrieve permission: ${permission}"},
       {"any permission, feature on", {n("alice"), n("token"), n("d"), n("korvo.any")}, "alice", true, "<ok>"},
   };
   for (const auto& tc : cases) {
      SCOPED_TRACE(tc.what);
      // The rows share the chain, so the feature is set or cleared explicitly for each one and
      // does not leak from the row before.
      if (tc.only_existing)
         chain.active_features.insert(builtin_protocol_feature_t::only_link_to_existing_permission);
      else
         chain.active_features.erase(builtin_protocol_feature_t::only_link_to_existing_permission);
      const auto out = run_unchecked(tc.payload, {active_of(tc.signer)});
      EXPECT_EQ(out.format, tc.expected);
      if (out.error) {
         // Every refusal after decoding carries the payload as "requirement".
         std::string carried;
         for (const auto& m : out.error->get_log()) {
            const auto data = m.get_data();
            // If no entry has the payload, the string stays empty and the comparison below fails.
            // Comparing the code account also shows that it is this row's payload.
            if (data.find("requirement") != data.end()) carried = data["requirement"].get_object()["code"].as_string();
         }
         EXPECT_EQ(carried, tc.payload.code.to_string());
      }
   }
}

// ---- code and ABI ------------------------------------------------------------------------------

namespace {

/// A module exporting "apply" whose body is `body` instructions (1 byte each) and `end`.
std::vector<char> module_with_body(std::vector<uint8_t> body) {
   // Fixed part in the WebAssembly binary format: magic and version, one function type taking
   // three i64 and returning nothing, one function of that type, and its export under the name
   // "apply". It is 32 bytes long.
   std::vector<uint8_t> bytes = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00,  //
                                 0x01, 0x07, 0x01, 0x60, 0x03, 0x7e, 0x7e, 0x7e, 0x00,
                                 0x03, 0x02, 0x01, 0x00,
                                 0x07, 0x09, 0x01, 0x05, 'a', 'p', 'p', 'l', 'y', 0x00, 0x00};
   // Counts the byte for zero local declarations, the body and the closing end. A body of one byte
   // gives 3, and the section around it 5. Both sizes are written as single bytes, which is valid
   // LEB128 only up to 127, so the body may have at most 123 bytes.
   const auto func_size = static_cast<uint8_t>(body.size() + 2);
   for (uint8_t b : {uint8_t(0x0a), uint8_t(func_size + 2), uint8_t(0x01), func_size, uint8_t(0x00)}) bytes.push_back(b);
   bytes.insert(bytes.end(), body.begin(), body.end());
   // The end opcode closes the function; callers must not include it in the body.
   bytes.push_back(0x0b);
   return std::vector<char>(bytes.begin(), bytes.end());
}

}  // namespace

TEST_F(NativeActions, setcode_shares_rows_and_bills_each_account) {
   // The module has 32 + 5 + 1 + 1 = 39 bytes, so at ten times its size it is billed as 390.
   const auto code = module_with_body({0x01});
   const auto n_bytes = static_cast<int64_t>(code.size());
   const jx::sha256 hash = jx::sha256::hash(code.data(), code.size());
   const int64_t alice_base = chain.ram_usage(n("alice"));
   const int64_t carol_base = chain.ram_usage(n("carol"));

   ASSERT_EQ(run(setcode{n("alice"), 0, 0, code}, {active_of("alice")}).format, "<ok>");
   // Code rows are found by hash, VM type and VM version together. The pointer is kept to watch
   // the reference count of this one row.
   const auto* row = chain.state->find<code_object, by_code_hash>(boost::make_tuple(hash, uint8_t(0), uint8_t(0)));
   ASSERT_NE(row, nullptr);
   EXPECT_EQ(row->code_ref_count, 1u);
   // The action runs in the block being built, which is one above the current head.
   EXPECT_EQ(row->first_block_used, chain.head_num + 1);
   EXPECT_EQ(chain.metadata(n("alice")).code_sequence, 1u);
   EXPECT_EQ(chain.metadata(n("alice")).code_hash, hash);
   EXPECT_EQ(chain.metadata(n("alice")).last_code_update, chain.block_time);
   EXPECT_EQ(chain.ram_usage(n("alice")) - alice_base, 10 * n_bytes);
   EXPECT_EQ(last_ram_op(), ram_op("alice", "code", "add", "setcode", "alice", 10 * n_bytes));

   ASSERT_EQ(run(setcode{n("carol"), 0, 0, code}, {active_of("carol")}).format, "<ok>");
   EXPECT_EQ(row->code_ref_count, 2u);
   // Two accounts use the code but there is still one row. Sharing saves no RAM for the accounts:
   // carol is billed the full amount as well.
   EXPECT_EQ(chain.state->get_index<code_index>().size(), 1u);
   EXPECT_EQ(chain.ram_usage(n("carol")) - carol_base, 10 * n_bytes);

   // Clearing one of two users keeps the row.
   ASSERT_EQ(run(setcode{n("carol"), 0, 0, {}}, {active_of("carol")}).format, "<ok>");
   EXPECT_EQ(row->code_ref_count, 1u);
   EXPECT_EQ(chain.metadata(n("carol")).code_hash, jx::sha256());
   // Clearing counts as a code change of its own, so the sequence goes from 1 to 2.
   EXPECT_EQ(chain.metadata(n("carol")).code_sequence, 2u);
   EXPECT_EQ(chain.ram_usage(n("carol")), carol_base);
   EXPECT_EQ(last_ram_op(), ram_op("carol", "code", "remove", "setcode", "carol", -10 * n_bytes));

   // The last user replaces it with a longer module: the old row goes, the new one comes.
   const auto longer = module_with_body({0x01, 0x01, 0x01});
   // Alice held the last reference, so this removes the row that the pointer above refers to; it
   // must not be read from here on.
   ASSERT_EQ(run(setcode{n("alice"), 0, 0, longer}, {active_of("alice")}).format, "<ok>");
   EXPECT_EQ((chain.state->find<code_object, by_code_hash>(boost::make_tuple(hash, uint8_t(0), uint8_t(0)))), nullptr);
   EXPECT_EQ(chain.state->get_index<code_index>().size(), 1u);
   EXPECT_EQ(chain.ram_usage(n("alice")) - alice_base, 10 * static_cast<int64_t>(longer.size()));
   // Only the difference is billed and reported: the longer module has 41 bytes, so the change is
   // 410 - 390 = 20.
   EXPECT_EQ(last_ram_op(),
             ram_op("alice", "code", "update", "setcode", "alice", 10 * (static_cast<int64_t>(longer.size()) - n_bytes)));

   // Replacing it by another module of the same size bills nothing and sets no trace.
   dm.on_ram_trace("untouched", "x", "y", "z");
   // One instruction differs from the longer module, so the hash changes while the size does not.
   const auto same_size = module_with_body({0x01, 0x00, 0x01});
   ASSERT_EQ(same_size.size(), longer.size());
   ASSERT_EQ(run(setcode{n("alice"), 0, 0, same_size}, {active_of("alice")}).format, "<ok>");
   EXPECT_EQ(chain.ram_usage(n("alice")) - alice_base, 10 * static_cast<int64_t>(longer.size()));
   EXPECT_EQ(pending_trace(), "untouched|x|y|z");
   // The sequence counts all three successful changes, including the one that billed nothing.
   EXPECT_EQ(chain.metadata(n("alice")).code_sequence, 3u);
}

TEST_F(NativeActions, setcode_refusals_change_nothing) {
   const auto code = module_with_body({0x01});
   // Alice needs code in place first: the row that sets the same code again depends on it, and
   // carol stays without code for the row about clearing.
   ASSERT_EQ(run(setcode{n("alice"), 0, 0, code}, {active_of("alice")}).format, "<ok>");
   const int64_t usage = chain.ram_usage(n("alice"));
   struct refusal_case {
      const char* what;
      setcode payload;
      std::string expected;
   };
   const std::vector<refusal_case> cases = {
       {"vm type", {n("alice"), 1, 0, code}, "code should be 0"},
       {"vm version", {n("alice"), 0, 1, code}, "version should be 0"},
       {"same code again", {n("alice"), 0, 0, code}, "contract is already running this version of code"},
       {"clearing an account without code", {n("carol"), 0, 0, {}}, "contract is already cleared"},
       {"signer", {n("carol"), 0, 0, code}, "missing authority of ${account}"},
       {"not a module", {n("alice"), 0, 0, {'n', 'o', 'p', 'e'}}, "<not ok>"},
   };
   for (const auto& tc : cases) {
      SCOPED_TRACE(tc.what);
      // Each row is signed by the account it changes, except the one named "signer", where alice
      // signs for carol.
      const char* signer = std::string(tc.what) == "signer" ? "alice" : tc.payload.account == n("carol") ? "carol" : "alice";
      const auto out = run_unchecked(tc.payload, {active_of(signer)});
      if (tc.expected == "<not ok>")
         EXPECT_NE(out.format, "<ok>");
      else
         EXPECT_EQ(out.format, tc.expected);
   }
   EXPECT_EQ(chain.ram_usage(n("alice")), usage);
   // The sequence is still 1 from the setup, so no refused row counted as a change.
   EXPECT_EQ(chain.metadata(n("alice")).code_sequence, 1u);
}

TEST_F(NativeActions, setabi_bills_the_size_change) {
   const int64_t base = chain.ram_usage(n("alice"));
   struct abi_case {
      const char* what;
      std::vector<char> abi;
      int64_t total;
      std::string trace;
   };
   // Each row starts from the ABI left by the one before, so the size goes 0, 0, 5, 5, 2, 0 and
   // the changes are 0, 5, 0, -3 and -2. The operation depends on both sizes: from nothing is
   // "add", to nothing is "remove", between two non-empty sizes is "update", and an equal size
   // writes no line.
   const std::vector<abi_case> cases = {
       {"empty on none", {}, 0, "<none>"},
       {"five bytes", {'a', 'b', 'c', 'd', 'e'}, 5, "add"},
       {"five other bytes", {'v', 'w', 'x', 'y', 'z'}, 5, "<none>"},
       {"two bytes", {'a', 'b'}, 2, "update"},
       {"empty again", {}, 0, "remove"},
   };
   uint64_t sequence = 0;
   int64_t previous = 0;
   for (const auto& tc : cases) {
      SCOPED_TRACE(tc.what);
      // Planted again for each row, because a row that bills RAM replaces the pending trace.
      dm.on_ram_trace("untouched", "x", "y", "z");
      const size_t lines_before = ram_ops().size();
      ASSERT_EQ(run(setabi{n("alice"), tc.abi}, {active_of("alice")}).format, "<ok>");
      EXPECT_EQ(chain.ram_usage(n("alice")) - base, tc.total);
      // The sequence rises on every accepted action, even when an empty ABI is set where there was
      // none.
      EXPECT_EQ(chain.metadata(n("alice")).abi_sequence, ++sequence);
      const auto& stored = chain.state->get<account_object, by_name>(n("alice")).abi;
      // Built from pointer and length, since the stored bytes need not end in a zero and may be
      // empty.
      EXPECT_EQ(std::string(stored.data(), stored.size()), std::string(tc.abi.begin(), tc.abi.end()));
      if (tc.trace == "<none>") {
         EXPECT_EQ(ram_ops().size(), lines_before);
         EXPECT_EQ(pending_trace(), "untouched|x|y|z");
      } else {
         EXPECT_EQ(last_ram_op(), ram_op("alice", "abi", tc.trace.c_str(), "setabi", "alice", tc.total - previous));
      }
      previous = tc.total;
   }
}

TEST_F(NativeActions, dry_run_changes_nothing_for_deep_mind) {
   test_chain::push_options dry;
   dry.type = trx_type::dry_run;
   // Without the declared-authorization check, the outcome depends on the handlers alone. The
   // options are passed by value, so the same object serves all three calls.
   dry.check_authorization = false;
   dm.on_ram_trace("untouched", "x", "y", "z");
   EXPECT_EQ(run(updateauth{n("alice"), n("custom"), n("active"), key_auth(1)}, {active_of("alice")}, dry).format, "<ok>");
   EXPECT_EQ(run(linkauth{n("alice"), n("token"), n("t"), n("active")}, {active_of("alice")}, dry).format, "<ok>");
   EXPECT_EQ(run(setabi{n("alice"), {'a'}}, {active_of("alice")}, dry).format, "<ok>");
   EXPECT_EQ(pending_trace(), "untouched|x|y|z");
   // This covers the whole test, so it also relies on the accounts created by the fixture writing
   // no RAM lines.
   EXPECT_TRUE(ram_ops().empty());
}

}  // namespace

namespace {

// ---- cancelling delayed transactions -------------------------------------------------------------

class CancelDelay : public NativeActions {
 protected:
   /// Stores a delayed transaction of alice's and returns its row.
   const generated_transaction_object& delay_one() {
      transaction delayed = chain.make_transaction({action({active_of("alice")}, n("token"), n("transfer"), {})});
      // The delay makes the push store the transaction for later instead of running it, so the
      // token account needs no handler for transfer.
      delayed.delay_sec = 10;
      delayed.expiration = jx::time_point_sec(chain.block_time + jx::seconds(60 + pushed++));
      chain.push_transaction(std::move(delayed));
      const auto& index = chain.state->get_index<generated_transaction_multi_index, by_delay>();
      // The last entry in delay order is the row just stored, as long as no other stored
      // transaction is due later; the tests call this once each. The reference is good only until
      // the row is removed.
      return *index.rbegin();
   }
};

TEST_F(CancelDelay, removes_the_row_and_refunds_its_payer) {
   const int64_t base = chain.ram_usage(n("alice"));
   const auto& row = delay_one();
   // Copied because the cancel below deletes the row and the id is needed afterwards.
   const jx::sha256 trx_id = row.trx_id;
   // A stored transaction costs a fixed 272 bytes plus its packed size, billed to alice, who
   // authorized it.
   const int64_t billed = 272 + static_cast<int64_t>(row.packed_trx.size());
   EXPECT_EQ(chain.ram_usage(n("alice")) - base, billed);

   ASSERT_EQ(run(canceldelay{active_of("alice"), trx_id}, {active_of("alice")}).format, "<ok>");
   EXPECT_EQ((chain.state->find<generated_transaction_object, by_trx_id>(trx_id)), nullptr);
   EXPECT_EQ(chain.ram_usage(n("alice")), base);

   // Once gone, the declared-authorization check refuses a second cancel; without it the
   // action finds nothing and changes nothing.
   EXPECT_EQ(run(canceldelay{active_of("alice"), trx_id}, {active_of("alice")}).format,
             "cannot cancel trx_id=${tid}, there is no deferred transaction with that transaction id");
   EXPECT_EQ(run_unchecked(canceldelay{active_of("alice"), trx_id}, {active_of("alice")}).format, "<ok>");
   EXPECT_EQ(chain.ram_usage(n("alice")), base);
}

TEST_F(CancelDelay, handler_checks_the_actor_only) {
   const jx::sha256 trx_id = delay_one().trx_id;
   // Carol is refused because the handler looks for the actor of the cancelling authority among
   // the signers, here alice.
   EXPECT_EQ(run_unchecked(canceldelay{active_of("alice"), trx_id}, {active_of("carol")}).format,
             "missing authority of ${account}");
   EXPECT_NE((chain.state->find<generated_transaction_object, by_trx_id>(trx_id)), nullptr);
   // The owner permission of the same actor passes the handler's own check.
   EXPECT_EQ(run_unchecked(canceldelay{active_of("alice"), trx_id}, {{n("alice"), n("owner")}}).format, "<ok>");
   EXPECT_EQ((chain.state->find<generated_transaction_object, by_trx_id>(trx_id)), nullptr);
}

TEST_F(CancelDelay, rows_survive_when_deferred_transactions_are_disabled_or_sent_by_contracts) {
   const auto& row = delay_one();
   const jx::sha256 trx_id = row.trx_id;
   // A contract's deferred transaction under the same sender id is never the one cancelled.
   const auto& contract_row = chain.state->create<generated_transaction_object>([&](generated_transaction_object& g) {
      // This row repeats the sender id of the delayed transaction but has token as its sender, so
      // a lookup that ignored the sender could pick the wrong one.
      g.trx_id = jx::sha256::hash(std::string("contract trx"));
      g.sender = n("token");
      g.sender_id = row.sender_id;
      g.payer = n("token");
   });
   // Kept by value so that the final lookup does not depend on the reference to the row.
   const auto contract_row_id = contract_row.id;

   chain.active_features.insert(builtin_protocol_feature_t::disable_deferred_trxs_stage_1);
   EXPECT_EQ(run_unchecked(canceldelay{active_of("alice"), trx_id}, {active_of("alice")}).format, "<ok>");
   // With the feature active the action reports success and leaves the row alone, so the outcome
   // by itself does not tell whether anything was cancelled.
   EXPECT_NE((chain.state->find<generated_transaction_object, by_trx_id>(trx_id)), nullptr);

   // Turning the feature off again shows that the same cancel does remove the row, so the survival
   // above was due to the feature and not to a wrong id.
   chain.active_features.erase(builtin_protocol_feature_t::disable_deferred_trxs_stage_1);
   EXPECT_EQ(run_unchecked(canceldelay{active_of("alice"), trx_id}, {active_of("alice")}).format, "<ok>");
   EXPECT_EQ((chain.state->find<generated_transaction_object, by_trx_id>(trx_id)), nullptr);
   EXPECT_NE(chain.state->find<generated_transaction_object>(contract_row_id), nullptr);
}

}  // namespace
