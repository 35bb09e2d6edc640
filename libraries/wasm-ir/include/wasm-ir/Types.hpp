#pragma once
// The one-byte type codes of the in-memory module and the interned function types.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <vector>

namespace IR {

/// `any` is never declared: the body validator gives it to operands taken in unreachable code.
enum class ValueType : uint8_t { any = 0, i32 = 1, i64 = 2, f32 = 3, f64 = 4 };
enum class ResultType : uint8_t { none = 0, i32 = 1, i64 = 2, f32 = 3, f64 = 4 };
enum class ObjectKind : uint8_t { function = 0, table = 1, memory = 2, global = 3 };
enum class TableElementType : uint8_t { anyfunc = 0x70 };

inline ValueType asValueType(ResultType type) { return ValueType(uint8_t(type)); }
inline ResultType asResultType(ValueType type) { return ResultType(uint8_t(type)); }

/// A function signature. Only FunctionType::get makes them; equal signatures are the same
/// object for the life of the process, so they compare by pointer.
struct FunctionType {
   ResultType result;
   std::vector<ValueType> parameters;

   static const FunctionType* get(ResultType result, const std::initializer_list<ValueType>& parameters);
   static const FunctionType* get(ResultType result, const std::vector<ValueType>& parameters);
   static const FunctionType* get(ResultType result = ResultType::none);

 private:
   FunctionType(ResultType inRet, const std::vector<ValueType>& inParameters) : result(inRet), parameters(inParameters) {}
   FunctionType(const FunctionType&) = delete;
   FunctionType& operator=(const FunctionType&) = delete;
};

/// Holder of the process-wide interning table.
struct FunctionTypeMap {
   struct Key {
      ResultType result;
      std::vector<ValueType> parameters;
      friend bool operator<(const Key& left, const Key& right) {
         if (left.result != right.result) return uint8_t(left.result) < uint8_t(right.result);
         return left.parameters < right.parameters;
      }
   };
   static std::map<Key, FunctionType*>& get();
};

}  // namespace IR
