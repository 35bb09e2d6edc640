// The controller's lists, greylist and switches: refusals leave every setting as it was.

#include "controller/controller_fixture.hpp"

#include <korvo/chain/exceptions.hpp>

#include <jx/crypto/private_key.hpp>

#include <gtest/gtest.h>

using namespace korvo::chain;
using namespace controller_test;
using name_set = boost::container::flat_set<name>;

namespace {
// Runs f and returns the text of the refusal. E is named by the caller and F is deduced. An
// exception that is not an E passes through and fails the test, so the type is checked along with
// the text.
template <typename E, typename F>
std::string refusal(F&& f) {
   try {
      f();
   } catch (const E& e) {
      return e.to_detail_string();
   }
   // A call that is accepted yields this text, in which none of the expected messages can be
   // found, so the caller's check fails.
   return "no refusal";
}
}  // namespace

TEST(controller_settings, greylist_limit_accepts_one_to_a_thousand) {
   controller_fixture f;
   auto& ctl = f.make();
   struct case_t {
      uint32_t limit;
      bool accepted;
   };
   // Follows the last accepted limit. The starting value is never compared, because the first case
   // is accepted and replaces it with 1.
   uint32_t stored = 1000;
   // Accepted and refused limits alternate, so each refusal has a known value to preserve: 0 must
   // leave 1 in place, and 1001 must leave 1000. The final 7 shows that refusals do not block
   // later changes.
   for (const case_t c : {case_t{1, true}, case_t{0, false}, case_t{1000, true}, case_t{1001, false}, case_t{7, true}}) {
      SCOPED_TRACE(c.limit);
      if (c.accepted) {
         ctl.set_greylist_limit(c.limit);
         stored = c.limit;
      } else {
         const auto text = refusal<misc_exception>([&] { ctl.set_greylist_limit(c.limit); });
         EXPECT_NE(text.find("Invalid limit (" + std::to_string(c.limit) +
                             ") passed into set_greylist_limit. Must be between 1 and 1000."),
                   std::string::npos)
             << text;
      }
      EXPECT_EQ(ctl.get_greylist_limit(), stored);
   }
   ctl.add_resource_greylist(name("alice"));
   // The greylist is a set: adding an account twice keeps one entry, so a single removal is
   // enough. Removing bob, who was never added, does nothing.
   ctl.add_resource_greylist(name("alice"));
   EXPECT_TRUE(ctl.is_resource_greylisted(name("alice")));
   EXPECT_EQ(ctl.get_resource_greylist().size(), 1u);
   ctl.remove_resource_greylist(name("alice"));
   ctl.remove_resource_greylist(name("bob"));
   EXPECT_FALSE(ctl.is_resource_greylisted(name("alice")));
}

TEST(controller_settings, contract_and_actor_lists) {
   controller_fixture f;
   auto& ctl = f.make();
   // With both lists empty, every contract passes.
   EXPECT_NO_THROW(ctl.check_contract_list(name("anyone")));

   ctl.set_contract_whitelist({name("token")});
   ctl.set_contract_blacklist({name("token"), name("evil")});
   EXPECT_NO_THROW(ctl.check_contract_list(name("token")));  // only the whitelist counts
   // evil is missing from the whitelist and present on the blacklist. The exception type shows
   // that the whitelist decides while it has entries.
   EXPECT_NE(refusal<contract_whitelist_exception>([&] { ctl.check_contract_list(name("evil")); })
                 .find("account 'evil' is not on the contract whitelist"),
             std::string::npos);
   // An empty whitelist means no restriction, not that everyone is shut out. Clearing it brings
   // the blacklist into force.
   ctl.set_contract_whitelist({});
   EXPECT_NE(refusal<contract_blacklist_exception>([&] { ctl.check_contract_list(name("evil")); })
                 .find("account 'evil' is on the contract blacklist"),
             std::string::npos);

   ctl.set_actor_whitelist({name("alice"), name("bob")});
   ctl.set_actor_blacklist({name("alice")});
   // A transaction without actors passes even while a whitelist is set, since no actor is missing
   // from it.
   EXPECT_NO_THROW(ctl.check_actor_list({}));
   EXPECT_NO_THROW(ctl.check_actor_list({name("alice")}));
   // One unlisted actor is enough to refuse the whole set: bob is listed, carol is not, and the
   // message names her.
   const auto missing = refusal<actor_whitelist_exception>([&] { ctl.check_actor_list({name("bob"), name("carol")}); });
   EXPECT_NE(missing.find("authorizing actor(s) in transaction are not on the actor whitelist: "), std::string::npos);
   EXPECT_NE(missing.find("carol"), std::string::npos);
   ctl.set_actor_whitelist({});
   // The blacklist works the other way round: one listed actor, alice, is enough, although bob is
   // not on it.
   const auto banned = refusal<actor_blacklist_exception>([&] { ctl.check_actor_list({name("alice"), name("bob")}); });
   EXPECT_NE(banned.find("authorizing actor(s) in transaction are on the actor blacklist: "), std::string::npos);

   ctl.set_actor_whitelist({name("x")});
   EXPECT_EQ(ctl.get_actor_whitelist(), name_set{name("x")});
   EXPECT_EQ(f.cfg.actor_whitelist.size(), 0u);  // the caller's configuration is never changed
}

TEST(controller_settings, action_blacklist_is_checked_before_it_is_replaced) {
   controller_fixture f;
   auto& ctl = f.make();
   ctl.set_action_blacklist({{name("token"), name("transfer")}});
   struct case_t {
      std::pair<name, name> bad;
      const char* message;
   };
   // Each refused list starts with a valid pair. If entries were stored one by one, dice::roll
   // would remain and the size would be 2; it stays 1 because the whole list is checked first.
   for (const case_t& c : {case_t{{name(), name("issue")}, "Action blacklist - contract name should not be empty"},
                           case_t{{name("token"), name()}, "Action blacklist - action name should not be empty"}}) {
      SCOPED_TRACE(c.message);
      try {
         ctl.set_action_blacklist({{name("dice"), name("roll")}, c.bad});
         ADD_FAILURE() << "accepted";
      } catch (const chain_exception& e) {
         EXPECT_NE(e.to_detail_string().find(c.message), std::string::npos);
      }
      EXPECT_EQ(ctl.get_action_blacklist().size(), 1u);
   }
   EXPECT_NE(refusal<action_blacklist_exception>([&] { ctl.check_action_list(name("token"), name("transfer")); })
                 .find("action 'token::transfer' is on the action blacklist"),
             std::string::npos);
   // Contract and action must both match, so another action of the same contract passes.
   EXPECT_NO_THROW(ctl.check_action_list(name("token"), name("issue")));

   // Deriving the key from a fixed hash gives the same key on every run.
   const auto key = jx::crypto::private_key::regenerate(jx::sha256::hash(std::string("k"))).get_public_key();
   ctl.set_key_blacklist({key});
   EXPECT_NE(refusal<key_blacklist_exception>([&] { ctl.check_key_list(key); }).find("is on the key blacklist"),
             std::string::npos);
}

TEST(controller_settings, optimizing_compiler_whitelist_matches_the_name_suffix) {
   controller_fixture f;
   // The configuration is filled in before make(), which builds the controller from it.
   f.cfg.zulvmoc_whitelist_suffixes = {name("token")};
   auto& ctl = f.make();
   struct case_t {
      const char* account;
      bool whitelisted;
   };
   // The part after the last dot is compared as a whole: korvo.token and a.b.token both give
   // token, while token.a gives a. tokens and a.tokenx only contain the word and do not match.
   for (const case_t c : {case_t{"token", true}, case_t{"korvo.token", true}, case_t{"a.b.token", true},
                          case_t{"token.a", false}, case_t{"tokens", false}, case_t{"a.tokenx", false},
                          case_t{"alice", false}}) {
      SCOPED_TRACE(c.account);
      EXPECT_EQ(ctl.is_zul_vm_oc_whitelisted(name(c.account)), c.whitelisted);
   }
   controller_fixture g;
   // With several suffixes, matching one of them is enough. The name .x has nothing before its dot
   // and still gives x.
   g.cfg.zulvmoc_whitelist_suffixes = {name("c"), name("x")};
   auto& ctl2 = g.make();
   EXPECT_TRUE(ctl2.is_zul_vm_oc_whitelisted(name("a.b.c")));
   EXPECT_TRUE(ctl2.is_zul_vm_oc_whitelisted(name(".x")));
}

TEST(controller_settings, switches_and_error_codes) {
   controller_fixture f;
   f.cfg.trusted_producers = {name("bp1")};
   auto& ctl = f.make();
   EXPECT_TRUE(ctl.skip_db_sessions(controller::block_status::irreversible));
   EXPECT_FALSE(ctl.skip_db_sessions(controller::block_status::validated));
   // Irreversible blocks skip database sessions only while replay optimisations are allowed, so
   // this switch takes the shortcut away.
   ctl.set_disable_replay_opts(true);
   EXPECT_FALSE(ctl.skip_db_sessions(controller::block_status::irreversible));

   EXPECT_TRUE(ctl.is_trusted_producer(name("bp1")));
   EXPECT_FALSE(ctl.is_trusted_producer(name("bp2")));
   // In light validation a producer counts as trusted without being on the configured list, as bp2
   // now shows.
   f.impl().configuration.validation_mode = controller::validation_mode::light;
   EXPECT_TRUE(ctl.is_trusted_producer(name("bp2")));

   EXPECT_FALSE(ctl.get_subjective_cpu_leeway().has_value());
   ctl.set_subjective_cpu_leeway(jx::microseconds(250));
   EXPECT_EQ(ctl.get_subjective_cpu_leeway(), jx::microseconds(250));
   EXPECT_TRUE(ctl.is_write_window());
   ctl.set_to_read_window();
   EXPECT_FALSE(ctl.is_write_window());

   EXPECT_NE(refusal<misc_exception>([&] { ctl.enable_deep_mind(nullptr); })
                 .find("Invalid logger passed into enable_deep_mind, must be set"),
             std::string::npos);
   // The refused call left no logger behind, whichever value the flag has.
   EXPECT_EQ(ctl.get_deep_mind_logger(true), nullptr);
   EXPECT_EQ(ctl.get_deep_mind_logger(false), nullptr);

   // Only chain exceptions translate to an error code; a plain library assertion gives none.
   EXPECT_FALSE(controller::convert_exception_to_error_code(jx::assert_exception()).has_value());
   misc_exception without_code(JX_LOG_MESSAGE(error, "x", ));
   // A chain exception without a code of its own gets this generic one. The value is above the
   // largest signed 64-bit number, hence the unsigned suffix. A code that was set, like the 42
   // below, is returned as it is.
   EXPECT_EQ(controller::convert_exception_to_error_code(without_code), std::optional<uint64_t>(10000000000000000000ull));
   without_code.error_code = 42;
   EXPECT_EQ(controller::convert_exception_to_error_code(without_code), std::optional<uint64_t>(42));

   EXPECT_FALSE(ctl.configured_peer_keys_updated());  // retrieval never switched on
   EXPECT_FALSE(ctl.get_peer_info(name("bp1")).has_value());
}
