#pragma once
// One compiled version of a contract's code: where its machine code and initial data
// image lie in the code cache file (byte offsets from the file's first byte, never
// pointers, so a descriptor is valid in every process that maps the file and in later
// runs), how the executor enters it and how much linear memory it starts with.

#include <jx/crypto/digest_codec.hpp>
#include <jx/crypto/sha256.hpp>
#include <jx/io/raw.hpp>
#include <jx/reflect/reflect.hpp>

#include <cstdint>
#include <variant>

namespace korvo::chain::zulvmoc {

/// The module has no start function.
struct no_offset {
   friend bool operator==(const no_offset&, const no_offset&) = default;
};
/// The start function is defined in the module, `offset` bytes into the code block.
struct code_offset {
   uint64_t offset = 0;
   friend bool operator==(const code_offset&, const code_offset&) = default;
};
/// The start function is an imported host function with this intrinsic ordinal.
struct intrinsic_ordinal {
   uint64_t ordinal = 0;
   friend bool operator==(const intrinsic_ordinal&, const intrinsic_ordinal&) = default;
};

using start_offset = std::variant<no_offset, code_offset, intrinsic_ordinal>;

/// The only code generation whose results the cache keeps.
inline constexpr uint8_t current_codegen_version = 2;

struct code_descriptor {
   jx::sha256   code_hash;
   uint8_t      vm_version = 0;
   uint8_t      codegen_version = 0;
   uint64_t     code_begin = 0;
   start_offset start;
   uint32_t     apply_offset = 0;
   int32_t      starting_memory_pages = 0;
   uint64_t     initdata_begin = 0;
   uint32_t     initdata_size = 0;
   uint32_t     initdata_prologue_size = 0;

   friend bool operator==(const code_descriptor&, const code_descriptor&) = default;
};

/// What a compile reported about its code, checked before anything is placed or trusted:
/// the prologue lies inside the initial data and is whole 8-byte slots, the entry offsets
/// lie inside the code, and the page count is -1 (no memory) or more.
bool compile_result_is_consistent(const start_offset& start, uint32_t apply_offset, int32_t starting_memory_pages,
                                  uint32_t initdata_prologue_size, uint64_t code_size, uint64_t initdata_size);

}  // namespace korvo::chain::zulvmoc

JX_REFLECT_EMPTY(korvo::chain::zulvmoc::no_offset)
JX_REFLECT(korvo::chain::zulvmoc::code_offset, (offset))
JX_REFLECT(korvo::chain::zulvmoc::intrinsic_ordinal, (ordinal))
JX_REFLECT(korvo::chain::zulvmoc::code_descriptor,
           (code_hash)(vm_version)(codegen_version)(code_begin)(start)(apply_offset)(starting_memory_pages)(initdata_begin)(
               initdata_size)(initdata_prologue_size))
