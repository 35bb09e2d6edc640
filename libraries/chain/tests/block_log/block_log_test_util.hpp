/*
 * Builds block logs byte by byte for tests, so that expected files do not depend on the code that
 * writes them. The little-endian helpers feed preamble_bytes, whose result opens the log that
 * handmade_log then fills with entries while it records each start in the index. Bytes stay in
 * memory, where a test can alter them with set_le64, until write puts the pair in a folder.
 * Generated blocks and a helper that returns a thrown exception's message complete the set.
 */
#pragma once
// Helpers of the block log tests: a temporary directory, a log writer that lays out the
// files from first principles (independently of the code under test), byte access to
// files and a capture of log messages.

#include <korvo/chain/block_log_detail.hpp>

#include "support/log_capture.hpp"
#include "support/block_generator.hpp"

#include <jx/io/raw.hpp>
#include <jx/log/appender.hpp>
#include <jx/filesystem.hpp>
#include <jx/log/logger.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace block_log_test {

namespace fs = std::filesystem;
using namespace korvo::chain;

using temp_dir = jx::temp_directory;

// A file that cannot be opened reads as an empty vector, the same as an empty file.
inline std::vector<unsigned char> read_file(const fs::path& p) {
   std::ifstream in(p, std::ios::binary);
   return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& p, const std::vector<unsigned char>& bytes) {
   std::ofstream out(p, std::ios::binary | std::ios::trunc);
   out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Shifting makes the order independent of the host: 0x01020304 is appended as 04 03 02 01.
inline void put_le32(std::vector<unsigned char>& v, uint32_t x) {
   for (int i = 0; i < 4; ++i) v.push_back(static_cast<unsigned char>(x >> (8 * i)));
}
inline void put_le64(std::vector<unsigned char>& v, uint64_t x) {
   for (int i = 0; i < 8; ++i) v.push_back(static_cast<unsigned char>(x >> (8 * i)));
}
// Goes from the highest byte down; at() throws std::out_of_range when fewer than 8 bytes follow
// the offset.
inline uint64_t get_le64(const std::vector<unsigned char>& v, size_t at) {
   uint64_t x = 0;
   for (int i = 7; i >= 0; --i) x = (x << 8) | v.at(at + static_cast<size_t>(i));
   return x;
}
inline uint32_t get_le32(const std::vector<unsigned char>& v, size_t at) {
   uint32_t x = 0;
   for (int i = 3; i >= 0; --i) x = (x << 8) | v.at(at + static_cast<size_t>(i));
   return x;
}
// Overwrites in place and never grows the vector, so all 8 bytes must already exist.
inline void set_le64(std::vector<unsigned char>& v, size_t at, uint64_t x) {
   for (int i = 0; i < 8; ++i) v.at(at + static_cast<size_t>(i)) = static_cast<unsigned char>(x >> (8 * i));
}

inline std::vector<unsigned char> packed_genesis(const genesis_state& gs) {
   const std::vector<char> p = jx::raw::pack(gs);
   return std::vector<unsigned char>(p.begin(), p.end());
}

inline chain_id_type test_chain_id() { return chain_id_type(jx::sha256::hash(std::string("test chain"))); }

/// Preamble bytes laid out by hand: version word, first block (v2+), context, separator (v2+).
inline std::vector<unsigned char> preamble_bytes(uint32_t version_word, uint32_t first,
                                                 const std::variant<genesis_state, chain_id_type>& ctx) {
   std::vector<unsigned char> v;
   put_le32(v, version_word);
   // The top bit is a flag, not part of the version: 0x80000003 is laid out as version 3, though
   // the word is written whole.
   const uint32_t ver = version_word & 0x7fffffffu;
   if (ver != 1) put_le32(v, first);
   if (auto* gs = std::get_if<genesis_state>(&ctx)) {
      auto g = packed_genesis(*gs);
      v.insert(v.end(), g.begin(), g.end());
   } else {
      const auto& id = std::get<chain_id_type>(ctx);
      v.insert(v.end(), reinterpret_cast<const unsigned char*>(id.data()),
               reinterpret_cast<const unsigned char*>(id.data()) + 32);
   }
   // With a chain id, a preamble other than version 1 takes 4 + 4 + 32 + 8 = 48 bytes, so its
   // first block starts at offset 48.
   if (ver != 1) put_le64(v, ~uint64_t(0));
   return v;
}

/// A log laid out by hand: the preamble, each block's packed bytes followed by its start.
struct handmade_log {
   std::vector<unsigned char> log;
   std::vector<unsigned char> index;
   std::vector<uint64_t> positions;

   handmade_log(uint32_t version_word, uint32_t first, const std::variant<genesis_state, chain_id_type>& ctx,
                const std::vector<signed_block_ptr>& blocks) {
      log = preamble_bytes(version_word, first, ctx);
      for (const auto& b : blocks) {
         // Taken before the block is appended, since the trailing field and the index slot both
         // hold the entry's start. After a 48-byte preamble, a block of 100 packed bytes starts at
         // 48 and the next at 48 + 100 + 8 = 156.
         const uint64_t pos = log.size();
         positions.push_back(pos);
         log.insert(log.end(), b->packed_bytes.begin(), b->packed_bytes.end());
         put_le64(log, pos);
         put_le64(index, pos);
      }
   }
   void write(const fs::path& dir) const {
      // The folder must exist already, as an output stream creates none.
      write_file(dir / "blocks.log", log);
      write_file(dir / "blocks.index", index);
   }
};

inline std::vector<signed_block_ptr> make_blocks(uint32_t first, uint32_t count, uint32_t payload = 0) {
   korvo::chain::test_support::block_generator::options o;
   o.first_block_num = first;
   o.payload_bytes = payload;
   o.sign = false;
   korvo::chain::test_support::block_generator gen(o);
   return gen.next(count);
}

using brivon_test::log_capture;

/// Runs `f` and returns the top message of the jx exception of type E it throws.
template <typename E, typename F>
std::string message_of(F&& f) {
   try {
      f();
   } catch (const E& e) {
      return e.top_message();
   } catch (const std::exception& e) {
      // Another exception type fails the test without ending it, and the caller gets an empty
      // string.
      ADD_FAILURE() << "unexpected exception: " << e.what();
      return {};
   }
   ADD_FAILURE() << "no exception";
   return {};
}

}  // namespace block_log_test
