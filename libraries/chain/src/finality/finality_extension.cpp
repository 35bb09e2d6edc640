/*
 * Decodes a finality extension from packed bytes through a data stream, handing any exception to a
 * shared helper along with the type's name.
 */
#include <korvo/chain/finality_extension.hpp>

namespace jx::raw {

template <>
korvo::chain::finality_extension unpack<korvo::chain::finality_extension>(const std::vector<char>& bytes) {
   korvo::chain::finality_extension ext{};
   try {
      datastream<const char*> ds(bytes.data(), bytes.size());
      raw::unpack(ds, ext);
   } catch (...) {
      detail::rethrow_unpack_error("korvo::chain::finality_extension", __LINE__);
   }
   return ext;
}

}  // namespace jx::raw
