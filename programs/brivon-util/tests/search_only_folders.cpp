// A blocks folder that a user may enter but not list (a data folder kept private yet reachable by
// a monitoring or backup account: 0711, 0751, 0333, 0311 for that account) is read as before: the
// walk to its files needs only the right to enter it, and the look for a stopped run's journal
// there is a look at that one name, so none found is no journal, never "the journal cannot be
// read"; genesis saves its JSON elsewhere from there too. In such a folder that the user may also
// write (0333, or 0730 for a member of its group), a command finds out that it cannot list it
// before it makes anything there: it reads there as a reader that may not write, or, to change
// it, fails leaving the folder exactly as it was.

#include "generated_logs.hpp"
#include "program_run.hpp"
#include "run_as_user.hpp"
#include "../../../libraries/libjx/tests/folder_others_reach.hpp"

#include <korvo/chain/block_log.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace kc = korvo::chain;

namespace {

class search_only_folders : public run_as_user::accounts_test {
 protected:
   void SetUp() override {
      const std::string why = make_base("brivon-search", {.root_for = "the folder is root's and the run another user's", .switching = false});
      if (!why.empty()) GTEST_SKIP() << why;
   }
   void TearDown() override {
      std::error_code ec;
      if (!base.empty()) {
         for (const char* d : {"blocks", "parts", "out"}) ::chmod((base / d).c_str(), 0755);
         fs::remove_all(base, ec);
      }
   }
};

}  // namespace

TEST_F(search_only_folders, a_folder_entered_but_not_listed_is_read_as_before) {
   const fs::path blocks = base / "blocks";
   generated_logs::write_log(blocks, 1, 100, {}, 100);
   std::error_code ec;
   fs::remove(blocks / "blocks.lock", ec);
   for (const char* f : {"blocks.log", "blocks.index"}) ASSERT_EQ(::chmod((blocks / f).c_str(), 0644), 0);
   // The genesis JSON goes to a folder of the user's own.
   ASSERT_TRUE(fs::create_directory(base / "out"));
   ASSERT_EQ(::chown((base / "out").c_str(), run_as_user::node_uid, run_as_user::node_gid), 0);
   const struct {
      std::vector<std::string> command;
      std::string says;  ///< on standard error; empty: nothing asked
   } commands[] = {
      {{"block-log", "--blocks-dir", "blocks", "smoke-test"}, "blocks.log and blocks.index agree"},
      {{"block-log", "--blocks-dir", "blocks", "genesis"}, ""},
      {{"block-log", "--blocks-dir", "blocks", "genesis", "-o", "out/genesis.json"}, ""},
   };
   for (const mode_t mode : {mode_t(0711), mode_t(0751), mode_t(0333), mode_t(0311)}) {
      ASSERT_EQ(::chmod(blocks.c_str(), mode), 0);
      for (const auto& c : commands) {
         SCOPED_TRACE(c.command[3] + " in a folder of mode 0" + (std::ostringstream() << std::oct << mode).str());
         program_run::run_options o{.cwd = base, .tmpdir = std::nullopt};
         o.before_start = &run_as_user::become;
         const uid_t who = run_as_user::node_uid;
         o.context = &who;
         const auto r = program_run::run_brivon_util(c.command, base, o);
         EXPECT_EQ(r.status, 0) << r.err;
         EXPECT_EQ(r.err.find("cannot be read"), std::string::npos) << r.err;
         if (!c.says.empty()) { EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err; }
      }
      EXPECT_NE(program_run::read_file(base / "out" / "genesis.json").find("\"initial_timestamp\""), std::string::npos);
      fs::remove(base / "out" / "genesis.json");
      // Nothing was made there.
      ASSERT_EQ(::chmod(blocks.c_str(), 0755), 0);
      size_t entries = 0;
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(blocks)) ++entries;
      EXPECT_EQ(entries, 2u);
   }
}

namespace {

/// What stands under `dir`, each entry with its kind and bits, owner and size, as root sees it.
std::vector<std::string> contents(const fs::path& dir) {
   std::vector<std::string> found;
   for (const auto& e : fs::recursive_directory_iterator(dir)) {
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) != 0) continue;
      std::ostringstream line;
      line << e.path().lexically_relative(dir).generic_string() << " mode 0" << std::oct << st.st_mode << std::dec
           << " uid " << st.st_uid << " size " << st.st_size;
      found.push_back(line.str());
   }
   std::sort(found.begin(), found.end());
   return found;
}

}  // namespace

TEST_F(search_only_folders, a_folder_written_but_not_listed_is_read_there_or_left_as_it_was) {
   using run_as_user::account;
   const account owner{run_as_user::node_uid, run_as_user::node_gid};
   const struct {
      mode_t mode;
      std::string name;
      account other;  ///< an account that may enter and write the folder but not list it
   } modes[] = {
      {0333, "0333, another user", {65533, 65533}},
      {0730, "0730, a member of its group", {65533, 65533, run_as_user::node_gid}},
   };
   const struct {
      std::string name;
      std::string folder;  ///< the folder given the mode
      bool pruned;         ///< blocks/ holds a pruned log
      std::vector<std::string> command;
      bool reads_only;  ///< it reads that folder by its files' names alone: it works there unlisted
   } rows[] = {
      {"make-index", "blocks", false, {"block-log", "--blocks-dir", "blocks", "make-index"}, false},
      {"make-index -o", "blocks", false, {"block-log", "--blocks-dir", "blocks", "make-index", "-o", "mine/made.index"},
       true},
      {"trim at the end", "blocks", false,
       {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "0", "--last", "150"}, false},
      {"trim at the front", "blocks", false,
       {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "50", "--last", "4294967295"}, false},
      {"vacuum", "blocks", true, {"block-log", "--blocks-dir", "blocks", "vacuum"}, false},
      {"extract-blocks from it", "blocks", false,
       {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "20", "--last", "120", "--output-dir",
        "mine"},
       true},
      {"split-blocks from it", "blocks", false,
       {"block-log", "--blocks-dir", "blocks", "split-blocks", "--stride", "64", "--output-dir", "mine"}, true},
      // Its parts are found by listing it.
      {"merge-blocks from it", "parts", false,
       {"block-log", "merge-blocks", "--blocks-dir", "parts", "--output-dir", "mine"}, false},
      {"extract-blocks into it", "out", false,
       {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "20", "--last", "120", "--output-dir",
        "out"},
       false},
      {"split-blocks into it", "out", false,
       {"block-log", "--blocks-dir", "blocks", "split-blocks", "--stride", "64", "--output-dir", "out"}, false},
      {"merge-blocks into it", "out", false,
       {"block-log", "merge-blocks", "--blocks-dir", "parts", "--output-dir", "out"}, false},
   };
   const kc::prune_blocklog_config prune{120, 4096, std::nullopt};
   for (const auto& m : modes) {
      for (const auto& [who, can_list] : {std::pair{m.other, false}, std::pair{owner, m.mode == 0730}}) {
         for (const auto& row : rows) {
            SCOPED_TRACE(row.name + " in a folder of mode " + m.name + (who.uid == owner.uid ? ", run by its owner" : ""));
            // Every file there may be read and written by all: only the folder's bits decide.
            for (const char* d : {"blocks", "parts", "out", "mine", "whole"}) {
               ::chmod((base / d).c_str(), 0755);
               fs::remove_all(base / d);
            }
            if (row.pruned) generated_logs::write_log(base / "blocks", 1, 200, prune, 200);
            else generated_logs::write_log(base / "blocks", 1, 200, {}, 200);
            generated_logs::write_log(base / "whole", 1, 200, {}, 200);
            const auto split = program_run::run_brivon_util(
                {"block-log", "--blocks-dir", "whole", "split-blocks", "--stride", "100", "--output-dir", "parts"},
                base, {.cwd = base});
            ASSERT_EQ(split.status, 0) << split.err;
            ASSERT_TRUE(fs::create_directory(base / "out"));
            for (const char* d : {"blocks", "parts", "out"}) {
               fs::remove(base / d / "blocks.lock");
               ASSERT_EQ(::chown((base / d).c_str(), owner.uid, owner.gid), 0);
               for (const auto& e : fs::directory_iterator(base / d)) {
                  ASSERT_EQ(::chown(e.path().c_str(), owner.uid, owner.gid), 0);
                  ASSERT_EQ(::chmod(e.path().c_str(), 0666), 0);
               }
            }
            ASSERT_TRUE(fs::create_directory(base / "mine"));
            ASSERT_EQ(::chown((base / "mine").c_str(), who.uid, who.gid), 0);
            const fs::path folder = base / row.folder;
            ASSERT_EQ(::chmod(folder.c_str(), m.mode), 0);
            const auto before = contents(folder);
            program_run::run_options o{.cwd = base, .tmpdir = std::nullopt};
            o.before_start = &run_as_user::become_account;
            o.context = &who;
            const auto r = program_run::run_brivon_util(row.command, base, o);
            const auto after = contents(folder);
            if (can_list || row.reads_only) {
               EXPECT_EQ(r.status, 0) << r.err;
            } else {
               EXPECT_NE(r.status, 0) << "it cannot list the folder it changes, and yet it worked";
            }
            // Nothing of its own is left where it failed, nor where it only read.
            if (r.status != 0 || !can_list) {
               EXPECT_EQ(after, before) << r.err;
            }
         }
      }
   }
}
