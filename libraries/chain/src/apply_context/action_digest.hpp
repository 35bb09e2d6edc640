#pragma once
// The digests of an action and of its receipt, fed field by field into SHA-256 without
// building the packed forms.

#include <korvo/chain/action.hpp>
#include <korvo/chain/action_receipt.hpp>

#include <jx/crypto/sha256.hpp>
#include <jx/io/raw.hpp>

#include <vector>

namespace korvo::chain::detail {

/// With return values in force: SHA-256(SHA-256(account, name, authorizations) ‖
/// SHA-256(packed data ‖ packed return value)); before: SHA-256 of the packed action.
inline jx::sha256 action_digest(const action& act, const std::vector<char>& return_value, bool with_return_value) {
   if (!with_return_value) {
      jx::sha256::encoder enc;
      jx::raw::pack(enc, act.account);
      jx::raw::pack(enc, act.name);
      jx::raw::pack(enc, act.authorization);
      jx::raw::pack(enc, act.data);
      return enc.result();
   }
   jx::sha256::encoder data_enc;
   jx::raw::pack(data_enc, act.data);
   jx::raw::pack(data_enc, return_value);
   const jx::sha256 data_hash = data_enc.result();

   jx::sha256::encoder base_enc;
   jx::raw::pack(base_enc, act.account);
   jx::raw::pack(base_enc, act.name);
   jx::raw::pack(base_enc, act.authorization);
   const jx::sha256 base_hash = base_enc.result();

   jx::sha256::encoder enc;
   enc.write(base_hash.data(), base_hash.data_size());
   enc.write(data_hash.data(), data_hash.data_size());
   return enc.result();
}

/// SHA-256 of the packed receipt.
inline jx::sha256 legacy_receipt_digest(const action_receipt& r) {
   jx::sha256::encoder enc;
   jx::raw::pack(enc, r.receiver);
   jx::raw::pack(enc, r.act_digest);
   jx::raw::pack(enc, r.global_sequence);
   jx::raw::pack(enc, r.recv_sequence);
   jx::raw::pack(enc, r.auth_sequence);
   jx::raw::pack(enc, r.code_sequence);
   jx::raw::pack(enc, r.abi_sequence);
   return enc.result();
}

/// SHA-256(receiver ‖ recv_sequence ‖ account ‖ name ‖ act_digest ‖ SHA-256(global_sequence ‖
/// auth_sequence ‖ code_sequence ‖ abi_sequence)).
inline jx::sha256 tolvane_receipt_digest(const action_receipt& r, const action& act) {
   jx::sha256::encoder rest_enc;
   jx::raw::pack(rest_enc, r.global_sequence);
   jx::raw::pack(rest_enc, r.auth_sequence);
   jx::raw::pack(rest_enc, r.code_sequence);
   jx::raw::pack(rest_enc, r.abi_sequence);
   const jx::sha256 rest = rest_enc.result();

   jx::sha256::encoder enc;
   jx::raw::pack(enc, r.receiver);
   jx::raw::pack(enc, r.recv_sequence);
   jx::raw::pack(enc, act.account);
   jx::raw::pack(enc, act.name);
   jx::raw::pack(enc, r.act_digest);
   enc.write(rest.data(), rest.data_size());
   return enc.result();
}

}  // namespace korvo::chain::detail
