/*
 * Loads a JSON command list and executes it in order, producing one result per command.
 * script_runner takes its backend and module view from an engine type, so the same command logic
 * serves both engines. Module commands create instances that the runner owns, and later commands
 * reach them as the current module or by name. A register command publishes an instance's
 * functions in the host function table shared by the whole process, so it must come before the
 * module that imports them. A refused module is remembered with its reason, and later commands on
 * it fail with that reason.
 */
#pragma once
// Runs the commands of one converted WebAssembly core test script on one engine (the
// interpreter or the JIT), with a "spectest" host module and registered modules reachable
// as imports.

#include "interp_helpers.hpp"

#include <korvo/vm/jit/jit_backend.hpp>

#include <rapidjson/document.h>

#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace zul_test::spec {

// Empty because the host functions registered here keep no state of their own.
struct spec_host {};
// Hands the execution interface to host functions, which pop their arguments and push their result
// on the operand stack themselves.
struct spec_converter {
   spec_host* host;
   korvo::vm::execution_interface ei;
   spec_converter(spec_host* h, korvo::vm::execution_interface e) : host(h), ei(e) {}
};
using spec_rhf = korvo::vm::registered_host_functions<spec_host, korvo::vm::execution_interface, spec_converter>;

/// What the runner needs of an engine: its backend and the module view with the exports.
struct interpreter_engine {
   using backend_t = korvo::vm::interpreter_backend<spec_rhf>;
   // Both views offer the exports, the function types and the lookup by export name, which is what
   // the runner uses of them.
   static const korvo::vm::module& view(backend_t& b) { return b.get_module(); }
};
struct jit_engine {
   using backend_t = korvo::vm::jit_backend<spec_rhf>;
   static const korvo::vm::module::jit_mod_t& view(backend_t& b) { return b.get_jit_module(); }
};

// The two overloads let the same export loops work whether names are held in an arena_vector or a
// std::vector.
inline std::string name_of(const korvo::vm::arena_vector<uint8_t>& v) { return std::string(korvo::vm::as_string_view(v)); }
inline std::string name_of(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

inline void register_spectest() {
   // The static initialiser runs once per process however many runners are built, so the functions
   // are not registered again.
   static const bool done = [] {
      auto& m = spec_rhf::mappings::get();
      // Nothing else removes the arguments, so each function must pop as many values as its
      // signature has parameters: print_i32_f32 pops two.
      auto drop_args = [](std::size_t n) {
         return [n](spec_host*, spec_converter& tc) {
            for (std::size_t i = 0; i < n; ++i)
               tc.ei.pop();
         };
      };
      m.register_mapping("spectest", "print", drop_args(0), {{}, {}});
      m.register_mapping("spectest", "print_i32", drop_args(1), {{0x7f}, {}});
      m.register_mapping("spectest", "print_i64", drop_args(1), {{0x7e}, {}});
      m.register_mapping("spectest", "print_f32", drop_args(1), {{0x7d}, {}});
      m.register_mapping("spectest", "print_f64", drop_args(1), {{0x7c}, {}});
      m.register_mapping("spectest", "print_i32_f32", drop_args(2), {{0x7f, 0x7d}, {}});
      m.register_mapping("spectest", "print_f64_f64", drop_args(2), {{0x7c, 0x7c}, {}});
      return true;
   }();
   (void)done;
}

template <typename Engine>
struct spec_instance {
   using backend_t = typename Engine::backend_t;
   spec_host host;
   // Stays null until instantiate has the module's bytes; the context and the memory exist from
   // the start.
   std::unique_ptr<backend_t> backend;
   std::unique_ptr<typename backend_t::context_t> ctx = std::make_unique<typename backend_t::context_t>();
   std::unique_ptr<korvo::vm::wasm_allocator> memory = std::make_unique<korvo::vm::wasm_allocator>();
};

// A skipped command was not judged at all: a text module, or a command type the runner does not
// know.
enum class outcome { passed, failed, skipped };

struct result {
   std::string file;
   int line;
   std::string type;
   outcome how;
   std::string detail;
};

// A path that cannot be opened yields an empty vector, not an exception.
inline std::vector<uint8_t> read_file(const std::string& path) {
   std::ifstream in(path, std::ios::binary);
   return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Scripts give values as the decimal form of their bits, so an f32 of 1.0 is "1065353216" and an
// i32 of -1 is "4294967295". Floats are never parsed as decimal fractions, which keeps NaN
// payloads and signed zeros exact.
inline korvo::vm::operand_stack_elem value_of(const rapidjson::Value& v) {
   std::string type = v["type"].GetString();
   uint64_t bits = std::stoull(std::string(v["value"].GetString()));
   if (type == "i32")
      return korvo::vm::operand_stack_elem::make_i32(static_cast<uint32_t>(bits));
   if (type == "i64")
      return korvo::vm::operand_stack_elem::make_i64(bits);
   if (type == "f32")
      return korvo::vm::operand_stack_elem::make_f32(static_cast<uint32_t>(bits));
   return korvo::vm::operand_stack_elem::make_f64(bits);
}

inline bool matches(const rapidjson::Value& expected, const korvo::vm::operand_stack_elem& got) {
   std::string type = expected["type"].GetString();
   std::string value = expected["value"].GetString();
   // The numbers are the kind tags of operand_stack_elem. Comparing them first keeps an i32 1 from
   // matching an i64 1, and at() throws on a type that is not listed.
   static const std::map<std::string, uint16_t> kinds = {{"i32", 0}, {"i64", 1}, {"f32", 2}, {"f64", 3}};
   if (kinds.at(type) != got.kind)
      return false;
   if (type == "f32") {
      uint32_t b = got.as_u32();
      // A canonical NaN has the quiet bit as its sole payload bit, with either sign: 0xFFC00000
      // matches, 0x7FC00001 does not.
      if (value == "nan:canonical")
         return (b & 0x7FFFFFFFu) == 0x7FC00000u;
      // An arithmetic NaN needs the exponent and the quiet bit set and may carry more payload:
      // 0x7FC00001 matches, 0x7F800001 does not.
      if (value == "nan:arithmetic")
         return (b & 0x7FC00000u) == 0x7FC00000u;
      // Comparing bits, not floats, tells -0 from +0 and lets a given NaN equal itself.
      return b == static_cast<uint32_t>(std::stoull(value));
   }
   if (type == "f64") {
      uint64_t b = got.value;
      if (value == "nan:canonical")
         return (b & 0x7FFFFFFFFFFFFFFFull) == 0x7FF8000000000000ull;
      if (value == "nan:arithmetic")
         return (b & 0x7FF8000000000000ull) == 0x7FF8000000000000ull;
      return b == std::stoull(value);
   }
   if (type == "i32")
      return got.as_u32() == static_cast<uint32_t>(std::stoull(value));
   return got.value == std::stoull(value);
}

template <typename Engine = interpreter_engine>
class script_runner {
   using spec_instance = zul_test::spec::spec_instance<Engine>;
   using backend_t = typename Engine::backend_t;

 public:
   script_runner(std::string dir, std::string name) : dir(std::move(dir)), name(std::move(name)) { register_spectest(); }

   // Each command is judged on its own: an exception that escapes one is recorded as its failure
   // and the script continues.
   std::vector<result> run() {
      std::vector<uint8_t> json = read_file(dir + "/" + name + ".json");
      rapidjson::Document doc;
      doc.Parse(reinterpret_cast<const char*>(json.data()), json.size());
      std::vector<result> results;
      for (const auto& cmd : doc["commands"].GetArray()) {
         result r{name, cmd["line"].GetInt(), cmd["type"].GetString(), outcome::passed, ""};
         try {
            run_command(cmd, r);
         } catch (const std::exception& e) {
            r.how = outcome::failed;
            r.detail = std::string("unexpected error: ") + e.what();
         }
         results.push_back(r);
      }
      return results;
   }

 private:
   // Builds and initialises a module, or lets the engine's exception through. The memory and the
   // call depth limit are set before initialize so that they are in place when it runs.
   spec_instance* instantiate(const std::vector<uint8_t>& code) {
      auto inst = std::make_unique<spec_instance>();
      inst->backend = std::make_unique<backend_t>(code.data(), code.size());
      inst->ctx->set_wasm_allocator(inst->memory.get());
      inst->ctx->set_max_call_depth(4096);
      inst->backend->initialize(*inst->ctx, &inst->host);
      // Stored after initialize succeeded, so a refused module is destroyed on the way out. The
      // vector holds pointers, so the address returned stays valid as it grows.
      instances.push_back(std::move(inst));
      return instances.back().get();
   }

   // An action without a module name goes to the latest module command's instance. Null means an
   // unknown name or a refused module, and the caller must check for it.
   spec_instance* module_for(const rapidjson::Value& action) {
      if (action.HasMember("module")) {
         auto it = named.find(action["module"].GetString());
         return it == named.end() ? nullptr : it->second;
      }
      return current;
   }

   /// Runs an action; returns the results, or throws what the engine threw.
   std::vector<korvo::vm::operand_stack_elem> act(spec_instance* inst, const rapidjson::Value& action) {
      const auto& m = Engine::view(*inst->backend);
      // The length is passed because an export name may contain a zero byte, at which a plain C
      // string would end.
      std::string field(action["field"].GetString(), action["field"].GetStringLength());
      std::string kind = action["type"].GetString();
      if (kind == "get") {
         for (const auto& e : m.exports)
            if (e.kind == korvo::vm::external_kind::Global && name_of(e.field_str) == field)
               return {inst->ctx->get_global(e.index)};
         // This is not an engine exception, so it is not taken for a trap but reaches run() and
         // fails the command.
         throw std::runtime_error("no global export " + field);
      }
      std::vector<korvo::vm::operand_stack_elem> args;
      for (const auto& a : action["args"].GetArray())
         args.push_back(value_of(a));
      auto r = inst->ctx->execute_values(&inst->host, m.get_exported_function(field), args);
      // A function yields at most one value, so the returned vector has zero or one element.
      if (r)
         return {*r};
      return {};
   }

   // Makes the functions of inst importable under the module name as. Other kinds of export are
   // passed over. The registered functions hold a plain pointer to inst, which must therefore
   // outlive their use.
   void register_exports(spec_instance* inst, const std::string& as) {
      const auto& m = Engine::view(*inst->backend);
      for (const auto& e : m.exports) {
         if (e.kind != korvo::vm::external_kind::Function)
            continue;
         const auto& ft = m.get_function_type(e.index);
         korvo::vm::host_function sig;
         sig.parameter_types.assign(ft.param_types.begin(), ft.param_types.end());
         if (ft.return_count)
            sig.result_types.push_back(ft.return_type);
         // The index and the parameter count are copied because the function object is called long
         // after this loop has ended.
         uint32_t index = e.index;
         std::size_t params = ft.param_types.size();
         spec_rhf::mappings::get().register_mapping(
             as, name_of(e.field_str),
             [inst, index, params](spec_host*, spec_converter& tc) {
                std::vector<korvo::vm::operand_stack_elem> args(params);
                // The last argument is on top of the stack, so the array is filled from the back:
                // with two parameters, args[1] and then args[0]. Testing before decrementing ends
                // the unsigned loop correctly, also for zero parameters.
                for (std::size_t i = params; i-- > 0;)
                   args[i] = tc.ei.pop();
                // Runs in the exporting instance's own context, so the function works on its own
                // memory and globals, not the importer's.
                auto r = inst->ctx->execute_values(&inst->host, index, args);
                if (r)
                   tc.ei.push(*r);
             },
             sig);
      }
   }

   void run_command(const rapidjson::Value& cmd, result& r) {
      std::string type = cmd["type"].GetString();
      auto file = [&] { return dir + "/" + cmd["filename"].GetString(); };
      if (type == "module") {
         // Cleared first, so that after a refusal later commands cannot run on the previous module
         // by mistake.
         current = nullptr;
         current_refusal.clear();
         try {
            current = instantiate(read_file(file()));
         } catch (const korvo::vm::exception& e) {
            r.how = outcome::failed;
            r.detail = e.detail();
            current_refusal = r.detail;
         }
         if (cmd.HasMember("name")) {
            // Stored even when null, so that a reused name does not keep pointing at an older
            // instance.
            named[cmd["name"].GetString()] = current;
            if (!current)
               refusals[cmd["name"].GetString()] = current_refusal;
         }
         return;
      }
      if (type == "register") {
         // An unknown name makes operator[] insert a null entry, which is then handled like a
         // refused module.
         spec_instance* inst = cmd.HasMember("name") ? named[cmd["name"].GetString()] : current;
         if (!inst) {
            refused_module(cmd, r);
            return;
         }
         register_exports(inst, cmd["as"].GetString());
         return;
      }
      if (type == "action" || type == "assert_return" || type == "assert_trap" || type == "assert_exhaustion") {
         const auto& action = cmd["action"];
         spec_instance* inst = module_for(action);
         if (!inst) {
            refused_module(action, r);
            return;
         }
         // Engine exceptions are caught and their detail kept in trap; an empty trap is read below
         // as a call that completed.
         std::vector<korvo::vm::operand_stack_elem> got;
         std::string trap;
         try {
            got = act(inst, action);
         } catch (const korvo::vm::exception& e) {
            trap = e.detail();
         }
         if (type == "action") {
            if (!trap.empty()) {
               r.how = outcome::failed;
               r.detail = "trap: " + trap;
            }
         } else if (type == "assert_return") {
            const auto& expected = cmd["expected"].GetArray();
            if (!trap.empty()) {
               r.how = outcome::failed;
               r.detail = "trap: " + trap;
            } else if (expected.Size() != got.size()) {
               r.how = outcome::failed;
               r.detail = "result count";
            } else {
               for (std::size_t i = 0; i < got.size(); ++i) {
                  if (!matches(expected[i], got[i])) {
                     r.how = outcome::failed;
                     // Both values are printed as decimal bit patterns, floats included.
                     r.detail = "got " + std::to_string(got[i].value) + " expected " + expected[i]["value"].GetString();
                  }
               }
            }
         } else if (trap.empty()) {
            // Reached by assert_trap and assert_exhaustion, for which any engine exception counts;
            // its text is not compared with the script's.
            r.how = outcome::failed;
            r.detail = "no trap";
         }
         return;
      }
      if (type == "assert_invalid" || type == "assert_malformed" || type == "assert_unlinkable" ||
          type == "assert_uninstantiable") {
         // The engines take binary modules, so a module given as text cannot be tried.
         if (std::string(cmd["module_type"].GetString()) != "binary") {
            r.how = outcome::skipped;
            r.detail = "text module";
            return;
         }
         bool refused = false;
         try {
            // The returned instance is ignored and current stays as it was, so the commands that
            // follow still address the last module command's instance.
            instantiate(read_file(file()));
         } catch (const korvo::vm::exception&) {
            refused = true;
         }
         if (!refused) {
            r.how = outcome::failed;
            r.detail = "accepted";
         }
         return;
      }
      r.how = outcome::skipped;
      r.detail = "unknown command";
   }

   /// A command on a module the engine refused fails: the refusal must be listed, never hidden.
   void refused_module(const rapidjson::Value& names, result& r) {
      r.how = outcome::failed;
      std::string reason = current_refusal;
      // An action names its module under "module", a register command under "name". With neither,
      // the command concerns the current module and its refusal is reported.
      if (names.HasMember("module") || names.HasMember("name")) {
         auto it = refusals.find(names.HasMember("module") ? names["module"].GetString() : names["name"].GetString());
         reason = it == refusals.end() ? "no such module" : it->second;
      }
      r.detail = "module refused: " + reason;
   }

   std::string dir;
   std::string name;
   std::string current_refusal;
   std::map<std::string, std::string> refusals;
   // Owns every instance for the runner's whole life; named, current and the registered functions
   // merely point into it.
   std::vector<std::unique_ptr<spec_instance>> instances;
   std::map<std::string, spec_instance*> named;
   spec_instance* current = nullptr;
};

} // namespace zul_test::spec
