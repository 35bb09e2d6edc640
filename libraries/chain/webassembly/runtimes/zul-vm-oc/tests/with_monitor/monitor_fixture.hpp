#pragma once
// Test helpers for talking to the compile monitor directly: an arena file shaped like the
// code cache file, a session, and requests with their WebAssembly in a memory file.

#include <korvo/chain/webassembly/zul-vm-oc/code_cache_arena.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/compile_monitor.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/ipc_helpers.hpp>

#include "fake_compile.hpp"
#include "test_bound.hpp"

#include <jx/filesystem.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <thread>

namespace zulvmoc_test {

using namespace korvo::chain::zulvmoc;

/// A file of `size` bytes holding a fresh arena, mapped shared so the test sees what the
/// monitor places, in a folder of its own under `base`.
class arena_file {
 public:
   explicit arena_file(size_t size = 1 << 20, const std::filesystem::path& base = std::filesystem::temp_directory_path())
       : dir_(base), size_(size) {
      fd_ = wrapped_fd(::open(path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
      EXPECT_EQ(ftruncate(fd_, size), 0);
      base_ = static_cast<char*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0));
      new (base_) code_cache_allocator(size, code_cache_extra_header_bytes);
   }
   ~arena_file() { munmap(base_, size_); }

   int                   fd() const { return fd_; }
   std::filesystem::path path() const { return dir_.path() / "arena.bin"; }
   const char*           base() const { return base_; }
   code_cache_allocator& arena() { return *reinterpret_cast<code_cache_allocator*>(base_); }
   std::string           bytes(uint64_t offset, size_t n) const { return std::string(base_ + offset, n); }

 private:
   jx::temp_directory dir_;
   size_t             size_;
   wrapped_fd         fd_;
   char*              base_ = nullptr;
};

inline compile_wasm_message request(const std::string& id, std::optional<subjective_compile_limits> limits = std::nullopt) {
   compile_wasm_message m;
   m.code = {jx::sha256::hash(id), 0};
   m.receiver = korvo::chain::name("alice");
   m.queued_time = jx::time_point(jx::microseconds(4242));
   m.limits = limits;
   return m;
}

inline bool send_compile(int session, const compile_wasm_message& m, const std::string& wasm) {
   wrapped_fd fds[1] = {memfd_for_bytearray(std::span<const char>(wasm.data(), wasm.size()))};
   return write_message_with_fds(session, m, fds);
}

/// Waits for something to read (or the peer's end) on `fd`, however long a loaded machine
/// takes, up to the bound; past it the test fails naming `what`.
inline bool readable(int fd, const std::string& what = "an answer from the compile monitor") {
   pollfd    p = {.fd = fd, .events = POLLIN, .revents = 0};
   const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait_bound).count());
   int       n;
   do {
      n = poll(&p, 1, ms);
   } while (n < 0 && errno == EINTR);
   if (n == 0)
      ADD_FAILURE() << "waited " << std::chrono::duration_cast<std::chrono::minutes>(wait_bound).count()
                    << " minutes for " << what << " on descriptor " << fd << ", and none came";
   return n == 1;
}

/// A new session, waiting for the monitor's answer up to the bound.
inline wrapped_fd connect_session(int cache_fd) {
   bounded_wait w("the compile monitor's answer to a new session");
   return get_connection_to_compile_monitor(cache_fd);
}

/// The next answer, however long it takes up to the bound: a compile that a CPU-time limit
/// ends may take many seconds of a loaded machine's time.
inline wasm_compilation_result_message read_result(int session) {
   if (!readable(session, "the compile monitor's answer to a compile request")) return {};
   auto got = read_message_with_fds(session);
   EXPECT_TRUE(got.ok);
   EXPECT_TRUE(got.fds.empty());
   if (!got.ok || !std::holds_alternative<wasm_compilation_result_message>(got.message)) return {};
   return std::get<wasm_compilation_result_message>(got.message);
}

/// Repeats `f` until it is true. The ten-minute bound only ends a test whose event never
/// comes: a machine loaded to a hundredth of a core still gives seconds of CPU in that time.
template <typename F>
bool eventually(F f) {
   const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
   while (std::chrono::steady_clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   return f();
}

}  // namespace zulvmoc_test
