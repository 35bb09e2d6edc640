// The node's actor and contract lists: which sets of actors pass, which contracts run, what
// the refusals name, and that the lists apply only to blocks this node builds.

#include "controller/controller_trx_node.hpp"
#include "support/exception_reading.hpp"

#include <jx/io/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace korvo::chain;
using namespace controller_test;

namespace {

using name_set = boost::container::flat_set<name>;

name_set names(std::initializer_list<const char*> list) {
   name_set s;
   for (const char* n : list) s.insert(name(n));
   return s;
}

/// The "actors" argument of the refusal, as text; empty when the check passed.
std::string refused_actors(controller& ctl, const name_set& actors) {
   try {
      ctl.check_actor_list(actors);
      return "";
   } catch (const jx::exception& e) {
      EXPECT_TRUE(e.code() == actor_whitelist_exception::code_value ||
                  e.code() == actor_blacklist_exception::code_value);
      const auto data = e.get_log().at(0).get_data();
      return jx::json::to_string(data["actors"]);
   }
}

TEST(ControllerLists, ActorWhitelistAndBlacklistCases) {
   struct row {
      name_set whitelist;
      name_set blacklist;
      name_set actors;
      std::string refused;  // the refused actors as JSON, empty when the actors pass
   };
   const std::vector<row> rows{
       {names({"b", "c"}), {}, {}, ""},                                           // no actors pass
       {names({"b", "c"}), names({"b"}), names({"b"}), ""},                       // the blacklist is ignored
       {names({"b", "c"}), {}, names({"a", "c"}), R"(["a"])"},                    // fails the range test
       {names({"a", "b", "c", "e"}), {}, names({"b", "d"}), R"(["d"])"},         // fails in the walk
       {names({"a", "b", "c", "e"}), {}, names({"a", "e"}), ""},
       {{}, names({"m"}), names({"a", "z"}), ""},                                 // walk finds no match
       {{}, names({"m", "n"}), names({"a", "m"}), R"(["m"])"},
       {{}, names({"m", "n"}), names({"m", "n", "o"}), R"(["m","n"])"},
       {{}, names({"m"}), names({"n", "o"}), ""},                                 // range test passes it
       {{}, {}, names({"anyone"}), ""},
   };
   trx_node n;
   for (const row& r : rows) {
      n.ctl->set_actor_whitelist(r.whitelist);
      n.ctl->set_actor_blacklist(r.blacklist);
      EXPECT_EQ(refused_actors(*n.ctl, r.actors), r.refused);
   }
}

TEST(ControllerLists, ContractListCases) {
   struct row {
      name_set whitelist;
      name_set blacklist;
      const char* code;
      int64_t refused_code;  // 0 when the contract may run
   };
   const std::vector<row> rows{
       {{}, {}, "token", 0},
       {names({"token"}), names({"token"}), "token", 0},
       {names({"token"}), {}, "other", contract_whitelist_exception::code_value},
       {{}, names({"evil"}), "evil", contract_blacklist_exception::code_value},
       {{}, names({"evil"}), "token", 0},
   };
   trx_node n;
   for (const row& r : rows) {
      n.ctl->set_contract_whitelist(r.whitelist);
      n.ctl->set_contract_blacklist(r.blacklist);
      try {
         n.ctl->check_contract_list(name(r.code));
         EXPECT_EQ(r.refused_code, 0) << r.code;
      } catch (const jx::exception& e) {
         EXPECT_EQ(e.code(), r.refused_code) << r.code;
      }
   }
}

TEST(ControllerLists, ListsApplyToBlocksThisNodeBuildsOnly) {
   trx_node n;
   n.open_block();
   n.create_echo_account(name("alice"));
   n.ctl->set_contract_blacklist(names({"alice"}));

   auto produced = n.push({trx_node::echo_action(name("alice"))});
   ASSERT_TRUE(produced->except);
   EXPECT_EQ(produced->except->code(), contract_blacklist_exception::code_value);
   n.keep_state_and_drop_block();

   n.open_block(controller::block_status::complete);
   auto validated = n.push({trx_node::echo_action(name("alice"))});
   EXPECT_FALSE(validated->except) << "a received block is not judged by this node's lists";

   n.impl().pending.reset();
   n.ctl->set_contract_blacklist({});
   n.ctl->set_actor_blacklist(names({"alice"}));
   n.open_block();
   auto blocked = n.push({trx_node::echo_action(name("alice"))});
   ASSERT_TRUE(blocked->except);
   EXPECT_EQ(blocked->except->code(), actor_blacklist_exception::code_value);
}

}  // namespace
