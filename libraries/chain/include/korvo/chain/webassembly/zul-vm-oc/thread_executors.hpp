#pragma once
// The executor and linear memory each thread runs compiled code on, kept per owner (a runtime
// or a tier) and per thread. Owners never share them: an executor maps its owner's code cache
// file, so compiled code of one node run on another node's executor would jump into that
// node's code. A process may hold several owners at once (nodes of one test program).

#include <korvo/chain/webassembly/zul-vm-oc/executor.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/memory.hpp>

#include <cstdint>
#include <memory>

namespace korvo::chain::zulvmoc {

class code_cache_base;

class thread_executors {
 public:
   struct pair {
      executor* exec = nullptr;
      memory*   mem = nullptr;
   };

   thread_executors();
   /// Releases the calling thread's pair; other threads release theirs when they end or
   /// when they next prepare a pair for any owner.
   ~thread_executors();
   thread_executors(const thread_executors&) = delete;
   thread_executors& operator=(const thread_executors&) = delete;

   /// Gives the calling thread a new executor over `cache` and a new memory of `pages` pages,
   /// destroying the pair it had from this owner.
   void prepare(const code_cache_base& cache, uint64_t pages);
   /// The calling thread's pair of this owner; both null when it has none.
   pair of_this_thread() const;

 private:
   uint64_t              id;
   std::shared_ptr<bool> alive; ///< threads drop their pairs of owners that are gone
};

} // namespace korvo::chain::zulvmoc
