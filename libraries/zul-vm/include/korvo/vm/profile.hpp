#pragma once
// Sampling profiler of contract code on the profiling JIT. A process-wide thread sends
// SIGPROF to the threads running profiled contracts; the handler walks the interrupted
// WebAssembly call stack through the frame pointers and counts distinct stacks in a fixed
// table, whose records stream into a CPU profile file (the legacy CPU profile format, 32-bit words).
// The handler allocates nothing, takes no lock and touches only its thread's profile.

#include <korvo/vm/frame_marker.hpp>
#include <korvo/vm/profile_instr_map.hpp>
#include <korvo/vm/signals.hpp>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <ucontext.h>

namespace korvo::vm {

/// Sampling interval in microseconds; read at every tick and written into new profiles.
extern std::atomic<uint32_t> profile_interval_us;

class profile_data;
/// The profile receiving this thread's samples, or null.
extern KORVO_VM_TLS std::atomic<profile_data*> per_thread_profile_data;

/// Walks the context's frames: (context, out, capacity, ucontext) -> addresses written.
using backtrace_fn_t = int (*)(const void* context, void** out, int max, void* ucontext);

namespace detail {
/// The frame walk shared by every context type: from `top`, follow (saved rbp, return
/// address) pairs until `bottom` or the capacity; with no top, start at the interrupted
/// instruction, adding the caller a frame set-up in progress hides. The code writer's frame
/// markers say where such a set-up is; the code itself is never read, since it may be
/// execute-only. Only stack words between the innermost frame and `bottom` are read: a sample
/// whose frame chain leaves that range is dropped (0 addresses).
int walk_frames(void* top, void* bottom, const uint8_t* code, std::size_t code_size, const frame_marker* markers,
                std::size_t marker_count, void** out, int max, void* ucontext);
} // namespace detail

class profile_data {
 public:
   static constexpr std::size_t buffer_size = 65536;
   static constexpr std::size_t bucket_count = 1024;
   static constexpr std::size_t entry_count = 1024;
   static constexpr uint32_t max_frames = 251;

   /// Opens (creates or truncates) the profile file and writes the header into the buffer.
   profile_data(const std::string& path, const profile_instr_map* addr_map);
   /// Writes every stack still held, the trailer and the buffer; closes the file.
   ~profile_data();
   profile_data(const profile_data&) = delete;
   profile_data& operator=(const profile_data&) = delete;

   /// Stores the stack walker for the context type and the context it walks.
   template <typename Context>
   void init_backtrace(const Context& context) {
      backtrace_fn = [](const void* c, void** out, int max, void* uc) {
         auto* ctx = static_cast<const Context*>(c);
         const auto* jm = ctx->get_jit_module();
         if (!jm)
            return detail::walk_frames(ctx->top_frame, ctx->bottom_frame, nullptr, 0, nullptr, 0, out, max, uc);
         return detail::walk_frames(ctx->top_frame, ctx->bottom_frame, jm->code_base, jm->code_size,
                                    jm->frame_markers.data(), jm->frame_markers.size(), out, max, uc);
      };
      backtrace_context = &context;
   }

   /// One sample: walk, translate, count. Async-signal-safe.
   void sample(void* ucontext);

   /// Records a stack directly (module offsets, innermost first); what `sample` does after
   /// the walk and translation.
   void record(const uint32_t* frames, uint32_t len);

   int descriptor() const { return fd; }

 private:
   struct entry {
      entry* next;
      entry* prev;
      entry* hash_next;
      uint32_t bucket;
      uint32_t count;
      uint32_t len;
      uint32_t frames[max_frames];
   };

   void append(const void* data, std::size_t n);
   void flush();
   void append_record(const entry& e);
   void unlink(entry& e);
   void push_front(entry& e);
   void evict(entry& e);
   static uint64_t hash(const entry& e);

   int fd = -1;
   uint8_t* buffer = nullptr;
   std::size_t buffer_pos = 0;
   entry lru_head{};
   entry** buckets = nullptr;
   const profile_instr_map* addr_map = nullptr;
   backtrace_fn_t backtrace_fn = nullptr;
   const void* backtrace_context = nullptr;
   std::unique_ptr<uint8_t[]> buffer_storage;
   std::unique_ptr<entry[]> entry_storage;
   std::unique_ptr<entry*[]> bucket_storage;
};

/// The sampling thread and the threads it signals.
class profile_manager {
 public:
   static profile_manager& instance();
   void add_thread(pthread_t t);
   void remove_thread(pthread_t t);
   ~profile_manager();

 private:
   friend class scoped_profile;
   profile_manager();
   void run();
   std::mutex mutex;
   std::vector<pthread_t> threads;
   bool done = false;
   std::condition_variable cv;
   std::thread timer_thread;
};

void register_profile_signal_handler();
void profile_handler(int sig, siginfo_t* info, void* ucontext);

/// Registers the calling thread for sampling into `data` for one call; null does nothing.
class scoped_profile {
 public:
   explicit scoped_profile(profile_data* data);
   ~scoped_profile();
   scoped_profile(const scoped_profile&) = delete;
   scoped_profile& operator=(const scoped_profile&) = delete;

 private:
   profile_data* data;
};

} // namespace korvo::vm
