#pragma once
// zul-vm's in-memory form of one parsed module. The arena is the first member: every
// table below points into it, so a module is never copied and is released in one piece.

#include <korvo/vm/frame_marker.hpp>
#include <korvo/vm/types.hpp>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace korvo::vm {

struct module {
   struct jit_func_type {
      uint8_t form = types::func;
      std::vector<uint8_t> param_types;
      uint8_t return_count = 0;
      uint8_t return_type = 0;
   };
   struct jit_import_entry {
      std::vector<uint8_t> module_str;
      std::vector<uint8_t> field_str;
      uint32_t kind = 0;
      uint32_t type = 0;
   };
   struct jit_export_entry {
      std::vector<uint8_t> field_str;
      uint32_t kind = 0;
      uint32_t index = 0;
   };
   struct jit_data_segment {
      uint32_t index = 0;
      init_expr offset;
      std::vector<uint8_t> data;
   };

   /// What a JIT run needs of the module, in storage of its own, so that the parse arena
   /// can be released once the code has moved to its executable block.
   struct jit_mod_t {
      std::vector<jit_func_type> types;
      std::vector<jit_import_entry> imports;
      std::vector<uint32_t> functions;
      std::vector<memory_type> memories;
      std::vector<global_variable> globals;
      std::vector<jit_export_entry> exports;
      std::vector<uint64_t> code_offsets;
      std::vector<jit_data_segment> data;
      std::vector<uint32_t> resolved_imports;
      /// The instantiation error every reset raises ("elem out of range"), or null.
      const char* deferred_error = nullptr;
      /// Largest frame of any function in 8-byte slots: locals plus operand depth.
      uint64_t max_stack = 0;
      /// The executable code block and its size.
      const uint8_t* code_base = nullptr;
      std::size_t code_size = 0;
      /// Frame set-up steps in the code, sorted by offset (profiling code only).
      std::vector<frame_marker> frame_markers;
      uint32_t start = 0xFFFFFFFF;

      uint32_t get_imported_functions_size() const;
      const jit_func_type& get_function_type(uint32_t index) const;
      uint32_t get_exported_function(std::string_view name) const;
   };

   module();
   module(const module&) = delete;
   module& operator=(const module&) = delete;
   ~module();

   growable_allocator allocator;
   uint32_t start = 0xFFFFFFFF;
   arena_vector<func_type> types;
   arena_vector<import_entry> imports;
   arena_vector<uint32_t> functions;
   arena_vector<table_type> tables;
   arena_vector<memory_type> memories;
   arena_vector<global_variable> globals;
   arena_vector<export_entry> exports;
   arena_vector<elem_segment> elements;
   arena_vector<function_body> code;
   arena_vector<data_segment> data;
   arena_vector<uint32_t> import_map;
   arena_vector<uint32_t> type_canon;
   arena_vector<uint32_t> function_type_canon;
   uint64_t max_stack = 0;
   const char* deferred_error = nullptr;
   std::unique_ptr<jit_mod_t> jit_mod;
   /// Frame set-up steps the code writer emitted, for the JIT module.
   std::vector<frame_marker> frame_markers;
   /// Distinguishes this module from any earlier one that lived at the same address.
   const uint64_t serial;

   /// Builds (or rebuilds) the JIT module from this parsed module.
   jit_mod_t& make_jit_module();
   void normalize_types();
   void finalize();
   uint32_t get_imported_functions_size() const;
   const func_type& get_function_type(uint32_t index) const;
   void* get_function_pc(uint32_t index) const;
   /// The function index of the first function export with this name, or 0xFFFFFFFF.
   uint32_t get_exported_function(std::string_view name) const;
};

} // namespace korvo::vm
