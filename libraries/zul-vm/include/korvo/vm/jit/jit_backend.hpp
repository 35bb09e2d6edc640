#pragma once
// Parses a module for the JIT, moves its code into an executable block, keeps the compact
// JIT module and releases the parse arena, then binds the imports.

#include <korvo/vm/backend.hpp>
#include <korvo/vm/jit/jit_execution_context.hpp>

#include <memory>

namespace korvo::vm {

template <typename HostFunctions, bool Profiling = false>
class jit_backend {
 public:
   using context_t = jit_execution_context<HostFunctions, Profiling>;
   using host_type = typename HostFunctions::host_type;
   using writer_t = machine_code_writer<context_t>;

   jit_backend(const uint8_t* code, std::size_t size, const apply_options& options = {65536, 0})
       : mod(std::make_shared<module>()) {
      guarded_ptr<uint8_t> p(const_cast<uint8_t*>(code), size);
      parse_module2<writer_t>(*mod, p, size, options, true, instr_map);
      mod->finalize();
      jmod = &mod->make_jit_module();
      // The map was taken while the code was still in the arena; it has moved to its block.
      if (instr_map.code_base && jmod->code_base) {
         const char* old_segment = mod->allocator.base() + mod->allocator.offset();
         instr_map.code_base = jmod->code_base + (static_cast<const char*>(instr_map.code_base) - old_segment);
      }
      release_arena();
      HostFunctions::resolve(*jmod);
   }

   module& get_module() { return *mod; }
   const module::jit_mod_t& get_jit_module() const { return *jmod; }
   const profile_instr_map& get_instr_map() const { return instr_map; }

   /// Binds the context to a fresh instance of the module and runs its start function.
   void initialize(context_t& ctx, host_type* host) {
      ctx.set_module(mod.get());
      ctx.set_jit_module(jmod);
      ctx.initialize(host);
   }

   template <typename... Args>
   std::optional<operand_stack_elem> call(context_t& ctx, host_type* host, std::string_view export_name,
                                          Args... args) {
      return ctx.execute(host, jmod->get_exported_function(export_name), args...);
   }

 private:
   /// Everything a run needs now lives in the JIT module and the code block.
   void release_arena() {
      mod->allocator.release_base_memory();
   }

   std::shared_ptr<module> mod;
   module::jit_mod_t* jmod = nullptr;
   profile_instr_map instr_map;
};

} // namespace korvo::vm
