// One defined function as LLVM IR: a single pass over the code stream with a compile-time
// operand stack, a stack of open constructs and a stack of branch targets.

#include "LLVMEmitIR.hpp"

#include <korvo/chain/webassembly/zul-vm-oc/control_block.hpp>

#include <wasm-ir/Errors.hpp>

#include <llvm/IR/Constants.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Intrinsics.h>

#include <string>

namespace korvo::chain::zulvmoc::LLVMJIT {

namespace {

using IR::ResultType;
using IR::ValueType;
using IR::I32;
using IR::I64;
using IR::F32;
using IR::F64;

// One open construct, from its opening operator to the matching `end`. The function body itself is
// the outermost entry. A construct is pushed just when the code around it is reachable, so once it
// is popped the enclosing one is still reachable.
struct ControlContext {
   enum class Type : uint8_t { function, block, ifThen, ifElse, loop };
   Type              type;
   llvm::BasicBlock* endBlock;
   // Collects the construct's result from each path that arrives at endBlock; null when resultType
   // is none.
   llvm::PHINode*    endPHI;
   // Non-null just for an `if` whose `else` has not been seen yet; `end` uses this to notice a
   // missing `else`.
   llvm::BasicBlock* elseBlock;
   ResultType        resultType;
   // Height of the operand stack when the construct was opened. Operators inside may not pop below
   // it, and `else` and `end` assert that the stack is back at this height.
   size_t            outerStackSize;
   size_t            outerBranchTargetStackSize;
   // False after an operator that ends control flow, such as `br` or `return`; emit() then hands
   // operators to the skipping visitor.
   bool              isReachable;
   bool              isElseReachable;
};

// Where a branch to a given depth goes and which PHI takes its value. For a block or `if` that is
// the end; for a loop it is the start of the body, with type none, so a branch back to a loop
// carries no value.
struct BranchTarget {
   ResultType        type;
   llvm::BasicBlock* block;
   llvm::PHINode*    phi;
};

struct EmitFunctionContext;

/// Skips operators in code that no path reaches, down to the `else` or `end` that makes
/// code reachable again.
struct UnreachableOpVisitor {
   using Result = void;
   // Borrowed: the visitor calls back into this context when a skipped region ends.
   EmitFunctionContext& context;
   // Number of constructs opened inside the skipped region and not yet closed. At 0, an `else` or
   // `end` belongs to the construct that became unreachable.
   uint64_t             unreachableControlDepth = 0;

   void skip(IR::Opcode opcode);
   void unknownOpcode(IR::Opcode) {}
// Gives each operator a method that drops its immediate and passes on the opcode, so nested
// constructs can be counted without emitting code.
#define VISIT_OP(code, name, Imm, rule) \
   void name(IR::Imm) { skip(code); }
   ENUM_WASM_OPERATORS(VISIT_OP)
#undef VISIT_OP
};

struct EmitFunctionContext {
   using Result = void;

   EmitModuleContext&                moduleContext;
   const IR::Module&                 module;
   const IR::FunctionDef&            functionDef;
   const IR::FunctionType*           functionType;
   llvm::Function*                   llvmFunction;
   llvm::IRBuilder<>                 irBuilder;
   // Stack slots for the locals, parameters first and declared locals after them, in the numbering
   // that get_local and set_local use. localTypes runs parallel to it.
   std::vector<llvm::Value*>         localPointers;
   std::vector<llvm::Type*>          localTypes;
   std::vector<ControlContext>       controlStack;
   std::vector<BranchTarget>         branchTargetStack;
   // The wasm operand stack as it stands at the current point of compilation. It holds IR values,
   // not run-time data, so pushing and popping emit no instructions.
   std::vector<llvm::Value*>         stack;
   const llvm_types&                 t = types();

   EmitFunctionContext(EmitModuleContext& inModuleContext, const IR::FunctionDef& inFunctionDef,
                       const IR::FunctionType* inFunctionType, llvm::Function* inLLVMFunction)
       : moduleContext(inModuleContext), module(inModuleContext.module), functionDef(inFunctionDef),
         functionType(inFunctionType), llvmFunction(inLLVMFunction), irBuilder(llvm_context()) {}

   // ---- operand stack ----------------------------------------------------------------------

   size_t outerStackSize() const { return controlStack.size() ? controlStack.back().outerStackSize : 0; }

   // The check is against the current construct's floor, not against an empty vector: a value that
   // belongs to the enclosing construct must not be consumed from inside.
   llvm::Value* pop() {
      if (!(stack.size() - outerStackSize() >= 1))
         Errors::assertionFailed(
             "stack.size() - (controlStack.size() ? controlStack.back().outerStackSize : 0) >= 1");
      llvm::Value* v = stack.back();
      stack.pop_back();
      return v;
   }
   void push(llvm::Value* v) { stack.push_back(v); }

   // Returns the top num values in the order they were pushed, so the first argument is element 0.
   // With a, b, c on the stack and num 2, the result is b, c and a remains.
   std::vector<llvm::Value*> popArguments(size_t num) {
      if (!(stack.size() - outerStackSize() >= num))
         Errors::assertionFailed(
             "stack.size() - (controlStack.size() ? controlStack.back().outerStackSize : 0) >= num");
      std::vector<llvm::Value*> args(stack.end() - num, stack.end());
      stack.resize(stack.size() - num);
      return args;
   }

   // Depth counts outward from the innermost construct. With three targets, depth 0 gives index 2
   // and depth 2 gives index 0, the function itself. The reference is into a vector, so it must
   // not be held across a push to branchTargetStack.
   BranchTarget& getBranchTargetByDepth(uint64_t depth) {
      DOZI_ASSERT(depth < branchTargetStack.size());
      return branchTargetStack[branchTargetStack.size() - depth - 1];
   }

   // Called after a block terminator has been emitted. Values left over in the construct are
   // discarded, so the height checks in `else` and `end` hold even though the skipped operators
   // neither push nor pop.
   void enterUnreachable() {
      DOZI_ASSERT(controlStack.back().outerStackSize <= stack.size());
      stack.resize(controlStack.back().outerStackSize);
      controlStack.back().isReachable = false;
   }

   llvm::BasicBlock* newBlock(const char* name) { return llvm::BasicBlock::Create(llvm_context(), name, llvmFunction); }

   // The 2 just reserves room for incoming values; more can be added. Callers must cope with the
   // null returned for a construct without a result.
   llvm::PHINode* newPHI(ResultType type, llvm::BasicBlock* block) {
      if (type == ResultType::none) return nullptr;
      return llvm::PHINode::Create(asLLVMType(type), 2, "", block);
   }

   // ---- GS-relative addressing --------------------------------------------------------------

   llvm::Value* gsPointer(int64_t distance, llvm::Type* type) {
      // The distance is turned into a pointer in the GS address space, so the access is relative
      // to the GS base at run time and no absolute address enters the code.
      return emitLiteralPointer(distance, llvm::PointerType::get(type, gs_address_space));
   }

   llvm::Value* coerceByteIndexToPointer(llvm::Value* index, uint32_t offset, llvm::Type* memoryType) {
      // Both parts are widened to 64 bits before the addition, so the sum cannot wrap around to a
      // low address: 0xFFFFFFFF plus 0xFFFFFFFF gives 0x1FFFFFFFE. No bounds comparison is emitted
      // here.
      llvm::Value* address = irBuilder.CreateZExt(index, t.i64);
      if (offset != 0) address = irBuilder.CreateAdd(address, emitLiteral(uint64_t(offset)));
      // A plain GEP: byte 0 of linear memory is the GS base itself, a valid address.
      llvm::Value* bytePointer = irBuilder.CreateGEP(t.i8, moduleContext.memoryBase, address);
      return irBuilder.CreatePointerCast(bytePointer, llvm::PointerType::get(memoryType, gs_address_space));
   }

   // ---- intrinsics and traps ----------------------------------------------------------------

   llvm::CallInst* emitRuntimeIntrinsic(const std::string& name, llvm::ArrayRef<llvm::Value*> arguments) {
      // The lookup happens while compiling, and at() throws for a name that was not registered.
      // Just the ordinal goes into the code; the function's address is loaded from its slot at run
      // time.
      const intrinsic_entry& entry = get_intrinsic_map().at(name);
      llvm::FunctionType*    type = asLLVMType(entry.type);
      llvm::Value* address = irBuilder.CreateLoad(t.i64, gsPointer(intrinsic_slot_distance(entry.ordinal), t.i64));
      llvm::Value* callee = irBuilder.CreateIntToPtr(address, llvm::PointerType::get(type, 0));
      return irBuilder.CreateCall(type, callee, arguments);
   }

   void emitConditionalTrapIntrinsic(llvm::Value* condition, const std::string& name,
                                     llvm::ArrayRef<llvm::Value*> arguments = {}) {
      // Splits the current block in two. On return the insertion point is in skipBlock, so a
      // caller that needs the current block for a PHI must ask for it after this call, not before.
      llvm::BasicBlock* trapBlock = newBlock("Trap");
      llvm::BasicBlock* skipBlock = newBlock("Skip");
      irBuilder.CreateCondBr(condition, trapBlock, skipBlock, moduleContext.trapBranchWeights);
      irBuilder.SetInsertPoint(trapBlock);
      emitRuntimeIntrinsic(name, arguments);
      // The trap functions leave by a long jump and do not return. The block still needs a
      // terminator, and this one tells LLVM that nothing follows the call.
      irBuilder.CreateUnreachable();
      irBuilder.SetInsertPoint(skipBlock);
   }

   void trapDivideByZero(llvm::Value* divisor) {
      // Needed before the unsigned divisions and every remainder, because LLVM leaves division by
      // zero undefined instead of trapping.
      emitConditionalTrapIntrinsic(irBuilder.CreateICmpEQ(divisor, llvm::ConstantInt::get(divisor->getType(), 0)),
                                   "zulvmoc_internal.div0_or_overflow");
   }

   void trapDivideByZeroOrIntegerOverflow(llvm::Value* left, llvm::Value* right) {
      llvm::Type*  type = left->getType();
      const auto   width = type->getIntegerBitWidth();
      llvm::Value* minimum = llvm::ConstantInt::get(type, llvm::APInt::getSignedMinValue(width));
      llvm::Value* minusOne = llvm::ConstantInt::get(type, llvm::APInt::getAllOnes(width));
      // The one signed quotient that does not fit: for i32, -2147483648 divided by -1 would be
      // 2147483648, one above the largest value.
      llvm::Value* overflow =
          irBuilder.CreateAnd(irBuilder.CreateICmpEQ(left, minimum), irBuilder.CreateICmpEQ(right, minusOne));
      llvm::Value* zero = irBuilder.CreateICmpEQ(right, llvm::ConstantInt::get(type, 0));
      // Both conditions share one branch and one trap, as the intrinsic reports them with the same
      // message.
      emitConditionalTrapIntrinsic(irBuilder.CreateOr(overflow, zero), "zulvmoc_internal.div0_or_overflow");
   }

   // Unlike division, the remainder of the minimum value by -1 is defined in wasm and is 0. LLVM's
   // srem is undefined for that pair, so the code branches around the instruction and a PHI
   // supplies the 0.
   llvm::Value* emitSRem(llvm::Value* left, llvm::Value* right) {
      llvm::Type* type = left->getType();
      const auto  width = type->getIntegerBitWidth();
      trapDivideByZero(right);
      llvm::Value* minimum = llvm::ConstantInt::get(type, llvm::APInt::getSignedMinValue(width));
      llvm::Value* minusOne = llvm::ConstantInt::get(type, llvm::APInt::getAllOnes(width));
      // Taken after trapDivideByZero, which moved the insertion point to its skip block. The PHI
      // below must name the block that really ends in the conditional branch.
      llvm::BasicBlock* preBlock = irBuilder.GetInsertBlock();
      llvm::BasicBlock* noOverflow = newBlock("sremNoOverflow");
      llvm::BasicBlock* endBlock = newBlock("sremEnd");
      // Goes to srem unless both operands match the overflowing pair. For 7 and -1 the second test
      // is true and srem runs; for the minimum and -1 both are false and the branch leads to
      // endBlock.
      irBuilder.CreateCondBr(
          irBuilder.CreateOr(irBuilder.CreateICmpNE(right, minusOne), irBuilder.CreateICmpNE(left, minimum)),
          noOverflow, endBlock, moduleContext.noOverflowBranchWeights);
      irBuilder.SetInsertPoint(noOverflow);
      llvm::Value* remainder = irBuilder.CreateSRem(left, right);
      irBuilder.CreateBr(endBlock);
      irBuilder.SetInsertPoint(endBlock);
      llvm::PHINode* phi = irBuilder.CreatePHI(type, 2);
      phi->addIncoming(remainder, noOverflow);
      phi->addIncoming(llvm::ConstantInt::get(type, 0), preBlock);
      return phi;
   }

   llvm::Value* shiftCount(llvm::Value* count) {
      // wasm takes shift counts modulo the width, while LLVM gives poison for a count at or above
      // it. The width is a power of two, so masking with width - 1 does the same: for i32, 33 & 31
      // is 1.
      return irBuilder.CreateAnd(count, llvm::ConstantInt::get(count->getType(), count->getType()->getIntegerBitWidth() - 1));
   }

   llvm::Value* emitRotl(llvm::Value* left, llvm::Value* right) {
      // Rotation is built from two opposite shifts whose counts add up to the width. For i32 and a
      // count of 8 the shifts are 8 and 24. For a count of 0 the second is 32, masked to 0, so the
      // result is left | left, which is left.
      llvm::Value* width = llvm::ConstantInt::get(left->getType(), left->getType()->getIntegerBitWidth());
      return irBuilder.CreateOr(irBuilder.CreateShl(left, shiftCount(right)),
                                irBuilder.CreateLShr(left, shiftCount(irBuilder.CreateSub(width, right))));
   }

   llvm::Value* emitRotr(llvm::Value* left, llvm::Value* right) {
      // Mirror of emitRotl with the shift directions exchanged; the masking of both counts covers
      // a count of 0 in the same way.
      llvm::Value* width = llvm::ConstantInt::get(left->getType(), left->getType()->getIntegerBitWidth());
      return irBuilder.CreateOr(irBuilder.CreateLShr(left, shiftCount(right)),
                                irBuilder.CreateShl(left, shiftCount(irBuilder.CreateSub(width, right))));
   }

   // ---- the whole function ------------------------------------------------------------------

   void emit() {
      // Emits the function in order: the entry block with locals and the depth check, the body
      // operator by operator, then one shared return block that restores the depth counter.
      llvm::BasicBlock* entryBlock = newBlock("entry");
      llvm::BasicBlock* returnBlock = newBlock("return");
      llvm::PHINode*    returnPHI = newPHI(functionType->result, returnBlock);
      // The body counts as a construct whose end block is the return block, so the final `end` of
      // the code stream moves the insertion point there without special handling.
      controlStack.push_back({ControlContext::Type::function, returnBlock, returnPHI, nullptr, functionType->result, 0,
                              0, true, true});
      // A branch to the outermost depth therefore acts as a return with the function's result.
      branchTargetStack.push_back({functionType->result, returnBlock, returnPHI});

      irBuilder.SetInsertPoint(entryBlock);
      auto argument = llvmFunction->arg_begin();
      // Parameters are copied into slots because wasm code may assign to them like any other
      // local. This way set_local is a plain store and needs no PHIs.
      for (ValueType type : functionType->parameters) {
         llvm::Type* llvmType = asLLVMType(type);
         localPointers.push_back(irBuilder.CreateAlloca(llvmType));
         localTypes.push_back(llvmType);
         irBuilder.CreateStore(&*argument++, localPointers.back());
      }
      for (ValueType type : functionDef.localTypes) {
         llvm::Type* llvmType = asLLVMType(type);
         localPointers.push_back(irBuilder.CreateAlloca(llvmType));
         localTypes.push_back(llvmType);
         // wasm defines declared locals as starting at zero, whereas an alloca starts undefined.
         irBuilder.CreateStore(t.typed_zero[uint8_t(type)], localPointers.back());
      }

      // The counter holds the remaining depth and is shared by nested calls. It is lowered first
      // and then tested: entering with 2 leaves 1 and goes on, entering with 1 leaves 0 and traps.
      // The accesses are volatile, so LLVM may not drop or merge them across calls.
      llvm::Value* depth = irBuilder.CreateLoad(t.i32, moduleContext.callDepthCounter, true);
      llvm::Value* remaining = irBuilder.CreateSub(depth, emitLiteral(uint32_t(1)));
      irBuilder.CreateStore(remaining, moduleContext.callDepthCounter, true);
      emitConditionalTrapIntrinsic(irBuilder.CreateICmpEQ(remaining, emitLiteral(uint32_t(0))),
                                   "zulvmoc_internal.depth_assert");

      IR::OperatorDecoderStream decoder(functionDef.code);
      UnreachableOpVisitor      unreachableVisitor{*this};
      // The visitor is chosen anew for each operator, because any operator can end reachability
      // and an `else` or `end` can restore it.
      while (decoder) {
         DOZI_ASSERT(!controlStack.empty());
         if (controlStack.back().isReachable)
            decoder.decodeOp(*this);
         else
            decoder.decodeOp(unreachableVisitor);
      }
      // Holds if the last `end` closed the function construct; the epilogue would otherwise land
      // in some inner block.
      DOZI_ASSERT(irBuilder.GetInsertBlock() == returnBlock);

      // Fallthrough, `return` and branches to the outermost depth all meet here, so the counter is
      // raised once per normal return. A trap or exit jumps out past this code and leaves the
      // counter lowered.
      llvm::Value* after = irBuilder.CreateLoad(t.i32, moduleContext.callDepthCounter, true);
      irBuilder.CreateStore(irBuilder.CreateAdd(after, emitLiteral(uint32_t(1))), moduleContext.callDepthCounter, true);
      // The control stack is empty by now, so pop() checks against a floor of 0. The value is what
      // the final `end` pushed: the return PHI, or a zero if no path reaches the return.
      if (functionType->result != ResultType::none)
         irBuilder.CreateRet(pop());
      else
         irBuilder.CreateRetVoid();
   }

   // Unlike the skipping visitor, which ignores an unknown opcode, the emitting one treats it as a
   // fatal error.
   void unknownOpcode(IR::Opcode) { Errors::unreachable(); }

   // Backs up the dispatch in emit(): opening a construct from dead code would attach blocks to a
   // point that already has a terminator.
   void requireReachable() {
      if (!controlStack.back().isReachable) Errors::fatalf("errorUnless(%s) failed\n", "controlStack.back().isReachable");
   }

   // ---- control structures ------------------------------------------------------------------

   void unreachable(IR::NoImm) {
      emitRuntimeIntrinsic("zulvmoc_internal.unreachable", {});
      irBuilder.CreateUnreachable();
      enterUnreachable();
   }
   void nop(IR::NoImm) {}

   // Emits no branch, as the block's body simply continues in the current LLVM block. A new block
   // is needed just for the end, where branches and fallthrough join.
   void block(IR::ControlStructureImm imm) {
      requireReachable();
      llvm::BasicBlock* endBlock = newBlock("blockEnd");
      llvm::PHINode*    endPHI = newPHI(imm.resultType, endBlock);
      controlStack.push_back({ControlContext::Type::block, endBlock, endPHI, nullptr, imm.resultType, stack.size(),
                              branchTargetStack.size(), true, true});
      branchTargetStack.push_back({imm.resultType, endBlock, endPHI});
   }

   void loop(IR::ControlStructureImm imm) {
      requireReachable();
      llvm::BasicBlock* bodyBlock = newBlock("loopBody");
      llvm::BasicBlock* endBlock = newBlock("loopEnd");
      llvm::PHINode*    endPHI = newPHI(imm.resultType, endBlock);
      // LLVM blocks do not fall through, so entering the body takes an explicit branch. The body
      // needs a block of its own to be the target of backward branches.
      irBuilder.CreateBr(bodyBlock);
      irBuilder.SetInsertPoint(bodyBlock);
      controlStack.push_back({ControlContext::Type::loop, endBlock, endPHI, nullptr, imm.resultType, stack.size(),
                              branchTargetStack.size(), true, true});
      // Targets the body, not endBlock, and has no PHI. The loop's own result reaches endPHI by
      // falling through to the `end`.
      branchTargetStack.push_back({ResultType::none, bodyBlock, nullptr});
   }

   void if_(IR::ControlStructureImm imm) {
      requireReachable();
      llvm::BasicBlock* thenBlock = newBlock("ifThen");
      llvm::BasicBlock* elseBlock = newBlock("ifElse");
      llvm::BasicBlock* endBlock = newBlock("ifElseEnd");
      llvm::PHINode*    endPHI = newPHI(imm.resultType, endBlock);
      // Popped before the construct is recorded, so that the saved stack height no longer includes
      // the condition.
      llvm::Value*      condition = pop();
      // wasm conditions are i32 and any nonzero value is true, so a comparison is needed to get
      // LLVM's i1.
      irBuilder.CreateCondBr(irBuilder.CreateICmpNE(condition, emitLiteral(uint32_t(0))), thenBlock, elseBlock);
      irBuilder.SetInsertPoint(thenBlock);
      controlStack.push_back({ControlContext::Type::ifThen, endBlock, endPHI, elseBlock, imm.resultType, stack.size(),
                              branchTargetStack.size(), true, true});
      branchTargetStack.push_back({imm.resultType, endBlock, endPHI});
   }

   // Closes the current arm on fallthrough. Does nothing if the arm has already ended in a branch
   // or trap, since a block may have just one terminator.
   void branchToEndOfControlContext() {
      ControlContext& currentContext = controlStack.back();
      if (currentContext.isReachable) {
         // The incoming block is the one being written now, which may differ from the arm's first
         // block when nested constructs or trap checks have split it.
         if (currentContext.resultType != ResultType::none)
            currentContext.endPHI->addIncoming(pop(), irBuilder.GetInsertBlock());
         irBuilder.CreateBr(currentContext.endBlock);
      }
   }

   // Finishes the `then` arm and starts the other. Also called by the skipping visitor, when the
   // `then` arm ended early; branchToEndOfControlContext then emits nothing.
   void else_(IR::NoImm) {
      DOZI_ASSERT(controlStack.size());
      branchToEndOfControlContext();
      ControlContext& currentContext = controlStack.back();
      DOZI_ASSERT(stack.size() == currentContext.outerStackSize);
      DOZI_ASSERT(currentContext.elseBlock);
      DOZI_ASSERT(currentContext.type == ControlContext::Type::ifThen);
      // newBlock appended this block when the `if` was opened, ahead of blocks created since.
      // Moving it keeps the block order close to the source order.
      currentContext.elseBlock->moveAfter(irBuilder.GetInsertBlock());
      irBuilder.SetInsertPoint(currentContext.elseBlock);
      currentContext.type = ControlContext::Type::ifElse;
      // The second arm can be entered through the `if` condition even where the first one ended in
      // a branch, so reachability is restored from the saved flag.
      currentContext.isReachable = currentContext.isElseReachable;
      // Marks the `else` as seen, so that `end` does not fill the block a second time.
      currentContext.elseBlock = nullptr;
   }

   // Closes the innermost construct and continues in its end block, with the construct's result,
   // if it has one, on the operand stack. Runs for reachable and skipped code alike.
   void end(IR::NoImm) {
      DOZI_ASSERT(controlStack.size());
      branchToEndOfControlContext();
      ControlContext& currentContext = controlStack.back();
      DOZI_ASSERT(stack.size() == currentContext.outerStackSize);
      // An `if` without `else`: the false edge already points at elseBlock, which must not stay
      // empty, so it gets a plain branch to the end.
      if (currentContext.elseBlock) {
         currentContext.elseBlock->moveAfter(irBuilder.GetInsertBlock());
         irBuilder.SetInsertPoint(currentContext.elseBlock);
         irBuilder.CreateBr(currentContext.endBlock);
      }
      currentContext.endBlock->moveAfter(irBuilder.GetInsertBlock());
      irBuilder.SetInsertPoint(currentContext.endBlock);
      if (currentContext.endPHI) {
         // No path delivers a value, for example when a block with a result ends in `return` and
         // nothing branches to it. A PHI without entries is invalid IR, so it is removed and a
         // zero of the right type keeps the operand stack at the expected height.
         if (currentContext.endPHI->getNumIncomingValues() == 0) {
            currentContext.endPHI->eraseFromParent();
            DOZI_ASSERT(currentContext.resultType != ResultType::none);
            push(t.typed_zero[uint8_t(currentContext.resultType)]);
         } else {
            push(currentContext.endPHI);
         }
      }
      DOZI_ASSERT(currentContext.outerBranchTargetStackSize <= branchTargetStack.size());
      // Drops the construct's own branch target, restoring the depth numbering of the enclosing
      // code.
      branchTargetStack.resize(currentContext.outerBranchTargetStackSize);
      // Must come last: currentContext refers to this element and dangles afterwards.
      controlStack.pop_back();
   }

   // The value is taken from the stack and registered with the target's PHI under the current
   // block, which the branch then terminates.
   void br(IR::BranchImm imm) {
      BranchTarget& target = getBranchTargetByDepth(imm.targetDepth);
      if (target.type != ResultType::none) target.phi->addIncoming(pop(), irBuilder.GetInsertBlock());
      irBuilder.CreateBr(target.block);
      enterUnreachable();
   }

   // The condition lies on top of the branch value, so it is popped first.
   void br_if(IR::BranchImm imm) {
      llvm::Value*  condition = pop();
      BranchTarget& target = getBranchTargetByDepth(imm.targetDepth);
      if (target.type != ResultType::none) {
         // Popped for the stack check and pushed back, because the value remains available if the
         // branch is not taken.
         llvm::Value* value = pop();
         push(value);
         target.phi->addIncoming(value, irBuilder.GetInsertBlock());
      }
      // A conditional branch ends the block, so code for the untaken case continues in a new one.
      // Reachability is unchanged.
      llvm::BasicBlock* elseBlock = newBlock("br_ifElse");
      irBuilder.CreateCondBr(irBuilder.CreateICmpNE(condition, emitLiteral(uint32_t(0))), target.block, elseBlock);
      irBuilder.SetInsertPoint(elseBlock);
   }

   // Becomes an LLVM switch: index i selects the i-th table entry, and an index past the table,
   // compared as unsigned, goes to the default. The index is popped before the optional value.
   void br_table(IR::BranchTableImm imm) {
      llvm::Value*  index = pop();
      BranchTarget& defaultTarget = getBranchTargetByDepth(imm.defaultTargetDepth);
      llvm::Value*  value = nullptr;
      if (defaultTarget.type != ResultType::none) {
         value = pop();
         // A PHI needs one entry for each incoming edge, even when several edges come from the
         // same block. A table of two entries that both name the default's target therefore adds
         // three equal entries: this one and two in the loop.
         defaultTarget.phi->addIncoming(value, irBuilder.GetInsertBlock());
      }
      DOZI_ASSERT(imm.branchTableIndex < functionDef.branchTables.size());
      const std::vector<uint32_t>& table = functionDef.branchTables[imm.branchTableIndex];
      llvm::SwitchInst* sw = irBuilder.CreateSwitch(index, defaultTarget.block, unsigned(table.size()));
      for (size_t i = 0; i < table.size(); ++i) {
         BranchTarget& target = getBranchTargetByDepth(table[i]);
         sw->addCase(llvm::cast<llvm::ConstantInt>(emitLiteral(uint32_t(i))), target.block);
         if (value != nullptr) target.phi->addIncoming(value, sw->getParent());
      }
      enterUnreachable();
   }

   // Jumps to the shared return block instead of emitting a return, because the depth counter is
   // restored there. controlStack[0] is the function construct.
   void return_(IR::NoImm) {
      if (functionType->result != ResultType::none)
         controlStack[0].endPHI->addIncoming(pop(), irBuilder.GetInsertBlock());
      irBuilder.CreateBr(controlStack[0].endBlock);
      enterUnreachable();
   }

   // Checked like every pop: an empty stack here is a broken code stream, not a value.
   void drop(IR::NoImm) { pop(); }

   // Both operands have already been evaluated; a nonzero condition picks the one that was pushed
   // first.
   void select(IR::NoImm) {
      llvm::Value* condition = pop();
      llvm::Value* second = pop();
      llvm::Value* first = pop();
      push(irBuilder.CreateSelect(irBuilder.CreateICmpNE(condition, emitLiteral(uint32_t(0))), first, second));
   }

   // ---- calls -------------------------------------------------------------------------------

   void call(IR::CallImm imm) {
      // Function indexes number the imports first and the defined functions after them. With 3
      // imports, index 5 means defined function 2.
      const size_t            numImports = module.functions.imports.size();
      const IR::FunctionType* signature;
      llvm::Value*            callee;
      bool                    isExit = false;
      bool                    isMemcpy = false;
      if (imm.functionIndex < numImports) {
         const auto& import = module.functions.imports[imm.functionIndex];
         signature = module.types.at(import.type.index);
         // An import is reached through its intrinsic slot, so the address is read at run time and
         // the generated code does not depend on where the host function was loaded.
         llvm::Value* address = irBuilder.CreateLoad(
             t.i64, gsPointer(intrinsic_slot_distance(moduleContext.importOrdinals[imm.functionIndex]), t.i64));
         callee = irBuilder.CreateIntToPtr(address, llvm::PointerType::get(asLLVMType(signature), 0));
         isExit = import.moduleName == "env" && import.exportName == "korvo_exit";
         isMemcpy = import.moduleName == "env" && import.exportName == "memcpy";
      } else {
         const size_t defined = imm.functionIndex - numImports;
         DOZI_ASSERT(defined < moduleContext.definedFunctions.size());
         signature = module.types.at(module.functions.defs[defined].type.index);
         // Defined functions are called directly, through the LLVM function declared for them in
         // the module context.
         callee = moduleContext.definedFunctions[defined];
      }
      std::vector<llvm::Value*> args = popArguments(signature->parameters.size());

      if (isMemcpy && args.size() == 3) {
         // A copy whose length is a constant from 1 to 128 is emitted inline as one load and one
         // store of a wide integer; 16 bytes become an i128. Length 0, longer copies and lengths
         // known just at run time use the ordinary call below.
         if (auto* length = llvm::dyn_cast<llvm::ConstantInt>(args[2]);
             length != nullptr && length->getZExtValue() >= 1 && length->getZExtValue() <= 128) {
            llvm::Type*  bytes = llvm::IntegerType::get(llvm_context(), unsigned(length->getZExtValue() * 8));
            llvm::Value* source = coerceByteIndexToPointer(args[1], 0, bytes);
            llvm::Value* destination = coerceByteIndexToPointer(args[0], 0, bytes);
            // Byte alignment: contract pointers carry no alignment promise.
            llvm::Value* data = irBuilder.CreateAlignedLoad(bytes, source, llvm::MaybeAlign(1));
            // Volatile, so the store may not be removed or moved past other volatile accesses. The
            // overlap check follows it, and raises the error through a jump if the ranges alias.
            irBuilder.CreateAlignedStore(data, destination, llvm::MaybeAlign(1), true);
            emitRuntimeIntrinsic("zulvmoc_internal.check_memcpy_params", args);
            // memcpy returns its destination, so the inline form leaves the same value on the
            // stack.
            push(args[0]);
            return;
         }
      }

      llvm::CallInst* result = irBuilder.CreateCall(asLLVMType(signature), callee, args);
      // The exit function leaves by a long jump, so the code after the call is dead and the
      // operators up to the next `else` or `end` are skipped.
      if (isExit) {
         irBuilder.CreateUnreachable();
         enterUnreachable();
         return;
      }
      if (signature->result != ResultType::none) push(result);
   }

   void call_indirect(IR::CallIndirectImm imm) {
      // Calls through the table in three steps: bounds check, signature check, then turning the
      // stored target into an address. The order matters, since the second step already reads the
      // table element.
      DOZI_ASSERT(imm.type.index < module.types.size());
      DOZI_ASSERT(moduleContext.tableGlobal);
      const IR::FunctionType*   signature = module.types[imm.type.index];
      llvm::FunctionType*       llvmType = asLLVMType(signature);
      // The element index is pushed after the arguments, so it comes off first.
      llvm::Value*              elementIndex = pop();
      std::vector<llvm::Value*> args = popArguments(signature->parameters.size());

      // Zero extension makes the index unsigned: an i32 of -1 becomes 4294967295 and fails the
      // bounds check instead of reading in front of the table.
      llvm::Value* index = irBuilder.CreateZExt(elementIndex, t.i64);
      emitConditionalTrapIntrinsic(irBuilder.CreateICmpUGE(index, moduleContext.tableSize),
                                   "zulvmoc_internal.indirect_call_oob");

      // Field 0 of a table element is its signature pointer and field 1 its target.
      llvm::Value* typeSlot = irBuilder.CreateInBoundsGEP(moduleContext.tableType, moduleContext.tableGlobal,
                                                          {emitLiteral(uint64_t(0)), index, emitLiteral(uint32_t(0))});
      llvm::Value* elementType = irBuilder.CreateLoad(t.i8_ptr, typeSlot);
      // Signatures are compared by address, not by structure. This relies on equal signatures
      // sharing one FunctionType object and on the table being filled with those same pointers.
      llvm::Value* expected = emitLiteralPointer(int64_t(reinterpret_cast<uintptr_t>(signature)), t.i8_ptr);
      emitConditionalTrapIntrinsic(irBuilder.CreateICmpNE(elementType, expected),
                                   "zulvmoc_internal.indirect_call_mismatch");

      llvm::Value* targetSlot = irBuilder.CreateInBoundsGEP(moduleContext.tableType, moduleContext.tableGlobal,
                                                            {emitLiteral(uint64_t(0)), index, emitLiteral(uint32_t(1))});
      llvm::Value* target = irBuilder.CreateLoad(t.i64, targetSlot);
      llvm::Value* address;
      // A target for a defined function is an offset into the code block, so the block's run-time
      // start is added. When the table holds no imports, the sign test below can be left out.
      if (moduleContext.tableHoldsOnlyDefinedFunctions) {
         address = irBuilder.CreateAdd(target, irBuilder.CreateLoad(t.i64, gsPointer(gs_distance::code_block_start, t.i64)));
      } else {
         llvm::BasicBlock* intrinsicBlock = newBlock("isintrinsic");
         llvm::BasicBlock* offsetBlock = newBlock("isoffset");
         llvm::BasicBlock* continueBlock = newBlock("cont");
         // The sign tells the two kinds of target apart: negative means an imported function, zero
         // or positive a code offset. The intrinsic side gets the same branch weights as a trap.
         irBuilder.CreateCondBr(irBuilder.CreateICmpSLT(target, emitLiteral(uint64_t(0))), intrinsicBlock, offsetBlock,
                                moduleContext.trapBranchWeights);
         irBuilder.SetInsertPoint(intrinsicBlock);
         // A negative target is a byte distance from the intrinsic table's position relative to
         // GS. The sum locates a slot, and the address to call still has to be loaded from it.
         llvm::Value* slot = irBuilder.CreateGEP(t.i8, moduleContext.memoryBase,
                                                 irBuilder.CreateAdd(emitLiteral(gs_distance::intrinsic_table), target));
         llvm::Value* intrinsicAddress = irBuilder.CreateLoad(
             t.i64, irBuilder.CreatePointerCast(slot, llvm::PointerType::get(t.i64, gs_address_space)));
         irBuilder.CreateBr(continueBlock);
         irBuilder.SetInsertPoint(offsetBlock);
         llvm::Value* codeAddress =
             irBuilder.CreateAdd(target, irBuilder.CreateLoad(t.i64, gsPointer(gs_distance::code_block_start, t.i64)));
         irBuilder.CreateBr(continueBlock);
         irBuilder.SetInsertPoint(continueBlock);
         // Both ways yield a plain 64-bit address, so the call itself is emitted once.
         llvm::PHINode* phi = irBuilder.CreatePHI(t.i64, 2, "indirecttypephi");
         phi->addIncoming(intrinsicAddress, intrinsicBlock);
         phi->addIncoming(codeAddress, offsetBlock);
         address = phi;
      }
      llvm::Value*    callee = irBuilder.CreateIntToPtr(address, llvm::PointerType::get(llvmType, 0));
      llvm::CallInst* result = irBuilder.CreateCall(llvmType, callee, args);
      if (signature->result != ResultType::none) push(result);
   }

   // ---- variables ---------------------------------------------------------------------------

   void get_local(IR::GetOrSetVariableImm<false> imm) {
      DOZI_ASSERT(imm.variableIndex < localPointers.size());
      push(irBuilder.CreateLoad(localTypes[imm.variableIndex], localPointers[imm.variableIndex]));
   }
   void set_local(IR::GetOrSetVariableImm<false> imm) {
      DOZI_ASSERT(imm.variableIndex < localPointers.size());
      irBuilder.CreateStore(pop(), localPointers[imm.variableIndex]);
   }
   // Stores the value and leaves it on the stack; the pop and push serve for the underflow check.
   void tee_local(IR::GetOrSetVariableImm<false> imm) {
      DOZI_ASSERT(imm.variableIndex < localPointers.size());
      llvm::Value* value = pop();
      push(value);
      irBuilder.CreateStore(value, localPointers[imm.variableIndex]);
   }

   // For globals that live in memory. A constant has no address, so callers must rule that kind
   // out first.
   llvm::Value* globalAddress(const global_access& global) {
      if (global.how == global_access::kind::slot) return global.value;
      // Beyond the slot area: type-sized elements counted down from the prologue's end.
      llvm::Type*  pointerType = llvm::PointerType::get(global.type, 0);
      // The anchor pointer is loaded from its GS-relative place on each access and then indexed by
      // element, not by byte, so the step is the size of the global's type.
      llvm::Value* anchor = irBuilder.CreateLoad(pointerType, gsPointer(gs_distance::globals_anchor, pointerType));
      return irBuilder.CreateInBoundsGEP(global.type, anchor, emitLiteral(global.element_index));
   }

   void get_global(IR::GetOrSetVariableImm<true> imm) {
      DOZI_ASSERT(imm.variableIndex < moduleContext.globals.size());
      const global_access& global = moduleContext.globals[imm.variableIndex];
      // A constant global's value is known while compiling and needs no memory access.
      if (global.how == global_access::kind::constant)
         push(global.value);
      else
         push(irBuilder.CreateLoad(global.type, globalAddress(global)));
   }
   void set_global(IR::GetOrSetVariableImm<true> imm) {
      DOZI_ASSERT(imm.variableIndex < moduleContext.globals.size());
      const global_access& global = moduleContext.globals[imm.variableIndex];
      // Constants have no storage to write to; reaching this with one means the module was not
      // validated.
      DOZI_ASSERT(global.how != global_access::kind::constant);
      irBuilder.CreateStore(pop(), globalAddress(global));
   }

   // ---- memory ------------------------------------------------------------------------------

   template <size_t n>
   void load(IR::LoadOrStoreImm<n> imm, llvm::Type* memoryType, llvm::Type* resultType, bool isSigned) {
      // imm.offset is added at full width by coerceByteIndexToPointer.
      llvm::Value* pointer = coerceByteIndexToPointer(pop(), imm.offset, memoryType);
      // Alignment 1 because a wasm address may be misaligned whatever its alignment hint says.
      // Volatile because a load with an unused result must still happen, so that a bad address
      // faults.
      llvm::Value* value = irBuilder.CreateAlignedLoad(memoryType, pointer, llvm::MaybeAlign(1), true);
      // Narrow loads are widened here. The byte 0x80 becomes 0xFFFFFF80 for a signed i32 load and
      // 0x00000080 for an unsigned one. Where the types match, isSigned has no effect.
      if (memoryType != resultType)
         value = isSigned ? irBuilder.CreateSExt(value, resultType) : irBuilder.CreateZExt(value, resultType);
      push(value);
   }
   template <size_t n>
   void store(IR::LoadOrStoreImm<n> imm, llvm::Type* memoryType) {
      // The value was pushed after the address, so it is popped first.
      llvm::Value* value = pop();
      llvm::Value* pointer = coerceByteIndexToPointer(pop(), imm.offset, memoryType);
      // Narrow stores keep the low bits: storing 0x1234 as a byte writes 0x34.
      if (value->getType() != memoryType) value = irBuilder.CreateTrunc(value, memoryType);
      irBuilder.CreateAlignedStore(value, pointer, llvm::MaybeAlign(1), true);
   }

   void i32_load(IR::LoadOrStoreImm<2> imm) { load(imm, t.i32, t.i32, false); }
   void i64_load(IR::LoadOrStoreImm<3> imm) { load(imm, t.i64, t.i64, false); }
   void f32_load(IR::LoadOrStoreImm<2> imm) { load(imm, t.f32, t.f32, false); }
   void f64_load(IR::LoadOrStoreImm<3> imm) { load(imm, t.f64, t.f64, false); }
   void i32_load8_s(IR::LoadOrStoreImm<0> imm) { load(imm, t.i8, t.i32, true); }
   void i32_load8_u(IR::LoadOrStoreImm<0> imm) { load(imm, t.i8, t.i32, false); }
   void i32_load16_s(IR::LoadOrStoreImm<1> imm) { load(imm, t.i16, t.i32, true); }
   void i32_load16_u(IR::LoadOrStoreImm<1> imm) { load(imm, t.i16, t.i32, false); }
   void i64_load8_s(IR::LoadOrStoreImm<0> imm) { load(imm, t.i8, t.i64, true); }
   void i64_load8_u(IR::LoadOrStoreImm<0> imm) { load(imm, t.i8, t.i64, false); }
   void i64_load16_s(IR::LoadOrStoreImm<1> imm) { load(imm, t.i16, t.i64, true); }
   void i64_load16_u(IR::LoadOrStoreImm<1> imm) { load(imm, t.i16, t.i64, false); }
   void i64_load32_s(IR::LoadOrStoreImm<2> imm) { load(imm, t.i32, t.i64, true); }
   void i64_load32_u(IR::LoadOrStoreImm<2> imm) { load(imm, t.i32, t.i64, false); }
   void i32_store(IR::LoadOrStoreImm<2> imm) { store(imm, t.i32); }
   void i64_store(IR::LoadOrStoreImm<3> imm) { store(imm, t.i64); }
   void f32_store(IR::LoadOrStoreImm<2> imm) { store(imm, t.f32); }
   void f64_store(IR::LoadOrStoreImm<3> imm) { store(imm, t.f64); }
   void i32_store8(IR::LoadOrStoreImm<0> imm) { store(imm, t.i8); }
   void i32_store16(IR::LoadOrStoreImm<1> imm) { store(imm, t.i16); }
   void i64_store8(IR::LoadOrStoreImm<0> imm) { store(imm, t.i8); }
   void i64_store16(IR::LoadOrStoreImm<1> imm) { store(imm, t.i16); }
   void i64_store32(IR::LoadOrStoreImm<2> imm) { store(imm, t.i32); }

   // Read from its GS-relative place each time, since grow_memory can change the page count while
   // the function runs.
   void current_memory(IR::MemoryImm) { push(irBuilder.CreateLoad(t.i32, gsPointer(gs_distance::memory_pages, t.i32))); }

   void grow_memory(IR::MemoryImm) {
      llvm::Value* delta = pop();
      // The module's declared limit travels as a compile-time constant next to the run-time delta.
      // A module that defines no memory passes 0.
      uint64_t     maximum = module.memories.defs.empty() ? 0 : module.memories.defs[0].type.size.max;
      push(emitRuntimeIntrinsic("zulvmoc_internal.grow_memory", {delta, emitLiteral(uint32_t(maximum))}));
   }

   // ---- constants ---------------------------------------------------------------------------

   void i32_const(IR::LiteralImm<IR::I32> imm) { push(emitLiteral(imm.value)); }
   void i64_const(IR::LiteralImm<IR::I64> imm) { push(emitLiteral(imm.value)); }
   void f32_const(IR::LiteralImm<IR::F32> imm) { push(emitLiteral(imm.value)); }
   void f64_const(IR::LiteralImm<IR::F64> imm) { push(emitLiteral(imm.value)); }

   // ---- numeric operators -------------------------------------------------------------------

   template <typename F>
   void unary(F&& f) {
      llvm::Value* operand = pop();
      push(f(operand));
   }
   template <typename F>
   void binary(F&& f) {
      // The right operand was pushed last. Popping in the other order would swap the operands of
      // subtraction, division, shifts and ordered comparisons.
      llvm::Value* right = pop();
      llvm::Value* left = pop();
      push(f(left, right));
   }
   // LLVM comparisons give an i1, while wasm expects an i32 of 0 or 1. Zero extension is needed,
   // as sign extension would turn true into -1.
   void compare(llvm::CmpInst::Predicate predicate) {
      binary([&](llvm::Value* l, llvm::Value* r) {
         return irBuilder.CreateZExt(irBuilder.CreateCmp(predicate, l, r), t.i32);
      });
   }
   void eqz() {
      unary([&](llvm::Value* v) {
         return irBuilder.CreateZExt(irBuilder.CreateICmpEQ(v, llvm::ConstantInt::get(v->getType(), 0)), t.i32);
      });
   }
   // ctlz and cttz take a second flag that says whether a zero input is poison. It is false here,
   // so zero gives the full width, 32 or 64, as wasm requires; ctpop has no such flag.
   void countBits(llvm::Intrinsic::ID id) {
      unary([&](llvm::Value* v) {
         if (id == llvm::Intrinsic::ctpop) return irBuilder.CreateUnaryIntrinsic(id, v);
         return irBuilder.CreateBinaryIntrinsic(id, v, llvm::ConstantInt::getFalse(llvm_context()));
      });
   }
   // Operators the soft-float rewrite removes before compiling; reaching one traps.
   void trapsWhenReached(size_t operands, llvm::Type* resultType) {
      // The operands are popped and a zero of the result type is pushed, so the stack stays
      // consistent and the code after it is still emitted. Unlike the `unreachable` operator, this
      // does not mark the construct unreachable.
      for (size_t i = 0; i < operands; ++i) pop();
      emitRuntimeIntrinsic("zulvmoc_internal.unreachable", {});
      push(llvm::Constant::getNullValue(resultType));
   }

// Also serves the float comparisons below. Their predicates are ordered except for `ne`, so a NaN
// operand gives 0 for all of them but `ne`, which gives 1.
#define INT_COMPARE(name, predicate) \
   void name(IR::NoImm) { compare(llvm::CmpInst::predicate); }
// The signed and unsigned variants differ just in the predicate. The width comes from the
// operands' own types, which is why the same list serves i32 and i64.
#define INT_COMPARES(T)                     \
   INT_COMPARE(T##_eq, ICMP_EQ)             \
   INT_COMPARE(T##_ne, ICMP_NE)             \
   INT_COMPARE(T##_lt_s, ICMP_SLT)          \
   INT_COMPARE(T##_lt_u, ICMP_ULT)          \
   INT_COMPARE(T##_gt_s, ICMP_SGT)          \
   INT_COMPARE(T##_gt_u, ICMP_UGT)          \
   INT_COMPARE(T##_le_s, ICMP_SLE)          \
   INT_COMPARE(T##_le_u, ICMP_ULE)          \
   INT_COMPARE(T##_ge_s, ICMP_SGE)          \
   INT_COMPARE(T##_ge_u, ICMP_UGE)          \
   void T##_eqz(IR::NoImm) { eqz(); }
   INT_COMPARES(i32)
   INT_COMPARES(i64)

#define FLOAT_COMPARES(T)                   \
   INT_COMPARE(T##_eq, FCMP_OEQ)            \
   INT_COMPARE(T##_ne, FCMP_UNE)            \
   INT_COMPARE(T##_lt, FCMP_OLT)            \
   INT_COMPARE(T##_gt, FCMP_OGT)            \
   INT_COMPARE(T##_le, FCMP_OLE)            \
   INT_COMPARE(T##_ge, FCMP_OGE)
   FLOAT_COMPARES(f32)
   FLOAT_COMPARES(f64)

#define INT_ARITHMETIC(T)                                                                                  \
   void T##_clz(IR::NoImm) { countBits(llvm::Intrinsic::ctlz); }                                          \
   void T##_ctz(IR::NoImm) { countBits(llvm::Intrinsic::cttz); }                                          \
   void T##_popcnt(IR::NoImm) { countBits(llvm::Intrinsic::ctpop); }                                      \
   void T##_add(IR::NoImm) { binary([&](auto l, auto r) { return irBuilder.CreateAdd(l, r); }); }         \
   void T##_sub(IR::NoImm) { binary([&](auto l, auto r) { return irBuilder.CreateSub(l, r); }); }         \
   void T##_mul(IR::NoImm) { binary([&](auto l, auto r) { return irBuilder.CreateMul(l, r); }); }         \
   void T##_div_s(IR::NoImm) {                                                                            \
      binary([&](auto l, auto r) {                                                                        \
         trapDivideByZeroOrIntegerOverflow(l, r);                                                         \
         return irBuilder.CreateSDiv(l, r);                                                               \
      });                                                                                                 \
   }                                                                                                      \
   void T##_div_u(IR::NoImm) {                                                                            \
      binary([&](auto l, auto r) {                                                                        \
         trapDivideByZero(r);                                                                             \
         return irBuilder.CreateUDiv(l, r);                                                               \
      });                                                                                                 \
   }                                                                                                      \
   void T##_rem_s(IR::NoImm) { binary([&](auto l, auto r) { return emitSRem(l, r); }); }                  \
   void T##_rem_u(IR::NoImm) {                                                                            \
      binary([&](auto l, auto r) {                                                                        \
         trapDivideByZero(r);                                                                             \
         return irBuilder.CreateURem(l, r);                                                               \
      });                                                                                                 \
   }                                                                                                      \
   void T##_and(IR::NoImm) { binary([&](auto l, auto r) { return irBuilder.CreateAnd(l, r); }); }         \
   void T##_or(IR::NoImm) { binary([&](auto l, auto r) { return irBuilder.CreateOr(l, r); }); }           \
   void T##_xor(IR::NoImm) { binary([&](auto l, auto r) { return irBuilder.CreateXor(l, r); }); }         \
   void T##_shl(IR::NoImm) { binary([&](auto l, auto r) { return irBuilder.CreateShl(l, shiftCount(r)); }); }   \
   void T##_shr_s(IR::NoImm) { binary([&](auto l, auto r) { return irBuilder.CreateAShr(l, shiftCount(r)); }); } \
   void T##_shr_u(IR::NoImm) { binary([&](auto l, auto r) { return irBuilder.CreateLShr(l, shiftCount(r)); }); } \
   void T##_rotl(IR::NoImm) { binary([&](auto l, auto r) { return emitRotl(l, r); }); }                   \
   void T##_rotr(IR::NoImm) { binary([&](auto l, auto r) { return emitRotr(l, r); }); }
   INT_ARITHMETIC(i32)
   INT_ARITHMETIC(i64)

#define FLOAT_ARITHMETIC(T, type)                                                                          \
   void T##_abs(IR::NoImm) { unary([&](auto v) { return irBuilder.CreateUnaryIntrinsic(llvm::Intrinsic::fabs, v); }); } \
   void T##_neg(IR::NoImm) { unary([&](auto v) { return irBuilder.CreateFNeg(v); }); }                    \
   void T##_sqrt(IR::NoImm) { unary([&](auto v) { return irBuilder.CreateUnaryIntrinsic(llvm::Intrinsic::sqrt, v); }); } \
   void T##_add(IR::NoImm) { binary([&](auto l, auto r) { return irBuilder.CreateFAdd(l, r); }); }        \
   void T##_sub(IR::NoImm) { binary([&](auto l, auto r) { return irBuilder.CreateFSub(l, r); }); }        \
   void T##_mul(IR::NoImm) { binary([&](auto l, auto r) { return irBuilder.CreateFMul(l, r); }); }        \
   void T##_div(IR::NoImm) { binary([&](auto l, auto r) { return irBuilder.CreateFDiv(l, r); }); }        \
   void T##_copysign(IR::NoImm) {                                                                         \
      binary([&](auto l, auto r) { return irBuilder.CreateBinaryIntrinsic(llvm::Intrinsic::copysign, l, r); }); \
   }                                                                                                      \
   void T##_ceil(IR::NoImm) { trapsWhenReached(1, t.type); }                                              \
   void T##_floor(IR::NoImm) { trapsWhenReached(1, t.type); }                                             \
   void T##_trunc(IR::NoImm) { trapsWhenReached(1, t.type); }                                             \
   void T##_nearest(IR::NoImm) { trapsWhenReached(1, t.type); }                                           \
   void T##_min(IR::NoImm) { trapsWhenReached(2, t.type); }                                               \
   void T##_max(IR::NoImm) { trapsWhenReached(2, t.type); }
   FLOAT_ARITHMETIC(f32, f32)
   FLOAT_ARITHMETIC(f64, f64)

   void i32_trunc_s_f32(IR::NoImm) { trapsWhenReached(1, t.i32); }
   // The signed and unsigned forms are alike because the conversion itself is not emitted; just
   // the operand count and the result type matter.
   void i32_trunc_u_f32(IR::NoImm) { trapsWhenReached(1, t.i32); }
   void i32_trunc_s_f64(IR::NoImm) { trapsWhenReached(1, t.i32); }
   void i32_trunc_u_f64(IR::NoImm) { trapsWhenReached(1, t.i32); }
   void i64_trunc_s_f32(IR::NoImm) { trapsWhenReached(1, t.i64); }
   void i64_trunc_u_f32(IR::NoImm) { trapsWhenReached(1, t.i64); }
   void i64_trunc_s_f64(IR::NoImm) { trapsWhenReached(1, t.i64); }
   void i64_trunc_u_f64(IR::NoImm) { trapsWhenReached(1, t.i64); }

// Takes the name of an IRBuilder method and of a field in the type table, so each conversion is a
// single instruction on the popped operand.
#define CONVERSION(name, method, type) \
   void name(IR::NoImm) { unary([&](auto v) { return irBuilder.method(v, t.type); }); }
   // Truncation keeps the low 32 bits: 0x100000005 becomes 5. The `reinterpret` entries further
   // down use a bit cast, which keeps the bit pattern, unlike the numeric `convert` entries.
   CONVERSION(i32_wrap_i64, CreateTrunc, i32)
   CONVERSION(i64_extend_s_i32, CreateSExt, i64)
   CONVERSION(i64_extend_u_i32, CreateZExt, i64)
   CONVERSION(f32_convert_s_i32, CreateSIToFP, f32)
   CONVERSION(f32_convert_u_i32, CreateUIToFP, f32)
   CONVERSION(f32_convert_s_i64, CreateSIToFP, f32)
   CONVERSION(f32_convert_u_i64, CreateUIToFP, f32)
   CONVERSION(f64_convert_s_i32, CreateSIToFP, f64)
   CONVERSION(f64_convert_u_i32, CreateUIToFP, f64)
   CONVERSION(f64_convert_s_i64, CreateSIToFP, f64)
   CONVERSION(f64_convert_u_i64, CreateUIToFP, f64)
   CONVERSION(f32_demote_f64, CreateFPTrunc, f32)
   CONVERSION(f64_promote_f32, CreateFPExt, f64)
   CONVERSION(i32_reinterpret_f32, CreateBitCast, i32)
   CONVERSION(i64_reinterpret_f64, CreateBitCast, i64)
   CONVERSION(f32_reinterpret_i32, CreateBitCast, f32)
   CONVERSION(f64_reinterpret_i64, CreateBitCast, f64)
#undef CONVERSION
#undef FLOAT_ARITHMETIC
#undef INT_ARITHMETIC
#undef FLOAT_COMPARES
#undef INT_COMPARES
#undef INT_COMPARE
};

// Follows nesting through dead code. After a `br`, the sequence `block`, `end`, `end` raises the
// depth to 1, lowers it to 0, and then passes the last `end` to the context, which closes the
// construct the `br` was in.
void UnreachableOpVisitor::skip(IR::Opcode opcode) {
   switch (opcode) {
   case IR::Opcodes::block:
   case IR::Opcodes::loop:
   case IR::Opcodes::if_: ++unreachableControlDepth; break;
   case IR::Opcodes::else_:
      // An `else` of a nested `if` is ignored, as its whole `if` is dead. One at depth 0 belongs
      // to the reachable `if` and opens its second arm.
      if (unreachableControlDepth == 0) context.else_(IR::NoImm{});
      break;
   case IR::Opcodes::end:
      // Tested before the decrement: the counter is unsigned and would wrap at 0.
      if (unreachableControlDepth == 0)
         context.end(IR::NoImm{});
      else
         --unreachableControlDepth;
      break;
   default: break;
   }
}

} // namespace

// The context lives just for this one call, so no operand, control or branch state carries over
// between functions. llvmFunction must already be declared with a signature that matches
// functionType, and receives the body.
void emitFunction(EmitModuleContext& moduleContext, const IR::FunctionDef& functionDef,
                  const IR::FunctionType* functionType, llvm::Function* llvmFunction) {
   EmitFunctionContext(moduleContext, functionDef, functionType, llvmFunction).emit();
}

} // namespace korvo::chain::zulvmoc::LLVMJIT
