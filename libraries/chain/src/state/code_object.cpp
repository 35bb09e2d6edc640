/*
 * Streams a SHA-256 digest as its text wrapped in sha256(...).
 */
#include <korvo/chain/code_object.hpp>

#include <ostream>
#include <string>

namespace jx {

std::ostream& operator<<(std::ostream& out, const jx::sha256& digest) {
   return out << "sha256(" << digest.str() << ")";
}

}  // namespace jx
