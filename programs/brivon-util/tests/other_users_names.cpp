// Names of another user in a run as root. A symbolic link of the node's user is followed only
// where that user could go itself: a link to the user's own files behind a folder it may not
// enter (root's copy of the node made with `cp -a`, in root's 0700 folder) is refused at every
// name a command follows, and nothing there changes or is read out; the same link to where the
// user may go is followed. And in a folder anyone may write that is sticky (as /tmp), a name
// that another user made there (a file, a link, a folder, a FIFO, or a folder of theirs on the
// way) is never written, replaced, followed or made into, whatever the system's settings, while
// a name of root's or of the folder's owner is, and what a run makes new there is root's and no
// wider than what it was made from.

#include "actions/bls.hpp"
#include "actions/chain.hpp"
#include "actions/snapshot.hpp"
#include "generated_logs.hpp"
#include "program_run.hpp"
#include "run_as_user.hpp"
#include "swapped_runs.hpp"

#include "../../../libraries/libjx/tests/narrowed_rights.hpp"
#include "../../../libraries/libjx/tests/access_acls.hpp"
#include "../../../libraries/libjx/tests/planted_names.hpp"
#include "../../../libraries/libjx/tests/seccomp_filter.hpp"
#include "../../../libraries/libjx/tests/folder_others_reach.hpp"
#include "../../../libraries/libjx/tests/verdict_marks.hpp"
#include "../../../libraries/libjx/tests/byte_comparisons.hpp"

#include <korvo/chain/block_log.hpp>

#include <jx/io/file_owner.hpp>
#include <jx/io/owner_rights.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace kc = korvo::chain;
using run_as_user::node_gid;
using run_as_user::node_uid;
using run_as_user::owner_of;
using swapped_runs::changes;

namespace {

/// The owner of the second public folder, whose names there are that folder's owner's: a user
/// the system need not know.
constexpr uid_t folder_owner_uid = 65533;

class other_users_names : public run_as_user::accounts_test {
 protected:
   void SetUp() override {
      const std::string why = make_base("brivon-names", {.root_for = "these are runs as root beside another user's names", .switching = false});
      if (!why.empty()) GTEST_SKIP() << why;
      templates = base / "templates";
      generated_logs::write_log(templates / "blocks", 1, 200, {}, 200);
      kc::block_log::split_blocklog(templates / "blocks", templates / "retained", 100);
      for (const char* leftover : {"blocks/blocks.lock", "retained/blocks.lock"}) fs::remove(templates / leftover);
      fs::create_directories(templates / "snapshots");
      if (!program_run::golden_writer_output("full_snapshots.py", templates / "snapshots"))
         GTEST_SKIP() << "python3 could not run golden/full_snapshots.py";
      fs::create_directories(base / "tmp");
      fs::create_directories(base / "capture");
   }
   /// A node's folder at `dir`: its blocks folder, its retained parts and a snapshot.
   void node_tree(const fs::path& dir) {
      fs::create_directories(dir);
      fs::copy(templates / "blocks", dir / "blocks", fs::copy_options::recursive);
      fs::copy(templates / "retained", dir / "retained", fs::copy_options::recursive);
      fs::copy_file(templates / "snapshots" / "v8.bin", dir / "snap.bin");
   }
   /// The node's folder at `node` and copies of its tree: root's `cp -a` copy keeps the node's
   /// user as owner, behind root's 0700 folder `root`, as does the user's own in its folder;
   /// beside each name the commands follow.
   void node_and_copies(const fs::path& node, const fs::path& root, const std::vector<fs::path>& copies) {
      for (const fs::path& d : {node, root}) fs::remove_all(d);
      node_tree(node);
      for (const fs::path& copy : copies) {
         fs::remove_all(copy);
         node_tree(copy);
         for (const char* f : {"out", "parts", "pfolder", "merged", "keys", "json", "bi"}) fs::create_directories(copy / f);
         for (const char* f : {"print.json", "index.out", "genesis.json"}) program_run::write_file(copy / f, "the user's old\n");
         run_as_user::give_to_node(copy);
      }
      run_as_user::give_to_node(node);
      ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
   }
   /// Runs brivon-util as root in `cwd`.
   program_run::run_result run(const std::vector<std::string>& args, const fs::path& cwd) {
      program_run::run_options o{.cwd = cwd, .tmpdir = base / "tmp"};
      return program_run::run_brivon_util(args, base / "capture", o);
   }
   /// A symbolic link of `owner` at `at` to `to`, whatever stood at `at`.
   static void plant_link(const fs::path& at, const fs::path& to, uid_t owner = node_uid) {
      std::error_code ec;
      fs::remove_all(at, ec);
      fs::create_symlink(to, at);
      ASSERT_EQ(::lchown(at.c_str(), owner, owner), 0);
   }
   static std::map<std::string, std::string> record(const fs::path& top) { return swapped_runs::snapshot(top, true); }

   fs::path templates;
};

struct followed_case {
   std::string label;
   std::string link;                  ///< in node/, the node user's link
   std::vector<std::string> command;  ///< run as root in node/
};

/// Every name a command follows, each in a row: the link the node's user plants there and the
/// command that follows it.
const std::vector<followed_case>& followed_cases() {
   static const std::vector<followed_case> cases = {
      {"the log, trimmed at the end", "blocks/blocks.log",
       {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "0", "--last", "150"}},
      {"the index, made anew", "blocks/blocks.index", {"block-log", "--blocks-dir", "blocks", "make-index"}},
      {"the log, printed", "blocks/blocks.log", {"block-log", "--blocks-dir", "blocks", "print-log", "-o", "print.json"}},
      {"the blocks folder itself", "blocks", {"block-log", "--blocks-dir", "blocks", "make-index"}},
      {"the output folder of extract-blocks", "out",
       {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "20", "--last", "120", "--output-dir", "out"}},
      {"the output folder of split-blocks", "parts",
       {"block-log", "--blocks-dir", "blocks", "split-blocks", "--stride", "100", "--output-dir", "parts"}},
      {"the -o file of print-log", "print.json", {"block-log", "--blocks-dir", "blocks", "print-log", "-o", "print.json"}},
      {"the -o folder of print-log", "pfolder",
       {"block-log", "--blocks-dir", "blocks", "print-log", "-o", "pfolder/print.json"}},
      {"the blocks folder of merge-blocks", "retained",
       {"block-log", "--blocks-dir", "retained", "merge-blocks", "--output-dir", "merged"}},
      {"the output folder of merge-blocks", "merged",
       {"block-log", "--blocks-dir", "retained", "merge-blocks", "--output-dir", "merged"}},
      {"the -o file of make-index", "index.out", {"block-log", "--blocks-dir", "blocks", "make-index", "-o", "index.out"}},
      {"the -o file of genesis", "genesis.json", {"block-log", "--blocks-dir", "blocks", "genesis", "-o", "genesis.json"}},
      {"the folder of the key file of bls create key", "keys", {"bls", "create", "key", "-f", "keys/k.txt"}},
      {"the input of snapshot to-json", "snap.bin", {"snapshot", "to-json", "-i", "snap.bin", "-o", "s.json", "--db-size", "64"}},
      {"the -o folder of snapshot to-json", "json",
       {"snapshot", "to-json", "-i", "snap.bin", "-o", "json/s.json", "--db-size", "64"}},
      {"the -o folder of chain-state build-info", "bi", {"chain-state", "build-info", "-o", "bi/info.json"}},
   };
   return cases;
}

// Each row runs twice: with the user's link to the user's own files in root's copy of the node
// (root/backup, in root's 0700 folder), refused, and with the same link to a copy in the user's
// own folder (disk/), followed.
TEST_F(other_users_names, a_link_is_followed_only_where_its_owner_could_go_itself) {
   const std::vector<followed_case>& cases = followed_cases();
   const fs::path node = base / "node", root = base / "root", disk = base / "disk";
   const auto fresh = [&] { node_and_copies(node, root, {root / "backup", disk}); };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      {
         SCOPED_TRACE("to the user's files behind root's folder");
         fresh();
         const fs::path target = root / "backup" / c.link;
         plant_link(node / c.link, target);
         const auto root_before = record(root), node_before = record(node);
         const auto r = run(c.command, node);
         EXPECT_NE(r.status, 0) << r.out << r.err;
         EXPECT_NE(r.err.find("refusing to follow the symbolic link " + (node / c.link).generic_string() + " of " +
                              jx::user_text(node_uid) + " to " + target.generic_string()),
                   std::string::npos)
             << r.err;
         EXPECT_NE(r.err.find(jx::user_text(node_uid) + " may not enter " + root.generic_string()), std::string::npos)
             << r.err;
         EXPECT_EQ(changes(root_before, record(root)), "") << "what the link leads to was changed";
         EXPECT_EQ(changes(node_before, record(node)), "") << "the node's folder was changed (or got what was read)";
      }
      {
         SCOPED_TRACE("to the user's files in its own folder");
         fresh();
         plant_link(node / c.link, disk / c.link);
         const auto r = run(c.command, node);
         EXPECT_EQ(r.status, 0) << r.out << r.err;
         EXPECT_TRUE(fs::is_symlink(fs::symlink_status(node / c.link))) << "the link was replaced";
      }
   }
}

/// The words of `command` with each path it names (after --blocks-dir, -o, --output-dir, -f,
/// -i) taken in `dir`: for a run from another working folder.
std::vector<std::string> named_in(const std::vector<std::string>& command, const fs::path& dir) {
   std::vector<std::string> out = command;
   for (size_t i = 1; i < out.size(); ++i)
      for (const char* option : {"--blocks-dir", "-o", "--output-dir", "-f", "-i"})
         if (out[i - 1] == option) out[i] = (dir / out[i]).string();
   return out;
}

/// A root process that stands in a folder until it is ended, as an admin's shell does.
class standing_process {
 public:
   explicit standing_process(const fs::path& cwd) {
      int ready[2];
      if (::pipe2(hold, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) return;
      pid = ::fork();
      if (pid == 0) {
         ::close(hold[1]);
         ::close(ready[0]);
         const char c = ::chdir(cwd.c_str()) == 0 ? 'y' : 'n';
         if (::write(ready[1], &c, 1) != 1) ::_exit(1);
         char end = 0;
         while (::read(hold[0], &end, 1) == -1 && errno == EINTR) {
         }
         ::_exit(0);
      }
      ::close(hold[0]);
      ::close(ready[1]);
      char c = 0;
      standing = pid > 0 && ::read(ready[0], &c, 1) == 1 && c == 'y';
      ::close(ready[0]);
   }
   standing_process(const standing_process&) = delete;
   standing_process& operator=(const standing_process&) = delete;
   ~standing_process() {
      ::close(hold[1]);
      if (pid > 0) {
         int ws = 0;
         ::waitpid(pid, &ws, 0);
      }
   }
   pid_t pid = -1;
   bool standing = false;

 private:
   int hold[2] = {-1, -1};
};

// The node's user's link whose text passes a magic link of /proc (the working folder of the
// process that follows it, or of any root process) leads to where root stands, not where the
// user could go: root works in its copy of the node (`cp -a` keeps the user as owner) inside its
// 0700 folder, or a root process (an admin's shell, a backup job) stands there. Each link is
// refused, naming it and the magic link, and nothing there or in the node changes.
TEST_F(other_users_names, a_link_through_a_magic_link_of_proc_is_refused_wherever_root_stands) {
   struct magic_case {
      std::string label;
      std::string prefix;  ///< of the link's text, before the name in the copy; {pid}: the standing process's
      bool run_in_copy;    ///< root's run works in the copy; else a root process stands there
      std::string why;     ///< the words that say why; {prefix}, {pid} as above
   };
   const std::vector<magic_case> magics = {
      {"the run's own working folder", "/proc/self/cwd", true, "its text passes {prefix}, a link of /proc"},
      {"the working folder of the thread that follows it", "/proc/thread-self/cwd", true,
       "its text passes {prefix}, a link of /proc"},
      {"the working folder through /dev/fd", "/dev/fd/../cwd", true, "its text passes {prefix}, a link of /proc"},
      // The user may not look into a root process at all, once the walk holds no capability.
      {"a root process's working folder", "/proc/{pid}/cwd", false, "may not enter /proc/{pid}; "},
   };
   const std::vector<followed_case>& cases = followed_cases();
   const fs::path node = base / "node", root = base / "root", copy = root / "backup";
   for (const auto& m : magics) {
      for (const auto& c : cases) {
         SCOPED_TRACE(m.label + ", " + c.label);
         node_and_copies(node, root, {copy});
         std::optional<standing_process> admin;
         std::string prefix = m.prefix, why = m.why;
         if (!m.run_in_copy) {
            admin.emplace(copy);
            ASSERT_TRUE(admin->standing);
            for (std::string* w : {&prefix, &why}) w->replace(w->find("{pid}"), 5, std::to_string(admin->pid));
         }
         if (const size_t at = why.find("{prefix}"); at != std::string::npos) why.replace(at, 8, prefix);
         plant_link(node / c.link, prefix + "/" + c.link);
         const auto root_before = record(root), node_before = record(node);
         const auto r = m.run_in_copy ? run(named_in(c.command, node), copy) : run(c.command, node);
         EXPECT_NE(r.status, 0) << r.out << r.err;
         EXPECT_NE(r.err.find("refusing to follow the symbolic link " + (node / c.link).generic_string() + " of " +
                              jx::user_text(node_uid) + " to "),
                   std::string::npos)
             << r.err;
         EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
         EXPECT_EQ(changes(root_before, record(root)), "") << "where root stands was changed";
         EXPECT_EQ(changes(node_before, record(node)), "") << "the node's folder was changed (or got what was read)";
      }
   }
}

/// For program_run::run_options::before_start: root whose capability bounding set lacks
/// CAP_SETGID, so that it may not set the groups of another user.
bool without_setgid(const void*) { return jx_test::drop_capabilities({CAP_SETGID}); }
/// Root of a user namespace whose setgroups is denied, as a container's.
bool in_a_container(const void*) { return jx_test::enter_namespace_without_setgroups(); }
/// A service account (a user the system need not know) given the capabilities to read and
/// write past file permissions.
bool service_account(const void*) {
   ::umask(022);
   return jx_test::become_holding(folder_owner_uid, {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH});
}
/// A service account given only the capability to read past file permissions.
bool reading_service_account(const void*) {
   ::umask(022);
   return jx_test::become_holding(folder_owner_uid, {CAP_DAC_READ_SEARCH});
}
/// Root without the capabilities that pass file permissions, nor CAP_SETGID: it still owns root's
/// files and folders, which the link's owner may not enter.
bool root_without_dac(const void*) {
   return jx_test::drop_capabilities({CAP_SETGID, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER});
}
/// The same, without CAP_SYS_PTRACE either (a container that drops it): no capability that
/// counts is left, and its uid 0 alone is a right beyond the link owner's (root's 0700 folder is
/// its own to enter).
bool root_without_dac_or_ptrace(const void*) {
   return jx_test::drop_capabilities({CAP_SETGID, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER, CAP_SYS_PTRACE});
}

// A run that cannot take the link's owner's rights, yet has rights beyond its own, refuses the
// node user's link to the user's files in root's 0700 folder before it changes anything,
// naming the link, its owner and that these rights could not be taken.
TEST_F(other_users_names, a_run_that_cannot_take_the_owner_s_rights_refuses_another_user_s_link) {
   struct narrowed_run {
      std::string label;
      bool (*narrow)(const void*);
      /// Why this system cannot make this run (empty: it can).
      std::string (*refused)() = [] { return std::string(); };
   };
   const std::vector<narrowed_run> runs = {
      {"root whose bounding set lacks CAP_SETGID", without_setgid},
      {"root of a user namespace whose setgroups is denied", in_a_container, jx_test::namespace_without_setgroups_refused},
      // A service account is given only what this run holds: a container's root lacks
      // CAP_DAC_READ_SEARCH.
      {"a service account given CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH", service_account,
       [] { return jx_test::capabilities_not_held({CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}); }},
      {"a service account given CAP_DAC_READ_SEARCH alone", reading_service_account,
       [] { return jx_test::capabilities_not_held({CAP_DAC_READ_SEARCH}); }},
      {"root without CAP_SETGID and the capabilities that pass file permissions", root_without_dac},
      {"root without CAP_SETGID, the capabilities that pass file permissions and CAP_SYS_PTRACE",
       root_without_dac_or_ptrace},
   };
   const std::vector<followed_case>& cases = followed_cases();
   const fs::path node = base / "node", root = base / "root", copy = root / "backup";
   jx_test::refused_rows refused;
   for (const auto& n : runs) {
      if (const std::string why = n.refused(); !why.empty()) {
         refused.add("the runs of " + n.label, why);
         continue;
      }
      for (const auto& c : cases) {
         SCOPED_TRACE(n.label + ", " + c.label);
         node_and_copies(node, root, {copy});
         plant_link(node / c.link, copy / c.link);
         const auto root_before = record(root), node_before = record(node);
         program_run::run_options o{.cwd = node, .tmpdir = base / "tmp", .before_start = n.narrow};
         const auto r = program_run::run_brivon_util(c.command, base / "capture", o);
         ASSERT_NE(r.status, 205) << "the run could not be narrowed";
         EXPECT_NE(r.status, 0) << r.out << r.err;
         EXPECT_NE(r.err.find("refusing to follow the symbolic link " + (node / c.link).generic_string() + " of " +
                              jx::user_text(node_uid) + " to " + (copy / c.link).generic_string() + ": the rights of " +
                              jx::user_text(node_uid) + " could not be taken"),
                   std::string::npos)
             << r.err;
         EXPECT_EQ(changes(root_before, record(root)), "") << "what the link leads to was changed";
         EXPECT_EQ(changes(node_before, record(node)), "") << "the node's folder was changed";
      }
   }
   if (refused.count() == runs.size()) GTEST_SKIP() << refused.said();
}

/// A command that takes an output, and where its output goes: `{out}` in its words stands for
/// the output's path.
struct output_command {
   std::string label;
   std::vector<std::string> words;
   std::string name;  ///< the output's last name
   bool folder;          ///< the output is a folder the command makes or fills
   bool private_source;  ///< made from the 0600 log or snapshot: a new output is 0600
   bool replaces;        ///< it replaces a file that stands at the name (a key file never does)
};

/// What stands at the output's name before the run, and whose it is.
struct public_case {
   std::string label;
   std::optional<planted_names::kind> what;  ///< nothing yet when none; a file or a folder as the output is one
   uid_t owner;  ///< folder_owner_uid: in the second public folder, its owner's
   bool refused;
};

/// The commands that write an output, each from root's private node (its 0600 log and
/// snapshot) or making a new key.
std::vector<output_command> output_commands() {
   return {
      {"print-log -o", {"block-log", "--blocks-dir", "blocks", "print-log", "-o", "{out}"}, "p.json", false, true, true},
      {"make-index -o", {"block-log", "--blocks-dir", "blocks", "make-index", "-o", "{out}"}, "i.index", false, true, true},
      {"genesis -o", {"block-log", "--blocks-dir", "blocks", "genesis", "-o", "{out}"}, "g.json", false, true, true},
      {"chain-state build-info -o", {"chain-state", "build-info", "-o", "{out}"}, "b.json", false, false, true},
      {"extract-blocks", {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "20", "--last", "120",
                          "--output-dir", "{out}"},
       "parts", true, true, true},
      {"split-blocks", {"block-log", "--blocks-dir", "blocks", "split-blocks", "--stride", "100", "--output-dir", "{out}"},
       "parts", true, true, true},
      {"merge-blocks", {"block-log", "--blocks-dir", "retained", "merge-blocks", "--output-dir", "{out}"}, "parts", true,
       true, true},
      {"bls create key -f", {"bls", "create", "key", "-f", "{out}"}, "k.txt", false, true, false},
      {"snapshot to-json -o", {"snapshot", "to-json", "-i", "snap.bin", "-o", "{out}", "--db-size", "64"}, "s.json", false,
       true, true},
   };
}

/// A folder others than its owner may write, as the public folders of a test are made.
struct public_mode {
   std::string label;
   mode_t mode;
   bool acl;  ///< a named user (the node's) may write it by an ACL entry; its own bits 1750
};

const std::vector<public_mode> public_modes = {
   {"1777", 01777, false},
   {"1770, a team's scratch folder", 01770, false},
   {"0777, not sticky", 0777, false},
   {"1770 by a named user's ACL entry", 01750, true},
};

/// Makes `d` a public folder of `m`; false where the file system keeps no ACL the mode asks for.
bool make_public(const fs::path& d, const public_mode& m) {
   fs::create_directories(d);
   if (::chmod(d.c_str(), m.mode) != 0) return false;
   if (!m.acl) return true;
   using jx_test::acl_entry;
   return jx_test::set_access_acl(d, {{acl_entry::user_obj, 7}, {acl_entry::user, 7, node_uid}, {acl_entry::group_obj, 5},
                                      {acl_entry::mask, 7}, {acl_entry::other, 0}});
}

/// Root's own node at `node`: its log, parts and snapshot private (0600), in its 0700 folder.
void private_node(const std::function<void(const fs::path&)>& tree, const fs::path& node) {
   tree(node);
   for (const auto& e : fs::recursive_directory_iterator(node))
      if (e.is_regular_file()) ::chmod(e.path().c_str(), 0600);
   ::chmod(node.c_str(), 0700);
}

// Root's run writes its output into a folder that others than its owner may write (public/,
// root's, and public-2/, another user's: 1777, 1770, 0777, or 1770 by an ACL entry), where the
// node's user may have made the output's name first.
TEST_F(other_users_names, a_name_another_user_made_in_a_public_folder_is_never_root_s_to_use) {
   const std::vector<output_command> commands = output_commands();
   using planted_names::kind;
   const std::vector<public_case> kinds = {
      {"a file of the user's", kind::file, node_uid, true},
      {"a link of the user's to a name in its own folder", kind::link, node_uid, true},
      {"a folder of the user's", kind::folder, node_uid, true},
      {"a FIFO of the user's", kind::fifo, node_uid, true},
      {"a folder of the user's on the way", kind::folder_on_the_way, node_uid, true},
      {"a name of root's own", kind::file, 0, false},
      {"a name of the folder's owner", kind::file, folder_owner_uid, false},
      {"nothing yet", std::nullopt, 0, false},
   };
   const fs::path node = base / "root-node", home = base / "home";
   const fs::path pub = base / "public", pub2 = base / "public-2";
   const bool acls = jx_test::keeps_acls(base);
   for (const auto& m : public_modes) {
   if (m.acl && !acls) continue;
   for (const auto& c : commands) {
      for (const auto& k : kinds) {
         SCOPED_TRACE(m.label + ", " + c.label + ", " + k.label);
         for (const fs::path& d : {node, home, pub, pub2}) fs::remove_all(d);
         // Root's own node: its log, parts and snapshot private (0600), in its 0700 folder.
         node_tree(node);
         for (const auto& e : fs::recursive_directory_iterator(node))
            if (e.is_regular_file()) {
               ASSERT_EQ(::chmod(e.path().c_str(), 0600), 0);
            }
         ASSERT_EQ(::chmod(node.c_str(), 0700), 0);
         // The user's home, where its link leads: a folder there, and no file yet.
         fs::create_directories(home / "loot-folder");
         run_as_user::give_to_node(home);
         for (const fs::path& d : {pub, pub2}) ASSERT_TRUE(make_public(d, m));
         ASSERT_EQ(::chown(pub2.c_str(), folder_owner_uid, folder_owner_uid), 0);
         const fs::path folder = k.owner == folder_owner_uid ? pub2 : pub;
         // The name another user made, or root, or the folder's owner: for a folder's output, a
         // folder where it is root's or the folder owner's.
         fs::path made = folder / c.name, out = made;
         if (k.what) {
            const kind what = *k.what == kind::file && c.folder && !k.refused ? kind::folder : *k.what;
            bool planted = false;
            const planted_names::planted p =
                planted_names::plant(what, folder, c.name, k.owner, c.folder ? home / "loot-folder" : home / "loot", planted);
            ASSERT_TRUE(planted);
            made = p.made;
            out = p.target;
         }
         // Held open for reading (and writing, so that an open to write never waits for a
         // reader): whatever a run writes into the FIFO stays in it for the test to find.
         int fifo = -1;
         if (k.what == kind::fifo) {
            fifo = ::open(out.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            ASSERT_NE(fifo, -1);
            ::fcntl(fifo, F_SETPIPE_SZ, 1 << 20);
         }
         std::vector<std::string> words = c.words;
         for (auto& w : words)
            if (w == "{out}") w = out.string();
         const auto pub_before = record(pub), home_before = record(home);
         const auto r = run(words, node);
         if (fifo != -1) {
            char buf[256];
            const ssize_t n = ::read(fifo, buf, sizeof buf);
            EXPECT_EQ(n, -1) << "the FIFO got " << n << " bytes of the run's output";
            ::close(fifo);
         }
         if (k.refused) {
            EXPECT_NE(r.status, 0) << r.out << r.err;
            EXPECT_NE(r.err.find(made.generic_string()), std::string::npos) << "the name is not told: " << r.err;
            EXPECT_NE(r.err.find(jx::user_text(node_uid)), std::string::npos) << "its owner is not told: " << r.err;
            EXPECT_EQ(changes(pub_before, record(pub)), "") << "the public folder was changed; the run said:\n" << r.err;
            EXPECT_EQ(changes(home_before, record(home)), "") << "the user's home was changed; the run said:\n" << r.err;
            continue;
         }
         EXPECT_EQ(changes(home_before, record(home)), "") << r.err;
         EXPECT_EQ(r.err.find("which anyone may write"), std::string::npos) << "refused as another's: " << r.err;
         if (!c.replaces && k.what) {
            // A key file never replaces what stands there, whoever's it is.
            EXPECT_NE(r.status, 0) << r.out << r.err;
            continue;
         }
         EXPECT_EQ(r.status, 0) << r.out << r.err;
         if (k.owner == folder_owner_uid && !c.folder) {
            // Replaced, as `sed -i` does: still the folder owner's.
            EXPECT_EQ(owner_of(out).uid, folder_owner_uid);
         }
         if (!k.what) {
            // Made new in a public folder: root's, and no wider than what it was made from.
            ASSERT_TRUE(fs::exists(fs::symlink_status(out)));
            std::vector<fs::path> made_files = {out};
            if (c.folder) {
               made_files.clear();
               EXPECT_EQ(owner_of(out).uid, 0u) << "the output folder is not root's";
               for (const auto& e : fs::directory_iterator(out))
                  if (e.is_regular_file() && e.path().filename() != "blocks.lock") made_files.push_back(e.path());
               EXPECT_FALSE(made_files.empty());
            }
            for (const auto& f : made_files) {
               const owner_of o(f);
               EXPECT_EQ(o.uid, 0u) << f << " is not root's";
               EXPECT_EQ(o.gid, 0u) << f << " is not root's group's";
               if (c.private_source) {
                  EXPECT_EQ(o.mode & 0077, 0u) << f << " has mode 0" << std::oct << o.mode;
               }
            }
         }
      }
   }
   }
}

// The user makes a folder of its own in a public folder (work/, 0777) and in it its link to its
// own private folder (keys -> home/kd), or a folder of its own two levels above the output
// (evil/sub/): root's output made from its private node, or its new key, never goes there,
// however it is reached, and nothing of the user's changes.
TEST_F(other_users_names, nothing_of_root_s_reaches_another_user_through_their_folder_in_a_public_folder) {
   struct route_case {
      std::string label;
      std::string made;  ///< the user's name in the public folder, which the refusal names
      std::string to;    ///< the output's folder below the public folder
   };
   const std::vector<route_case> routes = {
      {"through the user's folder and its link to its own folder", "work", "work/keys"},
      {"in a folder of the user's two levels deep", "evil", "evil/sub"},
   };
   const fs::path node = base / "root-node", home = base / "home", pub = base / "public";
   for (const auto& m : public_modes) {
      if (m.acl) continue;  // the ACL's folder is a 1770 folder to the rule, as above
      for (const auto& route : routes) {
         for (const auto& c : output_commands()) {
            SCOPED_TRACE(m.label + ", " + route.label + ", " + c.label);
            for (const fs::path& d : {node, home, pub}) fs::remove_all(d);
            private_node([this](const fs::path& d) { node_tree(d); }, node);
            fs::create_directories(home / "kd");
            ASSERT_EQ(::chmod((home / "kd").c_str(), 0700), 0);
            run_as_user::give_to_node(home);
            ASSERT_TRUE(make_public(pub, m));
            const fs::path made = pub / route.made;
            fs::create_directories(made);
            ASSERT_EQ(::chmod(made.c_str(), 0777), 0);
            if (route.made == "work") {
               fs::create_symlink(home / "kd", made / "keys");
            } else {
               fs::create_directories(made / "sub");
               ASSERT_EQ(::chmod((made / "sub").c_str(), 0777), 0);
            }
            run_as_user::give_to_node(made);
            std::vector<std::string> words = c.words;
            for (auto& w : words)
               if (w == "{out}") w = (pub / route.to / c.name).string();
            const auto pub_before = record(pub), home_before = record(home);
            const auto r = run(words, node);
            EXPECT_NE(r.status, 0) << r.out << r.err;
            EXPECT_NE(r.err.find(made.generic_string()), std::string::npos) << "the folder is not told: " << r.err;
            EXPECT_NE(r.err.find(jx::user_text(node_uid)), std::string::npos) << "its owner is not told: " << r.err;
            EXPECT_EQ(changes(pub_before, record(pub)), "") << "the public folder was changed; the run said:\n" << r.err;
            EXPECT_EQ(changes(home_before, record(home)), "") << "the user's folder was changed; the run said:\n" << r.err;
         }
      }
   }
}

/// Runs `words` (a command's group first) as root in a child of this process, in `cwd`, its
/// output in `capture`, the seam acting on its calls as `plan` says.
int run_command_in_child(const std::vector<std::string>& words, const fs::path& cwd, const fs::path& capture,
                         const jx_test::call_plan& plan) {
   const std::vector<std::string> rest(words.begin() + 1, words.end());
   if (words[0] == "block-log") return swapped_runs::run_group_in_child<blocklog_actions>("block-log", rest, cwd, capture, &plan);
   if (words[0] == "bls") return swapped_runs::run_group_in_child<bls_actions>("bls", rest, cwd, capture, &plan);
   if (words[0] == "snapshot") return swapped_runs::run_group_in_child<snapshot_actions>("snapshot", rest, cwd, capture, &plan);
   return swapped_runs::run_group_in_child<chain_actions>("chain-state", rest, cwd, capture, &plan);
}

// Nothing stands at the output's name in a public folder when root's run looks there; the user
// makes a file of its own at that name just before the run's Nth rename in that folder, for
// every N the run reaches: that file is never replaced, and the run does not end as if its
// output were written.
TEST_F(other_users_names, a_name_another_user_makes_before_root_s_rename_is_not_replaced) {
   const fs::path node = base / "root-node", pub = base / "public";
   auto* made = static_cast<swapped_runs::swap_record*>(
       ::mmap(nullptr, sizeof(swapped_runs::swap_record), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
   ASSERT_NE(made, MAP_FAILED);
   int rows = 0;
   for (const auto& m : public_modes) {
      if (m.acl) continue;
      for (const auto& c : output_commands()) {
         if (c.folder) continue;  // an output folder's files are made in root's own new folder
         for (int nth = 0; nth < 50; ++nth) {
            SCOPED_TRACE(m.label + ", " + c.label + ", the user's file made before rename " + std::to_string(nth + 1));
            for (const fs::path& d : {node, pub}) fs::remove_all(d);
            private_node([this](const fs::path& d) { node_tree(d); }, node);
            ASSERT_TRUE(make_public(pub, m));
            const fs::path out = pub / c.name;
            std::vector<std::string> words = c.words;
            for (auto& w : words)
               if (w == "{out}") w = out.string();
            *made = {};
            jx_test::call_plan plan;
            plan.kind = jx_test::call_kind::rename;
            plan.part = pub.string() + "/";
            plan.skip = nth;
            const std::string at = out.string();
            plan.before = [made, at] {
               made->reached = 1;
               const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
               if (fd == -1) return;
               made->how = ::write(fd, "the user's\n", 11) == 11 && ::fchown(fd, node_uid, node_gid) == 0 ? 1 : 0;
               ::close(fd);
            };
            const int status = run_command_in_child(words, node, base / "capture", plan);
            if (status == 77) GTEST_SKIP() << "this system does not let a process answer its own calls";
            if (made->reached == 0) break;
            if (made->how != 1) continue;  // the name stood already: the run's own output
            ++rows;
            const std::string told = program_run::read_file(base / "capture" / "stderr");
            EXPECT_NE(status, 0) << "the run ended as if its output were written:\n" << told;
            EXPECT_TRUE(jx_test::same_bytes(program_run::read_file(out), "the user's\n")) << told;
            EXPECT_EQ(owner_of(out).uid, node_uid) << told;
         }
      }
   }
   ::munmap(made, sizeof(swapped_runs::swap_record));
   EXPECT_GT(rows, 0) << "no name was ever made before a rename";
}

// A new key is never given to another account: made by root in a folder of the node's user,
// named directly or through that user's link to its own folder, it is root's, 0600, and carries
// no entry of an ACL the folder's owner chose as that folder's default.
TEST_F(other_users_names, a_new_key_made_in_another_user_s_folder_stays_root_s) {
   const fs::path node = base / "node", disk = base / "disk";
   struct key_case {
      std::string label;
      std::string file;  ///< the -f file, in node/
      bool default_acl;  ///< keys/ has a default ACL that gives the user read and write
   };
   for (const auto& k : {key_case{"in the user's folder", "keys/k.txt", false},
                         key_case{"through the user's link", "link/k.txt", false},
                         key_case{"in the user's folder whose default ACL names the user", "keys/k.txt", true}}) {
      SCOPED_TRACE(k.label);
      for (const fs::path& d : {node, disk}) fs::remove_all(d);
      fs::create_directories(node / "keys");
      fs::create_directories(disk);
      fs::create_symlink(disk, node / "link");
      run_as_user::give_to_node(node);
      run_as_user::give_to_node(disk);
      if (k.default_acl) {
         using jx_test::acl_entry;
         if (!jx_test::set_default_acl(node / "keys", {{acl_entry::user_obj, 7}, {acl_entry::user, 6, node_uid},
                                                       {acl_entry::group_obj, 5}, {acl_entry::mask, 7},
                                                       {acl_entry::other, 5}}))
            GTEST_SKIP() << "this file system keeps no default ACLs";
      }
      const auto r = run({"bls", "create", "key", "-f", k.file}, node);
      ASSERT_EQ(r.status, 0) << r.err;
      const owner_of o(node / k.file);
      EXPECT_EQ(o.uid, 0u) << "the key was given to another account";
      EXPECT_EQ(o.gid, 0u);
      EXPECT_EQ(o.mode, 0600u) << std::oct << o.mode;
      EXPECT_EQ(jx_test::access_acl_of(node / k.file), "") << "the key carries an ACL";
   }
}

// Root's outputs of its private node (its 0600 log, parts and snapshot) written into another
// user's ordinary folder (0755), named directly or through that user's link in a folder of
// root's, or in that folder whose default ACL names the user: nothing made there becomes that
// user's or readable by it, nor does a log its group alone may read (0640, root's group). Made
// from the user's own log, the same outputs are that user's as before.
TEST_F(other_users_names, nothing_made_from_what_another_user_may_not_read_reaches_it_in_its_folder) {
   if (const std::string why = run_as_user::switch_refused(); !why.empty()) GTEST_SKIP() << why;
   struct route_case {
      std::string label;
      std::string to;    ///< the output's folder, below base/
      bool default_acl;  ///< the folder's default ACL gives its user read and write
   };
   const std::vector<route_case> routes = {
      {"in the user's folder", "home", false},
      {"through the user's link in a folder of root's", "rootdir/link", false},
      {"in the user's folder whose default ACL names the user", "home", true},
   };
   const fs::path node = base / "root-node", home = base / "home", rootdir = base / "rootdir";
   const run_as_user::account user{node_uid, node_gid};
   enum class source { roots, users_own, mixed, group_readable };
   for (const source from : {source::roots, source::users_own, source::mixed, source::group_readable}) {
      const bool users_own = from == source::users_own;
      for (const auto& route : routes) {
         for (const auto& c : output_commands()) {
            if (!c.replaces) continue;  // a new key is never given to another account (above)
            if (!c.private_source && !users_own) continue;  // made from nothing root keeps private
            if (from == source::mixed && c.label != "merge-blocks") continue;
            SCOPED_TRACE(std::string(users_own                        ? "the user's own node"
                                     : from == source::mixed          ? "parts of root's and of the user's"
                                     : from == source::group_readable ? "root's node, its files 0640 of root's group"
                                                                      : "root's private node") +
                         ", " + route.label + ", " + c.label);
            for (const fs::path& d : {node, home, rootdir}) fs::remove_all(d);
            if (users_own) {
               node_tree(node);
               run_as_user::give_to_node(node);
            } else {
               private_node([this](const fs::path& d) { node_tree(d); }, node);
            }
            if (from == source::mixed) {
               // The user's first part, readable by all; root's others stay 0600.
               const auto first = *std::min_element(fs::directory_iterator(node / "retained"), fs::directory_iterator{});
               for (const auto& e : fs::directory_iterator(node / "retained"))
                  if (e.path().stem() == first.path().stem()) {
                     run_as_user::give_to_node(e.path());
                     ASSERT_EQ(::chmod(e.path().c_str(), 0644), 0);
                  }
            }
            if (from == source::group_readable) {
               for (const auto& e : fs::recursive_directory_iterator(node))
                  if (e.is_regular_file()) { ASSERT_EQ(::chmod(e.path().c_str(), 0640), 0); }
               ASSERT_EQ(::chmod(node.c_str(), 0755), 0);
            }
            fs::create_directories(home);
            ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
            run_as_user::give_to_node(home);
            if (route.default_acl) {
               using jx_test::acl_entry;
               if (!jx_test::set_default_acl(home, {{acl_entry::user_obj, 7}, {acl_entry::user, 6, node_uid},
                                                    {acl_entry::group_obj, 5}, {acl_entry::mask, 7}, {acl_entry::other, 5}}))
                  GTEST_SKIP() << "this file system keeps no default ACLs";
            }
            fs::create_directories(rootdir);
            plant_link(rootdir / "link", home);
            std::vector<std::string> words = c.words;
            const fs::path out = base / route.to / c.name;
            for (auto& w : words)
               if (w == "{out}") w = out.string();
            const auto r = run(words, node);
            ASSERT_EQ(r.status, 0) << r.err;
            std::vector<fs::path> made{home / c.name};
            if (c.folder)
               for (const auto& e : fs::recursive_directory_iterator(home / c.name)) made.push_back(e.path());
            int files = 0;
            for (const fs::path& f : made) {
               const owner_of o(f);
               // The parts folder's lock holds no byte of the log: the folder's, as before.
               if (!fs::is_regular_file(fs::symlink_status(f)) || f.filename() == "blocks.lock") continue;
               ++files;
               if (users_own) {
                  EXPECT_EQ(o.uid, node_uid) << f << " made from the user's own log is not the user's";
                  continue;
               }
               EXPECT_EQ(o.uid, 0u) << f << " was given to the user";
               // Root's group may read what it could: no one else.
               EXPECT_EQ(o.mode & (from == source::group_readable ? 0037 : 0077), 0u) << f << " gives others " << std::oct
                                                                                       << o.mode;
               EXPECT_FALSE(run_as_user::may_open(user, f)) << "the user may read " << f;
            }
            EXPECT_GT(files, 0) << "nothing was made in " << home / c.name << ": " << r.err;
         }
      }
   }
}

// A node's folder of its own user inside a public folder (a team's 1770 scratch folder, or
// 1777): root's writing commands on that user's log there are worked on as before, and what they
// make there (its lock, index, old/, parts) is that user's.
TEST_F(other_users_names, a_node_s_folder_of_its_user_in_a_public_folder_is_worked_on_as_before) {
   const fs::path team = base / "team", node = team / "node";
   struct command_case {
      std::string label;
      std::vector<std::string> words;  ///< run as root in node/
      std::string made;                ///< a file the run makes, in node/
   };
   const std::vector<command_case> commands = {
      {"make-index", {"block-log", "--blocks-dir", "blocks", "make-index"}, "blocks/blocks.index"},
      {"trim at the front", {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "50", "--last", "4294967295"},
       "blocks/old"},
      {"split-blocks into its folder",
       {"block-log", "--blocks-dir", "blocks", "split-blocks", "--stride", "100", "--output-dir", "parts"}, "parts"},
      {"print-log -o into its folder", {"block-log", "--blocks-dir", "blocks", "print-log", "-o", "p.json"}, "p.json"},
   };
   for (const mode_t mode : {mode_t{01770}, mode_t{01777}}) {
      for (const auto& c : commands) {
         SCOPED_TRACE(std::to_string(mode) + ", " + c.label);
         fs::remove_all(team);
         fs::create_directories(team);
         ASSERT_EQ(::chmod(team.c_str(), mode), 0);
         node_tree(node);
         run_as_user::give_to_node(node);
         const auto r = run(c.words, node);
         EXPECT_EQ(r.status, 0) << r.err;
         ASSERT_TRUE(fs::exists(fs::symlink_status(node / c.made))) << r.err;
         EXPECT_EQ(owner_of(node / c.made).uid, node_uid) << c.made << " is not the node's user's";
      }
   }
}

// Where openat2 is refused (a kernel before 5.6 answers ENOSYS, a sandbox's seccomp filter ENOSYS
// or EPERM) the owner's walk of a link goes a name at a time; root's block-log commands on the
// node user's folder judge the user's link to its log there as they do with openat2.

/// The answers a run's openat2 gets where it is refused.
const std::vector<int> openat2_refusals = {ENOSYS, EPERM};

/// Whether a filter that fails openat2 with `answer` can be installed here: tried in a child,
/// whose openat2 must then get that answer.
bool openat2_refusal_installs(int answer) {
   const jx_test::seccomp_filter refused({long(SYS_openat2)}, SECCOMP_RET_ERRNO | static_cast<uint32_t>(answer));
   const pid_t pid = ::fork();
   if (pid == 0) {
      if (!refused.install()) ::_exit(1);
      open_how how{};
      how.flags = O_PATH;
      ::_exit(::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how) == -1 && errno == answer ? 0 : 1);
   }
   int ws = 0;
   while (pid > 0 && ::waitpid(pid, &ws, 0) == -1 && errno == EINTR) {
   }
   return pid > 0 && WIFEXITED(ws) && WEXITSTATUS(ws) == 0;
}

/// How the child of a run starts the program: as whom (`narrow`, from root; root itself when
/// none), then with `filter` installed (none: openat2 as the system gives it), or, with a socket
/// `listener_to`, with the filter's listener handed over that socket to this process. Built
/// before fork.
struct filtered_start {
   const jx_test::seccomp_filter* filter;
   bool (*narrow)(const void*) = nullptr;
   int listener_to = -1;
};

/// For program_run::run_options::before_start, with a filtered_start as context.
bool start_filtered(const void* context) {
   const auto& f = *static_cast<const filtered_start*>(context);
   if (f.narrow != nullptr && !f.narrow(nullptr)) return false;
   if (f.filter == nullptr) return true;
   if (f.listener_to != -1) return jx_test::hand_listener_over(*f.filter, f.listener_to);
   return f.filter->install();
}

/// A service account given only the capability to look into any process's folders in /proc.
bool tracing_service_account(const void*) {
   ::umask(022);
   return jx_test::become_holding(folder_owner_uid, {CAP_SYS_PTRACE});
}

/// A block-log command on the node's blocks folder (blocks 1 to 200), each that reads or writes
/// blocks.log.
struct log_command {
   std::string label;
   std::vector<std::string> words;  ///< run in node/
   bool new_index;                  ///< the index is removed first: the run makes it new
   uint32_t kept;                   ///< the last block the log and its index hold after the run
   std::string said;                ///< what its standard output holds, on the whole log
};

const std::vector<log_command>& log_commands() {
   static const std::vector<log_command> commands = {
      {"print-log", {"block-log", "--blocks-dir", "blocks", "print-log"}, false, 200, "\"block_num\": 200,"},
      {"smoke-test", {"block-log", "--blocks-dir", "blocks", "smoke-test"}, false, 200, "no problems found"},
      {"make-index", {"block-log", "--blocks-dir", "blocks", "make-index"}, true, 200, ""},
      {"trim-blocklog at the end", {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "0", "--last", "150"},
       false, 150, ""},
   };
   return commands;
}

/// The files and folders below `top` that are not `uid`'s, one a line.
std::string not_owned_by(const fs::path& top, uid_t uid) {
   std::string told;
   for (const auto& e : fs::recursive_directory_iterator(top)) {
      if (const owner_of o(e.path()); o.uid != uid) told += e.path().string() + " is uid " + std::to_string(o.uid) + "'s\n";
   }
   return told;
}

// The user's link blocks/blocks.log to the user's log in a folder of its own elsewhere ("another
// disk"): followed, with the result the same command gives on that log in place, and what the run
// makes in the user's folders is the user's.
TEST_F(other_users_names, without_openat2_root_s_commands_follow_the_user_s_link_to_its_own_log) {
   const fs::path node = base / "node", root = base / "root", disk = base / "disk";
   const fs::path link = node / "blocks" / "blocks.log", target = disk / "blocks" / "blocks.log";
   for (const auto& c : log_commands()) {
      // What the command gives on the user's log standing in the node's folder, openat2 there.
      node_and_copies(node, root, {root / "backup"});
      if (c.new_index) fs::remove(node / "blocks" / "blocks.index");
      const auto expected = run(c.words, node);
      ASSERT_EQ(expected.status, 0) << c.label << ": " << expected.err;
      const std::string expected_log = program_run::read_file(link);
      const std::string expected_index = program_run::read_file(node / "blocks" / "blocks.index");
      EXPECT_NE(expected.out.find(c.said), std::string::npos) << c.label << ": " << expected.out;
      EXPECT_EQ(expected_index.size(), 8u * c.kept) << c.label;
      for (const int answer : openat2_refusals) {
         SCOPED_TRACE(c.label + ", openat2 answering " + std::strerror(answer));
         if (!openat2_refusal_installs(answer)) GTEST_SKIP() << "this system installs no seccomp filter for openat2";
         node_and_copies(node, root, {root / "backup", disk});
         plant_link(link, target);
         if (c.new_index) fs::remove(node / "blocks" / "blocks.index");
         const jx_test::seccomp_filter refused({long(SYS_openat2)}, SECCOMP_RET_ERRNO | static_cast<uint32_t>(answer));
         const filtered_start start{&refused};
         program_run::run_options o{.cwd = node, .tmpdir = base / "tmp", .before_start = start_filtered, .context = &start};
         const auto r = program_run::run_brivon_util(c.words, base / "capture", o);
         ASSERT_NE(r.status, 205) << "the filter could not be installed";
         EXPECT_EQ(r.status, 0) << r.err;
         EXPECT_EQ(r.out, expected.out);
         ASSERT_TRUE(fs::is_symlink(fs::symlink_status(link))) << "the link was replaced";
         EXPECT_EQ(fs::read_symlink(link), target);
         EXPECT_TRUE(program_run::read_file(target) == expected_log) << "the user's log is not what the command makes of it";
         EXPECT_TRUE(program_run::read_file(node / "blocks" / "blocks.index") == expected_index)
             << "the index is not what the command makes of the log";
         EXPECT_EQ(not_owned_by(node, node_uid), "");
         EXPECT_EQ(not_owned_by(disk, node_uid), "");
      }
   }
}

/// Where the user's link leads, in a refused row: `{pid}` in the text stands for the root
/// process standing in root's copy of the node.
struct refused_target {
   std::string label;
   std::string text;     ///< of the link blocks/blocks.log
   bool run_in_copy;     ///< root's run works in its copy; else a root process stands there
   std::string why;      ///< the words that say why, `{pid}` as above
};

/// The user's link to its own log behind root's 0700 folder, directly or through a magic link
/// of /proc; the copy is root's `cp -a` of the node, in base/root/backup.
std::vector<refused_target> behind_root_s_folder(const fs::path& base) {
   const fs::path root = base / "root", copy = root / "backup";
   const std::string user = jx::user_text(node_uid);
   return {
      {"its log in root's folder", (copy / "blocks" / "blocks.log").string(), false,
       user + " may not enter " + root.generic_string()},
      {"the run's own working folder", "/proc/self/cwd/blocks/blocks.log", true,
       "its text passes /proc/self/cwd, a link of /proc"},
      {"a root process's working folder", "/proc/{pid}/cwd/blocks/blocks.log", false, "may not enter /proc/{pid}; "},
   };
}

/// `text` with `{pid}` replaced by `pid`.
std::string with_pid(std::string text, pid_t pid) {
   if (const size_t at = text.find("{pid}"); at != std::string::npos) text.replace(at, 5, std::to_string(pid));
   return text;
}

// The user's link to its own log behind root's 0700 folder, or through a magic link of /proc to
// where root works or stands: refused, naming the link and why, and nothing there or in the
// node's folder changes.
TEST_F(other_users_names, without_openat2_root_s_commands_refuse_the_user_s_link_behind_root_s_folder) {
   const fs::path node = base / "node", root = base / "root", copy = root / "backup";
   for (const int answer : openat2_refusals) {
      if (!openat2_refusal_installs(answer)) GTEST_SKIP() << "this system installs no seccomp filter for openat2";
      const jx_test::seccomp_filter refused({long(SYS_openat2)}, SECCOMP_RET_ERRNO | static_cast<uint32_t>(answer));
      const filtered_start start{&refused};
      for (const auto& t : behind_root_s_folder(base)) {
         for (const auto& c : log_commands()) {
            SCOPED_TRACE(t.label + ", " + c.label + ", openat2 answering " + std::strerror(answer));
            node_and_copies(node, root, {copy});
            std::optional<standing_process> admin;
            if (!t.run_in_copy) {
               admin.emplace(copy);
               ASSERT_TRUE(admin->standing);
            }
            const pid_t pid = admin ? admin->pid : 0;
            const fs::path link = node / "blocks" / "blocks.log";
            plant_link(link, with_pid(t.text, pid));
            if (c.new_index) fs::remove(node / "blocks" / "blocks.index");
            const auto root_before = record(root), node_before = record(node);
            program_run::run_options o{.cwd = t.run_in_copy ? copy : node, .tmpdir = base / "tmp",
                                       .before_start = start_filtered, .context = &start};
            const auto r = program_run::run_brivon_util(t.run_in_copy ? named_in(c.words, node) : c.words,
                                                        base / "capture", o);
            ASSERT_NE(r.status, 205) << "the filter could not be installed";
            EXPECT_EQ(r.status, 255) << r.out << r.err;
            EXPECT_NE(r.err.find("refusing to follow the symbolic link " + link.generic_string() + " of " +
                                 jx::user_text(node_uid) + " to "),
                      std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find(with_pid(t.why, pid)), std::string::npos) << r.err;
            EXPECT_EQ(r.out, "") << "what the link leads to was printed";
            EXPECT_EQ(changes(root_before, record(root)), "") << "what the link leads to was changed";
            EXPECT_EQ(changes(node_before, record(node)), "") << "the node's folder was changed";
         }
      }
   }
}

// An openat2 that keeps answering EAGAIN (the kernel answers so for a rename elsewhere
// meanwhile): the owner's walk gives up after its bounded tries and the command ends refusing
// the link in words. The answers turn to ENOSYS after ten times that bound: a walk that tried
// without end would go on a name at a time there and follow the link.
TEST_F(other_users_names, an_eagain_of_openat2_that_lasts_ends_root_s_command_refusing_the_user_s_link) {
   const fs::path node = base / "node", root = base / "root", disk = base / "disk";
   const jx_test::seccomp_filter busy({long(SYS_openat2)}, SECCOMP_RET_USER_NOTIF);
   for (const auto& c : log_commands()) {
      SCOPED_TRACE(c.label);
      node_and_copies(node, root, {root / "backup", disk});
      const fs::path link = node / "blocks" / "blocks.log", target = disk / "blocks" / "blocks.log";
      plant_link(link, target);
      if (c.new_index) fs::remove(node / "blocks" / "blocks.index");
      const auto node_before = record(node), disk_before = record(disk);
      int pair[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
      const filtered_start start{&busy, nullptr, pair[1]};
      std::atomic<int> answered{0};
      std::thread answering;
      program_run::run_options o{.cwd = node, .tmpdir = base / "tmp", .before_start = start_filtered, .context = &start};
      bool listened = false;
      o.after_start = [&](pid_t) {
         ::close(pair[1]);
         const int listener = jx_test::take_listener(pair[0]);
         listened = listener != -1;
         if (!listened) return;
         answering = std::thread([&answered, listener] {
            jx_test::answer_calls(
                listener,
                [&answered](const seccomp_notif&, seccomp_notif_resp& response) {
                   response.flags = 0;
                   response.val = -1;
                   response.error = -(answered.fetch_add(1) < 10 * jx::owner_walk_tries ? EAGAIN : ENOSYS);
                   return true;
                },
                {});
            ::close(listener);
         });
      };
      const auto r = program_run::run_with_piped_output(c.words, o);
      ::close(pair[0]);
      // The listener's loop ends with the program, the filter's last process.
      if (answering.joinable()) answering.join();
      if (r.status == 205 && !listened) GTEST_SKIP() << "this system gives no seccomp listener";
      ASSERT_TRUE(listened) << r.err;
      EXPECT_EQ(r.status, 255) << r.out << r.err;
      EXPECT_NE(r.err.find("refusing to follow the symbolic link " + link.generic_string() + " of " +
                           jx::user_text(node_uid) + " to " + target.generic_string() +
                           ": the walk of its text with the rights of " + jx::user_text(node_uid) + " failed (" +
                           std::strerror(EAGAIN) + ", answered so " + std::to_string(jx::owner_walk_tries) + " times)"),
                std::string::npos)
          << r.err;
      EXPECT_LE(answered.load(), 10 * jx::owner_walk_tries) << "openat2 was tried without a bound";
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(changes(node_before, record(node)), "") << "the node's folder was changed";
      EXPECT_EQ(changes(disk_before, record(disk)), "") << "the user's log was changed";
   }
}

// A service account holding CAP_SYS_PTRACE alone looks into any process's folders in /proc: its
// own walk of the user's link through a root process's working folder, in root's 0700 folder,
// would reach the user's log there. It cannot take the user's rights, so it refuses the link,
// with openat2 or without, and prints or cuts nothing there.
TEST_F(other_users_names, a_service_account_that_may_trace_refuses_the_user_s_link_through_a_root_process) {
   if (const std::string why = jx_test::capabilities_not_held({CAP_SYS_PTRACE}); !why.empty()) GTEST_SKIP() << why;
   const fs::path node = base / "node", root = base / "root", copy = root / "backup";
   // 0: openat2 as the system gives it.
   std::vector<int> answers = {0};
   for (const int answer : openat2_refusals)
      if (openat2_refusal_installs(answer)) answers.push_back(answer);
   const std::vector<log_command> commands = {log_commands()[0], log_commands()[3]};
   for (const int answer : answers) {
      std::optional<jx_test::seccomp_filter> refused;
      if (answer != 0) refused.emplace(std::vector<long>{long(SYS_openat2)}, SECCOMP_RET_ERRNO | static_cast<uint32_t>(answer));
      const filtered_start start{refused ? &*refused : nullptr, tracing_service_account};
      for (const auto& c : commands) {
         SCOPED_TRACE((answer == 0 ? std::string("openat2 there") : std::string("openat2 answering ") + std::strerror(answer)) +
                      ", " + c.label);
         node_and_copies(node, root, {copy});
         standing_process admin(copy);
         ASSERT_TRUE(admin.standing);
         const fs::path link = node / "blocks" / "blocks.log";
         const std::string text = "/proc/" + std::to_string(admin.pid) + "/cwd/blocks/blocks.log";
         plant_link(link, text);
         const auto root_before = record(root), node_before = record(node);
         program_run::run_options o{.cwd = node, .tmpdir = base / "tmp", .before_start = start_filtered, .context = &start};
         const auto r = program_run::run_brivon_util(c.words, base / "capture", o);
         ASSERT_NE(r.status, 205) << "the run could not be narrowed";
         EXPECT_EQ(r.status, 255) << r.out << r.err;
         EXPECT_NE(r.err.find("refusing to follow the symbolic link " + link.generic_string() + " of " +
                              jx::user_text(node_uid) + " to " + text + ": the rights of " + jx::user_text(node_uid) +
                              " could not be taken"),
                   std::string::npos)
             << r.err;
         EXPECT_EQ(r.out, "") << "root's copy was printed";
         EXPECT_EQ(changes(root_before, record(root)), "") << "what the link leads to was changed";
         EXPECT_EQ(changes(node_before, record(node)), "") << "the node's folder was changed";
      }
   }
}

}  // namespace
