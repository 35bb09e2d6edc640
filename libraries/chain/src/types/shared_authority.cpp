/*
 * Moves authorities between their plain form and the form held in shared copy-on-write containers.
 * A key is stored by kind, a WebAuthn key as a packed string, and becomes a plain key again before
 * it is copied out or written to a variant. The container overloads of to_variant build a plain
 * vector first and leave the formatting to the overload for that vector.
 */
#include <korvo/chain/shared_authority.hpp>

#include <jx/container/std.hpp>
#include <jx/io/raw.hpp>

#include <vector>

namespace korvo::chain {

shared_key_weight::shared_key_weight(const key_weight& k) : weight(k.weight) {
   std::visit(
       [this](const auto& alternative) {
          using A = std::decay_t<decltype(alternative)>;
          // The alternative chosen here must have the same index as the kind has in
          // jx::crypto::public_key, because the equality operator of shared_public_key compares
          // the two indexes before anything else.
          if constexpr (std::is_same_v<A, jx::crypto::webauthn::public_key>) {
             // Checked before packing, so an oversized rpid fails before any packed copy is made.
             if (!(alternative.rpid.size() <= jx::raw::MAX_SIZE_OF_BYTE_ARRAYS))
                jx::raw::detail::throw_assert("v.size() <= MAX_SIZE_OF_BYTE_ARRAYS", "pack", __LINE__);
             const std::vector<char> packed = jx::raw::pack(alternative);
             // Built in place: the string's buffer goes where this record lives.
             key.pubkey.emplace<2>(packed.data(), packed.size());
          } else if constexpr (std::is_same_v<A, jx::crypto::r1::public_key_shim>) {
             key.pubkey.emplace<1>(alternative);
          } else {
             key.pubkey.emplace<0>(alternative);
          }
       },
       k.key._storage);
}

authority shared_authority::to_authority() const {
   authority out;
   out.threshold = threshold;
   out.keys.reserve(keys.size());
   for (const auto& k : keys) out.keys.push_back(k.to_key_weight());
   out.accounts.assign(accounts.begin(), accounts.end());
   out.waits.assign(waits.begin(), waits.end());
   return out;
}

}  // namespace korvo::chain

namespace jx {

void to_variant(const tovarix::shared_cow_vector<korvo::chain::shared_key_weight>& keys, jx::variant& v) {
   // Refused before any key is converted, which for a WebAuthn key means unpacking it.
   if (keys.size() > MAX_NUM_ARRAY_ELEMENTS) throw std::range_error("too large");
   std::vector<korvo::chain::key_weight> plain;
   plain.reserve(keys.size());
   for (const auto& k : keys) plain.push_back(k.to_key_weight());
   to_variant(plain, v);
}

void to_variant(const tovarix::shared_cow_vector<korvo::chain::permission_level_weight>& accounts, jx::variant& v) {
   const std::vector<korvo::chain::permission_level_weight> plain(accounts.begin(), accounts.end());
   to_variant(plain, v);
}

void to_variant(const tovarix::shared_cow_vector<korvo::chain::wait_weight>& waits, jx::variant& v) {
   const std::vector<korvo::chain::wait_weight> plain(waits.begin(), waits.end());
   to_variant(plain, v);
}

void to_variant(const korvo::chain::shared_public_key& key, jx::variant& v) { to_variant(key.to_public_key(), v); }

}  // namespace jx
