// `snapshot info` against snapshots of every generation written by an independent writer
// (golden/snapshots.py): standard output byte for byte, the version warning, truncated and
// damaged files.

#include <korvo/chain/snapshot/snapshot_info.hpp>
#include <korvo/chain/snapshot/threaded_snapshot_reader.hpp>

#include <jx/exception/exception.hpp>
#include <jx/io/json.hpp>

#include <boost/interprocess/exceptions.hpp>

#include "program_run.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using program_run::read_file;
using program_run::run_result;
using program_run::write_file;

std::string from_hex(const std::string& hex) {
   std::string out;
   for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
   return out;
}

class snapshot_info_command : public ::testing::Test {
 protected:
   void SetUp() override {
      std::string tmpl = (fs::temp_directory_path() / "brivon-snapshot-info-XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      dir = tmpl;
      const std::optional<std::string> text = program_run::golden_writer_output("snapshots.py", dir);
      if (!text) GTEST_SKIP() << "python3 could not run golden/snapshots.py";
      std::istringstream lines(*text);
      std::string name, hex;
      while (lines >> name >> hex) expected[name] = from_hex(hex);
   }
   void TearDown() override {
      std::error_code ec;
      fs::remove_all(dir, ec);
   }

   run_result run(const std::vector<std::string>& args) {
      run_result r = program_run::run_brivon_util(args, dir);
      EXPECT_TRUE(r.exited) << "the program did not exit normally";
      return r;
   }

   fs::path dir;
   std::map<std::string, std::string> expected;
};

TEST_F(snapshot_info_command, prints_every_generation_byte_for_byte) {
   const std::vector<std::string> names{"v2",        "v3",     "v4",      "v5",         "v6", "v7",
                                        "v8-legacy", "v8-new", "v8-both", "v8-neither", "v9"};
   for (const auto& name : names) {
      ASSERT_TRUE(expected.count(name)) << name;
      const fs::path file = dir / (name + ".bin");
      const std::string before = read_file(file);
      const auto r = run({"snapshot", "info", file.string()});
      EXPECT_EQ(r.status, 0) << name << ": " << r.err;
      EXPECT_EQ(r.out, expected[name]) << name;
      const bool warned = r.err.find("Snapshot version 9 is not supported by this version of brivon-util, trying to "
                                     "parse anyways...") != std::string::npos;
      EXPECT_EQ(warned, name == "v9") << name << ": " << r.err;
      EXPECT_EQ(read_file(file), before) << name << ": the snapshot changed";
   }
}

TEST_F(snapshot_info_command, truncated_block_state_section_fails_with_255) {
   // The block state is the third section; cutting the file inside it leaves its size field
   // pointing past the end.
   const fs::path file = dir / "v8-new.bin";
   std::string bytes = read_file(file);
   const auto at = bytes.find("korvo::chain::block_state");
   ASSERT_NE(at, std::string::npos);
   const fs::path cut = dir / "cut.bin";
   write_file(cut, bytes.substr(0, at + 60));
   const auto r = run({"snapshot", "info", cut.string()});
   EXPECT_EQ(r.status, 255);
   EXPECT_TRUE(r.out.empty()) << r.out;
   EXPECT_NE(r.err.find("Binary snapshot section too short"), std::string::npos) << r.err;

   const auto missing = run({"snapshot", "info", (dir / "nothing.bin").string()});
   EXPECT_EQ(missing.status, 255);
   EXPECT_TRUE(missing.out.empty());
}

// Cuts and flipped bits of every golden file, summarised in process. A cut file either is
// refused or, once the cut lies past everything the summary reads, gives the whole file's
// summary: the answering cuts are exactly the longest ones. Flipped bits and extreme header
// values answer or throw a library exception.
TEST_F(snapshot_info_command, damaged_snapshots_answer_or_throw) {
   size_t made = 0;
   // The summary, or nothing when refused.
   const auto summarise = [&](const std::string& bytes) -> std::optional<std::string> {
      // A fresh file each time: rewriting one that was just mapped is slow on some filesystems.
      const fs::path damaged = dir / ("damaged-" + std::to_string(made++) + ".bin");
      write_file(damaged, bytes);
      struct remove_after {
         fs::path p;
         ~remove_after() {
            std::error_code ec;
            fs::remove(p, ec);
         }
      } cleanup{damaged};
      try {
         korvo::chain::threaded_snapshot_reader reader(damaged);
         const jx::variant v = korvo::chain::snapshot_info(reader);
         reader.clear_section();
         return jx::json::to_string(v);
      } catch (const jx::exception&) {
         return std::nullopt;
      } catch (const boost::interprocess::interprocess_exception&) {
         EXPECT_TRUE(bytes.empty());  // only an empty file cannot be mapped
         return std::nullopt;
      }
   };
   size_t answered = 0, refused = 0;
   for (const auto& [name, out] : expected) {
      SCOPED_TRACE(name);
      const std::string good = read_file(dir / (name + ".bin"));
      const auto whole = summarise(good);
      ASSERT_TRUE(whole);
      // Every cut of the richest file, a spread of cuts of the others.
      const size_t cut_step = name == "v8-both" ? 1 : 9;
      std::optional<size_t> first_answer;
      for (size_t cut = 0; cut < good.size(); cut += cut_step) {
         const auto got = summarise(good.substr(0, cut));
         if (got) {
            EXPECT_EQ(*got, *whole) << "cut at " << cut;
            if (!first_answer) first_answer = cut;
         } else {
            EXPECT_FALSE(first_answer) << "cut at " << cut << " refused after the cut at " << *first_answer
                                       << " was summarised";
         }
         (got ? answered : refused)++;
      }
      for (size_t at = 0; at < good.size(); at += 11) {
         std::string bytes = good;
         bytes[at] = static_cast<char>(bytes[at] ^ 0x80);
         (summarise(bytes) ? answered : refused)++;
      }
      // Extreme sizes and counts in every section header.
      for (size_t at = 8; at + 16 <= good.size(); at += 8) {
         for (uint64_t v : {~uint64_t{0} - 1, uint64_t{1} << 63, uint64_t{0}}) {
            std::string bytes = good;
            for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
            (summarise(bytes) ? answered : refused)++;
         }
      }
   }
   EXPECT_GT(refused, 0u);
   EXPECT_GT(answered, 0u);
}

}  // namespace
