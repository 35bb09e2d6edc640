#pragma once
// The compile monitor's record of the codes it reported as not compiled: a compile that
// ended without an answer (a crash, or a limit of its process: CPU time, address space) or
// with a refusal that names its reason is logged once per code hash. Kept in the monitor,
// which compiles nothing, so that no compile process, running code generation on contract
// input, can read, fill or silence it. Lives in the monitor process only.

#include <korvo/chain/webassembly/zul-vm-oc/ipc_protocol.hpp>

#include <jx/crypto/sha256.hpp>

#include <set>
#include <string>

namespace korvo::chain::zulvmoc {

class compile_refusal_log {
 public:
   /// Logs at warning level that `request`'s code was not compiled and `why`, unless that
   /// code was logged before. A request from a node that logs no warnings logs nothing and
   /// leaves the code to a later request.
   void not_compiled(const compile_wasm_message& request, const std::string& why);

   /// Whether `request` comes from a node that runs contracts on the optimizing tier alone
   /// (forced as its engine, with no interpreter or JIT to fall back on), where code that is
   /// not compiled fails its action. Such a node asks through the synchronous code cache,
   /// which sends a zero queued time; the asynchronous one, through which a node tiers code
   /// up from its other engine, stamps every request with the time it was made.
   static bool from_the_only_engine(const compile_wasm_message& request);

   /// What to say of a compile process that ended without an answer after `elapsed_ms`
   /// milliseconds under the limits of `request`.
   static std::string ended_without_answer(const compile_wasm_message& request, int64_t elapsed_ms);

 private:
   std::set<jx::sha256> logged_;
};

}  // namespace korvo::chain::zulvmoc
