// Checks of declared authorizations: the permission-changing system actions' own rules, the
// decoding of their payloads, transaction and single-permission checks with delays, provided
// permissions and unused keys, and the keys a transaction requires.

#include <korvo/chain/authorization_manager.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/global_property_object.hpp>
#include <korvo/chain/protocol_state_object.hpp>
#include <korvo/chain/transaction_object.hpp>

#include "support/exception_reading.hpp"
#include "support/key_fixtures.hpp"

#include <jx/filesystem.hpp>
#include <jx/io/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include <dlfcn.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace korvo::chain;

// Counts every exception thrown in this program, so a test can see how an answer was reached.
namespace {
// Cumulative for the whole program and not reset between tests, so a test has to read it before
// and after a step and compare the difference.
std::atomic<int> throws_seen{0};
}  // namespace

// Takes the place of the runtime's throw under its symbol name. The function has a name of its
// own because compilers disagree on the declaration of `__cxa_throw` they already know.
extern "C" [[noreturn]] void counting_cxa_throw(void* object, void* type, void (*destroy)(void*)) __asm__("__cxa_throw");
extern "C" void counting_cxa_throw(void* object, void* type, void (*destroy)(void*)) {
   using throw_fn = void (*)(void*, void*, void (*)(void*));
   // RTLD_NEXT looks past the object that holds this function, so the lookup finds the runtime's
   // own definition and not this one again, which would recurse without end. The static makes the
   // lookup happen once, at the first throw.
   static const auto next = reinterpret_cast<throw_fn>(dlsym(RTLD_NEXT, "__cxa_throw"));
   // The count has to come before the call below, because control does not come back from it. A
   // bare `throw;` goes through `__cxa_rethrow` instead and adds nothing here, so an exception
   // passed on that way still counts once.
   throws_seen.fetch_add(1, std::memory_order_relaxed);
   // Hands over to the real throw, which unwinds the stack. The pointer type cannot say that the
   // call does not return, so the builtin after it keeps the [[noreturn]] promise for the
   // compiler.
   next(object, type, destroy);
   __builtin_unreachable();
}

namespace {

// One day in microseconds, 24 * 3600 * 1'000'000, the unit that jx::microseconds takes. The
// authorities' waits and the chain's maximum delay are in seconds, so 45 * day_us matches a limit
// of 45 * 24 * 3600.
constexpr int64_t day_us = 86'400'000'000;

// Stands in for the controller that the authorization manager asks about time, logging and
// features. A test can switch one feature through `fix_linkauth`; the answer for other features is
// false.
struct feature_controller : authorization_controller {
   bool fix_linkauth = false;
   // Mutable because the query that counts itself is a const method. SystemActionRules uses it to
   // prove that a question was not asked at all, which the result alone would not show.
   mutable int feature_queries = 0;
   // Fixed at one second, before both times that `defer` stores. A delay wrongly measured from the
   // block time would come out as 11 s and not 10 s, so CancelDelay would notice.
   jx::time_point pending_block_time() const override { return jx::time_point(jx::microseconds(1'000'000)); }
   authorization_deep_mind* get_deep_mind_logger(bool) const override { return nullptr; }
   bool is_builtin_activated(builtin_protocol_feature_t f) const override {
      ++feature_queries;
      return f == builtin_protocol_feature_t::fix_linkauth_restriction && fix_linkauth;
   }
};

const jx::crypto::public_key key_a = brivon_test::k1_key(1);  // alice@owner
const jx::crypto::public_key key_b = brivon_test::k1_key(2);  // alice@active
const jx::crypto::public_key key_c = brivon_test::k1_key(3);  // alice@trade
const jx::crypto::public_key key_d = brivon_test::k1_key(4);  // bob@owner, bob@active
const jx::crypto::public_key key_e = brivon_test::k1_key(5);  // second key of alice@multi

permission_level lvl(const char* actor, const char* perm) { return {name(actor), name(perm)}; }

std::string arg_json(const jx::exception& e, size_t i, const char* key) {
   const auto data = e.get_log().at(i).get_data();
   return data.find(key) != data.end() ? jx::json::to_string(data[key]) : std::string("<none>");
}

// Produces the byte form that `action::data_as` reads back, so tests can put real payloads into an
// action's data.
template <typename T>
std::vector<char> packed(const T& v) {
   return jx::raw::pack(v);
}

// gtest builds a new fixture object for each test, so every test starts with its own directory,
// database and permission tree. Links, deferred transactions and extra permissions added by one
// test are not visible to another.
class AuthorizationChecks : public ::testing::Test {
 protected:
   void SetUp() override {
      // The size is 16 MiB, 16 * 1'048'576 bytes, shared by all objects a test creates.
      db = std::make_unique<tovarix::database>(dir.path(), tovarix::database::read_write, 16u << 20);
      am = std::make_unique<authorization_manager>(control, *db);
      // Registers the manager's own indices; the three after it are added by hand because the
      // tests fill them directly. Registration comes before the create calls below, which put
      // objects into these indices.
      am->add_indices();
      db->add_index<protocol_state_multi_index>();
      db->add_index<global_property_multi_index>();
      db->add_index<generated_transaction_multi_index>();
      db->create<protocol_state_object>([](auto& p) { p.num_supported_key_types = 3; });
      db->create<global_property_object>([](auto& g) {
         // In seconds: 3'888'000. TransactionChecks probes this border exactly, with a delay of 45
         // days and with one microsecond less, so a change here has to be matched there.
         g.configuration.max_transaction_delay = 45 * 24 * 3600;
         g.configuration.max_authority_depth = 6;
      });
      am->initialize_database();
      // Alice's tree has owner at the root, with active and other below it; trade, slow, far,
      // quick and multi hang below active. The rule tests depend on this shape: owner can stand in
      // for active, while other, a sibling, and trade, a child, cannot.
      const auto& owner = perm("alice", "owner", 0, authority(key_a));
      const auto& active = perm("alice", "active", owner.id._id, authority(key_b));
      perm("alice", "trade", active.id._id, authority(key_c));
      perm("alice", "other", owner.id._id, authority(key_c));
      authority waits;  // satisfied by key_b after ten days
      // The key and the wait weigh 1 each, so with a threshold of 2 neither is enough alone. The
      // permissions far and quick use the same pattern, so for all three the length of the delay
      // decides once key_b is given.
      waits.threshold = 2;
      waits.keys.push_back({key_b, 1});
      waits.waits.push_back({10 * 24 * 3600, 1});
      perm("alice", "slow", active.id._id, waits);
      authority far;  // satisfied by key_b after fifty days, beyond the chain's maximum delay
      far.threshold = 2;
      far.keys.push_back({key_b, 1});
      far.waits.push_back({50 * 24 * 3600, 1});
      perm("alice", "far", active.id._id, far);
      authority quick;  // satisfied by key_b after ten seconds
      quick.threshold = 2;
      quick.keys.push_back({key_b, 1});
      // Ten seconds equals the delay of the transactions made by `defer`, 12 s minus 2 s. That
      // lets a canceldelay row meet this wait exactly, with no delay provided by the transaction
      // itself.
      quick.waits.push_back({10, 1});
      perm("alice", "quick", active.id._id, quick);
      authority multi;
      multi.threshold = 1;
      // The order of the two keys matters: key_e is listed before key_a, and RequiredKeys expects
      // key_e alone to be chosen when both are available.
      multi.keys.push_back({key_e, 1});
      multi.keys.push_back({key_a, 1});
      perm("alice", "multi", active.id._id, multi);
      const auto& bob_owner = perm("bob", "owner", 0, authority(key_d));
      perm("bob", "active", bob_owner.id._id, authority(key_d));
   }

   // Parent 0 creates a root permission; otherwise the parent is passed as the raw number of an
   // existing permission's id. The result refers to the new permission, so its id can serve as the
   // parent of the next one.
   const permission_object& perm(const char* owner, const char* n, int64_t parent, const authority& a) {
      return am->create_permission(name(owner), name(n), permission_id_type(parent), a, false);
   }
   // Writes the link object straight into the database, so none of the linkauth rules apply. Tests
   // can therefore set up any link first and then ask how the checks respond to it.
   void link(const char* account, const char* code, const char* action, const char* required) {
      db->create<permission_link_object>([&](auto& l) {
         l.account = name(account);
         l.code = name(code);
         l.message_type = name(action);
         l.required_permission = name(required);
      });
   }
   /// A deferred transaction whose one action declares `declared`, published at 2 s and delayed 10 s.
   jx::sha256 defer(const char* sender, const permission_level& declared, uint8_t tag) {
      transaction trx;
      // The action declares carol@active first, so a check that looks for `declared` must search
      // beyond the first authorization to find it. Carol has no permissions in this fixture;
      // storing the transaction does not need them.
      trx.actions.push_back(action({lvl("carol", "active"), declared}, name("token"), name("transfer"), {}));
      jx::sha256 id;
      // The tag sets the id apart from those of other calls and also serves as the sender id, so a
      // test must use a different tag for each transaction it defers.
      id.data()[0] = static_cast<char>(tag);
      db->create<generated_transaction_object>([&](auto& g) {
         g.trx_id = id;
         g.sender = name(sender);
         g.sender_id = tag;
         // The delay that canceldelay has to report is delay_until minus published: 12'000'000 -
         // 2'000'000 = 10'000'000 microseconds.
         g.published = jx::time_point(jx::microseconds(2'000'000));
         g.delay_until = jx::time_point(jx::microseconds(12'000'000));
         g.set(trx);
      });
      return id;
   }

   feature_controller control;
   jx::temp_directory dir;
   std::unique_ptr<tovarix::database> db;
   std::unique_ptr<authorization_manager> am;
};

/// Runs `f` and describes the outcome: "ok", or the exception's code and its first format.
std::string outcome(const std::function<void()>& f) {
   // Only jx exceptions become text; anything else leaves the function and fails the test in
   // gtest, so an unexpected kind of error cannot pass for a refusal.
   try {
      f();
      return "ok";
   } catch (const jx::exception& e) {
      // The format is taken before its arguments are filled in, which is why expected strings
      // contain placeholders such as ${level}. The arguments need checks of their own, made with
      // `arg_json` or `chain_test::arg`.
      return std::to_string(e.code()) + " " + chain_test::formats(e).at(0);
   }
}

TEST_F(AuthorizationChecks, SystemActionRules) {
   struct case_t {
      const char* what;
      std::function<void()> check;
      std::string expected;
   };
   const std::string perm_query = "3060001 Failed to retrieve permission: ${level} (${what})";
   // Makes a check to be run later. The inner lambda copies the arguments, because they are gone
   // once this call returns, while the manager is reached through `this`. The new authority is
   // left empty, as these rows judge the declared level and not the content of the change.
   const auto U = [&](const char* account, const char* permission, const char* parent, std::vector<permission_level> auths) {
      return [=, this] { am->check_updateauth_authorization({name(account), name(permission), name(parent), {}}, auths); };
   };
   const auto D = [&](const char* account, const char* permission, std::vector<permission_level> auths) {
      return [=, this] { am->check_deleteauth_authorization({name(account), name(permission)}, auths); };
   };
   // The permission to link is owner in each row, yet rows that declare only active can pass. The
   // minimum comes from the link that already exists for the action, or is active without one, and
   // not from the permission being linked.
   const auto L = [&](const char* code, const char* type, std::vector<permission_level> auths) {
      return [=, this] { am->check_linkauth_authorization({name("alice"), name(code), name(type), name("owner")}, auths); };
   };
   const auto N = [&](const char* code, const char* type, std::vector<permission_level> auths) {
      return [=, this] { am->check_unlinkauth_authorization({name("alice"), name(code), name(type)}, auths); };
   };
   const std::string u3 = "3090005 updateauth action declares irrelevant authority '${auth}'; minimum authority is ${min}";
   const std::string l8 = "3090005 link action declares irrelevant authority '${auth}'; minimum authority is ${min}";
   const std::string n4 = "3090005 unlink action declares irrelevant authority '${auth}'; minimum authority is ${min}";
   // The action's own link takes precedence over the contract-wide one: dex::trade needs owner
   // although dex as a whole is linked to active. An action without its own link, such as
   // dex::swap, falls back to active.
   link("alice", "dex", "trade", "owner");
   link("alice", "dex", "", "active");
   link("alice", "game", "play", "korvo.any");
   // The minimum for updateauth is the permission itself if it exists, otherwise its parent. For
   // newp under active that is alice@active: owner passes as its ancestor, other is refused as a
   // sibling. For active itself, active passes and its child trade does not. If neither permission
   // nor parent exists, the lookup fails before the declared level is compared.
   const std::vector<case_t> cases{
       {"new permission under active, declared owner", U("alice", "newp", "active", {lvl("alice", "owner")}), "ok"},
       {"new permission under active, declared a sibling of active", U("alice", "newp", "active", {lvl("alice", "other")}), u3},
       {"changing active, declared its child", U("alice", "active", "owner", {lvl("alice", "trade")}), u3},
       {"changing active, declared active", U("alice", "active", "owner", {lvl("alice", "active")}), "ok"},
       {"permission and parent both absent", U("alice", "newp", "nope", {lvl("alice", "nosuch")}), perm_query},
       {"updateauth with two authorizations", U("alice", "active", "owner", {lvl("alice", "owner"), lvl("alice", "owner")}),
        "3090005 updateauth action should only have one declared authorization"},
       {"updateauth with none", U("alice", "active", "owner", {}),
        "3090005 updateauth action should only have one declared authorization"},
       {"updateauth by another actor", U("alice", "active", "owner", {lvl("bob", "owner")}),
        "3090005 the owner of the affected permission needs to be the actor of the declared authorization"},
       {"deleteauth of an absent permission", D("alice", "nosuch", {lvl("alice", "nosuch2")}), perm_query},
       {"deleteauth declared by the permission's parent", D("alice", "trade", {lvl("alice", "active")}), "ok"},
       {"deleteauth of owner declared active", D("alice", "owner", {lvl("alice", "active")}),
        "3090005 deleteauth action declares irrelevant authority '${auth}'; minimum authority is ${min}"},
       {"deleteauth with two authorizations", D("alice", "trade", {lvl("alice", "owner"), lvl("alice", "owner")}),
        "3090005 deleteauth action should only have one declared authorization"},
       {"deleteauth by another actor", D("alice", "trade", {lvl("bob", "owner")}),
        "3090005 the owner of the permission to delete needs to be the actor of the declared authorization"},
       {"linkauth with none", L("token", "transfer", {}), "3090005 link action should only have one declared authorization"},
       {"linkauth by another actor", L("token", "transfer", {lvl("bob", "active")}),
        "3090005 the owner of the linked permission needs to be the actor of the declared authorization"},
       {"linking korvo::updateauth", L("korvo", "updateauth", {lvl("alice", "owner")}),
        "3050000 Cannot link korvo::updateauth to a minimum permission"},
       {"linking korvo::deleteauth", L("korvo", "deleteauth", {lvl("alice", "owner")}),
        "3050000 Cannot link korvo::deleteauth to a minimum permission"},
       {"linking korvo::linkauth", L("korvo", "linkauth", {lvl("alice", "owner")}),
        "3050000 Cannot link korvo::linkauth to a minimum permission"},
       {"linking korvo::unlinkauth", L("korvo", "unlinkauth", {lvl("alice", "owner")}),
        "3050000 Cannot link korvo::unlinkauth to a minimum permission"},
       {"linking korvo::canceldelay", L("korvo", "canceldelay", {lvl("alice", "owner")}),
        "3050000 Cannot link korvo::canceldelay to a minimum permission"},
       {"another contract's updateauth before the fix", L("token", "updateauth", {lvl("alice", "owner")}),
        "3050000 Cannot link korvo::updateauth to a minimum permission"},
       {"no link: active is required", L("token", "transfer", {lvl("alice", "active")}), "ok"},
       {"no link: trade is below active", L("token", "transfer", {lvl("alice", "trade")}), l8},
       {"existing link to owner: active is not enough", L("dex", "trade", {lvl("alice", "active")}), l8},
       {"linked to korvo.any: the declared permission is not even looked up", L("game", "play", {lvl("alice", "nosuch")}), "ok"},
       {"unlink with none", N("dex", "trade", {}), "3090005 unlink action should only have one declared authorization"},
       {"unlink by another actor", N("dex", "trade", {lvl("bob", "owner")}),
        "3090005 the owner of the linked permission needs to be the actor of the declared authorization"},
       {"unlink without any link", N("token", "transfer", {lvl("alice", "owner")}),
        "3040000 cannot unlink non-existent permission link of account '${account}' for actions matching '${code}::${action}'"},
       {"unlink covered by the contract-wide link", N("dex", "swap", {lvl("alice", "trade")}), n4},
       {"unlink covered by the contract-wide link, declared active", N("dex", "swap", {lvl("alice", "active")}), "ok"},
       {"unlink of the action's own link", N("dex", "trade", {lvl("alice", "active")}), n4},
       {"unlink of a korvo.any link", N("game", "play", {lvl("alice", "nosuch")}), "ok"},
   };
   // The rows run here, after the links are in place and while `fix_linkauth` is still false,
   // which the row about another contract's updateauth relies on.
   for (const auto& c : cases) EXPECT_EQ(outcome(c.check), c.expected) << c.what;

   // The refusal's arguments: the declared level and the permission it had to satisfy.
   try {
      U("alice", "newp", "active", {lvl("alice", "other")})();
   } catch (const jx::exception& e) {
      // The level was refused against alice@active because newp does not exist yet, so its named
      // parent became the minimum.
      EXPECT_EQ(arg_json(e, 0, "auth"), "{\"actor\":\"alice\",\"permission\":\"other\"}");
      EXPECT_EQ(arg_json(e, 0, "min"), "{\"actor\":\"alice\",\"permission\":\"active\"}");
   }
   try {
      N("token", "transfer", {lvl("alice", "owner")})();
   } catch (const jx::exception& e) {
      EXPECT_EQ(chain_test::arg(e, 0, "account") + " " + chain_test::arg(e, 0, "code") + " " + chain_test::arg(e, 0, "action"),
                "alice token transfer");
   }
   // The feature question is asked only for contracts other than the system account.
   control.feature_queries = 0;
   EXPECT_NE(outcome(L("korvo", "updateauth", {lvl("alice", "owner")})), "ok");
   EXPECT_EQ(control.feature_queries, 0);
   // With the feature on, token::updateauth is treated as an ordinary action: no link exists for
   // it, so alice@active is enough. The system account's updateauth stays refused, which shows
   // that the switch loosens the rule for other contracts alone.
   control.fix_linkauth = true;
   EXPECT_EQ(outcome(L("token", "updateauth", {lvl("alice", "active")})), "ok");
   EXPECT_EQ(outcome(L("korvo", "updateauth", {lvl("alice", "owner")})),
             "3050000 Cannot link korvo::updateauth to a minimum permission");
}

TEST_F(AuthorizationChecks, CancelDelay) {
   const auto good = defer("", lvl("alice", "active"), 1);
   // Same declared level as the first, but with a sender. Canceling is refused with the same
   // message as for an unknown id, so the reply does not tell the two cases apart.
   const auto sent = defer("somebody", lvl("alice", "active"), 2);
   // Holds carol@active and bob@active but no level of alice, for the row where the canceling
   // authority is not found in the transaction.
   const auto other = defer("", lvl("bob", "active"), 3);
   jx::sha256 absent;
   absent.data()[0] = 9;
   // Keeps two levels apart: `canceling` is the one named in the payload and must appear in the
   // deferred transaction, while `auths` is what the action declares and must satisfy `canceling`.
   // So alice@owner may cancel on behalf of alice@active, but alice@trade may not.
   const auto C = [&](const permission_level& canceling, const jx::sha256& id, std::vector<permission_level> auths) {
      return [=, this] { am->check_canceldelay_authorization({canceling, id}, auths); };
   };
   struct case_t {
      const char* what;
      std::function<void()> check;
      std::string expected;
   };
   const std::string c3 = "3040011 cannot cancel trx_id=${tid}, there is no deferred transaction with that transaction id";
   const std::vector<case_t> cases{
       {"cancel declared by owner", C(lvl("alice", "active"), good, {lvl("alice", "owner")}), "ok"},
       {"two authorizations", C(lvl("alice", "active"), good, {lvl("alice", "owner"), lvl("alice", "owner")}),
        "3090005 canceldelay action should only have one declared authorization"},
       {"declared below the canceling authority", C(lvl("alice", "active"), good, {lvl("alice", "trade")}),
        "3090005 canceldelay action declares irrelevant authority '${auth}'; specified authority to satisfy is ${min}"},
       {"another account", C(lvl("alice", "active"), good, {lvl("bob", "owner")}),
        "3090005 canceldelay action declares irrelevant authority '${auth}'; specified authority to satisfy is ${min}"},
       {"sent by a contract", C(lvl("alice", "active"), sent, {lvl("alice", "active")}), c3},
       {"no such transaction", C(lvl("alice", "active"), absent, {lvl("alice", "active")}), c3},
       {"canceling authority not in the transaction", C(lvl("alice", "active"), other, {lvl("alice", "active")}),
        "3050000 canceling_auth in canceldelay action was not found as authorization in the original delayed transaction"},
   };
   for (const auto& c : cases) EXPECT_EQ(outcome(c.check), c.expected) << c.what;
   // On success the check returns the delay of the deferred transaction, 10 s in microseconds. The
   // transaction check uses this value when it judges a canceldelay action's level.
   EXPECT_EQ(am->check_canceldelay_authorization({lvl("alice", "active"), good}, {lvl("alice", "active")}).count(),
             10'000'000);
   try {
      C(lvl("alice", "active"), absent, {lvl("alice", "active")})();
   } catch (const jx::exception& e) {
      EXPECT_EQ(chain_test::arg(e, 0, "tid"), absent.str());
   }
}

// An authority entry naming a permission that does not exist is simply not met: the checker
// finds that out without raising anything, so only a refusal the caller sees is thrown.
TEST_F(AuthorizationChecks, AbsentPermissionsAreAnsweredWithoutExceptions) {
   authority gone;  // met by its wait alone; both accounts are absent
   // The wait alone reaches a threshold of 1. The absent accounts also weigh 1 each, so if either
   // were wrongly counted as met, the row without a delay would pass where it must be refused.
   gone.threshold = 1;
   gone.accounts.push_back({lvl("bob", "nosuch"), 1});
   gone.accounts.push_back({lvl("carol", "active"), 1});
   gone.waits.push_back({10, 1});
   perm("alice", "gone", am->get_permission(lvl("alice", "active")).id._id, gone);
   // Without this link the minimum for token::transfer would be alice@active, and gone, which lies
   // below active, would be refused before its authority was evaluated.
   link("alice", "token", "transfer", "gone");
   const jx::microseconds ten_s(10'000'000);
   transaction carol_trx;
   carol_trx.actions.push_back(action({lvl("carol", "active")}, name("token"), name("transfer"), {}));
   // Here a row also fixes how the answer is reached: zero exceptions for a met permission,
   // exactly one for a refusal. An absent permission found by throwing and catching inside the
   // checker would give the right answer but too high a count.
   struct case_t {
      const char* what;
      std::function<void()> check;
      std::string expected;  ///< "ok" or the code of the refusal
      int throws;            ///< exceptions raised on the way, the refusal included
   };
   const case_t cases[] = {
       {"declared permission met past two absent entries",
        [&] {
           am->check_authorization({action({lvl("alice", "gone")}, name("token"), name("transfer"), {})}, {}, {}, ten_s,
                                   {}, false);
        },
        "ok", 0},
       {"one permission met past two absent entries",
        [&] { am->check_authorization(name("alice"), name("gone"), {}, {}, ten_s, {}, false); }, "ok", 0},
       {"one absent permission", [&] { am->check_authorization(name("carol"), name("active"), {key_d}, {}, ten_s, {}, true); },
        "3090003", 1},
       {"required keys for an absent permission", [&] { (void)am->get_required_keys(carol_trx, {key_d}); }, "3090003", 1},
       {"the entries without the wait's delay", [&] { am->check_authorization(name("alice"), name("gone"), {}, {}, {}, {}, true); },
        "3090003", 1},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      // Read after the table is built and directly before the check, so exceptions from the setup
      // or from earlier rows do not enter the difference.
      const int before = throws_seen.load();
      std::string got = "ok";
      try {
         c.check();
      } catch (const jx::exception& e) {
         got = std::to_string(e.code());
      }
      EXPECT_EQ(got, c.expected);
      EXPECT_EQ(throws_seen.load() - before, c.throws);
   }
}

TEST_F(AuthorizationChecks, PayloadDecoding) {
   const updateauth u{name("alice"), name("active"), name("owner"), authority(key_b)};
   action act({lvl("alice", "owner")}, name("korvo"), name("updateauth"), packed(u));
   const auto back = act.data_as<updateauth>();
   EXPECT_EQ(back.permission, name("active"));
   EXPECT_EQ(back.auth, u.auth);
   act.data.push_back('x');  // bytes after the payload are not looked at
   EXPECT_EQ(act.data_as<updateauth>().parent, name("owner"));

   // The bytes are a valid updateauth for the right account, so the mismatch of the action name
   // alone causes the refusal.
   EXPECT_EQ(outcome([&] { act.data_as<deleteauth>(); }), "3010005 action name is not consistent with action struct");
   // Both the account and the action name are wrong here, and the account is the one reported, so
   // it is checked first. The data is empty, yet no unpacking error appears: both checks come
   // before any decoding.
   action foreign({}, name("token"), name("deleteauth"), {});
   EXPECT_EQ(outcome([&] { foreign.data_as<updateauth>(); }), "3010005 account is not consistent with action struct");
   // Account and name match this time, so decoding starts, but 20 bytes are too few for the four
   // names that a linkauth holds.
   action short_data({}, name("korvo"), name("linkauth"), std::vector<char>(20, 0));
   try {
      short_data.data_as<linkauth>();
      ADD_FAILURE() << "decoded";
   } catch (const jx::exception& e) {
      const auto f = chain_test::formats(e);
      // The message that names the type comes last in the log, after the more detailed ones from
      // deeper in the decoder. Its index, f.size() - 1, is then used to read its argument.
      EXPECT_EQ(f.back(), "error unpacking ${type}");
      EXPECT_EQ(chain_test::arg(e, f.size() - 1, "type"), "korvo::chain::linkauth");
   }
   // Each authorization payload names its type once in a failed decode.
   struct short_payload {
      const char* action_name;
      const char* type;
      std::function<void(const action&)> decode;
   };
   const short_payload payloads[] = {
       {"updateauth", "korvo::chain::updateauth", [](const action& a) { (void)a.data_as<updateauth>(); }},
       {"deleteauth", "korvo::chain::deleteauth", [](const action& a) { (void)a.data_as<deleteauth>(); }},
       {"linkauth", "korvo::chain::linkauth", [](const action& a) { (void)a.data_as<linkauth>(); }},
       {"unlinkauth", "korvo::chain::unlinkauth", [](const action& a) { (void)a.data_as<unlinkauth>(); }},
   };
   for (const auto& p : payloads) {
      SCOPED_TRACE(p.action_name);
      // Twelve bytes are too few even for deleteauth, whose two names make it the shortest of the
      // four payloads. The account and name have to fit the type, or the decode would stop at
      // those checks.
      const action cut({}, name("korvo"), name(p.action_name), std::vector<char>(12, 0));
      try {
         p.decode(cut);
         ADD_FAILURE() << "decoded";
      } catch (const jx::exception& e) {
         const auto f = chain_test::formats(e);
         size_t naming = 0;
         // Looks through all messages and not just the last, because a type named at two levels of
         // decoding would otherwise go unnoticed. Zero and two matches both fail the expectation
         // of one.
         for (size_t i = 0; i < f.size(); ++i)
            if (f[i] == "error unpacking ${type}" && chain_test::arg(e, i, "type") == p.type) ++naming;
         EXPECT_EQ(naming, 1u) << e.to_detail_string();
         EXPECT_EQ(f.back(), "error unpacking ${type}");
      }
   }
}

TEST_F(AuthorizationChecks, TransactionChecks) {
   link("alice", "token", "withdraw", "owner");
   // Actions of game carry no minimum through this link, so rows can declare slow, far or quick,
   // all below active, and test their authorities alone.
   link("alice", "game", "", "korvo.any");
   const auto act = [](const char* code, const char* n, std::vector<permission_level> auths, std::vector<char> data = {}) {
      return action(std::move(auths), name(code), name(n), std::move(data));
   };
   using keys = authorization_manager::key_set;
   using levels = authorization_manager::permission_level_set;
   // One call to the transaction check per row: the keys, the provided delay, whether signatures
   // are skipped, and the levels taken as satisfied beforehand.
   struct case_t {
      const char* what;
      std::vector<action> actions;
      keys provided;
      int64_t delay_us;
      bool check_only;
      levels already;
      std::string expected;
   };
   const std::string unsatisfied =
       "3090003 transaction declares authority '${auth}', but does not have signatures for it under a provided delay of "
       "${provided_delay} ms, provided permissions ${provided_permissions}, provided keys ${provided_keys}, and a delay "
       "max limit of ${delay_max_limit_ms} ms";
   const std::string irrelevant_sig = "3090002 transaction bears irrelevant signatures from these keys: ${keys}";
   const std::string irrelevant_auth = "3090005 action declares irrelevant authority '${auth}'; minimum authority is ${min}";
   // Two payloads for the same action: this one changes trade, so a declared active satisfies it
   // as an ancestor. The next changes active, for which a declared trade is too low.
   const auto up = packed(updateauth{name("alice"), name("trade"), name("active"), authority(key_c)});
   const auto up_active = packed(updateauth{name("alice"), name("active"), name("owner"), authority(key_b)});
   // The deferred transaction was delayed ten seconds: as long as alice@quick's wait.
   const auto cancel_trx = defer("", lvl("alice", "quick"), 7);
   const auto cancel = packed(canceldelay{lvl("alice", "quick"), cancel_trx});
   // Check-only drops the complaints about missing and unused signatures but keeps the
   // minimum-permission rule. A canceldelay lends its level the 10 s of the canceled transaction,
   // so quick passes with a provided delay of 0. If game::play also declares quick, that use has a
   // delay of 0; the smaller value counts for both, and the 10 s wait is no longer met.
   const std::vector<case_t> cases{
       {"no actions, one key", {}, {key_a}, 0, false, {}, irrelevant_sig},
       {"no actions, one key, check only", {}, {key_a}, 0, true, {}, "ok"},
       {"owner above the active minimum", {act("token", "transfer", {lvl("alice", "owner")})}, {key_a}, 0, false, {}, "ok"},
       {"active below an owner link", {act("token", "withdraw", {lvl("alice", "active")})}, {key_b}, 0, false, {}, irrelevant_auth},
       {"a korvo.any link lifts the minimum", {act("game", "play", {lvl("alice", "trade")})}, {key_c}, 0, false, {}, "ok"},
       {"wrong key", {act("token", "transfer", {lvl("alice", "active")})}, {key_c}, 0, false, {}, unsatisfied},
       {"wrong key, check only", {act("token", "transfer", {lvl("alice", "active")})}, {key_c}, 0, true, {}, "ok"},
       {"irrelevant authority even when check only", {act("token", "withdraw", {lvl("alice", "active")})}, {key_b}, 0, true, {},
        irrelevant_auth},
       {"a ten-day wait met", {act("game", "play", {lvl("alice", "slow")})}, {key_b}, 10 * day_us, false, {}, "ok"},
       {"a ten-day wait not met", {act("game", "play", {lvl("alice", "slow")})}, {key_b}, 5 * day_us, false, {}, unsatisfied},
       {"the maximum delay meets every wait", {act("game", "play", {lvl("alice", "far")})}, {key_b}, 45 * day_us, false, {}, "ok"},
       {"just below the maximum", {act("game", "play", {lvl("alice", "far")})}, {key_b}, 45 * day_us - 1, false, {}, unsatisfied},
       {"already satisfied is not evaluated, its key is unused",
        {act("token", "transfer", {lvl("alice", "active")})}, {key_b}, 0, false, {lvl("alice", "active")}, irrelevant_sig},
       {"updateauth skips the minimum lookup, keys still count",
        {act("korvo", "updateauth", {lvl("alice", "active")}, up)}, {key_b}, 0, false, {}, "ok"},
       {"updateauth's own rule", {act("korvo", "updateauth", {lvl("alice", "trade")}, up_active)}, {key_c}, 0, false, {},
        "3090005 updateauth action declares irrelevant authority '${auth}'; minimum authority is ${min}"},
       {"canceldelay's delay meets the wait", {act("korvo", "canceldelay", {lvl("alice", "quick")}, cancel)}, {key_b}, 0, false, {},
        "ok"},
       {"a level declared twice is judged under the smaller delay",
        {act("korvo", "canceldelay", {lvl("alice", "quick")}, cancel), act("game", "play", {lvl("alice", "quick")})}, {key_b}, 0,
        false, {}, unsatisfied},
       {"an absent declared permission", {act("token", "transfer", {lvl("alice", "nosuch")})}, {}, 0, false, {},
        "3060001 Failed to retrieve permission: ${level} (${what})"},
   };
   for (const auto& c : cases) {
      // Unused keys are not permitted in these calls, so a row ending in "ok" without check-only
      // also proves that the provided keys took part.
      EXPECT_EQ(outcome([&] {
                   am->check_authorization(c.actions, c.provided, {}, jx::microseconds(c.delay_us), {}, false, c.check_only,
                                           c.already);
                }),
                c.expected)
          << c.what;
   }

   // The message shows the delay as provided (not capped), the limit and the provided sets.
   try {
      // Even a delay beyond the limit cannot help, because alice@active has no wait and key_c is
      // not its key. Bob's provided permission is no part of that authority either; it is there to
      // be seen in the message.
      am->check_authorization({act("token", "transfer", {lvl("alice", "active")})}, {key_c}, {lvl("bob", "active")},
                              jx::microseconds(50 * day_us + 1999), {}, true);
      ADD_FAILURE() << "satisfied";
   } catch (const unsatisfied_authorization& e) {
      // The delay is cut to whole milliseconds: 50 days are 4'320'000'000 ms and the extra 1999
      // microseconds add 1. The limit below it stays at 3'888'000'000 ms.
      EXPECT_EQ(chain_test::arg(e, 0, "provided_delay"), std::to_string(50 * day_us / 1000 + 1));
      EXPECT_EQ(chain_test::arg(e, 0, "delay_max_limit_ms"), std::to_string(45 * day_us / 1000));
      EXPECT_EQ(arg_json(e, 0, "provided_permissions"), "[{\"actor\":\"bob\",\"permission\":\"active\"}]");
      EXPECT_EQ(arg_json(e, 0, "provided_keys"), "[\"" + key_c.to_string({}) + "\"]");
      EXPECT_EQ(arg_json(e, 0, "auth"), "{\"actor\":\"alice\",\"permission\":\"active\"}");
   }
   try {
      am->check_authorization({act("token", "withdraw", {lvl("alice", "active")})}, {key_b}, {}, jx::microseconds(0), {}, true);
      ADD_FAILURE() << "accepted";
   } catch (const irrelevant_auth_exception& e) {
      EXPECT_EQ(arg_json(e, 0, "min"), "{\"actor\":\"alice\",\"permission\":\"owner\"}");
   }
   // The check-time callback runs once per declared authorization and once per level.
   int calls = 0;
   am->check_authorization({act("token", "transfer", {lvl("alice", "active")}), act("token", "transfer", {lvl("alice", "active")})},
                           {key_b}, {}, jx::microseconds(0), [&] { ++calls; }, false);
   // Two declarations give two calls, and the one distinct level, alice@active, gives the third.
   // Repeating a level does not lead to a second evaluation of its authority.
   EXPECT_EQ(calls, 3);
}

TEST_F(AuthorizationChecks, SinglePermission) {
   using keys = authorization_manager::key_set;
   using levels = authorization_manager::permission_level_set;
   // Asks about one permission of alice with a delay of zero, so only keys and provided
   // permissions can satisfy it.
   const auto check = [&](const char* p, keys k, levels provided, bool permit_unused) {
      return outcome([&] { am->check_authorization(name("alice"), name(p), k, provided, jx::microseconds(0), {}, permit_unused); });
   };
   EXPECT_EQ(check("active", {key_b}, {}, false), "ok");
   // key_a belongs to alice@owner, the parent of active, and still does not count: the authority
   // of active itself is evaluated, and an ancestor's key is not tried in its place.
   EXPECT_EQ(check("active", {key_a}, {}, false),
             "3090003 permission '${auth}' was not satisfied under a provided delay of ${provided_delay} ms, provided "
             "permissions ${provided_permissions}, provided keys ${provided_keys}, and a delay max limit of "
             "${delay_max_limit_ms} ms");
   // A provided permission satisfies itself without keys; a key then took no part.
   EXPECT_EQ(check("active", {}, {lvl("alice", "active")}, false), "ok");
   EXPECT_EQ(check("active", {key_a}, {lvl("alice", "active")}, false), "3090002 irrelevant keys provided: ${keys}");
   EXPECT_EQ(check("active", {key_a}, {lvl("alice", "active")}, true), "ok");
   // No minimum-permission check: a permission below an owner link is asked directly.
   link("alice", "token", "withdraw", "owner");
   EXPECT_EQ(check("trade", {key_c}, {}, false), "ok");
}

TEST_F(AuthorizationChecks, RequiredKeys) {
   transaction trx;
   // With nothing declared, no key is needed, and the unused candidates are not treated as an
   // error.
   EXPECT_TRUE(am->get_required_keys(trx, {key_a, key_e}).empty());
   trx.actions.push_back(action({lvl("alice", "multi")}, name("token"), name("transfer"), {}));
   // Threshold 1 with two listed keys of weight 1: only the first listed one is needed.
   EXPECT_EQ(am->get_required_keys(trx, {key_a, key_e}), authorization_manager::key_set{key_e});
   // The updateauth carries no data, and still the call succeeds: payloads are not decoded here
   // and the system action's own rules are not applied, just the declared levels.
   trx.actions.push_back(action({lvl("bob", "active")}, name("korvo"), name("updateauth"), {}));
   // The result collects the keys used across both actions. key_a and key_c are offered but not
   // needed, so they are left out without a complaint.
   EXPECT_EQ(am->get_required_keys(trx, {key_a, key_e, key_d, key_c}), (authorization_manager::key_set{key_e, key_d}));
   try {
      // Alice's level is still met by key_e, but key_d is missing for bob, so the refusal has to
      // name bob@active. Its text mentions no delay, unlike that of `check_authorization`.
      am->get_required_keys(trx, {key_a, key_e});
      ADD_FAILURE() << "satisfied";
   } catch (const unsatisfied_authorization& e) {
      EXPECT_EQ(chain_test::formats(e).at(0), "transaction declares authority '${auth}', but does not have signatures for it.");
      EXPECT_EQ(arg_json(e, 0, "auth"), "{\"actor\":\"bob\",\"permission\":\"active\"}");
   }
}

}  // namespace
