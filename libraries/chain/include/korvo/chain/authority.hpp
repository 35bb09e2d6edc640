#pragma once
// Authorities: a threshold over weighted keys, weighted permissions of other accounts and
// weighted waits; and the key weights that authorities and block signing authorities list.
//
// Packed and dynamic-value forms come from the reflection below (records in field order,
// lists as a LEB128 count or an array, at most 1,048,576 entries either way). None of the
// forms checks the content: thresholds, weights, order and duplicates are the concern of
// the code that accepts an authority.

#include <korvo/chain/action.hpp>

#include <jx/crypto/public_key.hpp>
#include <jx/io/raw.hpp>
#include <jx/reflect/reflect.hpp>
#include <jx/reflect/variant.hpp>

#include <cstdint>
#include <vector>

namespace korvo::chain {

using weight_type = uint16_t;

/// A key and what a signature by it adds toward a threshold. A fresh key weight holds the
/// K1 key of 33 zero bytes and weight 0.
struct key_weight {
   jx::crypto::public_key key;
   weight_type weight = 0;

   friend bool operator==(const key_weight& a, const key_weight& b) {
      return a.key == b.key && a.weight == b.weight;
   }
   friend bool operator!=(const key_weight& a, const key_weight& b) { return !(a == b); }
};

/// A permission of an account and the weight it contributes.
struct permission_level_weight {
   permission_level permission;
   weight_type weight = 0;

   friend bool operator==(const permission_level_weight& a, const permission_level_weight& b) {
      return a.permission == b.permission && a.weight == b.weight;
   }
   friend bool operator!=(const permission_level_weight& a, const permission_level_weight& b) { return !(a == b); }
};

/// A waiting time in seconds and the weight it contributes.
struct wait_weight {
   uint32_t wait_sec = 0;
   weight_type weight = 0;

   friend bool operator==(const wait_weight& a, const wait_weight& b) {
      return a.wait_sec == b.wait_sec && a.weight == b.weight;
   }
   friend bool operator!=(const wait_weight& a, const wait_weight& b) { return !(a == b); }
};

/// Who may act under one permission. A value: copies are deep.
struct authority {
   uint32_t threshold = 0;
   std::vector<key_weight> keys;
   std::vector<permission_level_weight> accounts;
   std::vector<wait_weight> waits;

   authority() = default;
   /// One key of weight 1 that meets the threshold 1 alone.
   explicit authority(jx::crypto::public_key k) : threshold(1), keys{{std::move(k), 1}} {}
   authority(uint32_t t, std::vector<key_weight> k, std::vector<permission_level_weight> p = {},
             std::vector<wait_weight> w = {})
       : threshold(t), keys(std::move(k)), accounts(std::move(p)), waits(std::move(w)) {}

   friend bool operator==(const authority& a, const authority& b) {
      return a.threshold == b.threshold && a.keys == b.keys && a.accounts == b.accounts && a.waits == b.waits;
   }
   friend bool operator!=(const authority& a, const authority& b) { return !(a == b); }
};

}  // namespace korvo::chain

JX_REFLECT(korvo::chain::key_weight, (key)(weight))
JX_REFLECT(korvo::chain::permission_level_weight, (permission)(weight))
JX_REFLECT(korvo::chain::wait_weight, (wait_sec)(weight))
JX_REFLECT(korvo::chain::authority, (threshold)(keys)(accounts)(waits))
