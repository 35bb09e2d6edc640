#include <wasm-ir/Types.hpp>

namespace IR {

std::map<FunctionTypeMap::Key, FunctionType*>& FunctionTypeMap::get() {
   // Neither the table nor the interned types are ever freed: pointers handed out stay valid
   // for the life of the process, also while other statics are being destroyed.
   static auto* map = new std::map<Key, FunctionType*>;
   return *map;
}

const FunctionType* FunctionType::get(ResultType result, const std::vector<ValueType>& parameters) {
   auto& map = FunctionTypeMap::get();
   FunctionTypeMap::Key key{result, parameters};
   auto it = map.find(key);
   if (it != map.end()) return it->second;
   auto* type = new FunctionType(result, parameters);
   map.emplace(std::move(key), type);
   return type;
}

const FunctionType* FunctionType::get(ResultType result, const std::initializer_list<ValueType>& parameters) {
   return get(result, std::vector<ValueType>(parameters));
}

const FunctionType* FunctionType::get(ResultType result) { return get(result, std::vector<ValueType>{}); }

}  // namespace IR
