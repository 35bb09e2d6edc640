#pragma once
// In-database forms of key weights and authorities. Their lists are copy-on-write shared
// vectors whose buffers live where the record lives (a database segment, or the heap); a
// WebAuthn key is stored as its packed bytes in a shared string in the same place.

#include <korvo/chain/authority.hpp>
#include <korvo/chain/shared_public_key.hpp>

#include <tovarix/shared_cow_vector.hpp>

#include <jx/reflect/reflect.hpp>
#include <jx/variant.hpp>

#include <cstdint>

namespace korvo::chain {

struct shared_key_weight {
   shared_public_key key;
   weight_type weight = 0;

   shared_key_weight() = default;
   /// K1 and R1 keys are stored inline; a WA key as its packed bytes, allocated where this
   /// record lives. A relying-party id over 20 MiB throws jx::assert_exception; a valueless
   /// key throws std::bad_variant_access.
   explicit shared_key_weight(const key_weight& k);

   key_weight to_key_weight() const { return key_weight{key.to_public_key(), weight}; }
};

/// The stored authority of a permission.
struct shared_authority {
   uint32_t threshold = 0;
   tovarix::shared_cow_vector<shared_key_weight> keys;
   tovarix::shared_cow_vector<permission_level_weight> accounts;
   tovarix::shared_cow_vector<wait_weight> waits;

   shared_authority() = default;
   explicit shared_authority(const authority& a) { *this = a; }
   shared_authority& operator=(const authority& a) {
      threshold = a.threshold;
      keys = a.keys;
      accounts = a.accounts;
      waits = a.waits;
      return *this;
   }

   authority to_authority() const;
};

}  // namespace korvo::chain

namespace jx {
// The stored lists show exactly as the plain ones: each is copied out of the database into a
// plain list first.
void to_variant(const tovarix::shared_cow_vector<korvo::chain::shared_key_weight>& keys, jx::variant& v);
void to_variant(const tovarix::shared_cow_vector<korvo::chain::permission_level_weight>& accounts, jx::variant& v);
void to_variant(const tovarix::shared_cow_vector<korvo::chain::wait_weight>& waits, jx::variant& v);
/// The key's text form.
void to_variant(const korvo::chain::shared_public_key& key, jx::variant& v);
}  // namespace jx

// Only for the dynamic form (the object "threshold", "keys", "accounts", "waits"); the stored
// authority has no packed form of its own.
JX_REFLECT(korvo::chain::shared_authority, (threshold)(keys)(accounts)(waits))
