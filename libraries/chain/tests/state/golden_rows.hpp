#pragma once
// Packed rows from an independent writer: a Python script in tests/golden/ (run here with
// python3) prints each case as its fields, each with its encoding kind, its name and its
// bytes. The tests pack the same values with the codec and compare, read the script's
// bytes back, and cut the bytes at every length to check the failure trail that a cut
// inside each field must give, through a memory stream and a std::istream.

#include "support/codec_trail.hpp"
#include "support/command_output.hpp"
#include "support/stream_kinds.hpp"

#include <jx/exception/exception.hpp>
#include <jx/io/raw.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace golden {

struct field {
   std::string kind;  ///< encoding: u8 u32 u64 u128 sha256 name block_timestamp time_point time_point_sec blob oid
   std::string name;  ///< the member's name in the failure trail (empty for a bare value)
   std::vector<char> bytes;
};
using row = std::vector<field>;

inline std::filesystem::path script(const char* file) {
   return std::filesystem::path(BRIVON_TEST_SOURCE_DIR) / "golden" / file;
}

/// Runs the script and parses every case it prints.
inline std::map<std::string, row> load(const std::filesystem::path& path) {
   const std::string command = "python3 '" + path.string() + "'";
   const auto r = brivon_test::run_command(command);
   if (r.status != 0) throw std::runtime_error(command + " failed");
   const std::string& text = r.output;
   std::map<std::string, row> cases;
   std::istringstream lines(text);
   std::string line;
   while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string case_name, word;
      words >> case_name;
      row r;
      while (words >> word) {
         const auto colon = word.find(':');
         const auto equals = word.find('=');
         if (colon == std::string::npos || equals == std::string::npos || equals < colon)
            throw std::runtime_error("bad field " + word);
         r.push_back({word.substr(0, colon), word.substr(colon + 1, equals - colon - 1),
                      brivon_test::hex_bytes(word.substr(equals + 1))});
      }
      cases[case_name] = std::move(r);
   }
   if (cases.empty()) throw std::runtime_error(command + " printed no case");
   return cases;
}

inline std::vector<char> bytes_of(const row& r) {
   std::vector<char> out;
   for (const auto& f : r) out.insert(out.end(), f.bytes.begin(), f.bytes.end());
   return out;
}

/// The messages that the reader of a field's type adds, innermost first.
inline std::vector<std::string> type_trail(const std::string& kind) {
   const std::string t = "error unpacking ${type}|";
   if (kind == "u8") return {t + "uint8_t"};
   if (kind == "u16") return {t + "uint16_t"};
   if (kind == "u32") return {t + "uint32_t"};
   if (kind == "u64") return {t + "uint64_t"};
   if (kind == "u128") return {t + "uint128_t"};
   if (kind == "oid") return {t + "int64_t"};
   if (kind == "sha256") return {t + "jx::sha256"};
   if (kind == "name") return {t + "uint64_t", "Error unpacking field ${field}|value", t + "korvo::chain::name"};
   if (kind == "block_timestamp")
      return {t + "uint32_t", "Error unpacking field ${field}|slot", t + "korvo::chain::block_timestamp_type"};
   if (kind == "time_point" || kind == "time_point_sec") return {""};
   if (kind == "blob") return {t + "St7variantIJN5korvo5chain11shared_blobEEE"};
   throw std::runtime_error("unknown field kind " + kind);
}

/// Bytes of a blob field's LEB128 length prefix.
inline size_t prefix_length(const std::vector<char>& bytes) {
   size_t k = 0;
   while (k < bytes.size() && k < 5 && (static_cast<unsigned char>(bytes[k]) & 0x80) != 0) ++k;
   return k + 1;
}

/// The "method" argument of the stream's own message (the first of the log).
inline std::string stream_method(const jx::exception& e) {
   const auto data = e.get_log().at(0).get_data();
   auto it = data.find("method");
   return it == data.end() ? std::string("<none>") : it->value().as_string();
}

/// Cuts the row's bytes at every length short of the whole and reads a fresh T from each
/// cut through a memory stream and a std::istream. Both must fail with the stream's range
/// error carrying, after its own message, the field type's trail, the field's message and
/// `outer` (the row's own message); the memory stream must stand where the failing field
/// (or, for a blob whose bytes are cut, its bytes) began.
template <typename T, typename Make>
void expect_every_cut_fails(const row& r, const std::string& outer, Make&& make) {
   const std::vector<char> all = bytes_of(r);
   size_t start = 0;
   for (const auto& f : r) {
      for (size_t cut = start; cut < start + f.bytes.size(); ++cut) {
         std::vector<std::string> expected = type_trail(f.kind);
         if (!f.name.empty()) expected.push_back("Error unpacking field ${field}|" + f.name);
         expected.push_back(outer);
         const bool in_prefix = f.kind == "blob" && cut - start < prefix_length(f.bytes);
         const std::vector<char> bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(cut));
         for (auto k : {stream_test::kind::memory, stream_test::kind::istream}) {
            SCOPED_TRACE(std::string(stream_test::kind_name(k)) + ", cut at " + std::to_string(cut) + " in " +
                         f.name);
            auto value = make();
            const auto o = stream_test::read_as(k, bytes, value);
            ASSERT_TRUE(o.error) << "a cut row must fail: " << o.std_error;
            EXPECT_EQ(o.error->code(), jx::out_of_range_exception::code_value);
            EXPECT_EQ(brivon_test::context_trail(*o.error), expected);
            EXPECT_EQ(stream_method(*o.error), in_prefix ? "get" : "read");
            if (k == stream_test::kind::memory) {
               const size_t at = f.kind == "blob" ? (in_prefix ? cut : start + prefix_length(f.bytes)) : start;
               EXPECT_EQ(o.consumed, at);
            }
         }
      }
      start += f.bytes.size();
   }
}


}  // namespace golden
