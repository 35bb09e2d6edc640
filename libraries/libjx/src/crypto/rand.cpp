#include <jx/crypto/rand.hpp>
#include <jx/exception/exception.hpp>
#include <jx/variant_object.hpp>

#include <openssl/err.h>
#include <openssl/rand.h>

namespace jx {

void rand_bytes(char* buf, int count) {
   // The caller may be making a key: the error says why the generator failed, nothing more.
   if (RAND_bytes(reinterpret_cast<unsigned char*>(buf), count) != 1)
      JX_THROW_EXCEPTION(exception, "Error calling OpenSSL's RAND_bytes(): ${code}", ("code", static_cast<uint32_t>(ERR_get_error())));
}

void rand_pseudo_bytes(char* buf, int count) {
   // The same generator: a predictable variant has no place where keys are made.
   rand_bytes(buf, count);
}

} // namespace jx
