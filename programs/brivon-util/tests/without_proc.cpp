// The reading commands where /proc is not there (a rescue chroot, a minimal sandbox): each reads
// the folder's log and prints what it prints where /proc is mounted, as root and as the folder's
// owner, whether the folder has an access ACL or not.

#include "generated_logs.hpp"
#include "program_run.hpp"
#include "run_as_user.hpp"

#include "../../../libraries/libjx/tests/access_acls.hpp"
#include "../../../libraries/libjx/tests/folder_others_reach.hpp"
#include "../../../libraries/libjx/tests/small_file_systems.hpp"
#include "../../../libraries/libjx/tests/verdict_marks.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

/// How a run starts: in a mount namespace of its own where /proc is hidden under an empty
/// tmpfs, or not (`hide_proc` false), as `who`.
struct proc_less_run {
   run_as_user::account who;
   bool hide_proc = true;
};

/// The child's status where the system refused the namespace or the mount over /proc.
constexpr int proc_not_hidden = 207;
constexpr const char* proc_refused =
    "this system refuses a mount namespace of the run's own, or a tmpfs mounted over /proc in it";

bool start_without_proc(const void* context) {
   const auto& r = *static_cast<const proc_less_run*>(context);
   if (r.hide_proc) {
      if (*jx_test::enter_private_mounts() != '\0') ::_exit(proc_not_hidden);
      if (::mount("none", "/proc", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0555") != 0) ::_exit(proc_not_hidden);
      // Hidden: nothing of this process is to be found there.
      if (::access("/proc/self", F_OK) == 0) ::_exit(proc_not_hidden);
   }
   return run_as_user::become_account(&r.who);
}

/// The options of a run started by start_without_proc in `cwd`.
program_run::run_options started_in(const fs::path& cwd, const proc_less_run* how) {
   return {.cwd = cwd, .before_start = &start_without_proc, .context = how};
}

/// What a run warned of or failed with on its standard error (its lines beyond information,
/// which tell times), each without the time it was said at.
std::string warned(const std::string& err) {
   std::string out;
   size_t at = 0;
   while (at < err.size()) {
      size_t end = err.find('\n', at);
      if (end == std::string::npos) end = err.size();
      const std::string line = err.substr(at, end - at);
      at = end + 1;
      if (line.rfind("info ", 0) == 0) continue;
      // "<level> <date>T<time> <thread> ..."
      const size_t level = line.find(' '), after = level == std::string::npos ? level : line.find(' ', level + 1);
      out += (after == std::string::npos ? line : line.substr(0, level) + line.substr(after)) + "\n";
   }
   return out;
}

class without_proc : public ::testing::Test {
 protected:
   void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
      // Its leak check reads /proc at every exit, whatever ASAN_OPTIONS says, and fails the run.
      GTEST_SKIP() << "a program built with the address sanitizer cannot end where /proc is hidden: its runtime's "
                      "leak check reads /proc at exit";
#endif
      const auto tree = jx_test::make_tree_for_others("brivon-no-proc", 0755);
      if (!tree.refused.empty()) GTEST_SKIP() << tree.refused;
      base = tree.path;
   }
   void TearDown() override {
      std::error_code ec;
      if (!base.empty()) fs::remove_all(base, ec);
   }
   /// A run of this account's in base/probe where /proc is hidden: proc_not_hidden where the
   /// system refused to hide it.
   program_run::run_result probe_without_proc() {
      const proc_less_run probe{{::geteuid(), ::getegid()}};
      const fs::path scratch = base / "probe";
      fs::create_directory(scratch);
      return program_run::run_brivon_util({"version", "client"}, scratch, started_in(scratch, &probe));
   }
   fs::path base;
};

TEST_F(without_proc, the_reading_commands_read_as_where_it_is_mounted) {
   {
      const auto r = probe_without_proc();
      if (r.status == proc_not_hidden) GTEST_SKIP() << proc_refused;
      ASSERT_EQ(r.status, 0) << r.err;
   }
   jx_test::refused_rows refused;
   std::vector<std::pair<std::string, run_as_user::account>> accounts = {
       {::geteuid() == 0 ? "root" : "the folder's owner", {::geteuid(), ::getegid()}}};
   if (::geteuid() == 0) {
      if (run_as_user::may_switch_users())
         accounts.push_back({"the folder's owner", {run_as_user::node_uid, run_as_user::node_gid}});
      else
         refused.add("the rows as the folder's owner", "this run may not switch users");
   }
   const bool acls = jx_test::keeps_acls(base);
   if (!acls) refused.add("the rows of a folder with an access ACL", "this file system keeps no access ACLs");

   const std::vector<std::vector<std::string>> commands = {
       {"smoke-test"}, {"print-log", "--first", "1", "--last", "2"}, {"genesis"}};
   int n = 0;
   for (const auto& [who_name, who] : accounts) {
      SCOPED_TRACE(who_name);
      for (const bool with_acl : {false, true}) {
         if (with_acl && !acls) continue;
         SCOPED_TRACE(with_acl ? "a folder with an access ACL" : "a folder of mode bits alone");
         const fs::path root = base / ("run-" + std::to_string(n++));
         fs::create_directory(root);
         const fs::path blocks = root / "blocks";
         generated_logs::write_log(blocks, 1, 20, {}, 200);
         run_as_user::give_to_node(root);
         if (who.uid != run_as_user::node_uid) {
            ASSERT_EQ(::lchown(root.c_str(), who.uid, who.gid), 0);
            for (const auto& e : fs::recursive_directory_iterator(root))
               ASSERT_EQ(::lchown(e.path().c_str(), who.uid, who.gid), 0);
         }
         using e = jx_test::acl_entry;
         // Shared with another account by a named entry, as `setfacl -m u:65532:rwx` shares it.
         if (with_acl) {
            ASSERT_TRUE(jx_test::set_access_acl(blocks, {{e::user_obj, 7}, {e::user, 7, 65532}, {e::group_obj, 5},
                                                         {e::mask, 7}, {e::other, 5}}));
         }
         for (const auto& args : commands) {
            std::vector<std::string> full = {"block-log", "--blocks-dir", blocks.string()};
            full.insert(full.end(), args.begin(), args.end());
            SCOPED_TRACE(full[3]);
            const proc_less_run mounted{who, false}, hidden{who, true};
            const auto want = program_run::run_brivon_util(
                full, root, started_in(root, &mounted));
            ASSERT_EQ(want.status, 0) << want.err;
            ASSERT_FALSE(want.out.empty());
            const auto got = program_run::run_brivon_util(
                full, root, started_in(root, &hidden));
            EXPECT_EQ(got.status, 0) << got.err;
            EXPECT_EQ(got.out, want.out);
            EXPECT_EQ(warned(got.err), warned(want.err)) << got.err;
         }
      }
   }
}

// A folder that its reader may pass but not list is looked at through /proc alone (its open
// descriptor, made by its path alone, is read nowhere else): where /proc is not there, the
// refusal says what could not be looked at, never that the folder is missing.
TEST_F(without_proc, a_look_that_needs_proc_says_so_where_it_is_absent) {
   if (::geteuid() != 0 || !run_as_user::may_switch_users())
      GTEST_SKIP() << "the row runs as an account the folder lets pass: this run may not switch users";
   {
      const auto r = probe_without_proc();
      if (r.status == proc_not_hidden) GTEST_SKIP() << proc_refused;
      ASSERT_EQ(r.status, 0) << r.err;
   }
   const fs::path blocks = base / "blocks";
   generated_logs::write_log(blocks, 1, 20, {}, 200);
   ASSERT_EQ(::chmod(blocks.c_str(), 0711), 0);
   const run_as_user::account reader{run_as_user::node_uid, run_as_user::node_gid};
   const std::vector<std::string> args = {"block-log", "--blocks-dir", blocks.string(), "print-log", "--first", "1",
                                          "--last", "2"};
   const proc_less_run mounted{reader, false}, hidden{reader, true};
   const auto want = program_run::run_brivon_util(args, base, started_in(base, &mounted));
   ASSERT_EQ(want.status, 0) << want.err;
   const auto got = program_run::run_brivon_util(args, base, started_in(base, &hidden));
   EXPECT_EQ(got.status, 255) << got.err;
   EXPECT_NE(got.err.find("cannot examine " + blocks.string() + ", its ACL (system.posix_acl_access), which is read "
                          "through /proc"),
             std::string::npos)
       << got.err;
   EXPECT_NE(got.err.find("/proc is not mounted"), std::string::npos) << got.err;
}

}  // namespace
