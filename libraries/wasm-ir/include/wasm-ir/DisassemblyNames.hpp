#pragma once
// The names of a module's functions and their locals, kept in the "name" user section.

#include <wasm-ir/Module.hpp>

#include <string>
#include <vector>

namespace IR {

struct DisassemblyNames {
   struct Function {
      std::string name;
      std::vector<std::string> locals;  ///< parameters first, then declared locals
   };

   std::vector<std::string> types;
   std::vector<Function> functions;
   std::vector<std::string> tables;
   std::vector<std::string> memories;
   std::vector<std::string> globals;
};

/// Appends one entry per object of the module, then fills function and local names from the
/// first "name" section. A damaged section yields the names read before the damage.
void getDisassemblyNames(const Module& module, DisassemblyNames& names);

/// Writes the function names into the first "name" section, creating it when missing.
void setDisassemblyNames(Module& module, const DisassemblyNames& names);

}  // namespace IR
