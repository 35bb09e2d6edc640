// Round trip of one compile request through the compile monitor (session, trampoline,
// a forked compile process running a trivial compile function, placement in the code
// cache file, answer), beside the baseline of one request and answer over the same kind of
// socket with no processes in between.

#include <korvo/chain/webassembly/zul-vm-oc/code_cache.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/compile_trampoline.hpp>

#include <jx/filesystem.hpp>

#include <benchmark/benchmark.h>

#include <thread>

using namespace korvo::chain::zulvmoc;

namespace {

// Installed before main, so before the entry hook starts the monitor.
const bool trivial_compile_installed = [] {
   set_compile_function([](const std::vector<uint8_t>& wasm, uint64_t, uint64_t) -> std::optional<compiled_module> {
      compiled_module m;
      m.code = wasm;
      m.code.push_back(0xC3);
      m.initdata.assign(8, 0);
      m.initdata_prologue_size = 8;
      return m;
   });
   return true;
}();

struct one_contract : wasm_code_source {
   std::string code = std::string(4096, 'w');
   jx::sha256  id = jx::sha256::hash(code);
   std::optional<std::string_view> find_code(const jx::sha256& h, uint8_t, uint8_t) const override {
      if (h != id) return std::nullopt;
      return std::string_view(code);
   }
};

void BM_compile_request_through_monitor(benchmark::State& state) {
   jx::temp_directory dir;
   one_contract       contract;
   config             c;
   c.cache_size = 16 << 20;
   code_cache_sync cache(dir.path(), c, contract);
   for (auto _ : state) {
      const code_descriptor* cd = cache.get_descriptor_for_code_sync({false, false, true}, {}, contract.id, 0);
      benchmark::DoNotOptimize(cd);
      if (cd == nullptr) state.SkipWithError("no compiled code");
      // Evicting it makes the next lookup a miss again.
      cache.free_code(contract.id, 0);
   }
}
BENCHMARK(BM_compile_request_through_monitor)->Unit(benchmark::kMicrosecond);

// Baseline: the same request with its code in a memory file, answered by a thread at the
// other end of a socket pair.
void BM_baseline_socket_request_and_answer(benchmark::State& state) {
   auto [node, peer] = make_seqpacket_pair();
   std::thread echo([fd = peer.release()] {
      wrapped_fd own(fd);
      for (;;) {
         auto got = read_message_with_fds(own);
         if (!got.ok) return;
         wasm_compilation_result_message answer;
         answer.result = code_descriptor{};
         if (!write_message_with_fds(own, answer)) return;
      }
   });
   const std::string code(4096, 'w');
   compile_wasm_message request;
   for (auto _ : state) {
      wrapped_fd fds[1] = {memfd_for_bytearray(std::span<const char>(code.data(), code.size()))};
      write_message_with_fds(node, request, fds);
      auto got = read_message_with_fds(node);
      benchmark::DoNotOptimize(got);
   }
   node.reset();
   echo.join();
}
BENCHMARK(BM_baseline_socket_request_and_answer)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
