#include <korvo/chain/genesis_state.hpp>

namespace korvo::chain {

// The default root key is a point that nobody can sign for. Its compressed form is
//    02 || SHA-256("brivon-util default genesis root key" || 0x00)
// (36 bytes hashed: the text and one zero byte). That hash, read as a big-endian number,
// is an x coordinate on secp256k1 (below the field prime, and x^3 + 7 is a square), so
// the point exists; since its coordinate came out of a hash, its discrete logarithm, the
// private key, is known to no one. The chain tests re-derive it.
const std::string genesis_state::korvo_root_key = "ZUL5EkWiaUCGU2oVseM4wCihM6ggoPsxSgViNQtS7Raq8KkH8ECdS";

}  // namespace korvo::chain
