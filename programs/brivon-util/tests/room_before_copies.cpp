// Every command that copies the blocks it keeps (a front or range trim, a vacuum, an extract, a
// split, a merge) checks the room of each file system it writes to before it writes: on a disk
// with less room than the copy needs it is refused saying what it writes, how many bytes that
// needs and how many are free, with every input file untouched, and once the room is made the
// same command runs.

#include "generated_logs.hpp"
#include "program_run.hpp"
#include "small_file_systems.hpp"

#include <korvo/chain/block_log.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <sys/mount.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
namespace kc = korvo::chain;

namespace {

/// A file, told by its file system and inode.
using file_id = std::pair<dev_t, ino_t>;

/// Each regular file under `dir` by name: its file system and inode, and its bytes.
std::map<std::string, std::pair<file_id, std::string>> files_under(const fs::path& dir) {
   std::map<std::string, std::pair<file_id, std::string>> files;
   std::error_code ec;
   for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      files[fs::relative(e.path(), dir).generic_string()] = {{st.st_dev, st.st_ino}, program_run::read_file(e.path())};
   }
   return files;
}

/// What differs between two looks at a folder's files: a name gone or come, new bytes, another inode.
std::string differences(const std::map<std::string, std::pair<file_id, std::string>>& before,
                        const std::map<std::string, std::pair<file_id, std::string>>& after) {
   std::string said;
   for (const auto& [name, file] : before) {
      const auto now = after.find(name);
      if (now == after.end()) said += name + " is gone\n";
      else if (now->second.first != file.first) said += name + " is another inode\n";
      else if (now->second.second != file.second) said += name + " has other bytes\n";
   }
   for (const auto& [name, file] : after)
      if (!before.contains(name)) said += name + " was made\n";
   return said;
}

class room_before_copies : public ::testing::Test {
 protected:
   void SetUp() override {
      std::string tmpl = (fs::temp_directory_path() / "brivon-room-XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      base = tmpl;
   }
   void TearDown() override {
      disk.unmount();
      std::error_code ec;
      fs::remove_all(base, ec);
   }
   fs::path base;
   small_file_systems::one_tmpfs disk;
};

TEST_F(room_before_copies, a_copying_command_without_room_for_its_copy_says_so_before_it_writes) {
   if (const std::string& why = small_file_systems::mounts_refused(); !why.empty()) GTEST_SKIP() << why;
   const fs::path d = base / "disk";
   const auto plain = [](const fs::path& at) { generated_logs::write_log(at, 1, 200, {}, 1500); };
   const auto pruned = [](const fs::path& at) {
      generated_logs::write_log(at, 1, 200, kc::prune_blocklog_config{120, 4096, {}}, 1500);
   };
   const auto parts = [&](const fs::path& at) {
      plain(d / "whole");
      kc::block_log::extract_block_range(d / "whole", at, 1, 100);
      kc::block_log::extract_block_range(d / "whole", at, 101, 200);
      fs::remove_all(d / "whole");
   };
   struct row {
      const char* name;
      std::function<void(const fs::path&)> make;  ///< writes the command's input into the folder given
      std::vector<std::string> args;              ///< run in `base`, the input in disk/in
      const char* folder;                         ///< the folder told as short of room, below `base`
      bool own_disk = false;                      ///< `folder` is a file system of its own, the one filled
      bool no_room = false;                       ///< none left, for a copy smaller than a quarter of its input
   };
   const std::vector<row> rows = {
      {"front trim", plain,
       {"block-log", "--blocks-dir", "disk/in", "trim-blocklog", "--first", "50", "--last", "4294967295"}, "disk/in"},
      {"range trim", plain,
       {"block-log", "--blocks-dir", "disk/in", "trim-blocklog", "--first", "50", "--last", "150"}, "disk/in"},
      {"vacuum", pruned, {"block-log", "--blocks-dir", "disk/in", "vacuum"}, "disk/in"},
      {"extract", plain,
       {"block-log", "--blocks-dir", "disk/in", "extract-blocks", "--first", "20", "--last", "180", "--output-dir",
        "disk/out"},
       "disk/out"},
      {"split", plain, {"block-log", "split-blocks", "--blocks-dir", "disk/in", "--stride", "50", "--output-dir", "disk/out"},
       "disk/out"},
      {"merge", parts, {"block-log", "merge-blocks", "--blocks-dir", "disk/in", "--output-dir", "disk/out"}, "disk/out"},
      {"make-index", plain, {"block-log", "--blocks-dir", "disk/in", "make-index"}, "disk/in", false, true},
      {"make-index -o",
       [&](const fs::path& at) {
          plain(at);
          fs::create_directories(d / "out");
       },
       {"block-log", "--blocks-dir", "disk/in", "make-index", "-o", "disk/out/blocks.index"}, "disk/out", false, true},
      // The replaced pair is copied, not linked, into a backup folder on a disk of its own.
      {"front trim, its backup folder another disk", plain,
       {"block-log", "--blocks-dir", "disk/in", "trim-blocklog", "--first", "50", "--last", "4294967295"},
       "disk/in/old", true},
   };
   const std::regex told(R"(which need (\d+) bytes of room in (\S+), where (\d+) are free\. Nothing was changed)");
   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      ASSERT_TRUE(disk.mount(d, "mode=0755")) << "a tmpfs cannot be mounted at " << d;
      r.make(d / "in");
      // Room for a quarter of the input's bytes: less than any of these copies needs, but an index.
      uint64_t input = 0;
      for (const auto& [name, file] : files_under(d / "in")) input += file.second.size();
      const fs::path filled = r.own_disk ? base / r.folder : d;
      if (r.own_disk) {
         fs::create_directories(filled);
         ASSERT_TRUE(jx_test::mount_tmpfs(filled, "8m")) << "a tmpfs cannot be mounted at " << filled;
      }
      small_file_systems::fill(filled / "filler", r.no_room ? 0 : static_cast<off_t>(input / 4));
      if (HasFatalFailure()) return;
      const auto before = files_under(d);
      const bool out_before = fs::exists(d / "out");
      const auto refused = program_run::run_brivon_util(r.args, base, {.cwd = base});
      EXPECT_EQ(refused.status, 255) << refused.err;
      std::smatch m;
      const bool said = std::regex_search(refused.err, m, told);
      EXPECT_TRUE(said) << "not told what it needs before it writes:\n" << refused.err;
      EXPECT_EQ(refused.err.find("No space left"), std::string::npos) << "failed half way instead:\n" << refused.err;
      EXPECT_NE(refused.err.find("run the command again: "), std::string::npos) << refused.err;
      EXPECT_EQ(differences(before, files_under(d)), "") << "changed before it was refused:\n" << refused.err;
      EXPECT_EQ(fs::exists(d / "out"), out_before) << "the output folder it made is left";
      uint64_t need = 0;
      if (said) {
         need = std::stoull(m[1].str());
         EXPECT_EQ(fs::path(m[2].str()), base / r.folder) << refused.err;
         EXPECT_LT(std::stoull(m[3].str()), need) << refused.err;
      }
      // Room made, the same command runs, and what it wrote is what it said it needs room for:
      // every file it made in that folder, each rounded up to the file system's 4096-byte pages.
      fs::remove(filled / "filler");
      const auto before_run = files_under(d);
      const auto ran = program_run::run_brivon_util(r.args, base, {.cwd = base});
      EXPECT_EQ(ran.status, 0) << ran.err;
      std::set<file_id> old_inodes;
      for (const auto& [name, file] : before_run) old_inodes.insert(file.first);
      uint64_t written = 0, made = 0;
      for (const auto& [name, file] : files_under(base / r.folder))
         if (!old_inodes.contains(file.first) && !name.ends_with("blocks.lock")) {
            written += file.second.size();
            ++made;
         }
      EXPECT_GT(made, 0u) << "nothing was written";
      if (said) {
         EXPECT_GE(need, written) << "told less room than the copy takes";
         EXPECT_LE(need, written + made * 4096) << "told more room than the copy takes";
      }
      if (r.own_disk) ::umount2(filled.c_str(), MNT_DETACH);
      disk.unmount();
   }
}

}  // namespace
