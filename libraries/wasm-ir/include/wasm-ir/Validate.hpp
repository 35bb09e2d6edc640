/*
 * Type-checks function bodies without running them: each operator pops and pushes value types on a
 * model of the operand stack. CodeValidationStream forwards an operator to the method of the same
 * name in the FunctionValidationContext it owns, and that method runs the rule given in the
 * operator list. All open control structures share one operand stack, and controlStack records
 * where each one's part begins. A broken rule ends in throwValidation, which does not return, so
 * code after a check may rely on it. Operators must arrive in body order, because each check
 * depends on the state left by those before it.
 */
#pragma once
// Validation of a module's definitions and, operator by operator, of its function bodies.

#include <wasm-ir/Module.hpp>
#include <wasm-ir/Operators.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace IR {

/// The validator's one error: a message and nothing else.
struct ValidationException {
   std::string message;
   explicit ValidationException(std::string&& inMessage) : message(std::move(inMessage)) {}
};

[[noreturn]] void throwValidation(const char* message);

/// Kind of an object, as the import check sees it.
struct ObjectType {
   ObjectKind kind;
};

void validateDefinitions(const Module& module);

void validate(SizeConstraints size, uint64_t maxMax);
void validate(TableType type);
void validate(MemoryType type);
void validate(GlobalType type);
void validate(ValueType type);
void validate(ResultType type);
void validate(TableElementType type);
void validate(ObjectKind kind);
void validateImportKind(ObjectType type, ObjectKind expected);

ValueType validateGlobalIndex(const Module& module, uint64_t globalIndex, bool requireMutable, bool requireImmutable,
                              bool requireImport, const char* context);
const FunctionType* validateFunctionIndex(const Module& module, uint64_t functionIndex);
void validateInitializer(const Module& module, const InitializerExpression& expression, ValueType expectedType,
                         const char* context);

/// Strict equality; "type mismatch: expected in <context>".
void validateType(ValueType expected, ValueType actual, const char* context);

/// The operand check of the body validator: a mismatch only when both types are known.
inline void validateOperandType(ValueType expected, ValueType actual, const char*) {
   // An any on either side matches everything: expected i32 with actual any passes, i32 with i64
   // throws.
   if (expected != actual && expected != ValueType::any && actual != ValueType::any) throwValidation("type mismatch");
}

/// The typed model of one function body's operand stack and control structures.
struct FunctionValidationContext {
   struct ControlContext {
      enum class Type : uint8_t { function, block, ifThen, ifElse, loop };
      Type type;
      // Operand stack height that belongs to the enclosing structures; popOperand does not go
      // below it. With a value of 2 and three operands on the stack, one pop succeeds and the next
      // finds this structure empty.
      uint64_t outerStackSize;
      // Separate from resultType because a WebAssembly branch to a loop returns to its start,
      // while a branch to a block leaves with the block's result.
      ResultType targetArgumentType;
      ResultType resultType;
      bool isReachable;
   };

   // Held by reference, so the module and the function definition must outlive this context.
   const Module& module;
   const FunctionDef& functionDef;
   const FunctionType* functionType;
   std::vector<ValueType> locals;
   std::vector<ControlContext> controlStack;
   std::vector<ValueType> stack;

   FunctionValidationContext(const Module& inModule, const FunctionDef& inFunctionDef);

// The rule is pasted in as the method body, so it can use imm as well as the private helpers and
// type constants declared further down.
#define VALIDATE_OP(code, name, Imm, rule) \
   void name([[maybe_unused]] Imm imm) { rule; }
   ENUM_WASM_OPERATORS(VALIDATE_OP)
#undef VALIDATE_OP

   ValueType popOperand() {
      // Must precede back(), which is undefined on an empty vector.
      if (controlStack.empty()) throwValidation("control stack empty");
      const ControlContext& inner = controlStack.back();
      if (stack.size() > inner.outerStackSize) {
         const ValueType type = stack.back();
         stack.pop_back();
         return type;
      }
      if (inner.isReachable) throwValidation("invalid stack access");
      // Unreachable code may pop operands nobody pushed; the stack stays as it is and any
      // satisfies whatever type is expected.
      return ValueType::any;
   }
   void popAndValidate(ValueType expected) { validateOperandType(expected, popOperand(), "operand"); }
   void push(ValueType type) { stack.push_back(type); }
   void push(ResultType type) {
      // none and any share the value 0, so pushing none unfiltered would leave a wildcard operand
      // on the stack.
      if (type != ResultType::none) stack.push_back(asValueType(type));
   }

   void enterUnreachable();
   void validateBranchDepth(uint64_t depth) const;
   void popControlStack(bool isElse);

   template <size_t naturalAlignmentLog2>
   void validateImm(LoadOrStoreImm<naturalAlignmentLog2> imm) {
      // Smaller alignments are allowed: with a natural value of 2, the immediates 0, 1 and 2 pass
      // and 3 throws.
      if (imm.alignmentLog2 > naturalAlignmentLog2)
         throwValidation("load or store alignment greater than natural alignment: imm.alignmentLog2>naturalAlignmentLog2");
      if (module.memories.size() == 0)
         throwValidation("load or store in module without default memory: module.memories.size()==0");
   }

 private:
   static constexpr ValueType i32 = ValueType::i32;
   static constexpr ValueType i64 = ValueType::i64;
   static constexpr ValueType f32 = ValueType::f32;
   static constexpr ValueType f64 = ValueType::f64;

   void unary(ValueType operand, ValueType result) {
      popAndValidate(operand);
      push(result);
   }
   void binary(ValueType operand, ValueType result) {
      popAndValidate(operand);
      popAndValidate(operand);
      push(result);
   }
   template <size_t n>
   void load(LoadOrStoreImm<n> imm, ValueType type) {
      validateImm(imm);
      popAndValidate(i32);
      push(type);
   }
   template <size_t n>
   void store(LoadOrStoreImm<n> imm, ValueType type) {
      validateImm(imm);
      // The value lies above the address, so it is popped first; in the other order an i64 store
      // would check its value against i32.
      popAndValidate(type);
      popAndValidate(i32);
   }
   ValueType localType(uint32_t localIndex) const {
      if (localIndex >= locals.size()) throwValidation("invalid index: localIndex>=locals.size()");
      return locals[localIndex];
   }
   const ControlContext& branchTarget(uint64_t depth) const {
      validateBranchDepth(depth);
      // Depth counts outwards from the innermost structure: with three open, depth 0 gives index 2
      // and depth 2 gives index 0. The depth check has to come first, since the unsigned
      // subtraction would wrap for a larger depth.
      return controlStack[controlStack.size() - 1 - depth];
   }

   void validateBlock(ControlStructureImm imm);
   void validateLoop(ControlStructureImm imm);
   void validateIf(ControlStructureImm imm);
   void validateElseOrEnd(bool isElse);
   void validateBr(BranchImm imm);
   void validateBrIf(BranchImm imm);
   void validateBrTable(BranchTableImm imm);
   void validateReturn();
   void validateCall(CallImm imm);
   void validateCallIndirect(CallIndirectImm imm);
   void validateSelect();
   void validateTeeLocal(GetOrSetVariableImm<false> imm);
   void validateGetGlobal(GetOrSetVariableImm<true> imm);
   void validateSetGlobal(GetOrSetVariableImm<true> imm);
   void validateCurrentMemory();
   void validateGrowMemory();
};

/// Checks one function body while it is decoded: one call per operator, then finish().
class CodeValidationStream {
 public:
   using Result = void;

   CodeValidationStream(const Module& module, const FunctionDef& functionDef);
   ~CodeValidationStream();
   CodeValidationStream(const CodeValidationStream&) = delete;
   CodeValidationStream& operator=(const CodeValidationStream&) = delete;

   /// Fails unless the function's final `end` has closed the function structure.
   void finish();

// Expands the same list as the context does, so an operator added there gains both its rule method
// and its forwarder.
#define VALIDATE_OP(code, name, Imm, rule) \
   void name(Imm imm) { context->name(imm); }
   ENUM_WASM_OPERATORS(VALIDATE_OP)
#undef VALIDATE_OP

 private:
   std::unique_ptr<FunctionValidationContext> context;
};

}  // namespace IR
