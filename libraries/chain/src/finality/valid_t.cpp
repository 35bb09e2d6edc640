/*
 * Hashes a finality leaf by packing it straight into a SHA-256 encoder.
 */
#include <korvo/chain/valid_t.hpp>

namespace korvo::chain {

jx::sha256 valid_t::finality_leaf_node_t::digest() const {
   jx::sha256::encoder enc;
   jx::raw::pack(enc, *this);
   return enc.result();
}

}  // namespace korvo::chain
