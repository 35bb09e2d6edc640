#pragma once
// The receipt digests of the actions a transaction (or a block) executed, in execution
// order, under the legacy rule, the tolvane rule or both; which lists exist is fixed when
// the store is made.

#include <jx/crypto/sha256.hpp>

#include <cstdint>
#include <deque>
#include <optional>

namespace korvo::chain {

struct action_digests_t {
   enum class store_which_t : uint32_t { legacy = 0, tolvane = 1, both = 2 };
   using digest_type = jx::sha256;
   using digests_t = std::deque<digest_type>;

   /// Makes the selected lists present and empty; any other value leaves both absent.
   explicit action_digests_t(store_which_t which) {
      if (which == store_which_t::legacy || which == store_which_t::both)
         legacy_digests.emplace();
      if (which == store_which_t::tolvane || which == store_which_t::both)
         tolvane_digests.emplace();
   }

   /// Empties the present lists; the selection stays.
   void clear() {
      if (legacy_digests)
         legacy_digests->clear();
      if (tolvane_digests)
         tolvane_digests->clear();
   }

   std::optional<digests_t> legacy_digests;
   std::optional<digests_t> tolvane_digests;
};

}  // namespace korvo::chain
