#include <korvo/chain/webassembly/zul-vm-oc/compile_trampoline.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/ipc_helpers.hpp>

#include <jx/crypto/sha256.hpp>
#include <jx/log/logger.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace korvo::chain::zulvmoc {

namespace {

compile_function& the_compile_function() {
   static compile_function f;
   return f;
}

/// The code hashes whose refusal was logged, in memory that the trampoline shares with all
/// its compile processes: each compile is a process of its own and forgets what it logged.
struct refused_codes {
   static constexpr size_t slot_count = 4096;
   struct slot {
      uint32_t state; ///< 0 free, 1 being written, 2 holds `hash`
      uint8_t  hash[32];
   };
   slot slots[slot_count];
};

refused_codes* shared_refusals = nullptr; ///< mapped by the trampoline before its first fork

/// True for the first refusal of `hash` among the trampoline's compiles, false afterwards.
bool first_refusal(const jx::sha256& hash) {
   if (shared_refusals == nullptr) return true;
   uint64_t start = 0;
   std::memcpy(&start, hash.data(), sizeof start);
   for (size_t n = 0; n < refused_codes::slot_count; ++n) {
      refused_codes::slot&      s = shared_refusals->slots[(start + n) % refused_codes::slot_count];
      std::atomic_ref<uint32_t> state(s.state);
      uint32_t                  seen = 0;
      if (state.compare_exchange_strong(seen, 1, std::memory_order_acquire)) {
         std::memcpy(s.hash, hash.data(), sizeof s.hash);
         state.store(2, std::memory_order_release);
         return true;
      }
      // Another compile is writing its hash there, two stores away; one killed in between
      // (by its CPU limit) leaves the slot half-written, and it is passed over.
      for (int i = 0; seen == 1 && i < 10000; ++i) {
         sched_yield();
         seen = state.load(std::memory_order_acquire);
      }
      if (seen == 2 && std::memcmp(s.hash, hash.data(), sizeof s.hash) == 0) return false;
   }
   return true; // a full table logs again rather than stay silent
}

/// What the refusal log needs of the compile running in this process.
struct running_compile {
   const std::vector<uint8_t>& wasm;
   korvo::chain::name          receiver;
   jx::log_level               log_level;
};
const running_compile* current_compile = nullptr;

void set_limit(int resource, uint64_t value) {
   struct rlimit l = {.rlim_cur = value, .rlim_max = value};
   setrlimit(resource, &l);
}

[[noreturn]] void run_compile_process(const compile_wasm_message& msg, std::vector<wrapped_fd>& fds) {
   prctl(PR_SET_NAME, "oc-compile");

   constexpr uint64_t none = std::numeric_limits<uint64_t>::max();
   uint64_t           max_stack_frame = none;
   uint64_t           max_code_size = none;
   if (msg.limits) {
      if (msg.limits->cpu_seconds_limit) set_limit(RLIMIT_CPU, *msg.limits->cpu_seconds_limit);
      if (msg.limits->address_space_limit) set_limit(RLIMIT_AS, *msg.limits->address_space_limit);
      if (msg.limits->function_stack_limit) max_stack_frame = *msg.limits->function_stack_limit;
      if (msg.limits->code_size_limit) max_code_size = *msg.limits->code_size_limit;
   }
   set_limit(RLIMIT_CORE, 0);

   run_compile(std::move(fds[0]), std::move(fds[1]), max_stack_frame, max_code_size, msg.log_level, msg.receiver,
               msg.queued_time);
   _exit(0);
}

}  // namespace

void set_compile_function(compile_function f) { the_compile_function() = std::move(f); }

bool has_compile_function() { return bool(the_compile_function()); }

void log_compile_refusal(const std::string& reason) {
   const running_compile* c = current_compile;
   if (c == nullptr || c->log_level > jx::log_level::warn) return;
   if (!jx::logger::default_logger().is_enabled(jx::log_level::warn)) return;
   // The code's id is the hash of its bytes.
   const jx::sha256 hash = jx::sha256::hash(reinterpret_cast<const char*>(c->wasm.data()), c->wasm.size());
   if (!first_refusal(hash)) return;
   JX_WLOG("receiver ${a}, code ${h}: not compiled, it stays on the JIT: ${r}",
           ("a", c->receiver.to_string())("h", hash.str())("r", reason));
}

void run_compile_trampoline(int fd) {
   prctl(PR_SET_NAME, "oc-trampoline");

   void* refusals = mmap(nullptr, sizeof(refused_codes), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
   // Without the table every refusal is logged.
   if (refusals != MAP_FAILED) shared_refusals = static_cast<refused_codes*>(refusals);

   struct sigaction act = {};
   act.sa_handler = SIG_DFL;
   act.sa_flags = SA_NOCLDWAIT;
   sigemptyset(&act.sa_mask);
   sigaction(SIGCHLD, &act, nullptr);

   for (;;) {
      received_message got = read_message_with_fds(fd);
      if (!got.ok) _exit(0);
      const auto* msg = std::get_if<compile_wasm_message>(&got.message);
      if (msg == nullptr || got.fds.size() != 2) {
         fputs("ZUL VM OC compile trampoline got unexpected message; ignoring\n", stderr);
         continue;
      }
      const pid_t trampoline = getpid();
      const pid_t pid = fork();
      if (pid == 0) {
         die_with_parent(trampoline);
         // Only the compile's own descriptors stay: with the trampoline's socket held by a
         // compile, a dead trampoline would look alive to the monitor.
         ::close(fd);
         run_compile_process(*msg, got.fds);
      }
      if (pid < 0) fputs("ZUL VM OC compile trampoline failed to spawn compile task\n", stderr);
   }
}

void run_compile(wrapped_fd&& result_socket, wrapped_fd&& wasm_memfd, uint64_t max_stack_frame, size_t max_code_size,
                 jx::log_level log_level, korvo::chain::name receiver, jx::time_point queued_time) noexcept {
   const jx::time_point       start = jx::time_point::now();
   const std::vector<uint8_t> wasm = vector_for_memfd(wasm_memfd);

   const running_compile running{wasm, receiver, log_level};
   current_compile = &running;
   struct forget {
      ~forget() { current_compile = nullptr; }
   } forget_at_return;

   const compile_function& compile = the_compile_function();
   if (!compile) {
      log_compile_refusal("this program has no code generation");
      return;
   }
   std::optional<compiled_module> out = compile(wasm, max_stack_frame, max_code_size);
   if (!out) return;

   if (log_level == jx::log_level::all && jx::logger::default_logger().is_enabled(jx::log_level::info)) {
      struct rusage ru = {};
      getrusage(RUSAGE_SELF, &ru);
      JX_ILOG("receiver ${a}, wasm size: ${ws} KB, oc code size: ${c} KB, max compile memory usage: ${rs} MB, time: ${t} "
              "ms, time since queued: ${qt} ms",
              ("a", receiver.to_string())("ws", uint64_t(wasm.size() >> 10))("c", uint64_t(out->code.size() >> 10))(
                  "rs", int64_t(ru.ru_maxrss / 1024))(
                  "t", int64_t((jx::time_point::now() - start).count() / 1000))(
                  "qt", int64_t((jx::time_point::now() - queued_time).count() / 1000)));
   }

   code_compilation_result_message answer;
   answer.start = out->start;
   answer.apply_offset = out->apply_offset;
   answer.starting_memory_pages = out->starting_memory_pages;
   answer.initdata_prologue_size = out->initdata_prologue_size;
   answer.queued_time = queued_time;

   wrapped_fd fds[2] = {memfd_for_bytearray(std::span<const uint8_t>(out->code)),
                        memfd_for_bytearray(std::span<const uint8_t>(out->initdata))};
   write_message_with_fds(result_socket, answer, fds);
}

}  // namespace korvo::chain::zulvmoc
