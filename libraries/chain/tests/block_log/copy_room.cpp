// The room a copying run asks for before it writes: each file rounded up to the file system's
// units without wrapping, and a copied range's log as many bytes as the copy really writes.

#include "block_log/block_log_tools_util.hpp"

#include "../../src/block_log/block_log_tools_detail.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <stdlib.h>

namespace {

namespace fs = std::filesystem;
using namespace korvo::chain;

TEST(copy_room, each_file_takes_whole_units_and_the_sum_never_wraps) {
   struct row {
      const char* name;
      std::vector<uint64_t> files;
      uint64_t unit;
      uint64_t need;
   };
   const std::vector<row> rows = {
      {"nothing written", {}, 4096, 0},
      {"an empty file takes no unit", {0}, 4096, 0},
      {"one byte takes a unit", {1}, 4096, 4096},
      {"a whole unit", {4096}, 4096, 4096},
      {"each file rounded on its own", {4097, 1}, 4096, 3 * 4096},
      {"a unit of 0 is taken as bytes", {5, 7}, 0, 12},
      {"a file too large to round is held at the top", {UINT64_MAX}, 4096, UINT64_MAX},
      {"a sum too large is held at the top", {UINT64_MAX - 10, 4096}, 1, UINT64_MAX},
   };
   for (const auto& r : rows) EXPECT_EQ(tools_detail::room_needed(r.files, r.unit), r.need) << r.name;
}

// The log bytes counted for a range are those of the part an extraction of that range writes.
TEST(copy_room, a_range_is_counted_as_the_bytes_its_copy_writes) {
   std::string tmpl = (fs::temp_directory_path() / "copy-room-XXXXXX").string();
   ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
   const fs::path base = tmpl;
   // Blocks of different sizes, so that a count taken from the wrong slot is seen.
   tools_test::make_log_sized(base / "blocks", 1, 30, [](uint32_t n) { return 100 + 37 * n; });
   struct row {
      uint32_t first;
      uint32_t last;
   };
   const std::vector<row> rows = {{1, 30}, {1, 1}, {2, 30}, {5, 12}, {30, 30}};
   for (const auto& r : rows) {
      SCOPED_TRACE("blocks " + std::to_string(r.first) + " to " + std::to_string(r.last));
      const fs::path out = base / ("out-" + std::to_string(r.first) + "-" + std::to_string(r.last));
      block_log::extract_block_range(base / "blocks", out, r.first, r.last);
      const auto [log, index] = blocklog_files(out, r.first, r.last - r.first + 1);
      tools_detail::log_bundle b(base / "blocks", true);
      const uint64_t count = uint64_t(r.last - r.first) + 1;
      EXPECT_EQ(tools_detail::kept_log_bytes(b, r.first - 1, count, 4 + 4 + 32 + 8), fs::file_size(log));
      EXPECT_EQ(count * 8, fs::file_size(index));
   }
   std::error_code ec;
   fs::remove_all(base, ec);
}

}  // namespace
