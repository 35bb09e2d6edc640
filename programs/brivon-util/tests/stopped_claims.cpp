// A run stopped between the claim of a folder's name and the rename over it, where a rename takes
// no flags, in the folders a node or a team works in: set-group-ID ones (whose new folders take
// the bit), sticky ones (where only a name's owner, the folder's owner and root remove it) and
// one everyone may write. Whoever stopped and whoever runs next, the claim left changes nothing
// of how the next run ends but for words that remove it where that run may not: its twin, the
// same run stopped a moment earlier with no claim made, is the answer.

#include "generated_logs.hpp"
#include "pasted_words.hpp"
#include "program_run.hpp"
#include "run_as_user.hpp"
#include "stopped_runs.hpp"
#include "team_accounts.hpp"

#include "../../../libraries/libjx/tests/folder_others_reach.hpp"
#include "../../../libraries/libjx/tests/seccomp_filter.hpp"
#include "../../../libraries/libjx/tests/verdict_marks.hpp"

#include <jx/string.hpp>

#include <korvo/chain/block_log.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <linux/seccomp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace kc = korvo::chain;
using team_accounts::runner;

namespace {

const runner& A = team_accounts::A;
const runner& B = team_accounts::B;
const runner& root = team_accounts::root;

std::string who_name(const runner& r) { return r.uid == 0 ? "root" : r.uid == A.uid ? "the node's user" : "a member"; }

/// How a run starts: as `who`, renameat2 answering ENOSYS (a folder is renamed over a claim of
/// its name), and where `killed`, killed at the claim (mkdirat with mode 0).
using flagless_run = stopped_runs::stopped_run;
using stopped_runs::start_stopped_run;

/// What a tree holds: each entry (the captured output aside) with its owner, group, kind,
/// permission bits and, for a file, its bytes (a journal's not: it names its folder), a staged
/// name's random end left out.
std::map<std::string, std::string> tree_of(const fs::path& top) {
   std::map<std::string, std::string> m;
   for (const auto& e : fs::recursive_directory_iterator(top)) {
      std::string rel = e.path().lexically_relative(top).generic_string();
      // A staged name's random end.
      if (const size_t t = rel.rfind(".tmp-"); t != std::string::npos && rel.size() - t == 13) rel = rel.substr(0, t) + ".tmp-*";
      if (rel == ".stdout" || rel == ".stderr" || rel == ".pasted") continue;
      struct stat st {};
      EXPECT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path();
      char head[64];
      std::snprintf(head, sizeof head, "%u:%u %04o ", static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid),
                    static_cast<unsigned>(st.st_mode & 07777));
      std::string what = head;
      if (S_ISREG(st.st_mode))
         what += e.path().filename() == "blocks.journal" ? "journal" : "file " + program_run::read_file(e.path());
      else
         what += S_ISDIR(st.st_mode) ? "folder" : "other";
      m[rel] = what;
   }
   return m;
}

/// The first difference of two trees, in words; empty where they hold the same.
std::string difference(const std::map<std::string, std::string>& want, const std::map<std::string, std::string>& got) {
   const auto head = [](const std::string& w) { return w.substr(0, w.find(' ', w.find(' ') + 1)); };
   for (const auto& [name, what] : want) {
      const auto at = got.find(name);
      if (at == got.end()) return name + " is missing";
      if (at->second == what) continue;
      if (head(at->second) != head(what)) return name + " is " + head(at->second) + ", not " + head(what);
      return name + " holds other bytes";
   }
   for (const auto& [name, what] : got)
      if (!want.count(name)) return name + " (" + head(what) + ") is there, and not in the twin";
   return "";
}

/// The kinds of folder the claim is made in: who owns it and its bits.
struct folder_kind {
   std::string name;
   mode_t mode;
   bool team;  ///< the team's group's (A and B its members), else the node user's own group's
};

/// A command stopped at a claim, and the name it claims (under the row's top folder).
struct stopped_command {
   std::string name;
   bool pruned = false;        ///< its log is pruned (a vacuum's)
   bool output_folder = false;  ///< it makes a new output folder in the folder of the row's kind
   std::vector<std::string> args;
   std::string claimed;
};

class stopped_claims : public run_as_user::accounts_test {
 protected:
   void SetUp() override {
      const std::string why = make_base("brivon-stopped-claims", {.root_for = "the rows run as the node's user, a member and root", .program_for_others = false});
      if (!why.empty()) GTEST_SKIP() << why;
   }

   /// Lays a row's files in the new folder `top`: the log in `top`/blocks (the folder of `kind`,
   /// or for a command that makes an output folder, a 0755 folder of the node user's, the
   /// output made in `top`/shared of `kind`), and `top`/tmp that everyone may write.
   static void lay(const fs::path& top, const folder_kind& kind, const stopped_command& c) {
      fs::create_directories(top / "tmp");
      ASSERT_EQ(::chmod((top / "tmp").c_str(), 01777), 0);
      const fs::path blocks = top / "blocks";
      if (c.pruned)
         generated_logs::write_log(blocks, 1, 200, kc::prune_blocklog_config{120, 4096, {}}, 200);
      else
         generated_logs::write_log(blocks, 1, 200, {}, 200);
      const gid_t group = kind.team ? team_accounts::team_gid : A.gid;
      const auto give = [&](const fs::path& p, mode_t mode) {
         ASSERT_EQ(::lchown(p.c_str(), A.uid, group), 0) << p;
         ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
      };
      for (const auto& e : fs::directory_iterator(blocks)) give(e.path(), kind.team ? 0660 : 0644);
      if (c.output_folder) {
         give(blocks, 0755);
         fs::create_directory(top / "shared");
         give(top / "shared", kind.mode);
      } else {
         give(blocks, kind.mode);
      }
   }

};

// Stopped at the claim by each account that may run the command there, then run by each
// account the folder lets work there: it ends as its twin ends (the same run stopped with no
// claim made), with the same files, owners and bits; or, where the folder does not let it
// remove the claim, it is refused with words naming who may, and once those words are pasted
// as that account, its next run ends as the twin's.
TEST_F(stopped_claims, the_next_run_of_each_account_ends_as_where_no_claim_was_made) {
#if !defined(__x86_64__)
   GTEST_SKIP() << "the refused renames are filtered by their x86-64 call numbers";
#endif
   const jx_test::seccomp_filter flagless({SYS_renameat2}, SECCOMP_RET_ERRNO | ENOSYS);
   const jx_test::seccomp_filter kill_at_claim(SYS_mkdirat, 2, 0, SECCOMP_RET_KILL_PROCESS);
   const fs::path probe = base / "probe";
   fs::create_directory(probe);
   if (!stopped_runs::filters_install(probe, {root, true, &flagless, &kill_at_claim}))
      GTEST_SKIP() << "this system installs no seccomp filter";
   const std::vector<folder_kind> kinds = {
       {"the node user's 2770 folder of the team's group", 02770, true},
       {"a team's 3770 folder", 03770, true},
       {"the node user's own 2755 folder", 02755, false},
       {"a team's 1770 folder", 01770, true},
       {"a team's 1777 folder", 01777, true},
       {"the node user's 0777 folder", 0777, false},
   };
   const std::vector<std::string> trim = {"block-log", "--blocks-dir", "blocks", "trim-blocklog",
                                          "--first", "50", "--last", "4294967295"};
   const std::vector<stopped_command> commands = {
       {"trim at the front, stopped as it names old/", false, false, trim, "blocks/old"},
       {"vacuum, stopped as it names its work folder", true, false,
        {"block-log", "--blocks-dir", "blocks", "vacuum"}, "blocks/blocks.work"},
       {"extract-blocks into a new folder", false, true,
        {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "20", "--last", "120", "--output-dir",
         "shared/out"},
        "shared/out"},
   };
   // What the node's user runs next after a stopped trim, beside the trim again: a command that
   // settles it first, one that reads the log and writes elsewhere, and the check whose advice
   // names what finishes it.
   const std::vector<std::vector<std::string>> after_a_trim = {
       {"block-log", "--blocks-dir", "blocks", "make-index"},
       {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "60", "--last", "120", "--output-dir",
        "tmp/extracted"},
       {"block-log", "--blocks-dir", "blocks", "smoke-test"},
   };
   int n = 0;
   for (const auto& kind : kinds) {
      SCOPED_TRACE(kind.name);
      // Who may write there: the node's user and root; a member where the team's group may.
      std::vector<runner> workers = {A, root};
      if (kind.team) workers.push_back(B);
      const bool sticky = (kind.mode & S_ISVTX) != 0;
      for (const auto& c : commands) {
         SCOPED_TRACE(c.name);
         // A writing run of the node user's log is its user's or root's; an output folder may be
         // anyone's the folder lets write.
         std::vector<runner> stoppers = {A, root};
         if (c.output_folder && kind.team) stoppers.push_back(B);
         for (const auto& stopper : stoppers) {
            SCOPED_TRACE("stopped as " + who_name(stopper));
            for (const auto& next : workers) {
               SCOPED_TRACE("run next as " + who_name(next));
               // The same command next, and after a stopped trim, the node user's others too.
               std::vector<std::vector<std::string>> nexts = {c.args};
               if (c.claimed == "blocks/old" && next.uid == A.uid)
                  nexts.insert(nexts.end(), after_a_trim.begin(), after_a_trim.end());
               for (const auto& next_args : nexts) {
                  SCOPED_TRACE(next_args[3]);
                  const fs::path twin = base / ("twin-" + std::to_string(n)), top = base / ("run-" + std::to_string(n));
                  ++n;
                  const flagless_run killed{stopper, true, &flagless, &kill_at_claim};
                  for (const auto& r : {twin, top}) {
                     fs::create_directory(r);
                     lay(r, kind, c);
                     if (HasFatalFailure()) return;
                     const auto k = program_run::run_brivon_util(
                         c.args, r, {.cwd = r, .tmpdir = r / "tmp", .before_start = &start_stopped_run, .context = &killed});
                     ASSERT_EQ(k.term_signal, SIGSYS) << "not stopped at a claim: status " << k.status << ", " << k.err;
                  }
                  // What the kill a moment later leaves: the claim, made by the stopped run's account.
                  const fs::path claim = top / c.claimed;
                  EXPECT_TRUE(run_as_user::as_account(stopper, [&] { return ::mkdir(claim.c_str(), 0) == 0; }))
                      << claim;
                  const flagless_run as_next{next, false, &flagless, &kill_at_claim};
                  const auto run_next = [&](const fs::path& r) {
                     return program_run::run_brivon_util(
                         next_args, r, {.cwd = r, .tmpdir = r / "tmp", .before_start = &start_stopped_run, .context = &as_next});
                  };
                  const auto want = run_next(twin);
                  auto got = run_next(top);
                  if (next_args[3] == "smoke-test") {
                     // Its verdict and advice, the folder's name aside, as where no claim was made.
                     std::string said = got.out;
                     for (size_t at; (at = said.find(top.string())) != std::string::npos;)
                        said.replace(at, top.string().size(), twin.string());
                     EXPECT_EQ(said, want.out);
                     // A check changes nothing; the command its refusal names, pasted as printed by
                     // the node's user, finishes the stopped run, the claim's too.
                     struct stat st {};
                     EXPECT_EQ(::lstat(claim.c_str(), &st), 0) << "the check removed the claim";
                     const auto advised = [](const std::string& err) {
                        const size_t from = err.find("; run \"");
                        const size_t to = from == std::string::npos ? from : err.find("\" to finish it", from);
                        return to == std::string::npos ? std::string() : err.substr(from + 7, to - from - 7);
                     };
                     const std::string in_twin = advised(want.err), here = advised(got.err);
                     ASSERT_FALSE(here.empty()) << got.err;
                     const auto pasted_twin = pasted_words::paste(in_twin, twin, base, &next);
                     const auto pasted = pasted_words::paste(here, top, base, &next);
                     EXPECT_EQ(pasted.status, pasted_twin.status) << "twin: " << pasted_twin.said << "\nthis run: " << pasted.said;
                     EXPECT_EQ(pasted.status, 0) << pasted.said;
                  }
                  // The folder lets this account remove the claim, or only the claim's owner, the
                  // folder's and root. Where no lock is held over its name (an output folder) no
                  // run takes it, and where this run may not remove it, a run that goes on in the
                  // twin is told the words that do.
                  const bool may_remove = !sticky || next.uid == 0 || next.uid == stopper.uid || next.uid == A.uid;
                  const std::string words = "rmdir " + jx::shell_quoted(claim.string());
                  const bool told = got.status == 255 && got.err.find(words) != std::string::npos;
                  if (c.output_folder || (!may_remove && want.status == 0)) {
                     EXPECT_TRUE(told) << got.err;
                  }
                  if (told) {
                     struct stat st {};
                     EXPECT_EQ(::lstat(claim.c_str(), &st), 0) << "the refusal removed the claim itself";
                     // Pasted as printed by the account they were printed to where they are its to
                     // run, or else by the claim's owner, whom they name.
                     if (!may_remove) {
                        EXPECT_NE(got.err.find(stopper.uid == 0 ? std::string("or root may remove it")
                                                                : "uid " + std::to_string(stopper.uid)),
                                  std::string::npos)
                            << got.err;
                     }
                     const runner& paster = may_remove ? next : stopper;
                     const auto pasted = pasted_words::paste(words, top, base, &paster);
                     EXPECT_EQ(pasted.status, 0) << pasted.said;
                     EXPECT_NE(::lstat(claim.c_str(), &st), 0) << "the words pasted left " << claim;
                     got = run_next(top);
                  }
                  EXPECT_EQ(got.status, want.status) << "twin: " << want.err << "\nthis run: " << got.err;
                  if (want.status != 0 && got.status == want.status && next.uid != A.uid) {
                     // Refused in both, as it is where nothing was stopped (a member's run in the
                     // node user's sticky folder), naming the node's user: whose run then ends
                     // as in the twin.
                     EXPECT_NE(got.err.find("run the command as " + std::to_string(A.uid)), std::string::npos)
                         << got.err;
                     const flagless_run as_user{A, false, &flagless, &kill_at_claim};
                     const auto by_user = [&](const fs::path& r) {
                        return program_run::run_brivon_util(
                            next_args, r, {.cwd = r, .tmpdir = r / "tmp", .before_start = &start_stopped_run, .context = &as_user});
                     };
                     const auto user_want = by_user(twin);
                     got = by_user(top);
                     EXPECT_EQ(got.status, user_want.status) << "twin: " << user_want.err << "\nthis run: " << got.err;
                  }
                  EXPECT_EQ(difference(tree_of(twin), tree_of(top)), "") << got.err;
               }
            }
         }
      }
   }
}

}  // namespace
