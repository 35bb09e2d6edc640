#include <korvo/vm/module.hpp>

#include <atomic>

namespace korvo::vm {

namespace {
std::atomic<uint64_t> next_serial{1};
}

module::module()
    : types(allocator, 0), imports(allocator, 0), functions(allocator, 0), tables(allocator, 0),
      memories(allocator, 0), globals(allocator, 0), exports(allocator, 0), elements(allocator, 0),
      code(allocator, 0), data(allocator, 0), import_map(allocator, 0), type_canon(allocator, 0),
      function_type_canon(allocator, 0), serial(next_serial.fetch_add(1)) {}

module::~module() {
   jit_mod.reset();
}

uint32_t module::get_imported_functions_size() const {
   uint32_t n = 0;
   for (const auto& i : imports)
      if (i.kind == external_kind::Function)
         ++n;
   return n;
}

void module::normalize_types() {
   type_canon.resize(types.size());
   for (uint32_t i = 0; i < types.size(); ++i) {
      uint32_t canon = i;
      for (uint32_t j = 0; j < i; ++j) {
         if (types[j] == types[i]) {
            canon = j;
            break;
         }
      }
      type_canon[i] = canon;
   }
   uint32_t n = get_imported_functions_size();
   function_type_canon.resize(n + functions.size());
   for (uint32_t k = 0; k < n; ++k)
      function_type_canon.at(k) = type_canon.at(imports.at(k).type);
   for (uint32_t k = 0; k < functions.size(); ++k)
      function_type_canon.at(n + k) = type_canon.at(functions.at(k));
}

void module::finalize() {
   import_map.resize(get_imported_functions_size());
   allocator.finalize();
}

const func_type& module::get_function_type(uint32_t index) const {
   uint32_t n = get_imported_functions_size();
   if (index < n)
      return types.at(imports.at(index).type);
   return types.at(functions.at(index - n));
}

void* module::get_function_pc(uint32_t index) const {
   uint32_t n = get_imported_functions_size();
   if (index < n)
      throw wasm_interpreter_exception("trying to get the PC of an imported function");
   return code.at(index - n).entry;
}

uint32_t module::get_exported_function(std::string_view name) const {
   for (const auto& e : exports)
      if (e.kind == external_kind::Function && as_string_view(e.field_str) == name)
         return e.index;
   return 0xFFFFFFFF;
}

} // namespace korvo::vm
