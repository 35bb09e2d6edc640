// Every account a shared output folder lets in takes its turn there after any run of another's,
// whole or stopped at any durable step by a kill or Ctrl-C, and after root's, following the words
// of each refusal as the account they name (and as root where they name root) through `bash -c`:
// each ends with exit 0, no part is lost, nothing made there lets a stranger write, or read what
// was made from a log it may not read, and the stranger is refused. What root finishes or undoes
// of another account's stopped run is that account's, as its own run would have made it.

#include "actions/blocklog.hpp"
#include "actions/brivon_cli.hpp"
#include "generated_logs.hpp"
#include "pasted_words.hpp"
#include "program_run.hpp"
#include "run_as_user.hpp"
#include "team_accounts.hpp"

#include "../../../libraries/libjx/tests/access_acls.hpp"
#include "../../../libraries/libjx/tests/folder_others_reach.hpp"
#include "../../../libraries/libjx/tests/holding_child.hpp"
#include "../../../libraries/libjx/tests/seccomp_filter.hpp"
#include "../../../libraries/libjx/tests/verdict_marks.hpp"
#include "../../../libraries/libjx/tests/byte_comparisons.hpp"

#include <korvo/chain/block_log_detail.hpp>
#include <korvo/chain/block_log_tools.hpp>
#include <korvo/chain/blocks_dir_lock.hpp>

#include <jx/io/directory_lock.hpp>
#include <jx/io/file_owner.hpp>
#include <jx/io/signal_cleanup.hpp>
#include <jx/string.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <ucontext.h>
#include <unistd.h>

namespace fs = std::filesystem;
using jx_test::acl_entry;
using run_as_user::owner_of;

namespace {

using namespace team_accounts;

/// The range each account extracts from its own log; the stranger asks for A's.
struct range {
   const char* first;
   const char* last;
   std::string part() const { return std::string("blocks-") + first + "-" + last; }
};
const range a_s{"1", "20"}, b_s{"21", "40"}, root_s{"41", "60"};

/// The account `name` (as the words give it) is, or null.
const runner* account_named(const std::string& name) {
   for (const runner* r : {&A, &B, &S, &root})
      if (name == jx::user_name(r->uid)) return r;
   return nullptr;
}

/// What a refusal tells the operator to do: the words to paste, and the account it names first.
struct told {
   std::string words;
   const runner* first = nullptr;  ///< null: the account that was refused (no account named)
   bool names_root = false;
};

/// The command `err` tells to run, or nothing where it tells none.
std::optional<told> told_in(const std::string& err, const std::string& refused_command) {
   static const std::regex as_who(
       R"(as ([^,;:"]+?), ((?:brivon-util|rm|chmod|chgrp|chown|setfacl) .*?)(?: \(which|, then run the command again))");
   static const std::regex run_quoted(R"(run \"([^\"]+)\")");
   static const std::regex run_as(R"(run (?:the command|it) as ([^ ,;]+)( or as root)?)");
   std::smatch m;
   const auto first_of = [](const std::string& names, told& t) {
      const auto or_at = names.find(" or ");
      const std::string first = names.substr(0, or_at);
      t.first = account_named(first);
      t.names_root = first == "root" || names.find("root") != std::string::npos;
      return t.first != nullptr;
   };
   if (std::regex_search(err, m, as_who)) {
      told t{m[2].str()};
      if (!first_of(m[1].str(), t)) return std::nullopt;
      return t;
   }
   if (std::regex_search(err, m, run_as)) {
      told t{refused_command};
      if (!first_of(m[1].str() + (m[2].matched ? " or root" : ""), t)) return std::nullopt;
      return t;
   }
   if (std::regex_search(err, m, run_quoted)) return told{m[1].str()};
   return std::nullopt;
}

std::string shell_words(const std::vector<std::string>& args) {
   std::string s = "brivon-util";
   for (const auto& a : args) {
      s += ' ';
      s += jx::shell_quoted(a);
   }
   return s;
}

std::vector<std::string> extract(const std::string& from, const range& r, const std::string& out) {
   return {"block-log", "--blocks-dir", from, "extract-blocks", "--first", r.first, "--last", r.last, "--output-dir",
           out};
}

/// What a made name is, as its maker's run gives it.
struct made_as {
   uid_t uid;
   gid_t gid;
   mode_t mode;
   std::string acl;
   bool operator==(const made_as&) const = default;
};
made_as made_as_of(const fs::path& p) {
   const owner_of o(p);
   return {o.uid, o.gid, o.mode, jx_test::access_acl_of(p)};
}
std::string text_of(const made_as& m) {
   char mode[8];
   std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(m.mode));
   return std::to_string(m.uid) + ":" + std::to_string(m.gid) + " " + mode + (m.acl.empty() ? "" : " with an ACL");
}

/// Each name under `dir` and the file it names: its inode, size and modification time.
std::map<std::string, std::string> names_under(const fs::path& dir) {
   std::map<std::string, std::string> all;
   for (const auto& e : fs::recursive_directory_iterator(dir)) {
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) != 0) continue;
      all[e.path().lexically_relative(dir).string()] = std::to_string(st.st_ino) + " " + std::to_string(st.st_size) +
                                                       " " + std::to_string(st.st_mtim.tv_sec) + "." +
                                                       std::to_string(st.st_mtim.tv_nsec);
   }
   return all;
}

/// A step hook's stop: the signal and the step occurrence it is raised at.
namespace stop_at {
int sig = 0;
int at = 0;
int seen = 0;
void hook(const char*) {
   if (++seen == at) ::raise(sig);
}
}  // namespace stop_at

/// A stop right after a folder is made: every mkdirat of the run traps (seccomp), and its
/// handler makes the folder itself (by mkdir, which the filter lets through, on the same thread:
/// its umask, its file-system ids), answers the call, and kills the run after the `at`-th one.
namespace made_folder_stop {
int at = 0;
int made = 0;
#if defined(__x86_64__)
void on_trap(int, siginfo_t*, void* context) {
   const int saved = errno;
   auto* regs = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
   const int dir_fd = static_cast<int>(regs[REG_RDI]);
   const char* name = reinterpret_cast<const char*>(regs[REG_RSI]);
   const auto mode = static_cast<mode_t>(regs[REG_RDX]);
   char path[4200];
   size_t n = 0;
   if (name[0] != '/' && dir_fd != AT_FDCWD) {
      const char lead[] = "/proc/self/fd/";
      for (const char* c = lead; *c != '\0'; ++c) path[n++] = *c;
      char digits[16];
      size_t d = 0;
      for (auto v = static_cast<unsigned>(dir_fd); d == 0 || v != 0; v /= 10) digits[d++] = static_cast<char>('0' + v % 10);
      while (d > 0) path[n++] = digits[--d];
      path[n++] = '/';
   }
   for (const char* c = name; *c != '\0' && n + 1 < sizeof(path); ++c) path[n++] = *c;
   path[n] = '\0';
   const long r = ::syscall(SYS_mkdir, path, mode);
   regs[REG_RAX] = r == -1 ? -errno : r;
   if (r == 0 && ++made == at) ::raise(SIGKILL);
   errno = saved;
}
#endif
/// Whether this system stops a run so (seccomp's trap of one call, x86-64).
constexpr bool possible() {
#if defined(__x86_64__)
   return true;
#else
   return false;
#endif
}
/// In the child: the trap armed for the `at`-th folder made. The filter is built before fork.
inline const jx_test::seccomp_filter& filter() {
   static const jx_test::seccomp_filter f({SYS_mkdirat}, SECCOMP_RET_TRAP);
   return f;
}
inline bool arm(int stop_at) {
#if defined(__x86_64__)
   at = stop_at;
   made = 0;
   struct sigaction sa {};
   sa.sa_sigaction = &on_trap;
   sa.sa_flags = SA_SIGINFO;
   return ::sigaction(SIGSYS, &sa, nullptr) == 0 && filter().install();
#else
   (void)stop_at;
   return false;
#endif
}
}  // namespace made_folder_stop

/// How many rows folder_turns::turn_rows gives, each a test of its own.
constexpr size_t turn_row_count = 14;

/// Who may act in the folder, and how.
struct folder_row {
   std::string name;
   /// Makes the output folder `f` (not there yet), its parent being `base`.
   std::function<void(const fs::path& f, const fs::path& base)> make;
   bool needs_acls = false;
   bool stranger_writes = false;  ///< the folder lets S make names (1777, 0777)
   /// Only A's rerun over its parts stopped, then the stranger's copy put at a part's name.
   bool plants = false;
   /// A's own folder that its mode alone opens to everyone: B's run there writes nothing.
   bool others_refused = false;
};

class folder_turns : public run_as_user::accounts_test {
 public:
   /// The folders every account takes its turn in, each a row (and a test) of its own; `self`, the
   /// fixture a row's making runs A's command through, may be null where only their names are read.
   static std::vector<folder_row> turn_rows(folder_turns* self);

 protected:
   void SetUp() override {
      const std::string why = make_base("brivon-turns", {.root_for = "the runs are made as several users"});
      if (!why.empty()) GTEST_SKIP() << why;
      acls = jx_test::keeps_acls(base);
      // Each account's own log, private to it (0640 of its own group), in a folder it owns.
      const fs::path one = base / "src" / "one";
      generated_logs::write_log(one, 1, 60, {}, 120);
      fs::remove(one / "blocks.lock");
      for (const runner* r : {&A, &B, &S, &root}) {
         const fs::path blocks = source(*r);
         fs::create_directories(blocks);
         for (const char* f : {"blocks.log", "blocks.index"}) {
            fs::copy_file(one / f, blocks / f);
            ASSERT_EQ(::chown((blocks / f).c_str(), r->uid, r->gid), 0);
            ASSERT_EQ(::chmod((blocks / f).c_str(), 0640), 0);
         }
         for (const fs::path& d : {blocks, blocks.parent_path()}) {
            ASSERT_EQ(::chown(d.c_str(), r->uid, r->gid), 0);
            ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
         }
      }
      // The parts a clean run makes, to tell what is lost.
      for (const range& r : {a_s, b_s, root_s}) {
         const fs::path out = base / "reference" / r.part();
         fs::create_directories(out);
         korvo::chain::block_log::extract_block_range(one, out, static_cast<uint32_t>(std::stoul(r.first)),
                                                       static_cast<uint32_t>(std::stoul(r.last)));
         for (const char* ext : {".log", ".index"})
            reference[r.part() + ext] = program_run::read_file(out / (r.part() + ext));
      }
   }
   fs::path source(const runner& r) const { return base / "src" / who_name(r) / "blocks"; }
   std::string source_arg(const runner& r) const { return ("src/" + who_name(r) + "/blocks"); }

   program_run::run_result run(const std::vector<std::string>& args, const runner& who) {
      program_run::run_options o{.cwd = base, .tmpdir = std::nullopt};
      o.before_start = &run_as_user::become_account;
      o.context = &who;
      return program_run::run_brivon_util(args, base, o);
   }

   /// `args` run by `who` in a child stopped by `sig` at the `at`-th durable step of the
   /// program's run; false where the run ended before it.
   bool stopped_run(const std::vector<std::string>& args, const runner& who, int sig, int at) {
      const int ws = run_in_child(args, who, [&] {
         stop_at::sig = sig;
         stop_at::at = at;
         stop_at::seen = 0;
         korvo::chain::set_rewrite_step_hook(&stop_at::hook);
         return true;
      });
      return WIFSIGNALED(ws) && WTERMSIG(ws) == sig;
   }
   /// `args` run by `who` in a child killed right after the `at`-th folder its run makes
   /// (mkdirat) is made; false where the run ended before it.
   bool stopped_after_made_folder(const std::vector<std::string>& args, const runner& who, int at) {
      (void)made_folder_stop::filter();  // built here: the child allocates nothing for it
      const int ws = run_in_child(args, who, [&] { return made_folder_stop::arm(at); });
      EXPECT_FALSE(WIFEXITED(ws) && WEXITSTATUS(ws) == 122) << "the stop at a made folder could not be armed";
      return WIFSIGNALED(ws);
   }
   /// The wait status of `args` run by `who` in a child, in-process, after `arm` (false: exit 122).
   int run_in_child(const std::vector<std::string>& args, const runner& who, const std::function<bool()>& arm) {
      const pid_t pid = ::fork();
      if (pid == 0) {
         const int none = ::open("/dev/null", O_RDWR | O_CLOEXEC);
         if (none < 0 || ::dup2(none, 1) < 0 || ::dup2(none, 2) < 0) ::_exit(120);
         if (::chdir(base.c_str()) != 0 || !run_as_user::become_account(&who)) ::_exit(121);
         jx::cleanup_on_signal::install_handlers();
         if (!arm()) ::_exit(122);
         try {
            const korvo::chain::end_proofs_of_run proofs;
            CLI::BrivonApp app{"", ""};
            app.require_subcommand();
            auto blocklog = std::make_shared<blocklog_actions>();
            blocklog->setup(app);
            std::vector<std::string> words = {"brivon-util"};
            words.insert(words.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& w : words) argv.push_back(w.data());
            app.parse(static_cast<int>(argv.size()), argv.data());
         } catch (...) {
         }
         ::_exit(0);
      }
      int ws = 0;
      ::waitpid(pid, &ws, 0);
      return ws;
   }

   /// `args` run by `who` until it exits 0, each refusal's words pasted as the account they
   /// name first (as root where `as_root` and they name root), then the refused run again.
   /// False, the failure added, where a run is refused with no words to follow, or what the
   /// words tell fails, or the refusals go on.
   bool take_turn(const std::vector<std::string>& args, const runner& who, bool as_root, const std::string& turn) {
      auto r = run(args, who);
      for (int pasted = 0; r.status != 0; ++pasted) {
         const auto t = told_in(r.err, shell_words(args));
         if (!t || pasted == 3) {
            ADD_FAILURE() << turn << ": refused" << (t ? " again" : ", naming nothing to run") << " (exit " << r.status
                          << "):\n" << r.err;
            return false;
         }
         const runner* as = t->first != nullptr ? t->first : &who;
         if (as_root && t->names_root) as = &root;
         const auto p = pasted_words::paste(t->words, base, base, as);
         if (p.status != 0) {
            ADD_FAILURE() << turn << ": what its refusal tells, pasted as " << who_name(*as) << ", fails (exit "
                          << p.status << "):\n  " << t->words << "\n" << p.said << "\nthe refusal:\n" << r.err;
            return false;
         }
         settled_as.push_back(as);
         r = run(args, who);
      }
      return true;
   }

   /// What every row leaves the owner of the log in `blocks`: it opens its log and index for
   /// appending and takes its node's lock there, every file of its own in `blocks` (as
   /// `owned_before` lists them) is still its own, and its own next writing run there goes on.
   void check_the_owner_keeps(const runner& owner, const fs::path& blocks, const std::vector<fs::path>& owned_before) {
      for (const char* f : {"blocks.log", "blocks.index"})
         EXPECT_TRUE(run_as_user::may_open(owner, blocks / f, O_WRONLY | O_APPEND)) << who_name(owner) << "'s " << f;
      EXPECT_TRUE(run_as_user::as_account(owner, [&] {
         try {
            return jx::directory_lock::try_lock(blocks, "blocks.lock").has_value();
         } catch (...) {
            return false;
         }
      })) << who_name(owner) << "'s node does not take its lock in " << blocks;
      for (const auto& f : owned_before)
         EXPECT_EQ(owner_of(f).uid, owner.uid) << f << " is no longer " << who_name(owner) << "'s";
      const fs::path arg = blocks.lexically_relative(base);
      const auto r = run({"block-log", "--blocks-dir", arg.string(), "make-index"}, owner);
      EXPECT_EQ(r.status, 0) << who_name(owner) << "'s own next run in " << blocks << ":\n" << r.err;
   }
   /// The files of `owner` in `blocks`.
   static std::vector<fs::path> owned_by(const runner& owner, const fs::path& blocks) {
      std::vector<fs::path> owned;
      for (const auto& e : fs::directory_iterator(blocks))
         if (owner_of(e.path()).uid == owner.uid) owned.push_back(e.path());
      return owned;
   }

   /// A's parts, and every name made in `out`, as the row wants them at the end of its turns.
   void check_the_end(const folder_row& row, const fs::path& out, const std::optional<made_as>& a_s_made) {
      for (const range& r : {a_s, b_s, root_s})
         for (const char* ext : {".log", ".index"}) {
            const std::string name = r.part() + ext;
            if (row.others_refused && r.part() == b_s.part()) {
               EXPECT_FALSE(fs::exists(out / name)) << name << ", B's, was made where B's run was refused";
               continue;
            }
            EXPECT_TRUE(jx_test::same_bytes(program_run::read_file(out / name),
                reference[name])) << name << " is lost or not whole";
         }
      if (a_s_made) {
         EXPECT_EQ(text_of(made_as_of(out / (a_s.part() + ".log"))), text_of(*a_s_made))
             << "A's part is not as A's run makes it";
      }
      // Made from A's log, which only A and its own group may read: B, a member of the team
      // alone, reads no part of it, whoever made it.
      for (const char* ext : {".log", ".index"}) {
         EXPECT_FALSE(run_as_user::may_open(B, out / (a_s.part() + ext))) << "B reads A's " << a_s.part() << ext;
      }
      for (const auto& e : fs::recursive_directory_iterator(out)) {
         const std::string name = e.path().filename().string();
         EXPECT_FALSE(name == "blocks.journal" || name == "blocks.work") << e.path() << " is left";
         if (name == "blocks.lock" && row.stranger_writes) continue;
         if (e.is_directory()) {
            EXPECT_FALSE(run_as_user::as_account(S, [&] {
               const fs::path probe = e.path() / ".stranger";
               const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
               return fd != -1 && ::close(fd) == 0 && ::unlink(probe.c_str()) == 0;
            })) << "the stranger makes names in " << e.path();
            continue;
         }
         EXPECT_FALSE(run_as_user::may_open(S, e.path(), O_WRONLY)) << "the stranger writes " << e.path();
         if (name != "blocks.lock") {
            EXPECT_FALSE(run_as_user::may_open(S, e.path())) << "the stranger reads " << e.path()
                                                              << ", made from a log it may not read";
         }
      }
      // The stranger's own extract over A's names is refused, and changes none of them.
      const auto before = made_as_of(out / (a_s.part() + ".log"));
      const auto s = run(extract(source_arg(S), a_s, out.filename().string()), S);
      EXPECT_NE(s.status, 0) << "the stranger's run over A's part went on:\n" << s.err;
      EXPECT_EQ(text_of(made_as_of(out / (a_s.part() + ".log"))), text_of(before)) << s.err;
      EXPECT_TRUE(jx_test::same_bytes(program_run::read_file(out / (a_s.part() + ".log")),
          reference[a_s.part() + ".log"]));
   }

   bool acls = false;
   std::map<std::string, std::string> reference;
   std::vector<const runner*> settled_as;  ///< who pasted each refusal's words, in turn
};

/// `f` made as `uid`:`gid` at `mode`.
void folder_of(const fs::path& f, uid_t uid, gid_t gid, mode_t mode) {
   ASSERT_TRUE(fs::create_directory(f)) << f;
   ASSERT_EQ(::chown(f.c_str(), uid, gid), 0);
   ASSERT_EQ(::chmod(f.c_str(), mode), 0);
}

/// root:root 1770 shared by `entries` (user or group ACL entries, rwx), its default ACL so where
/// `with_default`.
std::function<void(const fs::path&, const fs::path&)> shared_by_acl(std::vector<acl_entry> named, bool with_default) {
   return [named, with_default](const fs::path& f, const fs::path&) {
      folder_of(f, 0, 0, 01770);
      std::vector<acl_entry> acl = {{acl_entry::user_obj, 7}};
      for (const auto& e : named)
         if (e.tag == acl_entry::user) acl.push_back(e);
      acl.push_back({acl_entry::group_obj, 7});
      for (const auto& e : named)
         if (e.tag == acl_entry::group) acl.push_back(e);
      acl.push_back({acl_entry::mask, 7});
      acl.push_back({acl_entry::other, 0});
      ASSERT_TRUE(jx_test::set_access_acl(f, acl)) << f;
      ASSERT_EQ(::chmod(f.c_str(), 01770), 0);
      if (with_default) { ASSERT_TRUE(jx_test::set_default_acl(f, acl)) << f; }
   };
}

}  // namespace

std::vector<folder_row> folder_turns::turn_rows(folder_turns* self) {
   const acl_entry u_a{acl_entry::user, 7, A.uid}, u_b{acl_entry::user, 7, B.uid}, g_team{acl_entry::group, 7, team_gid};
   const auto team = [](mode_t mode) {
      return [mode](const fs::path& f, const fs::path&) { folder_of(f, 0, team_gid, mode); };
   };
   const auto a_s_own = [](mode_t mode, gid_t gid) {
      return [mode, gid](const fs::path& f, const fs::path&) { folder_of(f, A.uid, gid, mode); };
   };
   return {
      {"a team's root:team 1770", team(01770)},
      {"a team's root:team 2770", team(02770)},
      {"a team's root:team 3770", team(03770)},
      {"root:root 1770 shared by user entries", shared_by_acl({u_a, u_b}, false), true},
      {"root:root 1770 shared by user entries and a default ACL", shared_by_acl({u_a, u_b}, true), true},
      {"root:root 1770 shared by a group entry", shared_by_acl({g_team}, false), true},
      {"root:root 1770 shared by a group entry and a default ACL", shared_by_acl({g_team}, true), true},
      {"A's own 1770 of the team", a_s_own(01770, team_gid)},
      {"A's own 3770 of the team", a_s_own(03770, team_gid)},
      {"A's own 0777", a_s_own(0777, A.gid), false, true, false, true},
      {"A's own 0777, the stranger's copy put at A's part's name", a_s_own(0777, A.gid), false, true, true},
      {"A's own 0750 shared with B by an ACL entry",
       [](const fs::path& f, const fs::path&) {
          folder_of(f, A.uid, A.gid, 0750);
          ASSERT_TRUE(jx_test::set_access_acl(f, {{acl_entry::user_obj, 7}, {acl_entry::user, 7, B.uid},
                                                  {acl_entry::group_obj, 5}, {acl_entry::mask, 7},
                                                  {acl_entry::other, 0}}));
       },
       true},
      {"root:root 1777, as /tmp", [](const fs::path& f, const fs::path&) { folder_of(f, 0, 0, 01777); }, false, true},
      {"a hard-link copy of a team's 1770 after A's run there",
       [self](const fs::path& f, const fs::path& at) {
          const fs::path original = at / "original";
          fs::remove_all(original);
          folder_of(original, 0, team_gid, 01770);
          const auto r = self->run(extract(self->source_arg(A), a_s, "original"), A);
          ASSERT_EQ(r.status, 0) << r.err;
          const std::string cp = "cp -al '" + original.string() + "' '" + f.string() + "'";
          ASSERT_EQ(std::system(cp.c_str()), 0) << cp;
       }},
   };
}

// Each row is a test of its own, so that no test makes the hundreds of stopped runs of all of them
// in a row: beside other work one after another they took most of the suite's bound on a hang.
class folder_turns_each_row : public folder_turns, public ::testing::WithParamInterface<size_t> {};

TEST_P(folder_turns_each_row, every_account_a_folder_lets_in_takes_its_turn_after_any_run_and_no_other_does) {
   const std::vector<folder_row> rows = turn_rows(this);
   ASSERT_EQ(rows.size(), turn_row_count);
   const fs::path out = base / "shared";
   const std::string out_arg = "shared";
   int stops = 0;
   int planted_runs = 0;
   const auto take_turns = [&](size_t i) {
      const auto& row = rows[i];
      // A's part as A's own whole run makes it in this folder: what a settle of A's run gives.
      std::optional<made_as> a_s_made;
      struct variant {
         int sig = 0;  ///< 0: A's run is whole
         int at = 0;
         bool as_root = false;
         /// After A's stopped rerun over its own parts, the stranger puts files of its own at their
         /// names before root runs A's command, which finishes that run: they are no part of A's.
         bool planted = false;
      };
      std::vector<variant> variants;
      if (row.plants) {
         for (int at = 1; at < 64; ++at) variants.push_back({SIGKILL, at, true, true});
      } else {
         variants.push_back({});
         // Each durable step is a stop of one row or another: every third one a row, by signal,
         // settled in turn as the words name first and as root.
         for (const int sig : {SIGKILL, SIGINT})
            for (int at = 1 + static_cast<int>((i + (sig == SIGINT)) % 3); at < 64; at += 3)
               variants.push_back({sig, at, (at / 3 + i) % 2 == 1});
      }
      int last_stop = 1 << 30;
      for (const auto& v : variants) {
         if (v.sig != 0 && v.at > last_stop) continue;
         const std::string name = row.name + (v.sig == 0 ? std::string(", A's run whole")
                                                          : std::string(", A's run stopped by ") + ::sigabbrev_np(v.sig) +
                                                                " at step " + std::to_string(v.at) +
                                                                (v.as_root ? ", settled by root" : "") +
                                                                (v.planted ? ", the stranger's files at its parts' names" : ""));
         SCOPED_TRACE(name);
         fs::remove_all(out);
         row.make(out, base);
         if (!fs::is_directory(out)) {
            ADD_FAILURE() << out << " was not made";
            return;
         }
         settled_as.clear();
         const auto a_s_run = extract(source_arg(A), a_s, out_arg);
         // A's parts there already: its run stopped replaces them.
         if (v.planted && !take_turn(a_s_run, A, false, "A's first run")) continue;
         if (v.sig == 0) {
            if (!take_turn(a_s_run, A, false, "A's run")) continue;
            a_s_made = made_as_of(out / (a_s.part() + ".log"));
         } else if (!stopped_run(a_s_run, A, v.sig, v.at)) {
            last_stop = v.at;
            continue;
         } else {
            ++stops;
         }
         if (v.planted) {
            if (!fs::exists(out / "blocks.journal")) continue;
            // The stranger's own copy of A's part, the same bytes (the same chain's blocks) and
            // times (as `cp -p` keeps them), put at the name of A's last move, as the folder lets
            // anyone.
            const fs::path at = out / (a_s.part() + ".log");
            const fs::path made = out / (a_s.part() + ".log.stranger");
            const std::string bytes = reference[a_s.part() + ".log"];
            struct stat a_s_part {};
            ASSERT_EQ(::lstat(at.c_str(), &a_s_part), 0) << at;
            const struct timespec times[2] = {a_s_part.st_atim, a_s_part.st_mtim};
            ASSERT_TRUE(run_as_user::as_account(S, [&] {
               const int fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
               return fd != -1 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                      ::futimens(fd, times) == 0 && ::close(fd) == 0 && ::rename(made.c_str(), at.c_str()) == 0;
            })) << at;
            ++planted_runs;
            // Root's run of A's own command, which finishes A's stopped run, acts on no name of
            // the stranger's: where it leaves that run's journal, it has changed nothing of it.
            const auto before = names_under(out);
            const auto r = run(a_s_run, root);
            EXPECT_EQ(owner_of(at).uid, S.uid) << at << ", the stranger's, was replaced:\n" << r.err;
            if (fs::exists(out / "blocks.journal")) {
               EXPECT_NE(r.status, 0);
               EXPECT_EQ(names_under(out), before) << "root's run left A's journal, and changed what it acts on:\n"
                                                   << r.err;
            }
            continue;
         }
         bool on = true;
         if (row.others_refused) {
            // Refused before its first write: nothing of B's is left among A's files.
            const auto before = names_under(out);
            const auto r = run(extract(source_arg(B), b_s, out_arg), B);
            EXPECT_NE(r.status, 0) << "B's run in A's own 0777 went on";
            EXPECT_NE(r.err.find("Nothing was changed"), std::string::npos) << r.err;
            EXPECT_EQ(names_under(out), before) << "B's refused run changed " << out << ":\n" << r.err;
         } else {
            on = take_turn(extract(source_arg(B), b_s, out_arg), B, v.as_root, "B's run");
         }
         // What a settle of A's stopped run left of A's is as A's own run makes it.
         if (on && v.sig != 0 && a_s_made && fs::exists(out / (a_s.part() + ".log"))) {
            EXPECT_EQ(text_of(made_as_of(out / (a_s.part() + ".log"))), text_of(*a_s_made))
                << "A's part, settled by " << (settled_as.empty() ? "B's run" : who_name(*settled_as.back()));
         }
         on = on && take_turn(extract(source_arg(root), root_s, out_arg), root, v.as_root, "root's run");
         on = on && take_turn(a_s_run, A, v.as_root, "A's run again");
         if (on) check_the_end(row, out, a_s_made);
      }
   };
   if (rows[GetParam()].needs_acls && !acls) {
      jx_test::row_not_run(rows[GetParam()].name, "the file system of " + base.string() + " keeps no ACLs");
      return;
   }
   take_turns(GetParam());
   EXPECT_GT(stops, 0) << "no run was stopped";
   if (rows[GetParam()].plants) {
      EXPECT_GT(planted_runs, 0) << "no stopped run left a journal for root to settle beside the stranger's names";
   }
   std::printf("[   INFO   ] %d stopped runs\n", stops);
}

/// A row's name as a test name: "A's own 0777" is A_s_own_0777.
std::string turn_row_test_name(const ::testing::TestParamInfo<size_t>& info) {
   std::string name = folder_turns::turn_rows(nullptr).at(info.param).name;
   for (char& c : name)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
   return name;
}

INSTANTIATE_TEST_SUITE_P(rows, folder_turns_each_row, ::testing::Range<size_t>(0, turn_row_count), turn_row_test_name);

namespace {

/// The node folder `f` of A's log, made by `make` (the team's, shared as the row says), with A's
/// log and index copied in: A's, of the team's group, 0640, carrying the folder's named entries
/// (read and write) where it has an ACL.
void node_folder_of_a(const fs::path& f, const fs::path& a_s_blocks, const std::function<void(const fs::path&)>& make,
                      const std::vector<acl_entry>& named) {
   make(f);
   for (const char* name : {"blocks.log", "blocks.index"}) {
      const fs::path to = f / name;
      fs::copy_file(a_s_blocks / name, to);
      ASSERT_EQ(::chown(to.c_str(), A.uid, team_gid), 0);
      ASSERT_EQ(::chmod(to.c_str(), 0640), 0);
      if (named.empty()) continue;
      std::vector<acl_entry> acl = {{acl_entry::user_obj, 6}};
      for (const auto& e : named)
         if (e.tag == acl_entry::user) acl.push_back({acl_entry::user, 6, e.id});
      acl.push_back({acl_entry::group_obj, 4});
      for (const auto& e : named)
         if (e.tag == acl_entry::group) acl.push_back({acl_entry::group, 6, e.id});
      acl.push_back({acl_entry::mask, 6});
      acl.push_back({acl_entry::other, 0});
      ASSERT_TRUE(jx_test::set_access_acl(to, acl)) << to;
   }
}

}  // namespace

// A team's node folder lets a member in by its group or by ACL entries (named users or groups,
// with or without the same default ACL): where no lock file stands yet, the member's first read
// makes the one the team shares, and the log's owner keeps its log, its index and its node's lock.
TEST_F(folder_turns, a_team_s_node_folder_shared_by_acl_entries_lets_a_member_read_as_one_shared_by_its_group) {
   const acl_entry u_a{acl_entry::user, 7, A.uid}, u_b{acl_entry::user, 7, B.uid}, g_team{acl_entry::group, 7, team_gid};
   const struct {
      std::string name;
      std::vector<acl_entry> named;  ///< empty: shared by the folder's own group
      bool with_default = false;
   } rows[] = {
      {"a team's root:team 1770", {}},
      {"root:root 1770 shared by a group entry", {g_team}},
      {"root:root 1770 shared by a group entry and a default ACL", {g_team}, true},
      {"root:root 1770 shared by user entries", {u_a, u_b}},
      {"root:root 1770 shared by user entries and a default ACL", {u_a, u_b}, true},
   };
   const fs::path node = base / "team";
   for (const auto& row : rows) {
      if (!row.named.empty() && !acls) {
         jx_test::row_not_run(row.name, "the file system of " + base.string() + " keeps no ACLs");
         continue;
      }
      SCOPED_TRACE(row.name);
      fs::remove_all(node);
      node_folder_of_a(node, source(A), [&](const fs::path& f) {
         if (row.named.empty()) folder_of(f, 0, team_gid, 01770);
         else shared_by_acl(row.named, row.with_default)(f, base);
      }, row.named);
      ASSERT_FALSE(fs::exists(node / "blocks.lock"));
      const auto owned = owned_by(A, node);
      // B reads A's log into B's own folder, then A into its own.
      if (!take_turn(extract("team", b_s, source_arg(B) + "/out"), B, false, "B's read")) continue;
      EXPECT_TRUE(jx_test::same_bytes(program_run::read_file(source(B) / "out" / (b_s.part() + ".log")),
          reference[b_s.part() + ".log"]));
      if (!take_turn(extract("team", a_s, source_arg(A) + "/out"), A, false, "A's read")) continue;
      check_the_owner_keeps(A, node, owned);
      fs::remove_all(source(B) / "out");
      fs::remove_all(source(A) / "out");
   }
}

// A folder a run makes in another account's folder (its output folder, its work folder) has its
// owner, mode and ACL before it takes its name: a member's or root's run into the node user's
// folder, killed right after any folder it makes, leaves the user's next run there its turn, and
// its own rerun after it, each refusal's words followed.
TEST_F(folder_turns, a_run_killed_right_after_it_makes_a_folder_leaves_the_next_account_its_turn) {
   if (!made_folder_stop::possible()) GTEST_SKIP() << "no stop by a seccomp trap of mkdirat on this architecture";
   if (!run_as_user::as_account(B, [] { return made_folder_stop::filter().install(); }))
      GTEST_SKIP() << "this system installs no seccomp filter";
   const acl_entry u_a{acl_entry::user, 7, A.uid}, u_b{acl_entry::user, 7, B.uid};
   const struct {
      std::string name;
      std::function<void(const fs::path&)> make;
      std::vector<acl_entry> named;  ///< the log's entries; empty: shared by the folder's group
   } rows[] = {
      {"the node user's A:team 2770", [](const fs::path& f) { folder_of(f, A.uid, team_gid, 02770); }, {}},
      {"a team's root:root 0770 shared by user entries",
       [u_a, u_b](const fs::path& f) {
          shared_by_acl({u_a, u_b}, false)(f, f.parent_path());
          ASSERT_EQ(::chmod(f.c_str(), 0770), 0);
       },
       {u_a, u_b}},
      {"the node user's A:A 0750 shared with B by u:B:rwx",
       [](const fs::path& f) {
          folder_of(f, A.uid, A.gid, 0750);
          ASSERT_TRUE(jx_test::set_access_acl(f, {{acl_entry::user_obj, 7}, {acl_entry::user, 7, B.uid},
                                                  {acl_entry::group_obj, 5}, {acl_entry::mask, 7},
                                                  {acl_entry::other, 0}}));
       },
       {u_b}},
   };
   const fs::path node = base / "team";
   int stops = 0;
   for (const auto& row : rows) {
      if (!row.named.empty() && !acls) {
         jx_test::row_not_run(row.name, "the file system of " + base.string() + " keeps no ACLs");
         continue;
      }
      for (const runner* maker : {&B, &root}) {
         const range& its = maker == &B ? b_s : root_s;
         const auto its_run = extract("team", its, "team/out");
         for (int at = 1; at < 16; ++at) {
            SCOPED_TRACE(row.name + ", " + who_name(*maker) + "'s run killed right after the folder it made " +
                         std::to_string(at) + (at == 1 ? "st" : at == 2 ? "nd" : at == 3 ? "rd" : "th"));
            fs::remove_all(node);
            node_folder_of_a(node, source(A), row.make, row.named);
            const auto owned = owned_by(A, node);
            if (!stopped_after_made_folder(its_run, *maker, at)) break;
            ++stops;
            if (!take_turn(extract("team", a_s, "team/out"), A, false, "A's run")) continue;
            if (!take_turn(its_run, *maker, false, who_name(*maker) + "'s run again")) continue;
            for (const range& part : {a_s, its})
               EXPECT_TRUE(jx_test::same_bytes(program_run::read_file(node / "out" / (part.part() + ".log")),
                   reference[part.part() + ".log"]));
            check_the_owner_keeps(A, node, owned);
         }
      }
   }
   EXPECT_GT(stops, 0) << "no run was stopped";
   std::printf("[   INFO   ] %d stopped runs\n", stops);
}

// A part carries the access ACL of the log it was made from: in a team's folder shared by ACL
// entries and the same default ACL, a member's parts of a colleague's log are the team's to read
// as the log is, and the colleague merges them; a part it may not read stops its merge naming
// the part and its owner, who may give it.
TEST_F(folder_turns, a_member_s_parts_in_a_team_folder_with_a_default_acl_carry_the_team_s_entries) {
   if (!acls) GTEST_SKIP() << "the file system of " << base << " keeps no ACLs";
   const acl_entry u_a{acl_entry::user, 7, A.uid}, u_b{acl_entry::user, 7, B.uid}, g_team{acl_entry::group, 7, team_gid};
   const struct {
      std::string name;
      std::vector<acl_entry> named;
   } folders[] = {
      {"root:root 1770 shared by a group entry and a default ACL", {g_team}},
      {"root:root 1770 shared by user entries and a default ACL", {u_a, u_b}},
   };
   const struct {
      std::string name;
      std::vector<std::vector<std::string>> runs;  ///< B's, making its parts in the team's parts folder
   } makers[] = {
      {"B's split", {{"block-log", "--blocks-dir", "team", "split-blocks", "--stride", "20", "--output-dir", "parts"}}},
      {"B's extracts", {extract("team", a_s, "parts"), extract("team", b_s, "parts"), extract("team", root_s, "parts")}},
   };
   const fs::path node = base / "team", parts = base / "parts", merged = source(A).parent_path() / "merged";
   const std::string merged_arg = source_arg(A) + "/../merged";
   for (const auto& folder : folders)
      for (const auto& maker : makers) {
         SCOPED_TRACE(folder.name + ", " + maker.name);
         for (const auto& f : {node, parts, merged}) fs::remove_all(f);
         const auto shared = [&](const fs::path& f) { shared_by_acl(folder.named, true)(f, base); };
         node_folder_of_a(node, source(A), shared, folder.named);
         shared(parts);
         // The log's entries as `setfacl -m` of the folder's own gives them: rwx, its mask rwx.
         for (const char* f : {"blocks.log", "blocks.index"}) {
            std::vector<acl_entry> acl = {{acl_entry::user_obj, 6}};
            for (const auto& e : folder.named)
               if (e.tag == acl_entry::user) acl.push_back(e);
            acl.push_back({acl_entry::group_obj, 4});
            for (const auto& e : folder.named)
               if (e.tag == acl_entry::group) acl.push_back(e);
            acl.push_back({acl_entry::mask, 7});
            acl.push_back({acl_entry::other, 0});
            ASSERT_TRUE(jx_test::set_access_acl(node / f, acl));
         }
         // A's own read makes the lock file the team shares.
         if (!take_turn(extract("team", a_s, source_arg(A) + "/out"), A, false, "A's read")) continue;
         fs::remove_all(source(A) / "out");
         const auto owned = owned_by(A, node);
         bool made = true;
         for (const auto& args : maker.runs) made = made && take_turn(args, B, false, maker.name);
         if (!made) continue;
         for (const range& r : {a_s, b_s, root_s}) {
            const fs::path part = parts / (r.part() + ".log");
            EXPECT_TRUE(run_as_user::may_open(A, part)) << "A does not read " << part << ", made from its log";
            EXPECT_FALSE(run_as_user::may_open(S, part)) << "the stranger reads " << part;
            EXPECT_FALSE(run_as_user::may_open(S, part, O_WRONLY)) << "the stranger writes " << part;
         }
         if (take_turn({"block-log", "merge-blocks", "--blocks-dir", "parts", "--output-dir", merged_arg}, A, false,
                       "A's merge")) {
            EXPECT_TRUE(jx_test::same_bytes(program_run::read_file(merged / "blocks-1-60.log"),
                program_run::read_file(node / "blocks.log")));
         }
         check_the_owner_keeps(A, node, owned);
         // A part its maker keeps to itself: the merge names it and its owner, not a failed open.
         fs::remove_all(merged);
         const fs::path kept = parts / (b_s.part() + ".log");
         ASSERT_EQ(::chmod(kept.c_str(), 0600), 0);
         (void)::removexattr(kept.c_str(), "system.posix_acl_access");
         const auto r = run({"block-log", "merge-blocks", "--blocks-dir", "parts", "--output-dir", merged_arg}, A);
         EXPECT_NE(r.status, 0);
         EXPECT_NE(r.err.find(b_s.part() + ".log"), std::string::npos) << r.err;
         EXPECT_NE(r.err.find(jx::user_name(B.uid)), std::string::npos) << r.err;
         EXPECT_EQ(r.err.find("cfile"), std::string::npos) << r.err;
         EXPECT_FALSE(fs::exists(merged)) << r.err;
      }
}

namespace {

/// An account and a filter of system calls its run starts under.
struct filtered_account {
   const runner* who;
   const jx_test::seccomp_filter* filter;
};
bool become_filtered(const void* context) {
   const auto& f = *static_cast<const filtered_account*>(context);
   return run_as_user::become_account(f.who) && f.filter->install();
}

}  // namespace

// After a colleague's run stopped in a team's 0770 folder shared by ACL entries, whether the next
// member may read its journal is judged by the journal's own bits and ACL (which let it read,
// where its mode bits alone would not), the same where the kernel has no faccessat2 (glibc then
// judges by the mode bits alone) and where a container's filter refuses access calls.
TEST_F(folder_turns, a_member_beside_a_colleague_s_stopped_run_is_judged_by_the_journal_s_acl_whatever_access_calls_answer) {
   if (!acls) GTEST_SKIP() << "the file system of " << base << " keeps no ACLs";
   const struct {
      std::string name;
      std::vector<long> calls;
      int err;
   } rows[] = {
      {"a kernel without faccessat2", {SYS_faccessat2}, ENOSYS},
      {"a container's filter refusing access calls", {SYS_access, SYS_faccessat, SYS_faccessat2}, EPERM},
   };
   const fs::path out = base / "shared";
   const acl_entry u_a{acl_entry::user, 7, A.uid}, u_b{acl_entry::user, 7, B.uid};
   for (const auto& row : rows) {
      const jx_test::seccomp_filter filter(row.calls, SECCOMP_RET_ERRNO | static_cast<uint32_t>(row.err));
      if (run_as_user::as_account(B, [&] { return filter.install(); }) == false) {
         jx_test::row_not_run(row.name, "this system installs no seccomp filter");
         continue;
      }
      int journals = 0;
      for (int at = 1; at < 64 && journals < 4; ++at) {
         const std::string name = row.name + ", A's run stopped at step " + std::to_string(at);
         SCOPED_TRACE(name);
         fs::remove_all(out);
         shared_by_acl({u_a, u_b}, true)(out, base);
         ASSERT_EQ(::chmod(out.c_str(), 0770), 0);
         if (!stopped_run(extract(source_arg(A), a_s, "shared"), A, SIGKILL, at)) break;
         if (!fs::exists(out / "blocks.journal")) continue;
         ++journals;
         // The journal's bits alone would keep B out: B is neither its owner nor of its group.
         const owner_of journal(out / "blocks.journal");
         ASSERT_NE(journal.uid, B.uid);
         ASSERT_NE(journal.gid, team_gid);
         const filtered_account filtered{&B, &filter};
         auto r = [&] {
            program_run::run_options o{.cwd = base, .tmpdir = std::nullopt};
            o.before_start = &become_filtered;
            o.context = &filtered;
            return program_run::run_brivon_util(extract(source_arg(B), b_s, "shared"), base, o);
         }();
         // Refused only with words to follow; followed, B's run goes on.
         if (r.status != 0) {
            EXPECT_TRUE(told_in(r.err, shell_words(extract(source_arg(B), b_s, "shared"))))
                << "refused naming nothing to run:\n" << r.err;
            EXPECT_EQ(r.err.find("Operation not permitted"), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("may not read it"), std::string::npos) << r.err;
            if (!take_turn(extract(source_arg(B), b_s, "shared"), B, false, "B's run, its words followed")) continue;
         }
         if (!take_turn(extract(source_arg(A), a_s, "shared"), A, false, "A's run again")) continue;
         for (const range& part : {a_s, b_s})
            EXPECT_TRUE(jx_test::same_bytes(program_run::read_file(out / (part.part() + ".log")),
                reference[part.part() + ".log"]));
         check_the_owner_keeps(A, source(A), owned_by(A, source(A)));
      }
      EXPECT_GT(journals, 0) << row.name << ": no stopped run left a journal";
   }
}

// A hard-link copy of a node's folder (`cp -al`) shares its lock file: while the node holds the
// live folder, a writing and a reading command on the copy go on, and a read of the copy does
// not stop the node's start; each folder's own runs stay kept out while its lock is held.
TEST_F(folder_turns, a_hard_link_copy_of_a_node_folder_is_locked_on_its_own) {
   const fs::path live = source(A), copy = base / "backup";
   {
      const auto r = run({"block-log", "--blocks-dir", source_arg(A), "make-index"}, A);
      ASSERT_EQ(r.status, 0) << r.err;
   }
   const std::string cp = "cp -al '" + live.string() + "' '" + copy.string() + "'";
   ASSERT_EQ(std::system(cp.c_str()), 0) << cp;
   struct stat a {}, b {};
   ASSERT_EQ(::stat((live / "blocks.lock").c_str(), &a), 0);
   ASSERT_EQ(::stat((copy / "blocks.lock").c_str(), &b), 0);
   ASSERT_EQ(a.st_ino, b.st_ino) << "the copy's lock file is no second name of the live one's";
   const auto owned = owned_by(A, live);
   const struct {
      std::string name;
      fs::path held;  ///< the folder a process of A's holds
      korvo::chain::blocks_dir_lock::purpose holds;
      std::vector<std::vector<std::string>> runs;  ///< A's commands in the other folder, each to exit 0
      bool node_starts = false;  ///< A's node then takes the live folder's lock
   } rows[] = {
      {"the node holds the live folder; a writing and a reading command on the copy",
       live,
       korvo::chain::blocks_dir_lock::purpose::changing,
       {{"block-log", "--blocks-dir", "backup", "make-index"}, extract("backup", a_s, source_arg(A) + "/out")}},
      {"a read of the copy holds it; the node starts", copy, korvo::chain::blocks_dir_lock::purpose::reading, {}, true},
   };
   for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      jx_test::holding_child holder;
      ASSERT_TRUE(holder.start([&](const auto& held) {
         if (!run_as_user::become_account(&A)) return;
         korvo::chain::blocks_dir_lock lock(row.held, row.holds);
         if (row.holds == korvo::chain::blocks_dir_lock::purpose::reading) lock.share();
         held();
      }));
      // The held folder is held: another writer there is refused.
      const auto there = run({"block-log", "--blocks-dir", row.held.lexically_relative(base).string(), "make-index"}, A);
      EXPECT_NE(there.status, 0) << "a writer went on in the held folder " << row.held;
      for (const auto& args : row.runs) {
         const auto r = run(args, A);
         EXPECT_EQ(r.status, 0) << shell_words(args) << ":\n" << r.err;
      }
      if (row.node_starts) {
         EXPECT_TRUE(run_as_user::as_account(A, [&] {
            try {
               const korvo::chain::blocks_dir_lock lock(live);
               return true;
            } catch (...) {
               return false;
            }
         })) << "the node does not start beside a read of its copy";
      }
      holder.ended();
      fs::remove_all(source(A) / "out");
      check_the_owner_keeps(A, live, owned);
   }
}
