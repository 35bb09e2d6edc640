#pragma once
// The instruction family: one class template per WebAssembly 1.0 instruction (plus `error`,
// which stands for every opcode the family does not know), instantiated over a list of
// mutators — the rules that `visit` runs. The decoder streams hand out one shared object per
// opcode and rule set, made once per process, with the decoded immediate copied into it.
//
// Instructions are read from and written to the IR code stream of a function body: a 16-bit
// opcode followed by a fixed-width immediate (see wasm-ir/Operators.hpp).

#include <korvo/chain/exceptions.hpp>

#include <jx/log/log_message.hpp>

#include <wasm-ir/Module.hpp>
#include <wasm-ir/Operators.hpp>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace korvo::chain::wasm_ops {

/// Growable output buffer of packing: `data`'s length is the capacity, `index` the bytes
/// written.
struct instruction_stream {
   explicit instruction_stream(size_t length) : data(length) {}

   /// Appends n bytes, first growing `data` to twice its length plus n when index + n reaches
   /// or passes its length.
   void set(size_t n, const char* bytes) {
      if (index + n >= data.size()) data.resize(data.size() * 2 + n);
      std::memcpy(data.data() + index, bytes, n);
      index += n;
   }
   template <typename T>
   void set(const T& value) {
      set(sizeof(T), reinterpret_cast<const char*>(&value));
   }
   /// The written content.
   std::vector<uint8_t> get() const { return std::vector<uint8_t>(data.begin(), data.begin() + index); }

   size_t index = 0;
   std::vector<uint8_t> data;
};

/// What every rule receives.
struct visitor_arg {
   IR::Module& module;
   instruction_stream* new_code;
   IR::FunctionDef& function_def;
   size_t code_index;
};

/// The instruction interface. Objects are never destroyed through it.
class instr {
 public:
   virtual std::string to_string() = 0;
   virtual uint16_t get_code() = 0;
   virtual void visit(visitor_arg&& arg) = 0;
   virtual int skip_ahead() = 0;
   virtual void unpack(char* bytes) = 0;
   virtual void pack(instruction_stream* stream) = 0;
   virtual bool is_kill() = 0;
   virtual bool is_post() = 0;

 protected:
   instr() = default;
   instr(const instr&) = default;
   ~instr() = default;
};

/// The empty rule; also the mutator of the calls the injectors emit.
struct nop_mutator {
   static constexpr bool kills = false;
   static constexpr bool post = false;
   static void accept(instr*, visitor_arg&) {}
};

/// Runs the list's rules in order; kills and posts when any rule of the list does.
template <typename... Mutators>
class instr_base : public instr {
 public:
   void visit(visitor_arg&& arg) override { (Mutators::accept(this, arg), ...); }
   bool is_kill() override { return (Mutators::kills || ...); }
   bool is_post() override { return (Mutators::post || ...); }

 protected:
   ~instr_base() = default;
};

// ---- immediates ----------------------------------------------------------------------------

struct no_field {};

struct blocktype {
   uint8_t result = 0x40;
};

struct memarg {
   uint32_t align = 0;   ///< log2 of the alignment in its low byte
   uint32_t offset = 0;
};

struct branchtabletype {
   uint64_t target_depth = 0;  ///< the default target
   uint64_t table_index = 0;   ///< index into the function's branch tables
};

/// Appends the 8 bytes of a memory-access immediate.
inline void pack(instruction_stream* stream, memarg field) {
   char bytes[8];
   std::memcpy(bytes, &field.align, 4);
   std::memcpy(bytes + 4, &field.offset, 4);
   stream->set(8, bytes);
}

/// Per immediate type: its record width, its unpack and pack, and its text.
template <typename T>
struct field_specific_params;

template <>
struct field_specific_params<no_field> {
   static constexpr int size = 0;
   static void unpack(no_field&, const char*) {}
   static void pack(instruction_stream*, const no_field&) {}
   static std::string to_string(no_field&) { return {}; }
};
template <>
struct field_specific_params<blocktype> {
   static constexpr int size = 1;
   static void unpack(blocktype& f, const char* b) { f.result = uint8_t(b[0]); }
   static void pack(instruction_stream* s, const blocktype& f) { s->set(1, reinterpret_cast<const char*>(&f.result)); }
   static std::string to_string(blocktype& f) { return " blocktype : " + std::to_string(unsigned(f.result)); }
};
template <>
struct field_specific_params<uint32_t> {
   static constexpr int size = 4;
   static void unpack(uint32_t& f, const char* b) { std::memcpy(&f, b, 4); }
   static void pack(instruction_stream* s, const uint32_t& f) { s->set(f); }
   static std::string to_string(uint32_t& f) { return " i32 : " + std::to_string(f); }
};
template <>
struct field_specific_params<uint64_t> {
   static constexpr int size = 8;
   static void unpack(uint64_t& f, const char* b) { std::memcpy(&f, b, 8); }
   static void pack(instruction_stream* s, const uint64_t& f) { s->set(f); }
   static std::string to_string(uint64_t& f) { return " i64 : " + std::to_string(f); }
};
template <>
struct field_specific_params<memarg> {
   static constexpr int size = 8;
   static void unpack(memarg& f, const char* b) {
      std::memcpy(&f.align, b, 4);
      std::memcpy(&f.offset, b + 4, 4);
   }
   static void pack(instruction_stream* s, const memarg& f) { wasm_ops::pack(s, f); }
   static std::string to_string(memarg& f) {
      return " memarg : " + std::to_string(f.align) + ", " + std::to_string(f.offset);
   }
};
template <>
struct field_specific_params<branchtabletype> {
   static constexpr int size = 16;
   static void unpack(branchtabletype& f, const char* b) {
      std::memcpy(&f.target_depth, b, 8);
      std::memcpy(&f.table_index, b + 8, 8);
   }
   static void pack(instruction_stream* s, const branchtabletype& f) {
      char bytes[16];
      std::memcpy(bytes, &f.target_depth, 8);
      std::memcpy(bytes + 8, &f.table_index, 8);
      s->set(16, bytes);
   }
   static std::string to_string(branchtabletype& f) {
      return " branchtabletype : " + std::to_string(f.target_depth) + ", " + std::to_string(f.table_index);
   }
};

inline std::string to_string(branchtabletype value) {
   return "branchtabletype : " + std::to_string(value.target_depth) + ", " + std::to_string(value.table_index);
}

/// The family's immediate type for each immediate kind of the IR.
template <typename Imm>
struct field_of {
   using type = no_field;
};
template <>
struct field_of<IR::ControlStructureImm> {
   using type = blocktype;
};
template <>
struct field_of<IR::BranchImm> {
   using type = uint32_t;
};
template <>
struct field_of<IR::CallImm> {
   using type = uint32_t;
};
template <>
struct field_of<IR::CallIndirectImm> {
   using type = uint32_t;
};
template <bool g>
struct field_of<IR::GetOrSetVariableImm<g>> {
   using type = uint32_t;
};
template <>
struct field_of<IR::LiteralImm<IR::I32>> {
   using type = uint32_t;
};
template <>
struct field_of<IR::LiteralImm<IR::F32>> {
   using type = uint32_t;
};
template <>
struct field_of<IR::LiteralImm<IR::I64>> {
   using type = uint64_t;
};
template <>
struct field_of<IR::LiteralImm<IR::F64>> {
   using type = uint64_t;
};
template <size_t n>
struct field_of<IR::LoadOrStoreImm<n>> {
   using type = memarg;
};
template <>
struct field_of<IR::BranchTableImm> {
   using type = branchtabletype;
};

/// What every opcode class shares: its opcode, its immediate, and their record form.
template <uint16_t Opcode, typename Field, typename... Mutators>
class instr_impl : public instr_base<Mutators...> {
 public:
   uint16_t code = Opcode;
   [[no_unique_address]] Field field{};

   uint16_t get_code() override { return Opcode; }
   int skip_ahead() override { return 2 + field_specific_params<Field>::size; }
   void unpack(char* bytes) override { field_specific_params<Field>::unpack(field, bytes); }
   void pack(instruction_stream* stream) override {
      stream->set(code);
      if constexpr (field_specific_params<Field>::size > 0) field_specific_params<Field>::pack(stream, field);
   }

 protected:
   ~instr_impl() = default;
};

// The opcode classes, named after their instructions. The operator list names immediates
// and literal types unqualified.
namespace detail {
using namespace IR;
}
using IR::F32;
using IR::F64;
using IR::I32;
using IR::I64;

#define KORVO_WASM_OP_CLASS(opcode, name, Imm, rule)                                                       \
   template <typename... Mutators>                                                                         \
   class name final : public instr_impl<opcode, typename field_of<detail::Imm>::type, Mutators...> {        \
    public:                                                                                                \
      using field_type = typename field_of<detail::Imm>::type;                                             \
      template <typename... Others>                                                                        \
      using rebind = name<Others...>;                                                                      \
      static constexpr const char* text_name = #name;                                                      \
      std::string to_string() override {                                                                   \
         return std::string(#name) + field_specific_params<field_type>::to_string(this->field);            \
      }                                                                                                    \
   };
ENUM_WASM_OPERATORS(KORVO_WASM_OP_CLASS)
#undef KORVO_WASM_OP_CLASS

/// Stands for every opcode that has no class.
template <typename... Mutators>
class error final : public instr_impl<0xff, no_field, Mutators...> {
 public:
   template <typename... Others>
   using rebind = error<Others...>;
   std::string to_string() override { return "error"; }
};

/// Record length of each opcode below 256 in the code stream; 0 for unassigned opcodes.
struct record_lengths {
   uint8_t length[256] = {};
   constexpr record_lengths() {
#define KORVO_RECORD_LENGTH(opcode, name, Imm, rule) length[opcode] = uint8_t(2 + detail::Imm::size);
      ENUM_WASM_OPERATORS(KORVO_RECORD_LENGTH)
#undef KORVO_RECORD_LENGTH
   }
};
inline constexpr record_lengths code_record_lengths{};

/// The shared instruction objects of one rule set, one per opcode, and the 256-entry table
/// through which the decoder finds them.
template <typename RuleSet>
struct cached_ops {
#define KORVO_CACHED_OP(opcode, name, Imm, rule)                                  \
   using name##_type = typename RuleSet::template instance<name, opcode>;         \
   static inline std::unique_ptr<name##_type> cached_##name = std::make_unique<name##_type>();
   ENUM_WASM_OPERATORS(KORVO_CACHED_OP)
#undef KORVO_CACHED_OP
   using error_type = typename RuleSet::error_type;
   static inline std::unique_ptr<error_type> cached_error = std::make_unique<error_type>();
   static inline std::vector<instr*> _cached_ops;

   /// Builds the table on the first call: the error object everywhere, then each instruction
   /// object at its opcode.
   static std::vector<instr*>* get_cached_ops() {
      if (!_cached_ops.empty()) return &_cached_ops;
      std::vector<instr*> table(256, cached_error.get());
#define KORVO_CACHED_ENTRY(opcode, name, Imm, rule) table[opcode] = cached_##name.get();
      ENUM_WASM_OPERATORS(KORVO_CACHED_ENTRY)
#undef KORVO_CACHED_ENTRY
      table[255] = cached_error.get();
      _cached_ops = std::move(table);
      return &_cached_ops;
   }
};

/// Walks the code of one function definition and hands back each operator as the rule
/// set's shared instruction object, its immediate copied in.
template <typename RuleSet>
class KORVO_OperatorDecoderStream {
 public:
   explicit KORVO_OperatorDecoderStream(const std::vector<uint8_t>& code)
       : start(code.data()), nextByte(code.data()), end(code.data() + code.size()) {
      if (!_cached_ops) _cached_ops = cached_ops<RuleSet>::get_cached_ops();
   }

   explicit operator bool() const { return nextByte < end; }

   instr* decodeOp() {
      if (size_t(end - nextByte) < 2) throw_truncated(666);
      uint16_t opcode;
      std::memcpy(&opcode, nextByte, 2);
      const size_t length = opcode < 256 ? code_record_lengths.length[opcode] : 0;
      if (length == 0) {
         nextByte += 2;
         return _cached_ops->at(255);
      }
      if (length > 2 && size_t(end - nextByte) < length) throw_truncated(681);
      const uint8_t* record = nextByte;
      nextByte += length;
      instr* op = _cached_ops->at(opcode);
      op->unpack(const_cast<char*>(reinterpret_cast<const char*>(length > 2 ? record + 2 : record)));
      return op;
   }

   uint32_t index() const { return uint32_t(nextByte - start); }

   static inline std::vector<instr*>* _cached_ops = nullptr;

 private:
   [[noreturn]] static void throw_truncated(uint64_t line) {
      throw wasm_exception(jx::log_message(
          jx::log_context(jx::log_level::error, "libraries/chain/include/korvo/chain/wasm_korvo_binary_ops", line,
                          "decodeOp"),
          std::string(), jx::variant_object()));
   }

   const uint8_t* start;
   const uint8_t* nextByte;
   const uint8_t* end;
};

}  // namespace korvo::chain::wasm_ops
