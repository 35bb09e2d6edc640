#pragma once
// Parses a module for the interpreter, binds its imports and prepares each run.

#include <korvo/vm/bitcode_writer.hpp>
#include <korvo/vm/execution_context.hpp>
#include <korvo/vm/guarded_ptr.hpp>
#include <korvo/vm/module.hpp>
#include <korvo/vm/options.hpp>
#include <korvo/vm/parser.hpp>
#include <korvo/vm/profile_instr_map.hpp>

#include <memory>

namespace korvo::vm {

/// Parses into the module's arena. With one_pass false a measuring parse sizes the arena
/// exactly and the module is parsed again into an arena of that size.
template <typename Writer, typename Options, typename DebugInfo = null_debug_info>
void parse_module2(module& mod, guarded_ptr<uint8_t> code, std::size_t size, const Options& options, bool one_pass,
                   DebugInfo& debug = binary_parser<Writer, Options, DebugInfo>::dummy_debug()) {
   if (!one_pass) {
      std::size_t needed;
      {
         module scratch;
         scratch.allocator.use_default_memory();
         guarded_ptr<uint8_t> copy = code;
         binary_parser<Writer, Options, DebugInfo> parser(scratch.allocator, options);
         parser.parse_module(copy, size, scratch, debug);
         scratch.finalize();
         std::size_t page = system_page_size();
         needed = (scratch.allocator.largest_offset() + page - 1) / page * page;
      }
      // A module that needs no arena at all (an empty one) parses again without a mapping.
      if (needed > 0)
         mod.allocator.use_fixed_memory(needed);
   } else {
      mod.allocator.use_default_memory();
   }
   binary_parser<Writer, Options, DebugInfo> parser(mod.allocator, options);
   parser.parse_module(code, size, mod, debug);
}

/// An instantiated module on the interpreter: the parsed module with its imports bound.
template <typename HostFunctions>
class interpreter_backend {
 public:
   using context_t = execution_context<HostFunctions>;
   using host_type = typename HostFunctions::host_type;

   interpreter_backend(const uint8_t* code, std::size_t size, const apply_options& options = {65536, 0},
                       bool one_pass = false)
       : mod(std::make_shared<module>()) {
      guarded_ptr<uint8_t> p(const_cast<uint8_t*>(code), size);
      parse_module2<bitcode_writer>(*mod, p, size, options, one_pass, instr_map);
      mod->finalize();
      HostFunctions::resolve(*mod);
      context_t::thread_cells(*mod);
   }

   module& get_module() { return *mod; }
   const profile_instr_map& get_instr_map() const { return instr_map; }
   const std::shared_ptr<module>& get_module_ptr() const { return mod; }

   /// Binds the context to a fresh instance of the module and runs its start function.
   void initialize(context_t& ctx, host_type* host) {
      ctx.set_module(mod.get());
      ctx.reset(*mod);
      ctx.clear_call_state();
      if (mod->start != 0xFFFFFFFFu)
         ctx.execute(host, mod->start);
   }

   template <typename... Args>
   std::optional<operand_stack_elem> call(context_t& ctx, host_type* host, std::string_view export_name,
                                          Args... args) {
      return ctx.execute(host, mod->get_exported_function(export_name), args...);
   }

 private:
   std::shared_ptr<module> mod;
   profile_instr_map instr_map;
};

} // namespace korvo::vm
