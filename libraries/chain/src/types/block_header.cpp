/*
 * Hashes a packed block header and derives the block id from that digest. The id carries the block
 * number in its first four bytes, high byte first, so num_from_id can recover it without the
 * header.
 */
#include <korvo/chain/block_header.hpp>

#include <algorithm>

namespace korvo::chain {

jx::sha256 block_header::digest() const {
   jx::sha256::encoder enc;
   jx::raw::pack(enc, *this);
   return enc.result();
}

uint32_t block_header::num_from_id(const block_id_type& id) {
   const auto* b = reinterpret_cast<const unsigned char*>(id.data());
   // Each byte is widened before shifting, since a byte of 128 or more shifted by 24 would
   // overflow a signed int.
   return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

block_id_type block_header::calculate_id() const {
   block_id_type id = digest();
   const uint32_t num = block_num();
   auto* b = reinterpret_cast<unsigned char*>(id.data());
   // Block 258 stores 0, 0, 1, 2 here; the other digest bytes stay.
   b[0] = static_cast<unsigned char>(num >> 24);
   b[1] = static_cast<unsigned char>(num >> 16);
   b[2] = static_cast<unsigned char>(num >> 8);
   b[3] = static_cast<unsigned char>(num);
   return id;
}

bool block_header::contains_header_extension(uint16_t extension_id) const {
   return std::any_of(header_extensions.begin(), header_extensions.end(),
                      [extension_id](const auto& e) { return e.first == extension_id; });
}

}  // namespace korvo::chain
