// extract-blocks, split-blocks, merge-blocks and make-index -o only read their source: one on a read-only mount
// (a backup), or one that the user may not write, is read, with a shared lock through its lock
// file opened for reading where there is one, and with none where there is none and none can be
// made (no writer can hold one then). A writer that starts meanwhile is still kept out.

#include "../../../libraries/libjx/tests/holding_child.hpp"
#include "generated_logs.hpp"
#include "program_run.hpp"
#include "run_as_user.hpp"
#include "small_file_systems.hpp"
#include "../../../libraries/libjx/tests/folder_others_reach.hpp"
#include "../../../libraries/libjx/tests/verdict_marks.hpp"

#include <korvo/chain/block_log.hpp>
#include <korvo/chain/blocks_dir_lock.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace kc = korvo::chain;
using run_as_user::node_uid;

namespace {

/// Every file under `root` with its bytes, the lock file included.
std::map<std::string, std::string> files_under(const fs::path& root) {
   std::map<std::string, std::string> m;
   for (const auto& e : fs::recursive_directory_iterator(root))
      m[e.path().lexically_relative(root).generic_string()] =
          fs::is_regular_file(e.symlink_status()) ? program_run::read_file(e.path()) : "<dir>";
   return m;
}

enum class denial { read_only_mount, not_the_user_s };

struct source_case {
   std::string name;
   denial how;
   bool lock_file;  ///< a lock file stands in the source (a writer made it before)
};

struct command_case {
   std::string name;
   std::vector<std::string> args;  ///< run in the test's folder; the source is "src", the output "w/out"
   std::vector<std::string> made;  ///< files it must have made, in "w"
};

const std::vector<command_case> readers = {
   {"extract-blocks",
    {"block-log", "--blocks-dir", "src/blocks", "extract-blocks", "--first", "20", "--last", "120", "--output-dir", "w/out"},
    {"out/blocks-20-120.log", "out/blocks-20-120.index"}},
   {"split-blocks", {"block-log", "split-blocks", "--blocks-dir", "src/blocks", "--stride", "100", "--output-dir", "w/out"},
    {"out/blocks-1-100.log", "out/blocks-101-200.log", "out/blocks-101-200.index"}},
   {"merge-blocks", {"block-log", "merge-blocks", "--blocks-dir", "src/parts", "--output-dir", "w/out"},
    {"out/blocks-1-200.log", "out/blocks-1-200.index"}},
   // Its index written elsewhere: the log's folder is only read.
   {"make-index -o", {"block-log", "--blocks-dir", "src/blocks", "make-index", "-o", "w/blocks.index"},
    {"blocks.index"}},
};

class read_only_sources : public run_as_user::accounts_test {
 protected:
   void SetUp() override {
      const std::string why = make_base("brivon-ro", {.root_for = "to mount read-only, and to run as another user", .switching = false});
      if (!why.empty()) GTEST_SKIP() << why;
   }
   void TearDown() override {
      holder.ended();
      if (mounted) ::umount2((base / "src").c_str(), MNT_DETACH);
      accounts_test::TearDown();
   }
   /// The source: a log of blocks 1..200 in src/blocks and its two parts in src/parts, root's
   /// and readable by all, with what `also` puts there; then made read-only to the commands as
   /// `c` says.
   void make_source(const source_case& c, const std::function<void(const fs::path& src)>& also = {}) {
      if (mounted) ::umount2((base / "src").c_str(), MNT_DETACH);
      mounted = false;
      fs::remove_all(base / "src");
      fs::remove_all(base / "backup");
      fs::remove_all(base / "w");
      const fs::path src = c.how == denial::read_only_mount ? base / "backup" : base / "src";
      generated_logs::write_log(src / "blocks", 1, 200, {}, 200);
      kc::block_log::extract_block_range(src / "blocks", src / "parts", 1, 100);
      kc::block_log::extract_block_range(src / "blocks", src / "parts", 101, 200);
      for (const char* d : {"blocks", "parts"}) {
         const fs::path lock = src / d / kc::blocks_dir_lock::file_name;
         if (c.lock_file) program_run::write_file(lock, "");
         else fs::remove(lock);
      }
      if (also) also(src);
      for (const auto& e : fs::recursive_directory_iterator(src))
         ::chmod(e.path().c_str(), fs::is_directory(e.symlink_status()) ? 0755 : 0644);
      // The output's folder, where anyone may write.
      fs::create_directories(base / "w");
      ::chmod((base / "w").c_str(), 0777);
      if (c.how == denial::read_only_mount) {
         fs::create_directories(base / "src");
         // The rows of a read-only mount are skipped first where the system refuses mounts.
         ASSERT_TRUE(small_file_systems::private_mounts()) << "no private mount namespace, though the system gives one";
         ASSERT_EQ(::mount(src.c_str(), (base / "src").c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0);
         mounted = true;
         ASSERT_EQ(::mount(nullptr, (base / "src").c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
      }
   }
   program_run::run_result run(const std::vector<std::string>& args, bool as_node) {
      program_run::run_options o{.cwd = base, .tmpdir = base / "w"};
      if (as_node) {
         o.before_start = &run_as_user::become;
         o.context = &node_uid;
      }
      return program_run::run_brivon_util(args, base / "w", o);
   }
   /// A reader in another process, as the node's user, holding the source's lock for reading
   /// until killed.
   void hold_for_reading(const fs::path& dir) {
      ASSERT_TRUE(holder.start([&](const auto& held) {
         if (!run_as_user::become(&node_uid)) return;
         const kc::blocks_dir_lock lock(dir, kc::blocks_dir_lock::purpose::reading);
         if (lock.locked()) held();
      })) << "the reader could not lock " << dir;
   }
   bool mounted = false;
   jx_test::holding_child holder;
};

TEST_F(read_only_sources, a_source_that_may_not_be_written_is_read) {
   const std::vector<source_case> sources = {
      {"a read-only mount with a lock file", denial::read_only_mount, true},
      {"a read-only mount without a lock file", denial::read_only_mount, false},
      {"another user's folder with a lock file", denial::not_the_user_s, true},
      {"another user's folder without a lock file", denial::not_the_user_s, false},
   };
   const std::string no_mounts = small_file_systems::mounts_refused();
   if (!no_mounts.empty()) jx_test::row_not_run("the rows of a read-only mount", no_mounts);
   for (const auto& s : sources) {
      if (s.how == denial::read_only_mount && !no_mounts.empty()) continue;
      for (const auto& c : readers) {
         SCOPED_TRACE(s.name + ", " + c.name);
         ASSERT_NO_FATAL_FAILURE(make_source(s));
         const auto before = files_under(base / "src");
         const auto r = run(c.args, s.how == denial::not_the_user_s);
         EXPECT_EQ(r.status, 0) << r.out << r.err;
         for (const auto& m : c.made) EXPECT_TRUE(fs::exists(base / "w" / m)) << m << ":\n" << r.err;
         EXPECT_EQ(files_under(base / "src"), before) << "the source was changed";
      }
   }
}

TEST_F(read_only_sources, a_writer_is_kept_out_while_a_reader_that_may_not_write_reads) {
   ASSERT_NO_FATAL_FAILURE(make_source({"another user's folder with a lock file", denial::not_the_user_s, true}));
   hold_for_reading(base / "src" / "blocks");
   // Root, who may change it, is kept out...
   const auto writer = run({"block-log", "--blocks-dir", "src/blocks", "trim-blocklog", "--first", "0", "--last", "150"},
                           false);
   EXPECT_EQ(writer.status, 255) << writer.err;
   EXPECT_NE(writer.err.find("is in use by another process"), std::string::npos) << writer.err;
   EXPECT_EQ(fs::file_size(base / "src" / "blocks" / "blocks.index"), 200u * 8) << "the log was trimmed";
   // ...while another reader reads beside it.
   const auto reader = run(readers[0].args, true);
   EXPECT_EQ(reader.status, 0) << reader.err;
   holder.ended();
   const auto later = run({"block-log", "--blocks-dir", "src/blocks", "trim-blocklog", "--first", "0", "--last", "150"},
                          false);
   EXPECT_EQ(later.status, 0) << later.err;
}

TEST_F(read_only_sources, a_stopped_run_in_a_source_that_may_not_be_written_is_told_not_read_past) {
   const std::string no_mounts = small_file_systems::mounts_refused();
   if (!no_mounts.empty()) jx_test::row_not_run("the run in a read-only mount", no_mounts);
   for (const denial how : {denial::read_only_mount, denial::not_the_user_s}) {
      if (how == denial::read_only_mount && !no_mounts.empty()) continue;
      SCOPED_TRACE(how == denial::read_only_mount ? "a read-only mount" : "another user's folder");
      // A stopped rewrite's staged index, left there before the source became read-only.
      ASSERT_NO_FATAL_FAILURE(make_source({"", how, true}, [](const fs::path& src) {
         program_run::write_file(src / "blocks" / "blocks.index.rewrite", "");
      }));
      const auto before = files_under(base / "src");
      for (const auto& c : {readers[0], readers[3]}) {
         SCOPED_TRACE(c.name);
         const auto r = run(c.args, how == denial::not_the_user_s);
         EXPECT_EQ(r.status, 255) << r.err;
         EXPECT_NE(r.err.find("holds an unfinished"), std::string::npos) << r.err;
         EXPECT_EQ(files_under(base / "src"), before);
         for (const auto& m : c.made) EXPECT_FALSE(fs::exists(base / "w" / m)) << m;
         EXPECT_FALSE(fs::exists(base / "w" / "out"));
      }
   }
}

}  // namespace
