/*
 * Holds a parsed wasm module in one arena and answers questions about its functions, types and
 * exports. A function index counts the imported functions first and the module's own functions
 * after them, so the lookups subtract the number of imported functions before they read functions
 * or code. normalize_types and finalize complete the tables; make_jit_module then copies them out
 * of the arena into a separate structure that offers the same index lookups.
 */
#include <korvo/vm/module.hpp>

#include <algorithm>
#include <atomic>

namespace korvo::vm {

namespace {
// Shared by all modules; the atomic fetch_add in the constructor gives modules built on different
// threads different serials.
std::atomic<uint64_t> next_serial{1};
}

module::module()
    : types(allocator, 0), imports(allocator, 0), functions(allocator, 0), tables(allocator, 0),
      memories(allocator, 0), globals(allocator, 0), exports(allocator, 0), elements(allocator, 0),
      code(allocator, 0), data(allocator, 0), import_map(allocator, 0), type_canon(allocator, 0),
      function_type_canon(allocator, 0), serial(next_serial.fetch_add(1)) {}

module::~module() {
   // Released while the other members still exist, because the copy keeps a raw pointer to code
   // memory obtained from allocator.
   jit_mod.reset();
}

uint32_t module::get_imported_functions_size() const {
   uint32_t n = 0;
   for (const auto& i : imports)
      if (i.kind == external_kind::Function)
         ++n;
   return n;
}

// Maps equal signatures to the lowest index that has them, so later comparisons need one integer.
// Types A, B, A give type_canon 0, 1, 0.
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
   // function_type_canon is laid out like the function index space: the first n slots belong to
   // imports, and own function k sits at n + k.
   for (uint32_t k = 0; k < n; ++k)
      function_type_canon.at(k) = type_canon.at(imports.at(k).type);
   for (uint32_t k = 0; k < functions.size(); ++k)
      function_type_canon.at(n + k) = type_canon.at(functions.at(k));
}

void module::finalize() {
   // Must come before the arena is finalized, since a finalized arena refuses further allocations.
   import_map.resize(get_imported_functions_size());
   allocator.finalize();
}

const func_type& module::get_function_type(uint32_t index) const {
   uint32_t n = get_imported_functions_size();
   if (index < n)
      return types.at(imports.at(index).type);
   return types.at(functions.at(index - n));
}

// With 2 imported functions, index 5 reads code entry 3. An imported function has no body here, so
// asking for one throws.
void* module::get_function_pc(uint32_t index) const {
   uint32_t n = get_imported_functions_size();
   if (index < n)
      throw wasm_interpreter_exception("trying to get the PC of an imported function");
   return code.at(index - n).entry;
}

// Returns the function index of the first match, or 0xFFFFFFFF if there is none. An export of
// another kind with the same name is passed over.
uint32_t module::get_exported_function(std::string_view name) const {
   for (const auto& e : exports)
      if (e.kind == external_kind::Function && as_string_view(e.field_str) == name)
         return e.index;
   return 0xFFFFFFFF;
}

} // namespace korvo::vm

namespace korvo::vm {

namespace {
std::vector<uint8_t> bytes_of(const arena_vector<uint8_t>& v) { return {v.data(), v.data() + v.size()}; }
} // namespace

// Replaces the copy made by an earlier call, so a reference returned before is then dangling.
module::jit_mod_t& module::make_jit_module() {
   jit_mod = std::make_unique<jit_mod_t>();
   jit_mod_t& j = *jit_mod;
   j.types.reserve(types.size());
   for (uint32_t i = 0; i < types.size(); ++i) {
      const func_type& ft = types.at(i);
      j.types.push_back({ft.form, bytes_of(ft.param_types), ft.return_count, ft.return_type});
   }
   for (uint32_t i = 0; i < imports.size(); ++i) {
      const import_entry& ie = imports.at(i);
      j.imports.push_back({bytes_of(ie.module_str), bytes_of(ie.field_str), ie.kind, ie.type});
   }
   if (memories.size() > 0)
      j.memories.push_back(memories.at(0));
   for (uint32_t i = 0; i < functions.size(); ++i)
      j.functions.push_back(functions.at(i));
   for (uint32_t i = 0; i < globals.size(); ++i)
      j.globals.push_back(globals.at(i));
   for (uint32_t i = 0; i < exports.size(); ++i) {
      const export_entry& e = exports.at(i);
      j.exports.push_back({bytes_of(e.field_str), e.kind, e.index});
   }
   for (uint32_t i = 0; i < code.size(); ++i)
      j.code_offsets.push_back(code.at(i).code_offset);
   for (uint32_t i = 0; i < data.size(); ++i) {
      const data_segment& d = data.at(i);
      j.data.push_back({d.index, d.offset, bytes_of(d.data)});
   }
   // import_map is empty until finalize sizes it, so a copy made earlier has no resolved imports.
   for (uint32_t i = 0; i < import_map.size(); ++i)
      j.resolved_imports.push_back(import_map.at(i));
   j.deferred_error = deferred_error;
   j.max_stack = max_stack;
   // The code itself is not copied: this pointer is borrowed from the arena's allocator.
   j.code_base = static_cast<const uint8_t*>(allocator.code_base());
   j.code_size = allocator.code_size();
   j.frame_markers = frame_markers;
   // Only the copy is sorted; the module's own markers keep their order.
   std::sort(j.frame_markers.begin(), j.frame_markers.end(),
             [](const frame_marker& a, const frame_marker& b) { return a.code_offset < b.code_offset; });
   j.start = start;
   return j;
}

uint32_t module::jit_mod_t::get_imported_functions_size() const {
   uint32_t n = 0;
   for (const auto& i : imports)
      if (i.kind == external_kind::Function)
         ++n;
   return n;
}

const module::jit_func_type& module::jit_mod_t::get_function_type(uint32_t index) const {
   uint32_t n = get_imported_functions_size();
   if (index < n)
      return types.at(imports.at(index).type);
   return types.at(functions.at(index - n));
}

uint32_t module::jit_mod_t::get_exported_function(std::string_view name) const {
   for (const auto& e : exports)
      if (e.kind == external_kind::Function &&
          std::string_view(reinterpret_cast<const char*>(e.field_str.data()), e.field_str.size()) == name)
         return e.index;
   return 0xFFFFFFFF;
}

} // namespace korvo::vm
