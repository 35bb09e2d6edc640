/*
 * Sends one fixed set of sections through a snapshot writer and reads it back through a snapshot
 * reader, so that container tests can compare rows and bytes. A test writes the set with
 * write_fixture or written_fixture, hands the bytes to a reader directly or through snapshot_file,
 * and checks the result of read_all against fixture(). Reference values come from a Python script
 * and are held in a map for the whole process. Tests that use them call REQUIRE_GOLDEN first,
 * because the map is empty when the script cannot run.
 */
#pragma once
// Test fixture of the snapshot container tests: a row type, sections of rows, and the
// bytes an independent writer (golden/binary_snapshot.py) makes of them.

#include "exception_reading.hpp"
#include "golden_script.hpp"

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/snapshot/binary_snapshot.hpp>
#include <korvo/chain/snapshot/integrity_hash_snapshot_writer.hpp>

#include <jx/filesystem.hpp>
#include <jx/reflect/reflect.hpp>
#include <jx/variant_object.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

namespace snapshot_test {
struct test_row {
   uint64_t id = 0;
   std::string text;
   bool flag = false;
   bool operator==(const test_row&) const = default;
};
}  // namespace snapshot_test
// Members are listed by hand, so one added to the struct must be added here too. The namespace is
// closed around the macro, which names the type in full.
JX_REFLECT(snapshot_test::test_row, (id)(text)(flag))

namespace snapshot_test {

using namespace korvo::chain;

// A single - stands for no bytes. Digits are taken in pairs, so 0aff gives the two bytes 0x0a and
// 0xff.
inline std::string from_hex(const std::string& hex) {
   std::string out;
   if (hex == "-") return out;
   for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
   return out;
}

inline std::string to_hex(const std::string& bytes) {
   static const char* d = "0123456789abcdef";
   std::string out;
   // The unsigned type matters: a negative char shifted right would index before the digit table.
   for (unsigned char c : bytes) {
      out.push_back(d[c >> 4]);
      out.push_back(d[c & 15]);
   }
   return out;
}

// The script runs once, on the first call, and later calls share the map. Only lines of exactly
// two words count, as name and value, and a repeated name keeps its last value.
inline const std::map<std::string, std::string>& golden_values() {
   static const std::map<std::string, std::string> values = [] {
      std::map<std::string, std::string> v;
      const auto r = golden::run("binary_snapshot.py");
      if (r.ran)
         for (const auto& line : r.lines)
            if (line.size() == 2) v[line[0]] = line[1];
      return v;
   }();
   return values;
}

// GTEST_SKIP returns from the function it stands in, so this belongs directly in the test body,
// ahead of any use of the values.
#define REQUIRE_GOLDEN()                                                                     \
   if (golden_values().empty()) GTEST_SKIP() << "python3 could not run golden/binary_snapshot.py"

// Covers an ordinary section with an empty text, a section without rows, and a non-ASCII name
// whose row holds the largest id and a text of 200 bytes.
inline const std::vector<std::pair<std::string, std::vector<test_row>>>& fixture() {
   static const std::vector<std::pair<std::string, std::vector<test_row>>> f{
       {"korvo::chain::first", {{1, "alpha", true}, {2, "", false}}},
       {"empty", {}},
       {"\xc3\xa9t\xc3\xa9", {{~uint64_t{0}, std::string(200, 'x'), true}}},
   };
   return f;
}

// Works with any writer offering these calls. Each section is closed before the next starts, and
// finalize comes once, after the last.
template <typename Writer>
inline void write_fixture(Writer& w) {
   for (const auto& [name, rows] : fixture()) {
      w.write_start_section(name);
      for (const auto& r : rows) w.write_row(detail::snapshot_row_writer<test_row>(r));
      w.write_end_section();
   }
   w.finalize();
}

inline std::string written_fixture() {
   std::ostringstream out;
   ostream_snapshot_writer w(out);
   write_fixture(w);
   return out.str();
}

/// A small state database for the section templates, which take one (rows of these tests
/// are their own snapshot rows and never touch it).
inline tovarix::database& test_database() {
   // Statics are destroyed in reverse order, so the database closes before its directory goes.
   static jx::temp_directory dir;
   static tovarix::database db(dir.path(), tovarix::database::read_write, 4u << 20);
   return db;
}

/// Reads every row of every fixture section; throws what the reader throws.
inline std::vector<std::vector<test_row>> read_all(snapshot_reader& r) {
   std::vector<std::vector<test_row>> out;
   for (const auto& [name, rows] : fixture()) {
      auto& got = out.emplace_back();
      r.read_section(name, [&](auto& section) {
         // read_row reads first and then tells whether more rows remain, so an empty section must
         // be left before the loop. It still contributes an empty vector, keeping the result
         // aligned with fixture().
         if (section.empty()) return;
         bool more = true;
         while (more) {
            test_row row;
            more = section.read_row(row, test_database());
            got.push_back(row);
         }
      });
   }
   return out;
}

/// A file holding given bytes, removed when the object goes.
class snapshot_file {
 public:
   explicit snapshot_file(const std::string& bytes) {
      static std::atomic<int> counter{0};
      // The process id separates parallel test processes and the counter separates files within
      // one. The stream closes as the constructor ends, so the bytes are written out before the
      // path is used.
      path = std::filesystem::temp_directory_path() /
             ("brivon-snapshot-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".bin");
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
   }
   ~snapshot_file() {
      // With an error code, remove does not throw on a file system error, which a destructor must
      // not let out.
      std::error_code ec;
      std::filesystem::remove(path, ec);
   }
   // A copy would remove the same file a second time, while the other object still needed it.
   snapshot_file(const snapshot_file&) = delete;
   snapshot_file& operator=(const snapshot_file&) = delete;

   std::filesystem::path path;
};

}  // namespace snapshot_test
