#pragma once
// Block logs of generated blocks for the program's tests.

#include <korvo/chain/block_log.hpp>

#include "program_run.hpp"
#include "support/block_generator.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace generated_logs {

/// Blocks `first`..`last` of `payload` bytes each, unsigned, in a new log in `dir` (pruned when
/// `prune` is given), each of the kind, receipts and extensions `shape` gives.
inline void write_log(const std::filesystem::path& dir, uint32_t first, uint32_t last,
                      std::optional<korvo::chain::prune_blocklog_config> prune = {}, uint32_t payload = 1500,
                      korvo::chain::test_support::block_generator::options shape = {}) {
   namespace kc = korvo::chain;
   kc::test_support::block_generator::options o = std::move(shape);
   o.first_block_num = first;
   o.sign = false;
   o.payload_bytes = payload;
   kc::test_support::block_generator gen(o);
   std::filesystem::create_directories(dir);
   kc::block_log log(dir, prune ? kc::block_log_config(*prune) : kc::block_log_config(kc::basic_blocklog_config{}));
   for (uint32_t n = first; n <= last; ++n) {
      const auto b = gen.next();
      if (n == first) log.reset(kc::genesis_state(), b);
      else log.append(b, b->calculate_id());
   }
   log.flush();
}

/// Blocks 1..`last`, block n of `payload_of(n)` bytes, unsigned, in a new plain log in `dir`.
inline void write_log_of_sizes(const std::filesystem::path& dir, uint32_t last,
                               const std::function<uint32_t(uint32_t)>& payload_of) {
   namespace kc = korvo::chain;
   kc::test_support::block_generator::options o;
   o.sign = false;
   kc::test_support::block_generator gen(o);
   std::filesystem::create_directories(dir);
   kc::block_log log(dir, kc::block_log_config(kc::basic_blocklog_config{}));
   for (uint32_t n = 1; n <= last; ++n) {
      gen.set_payload_bytes(payload_of(n));
      const auto b = gen.next();
      if (n == 1) log.reset(kc::genesis_state(), b);
      else log.append(b, b->calculate_id());
   }
   log.flush();
}

/// Where the entry of block `n` of the log in `dir` starts, by its index.
inline uint64_t entry_start_of(const std::filesystem::path& dir, uint32_t n) {
   const std::string index = program_run::read_file(dir / "blocks.index");
   uint64_t v = 0;
   for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(index[8 * (n - 1) + i]);
   return v;
}

}  // namespace generated_logs
