// The WebAssembly 1.0 core test suite through the JIT: the same results and the same
// refusals as the interpreter, against the same listing of differences.

#include "spec_suite_check.hpp"

namespace {

TEST(zul_vm_spec_suite_jit, every_command_passes_or_is_a_listed_difference) {
   zul_test::spec::run_suite<zul_test::spec::jit_engine>();
}

} // namespace
