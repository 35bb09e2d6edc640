#pragma once
// The protocol features a node recognises, as far as block states ask about them: the
// digest of a builtin feature, when the set knows it.

#include <korvo/chain/protocol_feature_manager.hpp>

#include <jx/crypto/sha256.hpp>

#include <map>
#include <optional>

namespace korvo::chain {

class protocol_feature_set {
 public:
   /// The digest of `feature` when this set recognises it.
   std::optional<jx::sha256> get_builtin_digest(builtin_protocol_feature_t feature) const {
      const auto it = _builtin_digests.find(feature);
      if (it == _builtin_digests.end()) return std::nullopt;
      return it->second;
   }
   /// Recognises a builtin feature under its digest.
   void add_builtin(builtin_protocol_feature_t feature, const jx::sha256& digest) { _builtin_digests[feature] = digest; }

 private:
   std::map<builtin_protocol_feature_t, jx::sha256> _builtin_digests;
};

}  // namespace korvo::chain
