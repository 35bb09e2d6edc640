// Every command that makes a folder, or puts a new file in place without replacing what stands
// at its name, where a rename takes no flags: renameat2 answered ENOSYS (an older kernel, a
// container's filter) or EINVAL (a FUSE or NFS mount's answer to RENAME_NOREPLACE; a bindfs mount
// where one can be made). Each ends with exit 0 and leaves the same files, with the same bits,
// as the same run where renameat2 works.

#include "generated_logs.hpp"
#include "pasted_words.hpp"
#include "program_run.hpp"
#include "run_as_user.hpp"
#include "stopped_runs.hpp"

#include "../../../libraries/libjx/tests/folder_others_reach.hpp"
#include "../../../libraries/libjx/tests/seccomp_filter.hpp"
#include "../../../libraries/libjx/tests/small_file_systems.hpp"
#include "../../../libraries/libjx/tests/verdict_marks.hpp"

#include <jx/string.hpp>

#include <korvo/chain/block_log.hpp>
#include <korvo/chain/controller.hpp>
#include <korvo/chain/genesis_state.hpp>
#include <korvo/chain/snapshot/binary_snapshot.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <linux/seccomp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace kc = korvo::chain;

namespace {

/// Blocks `first`..`last` of small blocks in a new log in `dir`.
void write_log(const fs::path& dir, uint32_t first, uint32_t last, std::optional<kc::prune_blocklog_config> prune = {}) {
   generated_logs::write_log(dir, first, last, prune, 200);
}

/// A chain's genesis state as a binary snapshot at `file`, written once per test process into
/// `scratch` and copied from there.
void a_snapshot(const fs::path& file, const fs::path& scratch) {
   static fs::path made;
   if (made.empty()) {
      const fs::path node = scratch / "node";
      kc::controller::config cfg;
      cfg.state_dir = node / "state";
      cfg.blocks_dir = node / "blocks";
      cfg.finalizers_dir = node / "finalizers";
      cfg.state_size = 32ull << 20;
      cfg.state_guard_size = 1ull << 20;
      const kc::genesis_state genesis;
      {
         kc::controller ctl(cfg, genesis.compute_chain_id());
         ctl.add_indices();
         ctl.startup([] {}, [] { return false; }, genesis);
         std::ofstream out(scratch / "genesis.bin", std::ios::binary);
         auto writer = std::make_shared<kc::ostream_snapshot_writer>(out);
         ctl.write_snapshot(writer);
         writer->finalize();
         out.close();
         ASSERT_TRUE(out) << "cannot write " << (scratch / "genesis.bin");
      }
      fs::remove_all(node);
      made = scratch / "genesis.bin";
   }
   fs::copy_file(made, file);
}

/// What a tree holds: each entry (its captured output aside) with its kind, permission bits
/// and, for a file, its bytes.
std::map<std::string, std::string> tree_of(const fs::path& root) {
   std::map<std::string, std::string> m;
   for (const auto& e : fs::recursive_directory_iterator(root)) {
      const std::string rel = e.path().lexically_relative(root).generic_string();
      if (rel == ".stdout" || rel == ".stderr") continue;
      struct stat st {};
      EXPECT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path();
      char bits[8];
      std::snprintf(bits, sizeof bits, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      std::string what = std::string(bits) + " ";
      if (S_ISREG(st.st_mode))
         what += "file " + program_run::read_file(e.path());
      else
         what += S_ISDIR(st.st_mode) ? "folder" : "other";
      m[rel] = what;
   }
   return m;
}

/// The first difference of two trees, in words, or empty where they hold the same.
std::string difference(const std::map<std::string, std::string>& want, const std::map<std::string, std::string>& got) {
   for (const auto& [name, what] : want) {
      const auto at = got.find(name);
      if (at == got.end()) return name + " is missing";
      if (at->second == what) continue;
      const auto head = [](const std::string& w) { return w.substr(0, w.find(' ', w.find(' ') + 1)); };
      if (head(at->second) != head(what)) return name + " is " + head(at->second) + ", not " + head(what);
      return name + " holds other bytes (" + std::to_string(at->second.size()) + " for " +
             std::to_string(what.size()) + ")";
   }
   for (const auto& [name, what] : got)
      if (!want.count(name)) return name + " is there, and not where renames take their flag";
   return "";
}

struct command_case {
   std::string name;
   std::function<void(const fs::path& root)> prepare;  ///< lays the case's files in `root`
   std::vector<std::string> args;                      ///< run in `root`, TMPDIR `root`/tmp
};

/// `root`/tmp, where a run keeps its temporary folders: one every account may write, as /tmp.
void public_tmp(const fs::path& root) {
   fs::create_directories(root / "tmp");
   ASSERT_EQ(::chmod((root / "tmp").c_str(), 01777), 0);
}

std::vector<command_case> cases(const fs::path& scratch) {
   const auto a_log = [](const fs::path& r) {
      public_tmp(r);
      write_log(r / "blocks", 1, 200);
   };
   const auto pruned_log = [](const fs::path& r) {
      public_tmp(r);
      write_log(r / "blocks", 1, 200, kc::prune_blocklog_config{120, 4096, {}});
   };
   const auto two_parts = [](const fs::path& r) {
      public_tmp(r);
      write_log(r / "blocks", 1, 200);
      kc::block_log::extract_block_range(r / "blocks", r / "parts", 1, 100);
      kc::block_log::extract_block_range(r / "blocks", r / "parts", 101, 200);
   };
   const auto a_log_and_a_standing_folder = [a_log](const fs::path& r) {
      a_log(r);
      fs::create_directory(r / "out");
   };
   // A folder others may write, as a shared scratch folder: a new file there is put in place
   // only where nothing stands.
   const auto a_log_in_a_public_folder = [a_log](const fs::path& r) {
      a_log(r);
      ASSERT_EQ(::chmod((r / "blocks").c_str(), 01777), 0);
   };
   return {
       {"trim at the front", a_log,
        {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "50", "--last", "4294967295"}},
       {"vacuum", pruned_log, {"block-log", "--blocks-dir", "blocks", "vacuum"}},
       {"extract-blocks into a new folder", a_log,
        {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "20", "--last", "120", "--output-dir", "out"}},
       {"extract-blocks into a standing folder", a_log_and_a_standing_folder,
        {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "20", "--last", "120", "--output-dir", "out"}},
       {"split-blocks into a new folder", a_log,
        {"block-log", "--blocks-dir", "blocks", "split-blocks", "--stride", "64", "--output-dir", "out"}},
       {"merge-blocks into a new folder", two_parts,
        {"block-log", "merge-blocks", "--blocks-dir", "parts", "--output-dir", "out"}},
       {"make-index in a folder others may write", a_log_in_a_public_folder,
        {"block-log", "--blocks-dir", "blocks", "make-index"}},
       {"print-log into a new file in a folder others may write", a_log_in_a_public_folder,
        {"block-log", "--blocks-dir", "blocks", "print-log", "--first", "1", "--last", "3", "-o", "blocks/printed.json"}},
       {"snapshot to-json with a temporary folder others may write",
        [scratch](const fs::path& r) {
           public_tmp(r);
           a_snapshot(r / "genesis.bin", scratch);
        },
        {"snapshot", "to-json", "-i", "genesis.bin", "--db-size", "64", "-o", "genesis.json"}},
   };
}

/// How renames are refused their flags in a run.
struct refusal {
   std::string name;
   int err = 0;                 ///< renameat2's answer under a filter (0: none)
   bool bindfs = false;         ///< the run's folder is a bindfs mount
};

bool install_filter(const void* context) { return static_cast<const jx_test::seccomp_filter*>(context)->install(); }

class flagless_renames : public ::testing::Test {
 protected:
   void SetUp() override {
      const auto tree = jx_test::make_tree_for_others("brivon-flagless", 0700);
      if (!tree.refused.empty()) GTEST_SKIP() << tree.refused;
      base = tree.path;
   }
   void TearDown() override {
      mounts.clear();
      std::error_code ec;
      fs::remove_all(base, ec);
   }
   /// A bindfs mount of a new folder at `at`, or why none could be made. The mount is made in
   /// this test's own mount namespace by a daemon that ends with the test.
   std::string mount_bindfs(const fs::path& at) {
      const fs::path under = at.string() + ".under";
      fs::create_directories(under);
      fs::create_directories(at);
      auto m = std::make_unique<jx_test::fuse_mount>();
      switch (m->start("bindfs", {"-f", under.string(), at.string()}, at)) {
         case jx_test::fuse_mount::outcome::mounted:
            mounts.push_back(std::move(m));
            return "";
         case jx_test::fuse_mount::outcome::stuck:
            ADD_FAILURE() << m->said();
            break;
         case jx_test::fuse_mount::outcome::refused:
            break;
      }
      return m->said();
   }
   /// Runs `c` in the new folder `root` as `how` refuses renames their flags.
   program_run::run_result run(const command_case& c, const fs::path& root, const refusal& how) {
      c.prepare(root);
      program_run::run_options o{.cwd = root, .tmpdir = root / "tmp"};
      std::unique_ptr<jx_test::seccomp_filter> filter;
      if (how.err != 0) {
         filter = std::make_unique<jx_test::seccomp_filter>(std::vector<long>{SYS_renameat2},
                                                            SECCOMP_RET_ERRNO | static_cast<uint32_t>(how.err));
         o.before_start = &install_filter;
         o.context = filter.get();
      }
      return program_run::run_brivon_util(c.args, root, o);
   }
   fs::path base;
   std::vector<std::unique_ptr<jx_test::fuse_mount>> mounts;
};

// Each command where renameat2 takes its flags, then where it does not: the same exit and the
// same files.
TEST_F(flagless_renames, every_command_ends_as_where_renames_take_their_flags) {
#if !defined(__x86_64__)
   GTEST_SKIP() << "the refused renames are filtered by their x86-64 call numbers";
#endif
   const std::vector<refusal> refusals = {
       {"a kernel without renameat2", ENOSYS},
       {"a file system that refuses its flags", EINVAL},
       {"a bindfs mount", 0, true},
   };
   const fs::path scratch = base / "scratch";
   fs::create_directory(scratch);
   jx_test::refused_rows refused;
   bool filters = true;
   std::string no_mount;  ///< why bindfs could not mount, once it could not
   {
      // Whether this system installs a filter at all.
      const jx_test::seccomp_filter probe({SYS_renameat2}, SECCOMP_RET_ERRNO | ENOSYS);
      const auto r = program_run::run_brivon_util({"version", "client"}, scratch,
                                                  {.cwd = scratch, .before_start = &install_filter, .context = &probe});
      if (r.status == 205) {
         refused.add("the rows under a filter", "this system installs no seccomp filter");
         filters = false;
      }
   }
   int n = 0;
   for (const auto& c : cases(scratch)) {
      SCOPED_TRACE(c.name);
      const fs::path plain = base / ("plain-" + std::to_string(n));
      fs::create_directory(plain);
      const auto want = run(c, plain, {"renames with their flags"});
      ASSERT_EQ(want.status, 0) << want.err;
      const auto wanted = tree_of(plain);
      for (const auto& how : refusals) {
         SCOPED_TRACE(how.name);
         const fs::path root = base / ("run-" + std::to_string(n) + "-" + std::to_string(&how - refusals.data()));
         if (how.bindfs) {
            // Where one mount is refused, every other is.
            if (no_mount.empty()) no_mount = mount_bindfs(root);
            if (!no_mount.empty()) {
               refused.add(c.name + ", " + how.name, no_mount);
               continue;
            }
         } else if (!filters) {
            continue;
         } else {
            fs::create_directory(root);
         }
         const auto got = run(c, root, how);
         EXPECT_EQ(got.status, 0) << got.err;
         EXPECT_EQ(difference(wanted, tree_of(root)), "") << got.err;
      }
      ++n;
   }
}

}  // namespace

namespace {

using stopped_runs::start_stopped_run;
using stopped_runs::stopped_run;

/// The accounts the tests of a kill run as: this test's and, where it may switch, one without
/// root's rights (root enters a folder without access; no one else does).
std::vector<std::pair<std::string, run_as_user::account>> accounts_to_run_as(jx_test::refused_rows& refused) {
   std::vector<std::pair<std::string, run_as_user::account>> accounts = {
       {"as this test's account", {::geteuid(), ::getegid()}}};
   if (::geteuid() != 0) return accounts;  // no rights beyond its own already
   if (run_as_user::may_switch_users())
      accounts.push_back({"as an account without root's rights", {run_as_user::node_uid, run_as_user::node_gid}});
   else
      refused.add("the rows as an account without root's rights", "this run may not switch users");
   return accounts;
}

struct claim_case {
   std::string name;
   std::function<void(const fs::path& root)> prepare;  ///< lays the case's files in `root`
   std::vector<std::string> args;                      ///< run in `root`, TMPDIR `root`/tmp
   std::string claimed;  ///< under `root`: the name whose claim the kill leaves
   /// Where the run holds no lock over the claim's folder: the words the refusal gives to remove
   /// it (empty: the next run takes it as its own and finishes).
   std::string removal;
};

/// A log of blocks 1 to 200 in `r`/blocks, and `r`/tmp.
void lay_a_log(const fs::path& r) {
   public_tmp(r);
   write_log(r / "blocks", 1, 200);
}

void lay_a_pruned_log(const fs::path& r) {
   public_tmp(r);
   write_log(r / "blocks", 1, 200, kc::prune_blocklog_config{120, 4096, {}});
}

/// The log's blocks in two parts in `r`/parts.
void lay_two_parts(const fs::path& r) {
   lay_a_log(r);
   kc::block_log::extract_block_range(r / "blocks", r / "parts", 1, 100);
   kc::block_log::extract_block_range(r / "blocks", r / "parts", 101, 200);
}

/// Everything under `root` given to `uid`.
void give_tree(const fs::path& root, uid_t uid) {
   ASSERT_EQ(::lchown(root.c_str(), uid, static_cast<gid_t>(uid)), 0) << root;
   for (const auto& e : fs::recursive_directory_iterator(root))
      ASSERT_EQ(::lchown(e.path().c_str(), uid, static_cast<gid_t>(uid)), 0) << e.path();
}

/// A command run twice where renames take no flags, each time in a folder of its own under
/// `base` laid by `prepare` and given to `who`: once whole (its tree, `wanted`, is what the next
/// run after a kill must leave too) and once killed by `kill` at the call it names (`root`). A
/// failure of either run is a fatal failure of the test.
struct killed_beside_whole {
   std::map<std::string, std::string> wanted;
   fs::path root;
};

void run_whole_and_killed(const std::function<void(const fs::path&)>& prepare, const std::vector<std::string>& args,
                          const fs::path& base, const std::string& tag, int n, const run_as_user::account& who,
                          const jx_test::seccomp_filter& flagless, const jx_test::seccomp_filter& kill,
                          const std::string& killed_at, killed_beside_whole& out) {
   const auto laid = [&](const std::string& name) {
      const fs::path r = base / (tag + "-" + name + "-" + std::to_string(n));
      fs::create_directory(r);
      prepare(r);
      give_tree(r, who.uid);
      return r;
   };
   const fs::path whole = laid("plain");
   const stopped_run as_whole{who, false, &flagless, &kill};
   const auto want = program_run::run_brivon_util(
       args, whole, {.cwd = whole, .tmpdir = whole / "tmp", .before_start = &start_stopped_run, .context = &as_whole});
   ASSERT_EQ(want.status, 0) << want.err;
   out.wanted = tree_of(whole);
   out.root = laid("run");
   const stopped_run as_killed{who, true, &flagless, &kill};
   const auto k = program_run::run_brivon_util(
       args, out.root, {.cwd = out.root, .tmpdir = out.root / "tmp", .before_start = &start_stopped_run, .context = &as_killed});
   ASSERT_EQ(k.term_signal, SIGSYS) << "not killed at " << killed_at << ": status " << k.status << ", " << k.err;
}

}  // namespace

// A run killed between the claim of a folder's name and the rename over it leaves an empty
// folder without access at that name. The next run on the same system ends as a run that found
// no such folder: where it holds the folder's lock the claim is its own to take again;
// elsewhere it is refused naming the folder and the words that remove it, and those words
// pasted let the rerun finish. Run as this test's account and, where it may switch, as one
// without root's rights (root enters a folder without access; no one else does).
TEST_F(flagless_renames, a_claim_left_by_a_kill_stops_no_next_run) {
#if !defined(__x86_64__)
   GTEST_SKIP() << "the refused renames are filtered by their x86-64 call numbers";
#endif
   ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
   const fs::path scratch = base / "scratch";
   fs::create_directory(scratch);
   const jx_test::seccomp_filter flagless({SYS_renameat2}, SECCOMP_RET_ERRNO | ENOSYS);
   const jx_test::seccomp_filter kill_at_claim(SYS_mkdirat, 2, 0, SECCOMP_RET_KILL_PROCESS);
   if (!stopped_runs::filters_install(scratch, {{::geteuid(), ::getegid()}, true, &flagless, &kill_at_claim}))
      GTEST_SKIP() << "this system installs no seccomp filter";
   jx_test::refused_rows refused;
   const auto accounts = accounts_to_run_as(refused);

   const auto a_log = lay_a_log, pruned_log = lay_a_pruned_log, two_parts = lay_two_parts;
   const auto a_log_and_its_old_folder = [](const fs::path& r) {
      lay_a_log(r);
      fs::create_directory(r / "blocks" / "old");
   };
   const std::vector<std::string> trim = {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "50",
                                          "--last", "4294967295"};
   const std::vector<claim_case> cases = {
       {"trim at the front, killed as it names old/", a_log, trim, "blocks/old", ""},
       {"trim at the front, killed as it names its work folder", a_log_and_its_old_folder, trim, "blocks/blocks.work", ""},
       {"trim at the front in a folder others may write, killed as it names old/",
        [](const fs::path& r) {
           lay_a_log(r);
           ASSERT_EQ(::chmod((r / "blocks").c_str(), 01777), 0);
        },
        trim, "blocks/old", ""},
       {"vacuum", pruned_log, {"block-log", "--blocks-dir", "blocks", "vacuum"}, "blocks/blocks.work", ""},
       {"extract-blocks into a new folder", a_log,
        {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "20", "--last", "120", "--output-dir", "out"},
        "out", "rmdir"},
       {"split-blocks into a new folder", a_log,
        {"block-log", "--blocks-dir", "blocks", "split-blocks", "--stride", "64", "--output-dir", "out"}, "out", "rmdir"},
       {"merge-blocks into a new folder", two_parts,
        {"block-log", "merge-blocks", "--blocks-dir", "parts", "--output-dir", "out"}, "out", "rmdir"},
   };
   int n = 0;
   for (const auto& [who_name, who] : accounts) {
      SCOPED_TRACE(who_name);
      for (const auto& c : cases) {
         SCOPED_TRACE(c.name);
         killed_beside_whole runs;
         run_whole_and_killed(c.prepare, c.args, base, "claim", n++, who, flagless, kill_at_claim, "a claim", runs);
         if (HasFatalFailure()) return;
         const auto& wanted = runs.wanted;
         const fs::path& root = runs.root;
         const stopped_run as_plain{who, false, &flagless, &kill_at_claim};
         const fs::path claim = root / c.claimed;
         ASSERT_EQ(::mkdir(claim.c_str(), 0), 0) << claim << ": " << std::strerror(errno);
         ASSERT_EQ(::chmod(claim.c_str(), 0), 0);
         ASSERT_EQ(::lchown(claim.c_str(), who.uid, static_cast<gid_t>(who.uid)), 0);

         const program_run::run_options next{
             .cwd = root, .tmpdir = root / "tmp", .before_start = &start_stopped_run, .context = &as_plain};
         auto got = program_run::run_brivon_util(c.args, root, next);
         if (!c.removal.empty()) {
            // Refused, naming the folder and the words that remove it; pasted, they do.
            EXPECT_EQ(got.status, 255) << got.err;
            const std::string words = c.removal + " " + jx::shell_quoted(claim.string());
            EXPECT_NE(got.err.find(words), std::string::npos) << got.err;
            EXPECT_EQ(::access(claim.c_str(), F_OK), 0) << "the refusal removed the claim itself";
            const auto pasted = pasted_words::paste(words, root, base, &who);
            EXPECT_NE(::access(claim.c_str(), F_OK), 0) << "the words pasted left " << claim << ": " << pasted.said;
            got = program_run::run_brivon_util(c.args, root, next);
         }
         EXPECT_EQ(got.status, 0) << got.err;
         EXPECT_EQ(difference(wanted, tree_of(root)), "") << got.err;
      }
   }
}

// A run killed where a rename that takes no flags has linked a new file at its place and not yet
// unlinked its staged name leaves the file under both names: a journal's committed move, or a
// new file put beside others' names. The next run ends as the run would have, whoever runs it.
TEST_F(flagless_renames, a_move_killed_between_its_link_and_its_unlink_is_finished_by_the_next_run) {
#if !defined(__x86_64__)
   GTEST_SKIP() << "the refused renames are filtered by their x86-64 call numbers";
#endif
   ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
   const jx_test::seccomp_filter flagless({SYS_renameat2}, SECCOMP_RET_ERRNO | ENOSYS);
   // A link by name (flags 0): a lock file made unnamed and linked by its descriptor is not one.
   const jx_test::seccomp_filter kill_at_link(SYS_linkat, 4, 0, SECCOMP_RET_KILL_PROCESS);
   const fs::path probe_dir = base / "probe";
   fs::create_directory(probe_dir);
   if (!stopped_runs::filters_install(probe_dir, {{::geteuid(), ::getegid()}, true, &flagless, &kill_at_link}))
      GTEST_SKIP() << "this system installs no seccomp filter";
   jx_test::refused_rows refused;
   const auto accounts = accounts_to_run_as(refused);
   const auto a_log_without_an_index_in_a_public_folder = [](const fs::path& r) {
      lay_a_log(r);
      fs::remove(r / "blocks" / "blocks.index");
      ASSERT_EQ(::chmod((r / "blocks").c_str(), 01777), 0);
   };
   const struct {
      std::string name;
      std::function<void(const fs::path& root)> prepare;
      std::vector<std::string> args;
      std::string first_move;  ///< under `root`: where the run's first such move puts its file
      std::string staged_in;   ///< under `root`: the folder of its staged name
   } cases[] = {
       {"extract-blocks into a new folder", lay_a_log,
        {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "20", "--last", "120", "--output-dir", "out"},
        "out/blocks-20-120.index", "out/blocks.work"},
       {"split-blocks into a new folder", lay_a_log,
        {"block-log", "--blocks-dir", "blocks", "split-blocks", "--stride", "64", "--output-dir", "out"},
        "out/blocks-1-64.index", "out/blocks.work"},
       {"merge-blocks into a new folder", lay_two_parts,
        {"block-log", "merge-blocks", "--blocks-dir", "parts", "--output-dir", "out"}, "out/blocks-1-200.index",
        "out/blocks.work"},
       // A new file in a folder others may write is put in place only where nothing stands.
       {"make-index of a log without one in a folder others may write", a_log_without_an_index_in_a_public_folder,
        {"block-log", "--blocks-dir", "blocks", "make-index"}, "blocks/blocks.index", "blocks"},
       {"print-log into a new file in a folder others may write", a_log_without_an_index_in_a_public_folder,
        {"block-log", "--blocks-dir", "blocks", "print-log", "--first", "1", "--last", "3", "-o", "blocks/printed.json"},
        "blocks/printed.json", "blocks"},
   };
   int n = 0;
   for (const auto& [who_name, who] : accounts) {
      SCOPED_TRACE(who_name);
      for (const auto& c : cases) {
         SCOPED_TRACE(c.name);
         killed_beside_whole runs;
         run_whole_and_killed(c.prepare, c.args, base, "link", n++, who, flagless, kill_at_link, "a link", runs);
         if (HasFatalFailure()) return;
         const auto& wanted = runs.wanted;
         const fs::path& root = runs.root;
         const stopped_run as_plain{who, false, &flagless, &kill_at_link};
         // The link the kill stopped, made: the staged file under its new name too.
         const fs::path place = root / c.first_move;
         std::string staged_prefix = ".";
         staged_prefix.append(place.filename().string()).append(".tmp-");
         fs::path staged;
         for (const auto& e : fs::directory_iterator(root / c.staged_in))
            if (e.path().filename().string().rfind(staged_prefix, 0) == 0) staged = e.path();
         ASSERT_FALSE(staged.empty()) << "no staged file for " << place;
         ASSERT_EQ(::link(staged.c_str(), place.c_str()), 0) << place << ": " << std::strerror(errno);

         const auto got = program_run::run_brivon_util(
             c.args, root, {.cwd = root, .tmpdir = root / "tmp", .before_start = &start_stopped_run, .context = &as_plain});
         EXPECT_EQ(got.status, 0) << got.err;
         EXPECT_EQ(difference(wanted, tree_of(root)), "") << got.err;
         struct stat st {};
         ASSERT_EQ(::stat(place.c_str(), &st), 0) << place;
         EXPECT_EQ(st.st_nlink, 1u) << place << " keeps its staged name";
      }
   }
}

