// A node's folder and its copy by `cp -al` (rsnapshot and `rsync --link-dest` make them the same
// way) share every file: one inode under two names. Every writing command, run in the copy while
// a writer holds the live folder, in the copy with nothing running, and in the live folder with the
// backup standing, leaves the other folder's files with exactly their old bytes and inodes; it
// either does its work with files of its own (what it leaves is what it leaves in a folder that
// shares nothing) or is refused before it writes, naming the file; and the words the refusal
// prints, pasted into a shell as printed, let it go on.

#include "generated_logs.hpp"
#include "pasted_words.hpp"
#include "program_run.hpp"
#include "small_file_systems.hpp"

#include "../../../libraries/libjx/tests/holding_child.hpp"

#include <korvo/chain/block_log.hpp>
#include <korvo/chain/block_log_tools.hpp>
#include <korvo/chain/blocks_dir_lock.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using pasted_words::printed_words;
namespace kc = korvo::chain;

namespace {

/// What a file is: its inode and bytes (a folder or another kind, marked).
struct file_state {
   ino_t inode = 0;
   std::string bytes;
   bool operator==(const file_state&) const = default;
};

/// Every entry under `root`, by its name relative to `root`.
std::map<std::string, file_state> state_under(const fs::path& root) {
   std::map<std::string, file_state> m;
   for (const auto& e : fs::recursive_directory_iterator(root)) {
      struct stat st {};
      EXPECT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path();
      const std::string rel = e.path().lexically_relative(root).generic_string();
      m[rel] = {st.st_ino, S_ISREG(st.st_mode) ? program_run::read_file(e.path()) : S_ISDIR(st.st_mode) ? "<dir>" : "<other>"};
   }
   return m;
}

/// The bytes of every regular file under `root` but its folders' lock files (each stays, empty,
/// once made) and the captured output of a run.
std::map<std::string, std::string> bytes_under(const fs::path& root) {
   std::map<std::string, std::string> m;
   for (const auto& [rel, st] : state_under(root)) {
      if (fs::path(rel).filename() == kc::blocks_dir_lock::file_name || rel.rfind(".std", 0) == 0) continue;
      m[rel] = st.bytes;
   }
   return m;
}

/// The names under `root` that differ between two states, for a failure's words.
std::string differences(const std::map<std::string, file_state>& before, const std::map<std::string, file_state>& after) {
   std::string d;
   for (const auto& [rel, st] : before) {
      const auto it = after.find(rel);
      if (it == after.end()) d += " " + rel + " (gone)";
      else if (it->second.inode != st.inode) d += " " + rel + " (another inode)";
      else if (it->second.bytes != st.bytes) d += " " + rel + " (" + std::to_string(st.bytes.size()) + " bytes, now " +
                                                 std::to_string(it->second.bytes.size()) + ")";
   }
   for (const auto& [rel, st] : after)
      if (before.count(rel) == 0) d += " " + rel + " (new)";
   return d;
}

/// Runs `cmd` through the shell; false where it failed.
bool shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

std::string quoted(const fs::path& p) {
   std::string q = "'";
   for (const char c : p.string()) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
   q += '\'';
   return q;
}

/// The owner, group and mode of `p`, for a failure's words.
std::string looks_of(const fs::path& p) {
   struct stat st {};
   if (::lstat(p.c_str(), &st) != 0) return "<gone>";
   return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + std::to_string(st.st_mode & 07777);
}

/// The trim of the end the stopped run was making.
const std::vector<std::string> end_trim = {"trim-blocklog", "--first", "0", "--last", "150"};

/// Kills a trim of `dir`'s end after block 150 once its journal records the cuts and it has
/// judged its files, before it cuts anything; false where it ended otherwise.
bool stopped_before_its_cuts(const fs::path& dir) {
   const pid_t pid = ::fork();
   if (pid == 0) {
      kc::set_rewrite_step_hook([](const char* at) {
         if (std::string(at) == "files judged") ::raise(SIGKILL);
      });
      try {
         kc::block_log::trim_blocklog_end(dir, 150);
      } catch (...) {
      }
      ::_exit(0);
   }
   int ws = 0;
   ::waitpid(pid, &ws, 0);
   return WIFSIGNALED(ws) && WTERMSIG(ws) == SIGKILL;
}

class hard_link_copies : public ::testing::Test {
 protected:
   void SetUp() override {
      const char* tmp = std::getenv("TMPDIR");
      std::string made = std::string(tmp && *tmp ? tmp : "/tmp") + "/brivon-links-XXXXXX";
      ASSERT_NE(::mkdtemp(made.data()), nullptr);
      base = made;
      // A node's folder of 200 blocks with two parts of it, and a pruned one.
      generated_logs::write_log(base / "node", 1, 200, std::nullopt, 200);
      kc::block_log::extract_block_range(base / "node", base / "node" / "parts", 1, 100);
      kc::block_log::extract_block_range(base / "node", base / "node" / "parts", 101, 200);
      generated_logs::write_log(base / "pruned", 1, 200, kc::prune_blocklog_config{UINT32_MAX, 0x400000, std::nullopt},
                                200);
      // The folders are hard-link copies where the file system links: else nothing here is shared.
      ASSERT_TRUE(shell("cp -al " + quoted(base / "node") + " " + quoted(base / "probe")));
      struct stat a {}, b {};
      ASSERT_EQ(::stat((base / "node" / "blocks.log").c_str(), &a), 0);
      ASSERT_EQ(::stat((base / "probe" / "blocks.log").c_str(), &b), 0);
      if (a.st_ino != b.st_ino) GTEST_SKIP() << "cp -al made no hard links on the file system of " << base;
      fs::remove_all(base / "probe");
   }
   void TearDown() override {
      std::error_code ec;
      if (!base.empty()) fs::remove_all(base, ec);
   }
   program_run::run_result run(const std::vector<std::string>& args) {
      return program_run::run_brivon_util(args, base, {.cwd = base, .tmpdir = std::nullopt});
   }
   fs::path base;
};

}  // namespace

TEST_F(hard_link_copies, no_run_in_a_copy_or_its_live_folder_changes_a_file_the_other_still_holds) {
   enum class result { own_files, refused };
   const struct {
      std::string name;
      std::string from;                ///< the folder the live one is copied from
      bool stopped_trim = false;       ///< the live folder holds a stopped end trim before it is copied
      std::vector<std::string> args;   ///< after "block-log --blocks-dir <folder>"; "@" is that folder
      std::string blocks_dir = "";     ///< under the folder, the one given as --blocks-dir
      result does = result::own_files;
   } rows[] = {
      {"an end trim", "node", false, end_trim},
      {"a front trim", "node", false, {"trim-blocklog", "--first", "50", "--last", "4294967295"}},
      {"a trim of both ends", "node", false, {"trim-blocklog", "--first", "50", "--last", "150"}},
      {"make-index", "node", false, {"make-index"}},
      {"a vacuum", "pruned", false, {"vacuum"}},
      {"an extract into the folder", "node", false, {"extract-blocks", "--first", "1", "--last", "150", "--output-dir", "@/out"}},
      {"a split into the folder", "node", false, {"split-blocks", "--stride", "100", "--output-dir", "@/split"}},
      {"a merge of its parts", "node", false, {"merge-blocks", "--output-dir", "@/merged"}, "parts"},
      // The stopped run's journal, copied with the folder, would finish its cuts in place.
      {"the rerun of an end trim stopped before its cuts", "node", true, end_trim, "", result::refused},
   };
   enum class where { copy_beside_held_live, copy_alone, live_beside_backup };
   const std::pair<where, const char*> modes[] = {
      {where::copy_beside_held_live, "in the copy while a writer holds the live folder"},
      {where::copy_alone, "in the copy with nothing running"},
      {where::live_beside_backup, "in the live folder with its backup copy standing"},
   };
   int n = 0;
   for (const auto& row : rows) {
      const auto args_in = [&](const fs::path& folder) {
         std::vector<std::string> a = {"block-log", "--blocks-dir", (folder / row.blocks_dir).string()};
         for (const auto& w : row.args) a.push_back(w.rfind("@", 0) == 0 ? folder.string() + w.substr(1) : w);
         return a;
      };
      // What the command leaves in a folder that shares nothing.
      const fs::path reference = base / ("reference-" + std::to_string(n));
      ASSERT_TRUE(shell("cp -a " + quoted(base / row.from) + " " + quoted(reference)));
      if (row.stopped_trim) {
         ASSERT_TRUE(stopped_before_its_cuts(reference));
      }
      const auto made = run(args_in(reference));
      ASSERT_EQ(made.status, 0) << row.name << " in a folder of its own:\n" << made.err;
      const auto expected = bytes_under(reference);
      for (const auto& [mode, mode_name] : modes) {
         SCOPED_TRACE(row.name + " " + mode_name);
         // Named with a space, a quote and a `$`: the words printed must reach exactly these names.
         const fs::path live = base / ("live it's $HOME-" + std::to_string(n)),
                        copy = base / ("copy it's $HOME-" + std::to_string(n));
         ++n;
         ASSERT_TRUE(shell("cp -a " + quoted(base / row.from) + " " + quoted(live)));
         if (row.stopped_trim) {
            ASSERT_TRUE(stopped_before_its_cuts(live));
            // Modes a file made anew would not get: a file of the copy's own keeps them.
            fs::permissions(live / "blocks.log", fs::perms(0640));
            fs::permissions(live / "blocks.index", fs::perms(0600));
         }
         ASSERT_TRUE(shell("cp -al " + quoted(live) + " " + quoted(copy)));
         const fs::path target = mode == where::live_beside_backup ? live : copy;
         const fs::path other = mode == where::live_beside_backup ? copy : live;
         const auto other_before = state_under(other);
         const auto target_before = bytes_under(target);
         jx_test::holding_child writer;
         if (mode == where::copy_beside_held_live) {
            ASSERT_TRUE(writer.start([&](const auto& held) {
               const kc::blocks_dir_lock lock(live / row.blocks_dir);
               held();
            })) << "no writer could hold " << live / row.blocks_dir;
         }
         const auto r = run(args_in(target));
         EXPECT_EQ(differences(other_before, state_under(other)), "") << "the other folder changed:\n" << r.err;
         if (row.does == result::own_files) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(bytes_under(target), expected) << "not what it leaves in a folder of its own:\n" << r.err;
         } else {
            EXPECT_EQ(r.status, 255) << r.err;
            EXPECT_EQ(bytes_under(target), target_before) << "changed before it was refused:\n" << r.err;
            const bool names_a_file = r.err.find((target / "blocks.index").generic_string()) != std::string::npos ||
                                      r.err.find((target / "blocks.log").generic_string()) != std::string::npos;
            EXPECT_TRUE(names_a_file && r.err.find("another name") != std::string::npos)
                << "not refused naming a file that another name shows:\n" << r.err;
            // Followed as printed, pasted into a shell once: the refusal's words give every shared
            // file it names a file of its own and run the command again, which finishes.
            std::map<std::string, std::string> looks_before;
            for (const char* name : {"blocks.log", "blocks.index"}) looks_before[name] = looks_of(target / name);
            const std::string words = printed_words(r.err);
            ASSERT_FALSE(words.empty()) << "no words printed:\n" << r.err;
            const auto pasted = pasted_words::paste(words, base, base, nullptr);
            EXPECT_EQ(differences(other_before, state_under(other)), "") << "the other folder changed by " << words;
            ASSERT_EQ(pasted.status, 0) << "the words printed, pasted once, do not finish:\n" << words << "\n"
                                        << pasted.said;
            const auto again = run(args_in(target));
            EXPECT_EQ(again.status, 0) << "the refusal followed, the rerun fails:\n" << again.err;
            EXPECT_EQ(bytes_under(target), expected) << "the refusal followed, not what it leaves in a folder of its own";
            EXPECT_EQ(differences(other_before, state_under(other)), "") << "the other folder changed:\n" << again.err;
            for (const char* name : {"blocks.log", "blocks.index"}) {
               EXPECT_EQ(fs::hard_link_count(target / name), 1u) << name << " is not a file of its own";
               EXPECT_EQ(looks_of(target / name), looks_before[name]) << name << "'s owner, group or mode changed";
            }
         }
         writer.ended();
      }
   }
}

// An end trim of a pair a backup shares copies the blocks it keeps into a new pair of its own: on
// a disk without the room for that copy it is refused before it writes, saying what it copies and
// how much room that needs, and runs once the room is made.
TEST_F(hard_link_copies, an_end_trim_of_a_shared_pair_without_room_for_its_copy_says_what_it_needs_first) {
   if (const std::string& why = small_file_systems::mounts_refused(); !why.empty()) GTEST_SKIP() << why;
   small_file_systems::one_tmpfs disk;
   if (!disk.mount(base / "disk", "mode=0755")) GTEST_SKIP() << "a tmpfs cannot be mounted at " << base / "disk";
   const fs::path live = base / "disk" / "live", backup = base / "disk" / "backup";
   ASSERT_TRUE(shell("cp -a " + quoted(base / "node") + " " + quoted(live)));
   fs::remove_all(live / "parts");
   ASSERT_TRUE(shell("cp -al " + quoted(live) + " " + quoted(backup)));
   // The copy keeps the log up to where block 151 starts, and 150 index slots.
   const std::string index = program_run::read_file(live / "blocks.index");
   uint64_t kept_log = 0;
   for (int i = 7; i >= 0; --i) kept_log = (kept_log << 8) | static_cast<unsigned char>(index[8 * 150 + i]);
   small_file_systems::fill(base / "disk" / "filler", static_cast<off_t>(kept_log / 2));
   if (HasFatalFailure()) return;
   const auto live_before = state_under(live), backup_before = state_under(backup);
   const std::vector<std::string> trim = {"block-log", "--blocks-dir", live.string(), "trim-blocklog", "--first", "0",
                                          "--last", "150"};
   const auto r = run(trim);
   EXPECT_EQ(r.status, 255) << r.err;
   EXPECT_NE(r.err.find("writes the 150 blocks it keeps as a new blocks.log and blocks.index of its own, which need "),
             std::string::npos)
       << "not told what it copies:\n" << r.err;
   EXPECT_NE(r.err.find(" bytes of room in " + live.generic_string()), std::string::npos) << r.err;
   EXPECT_EQ(r.err.find("No space left"), std::string::npos) << "failed half way instead:\n" << r.err;
   EXPECT_EQ(differences(live_before, state_under(live)), "") << "the folder changed before it was refused";
   EXPECT_EQ(differences(backup_before, state_under(backup)), "") << "the backup changed";
   // Room made, the same command goes on.
   fs::remove(base / "disk" / "filler");
   const auto again = run(trim);
   EXPECT_EQ(again.status, 0) << again.err;
   EXPECT_EQ(differences(backup_before, state_under(backup)), "") << "the backup changed";
   EXPECT_EQ(fs::hard_link_count(live / "blocks.log"), 1u);
}
