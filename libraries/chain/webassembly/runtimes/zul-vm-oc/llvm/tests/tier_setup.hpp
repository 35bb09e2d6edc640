#pragma once
// What a program that compiles on the optimizing tier without the entry hook does for itself:
// register the host functions' entry wrappers as the imports compiled code may name, and
// install the real code generation for the compile processes it forks. A static link keeps
// only the objects a program names, so neither is left to a library's static initialiser.
// A program that replaces one of those imports with a stand-in of its own registers it after
// this (a registration replaces the one before it).

#include <korvo/chain/webassembly/zul-vm-oc.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/code_generation.hpp>

namespace oc_test {

inline void install_optimizing_tier() {
   korvo::chain::webassembly::zulvmoc::register_entry_wrappers();
   korvo::chain::zulvmoc::install_code_generation();
}

} // namespace oc_test
