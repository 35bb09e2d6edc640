#pragma once
// Test helpers for the code caches: contract code kept in a map in place of the state
// database, and direct reads of the cache file.

#include <korvo/chain/webassembly/zul-vm-oc/code_cache.hpp>
#include <korvo/chain/webassembly/zul-vm-oc/code_cache_arena.hpp>

#include "fake_compile.hpp"
#include "test_bound.hpp"

#include <jx/filesystem.hpp>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <sys/mman.h>
#include <thread>
#include <fstream>
#include <map>
#include <mutex>

namespace zulvmoc_test {

using namespace korvo::chain::zulvmoc;

/// Contract code by (code hash, VM type, VM version), counting the lookups.
class code_rows : public wasm_code_source {
 public:
   /// Adds a row of VM type 0 whose code is `text` and returns its code hash.
   jx::sha256 add(const std::string& text, uint8_t vm_version = 0) {
      const jx::sha256 id = jx::sha256::hash(text);
      std::lock_guard lock(mutex_);
      rows_[{id, vm_version}] = text;
      return id;
   }
   std::optional<std::string_view> find_code(const jx::sha256& code_hash, uint8_t vm_type,
                                             uint8_t vm_version) const override {
      ++lookups;
      std::lock_guard lock(mutex_);
      if (vm_type != 0) return std::nullopt;
      auto it = rows_.find({code_hash, vm_version});
      if (it == rows_.end()) return std::nullopt;
      return std::string_view(it->second);
   }
   mutable std::atomic<int> lookups{0};

 private:
   mutable std::mutex                                      mutex_;
   std::map<std::pair<jx::sha256, uint8_t>, std::string> rows_;
};

inline config small_config(uint64_t size = 1 << 20) {
   config c;
   c.cache_size = size;
   if (sanitized_build) c.compile_limits.address_space_limit.reset();
   return c;
}

inline std::string read_file(const std::filesystem::path& p) {
   std::ifstream in(p, std::ios::binary);
   return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
   std::ofstream out(p, std::ios::binary | std::ios::trunc);
   out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline uint64_t stored_index_offset(const std::string& file) {
   uint64_t v = 0;
   std::memcpy(&v, file.data() + 521, 8);
   return v;
}

/// The allocated blocks of a closed cache file, or nothing when its arena is damaged.
inline std::optional<std::unordered_map<uint64_t, uint64_t>> file_blocks(const std::string& file) {
   return walk_code_cache_arena(file.data(), file.size());
}

inline code_cache_base::mode in_window(bool whitelisted = false, bool prioritized = false) {
   return {whitelisted, prioritized, true};
}
inline code_cache_base::mode outside_window() { return {false, false, false}; }

/// Free bytes of the arena of an open cache file, read through a mapping of its own.
inline size_t arena_free_bytes(const std::filesystem::path& file) {
   const int    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
   const size_t size = std::filesystem::file_size(file);
   void*        map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
   const size_t free_bytes = reinterpret_cast<const code_cache_allocator*>(map)->get_free_memory();
   munmap(map, size);
   ::close(fd);
   return free_bytes;
}

/// Repeats `f` until it is true. The ten-minute bound only ends a test whose event never
/// comes: a machine loaded to a hundredth of a core still gives the monitor seconds of CPU
/// in that time, and a healthy run needs milliseconds.
template <typename F>
bool comes_true(F f) {
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
   while (std::chrono::steady_clock::now() < deadline) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   return f();
}

}  // namespace zulvmoc_test
