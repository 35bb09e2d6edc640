#pragma once
// Soft-float injection: before a contract is compiled, each floating-point arithmetic,
// comparison, truncation, promotion and demotion operator becomes a call of an import of
// "korvo_injection" that computes it in software; the imports go in front of the module's
// own function imports and every function index that moved is renumbered.

#include <korvo/chain/wasm_korvo_binary_ops.hpp>

#include <wasm-ir/Module.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

namespace korvo::chain::wasm_injections {

using wasm_ops::instr;
using wasm_ops::visitor_arg;

/// The injection state of the module being rewritten; reset for every module.
struct injector_utils {
   /// Import name -> provisional function index.
   static std::map<std::string, uint32_t> registered_injected;
   /// Provisional index -> final function index.
   static std::map<uint32_t, uint32_t> injected_index_mapping;
   /// Signature (result code, then parameter codes) -> the module's first type of it.
   static std::map<std::vector<uint16_t>, uint32_t> type_slots;
   /// Final index of the next injected import.
   static uint32_t next_injected_index;

   /// Empties the registries and enters the module's types.
   static void init(const IR::Module& module);

   /// Makes sure the module imports `name` from "korvo_injection" with the signature
   /// Params -> Result and stores its provisional index in `index`.
   template <IR::ResultType Result, IR::ValueType... Params>
   static void add_import(IR::Module& module, const std::string& name, uint32_t& index) {
      add_import(module, name, index, Result, std::vector<IR::ValueType>{Params...});
   }

 private:
   static void add_import(IR::Module& module, const std::string& name, uint32_t& index, IR::ResultType result,
                          const std::vector<IR::ValueType>& parameters);
};

/// Copies the instruction unchanged.
struct pass_injector {
   static constexpr bool kills = false;
   static constexpr bool post = false;
   static void accept(instr*, visitor_arg&) {}
};

/// On `call` in the second pass: provisional indices become final ones, every other index
/// moves up by the number of injected imports.
struct fix_call_index {
   static constexpr bool kills = false;
   static constexpr bool post = false;
   static void accept(instr* inst, visitor_arg& arg);
};

/// Writes a call of `index` in place of the instruction being replaced.
void emit_call(visitor_arg& arg, uint32_t index);

/// The import name of each replaced opcode.
const char* injected_import_name(uint16_t opcode);

namespace detail {
using IR::ResultType;
using IR::ValueType;
template <ResultType Result, ValueType... Params>
struct soft_float_injector {
   static constexpr bool kills = true;
   static constexpr bool post = false;
   static void inject(visitor_arg& arg, const char* name) {
      uint32_t index = 0;
      injector_utils::add_import<Result, Params...>(arg.module, name, index);
      emit_call(arg, index);
   }
};
}  // namespace detail

#define KORVO_SOFT_FLOAT_INJECTOR(name, RESULT, ...)                                             \
   template <uint16_t Opcode>                                                                    \
   struct name : detail::soft_float_injector<IR::ResultType::RESULT, __VA_ARGS__> {              \
      static void accept(instr*, visitor_arg& arg) {                                             \
         name::inject(arg, injected_import_name(Opcode));                                        \
      }                                                                                          \
   };
KORVO_SOFT_FLOAT_INJECTOR(f32_relop_injector, i32, IR::ValueType::f32, IR::ValueType::f32)
KORVO_SOFT_FLOAT_INJECTOR(f64_relop_injector, i32, IR::ValueType::f64, IR::ValueType::f64)
KORVO_SOFT_FLOAT_INJECTOR(f32_unop_injector, f32, IR::ValueType::f32)
KORVO_SOFT_FLOAT_INJECTOR(f32_binop_injector, f32, IR::ValueType::f32, IR::ValueType::f32)
KORVO_SOFT_FLOAT_INJECTOR(f64_unop_injector, f64, IR::ValueType::f64)
KORVO_SOFT_FLOAT_INJECTOR(f64_binop_injector, f64, IR::ValueType::f64, IR::ValueType::f64)
KORVO_SOFT_FLOAT_INJECTOR(f32_trunc_i32_injector, i32, IR::ValueType::f32)
KORVO_SOFT_FLOAT_INJECTOR(f64_trunc_i32_injector, i32, IR::ValueType::f64)
KORVO_SOFT_FLOAT_INJECTOR(f32_trunc_i64_injector, i64, IR::ValueType::f32)
KORVO_SOFT_FLOAT_INJECTOR(f64_trunc_i64_injector, i64, IR::ValueType::f64)
#undef KORVO_SOFT_FLOAT_INJECTOR

struct f64_demote_injector : detail::soft_float_injector<IR::ResultType::f32, IR::ValueType::f64> {
   static void accept(instr*, visitor_arg& arg) { inject(arg, "_korvo_f64_demote"); }
};
struct f32_promote_injector : detail::soft_float_injector<IR::ResultType::f64, IR::ValueType::f32> {
   static void accept(instr*, visitor_arg& arg) { inject(arg, "_korvo_f32_promote"); }
};

namespace detail {
template <uint16_t Code>
struct injector_for {
   static constexpr bool in(uint16_t low, uint16_t high) { return Code >= low && Code <= high; }
   using type = std::conditional_t<
       in(0x5b, 0x60), f32_relop_injector<Code>,
       std::conditional_t<
           in(0x61, 0x66), f64_relop_injector<Code>,
           std::conditional_t<
               in(0x8b, 0x91), f32_unop_injector<Code>,
               std::conditional_t<
                   in(0x92, 0x98), f32_binop_injector<Code>,
                   std::conditional_t<
                       in(0x99, 0x9f), f64_unop_injector<Code>,
                       std::conditional_t<
                           in(0xa0, 0xa6), f64_binop_injector<Code>,
                           std::conditional_t<
                               in(0xa8, 0xa9), f32_trunc_i32_injector<Code>,
                               std::conditional_t<
                                   in(0xaa, 0xab), f64_trunc_i32_injector<Code>,
                                   std::conditional_t<
                                       in(0xae, 0xaf), f32_trunc_i64_injector<Code>,
                                       std::conditional_t<
                                           in(0xb0, 0xb1), f64_trunc_i64_injector<Code>,
                                           std::conditional_t<Code == 0xb6, f64_demote_injector,
                                                              std::conditional_t<Code == 0xbb, f32_promote_injector,
                                                                                 pass_injector>>>>>>>>>>>>;
};
}  // namespace detail

/// The first pass: the 50 floating-point operators carry their injector.
struct pre_op_injectors {
   template <template <typename...> class Op, uint16_t Code>
   using instance = Op<typename detail::injector_for<Code>::type>;
   using error_type = wasm_ops::error<pass_injector>;
};

/// The second pass: only `call` is renumbered.
struct post_op_injectors {
   template <template <typename...> class Op, uint16_t Code>
   using instance = std::conditional_t<Code == 0x10, Op<fix_call_index>, Op<pass_injector>>;
   using error_type = wasm_ops::error<pass_injector>;
};

/// Module-level injection visitors; the injection changes no memory or data segment.
struct noop_injection_visitor {
   static void inject(IR::Module&) {}
   static void initializer() {}
};
struct memories_injection_visitor {
   static void inject(IR::Module&) {}
   static void initializer() {}
};
struct data_segments_injection_visitor {
   static void inject(IR::Module&) {}
   static void initializer() {}
};

/// Rewrites one decoded module in place: construct over the module (which resets the
/// injection state), then inject().
class wasm_binary_injection {
 public:
   explicit wasm_binary_injection(IR::Module& module);
   void inject();

 private:
   IR::Module* _module;
};

}  // namespace korvo::chain::wasm_injections
