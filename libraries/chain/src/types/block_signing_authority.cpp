#include <korvo/chain/block_signing_authority.hpp>

#include <jx/variant_object.hpp>

#include <limits>

namespace korvo::chain {

void from_variant(const jx::variant& v, block_signing_authority& auth) {
   const jx::variants& items = v.get_array();
   if (items.size() < 2) {
      auth.emplace<0>();
      return;
   }
   // The whole 64-bit number decides: an index that is 0 only in its low 32 bits is refused.
   const uint64_t index = items[0].as_uint64();
   const int32_t checked = index <= uint64_t(std::numeric_limits<int32_t>::max()) ? static_cast<int32_t>(index) : -1;
   jx::from_index(auth, checked);
   jx::from_variant(items[1], std::get<0>(auth));
}

}  // namespace korvo::chain
