/*
 * Takes WebAssembly bytes through decoding, code generation and layout once per instance, then
 * reports each call as an outcome that says whether it returned, trapped or exited. The
 * constructor registers the host imports and the fault handler, maps the code, fills the control
 * block and runs the start function. Each later call resolves an export to an address and goes
 * through the same run routine. That routine, the signal handler and the host thunks meet in the
 * control block, which the handler finds through the GS base: it holds the run flag, the jump
 * buffer and the slot for a parked exception. GS carries over from one call to the next, so calls
 * on one instance build on each other.
 */
#pragma once
// A minimal runner for compiled code in tests: compiles a module with the real code
// generation, maps the code read+execute, prepares a linear memory and its control block as
// the executor does, and calls exported functions directly under a jump buffer. The
// soft-float imports are served by thunks over the soft-float host functions.

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/webassembly/host_function_table.hpp>
#include <korvo/chain/webassembly/soft_float_functions.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/code_generation.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/control_block.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/gs_seg_helpers.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/internal_intrinsics.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/intrinsic.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/memory.hpp>

#include "tier_setup.hpp"

#include <jx/exception/exception.hpp>

#include <bit>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace oc_test {

namespace oc = korvo::chain::zulvmoc;
namespace sf = korvo::chain::webassembly::soft_float;

// ---- soft-float imports --------------------------------------------------------------------

inline uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }
inline uint64_t bits(double d) { return std::bit_cast<uint64_t>(d); }
inline float    f32(uint32_t b) { return std::bit_cast<float>(b); }
inline double   f64(uint64_t b) { return std::bit_cast<double>(b); }

/// A host function never unwinds into compiled code: its failure is parked and jumped out.
template <typename F>
auto guarded(F&& f) -> decltype(f()) {
   // Declared outside the try so that the catch block has ended before the jump is made. Jumping
   // from inside the handler would skip the end of the catch and leave the exception counted as
   // still being handled.
   std::exception_ptr failure;
   try {
      return f();
   } catch (...) {
      failure = std::current_exception();
   }
   // This call must not return, since the function has no value to give back after it.
   oc::throw_internal_exception(std::move(failure));
}

// The thunks take and return native floats because compiled code passes them in floating-point
// registers, while the soft-float functions work on raw bits. The unary plus turns the captureless
// lambda into a plain function pointer, which can then be cast to void*. With n as f32_add the
// table key becomes "_korvo_f32_add".
#define OC_F32_BIN(n) {"_korvo_" #n, (void*)+[](float a, float b) { return guarded([&] { return f32(sf::_korvo_##n(bits(a), bits(b))); }); }}
#define OC_F64_BIN(n) {"_korvo_" #n, (void*)+[](double a, double b) { return guarded([&] { return f64(sf::_korvo_##n(bits(a), bits(b))); }); }}
#define OC_F32_UN(n) {"_korvo_" #n, (void*)+[](float a) { return guarded([&] { return f32(sf::_korvo_##n(bits(a))); }); }}
#define OC_F64_UN(n) {"_korvo_" #n, (void*)+[](double a) { return guarded([&] { return f64(sf::_korvo_##n(bits(a))); }); }}
// Comparisons convert only their operands; the integer answer is passed on as it is.
#define OC_F32_CMP(n) {"_korvo_" #n, (void*)+[](float a, float b) { return guarded([&] { return sf::_korvo_##n(bits(a), bits(b)); }); }}
#define OC_F64_CMP(n) {"_korvo_" #n, (void*)+[](double a, double b) { return guarded([&] { return sf::_korvo_##n(bits(a), bits(b)); }); }}
// Used for conversions to integers, so the result needs no change back to a float.
#define OC_F32_TO(n) {"_korvo_" #n, (void*)+[](float a) { return guarded([&] { return sf::_korvo_##n(bits(a)); }); }}
#define OC_F64_TO(n) {"_korvo_" #n, (void*)+[](double a) { return guarded([&] { return sf::_korvo_##n(bits(a)); }); }}

// The table is built on the first call and lives until the program ends, so the addresses taken
// from it stay valid.
inline const std::map<std::string, void*>& soft_float_thunks() {
   static const std::map<std::string, void*> thunks = {
       OC_F32_BIN(f32_add), OC_F32_BIN(f32_sub), OC_F32_BIN(f32_mul), OC_F32_BIN(f32_div), OC_F32_BIN(f32_min),
       OC_F32_BIN(f32_max), OC_F32_BIN(f32_copysign), OC_F32_UN(f32_abs), OC_F32_UN(f32_neg), OC_F32_UN(f32_sqrt),
       OC_F32_UN(f32_ceil), OC_F32_UN(f32_floor), OC_F32_UN(f32_trunc), OC_F32_UN(f32_nearest), OC_F32_CMP(f32_eq),
       OC_F32_CMP(f32_ne), OC_F32_CMP(f32_lt), OC_F32_CMP(f32_le), OC_F32_CMP(f32_gt), OC_F32_CMP(f32_ge),
       OC_F64_BIN(f64_add), OC_F64_BIN(f64_sub), OC_F64_BIN(f64_mul), OC_F64_BIN(f64_div), OC_F64_BIN(f64_min),
       OC_F64_BIN(f64_max), OC_F64_BIN(f64_copysign), OC_F64_UN(f64_abs), OC_F64_UN(f64_neg), OC_F64_UN(f64_sqrt),
       OC_F64_UN(f64_ceil), OC_F64_UN(f64_floor), OC_F64_UN(f64_trunc), OC_F64_UN(f64_nearest), OC_F64_CMP(f64_eq),
       OC_F64_CMP(f64_ne), OC_F64_CMP(f64_lt), OC_F64_CMP(f64_le), OC_F64_CMP(f64_gt), OC_F64_CMP(f64_ge),
       {"_korvo_f32_promote", (void*)+[](float a) { return f64(sf::_korvo_f32_promote(bits(a))); }},
       {"_korvo_f64_demote", (void*)+[](double a) { return f32(sf::_korvo_f64_demote(bits(a))); }},
       {"_korvo_i32_to_f32", (void*)+[](int32_t a) { return f32(sf::_korvo_i32_to_f32(a)); }},
       {"_korvo_i32_to_f64", (void*)+[](int32_t a) { return f64(sf::_korvo_i32_to_f64(a)); }},
       {"_korvo_i64_to_f32", (void*)+[](int64_t a) { return f32(sf::_korvo_i64_to_f32(a)); }},
       {"_korvo_i64_to_f64", (void*)+[](int64_t a) { return f64(sf::_korvo_i64_to_f64(a)); }},
       {"_korvo_ui32_to_f32", (void*)+[](uint32_t a) { return f32(sf::_korvo_ui32_to_f32(a)); }},
       {"_korvo_ui32_to_f64", (void*)+[](uint32_t a) { return f64(sf::_korvo_ui32_to_f64(a)); }},
       {"_korvo_ui64_to_f32", (void*)+[](uint64_t a) { return f32(sf::_korvo_ui64_to_f32(a)); }},
       {"_korvo_ui64_to_f64", (void*)+[](uint64_t a) { return f64(sf::_korvo_ui64_to_f64(a)); }},
       OC_F32_TO(f32_trunc_i32s), OC_F64_TO(f64_trunc_i32s), OC_F32_TO(f32_trunc_i32u), OC_F64_TO(f64_trunc_i32u),
       OC_F32_TO(f32_trunc_i64s), OC_F64_TO(f64_trunc_i64s), OC_F32_TO(f32_trunc_i64u), OC_F64_TO(f64_trunc_i64u),
   };
   return thunks;
}

#undef OC_F32_BIN
#undef OC_F64_BIN
#undef OC_F32_UN
#undef OC_F64_UN
#undef OC_F32_CMP
#undef OC_F64_CMP
#undef OC_F32_TO
#undef OC_F64_TO

inline IR::ValueType value_type_of(char letter) {
   switch (letter) {
   case 'i': return IR::ValueType::i32;
   case 'I': return IR::ValueType::i64;
   case 'f': return IR::ValueType::f32;
   default: return IR::ValueType::f64;
   }
}

/// Registers the soft-float imports under their host-table ordinals; call before the first
/// memory is built (the memory copies the table once).
inline void register_soft_float_intrinsics() {
   // Owns the registrations for the life of the process. A list that is not empty also marks the
   // work as done, so every instance can call this.
   static std::vector<std::unique_ptr<oc::intrinsic>> registrations;
   if (!registrations.empty()) return;
   for (const auto& row : korvo::chain::webassembly::host_function_rows()) {
      // Rows of other host modules are passed over; only the injected soft-float functions have
      // thunks here.
      if (row.module != korvo::chain::webassembly::injection_module) continue;
      auto thunk = soft_float_thunks().find(std::string(row.name));
      if (thunk == soft_float_thunks().end()) throw std::runtime_error("no thunk for " + std::string(row.name));
      std::vector<IR::ValueType> params;
      for (char c : row.params) params.push_back(value_type_of(c));
      // An empty result string means the function returns nothing; otherwise its first letter
      // gives the type.
      IR::ResultType result = row.result.empty() ? IR::ResultType::none : IR::asResultType(value_type_of(row.result[0]));
      // The same "module.name" form is used by call() to look an import up in the intrinsic map.
      const std::string key = std::string(row.module) + "." + std::string(row.name);
      registrations.push_back(std::make_unique<oc::intrinsic>(key.c_str(), IR::FunctionType::get(result, params),
                                                              thunk->second, row.ordinal));
   }
}

// ---- WAT ------------------------------------------------------------------------------------

/// The binary of a module in text form, through wabt's wat2wasm; nothing when the tool is
/// missing (callers skip) — a text that does not assemble is a test bug and throws.
inline std::optional<std::vector<uint8_t>> assemble(const std::string& wat) {
   // The tool is probed once per process, and the answer holds for all later calls.
   static const bool have_tool = std::system("wat2wasm --version >/dev/null 2>&1") == 0;
   if (!have_tool) return std::nullopt;
   // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
   // pointer to a literal.
   char dir[] = "/tmp/oc_wat_XXXXXX";
   if (mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp");
   const std::string in = std::string(dir) + "/m.wat", out = std::string(dir) + "/m.wasm";
   // The temporary stream is destroyed at the end of this statement, which flushes and closes the
   // file before wat2wasm reads it.
   std::ofstream(in) << wat;
   // With --no-check the tool skips validation, so a test can assemble a module that is invalid on
   // purpose and hand it to the decoder.
   const int rc = std::system(("wat2wasm --no-check '" + in + "' -o '" + out + "' 2>/dev/null").c_str());
   // If the tool failed there may be no output file; reading then just gives an empty vector. The
   // exit code is examined only after the temporary files are removed, so a refusal leaves nothing
   // behind.
   std::ifstream file(out, std::ios::binary);
   std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
   std::remove(in.c_str());
   std::remove(out.c_str());
   rmdir(dir);
   if (rc != 0) throw std::runtime_error("wat2wasm refused the module text");
   return bytes;
}

// ---- running ---------------------------------------------------------------------------------

struct outcome {
   /// One returned value: its kind and bits (f32 in the low 32).
   struct value {
      IR::ValueType type;
      uint64_t      bits = 0;
   };
   enum class how { returned, trapped, exited } ended = how::returned;
   uint64_t           bits = 0;  ///< the result's bits (f32 in the low 32)
   // Empty after a trap, an exit or a call without a result, and otherwise holds one entry.
   std::vector<value> results;   ///< what the call returned, each value with its kind
   std::string error;          ///< the trap's message
   std::string error_type;     ///< "wasm_execution_error", "overlapping_memory_error", "access violation", other
};

/// The handler that was in place before ours (another engine's), to which other faults go.
inline struct sigaction& chained_segv() {
   static struct sigaction previous = {};
   return previous;
}

// Claims a fault only if GS leads to a valid control block, a run is in progress and the address
// lies inside that memory's reservation. It then jumps back into run() with the memory fault code.
// Any other fault is handed to the earlier handler.
inline void segv_handler(int sig, siginfo_t* info, void* context) {
   auto* gs = static_cast<char*>(zul_vm_oc_getgs());
   if (gs != nullptr) {
      oc::zul_vm_oc_control_block* cb = oc::control_block_at(gs);
      auto* addr = static_cast<char*>(info->si_addr);
      auto* map = static_cast<char*>(cb->memory_mapping);
      if (cb->magic == oc::control_block_magic && cb->run_flag && addr >= map && addr < map + cb->memory_mapping_size)
         siglongjmp(*static_cast<sigjmp_buf*>(cb->jump_buffer_ptr), oc::jump_code::memory_fault);
   }
   const struct sigaction& previous = chained_segv();
   // The flag tells which member of the handler union is in use, so it must be tested before
   // either one is read.
   if (previous.sa_flags & SA_SIGINFO) {
      previous.sa_sigaction(sig, info, context);
      return;
   }
   if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
      previous.sa_handler(sig);
      return;
   }
   // Returning with the default action restored makes the faulting instruction run again, and the
   // process then dies at the original place. An earlier setting of SIG_IGN ends here too.
   signal(SIGSEGV, SIG_DFL);
}

inline void install_segv_handler() {
   // Must happen once only: a second sigaction would save our own handler as the previous one, and
   // an unclaimed fault would then call itself without end.
   static const bool installed = [] {
      struct sigaction sa = {};
      sa.sa_sigaction = segv_handler;
      // SA_NODEFER keeps SIGSEGV unblocked while the handler runs. The handler leaves by a jump
      // that does not restore the signal mask, so without this flag the signal would stay blocked
      // and the next fault would kill the process.
      sa.sa_flags = SA_SIGINFO | SA_NODEFER;
      sigemptyset(&sa.sa_mask);
      sigaction(SIGSEGV, &sa, &chained_segv());
      return true;
   }();
   (void)installed;
}

/// One compiled module on a memory of its own, instantiated as the executor would: pages
/// zeroed, initial data copied, start function run.
class instance {
 public:
   static constexpr uint64_t no_limit = ~uint64_t(0);
   /// Changes the compiled unit before it is laid out (tests of the runner itself).
   using unit_edit = std::function<void(oc::LLVMJIT::compiled_code_unit&)>;

   // Throws when the module does not decode, is refused or cannot be laid out. A trap in the start
   // function does not throw; it is kept in start_outcome(). The default maximum of 528 pages of
   // 64 KiB comes to 33 MiB.
   explicit instance(const std::vector<uint8_t>& wasm, uint64_t shared_pages = 10, uint64_t max_pages = 528,
                     int32_t call_depth = 251, const unit_edit& edit = {})
       : max_pages_(max_pages), call_depth_(call_depth) {
      register_soft_float_intrinsics();
      install_segv_handler();
      auto decoded = oc::decode_for_compile(wasm);
      if (!decoded) throw std::runtime_error("module does not decode");
      module_ = std::move(*decoded);
      if (auto reason = oc::refusal_reason(module_)) throw std::runtime_error(*reason);
      oc::LLVMJIT::compiled_code_unit unit =
          oc::LLVMJIT::instantiateModule(module_, oc::max_function_stack_frame, no_limit);
      if (edit) edit(unit);
      // Copied after the edit, so that changes to the unit are seen, and before the unit is moved
      // into the layout step.
      offsets_ = unit.function_offsets;
      results_ = unit.function_results;
      auto laid = oc::lay_out_module(module_, std::move(unit));
      if (!laid) throw std::runtime_error("an element segment lies outside the table");
      compiled_ = std::move(*laid);

      // mmap rejects a length of zero, so a module without code still gets a mapping.
      code_length_ = std::max<size_t>(compiled_.code.size(), 1);
      void* code = mmap(nullptr, code_length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (code == MAP_FAILED) throw std::bad_alloc();
      std::memcpy(code, compiled_.code.data(), compiled_.code.size());
      // The code is copied while the pages are writable and only then made executable, so the
      // mapping is never both at once.
      mprotect(code, code_length_, PROT_READ | PROT_EXEC);
      code_ = static_cast<char*>(code);

      memory_ = std::make_unique<oc::memory>(shared_pages);
      // Has to precede any run, which relies on the GS base and control block set up here.
      prepare();
      // A start function defined in the module is given as a code offset, an imported one as an
      // ordinal. With neither, start_outcome_ keeps its default of a plain return.
      if (auto* start = std::get_if<oc::code_offset>(&compiled_.start)) {
         start_outcome_ = run(code_ + start->offset, {}, IR::ResultType::none, {});
      } else if (auto* ordinal = std::get_if<oc::intrinsic_ordinal>(&compiled_.start)) {
         void* entry;
         // Reads back the host function's address that the memory's constructor stored in this
         // ordinal's slot.
         std::memcpy(&entry, memory_->zero_page_memory_base() + oc::intrinsic_slot_distance(ordinal->ordinal), 8);
         start_outcome_ = run(entry, {}, IR::ResultType::none, {});
      }
   }

   ~instance() {
      // Goes first: the memory's destructor clears a GS base that still points into its
      // reservation before unmapping it.
      memory_.reset();
      if (code_ != nullptr) munmap(code_, code_length_);
   }

   const outcome&               start_outcome() const { return start_outcome_; }
   const oc::compiled_module&   compiled() const { return compiled_; }
   const IR::Module&            module() const { return module_; }
   oc::memory&                  mem() { return *memory_; }
   char*                        gs() const { return gs_; }

   /// The export's function type, or null when it has no such function export.
   const IR::FunctionType* export_type(const std::string& name) const {
      const IR::Export* e = find(name);
      return e == nullptr ? nullptr : function_type(e->index);
   }

   /// Calls an exported function with raw argument bits (f32 in the low 32). Its result is
   /// read as what the compiled code returns, whatever the export's type declares.
   outcome call(const std::string& name, const std::vector<uint64_t>& args = {}) {
      const IR::Export* e = find(name);
      if (e == nullptr) throw std::runtime_error("no export " + name);
      const IR::FunctionType* type = function_type(e->index);
      // Function indexes count imports first and the module's own functions after them. With 3
      // imports, export index 5 is the module's function 2.
      const uint64_t imports = module_.functions.imports.size();
      void* entry;
      IR::ResultType returns = type->result; // a host function returns what it is registered with
      if (e->index < imports) {
         const auto& import = module_.functions.imports[e->index];
         // An import that was never registered makes at() throw instead of yielding a wrong
         // address.
         uint64_t ordinal = oc::get_intrinsic_map().at(import.moduleName + "." + import.exportName).ordinal;
         std::memcpy(&entry, memory_->zero_page_memory_base() + oc::intrinsic_slot_distance(ordinal), 8);
      } else {
         entry = code_ + offsets_.at(uint32_t(e->index - imports));
         returns = results_.at(uint32_t(e->index - imports));
      }
      return run(entry, args, returns, type->parameters);
   }

   /// The value type of an exported global, or nothing.
   std::optional<IR::ValueType> global_type(const std::string& name) const {
      for (const IR::Export& e : module_.exports)
         if (e.name == name && e.kind == IR::ObjectKind::global && e.index < module_.globals.defs.size())
            return module_.globals.defs[e.index].type.valueType;
      return std::nullopt;
   }

   /// The bits of an exported global (mutable ones from their slot), or nothing.
   std::optional<uint64_t> global(const std::string& name) const {
      for (const IR::Export& e : module_.exports) {
         if (e.name != name || e.kind != IR::ObjectKind::global || e.index >= module_.globals.defs.size()) continue;
         const IR::GlobalDef& g = module_.globals.defs[e.index];
         const bool wide = g.type.valueType == IR::ValueType::i64 || g.type.valueType == IR::ValueType::f64;
         uint64_t bits = 0;
         // A constant global has no slot in memory, so its value comes from the initializer.
         // Narrow types copy 4 bytes and leave the upper half of the result zero.
         if (!g.type.isMutable) {
            std::memcpy(&bits, &g.initializer.i64, wide ? 8 : 4);
            return bits;
         }
         // Mutable globals take 8-byte slots going down from the GS base, and constants take none.
         // For the globals mutable, constant, mutable, index 2 starts at -8 and is moved down
         // once, to -16.
         int64_t slot = -8;
         for (uint64_t i = 0; i < e.index; ++i)
            if (module_.globals.defs[i].type.isMutable) slot -= 8;
         // Slots below the prologue area are not reachable from the GS base; such globals live in
         // the separate copy made by prepare(), and this reports nothing for them.
         if (slot < -int64_t(oc::module_prologue_area)) return std::nullopt;
         std::memcpy(&bits, gs_ + slot, wide ? 8 : 4);
         return bits;
      }
      return std::nullopt;
   }

   /// Linear memory through the current GS base.
   uint8_t* linear(uint64_t address) { return reinterpret_cast<uint8_t*>(gs_ + address); }

 private:
   const IR::Export* find(const std::string& name) const {
      for (const IR::Export& e : module_.exports)
         if (e.name == name && e.kind == IR::ObjectKind::function) return &e;
      return nullptr;
   }
   const IR::FunctionType* function_type(uint64_t index) const {
      const uint64_t imports = module_.functions.imports.size();
      if (index < imports) return module_.types.at(module_.functions.imports[index].type.index);
      return module_.types.at(module_.functions.defs.at(index - imports).type.index);
   }

   // Chooses the GS base for the initial page count, fills memory and prologue, and then describes
   // both in the control block. The run flag is left to run().
   void prepare() {
      oc::memory& m = *memory_;
      const int64_t s = compiled_.starting_memory_pages;
      const uint64_t n = m.shared_pages();
      if (s > int64_t(max_pages_)) throw std::runtime_error("Initial memory out of range");
      // As the executor: an image beyond the initial memory fails the instantiation.
      const uint64_t image = compiled_.initdata.size() - compiled_.initdata_prologue_size;
      // The image is what follows the prologue in the initial data. With one page, 65536 bytes fit
      // and 65537 fail; with no pages, a single byte fails.
      if (image > (s > 0 ? uint64_t(s) * oc::wasm_page_size : 0)) throw std::runtime_error("data out of range");
      if (s <= 0) {
         gs_ = m.zero_page_memory_base();
      } else if (uint64_t(s) <= n) {
         // Slice s has s accessible pages and then unmapped-access space, so an access past the
         // initial memory faults without a check in the code.
         gs_ = m.slice_memory_base(uint64_t(s));
      } else {
         // The full slice opens only the shared pages, so the rest must be made accessible before
         // the memset below. With 12 initial and 10 shared pages, this opens 2 pages starting
         // 655360 bytes past the base.
         mprotect(m.full_page_memory_base() + n * oc::wasm_page_size, (uint64_t(s) - n) * oc::wasm_page_size,
                  PROT_READ | PROT_WRITE);
         gs_ = m.full_page_memory_base();
      }
      // The slices map the same file, so zeroing through the full slice also clears what the
      // chosen smaller slice shows.
      if (s > 0) std::memset(m.full_page_memory_base(), 0, uint64_t(s) * oc::wasm_page_size);
      const uint32_t prologue = compiled_.initdata_prologue_size;
      char*          anchor = m.full_page_memory_base();
      if (compiled_.initdata.empty()) {
      } else if (prologue <= oc::module_prologue_area) {
         // Prologue and image are contiguous, so one copy places both: with a 16-byte prologue it
         // starts 16 bytes below the base, and byte 16 lands at address 0.
         std::memcpy(m.full_page_memory_base() - prologue, compiled_.initdata.data(), compiled_.initdata.size());
      } else {
         // Globals beyond the slot area live in a copy of the whole prologue, addressed from its end.
         large_prologue_.assign(compiled_.initdata.begin(), compiled_.initdata.begin() + prologue);
         // Only the end of the prologue fits below the memory. If the prologue is 24 bytes larger
         // than the area, the first 24 bytes are skipped and the image still begins at address 0.
         const size_t tail = prologue - oc::module_prologue_area;
         std::memcpy(m.full_page_memory_base() - oc::module_prologue_area, compiled_.initdata.data() + tail,
                     compiled_.initdata.size() - tail);
         // Points just past the copy, so the same negative offsets work as below linear memory.
         // The vector must not be resized afterwards, because the control block keeps this
         // address.
         anchor = reinterpret_cast<char*>(large_prologue_.data() + large_prologue_.size());
      }

      oc::zul_vm_oc_control_block* cb = m.control_block();
      cb->magic = oc::control_block_magic;
      cb->code_mapping = code_;
      cb->code_mapping_length = code_length_;
      cb->memory_mapping = m.mapbase();
      cb->memory_mapping_size = m.reservation_size();
      // The control block holds addresses of members of this object, so an instance has to stay
      // where it was built; its unique_ptr and declared destructor rule out copying and moving.
      cb->exception_slot = &parked_;
      cb->max_memory_pages = max_pages_;
      cb->memory_pages = s;
      cb->memory_size_bytes = s * int64_t(oc::wasm_page_size);
      cb->full_memory_base = m.full_page_memory_base();
      cb->jump_buffer_ptr = &jump_buffer_;
      cb->code_block_start = code_;
      cb->globals_anchor = anchor;
   }

// These sixteen integers follow six integers and eight doubles that fill the registers, so they
// all go on the stack. A callee with fewer parameters ignores the surplus, since under System V
// the caller removes it.
#define OC_STACK_PARAMS uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, \
                        uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t
   using int_fn = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, double, double, double,
                               double, double, double, double, double, OC_STACK_PARAMS);
   using fp_fn = double (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, double, double, double,
                            double, double, double, double, double, OC_STACK_PARAMS);
#undef OC_STACK_PARAMS

   // Sorts the arguments, arms the control block, makes the call and translates the way it ended.
   // Too few arguments make at() throw before anything is armed; extra ones are ignored.
   outcome run(void* entry, const std::vector<uint64_t>& args, IR::ResultType result,
               const std::vector<IR::ValueType>& params) {
      // System V: the first six integers and eight floating-point values in registers, the
      // rest on the stack in parameter order, one 8-byte slot each.
      uint64_t ints[6] = {};
      double   fps[8] = {};
      uint64_t st[16] = {};
      size_t   ni = 0, nf = 0, ns = 0;
      for (size_t i = 0; i < params.size(); ++i) {
         const bool fp = params[i] == IR::ValueType::f32 || params[i] == IR::ValueType::f64;
         const uint64_t v = params[i] == IR::ValueType::f32 || params[i] == IR::ValueType::i32 ? (args.at(i) & 0xffffffffu)
                                                                                                : args.at(i);
         if (fp && nf < 8) {
            // An f32 travels in the low half of a double: 1.0f is passed as the bits
            // 0x000000003f800000, and the callee reads only the low 32.
            fps[nf++] = f64(v);
         } else if (!fp && ni < 6) {
            // Each register class fills separately, so a seventh integer goes to the stack even
            // when floating-point registers are free.
            ints[ni++] = v;
         } else {
            if (ns == 16) throw std::runtime_error("too many arguments for the harness");
            st[ns++] = v;
         }
      }
      oc::zul_vm_oc_control_block* cb = memory_->control_block();
      // Renewed for each run, 252 for the default of 251, so a count left behind by a jump does
      // not carry over.
      cb->remaining_call_depth = call_depth_ + 1;
      cb->run_flag = 1;
      // Must be set before entry, since compiled code addresses its memory through GS and the
      // fault handler finds the control block the same way.
      zul_vm_oc_setgs(gs_);
      parked_ = nullptr;

      outcome out;
      // A local changed after sigsetjmp has an indeterminate value once a jump comes back, unless
      // it is volatile.
      volatile uint64_t answer = 0;
      // The first return is 0 and makes the call; a later jump returns here with its code and
      // selects another case. The signal mask is not saved, which is why the handler is installed
      // with SA_NODEFER.
      switch (sigsetjmp(jump_buffer_, 0)) {
      case 0:
         // The pointer type decides which register is read: floating-point results come back in
         // xmm0, others in rax.
         if (result == IR::ResultType::f32 || result == IR::ResultType::f64) {
            double d = reinterpret_cast<fp_fn>(entry)(ints[0], ints[1], ints[2], ints[3], ints[4], ints[5], fps[0],
                                                      fps[1], fps[2], fps[3], fps[4], fps[5], fps[6], fps[7], st[0], st[1], st[2],
                                                      st[3], st[4], st[5], st[6], st[7], st[8], st[9], st[10], st[11],
                                                      st[12], st[13], st[14], st[15]);
            answer = result == IR::ResultType::f32 ? (bits(d) & 0xffffffffu) : bits(d);
         } else {
            uint64_t r = reinterpret_cast<int_fn>(entry)(ints[0], ints[1], ints[2], ints[3], ints[4], ints[5], fps[0],
                                                         fps[1], fps[2], fps[3], fps[4], fps[5], fps[6], fps[7], st[0], st[1], st[2],
                                                         st[3], st[4], st[5], st[6], st[7], st[8], st[9], st[10], st[11],
                                                         st[12], st[13], st[14], st[15]);
            // The upper half of the register is unspecified for an i32, so it is cleared. For a
            // function without a result this is just whatever the register held, and the empty
            // results list tells the two apart.
            answer = result == IR::ResultType::i32 ? (r & 0xffffffffu) : r;
         }
         out.bits = answer;
         if (result != IR::ResultType::none) out.results.push_back({IR::asValueType(result), answer});
         break;
      case oc::jump_code::exit: out.ended = outcome::how::exited; break;
      case oc::jump_code::memory_fault:
         out.ended = outcome::how::trapped;
         out.error = "access violation";
         out.error_type = "access violation";
         break;
      case oc::jump_code::exception:
         out.ended = outcome::how::trapped;
         try {
            // Rethrown only to sort it by type, with the specific handlers ahead of the general
            // std::exception one.
            std::rethrow_exception(parked_);
         } catch (const korvo::chain::overlapping_memory_error& e) {
            out.error_type = "overlapping_memory_error";
            out.error = e.top_message();
         } catch (const korvo::chain::wasm_execution_error& e) {
            out.error_type = "wasm_execution_error";
            out.error = e.top_message();
         } catch (const std::exception& e) {
            out.error_type = "other";
            out.error = e.what();
         }
         break;
      // The error type stays empty for a code that is not known here.
      default: out.ended = outcome::how::trapped; out.error = "unknown jump"; break;
      }
      // From here on, a fault in the test's own code goes to the earlier handler and is not
      // mistaken for a trap.
      cb->run_flag = 0;
      // Read back because the compiled code may have left a different base; the next call and
      // linear() continue from it, also after a trap.
      gs_ = static_cast<char*>(zul_vm_oc_getgs());
      // A memory fault leaves pages beyond the shared ones accessible; later calls keep them.
      return out;
   }

   uint64_t                     max_pages_;
   int32_t                      call_depth_;
   IR::Module                   module_;
   // Keyed by index among the module's own functions, imports not counted; the values are byte
   // offsets from code_.
   std::map<uint32_t, uint64_t> offsets_;
   std::map<uint32_t, IR::ResultType> results_;
   oc::compiled_module          compiled_;
   char*                        code_ = nullptr;
   size_t                       code_length_ = 0;
   std::unique_ptr<oc::memory>  memory_;
   char*                        gs_ = nullptr;
   std::exception_ptr           parked_;
   std::vector<uint8_t>         large_prologue_;
   // There is one buffer per instance and each run overwrites it, so runs on the same instance
   // must not be nested.
   sigjmp_buf                   jump_buffer_;
   outcome                      start_outcome_;
};

} // namespace oc_test
