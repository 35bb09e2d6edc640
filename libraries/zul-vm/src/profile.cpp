/*
 * Samples the call stacks of running wasm code and writes counted stacks to a file. One timer
 * thread sends SIGPROF to the threads registered by scoped_profile; the handler finds its thread's
 * profile_data through a thread-local pointer, collects return addresses and turns them into wasm
 * offsets. Equal stacks share one entry in a fixed hash table, and the least recently used entry
 * is written out when its slot is needed. The destructor of profile_data writes the remaining
 * entries, so the scoped_profile using it has to end first.
 */
#include <korvo/vm/profile.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace korvo::vm {

// In microseconds: 10000 gives about 100 samples a second. The timer reads it again in each round,
// while a profile file keeps the value from its construction.
std::atomic<uint32_t> profile_interval_us{10000};
KORVO_VM_TLS std::atomic<profile_data*> per_thread_profile_data{nullptr};

namespace detail {

// Fills out with code addresses, innermost first, and returns how many are valid; 0 means the
// sample is dropped. The walk starts at top if given, else at this function's own frame if there
// is no signal context, else at the interrupted registers.
int walk_frames(void* top, void* bottom, const uint8_t* code, std::size_t code_size, const frame_marker* markers,
                std::size_t marker_count, void** out, int max, void* ucontext) {
   if (!bottom || max <= 0)
      return 0;
   const auto high = reinterpret_cast<uintptr_t>(bottom);
   int n = 0;
   // Reads only stack words from `low` (the innermost frame) up to the outermost frame at
   // `bottom`: callers' frames lie above their callees'. A chain that leaves that range, is
   // misaligned or does not move up cannot be trusted (a host routine may use rbp for anything),
   // and a fault inside the signal handler cannot be recovered from, so the sample is dropped.
   auto walk = [&](uintptr_t frame, uintptr_t low) {
      while (n < max && frame != high) {
         if (frame < low || frame > high || (frame & 7) != 0)
            return false;
         // With frame pointers, word 0 of a frame is the caller's saved rbp and word 1 is the
         // return address.
         auto* f = reinterpret_cast<void* const*>(frame);
         out[n++] = f[1];
         auto next = reinterpret_cast<uintptr_t>(f[0]);
         if (next <= frame)
            return false;
         frame = next;
      }
      return true;
   };
   if (top) {
      auto frame = reinterpret_cast<uintptr_t>(top);
      return walk(frame, frame) ? n : 0;
   }
   if (!ucontext) {
      auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
      return walk(frame, frame) ? n : 0;
   }
   const auto* uc = static_cast<const ucontext_t*>(ucontext);
   auto rip = reinterpret_cast<const uint8_t*>(uc->uc_mcontext.gregs[REG_RIP]);
   auto rbp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RBP]);
   auto rsp_address = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
   // The outermost frame (two words at `bottom`) is the entry's own, so words up to there are
   // readable; a stack pointer at or above it is not the interrupted run's.
   if (rsp_address >= high)
      return 0;
   auto rsp = reinterpret_cast<void* const*>(rsp_address);
   // The interrupted instruction comes first, because no frame on the stack holds its address.
   out[n++] = const_cast<uint8_t*>(rip);
   // While a function is entering or leaving, rbp still belongs to its caller, so the rbp chain
   // would skip the caller's address. The marker tells where on the stack that return address lies
   // at this instruction.
   if (code && rip >= code && static_cast<std::size_t>(rip - code) < code_size && max >= 2) {
      const frame_marker* m = find_frame_marker(markers, marker_count, static_cast<std::size_t>(rip - code));
      if (m && m->step == frame_step::save_frame_pointer) {
         // Before rbp is pushed, the return address is the top word. One that equals the current
         // instruction is no real caller and is left out.
         if (rsp[0] != rip)
            out[n++] = rsp[0];
      } else if (m && m->step == frame_step::link_frame) {
         // After the one-byte push, the saved rbp is on top and the return address is one word
         // higher. For the same test, rip - 1 is the address of that push.
         if (rsp[1] != rip - 1)
            out[n++] = rsp[1];
      } else if (m && m->step == frame_step::leave) {
         out[n++] = rsp[0];
      }
   }
   // A broken chain also discards the addresses already stored in out, because the count returned
   // is then 0.
   return walk(rbp, rsp_address) ? n : 0;
}

} // namespace detail

// Allocates the buffer, entries and buckets up front, so recording a stack inside the signal
// handler needs no heap. The map is kept by pointer and has to outlive this object.
profile_data::profile_data(const std::string& path, const profile_instr_map* map)
    : addr_map(map), buffer_storage(new uint8_t[buffer_size]()), entry_storage(new entry[entry_count]()),
      bucket_storage(new entry*[bucket_count]()) {
   buffer = buffer_storage.get();
   buckets = bucket_storage.get();
   // The list is circular with lru_head as sentinel, so unlink and push_front need no test for
   // null.
   lru_head.next = lru_head.prev = &lru_head;
   for (std::size_t i = 0; i < entry_count; ++i) {
      entry& e = entry_storage[i];
      // All ones marks an entry that is in no bucket and can be reused without writing it out.
      e.bucket = 0xFFFFFFFFu;
      // append at the back: entry 0 first in the list, the last entry least recently used
      e.prev = lru_head.prev;
      e.next = &lru_head;
      lru_head.prev->next = &e;
      lru_head.prev = &e;
   }
   // A diagnostic file: never through a symbolic link, readable by others.
   fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
   // If open failed, fd is negative: write then fails, flush drops the bytes and the destructor
   // closes nothing. The fourth header word is the sampling interval.
   const uint32_t header[5] = {0, 3, 0, profile_interval_us.load(), 0};
   append(header, sizeof header);
}

profile_data::~profile_data() {
   for (std::size_t b = 0; b < bucket_count; ++b) {
      for (entry* e = buckets[b]; e; e = e->hash_next) {
         append_record(*e);
         e->bucket = 0xFFFFFFFFu;
      }
      buckets[b] = nullptr;
   }
   const uint32_t trailer[3] = {0, 1, 0};
   append(trailer, sizeof trailer);
   flush();
   if (fd >= 0)
      ::close(fd);
}

void profile_data::flush() {
   std::size_t done = 0;
   // write may take only part of the data, so the loop goes on from the first byte not yet
   // written.
   while (done < buffer_pos) {
      ssize_t w = ::write(fd, buffer + done, buffer_pos - done);
      if (w < 0) {
         if (errno == EINTR)
            continue;
         break; // the rest is dropped: a profile is diagnostic output
      }
      done += static_cast<std::size_t>(w);
   }
   buffer_pos = 0;
}

void profile_data::append(const void* data, std::size_t n) {
   // Flushing makes room for one buffer at most, so n must not exceed buffer_size.
   if (buffer_pos + n >= buffer_size)
      flush();
   std::memcpy(buffer + buffer_pos, data, n);
   buffer_pos += n;
}

// Writes the count, the length and then the frames: a stack of 2 frames seen 3 times becomes 3, 2,
// f0, f1, which is 16 bytes.
void profile_data::append_record(const entry& e) {
   uint32_t words[2 + max_frames];
   words[0] = e.count;
   words[1] = e.len;
   std::memcpy(words + 2, e.frames, sizeof(uint32_t) * e.len);
   append(words, sizeof(uint32_t) * (2 + e.len));
}

void profile_data::unlink(entry& e) {
   e.prev->next = e.next;
   e.next->prev = e.prev;
}

void profile_data::push_front(entry& e) {
   e.next = lru_head.next;
   e.prev = &lru_head;
   lru_head.next->prev = &e;
   lru_head.next = &e;
}

// Writes the entry out and takes it off its bucket chain. It stays in the LRU list, where record
// refills it in place.
void profile_data::evict(entry& e) {
   append_record(e);
   // p points at the link that leads to the entry, so the head of a chain and a later element are
   // removed the same way.
   entry** p = &buckets[e.bucket];
   while (*p && *p != &e)
      p = &(*p)->hash_next;
   if (*p)
      *p = e.hash_next;
   e.hash_next = nullptr;
   e.bucket = 0xFFFFFFFFu;
}

uint64_t profile_data::hash(const entry& e) {
   const uint64_t m = 0xC6A4A7935BD1E995ull;
   const int r = 47;
   // Hashing starts at len and runs on into frames in 8-byte steps. A length of 3 covers 4 + 12 =
   // 16 bytes, exactly 2 words; a length of 2 also takes 2 words, and so includes one unused frame
   // slot.
   std::size_t words = e.len / 2 + 1;
   uint64_t h = 0xBADD00D00ull ^ (words * 8 * m);
   const uint8_t* p = reinterpret_cast<const uint8_t*>(&e.len);
   for (std::size_t i = 0; i < words; ++i) {
      uint64_t k;
      std::memcpy(&k, p + 8 * i, 8);
      k *= m;
      k ^= k >> r;
      k *= m;
      h ^= k;
      h *= m;
   }
   h ^= h >> r;
   h *= m;
   h ^= h >> r;
   return h;
}

// Builds the new stack in the least recently used entry, then looks for an equal one. On a match
// the older entry is counted and this one stays free at the back; otherwise it joins the table
// with count 1. A stack whose own entry was at the back is written out first and starts again at
// 1, so the file may hold several records for one stack.
void profile_data::record(const uint32_t* frames, uint32_t len) {
   entry& e = *lru_head.prev;
   if (e.bucket != 0xFFFFFFFFu)
      evict(e);
   if (len == 0)
      return;
   len = std::min(len, max_frames);
   std::memcpy(e.frames, frames, sizeof(uint32_t) * len);
   e.len = len;
   // For an even length the hash also reads the slot after the last frame. Without the zero,
   // leftovers from an earlier stack would give equal stacks different hashes.
   if (len % 2 == 0 && len < max_frames)
      e.frames[len] = 0;
   // The mask picks a bucket evenly only if bucket_count is a power of two.
   uint32_t b = static_cast<uint32_t>(hash(e) & (bucket_count - 1));
   for (entry* x = buckets[b]; x; x = x->hash_next) {
      if (x->len == len && std::memcmp(x->frames, e.frames, sizeof(uint32_t) * len) == 0) {
         ++x->count;
         unlink(*x);
         push_front(*x);
         return;
      }
   }
   e.hash_next = buckets[b];
   buckets[b] = &e;
   e.bucket = b;
   e.count = 1;
   unlink(e);
   push_front(e);
}

// Keeps the addresses that lie in the generated code and map to a wasm offset. Twice max_frames
// addresses are collected, as some of them are dropped here.
void profile_data::sample(void* ucontext) {
   void* addresses[2 * max_frames];
   int n = backtrace_fn ? backtrace_fn(backtrace_context, addresses, 2 * max_frames, ucontext) : 0;
   uint32_t frames[max_frames];
   uint32_t len = 0;
   const auto& map = *addr_map;
   const auto* base = static_cast<const char*>(map.code_base);
   for (int i = 0; i < n && len < max_frames; ++i) {
      auto* a = static_cast<const char*>(addresses[i]);
      if (!base || a < base)
         continue;
      std::size_t off = static_cast<std::size_t>(a - base);
      if (off >= map.code_size || map.entries.empty() || off < map.entries[0].code_offset)
         continue;
      // Finds the last entry that starts at or before off; entries must be sorted by code_offset.
      // With starts 0, 16, 40 and off 20, lo goes to 1, hi to 2, and entry 1 is used.
      std::size_t lo = 0, hi = map.entries.size();
      while (hi - lo > 1) {
         std::size_t mid = lo + (hi - lo) / 2;
         if (off < map.entries[mid].code_offset)
            hi = mid;
         else
            lo = mid;
      }
      uint32_t w = map.entries[lo].wasm_offset;
      if (w == 0xFFFFFFFFu)
         continue;
      // The first kept frame is stored as its plain offset, the outer ones one higher: 100 becomes
      // 101.
      frames[len] = len == 0 ? w : w + 1;
      ++len;
   }
   record(frames, len);
}

profile_manager& profile_manager::instance() {
   static profile_manager the;
   return the;
}

profile_manager::profile_manager() {
   // The handler goes in before the timer thread starts, because the default action of SIGPROF
   // ends the process.
   register_profile_signal_handler();
   timer_thread = std::thread([this] { run(); });
}

profile_manager::~profile_manager() {
   {
      // done changes under the mutex so that the timer thread can't miss it between its test and
      // its wait.
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
   }
   cv.notify_one();
   if (timer_thread.joinable())
      timer_thread.join();
}

// The mutex is released only while waiting, so the thread list can't change while signals are
// sent. A thread that has removed itself under the mutex gets no further signal from here.
void profile_manager::run() {
   std::unique_lock<std::mutex> lock(mutex);
   for (;;) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(profile_interval_us.load());
      if (done)
         return;
      if (cv.wait_until(lock, deadline, [this] { return done; }))
         return;
      for (pthread_t t : threads)
         pthread_kill(t, SIGPROF);
   }
}

// The caller must hold the mutex, here and in remove_thread, as scoped_profile does.
void profile_manager::add_thread(pthread_t t) { threads.push_back(t); }

void profile_manager::remove_thread(pthread_t t) {
   auto it = std::find_if(threads.begin(), threads.end(), [t](pthread_t x) { return pthread_equal(x, t); });
   if (it != threads.end())
      threads.erase(it);
}

void register_profile_signal_handler() {
   static const bool installed = [] {
      struct sigaction sa {};
      sa.sa_sigaction = &profile_handler;
      sigemptyset(&sa.sa_mask);
      // SA_RESTART lets many interrupted system calls resume instead of failing with EINTR;
      // SA_SIGINFO supplies the context with the registers.
      sa.sa_flags = SA_RESTART | SA_SIGINFO;
      sigaction(SIGPROF, &sa, nullptr);
      return true;
   }();
   (void)installed;
}

void profile_handler(int, siginfo_t*, void* ucontext) {
   profile_data* d = per_thread_profile_data.load();
   if (!d)
      return;
   // Sampling may flush to the file and change errno, which the interrupted code could be about to
   // read.
   int saved = errno;
   d->sample(ucontext);
   errno = saved;
}

scoped_profile::scoped_profile(profile_data* d) : data(d) {
   if (!data)
      return;
   profile_manager& m = profile_manager::instance();
   std::lock_guard<std::mutex> lock(m.mutex);
   // Set before the thread is listed, so the first timer signal already finds its data. A null
   // profile registers nothing.
   per_thread_profile_data.exchange(data);
   m.add_thread(pthread_self());
}

scoped_profile::~scoped_profile() {
   if (!data)
      return;
   profile_manager& m = profile_manager::instance();
   // Cleared before waiting for the mutex: a signal that still arrives finds null and leaves the
   // data alone.
   per_thread_profile_data.exchange(nullptr);
   std::lock_guard<std::mutex> lock(m.mutex);
   m.remove_thread(pthread_self());
}

} // namespace korvo::vm
