/*
 * Decodes the extension entries of a block header into typed values, one at a time by id or all
 * together. decode_header_extension maps an id to its type, while the shared list helpers walk the
 * entries and raise invalid_block_header_extension.
 */
#include <korvo/chain/block_header_extensions.hpp>
#include <korvo/chain/exceptions.hpp>

#include "extension_list.hpp"

#include <jx/io/datastream.hpp>
#include <jx/variant_object.hpp>

namespace korvo::chain {

namespace {

/// One value from the start of an entry's data; empty data is data that ends early.
template <typename T>
void decode_entry(const std::vector<char>& data, header_extension_variant& out) {
   T v{};
   jx::datastream<const char*> ds(data.data(), data.size());
   jx::raw::unpack(ds, v);
   // Assigned only after unpacking succeeds, so data that ends early throws with the output still
   // as it was.
   out = std::move(v);
}

bool decode_header_extension(uint16_t id, const std::vector<char>& data, header_extension_variant& out) {
   switch (id) {
      case protocol_feature_activation::extension_id():
         decode_entry<protocol_feature_activation>(data, out);
         return true;
      case producer_schedule_change_extension::extension_id():
         decode_entry<producer_schedule_change_extension>(data, out);
         return true;
      case finality_extension::extension_id():
         out = jx::raw::unpack<finality_extension>(data);
         return true;
      default:
         // The false result is what the list helpers turn into their "is not supported" exception.
         return false;
   }
}

}  // namespace

// Entries with smaller ids are skipped without decoding, so their data is not checked here;
// validate_and_extract_header_extensions decodes the full list.
std::optional<header_extension_variant> block_header::extract_header_extension(uint16_t extension_id) const {
   return detail::extract_one<invalid_block_header_extension, header_extension_variant>(
      header_extensions, extension_id, "Block header extension", decode_header_extension, JX_LOG_CONTEXT(error));
}

header_extension_map block_header::validate_and_extract_header_extensions() const {
   return detail::validate_and_extract<invalid_block_header_extension, header_extension_map>(
      header_extensions, "Block header extension", decode_header_extension, JX_LOG_CONTEXT(error));
}

}  // namespace korvo::chain
