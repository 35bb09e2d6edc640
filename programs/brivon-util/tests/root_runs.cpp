// A writing command run as root (with sudo) in a node's folder leaves that folder its user's: a
// file that replaces another keeps its owner, group and mode, a file or folder made new there
// takes the folder's owner and group and no wider a mode than the files beside it; and the node's
// own user, refused a lock file that another user owns, is told whose it is.

#include "call_tracer.hpp"
#include "generated_logs.hpp"
#include "program_run.hpp"
#include "run_as_user.hpp"
#include "small_file_systems.hpp"
#include "../../../libraries/libjx/tests/folder_others_reach.hpp"
#include "../../../libraries/libjx/tests/verdict_marks.hpp"

#include <korvo/chain/block_log.hpp>

#include <jx/io/file_owner.hpp>
#include <jx/string.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace kc = korvo::chain;
using run_as_user::node_gid;
using run_as_user::node_uid;
using run_as_user::owner_of;

namespace {

struct root_case {
   std::string name;
   std::function<void(const fs::path& node)> prepare;  ///< beyond the plain log in node/blocks
   std::vector<std::string> command;                   ///< run as root in node/
   std::vector<std::string> made;                      ///< files or folders it must have made there
};

class root_runs : public run_as_user::accounts_test {
 protected:
   void SetUp() override {
      // The node's user must reach its folder.
      const std::string why = make_base("brivon-root", {.root_for = "these are runs as root", .switching = false});
      if (!why.empty()) GTEST_SKIP() << why;
   }
   /// A fresh node folder: a log of blocks 1..200 in node/blocks, the node's user's, every file 0640.
   fs::path node_folder(const std::function<void(const fs::path&)>& prepare) {
      const fs::path node = base / "node";
      fs::remove_all(node);
      generated_logs::write_log(node / "blocks", 1, 200, {}, 200);
      if (prepare) prepare(node);
      fs::remove(node / "blocks" / "blocks.lock");
      run_as_user::give_to_node(node);
      for (const auto& e : fs::recursive_directory_iterator(node)) {
         const auto mode = fs::is_directory(e.symlink_status()) ? 0750 : 0640;
         ::chmod(e.path().c_str(), static_cast<mode_t>(mode));
      }
      ::chmod(node.c_str(), 0750);
      return node;
   }
   program_run::run_result run(const std::vector<std::string>& args, const fs::path& cwd, const uid_t* as = nullptr) {
      program_run::run_options o{.cwd = cwd, .tmpdir = std::nullopt};
      if (as != nullptr) {
         o.before_start = &run_as_user::become;
         o.context = as;
      }
      return program_run::run_brivon_util(args, base, o);
   }
};

TEST_F(root_runs, a_root_run_leaves_every_file_and_folder_of_the_node_its_user_s_and_no_wider) {
   const kc::prune_blocklog_config pruned{120, 4096, std::nullopt};
   const std::vector<root_case> cases = {
      {"make-index, replacing the index", {}, {"block-log", "--blocks-dir", "blocks", "make-index"}, {"blocks/blocks.lock"}},
      {"make-index, where there was no index", [](const fs::path& n) { fs::remove(n / "blocks" / "blocks.index"); },
       {"block-log", "--blocks-dir", "blocks", "make-index"}, {"blocks/blocks.index", "blocks/blocks.lock"}},
      {"trim at the front", {}, {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "50", "--last", "4294967295"},
       {"blocks/old", "blocks/old/old.log", "blocks/old/old.index"}},
      {"trim at both ends", {}, {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "50", "--last", "150"},
       {"blocks/old", "blocks/old/old.log"}},
      {"trim at the end", {}, {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "0", "--last", "150"},
       {"blocks/blocks.lock"}},
      {"vacuum",
       [&](const fs::path& n) {
          fs::remove_all(n / "blocks");
          generated_logs::write_log(n / "blocks", 1, 200, pruned, 200);
       },
       {"block-log", "--blocks-dir", "blocks", "vacuum"}, {"blocks/blocks.lock"}},
      {"extract-blocks into a new folder of the node", {},
       {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "20", "--last", "120", "--output-dir", "out"},
       {"out", "out/blocks.lock", "out/blocks-20-120.log", "out/blocks-20-120.index"}},
      {"split-blocks into a new folder of the node", {},
       {"block-log", "--blocks-dir", "blocks", "split-blocks", "--stride", "100", "--output-dir", "parts"},
       {"parts/blocks-1-100.log", "parts/blocks-101-200.index"}},
      {"print-log -o over an existing file",
       [](const fs::path& n) { program_run::write_file(n / "print.json", "old"); },
       {"block-log", "--blocks-dir", "blocks", "print-log", "-o", "print.json"}, {}},
      {"genesis -o into a new file", {}, {"block-log", "--blocks-dir", "blocks", "genesis", "-o", "genesis.json"},
       {"genesis.json"}},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const fs::path node = node_folder(c.prepare);
      const auto r = run(c.command, node);
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      for (const auto& m : c.made) EXPECT_TRUE(fs::exists(node / m)) << m << " was not made";
      // Nothing there is root's, and no file of blocks, nor a lock file beside a log, is readable
      // by more than the node's files were. (A JSON output, or the lock file of a new folder,
      // stands beside no file whose mode it could take.)
      for (const auto& e : fs::recursive_directory_iterator(node)) {
         const std::string name = e.path().lexically_relative(node).generic_string();
         const owner_of o(e.path());
         EXPECT_EQ(o.uid, node_uid) << name << " belongs to uid " << o.uid;
         EXPECT_EQ(o.gid, node_gid) << name << " belongs to group " << o.gid;
         EXPECT_EQ(o.mode & 07000, 0u) << name << " has mode 0" << std::oct << o.mode << ", with a set-ID or sticky bit";
         const std::string ext = e.path().extension().string();
         const bool of_blocks = ext == ".log" || ext == ".index" ||
                                (e.path().filename() == "blocks.lock" && fs::exists(e.path().parent_path() / "blocks.log"));
         if (of_blocks) {
            EXPECT_EQ(o.mode & 0037, 0u) << name << " has mode 0" << std::oct << o.mode << ", wider than 0640";
         }
      }
      // The files it replaced kept their mode exactly.
      for (const char* kept : {"blocks/blocks.log", "blocks/blocks.index"})
         if (std::find(c.made.begin(), c.made.end(), kept) == c.made.end()) {
            EXPECT_EQ(owner_of(node / kept).mode, 0640u) << kept;
         }
      // And the node's own user goes on with its writing commands.
      const auto after = run({"block-log", "--blocks-dir", "blocks", "make-index"}, node, &node_uid);
      EXPECT_EQ(after.status, 0) << "the node's user is refused after the root run:\n" << after.err;
   }
}

// A file a root run replaces keeps its owner, group and mode whoever owns its folder: here the
// node's files stand in a folder of root's, as one made with sudo mkdir. And where old/ is
// another file system (a disk mounted there), the backup of a trim at the front is a copy, not
// a rename, and keeps the log's owner, group and mode all the same.
TEST_F(root_runs, a_replaced_file_keeps_its_owner_and_mode_whoever_owns_its_folder_and_wherever_old_is) {
   const std::vector<std::string> front_trim = {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "50",
                                                "--last", "4294967295"};
   const struct {
      std::string name;
      bool folder_of_root;  ///< blocks/ is root's, its files the node's
      bool old_elsewhere;   ///< blocks/old is a file system of its own (root's)
      std::vector<std::string> command;
      std::vector<std::string> kept;  ///< files that must stay the node's, mode 0640
   } rows[] = {
      {"make-index in a folder of root's", true, false, {"block-log", "--blocks-dir", "blocks", "make-index"},
       {"blocks/blocks.log", "blocks/blocks.index"}},
      {"trim at the front in a folder of root's", true, false, front_trim, {"blocks/blocks.log", "blocks/blocks.index"}},
      {"trim at the end in a folder of root's", true, false,
       {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "0", "--last", "150"},
       {"blocks/blocks.log", "blocks/blocks.index"}},
      {"trim at the front, old/ another file system", false, true, front_trim,
       {"blocks/blocks.log", "blocks/blocks.index", "blocks/old/old.log", "blocks/old/old.index"}},
   };
   for (const auto& row : rows) {
      if (row.old_elsewhere && !small_file_systems::mounts_refused().empty()) {
         jx_test::row_not_run(row.name, small_file_systems::mounts_refused());
         continue;
      }
      SCOPED_TRACE(row.name);
      const fs::path node = node_folder({});
      const fs::path blocks = node / "blocks", old = blocks / "old";
      if (row.folder_of_root) {
         ASSERT_EQ(::chown(blocks.c_str(), 0, 0), 0) << std::strerror(errno);
         ASSERT_EQ(::chmod(blocks.c_str(), 0755), 0) << std::strerror(errno);
      }
      if (row.old_elsewhere) {
         ASSERT_TRUE(small_file_systems::private_mounts()) << "no private mount namespace, though this system gives one";
         fs::create_directory(old);
         ASSERT_EQ(::mount("none", old.c_str(), "tmpfs", 0, "size=16m,mode=0755"), 0)
             << "a tmpfs cannot be mounted at " << old << ": " << std::strerror(errno);
      }
      const auto r = run(row.command, node);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      for (const auto& k : row.kept) {
         const owner_of o(node / k);
         EXPECT_TRUE(fs::exists(node / k)) << k << " is not there";
         EXPECT_EQ(o.uid, node_uid) << k << " belongs to uid " << o.uid;
         EXPECT_EQ(o.gid, node_gid) << k << " belongs to group " << o.gid;
         EXPECT_EQ(o.mode, 0640u) << k << " has mode 0" << std::oct << o.mode;
      }
      if (row.old_elsewhere) ::umount2(old.c_str(), MNT_DETACH);
   }
}

#if defined(__x86_64__)

// A folder a root run makes is given its owner through the descriptor it was opened as, never by
// its path again: between the two, a user who may write the folder above could put a link of
// its own at that name. Traced, the program makes no change of owner that names a path.
TEST_F(root_runs, a_made_folder_is_given_its_owner_through_its_descriptor_never_by_path) {
   const std::vector<long> owner_calls = {SYS_chown, SYS_lchown, SYS_fchownat};
   const struct {
      std::string name;
      std::vector<std::string> command;
      std::vector<std::string> made;  ///< folders it makes, the node's after it
   } rows[] = {
      {"extract-blocks into new folders",
       {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "20", "--last", "120", "--output-dir",
        "out/new"},
       {"out", "out/new"}},
      {"split-blocks into a new folder", {"block-log", "--blocks-dir", "blocks", "split-blocks", "--stride", "100", "--output-dir", "parts"},
       {"parts"}},
      {"trim at the front, which makes old/",
       {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "50", "--last", "4294967295"},
       {"blocks/old"}},
   };
   for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      const fs::path node = node_folder({});
      const fs::path out_file = base / ".stdout", err_file = base / ".stderr";
      const call_tracer::seccomp_filter filter{owner_calls};
      program_run::command_line line(row.command, {call_tracer::without_leak_checker()});
      const pid_t pid = ::fork();
      if (pid == 0) {
         if (::chdir(node.c_str()) != 0 || !program_run::redirect_output(out_file, err_file)) ::_exit(202);
         if (!call_tracer::become_traced()) ::_exit(210);
         if (!filter.install()) ::_exit(211);
         line.exec();
         ::_exit(203);
      }
      std::vector<std::string> by_path;
      const int status = call_tracer::follow(pid, true, [&](const call_tracer::call& c) {
         if (c.nr == SYS_fchownat) {
            const fs::path named = call_tracer::path_argument(c.thread, c.args[1], static_cast<int>(c.args[0]));
            if (call_tracer::text_at(c.thread, c.args[1]).empty() && (c.args[4] & AT_EMPTY_PATH) != 0)
               return call_tracer::decision::run();  // the descriptor itself
            by_path.push_back("fchownat " + named.string());
         } else {
            by_path.push_back((c.nr == SYS_chown ? "chown " : "lchown ") +
                              call_tracer::path_argument(c.thread, c.args[0]).string());
         }
         return call_tracer::decision::run();
      });
      if (WIFEXITED(status) && (WEXITSTATUS(status) == 210 || WEXITSTATUS(status) == 211))
         GTEST_SKIP() << "this system does not let a process trace its child with a seccomp filter";
      const std::string err = program_run::read_file(err_file);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
      EXPECT_EQ(by_path, std::vector<std::string>{}) << "owners changed by path";
      for (const auto& m : row.made) {
         const owner_of o(node / m);
         EXPECT_EQ(o.uid, node_uid) << m << " belongs to uid " << o.uid;
         EXPECT_EQ(o.gid, node_gid) << m << " belongs to group " << o.gid;
      }
   }
}

#endif

TEST_F(root_runs, a_lock_file_of_another_user_is_refused_naming_its_owner) {
   const fs::path node = node_folder({});
   const fs::path lock = node / "blocks" / "blocks.lock";
   // As an earlier build's run as root left it.
   program_run::write_file(lock, "");
   ASSERT_EQ(::chown(lock.c_str(), 0, 0), 0);
   ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
   const auto r = run({"block-log", "--blocks-dir", "blocks", "make-index"}, node, &node_uid);
   EXPECT_EQ(r.status, 255) << r.err;
   EXPECT_NE(r.err.find("its lock file " + lock.generic_string() + " cannot be opened for writing (Permission denied)"),
             std::string::npos)
       << r.err;
   EXPECT_NE(r.err.find("it belongs to root (uid 0), not to nobody (uid 65534), who runs this command"),
             std::string::npos)
       << r.err;
   EXPECT_NE(r.err.find("chown -h 'nobody' " + jx::shell_quoted(lock.string())), std::string::npos) << r.err;
   // Not the false reason: the user may write the directory.
   EXPECT_EQ(r.err.find("needs write access to it"), std::string::npos) << r.err;
   EXPECT_EQ(owner_of(lock).uid, 0u);
}

/// Everything under `dir`: each entry's kind, owner, group, mode and content (a link's text).
std::map<std::string, std::string> contents_of(const fs::path& dir) {
   std::map<std::string, std::string> all;
   for (const auto& e : fs::recursive_directory_iterator(dir)) {
      const owner_of o(e.path());
      std::string what = std::to_string(o.uid) + ":" + std::to_string(o.gid) + " " + std::to_string(o.mode) + " ";
      if (fs::is_symlink(e.symlink_status())) what += "-> " + fs::read_symlink(e.path()).string();
      else if (fs::is_regular_file(e.symlink_status())) what += program_run::read_file(e.path());
      all[e.path().lexically_relative(dir).generic_string()] = what;
   }
   return all;
}

/// Plants at `at` a symbolic link of the node's user to `to`, as that user may in its folder.
void plant_link(const fs::path& at, const fs::path& to) {
   std::error_code ec;
   fs::remove_all(at, ec);
   fs::create_symlink(to, at);
   ASSERT_EQ(::lchown(at.c_str(), node_uid, node_gid), 0);
}

struct planted_link {
   std::string name;
   std::string link;    ///< in node/
   std::string target;  ///< in root/, the root-only folder
   std::vector<std::string> command;
};

// A link that the node's user planted in its folder leads a run as root only where that user
// could go: one to a file of root's is refused before anything is changed, naming the link, its
// owner and where it leads; the file it leads to and the node's folder are left as they were.
TEST_F(root_runs, a_link_the_node_s_user_planted_to_a_file_of_root_s_is_refused_and_changes_nothing) {
   const std::vector<planted_link> cases = {
      {"make-index through the index", "blocks/blocks.index", "secret", {"block-log", "--blocks-dir", "blocks", "make-index"}},
      {"trim at the end through the index", "blocks/blocks.index", "secret",
       {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "0", "--last", "150"}},
      {"trim at the end through the log, to another folder's log", "blocks/blocks.log", "other/blocks.log",
       {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "0", "--last", "100"}},
      {"trim at the front through the log", "blocks/blocks.log", "other/blocks.log",
       {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "50", "--last", "4294967295"}},
      {"extract-blocks reading through the log", "blocks/blocks.log", "other/blocks.log",
       {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "20", "--last", "120", "--output-dir", "out"}},
      {"print-log -o reading through the log", "blocks/blocks.log", "other/blocks.log",
       {"block-log", "--blocks-dir", "blocks", "print-log", "-o", "print.json"}},
      {"the blocks folder itself, to another folder", "blocks", "other", {"block-log", "--blocks-dir", "blocks", "make-index"}},
      {"print-log -o at the output name", "print.json", "secret",
       {"block-log", "--blocks-dir", "blocks", "print-log", "-o", "print.json"}},
      {"genesis -o at the output name", "genesis.json", "secret",
       {"block-log", "--blocks-dir", "blocks", "genesis", "-o", "genesis.json"}},
      {"extract-blocks into an output folder", "out", "other",
       {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "20", "--last", "120", "--output-dir", "out"}},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const fs::path node = node_folder({});
      // Root's folder, which only root may enter: a private file and another node's log.
      const fs::path root = base / "root";
      fs::remove_all(root);
      generated_logs::write_log(root / "other", 1, 200, {}, 200);
      fs::remove(root / "other" / "blocks.lock");
      program_run::write_file(root / "secret", "root's own data");
      ASSERT_EQ(::chmod((root / "secret").c_str(), 0600), 0);
      ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
      plant_link(node / c.link, root / c.target);
      const auto root_before = contents_of(root);
      const auto node_before = contents_of(node);
      const auto r = run(c.command, node);
      EXPECT_EQ(r.status, 255) << r.out << r.err;
      EXPECT_NE(r.err.find("refusing to follow the symbolic link " + (node / c.link).generic_string() + " of " +
                           jx::user_text(node_uid) + " to " + (root / c.target).generic_string()),
                std::string::npos)
          << r.err;
      EXPECT_EQ(contents_of(root), root_before) << "what the link leads to was changed";
      EXPECT_EQ(contents_of(node), node_before) << "the node's folder was changed";
   }
}

// The operator's own links, a log on another disk or an output folder elsewhere, are the node's
// user's and lead to what is that user's: a run as root goes on following them.
TEST_F(root_runs, a_link_of_the_node_s_user_to_what_is_its_own_is_followed) {
   const std::vector<planted_link> cases = {
      {"make-index, the log on another disk", "blocks/blocks.log", "disk/blocks.log",
       {"block-log", "--blocks-dir", "blocks", "make-index"}},
      {"trim at the end, the log on another disk", "blocks/blocks.log", "disk/blocks.log",
       {"block-log", "--blocks-dir", "blocks", "trim-blocklog", "--first", "0", "--last", "150"}},
      {"extract-blocks into an output folder elsewhere", "out", "disk/out",
       {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "20", "--last", "120", "--output-dir", "out"}},
      {"print-log -o to a file elsewhere not made yet", "print.json", "disk/print.json",
       {"block-log", "--blocks-dir", "blocks", "print-log", "-o", "print.json"}},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const fs::path node = node_folder({});
      const fs::path disk = base / "disk";
      fs::remove_all(disk);
      fs::create_directories(disk / "out");
      fs::copy_file(node / "blocks" / "blocks.log", disk / "blocks.log");
      run_as_user::give_to_node(disk);
      plant_link(node / c.link, base / c.target);
      const auto r = run(c.command, node);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(node / c.link))) << "the link was replaced";
   }
}

// A part's name that the node's user linked to a file of root's (a set-user-ID program, a
// set-group-ID one, a world-writable file) is replaced by the new part, which takes the folder's
// owner as any new part does, never the owner or mode of what the link named; and that file is
// left as it was.
TEST_F(root_runs, a_part_name_linked_to_another_file_gives_the_new_part_nothing_of_that_file) {
   struct part_case {
      std::string name;
      std::vector<std::pair<std::string, mode_t>> links;  ///< in node/, each to its own file of root's
      std::vector<std::string> command;
   };
   const std::vector<part_case> cases = {
      {"split-blocks", {{"parts/blocks-1-100.log", 04755}, {"parts/blocks-1-100.index", 0666}, {"parts/blocks-101-200.log", 02755}},
       {"block-log", "--blocks-dir", "blocks", "split-blocks", "--stride", "100", "--output-dir", "parts"}},
      {"extract-blocks", {{"parts/blocks-20-120.log", 04755}, {"parts/blocks-20-120.index", 01666}},
       {"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "20", "--last", "120", "--output-dir", "parts"}},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const fs::path node = node_folder([](const fs::path& n) { fs::create_directory(n / "parts"); });
      const fs::path root = base / "root";
      fs::remove_all(root);
      fs::create_directories(root);
      for (size_t i = 0; i < c.links.size(); ++i) {
         const fs::path file = root / ("file-" + std::to_string(i));
         program_run::write_file(file, "root's file " + std::to_string(i));
         ASSERT_EQ(::chmod(file.c_str(), c.links[i].second), 0);
         plant_link(node / c.links[i].first, file);
      }
      const auto root_before = contents_of(root);
      const auto r = run(c.command, node);
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      for (const auto& [link, mode] : c.links) {
         const owner_of o(node / link);
         EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(node / link))) << link;
         EXPECT_EQ(o.uid, node_uid) << link << " belongs to uid " << o.uid;
         EXPECT_EQ(o.gid, node_gid) << link << " belongs to group " << o.gid;
         EXPECT_EQ(o.mode & 07037, 0u) << link << " has mode 0" << std::oct << o.mode;
      }
      EXPECT_EQ(contents_of(root), root_before) << "a file a link named was changed";
   }
}

}  // namespace
