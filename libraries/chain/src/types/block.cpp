/*
 * Packs signed blocks and turns the raw extension entries of a block into typed values. Each entry
 * is an id with a byte vector; decode_block_extension picks the type by id, and the shared list
 * helpers apply the rules on order and repetition and raise invalid_block_extension.
 */
#include <korvo/chain/block.hpp>
#include <korvo/chain/exceptions.hpp>

#include "extension_list.hpp"

#include <jx/exception/exception.hpp>
#include <jx/log/log_message.hpp>
#include <jx/variant_object.hpp>

#include <algorithm>
#include <set>

namespace jx::raw::detail {

void rethrow_unpack_signed_block() {
   ::jx::detail::rethrow_with_context(JX_LOG_CONTEXT(warn), "error unpacking signed_block", jx::variant_object());
}

}  // namespace jx::raw::detail

namespace korvo::chain {

std::vector<char> pack_signed_block(const signed_block& b) { return jx::raw::pack(b); }

// The comparison covers whole signatures, wherever they stand in the list, so two equal ones need
// not be neighbours to be refused.
void additional_block_signatures_extension::reflector_init() const {
   if (signatures.empty()) {
      JX_THROW_EXCEPTION(ill_formed_additional_block_signatures_extension,
                         "Additional block signatures extension must contain at least one signature", );
   }
   std::set<jx::crypto::signature> seen;
   for (const auto& s : signatures) {
      if (!seen.insert(s).second) {
         JX_THROW_EXCEPTION(ill_formed_additional_block_signatures_extension,
                            "Signature ${s} was repeated in the additional block signatures extension", ("s", s));
      }
   }
}

namespace {

/// One value from the start of an entry's data; empty data is data that ends early.
template <typename T>
T decode_entry(const std::vector<char>& data) {
   T v{};
   jx::datastream<const char*> ds(data.data(), data.size());
   jx::raw::unpack(ds, v);
   return v;
}

/// Decodes the data of a registered block extension into `out`; false for an unknown id.
bool decode_block_extension(uint16_t id, const std::vector<char>& data, block_extension_variant& out) {
   // Case labels must be compile-time constants, so two extension types sharing an id would not
   // compile. A new block extension needs a case here, or its entries are refused as unsupported.
   switch (id) {
      case additional_block_signatures_extension::extension_id():
         out = decode_entry<additional_block_signatures_extension>(data);
         return true;
      case quorum_certificate_extension::extension_id():
         out = decode_entry<quorum_certificate_extension>(data);
         return true;
      default:
         return false;
   }
}

}  // namespace

// Looks at ids alone: true does not mean that the data decodes or that the id is registered.
bool signed_block::contains_extension(uint16_t extension_id) const {
   return std::any_of(block_extensions.begin(), block_extensions.end(),
                      [extension_id](const auto& e) { return e.first == extension_id; });
}

// Needs ascending ids, unlike contains_extension: with ids 5 then 2, asking for 2 stops at 5 and
// returns empty.
std::optional<block_extension_variant> signed_block::extract_extension(uint16_t extension_id) const {
   return detail::extract_one<invalid_block_extension, block_extension_variant>(
      block_extensions, extension_id, "Block extension", decode_block_extension, JX_LOG_CONTEXT(error));
}

// One bad entry fails the whole list by exception; a block without extensions gives an empty map.
block_extension_map signed_block::validate_and_extract_extensions() const {
   return detail::validate_and_extract<invalid_block_extension, block_extension_map>(
      block_extensions, "Block extension", decode_block_extension, JX_LOG_CONTEXT(error));
}

}  // namespace korvo::chain
