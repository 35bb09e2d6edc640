#include <korvo/chain/webassembly/zul-vm-oc/code_cache.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/thread_executors.hpp>

#include <atomic>
#include <map>

namespace korvo::chain::zulvmoc {

namespace {

struct thread_pair {
   std::unique_ptr<executor> exec;
   std::unique_ptr<memory>   mem;
   std::weak_ptr<bool>       owner;
   thread_pair() = default;
   thread_pair(thread_pair&&) = default;
   thread_pair& operator=(thread_pair&&) = default;
   /// The memory goes first: it may hold the thread's GS base.
   ~thread_pair() {
      mem.reset();
      exec.reset();
   }
};

/// The calling thread's pairs by owner id (ids are never reused, addresses could be).
std::map<uint64_t, thread_pair>& this_thread_pairs() {
   thread_local std::map<uint64_t, thread_pair> pairs;
   return pairs;
}

std::atomic<uint64_t> next_owner_id{1};

} // namespace

thread_executors::thread_executors() : id(next_owner_id.fetch_add(1)), alive(std::make_shared<bool>(true)) {}

thread_executors::~thread_executors() { this_thread_pairs().erase(id); }

void thread_executors::prepare(const code_cache_base& cache, uint64_t pages) {
   auto& pairs = this_thread_pairs();
   for (auto it = pairs.begin(); it != pairs.end();) {
      if (it->first == id || it->second.owner.expired())
         it = pairs.erase(it);
      else
         ++it;
   }
   thread_pair p;
   p.owner = alive;
   p.exec = std::make_unique<executor>(cache);
   p.mem = std::make_unique<memory>(pages);
   pairs.emplace(id, std::move(p));
}

thread_executors::pair thread_executors::of_this_thread() const {
   auto& pairs = this_thread_pairs();
   auto it = pairs.find(id);
   if (it == pairs.end()) return {};
   return {it->second.exec.get(), it->second.mem.get()};
}

} // namespace korvo::chain::zulvmoc
