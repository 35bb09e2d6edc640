/*
 * Keeps the host functions that modules may import and connects each import to one by name and
 * signature. Registration appends a thunk and a signature under one index and maps the name pair
 * to it. The resolve step looks every import up and stores that index in the module, and call
 * later uses the index to run the thunk. Registration must therefore come before resolve, and
 * resolve before the first host call.
 */
#pragma once
// The process-wide table of host functions and the binding of a module's imports to it.

#include <korvo/vm/exceptions.hpp>
#include <korvo/vm/module.hpp>
#include <korvo/vm/operand_stack.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvo::vm {

/// The signature of one host function, in value-type bytes.
struct host_function {
   std::vector<uint8_t> parameter_types;
   std::vector<uint8_t> result_types;
};

struct host_func_pair_hash {
   // The XOR gives the same hash for a pair and its swapped form; the map still tells them apart
   // by comparing the strings.
   std::size_t operator()(const std::pair<std::string, std::string>& p) const {
      return std::hash<std::string>{}(p.first) ^ std::hash<std::string>{}(p.second);
   }
};

template <typename Host, typename Execution_Interface, typename Type_Converter>
struct registered_host_functions {
   using host_type = Host;
   using type_converter = Type_Converter;
   using thunk_t = std::function<void(Host*, Type_Converter&)>;

   // thunks and signatures run in parallel: one index addresses both, and name_map yields it.
   // Entries are appended and not removed here, so a stored index stays valid.
   struct mappings {
      std::unordered_map<std::pair<std::string, std::string>, uint32_t, host_func_pair_hash> name_map;
      std::vector<thunk_t> thunks;
      std::vector<host_function> signatures;
      uint64_t next_index = 0;

      static mappings& get() {
         // Built on first use. Each combination of template arguments has its own table, so
         // registration and resolve must use the same instantiation.
         static mappings instance;
         return instance;
      }

      void register_mapping(std::string module_name, std::string function_name, thunk_t thunk, host_function sig) {
         auto index = static_cast<uint32_t>(next_index++);
         // Registering a name again redirects it to the new index. If a name moves from 3 to 7,
         // modules resolved earlier keep calling thunk 3.
         name_map[{std::move(module_name), std::move(function_name)}] = index;
         thunks.push_back(std::move(thunk));
         signatures.push_back(std::move(sig));
      }
   };

   /// Binds every import of the module to a registered host function with the same signature.
   static void resolve(module& mod) {
      auto& table = mappings::get();
      for (uint32_t i = 0; i < mod.imports.size(); ++i) {
         const import_entry& ie = mod.imports[i];
         std::string module_name(as_string_view(ie.module_str));
         std::string field_name(as_string_view(ie.field_str));
         auto it = table.name_map.find({module_name, field_name});
         if (it == table.name_map.end())
            throw wasm_link_exception("no mapping for imported function " + field_name);
         mod.import_map.at(i) = it->second;
         // Because anything but a function import is refused, the import's position equals its
         // function index, which is what the interpreter uses to read import_map.
         if (ie.kind != external_kind::Function)
            throw wasm_link_exception("importing non-function " + field_name);
         const func_type& ft = mod.types.at(ie.type);
         const host_function& sig = table.signatures[it->second];
         // The sizes are compared first because std::equal reads as many elements from the
         // module's list as the host's list holds. With no result, return_type is ignored and
         // result_types[0] is not read.
         bool same = ft.param_types.size() == sig.parameter_types.size() &&
                     std::equal(sig.parameter_types.begin(), sig.parameter_types.end(), ft.param_types.begin()) &&
                     sig.result_types.size() == ft.return_count &&
                     (ft.return_count == 0 || sig.result_types[0] == ft.return_type);
         if (!same)
            throw wasm_link_exception("wrong type for imported function " + field_name);
      }
   }

   /// The same binding for a JIT module, whose tables no longer live in the parse arena.
   static void resolve(module::jit_mod_t& mod) {
      auto& table = mappings::get();
      // Sized before the loop because entries are written through at(i), which does not extend the
      // vector.
      mod.resolved_imports.resize(mod.get_imported_functions_size());
      for (uint32_t i = 0; i < mod.imports.size(); ++i) {
         const auto& ie = mod.imports[i];
         std::string module_name(ie.module_str.begin(), ie.module_str.end());
         std::string field_name(ie.field_str.begin(), ie.field_str.end());
         auto it = table.name_map.find({module_name, field_name});
         if (it == table.name_map.end())
            throw wasm_link_exception("no mapping for imported function " + field_name);
         if (ie.kind != external_kind::Function)
            throw wasm_link_exception("importing non-function " + field_name);
         mod.resolved_imports.at(i) = it->second;
         const auto& ft = mod.types.at(ie.type);
         const host_function& sig = table.signatures[it->second];
         bool same = ft.param_types == sig.parameter_types && sig.result_types.size() == ft.return_count &&
                     (ft.return_count == 0 || sig.result_types[0] == ft.return_type);
         if (!same)
            throw wasm_link_exception("wrong type for imported function " + field_name);
      }
   }

   /// Calls entry index of the table: the arguments are on top of the operand stack.
   static void call(uint32_t index, Host* host, char* memory, operand_stack_t* os) {
      // at() throws for an index outside the table. The converter is built anew for each call
      // around the given memory and operand stack.
      auto& thunk = mappings::get().thunks.at(index);
      Type_Converter tc(host, Execution_Interface(memory, os));
      thunk(host, tc);
   }
};

} // namespace korvo::vm
