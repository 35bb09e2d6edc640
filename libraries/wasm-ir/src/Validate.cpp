// Definition validation and function body validation.

#include <wasm-ir/Logging.hpp>
#include <wasm-ir/Validate.hpp>

#include <chrono>
#include <set>
#include <string>

namespace IR {

// Never returns normally. Callers depend on that: validateInitializer, for example, would
// otherwise go on with a type that was never set.
void throwValidation(const char* message) { throw ValidationException(message); }

namespace {
// The prefix must bring the opening parenthesis, since only the closing one is added: "invalid
// value type (" with code 9 becomes "invalid value type (9)".
[[noreturn]] void throwWithCode(const char* prefix, unsigned code) {
   throw ValidationException(std::string(prefix) + std::to_string(code) + ")");
}

constexpr uint64_t maxTableElements = 0xffffffffu;
// Counted in WebAssembly pages of 64 KiB, so 65536 pages span the full 4 GiB of a 32-bit address
// space.
constexpr uint64_t maxMemoryPages = 0x10000;
}  // namespace

// A max of noIndex means that no maximum was declared, and min is then held against maxMax itself.
// For a memory, min 70000 without a max fails the first test (70000 > 65536), while min 1 with max
// 70000 passes it and fails the second.
void validate(SizeConstraints size, uint64_t maxMax) {
   const uint64_t max = size.max == noIndex ? maxMax : size.max;
   if (size.min > max) throwValidation("disjoint size bounds: size.min>max");
   if (size.max != noIndex && size.max > maxMax) throwValidation("maximum size exceeds limit: max>maxMax");
}

void validate(TableType type) {
   validate(type.elementType);
   validate(type.size, maxTableElements);
}

void validate(MemoryType type) { validate(type.size, maxMemoryPages); }

void validate(GlobalType type) { validate(type.valueType); }

// Tests a range, so it relies on the four value types being numbered consecutively from i32 to
// f64. The decoder casts raw codes to ValueType without checking them, which makes this the place
// where a bad code is refused.
void validate(ValueType type) {
   if (type < ValueType::i32 || type > ValueType::f64) throwWithCode("invalid value type (", unsigned(type));
}

void validate(ResultType type) {
   if (type > ResultType::f64) throwWithCode("invalid return type (", unsigned(type));
}

void validate(TableElementType type) {
   if (type != TableElementType::anyfunc) throwWithCode("invalid table element type (", unsigned(type));
}

void validate(ObjectKind kind) {
   if (uint8_t(kind) > 4) throwWithCode("invalid external kind (", unsigned(kind));
}

void validateImportKind(ObjectType type, ObjectKind expected) {
   if (type.kind != expected) throwValidation("incorrect kind");
}

// Looks up a global in the joint index space, where imports come first and definitions follow:
// with 2 imports, index 3 is defs[1]. The flags add the caller's demands, and the type of the
// global is returned so that the caller can check or push it. The last parameter is accepted but
// not used.
ValueType validateGlobalIndex(const Module& module, uint64_t globalIndex, bool requireMutable, bool requireImmutable,
                              bool requireImport, const char*) {
   if (globalIndex >= module.globals.size()) throwValidation("invalid index: globalIndex>=module.globals.size()");
   const size_t numImports = module.globals.imports.size();
   const GlobalType& type = globalIndex < numImports ? module.globals.imports[globalIndex].type
                                                     : module.globals.defs[globalIndex - numImports].type;
   if (requireMutable && !type.isMutable) throwValidation("attempting to mutate immutable global");
   if (requireImport && globalIndex >= numImports)
      throwValidation("global variable initializer expression may only access imported globals");
   if (requireImmutable && type.isMutable)
      throwValidation("global variable initializer expression may only access immutable globals");
   return type.valueType;
}

// Uses the same numbering as globals, imports before definitions. The type index taken from the
// entry is not tested here; the decoder refuses one out of range when it reads the import and
// function sections, which come before any body.
const FunctionType* validateFunctionIndex(const Module& module, uint64_t functionIndex) {
   if (functionIndex >= module.functions.size()) throwValidation("invalid index: functionIndex>=module.functions.size()");
   const size_t numImports = module.functions.imports.size();
   const uint32_t typeIndex = functionIndex < numImports ? module.functions.imports[functionIndex].type.index
                                                         : module.functions.defs[functionIndex - numImports].type.index;
   return module.types[typeIndex];
}

void validateType(ValueType expected, ValueType actual, const char* context) {
   if (expected != actual) throw ValidationException(std::string("type mismatch: expected in ") + context);
}

// Derives the type the expression yields and compares it with the expected one. A get_global may
// only name an immutable imported global, so an initializer never depends on a global defined in
// the module itself.
void validateInitializer(const Module& module, const InitializerExpression& expression, ValueType expectedType,
                         const char* context) {
   ValueType type;
   switch (expression.type) {
      case InitializerExpression::Type::get_global:
         type = validateGlobalIndex(module, expression.globalIndex, false, true, true,
                                    "initializer expression global index");
         break;
      case InitializerExpression::Type::i32_const: type = ValueType::i32; break;
      case InitializerExpression::Type::i64_const: type = ValueType::i64; break;
      case InitializerExpression::Type::f32_const: type = ValueType::f32; break;
      case InitializerExpression::Type::f64_const: type = ValueType::f64; break;
      default: throwValidation("invalid initializer expression");
   }
   validateType(expectedType, type, context);
}

// Checks everything in a module except the function bodies, which are validated while they are
// decoded. It throws at the first violation and changes nothing in the module. The order matters:
// type indices of functions are checked before the start function's type is looked up through
// them.
void validateDefinitions(const Module& module) {
   const auto start = std::chrono::system_clock::now();

   for (const FunctionType* type : module.types) {
      for (ValueType parameter : type->parameters) validate(parameter);
      validate(type->result);
   }
   for (const auto& functionImport : module.functions.imports) {
      if (functionImport.type.index >= module.types.size())
         throwValidation("invalid index: functionImport.type.index>=module.types.size()");
   }
   for (const auto& tableImport : module.tables.imports) validate(tableImport.type);
   for (const auto& memoryImport : module.memories.imports) validate(memoryImport.type);
   // Imported globals must be immutable, which also means that an initializer reading an import
   // sees a value that cannot change.
   for (const auto& globalImport : module.globals.imports) {
      validate(globalImport.type);
      if (globalImport.type.isMutable)
         throwValidation("mutable globals cannot be imported: globalImport.type.isMutable");
   }
   for (const FunctionDef& functionDef : module.functions.defs) {
      if (functionDef.type.index >= module.types.size())
         throwValidation("invalid index: functionDef.type.index>=module.types.size()");
      for (ValueType localType : functionDef.localTypes) validate(localType);
   }
   // Since initializers can reach only imports, the globals can be checked one by one in any
   // order.
   for (const GlobalDef& globalDef : module.globals.defs) {
      validate(globalDef.type);
      validateInitializer(module, globalDef.initializer, globalDef.type.valueType, "global initializer expression");
   }
   for (const TableDef& tableDef : module.tables.defs) validate(tableDef.type);
   // The size covers imports and definitions together, so one imported table plus one defined
   // table is already too many. The same holds for memories below.
   if (module.tables.size() > 1) throwValidation("too many tables: module.tables.size()>1");
   for (const MemoryDef& memoryDef : module.memories.defs) validate(memoryDef.type);
   if (module.memories.size() > 1) throwValidation("too many memories: module.memories.size()>1");

   // One set serves all kinds of export, so a function and a memory both exported as "a" clash.
   std::set<std::string> exportNameMap;
   for (const Export& exportIt : module.exports) {
      switch (exportIt.kind) {
         case ObjectKind::function:
            if (exportIt.index >= module.functions.size())
               throwValidation("invalid index: exportIt.index>=module.functions.size()");
            break;
         case ObjectKind::table:
            if (exportIt.index >= module.tables.size())
               throwValidation("invalid index: exportIt.index>=module.tables.size()");
            break;
         case ObjectKind::memory:
            if (exportIt.index >= module.memories.size())
               throwValidation("invalid index: exportIt.index>=module.memories.size()");
            break;
         case ObjectKind::global:
            // Besides the index, this demands an immutable global; exporting a mutable one is
            // refused.
            validateGlobalIndex(module, exportIt.index, false, true, false, "exported global index");
            break;
         default: throwValidation("unknown export kind");
      }
      if (exportNameMap.count(exportIt.name)) throwValidation("duplicate export: exportNameMap.count(exportIt.name)");
      exportNameMap.insert(exportIt.name);
   }

   // noIndex stands for a module without a start function.
   if (module.startFunctionIndex != noIndex) {
      if (module.startFunctionIndex >= module.functions.size())
         throwValidation("invalid index: module.startFunctionIndex>=module.functions.size()");
      const FunctionType* startFunctionType = validateFunctionIndex(module, module.startFunctionIndex);
      // Comparing pointers is enough because FunctionType::get keeps one object per signature. A
      // type built in any other way would fail here even with an equal signature.
      if (startFunctionType != FunctionType::get())
         throwValidation("start function must not have any parameters or results: startFunctionType != FunctionType::get()");
   }

   for (const DataSegment& dataSegment : module.dataSegments) {
      if (dataSegment.memoryIndex >= module.memories.size())
         throwValidation("invalid index: dataSegment.memoryIndex>=module.memories.size()");
      // The offset must be an i32 whatever its source, a constant or an imported global.
      validateInitializer(module, dataSegment.baseOffset, ValueType::i32, "data segment base initializer");
   }
   for (const TableSegment& tableSegment : module.tableSegments) {
      if (tableSegment.tableIndex >= module.tables.size())
         throwValidation("invalid index: tableSegment.tableIndex>=module.tables.size()");
      validateInitializer(module, tableSegment.baseOffset, ValueType::i32, "table segment base initializer");
      // The indices count imports first, so a table may hold imported functions as well as defined
      // ones.
      for (uint64_t functionIndex : tableSegment.indices) {
         if (functionIndex >= module.functions.size())
            throwValidation("invalid index: functionIndex>=module.functions.size()");
      }
   }

   const auto elapsed =
       std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now() - start).count();
   // The time is taken in microseconds and shown in milliseconds, so 1530 prints as 1.53ms. A
   // module that fails validation throws earlier and logs no time.
   Log::printf(Log::Category::metrics, "Validated WebAssembly module definitions in %.2fms\n", double(elapsed) / 1000.0);
}

// ---- function bodies --------------------------------------------------------------------------

FunctionValidationContext::FunctionValidationContext(const Module& inModule, const FunctionDef& inFunctionDef)
    : module(inModule), functionDef(inFunctionDef), functionType(inModule.types[inFunctionDef.type.index]) {
   // Parameters go first and declared locals after them, since the code addresses both through one
   // index: with 2 parameters, index 2 is the first declared local.
   locals.reserve(functionType->parameters.size() + functionDef.localTypes.size());
   locals.insert(locals.end(), functionType->parameters.begin(), functionType->parameters.end());
   locals.insert(locals.end(), functionDef.localTypes.begin(), functionDef.localTypes.end());
   // The body itself is the outermost control structure. Its branch argument type is the
   // function's result, so a branch to it must supply the same value as a return.
   controlStack.push_back(
       {ControlContext::Type::function, 0, functionType->result, functionType->result, true});
}

// Called after br, br_table and return, behind which control cannot continue. Operands pushed
// inside the current structure are dropped, while those below outerStackSize belong to the
// enclosing structures and stay.
void FunctionValidationContext::enterUnreachable() {
   if (controlStack.empty()) throwValidation("invalid control stack depth");
   stack.resize(controlStack.back().outerStackSize);
   controlStack.back().isReachable = false;
}

// Depth counts outwards from the innermost structure at 0, so with three open structures the valid
// depths are 0 to 2.
void FunctionValidationContext::validateBranchDepth(uint64_t depth) const {
   if (depth >= controlStack.size()) throwValidation("invalid index: depth>=controlStack.size()");
}

// Closes the innermost structure, or turns an if into its else branch. The caller,
// validateElseOrEnd, has already popped the result, so anything left above outerStackSize is a
// surplus operand and an error.
void FunctionValidationContext::popControlStack(bool isElse) {
   if (controlStack.empty()) throwValidation("control stack empty");
   ControlContext& inner = controlStack.back();
   if (stack.size() > inner.outerStackSize)
      throwValidation("stack was not empty at end of control structure: stack.size() > controlStack.back().outerStackSize");
   // The else branch reuses the entry of the if, keeping its stack height and result type.
   // Changing the type to ifElse makes a second else fail, and reachability starts afresh because
   // the else branch can run even if the first one ended in a branch.
   if (isElse) {
      if (inner.type != ControlContext::Type::ifThen) throwValidation("else only allowed in if context: isElse");
      inner.type = ControlContext::Type::ifElse;
      inner.isReachable = true;
      return;
   }
   // Without an else, a false condition would skip the body and leave no value to yield.
   if (inner.type == ControlContext::Type::ifThen && inner.resultType != ResultType::none)
      throwValidation("else-less if may not yield a result");
   // Copied before the pop, which destroys the entry that inner refers to.
   const ResultType result = inner.resultType;
   controlStack.pop_back();
   // The result becomes an operand of the enclosing structure. Closing the function's own entry
   // leaves no such structure, so nothing is pushed, and finish() then finds the stack empty.
   if (!controlStack.empty()) push(result);
}

void FunctionValidationContext::validateBlock(ControlStructureImm imm) {
   validate(imm.resultType);
   controlStack.push_back({ControlContext::Type::block, stack.size(), imm.resultType, imm.resultType, true});
}

// A branch to a loop jumps back to its start and carries no value, hence the argument type none.
// The loop's result type counts only when its end is reached.
void FunctionValidationContext::validateLoop(ControlStructureImm imm) {
   validate(imm.resultType);
   controlStack.push_back({ControlContext::Type::loop, stack.size(), ResultType::none, imm.resultType, true});
}

void FunctionValidationContext::validateIf(ControlStructureImm imm) {
   validate(imm.resultType);
   // The condition is popped before the stack height is recorded. In the other order it would
   // count as an operand of the enclosing structure and the height would be one too large.
   popAndValidate(i32);
   controlStack.push_back({ControlContext::Type::ifThen, stack.size(), imm.resultType, imm.resultType, true});
}

// Both else and end finish a branch of code, so each needs the declared result on the stack. It is
// popped here, before popControlStack tests that nothing else is left.
void FunctionValidationContext::validateElseOrEnd(bool isElse) {
   if (controlStack.empty()) throwValidation("control stack empty");
   const ResultType result = controlStack.back().resultType;
   if (result != ResultType::none) popAndValidate(asValueType(result));
   popControlStack(isElse);
}

void FunctionValidationContext::validateBr(BranchImm imm) {
   const ResultType argument = branchTarget(imm.targetDepth).targetArgumentType;
   if (argument != ResultType::none) popAndValidate(asValueType(argument));
   enterUnreachable();
}

// If the branch is not taken, execution goes on with the argument still on the stack, so it is
// popped for the check and pushed back. Unlike validateBr, this leaves the code that follows
// reachable.
void FunctionValidationContext::validateBrIf(BranchImm imm) {
   popAndValidate(i32);
   const ResultType argument = branchTarget(imm.targetDepth).targetArgumentType;
   if (argument != ResultType::none) {
      popAndValidate(asValueType(argument));
      push(argument);
   }
}

// One operand serves whichever target is chosen at run time, so every target in the table must
// take the same argument type as the default. The table must already be stored in functionDef,
// because the immediate carries only its index.
void FunctionValidationContext::validateBrTable(BranchTableImm imm) {
   popAndValidate(i32);
   const ResultType defaultTargetArgumentType = branchTarget(imm.defaultTargetDepth).targetArgumentType;
   if (defaultTargetArgumentType != ResultType::none) popAndValidate(asValueType(defaultTargetArgumentType));
   DOZI_ASSERT(imm.branchTableIndex < functionDef.branchTables.size());
   for (uint32_t depth : functionDef.branchTables[imm.branchTableIndex]) {
      const ResultType targetArgumentType = branchTarget(depth).targetArgumentType;
      if (targetArgumentType != defaultTargetArgumentType)
         throwValidation(
             "br_table target argument must match default target argument: targetArgumentType != "
             "defaultTargetArgumentType");
   }
   enterUnreachable();
}

void FunctionValidationContext::validateReturn() {
   if (functionType->result != ResultType::none) popAndValidate(asValueType(functionType->result));
   enterUnreachable();
}

void FunctionValidationContext::validateCall(CallImm imm) {
   const FunctionType* callee = validateFunctionIndex(module, imm.functionIndex);
   // The last argument lies on top of the stack, so the parameters are checked from last to first.
   // For (i32, f64) the f64 is popped first. Counting down to i > 0 also copes with no parameters,
   // where an unsigned index would wrap.
   for (size_t i = callee->parameters.size(); i > 0; --i) popAndValidate(callee->parameters[i - 1]);
   push(callee->result);
}

void FunctionValidationContext::validateCallIndirect(CallIndirectImm imm) {
   if (imm.type.index >= module.types.size()) throwValidation("invalid index: imm.type.index>=module.types.size()");
   if (module.tables.size() == 0)
      throwValidation("call_indirect is only valid if there is a default function table: module.tables.size()==0");
   const FunctionType* callee = module.types[imm.type.index];
   // The table element index was pushed after the arguments, so it is popped before them.
   popAndValidate(i32);
   for (size_t i = callee->parameters.size(); i > 0; --i) popAndValidate(callee->parameters[i - 1]);
   push(callee->result);
}

// Pops the condition first and then the two candidates, which must agree in type; that common type
// is the result.
void FunctionValidationContext::validateSelect() {
   const ValueType condition = popOperand();
   const ValueType second = popOperand();
   const ValueType first = popOperand();
   validateOperandType(i32, condition, "select condition");
   validateOperandType(second, first, "select operands");
   push(second);
}

// The value is stored and also stays on the stack, so the net effect on the operand types is nil.
void FunctionValidationContext::validateTeeLocal(GetOrSetVariableImm<false> imm) {
   const ValueType type = localType(imm.variableIndex);
   popAndValidate(type);
   push(type);
}

void FunctionValidationContext::validateGetGlobal(GetOrSetVariableImm<true> imm) {
   push(validateGlobalIndex(module, imm.variableIndex, false, false, false, "get_global"));
}

void FunctionValidationContext::validateSetGlobal(GetOrSetVariableImm<true> imm) {
   // The mutability flag is set here, so assigning to an immutable global fails before the operand
   // is looked at.
   popAndValidate(validateGlobalIndex(module, imm.variableIndex, true, false, false, "set_global"));
}

void FunctionValidationContext::validateCurrentMemory() {
   if (module.memories.size() == 0)
      throwValidation(
          "current_memory and grow_memory are only valid if there is a default memorymodule.memories.size() == 0");
   push(i32);
}

void FunctionValidationContext::validateGrowMemory() {
   if (module.memories.size() == 0)
      throwValidation(
          "current_memory and grow_memory are only valid if there is a default memorymodule.memories.size() == 0");
   popAndValidate(i32);
   push(i32);
}

CodeValidationStream::CodeValidationStream(const Module& module, const FunctionDef& functionDef)
    : context(std::make_unique<FunctionValidationContext>(module, functionDef)) {}

CodeValidationStream::~CodeValidationStream() = default;

// Call this once the last operator has been validated. The final end pops the function's own
// entry, so any entry left means that a structure, or the function itself, was not closed.
void CodeValidationStream::finish() {
   if (!context->controlStack.empty()) throwValidation("end of code reached before end of function");
}

}  // namespace IR
