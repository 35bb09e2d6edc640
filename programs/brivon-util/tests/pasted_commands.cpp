// What a refusal tells the operator to run, pasted into a shell as printed (`bash -c`): every
// name in it is quoted, so that the command acts on exactly the file it names whatever bytes its
// path holds (a space, a tab, a quote, `$`, a newline), beside a live folder whose name it
// begins with; and the account it names first can do it, so that the refused command then runs.

#include "../../../libraries/chain/tests/block_log/stopped_at_step.hpp"
#include "../../../libraries/libjx/tests/access_acls.hpp"
#include "../../../libraries/libjx/tests/folder_others_reach.hpp"
#include "call_tracer.hpp"
#include "generated_logs.hpp"
#include "pasted_words.hpp"
#include "program_run.hpp"
#include "run_as_user.hpp"
#include "small_file_systems.hpp"
#include "../../../libraries/libjx/tests/verdict_marks.hpp"
#include "../../../libraries/libjx/tests/byte_comparisons.hpp"

#include <korvo/chain/block_log.hpp>

#include <jx/io/file_owner.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using generated_logs::entry_start_of;
using pasted_words::printed_words;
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
      no_accounts_why = run_as_user::accounts_refused({.root_for = "acting as the node's user and another member"});
      accounts = no_accounts_why.empty();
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
   std::string no_accounts_why;  ///< why not, where not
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
       [&](const fs::path& b) { rot(b, 55, -8 - 20); }, make_index, "{ test -e ", "\n", nullptr, "",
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

// The words of a cut that first keeps what it cuts beside the log, pasted where that copy cannot
// be made whole: a file of other bytes already standing at the name they keep it under, or a
// file system with no room for it. The log keeps exactly its old bytes, and the standing file
// its own: a cut runs only once what it cuts is kept whole.
TEST_F(pasted_commands, a_kept_cut_whose_copy_fails_leaves_the_log_uncut) {
   struct obstacle_case {
      std::string what;
      bool standing;  ///< a file of other bytes at the name the words keep the cut bytes under
      bool full;      ///< the log on a tmpfs filled to its last byte before the words are pasted
   };
   const std::vector<obstacle_case> cases = {
      {"a file of other bytes at the kept name", true, false},
      {"no room for the copy", false, true},
   };
   const std::string other = "another run's bytes";
   jx_test::refused_rows refused;
   for (const auto& c : cases) [&] {
      SCOPED_TRACE(c.what);
      row_tmpfs.unmount();
      const fs::path x = base / "X", blocks = x / "blocks";
      fs::remove_all(x);
      fs::create_directories(x);
      if (c.full) {
         if (const std::string why = small_file_systems::mounts_refused(); !why.empty()) return refused.add(c.what, why);
         if (!row_tmpfs.mount(x, "mode=0755"))
            return refused.add(c.what, std::string("a tmpfs cannot be mounted here: ") + std::strerror(errno));
      }
      log_in(blocks, ::geteuid(), ::getegid(), 0755);
      // A byte of block 55's last transaction: the whole blocks 56 to 60 are cut with it, and kept.
      {
         const std::string index = program_run::read_file(blocks / "blocks.index");
         uint64_t end = 0;
         for (int i = 7; i >= 0; --i) end = (end << 8) | static_cast<unsigned char>(index[8 * 55 + i]);
         std::fstream f(blocks / "blocks.log", std::ios::in | std::ios::out | std::ios::binary);
         f.seekg(static_cast<std::streamoff>(end - 8 - 20));
         const int was = f.get();
         f.seekp(static_cast<std::streamoff>(end - 8 - 20));
         f.put(static_cast<char>(was ^ 0x04));
         ASSERT_TRUE(f.good());
      }
      const auto r = run({"block-log", "--blocks-dir", blocks.string(), "make-index"}, x, nullptr);
      ASSERT_EQ(r.status, 255) << r.err;
      const size_t run_at = r.err.find("run: ");
      ASSERT_NE(run_at, std::string::npos) << r.err;
      const std::string words = r.err.substr(run_at + 5, r.err.find('\n', run_at) - (run_at + 5));
      const std::string mark = ".cut-from-";
      const size_t at = words.find(mark);
      ASSERT_NE(at, std::string::npos) << "the words keep nothing they cut: " << words;
      const size_t digits = at + mark.size();
      const fs::path kept =
          blocks / ("blocks.log" + mark + words.substr(digits, words.find_first_not_of("0123456789", digits) - digits));
      if (c.standing) program_run::write_file(kept, other);
      const std::string log = program_run::read_file(blocks / "blocks.log");
      if (c.full) small_file_systems::fill(x / "filler");
      const auto pasted = paste(words, x, base, nullptr);
      EXPECT_TRUE(program_run::read_file(blocks / "blocks.log") == log)
          << "the log was cut, its cut bytes not kept: " << words << "\n" << pasted.said;
      if (c.standing) {
         EXPECT_TRUE(jx_test::same_bytes(program_run::read_file(kept), other)) << words;
      }
      row_tmpfs.unmount();
   }();
   if (refused.count() == cases.size()) GTEST_SKIP() << refused.said();
}

/// Every command `err` offers an account to run, with the account it names first: "(as A: words)",
/// "(as A or root: words)", "as A or root, words, then ...". The records of values a debug level
/// adds below a message are no words.
std::vector<std::pair<std::string, std::string>> offered_commands(const std::string& err) {
   std::vector<std::pair<std::string, std::string>> offered;
   std::istringstream lines(err);
   for (std::string line; std::getline(lines, line);) {
      if (line.rfind("    {", 0) == 0) continue;
      for (size_t at = line.find("as "); at != std::string::npos; at = line.find("as ", at + 3)) {
         if (at > 0 && (std::isalnum(static_cast<unsigned char>(line[at - 1])) || line[at - 1] == '_')) continue;
         size_t end = at + 3;
         while (end < line.size() && (std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == '_' ||
                                      line[end] == '-' || line[end] == '.'))
            ++end;
         const std::string who = line.substr(at + 3, end - (at + 3));
         if (who.empty()) continue;
         if (line.compare(end, 8, " or root") == 0) end += 8;
         if (line.compare(end, 2, ": ") != 0 && line.compare(end, 2, ", ") != 0) continue;
         const size_t from = end + 2;
         // The words end where the sentence goes on: ", then", a closing parenthesis, the line's end.
         const size_t to = std::min({line.find(", then", from), line.find(')', from), line.size()});
         if (from >= to || !std::islower(static_cast<unsigned char>(line[from]))) continue;
         offered.emplace_back(who, line.substr(from, to - from));
      }
   }
   std::sort(offered.begin(), offered.end());
   offered.erase(std::unique(offered.begin(), offered.end()), offered.end());
   return offered;
}

// A writing command refused at the blocks folder's lock file that stands (root's, the log's
// owner's or a member's, of a mode an earlier build gave it), in the log owner's folder: every
// command the refusal offers, pasted as the account it names first, leaves the log's owner (and
// so its node) able to open the lock file for writing and take its lock, and to open the log and
// the index for appending. Nothing the words offer hands the owner's lock file to another account.
TEST_F(pasted_commands, pasting_what_a_lock_file_refusal_offers_never_locks_the_log_s_owner_out) {
   if (!accounts) GTEST_SKIP() << no_accounts_why;
   struct lock_case {
      std::string what;
      mode_t folder_mode;  ///< the owner's blocks folder, of the owner's group
      mode_t files_mode;   ///< the owner's log and index
      uid_t lock_uid;
      gid_t lock_gid;
      mode_t lock_mode;
      const runner* refused;  ///< who runs make-index
   };
   // A member whom the group lets write the log and index, refused at the lock file alone.
   const std::vector<lock_case> cases = {
      {"root's lock file, the owner's make-index", 0755, 0644, 0, 0, 0644, &node_user},
      {"root's lock file in the owner's 2770 folder, the owner's make-index", 02770, 0664, 0, 0, 0644, &node_user},
      {"root's lock file in the owner's 2770 folder, a member's make-index", 02770, 0664, 0, 0, 0644, &member},
      {"the owner's lock file of root's group, a member's make-index", 02770, 0664, node_uid, 0, 0644, &member},
      {"the owner's lock file the group may only read, a member's make-index", 02770, 0664, node_uid, node_gid, 0644,
       &member},
      {"the owner's lock file only the owner may read, a member's make-index", 02770, 0664, node_uid, node_gid, 0600,
       &member},
      {"a member's lock file the group may only read, the owner's make-index", 02770, 0664, member_uid, node_gid, 0644,
       &node_user},
      {"a member's lock file of its own group in the owner's 1770 folder, the owner's make-index", 01770, 0664,
       member_uid, member_uid, 0644, &node_user},
   };
   const std::map<std::string, const runner*> accounts_by_name = {
      {"root", &root}, {jx::user_name(node_uid), &node_user}, {jx::user_name(member_uid), &member}};
   for (const auto& c : cases) [&] {
      SCOPED_TRACE(c.what);
      const fs::path node = base / "node", blocks = node / "blocks";
      fs::remove_all(node);
      fs::create_directories(node);
      ASSERT_EQ(::chown(node.c_str(), node_uid, node_gid), 0);
      log_in(blocks, node_uid, node_gid, c.folder_mode);
      for (const char* f : {"blocks.log", "blocks.index"}) ASSERT_EQ(::chmod((blocks / f).c_str(), c.files_mode), 0);
      left_file(blocks / "blocks.lock", c.lock_uid, c.lock_gid, c.lock_mode);
      const fs::path lock = blocks / "blocks.lock", log = blocks / "blocks.log", index = blocks / "blocks.index";
      // Whether the log's owner opens the lock file for writing and takes its lock, as its node does.
      const auto owner_locks = [&] {
         return run_as_user::as_account(node_user, [&] {
            const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
            struct flock whole {};
            whole.l_type = F_WRLCK;
            whole.l_whence = SEEK_SET;
            const bool locked = fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &whole) == 0;
            if (fd >= 0) ::close(fd);
            return locked;
         });
      };
      const bool owner_locked_before = owner_locks();
      const owner_of lock_before(lock);
      const auto r = run({"block-log", "--blocks-dir", blocks.string(), "make-index"}, node, c.refused);
      EXPECT_NE(r.err.find("blocks.lock"), std::string::npos) << "not refused at the lock file:\n" << r.err;
      for (const auto& [who, words] : offered_commands(r.err)) {
         SCOPED_TRACE("as " + who + ": " + words);
         const auto as = accounts_by_name.find(who);
         ASSERT_NE(as, accounts_by_name.end()) << "the words name an account of no part here:\n" << r.err;
         const auto pasted = paste(words, node, base, as->second);
         EXPECT_EQ(pasted.status, 0) << pasted.said;
      }
      // A lock file that kept the owner out already (root's) may stay as it stood; nothing pasted
      // gives it to another account the owner's node cannot share it with.
      const bool as_it_stood = fs::exists(lock) && owner_of(lock).uid == lock_before.uid &&
                               owner_of(lock).gid == lock_before.gid && owner_of(lock).mode == lock_before.mode;
      EXPECT_TRUE(owner_locks() || (!owner_locked_before && as_it_stood))
          << "the log's owner cannot open " << lock << " for writing and lock it after:\n"
          << r.err;
      EXPECT_TRUE(run_as_user::may_open(node_user, log, O_WRONLY | O_APPEND)) << r.err;
      EXPECT_TRUE(run_as_user::may_open(node_user, index, O_WRONLY | O_APPEND)) << r.err;
   }();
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
         EXPECT_TRUE(jx_test::same_bytes(program_run::read_file(team / c.output), "the other account's own file\n"));
         return;
      }
      ASSERT_FALSE(words.empty()) << "no command in:\n" << refused.err;
      EXPECT_NE(refused.err.find("run the command as " + o.who + ": " + words), std::string::npos)
          << "not named " << o.who << ":\n" << refused.err;
      const auto pasted = paste(words, x, base, o.owner);
      EXPECT_EQ(pasted.status, 0) << words << " as " << o.who << ":\n" << pasted.said;
      if (!c.log_in_team) {
         EXPECT_TRUE(jx_test::other_bytes(program_run::read_file(team / c.output), "the other account's own file\n"))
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

namespace {

/// The commands the words run, each stopped in turn: a wrapper of each found first on the PATH
/// counts its calls in `count`, and at call `STOP_AT` kills the whole shell the words run in (its
/// process group, `STOP_GROUP`), a copy's write (tail's) left half done. Every other call runs
/// the command itself.
void write_stopping_wrappers(const fs::path& dir) {
   fs::create_directories(dir);
   const fs::path stop = dir / "stop-at-call";
   program_run::write_file(stop,
                           "#!/bin/sh\n"
                           "name=${0##*/}\n"
                           "echo \"$name\" >> \"$STOP_COUNT\"\n"
                           "n=$(wc -l < \"$STOP_COUNT\")\n"
                           "export PATH=\"$REAL_PATH\"\n"
                           "if [ \"$n\" -eq \"$STOP_AT\" ]; then\n"
                           "   if [ \"$name\" = tail ]; then tail \"$@\" | head -c 100; fi\n"
                           "   kill -KILL -- -\"$STOP_GROUP\"\n"
                           "   exit 137\n"
                           "fi\n"
                           "exec \"$name\" \"$@\"\n");
   fs::permissions(stop, fs::perms(0755));
   for (const char* name : {"rm", "cp", "tail", "sync", "mv", "cmp", "truncate", "dd", "brivon-util"})
      fs::create_symlink(stop, dir / name);
}

/// Runs `words` through `bash -c` in `cwd` as `who` (null: this process's own account), in a
/// process group of its own, the wrappers in `wrappers` first on the PATH, stopped at call
/// `stop_at` of the commands they wrap (0: never), their calls counted in `count`. Its exit
/// status, or -1 where it was killed.
int paste_stopped(const std::string& words, const fs::path& cwd, const fs::path& wrappers, const fs::path& count,
                  int stop_at, const run_as_user::account* who) {
   std::string line = words;
   const std::string program_dir = fs::path(program_run::program().path).parent_path().string();
   const std::string real = program_dir + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
   std::string path = "PATH=" + wrappers.string() + ":" + real, real_path = "REAL_PATH=" + real;
   std::string at = "STOP_AT=" + std::to_string(stop_at), counted = "STOP_COUNT=" + count.string();
   std::string home = "HOME=/", locale = "LC_ALL=C";
   const std::string dir = cwd.string();
   program_run::write_file(count, "");
   ::chmod(count.c_str(), 0666);
   char bash[] = "bash", dash_c[] = "-c";
   char* const argv[] = {bash, dash_c, line.data(), nullptr};
   const pid_t pid = ::fork();
   if (pid == 0) {
      ::setpgid(0, 0);
      std::string group = "STOP_GROUP=" + std::to_string(::getpid());
      char* const envp[] = {path.data(), real_path.data(), at.data(), counted.data(), group.data(),
                            home.data(), locale.data(), nullptr};
      const int none = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (none < 0 || ::dup2(none, 0) < 0 || ::dup2(none, 1) < 0 || ::dup2(none, 2) < 0) ::_exit(120);
      if (who != nullptr && !run_as_user::become_account(who)) ::_exit(121);
      if (::chdir(dir.c_str()) != 0) ::_exit(122);
      ::execve("/bin/bash", argv, envp);
      ::_exit(123);
   }
   ::setpgid(pid, pid);
   int ws = 0;
   if (pid < 0 || ::waitpid(pid, &ws, 0) != pid) return -2;
   // What it started and left behind in its group goes with it.
   ::kill(-pid, SIGKILL);
   return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

/// The calls of the wrapped commands that the last paste_stopped made, as `count` holds them.
int calls_in(const fs::path& count) {
   const std::string s = program_run::read_file(count);
   return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

}  // namespace

// A plain log whose block 55 of 60 rotted (one bit of its last transaction): its mend cuts it
// and keeps the whole blocks 56..60 after it in a file beside the log. Pasted under umask 022
// as printed, through bash -c with no `set -e`, by the log's owner or by root, over a private
// log (0600) or one shared by an ACL: the copy has the log's owner, group, mode and ACL, and in
// a team's sticky folder the log's owner may remove it. Stopped at each command the words run
// (a copy's write left half done), the command run again and its words pasted finish the mend:
// no copy short of its bytes ever stands under its name, and at the end every byte of the log
// is in the log or the copy. A copy of the cut bytes standing counts as made; one of other
// bytes is named, and kept with the log untouched. A log with a second name (a hard-link
// copy's) is mended in a file of its own, the other name's bytes untouched. On a file system
// too small for the copy, the words fail with the log untouched and no copy under its name,
// and once room is made the words printed again finish.
TEST_F(pasted_commands, a_mend_s_kept_copy_has_the_log_s_access_and_its_words_finish_after_any_stop) {
   enum class standing { none, same_copy, other_copy, second_name, small_disk };
   const struct {
      std::string what;
      mode_t mode;
      bool by_root;      ///< pasted by root, the log being the node's user's
      bool acl;          ///< the log shares its blocks with the member by an ACL entry
      bool team_folder;  ///< the blocks folder a team's root:team 1770 one
      bool stops;        ///< the words stopped at each command they run, then finished
      standing left;
      bool pruned = false;  ///< a pruned log, keeping its last 20 blocks, whose block 59 rotted
   } rows[] = {
      {"a private log's mend pasted by its owner", 0600, false, false, false, true, standing::none},
      {"a private log's mend pasted by root", 0600, true, false, false, true, standing::none},
      {"a private pruned log's mend, its count written after the cut", 0600, false, false, false, true, standing::none,
       true},
      {"a log shared by an ACL, pasted by root", 0640, true, true, false, false, standing::none},
      {"a log in a team's sticky folder, pasted by root", 0660, true, false, true, false, standing::none},
      {"a copy of exactly the bytes to cut standing", 0600, false, false, false, false, standing::same_copy},
      {"a copy of other bytes standing", 0600, false, false, false, false, standing::other_copy},
      {"a log with a second name, pasted by its owner", 0600, false, false, false, false, standing::second_name},
      {"a log with a second name, pasted by root", 0600, true, false, false, false, standing::second_name},
      {"a file system too small for the copy, then room made", 0600, false, false, false, false,
       standing::small_disk},
   };
   const std::vector<std::string> print_log = {"block-log", "--blocks-dir", "blocks", "print-log", "-o", "/dev/null"};
   const std::vector<std::string> smoke_test = {"block-log", "--blocks-dir", "blocks", "smoke-test"};
   jx_test::refused_rows refused;
   for (const auto& row : rows) [&] {
      SCOPED_TRACE(row.what);
      if ((row.by_root || row.team_folder) && !accounts) {
         refused.add(row.what, no_accounts_why);
         return;
      }
      row_tmpfs.unmount();
      const fs::path x = base / "X", node = x / "node", blocks = node / "blocks", wrappers = base / "wrappers";
      fs::remove_all(x);
      fs::remove_all(wrappers);
      write_stopping_wrappers(wrappers);
      fs::create_directories(node);
      if (row.left == standing::small_disk) {
         if (const std::string& why = small_file_systems::mounts_refused(); !why.empty()) {
            refused.add(row.what, why);
            return;
         }
         if (!row_tmpfs.mount(node, "size=1m,mode=0755")) {
            refused.add(row.what, std::string("a tmpfs cannot be mounted here: ") + std::strerror(errno));
            return;
         }
      }
      const uid_t user = accounts ? node_uid : ::geteuid();
      const gid_t group = accounts ? node_gid : ::getegid();
      const runner* owner = accounts ? &node_user : nullptr;
      const runner* pasted_as = row.by_root ? &root : owner;
      log_in(blocks, user, group, 0755, row.pruned);
      ASSERT_EQ(::chown(node.c_str(), user, group), 0);
      // The block that rots: in a pruned log, one below the last, so that the mend keeps the
      // many blocks below it.
      const uint32_t rotted = row.pruned ? 59 : 55;
      if (row.team_folder) {
         ASSERT_EQ(::chown(blocks.c_str(), 0, node_gid), 0);
         ASSERT_EQ(::chmod(blocks.c_str(), 01770), 0);
      }
      // One bit of the block's last transaction: the whole blocks after it are cut with it.
      {
         const uint64_t byte = entry_start_of(blocks, rotted + 1) - 8 - 20;
         std::fstream f(blocks / "blocks.log", std::ios::in | std::ios::out | std::ios::binary);
         f.seekg(static_cast<std::streamoff>(byte));
         const int was = f.get();
         f.seekp(static_cast<std::streamoff>(byte));
         f.put(static_cast<char>(was ^ 0x04));
         ASSERT_TRUE(f.good());
      }
      const fs::path log = blocks / "blocks.log";
      ASSERT_EQ(::chmod(log.c_str(), row.mode), 0);
      if (row.acl) {
         if (!jx_test::keeps_acls(blocks)) {
            refused.add(row.what, "the file system of the test's folder keeps no ACL");
            return;
         }
         using e = jx_test::acl_entry;
         ASSERT_TRUE(jx_test::set_access_acl(
             log, {{e::user_obj, 6}, {e::user, 4, member_uid}, {e::group_obj, 4}, {e::mask, 4}, {e::other, 0}}));
      }
      const std::string damaged = program_run::read_file(log);
      const uint64_t cut_at = entry_start_of(blocks, rotted);
      // The log mended: its bytes before the rotted block, and a pruned log's count of the blocks
      // it still holds, less the two cut.
      std::string mended_log = damaged.substr(0, cut_at);
      if (row.pruned) {
         uint32_t count = 0;
         for (int i = 3; i >= 0; --i)
            count = (count << 8) | static_cast<unsigned char>(damaged[damaged.size() - 4 + i]);
         count -= 2;
         for (int i = 0; i < 4; ++i) mended_log += static_cast<char>((count >> (8 * i)) & 0xff);
      }
      // What the copy keeps: every byte cut, a pruned log's count with them.
      const std::string cut_bytes = damaged.substr(cut_at);
      const fs::path kept = blocks / ("blocks.log.cut-from-" + std::to_string(cut_at));
      const owner_of log_was(log);
      const std::string log_acl = jx_test::access_acl_of(log);
      const fs::path other_name = node / "backup.log";
      if (row.left == standing::second_name) {
         ASSERT_EQ(::link(log.c_str(), other_name.c_str()), 0);
      }
      if (row.left == standing::same_copy) program_run::write_file(kept, cut_bytes);
      if (row.left == standing::other_copy) program_run::write_file(kept, "an earlier mend's bytes");
      const std::string kept_was = fs::exists(kept) ? program_run::read_file(kept) : std::string();
      fs::path filler;
      if (row.left == standing::small_disk) {
         // No room for the copy: the log stays as it is, and the words stop at the copy.
         filler = node / "filler";
         ASSERT_TRUE(jx_test::fill_to(filler));
      }

      const mode_t umask_was = ::umask(022);
      struct umask_back {
         mode_t m;
         ~umask_back() { ::umask(m); }
      } umask_restored{umask_was};
      // Runs the reader as the account that pastes, and pastes its words, until it reads the
      // log whole: the mend finished.
      const auto finish = [&](int rounds) -> std::string {
         for (int round = 0; round < rounds; ++round) {
            bool whole = true;
            for (const auto* command : {&print_log, &smoke_test}) {
               // A pruned log is read by print-log alone: smoke-test wants it vacuumed first.
               if (row.pruned && command == &smoke_test) continue;
               const auto r = run(*command, node, pasted_as);
               if (r.status == 0) continue;
               whole = false;
               const std::string words = printed_words(r.err);
               if (words.empty()) return "no mend printed by " + (*command)[3] + ":\n" + r.err;
               const auto pasted = paste(words, node, base, pasted_as);
               if (pasted.status != 0) return "the words failed: " + words + "\n" + pasted.said + "\n" + r.err;
               break;
            }
            // A plain log's index is the one make-index makes of the mended log afresh (a pruned
            // one's print-log judges as the node's open does, and the node's open is tried after).
            if (whole && row.pruned) return "";
            if (whole) {
               const fs::path fresh = base / "fresh";
               fs::remove_all(fresh);
               fs::create_directories(fresh);
               fs::copy_file(log, fresh / "blocks.log");
               const auto made = run({"block-log", "--blocks-dir", fresh.string(), "make-index"}, base, nullptr);
               if (made.status != 0) return "make-index of the mended log failed:\n" + made.err;
               if (program_run::read_file(fresh / "blocks.index") != program_run::read_file(blocks / "blocks.index"))
                  return "the mended log's index is not the one make-index makes of it";
               return "";
            }
         }
         return "the log is not whole after " + std::to_string(rounds) + " rounds of words";
      };
      const auto first = run(print_log, node, pasted_as);
      ASSERT_EQ(first.status, 255) << first.err;
      const std::string words = printed_words(first.err);
      ASSERT_NE(words.find(".cut-from-" + std::to_string(cut_at)), std::string::npos) << first.err;
      EXPECT_NE(first.err.find("they need " + std::to_string(damaged.size() - cut_at) + " bytes of room"),
                std::string::npos)
          << first.err;

      if (row.left == standing::other_copy) {
         EXPECT_NE(first.err.find(kept.generic_string() + " stands and holds other bytes"), std::string::npos)
             << first.err;
         const auto pasted = paste(words, node, base, pasted_as);
         EXPECT_NE(pasted.status, 0) << words;
         EXPECT_NE(pasted.said.find("holds other bytes"), std::string::npos) << pasted.said;
         EXPECT_TRUE(program_run::read_file(log) == damaged) << "the log was changed by " << words;
         EXPECT_TRUE(jx_test::same_bytes(program_run::read_file(kept),
             kept_was)) << "the standing copy was changed by " << words;
         return;
      }
      if (row.left == standing::same_copy) {
         EXPECT_NE(first.err.find(kept.generic_string() + " stands and holds exactly those bytes: it counts as made"),
                   std::string::npos)
             << first.err;
      }
      if (row.left == standing::small_disk) {
         const auto pasted = paste(words, node, base, pasted_as);
         EXPECT_NE(pasted.status, 0) << words;
         EXPECT_TRUE(program_run::read_file(log) == damaged) << "the log was changed by " << words;
         EXPECT_FALSE(fs::exists(kept)) << "a copy short of its bytes stands as a whole one: " << words;
         fs::remove(filler);
      }
      if (row.stops) {
         // The wrappers run from the test's own folder, which may let no program run from it.
         if (paste_stopped("sync --help >/dev/null", node, wrappers, base / "calls", 0, pasted_as) != 0 ||
             calls_in(base / "calls") != 1) {
            refused.add(row.what, "the commands' wrappers cannot run from " + wrappers.string() + " (mounted noexec?)");
            return;
         }
         const fs::path saved = base / "saved";
         fs::remove_all(saved);
         fs::copy(blocks, saved, fs::copy_options::recursive);
         ASSERT_EQ(paste_stopped(words, node, wrappers, base / "calls", 0, pasted_as), 0) << words;
         const int calls = calls_in(base / "calls");
         ASSERT_GT(calls, 0) << words;
         int stale_index_stops = 0;
         for (int stop = 1; stop <= calls; ++stop) {
            SCOPED_TRACE("stopped at call " + std::to_string(stop));
            fs::remove_all(blocks);
            fs::copy(saved, blocks, fs::copy_options::recursive);
            ASSERT_EQ(::chown(blocks.c_str(), user, group), 0);
            ASSERT_EQ(::chmod(blocks.c_str(), 0755), 0);
            for (const auto& f : fs::directory_iterator(blocks)) {
               ASSERT_EQ(::chown(f.path().c_str(), log_was.uid, log_was.gid), 0);
               ASSERT_EQ(::chmod(f.path().c_str(), f.path() == log ? log_was.mode & 07777 : 0644), 0);
            }
            // Copied back with the first run's words undone: the log damaged, no copy.
            ASSERT_TRUE(program_run::read_file(log) == damaged);
            ASSERT_FALSE(fs::exists(kept));
            paste_stopped(words, node, wrappers, base / "calls", stop, pasted_as);
            const std::string log_now = program_run::read_file(log);
            // Stopped at the call of a pruned log's make-index (its cut and its count written):
            // the index no longer fits the log, and the reader says so as the node's open does.
            const std::string called = program_run::read_file(base / "calls");
            if (row.pruned && log_now == mended_log && calls_in(base / "calls") == stop && called.size() >= 12 &&
                called.compare(called.size() - 12, 12, "brivon-util\n") == 0) {
               ++stale_index_stops;
               for (const auto* command : {&print_log, &smoke_test}) {
                  const auto r = run(*command, node, pasted_as);
                  EXPECT_NE(r.status, 0) << (*command)[3] << " takes a stale index as fitting:\n" << r.err;
                  EXPECT_NE(r.err.find((blocks / "blocks.index").generic_string() + " file is invalid"),
                            std::string::npos)
                      << r.err;
                  EXPECT_NE(printed_words(r.err).find("make-index"), std::string::npos) << r.err;
               }
            }
            EXPECT_TRUE(log_now == damaged || log_now == damaged.substr(0, cut_at) || log_now == mended_log)
                << "the log is neither as it was nor cut at " << cut_at;
            if (log_now != damaged) {
               EXPECT_TRUE(fs::exists(kept) && program_run::read_file(kept) == cut_bytes)
                   << "the log is cut while its cut bytes are not whole beside it";
            }
            if (fs::exists(kept)) {
               EXPECT_TRUE(program_run::read_file(kept) == cut_bytes) << "a copy short of its bytes "
                                                                                      "stands as a whole one";
            }
            EXPECT_EQ(finish(4), "");
            EXPECT_TRUE(program_run::read_file(log) == mended_log);
            if (row.pruned) {
               // The node opens the mended pair (in a copy: its lock file is this process's) and
               // reads every block it keeps.
               const fs::path opened = base / "opened";
               fs::remove_all(opened);
               fs::copy(blocks, opened, fs::copy_options::recursive);
               fs::remove(opened / "blocks.lock");
               try {
                  kc::block_log node_log(opened, kc::block_log_config(kc::prune_blocklog_config{20, 4096, std::nullopt}));
                  ASSERT_TRUE(node_log.head());
                  const uint32_t head = node_log.head()->block_num();
                  EXPECT_EQ(head, rotted - 1);
                  for (uint32_t n = node_log.first_block_num(); n <= head; ++n) {
                     const auto b = node_log.read_block_by_num(n);
                     EXPECT_TRUE(b && b->block_num() == n) << "block " << n << " does not read";
                  }
               } catch (const std::exception& e) {
                  ADD_FAILURE() << "the node's open of the mended log fails: " << e.what();
               }
               fs::remove_all(opened);
            }
            EXPECT_TRUE(fs::exists(kept) && program_run::read_file(kept) == cut_bytes);
            for (const auto& f : fs::directory_iterator(blocks)) {
               const std::string name = f.path().filename().string();
               EXPECT_TRUE(name == "blocks.log" || name == "blocks.index" || name == "blocks.lock" ||
                           f.path() == kept)
                   << name << " is left in the blocks folder";
            }
         }
         if (row.pruned) {
            EXPECT_GT(stale_index_stops, 0) << "no stop fell right before make-index: " << words;
         }
         return;
      }
      const auto pasted = paste(words, node, base, pasted_as);
      EXPECT_EQ(pasted.status, 0) << words << "\n" << pasted.said;
      EXPECT_EQ(finish(3), "");
      EXPECT_TRUE(program_run::read_file(log) == mended_log) << words;
      ASSERT_TRUE(fs::exists(kept)) << words;
      EXPECT_TRUE(program_run::read_file(kept) == cut_bytes) << words;
      const owner_of copy(kept), mended(log);
      // A copy that stood is kept as it stood; the one the words make has the log's access.
      if (row.left != standing::same_copy) {
         EXPECT_EQ(copy.uid, log_was.uid) << words;
         EXPECT_EQ(copy.gid, log_was.gid) << words;
         EXPECT_EQ(copy.mode & 07777, log_was.mode & 07777) << words;
         EXPECT_EQ(jx_test::access_acl_of(kept), log_acl) << words;
      }
      EXPECT_EQ(mended.uid, log_was.uid) << words;
      EXPECT_EQ(mended.mode & 07777, log_was.mode & 07777) << words;
      if (row.left == standing::second_name) {
         EXPECT_TRUE(program_run::read_file(other_name) == damaged)
             << "the other name's bytes were changed by " << words;
         EXPECT_EQ(fs::hard_link_count(log), 1u) << words;
         EXPECT_NE(first.err.find("shares its bytes with 1 other name"), std::string::npos) << first.err;
      }
      if (row.team_folder) {
         EXPECT_TRUE(run_as_user::as_account(node_user, [&] { return ::unlink(kept.c_str()) == 0; }))
             << "the log's owner may not remove the copy root's words made";
      }
      for (const auto& f : fs::directory_iterator(blocks))
         EXPECT_EQ(f.path().filename().string().find(".partial"), std::string::npos) << f.path() << " is left";
   }();
   if (refused.count() == std::size(rows)) GTEST_SKIP() << refused.said();
}

// A plain log of 400 blocks whose mend cut it back below a rotted block 395, its make-index
// then refused: a lost page around block 200, far below what the end's proof reads, that the
// walk of every entry meets. Its index the one from before the cut, or none. Print-log and
// make-index each print the mend of that damage, and its words, pasted through bash -c as
// printed, and then those of each failure on the way, give a log that print-log and smoke-test
// read whole, every byte of the cut log being in it or in the copy kept beside it.
TEST_F(pasted_commands, a_mend_whose_make_index_met_damage_further_below_is_finished_by_the_next_words) {
   const fs::path node = base / "node", blocks = node / "blocks";
   const std::vector<std::string> print_log = {"block-log", "--blocks-dir", "blocks", "print-log", "-o", "/dev/null"};
   const std::vector<std::string> make_index = {"block-log", "--blocks-dir", "blocks", "make-index"};
   const std::vector<std::string> smoke_test = {"block-log", "--blocks-dir", "blocks", "smoke-test"};
   for (const bool index_kept : {true, false})
   for (const auto* reader : {&print_log, &make_index}) [&] {
      SCOPED_TRACE(std::string(index_kept ? "the index from before the cut" : "no index") + ", told by " +
                   (*reader)[3]);
      fs::remove_all(node);
      fs::create_directories(node);
      generated_logs::write_log(blocks, 1, 400, std::nullopt, 200);
      fs::remove(blocks / "blocks.lock");
      // The first mend's cut, done: the log ends with block 394; a page of zeros about block 200.
      std::string cut = program_run::read_file(blocks / "blocks.log").substr(0, entry_start_of(blocks, 395));
      const uint64_t page = entry_start_of(blocks, 200) & ~uint64_t(4095);
      std::fill(cut.begin() + static_cast<std::ptrdiff_t>(page), cut.begin() + static_cast<std::ptrdiff_t>(page + 4096),
                '\0');
      program_run::write_file(blocks / "blocks.log", cut);
      if (!index_kept) fs::remove(blocks / "blocks.index");

      const auto told = run(*reader, node, nullptr);
      ASSERT_EQ(told.status, 255) << told.err;
      std::string words = printed_words(told.err);
      ASSERT_FALSE(words.empty()) << "no mend printed:\n" << told.err;
      bool whole = false;
      for (int round = 0; round < 6 && !whole; ++round) {
         if (words.empty()) {
            whole = true;
            for (const auto* command : {&print_log, &smoke_test}) {
               const auto r = run(*command, node, nullptr);
               if (r.status == 0) continue;
               whole = false;
               words = printed_words(r.err);
               ASSERT_FALSE(words.empty()) << "no mend printed by " << (*command)[3] << ":\n" << r.err;
               break;
            }
            if (whole) break;
         }
         const auto pasted = paste(words, node, base, nullptr);
         // A failure on the way prints the words that go on.
         words = pasted.status == 0 ? std::string() : printed_words(pasted.said);
         ASSERT_TRUE(pasted.status == 0 || !words.empty()) << "the words failed, printing none:\n" << pasted.said;
      }
      ASSERT_TRUE(whole) << "the log is not read whole after the words printed";
      // Every byte of the cut log is in the log or in the copies kept beside it, each from where
      // the log ends.
      std::string kept = program_run::read_file(blocks / "blocks.log");
      EXPECT_TRUE(cut.compare(0, kept.size(), kept) == 0) << "the mended log is no first part of the cut one";
      while (kept.size() < cut.size()) {
         const fs::path copy = blocks / ("blocks.log.cut-from-" + std::to_string(kept.size()));
         ASSERT_TRUE(fs::exists(copy)) << "no copy of the bytes from " << kept.size();
         const std::string held = program_run::read_file(copy);
         ASSERT_FALSE(held.empty()) << copy;
         kept += held;
      }
      EXPECT_TRUE(kept == cut) << "the log and its copies do not hold the cut log's bytes";
   }();
}

// A log with a second name (a hard-link copy's, made by `cp -al`), given each kind of mend: a
// cut inside its last entry, a whole last block's damaged start written back, a damaged start
// inside it written back (which print-log reads past), and a cut below a rotted block keeping
// what it cuts. The message says the log shares its bytes; its words, pasted through bash -c as
// printed, mend the log in a file of its own: the other name's bytes stay as they were, and the
// log is read whole after them.
TEST_F(pasted_commands, every_mend_of_a_log_with_a_second_name_leaves_the_other_name_s_bytes) {
   const fs::path node = base / "node", blocks = node / "blocks", other = node / "backup.log";
   const std::vector<std::string> print_log = {"block-log", "--blocks-dir", "blocks", "print-log", "-o", "/dev/null"};
   const std::vector<std::string> make_index = {"block-log", "--blocks-dir", "blocks", "make-index"};
   const std::vector<std::string> smoke_test = {"block-log", "--blocks-dir", "blocks", "smoke-test"};
   // One bit of byte `at` flipped in the log's bytes.
   const auto flip = [](std::string& bytes, uint64_t at) { bytes[at] = static_cast<char>(bytes[at] ^ 0x20); };
   const struct {
      std::string what;
      std::function<void(const fs::path& b, std::string& bytes)> damage;
      std::vector<std::string> reader;
      int status;  ///< of the reader
   } rows[] = {
      {"a cut inside its last entry", [](const fs::path&, std::string& bytes) { bytes.resize(bytes.size() - 10); },
       make_index, 255},
      {"a whole last block's damaged start",
       [&](const fs::path&, std::string& bytes) { flip(bytes, bytes.size() - 3); }, make_index, 255},
      {"a damaged start inside the log, read past by print-log",
       [&](const fs::path& b, std::string& bytes) { flip(bytes, entry_start_of(b, 31) - 8 + 3); }, print_log, 0},
      {"a rotted block below whole ones, cut keeping them",
       [&](const fs::path& b, std::string& bytes) { flip(bytes, entry_start_of(b, 56) - 8 - 20); }, make_index, 255},
   };
   for (const auto& row : rows) [&] {
      SCOPED_TRACE(row.what);
      fs::remove_all(node);
      fs::create_directories(node);
      generated_logs::write_log(blocks, 1, 60, std::nullopt, 200);
      fs::remove(blocks / "blocks.lock");
      std::string bytes = program_run::read_file(blocks / "blocks.log");
      row.damage(blocks, bytes);
      program_run::write_file(blocks / "blocks.log", bytes);
      ASSERT_EQ(::link((blocks / "blocks.log").c_str(), other.c_str()), 0);

      const auto told = run(row.reader, node, nullptr);
      ASSERT_EQ(told.status, row.status) << told.err;
      EXPECT_NE(told.err.find("shares its bytes with 1 other name"), std::string::npos) << told.err;
      const std::string words = printed_words(told.err);
      ASSERT_FALSE(words.empty()) << told.err;
      const auto pasted = paste(words, node, base, nullptr);
      EXPECT_EQ(pasted.status, 0) << words << "\n" << pasted.said;
      EXPECT_TRUE(program_run::read_file(other) == bytes) << "the other name's bytes were changed by " << words;
      EXPECT_EQ(fs::hard_link_count(blocks / "blocks.log"), 1u) << words;
      EXPECT_FALSE(program_run::read_file(blocks / "blocks.log") == bytes) << "the log is not mended by " << words;
      for (const auto* command : {&print_log, &smoke_test}) {
         const auto r = run(*command, node, nullptr);
         EXPECT_EQ(r.status, 0) << (*command)[3] << " after " << words << ":\n" << r.err;
      }
   }();
}
