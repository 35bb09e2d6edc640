// The node's actor and contract lists, consulted while this node tries out or produces
// blocks. The common case (a few actors against a list) costs one range comparison and one
// forward-only search per actor; the offending names for the message are gathered only once
// the check has failed.

#include "controller_impl.hpp"

#include <korvo/chain/exceptions.hpp>

#include <algorithm>
#include <iterator>

namespace korvo::chain {

using name_set = boost::container::flat_set<name>;

namespace {

/// Every actor is in `list` (both ascending).
bool is_subset(const name_set& actors, const name_set& list) {
   if (*actors.begin() < *list.begin() || *list.rbegin() < *actors.rbegin()) return false;
   auto pos = list.begin();
   for (const name& actor : actors) {
      pos = std::lower_bound(pos, list.end(), actor);
      if (pos == list.end() || *pos != actor) return false;
      ++pos;
   }
   return true;
}

/// Some actor is in `list` (both ascending).
bool intersects(const name_set& actors, const name_set& list) {
   if (*list.rbegin() < *actors.begin() || *actors.rbegin() < *list.begin()) return false;
   auto pos = list.begin();
   for (const name& actor : actors) {
      pos = std::lower_bound(pos, list.end(), actor);
      if (pos == list.end()) return false;
      if (*pos == actor) return true;
   }
   return false;
}

}  // namespace

void controller_impl::check_actor_list(const name_set& actors) const {
   if (actors.empty()) return;
   const auto& whitelist = configuration.actor_whitelist;
   const auto& blacklist = configuration.actor_blacklist;
   if (!whitelist.empty()) {
      if (!is_subset(actors, whitelist)) {
         name_set excluded;
         std::set_difference(actors.begin(), actors.end(), whitelist.begin(), whitelist.end(),
                             std::inserter(excluded, excluded.end()));
         JX_THROW_EXCEPTION(actor_whitelist_exception,
                            "authorizing actor(s) in transaction are not on the actor whitelist: ${actors}",
                            ("actors", excluded));
      }
   } else if (!blacklist.empty()) {
      if (intersects(actors, blacklist)) {
         name_set blacklisted;
         std::set_intersection(actors.begin(), actors.end(), blacklist.begin(), blacklist.end(),
                               std::inserter(blacklisted, blacklisted.end()));
         JX_THROW_EXCEPTION(actor_blacklist_exception,
                            "authorizing actor(s) in transaction are on the actor blacklist: ${actors}",
                            ("actors", blacklisted));
      }
   }
}

void controller_impl::check_contract_list(name code) const {
   const auto& whitelist = configuration.contract_whitelist;
   if (!whitelist.empty()) {
      if (whitelist.find(code) == whitelist.end())
         JX_THROW_EXCEPTION(contract_whitelist_exception, "account '${code}' is not on the contract whitelist",
                            ("code", code));
   } else if (configuration.contract_blacklist.find(code) != configuration.contract_blacklist.end()) {
      JX_THROW_EXCEPTION(contract_blacklist_exception, "account '${code}' is on the contract blacklist", ("code", code));
   }
}

void controller::check_actor_list(const name_set& actors) const { my->check_actor_list(actors); }
void controller::check_contract_list(name code) const { my->check_contract_list(code); }

}  // namespace korvo::chain
