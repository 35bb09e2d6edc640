// The node's user keeps what its node needs whoever else works in its folder: another account's
// run that would replace or rewrite the log, its index or an output over a file it may not write
// itself (or may not even read), or make an index the user could not write, is refused before its
// first write, and so is another account's writing run in the user's own folder that its mode
// alone opens to everyone; the user's run over root's files in its own folder is told the `chown`
// that gives them back. Every command a refusal offers is
// pasted through `bash -c` as each account it names, from that account's own home folder; after
// every row the user still appends to its log and index and takes its node's lock, no file of the
// user's became another account's that the user may not write, nothing of another account's is
// left there that the user's next run needs, and a file the words guarded is unchanged.

#include "generated_logs.hpp"
#include "pasted_words.hpp"
#include "program_run.hpp"
#include "run_as_user.hpp"
#include "team_accounts.hpp"

#include "../../../libraries/libjx/tests/folder_others_reach.hpp"
#include "../../../libraries/libjx/tests/byte_comparisons.hpp"

#include <jx/io/file_owner.hpp>
#include <korvo/chain/block_log.hpp>
#include <korvo/chain/block_log_tools.hpp>
#include <jx/string.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using run_as_user::owner_of;

namespace {

using namespace team_accounts;

std::vector<std::string> names_in(const fs::path& dir) {
   std::vector<std::string> names;
   // A lock file made to serve the folder stays (check_the_user_keeps asks that it serves the user).
   for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename() != "blocks.lock") names.push_back(e.path().filename().string());
   std::sort(names.begin(), names.end());
   return names;
}

/// The accounts `names` ("uid 65533 or as root", "65533 or root", "root") gives.
std::vector<const runner*> accounts_in(const std::string& names) {
   std::vector<const runner*> found;
   static const std::regex one(R"((?:uid )?(\d+)|\broot\b)");
   for (auto it = std::sregex_iterator(names.begin(), names.end(), one); it != std::sregex_iterator(); ++it) {
      if ((*it)[1].matched) {
         const uid_t uid = static_cast<uid_t>(std::stoul((*it)[1].str()));
         for (const runner* r : {&A, &B, &S})
            if (r->uid == uid) found.push_back(r);
      } else {
         found.push_back(&root);
      }
   }
   return found;
}

/// Each command the refusal `err` offers, with the accounts it offers it to.
std::vector<std::pair<std::string, std::vector<const runner*>>> offered_in(const std::string& err) {
   std::vector<std::pair<std::string, std::vector<const runner*>>> all;
   // The words as printed, not as the log's record of the error repeats them.
   static const std::regex as_who(R"(run (?:the command |it )?as ([^:\n]+?): ((?:brivon-util|chmod|chgrp|chown) [^\n"]*))");
   // And a command set in the words: "(as <who>: chmod g+w <file>)", "as <who>, brivon-util …
   // (which finishes …)".
   static const std::regex as_who_within(R"(\(as ([^:\n]+?): ((?:chmod|chgrp|chown) [^\n"]*?)\))");
   static const std::regex as_who_finishing(R"(as ([^,;:"\n]+?), (brivon-util [^\n"]*?) \(which finishes)");
   for (const auto* form : {&as_who, &as_who_within, &as_who_finishing})
      for (auto it = std::sregex_iterator(err.begin(), err.end(), *form); it != std::sregex_iterator(); ++it)
         if (std::none_of(all.begin(), all.end(), [&](const auto& a) { return a.first == (*it)[2].str(); }))
            all.emplace_back((*it)[2].str(), accounts_in((*it)[1].str()));
   return all;
}

/// The first command the refusal `err` offers and the first account it offers it to: a printed
/// command, a removal ("as <who>, rm -r -- <name>, then run the command again"), or the refused
/// command itself ("run the command as root, who …"; empty words).
std::optional<std::pair<std::string, const runner*>> offered_or_removal(const std::string& err) {
   for (const auto& [words, accounts] : offered_in(err))
      if (!accounts.empty()) return std::make_pair(words, accounts.front());
   static const std::regex removal(R"(as ([^,;:"\n]+?), (rm [^"\n]*?), then run the command again)");
   static const std::regex again(R"(run the command as ([^ ,;:"\n]+))");
   std::smatch m;
   if (std::regex_search(err, m, removal) || std::regex_search(err, m, again)) {
      const auto accounts = accounts_in(m[1].str());
      if (!accounts.empty()) return std::make_pair(m.size() > 2 && m[2].matched ? m[2].str() : std::string(), accounts.front());
   }
   return std::nullopt;
}

std::string shell_command(const std::vector<std::string>& args) {
   std::string s = "brivon-util";
   for (const auto& a : args) {
      s += ' ';
      s += jx::shell_quoted(a);
   }
   return s;
}

struct row {
   std::string name;
   uid_t folder_uid;
   gid_t folder_gid;
   mode_t folder_mode;
   mode_t file_mode;  ///< of the node's log and index (and of `guarded`)
   const runner* who;
   /// The command, `@` standing for the node's folder and `%` for the runner's own log's folder
   /// (relative names: the run is made from the test's base folder).
   std::vector<std::string> args;
   bool refused;
   /// A file of the user's in the node's folder that the command writes over, if any.
   std::string guarded;
   /// The runner's own log is readable by everyone (else only by its own group).
   bool readable_source = false;
   /// Whose the node's log and index are (root's: of its own group).
   uid_t file_uid = A.uid;
   /// The index's mode, where not the log's; 0: no index stands.
   std::optional<mode_t> index_mode = std::nullopt;
   /// The command, run again as the row's account after each paste of the words, goes on.
   bool rerun = false;
   /// The runner reaches the node's folder by a link in its own home, which only it may enter.
   bool through_link = false;
};

class owners_files : public run_as_user::accounts_test {
 protected:
   void SetUp() override {
      const std::string why = make_base("brivon-owners", {.root_for = "the runs are made as several users"});
      if (!why.empty()) GTEST_SKIP() << why;
      generated_logs::write_log(base / "one", 1, 60, {}, 120);
      fs::remove(base / "one" / "blocks.lock");
      for (const runner* r : {&A, &B, &S, &root}) {
         const fs::path home = base / "home" / who_name(*r);
         fs::create_directories(home);
         ASSERT_EQ(::chown(home.c_str(), r->uid, r->gid), 0);
         ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
      }
   }

   /// A log of `owner`'s at `dir` (made), the files at `mode`, the folder `folder_mode`.
   void log_at(const fs::path& dir, uid_t uid, gid_t gid, mode_t folder_mode, mode_t mode) {
      fs::create_directories(dir);
      for (const char* f : {"blocks.log", "blocks.index"}) {
         fs::copy_file(base / "one" / f, dir / f, fs::copy_options::overwrite_existing);
         ASSERT_EQ(::chown((dir / f).c_str(), uid, gid), 0);
         ASSERT_EQ(::chmod((dir / f).c_str(), mode), 0);
      }
      ASSERT_EQ(::chown(dir.c_str(), uid, gid), 0);
      ASSERT_EQ(::chmod(dir.c_str(), folder_mode), 0);
   }

   program_run::run_result run(const std::vector<std::string>& args, const runner& who) {
      program_run::run_options o{.cwd = base, .tmpdir = std::nullopt};
      o.before_start = &run_as_user::become_account;
      o.context = &who;
      return program_run::run_brivon_util(args, base, o);
   }

   /// What the row asks of the node's folder `node` after everything ran (its index, where
   /// `index_stands`).
   void check_the_user_keeps(const fs::path& node, bool index_stands = true) {
      for (const char* f : {"blocks.log", "blocks.index"}) {
         if (!index_stands && std::string(f) == "blocks.index") {
            EXPECT_FALSE(fs::exists(fs::symlink_status(node / f))) << "an index was made";
            continue;
         }
         EXPECT_TRUE(run_as_user::may_open(A, node / f, O_WRONLY | O_APPEND)) << "the user may not append to " << f;
         const owner_of o(node / f);
         EXPECT_TRUE(o.uid == A.uid || (o.gid == team_gid && (o.mode & 060) == 060))
             << f << " became " << o.uid << ":" << o.gid << ", which the user may not write";
      }
      // The node's lock, as the node takes it: a write lock on the whole of blocks.lock.
      const fs::path lock = node / "blocks.lock";
      EXPECT_TRUE(run_as_user::as_account(A, [&] {
         const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
         struct flock whole {};
         whole.l_type = F_WRLCK;
         whole.l_whence = SEEK_SET;
         const bool locked = fd != -1 && ::fcntl(fd, F_OFD_SETLK, &whole) == 0;
         if (fd != -1) ::close(fd);
         return locked;
      })) << "the user's node cannot take its lock";
      for (const auto& e : fs::directory_iterator(node)) {
         const std::string name = e.path().filename().string();
         if (name == "blocks.journal" || name == "blocks.work" || name == "old" || name == "blocks.lock") {
            const owner_of o(e.path());
            EXPECT_TRUE(o.uid == A.uid || (o.gid == team_gid && (o.mode & 060) == 060))
                << e.path() << " is left as " << o.uid << ":" << o.gid << " " << std::oct << o.mode;
         }
      }
   }

   /// `who`'s extract of blocks 1-20 from `from` into `out`, killed as it comes to write its
   /// journal (or at the step `at`); false where it ended otherwise.
   static bool stopped_before_its_journal(const runner& who, const fs::path& from, const fs::path& out,
                                          const char* at = "journal to write") {
      static const char* stop_at = nullptr;
      stop_at = at;
      const pid_t pid = ::fork();
      if (pid == 0) {
         if (!run_as_user::become_account(&who)) ::_exit(121);
         korvo::chain::set_rewrite_step_hook([](const char* step) {
            if (std::string(step) == stop_at) ::raise(SIGKILL);
         });
         try {
            korvo::chain::block_log::extract_block_range(from, out, 1, 20);
         } catch (...) {
         }
         ::_exit(0);
      }
      int ws = 0;
      ::waitpid(pid, &ws, 0);
      return WIFSIGNALED(ws) && WTERMSIG(ws) == SIGKILL;
   }

};

}  // namespace

TEST_F(owners_files, no_run_leaves_the_user_a_file_it_may_not_write_and_every_word_does_what_it_says) {
   const std::vector<std::string> front = {"trim-blocklog", "--first", "10", "--last", "4294967295"};
   const std::vector<std::string> both = {"trim-blocklog", "--first", "10", "--last", "50"};
   const std::vector<std::string> index = {"make-index"};
   std::vector<row> rows;
   // A member's trim or make-index over the user's log and index in the user's folder its group shares.
   for (const mode_t folder : {02770, 0770, 02775})
      for (const mode_t file : {0644, 0640, 0660})
         for (const auto* cmd : {&front, &both, &index}) {
            std::vector<std::string> args = {"block-log", "--blocks-dir", "@"};
            args.insert(args.end(), cmd->begin(), cmd->end());
            char name[96];
            std::snprintf(name, sizeof name, "B's %s in A's %04o, the log %04o",
                          cmd == &front ? "front trim" : cmd == &both ? "trim of both ends" : "make-index",
                          static_cast<unsigned>(folder), static_cast<unsigned>(file));
            rows.push_back({name, A.uid, team_gid, folder, file, &B, args, file != 0660, {}});
         }
   const std::vector<std::string> index_here = {"block-log", "--blocks-dir", "@", "make-index"};
   // A member's make-index where the user's index is lost (or never made), and over the user's
   // index made under umask 077, which the member may neither read nor write.
   for (const mode_t file : {0644, 0640}) {
      char name[96];
      std::snprintf(name, sizeof name, "B's make-index in A's 2770, the log %04o, no index", static_cast<unsigned>(file));
      rows.push_back({name, A.uid, team_gid, 02770, file, &B, index_here, true, {}, false, A.uid, 0});
      std::snprintf(name, sizeof name, "B's make-index in A's 2770, the log %04o, A's 0600 index",
                    static_cast<unsigned>(file));
      rows.push_back({name, A.uid, team_gid, 02770, file, &B, index_here, true, {}, false, A.uid, 0600});
   }
   // Where the log lets the team write it, the member's new index does too: the user writes it.
   rows.push_back({"B's make-index in A's 2770, the log 0660, no index", A.uid, team_gid, 02770, 0660, &B, index_here,
                   false, {}, false, A.uid, 0});
   // The user's own folder holding root's log and index, as `sudo cp` of a restored log leaves
   // them (0600 under umask 077, which the user may not even read).
   const std::vector<std::string> end = {"trim-blocklog", "--first", "0", "--last", "50"};
   for (const mode_t file : {0644, 0600})
      for (const auto* cmd : {&front, &end, &index}) {
         std::vector<std::string> args = {"block-log", "--blocks-dir", "@"};
         args.insert(args.end(), cmd->begin(), cmd->end());
         const std::string what = cmd == &front ? "front trim" : cmd == &end ? "end trim" : "make-index";
         char name[96];
         std::snprintf(name, sizeof name, "A's %s in A's 0755 holding root's %04o log and index", what.c_str(),
                       static_cast<unsigned>(file));
         rows.push_back({name, A.uid, A.gid, 0755, file, &A, args, true, {}, false, 0, std::nullopt, true});
      }
   // The same, the member reaching the user's folder by a link in its own 0700 home: the words
   // offered to the user and root name the folder by a path they walk.
   for (const auto* cmd : {&front, &both, &index}) {
      std::vector<std::string> args = {"block-log", "--blocks-dir", "@"};
      args.insert(args.end(), cmd->begin(), cmd->end());
      const std::string what = cmd == &front ? "front trim" : cmd == &both ? "trim of both ends" : "make-index";
      rows.push_back({"B's " + what + " in A's 2770 by a link in B's home, the log 0644", A.uid, team_gid, 02770, 0644,
                      &B, args, true, {}, false, A.uid, std::nullopt, false, true});
   }
   // A stranger's extract into the user's own folder that its mode alone opens to everyone.
   for (const mode_t folder : {0777, 01777}) {
      const std::vector<std::string> args = {"block-log", "--blocks-dir", "%",    "extract-blocks", "--first",
                                             "1",         "--last",       "20",   "--output-dir",   "@"};
      rows.push_back({std::string("S's extract into A's ") + (folder == 0777 ? "0777" : "1777"), A.uid, A.gid,
                      static_cast<mode_t>(folder), 0644, &S, args, true, {}});
   }
   // A member's single-file outputs and extract over the user's file in a team's sticky folder and
   // in the user's folder its group shares, from the member's private log and from a readable one.
   for (const bool readable : {false, true})
      for (const mode_t folder : {01770, 02770}) {
         const std::string where = std::string(folder == 01770 ? " in a team's root:team 1770" : " in A's 2770") +
                                   (readable ? ", from B's readable log" : ", from B's private log");
         const uid_t owner = folder == 01770 ? 0 : A.uid;
         rows.push_back({"B's print-log -o over A's file" + where, owner, team_gid, static_cast<mode_t>(folder), 0644,
                         &B, {"block-log", "--blocks-dir", "%", "print-log", "-o", "@/report.txt"}, true,
                         "report.txt", readable});
         rows.push_back({"B's make-index -o over A's file" + where, owner, team_gid, static_cast<mode_t>(folder),
                         0644, &B, {"block-log", "--blocks-dir", "%", "make-index", "-o", "@/copy.index"}, true,
                         "copy.index", readable});
         rows.push_back({"B's extract over A's part" + where, owner, team_gid, static_cast<mode_t>(folder), 0644, &B,
                         {"block-log", "--blocks-dir", "%", "extract-blocks", "--first", "1", "--last", "20",
                          "--output-dir", "@"},
                         true, "blocks-1-20.log", readable});
      }

   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      const fs::path node = base / "node";
      const fs::path own = base / "own" / who_name(*r.who);
      const auto prepare = [&] {
      fs::remove_all(node);
      fs::remove_all(base / "own");
      // The user's log (or its files) in the row's folder, and the runner's own log in a folder of its own.
      log_at(node, r.file_uid, r.file_uid == 0 ? 0 : team_gid, 0755, r.file_mode);
      if (r.index_mode && *r.index_mode == 0) {
         fs::remove(node / "blocks.index");
      } else if (r.index_mode) {
         ASSERT_EQ(::chmod((node / "blocks.index").c_str(), *r.index_mode), 0);
      }
      ASSERT_EQ(::chown(node.c_str(), r.folder_uid, r.folder_gid), 0);
      ASSERT_EQ(::chmod(node.c_str(), r.folder_mode), 0);
      log_at(own, r.who->uid, r.who->gid, r.readable_source ? 0755 : 0700, r.readable_source ? 0644 : 0640);
      if (r.through_link) {
         const fs::path link = base / "home" / who_name(*r.who) / "link";
         fs::remove(link);
         fs::create_symlink(node, link);
         ASSERT_EQ(::lchown(link.c_str(), r.who->uid, r.who->gid), 0);
      }
      if (!r.guarded.empty()) {
         const fs::path g = node / r.guarded;
         fs::copy_file(base / "one" / "blocks.log", g);
         ASSERT_EQ(::chown(g.c_str(), A.uid, team_gid), 0);
         ASSERT_EQ(::chmod(g.c_str(), 0644), 0);
         if (r.guarded == "blocks-1-20.log") {
            fs::copy_file(base / "one" / "blocks.index", node / "blocks-1-20.index");
            ASSERT_EQ(::chown((node / "blocks-1-20.index").c_str(), A.uid, team_gid), 0);
         }
      }
      };
      prepare();
      if (HasFatalFailure()) return;
      std::vector<std::string> args;
      for (const auto& a : r.args) {
         std::string w = a;
         if (w.rfind('@', 0) == 0) w = (r.through_link ? "home/" + who_name(*r.who) + "/link" : "node") + w.substr(1);
         if (w == "%") w = fs::relative(own, base).string();
         args.push_back(w);
      }
      const std::string guarded_file = r.guarded.empty() ? "blocks.log" : r.guarded;
      const std::string before_log = program_run::read_file(node / "blocks.log");
      const std::string before_index = program_run::read_file(node / "blocks.index");
      const bool index_stood = fs::exists(fs::symlink_status(node / "blocks.index"));
      const std::string before_guarded = program_run::read_file(node / guarded_file);
      const auto names_before = names_in(node);
      const auto refused = run(args, *r.who);
      if (!r.refused) {
         EXPECT_EQ(refused.status, 0) << refused.err;
         check_the_user_keeps(node);
         continue;
      }
      EXPECT_NE(refused.status, 0) << "the run went on:\n" << refused.err;
      EXPECT_NE(refused.err.find("Nothing was changed"), std::string::npos) << refused.err;
      EXPECT_TRUE(jx_test::same_bytes(program_run::read_file(node / "blocks.log"), before_log)) << refused.err;
      EXPECT_TRUE(jx_test::same_bytes(program_run::read_file(node / "blocks.index"), before_index)) << refused.err;
      EXPECT_EQ(names_in(node), names_before) << "the refused run left names behind:\n" << refused.err;
      // Each command offered, pasted as each account it names, from that account's own home.
      for (const auto& [words, accounts] : offered_in(refused.err)) {
         EXPECT_EQ(words.find(" node"), std::string::npos) << "a relative name in: " << words;
         EXPECT_EQ(words.find("/link"), std::string::npos) << "a name through the runner's own link in: " << words;
         EXPECT_FALSE(accounts.empty()) << "offered to no account we know: " << refused.err;
         for (const runner* as : accounts) {
            // Each account's paste from the state the refusal told of.
            prepare();
            const fs::path home = base / "home" / who_name(*as);
            const auto p = pasted_words::paste(words, home, base, as);
            EXPECT_EQ(p.status, 0) << "pasted as " << who_name(*as) << " from its home:\n  " << words << "\n"
                                   << p.said << "\nthe refusal:\n" << refused.err;
            if (!r.guarded.empty()) {
               EXPECT_TRUE(jx_test::same_bytes(program_run::read_file(node / guarded_file), before_guarded))
                   << "the words, pasted as " << who_name(*as) << ", replaced the file they guarded";
            }
            check_the_user_keeps(node);
            if (r.rerun) {
               const auto again = run(args, *r.who);
               EXPECT_EQ(again.status, 0) << "after the words, pasted as " << who_name(*as) << ":\n" << again.err;
               check_the_user_keeps(node);
            }
         }
      }
      if (!r.guarded.empty()) {
         EXPECT_EQ(owner_of(node / guarded_file).uid, A.uid);
      }
      check_the_user_keeps(node, index_stood || !offered_in(refused.err).empty());
   }
}

// Root's 0600 log and index in the user's own folder are given to the user by the words only
// where no one but the user and root puts names there and the files have no other name: in a
// folder the user's group may write too, or with the log also a name in root's own folder, the
// words give nothing the user may not read, and the files stay root's.
TEST_F(owners_files, root_s_files_the_user_may_not_read_are_not_given_where_others_put_names_or_they_have_another_name) {
   const struct {
      std::string name;
      mode_t folder_mode;
      bool linked_from_root_s_folder;
   } rows[] = {
      {"A's 0775 its group may write", 0775, false},
      {"A's 0755, the log also a name in root's 0700 folder", 0755, true},
   };
   const fs::path node = base / "node", root_s = base / "root_s";
   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      fs::remove_all(node);
      fs::remove_all(root_s);
      log_at(node, 0, 0, 0755, 0600);
      if (HasFatalFailure()) return;
      ASSERT_EQ(::chown(node.c_str(), A.uid, team_gid), 0);
      ASSERT_EQ(::chmod(node.c_str(), r.folder_mode), 0);
      if (r.linked_from_root_s_folder) {
         ASSERT_TRUE(fs::create_directory(root_s));
         ASSERT_EQ(::chmod(root_s.c_str(), 0700), 0);
         fs::create_hard_link(node / "blocks.log", root_s / "blocks.log");
      }
      const auto refused = run({"block-log", "--blocks-dir", "node", "make-index"}, A);
      EXPECT_NE(refused.status, 0) << refused.err;
      EXPECT_EQ(refused.err.find("chown"), std::string::npos) << "root's files are offered:\n" << refused.err;
      for (const char* f : {"blocks.log", "blocks.index"}) EXPECT_EQ(owner_of(node / f).uid, 0u) << f;
   }
}

// A member's make-index and vacuum over the user's log and index in the user's folder its group
// shares, the files of a mode that lets the group only read them: refused before anything is
// made, in words that name the file the run would replace and who may run the command (the
// user, whom the files let write them, or root) with the command itself; nothing changed. Pasted
// as the user, that command runs.
TEST_F(owners_files, a_rewrite_the_run_may_not_write_is_refused_naming_the_file_and_who_may_run_it) {
   struct rewrite_row {
      std::string command;
      bool pruned;
   };
   const std::vector<rewrite_row> rows = {{"make-index", false}, {"vacuum", true}};
   for (const auto& r : rows) {
      for (const mode_t file : {0644, 0640}) {
         SCOPED_TRACE(r.command + ", the files " + std::to_string(file >> 6) + std::to_string((file >> 3) & 7) +
                      std::to_string(file & 7));
         const fs::path node = base / "node";
         fs::remove_all(node);
         if (r.pruned) {
            generated_logs::write_log(node, 1, 60, korvo::chain::prune_blocklog_config{20, 4096, std::nullopt}, 120);
            fs::remove(node / "blocks.lock");
         } else {
            fs::create_directories(node);
            for (const char* f : {"blocks.log", "blocks.index"}) fs::copy_file(base / "one" / f, node / f);
         }
         for (const char* f : {"blocks.log", "blocks.index"}) {
            ASSERT_EQ(::chown((node / f).c_str(), A.uid, team_gid), 0);
            ASSERT_EQ(::chmod((node / f).c_str(), file), 0);
         }
         ASSERT_EQ(::chown(node.c_str(), A.uid, team_gid), 0);
         ASSERT_EQ(::chmod(node.c_str(), 02770), 0);
         const std::string log = program_run::read_file(node / "blocks.log");
         const std::string index = program_run::read_file(node / "blocks.index");
         const auto names_before = names_in(node);
         const auto refused = run({"block-log", "--blocks-dir", "node", r.command}, B);
         EXPECT_NE(refused.status, 0) << refused.err;
         const std::string command = "brivon-util block-log --blocks-dir " + jx::shell_quoted(node.string()) + " " +
                                     r.command;
         for (const std::string& said : std::vector<std::string>{
                  "refusing to replace " + (node / "blocks.index").generic_string() + ": it belongs to " +
                   jx::user_text(A.uid),
               "may not write it", "Nothing was changed",
               "run the command as " + jx::user_text(A.uid) + " or as root: " + command})
            EXPECT_NE(refused.err.find(said), std::string::npos) << "not said: " << said << "\n" << refused.err;
         EXPECT_TRUE(program_run::read_file(node / "blocks.log") == log) << refused.err;
         EXPECT_TRUE(program_run::read_file(node / "blocks.index") == index) << refused.err;
         EXPECT_EQ(names_in(node), names_before) << "the refused run left names behind:\n" << refused.err;
         const auto pasted = pasted_words::paste(command, base / "home" / who_name(A), base, &A);
         EXPECT_EQ(pasted.status, 0) << command << "\n" << pasted.said;
         check_the_user_keeps(node);
      }
   }
}

// A colleague's lock file that only its maker may open (an earlier build made it so) in the user's
// own sticky folder of the team: the user's refusal names root, and root's run, as pasted, names
// the removal that lets the user and its node in again; followed as printed, the user's run goes
// on and its node takes its lock.
TEST_F(owners_files, an_earlier_build_s_maker_only_lock_file_in_the_user_s_folder_is_mended_by_who_its_words_name) {
   for (const bool through_link : {false, true})
      for (const mode_t folder : {01770, 03770}) {
         char name[96];
         std::snprintf(name, sizeof name, "A's own %04o of the team%s", static_cast<unsigned>(folder),
                       through_link ? ", reached by a link in A's 0700 home" : "");
         SCOPED_TRACE(name);
         const fs::path node = base / "node";
         fs::remove_all(node);
         log_at(node, A.uid, team_gid, folder, 0640);
         ASSERT_TRUE(run_as_user::as_account(B, [&] {
            const int fd = ::open((node / "blocks.lock").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            return fd != -1 && ::close(fd) == 0;
         }));
         // The words root is given name the lock file by a path of the system's, not A's link.
         const fs::path link = base / "home" / who_name(A) / "link";
         fs::remove(link);
         if (through_link) {
            fs::create_symlink(node, link);
            ASSERT_EQ(::lchown(link.c_str(), A.uid, A.gid), 0);
         }
         const std::vector<std::string> args = {"block-log", "--blocks-dir", (through_link ? link : node).string(),
                                                "trim-blocklog", "--first", "0", "--last", "50"};
         auto r = run(args, A);
         // The refusal whose words are followed next: the user's, or that of the command they name,
         // as pasted.
         std::string told = r.err;
         for (int pasted = 0; r.status != 0 && pasted < 4; ++pasted) {
            const auto offered = offered_or_removal(told);
            if (!offered) {
               ADD_FAILURE() << "refused naming nothing to run:\n" << told;
               break;
            }
            // "run the command as root": the refused command itself, as root.
            const std::string words = offered->first.empty() ? shell_command(args) : offered->first;
            if (!offered->first.empty()) {
               EXPECT_EQ(words.find("/link"), std::string::npos) << "a name through A's own link in: " << words;
            }
            const auto p = pasted_words::paste(words, base / "home" / who_name(*offered->second), base, offered->second);
            if (p.status != 0 && words.rfind("brivon-util ", 0) == 0) {
               told = p.said;
               continue;
            }
            ASSERT_EQ(p.status, 0) << words << "\n" << p.said << "\nthe refusal:\n" << told;
            r = run(args, A);
            told = r.err;
         }
         EXPECT_EQ(r.status, 0) << r.err;
         check_the_user_keeps(node);
      }
}

namespace {

/// A file made as `who` at `p` with `mode` (its umask cleared), as a run of that account leaves it.
bool made_as(const runner& who, const fs::path& p, mode_t mode, const std::string& content = {}) {
   return run_as_user::as_account(who, [&] {
      ::umask(0);
      const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      const bool wrote = fd != -1 && ::write(fd, content.data(), content.size()) == ssize_t(content.size());
      return fd != -1 && ::close(fd) == 0 && wrote;
   });
}

/// The folder `f` made as `uid`:`gid` at `mode`.
void folder_of(const fs::path& f, uid_t uid, gid_t gid, mode_t mode) {
   ASSERT_TRUE(fs::create_directory(f)) << f;
   ASSERT_EQ(::chown(f.c_str(), uid, gid), 0);
   ASSERT_EQ(::chmod(f.c_str(), mode), 0);
}

struct left_file_row {
   std::string name;
   /// Lays the state the refused run meets (the user's log in `node`, the team's folder `team`).
   std::function<void(const fs::path& node, const fs::path& team)> lay;
   const runner* who;
   /// The refused command, a name's lead `@` standing for the node's folder, `^` for the team's
   /// and `~` for the runner's home.
   std::vector<std::string> args;
   /// A command may not serve (the output folder itself keeps the runner out): a refusal that
   /// offers none says that only another output folder does, and one does.
   bool elsewhere_may_serve_alone = false;
};

}  // namespace

// What another account's run left in a shared folder (a stopped write's hidden temporary, an
// index or a lock file an earlier build made private to its maker) never keeps a member out with
// a refusal that names no one: the run goes on past what is harmless, or its refusal names the
// account whose run (or root's) mends it with the command that does. Each command offered is
// pasted as each account it names, from that account's own home, after which the refused run's
// rerun goes on; after every row the user still appends to its log and index and takes its lock.
TEST_F(owners_files, every_refusal_in_a_shared_folder_names_who_mends_it_with_words_that_do) {
   std::vector<left_file_row> rows;
   const auto team_folder = [](const fs::path& team, mode_t mode) {
      fs::create_directories(team);
      ASSERT_EQ(::chown(team.c_str(), 0, team_gid), 0);
      ASSERT_EQ(::chmod(team.c_str(), mode), 0);
   };
   // The user's extract of its log into the team's sticky output folder, killed as it came to
   // write its journal, with the hidden temporary a kill just after that write leaves; then a
   // colleague's extract of the same log there.
   for (const mode_t mode : {01770, 03770}) {
      char name[96];
      std::snprintf(name, sizeof name, "A's journal temporary in the team's %04o output folder",
                    static_cast<unsigned>(mode));
      rows.push_back({name,
                      [&, mode](const fs::path& node, const fs::path& team) {
                         team_folder(team, mode);
                         ASSERT_TRUE(stopped_before_its_journal(A, node, team));
                         const mode_t as_written = 0660;  // the journal's access in a folder its group shares
                         ASSERT_TRUE(made_as(A, team / ".blocks.journal.tmp-abcd1234", as_written,
                                             "a journal being written"));
                      },
                      &B,
                      {"block-log", "--blocks-dir", "@", "extract-blocks", "--first", "1", "--last", "20",
                       "--output-dir", "^"}});
   }
   // A member's read of the user's log into a folder of the member's own.
   const std::vector<std::string> read = {"block-log", "--blocks-dir", "@", "extract-blocks", "--first", "1",
                                          "--last", "20", "--output-dir", "~/out"};
   // An index an earlier build made private to the user in a team's folder: a member's read.
   for (const mode_t mode : {01770, 02770}) {
      char name[96];
      std::snprintf(name, sizeof name, "A's private index in a team's %04o folder", static_cast<unsigned>(mode));
      rows.push_back({name,
                      [mode](const fs::path& node, const fs::path&) {
                         ASSERT_EQ(::chown(node.c_str(), mode == 01770 ? 0 : A.uid, team_gid), 0);
                         ASSERT_EQ(::chmod(node.c_str(), mode), 0);
                         ASSERT_EQ(::chown((node / "blocks.index").c_str(), A.uid, A.gid), 0);
                         ASSERT_EQ(::chmod((node / "blocks.index").c_str(), 0640), 0);
                      },
                      &B, read});
   }
   // The node's own lock file beside its log in its folder the group shares, made under umask 077.
   rows.push_back({"the node's 0600 lock file in A's 2770 folder",
                   [](const fs::path& node, const fs::path&) {
                      ASSERT_EQ(::chmod(node.c_str(), 02770), 0);
                      ASSERT_TRUE(made_as(A, node / "blocks.lock", 0600));
                   },
                   &B, read});
   // A lock file an earlier build made only its maker may open, in a team's sticky folder.
   for (const mode_t mode : {01770, 03770}) {
      char name[96];
      std::snprintf(name, sizeof name, "A's maker-only lock file in a team's root:team %04o folder",
                    static_cast<unsigned>(mode));
      rows.push_back({name,
                      [mode](const fs::path& node, const fs::path&) {
                         ASSERT_EQ(::chown(node.c_str(), 0, team_gid), 0);
                         ASSERT_EQ(::chmod(node.c_str(), mode), 0);
                         ASSERT_TRUE(made_as(A, node / "blocks.lock", 0600));
                      },
                      &B, read});
   }
   // A member's extract into the user's own output folder in the user's folder that everyone
   // may write, where an earlier run of the user's made the lock file the group may only read:
   // the folder lets the member make no name (0755), whatever the lock file lets it.
   const auto users_output_folder = [](const fs::path& team, mode_t mode) {
      folder_of(team, A.uid, A.gid, 0777);
      folder_of(team / "out", A.uid, team_gid, mode);
      ASSERT_TRUE(made_as(A, team / "out" / "blocks.lock", 0644));
      ASSERT_EQ(::chown((team / "out" / "blocks.lock").c_str(), A.uid, team_gid), 0);
   };
   rows.push_back({"B's extract into A's 0755 output folder in A's 0777",
                   [&](const fs::path&, const fs::path& team) { users_output_folder(team, 0755); },
                   &B,
                   {"block-log", "--blocks-dir", "@", "extract-blocks", "--first", "1", "--last", "20",
                    "--output-dir", "^/out"},
                   true});
   // A member's extract into the user's output folder the group writes, where the user's own
   // extract left its parts of the same blocks (which the member may not write) and the lock
   // file the group may only read: letting the group write the lock file would not serve.
   rows.push_back({"B's extract over A's parts in A's 2770 output folder with A's 0644 lock file",
                   [&](const fs::path& node, const fs::path& team) {
                      folder_of(team, A.uid, team_gid, 02770);
                      ASSERT_EQ(run({"block-log", "--blocks-dir", node.string(), "extract-blocks", "--first", "1",
                                     "--last", "20", "--output-dir", team.string()},
                                    A)
                                    .status,
                                0);
                      ASSERT_TRUE(fs::exists(team / "blocks-1-20.log"));
                      ASSERT_TRUE(fs::exists(team / "blocks-1-20.index"));
                      ASSERT_EQ(::chmod((team / "blocks.lock").c_str(), 0644), 0);
                   },
                   &B,
                   {"block-log", "--blocks-dir", "@", "extract-blocks", "--first", "1", "--last", "20",
                    "--output-dir", "^"},
                   true});
   // A member that reaches the user's folders by a link in its own home, which only it may walk:
   // words offered to the user (and root) name what they act on by a path the user walks.
   const auto link_in_home = [this](const runner& who, const fs::path& to) {
      const fs::path link = base / "home" / who_name(who) / "link";
      fs::create_symlink(to, link);
      ASSERT_EQ(::lchown(link.c_str(), who.uid, who.gid), 0);
   };
   rows.push_back({"B's extract, by a link in its 0700 home, into A's 2775 output folder in A's 0777",
                   [&](const fs::path&, const fs::path& team) {
                      users_output_folder(team, 02775);
                      link_in_home(B, team);
                   },
                   &B,
                   {"block-log", "--blocks-dir", "@", "extract-blocks", "--first", "1", "--last", "20",
                    "--output-dir", "~/link/out"}});
   rows.push_back({"B's read, by a link in its 0700 home, of A's 2770 folder with A's private index",
                   [&](const fs::path& node, const fs::path&) {
                      ASSERT_EQ(::chmod(node.c_str(), 02770), 0);
                      ASSERT_EQ(::chown((node / "blocks.index").c_str(), A.uid, A.gid), 0);
                      ASSERT_EQ(::chmod((node / "blocks.index").c_str(), 0640), 0);
                      link_in_home(B, node);
                   },
                   &B,
                   {"block-log", "--blocks-dir", "~/link", "extract-blocks", "--first", "1", "--last", "20",
                    "--output-dir", "~/out"}});
   rows.push_back({"B's extract, by a link in its 0700 home, beside A's stopped extract in the team's 1770",
                   [&](const fs::path& node, const fs::path& team) {
                      folder_of(team, 0, team_gid, 01770);
                      ASSERT_TRUE(stopped_before_its_journal(A, node, team, "file synced"));
                      link_in_home(B, team);
                   },
                   &B,
                   {"block-log", "--blocks-dir", "@", "extract-blocks", "--first", "21", "--last", "40",
                    "--output-dir", "~/link"}});
   rows.push_back({"B's read, by a link in its 0700 home, of A's 2770 folder with the node's 0600 lock file",
                   [&](const fs::path& node, const fs::path&) {
                      ASSERT_EQ(::chmod(node.c_str(), 02770), 0);
                      ASSERT_TRUE(made_as(A, node / "blocks.lock", 0600));
                      link_in_home(B, node);
                   },
                   &B,
                   {"block-log", "--blocks-dir", "~/link", "extract-blocks", "--first", "1", "--last", "20",
                    "--output-dir", "~/out"}});
   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      const fs::path node = base / "node";
      const fs::path team = base / "team";
      const auto lay = [&] {
         fs::remove_all(node);
         fs::remove_all(team);
         fs::remove_all(base / "home" / who_name(*r.who) / "out");
         fs::remove(base / "home" / who_name(*r.who) / "link");
         log_at(node, A.uid, team_gid, 02750, 0640);
         r.lay(node, team);
      };
      lay();
      if (HasFatalFailure()) return;
      std::vector<std::string> args;
      for (const auto& a : r.args)
         args.push_back(a[0] == '@'   ? node.string() + a.substr(1)
                        : a[0] == '^' ? team.string() + a.substr(1)
                        : a[0] == '~' ? (base / "home" / who_name(*r.who)).string() + a.substr(1)
                                      : a);
      const auto refused = run(args, *r.who);
      if (refused.status == 0) {
         check_the_user_keeps(node);
         continue;
      }
      const auto offered = offered_in(refused.err);
      auto removal = offered_or_removal(refused.err);
      std::vector<std::pair<std::string, std::vector<const runner*>>> all = offered;
      if (all.empty() && removal) all.push_back({removal->first, {removal->second}});
      if (all.empty() && r.elsewhere_may_serve_alone) {
         EXPECT_NE(refused.err.find("give the command an output folder of its own"), std::string::npos) << refused.err;
         EXPECT_NE(refused.err.find("Nothing was changed"), std::string::npos) << refused.err;
         // As it says: into a folder of its own, the run goes on.
         std::vector<std::string> elsewhere = args;
         const auto at = std::find(elsewhere.begin(), elsewhere.end(), "--output-dir");
         ASSERT_NE(at, elsewhere.end());
         *(at + 1) = (base / "home" / who_name(*r.who) / "out").string();
         const auto there = run(elsewhere, *r.who);
         EXPECT_EQ(there.status, 0) << "into a folder of its own:\n" << there.err;
         check_the_user_keeps(node);
         continue;
      }
      EXPECT_FALSE(all.empty()) << "refused naming no account and no command:\n" << refused.err;
      for (const auto& [words, accounts] : all) {
         EXPECT_FALSE(accounts.empty()) << "offered to no account we know: " << refused.err;
         EXPECT_EQ(words.find("/link"), std::string::npos) << "a name through the runner's own link in: " << words;
         for (const runner* as : accounts) {
            lay();
            ASSERT_NE(run(args, *r.who).status, 0);
            const std::string pasted = words.empty() ? shell_command(args) : words;
            const auto p = pasted_words::paste(pasted, base / "home" / who_name(*as), base, as);
            EXPECT_EQ(p.status, 0) << "pasted as " << who_name(*as) << " from its home:\n  " << pasted << "\n"
                                   << p.said << "\nthe refusal:\n" << refused.err;
            const auto again = run(args, *r.who);
            EXPECT_EQ(again.status, 0) << "after the words, pasted as " << who_name(*as) << ":\n" << again.err;
            check_the_user_keeps(node);
         }
      }
   }
}

// The words a member's read of the user's log is given over the user's index it may not read are
// offered to the user and root; pasted by the member itself, as an operator might, they change
// nothing of the user's: the index keeps its bytes, its owner and its mode, whether the member
// may not read it (made under umask 077) or only not write it.
TEST_F(owners_files, words_offered_to_the_user_change_nothing_of_the_user_s_when_a_member_pastes_them) {
   const struct {
      std::string name;
      mode_t index_mode;
   } rows[] = {
      {"A's 0600 index, made under umask 077", 0600},
      {"A's 0640 index of A's own group", 0640},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      const fs::path node = base / "node", out = base / "home" / who_name(B) / "out";
      fs::remove_all(node);
      fs::remove_all(out);
      log_at(node, A.uid, team_gid, 02770, 0640);
      ASSERT_EQ(::chown((node / "blocks.index").c_str(), A.uid, A.gid), 0);
      ASSERT_EQ(::chmod((node / "blocks.index").c_str(), r.index_mode), 0);
      const std::string index_before = program_run::read_file(node / "blocks.index");
      const auto refused = run({"block-log", "--blocks-dir", node.string(), "extract-blocks", "--first", "1", "--last",
                                "20", "--output-dir", out.string()},
                               B);
      ASSERT_NE(refused.status, 0) << refused.err;
      const auto offered = offered_in(refused.err);
      ASSERT_FALSE(offered.empty()) << "no words offered:\n" << refused.err;
      for (const auto& [words, accounts] : offered) {
         SCOPED_TRACE(words);
         EXPECT_TRUE(std::none_of(accounts.begin(), accounts.end(), [](const runner* a) { return a == &B; }))
             << "offered to the member itself:\n" << refused.err;
         const auto p = pasted_words::paste(words, base / "home" / who_name(B), base, &B);
         const owner_of index(node / "blocks.index");
         EXPECT_TRUE(jx_test::same_bytes(program_run::read_file(node / "blocks.index"), index_before)) << p.said;
         EXPECT_EQ(index.uid, A.uid) << "the index became " << index.uid << "'s:\n" << p.said;
         EXPECT_EQ(index.gid, A.gid) << p.said;
         EXPECT_EQ(index.mode, r.index_mode) << p.said;
         check_the_user_keeps(node);
      }
   }
}

// A folder of another account's that only its mode opens to everyone (a scratch folder someone
// `chmod 0777`ed or `1777`ed) takes a new output folder of a run's own as /tmp does: the run's
// lock, journal and parts stand in that folder of its own, not among the owner's files, so the
// run goes on, and so does its rerun there. Everything it made is its own; the owner's files and
// names are as they were, with the run's one folder beside them.
TEST_F(owners_files, a_run_s_own_new_folder_in_another_account_s_public_folder_is_its_own) {
   const struct {
      std::string name;
      std::vector<std::string> args;  ///< `%` the runner's own log's folder, `&` its own parts, `@` the new folder
      std::vector<std::string> made;  ///< what the run makes in its new folder, besides its lock file
      bool reruns = true;  ///< a rerun replaces its outputs (a merge never replaces one)
   } commands[] = {
      {"extract", {"block-log", "--blocks-dir", "%", "extract-blocks", "--first", "1", "--last", "20", "--output-dir", "@"},
       {"blocks-1-20.index", "blocks-1-20.log"}},
      {"split", {"block-log", "--blocks-dir", "%", "split-blocks", "--stride", "20", "--output-dir", "@"},
       {"blocks-1-20.index", "blocks-1-20.log", "blocks-21-40.index", "blocks-21-40.log", "blocks-41-60.index",
        "blocks-41-60.log"}},
      {"merge", {"block-log", "merge-blocks", "--blocks-dir", "&", "--output-dir", "@"},
       {"blocks-1-60.index", "blocks-1-60.log"}, false},
   };
   for (const mode_t mode : {0777, 01777})
      for (const runner* who : {&S})
         for (const auto& c : commands) {
            char name[128];
            std::snprintf(name, sizeof name, "%s's %s into a new folder of its own in A's %04o", who_name(*who).c_str(),
                          c.name.c_str(), static_cast<unsigned>(mode));
            SCOPED_TRACE(name);
            const fs::path home = base / "home" / who_name(*who);
            const fs::path node = base / "node", own = home / "own", parts = home / "parts";
            const std::string own_arg = fs::relative(own, base).string(), parts_arg = fs::relative(parts, base).string();
            for (const auto& f : {node, own, parts}) fs::remove_all(f);
            log_at(node, A.uid, A.gid, mode, 0644);
            log_at(own, who->uid, who->gid, 0700, 0640);
            // The runner's own parts of its own log, for the merge.
            {
               const auto r = run({"block-log", "--blocks-dir", own_arg, "split-blocks", "--stride", "20",
                                   "--output-dir", parts_arg},
                                  *who);
               ASSERT_EQ(r.status, 0) << r.err;
            }
            const auto names_before = names_in(node);
            const std::string log_before = program_run::read_file(node / "blocks.log");
            std::vector<std::string> args;
            for (const auto& a : c.args)
               args.push_back(a == "%" ? own_arg : a == "&" ? parts_arg : a == "@" ? "node/new" : a);
            for (const char* turn : {"its run", "its rerun"}) {
               if (!c.reruns && std::string(turn) == "its rerun") break;
               const auto r = run(args, *who);
               EXPECT_EQ(r.status, 0) << turn << ":\n" << r.err;
            }
            std::vector<std::string> expected = names_before;
            expected.push_back("new");
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(names_in(node), expected) << "beside A's names, only the run's own folder";
            EXPECT_TRUE(jx_test::same_bytes(program_run::read_file(node / "blocks.log"), log_before));
            EXPECT_EQ(owner_of(node / "blocks.log").uid, A.uid);
            if (!fs::is_directory(node / "new")) continue;
            EXPECT_EQ(owner_of(node / "new").uid, who->uid);
            EXPECT_EQ(names_in(node / "new"), c.made);
            for (const auto& e : fs::directory_iterator(node / "new"))
               EXPECT_EQ(owner_of(e.path()).uid, who->uid) << e.path() << " is not the run's own";
            const std::string& whole = c.made.back();
            if (c.name == "merge") {
               EXPECT_TRUE(jx_test::same_bytes(program_run::read_file(node / "new" / whole),
                   program_run::read_file(own / "blocks.log")));
            } else {
               EXPECT_TRUE(jx_test::same_bytes(program_run::read_file(node / "new" / whole),
                   program_run::read_file(parts / whole))) << whole;
            }
            check_the_user_keeps(node);
         }
}

// A member's run handed to the log's owner (and root) by its refusal, where the run would replace
// that owner's file in a team's sticky folder it reaches by a link in its own 0700 home (a part, a
// print): the command offered names the files by the paths the system gives their folders, and
// pasted as each account it names, from that account's home, it goes on, the file still the
// owner's.
TEST_F(owners_files, a_command_handed_to_the_log_s_owner_names_its_folders_by_paths_it_walks) {
   const fs::path node = base / "node", team = base / "team", link = base / "home" / who_name(B) / "link";
   const struct {
      std::string name;
      std::vector<std::string> args;  ///< A's first, then B's through its link: `^` the folder it writes in
      std::string file;               ///< A's, that B's run would replace
   } rows[] = {
      {"an extract's part",
       {"block-log", "--blocks-dir", node.string(), "extract-blocks", "--first", "1", "--last", "20", "--output-dir",
        "^"},
       "blocks-1-20.log"},
      {"print-log's output", {"block-log", "--blocks-dir", node.string(), "print-log", "-o", "^/report.txt"},
       "report.txt"},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      const auto args_in = [&](const fs::path& folder) {
         std::vector<std::string> args;
         for (const auto& a : r.args) args.push_back(a[0] == '^' ? folder.string() + a.substr(1) : a);
         return args;
      };
      const auto lay = [&] {
         fs::remove_all(node);
         fs::remove_all(team);
         fs::remove(link);
         log_at(node, A.uid, team_gid, 02750, 0640);
         folder_of(team, 0, team_gid, 01770);
         const auto own = run(args_in(team), A);
         ASSERT_EQ(own.status, 0) << own.err;
         fs::create_symlink(team, link);
         ASSERT_EQ(::lchown(link.c_str(), B.uid, B.gid), 0);
      };
      lay();
      if (HasFatalFailure()) return;
      const std::string made = program_run::read_file(team / r.file);
      const auto refused = run(args_in(link), B);
      ASSERT_NE(refused.status, 0) << "B's run replaced A's file in a sticky folder";
      const auto offered = offered_in(refused.err);
      EXPECT_FALSE(offered.empty()) << "refused naming no command:\n" << refused.err;
      for (const auto& [words, accounts] : offered) {
         EXPECT_EQ(words.find("/link"), std::string::npos) << "a name through B's own link in: " << words;
         EXPECT_FALSE(accounts.empty()) << "offered to no account we know: " << refused.err;
         for (const runner* as : accounts) {
            lay();
            if (HasFatalFailure()) return;
            const auto p = pasted_words::paste(words, base / "home" / who_name(*as), base, as);
            EXPECT_EQ(p.status, 0) << "pasted as " << who_name(*as) << " from its home:\n  " << words << "\n"
                                   << p.said << "\nthe refusal:\n" << refused.err;
            EXPECT_TRUE(jx_test::same_bytes(program_run::read_file(team / r.file), made));
            EXPECT_EQ(owner_of(team / r.file).uid, A.uid);
            check_the_user_keeps(node);
         }
      }
   }
}
