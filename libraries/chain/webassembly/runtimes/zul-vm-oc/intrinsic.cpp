/*
 * Keeps one map from intrinsic name to type, address and ordinal, filled by constructing intrinsic
 * objects.
 */
#include <korvo/chain/webassembly/zul-vm-oc/intrinsic.hpp>

namespace korvo::chain::zulvmoc {

namespace {
intrinsic_map_t& the_intrinsic_map() {
   // Created on first use, so static constructors in other units can register.
   static intrinsic_map_t map;
   return map;
}
} // namespace

const intrinsic_map_t& get_intrinsic_map() { return the_intrinsic_map(); }

intrinsic::intrinsic(const char* name, const IR::FunctionType* type, void* entry_point, uint64_t ordinal) {
   intrinsic_map_t& map = the_intrinsic_map();
   // emplace would keep an existing entry; erasing first lets the latest registration win.
   map.erase(name);
   map.emplace(name, intrinsic_entry{type, entry_point, ordinal});
}

} // namespace korvo::chain::zulvmoc
