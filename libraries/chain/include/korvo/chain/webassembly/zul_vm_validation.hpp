#pragma once
// Validation of new contract code by zul-vm: the module must parse and validate, bind its
// imports to registered host functions and import only whitelisted ones. Every failure is
// reported as wasm_serialization_error.

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/wasm_config.hpp>

#include <korvo/vm/exceptions.hpp>
#include <korvo/vm/guarded_ptr.hpp>
#include <korvo/vm/module.hpp>
#include <korvo/vm/null_writer.hpp>
#include <korvo/vm/options.hpp>
#include <korvo/vm/parser.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::chain::webassembly::zul_vm_runtime {

/// Whether a host function name is on the chain's intrinsic whitelist.
using intrinsic_whitelist = std::function<bool(std::string_view)>;

namespace detail {

template <typename HostFunctions, typename Options>
void validate_module(const std::vector<uint8_t>& code, const Options& options, const intrinsic_whitelist& whitelisted,
                     bool check_apply) {
   auto mod = std::make_shared<korvo::vm::module>();
   try {
      mod->allocator.use_default_memory();
      korvo::vm::guarded_ptr<uint8_t> cursor(const_cast<uint8_t*>(code.data()), code.size());
      korvo::vm::binary_parser<korvo::vm::null_writer, Options> parser(mod->allocator, options);
      parser.parse_module(cursor, code.size(), *mod);
      mod->finalize();
      HostFunctions::resolve(*mod);
   } catch (const korvo::vm::exception& e) {
      JX_THROW_EXCEPTION(wasm_serialization_error, e.detail());
   }
   for (const auto& import : mod->imports) {
      std::string module_name(korvo::vm::as_string_view(import.module_str));
      std::string fn(korvo::vm::as_string_view(import.field_str));
      if (module_name != "env" || !whitelisted(fn))
         JX_THROW_EXCEPTION(wasm_serialization_error, "${module}.${fn} unresolveable", ("module", module_name)("fn", fn));
   }
   if (!check_apply)
      return;
   uint32_t apply = mod->get_exported_function("apply");
   if (apply == 0xFFFFFFFFu)
      JX_THROW_EXCEPTION(wasm_serialization_error, "apply not exported");
   const korvo::vm::func_type* ft = nullptr;
   try {
      ft = &mod->get_function_type(apply);
   } catch (const korvo::vm::exception& e) {
      JX_THROW_EXCEPTION(wasm_serialization_error, e.detail());
   }
   bool right = ft->param_types.size() == 3 && ft->return_count == 0;
   for (std::size_t i = 0; right && i < 3; ++i)
      right = ft->param_types[i] == korvo::vm::types::i64;
   if (!right)
      JX_THROW_EXCEPTION(wasm_serialization_error, "apply has wrong type");
}

} // namespace detail

/// Under the older rules: no numeric limits and the lenient readings; no check of "apply".
template <typename HostFunctions>
void validate(const std::vector<uint8_t>& code, const intrinsic_whitelist& whitelisted) {
   detail::validate_module<HostFunctions>(code, korvo::vm::setcode_options{}, whitelisted, false);
}

/// Under the on-chain limits: size first, then the parse, the imports and "apply".
template <typename HostFunctions>
void validate(const std::vector<uint8_t>& code, const wasm_config& config, const intrinsic_whitelist& whitelisted) {
   if (code.size() > config.max_module_bytes)
      JX_THROW_EXCEPTION(wasm_serialization_error, "Code too large");
   detail::validate_module<HostFunctions>(code, config, whitelisted, true);
}

} // namespace korvo::chain::webassembly::zul_vm_runtime
