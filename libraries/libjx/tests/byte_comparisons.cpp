// A comparison of two byte strings tells where they first differ, with a window of each side,
// in memory bounded by that window: two logs of tens of megabytes that differ in one byte give a
// short message, where GoogleTest's own comparison of them builds gigabytes.

#include "byte_comparisons.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct comparison_case {
   std::string name;
   std::string left, right;
   bool same;
   std::vector<std::string> told;  ///< what the failure says, each in it
};

std::vector<comparison_case> comparison_cases() {
   std::string long_left(1000, 'a'), long_right = long_left;
   long_right[700] = 'b';
   std::string binary_left("\x00\x01\n\xff", 4), binary_right("\x00\x01\n\xfe", 4);
   return {
       {"the same bytes", "abc\ndef", "abc\ndef", true, {}},
       {"both empty", "", "", true, {}},
       {"one byte apart in the middle", long_left, long_right, false,
        {"the left holds 1000 bytes, the right 1000", "differ first at byte 700", "bytes 684..715: \"aaaaaaaaaaaaaaaa",
         "\"aaaaaaaaaaaaaaaabaaaaaaaaaaaaaaa\""}},
       {"the left a start of the right", "abc", "abcdef", false,
        {"differ first at byte 3 (where the left ends)", "left  bytes 0..2: \"abc\"", "right bytes 0..5: \"abcdef\""}},
       {"the right a start of the left", "abcdef", "abc", false, {"differ first at byte 3 (where the right ends)"}},
       {"empty beside bytes", "", "x", false, {"the left holds 0 bytes, the right 1", "differ first at byte 0"}},
       {"bytes beyond text escaped", binary_left, binary_right, false,
        {"differ first at byte 3", "\"\\x00\\x01\\n\\xff\"", "\"\\x00\\x01\\n\\xfe\""}},
       {"the first of two differences", "xbcdefY", "abcdefZ", false, {"differ first at byte 0"}},
   };
}

TEST(byte_comparisons, tell_where_two_byte_strings_first_differ) {
   for (const auto& c : comparison_cases()) {
      SCOPED_TRACE(c.name);
      const auto r = jx_test::same_bytes(c.left, c.right);
      EXPECT_EQ(static_cast<bool>(r), c.same) << r.message();
      for (const auto& words : c.told) EXPECT_NE(std::string(r.message()).find(words), std::string::npos) << r.message();
      // Their difference, asked the other way, holds where sameness fails.
      const auto other = jx_test::other_bytes(c.left, c.right);
      EXPECT_EQ(static_cast<bool>(other), !c.same) << other.message();
      if (c.same) {
         EXPECT_NE(std::string(other.message()).find("both hold the same " + std::to_string(c.left.size())),
                   std::string::npos)
             << other.message();
      }
      // The bytes of a vector, of a view and of a literal are compared as those of a string.
      const std::vector<char> left_chars(c.left.begin(), c.left.end());
      const std::vector<uint8_t> right_bytes(c.right.begin(), c.right.end());
      EXPECT_EQ(static_cast<bool>(jx_test::same_bytes(left_chars, right_bytes)), c.same);
      EXPECT_EQ(static_cast<bool>(jx_test::same_bytes(std::string_view(c.left), c.right.c_str())),
                c.same && c.right.find('\0') == std::string::npos);
   }
}

// A search for bytes among bytes finds them wherever they stand, NULs and all, and only them.
TEST(byte_comparisons, bytes_are_found_wherever_they_stand_among_others) {
   std::string block(1 << 20, '\0');
   for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 % 251);
   const std::string before(block.size() + 10, block[0]);  // the first byte everywhere: every place a start
   const std::string holding = before + block + "tail";
   std::string one_off = holding;
   one_off[before.size() + block.size() - 1] ^= 1;
   struct row {
      const char* what;
      std::string bytes, part;
      bool held;
   };
   const std::vector<row> rows{
       {"a block after a run of its first byte", holding, block, true},
       {"the block with its last byte changed", one_off, block, false},
       {"bytes holding NULs", std::string("a\0b\0c", 5), std::string("\0c", 2), true},
       {"a part longer than the bytes", "abc", "abcd", false},
       {"the empty part", "abc", "", true},
       {"among no bytes", "", "a", false},
   };
   for (const auto& r : rows) {
      EXPECT_EQ(jx_test::holds_bytes(r.bytes, r.part), r.held) << r.what;
      EXPECT_EQ(jx_test::holds_bytes(std::string_view(r.bytes), std::vector<char>(r.part.begin(), r.part.end())), r.held)
          << r.what << ", as a view and a vector";
   }
}

TEST(byte_comparisons, tell_where_two_files_first_differ) {
   const fs::path dir = fs::temp_directory_path() / ("jx-byte-comparisons-" + std::to_string(::getpid()));
   fs::create_directories(dir);
   const auto write = [&](const std::string& name, const std::string& bytes) {
      std::ofstream(dir / name, std::ios::binary) << bytes;
      return dir / name;
   };
   // Longer than one block read, so that a difference in a later block is told at its offset.
   std::string big(200000, 'q');
   std::string big_other = big;
   big_other[150001] = 'r';
   const struct {
      std::string name;
      fs::path left, right;
      bool same;
      std::string told;
   } cases[] = {
       {"the same bytes", write("a", big), write("b", big), true, ""},
       {"one byte apart in a later block", write("c", big), write("d", big_other), false, "differ first at byte 150001"},
       {"a cut copy", write("e", big), write("f", big.substr(0, 65536)), false, "differ first at byte 65536"},
       {"both empty", write("g", ""), write("h", ""), true, ""},
       {"a file that is not there", dir / "absent", write("i", "x"), false, "cannot be read"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto r = jx_test::same_file_bytes(c.left, c.right);
      EXPECT_EQ(static_cast<bool>(r), c.same) << r.message();
      if (!c.told.empty()) {
         EXPECT_NE(std::string(r.message()).find(c.told), std::string::npos) << r.message();
      }
   }
   if (const auto r = jx_test::same_file_bytes(dir / "c", dir / "d"); !r) {
      EXPECT_NE(std::string(r.message()).find("bytes 149985..150016"), std::string::npos) << r.message();
   }
   fs::remove_all(dir);
}

/// This process's address space in bytes (VmSize), 0 where it cannot be read.
uint64_t address_space_in_use() {
   std::ifstream in("/proc/self/status");
   for (std::string line; std::getline(in, line);)
      if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
   return 0;
}

// Two logs of 30 MB, lines of 100 bytes, one byte apart near their end: the failing comparison
// tells that byte, in a child whose address space may grow by 256 MiB beyond the two strings
// alone. A comparison whose message grows with the strings compared ends there in a failed
// allocation or a kill.
TEST(byte_comparisons, a_failing_comparison_of_large_strings_stays_in_bounded_memory) {
   const pid_t pid = ::fork();
   ASSERT_GE(pid, 0);
   if (pid == 0) {
      const uint64_t used = address_space_in_use();
      if (used == 0) ::_exit(3);
      constexpr uint64_t size = 30u << 20;
      const rlimit limit{used + 2 * size + (256u << 20), used + 2 * size + (256u << 20)};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(4);
      try {
         std::string left(size, 'x');
         for (uint64_t at = 99; at < size; at += 100) left[at] = '\n';
         std::string right = left;
         right[size - 1000] = 'y';
         const auto r = jx_test::same_bytes(left, right);
         const std::string said = r.message();
         ::_exit(!r && said.find("differ first at byte " + std::to_string(size - 1000)) != std::string::npos &&
                         said.size() < 1024
                     ? 0
                     : 1);
      } catch (const std::bad_alloc&) {
         ::_exit(2);
      }
   }
   int ws = 0;
   ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
   ASSERT_TRUE(WIFEXITED(ws)) << "the comparison ended by signal " << WTERMSIG(ws);
   EXPECT_NE(WEXITSTATUS(ws), 3) << "this process's address space cannot be read";
   EXPECT_NE(WEXITSTATUS(ws), 4) << "the address-space limit cannot be set";
   EXPECT_NE(WEXITSTATUS(ws), 2) << "the comparison ran out of the memory its message may take";
   EXPECT_NE(WEXITSTATUS(ws), 1) << "the failing comparison did not tell the byte where they differ";
   EXPECT_EQ(WEXITSTATUS(ws), 0);
}

}  // namespace
