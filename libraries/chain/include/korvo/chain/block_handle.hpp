#pragma once
// The head of the chain in either consensus mode: a shared, immutable block state of the
// legacy mode (alternative 0) or of the newer mode (alternative 1). The controller writes
// it to "chain_head.dat" in its state directory at teardown and reads it back (and removes
// the file) at the next start from the existing state.
//
// chain_head.dat: magic f1 f2 f3 f4 f4 f3 f2 f1 (8 bytes), version 1 (8 bytes LE), the
// alternative index (varuint32, one byte), the presence byte 1, the packed block state.
// The file is replaced crash-safely (temporary file, fdatasync, rename, directory sync), so
// a power cut leaves the old complete file or the new one.

#include <korvo/chain/block_state.hpp>
#include <korvo/chain/block_state_legacy.hpp>
#include <korvo/chain/durable_file_operations.hpp>

#include <jx/io/raw.hpp>
#include <jx/static_variant.hpp>
#include <jx/time.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <variant>

namespace korvo::chain {

inline constexpr uint64_t chain_head_magic = 0xf1f2f3f4f4f3f2f1ull;
inline constexpr uint64_t chain_head_version = 1;

class block_handle {
 public:
   using bsp_variant = std::variant<block_state_legacy_ptr, block_state_ptr>;

   block_handle() = default;
   explicit block_handle(block_state_legacy_ptr bsp) : _bsp(std::move(bsp)) {}
   explicit block_handle(block_state_ptr bsp) : _bsp(std::move(bsp)) {}

   bool is_valid() const;

   // Every accessor below requires a valid handle.
   uint32_t block_num() const;
   block_timestamp_type timestamp() const;
   jx::time_point block_time() const;
   const block_id_type& id() const;
   const block_id_type& previous() const;
   const signed_block_ptr& block() const;
   const block_header& header() const;
   name producer() const;
   uint32_t irreversible_blocknum() const;

   const bsp_variant& internal() const { return _bsp; }

   /// Writes the chain head file at `path` when the handle is valid, crash-safely; does
   /// nothing otherwise. Throws std::ios_base::failure when the file cannot be written (the
   /// old file, if any, is then left as it was).
   void write(const std::filesystem::path& path) const;
   void write(const std::filesystem::path& path, durable_file_operations& ops) const;

   /// False when there is no file at `path` (the handle is untouched); true once the file's
   /// block state is in the handle and the file is removed; throws on anything else, leaving
   /// the file in place.
   bool read(const std::filesystem::path& path);

   bsp_variant _bsp;
};

}  // namespace korvo::chain

namespace jx::raw {

/// The handle's one member `_bsp`: the alternative index, then the pointer of that
/// alternative (presence byte, state).
template <>
struct codec<korvo::chain::block_handle> {
   using handle = korvo::chain::block_handle;

   template <typename Stream>
   static void pack(Stream& s, const handle& h) {
      raw::pack(s, h._bsp);
   }

   template <typename Stream>
   static void unpack(Stream& s, handle& h) {
      try {
         try {
            const uint32_t index = detail::unpack_varuint32(s);
            // An index past the last alternative (2 and up) is refused by from_index.
            jx::from_index(h._bsp, index <= 0x7fffffffu ? static_cast<int32_t>(index) : -1);
            std::visit([&s](auto& p) { raw::unpack(s, p); }, h._bsp);
         } catch (...) {
            detail::rethrow_unpack_field("_bsp", __LINE__);
         }
      } catch (...) {
         detail::rethrow_unpack_error("korvo::chain::block_handle", __LINE__);
      }
   }
};

}  // namespace jx::raw
