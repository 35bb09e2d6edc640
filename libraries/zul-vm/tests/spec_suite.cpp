// The WebAssembly 1.0 core test suite through the interpreter.

#include "spec_suite_check.hpp"

namespace {

TEST(zul_vm_spec_suite, every_command_passes_or_is_a_listed_difference) {
   zul_test::spec::run_suite<zul_test::spec::interpreter_engine>();
}

} // namespace
