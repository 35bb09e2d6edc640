// What a refusal tells the operator to run, pasted into a shell as printed (`bash -c`): every
// name in it is quoted, so that the command acts on exactly the file it names whatever bytes its
// path holds (a space, a tab, a quote, `$`, a newline), beside a live folder whose name it
// begins with; and the account it names first can do it, so that the refused command then runs.

#include "../../../libraries/chain/tests/block_log/stopped_at_step.hpp"
#include "../../../libraries/libjx/tests/folder_others_reach.hpp"
#include "call_tracer.hpp"
#include "generated_logs.hpp"
#include "pasted_words.hpp"
#include "program_run.hpp"
#include "run_as_user.hpp"
#include "small_file_systems.hpp"
#include "../../../libraries/libjx/tests/verdict_marks.hpp"

#include <korvo/chain/block_log.hpp>

#include <jx/io/file_owner.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace kc = korvo::chain;
using run_as_user::member_uid;
using run_as_user::node_gid;
using run_as_user::node_uid;
using run_as_user::owner_of;

namespace {

using runner = run_as_user::account;
const runner node_user{node_uid, node_gid};
const runner member{member_uid, member_uid, node_gid};

/// The output folders of root's that a team's members and root take turns in.
const struct {
   std::string what;
   gid_t group;
   mode_t mode;
} teams_output_folders[] = {
   {"a team's root:team 1770", node_gid, 01770},
   {"a team's root:team 3770", node_gid, 03770},
   {"root's 1777, as /tmp", 0, 01777},
};
const runner root{0, 0};
using pasted_words::paste;

/// Every entry under `dir` but `skip` and what they hold: its kind, owner, group, mode and bytes.
std::map<std::string, std::string> tree_of(const fs::path& dir, const std::vector<fs::path>& skip) {
   std::map<std::string, std::string> all;
   for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
      if (std::find(skip.begin(), skip.end(), it->path()) != skip.end()) {
         it.disable_recursion_pending();
         continue;
      }
      const owner_of o(it->path());
      char m[16];
      std::snprintf(m, sizeof m, " 0%o ", static_cast<unsigned>(o.mode));
      std::string what = std::to_string(o.uid) + ":" + std::to_string(o.gid) + m;
      if (it->is_symlink()) what += "-> " + fs::read_symlink(it->path()).string();
      else if (it->is_directory()) what += "folder";
      else what += program_run::read_file(it->path());
      all[it->path().lexically_relative(dir).string()] = what;
   }
   return all;
}

/// The command in `err` that begins with `from` and ends before the first `to` after it; empty
/// when there is none.
std::string printed_command(const std::string& err, const std::string& from, const std::string& to) {
   const size_t at = err.find(from);
   if (at == std::string::npos) return {};
   const size_t end = err.find(to, at + from.size());
   if (end == std::string::npos) return {};
   return err.substr(at, end - at);
}

/// Makes the empty file `p` with `mode`, `uid`'s and `gid`'s, as an earlier build's run left it.
void left_file(const fs::path& p, uid_t uid, gid_t gid, mode_t mode) {
   const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
   ASSERT_GE(fd, 0) << p << ": " << std::strerror(errno);
   ::close(fd);
   ASSERT_EQ(::chown(p.c_str(), uid, gid), 0);
   ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

/// Makes the folder `p`, `uid`'s and `gid`'s at `mode`, holding a file of theirs: another
/// account's work folder that an earlier build's run left there, not empty.
void left_folder(const fs::path& p, uid_t uid, gid_t gid, mode_t mode) {
   ASSERT_TRUE(fs::create_directory(p)) << p;
   program_run::write_file(p / "blocks.log", "what the stopped run copied");
   ASSERT_EQ(::chown((p / "blocks.log").c_str(), uid, gid), 0);
   ASSERT_EQ(::chmod((p / "blocks.log").c_str(), 0660), 0);
   ASSERT_EQ(::chown(p.c_str(), uid, gid), 0);
   ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

class pasted_commands : public ::testing::Test {
 protected:
   void SetUp() override {
      accounts = ::geteuid() == 0 && run_as_user::may_switch_users() && program_run::program().unreachable.empty();
      // The rows run as other accounts need a tree those accounts reach; the rest need none.
      const auto& reach = jx_test::base_others_reach();
      if (accounts && !reach.refused.empty()) {
         accounts = false;
         no_accounts_why = reach.refused;
      }
      std::string tmpl = ((accounts ? reach.path : fs::temp_directory_path()) / "brivon-pasted-XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      base = tmpl;
      ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
   }
   void TearDown() override {
      row_tmpfs.unmount();
      std::error_code ec;
      if (!base.empty()) fs::remove_all(base, ec);
   }
   /// Runs brivon-util in `cwd` as `who` (null: this process's own account).
   program_run::run_result run(const std::vector<std::string>& args, const fs::path& cwd, const runner* who) {
      program_run::run_options o{.cwd = cwd, .tmpdir = std::nullopt};
      if (who != nullptr) {
         o.before_start = &run_as_user::become_account;
         o.context = who;
      }
      return program_run::run_brivon_util(args, base, o);
   }
   /// A log of blocks 1..60 in `blocks` (pruned where `pruned`), its files given to `uid`, the
   /// folder `uid`'s and `gid`'s at `mode`; no lock file.
   void log_in(const fs::path& blocks, uid_t uid, gid_t gid, mode_t mode, bool pruned = false) {
      generated_logs::write_log(blocks, 1, 60,
                                pruned ? std::optional(kc::prune_blocklog_config{20, 4096, std::nullopt}) : std::nullopt,
                                200);
      fs::remove(blocks / "blocks.lock");
      for (const auto& e : fs::directory_iterator(blocks)) {
         ASSERT_EQ(::chown(e.path().c_str(), uid, gid), 0);
         ASSERT_EQ(::chmod(e.path().c_str(), 0644), 0);
      }
      ASSERT_EQ(::chown(blocks.c_str(), uid, gid), 0);
      ASSERT_EQ(::chmod(blocks.c_str(), mode), 0);
   }
   fs::path base;
   small_file_systems::one_tmpfs row_tmpfs;  ///< the tmpfs of the rows that mount one
   bool accounts = false;  ///< whether this run may act as the node's user, a member and root
   std::string no_accounts_why = "needs root, acting as the node's user and another member";
};

}  // namespace

// Each kind of command a refusal prints, for a blocks folder "X/<name>/blocks" whose name holds
// what a shell splits or expands, beside the live "X/node/blocks". Pasted from X as the account
// the words name first, it acts on the named file alone: nothing else in X changes, and the
// refused command then runs.
TEST_F(pasted_commands, every_printed_command_acts_on_exactly_the_names_it_says) {
   struct command_case {
      std::string what;
      bool needs_accounts;  ///< set up and run as the node's user, a member and root
      /// Leaves in the blocks folder what makes `refused` print its command.
      std::function<void(const fs::path& blocks)> leave;
      std::vector<std::string> refused;  ///< "DIR" where the blocks folder is named
      std::string from, to;              ///< the command printed: from `from` on, up to `to`
      const runner* pasted_as;           ///< the account the words name first (null: the one that ran)
      std::string named;                 ///< how the words name it, right before the command
      /// What the command did to the named file, as it says.
      std::function<void(const fs::path& blocks)> did;
      std::vector<std::string> then;  ///< runs next, as the one refused
      /// The names of the blocks folder the words may change (and what they hold): nothing else
      /// in X may change.
      std::vector<std::string> changes;
      int status = 255;  ///< of `refused`: a reader that reads past the damage exits 0
      bool pruned = false;  ///< the blocks folder's log is pruned to keep its last 20 blocks
      /// The command first keeps the bytes it cuts in the file it names beside the log: it must
      /// then hold exactly those.
      bool keeps_cut = false;
   };
   const std::vector<std::string> lock_only = {"blocks.lock"};
   const std::vector<std::string> index_made = {"blocks.index", "blocks.lock"};
   const std::vector<std::string> log_cut = {"blocks.log", "blocks.index", "blocks.lock"};
   const std::vector<std::string> make_index = {"block-log", "--blocks-dir", "DIR", "make-index"};
   const std::vector<std::string> trim_end = {"block-log", "--blocks-dir", "DIR", "trim-blocklog", "--first", "0",
                                              "--last", "50"};
   const std::vector<std::string> trim_front = {"block-log", "--blocks-dir", "DIR", "trim-blocklog", "--first", "20",
                                                "--last", "4294967295"};
   const std::vector<std::string> smoke_test = {"block-log", "--blocks-dir", "DIR", "smoke-test"};
   const std::string rerun = ", then run the command again";
   const std::vector<std::string> print_log = {"block-log", "--blocks-dir", "DIR", "print-log", "-o", "/dev/null"};
   // One bit flipped at byte `at` of the entry of block `n` of the log in `b`, by its index.
   const auto rot = [](const fs::path& b, uint32_t n, int64_t at) {
      const std::string index = program_run::read_file(b / "blocks.index");
      const auto slot = [&](uint32_t k) {
         uint64_t v = 0;
         for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(index[8 * (k - 1) + i]);
         return v;
      };
      const uint64_t byte = static_cast<uint64_t>(static_cast<int64_t>(at < 0 ? slot(n + 1) : slot(n)) + at);
      std::fstream f(b / "blocks.log", std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(static_cast<std::streamoff>(byte));
      const int was = f.get();
      f.seekp(static_cast<std::streamoff>(byte));
      f.put(static_cast<char>(was ^ 0x04));
      ASSERT_TRUE(f.good());
   };
   // The bytes of the entry of block `n` of the log in `b` but the 8 that end it, released as
   // zeros.
   const auto release = [](const fs::path& b, uint32_t n) {
      const std::string index = program_run::read_file(b / "blocks.index");
      uint64_t from = 0, to = 0;
      for (int i = 7; i >= 0; --i) {
         from = (from << 8) | static_cast<unsigned char>(index[8 * (n - 1) + i]);
         to = (to << 8) | static_cast<unsigned char>(index[8 * n + i]);
      }
      ASSERT_GT(to - 8, from);
      std::fstream f(b / "blocks.log", std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(from));
      f.write(std::string(to - 8 - from, '\0').data(), static_cast<std::streamsize>(to - 8 - from));
      ASSERT_TRUE(f.good());
   };
   uint32_t rotted_first = 0;  ///< the first kept block rotted by the row that rots it
   // The first block a pruned log's own count keeps.
   const auto first_kept = [](const fs::path& b) {
      const std::string log = program_run::read_file(b / "blocks.log");
      uint32_t count = 0;
      for (int i = 3; i >= 0; --i) count = (count << 8) | static_cast<unsigned char>(log[log.size() - 4 + i]);
      return 60 - count + 1;
   };
   const std::vector<command_case> cases = {
      {"rm of another account's lock file in the user's 1770 folder, from make-index", true,
       [](const fs::path& b) {
          ASSERT_EQ(::chmod(b.c_str(), 01770), 0);
          // Readable, so that the user's run can ask whether a live process still holds it.
          left_file(b / "blocks.lock", member_uid, member_uid, 0644);
       },
       make_index, "rm -r -- ", rerun, &node_user, "as " + jx::user_name(node_uid) + " or root, ",
       [](const fs::path& b) { EXPECT_FALSE(fs::exists(fs::symlink_status(b / "blocks.lock"))); }, make_index,
       lock_only},
      {"rm of another account's lock file in the user's 1770 folder, from a trim", true,
       [](const fs::path& b) {
          ASSERT_EQ(::chmod(b.c_str(), 01770), 0);
          // Readable, so that the user's run can ask whether a live process still holds it.
          left_file(b / "blocks.lock", member_uid, member_uid, 0644);
       },
       trim_end, "rm -r -- ", rerun, &node_user, "as " + jx::user_name(node_uid) + " or root, ",
       [](const fs::path& b) { EXPECT_FALSE(fs::exists(fs::symlink_status(b / "blocks.lock"))); }, trim_end,
       lock_only},
      {"chown of root's lock file", true, [](const fs::path& b) { left_file(b / "blocks.lock", 0, 0, 0644); }, make_index,
       "chown ", "), or run the command as", &root, "(as root: ",
       [](const fs::path& b) { EXPECT_EQ(owner_of(b / "blocks.lock").uid, node_uid); }, make_index, lock_only},
      {"chmod g+w of a member's lock file the group may only read", true,
       [](const fs::path& b) {
          ASSERT_EQ(::chmod(b.c_str(), 02770), 0);
          left_file(b / "blocks.lock", member_uid, node_gid, 0644);
       },
       make_index, "chmod g+w ", "), or run the command as", &member, "(as " + jx::user_name(member_uid) + " or root: ",
       [](const fs::path& b) { EXPECT_EQ(owner_of(b / "blocks.lock").mode, 0664u); }, make_index, lock_only},
      {"make-index of an index that disagrees with the log", false,
       [](const fs::path& b) { fs::resize_file(b / "blocks.index", fs::file_size(b / "blocks.index") - 8); },
       trim_front, "brivon-util block-log --blocks-dir ", "\n", nullptr, "",
       [](const fs::path& b) { EXPECT_EQ(fs::file_size(b / "blocks.index"), 60u * 8); }, trim_front, index_made},
      {"truncate and make-index of a log cut inside its last entry", false,
       [](const fs::path& b) { fs::resize_file(b / "blocks.log", fs::file_size(b / "blocks.log") - 10); }, make_index,
       "truncate -s ", "\n", nullptr, "", [](const fs::path& b) { EXPECT_EQ(fs::file_size(b / "blocks.index"), 59u * 8); },
       smoke_test, log_cut},
      {"truncate and printf of a whole last block's damaged start", false,
       [](const fs::path& b) {
          std::fstream f(b / "blocks.log", std::ios::in | std::ios::out | std::ios::binary);
          f.seekp(-8, std::ios::end);
          const uint64_t wrong = uint64_t(1) << 62;
          f.write(reinterpret_cast<const char*>(&wrong), sizeof wrong);
          ASSERT_TRUE(f.good());
       },
       make_index, "truncate -s ", "\n", nullptr, "",
       [](const fs::path& b) { EXPECT_EQ(fs::file_size(b / "blocks.index"), 60u * 8); }, smoke_test, log_cut},
      {"dd of a damaged start inside the log, from print-log, which reads on", false,
       [](const fs::path& b) {
          // The 8 bytes that end block 30's entry, where block 31's begins: one bit flips.
          const std::string index = program_run::read_file(b / "blocks.index");
          uint64_t at = 0;
          for (int i = 7; i >= 0; --i) at = (at << 8) | static_cast<unsigned char>(index[30 * 8 + i]);
          at -= 8;
          std::fstream f(b / "blocks.log", std::ios::in | std::ios::out | std::ios::binary);
          f.seekg(static_cast<std::streamoff>(at + 3));
          const int byte = f.get();
          f.seekp(static_cast<std::streamoff>(at + 3));
          f.put(static_cast<char>(byte ^ 0x20));
          ASSERT_TRUE(f.good());
       },
       {"block-log", "--blocks-dir", "DIR", "print-log", "-o", "/dev/null"}, "printf '", "\n", nullptr, "",
       [](const fs::path& b) {
          // Block 30's entry ends with its start again, which the index holds.
          const std::string index = program_run::read_file(b / "blocks.index");
          const std::string log = program_run::read_file(b / "blocks.log");
          const auto slot = [&](int k) {
             uint64_t v = 0;
             for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(index[k * 8 + i]);
             return v;
          };
          EXPECT_EQ(log.substr(slot(30) - 8, 8), index.substr(29 * 8, 8)) << "block 30 starts at " << slot(29);
       },
       smoke_test, {"blocks.log"}, 0},
      {"the rerun of a stopped trim", false,
       [](const fs::path& b) {
          ASSERT_TRUE(tools_test::stopped_at("file moved", 1, [&] {
             // Stopped as the folder's owner, the one its rerun runs as.
             if (owner_of(b).uid != ::geteuid() && !run_as_user::become_account(&node_user)) return;
             kc::block_log::trim_blocklog_front(b, b / "old", 20);
          }));
          ASSERT_TRUE(fs::exists(b / "blocks.journal"));
       },
       smoke_test, "brivon-util block-log --blocks-dir ", "\" to finish it", nullptr, "",
       [](const fs::path& b) { EXPECT_FALSE(fs::exists(b / "blocks.journal")); }, smoke_test,
       {"blocks.log", "blocks.index", "blocks.lock", "blocks.journal", "blocks.work", "old"}},
      {"printf and dd writing back a rotted previous id deep in a pruned log", false,
       // A bit of block 40's previous id, 20 blocks below the log's whole end: with it back, its id
       // is the one block 41 names, so the id is written back and every kept block stays.
       [&](const fs::path& b) { rot(b, 40, 14 + 10); }, make_index, "printf '", "\n", nullptr, "",
       [&](const fs::path& b) { EXPECT_LT(first_kept(b), 41u); }, print_log, log_cut, 255, true},
      {"tail, truncate and make-index of the cut below damage near a plain log's end, keeping what it cuts", false,
       // A byte of block 55's last transaction: the whole blocks 56 to 60 are cut with it.
       [&](const fs::path& b) { rot(b, 55, -8 - 20); }, make_index, "(set -C && tail ", "\n", nullptr, "",
       [](const fs::path& b) { EXPECT_EQ(fs::file_size(b / "blocks.index"), 54u * 8); }, smoke_test, log_cut, 255,
       false, true},
      {"truncate, printf and make-index of the count of the blocks after a rotted first kept one", false,
       // A byte of the first kept block's transaction, near its entry's end.
       [&](const fs::path& b) {
          rotted_first = first_kept(b);
          rot(b, rotted_first, -8 - 20);
       },
       print_log, "truncate -s ", "\n", nullptr, "",
       [&](const fs::path& b) {
          EXPECT_EQ(fs::file_size(b / "blocks.index"), 60u * 8);
          EXPECT_EQ(first_kept(b), rotted_first + 1);
       },
       print_log, log_cut, 255, true},
      {"truncate, printf and make-index of the count of the blocks above a first kept one whose bytes were released",
       false,
       [&](const fs::path& b) {
          rotted_first = first_kept(b);
          release(b, rotted_first);
       },
       print_log, "truncate -s ", "\n", nullptr, "",
       [&](const fs::path& b) {
          EXPECT_EQ(fs::file_size(b / "blocks.index"), 60u * 8);
          EXPECT_EQ(first_kept(b), rotted_first + 1);
       },
       print_log, log_cut, 255, true},
   };
   // What a shell splits (a space, a tab, a newline), ends a quote in (a quote), expands (`$`), or
   // what only $'...' gives back (a byte that is not UTF-8).
   const std::vector<std::string> names = {"node copy",          "node\tcopy", "node's copy", "node \"copy\"",
                                           "node $(touch pwned)", "node\ncopy", "node\xff copy"};
   jx_test::refused_rows refused;
   for (const auto& c : cases) {
      if (c.needs_accounts && !accounts) {
         refused.add(c.what, no_accounts_why);
         continue;
      }
      for (const auto& name : names) [&] {
         SCOPED_TRACE(c.what + ", in \"X/" + name + "/blocks\"");
         const fs::path x = base / "X", live = x / "node" / "blocks", blocks = x / name / "blocks";
         fs::remove_all(x);
         fs::create_directories(x);
         const uid_t user = accounts ? node_uid : ::geteuid();
         const gid_t group = accounts ? node_gid : ::getegid();
         log_in(live, user, group, 0755);
         log_in(blocks, user, group, 0755, c.pruned);
         for (const fs::path& f : {x / "node", x / name}) ASSERT_EQ(::chown(f.c_str(), user, group), 0);
         c.leave(blocks);
         const runner* as = accounts ? &node_user : nullptr;
         std::vector<std::string> args = c.refused, next = c.then;
         for (auto* line : {&args, &next})
            for (auto& a : *line)
               if (a == "DIR") a = blocks.string();
         std::vector<fs::path> changed;
         for (const auto& n : c.changes) changed.push_back(blocks / n);
         const auto before = tree_of(x, changed);

         const auto refused = run(args, x, as);
         ASSERT_EQ(refused.status, c.status) << refused.err;
         const std::string words = printed_command(refused.err, c.from, c.to);
         ASSERT_FALSE(words.empty()) << "no command from \"" << c.from << "\" in:\n" << refused.err;
         EXPECT_NE(refused.err.find(c.named + words), std::string::npos) << "not named first so:\n" << refused.err;
         const runner* pasted_as = c.pasted_as != nullptr ? c.pasted_as : as;
         // The file the words keep the cut bytes in, by its name in them, and the bytes it must hold.
         std::optional<std::pair<fs::path, std::string>> kept;
         if (c.keeps_cut) {
            const std::string mark = ".cut-from-";
            const size_t at = words.find(mark);
            ASSERT_NE(at, std::string::npos) << words;
            const size_t digits = at + mark.size();
            const std::string from = words.substr(digits, words.find_first_not_of("0123456789", digits) - digits);
            kept.emplace(blocks / ("blocks.log" + mark + from),
                         program_run::read_file(blocks / "blocks.log").substr(std::stoull(from)));
            changed.push_back(kept->first);
         }
         const auto pasted = paste(words, x, base, pasted_as);
         if (kept) {
            EXPECT_TRUE(program_run::read_file(kept->first) == kept->second) << words;
         }
         EXPECT_EQ(pasted.status, 0) << words << "\n" << pasted.said;
         c.did(blocks);
         EXPECT_TRUE(tree_of(x, changed) == before) << "pasted, " << words << " changed more than it named";
         EXPECT_FALSE(fs::exists(x / "pwned")) << words;
         const auto after = run(next, x, as);
         EXPECT_EQ(after.status, 0) << "after " << words << ":\n" << after.err;
      }();
   }
   if (refused.count() == cases.size()) GTEST_SKIP() << refused.said();
}

// Another account's leftovers that the node's user may not remove (its own non-empty 0770 work
// folders, in the user's 1770 or 1777 folder or on a tmpfs of the user's at 1777), or that stand
// in a team's root:team 1770 folder holding the user's parts or log: the words name root first.
// Run as the account named first, they remove it; then the user's trim, vacuum, merge and
// make-index run. A member's lock file there that serves the folder (empty, of its group, which
// may read and write it) is no leftover: it is taken as it stands, never offered for removal.
TEST_F(pasted_commands, the_account_named_first_removes_the_leftover_and_the_user_s_command_then_runs) {
   if (!accounts) GTEST_SKIP() << no_accounts_why;
   struct leftover_case {
      std::string what;
      gid_t group;
      mode_t mode;
      bool tmpfs;      ///< the blocks folder a tmpfs mounted for the node's user, at its default 1777
      bool folder_root;  ///< the blocks folder root's, the team's group's
      bool parts;      ///< the folder holds the user's parts, not a log
      /// What another member left: "blocks.lock" a lock file that serves the folder, any other a folder.
      std::string left;
      const runner* refused_by;
      std::vector<std::string> refused;
      const runner* named_first;
   };
   const std::vector<std::string> trim_front = {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first",
                                                "20", "--last", "4294967295"};
   const std::vector<std::string> trim_end = {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first",
                                              "0", "--last", "50"};
   const std::vector<std::string> vacuum = {"block-log", "--blocks-dir", "blocks", "vacuum"};
   const std::vector<std::string> merge = {"block-log", "merge-blocks", "--blocks-dir", "blocks", "--output-dir",
                                           "merged"};
   const std::vector<std::string> make_index = {"block-log", "--blocks-dir", "blocks", "make-index"};
   const std::vector<leftover_case> cases = {
      {"a member's blocks.work in the user's 1770 folder", node_gid, 01770, false, false, false, "blocks.work",
       &node_user, trim_front, &root},
      {"a member's old/ in the user's 1770 folder", node_gid, 01770, false, false, false, "old", &node_user, trim_front,
       &root},
      {"a member's blocks.work in the user's 1777 folder", node_gid, 01777, false, false, false, "blocks.work",
       &node_user, trim_end, &root},
      {"a member's old/ in the user's 1777 folder", node_gid, 01777, false, false, false, "old", &node_user, trim_front,
       &root},
      {"a member's blocks.work on the user's tmpfs at 1777", node_gid, 01777, true, false, false, "blocks.work",
       &node_user, vacuum, &root},
      {"a member's lock file in the user's 1770 folder", node_gid, 01770, false, false, false, "blocks.lock",
       &node_user, trim_end, &node_user},
      {"a member's lock file in a team's parts folder, the user's merge", node_gid, 01770, false, true, true,
       "blocks.lock", &node_user, merge, &root},
      {"a member's lock file in a team's parts folder, root's merge", node_gid, 01770, false, true, true,
       "blocks.lock", &root, merge, &root},
      {"a member's lock file in a team's blocks folder, the user's make-index", node_gid, 01770, false, true, false,
       "blocks.lock", &node_user, make_index, &root},
   };
   for (const auto& c : cases) [&] {
      SCOPED_TRACE(c.what);
      row_tmpfs.unmount();
      const fs::path node = base / "node", blocks = node / "blocks";
      fs::remove_all(node);
      fs::create_directories(node);
      ASSERT_EQ(::chown(node.c_str(), node_uid, node_gid), 0);
      if (c.tmpfs && !row_tmpfs.mount(blocks, "uid=" + std::to_string(node_uid) + ",gid=" + std::to_string(node_gid))) {
         jx_test::row_not_run(c.what, std::string("a tmpfs cannot be mounted here: ") + std::strerror(errno));
         return;
      }
      const bool pruned = c.refused == vacuum;
      if (c.parts) {
         log_in(node / "whole", node_uid, node_gid, 0755);
         kc::block_log::split_blocklog(node / "whole", blocks, 20);
         fs::remove(blocks / "blocks.lock");
         for (const auto& e : fs::directory_iterator(blocks)) {
            ASSERT_EQ(::chown(e.path().c_str(), node_uid, node_gid), 0);
            ASSERT_EQ(::chmod(e.path().c_str(), 0644), 0);
         }
         fs::remove_all(node / "whole");
      } else {
         log_in(blocks, node_uid, node_gid, 0755, pruned);
      }
      ASSERT_EQ(::chown(blocks.c_str(), c.folder_root ? 0 : node_uid, c.group), 0);
      ASSERT_EQ(::chmod(blocks.c_str(), c.mode), 0);
      const fs::path left = blocks / c.left;
      if (c.left == "blocks.lock") left_file(left, member_uid, node_gid, 0660);
      else left_folder(left, member_uid, member_uid, 0770);

      const auto before = tree_of(node, {left});
      const auto refused = run(c.refused, node, c.refused_by);
      if (c.left == "blocks.lock") {
         EXPECT_EQ(refused.status, 0) << refused.err;
         EXPECT_EQ(refused.err.find("rm "), std::string::npos) << "a lock file is offered for removal:\n"
                                                               << refused.err;
         EXPECT_EQ(run_as_user::owner_of(left).uid, member_uid) << "the member's lock file was replaced";
         return;
      }
      ASSERT_EQ(refused.status, 255) << refused.err;
      const std::string account = c.named_first->uid == 0 ? "root" : jx::user_name(c.named_first->uid);
      const std::string words = printed_command(refused.err, "rm -r -- ", ", then run the command again");
      ASSERT_FALSE(words.empty()) << "no removal named in:\n" << refused.err;
      EXPECT_NE(refused.err.find(" as " + account + (c.named_first->uid == 0 ? ", " : " or root, ") + words),
                std::string::npos)
          << "not named first, " << account << ":\n"
          << refused.err;
      const auto pasted = paste(words, node, base, c.named_first);
      EXPECT_EQ(pasted.status, 0) << words << " as " << account << ":\n" << pasted.said;
      EXPECT_FALSE(fs::exists(fs::symlink_status(left))) << words;
      EXPECT_TRUE(tree_of(node, {left}) == before) << "pasted, " << words << " changed more than it named";
      // The user's own command then runs.
      const auto after = run(c.refused, node, &node_user);
      EXPECT_EQ(after.status, 0) << "after " << words << ":\n" << after.err;
   }();
}

// A member's extract-blocks of its own log into a team's folder that others may write (a
// root:team 1770 or 3770 folder, or root's 1777 as /tmp), stopped at its first sync of a part in
// its work folder (killed, or ended by SIGTERM): what it left there is known for what it is by
// what it holds, whoever made it. Another member's extract into that folder is refused naming an
// account that can settle it and the command that does; run through bash -c as that account, the
// member's extract then runs, whichever log it reads (the stopped run's own too). Root's own
// extract there settles it and runs. Nothing of the stopped run is left after either.
TEST_F(pasted_commands, a_member_s_run_stopped_in_a_team_s_folder_is_settled_by_whoever_the_words_name) {
   if (!accounts) GTEST_SKIP() << no_accounts_why;
   if (!call_tracer::tracing_allowed()) GTEST_SKIP() << "this system refuses ptrace, which stops the run at its sync";
   // The member's run is told syncing in its work folder by its descriptors' links.
   if (const std::string why = call_tracer::undumpable_descriptors_refused(); !why.empty()) GTEST_SKIP() << why;
   constexpr uid_t second_member_uid = 65532;
   const runner second_member{second_member_uid, second_member_uid, node_gid};
   const call_tracer::seccomp_filter syncs{std::vector<long>{SYS_fsync, SYS_fdatasync}};
   const fs::path x = base / "X", team = x / "team";
   const fs::path own = base / "member_s" / "blocks", node_s = base / "node_s" / "blocks";
   const auto extract = [&](const fs::path& from, const std::string& first, const std::string& last) {
      return std::vector<std::string>{"block-log", "--blocks-dir", from.string(), "extract-blocks", "--first", first,
                                      "--last", last, "--output-dir", team.string()};
   };
   const auto& folders = teams_output_folders;
   for (const auto& f : folders)
   for (const int signal : {SIGKILL, SIGTERM})
   for (const runner* next : {&second_member, &root})
   for (const bool same_log : {false, true}) [&] {
      SCOPED_TRACE(f.what + (signal == SIGKILL ? ", killed" : ", ended by SIGTERM") +
                   (next == &root ? ", then root's extract" : ", then another member's extract") +
                   (same_log ? " of the same log" : " of the node's log"));
      for (const fs::path& p : {x, own.parent_path(), node_s.parent_path()}) fs::remove_all(p);
      fs::create_directories(team);
      log_in(own, member_uid, member_uid, 0755);
      ASSERT_EQ(::chown(own.parent_path().c_str(), member_uid, member_uid), 0);
      // What the next runs extract: the node's user's log, which they may read.
      log_in(node_s, node_uid, node_gid, 0755);
      ASSERT_EQ(::chown(team.c_str(), 0, f.group), 0);
      ASSERT_EQ(::chmod(team.c_str(), f.mode), 0);

      // The member's run, stopped as it syncs the first file it made in its work folder.
      program_run::command_line line(extract(own, "20", "50"), {call_tracer::without_leak_checker()});
      const pid_t pid = call_tracer::start_program(line, x, base / "stopped.out", base / "stopped.err", true, &syncs,
                                                   &run_as_user::become_account, &member);
      bool sent = false;
      const int status = call_tracer::follow(pid, true, [&](const call_tracer::call& c) {
         const std::string file = call_tracer::link_target(call_tracer::descriptor_link(c.thread, c.args[0]));
         if (!sent && file.find("/blocks.work/") != std::string::npos) {
            ::kill(pid, signal);
            sent = true;
         }
         return call_tracer::decision::run();
      });
      ASSERT_TRUE(sent) << "the member's extract synced nothing in its work folder:\n"
                        << program_run::read_file(base / "stopped.err");
      ASSERT_TRUE(WIFSIGNALED(status)) << program_run::read_file(base / "stopped.err");
      ASSERT_TRUE(fs::exists(team / "blocks.journal")) << "the stopped run left no journal";

      // Of the same log, the next run works for the stopped run's maker, whose names there are no
      // stranger's to it: yet the folder keeps them from it all the same.
      const auto extract_next = extract(same_log ? own : node_s, "1", "10");
      auto r = run(extract_next, x, next);
      if (next != &root) {
         EXPECT_EQ(r.status, 255) << r.err;
         // Followed as printed, as the account named first.
         const std::string words = printed_command(r.err, "brivon-util block-log --blocks-dir ", " (which finishes");
         ASSERT_FALSE(words.empty()) << "no command that settles it in:\n" << r.err;
         const size_t at = r.err.find(", " + words);
         ASSERT_NE(at, std::string::npos) << r.err;
         const size_t as = r.err.rfind(" as ", at);
         ASSERT_NE(as, std::string::npos) << r.err;
         const std::string named = r.err.substr(as + 4, at - as - 4);
         const runner* pasted_as = named == "root" ? &root
                                 : named == jx::user_name(member_uid) + " or root" ? &member
                                                                                    : nullptr;
         ASSERT_NE(pasted_as, nullptr) << "the words name neither the stopped run's maker nor root first: " << named;
         const auto pasted = paste(words, x, base, pasted_as);
         EXPECT_EQ(pasted.status, 0) << words << " as " << named << ":\n" << pasted.said;
         r = run(extract_next, x, next);
      }
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(fs::exists(team / "blocks-1-10.log")) << r.err;
      for (const char* left : {"blocks.journal", "blocks.work"})
         EXPECT_FALSE(fs::exists(fs::symlink_status(team / left))) << left << " is left:\n" << r.err;
   }();
}

// A member's extract or split into a team's sticky folder (root:team 1770 or 3770) over parts
// another account made there (a member's, from the node's log or from that member's own; or
// root's) cannot rename its parts over them: it is refused before it writes, nothing changed,
// naming whose they are and that another output name serves; and, only where the command reads
// the parts' owner's own log, who may run it. Run through bash -c as each account named, the
// refused command then runs. Where it reads another's log, no one is offered it: run as the
// parts' owner or root it would put that log's data in their parts.
TEST_F(pasted_commands, a_run_that_would_replace_a_name_the_folder_keeps_from_it_is_refused_before_it_writes) {
   if (!accounts) GTEST_SKIP() << no_accounts_why;
   constexpr uid_t second_member_uid = 65532;
   const runner second_member{second_member_uid, second_member_uid, node_gid};
   const fs::path x = base / "X", team = x / "team";
   const fs::path own = base / "member_s" / "blocks", node_s = base / "node_s" / "blocks";
   const auto extract = [&](const fs::path& from) {
      return std::vector<std::string>{"block-log", "--blocks-dir", from.string(), "extract-blocks", "--first", "5",
                                      "--last", "50", "--output-dir", team.string()};
   };
   const auto split = [&](const fs::path& from) {
      return std::vector<std::string>{"block-log", "--blocks-dir", from.string(), "split-blocks", "--stride", "20",
                                      "--output-dir", team.string()};
   };
   const std::string member_name = jx::user_name(member_uid);
   const struct {
      std::string what;
      const runner* first;  ///< whose parts stand in the team's folder
      fs::path from;        ///< the log both runs read
      bool split;
      std::string who;                     ///< the accounts the words name
      std::vector<const runner*> pasted;  ///< each runs the words in turn, from the refused state (null: none named)
   } cases[] = {
      {"a member's extract from the node's log", &member, node_s, false, "", {nullptr}},
      {"a member's extract from its own log", &member, own, false, member_name + " or root", {&member, &root}},
      {"root's extract from the node's log", &root, node_s, false, "", {nullptr}},
      {"a member's split of the node's log", &member, node_s, true, "", {nullptr}},
   };
   for (const auto& c : cases)
   for (const mode_t mode : {mode_t(01770), mode_t(03770)})
   for (const runner* pasted_as : c.pasted) [&] {
      SCOPED_TRACE(c.what + (mode == 01770 ? ", in a team's root:team 1770" : ", in a team's root:team 3770") +
                   (pasted_as ? ", pasted as uid " + std::to_string(pasted_as->uid) : std::string()));
      for (const fs::path& p : {x, own.parent_path(), node_s.parent_path()}) fs::remove_all(p);
      fs::create_directories(team);
      log_in(own, member_uid, member_uid, 0755);
      ASSERT_EQ(::chown(own.parent_path().c_str(), member_uid, member_uid), 0);
      log_in(node_s, node_uid, node_gid, 0755);
      ASSERT_EQ(::chown(team.c_str(), 0, node_gid), 0);
      ASSERT_EQ(::chmod(team.c_str(), mode), 0);
      const auto args = c.split ? split(c.from) : extract(c.from);
      const auto first = run(args, x, c.first);
      ASSERT_EQ(first.status, 0) << first.err;

      const auto before = tree_of(x, {});
      const auto refused = run(args, x, &second_member);
      ASSERT_EQ(refused.status, 255) << refused.err;
      EXPECT_TRUE(tree_of(x, {}) == before) << "the refused run changed the team's folder:\n" << refused.err;
      EXPECT_NE(refused.err.find("belongs to " + jx::user_text(c.first->uid)), std::string::npos) << refused.err;
      EXPECT_NE(refused.err.find("give the command another output name"), std::string::npos) << refused.err;
      const std::string words = printed_command(refused.err, "brivon-util block-log ", "\n");
      if (pasted_as == nullptr) {
         EXPECT_TRUE(words.empty()) << "a command offered:\n" << refused.err;
         return;
      }
      ASSERT_FALSE(words.empty()) << "no command in:\n" << refused.err;
      EXPECT_NE(refused.err.find(" as " + c.who + ": " + words), std::string::npos)
          << "not named " << c.who << ":\n" << refused.err;
      const auto pasted = paste(words, x, base, pasted_as);
      EXPECT_EQ(pasted.status, 0) << words << ":\n" << pasted.said;
      for (const char* left : {"blocks.journal", "blocks.work"})
         EXPECT_FALSE(fs::exists(fs::symlink_status(team / left))) << left << " is left";
   }();
}

// Root's extract into a team's folder that is root's (root:team 1770 or 3770, or root:root 1777
// as /tmp), stopped at one of its steps: its journal, work folder and moved parts are root's
// there, which no member may remove. A member's extract there is refused before anything
// changes, naming root and the command that finishes it; run through bash -c as root, it
// settles the stopped run, and the member's extract then runs.
TEST_F(pasted_commands, root_s_stopped_run_in_a_team_s_folder_of_root_s_is_told_to_a_member_as_root_s) {
   if (!accounts) GTEST_SKIP() << no_accounts_why;
   const fs::path x = base / "X", team = x / "team", node_s = base / "node_s" / "blocks";
   const auto& folders = teams_output_folders;
   for (const auto& f : folders)
   for (const char* step : {"journal written", "work folder made", "file synced", "file moved"}) [&] {
      SCOPED_TRACE(f.what + ", root's extract stopped at \"" + step + "\"");
      for (const fs::path& p : {x, node_s.parent_path()}) fs::remove_all(p);
      fs::create_directories(team);
      log_in(node_s, node_uid, node_gid, 0755);
      ASSERT_EQ(::chown(team.c_str(), 0, f.group), 0);
      ASSERT_EQ(::chmod(team.c_str(), f.mode), 0);
      ASSERT_TRUE(tools_test::stopped_at(step, 1, [&] { kc::block_log::extract_block_range(node_s, team, 5, 50); }));
      ASSERT_TRUE(fs::exists(team / "blocks.journal")) << "the stopped run left no journal";

      const std::vector<std::string> member_s = {"block-log", "--blocks-dir", node_s.string(), "extract-blocks",
                                                 "--first", "1", "--last", "10", "--output-dir", team.string()};
      const auto before = tree_of(x, {});
      const auto refused = run(member_s, x, &member);
      ASSERT_EQ(refused.status, 255) << refused.err;
      EXPECT_TRUE(tree_of(x, {}) == before) << "the refused run changed the team's folder:\n" << refused.err;
      const std::string words = printed_command(refused.err, "brivon-util block-log --blocks-dir ", " (which finishes");
      ASSERT_FALSE(words.empty()) << "no command that settles it in:\n" << refused.err;
      EXPECT_NE(refused.err.find(", as root, " + words), std::string::npos) << "root not named:\n" << refused.err;
      const auto pasted = paste(words, x, base, &root);
      EXPECT_EQ(pasted.status, 0) << words << ":\n" << pasted.said;
      EXPECT_TRUE(fs::exists(team / "blocks-5-50.log")) << "root's extract was not finished";
      const auto after = run(member_s, x, &member);
      EXPECT_EQ(after.status, 0) << after.err;
      for (const char* left : {"blocks.journal", "blocks.work"})
         EXPECT_FALSE(fs::exists(fs::symlink_status(team / left))) << left << " is left";
   }();
}

// A member's command that writes one named file (print-log, make-index and genesis with -o, a
// snapshot's to-json, chain-state build-info; make-index beside a log in the team's folder) over
// a file another account has in a team's sticky folder (a member's, or root's, in root:team 1770
// or 3770, or in root's 1777 as /tmp) could not rename its output over it: it is refused before
// it writes, that file byte for byte as it was and nothing new beside it, naming whose it is and
// that another output name serves. Only a file of the blocks folder (its index, its log) names
// who may run the command: run through bash -c as that account, the refused command then runs.
TEST_F(pasted_commands, a_single_output_file_the_folder_keeps_from_the_run_is_refused_before_it_writes) {
   if (!accounts) GTEST_SKIP() << no_accounts_why;
   constexpr uid_t second_member_uid = 65532;
   const runner second_member{second_member_uid, second_member_uid, node_gid};
   // A name with a space, which the command the words give must quote.
   const fs::path x = base / "X", team = x / "team folder", node_s = base / "node_s" / "blocks";
   const fs::path snapshot = base / "node_s" / "snap.bin", tmp = base / "tmp";
   fs::create_directories(base / "node_s" / "snapshots");
   if (!program_run::golden_writer_output("full_snapshots.py", base / "node_s" / "snapshots"))
      GTEST_SKIP() << "python3 could not run golden/full_snapshots.py, which makes the snapshot converted";
   fs::copy_file(base / "node_s" / "snapshots" / "v8.bin", snapshot);
   ASSERT_EQ(::chmod(snapshot.c_str(), 0644), 0);
   fs::create_directories(tmp);
   ASSERT_EQ(::chmod(tmp.c_str(), 01777), 0);
   const auto in_team = [&](const char* name) { return (team / name).string(); };
   const struct {
      std::string what;
      std::vector<std::string> args;
      std::string output;  ///< the name in the team's folder that another account has
      bool log_in_team = false;  ///< the node's log stands in the team's folder itself
      bool pruned = false;       ///< that log is pruned
   } commands[] = {
      {"print-log -o", {"block-log", "--blocks-dir", node_s.string(), "print-log", "-o", in_team("print.json")},
       "print.json"},
      {"make-index -o", {"block-log", "--blocks-dir", node_s.string(), "make-index", "-o", in_team("index.out")},
       "index.out"},
      {"genesis -o", {"block-log", "--blocks-dir", node_s.string(), "genesis", "-o", in_team("genesis.json")},
       "genesis.json"},
      {"snapshot to-json -o",
       {"snapshot", "to-json", "-i", snapshot.string(), "-o", in_team("snap.json"), "--db-size", "64"},
       "snap.json"},
      {"chain-state build-info -o", {"chain-state", "build-info", "-o", in_team("build.json")}, "build.json"},
      {"make-index beside the log", {"block-log", "--blocks-dir", team.string(), "make-index"}, "blocks.index", true},
      {"trim-blocklog of the log's front",
       {"block-log", "--blocks-dir", team.string(), "trim-blocklog", "--first", "20", "--last", "4294967295"},
       "blocks.index", true},
      {"trim-blocklog of both ends",
       {"block-log", "--blocks-dir", team.string(), "trim-blocklog", "--first", "20", "--last", "50"},
       "blocks.index", true},
      {"vacuum", {"block-log", "--blocks-dir", team.string(), "vacuum"}, "blocks.index", true, true},
      // A cut in place: the file's own access, not the folder's, keeps it from the run.
      {"trim-blocklog of the log's end",
       {"block-log", "--blocks-dir", team.string(), "trim-blocklog", "--first", "0", "--last", "50"},
       "blocks.index", true},
   };
   const std::string member_name = jx::user_name(member_uid);
   const struct {
      std::string what;
      const runner* owner;  ///< whose the name is
      std::string who;      ///< the account the words name
   } owners[] = {
      {"another member's", &member, member_name},
      {"root's", &root, "root"},
   };
   const auto run_in_x = [&](const std::vector<std::string>& args, const runner* who) {
      program_run::run_options o{.cwd = x, .tmpdir = tmp};
      o.before_start = &run_as_user::become_account;
      o.context = who;
      return program_run::run_brivon_util(args, base, o);
   };
   for (const auto& c : commands)
   for (const auto& f : teams_output_folders)
   for (const auto& o : owners) [&] {
      // Beside the log a member's index is another user's name in the blocks folder, which
      // its own words name (the removal that lets the log's owner index it).
      if (c.log_in_team && o.owner != &root) return;
      // Beside the log, the run is the log's owner's (the node's user) over the index another
      // account has; elsewhere, a second member's.
      const runner* refused_as = c.log_in_team ? &node_user : &second_member;
      SCOPED_TRACE(c.what + " over " + o.what + " " + c.output + " in " + f.what);
      for (const fs::path& p : {x, node_s.parent_path() / "blocks"}) fs::remove_all(p);
      fs::create_directories(team);
      log_in(node_s, node_uid, node_gid, 0755, c.pruned);
      if (c.log_in_team) {
         for (const char* name : {"blocks.log", "blocks.index"}) fs::copy_file(node_s / name, team / name);
         ASSERT_EQ(::chown((team / "blocks.log").c_str(), node_uid, node_gid), 0);
      } else {
         program_run::write_file(team / c.output, "the other account's own file\n");
      }
      ASSERT_EQ(::chown((team / c.output).c_str(), o.owner->uid, o.owner->gid), 0);
      ASSERT_EQ(::chmod((team / c.output).c_str(), 0644), 0);
      ASSERT_EQ(::chown(team.c_str(), 0, f.group), 0);
      ASSERT_EQ(::chmod(team.c_str(), f.mode), 0);

      const auto before = tree_of(x, {});
      const auto refused = run_in_x(c.args, refused_as);
      EXPECT_EQ(refused.status, 255) << refused.err;
      EXPECT_TRUE(tree_of(x, {}) == before) << "the refused run changed the team's folder:\n" << refused.err;
      EXPECT_NE(refused.err.find("belongs to " + jx::user_text(o.owner->uid)), std::string::npos) << refused.err;
      // Only where the command has another output name to give.
      if (!c.log_in_team || c.args.back() == "make-index") {
         EXPECT_NE(refused.err.find("give the command another output name"), std::string::npos) << refused.err;
      }
      const std::string words = printed_command(refused.err, "brivon-util ", "\n");
      // An output over another account's own file: run as that account or as root, the second
      // member's command would put another's data in it, so no one is offered it, unless it is
      // made from that account's own (root's snapshot over root's file).
      struct stat source {};
      ASSERT_EQ(::stat((c.output == "snap.json" ? snapshot : node_s / "blocks.log").c_str(), &source), 0);
      if (!c.log_in_team && source.st_uid != o.owner->uid) {
         EXPECT_TRUE(words.empty()) << "a command offered:\n" << refused.err;
         EXPECT_EQ(program_run::read_file(team / c.output), "the other account's own file\n");
         return;
      }
      ASSERT_FALSE(words.empty()) << "no command in:\n" << refused.err;
      EXPECT_NE(refused.err.find("run the command as " + o.who + ": " + words), std::string::npos)
          << "not named " << o.who << ":\n" << refused.err;
      const auto pasted = paste(words, x, base, o.owner);
      EXPECT_EQ(pasted.status, 0) << words << " as " << o.who << ":\n" << pasted.said;
      if (!c.log_in_team) {
         EXPECT_NE(program_run::read_file(team / c.output), "the other account's own file\n")
             << "the pasted command did not write " << c.output << ":\n" << pasted.said;
      }
   }();
}

// Standard output is written in place, through its descriptor, whatever names it: no rename puts
// it there, so root's file in root's sticky folder, which the folder keeps from a member's run,
// is no name to refuse where standard output is opened on it (`> file`, as root's shell opens
// it). The member's run writes there, the file stays root's, and nothing new is left beside it.
TEST_F(pasted_commands, standard_output_on_a_file_the_folder_keeps_from_the_run_is_written_in_place) {
   if (!accounts) GTEST_SKIP() << no_accounts_why;
   constexpr uid_t second_member_uid = 65532;
   const runner second_member{second_member_uid, second_member_uid, node_gid};
   const fs::path x = base / "X", team = x / "team", out = team / "build.json";
   for (const auto& f : teams_output_folders)
   for (const std::string& operand : {std::string("-"), std::string("/dev/stdout"), out.string()}) [&] {
      SCOPED_TRACE("-o " + operand + " in " + f.what);
      fs::remove_all(x);
      fs::create_directories(team);
      program_run::write_file(out, "root's own file\n");
      ASSERT_EQ(::chown(out.c_str(), 0, 0), 0);
      ASSERT_EQ(::chmod(out.c_str(), 0644), 0);
      ASSERT_EQ(::chown(team.c_str(), 0, f.group), 0);
      ASSERT_EQ(::chmod(team.c_str(), f.mode), 0);
      program_run::run_options o{.cwd = x, .tmpdir = std::nullopt, .stdout_to = out};
      o.before_start = &run_as_user::become_account;
      o.context = &second_member;
      const auto r = program_run::run_brivon_util({"chain-state", "build-info", "-o", operand}, base, o);
      EXPECT_EQ(r.status, 0) << r.err;
      const std::string written = program_run::read_file(out);
      EXPECT_EQ(written.rfind("root's own file\n", 0), std::string::npos) << written;
      EXPECT_NE(written.find('{'), std::string::npos) << "no build info in it:\n" << written << r.err;
      EXPECT_EQ(owner_of(out).uid, 0u);
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(team)) names.push_back(e.path().filename().string());
      EXPECT_EQ(names, std::vector<std::string>{"build.json"}) << r.err;
   }();
}
