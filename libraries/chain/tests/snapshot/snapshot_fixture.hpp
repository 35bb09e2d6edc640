#pragma once
// Test fixture of the snapshot container tests: a row type, sections of rows, and the
// bytes an independent writer (golden/binary_snapshot.py) makes of them.

#include "support/exception_reading.hpp"
#include "support/golden_script.hpp"

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/snapshot/binary_snapshot.hpp>
#include <korvo/chain/snapshot/integrity_hash_snapshot_writer.hpp>

#include <jx/filesystem.hpp>
#include <jx/reflect/reflect.hpp>
#include <jx/variant_object.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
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
JX_REFLECT(snapshot_test::test_row, (id)(text)(flag))

namespace snapshot_test {

using namespace korvo::chain;

inline std::string from_hex(const std::string& hex) {
   std::string out;
   if (hex == "-") return out;
   for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
   return out;
}

inline std::string to_hex(const std::string& bytes) {
   static const char* d = "0123456789abcdef";
   std::string out;
   for (unsigned char c : bytes) {
      out.push_back(d[c >> 4]);
      out.push_back(d[c & 15]);
   }
   return out;
}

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

#define REQUIRE_GOLDEN()                                                                     \
   if (golden_values().empty()) GTEST_SKIP() << "python3 could not run golden/binary_snapshot.py"

inline const std::vector<std::pair<std::string, std::vector<test_row>>>& fixture() {
   static const std::vector<std::pair<std::string, std::vector<test_row>>> f{
       {"korvo::chain::first", {{1, "alpha", true}, {2, "", false}}},
       {"empty", {}},
       {"\xc3\xa9t\xc3\xa9", {{~uint64_t{0}, std::string(200, 'x'), true}}},
   };
   return f;
}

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
      path = std::filesystem::temp_directory_path() /
             ("brivon-snapshot-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".bin");
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
   }
   ~snapshot_file() {
      std::error_code ec;
      std::filesystem::remove(path, ec);
   }
   snapshot_file(const snapshot_file&) = delete;
   snapshot_file& operator=(const snapshot_file&) = delete;

   std::filesystem::path path;
};

/// The field of the fixture file a byte lies in, worked out from the container layout (header,
/// then per section size, row count, name, terminator and rows; then the end marker) and the
/// packed form of a row (id, text length, text, flag), independently of any reader or writer.
struct fixture_byte {
   enum kind_t { magic, version, size, count, name, terminator, id, text_length, text, flag, end_marker };
   kind_t kind;
   size_t section = 0;  ///< index into fixture()
   size_t row = 0;      ///< index into the section's rows
   size_t offset = 0;   ///< offset of the byte within its field
};

inline std::vector<fixture_byte> fixture_layout() {
   std::vector<fixture_byte> out;
   auto field = [&](fixture_byte::kind_t k, size_t n, size_t section = 0, size_t row = 0) {
      for (size_t i = 0; i < n; ++i) out.push_back({k, section, row, i});
   };
   field(fixture_byte::magic, 4);
   field(fixture_byte::version, 4);
   for (size_t s = 0; s < fixture().size(); ++s) {
      const auto& [name, rows] = fixture()[s];
      field(fixture_byte::size, 8, s);
      field(fixture_byte::count, 8, s);
      field(fixture_byte::name, name.size(), s);
      field(fixture_byte::terminator, 1, s);
      for (size_t r = 0; r < rows.size(); ++r) {
         field(fixture_byte::id, 8, s, r);
         field(fixture_byte::text_length, rows[r].text.size() < 128 ? 1 : 2, s, r);
         field(fixture_byte::text, rows[r].text.size(), s, r);
         field(fixture_byte::flag, 1, s, r);
      }
   }
   field(fixture_byte::end_marker, 8);
   return out;
}

inline std::vector<std::vector<test_row>> fixture_rows_only() {
   std::vector<std::vector<test_row>> out;
   for (const auto& [name, rows] : fixture()) out.push_back(rows);
   return out;
}

/// Flips bit `bit` of byte `at` of the fixture file and checks what `make_reader` makes of it
/// against what the damaged field calls for: the exact refusal, or the exact rows.
/// `version_message` is the reader's text for a wrong version.
template <typename MakeReader>
void expect_flip_outcome(const std::string& good, size_t at, int bit, const std::string& version_message,
                         MakeReader&& make_reader) {
   static const auto layout = fixture_layout();
   ASSERT_EQ(layout.size(), good.size()) << "the fixture's layout";
   const fixture_byte b = layout[at];
   SCOPED_TRACE("byte " + std::to_string(at) + " (field " + std::to_string(int(b.kind)) + ", section " +
                std::to_string(b.section) + ") bit " + std::to_string(bit));
   std::string bytes = good;
   bytes[at] = static_cast<char>(bytes[at] ^ (1 << bit));
   auto reader = make_reader(bytes);
   snapshot_reader& r = *reader;

   auto refusal = [](const std::function<void()>& f) -> std::shared_ptr<jx::exception> {
      try {
         f();
      } catch (const jx::exception& e) {
         return e.dynamic_copy_exception();
      }
      return nullptr;
   };
   auto first_format = [](const jx::exception& e) { return chain_test::formats(e).at(0); };
   const auto validate_error = refusal([&] { r.validate(); });
   std::vector<std::vector<test_row>> rows;
   const auto read_error = refusal([&] {
      r.return_to_header();
      rows = read_all(r);
   });
   r.clear_section();

   auto expect_rows = [&](const std::vector<std::vector<test_row>>& expected) {
      EXPECT_FALSE(validate_error) << validate_error->to_detail_string();
      EXPECT_EQ(r.total_row_count(), 3u);
      ASSERT_FALSE(read_error) << read_error->to_detail_string();
      EXPECT_EQ(rows, expected);
   };
   auto changed = fixture_rows_only();
   test_row* damaged_row = b.kind >= fixture_byte::id && b.kind <= fixture_byte::flag ? &changed[b.section][b.row] : nullptr;
   switch (b.kind) {
      case fixture_byte::magic:
         ASSERT_TRUE(validate_error);
         EXPECT_EQ(validate_error->code(), snapshot_exception::code_value);
         EXPECT_EQ(first_format(*validate_error), "Binary snapshot has unexpected magic number!");
         break;
      case fixture_byte::version:
         ASSERT_TRUE(validate_error);
         EXPECT_EQ(validate_error->code(), snapshot_exception::code_value);
         EXPECT_EQ(first_format(*validate_error), version_message);
         EXPECT_EQ(chain_test::arg(*validate_error, 0, "actual"), std::to_string(1u ^ (1u << (8 * b.offset + bit))));
         break;
      case fixture_byte::name:
      case fixture_byte::terminator:
         // The walk is intact; the section is no longer found under its name.
         EXPECT_FALSE(validate_error) << validate_error->to_detail_string();
         EXPECT_EQ(r.total_row_count(), 3u);
         ASSERT_TRUE(read_error);
         EXPECT_EQ(read_error->code(), snapshot_exception::code_value);
         EXPECT_EQ(first_format(*read_error), "Binary snapshot has no section named ${n}");
         EXPECT_EQ(chain_test::arg(*read_error, 0, "n"), fixture()[b.section].first);
         break;
      case fixture_byte::count: {
         EXPECT_FALSE(validate_error) << validate_error->to_detail_string();
         const uint64_t stored = fixture()[b.section].second.size();
         const uint64_t damaged = stored ^ (uint64_t(1) << (8 * b.offset + bit));
         EXPECT_EQ(r.total_row_count(), 3 - stored + damaged);
         // Another number of rows is never read back as the written ones.
         EXPECT_TRUE(read_error || rows != fixture_rows_only());
         break;
      }
      case fixture_byte::size:
      case fixture_byte::end_marker:
         // No size flip lands the walk on eight 0xFF bytes: the chain of sections breaks.
         EXPECT_TRUE(validate_error);
         if (b.kind == fixture_byte::end_marker) {
            // Every section still lies before the marker.
            ASSERT_FALSE(read_error) << read_error->to_detail_string();
            EXPECT_EQ(rows, fixture_rows_only());
         }
         break;
      case fixture_byte::text_length:
         EXPECT_FALSE(validate_error) << validate_error->to_detail_string();
         EXPECT_TRUE(read_error || rows != fixture_rows_only());
         break;
      case fixture_byte::id:
         damaged_row->id ^= uint64_t(1) << (8 * b.offset + bit);
         expect_rows(changed);
         break;
      case fixture_byte::text:
         damaged_row->text[b.offset] = static_cast<char>(damaged_row->text[b.offset] ^ (1 << bit));
         expect_rows(changed);
         break;
      case fixture_byte::flag:
         if (bit == 0) {
            damaged_row->flag = !damaged_row->flag;
            expect_rows(changed);
         } else {
            // A flag byte other than 0 or 1.
            EXPECT_FALSE(validate_error) << validate_error->to_detail_string();
            ASSERT_TRUE(read_error);
            EXPECT_EQ(first_format(*read_error), "(b & ~1) == 0: ");
         }
         break;
   }
}

}  // namespace snapshot_test
