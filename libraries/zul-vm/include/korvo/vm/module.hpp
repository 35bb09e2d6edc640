#pragma once
// zul-vm's in-memory form of one parsed module. The arena is the first member: every
// table below points into it, so a module is never copied and is released in one piece.

#include <korvo/vm/types.hpp>

#include <cstdint>
#include <memory>
#include <string_view>

namespace korvo::vm {

struct module {
   /// The compact view the JIT builds for its generated code; opaque until the JIT exists.
   struct jit_mod_t {
      virtual ~jit_mod_t() = default;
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
   /// Distinguishes this module from any earlier one that lived at the same address.
   const uint64_t serial;

   void normalize_types();
   void finalize();
   uint32_t get_imported_functions_size() const;
   const func_type& get_function_type(uint32_t index) const;
   void* get_function_pc(uint32_t index) const;
   /// The function index of the first function export with this name, or 0xFFFFFFFF.
   uint32_t get_exported_function(std::string_view name) const;
};

} // namespace korvo::vm
