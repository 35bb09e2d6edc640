// The program entry hook: with -Wl,--wrap=main the C runtime enters __wrap_main, which
// forks the compile monitor while the process is still single-threaded and then runs the
// program's own main (__real_main).

#include <korvo/chain/webassembly/zul-vm-oc/compile_monitor.hpp>

extern "C" int __real_main(int argc, char** argv);

extern "C" int __wrap_main(int argc, char** argv) {
   korvo::chain::zulvmoc::start_compile_monitor();
   return __real_main(argc, argv);
}
