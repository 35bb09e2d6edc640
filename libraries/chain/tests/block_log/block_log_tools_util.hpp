#pragma once
// Helpers of the block log tool tests: logs written with the block log itself from generated
// blocks, and a reader that parses a log and index pair from first principles.

#include <korvo/chain/block_log.hpp>
#include <korvo/chain/block_log_tools.hpp>

#include "support/block_generator.hpp"
#include "block_log/stopped_at_step.hpp"

#include <jx/exception/exception.hpp>
#include <jx/filesystem.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tools_test {

namespace fs = std::filesystem;
using namespace korvo::chain;

using scratch_dir = jx::temp_directory;

inline std::vector<char> slurp(const fs::path& p) {
   std::ifstream in(p, std::ios::binary);
   return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void spit(const fs::path& p, const std::vector<char>& b) {
   std::ofstream out(p, std::ios::binary | std::ios::trunc);
   out.write(b.data(), static_cast<std::streamsize>(b.size()));
}

inline uint64_t le64(const std::vector<char>& v, size_t at) {
   uint64_t x = 0;
   for (int i = 7; i >= 0; --i) x = (x << 8) | static_cast<unsigned char>(v.at(at + static_cast<size_t>(i)));
   return x;
}
inline uint32_t le32(const std::vector<char>& v, size_t at) {
   uint32_t x = 0;
   for (int i = 3; i >= 0; --i) x = (x << 8) | static_cast<unsigned char>(v.at(at + static_cast<size_t>(i)));
   return x;
}
inline void set_le64(std::vector<char>& v, size_t at, uint64_t x) {
   for (int i = 0; i < 8; ++i) v.at(at + static_cast<size_t>(i)) = static_cast<char>((x >> (8 * i)) & 0xff);
}

/// The blocks a generated log holds, by number.
using block_map = std::map<uint32_t, std::vector<char>>;

struct made_log {
   block_map blocks;
   chain_id_type chain_id;
};

/// Writes blocks first..first+count-1 into dir with the block log (a genesis preamble when
/// first is 1, a chain id otherwise).
/// `payload_of(n)` gives block n's payload size.
inline made_log make_log_sized(const fs::path& dir, uint32_t first, uint32_t count,
                               const std::function<uint32_t(uint32_t)>& payload_of, uint32_t receipts = 1) {
   test_support::block_generator::options o;
   o.first_block_num = first;
   o.sign = false;
   o.payload_bytes = payload_of(first);
   o.receipts_per_block = receipts;
   test_support::block_generator gen(o);
   made_log m;
   const genesis_state gs;
   m.chain_id = gs.compute_chain_id();
   block_log log(dir, basic_blocklog_config{});
   uint32_t made = 0;
   if (first == 1) {
      auto b = gen.next();
      log.reset(gs, b);
      m.blocks[1] = b->packed_bytes;
      made = 1;
   } else {
      log.reset(m.chain_id, first);
   }
   for (; made < count; ++made) {
      gen.set_payload_bytes(payload_of(gen.next_block_num()));
      auto b = gen.next();
      log.append(b, b->calculate_id());
      m.blocks[b->block_num()] = b->packed_bytes;
   }
   log.flush();
   return m;
}

inline made_log make_log(const fs::path& dir, uint32_t first, uint32_t count, uint32_t payload = 0,
                         uint32_t receipts = 1) {
   return make_log_sized(dir, first, count, [payload](uint32_t) { return payload; }, receipts);
}

/// Writes blocks 1..count as a pruned log that keeps its last `keep` blocks (a vacuum's input);
/// returns every block made, pruned ones too.
inline block_map make_pruned_log(const fs::path& dir, uint32_t count, uint32_t keep, uint32_t payload = 300) {
   test_support::block_generator::options o;
   o.sign = false;
   o.payload_bytes = payload;
   test_support::block_generator gen(o);
   block_map all;
   block_log bl(dir, prune_blocklog_config{keep, 4096, std::nullopt});
   auto b = gen.next();
   bl.reset(genesis_state(), b);
   all[1] = b->packed_bytes;
   for (uint32_t made = 1; made < count; ++made) {
      b = gen.next();
      bl.append(b, b->calculate_id());
      all[b->block_num()] = b->packed_bytes;
   }
   return all;
}

/// What a pair holds, read from the bytes alone.
struct parsed_pair {
   uint32_t version_word = 0;
   uint32_t first_block = 0;
   uint64_t first_entry = 0;
   block_map blocks;
   bool consistent = true;
   std::string problem;
};

inline parsed_pair parse_pair(const fs::path& log_path, const fs::path& index_path) {
   parsed_pair r;
   const auto log = slurp(log_path);
   const auto idx = slurp(index_path);
   auto bad = [&](std::string why) {
      r.consistent = false;
      if (r.problem.empty()) r.problem = std::move(why);
   };
   if (log.size() < 4) {
      bad("log shorter than a version word");
      return r;
   }
   r.version_word = le32(log, 0);
   r.first_block = (r.version_word & 0x7fffffffu) == 1 ? 1 : le32(log, 4);
   if (idx.size() % 8 != 0) bad("index size not a multiple of 8");
   const size_t slots = idx.size() / 8;
   r.first_entry = slots ? le64(idx, 0) : log.size();
   for (size_t i = 0; i < slots; ++i) {
      const uint64_t start = le64(idx, 8 * i);
      const uint64_t end = i + 1 < slots ? le64(idx, 8 * (i + 1)) : log.size();
      if (start + 26 > end || end > log.size()) {
         bad("slot " + std::to_string(i) + " out of order");
         return r;
      }
      if (le64(log, end - 8) != start) bad("entry " + std::to_string(i) + " does not end with its start");
      const auto* p = reinterpret_cast<const unsigned char*>(log.data() + start + 14);
      const uint32_t num = (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3])) + 1;
      if (num != r.first_block + i) bad("slot " + std::to_string(i) + " holds block " + std::to_string(num));
      r.blocks[num] = std::vector<char>(log.begin() + static_cast<long>(start), log.begin() + static_cast<long>(end - 8));
   }
   if (slots && le64(log, log.size() - 8) != le64(idx, 8 * (slots - 1))) bad("last slot is not the last entry");
   return r;
}

inline parsed_pair parse_dir(const fs::path& dir) { return parse_pair(dir / "blocks.log", dir / "blocks.index"); }

/// The blocks of `all` from first to last.
inline block_map range_of(const block_map& all, uint32_t first, uint32_t last) {
   block_map r;
   for (auto it = all.lower_bound(first); it != all.end() && it->first <= last; ++it) r.insert(*it);
   return r;
}

/// Runs f and returns the message of the jx::exception it throws ("" when none).
inline std::string thrown_message(const std::function<void()>& f) {
   try {
      f();
   } catch (const jx::exception& e) {
      return e.top_message();
   } catch (const std::exception& e) {
      return std::string("std: ") + e.what();
   }
   return "";
}

/// The 48-byte preamble of a log starting at `first` with a chain id.
inline std::vector<char> chain_id_preamble(uint32_t first, const chain_id_type& id) {
   std::vector<char> v = {3, 0, 0, 0};
   for (int i = 0; i < 4; ++i) v.push_back(static_cast<char>((first >> (8 * i)) & 0xff));
   v.insert(v.end(), id.data(), id.data() + 32);
   v.insert(v.end(), 8, static_cast<char>(0xff));
   return v;
}

/// The bytes this process has read through its calls so far, cached or not (copies by the
/// kernel included).
inline uint64_t bytes_read_so_far() {
   std::ifstream io("/proc/self/io");
   std::string key;
   uint64_t value = 0;
   while (io >> key >> value)
      if (key == "rchar:") return value;
   ADD_FAILURE() << "/proc/self/io holds no rchar";
   return 0;
}

}  // namespace tools_test
