// Public-key recovery over byte vectors for the contracts' host function: error values
// instead of exceptions, its own context.
#include "key_checks.hpp"

#include <jx/crypto/elliptic.hpp>

#include <secp256k1.h>
#include <secp256k1_recovery.h>

namespace jx {

const secp256k1_context* k1_recover_context() {
   // Created once, on the first call, and shared by all later ones; the language makes this
   // initialisation thread-safe.
   static const secp256k1_context* context = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
   JX_KEY_ASSERT(context != nullptr, "context != nullptr");
   return context;
}

std::variant<k1_recover_error, std::vector<char>> k1_recover(const std::vector<char>& signature,
                                                              const std::vector<char>& digest) {
   const secp256k1_context* context = k1_recover_context();
   // 65 bytes are one header byte plus 32 each for r and s.
   if (signature.size() != 65 || digest.size() != 32) return k1_recover_error::bad_size;
   const int header = static_cast<unsigned char>(signature[0]);
   if (header < 27 || header > 34) return k1_recover_error::bad_signature;
   secp256k1_ecdsa_recoverable_signature sig;
   // Headers 27 to 30 and 31 to 34 differ only in key compression, which the mask drops: 28 and 32
   // both give recovery id 1. Parsing fails if r or s is not below the group order.
   if (!secp256k1_ecdsa_recoverable_signature_parse_compact(
           context, &sig, reinterpret_cast<const unsigned char*>(signature.data()) + 1, (header - 27) & 3))
      return k1_recover_error::bad_signature;
   secp256k1_pubkey pub;
   if (!secp256k1_ecdsa_recover(context, &pub, &sig, reinterpret_cast<const unsigned char*>(digest.data())))
      return k1_recover_error::recovery_failed;
   // The uncompressed form: a 0x04 byte, then 32 bytes each of X and Y, whichever header was
   // given.
   std::vector<char> out(65);
   size_t len = out.size();
   secp256k1_ec_pubkey_serialize(context, reinterpret_cast<unsigned char*>(out.data()), &len, &pub,
                                 SECP256K1_EC_UNCOMPRESSED);
   return out;
}

}  // namespace jx
