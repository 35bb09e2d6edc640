/*
 * Answers whether a permission is satisfied by a recursive walk. The public satisfied call seeds a
 * fresh cache with the provided permissions, evaluate_account fetches the authority a permission
 * names, and the private satisfied overload adds up that authority's entries, which can lead back
 * into evaluate_account one level deeper. The cache lives for one question, where it ends cycles
 * and reuses results already found. The used-key marks belong to the checker instead and gather
 * over successive questions, so the key queries reflect all questions asked so far.
 */
#pragma once
// Decides whether provided keys, provided permissions and a provided delay satisfy a
// permission, following account entries into the permissions they name, and records which
// provided keys took part. Its evaluation order is consensus: within an authority the heaviest
// entries come first, and among equal weights waits, then keys, then accounts, each group in the
// authority's own order; evaluation stops at the first entry that reaches the threshold.

#include <korvo/chain/action.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/shared_authority.hpp>

#include <jx/crypto/public_key.hpp>
#include <jx/time.hpp>

#include <boost/container/flat_set.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvo::chain {

namespace detail {

// Meeting an evaluating entry means the walk has come back to a permission still being decided, so
// a cycle adds no weight, just like an unsatisfied one.
enum class permission_cache_status : uint8_t { evaluating = 0, unsatisfied = 1, fulfilled = 2 };

/// One question's view of the permissions met so far, ordered by (actor, permission).
using permission_cache = std::map<permission_level, permission_cache_status>;

}  // namespace detail

/// AuthorityLookup maps a permission_level to a `const shared_authority*`, null when there is
/// no such permission; it may throw permission_query_exception for the same meaning.
template <typename AuthorityLookup>
class authority_checker {
 public:
   using key_set = boost::container::flat_set<jx::crypto::public_key>;
   using permission_set = boost::container::flat_set<permission_level>;

   // Keys and permissions are copied, so the caller's sets need not outlive the checker. The body
   // tests the member checktime_ because the parameter has already been moved from.
   authority_checker(AuthorityLookup authority_lookup, uint16_t depth_limit, const key_set& provided_keys,
                     const permission_set& provided_permissions, jx::microseconds provided_delay,
                     std::function<void()> checktime)
       : authority_lookup_(std::move(authority_lookup)),
         checktime_(std::move(checktime)),
         provided_keys_(provided_keys.begin(), provided_keys.end()),
         provided_permissions_(provided_permissions),
         used_key_flags_(provided_keys.size(), false),
         provided_delay_(provided_delay),
         depth_limit_(depth_limit) {
      if (!checktime_) JX_THROW_EXCEPTION(authorization_exception, "checktime cannot be empty");
   }

   /// One question with the current provided delay.
   bool satisfied(const permission_level& level) {
      detail::permission_cache cache;
      // Provided permissions count as fulfilled from the start, so they need no lookup, mark no
      // keys and are not subject to the depth limit.
      for (const auto& p : provided_permissions_) cache.emplace(p, detail::permission_cache_status::fulfilled);
      tally t{*this, cache, 0};
      // The question is treated as an account entry of weight 1, so the total is 1 when satisfied
      // and 0 otherwise.
      return evaluate_account(t, level, 1) > 0;
   }

   /// One question with the provided delay replaced for its duration.
   bool satisfied(const permission_level& level, jx::microseconds delay) {
      const auto saved = provided_delay_;
      provided_delay_ = delay;
      try {
         const bool r = satisfied(level);
         provided_delay_ = saved;
         return r;
      } catch (...) {
         // The lookup may throw something other than permission_query_exception; the old delay
         // must return then too, or later questions would use the temporary one.
         provided_delay_ = saved;
         throw;
      }
   }

   // Also true when no keys were provided.
   bool every_key_used() const {
      return std::all_of(used_key_flags_.begin(), used_key_flags_.end(), [](bool b) { return b; });
   }
   key_set used_keys() const { return to_set(filter_data_by_marker(provided_keys_, used_key_flags_, true)); }
   key_set unused_keys() const { return to_set(filter_data_by_marker(provided_keys_, used_key_flags_, false)); }

   template <typename T>
   static std::vector<T> filter_data_by_marker(const std::vector<T>& data, const std::vector<bool>& markers,
                                               bool marker) {
      std::vector<T> out;
      // Elements beyond the shorter of the two lists are dropped.
      const size_t n = std::min(data.size(), markers.size());
      for (size_t i = 0; i < n; ++i)
         if (markers[i] == marker) out.push_back(data[i]);
      return out;
   }

   const std::function<void()>& checktime() const { return checktime_; }

 private:
   // The running sum for one authority, or for the question itself at depth 0. The cache is shared
   // by reference with all deeper levels.
   struct tally {
      authority_checker& checker;
      detail::permission_cache& cache;
      uint16_t depth;
      uint32_t total = 0;
   };

   enum class entry_kind : uint8_t { account = 1, key = 2, wait = 3 };  // value is the tie-break priority
   struct entry {
      uint32_t weight;
      entry_kind kind;
      uint32_t index;  // into the authority's list of that kind
   };

   static key_set to_set(std::vector<jx::crypto::public_key>&& v) {
      key_set s;
      // ordered_unique_range requires sorted input without duplicates. That holds because
      // provided_keys_ was filled from a flat_set and filtering keeps its order.
      s.insert(boost::container::ordered_unique_range, v.begin(), v.end());
      return s;
   }

   uint32_t evaluate_account(tally& t, const permission_level& level, uint32_t weight) {
      auto it = t.cache.find(level);
      // A provided permission with the actor and a default name stands for every permission of
      // that actor.
      if (it == t.cache.end()) it = t.cache.find(permission_level{level.actor, name()});
      if (it != t.cache.end()) {
         if (it->second == detail::permission_cache_status::fulfilled) t.total += weight;
         return t.total;
      }
      // With a limit of 1 the asked permission's own authority is evaluated at depth 1, but its
      // account entries count only if the cache already holds them as fulfilled.
      if (t.depth >= depth_limit_) return t.total;

      const shared_authority* auth = nullptr;
      try {
         auth = authority_lookup_(level);
      } catch (const permission_query_exception&) {
         return t.total;
      }
      if (auth == nullptr) return t.total;

      // The mark must be set before descending, or a cycle would recurse until the depth limit.
      // The iterator stays valid while deeper levels insert, as std::map insertion invalidates
      // none.
      auto slot = t.cache.emplace(level, detail::permission_cache_status::evaluating).first;
      if (satisfied(*auth, t.cache, static_cast<uint16_t>(t.depth + 1))) {
         slot->second = detail::permission_cache_status::fulfilled;
         t.total += weight;
      } else {
         slot->second = detail::permission_cache_status::unsatisfied;
      }
      return t.total;
   }

   uint32_t evaluate_key(tally& t, const shared_key_weight& k) {
      for (size_t i = 0; i < provided_keys_.size(); ++i) {
         if (k.key == provided_keys_[i]) {
            used_key_flags_[i] = true;
            t.total += k.weight;
            // Provided keys are unique, so no later one can match.
            break;
         }
      }
      return t.total;
   }

   uint32_t evaluate_wait(tally& t, const wait_weight& w) {
      // Widening before the multiplication avoids 32-bit overflow: a wait of 5000 seconds is
      // 5000000000 microseconds.
      if (provided_delay_.count() >= static_cast<int64_t>(w.wait_sec) * 1000000) t.total += w.weight;
      return t.total;
   }

   bool satisfied(const shared_authority& auth, detail::permission_cache& cache, uint16_t depth) {
      // Taken before any entry is evaluated, so a failure also undoes marks made by nested
      // authorities that were themselves satisfied, while marks from earlier questions survive.
      const auto saved_flags = used_key_flags_;
      std::vector<entry> list;
      list.reserve(auth.keys.size() + auth.accounts.size() + auth.waits.size());
      for (uint32_t i = 0; i < auth.accounts.size(); ++i)
         list.push_back({auth.accounts[i].weight, entry_kind::account, i});
      for (uint32_t i = 0; i < auth.keys.size(); ++i) list.push_back({auth.keys[i].weight, entry_kind::key, i});
      for (uint32_t i = 0; i < auth.waits.size(); ++i) list.push_back({auth.waits[i].weight, entry_kind::wait, i});
      // The order decides which keys get marked. With threshold 2, a satisfied account entry of
      // weight 2 is counted before a key of weight 1 and ends the evaluation, leaving that key
      // unused.
      std::stable_sort(list.begin(), list.end(), [](const entry& a, const entry& b) {
         if (a.weight != b.weight) return a.weight > b.weight;
         return a.kind > b.kind;
      });

      tally t{*this, cache, depth};
      try {
         for (const auto& e : list) {
            uint32_t total = 0;
            switch (e.kind) {
               case entry_kind::account:
                  total = evaluate_account(t, auth.accounts[e.index].permission, auth.accounts[e.index].weight);
                  break;
               case entry_kind::key: total = evaluate_key(t, auth.keys[e.index]); break;
               case entry_kind::wait: total = evaluate_wait(t, auth.waits[e.index]); break;
            }
            // The total covers all entries so far, not just this one. An authority without entries
            // never gets here and is unsatisfied whatever its threshold.
            if (total >= auth.threshold) return true;
         }
      } catch (...) {
         used_key_flags_ = saved_flags;
         throw;
      }
      used_key_flags_ = saved_flags;
      return false;
   }

   AuthorityLookup authority_lookup_;
   std::function<void()> checktime_;
   std::vector<jx::crypto::public_key> provided_keys_;
   permission_set provided_permissions_;
   std::vector<bool> used_key_flags_;
   jx::microseconds provided_delay_;
   uint16_t depth_limit_;
};

/// Builds a checker; an empty check-time callback is replaced by one that does nothing.
template <typename AuthorityLookup>
authority_checker<std::decay_t<AuthorityLookup>> make_auth_checker(
    AuthorityLookup&& authority_lookup, uint16_t depth_limit,
    const boost::container::flat_set<jx::crypto::public_key>& provided_keys,
    const boost::container::flat_set<permission_level>& provided_permissions, jx::microseconds provided_delay,
    std::function<void()> checktime) {
   // The checker's constructor throws on an empty callback.
   if (!checktime) checktime = [] {};
   // Decaying the type makes the checker own its lookup: one passed as an lvalue is copied, not
   // held by reference.
   return authority_checker<std::decay_t<AuthorityLookup>>(std::forward<AuthorityLookup>(authority_lookup),
                                                           depth_limit, provided_keys, provided_permissions,
                                                           provided_delay, std::move(checktime));
}

}  // namespace korvo::chain
