/*
 * Checks that the offsets and sizes reported for a compile fit its code and initial data.
 */
#include <korvo/chain/webassembly/zul-vm-oc/code_descriptor.hpp>

namespace korvo::chain::zulvmoc {

bool compile_result_is_consistent(const start_offset& start, uint32_t apply_offset, int32_t starting_memory_pages,
                                  uint32_t initdata_prologue_size, uint64_t code_size, uint64_t initdata_size) {
   if (initdata_prologue_size > initdata_size) return false;
   if (initdata_prologue_size % 8 != 0) return false;
   if (starting_memory_pages < -1) return false;
   // Offsets count from zero: with code_size 100, 99 passes and 100 fails, and empty code fails
   // here.
   if (apply_offset >= code_size) return false;
   if (const auto* c = std::get_if<code_offset>(&start); c && c->offset >= code_size) return false;
   return true;
}

}  // namespace korvo::chain::zulvmoc
