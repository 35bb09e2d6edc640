#pragma once
// The packed form of a shared, immutable signed block inside a stored block state: a
// presence byte, then the block. A present block is read into a new object that the
// pointer takes only once the read succeeded.

#include <korvo/chain/block.hpp>
#include <korvo/chain/protocol_feature_activation.hpp>

#include <jx/io/raw.hpp>
#include <jx/reflect/typename.hpp>

#include <memory>

namespace jx::raw {

template <>
struct codec<korvo::chain::signed_block_ptr> {
   template <typename Stream>
   static void pack(Stream& s, const korvo::chain::signed_block_ptr& p) {
      const char b = p ? 1 : 0;
      detail::write_bytes(s, &b, 1);
      if (p) raw::pack(s, *p);
   }

   template <typename Stream>
   static void unpack(Stream& s, korvo::chain::signed_block_ptr& p) {
      try {
         uint8_t b = 0;
         raw::unpack(s, b);
         if ((b & ~1) != 0) detail::throw_assert("(b & ~1) == 0", "unpack", __LINE__);
         if (b == 0) {
            p.reset();
            return;
         }
         auto fresh = std::make_shared<korvo::chain::signed_block>();
         raw::unpack(s, *fresh);
         p = std::move(fresh);
      } catch (...) {
         korvo::chain::detail::rethrow_unpack_shared_ptr(jx::get_typename<const korvo::chain::signed_block>::name(),
                                                        __LINE__);
      }
   }
};

}  // namespace jx::raw
