// The program entry hook: with -Wl,--wrap=main the C runtime enters __wrap_main, which
// registers the host functions as imports of compiled code, installs the code generation
// (unless the program brought its own), forks the compile monitor while
// the process is still single-threaded and then runs the program's own main (__real_main).
// With the monitor running, the program's controllers can run contracts on the optimizing
// compiler.

#include <korvo/chain/webassembly/zul-vm-oc.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/chain_binding.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/code_generation.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/compile_monitor.hpp>

extern "C" int __real_main(int argc, char** argv);

extern "C" int __wrap_main(int argc, char** argv) {
   korvo::chain::webassembly::zulvmoc::register_entry_wrappers();
   korvo::chain::zulvmoc::install_code_generation();
   korvo::chain::zulvmoc::start_compile_monitor();
   if (korvo::chain::zulvmoc::compile_monitor_pid() >= 0) korvo::chain::zulvmoc::install_chain_binding();
   return __real_main(argc, argv);
}
