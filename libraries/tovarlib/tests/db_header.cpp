// Packed database header and build environment.

#include <tovarix/db_header.hpp>
#include <tovarix/environment.hpp>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/version.hpp>
#include <gtest/gtest.h>

#include <jx/exception/exception.hpp>
#include <jx/io/datastream.hpp>
#include <jx/io/raw.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

namespace {

/// The texts of every message of `e`, one a line: the detail text stops at its time limit, which
/// a loaded machine reaches before the rethrow contexts are written.
std::string messages_of(const jx::exception& e) {
   std::string text;
   for (const auto& m : e.get_log()) text += m.get_message() + "\n";
   return text;
}

using tovarix::db_header;
using tovarix::environment;

#ifdef NDEBUG
// Follows NDEBUG as this file is compiled; header byte 9 and the "debug" key of the dynamic value
// are both checked against it.
constexpr bool debug_build = false;
#else
constexpr bool debug_build = true;
#endif

/// The 1024-byte header area a new file starts with.
std::vector<char> default_area() {
   // The area is zeroed first and the stream writes into it in place, so bytes that packing does
   // not reach stay zero; the layout test relies on that for 784 to 1023.
   std::vector<char> area(tovarix::header_area_size, 0);
   jx::datastream<char*> ds(area.data(), area.size());
   jx::raw::pack(ds, db_header{});
   return area;
}

// Assembles the value byte by byte from the highest address down, so the result does not depend on
// the host's byte order: 34 12 00 00 gives 0x1234.
uint32_t le32(const char* p) {
   uint32_t v = 0;
   // Without the cast a byte of 0x80 or more could be sign-extended and set all the higher bits of
   // `v`.
   for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
   return v;
}

// Pins the on-disk offsets: id at 0, dirty 8, debug 9, os 10, arch 11, Boost version 12 to 15,
// reserved 16 to 527, compiler text 528 to 783. A field that moves makes existing files
// unreadable.
TEST(db_header, default_header_has_the_documented_layout) {
   const auto area = default_area();
   EXPECT_EQ(std::string(area.data(), 8), "TOVARI01");
   EXPECT_EQ(area[8], 0) << "dirty";
   EXPECT_EQ(area[9], debug_build ? 1 : 0) << "debug";
   EXPECT_EQ(area[10], 0) << "OS_LINUX";
   EXPECT_EQ(area[11], 0) << "ARCH_X86_64";
   EXPECT_EQ(le32(area.data() + 12), static_cast<uint32_t>(BOOST_VERSION));
   for (size_t i = 16; i < 528; ++i) ASSERT_EQ(area[i], 0) << "reserved byte " << i;
   // Reads up to the first zero byte. A compiler text longer than 255 characters is expected cut,
   // as the last of its 256 bytes is kept for the terminator.
   EXPECT_EQ(std::string(area.data() + 528), std::string(__VERSION__).substr(0, 255));
   EXPECT_EQ(area[528 + 255], 0) << "the compiler text always ends with a zero byte";
   for (size_t i = 784; i < 1024; ++i) ASSERT_EQ(area[i], 0) << "byte after the header " << i;
   EXPECT_EQ(jx::raw::pack_size(db_header{}), tovarix::packed_header_size);
}

TEST(db_header, reads_back_what_was_written) {
   const auto area = default_area();
   const auto h = jx::raw::unpack<db_header>(area.data(), static_cast<uint32_t>(area.size()));
   EXPECT_EQ(h.id, tovarix::header_id);
   EXPECT_FALSE(h.dirty);
   EXPECT_TRUE(h.dbenviron == environment());
}

TEST(db_header, reserved_bytes_are_ignored) {
   auto area = default_area();
   // Covers exactly bytes 16 to 527; one byte more would alter the compiler text and make the
   // environments differ.
   std::memset(area.data() + 16, 0xAB, 512);
   area[8] = 1;
   const auto h = jx::raw::unpack<db_header>(area.data(), static_cast<uint32_t>(area.size()));
   EXPECT_TRUE(h.dirty);
   EXPECT_TRUE(h.dbenviron == environment());
}

TEST(db_header, short_buffers_fail_and_784_bytes_suffice) {
   const auto area = default_area();
   // Lengths on and just before field boundaries: 7 ends inside the id, 15 inside the Boost
   // version, 527 inside the reserved bytes, and 783 is one byte short of the whole header.
   for (size_t len : {size_t{0}, size_t{7}, size_t{8}, size_t{15}, size_t{16}, size_t{527}, size_t{528}, size_t{783}}) {
      SCOPED_TRACE(len);
      try {
         (void)jx::raw::unpack<db_header>(area.data(), len);
         ADD_FAILURE() << "a header of " << len << " bytes was accepted";
      } catch (const jx::exception& e) {
         EXPECT_EQ(e.code(), jx::out_of_range_exception::code_value);
         EXPECT_NE(messages_of(e).find("error unpacking tovarix::db_header"), std::string::npos) << messages_of(e);
      }
   }
   EXPECT_NO_THROW((void)jx::raw::unpack<db_header>(area.data(), tovarix::packed_header_size));
}

// A bool byte may have only its lowest bit set: 2 & ~1 is 2, so it is refused. The os and arch
// bytes take any value, so a file with an unknown kind can still be unpacked and then compared.
TEST(db_header, bool_bytes_other_than_0_or_1_are_rejected) {
   struct row {
      size_t offset;
      char value;
      bool accepted;
      const char* field;
   };
   // Offset 9 is the debug flag inside the environment, so the error is expected to name the outer
   // field, "dbenviron".
   const row rows[] = {
      {8, 2, false, "dirty"},   {8, static_cast<char>(0xFF), false, "dirty"},
      {9, 2, false, "dbenviron"}, {10, static_cast<char>(200), true, ""},
      {11, 7, true, ""},        {8, 1, true, ""},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.offset);
      auto area = default_area();
      area[r.offset] = r.value;
      if (r.accepted) {
         EXPECT_NO_THROW((void)jx::raw::unpack<db_header>(area.data(), area.size()));
         continue;
      }
      try {
         (void)jx::raw::unpack<db_header>(area.data(), area.size());
         ADD_FAILURE() << "accepted";
      } catch (const jx::exception& e) {
         EXPECT_EQ(e.code(), jx::assert_exception::code_value);
         const auto detail = messages_of(e);
         EXPECT_NE(detail.find("(b & ~1) == 0"), std::string::npos) << detail;
         EXPECT_NE(detail.find(std::string("Error unpacking field ") + r.field), std::string::npos) << detail;
      }
   }
}

TEST(db_header, environments_compare_every_field) {
   const environment base;
   std::vector<std::pair<const char*, environment>> changed;
   // Each entry differs from a default environment in one field, so a comparison that forgets a
   // field fails under that field's name.
   auto add = [&](const char* what, auto change) {
      environment e;
      change(e);
      changed.emplace_back(what, e);
   };
   add("debug", [](environment& e) { e.debug = !e.debug; });
   // This row and the next are real changes only where the defaults are Linux and x86-64, which
   // the layout test also expects.
   add("os", [](environment& e) { e.os = environment::OS_MACOS; });
   add("arch", [](environment& e) { e.arch = environment::ARCH_ARM; });
   add("boost_version", [](environment& e) { e.boost_version += 100; });
   // Flipping a bit changes the byte whatever the compiler text is; a fixed letter might equal it.
   add("first compiler byte", [](environment& e) { e.compiler[0] ^= 1; });
   // This byte lies after the terminator, so the comparison must cover the whole array and not
   // stop at the first zero.
   add("last compiler byte", [](environment& e) { e.compiler[255] = 'x'; });
   for (const auto& [what, e] : changed) EXPECT_FALSE(e == base) << what;
   EXPECT_TRUE(environment() == base);
}

TEST(db_header, environment_as_dynamic_value) {
   struct row {
      uint8_t os, arch;
      const char* os_text;
      const char* arch_text;
   };
   // Named kinds become their names and numbers beyond them become decimal text: os 4 is the first
   // past OS_OTHER (3) and gives "4". Rows with unequal os and arch also show a mix-up of the two.
   const row rows[] = {
      {0, 0, "OS_LINUX", "ARCH_X86_64"}, {1, 1, "OS_MACOS", "ARCH_ARM"},   {2, 3, "OS_WINDOWS", "ARCH_OTHER"},
      {3, 2, "OS_OTHER", "ARCH_RISCV"},  {200, 7, "200", "7"},            {4, 255, "4", "255"},
   };
   for (const auto& r : rows) {
      environment e;
      e.os = static_cast<environment::os_kind_t>(r.os);
      e.arch = static_cast<environment::arch_kind_t>(r.arch);
      const jx::variant v(e);
      EXPECT_EQ(v["os"].as_string(), r.os_text);
      EXPECT_EQ(v["arch"].as_string(), r.arch_text);
   }
}

TEST(db_header, running_build_as_dynamic_value) {
   const jx::variant v{environment()};
   ASSERT_TRUE(v.is_object());
   const auto& obj = v.get_object();
   // Must stop the test on a mismatch: the loop below indexes `keys` once per entry and would run
   // past its five elements.
   ASSERT_EQ(obj.size(), 5u);
   const char* keys[] = {"debug", "os", "arch", "boost_version", "compiler"};
   size_t i = 0;
   for (const auto& entry : obj) EXPECT_EQ(entry.key(), keys[i++]);
   EXPECT_EQ(v["debug"].as_bool(), debug_build);
   EXPECT_EQ(v["os"].as_string(), "OS_LINUX");
   EXPECT_EQ(v["arch"].as_string(), "ARCH_X86_64");
   EXPECT_EQ(v["boost_version"].as_uint64(), static_cast<uint64_t>(BOOST_VERSION));
   EXPECT_EQ(v["compiler"].as_string(), std::string(__VERSION__).substr(0, 255));
}

TEST(db_header, compiler_text_of_256_bytes_is_kept_whole) {
   environment e;
   // Leaves no zero byte in the array, so the conversion has to stop at its size, 256; a zero at
   // index 3 then ends the text after "ggg".
   e.compiler.fill('g');
   EXPECT_EQ(jx::variant(e)["compiler"].as_string(), std::string(256, 'g'));
   e.compiler[3] = 0;
   EXPECT_EQ(jx::variant(e)["compiler"].as_string(), "ggg");
}

class db_header_file : public ::testing::Test {
 protected:
   void SetUp() override {
      std::string tmpl = (std::filesystem::temp_directory_path() / "tovarix-hdr-XXXXXX").string();
      // mkdtemp replaces the X's in the string's own buffer, so the folder's name is known only
      // after this call.
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      dir = tmpl;
   }
   void TearDown() override { std::filesystem::remove_all(dir); }
   void write(const std::filesystem::path& p, const std::vector<char>& bytes) {
      std::ofstream out(p, std::ios::binary);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
   }
   std::filesystem::path dir;
};

TEST_F(db_header_file, reads_the_header_from_the_start_of_a_file) {
   auto area = default_area();
   area[8] = 1;
   std::memset(area.data() + 16, 0x5A, 512);
   // Only the added bytes, 1024 to 4095, become 'z'; they stand for database contents behind the
   // header area.
   area.resize(4096, 'z');
   write(dir / "shared_memory.bin", area);
   const auto h = tovarix::read_db_header(dir / "shared_memory.bin");
   EXPECT_EQ(h.id, tovarix::header_id);
   EXPECT_TRUE(h.dirty);
   EXPECT_TRUE(h.dbenviron == environment());
}

TEST_F(db_header_file, a_short_file_fails) {
   for (size_t len : {size_t{0}, size_t{500}, size_t{783}}) {
      SCOPED_TRACE(len);
      auto area = default_area();
      area.resize(len);
      write(dir / "short.bin", area);
      EXPECT_THROW((void)tovarix::read_db_header(dir / "short.bin"), jx::exception);
   }
   // The packed 784 bytes are enough; the remaining 240 bytes of the header area need not be in
   // the file.
   auto exact = default_area();
   exact.resize(tovarix::packed_header_size);
   write(dir / "exact.bin", exact);
   EXPECT_EQ(tovarix::read_db_header(dir / "exact.bin").id, tovarix::header_id);
}

}  // namespace
