#include <korvo/chain/wasm_config.hpp>

#include <jx/io/datastream.hpp>
#include <jx/variant_object.hpp>

namespace korvo::chain {

void wasm_config::validate() const {
   if (max_section_elements < 4u)
      JX_THROW_EXCEPTION(action_validate_exception, "max_section_elements cannot be less than 4");
   if (max_func_local_bytes < 8u)
      JX_THROW_EXCEPTION(action_validate_exception, "max_func_local_bytes cannot be less than 8");
   if (max_nested_structures < 1u)
      JX_THROW_EXCEPTION(action_validate_exception, "max_nested_structures cannot be less than 1");
   if (max_symbol_bytes < 32u)
      JX_THROW_EXCEPTION(action_validate_exception, "max_symbol_bytes cannot be less than 32");
   if (max_module_bytes < 256u)
      JX_THROW_EXCEPTION(action_validate_exception, "max_module_bytes cannot be less than 256");
   if (max_code_bytes < 32u)
      JX_THROW_EXCEPTION(action_validate_exception, "max_code_bytes cannot be less than 32");
   if (max_pages < 1u)
      JX_THROW_EXCEPTION(action_validate_exception, "max_pages cannot be less than 1");
   if (max_call_depth < 2u)
      JX_THROW_EXCEPTION(action_validate_exception, "max_call_depth cannot be less than 2");
}

wasm_config unpack_wasm_parameters(const char* data, size_t size) {
   jx::datastream<const char*> ds(data, size);
   uint32_t version = 0;
   jx::raw::unpack(ds, version);
   if (version != 0)
      JX_THROW_EXCEPTION(wasm_config_unknown_version, "set_wasm_parameters_packed: Unknown version: ${version}",
                         ("version", version));
   wasm_config config;
   jx::raw::unpack(ds, config);
   config.validate();
   return config;
}

size_t pack_wasm_parameters(const wasm_config& config, char* buffer, size_t size) {
   if (size >= wasm_parameters_packed_size) {
      jx::datastream<char*> ds(buffer, size);
      const uint32_t version = 0;
      jx::raw::pack(ds, version);
      jx::raw::pack(ds, config);
   }
   return wasm_parameters_packed_size;
}

}  // namespace korvo::chain
