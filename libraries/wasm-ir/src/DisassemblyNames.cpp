// The "name" user section: a count of function entries, each a name and its local names.

#include <wasm-ir/DisassemblyNames.hpp>
#include <wasm-ir/Logging.hpp>
#include <wasm-ir/Serialization.hpp>

namespace IR {

using namespace Serialization;

// Fills names with empty placeholders for the whole module, then overwrites function and local
// names from the first user section called "name". Entries are matched by position from 0, so
// names must arrive empty: placeholders are appended, while reading starts at functions[0].
void getDisassemblyNames(const Module& module, DisassemblyNames& names) {
   for (const auto& import : module.functions.imports) {
      const FunctionType* type = module.types[import.type.index];
      names.functions.push_back({std::string(), std::vector<std::string>(type->parameters.size())});
   }
   // Locals are numbered with parameters first and declared locals after them, so two parameters
   // and three locals give five slots.
   for (const FunctionDef& def : module.functions.defs) {
      const FunctionType* type = module.types[def.type.index];
      names.functions.push_back(
          {std::string(), std::vector<std::string>(type->parameters.size() + def.localTypes.size())});
   }
   names.types.insert(names.types.end(), module.types.size(), std::string());
   names.tables.insert(names.tables.end(), module.tables.size(), std::string());
   names.memories.insert(names.memories.end(), module.memories.size(), std::string());
   names.globals.insert(names.globals.end(), module.globals.size(), std::string());

   const UserSection* section = nullptr;
   for (const UserSection& candidate : module.userSections) {
      if (candidate.name == "name") {
         section = &candidate;
         break;
      }
   }
   if (!section) return;

   try {
      MemoryInputStream stream(section->data.data(), section->data.size());
      uint64_t numEntries;
      serializeVarUInt32(stream, numEntries);
      // Surplus entries are ignored: a count of 5 in a module with 3 functions reads 3.
      const uint64_t numRead = numEntries < names.functions.size() ? numEntries : names.functions.size();
      for (uint64_t i = 0; i < numRead; ++i) {
         DisassemblyNames::Function& function = names.functions[i];
         serialize(stream, function.name);
         uint64_t numLocals;
         serializeVarUInt32(stream, numLocals);
         for (uint64_t j = 0; j < numLocals; ++j) {
            std::string localName;
            serialize(stream, localName);
            // A name beyond the known locals is dropped but has still been read, because the next
            // function entry starts right after it.
            if (j < function.locals.size()) function.locals[j] = std::move(localName);
         }
      }
   } catch (const FatalSerializationException& exception) {
      // A malformed section is not an error for the caller: names read before the failure stay,
      // the rest remain empty.
      Log::printf(Log::Category::debug, "FatalSerializationException while deserializing WASM user name section: %s\n",
                  exception.message.c_str());
   }
}

// Replaces the data of the first "name" section, or appends such a section if there is none. Only
// function and local names are written.
void setDisassemblyNames(Module& module, const DisassemblyNames& names) {
   UserSection* section = nullptr;
   for (UserSection& candidate : module.userSections) {
      if (candidate.name == "name") {
         section = &candidate;
         break;
      }
   }
   if (!section) {
      module.userSections.push_back({"name", {}});
      section = &module.userSections.back();
   }

   ArrayOutputStream stream;
   serializeVarUInt32(stream, uint64_t(names.functions.size()));
   for (const DisassemblyNames::Function& function : names.functions) {
      serialize(stream, function.name);
      serializeVarUInt32(stream, uint64_t(function.locals.size()));
      for (const std::string& local : function.locals) serialize(stream, local);
   }
   section->data = stream.getBytes();
}

}  // namespace IR
