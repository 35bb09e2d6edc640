// Which symbolic links are followed: a link of root's or of the running user's, or one whose
// owner could go where it leads with its own rights (the kernel judges) and owns what it finds
// there (the folder it would be made in, for a name not there yet); every other one is refused,
// naming it, its owner, where it leads and why (the folder its owner may not enter), wherever it
// stands on the way. And the walk by descriptors that applies the rule: it ends in the folder it
// reached and the last name, whatever takes the names on the way since.

#include <jx/filesystem.hpp>
#include <jx/io/file_owner.hpp>
#include <jx/io/cfile.hpp>
#include <jx/io/directory_lock.hpp>
#include <jx/io/durable_file.hpp>
#include <jx/io/file_look.hpp>
#include <jx/io/regular_input.hpp>
#include <jx/io/owner_rights.hpp>
#include <jx/io/walked_path.hpp>

#include "child_answer.hpp"
#include "failing_calls.hpp"
#include "folder_others_reach.hpp"
#include "holding_child.hpp"
#include "narrowed_rights.hpp"
#include "seccomp_filter.hpp"
#include "verdict_marks.hpp"
#include "byte_comparisons.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr uid_t other_uid = 65534;
/// A user the system's user database does not know, and its group.
constexpr uid_t unknown_uid = 65533;

/// Makes the calling process dumpable again, as a root process that never changed its ids is
/// (an admin's shell, a backup job). A child forked from this test inherits its process's
/// state, which the owner's walks (a thread that took another user's file system ids) left not
/// dumpable: only CAP_SYS_PTRACE then opens its /proc folder, even to root, so that where root
/// runs without it (a container's default capabilities) root's own walk could not reach the
/// folder whose link the test judges.
bool make_dumpable() { return ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == 0; }

std::string read_all(const fs::path& p) {
   std::ifstream in(p, std::ios::binary);
   return std::string(std::istreambuf_iterator<char>(in), {});
}

class followed_links_test : public ::testing::Test {
 protected:
   void SetUp() override {
      if (::geteuid() != 0) GTEST_SKIP() << "needs root: links and files of other users are made";
      if (const auto& base = jx_test::base_others_reach(); !base.refused.empty()) GTEST_SKIP() << base.refused;
      // Every user reaches the test's folder, as a node's folder above its own.
      ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
      // The other user's folder, and root's own folder with a private file.
      fs::create_directories(node());
      fs::create_directories(root() / "folder");
      std::ofstream(root() / "secret") << "root's";
      std::ofstream(node() / "own") << "the user's";
      ASSERT_EQ(::chown(node().c_str(), other_uid, other_uid), 0);
      ASSERT_EQ(::chown((node() / "own").c_str(), other_uid, other_uid), 0);
      fs::create_directories(node() / "disk");
      ASSERT_EQ(::chown((node() / "disk").c_str(), other_uid, other_uid), 0);
   }
   fs::path node() const { return dir.path() / "node"; }
   fs::path root() const { return dir.path() / "root"; }
   /// Whether the descriptor `fd` is open on the folder `p`.
   static bool same_folder(int fd, const fs::path& p) {
      struct stat a {}, b {};
      return fd != -1 && ::fstat(fd, &a) == 0 && ::stat(p.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
             a.st_ino == b.st_ino;
   }
   /// A link at `at` to `to`, owned by `owner`.
   static void link(const fs::path& at, const fs::path& to, uid_t owner) {
      fs::create_symlink(to, at);
      ASSERT_EQ(::lchown(at.c_str(), owner, owner), 0);
   }
   jx::temp_directory dir{jx_test::base_others_reach().path};
};

}  // namespace

TEST_F(followed_links_test, a_link_is_followed_only_where_its_owner_could_go_to_what_it_owns) {
   using why = jx::link_refusal::reason;
   // Root's folder that only root may enter, holding the user's files as a copy made with
   // `cp -a` keeps them: a file, and a folder.
   fs::create_directories(root() / "vault" / "disk");
   std::ofstream(root() / "vault" / "own") << "the user's, in root's folder";
   for (const char* f : {"vault/own", "vault/disk"}) ASSERT_EQ(::chown((root() / f).c_str(), other_uid, other_uid), 0);
   ASSERT_EQ(::chmod((root() / "vault").c_str(), 0700), 0);
   // The user's own folder that it gave itself no right to enter.
   fs::create_directories(node() / "shut");
   std::ofstream(node() / "shut" / "own") << "the user's";
   for (const char* f : {"shut", "shut/own"}) ASSERT_EQ(::chown((node() / f).c_str(), other_uid, other_uid), 0);
   ASSERT_EQ(::chmod((node() / "shut").c_str(), 0), 0);
   // Root's folders that a group may enter: the user's primary group (from the user database),
   // and the group of a user the database does not know (its link's own group).
   for (const auto& [f, group] : {std::pair{"grouped", gid_t(other_uid)}, std::pair{"unknowns", gid_t(unknown_uid)}}) {
      fs::create_directories(root() / f);
      ASSERT_EQ(::chown((root() / f).c_str(), 0, group), 0);
      ASSERT_EQ(::chmod((root() / f).c_str(), 0750), 0);
   }
   std::ofstream(root() / "grouped" / "own") << "the user's";
   ASSERT_EQ(::chown((root() / "grouped" / "own").c_str(), other_uid, other_uid), 0);
   std::ofstream(root() / "unknowns" / "own") << "an unknown user's";
   ASSERT_EQ(::chown((root() / "unknowns" / "own").c_str(), unknown_uid, unknown_uid), 0);

   /// What a walk refuses: the link (in node/), why, and the folder (in the test's folder) the
   /// refusal names, if any.
   struct refusal {
      std::string link;
      why reason;
      std::string folder;
   };
   struct link_case {
      std::string name;
      std::vector<std::tuple<std::string, std::string, uid_t>> links;  ///< at (in node/), to (in the test's folder), owner
      std::string path;                                                  ///< judged, in node/
      bool follow_last;
      std::optional<refusal> refused;  ///< none when followed
      std::string leads_to;            ///< in the test's folder (or absolute)
   };
   const auto not_owner_s = [](const std::string& link, const std::string& folder = "") {
      return refusal{link, why::not_the_owner_s, folder};
   };
   const auto may_not_enter = [](const std::string& link, const std::string& folder) {
      return refusal{link, why::owner_may_not_enter, folder};
   };
   const std::vector<link_case> cases = {
      {"root's link to root's file", {{"l", "root/secret", 0}}, "l", true, std::nullopt, "root/secret"},
      {"the user's link to its own file", {{"l", "node/own", other_uid}}, "l", true, std::nullopt, "node/own"},
      {"the user's link to a name not there yet in its own folder", {{"l", "node/disk/new", other_uid}}, "l", true,
       std::nullopt, "node/disk/new"},
      {"the user's link to root's file", {{"l", "root/secret", other_uid}}, "l", true, not_owner_s("l"), "root/secret"},
      {"the user's link to a name not there yet in root's folder", {{"l", "root/folder/new", other_uid}}, "l", true,
       not_owner_s("l", "root/folder"), "root/folder/new"},
      {"the user's link to root's folder, on the way", {{"l", "root/folder", other_uid}}, "l/blocks.index", true,
       not_owner_s("l"), "root/folder"},
      {"the user's link to root's file, last and not followed", {{"l", "root/secret", other_uid}}, "l", false,
       std::nullopt, "node/l"},
      {"root's link to the user's link to root's file", {{"r", "node/l", 0}, {"l", "root/secret", other_uid}}, "r", true,
       not_owner_s("l"), "root/secret"},
      {"the user's relative link to root's file", {{"l", "../root/secret", other_uid}}, "l", true, not_owner_s("l"),
       "root/secret"},
      {"the user's relative link to its own file", {{"l", "own", other_uid}}, "l", true, std::nullopt, "node/own"},
      {"the user's link to its own folder, then the name in it", {{"l", "disk", other_uid}}, "l/blocks.index", true,
       std::nullopt, "node/disk/blocks.index"},
      {"the user's link through \"..\" out of its folder to root's file", {{"l", "../node/disk/../../root/secret", other_uid}},
       "l", true, not_owner_s("l"), "root/secret"},
      {"the user's link to its own link to root's folder", {{"l", "m", other_uid}, {"m", "root/folder", other_uid}},
       "l/x", true, not_owner_s("m"), "root/folder"},
      {"root's link whose text leads through the user's link to its own folder",
       {{"r", "node/l/new", 0}, {"l", "disk", other_uid}}, "r", true, std::nullopt, "node/disk/new"},
      // What its owner owns but may not reach: the kernel refuses the owner, so the link is refused.
      {"the user's link to its own file behind root's folder that it may not enter", {{"l", "root/vault/own", other_uid}},
       "l", true, may_not_enter("l", "root/vault"), "root/vault/own"},
      {"the user's link to a name not there yet in its own folder behind root's folder",
       {{"l", "root/vault/disk/new", other_uid}}, "l", true, may_not_enter("l", "root/vault"), "root/vault/disk/new"},
      {"the user's link to its own folder behind root's folder, on the way", {{"l", "root/vault/disk", other_uid}},
       "l/blocks.index", true, may_not_enter("l", "root/vault"), "root/vault/disk"},
      {"the user's relative link out of its folder to its own file behind root's folder",
       {{"l", "../root/vault/own", other_uid}}, "l", true, may_not_enter("l", "root/vault"), "root/vault/own"},
      {"the user's link to a file in its own folder that it may not enter", {{"l", "node/shut/own", other_uid}}, "l",
       true, may_not_enter("l", "node/shut"), "node/shut/own"},
      {"the user's link to its own folder that it may not enter, on the way", {{"l", "node/shut", other_uid}}, "l/own",
       true, may_not_enter("l", "node/shut"), "node/shut"},
      {"the user's link to its own link to its own file behind root's folder",
       {{"l", "m", other_uid}, {"m", "root/vault/own", other_uid}}, "l", true, may_not_enter("m", "root/vault"),
       "root/vault/own"},
      // What its owner reaches by its groups.
      {"the user's link to its own file behind root's folder that the user's group may enter",
       {{"l", "root/grouped/own", other_uid}}, "l", true, std::nullopt, "root/grouped/own"},
      {"a link of a user the system does not know to its file behind a folder of the link's group",
       {{"l", "root/unknowns/own", unknown_uid}}, "l", true, std::nullopt, "root/unknowns/own"},
      // The same text leads the owner's walk elsewhere: the folder of the thread that walks it.
      {"the user's link to the folder of the thread that follows it", {{"l", "/proc/thread-self", other_uid}}, "l/fd",
       true, refusal{"l", why::owner_reaches_another, ""}, "/proc/thread-self"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      for (const auto& [at, to, owner] : c.links) {
         std::error_code ec;
         fs::remove(node() / at, ec);
         const fs::path text = fs::path(to).is_absolute() || to.rfind("..", 0) == 0 || to.find('/') == std::string::npos
                                  ? fs::path(to)
                                  : dir.path() / to;
         link(node() / at, text, owner);
      }
      const fs::path walked = node() / c.path;
      const fs::path led_to = (dir.path() / c.leads_to).lexically_normal();
      const auto check_refusal = [&](const jx::link_refusal& e) {
         ASSERT_TRUE(c.refused) << e.what();
         const fs::path link_path = node() / c.refused->link;
         EXPECT_EQ(e.link(), link_path);
         EXPECT_EQ(e.target(), led_to);
         EXPECT_EQ(e.why(), c.refused->reason) << e.what();
         EXPECT_EQ(std::string(e.what()).rfind("refusing to follow the symbolic link " + link_path.generic_string() + " of " +
                                                   jx::user_text(e.owner()) + " to " + led_to.generic_string() + ": ",
                                               0),
                   0u)
             << e.what();
         if (!c.refused->folder.empty()) {
            EXPECT_EQ(e.folder(), dir.path() / c.refused->folder);
            EXPECT_NE(std::string(e.what()).find(" " + (dir.path() / c.refused->folder).generic_string()), std::string::npos)
                << e.what();
         }
      };
      // A name in the folder opened is walked alike.
      if (c.follow_last && c.path.find('/') == std::string::npos) {
         const int node_fd = ::open(node().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
         ASSERT_NE(node_fd, -1);
         try {
            const jx::walked_path w = jx::walk_in(node_fd, walked);
            EXPECT_FALSE(c.refused) << "the name in the folder opened is followed";
            EXPECT_EQ(w.resolved(), led_to);
            EXPECT_TRUE(same_folder(w.dir_fd(), led_to.parent_path()));
         } catch (const jx::link_refusal& e) {
            check_refusal(e);
         }
         ::close(node_fd);
      }
      try {
         const jx::walked_path w = jx::walk_to_name(walked, c.follow_last);
         EXPECT_FALSE(c.refused) << "followed to " << w.resolved();
         EXPECT_EQ(w.resolved(), led_to);
         EXPECT_EQ(w.name(), led_to.filename().string());
         // The folder held is the one the name is in, not one spelt alike.
         EXPECT_TRUE(same_folder(w.dir_fd(), led_to.parent_path()));
      } catch (const jx::link_refusal& e) {
         check_refusal(e);
         EXPECT_EQ(e.owner(), std::get<2>(c.links.back()));
      }
      for (const auto& [at, to, owner] : c.links) fs::remove(node() / at);
   }
}

// A run that cannot take the owner's rights walks no link of another user's by its own walk
// unless it has no rights beyond its own: the kernel's answer to its walk is then one the owner
// could have got too. Root whose setgroups is refused (without CAP_SETGID, or in a user namespace
// whose setgroups is denied) and an account given a capability to pass file permissions refuse
// such a link, whatever it leads to, naming it, its owner and why.
TEST_F(followed_links_test, a_run_that_cannot_take_the_owner_s_rights_refuses_unless_it_has_none_beyond_its_own) {
   fs::create_directories(root() / "vault");
   std::ofstream(root() / "vault" / "own") << "the user's, in root's folder";
   ASSERT_EQ(::chown((root() / "vault" / "own").c_str(), other_uid, other_uid), 0);
   ASSERT_EQ(::chmod((root() / "vault").c_str(), 0700), 0);
   link(node() / "behind", root() / "vault" / "own", other_uid);
   link(node() / "mine", node() / "own", other_uid);
   link(node() / "roots", root() / "secret", other_uid);
   struct rights_case {
      std::string name;
      std::function<bool()> narrow;  ///< makes the child the run of this row
      bool refuses;                  ///< every link of the user's, for its rights could not be taken
      /// Why this system cannot make the run of this row (empty: it can).
      std::function<std::string()> refused = [] { return std::string(); };
   };
   const auto drop_effective = [] {
      __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct caps[2] = {};
      if (::syscall(SYS_capget, &head, caps) != 0) return false;
      for (auto& d : caps) d.effective &= ~((1u << CAP_SETUID) | (1u << CAP_SETGID));
      return ::syscall(SYS_capset, &head, caps) == 0;
   };
   const std::vector<rights_case> cases = {
      {"root without CAP_SETUID and CAP_SETGID in its effective set", drop_effective, true},
      {"root whose bounding set lacks CAP_SETGID", [] { return jx_test::drop_capabilities({CAP_SETGID}); }, true},
      {"root of a user namespace whose setgroups is denied", [] { return jx_test::enter_namespace_without_setgroups(); },
       true, jx_test::namespace_without_setgroups_refused},
      // An account is given only what this run holds: a container's root lacks some of these.
      {"an account given CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH",
       [] { return jx_test::become_holding(unknown_uid, {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}); }, true,
       [] { return jx_test::capabilities_not_held({CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}); }},
      {"an account given CAP_FOWNER", [] { return jx_test::become_holding(unknown_uid, {CAP_FOWNER}); }, true,
       [] { return jx_test::capabilities_not_held({CAP_FOWNER}); }},
      // A monitoring agent's usual grant: it follows any process's links in /proc.
      {"an account given CAP_SYS_PTRACE", [] { return jx_test::become_holding(unknown_uid, {CAP_SYS_PTRACE}); }, true,
       [] { return jx_test::capabilities_not_held({CAP_SYS_PTRACE}); }},
      {"an account with no rights beyond its own", [] { return jx_test::become_holding(unknown_uid, {}); }, false},
   };
   jx_test::refused_rows refused;
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      if (const std::string why = c.refused(); !why.empty()) {
         refused.add("the row of " + c.name, why);
         continue;
      }
      // A process of root's that works in root's folder; the user's link "through" leads
      // through its working folder's link to the user's file there. It stands before the child
      // runs: a child that waited on a pipe for it would be taken for one that never answers.
      int stands[2], ends[2];
      ASSERT_EQ(::pipe2(stands, O_CLOEXEC), 0);
      ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      const pid_t holder = ::fork();
      ASSERT_GE(holder, 0);
      if (holder == 0) {
         char b = 0;
         ::close(ends[1]);
         // Dumpable, as an admin's process is (see make_dumpable).
         if (!make_dumpable() || ::chdir((root() / "vault").c_str()) != 0 || ::write(stands[1], "x", 1) != 1)
            ::_exit(1);
         (void)!::read(ends[0], &b, 1);
         ::_exit(0);
      }
      ::close(ends[0]);
      ::close(stands[1]);
      char stood = 0;
      const bool standing = ::read(stands[0], &stood, 1) == 1;
      ::close(stands[0]);
      const std::string said = jx_test::answer_in_child([&]() -> std::string {
         const fs::path through = node() / "through";
         std::error_code ec;
         fs::remove(through, ec);
         fs::create_symlink("/proc/" + std::to_string(holder) + "/cwd/own", through, ec);
         const bool planted = !ec && ::lchown(through.c_str(), other_uid, other_uid) == 0;
         if (!standing || !planted) return "no process in root's folder";
         if (!c.narrow()) return "not narrowed";
         std::string out;
         for (const char* name : {"behind", "mine", "roots", "through"}) {
            const fs::path l = node() / name;
            try {
               const jx::walked_path w = jx::walk_to_name(l);
               out += std::string(name) + (w.reached() ? " followed; " : " not reached; ");
            } catch (const jx::link_refusal& e) {
               const std::string words = e.what();
               const bool told = words.rfind("refusing to follow the symbolic link " + l.generic_string() + " of " +
                                                 jx::user_text(other_uid) + " to ",
                                             0) == 0;
               out += std::string(name) + " refused " + std::to_string(static_cast<int>(e.why())) +
                      (told ? "" : " in other words: " + words) + "; ";
               if (e.why() == jx::link_refusal::reason::owner_s_rights_not_taken &&
                   words.find("the rights of " + jx::user_text(other_uid) + " could not be taken") == std::string::npos)
                  out += "(no word of the rights: " + words + ") ";
            }
         }
         return out;
      });
      ::close(ends[1]);
      int holder_status = 0;
      while (::waitpid(holder, &holder_status, 0) == -1 && errno == EINTR) {}
      const std::string not_taken = std::to_string(static_cast<int>(jx::link_refusal::reason::owner_s_rights_not_taken));
      if (c.refuses) {
         EXPECT_EQ(said, "behind refused " + not_taken + "; mine refused " + not_taken + "; roots refused " + not_taken +
                             "; through refused " + not_taken + "; ");
      } else {
         // Its own walk may not enter root's folder, by its name or through root's process; the
         // user's own file is followed; root's is not the owner's.
         EXPECT_EQ(said, "behind not reached; mine followed; roots refused " +
                             std::to_string(static_cast<int>(jx::link_refusal::reason::not_the_owner_s)) +
                             "; through not reached; ");
      }
   }
   if (refused.count() == cases.size()) GTEST_SKIP() << refused.said();
}

// The owner's walk follows no magic link of /proc: each jumps to a file without a walk, to where
// the process that follows it stands (its working folder, its root, a folder it holds open),
// not where the link's owner could go. Root works in the user's folder (a `cp -a` copy keeps
// its owner) in root's 0700 folder; the user's links through such links to its files there are
// refused, naming the link and the magic link its text passes.
TEST_F(followed_links_test, the_owner_s_walk_follows_no_magic_link_of_proc) {
   const fs::path vault = root() / "vault";
   const fs::path copy = vault / "copy";
   fs::create_directories(copy / "disk");
   std::ofstream(copy / "own") << "the user's, in root's folder";
   for (const char* f : {"copy", "copy/own", "copy/disk"}) ASSERT_EQ(::chown((vault / f).c_str(), other_uid, other_uid), 0);
   ASSERT_EQ(::chmod(vault.c_str(), 0700), 0);
   const std::string said = jx_test::answer_in_child([&]() -> std::string {
      if (::chdir(copy.c_str()) != 0) return "no working folder";
      const int held = ::open(copy.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (held == -1) return "no folder held";
      const std::string pid = std::to_string(::getpid()), fd = std::to_string(held);
      struct magic_case {
         std::string text;   ///< of the user's link l
         std::string path;   ///< walked, in node/
         std::string magic;  ///< the magic link the refusal names
      };
      const std::vector<magic_case> cases = {
         {"/proc/self/cwd/own", "l", "/proc/self/cwd"},
         {"/proc/thread-self/cwd/own", "l", "/proc/thread-self/cwd"},
         {"/dev/fd/../cwd/own", "l", "/dev/fd/../cwd"},
         {"/proc/" + pid + "/cwd/own", "l", "/proc/" + pid + "/cwd"},
         {"/proc/self/cwd/disk", "l/new", "/proc/self/cwd"},
         {"/proc/self/cwd/disk/new", "l", "/proc/self/cwd"},
         {"/proc/self/root" + copy.string() + "/own", "l", "/proc/self/root"},
         {"/proc/self/fd/" + fd + "/own", "l", "/proc/self/fd/" + fd},
         {"/proc/" + pid + "/fd/" + fd + "/disk", "l/new", "/proc/" + pid + "/fd/" + fd},
      };
      std::string out;
      for (const auto& m : cases) {
         std::error_code ec;
         fs::remove(node() / "l", ec);
         fs::create_symlink(m.text, node() / "l");
         if (::lchown((node() / "l").c_str(), other_uid, other_uid) != 0) return "no link";
         try {
            const jx::walked_path w = jx::walk_to_name(node() / m.path);
            out += m.text + ": followed to " + w.resolved().string() + "\n";
         } catch (const jx::link_refusal& e) {
            const std::string words = e.what();
            if (e.why() != jx::link_refusal::reason::through_a_magic_link || e.folder() != m.magic ||
                words.rfind("refusing to follow the symbolic link " + (node() / "l").generic_string() + " of ", 0) != 0 ||
                words.find(" its text passes " + m.magic + ", a link of /proc") == std::string::npos)
               out += m.text + ": " + words + "\n";
         }
      }
      return out;
   });
   EXPECT_EQ(said, "") << "a link not refused for the magic link its text passes";
   EXPECT_TRUE(jx_test::same_bytes(read_all(copy / "own"), "the user's, in root's folder"));
}

// A link through the /proc folder of another user's process (root's, standing in root's 0700
// folder) is one its owner may not look into: refused as the kernel refuses that user, at that
// process's folder, whichever way the walk goes.
TEST_F(followed_links_test, a_link_through_another_process_s_proc_folder_is_refused_as_its_owner_may_not_enter_it) {
   const fs::path vault = root() / "vault";
   fs::create_directories(vault);
   std::ofstream(vault / "own") << "the user's, in root's folder";
   ASSERT_EQ(::chown((vault / "own").c_str(), other_uid, other_uid), 0);
   ASSERT_EQ(::chmod(vault.c_str(), 0700), 0);
   jx_test::holding_child admin;
   ASSERT_TRUE(admin.start([&](const auto& held) {
      if (make_dumpable() && ::chdir(vault.c_str()) == 0) held();
   }));
   const std::string proc = "/proc/" + std::to_string(admin.pid());
   for (const std::string& text : {proc + "/cwd/own", proc + "/root" + (vault / "own").string()}) {
      SCOPED_TRACE(text);
      const fs::path l = node() / "l";
      std::error_code ec;
      fs::remove(l, ec);
      link(l, text, other_uid);
      try {
         const jx::walked_path w = jx::walk_to_name(l);
         ADD_FAILURE() << "followed to " << w.resolved();
      } catch (const jx::link_refusal& e) {
         EXPECT_EQ(e.why(), jx::link_refusal::reason::owner_may_not_enter) << e.what();
         EXPECT_EQ(e.folder(), proc) << e.what();
      }
   }
   EXPECT_TRUE(jx_test::same_bytes(read_all(vault / "own"), "the user's, in root's folder"));
}

// The owner's walk takes the groups its owner was given and no other: not the groups of the run
// (root's supplementary groups), nor, for a user the system does not know, the group a link took
// from the set-group-ID folder it stands in.
TEST_F(followed_links_test, the_owner_s_walk_takes_only_the_groups_its_owner_was_given) {
   constexpr gid_t team = 4242;
   // Root's folders that a group may enter: root's own group, and a team's.
   for (const auto& [f, group] : {std::pair{"roots-group", gid_t(0)}, std::pair{"team", team}}) {
      fs::create_directories(root() / f);
      std::ofstream(root() / f / "own") << "the user's";
      ASSERT_EQ(::chown((root() / f).c_str(), 0, group), 0);
      ASSERT_EQ(::chmod((root() / f).c_str(), 0750), 0);
   }
   ASSERT_EQ(::chown((root() / "roots-group" / "own").c_str(), other_uid, other_uid), 0);
   ASSERT_EQ(::chown((root() / "team" / "own").c_str(), unknown_uid, unknown_uid), 0);
   // The user's link; and in its set-group-ID folder of the team's group, the link of a user the
   // system does not know, which took the team's group from that folder.
   link(node() / "l", root() / "roots-group" / "own", other_uid);
   const fs::path shared = dir.path() / "shared";
   fs::create_directories(shared);
   ASSERT_EQ(::chown(shared.c_str(), unknown_uid, team), 0);
   ASSERT_EQ(::chmod(shared.c_str(), 02755), 0);
   fs::create_symlink(root() / "team" / "own", shared / "u");
   ASSERT_EQ(::lchown((shared / "u").c_str(), unknown_uid, static_cast<gid_t>(-1)), 0);
   struct stat u {};
   ASSERT_EQ(::lstat((shared / "u").c_str(), &u), 0);
   ASSERT_EQ(u.st_gid, team) << "the link did not take the folder's group";
   const std::string said = jx_test::answer_in_child([&]() -> std::string {
      // The run holds both groups beside its own.
      const gid_t groups[2] = {0, team};
      if (::setgroups(2, groups) != 0) return "no groups";
      std::string out;
      for (const fs::path& l : {node() / "l", shared / "u"}) {
         try {
            const jx::walked_path w = jx::walk_to_name(l);
            out += l.filename().string() + " followed; ";
         } catch (const jx::link_refusal& e) {
            out += l.filename().string() + " refused " + std::to_string(static_cast<int>(e.why())) + " at " +
                   e.folder().string() + "; ";
         }
      }
      return out;
   });
   const std::string may_not_enter = std::to_string(static_cast<int>(jx::link_refusal::reason::owner_may_not_enter));
   EXPECT_EQ(said, "l refused " + may_not_enter + " at " + (root() / "roots-group").string() + "; u refused " +
                       may_not_enter + " at " + (root() / "team").string() + "; ");
}

// Where the walk ends: the folder of the last name, or the component it could not enter and why.
TEST_F(followed_links_test, a_walk_ends_in_the_folder_of_the_last_name_or_tells_the_folder_it_could_not_enter) {
   std::ofstream(node() / "disk" / "blocks.index") << "the user's";
   struct walk_case {
      std::string name;
      std::string path;       ///< in the test's folder
      bool to_folder;
      int error;              ///< 0: reached
      std::string folder;     ///< in the test's folder: the folder held, or the one not entered
      std::string last_name;  ///< when reached
   };
   const std::vector<walk_case> cases = {
      {"a name there", "node/disk/blocks.index", false, 0, "node/disk", "blocks.index"},
      {"a name not there yet", "node/disk/new", false, 0, "node/disk", "new"},
      {"\"..\" taken from the folder held", "node/disk/../own", false, 0, "node", "own"},
      {"\".\" and empty parts skipped", "node/./disk//blocks.index", false, 0, "node/disk", "blocks.index"},
      {"a folder that ends in \"..\"", "node/disk/..", false, 0, "node", "."},
      {"a folder not there on the way", "node/gone/blocks.index", false, ENOENT, "node/gone", ""},
      {"a file on the way", "node/own/blocks.index", false, ENOTDIR, "node/own", ""},
      {"to a folder", "node/disk", true, 0, "node/disk", "."},
      {"to a folder not there", "node/gone", true, ENOENT, "node/gone", ""},
      {"to a file as a folder", "node/own", true, ENOTDIR, "node/own", ""},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const fs::path p = dir.path() / c.path;
      const jx::walked_path w = c.to_folder ? jx::walk_to_folder(p) : jx::walk_to_name(p);
      EXPECT_EQ(w.path(), p);
      EXPECT_EQ(w.error(), c.error) << std::strerror(w.error());
      if (c.error == 0) {
         ASSERT_TRUE(w.reached());
         EXPECT_TRUE(same_folder(w.dir_fd(), dir.path() / c.folder));
         EXPECT_EQ(w.name(), c.last_name);
      } else {
         EXPECT_FALSE(w.reached());
         EXPECT_EQ(w.unreached(), dir.path() / c.folder);
         errno = 0;
         EXPECT_EQ(w.open(O_RDONLY), -1);
         EXPECT_EQ(errno, c.error);
      }
   }
   // A descriptor's link under /proc is not walked by its text ("pipe:[N]"): it opens the pipe.
   int ends[2];
   ASSERT_EQ(::pipe(ends), 0);
   {
      const jx::walked_path w = jx::walk_to_name("/dev/fd/" + std::to_string(ends[1]));
      ASSERT_TRUE(w.reached());
      EXPECT_TRUE(w.kernel_link());
      const int fd = w.open(O_WRONLY);
      ASSERT_NE(fd, -1) << std::strerror(errno);
      EXPECT_EQ(::write(fd, "x", 1), 1);
      ::close(fd);
      char c = 0;
      EXPECT_EQ(::read(ends[0], &c, 1), 1);
      EXPECT_EQ(c, 'x');
   }
   ::close(ends[0]);
   ::close(ends[1]);
   // A folder listed after the walk is reopened from what the walk holds.
   const int listed = jx::open_walked_folder(node() / "disk", O_RDONLY | O_DIRECTORY);
   ASSERT_NE(listed, -1) << std::strerror(errno);
   EXPECT_TRUE(same_folder(listed, node() / "disk"));
   ::close(listed);
}

// Words offered to another account name what a path reaches by the path the system gives the
// folder the walk reached: through none of the links of the given spelling, a file's own name
// kept (a link there is what a run replaces), names not there yet kept below the folder that
// stands; nothing where the walk reaches no folder.
TEST_F(followed_links_test, the_path_words_give_another_account_runs_through_no_link_of_the_given_spelling) {
   std::ofstream(node() / "disk" / "blocks.index") << "the user's";
   link(dir.path() / "to_disk", node() / "disk", 0);
   link(node() / "disk" / "alias", node() / "own", other_uid);
   const fs::path real = fs::canonical(dir.path());
   const struct {
      std::string name;
      std::string path;  ///< in the test's folder
      bool folder;
      std::optional<std::string> named;  ///< in the test's folder, as the system spells it
   } cases[] = {
      {"a folder through a link", "to_disk", true, "node/disk"},
      {"a folder ending in \"/\" through a link", "to_disk/", true, "node/disk"},
      {"folders not there yet below a link", "to_disk/new/deeper", true, "node/disk/new/deeper"},
      {"a file in a folder reached through a link", "to_disk/blocks.index", false, "node/disk/blocks.index"},
      {"a file not there yet", "to_disk/new.index", false, "node/disk/new.index"},
      {"a link as the file's own name", "to_disk/alias", false, "node/disk/alias"},
      {"\"..\" after a link, taken from the folder the walk came through", "to_disk/../own", false, "node/own"},
      {"a file on the way", "node/own/blocks.index", false, std::nullopt},
      {"a file as a folder", "node/own", true, std::nullopt},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto named = jx::path_another_walks(dir.path() / c.path, c.folder);
      if (!c.named) {
         EXPECT_FALSE(named) << *named;
         continue;
      }
      ASSERT_TRUE(named);
      EXPECT_EQ(*named, real / *c.named);
   }
}

// A user who may enter a folder but not list it (search right only) walks through it and opens
// what is in it; one who may not enter it is told that folder.
TEST_F(followed_links_test, a_folder_entered_but_not_listed_is_walked_and_one_not_entered_is_told) {
   fs::create_directories(root() / "enter");
   std::ofstream(root() / "enter" / "blocks.log") << "root's log";
   ASSERT_EQ(::chmod((root() / "enter" / "blocks.log").c_str(), 0644), 0);
   ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
   ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
   for (const mode_t mode : {mode_t(0711), mode_t(0751), mode_t(0700)}) {
      SCOPED_TRACE("mode " + std::to_string(mode));
      ASSERT_EQ(::chmod((root() / "enter").c_str(), mode), 0);
      const std::string said = jx_test::answer_in_child([&]() -> std::string {
         if (::setgroups(0, nullptr) != 0 || ::setgid(other_uid) != 0 || ::setuid(other_uid) != 0) return "no user";
         const jx::walked_path folder = jx::walk_to_folder(root() / "enter");
         if (!folder.reached()) return "unreached " + folder.unreached().string() + ": " + std::strerror(folder.error());
         const jx::walked_path w = jx::walk_to_name(root() / "enter" / "blocks.log");
         if (!w.reached()) return "unreached " + w.unreached().string() + ": " + std::strerror(w.error());
         const int fd = w.open(O_RDONLY);
         if (fd == -1) return std::string("unopened: ") + std::strerror(errno);
         char buf[64];
         const ssize_t n = ::read(fd, buf, sizeof buf);
         ::close(fd);
         return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "unread";
      });
      if (mode == 0700)
         EXPECT_EQ(said, "unreached " + (root() / "enter").string() + ": " + std::strerror(EACCES));
      else
         EXPECT_EQ(said, "root's log");
   }
}

// A look on the way that fails otherwise (a failing disk) is no answer: it names the path.
TEST_F(followed_links_test, a_failed_open_on_the_way_is_told_naming_the_path) {
   const fs::path p = node() / "disk" / "blocks.index";
   for (const auto& row : {std::pair{jx_test::call_kind::open, (node() / "disk").string()},
                           std::pair{jx_test::call_kind::open, node().string()},
                           std::pair{jx_test::call_kind::look, p.string()}}) {
      // Named, not bound: a lambda may not capture a structured binding (C++20 before clang 16).
      const jx_test::call_kind kind = row.first;
      const std::string part = row.second;
      SCOPED_TRACE(part);
      const std::string said = jx_test::answer_in_child(
          [&]() -> std::string {
             if (!jx_test::fail_calls(kind, part, EIO, 1)) return "skipped";
             const jx::walked_path w = jx::walk_to_name(p);
             return w.reached() ? "reached" : "unreached";
          },
          [](const std::exception& e) {
             const auto* f = dynamic_cast<const jx::look_failure*>(&e);
             return f == nullptr ? std::string("other: ") + e.what() : std::string(f->what()) + " @" + f->file().string();
          });
      if (said == "skipped") GTEST_SKIP() << "this system does not let a process answer its own calls (seccomp)";
      EXPECT_EQ(said, "cannot examine " + p.generic_string() + ": " + std::strerror(EIO) + " @" + p.string());
   }
}

// Names swapped on the way after a folder was reached change nothing of where the walk ends:
// the user's folder swapped for its link to root's folder just before the last name is opened.
TEST_F(followed_links_test, a_folder_swapped_for_a_link_after_the_walk_reached_it_leads_nowhere_else) {
   std::ofstream(node() / "disk" / "blocks.index") << "the user's";
   std::ofstream(root() / "folder" / "blocks.index") << "root's";
   link(node() / "swap", root() / "folder", other_uid);
   const std::string said = jx_test::answer_in_child([&]() -> std::string {
      if (!jx_test::swap_before_call(jx_test::call_kind::open, "blocks.index", 0, (node() / "disk").string(),
                                     (node() / "swap").string()))
         return "skipped";
      const jx::walked_path w = jx::walk_to_name(node() / "disk" / "blocks.index");
      const int fd = w.open(O_RDWR | O_TRUNC);
      if (fd == -1) return std::string("unopened: ") + std::strerror(errno);
      const bool written = ::write(fd, "new", 3) == 3;
      ::close(fd);
      return written ? "written" : "unwritten";
   });
   if (said == "skipped") GTEST_SKIP() << "this system does not let a process answer its own calls (seccomp)";
   EXPECT_EQ(said, "written");
   // The swap was made: the user's folder now stands at the other name, and holds what was written.
   ASSERT_TRUE(fs::is_symlink(node() / "disk"));
   EXPECT_TRUE(jx_test::same_bytes(read_all(root() / "folder" / "blocks.index"), "root's"));
   EXPECT_TRUE(jx_test::same_bytes(read_all(node() / "swap" / "blocks.index"), "new"));
}

// Every opener of a file by its path walks it once: the user's folder swapped for its link to
// root's folder just before the file (or the folder) is opened leads nothing there, whether the
// open then fails or goes to the user's folder, now at the other name.
TEST_F(followed_links_test, every_open_by_path_stays_in_the_folder_walked_when_a_folder_is_swapped_for_a_link) {
   const fs::path file = node() / "disk" / "data.bin";
   struct opener_case {
      std::string name;
      std::string swapped_before;  ///< the open whose name holds this
      std::function<std::string()> open;
      std::string said;     ///< what the open gave (the start of a refusal)
      std::string in_user;  ///< what the user's file then holds
   };
   const auto read_cfile = [&] {
      jx::cfile f;
      f.set_path(file);
      f.open("rb");
      f.seek_end(0);
      std::string text(f.tellp(), '\0');
      f.seek(0);
      f.read(text.data(), text.size());
      return text;
   };
   const std::vector<opener_case> cases = {
      {"a file read", "data.bin", read_cfile, "the user's", "the user's"},
      {"a file written in place", "data.bin",
       [&] {
          jx::cfile f;
          f.set_path(file);
          f.open("rb+");
          f.write("new", 3);
          f.flush();
          return std::string("written");
       },
       "written", "new user's"},
      {"an input", "data.bin",
       [&] {
          jx::regular_input in = jx::regular_input::open(file);
          if (!in.is_open()) return std::string("unopened");
          char buf[16] = {};
          const ssize_t n = ::read(in.fd(), buf, sizeof buf);
          return n < 0 ? std::string("unread") : std::string(buf, static_cast<size_t>(n));
       },
       "the user's", "the user's"},
      {"a replaced file", "data.bin",
       [&] {
          jx::write_file_durably(file, "new");
          return std::string("written");
       },
       "written", "new"},
      {"a folder's lock", (node() / "disk").string(),
       [&] {
          auto lock = jx::directory_lock::try_lock(node() / "disk", "blocks.lock");
          return std::string(lock ? "locked" : "held");
       },
       "refused: refusing to follow the symbolic link " + (node() / "disk").string(), "the user's"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::error_code ec;
      fs::remove(node() / "disk", ec);
      fs::remove_all(node() / "swap");
      fs::remove_all(root() / "folder");
      fs::create_directories(root() / "folder");
      std::ofstream(root() / "folder" / "data.bin") << "root's";
      fs::create_directories(node() / "disk");
      ASSERT_EQ(::chown((node() / "disk").c_str(), other_uid, other_uid), 0);
      std::ofstream(file) << "the user's";
      link(node() / "swap", root() / "folder", other_uid);
      const std::string said = jx_test::answer_in_child(
          [&]() -> std::string {
             if (!jx_test::swap_before_call(jx_test::call_kind::open, c.swapped_before, 0, (node() / "disk").string(),
                                            (node() / "swap").string()))
                return "skipped";
             return c.open();
          },
          [](const std::exception& e) { return std::string("refused: ") + e.what(); });
      if (said == "skipped") GTEST_SKIP() << "this system does not let a process answer its own calls (seccomp)";
      // The swap was made, and root's folder holds what it held, nothing more.
      EXPECT_TRUE(fs::is_symlink(node() / "disk")) << said;
      EXPECT_EQ(said.substr(0, c.said.size()), c.said);
      EXPECT_TRUE(jx_test::same_bytes(read_all(node() / "swap" / "data.bin"), c.in_user));
      EXPECT_TRUE(jx_test::same_bytes(read_all(root() / "folder" / "data.bin"), "root's")) << said;
      size_t entries = 0;
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(root() / "folder")) ++entries;
      EXPECT_EQ(entries, 1u) << said;
   }
}

namespace {

/// What the walk of `p` reaches and reads there, or why it reached nothing.
std::string read_walked(const fs::path& p) {
   const jx::walked_path w = jx::walk_to_name(p);
   const int fd = w.open(O_RDONLY);
   if (fd == -1) return std::string("unopened: ") + std::strerror(errno);
   char buf[64];
   const ssize_t n = ::read(fd, buf, sizeof buf);
   ::close(fd);
   return n < 0 ? std::string("unread") : std::string(buf, static_cast<size_t>(n));
}

/// The last names of the folder `dir`'s listing, in order.
std::vector<std::string> listed_names(const fs::path& dir) {
   std::vector<std::string> names;
   for (const auto& e : jx::listing_of(dir)) names.push_back(e.filename().string());
   std::sort(names.begin(), names.end());
   return names;
}

/// The (device, inode) of what `p` names now, links followed.
std::pair<dev_t, ino_t> identity(const fs::path& p) {
   struct stat st {};
   if (::stat(p.c_str(), &st) != 0) return {0, 0};
   return {st.st_dev, st.st_ino};
}

/// The process's working folder, put back when this goes.
struct working_folder {
   explicit working_folder(const fs::path& to) : was(fs::current_path()) { fs::current_path(to); }
   ~working_folder() {
      std::error_code ec;
      fs::current_path(was, ec);
   }
   fs::path was;
};

}  // namespace

// A folder held while a command works in it: the user's folder D is exchanged with its folder E,
// or replaced by its link to E, after D was held. Every walk and look under D's name then still
// reaches the folder D was, however the held name was spelt; once the hold ends, each reaches
// what the name says again.
TEST_F(followed_links_test, a_held_folder_is_what_every_later_walk_under_its_name_starts_from) {
   const fs::path a = node() / "a";
   const working_folder in_test_folder(dir.path());
   // The operator's own links to the user's folder a, and to D in it.
   fs::create_symlink(a, dir.path() / "op");
   fs::create_symlink(a / "D", dir.path() / "opD");
   struct hold_case {
      std::string name;
      std::string held_as;    ///< the spelling held (relative ones in the test's folder)
      std::string looked_as;  ///< the spelling of D the walks use
      bool by_link;           ///< D replaced by the user's link to E, else exchanged with E
   };
   const std::string D = a.string() + "/D";
   std::vector<hold_case> cases;
   for (const bool by_link : {false, true}) {
      cases.push_back({"held and looked at by its absolute name", D, D, by_link});
      cases.push_back({"held with a trailing slash", D + "/", D, by_link});
      cases.push_back({"held by a relative name, looked at by the absolute one", "node/a/D", D, by_link});
      cases.push_back({"held by the absolute name, looked at by a relative one", D, "node/a/D", by_link});
      cases.push_back({"held through the operator's link, looked at by the name it resolves to", "op/D", D, by_link});
      cases.push_back({"held and looked at through the operator's link", "op/D", "op/D", by_link});
      cases.push_back({"held through \"..\", looked at by the absolute name", a.string() + "/E/../D", D, by_link});
      cases.push_back({"held by the absolute name, looked at through \"..\"", D, a.string() + "/E/../D", by_link});
      cases.push_back({"held by the absolute name, looked at by a relative name through \"..\"", D, "node/disk/../a/D",
                       by_link});
      cases.push_back({"held by a relative name through \"..\", looked at through the operator's link",
                       "node/disk/../a/D", "op/D", by_link});
      cases.push_back({"held and looked at by the operator's link to D itself", "opD", "opD", by_link});
   }
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (c.by_link ? " (D replaced by a link)" : " (D exchanged with E)"));
      fs::remove_all(a);
      for (const char* f : {"D", "E", "D/sub", "D/sub2"}) fs::create_directories(a / f);
      std::ofstream(a / "D" / "f") << "D's";
      std::ofstream(a / "D" / "only-in-D") << "";
      std::ofstream(a / "E" / "f") << "E's";
      std::ofstream(a / "E" / "only-in-E") << "";
      for (const auto& e : fs::recursive_directory_iterator(a)) ASSERT_EQ(::lchown(e.path().c_str(), other_uid, other_uid), 0);
      ASSERT_EQ(::chown(a.c_str(), other_uid, other_uid), 0);
      const auto d_folder = identity(a / "D"), d_file = identity(a / "D" / "f"), e_folder = identity(a / "E");
      const fs::path P = c.looked_as;
      {
         const jx::held_folder held(c.held_as);
         ASSERT_TRUE(held.held());
         if (c.by_link) {
            fs::rename(a / "D", a / "D-moved");
            link(a / "D", a / "E", other_uid);
         } else {
            ASSERT_TRUE(jx_test::exchange_names((a / "D").string(), (a / "E").string()));
         }
         EXPECT_EQ(read_walked(P / "f"), "D's");
         const jx::walked_path folder = jx::walk_to_folder(P);
         ASSERT_TRUE(folder.reached());
         struct stat st {};
         ASSERT_EQ(::fstat(folder.dir_fd(), &st), 0);
         EXPECT_EQ(std::make_pair(st.st_dev, st.st_ino), d_folder);
         ASSERT_EQ(jx::look_walked(P / "f", st, true), 0) << std::strerror(errno);
         EXPECT_EQ(std::make_pair(st.st_dev, st.st_ino), d_file);
         ASSERT_EQ(jx::look_walked(P, st, true), 0) << std::strerror(errno);
         EXPECT_EQ(std::make_pair(st.st_dev, st.st_ino), d_folder);
         EXPECT_EQ(jx::status_of(P / "only-in-D").type(), fs::file_type::regular);
         EXPECT_EQ(jx::status_of(P / "only-in-E").type(), fs::file_type::not_found);
         EXPECT_EQ(listed_names(P), (std::vector<std::string>{"f", "only-in-D", "sub", "sub2"}));
         // The folder's own name is a last name like any: walked from the folder before it, it
         // names what stands there now, and a look that does not follow it (lstat) sees that.
         const jx::walked_path own = jx::walk_to_name(P, false);
         ASSERT_TRUE(own.reached());
         EXPECT_EQ(own.name(), P.filename().string());
         EXPECT_TRUE(same_folder(own.dir_fd(), P.has_parent_path() ? P.parent_path() : fs::path(".")));
         struct stat now {};
         ASSERT_EQ(::lstat(P.c_str(), &now), 0);
         ASSERT_EQ(own.look(st), 0);
         EXPECT_EQ(std::make_tuple(st.st_dev, st.st_ino, st.st_mode), std::make_tuple(now.st_dev, now.st_ino, now.st_mode));
         ASSERT_EQ(jx::look_walked(P, st, false), 0) << std::strerror(errno);
         EXPECT_EQ(std::make_tuple(st.st_dev, st.st_ino, st.st_mode), std::make_tuple(now.st_dev, now.st_ino, now.st_mode))
             << "a look that does not follow the held name answered as if it did";
         if (c.by_link) {
            EXPECT_TRUE(S_ISLNK(now.st_mode));
         } else if (P.filename() == "D") {
            EXPECT_EQ(std::make_pair(now.st_dev, now.st_ino), e_folder);
         }
      }
      // The hold ended: the names lead where they say.
      EXPECT_EQ(read_walked(P / "f"), "E's");
      EXPECT_EQ(jx::status_of(P / "only-in-E").type(), fs::file_type::regular);
      EXPECT_EQ(jx::status_of(P / "only-in-D").type(), fs::file_type::not_found);
      EXPECT_EQ(listed_names(P), (std::vector<std::string>{"f", "only-in-E"}));
      struct stat st {};
      ASSERT_EQ(jx::look_walked(P, st, true), 0) << std::strerror(errno);
      EXPECT_EQ(std::make_pair(st.st_dev, st.st_ino), e_folder);
      const jx::walked_path folder = jx::walk_to_folder(P);
      ASSERT_TRUE(folder.reached());
      ASSERT_EQ(::fstat(folder.dir_fd(), &st), 0);
      EXPECT_EQ(std::make_pair(st.st_dev, st.st_ino), e_folder);
   }
}

// A held folder is found by what a walk reaches: a path through ".." reaches it from the walk's
// own record of the folders it came through, whatever the kernel says of where they stand now.
// Of two held folders, one inside the other, a walk starts from the deeper; a folder not there is
// not held, and one that stands but cannot be held stops its holder; a hold moved to another
// lasts until that one ends.
TEST_F(followed_links_test, a_held_folder_is_found_through_dot_dot_nesting_and_a_failed_hold_is_told) {
   const fs::path a = node() / "a";
   const auto fresh = [&] {
      fs::remove_all(a);
      for (const char* f : {"D/sub", "D/sub2", "E"}) fs::create_directories(a / f);
      std::ofstream(a / "D" / "f") << "D's";
      std::ofstream(a / "E" / "f") << "E's";
      std::ofstream(a / "D" / "sub" / "g") << "sub's";
      std::ofstream(a / "D" / "sub2" / "g") << "sub2's";
      // Where a walk that took ".." after a link to "/" back to a would read: a's own copy of
      // the test's folders.
      fs::create_directories(a / a.relative_path() / "E");
      std::ofstream(a / a.relative_path() / "E" / "f") << "a mirror's";
      for (const auto& e : fs::recursive_directory_iterator(a)) ASSERT_EQ(::lchown(e.path().c_str(), other_uid, other_uid), 0);
      ASSERT_EQ(::chown(a.c_str(), other_uid, other_uid), 0);
      // Root's link to "/".
      fs::create_symlink("/", a / "r");
   };
   const auto exchange = [](const fs::path& x, const fs::path& y) {
      ASSERT_TRUE(jx_test::exchange_names(x.string(), y.string()));
   };
   {
      SCOPED_TRACE("a path with \"..\"");
      fresh();
      const jx::held_folder held(a / "D");
      ASSERT_TRUE(held.held());
      exchange(a / "D", a / "E");
      // a/E is now the folder D was, its ".." is a, and the name a/D leads to the folder E was:
      // the walk resolves a/E/../D to a/D, which is held.
      EXPECT_EQ(read_walked(a / "E" / ".." / "D" / "f"), "D's");
      EXPECT_EQ(read_walked(a / "D" / "sub" / ".." / "f"), "D's");
      EXPECT_EQ(read_walked(a / "D" / "f"), "D's");
   }
   {
      SCOPED_TRACE("held by a spelling through \"..\"");
      fresh();
      fs::create_directories(a / "E" / "D");
      std::ofstream(a / "E" / "D" / "f") << "E/D's";
      fs::create_directories(a / "G");
      std::ofstream(a / "G" / "f") << "G's";
      const jx::held_folder held(a / "E" / ".." / "D");
      ASSERT_TRUE(held.held());
      exchange(a / "D", a / "G");
      EXPECT_EQ(read_walked(a / "E" / ".." / "D" / "f"), "D's");
      // Spelt without its "..", the held name is another folder's.
      EXPECT_EQ(read_walked(a / "E" / "D" / "f"), "E/D's");
   }
   for (const bool deeper_first : {false, true}) {
      SCOPED_TRACE(deeper_first ? "nested, the deeper held first" : "nested, the deeper held last");
      fresh();
      std::vector<jx::held_folder> held;
      for (const fs::path& f : deeper_first ? std::vector<fs::path>{a / "D" / "sub", a / "D"}
                                            : std::vector<fs::path>{a / "D", a / "D" / "sub"}) {
         held.emplace_back(f);
         ASSERT_TRUE(held.back().held());
      }
      exchange(a / "D" / "sub", a / "D" / "sub2");
      EXPECT_EQ(read_walked(a / "D" / "sub" / "g"), "sub's");
      exchange(a / "D", a / "E");
      EXPECT_EQ(read_walked(a / "D" / "sub" / "g"), "sub's");
      EXPECT_EQ(read_walked(a / "D" / "f"), "D's");
   }
   {
      SCOPED_TRACE("folders not there");
      fresh();
      for (const fs::path& p : {a / "missing", a / "missing" / "deeper"}) {
         SCOPED_TRACE(p.string());
         const jx::held_folder held(p);
         EXPECT_FALSE(held.held());
         try {
            const jx::held_folder must(p, true);
            ADD_FAILURE() << "a folder that must stand was held though it is not there";
         } catch (const jx::look_failure& e) {
            EXPECT_EQ(e.code().value(), ENOENT);
            EXPECT_EQ(e.file(), p);
         }
      }
      // Nothing was held by them: the walk goes by the names.
      const jx::held_folder missing(a / "gone");
      fs::create_directories(a / "gone");
      std::ofstream(a / "gone" / "f") << "made since";
      EXPECT_EQ(read_walked(a / "gone" / "f"), "made since");
   }
   {
      SCOPED_TRACE("folders that stand but cannot be held");
      fresh();
      link(node() / "to-root", root() / "folder", other_uid);  // a link root may not follow
      struct unheld_case {
         fs::path path;
         int error;  ///< of the look_failure thrown; 0: a link refused
      };
      for (const auto& c : {unheld_case{a / "D" / "f", ENOTDIR}, unheld_case{a / "D" / "f" / "deeper", ENOTDIR},
                            unheld_case{node() / "to-root", 0}, unheld_case{node() / "to-root" / "x", 0}}) {
         SCOPED_TRACE(c.path.string());
         try {
            const jx::held_folder held(c.path);
            ADD_FAILURE() << "held: " << held.held();
         } catch (const jx::link_refusal& e) {
            EXPECT_EQ(c.error, 0) << e.what();
            EXPECT_EQ(e.link(), node() / "to-root");
         } catch (const jx::look_failure& e) {
            EXPECT_EQ(e.code().value(), c.error) << e.what();
            EXPECT_EQ(e.file(), c.path);
         }
      }
   }
   {
      SCOPED_TRACE("a hold moved");
      fresh();
      jx::held_folder kept;
      {
         jx::held_folder first(a / "D");
         kept = std::move(first);
         EXPECT_FALSE(first.held());
      }
      EXPECT_TRUE(kept.held());
      exchange(a / "D", a / "E");
      EXPECT_EQ(read_walked(a / "D" / "f"), "D's");
      jx::held_folder moved_on(std::move(kept));
      EXPECT_EQ(read_walked(a / "D" / "f"), "D's");
      moved_on = jx::held_folder();
      EXPECT_FALSE(moved_on.held());
      EXPECT_EQ(read_walked(a / "D" / "f"), "E's");
   }
}

// ".." is taken from the walk's own record of the folders it came through: a folder moved by its
// owner just after the walk reached it does not take the walk to where it stands now. "/" is its
// own parent; after a link, ".." is the parent of where the link led, as the kernel resolves it;
// a relative path that climbs out of the working folder goes on from the folders its name leads
// through, and stops when that name no longer leads to the working folder.
TEST_F(followed_links_test, dot_dot_goes_back_through_the_folders_the_walk_reached) {
   const fs::path a = node() / "a";
   const auto fresh = [&] {
      fs::remove_all(a);
      for (const char* f : {"D/sub", "E/F", "W"}) fs::create_directories(a / f);
      std::ofstream(a / "f") << "a's";
      std::ofstream(a / "E" / "f") << "E's";
      std::ofstream(a / "E" / "F" / "f") << "F's";
      std::ofstream(a / "D" / "f") << "D's";
      // Where a walk that took ".." after a link to "/" back to a would read: a's own copy of
      // the test's folders.
      fs::create_directories(a / a.relative_path() / "E");
      std::ofstream(a / a.relative_path() / "E" / "f") << "a mirror's";
      for (const auto& e : fs::recursive_directory_iterator(a)) ASSERT_EQ(::lchown(e.path().c_str(), other_uid, other_uid), 0);
      ASSERT_EQ(::chown(a.c_str(), other_uid, other_uid), 0);
      // Root's link to "/".
      fs::create_symlink("/", a / "r");
   };
   struct climb_case {
      std::string name;
      fs::path cwd;        ///< the working folder of the walk
      fs::path path;       ///< walked there
      fs::path looked_at;  ///< the user's move is made just before the walk's descriptor look of this (none: empty)
      fs::path moved, to;  ///< renamed, or exchanged when `exchanged`
      bool exchanged;
      std::string read;     ///< what the walk reads, or
      std::string refusal;  ///< the start of the refusal
   };
   const std::string A = a.string();
   const fs::path deeper = a / "E" / "F" / "D";
   const std::vector<climb_case> cases = {
       {"a folder moved deeper once reached", dir.path(), a / "D" / ".." / "f", a / "D", a / "D", deeper, false, "a's", ""},
       {"a folder exchanged once reached", dir.path(), a / "D" / ".." / "f", a / "D", a / "D", a / "E" / "F", true, "a's", ""},
       {"the working folder's parent moved once the walk began", a / "D" / "sub", "../../f", a / "D" / "sub", a / "D",
        deeper, false, "",
        "cannot walk ../../f: it climbs by \"..\" out of the working folder " + A + "/D/sub, and that name leads to no folder now"},
       {"the working folder moved once the walk began", a / "D", "../f", a / "D", a / "D", deeper, false, "",
        "cannot walk ../f: it climbs by \"..\" out of the working folder " + A + "/D, and that name leads to no folder now"},
       {"the working folder exchanged once the walk began", a / "D", "../f", a / "D", a / "D", a / "E" / "F", true, "",
        "cannot walk ../f: it climbs by \"..\" out of the working folder " + A + "/D, and that name now leads to another folder"},
       {"a relative climb", a / "D" / "sub", "../../E/f", "", "", "", false, "E's", ""},
       {"\"..\" of \"/\" is \"/\"", dir.path(), fs::path("/../..") / a.relative_path() / "f", "", "", "", false, "a's", ""},
       {"\"..\" after a link to \"/\" is \"/\"", dir.path(), a / "r" / ".." / a.relative_path() / "E" / "f", "", "", "",
        false, "E's", ""},
       {"\"..\" after the operator's link is the parent of where it led", dir.path(), dir.path() / "toF" / ".." / "f", "",
        "", "", false, "E's", ""},
   };
   fs::create_symlink(a / "E" / "F", dir.path() / "toF");
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      fresh();
      struct stat moved_st {};
      if (!c.moved.empty()) {
         ASSERT_EQ(::stat(c.moved.c_str(), &moved_st), 0);
      }
      const std::string said = jx_test::answer_in_child(
          [&]() -> std::string {
             if (::chdir(c.cwd.c_str()) != 0) return "no working folder";
             if (!c.moved.empty()) {
                jx_test::call_plan plan;
                plan.kind = jx_test::call_kind::descriptor_look;
                plan.part = c.looked_at.string();
                plan.at_end = true;
                const std::string from = c.moved.string(), to = c.to.string();
                const bool exchanged = c.exchanged;
                plan.before = [from, to, exchanged] {
                   if (exchanged) jx_test::exchange_names(from, to);
                   else (void)::rename(from.c_str(), to.c_str());
                };
                if (!jx_test::act_on_calls(plan)) return "skipped";
             }
             return read_walked(c.path);
          },
          [](const std::exception& e) { return std::string("refused: ") + e.what(); });
      if (said == "skipped") GTEST_SKIP() << "this system does not let a process answer its own calls (seccomp)";
      if (!c.moved.empty()) {
         struct stat st {};
         ASSERT_EQ(::stat(c.to.c_str(), &st), 0);
         EXPECT_EQ(st.st_ino, moved_st.st_ino) << "the folder was not moved";
      }
      if (c.refusal.empty()) {
         EXPECT_EQ(said, c.read);
      } else {
         EXPECT_EQ(said.substr(0, c.refusal.size() + 9), "refused: " + c.refusal) << said;
      }
   }
}

// A hold that cannot be made is no hold passed over: a failure of any open of its walk stops
// its holder, naming the folder and why.
TEST_F(followed_links_test, a_failed_open_of_the_holding_walk_is_told) {
   const fs::path p = node() / "disk";
   int failed_opens = 0;
   for (int nth = 0;; ++nth) {
      SCOPED_TRACE("open " + std::to_string(nth + 1) + " fails");
      ASSERT_LT(nth, 100) << "the walk never ends";
      const std::string said = jx_test::answer_in_child(
          [&]() -> std::string {
             if (!jx_test::fail_calls(jx_test::call_kind::open, "/", EIO, 1, nth)) return "skipped";
             const jx::held_folder held(p);
             return held.held() ? "held" : "not held";
          },
          [](const std::exception& e) {
             const auto* f = dynamic_cast<const jx::look_failure*>(&e);
             return f == nullptr ? std::string("other: ") + e.what() : std::string(f->what()) + " @" + f->file().string();
          });
      if (said == "skipped") GTEST_SKIP() << "this system does not let a process answer its own calls (seccomp)";
      // Past the walk's last open, nothing fails.
      if (said == "held") break;
      ++failed_opens;
      EXPECT_EQ(said, "cannot examine " + p.generic_string() + ": " + std::strerror(EIO) + " @" + p.string());
   }
   // "/", each folder on the way, and the folder entered at the end.
   EXPECT_GE(failed_opens, static_cast<int>(std::distance(p.begin(), p.end())));
}

// A name that ends in "/" (or "/.") names a folder, as the kernel reads it: a look or an open of
// a file there fails with "Not a directory", a file is neither made nor written in place where a
// folder or nothing stands ("Is a directory"), and a link there is followed to the folder it
// names. Nothing is made or changed.
TEST_F(followed_links_test, a_name_that_ends_in_a_slash_names_a_folder) {
   const fs::path d = node() / "disk";
   std::ofstream(d / "file") << "the file";
   fs::create_directories(d / "folder");
   fs::create_symlink(d / "file", d / "to-file");
   fs::create_symlink(d / "folder", d / "to-folder");
   struct slash_case {
      std::string name;
      int look;      ///< errno of a look (0: a folder is seen)
      int write;     ///< of an open to write what stands there
      int create;    ///< of an open to write or make it (O_CREAT)
      int replaced;  ///< told by a writer that replaces a file
   };
   const std::vector<slash_case> cases = {
       {"file", ENOTDIR, ENOTDIR, EISDIR, ENOTDIR}, {"folder", 0, EISDIR, EISDIR, EISDIR},
       {"nothing", ENOENT, ENOENT, EISDIR, EISDIR},  {"to-file", ENOTDIR, ENOTDIR, EISDIR, ENOTDIR},
       {"to-folder", 0, EISDIR, EISDIR, EISDIR},
   };
   const auto before = [&] {
      std::vector<std::string> all;
      for (const auto& e : fs::recursive_directory_iterator(d))
         all.push_back(e.path().string() + (e.is_symlink() || !e.is_regular_file() ? "" : " " + read_all(e.path())));
      std::sort(all.begin(), all.end());
      return all;
   };
   const auto was = before();
   for (const auto& c : cases) {
      for (const std::string end : {"/", "/."}) {
         for (const bool follow_last : {true, false}) {
            const fs::path p = (d / c.name).string() + end;
            SCOPED_TRACE(p.string() + (follow_last ? "" : ", last link not followed"));
            const jx::walked_path w = jx::walk_to_name(p, follow_last);
            ASSERT_TRUE(w.reached());
            EXPECT_TRUE(w.names_folder());
            struct stat st {};
            errno = 0;
            const int looked = w.look(st);
            EXPECT_EQ(looked == 0 ? 0 : errno, c.look) << std::strerror(errno);
            if (looked == 0) {
               EXPECT_TRUE(S_ISDIR(st.st_mode));
            }
            errno = 0;
            EXPECT_EQ(jx::look_walked(p, st, follow_last) == 0 ? 0 : errno, c.look) << std::strerror(errno);
            for (const auto& [flags, err] : {std::pair{O_WRONLY, c.write}, std::pair{O_WRONLY | O_CREAT | O_TRUNC, c.create}}) {
               errno = 0;
               const int fd = w.open(flags, 0644);
               if (fd != -1) ::close(fd);
               EXPECT_EQ(fd == -1 ? errno : 0, err) << std::strerror(errno);
            }
            try {
               jx::write_file_durably(p, "new");
               ADD_FAILURE() << "written";
            } catch (const std::exception& e) {
               EXPECT_NE(std::string(e.what()).find(p.generic_string() + ": " + std::strerror(c.replaced)), std::string::npos)
                   << e.what();
            }
         }
      }
   }
   EXPECT_EQ(before(), was);
   // Without the slash, each is the name it always was.
   const jx::walked_path w = jx::walk_to_name(d / "file");
   EXPECT_FALSE(w.names_folder());
   EXPECT_EQ(w.name(), "file");
}

// Where openat2 is refused (a kernel before 5.6, a sandbox's seccomp filter that answers ENOSYS
// or EPERM), the owner's walk goes a name at a time, the kernel resolving no link: the walk's
// tests above, run again in a program whose openat2 is so refused, judge every link alike (the
// user's own links followed, its files behind root's folder refused, no magic link of /proc
// followed, another process's /proc folder refused as the kernel refuses it, only its own
// groups taken).
TEST_F(followed_links_test, without_openat2_the_owner_s_walk_judges_every_link_alike) {
   const std::string tests =
       "followed_links_test.a_link_is_followed_only_where_its_owner_could_go_to_what_it_owns:"
       "followed_links_test.the_owner_s_walk_follows_no_magic_link_of_proc:"
       "followed_links_test.a_link_through_another_process_s_proc_folder_is_refused_as_its_owner_may_not_enter_it:"
       "followed_links_test.the_owner_s_walk_takes_only_the_groups_its_owner_was_given:"
       "followed_links_test.a_run_that_cannot_take_the_owner_s_rights_refuses_unless_it_has_none_beyond_its_own";
   const std::string filter_arg = "--gtest_filter=" + tests;
   for (const int answer : {ENOSYS, EPERM}) {
      SCOPED_TRACE(std::strerror(answer));
      const jx_test::seccomp_filter refused({long(SYS_openat2)}, SECCOMP_RET_ERRNO | static_cast<uint32_t>(answer));
      const fs::path out = dir.path() / ("run-" + std::to_string(answer));
      char* const argv[] = {const_cast<char*>("jx_followed_links"), const_cast<char*>(filter_arg.c_str()), nullptr};
      const pid_t pid = ::fork();
      ASSERT_NE(pid, -1);
      if (pid == 0) {
         const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
         if (fd == -1 || ::dup2(fd, 1) != 1 || ::dup2(fd, 2) != 2) ::_exit(200);
         if (!refused.install()) ::_exit(201);
         open_how how{};
         how.flags = O_PATH;
         if (::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how) != -1 || errno != answer) ::_exit(202);
         ::execv("/proc/self/exe", argv);
         ::_exit(203);
      }
      int status = 0;
      while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
      }
      ASSERT_TRUE(WIFEXITED(status));
      if (WEXITSTATUS(status) == 201) GTEST_SKIP() << "this system has no seccomp filters";
      // The child's skips are its own, never shown as this test's.
      const std::string printed = read_all(out);
      const std::string said = jx_test::quoted_run(printed);
      EXPECT_EQ(WEXITSTATUS(status), 0) << said;
      // A test this system cannot run there (as here) says nothing of the walk, and is told as
      // such; every other one passed. Only where none could run is this test skipped, before it
      // checked anything.
      std::size_t passed = 0;
      std::string not_run;
      const auto ran = jx_test::child_tests(printed);
      for (const auto& t : ran) {
         if (t.verdict == "OK") ++passed;
         else if (t.verdict == "SKIPPED") not_run += t.name + ":\n" + t.said;
         else ADD_FAILURE() << t.name << " without openat2: " << (t.verdict.empty() ? "did not end" : t.verdict) << "\n" << said;
      }
      EXPECT_EQ(ran.size(), 5u) << said;
      if (passed == 0 && !not_run.empty() && answer == ENOSYS && !HasFailure())
         GTEST_SKIP() << "no test run again without openat2 could run here:\n" << not_run;
      EXPECT_GT(passed, 0u) << said;
      if (!not_run.empty()) jx_test::row_not_run(std::string("the tests run again with openat2 answering ") + std::strerror(answer), not_run);
   }
}

// A thread for the owner's walk that the system will not give (a pids limit, RLIMIT_NPROC) is no
// verdict on the link: the walk stops naming the link, its owner and that cause, in words.
TEST_F(followed_links_test, a_walk_whose_thread_cannot_be_made_names_the_link_and_the_cause) {
   link(node() / "mine", node() / "own", other_uid);
   // glibc makes a thread by clone3 and falls back to clone only where clone3 is missing.
   const jx_test::seccomp_filter no_threads({long(SYS_clone3)}, SECCOMP_RET_ERRNO | EAGAIN);
   const fs::path l = node() / "mine";
   const std::string said = jx_test::answer_in_child(
       [&]() -> std::string {
          if (!no_threads.install()) return "no filter";
          const jx::walked_path w = jx::walk_to_name(l);
          return "followed to " + w.resolved().string();
       },
       [](const std::exception& e) -> std::string {
          const auto* not_judged = dynamic_cast<const jx::link_not_judged*>(&e);
          return std::string(not_judged != nullptr && not_judged->code().value() == EAGAIN ? "" : "not told as such: ") +
                 e.what();
       });
   if (said == "no filter") GTEST_SKIP() << "this system has no seccomp filters";
   EXPECT_EQ(said, "cannot judge the symbolic link " + l.generic_string() + " of " + jx::user_text(other_uid) + " to " +
                       (node() / "own").generic_string() + ": no thread could be made to walk its text with the rights of " +
                       jx::user_text(other_uid) + " (" + std::strerror(EAGAIN) +
                       "), and a link of another user is followed only where its owner could go itself");
}

// An openat2 of the owner's walk that keeps answering EAGAIN (injected; the kernel answers so for
// a rename elsewhere meanwhile) is tried a bounded number of times, and the link is refused
// naming that cause. The injection answers EAGAIN ten times that bound, then ENOSYS: a walk that
// tried it without end would end there, on another answer.
TEST_F(followed_links_test, an_eagain_that_lasts_ends_the_owner_s_walk_with_a_bounded_refusal) {
   link(node() / "mine", node() / "own", other_uid);
   const jx_test::seccomp_filter busy({long(SYS_openat2)}, SECCOMP_RET_USER_NOTIF);
   const fs::path l = node() / "mine";
   const std::string said = jx_test::answer_in_child([&]() -> std::string {
      std::atomic<int> listener{-1};
      std::atomic<int> answered{0};
      std::atomic<bool> stop{false};
      std::thread answering([&] {
         while (listener.load() == -1) std::this_thread::yield();
         if (listener.load() < 0) return;
         jx_test::answer_calls(
             listener.load(),
             [&](const seccomp_notif&, seccomp_notif_resp& r) {
                r.flags = 0;
                r.val = -1;
                r.error = -(answered.fetch_add(1) < 10 * jx::owner_walk_tries ? EAGAIN : ENOSYS);
                return true;
             },
             {}, &stop);
      });
      const int fd = busy.install_with(SECCOMP_FILTER_FLAG_NEW_LISTENER);
      listener.store(fd == -1 ? -2 : fd);
      if (fd == -1) {
         answering.join();
         return "no filter";
      }
      std::string out;
      try {
         const jx::walked_path w = jx::walk_to_name(l);
         out = "followed to " + w.resolved().string();
      } catch (const jx::link_refusal& e) {
         out = e.why() == jx::link_refusal::reason::owner_s_walk_failed && e.error() == EAGAIN
                   ? std::string(e.what())
                   : "refused otherwise: " + std::string(e.what());
      }
      stop.store(true);
      answering.join();
      if (answered.load() > 10 * jx::owner_walk_tries) out += " (tried without a bound)";
      return out;
   });
   if (said == "no filter") GTEST_SKIP() << "this system has no seccomp listener";
   EXPECT_EQ(said, "refusing to follow the symbolic link " + l.generic_string() + " of " + jx::user_text(other_uid) +
                       " to " + (node() / "own").generic_string() + ": the walk of its text with the rights of " +
                       jx::user_text(other_uid) + " failed (" + std::strerror(EAGAIN) + ", answered so " +
                       std::to_string(jx::owner_walk_tries) +
                       " times), so where that user could go is not known; a link of another user is followed only "
                       "where its owner could go itself, to what it owns");
}

// In a user namespace that maps only the running user (a rootless container, `unshare --user
// --map-current-user`), root's files show as the overflow user's: /proc/self, and /dev/stdout,
// /dev/fd and the like, which lead to this run's own descriptors, are still the system's own.
TEST_F(followed_links_test, the_run_s_own_proc_self_and_standard_links_are_its_own_in_a_user_namespace) {
   const std::string said = jx_test::answer_in_child([&]() -> std::string {
      // An ordinary user's process: its own /proc files are its own to write (a change of user
      // left it not dumpable, and them root's).
      if (!jx_test::become_holding(unknown_uid, {}) || ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) return "not narrowed";
      if (::unshare(CLONE_NEWUSER) != 0) return "no user namespace";
      const std::string map = std::to_string(unknown_uid) + " " + std::to_string(unknown_uid) + " 1\n";
      const int fd = ::open("/proc/self/uid_map", O_WRONLY | O_CLOEXEC);
      const bool mapped = fd != -1 && ::write(fd, map.data(), map.size()) == static_cast<ssize_t>(map.size());
      if (fd != -1) ::close(fd);
      struct stat self {};
      if (!mapped || ::lstat("/proc/self", &self) != 0) return "no id map";
      if (self.st_uid == 0) return "root is mapped";
      std::string out;
      for (const char* p : {"/proc/self/fd/1", "/proc/thread-self/fd/1", "/dev/stdout", "/dev/stderr", "/dev/fd/1"}) {
         struct stat st {};
         if (::lstat(p, &st) != 0) continue;  // a system without that name
         try {
            const jx::walked_path w = jx::walk_to_name(p);
            if (!w.reached()) out += std::string(p) + " not reached; ";
         } catch (const std::exception& e) {
            out += std::string(p) + ": " + e.what() + "; ";
         }
      }
      return out;
   });
   if (said == "no user namespace" || said == "no id map")
      GTEST_SKIP() << "this system refuses a user namespace that maps the running user: " << said;
   EXPECT_EQ(said, "");
}
