// Every command reaches its files through one walk of descriptors. Each command is run once,
// traced, and every system call that names a file by a path is recorded with the folder its
// descriptor argument is open as. Then:
//   - no call names anything under the run's folders by a path of more than one component
//     (absolute, or relative to the working folder or to a descriptor): such a call walks the
//     names again, and a name swapped on the way since the first walk leads it elsewhere. Only
//     a single name taken from a descriptor (or "" of the descriptor itself, or ".") reaches
//     there. Calls that reach only outside those folders (the loader, /proc, /dev, the walk's
//     first steps from "/") are not judged;
//   - each folder the command is given is opened from its parent at most once: a command that
//     walks to its folder again for each file it opens reaches, after a swap of that name,
//     another folder than the one it judged.

#include "call_tracer.hpp"
#include "generated_logs.hpp"
#include "program_run.hpp"
#include "run_as_user.hpp"
#include "swapped_runs.hpp"

#include <jx/io/file_owner.hpp>

#include <korvo/chain/block_log.hpp>

#include <tovarix/tovarix.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace kc = korvo::chain;
using program_run::read_file;

namespace {

/// A call that named a file by a path, as the tracer saw it at its entry.
struct path_call {
   std::string name;     ///< the system call
   bool at_cwd = false;  ///< relative to the working folder (AT_FDCWD, or a call without a descriptor)
   std::string at;       ///< the folder the descriptor (or the working folder) is open as; empty: unknown
   std::string text;     ///< the path argument as the program passed it
   int part = 0;         ///< which path of the call (a rename's second is its new name)
};

/// What a traced run did wrong; each text empty when its rule holds.
struct verdict {
   std::string by_path;       ///< calls that named a file under the base by more than one component
   std::string walked_again;  ///< folders opened from their parent more than once
   std::string made_again;    ///< folders the run made in a given folder, opened there more than once
};

/// Whether `p` is `top` or lies under it, by whole components.
bool at_or_under(const fs::path& p, const fs::path& top) {
   auto a = p.begin();
   for (auto b = top.begin(); b != top.end(); ++b, ++a) {
      if (b->empty()) continue;  // a trailing separator of `top`
      if (a == p.end() || *a != *b) return false;
   }
   return true;
}

/// How a call is told in a verdict: its name, the folder it started from, its path text.
std::string told(const path_call& c) {
   const std::string from = c.at_cwd ? "cwd " + (c.at.empty() ? std::string("?") : c.at)
                                     : (c.at.empty() ? std::string("fd ?") : c.at);
   return c.name + "(" + from + ", \"" + c.text + "\")";
}

/// The calls of `calls` that `bad` picks, each told once with how many times it was made, in
/// the order they were first made; past the first `shown`, only how many more there are.
template <typename Bad>
std::string listed(const std::vector<path_call>& calls, Bad bad, size_t shown = 30) {
   std::vector<std::string> order;
   std::map<std::string, size_t> times;
   size_t total = 0;
   for (const auto& c : calls) {
      if (!bad(c)) continue;
      ++total;
      const std::string t = told(c);
      if (times[t]++ == 0) order.push_back(t);
   }
   if (total == 0) return {};
   std::string out = std::to_string(total) + " calls, " + std::to_string(order.size()) + " different:\n";
   for (size_t i = 0; i < order.size() && i < shown; ++i)
      out += "  " + order[i] + (times[order[i]] > 1 ? " " + std::to_string(times[order[i]]) + " times" : "") + "\n";
   if (order.size() > shown) out += "  ... and " + std::to_string(order.size() - shown) + " more different calls\n";
   return out;
}

/// Judges the calls of one run made under `base`, each of `folders` (absolute, under the base)
/// given to the command.
verdict judge(const std::vector<path_call>& calls, const fs::path& base, const std::vector<fs::path>& folders) {
   verdict v;
   const fs::path top = base.lexically_normal();
   v.by_path = listed(calls, [&](const path_call& c) {
      if (c.text.find('/') == std::string::npos) return false;  // a single name (or "" or ".")
      const fs::path p(c.text);
      // A descriptor whose folder is not known is taken as under the base: no call passes
      // unjudged.
      if (p.is_relative() && c.at.empty()) return true;
      const fs::path reached = (p.is_absolute() ? p : fs::path(c.at) / p).lexically_normal();
      return at_or_under(reached, top);
   });
   for (const auto& folder : folders) {
      const fs::path f = folder.lexically_normal();
      const auto opens_it = [&](const path_call& c) {
         return (c.name == "open" || c.name == "openat" || c.name == "openat2") && c.text == f.filename().string() &&
                !c.at.empty() && fs::path(c.at).lexically_normal() == f.parent_path();
      };
      size_t opens = 0;
      for (const auto& c : calls) opens += opens_it(c) ? 1 : 0;
      if (opens > 1)
         v.walked_again += f.string() + " was opened from its parent " + std::to_string(opens) + " times: " +
                           listed(calls, opens_it);
   }
   // A folder the run makes in a folder it was given (blocks.work, a work folder in TMPDIR) is
   // opened as it is made and reached through that descriptor: an open by its name there later
   // reaches whatever the given folder's owner exchanged in at that name. Its names are the one
   // it was made with and those it was renamed to.
   const auto reached_by = [](const path_call& c) {
      return (fs::path(c.at) / c.text).lexically_normal();
   };
   const auto in_given = [&](const fs::path& p) {
      for (const auto& folder : folders)
         if (p.parent_path() == folder.lexically_normal()) return true;
      return false;
   };
   // Each made folder: the index of the call that made it, and its names; only what comes
   // after the making counts (a look before it, at a name not there yet, reaches nothing).
   std::vector<std::pair<size_t, std::vector<fs::path>>> made;
   for (size_t i = 0; i < calls.size(); ++i) {
      const path_call& c = calls[i];
      if (c.at.empty() || c.text.empty() || c.text.find('/') != std::string::npos) continue;
      if ((c.name == "mkdir" || c.name == "mkdirat") && in_given(reached_by(c)))
         made.push_back({i, {reached_by(c)}});
      if ((c.name == "rename" || c.name == "renameat" || c.name == "renameat2") && c.part == 0 && i + 1 < calls.size() &&
          calls[i + 1].part == 1 && !calls[i + 1].at.empty())
         for (auto& [from, names] : made)
            if (std::find(names.begin(), names.end(), reached_by(c)) != names.end()) names.push_back(reached_by(calls[i + 1]));
   }
   for (const auto& made_at : made) {
      // Named, not bound: the lambda below takes the names (clang 14 captures no binding).
      const auto& names = made_at.second;
      const path_call* first_after = calls.data() + made_at.first;
      const auto opens_it = [&](const path_call& c) {
         return &c > first_after && (c.name == "open" || c.name == "openat" || c.name == "openat2") && !c.at.empty() &&
                c.text.find('/') == std::string::npos &&
                std::find(names.begin(), names.end(), reached_by(c)) != names.end();
      };
      size_t opens = 0;
      for (const auto& c : calls) opens += opens_it(c) ? 1 : 0;
      if (opens > 1)
         v.made_again += names.front().string() + ", made by the run, was opened by its name " + std::to_string(opens) +
                         " times: " + listed(calls, opens_it);
   }
   return v;
}

// The judge on hand-made calls: each row a run's calls, and whether each rule holds.
TEST(walked_calls_judge, tells_a_walk_by_names_from_one_by_descriptors) {
   const fs::path base = "/tmp/run-1";
   const std::string node = "/tmp/run-1/home/node", blocks = node + "/chain-data";
   const std::vector<fs::path> folders = {blocks, "/tmp/run-1/home/node/json-out"};
   const auto at = [](const char* name, const std::string& folder, const std::string& text) {
      return path_call{name, false, folder, text};
   };
   const auto cwd = [](const char* name, const std::string& folder, const std::string& text) {
      return path_call{name, true, folder, text};
   };
   const path_call walk_in = at("openat", node, "chain-data");
   struct row {
      const char* label;
      std::vector<path_call> calls;
      bool by_path_holds;
      bool walk_holds;
   };
   const std::vector<row> rows = {
       {"one walk, then single names from the folder's descriptor",
        {at("openat", "/", "tmp"), at("openat", "/tmp", "run-1"), at("openat", "/tmp/run-1", "home"),
         at("openat", "/tmp/run-1/home", "node"), walk_in, at("openat", blocks, "blocks.log"),
         at("newfstatat", blocks + "/blocks.log", ""), at("renameat2", blocks, "blocks.index"),
         at("newfstatat", blocks, "."), at("openat", blocks, "..")},
        true, true},
       {"an absolute path under the base", {walk_in, cwd("openat", "/", blocks + "/blocks.log")}, false, true},
       {"an absolute path of the blocks folder itself", {cwd("newfstatat", "/", blocks)}, false, true},
       {"an absolute path of the base itself", {cwd("statx", "/", "/tmp/run-1")}, false, true},
       {"two names from a descriptor under the base", {at("unlinkat", node, "chain-data/blocks.work")}, false, true},
       {"a path from a descriptor outside that leads under the base", {at("openat", "/tmp", "run-1/home")}, false, true},
       {"a path relative to a working folder under the base", {cwd("rename", node, "chain-data/x")}, false, true},
       {"a path from a descriptor not known", {at("openat", "", "chain-data/blocks.log")}, false, true},
       {"paths that reach only outside the base",
        {cwd("openat", "/", "/etc/localtime"), cwd("readlink", "/", "/proc/self/fd/3"), cwd("openat", "/", "/dev/null"),
         at("openat", blocks, "../../../../run-2/x"), cwd("stat", "/tmp", "/tmp/run-10/home/node/chain-data")},
        true, true},
       {"the blocks folder opened twice from its parent", {walk_in, at("openat", blocks, "blocks.log"), walk_in},
        true, false},
       {"the -o folder opened twice from its parent",
        {at("openat", node, "json-out"), walk_in, at("openat", node, "json-out")}, true, false},
       {"openat2 counts as an open", {walk_in, at("openat2", node, "chain-data")}, true, false},
       {"an open from a working folder that is the parent counts", {walk_in, cwd("open", node, "chain-data")}, true,
        false},
       {"a name like the folder's opened from another folder, or made",
        {walk_in, at("openat", "/tmp/run-1/home", "chain-data"), at("openat", blocks, "chain-data"),
         at("mkdirat", node, "chain-data"), at("newfstatat", node, "chain-data")},
        true, true},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.label);
      const verdict v = judge(r.calls, base, folders);
      EXPECT_EQ(v.by_path.empty(), r.by_path_holds) << v.by_path;
      EXPECT_EQ(v.walked_again.empty(), r.walk_holds) << v.walked_again;
   }
}

// A folder the run made in a given folder is opened there once, as it is made: an open by its
// name again, under the name it was made with or one it was renamed to, is told; folders made
// elsewhere, and names in the made folder itself, are not.
TEST(walked_calls_judge, tells_a_made_folder_opened_by_its_name_again) {
   const fs::path base = "/tmp/run-1";
   const std::string tmp = "/tmp/run-1/home/node/tmp", work = tmp + "/jx-w-1";
   const auto at = [](const char* name, const std::string& folder, const std::string& text, int part = 0) {
      return path_call{name, false, folder, text, part};
   };
   const std::vector<path_call> made = {at("mkdirat", tmp, ".jx-w-1"), at("openat", tmp, ".jx-w-1")};
   const std::vector<path_call> renamed = {at("renameat2", tmp, ".jx-w-1"), at("renameat2", tmp, "jx-w-1", 1)};
   struct row {
      const char* label;
      std::vector<std::vector<path_call>> parts;
      bool holds;
   };
   const std::vector<row> rows = {
       {"made, opened once, renamed, then reached by its descriptor",
        {made, renamed, {at("openat", work, "state"), at("mkdirat", work, "state"), at("openat", work, "state")}},
        true},
       {"looked for before it was made, then made and opened once",
        {{at("openat", tmp, ".jx-w-1")}, made, renamed}, true},
       {"opened again by the name it was made with", {made, {at("openat", tmp, ".jx-w-1")}}, false},
       {"opened again by the name it was renamed to", {made, renamed, {at("openat", tmp, "jx-w-1")}}, false},
       {"opened by a name it was renamed to, under another parent's rename of the same name",
        {made, {at("renameat2", tmp, "other"), at("renameat2", tmp, "jx-w-1", 1)}, {at("openat", tmp, "jx-w-1")}},
        true},
       {"a folder made outside the given ones, opened twice",
        {{at("mkdirat", "/tmp/run-1/home", "x"), at("openat", "/tmp/run-1/home", "x"),
          at("openat", "/tmp/run-1/home", "x")}},
        true},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.label);
      std::vector<path_call> calls;
      for (const auto& p : r.parts) calls.insert(calls.end(), p.begin(), p.end());
      const verdict v = judge(calls, base, {tmp});
      EXPECT_EQ(v.made_again.empty(), r.holds) << v.made_again;
      if (!r.holds) {
         EXPECT_NE(v.made_again.find(tmp + "/.jx-w-1, made by the run, was opened by its name 2 times"),
                   std::string::npos)
             << v.made_again;
      }
   }
}

// A verdict names each offending call, its folder, its path and how often it came, and stays
// readable however many there are.
TEST(walked_calls_judge, tells_every_offending_call_and_how_often_but_not_thousands) {
   const fs::path base = "/tmp/run-1";
   const std::string node = "/tmp/run-1/home/node", blocks = node + "/chain-data";
   std::vector<path_call> calls;
   for (int i = 0; i < 3; ++i) calls.push_back({"openat", false, node, "chain-data"});
   for (int i = 0; i < 18; ++i) calls.push_back({"newfstatat", true, "/", blocks + "/blocks.log"});
   for (int i = 0; i < 100; ++i) calls.push_back({"openat", true, "/", blocks + "/part-" + std::to_string(i)});
   const verdict v = judge(calls, base, {blocks});
   EXPECT_NE(v.by_path.find("118 calls, 101 different"), std::string::npos) << v.by_path;
   EXPECT_NE(v.by_path.find("newfstatat(cwd /, \"" + blocks + "/blocks.log\") 18 times\n"), std::string::npos)
       << v.by_path;
   EXPECT_NE(v.by_path.find("part-28\")\n"), std::string::npos) << v.by_path;
   EXPECT_EQ(v.by_path.find("part-29\""), std::string::npos) << v.by_path;
   EXPECT_NE(v.by_path.find("and 71 more different calls"), std::string::npos) << v.by_path;
   EXPECT_NE(v.walked_again.find(blocks + " was opened from its parent 3 times"), std::string::npos) << v.walked_again;
   EXPECT_NE(v.walked_again.find("openat(" + node + ", \"chain-data\") 3 times"), std::string::npos) << v.walked_again;
}

/// Where the path arguments of a call lie: the descriptor argument's index (-1: the working
/// folder) and the path argument's, for each path the call names.
struct path_arg {
   int dirfd;
   int path;
};

struct traced_call_kind {
   long nr;
   const char* name;
   std::vector<path_arg> paths;
};

// fchmodat2 is newer than this system's headers.
constexpr long fchmodat2_nr = 452;

const std::vector<traced_call_kind> path_calls = {
    {SYS_open, "open", {{-1, 0}}},
    {SYS_creat, "creat", {{-1, 0}}},
    {SYS_openat, "openat", {{0, 1}}},
    {SYS_openat2, "openat2", {{0, 1}}},
    {SYS_stat, "stat", {{-1, 0}}},
    {SYS_lstat, "lstat", {{-1, 0}}},
    {SYS_newfstatat, "newfstatat", {{0, 1}}},
    {SYS_statx, "statx", {{0, 1}}},
    {SYS_access, "access", {{-1, 0}}},
    {SYS_faccessat, "faccessat", {{0, 1}}},
    {SYS_faccessat2, "faccessat2", {{0, 1}}},
    {SYS_readlink, "readlink", {{-1, 0}}},
    {SYS_readlinkat, "readlinkat", {{0, 1}}},
    {SYS_rename, "rename", {{-1, 0}, {-1, 1}}},
    {SYS_renameat, "renameat", {{0, 1}, {2, 3}}},
    {SYS_renameat2, "renameat2", {{0, 1}, {2, 3}}},
    {SYS_unlink, "unlink", {{-1, 0}}},
    {SYS_unlinkat, "unlinkat", {{0, 1}}},
    {SYS_mkdir, "mkdir", {{-1, 0}}},
    {SYS_mkdirat, "mkdirat", {{0, 1}}},
    {SYS_rmdir, "rmdir", {{-1, 0}}},
    {SYS_link, "link", {{-1, 0}, {-1, 1}}},
    {SYS_linkat, "linkat", {{0, 1}, {2, 3}}},
    {SYS_symlink, "symlink", {{-1, 1}}},  // the link's text names nothing to walk
    {SYS_symlinkat, "symlinkat", {{1, 2}}},
    {SYS_chmod, "chmod", {{-1, 0}}},
    {SYS_fchmodat, "fchmodat", {{0, 1}}},
    {fchmodat2_nr, "fchmodat2", {{0, 1}}},
    {SYS_chown, "chown", {{-1, 0}}},
    {SYS_lchown, "lchown", {{-1, 0}}},
    {SYS_fchownat, "fchownat", {{0, 1}}},
    {SYS_truncate, "truncate", {{-1, 0}}},
    {SYS_utime, "utime", {{-1, 0}}},
    {SYS_utimes, "utimes", {{-1, 0}}},
    {SYS_futimesat, "futimesat", {{0, 1}}},
    {SYS_utimensat, "utimensat", {{0, 1}}},
    {SYS_mknod, "mknod", {{-1, 0}}},
    {SYS_mknodat, "mknodat", {{0, 1}}},
    {SYS_chdir, "chdir", {{-1, 0}}},
    {SYS_getxattr, "getxattr", {{-1, 0}}},
    {SYS_lgetxattr, "lgetxattr", {{-1, 0}}},
    {SYS_setxattr, "setxattr", {{-1, 0}}},
    {SYS_lsetxattr, "lsetxattr", {{-1, 0}}},
    {SYS_listxattr, "listxattr", {{-1, 0}}},
    {SYS_llistxattr, "llistxattr", {{-1, 0}}},
    {SYS_removexattr, "removexattr", {{-1, 0}}},
    {SYS_lremovexattr, "lremovexattr", {{-1, 0}}},
    {SYS_statfs, "statfs", {{-1, 0}}},
    {SYS_inotify_add_watch, "inotify_add_watch", {{-1, 1}}},
    {SYS_name_to_handle_at, "name_to_handle_at", {{0, 1}}},
};

std::vector<long> traced_numbers() {
   std::vector<long> out;
   for (const auto& k : path_calls) out.push_back(k.nr);
   return out;
}

const call_tracer::seccomp_filter filter{traced_numbers()};

/// The path calls of the call `c`, as the tracer sees them at its entry.
void record(const call_tracer::call& c, std::vector<path_call>& calls) {
   for (const auto& k : path_calls) {
      if (static_cast<long>(c.nr) != k.nr) continue;
      for (const auto& a : k.paths) {
         path_call p;
         p.name = k.name;
         p.part = static_cast<int>(&a - k.paths.data());
         const int dirfd = a.dirfd < 0 ? AT_FDCWD : static_cast<int>(c.args[a.dirfd]);
         p.at_cwd = dirfd == AT_FDCWD;
         p.at = call_tracer::link_target(p.at_cwd ? "/proc/" + std::to_string(c.thread) + "/cwd"
                                                  : call_tracer::descriptor_link(c.thread, static_cast<uint64_t>(dirfd)));
         // utimensat without a path acts on its descriptor, as "" does.
         p.text = c.args[a.path] == 0 ? std::string() : call_tracer::text_at(c.thread, c.args[a.path]);
         calls.push_back(std::move(p));
      }
      return;
   }
}

struct traced_run {
   int status = -1;  ///< exit status; -1 when it did not exit
   std::string err;
   std::vector<path_call> calls;
};

/// Runs the program with `args` in `cwd`, traced, its output in files in `capture`; `tmpdir`,
/// when given, is its TMPDIR.
traced_run run_traced(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& capture,
                      const fs::path& tmpdir = {}) {
   std::vector<std::pair<std::string, std::string>> environment = {call_tracer::without_leak_checker()};
   if (!tmpdir.empty()) environment.emplace_back("TMPDIR", tmpdir.string());
   program_run::command_line line(args, environment);
   const fs::path out_file = capture / "stdout", err_file = capture / "stderr";
   const pid_t pid = call_tracer::start_program(line, cwd, out_file, err_file, true, &filter);
   traced_run r;
   const int status = call_tracer::follow(pid, true, [&](const call_tracer::call& c) {
      record(c, r.calls);
      return call_tracer::decision::run();
   });
   r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
   r.err = read_file(err_file);
   return r;
}

class walked_calls : public ::testing::Test {
 protected:
   void SetUp() override {
      std::string tmpl = (fs::temp_directory_path() / "brivon-walked-XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      top = fs::canonical(tmpl);
      ::chmod(top.c_str(), 0755);
      if (!call_tracer::tracing_allowed([] { return filter.install(); }))
         GTEST_SKIP() << "this system does not let a process trace and filter its child (ptrace, seccomp)";
      base = top / "run";
      capture = top / "capture";
      templates = top / "templates";
      fs::create_directories(capture);
      generated_logs::write_log(templates / "plain", 1, 20, {}, 200);
      generated_logs::write_log(templates / "pruned", 1, 30, kc::prune_blocklog_config{10, 4096, std::nullopt}, 200);
      kc::block_log::split_blocklog(templates / "plain", templates / "parts", 10);
      for (const char* leftover : {"plain/blocks.lock", "pruned/blocks.lock", "parts/blocks.lock"})
         fs::remove(templates / leftover);
   }
   void TearDown() override {
      std::error_code ec;
      if (!top.empty()) fs::remove_all(top, ec);
   }

   /// A fresh base: home/node/chain-data holding the log `source` of the templates,
   /// home/node/json-out/answer.out, and an empty home/exports for output folders to be made
   /// in; given to the node's user when this test runs as root, as a root run in a node's
   /// folder finds them.
   void fresh_folders(const std::string& source) {
      fs::remove_all(base);
      fs::create_directories(node);
      fs::copy(templates / source, blocks, fs::copy_options::recursive);
      fs::create_directories(json_out);
      program_run::write_file(json_out / "answer.out", "old\n");
      fs::create_directories(exports);
      if (::geteuid() == 0) run_as_user::give_to_node(base);
   }

   fs::path top, base, capture, templates;
   // The output folder lies under a parent of its own: each folder judged is on one path only.
   fs::path node, blocks, json_out, exports, out_parts;
};

TEST_F(walked_calls, every_command_reaches_its_files_through_one_walk_of_descriptors) {
   node = base / "home" / "node";
   blocks = node / "chain-data";
   json_out = node / "json-out";
   exports = base / "home" / "exports";
   out_parts = exports / "out-parts";
   const std::string B = blocks.string(), O = out_parts.string(), F = (json_out / "answer.out").string();

   struct command {
      std::string label;
      std::vector<std::string> words;  ///< after "block-log --blocks-dir <blocks>"
      std::string source;              ///< the blocks folder's log, of the templates
      /// The folders given beside the blocks folder: the -o file's, the output folder's parent
      /// (the command makes the output folder, so opening it after making it is no second walk).
      std::vector<fs::path> given;
   };
   const std::vector<command> commands = {
       {"make-index", {"make-index"}, "plain", {}},
       {"make-index -o", {"make-index", "-o", F}, "plain", {json_out}},
       {"trim at the front", {"trim-blocklog", "--first", "5", "--last", "4294967295"}, "plain", {}},
       {"trim at the end", {"trim-blocklog", "--first", "0", "--last", "15"}, "plain", {}},
       {"vacuum", {"vacuum"}, "pruned", {}},
       {"extract-blocks", {"extract-blocks", "--first", "3", "--last", "12", "--output-dir", O}, "plain", {exports}},
       {"split-blocks", {"split-blocks", "--stride", "10", "--output-dir", O}, "plain", {exports}},
       {"merge-blocks", {"merge-blocks", "--output-dir", O}, "parts", {exports}},
       {"print-log -o", {"print-log", "-o", F}, "plain", {json_out}},
       {"smoke-test", {"smoke-test"}, "plain", {}},
       {"genesis -o", {"genesis", "-o", F}, "plain", {json_out}},
   };
   for (const auto& c : commands) {
      SCOPED_TRACE(c.label);
      fresh_folders(c.source);
      std::vector<std::string> args = {"block-log", "--blocks-dir", B};
      args.insert(args.end(), c.words.begin(), c.words.end());
      const traced_run r = run_traced(args, top, capture);
      EXPECT_EQ(r.status, 0) << r.err;
      if (r.status != 0) continue;
      ASSERT_FALSE(r.calls.empty()) << "no call of the program was traced";
      std::vector<fs::path> folders = {blocks};
      folders.insert(folders.end(), c.given.begin(), c.given.end());
      const verdict v = judge(r.calls, base, folders);
      EXPECT_TRUE(v.by_path.empty()) << c.label << " named files under " << base << " by paths of more than one name: "
                               << v.by_path;
      EXPECT_TRUE(v.walked_again.empty()) << c.label << " walked a folder it was given again: " << v.walked_again;
      // The folders a command makes in the blocks folder (blocks.work, old/); the output
      // folders it makes elsewhere are judged as the folders it is given.
      const verdict made = judge(r.calls, base, {blocks});
      EXPECT_TRUE(made.made_again.empty()) << c.label << " reached a folder it made by its name again: "
                                           << made.made_again;
   }
}

// The commands beside the block log's: a snapshot's conversion, whose state database, block log
// and fork database live in a work folder it makes in TMPDIR (here a folder of the node's), a
// key's file, and the state database's header and the build's record.
TEST_F(walked_calls, the_other_commands_reach_their_files_and_their_work_folder_through_one_walk) {
   node = base / "home" / "node";
   json_out = node / "json-out";
   const fs::path snapshots = node / "snapshots", tmp = node / "tmp", keys = node / "keys", state = node / "state";
   const fs::path snapshot = snapshots / "v8.bin";
   const std::string F = (json_out / "answer.out").string();
   fs::create_directories(templates / "snapshots");
   if (!program_run::golden_writer_output("full_snapshots.py", templates / "snapshots"))
      GTEST_SKIP() << "python3 could not run golden/full_snapshots.py";
   {
      // A state database closed cleanly, to copy.
      fs::create_directories(templates / "state");
      tovarix::database db(templates / "state", tovarix::database::read_write, 8 * 1024 * 1024);
   }
   struct command {
      std::string label;
      std::vector<std::string> args;
      std::vector<fs::path> given;  ///< the folders the command is given, TMPDIR among them
   };
   const std::vector<command> commands = {
       {"snapshot to-json -o",
        {"snapshot", "to-json", "-i", snapshot.string(), "-o", F, "--db-size", "64"},
        {snapshots, json_out, tmp}},
       {"snapshot to-json beside its input", {"snapshot", "to-json", "-i", snapshot.string(), "--db-size", "64"},
        {snapshots, tmp}},
       {"bls create key -f", {"bls", "create", "key", "-f", (keys / "k.txt").string()}, {keys}},
       {"chain-state build-info -o", {"chain-state", "build-info", "-o", F}, {json_out}},
       {"chain-state last-shutdown-state", {"chain-state", "--state-dir", state.string(), "last-shutdown-state"},
        {state}},
   };
   for (const auto& c : commands) {
      SCOPED_TRACE(c.label);
      fs::remove_all(base);
      for (const auto& folder : {json_out, snapshots, tmp, keys}) fs::create_directories(folder);
      program_run::write_file(json_out / "answer.out", "old\n");
      fs::copy_file(templates / "snapshots" / "v8.bin", snapshot);
      fs::copy(templates / "state", state, fs::copy_options::recursive);
      if (::geteuid() == 0) run_as_user::give_to_node(base);
      const traced_run r = run_traced(c.args, top, capture, tmp);
      EXPECT_EQ(r.status, 0) << r.err;
      if (r.status != 0) continue;
      ASSERT_FALSE(r.calls.empty()) << "no call of the program was traced";
      EXPECT_TRUE(fs::is_empty(tmp)) << "the work folder was left in " << tmp;
      const verdict v = judge(r.calls, base, c.given);
      EXPECT_TRUE(v.by_path.empty()) << c.label << " named files under " << base << " by paths of more than one name: "
                                     << v.by_path;
      EXPECT_TRUE(v.walked_again.empty()) << c.label << " walked a folder it was given again: " << v.walked_again;
      EXPECT_TRUE(v.made_again.empty()) << c.label << " reached a folder it made by its name again: " << v.made_again;
   }
}

// ---------------------------------------------------------------- what print-log reads

/// The read calls a traced run made on the descriptors of one file, and the bytes they asked.
struct file_reads {
   uint64_t calls = 0;
   uint64_t bytes = 0;  ///< asked by read and pread; the vector reads are counted as calls
};

const call_tracer::seccomp_filter read_filter{
    std::vector<long>{SYS_read, SYS_pread64, SYS_readv, SYS_preadv, SYS_preadv2}};

/// Runs the program with `args` in `cwd`, traced, and counts its reads of the file `file`.
file_reads reads_of(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& capture,
                    const fs::path& file, std::string& out, int& exit_status) {
   program_run::command_line line(args, {call_tracer::without_leak_checker()});
   const fs::path out_file = capture / "stdout", err_file = capture / "stderr";
   const pid_t pid = call_tracer::start_program(line, cwd, out_file, err_file, true, &read_filter);
   const std::string target = fs::canonical(file).string();
   file_reads r;
   const int status = call_tracer::follow(pid, true, [&](const call_tracer::call& c) {
      if (call_tracer::link_target(call_tracer::descriptor_link(c.thread, c.args[0])) == target) {
         ++r.calls;
         if (c.nr == SYS_read || c.nr == SYS_pread64) r.bytes += c.args[2];
      }
      return call_tracer::decision::run();
   });
   exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
   out = read_file(out_file) + read_file(err_file);
   return r;
}

/// A folder of its own for a test that traces print-log's reads, with its capture folder; the
/// test is skipped where this system lets no process trace and filter its child.
class print_log_reads : public ::testing::Test {
 protected:
   void SetUp() override {
      std::string tmpl = (fs::temp_directory_path() / "brivon-reads-XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      top = fs::canonical(tmpl);
      if (!call_tracer::tracing_allowed([] { return read_filter.install(); }))
         GTEST_SKIP() << "this system does not let a process trace and filter its child (ptrace, seccomp)";
      fs::create_directories(top / "capture");
   }
   void TearDown() override {
      if (!top.empty()) fs::remove_all(top);
   }
   fs::path top;
};

// print-log of a range of a pruned log proves the log's count at the cost of the range, as an
// unpruned log's end is proved: ten blocks of a log keeping ten times more blocks, or one that
// released ten times more, read no more of it (the entry where the kept blocks begin is found by
// the index, not by reading every kept one, and its neighbour is read alone, not with the
// released bytes below it).
TEST_F(print_log_reads, a_range_of_a_pruned_log_reads_no_more_where_it_keeps_or_released_more_blocks) {
   const struct {
      uint32_t keep, released;
   } logs[] = {{300, 200}, {3000, 200}, {300, 2000}};
   std::vector<file_reads> reads;
   for (const auto& l : logs) {
      const fs::path blocks = top / ("keep-" + std::to_string(l.keep) + "-of-" + std::to_string(l.keep + l.released));
      // 2 KB entries: the kept blocks take 0.6 and 6 MB, the released ones 0.4 and 4 MB.
      const uint32_t last = l.keep + l.released;
      generated_logs::write_log(blocks, 1, last, kc::prune_blocklog_config{l.keep, 4096, std::nullopt}, 2000);
      fs::remove(blocks / "blocks.lock");
      std::string out;
      int status = -1;
      reads.push_back(reads_of({"block-log", "--blocks-dir", blocks.string(), "print-log", "--first",
                                std::to_string(last - 150), "--last", std::to_string(last - 141)},
                               top, top / "capture", blocks / "blocks.log", out, status));
      EXPECT_EQ(status, 0) << out;
      size_t printed = 0;
      for (size_t at = out.find("\"block_num\": "); at != std::string::npos; at = out.find("\"block_num\": ", at + 1))
         ++printed;
      EXPECT_EQ(printed, 10u) << out;
   }
   EXPECT_GT(reads[0].calls, 0u) << "no read of the log was traced";
   // The same ten blocks are read in each; only where the stream's buffer meets the entries may
   // differ by a read or two.
   for (size_t i = 1; i < reads.size(); ++i) {
      SCOPED_TRACE("keeping " + std::to_string(logs[i].keep) + " of " + std::to_string(logs[i].keep + logs[i].released));
      EXPECT_LE(reads[i].bytes, reads[0].bytes + 16384)
          << reads[i].bytes << " bytes in " << reads[i].calls << " reads; keeping 300 of 500, " << reads[0].bytes
          << " bytes in " << reads[0].calls << " reads";
      EXPECT_LE(reads[i].calls, reads[0].calls + 4) << reads[i].calls << " reads; keeping 300 of 500, " << reads[0].calls;
   }
   // Without the index the kept blocks' start is found by the starts that end the entries.
   const fs::path blocks = top / "keep-3000-of-3200";
   fs::remove(blocks / "blocks.index");
   std::string out;
   int status = -1;
   reads_of({"block-log", "--blocks-dir", blocks.string(), "print-log", "--first", "3050", "--last", "3059"}, top,
            top / "capture", blocks / "blocks.log", out, status);
   EXPECT_EQ(status, 0) << out;
   EXPECT_NE(out.find("\"block_num\": 3059"), std::string::npos) << out;
}

// In a blocks folder anyone may write (1777, root's, as a log kept under /tmp), the node's user
// has made a folder named blocks.work (a file in it) and files named as a stopped writer's
// temporaries. No writing command takes that folder for a stopped run's, nor removes it, its
// files or those temporaries: the traced calls show none that removes or renames them or reaches
// into the folder, and they stand as they were.
TEST_F(walked_calls, another_user_s_blocks_work_in_a_public_blocks_folder_is_left_alone) {
   if (::geteuid() != 0) GTEST_SKIP() << "needs root: the names are another user's";
   blocks = base / "public";
   const fs::path out = base / "out";
   const std::vector<std::string> theirs = {"blocks.work", ".blocks.log.tmp-abcdefgh", ".blocks.index.tmp-abcdefgh"};
   struct command {
      std::string label;
      std::vector<std::string> words;  ///< after "block-log --blocks-dir <blocks>"
      std::string source;
   };
   const std::vector<command> commands = {
       {"trim at the front", {"trim-blocklog", "--first", "5", "--last", "4294967295"}, "plain"},
       {"trim at the end", {"trim-blocklog", "--first", "0", "--last", "15"}, "plain"},
       {"vacuum", {"vacuum"}, "pruned"},
       {"extract-blocks", {"extract-blocks", "--first", "3", "--last", "12", "--output-dir", out.string()}, "plain"},
       {"split-blocks", {"split-blocks", "--stride", "10", "--output-dir", out.string()}, "plain"},
       {"merge-blocks", {"merge-blocks", "--output-dir", out.string()}, "parts"},
   };
   for (const auto& c : commands) {
      SCOPED_TRACE(c.label);
      fs::remove_all(base);
      fs::create_directories(base);
      fs::copy(templates / c.source, blocks, fs::copy_options::recursive);
      ASSERT_EQ(::chmod(blocks.c_str(), 01777), 0);
      fs::create_directories(blocks / "blocks.work");
      program_run::write_file(blocks / "blocks.work" / "blocks.log", "the user's\n");
      for (size_t i = 1; i < theirs.size(); ++i) program_run::write_file(blocks / theirs[i], "the user's\n");
      for (const auto& n : theirs) run_as_user::give_to_node(blocks / n);
      // The user's names and all below them, by lstat and bytes.
      const auto users = [&] {
         std::map<std::string, std::string> kept;
         for (const auto& [name, was] : swapped_runs::snapshot(blocks))
            for (const auto& n : theirs)
               if (name == n || name.rfind(n + "/", 0) == 0) kept[name] = was;
         return kept;
      };
      const auto before = users();
      std::vector<std::string> args = {"block-log", "--blocks-dir", blocks.string()};
      args.insert(args.end(), c.words.begin(), c.words.end());
      const traced_run r = run_traced(args, top, capture);
      ASSERT_FALSE(r.calls.empty()) << "no call of the program was traced";
      // Refused where the command would work in that folder, naming it; else done.
      if (r.status != 0) {
         EXPECT_NE(r.err.find((blocks / "blocks.work").generic_string()), std::string::npos) << r.err;
         EXPECT_NE(r.err.find(jx::user_text(run_as_user::node_uid)), std::string::npos) << r.err;
      }
      const std::string told = listed(r.calls, [&](const path_call& call) {
         const fs::path at = fs::path(call.at).lexically_normal();
         if (at_or_under(at, blocks / "blocks.work")) return true;
         if (at != blocks.lexically_normal() || std::find(theirs.begin(), theirs.end(), call.text) == theirs.end())
            return false;
         return call.name == "unlinkat" || call.name == "unlink" || call.name == "rmdir" || call.name == "rename" ||
                call.name == "renameat" || call.name == "renameat2";
      });
      EXPECT_EQ(told, "") << c.label << " reached the user's names:\n" << told << r.err;
      EXPECT_EQ(before.size(), theirs.size() + 1);
      EXPECT_EQ(swapped_runs::changes(before, users()), "") << r.err;
   }
}

// print-log reads a range's entries together, each with the 8 bytes that end it: a hundred small
// blocks take a few reads of the log, not one or more each (where an entry's own last 8 bytes
// were read alone before it, a hundred blocks made over a hundred reads).
TEST_F(print_log_reads, a_range_of_small_blocks_is_read_in_few_calls) {
   struct row {
      const char* name;
      std::optional<kc::prune_blocklog_config> prune;
      uint32_t payload;
   };
   const row rows[] = {
       {"unpruned, 500 B blocks", std::nullopt, 500},
       {"unpruned, 8 KB blocks", std::nullopt, 8000},
       {"pruned keeping 250, 500 B blocks", kc::prune_blocklog_config{250, 4096, std::nullopt}, 500},
   };
   for (const row& r : rows) {
      SCOPED_TRACE(r.name);
      const fs::path blocks = top / "blocks";
      fs::remove_all(blocks);
      generated_logs::write_log(blocks, 1, 300, r.prune, r.payload);
      fs::remove(blocks / "blocks.lock");
      std::string out;
      int status = -1;
      const file_reads reads = reads_of(
          {"block-log", "--blocks-dir", blocks.string(), "print-log", "--first", "101", "--last", "200"}, top,
          top / "capture", blocks / "blocks.log", out, status);
      EXPECT_EQ(status, 0) << out;
      size_t printed = 0;
      for (size_t at = out.find("\"block_num\": "); at != std::string::npos; at = out.find("\"block_num\": ", at + 1))
         ++printed;
      EXPECT_EQ(printed, 100u) << out;
      EXPECT_GT(reads.calls, 0u) << "no read of the log was traced";
      EXPECT_LE(reads.calls, 25u) << "100 blocks printed in " << reads.calls << " reads of the log";
   }
}

}  // namespace
