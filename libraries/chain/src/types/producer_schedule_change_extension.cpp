/*
 * Reads a producer schedule change extension from a byte vector, handing any exception on the way
 * to rethrow_unpack_error with the type's name; bytes left over are not checked.
 */
#include <korvo/chain/producer_schedule_change_extension.hpp>

namespace jx::raw {

template <>
korvo::chain::producer_schedule_change_extension unpack<korvo::chain::producer_schedule_change_extension>(
    const std::vector<char>& bytes) {
   korvo::chain::producer_schedule_change_extension ext;
   try {
      datastream<const char*> ds(bytes.data(), bytes.size());
      raw::unpack(ds, ext);
   } catch (...) {
      detail::rethrow_unpack_error("korvo::chain::producer_schedule_change_extension", __LINE__);
   }
   return ext;
}

}  // namespace jx::raw
