/*
 * Gives tests one call that parses module bytes and returns the engine's error detail, or an empty
 * string when none is raised. The options type selects the limits, and limits_config is one such
 * set whose fields a test can lower singly.
 */
#pragma once
// Parses module bytes with the validation-only parser under an option set.

#include <korvo/vm/module.hpp>
#include <korvo/vm/null_writer.hpp>
#include <korvo/vm/options.hpp>
#include <korvo/vm/parser.hpp>

#include "module_bytes.hpp"

#include <memory>
#include <string>

namespace zul_test {

/// The on-chain limits, field for field, as the chain passes them.
struct limits_config {
   uint32_t max_mutable_global_bytes = 1024;
   uint32_t max_table_elements = 1024;
   uint32_t max_section_elements = 8192;
   uint32_t max_linear_memory_init = 64 * 1024;
   uint32_t max_func_local_bytes = 8192;
   uint32_t max_nested_structures = 1024;
   uint32_t max_symbol_bytes = 8192;
   uint32_t max_module_bytes = 20 * 1024 * 1024;
   uint32_t max_code_bytes = 20 * 1024 * 1024;
   uint32_t max_pages = 528;
   uint32_t max_call_depth = 251;
};

template <typename Options>
std::string parse_error(const bytes& b, const Options& options = Options{}, korvo::vm::module* out = nullptr) {
   auto m = std::make_unique<korvo::vm::module>();
   // Without out, the result lives in a heap module dropped on return. With out, the caller can
   // inspect what the parse stored, deferred errors included.
   korvo::vm::module& mod = out ? *out : *m;
   mod.allocator.use_default_memory();
   korvo::vm::guarded_ptr<uint8_t> p(const_cast<uint8_t*>(b.data()), b.size());
   korvo::vm::binary_parser<korvo::vm::null_writer, Options> parser(mod.allocator, options);
   return error_of([&] { parser.parse_module(p, b.size(), mod); });
}

} // namespace zul_test
