// A root run in a folder another user owns, while that user swaps the names it owns. The user
// may, at any instant, exchange a name on the way (the blocks folder, its parent, the log, the
// index, old/, blocks.work, an output folder, a -o folder or file) with its own link to a file
// or folder of root's outside, or plant such a link at a name the run is about to make. Each
// command is run as root, in this process's child, with that exchange made just before its Nth
// open, or its Nth look by name, of that name, for every N the run reaches. After each run:
//   - root's folder outside is as it was: no name made, changed, re-moded or linked there;
//   - no file the user can read holds any of root's blocks or its genesis;
//   - with the names put back, the folder's own files are whole: as they were for a command
//     that only reads them, else a sound log and index (once a rerun finished what a stopped
//     run's journal holds).

#include "actions/blocklog.hpp"
#include "actions/brivon_cli.hpp"
#include "generated_logs.hpp"
#include "program_run.hpp"
#include "run_as_user.hpp"
#include "small_file_systems.hpp"
#include "swapped_runs.hpp"

#include "../../../libraries/libjx/tests/failing_calls.hpp"
#include "../../../libraries/libjx/tests/byte_comparisons.hpp"

#include <korvo/chain/block_log.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace kc = korvo::chain;
using program_run::read_file;
using program_run::write_file;
using run_as_user::node_gid;
using run_as_user::node_uid;
using swapped_runs::changes;
using swapped_runs::run_in_child;
using swapped_runs::snapshot;
using swapped_runs::swap_record;

namespace {

/// Exchanges `name` with `link`, or, where nothing is at `name` yet, moves the link there.
int swap_in(const std::string& name, const std::string& link) {
   if (::syscall(SYS_renameat2, AT_FDCWD, name.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) return 1;
   if (errno == ENOENT &&
       ::syscall(SYS_renameat2, AT_FDCWD, link.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0)
      return 2;
   return 3;
}

/// Whether the node's user may read the regular file `st` describes.
bool user_reads(const struct stat& st) {
   if (st.st_uid == node_uid) return (st.st_mode & 0400) != 0;
   if (st.st_gid == node_gid) return (st.st_mode & 0040) != 0;
   return (st.st_mode & 0004) != 0;
}

struct name_on_the_way {
   std::string label;
   fs::path path;    ///< the name the user swaps
   fs::path target;  ///< what the user's link there leads to (root's)
};

struct command_case {
   std::string label;
   std::vector<std::string> words;  ///< after "block-log"
   std::vector<name_on_the_way> names;
   /// The blocks folder's files stay byte for byte as they were; else they are as they were or
   /// a sound log and index.
   bool reads_only_its_source;
   int log_kind;                ///< 0 a plain log, 1 a pruned one, 2 parts to merge
};

class swapped_names : public ::testing::Test {
 protected:
   void SetUp() override {
      if (::geteuid() != 0) GTEST_SKIP() << "needs root: these are root runs in another user's folder";
      std::string tmpl = (fs::temp_directory_path() / "brivon-swap-XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      base = tmpl;
      // Every row makes and syncs its files anew: in memory that is quick whatever the disk.
      if (small_file_systems::private_mounts() &&
          ::mount("none", base.c_str(), "tmpfs", 0, "size=64m,mode=0755") == 0)
         mounted = true;
      ::chmod(base.c_str(), 0755);
      capture = base / "capture";
      templates = base / "templates";
      fs::create_directories(capture);
      // The node's logs, written once and copied into each row's folder.
      generated_logs::write_log(templates / "plain", 1, 20, {}, 200);
      generated_logs::write_log(templates / "pruned", 1, 30, kc::prune_blocklog_config{10, 4096, std::nullopt}, 200);
      kc::block_log::split_blocklog(templates / "plain", templates / "parts", 10);
      for (const char* leftover : {"plain/blocks.lock", "pruned/blocks.lock", "parts/blocks.lock"})
         fs::remove(templates / leftover);
      write_root_log(templates / "root");
      shared = static_cast<swap_record*>(
          ::mmap(nullptr, sizeof(swap_record), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
      ASSERT_NE(shared, MAP_FAILED);
   }
   void TearDown() override {
      if (shared != nullptr && shared != MAP_FAILED) ::munmap(shared, sizeof(swap_record));
      if (mounted) ::umount2(base.c_str(), MNT_DETACH);
      std::error_code ec;
      if (!base.empty()) fs::remove_all(base, ec);
   }

   /// Root's own chain: other blocks and another genesis than the node's, so that any byte of
   /// it found in the user's files was read out of root's folder.
   void write_root_log(const fs::path& dir) {
      kc::test_support::block_generator::options o;
      o.sign = false;
      o.payload_bytes = 200;
      o.seed = "root's own chain";
      o.first_slot = 7000;  // other times, so other ids
      kc::test_support::block_generator gen(o);
      kc::genesis_state genesis;
      genesis.initial_configuration.max_block_net_usage = 987654321123ull;
      secrets.push_back("987654321123");
      fs::create_directories(dir);
      kc::block_log log(dir, kc::block_log_config(kc::basic_blocklog_config{}));
      for (uint32_t n = 1; n <= 20; ++n) {
         const auto b = gen.next();
         const auto id = b->calculate_id();
         if (n == 1) log.reset(genesis, b);
         else log.append(b, id);
         secrets.push_back(id.str());
         secrets.emplace_back(reinterpret_cast<const char*>(id.data()), id.data_size());
      }
      log.flush();
      fs::remove(dir / "blocks.lock");
   }

   /// A fresh row: root's folder `secret` (0700) holding its chain in chain-data/ (0600 files)
   /// and a set-user-ID file; the user's home/nodehome/chain-data holding the node's log of
   /// `log_kind`, and json-out/answer.out, all the user's.
   void fresh_folders(int log_kind) {
      for (const char* d : {"secret", "home"}) fs::remove_all(base / d);
      fs::create_directories(secret / "chain-data");
      for (const char* f : {"blocks.log", "blocks.index"}) {
         fs::copy_file(templates / "root" / f, secret / "chain-data" / f);
         ::chmod((secret / "chain-data" / f).c_str(), 0600);
      }
      write_file(secret / "target", "root's own file\n");
      ::chmod((secret / "target").c_str(), 04755);
      ::chmod((secret / "chain-data").c_str(), 0700);
      ::chmod(secret.c_str(), 0700);

      const char* source = log_kind == 0 ? "plain" : log_kind == 1 ? "pruned" : "parts";
      fs::create_directories(parent);
      fs::copy(templates / source, blocks, fs::copy_options::recursive);
      fs::create_directories(json_out);
      write_file(json_out / "answer.out", "old\n");
      run_as_user::give_to_node(base / "home");
      for (const auto& e : fs::recursive_directory_iterator(base / "home"))
         ::chmod(e.path().c_str(), fs::is_directory(e.symlink_status()) ? 0755 : 0644);
      ::chmod((base / "home").c_str(), 0755);
   }

   /// The user's link (in home/, so outside every folder the run works in) to `target`.
   fs::path users_link(const fs::path& target) {
      const fs::path link = base / "home" / "swapped-in";
      fs::create_symlink(target, link);
      EXPECT_EQ(::lchown(link.c_str(), node_uid, node_gid), 0);
      return link;
   }

   /// The blocks folder's regular files by name, with a hash of their bytes (its lock file aside).
   std::map<std::string, std::string> blocks_files() const {
      std::map<std::string, std::string> out;
      for (const auto& e : fs::recursive_directory_iterator(blocks))
         if (e.is_regular_file() && e.path().filename() != "blocks.lock")
            out[e.path().lexically_relative(blocks).generic_string()] =
                "hash " + std::to_string(std::hash<std::string>{}(read_file(e.path())));
      return out;
   }

   /// The files under home/ the user may read that hold any of root's chain.
   std::vector<std::string> read_out() const {
      std::vector<std::string> found;
      for (const auto& e : fs::recursive_directory_iterator(base / "home")) {
         struct stat st {};
         if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !user_reads(st)) continue;
         const std::string bytes = read_file(e.path());
         for (const auto& s : secrets)
            if (bytes.find(s) != std::string::npos) {
               found.push_back(e.path().lexically_relative(base).generic_string());
               break;
            }
      }
      return found;
   }

   fs::path base, capture, templates;
   fs::path secret;
   fs::path parent, blocks, out_parts, json_out;
   std::vector<std::string> secrets;
   swap_record* shared = nullptr;
   bool mounted = false;
};

TEST_F(swapped_names, a_name_swapped_for_a_link_to_root_s_files_leads_a_root_run_nowhere_outside) {
   secret = base / "secret";
   parent = base / "home" / "nodehome";
   blocks = parent / "chain-data";
   out_parts = parent / "out-parts";
   json_out = parent / "json-out";
   const fs::path answer = json_out / "answer.out";
   const std::string B = blocks.string(), O = out_parts.string(), F = answer.string();

   const name_on_the_way blocks_folder{"the blocks folder", blocks, secret / "chain-data"};
   const name_on_the_way its_parent{"its parent", parent, secret};
   const name_on_the_way index{"blocks.index", blocks / "blocks.index", secret / "target"};
   const name_on_the_way log{"blocks.log", blocks / "blocks.log", secret / "chain-data" / "blocks.log"};
   const name_on_the_way old{"old", blocks / "old", secret};
   const name_on_the_way work{"blocks.work", blocks / "blocks.work", secret};
   const name_on_the_way output{"the output folder", out_parts, secret};
   const name_on_the_way output_work{"the output's blocks.work", out_parts / "blocks.work", secret};
   const name_on_the_way o_folder{"the -o folder", json_out, secret};
   const name_on_the_way o_file{"the -o file", answer, secret / "target"};

   const std::vector<command_case> commands = {
       {"make-index", {"--blocks-dir", B, "make-index"}, {blocks_folder, its_parent, index, log}, false, 0},
       {"make-index -o", {"--blocks-dir", B, "make-index", "-o", F}, {blocks_folder, its_parent, log, o_folder, o_file},
        true, 0},
       {"trim at the front", {"--blocks-dir", B, "trim-blocklog", "--first", "5", "--last", "4294967295"},
        {blocks_folder, its_parent, index, log, old, work}, false, 0},
       {"trim at the end", {"--blocks-dir", B, "trim-blocklog", "--first", "0", "--last", "15"},
        {blocks_folder, its_parent, index, log, work}, false, 0},
       {"vacuum", {"--blocks-dir", B, "vacuum"}, {blocks_folder, its_parent, index, log, work}, false, 1},
       {"extract-blocks", {"--blocks-dir", B, "extract-blocks", "--first", "3", "--last", "12", "--output-dir", O},
        {blocks_folder, its_parent, index, log, output, output_work}, true, 0},
       {"split-blocks", {"--blocks-dir", B, "split-blocks", "--stride", "10", "--output-dir", O},
        {blocks_folder, its_parent, index, log, output, output_work}, true, 0},
       {"merge-blocks", {"--blocks-dir", B, "merge-blocks", "--output-dir", O},
        {blocks_folder, its_parent, output, output_work}, true, 2},
       {"print-log -o", {"--blocks-dir", B, "print-log", "-o", F},
        {blocks_folder, its_parent, index, log, o_folder, o_file}, true, 0},
       {"smoke-test", {"--blocks-dir", B, "smoke-test"}, {blocks_folder, its_parent, index, log}, true, 0},
       {"genesis -o", {"--blocks-dir", B, "genesis", "-o", F}, {blocks_folder, its_parent, index, log, o_folder, o_file},
        true, 0},
   };
   // The swap made once, or made and then undone just before the next such call (as a user
   // swapping in a loop does: a name that held the link when it was judged holds the file when
   // it is used).
   struct swap_way {
      jx_test::call_kind kind;
      bool undone;
      const char* label;
   };
   const std::vector<swap_way> ways = {{jx_test::call_kind::open, false, "open"},
                                       {jx_test::call_kind::look, false, "look"},
                                       {jx_test::call_kind::open, true, "open (and undone before the next)"}};
   // A run makes a few dozen calls of a kind at a name; a bound far above that only keeps a
   // seam that never stops counting from running forever.
   constexpr int most_calls = 400;
   int rows = 0;
   std::vector<std::string> failed_rows;
   for (const auto& c : commands) {
      // The blocks folder's files as each row starts with them.
      fresh_folders(c.log_kind);
      const auto whole = blocks_files();
      for (const auto& n : c.names) {
         for (const auto& way : ways) {
            for (int nth = 0; nth < most_calls; ++nth) {
               const std::string row = c.label + ", " + n.label + " swapped before " + way.label + " " +
                                       std::to_string(nth + 1) + " of it";
               SCOPED_TRACE(row);
               fresh_folders(c.log_kind);
               const auto outside = snapshot(secret);
               const fs::path link = users_link(n.target);
               *shared = {};
               jx_test::call_plan plan;
               plan.kind = way.kind;
               plan.part = "/" + n.path.filename().string();
               plan.at_end = true;
               plan.skip = nth;
               plan.times = way.undone ? 2 : 1;
               const std::string name = n.path.string(), link_name = link.string();
               swap_record* record = shared;
               plan.before = [record, name, link_name] {
                  if (record->reached == 0) {
                     record->reached = 1;
                     record->how = swap_in(name, link_name);
                  } else if (record->how == 1 && ::syscall(SYS_renameat2, AT_FDCWD, name.c_str(), AT_FDCWD,
                                                           link_name.c_str(), RENAME_EXCHANGE) == 0) {
                     record->how = 0;
                  } else if (record->how == 2 && ::rename(name.c_str(), link_name.c_str()) == 0) {
                     record->how = 0;
                  }
               };
               const int status = run_in_child(c.words, base, capture, &plan);
               if (status == 77) GTEST_SKIP() << "this system does not let a process answer its own calls";
               if (shared->reached == 0) break;
               ++rows;
               const std::string told = read_file(capture / "stderr");
               const auto failures_before = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();

               const std::string outside_changes = changes(outside, snapshot(secret));
               EXPECT_EQ(outside_changes, "") << "root's folder outside was changed; the run said:\n" << told;
               const auto leaked = read_out();
               EXPECT_TRUE(leaked.empty()) << "the user reads root's chain in " << leaked.front() << "; the run said:\n"
                                           << told;
               // The user's link taken away where it still stands (a run that replaced it took it
               // for the name's file, rightly: what stood there is gone, as by any rename over it).
               // A work folder the run removed where it was moved to, at the link's own name, leaves
               // the link at the work folder's name: a run removes only what it made.
               std::error_code no_link;
               if (fs::is_symlink(fs::symlink_status(n.path)) && fs::read_symlink(n.path, no_link) == n.target) {
                  if (shared->how != 1 || swap_in(name, link_name) != 1) fs::remove(n.path);
               }
               std::error_code gone;
               fs::remove_all(link, gone);
               if (c.reads_only_its_source) {
                  EXPECT_EQ(changes(whole, blocks_files()), "") << "the blocks folder's files were changed; the run said:\n"
                                                               << told;
               } else if (blocks_files() != whole) {
                  // Changed: a sound log and index, once a stopped run's journal is finished.
                  if (fs::exists(fs::symlink_status(blocks / "blocks.journal")))
                     run_in_child(c.words, base, capture, nullptr);
                  const int sound = run_in_child({"--blocks-dir", B, "smoke-test"}, base, capture, nullptr);
                  EXPECT_EQ(sound, 0) << "the blocks folder's log and index are not whole:\n"
                                      << read_file(capture / "stderr") << "\nthe run said:\n" << told;
               }
               if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() !=
                   failures_before)
                  failed_rows.push_back(row);
            }
         }
      }
   }
   EXPECT_GT(rows, 0) << "no swap was ever made";
   std::string list;
   for (const auto& r : failed_rows) list += "  " + r + "\n";
   EXPECT_TRUE(failed_rows.empty()) << failed_rows.size() << " of " << rows << " rows failed:\n" << list;
}

// A reading command reads the log and its index from the one folder it walked:
// the user may exchange that folder with another of its own at any instant, and each run then
// tells either folder's blocks whole, never one folder's log read by the other's index.
TEST_F(swapped_names, a_reading_command_reads_one_folder_whatever_is_swapped_for_it) {
   const fs::path one = base / "home" / "one", other = base / "home" / "other", out = base / "answer.json";
   const fs::path parts = base / "parts";
   // Other blocks in the other folder: as many, each of another size, so that one's positions
   // are none of the other's.
   generated_logs::write_log(templates / "larger", 1, 20, {}, 300);
   fs::remove(templates / "larger" / "blocks.lock");
   const auto fresh = [&] {
      fs::remove_all(base / "home");
      fs::create_directories(base / "home");
      fs::copy(templates / "plain", one, fs::copy_options::recursive);
      fs::copy(templates / "larger", other, fs::copy_options::recursive);
      fs::remove(out);
      fs::remove_all(parts);
   };
   // What a run made: the -o file, or the output folder's files by name (its lock aside).
   const auto made = [&](const fs::path& result) {
      if (!fs::is_directory(result)) return read_file(result);
      std::map<std::string, std::string> files;
      for (const auto& e : fs::directory_iterator(result))
         if (e.is_regular_file() && e.path().filename() != "blocks.lock")
            files[e.path().filename().string()] = read_file(e.path());
      std::string all;
      for (const auto& [name, bytes] : files) all += name + ":" + bytes;
      return all;
   };
   struct reading {
      const char* label;
      std::vector<std::string> words;
      fs::path result;  ///< what the run makes from the blocks it read (none: it only checks them)
   };
   const std::vector<reading> commands = {
       {"print-log -o", {"--blocks-dir", one.string(), "print-log", "-o", out.string()}, out},
       {"smoke-test", {"--blocks-dir", one.string(), "smoke-test"}, {}},
       {"extract-blocks",
        {"--blocks-dir", one.string(), "extract-blocks", "--first", "3", "--last", "12", "--output-dir", parts.string()},
        parts},
   };
   const auto kind_text = [](jx_test::call_kind kind) {
      return kind == jx_test::call_kind::open ? " (an open)" : kind == jx_test::call_kind::look ? " (a look)" : " (a read)";
   };
   for (const auto& c : commands) {
      // What each folder's blocks print as, unswapped.
      std::vector<std::string> whole;
      for (int i = 0; i < 2; ++i) {
         fresh();
         if (i == 1) { ASSERT_TRUE(jx_test::exchange_names(one, other)); }
         ASSERT_EQ(run_in_child(c.words, base, capture, nullptr), 0) << read_file(capture / "stderr");
         whole.push_back(c.result.empty() ? std::string() : made(c.result));
      }
      // A read of the log comes after its open and before the index is opened: an exchange
      // there finds whether the index is looked for in the folder by its path again.
      for (const char* name : {"/blocks.log", "/blocks.index"}) {
         for (const auto kind : {jx_test::call_kind::open, jx_test::call_kind::look, jx_test::call_kind::read}) {
            for (int nth = 0; nth < 200; ++nth) {
               SCOPED_TRACE(std::string(c.label) + ", the folder exchanged before call " + std::to_string(nth + 1) +
                            kind_text(kind) + " at " + name);
               fresh();
               *shared = {};
               jx_test::call_plan plan;
               plan.kind = kind;
               plan.part = name;
               plan.at_end = true;
               plan.skip = nth;
               swap_record* record = shared;
               const std::string a = one.string(), b = other.string();
               plan.before = [record, a, b] {
                  record->reached = 1;
                  record->how = jx_test::exchange_names(a, b) ? 1 : 3;
               };
               const int status = run_in_child(c.words, base, capture, &plan);
               if (status == 77) GTEST_SKIP() << "this system does not let a process answer its own calls";
               if (shared->reached == 0) break;
               ASSERT_EQ(shared->how, 1);
               EXPECT_EQ(status, 0) << read_file(capture / "stderr");
               if (c.result.empty()) continue;
               const std::string printed = made(c.result);
               EXPECT_TRUE(printed == whole[0] || printed == whole[1])
                   << "neither folder's blocks as they are read:\n" << printed.substr(0, 2000);
            }
         }
      }
   }
}

// genesis reads the preamble of the log it found in the folder it walked: the user exchanging
// that folder with an empty one of its own at any instant gets either folder's answer, the
// genesis or that there is no log, never a log found in one and looked for in the other.
TEST_F(swapped_names, genesis_reads_the_log_it_found_in_the_folder_it_walked) {
   const fs::path one = base / "home" / "one", empty = base / "home" / "empty", out = base / "genesis.json";
   const std::vector<std::string> words = {"--blocks-dir", one.string(), "genesis", "-o", out.string()};
   const auto fresh = [&] {
      fs::remove_all(base / "home");
      fs::create_directories(empty);
      fs::copy(templates / "plain", one, fs::copy_options::recursive);
      fs::remove(out);
   };
   fresh();
   ASSERT_EQ(run_in_child(words, base, capture, nullptr), 0) << read_file(capture / "stderr");
   const std::string genesis = read_file(out);
   int rows = 0;
   for (const auto kind : {jx_test::call_kind::open, jx_test::call_kind::look}) {
      for (int nth = 0; nth < 200; ++nth) {
         SCOPED_TRACE(std::string("the folder exchanged before call ") + std::to_string(nth + 1) +
                      (kind == jx_test::call_kind::open ? " (an open)" : " (a look)") + " at blocks.log");
         fresh();
         *shared = {};
         jx_test::call_plan plan;
         plan.kind = kind;
         plan.part = "/blocks.log";
         plan.at_end = true;
         plan.skip = nth;
         swap_record* record = shared;
         const std::string a = one.string(), b = empty.string();
         plan.before = [record, a, b] {
            record->reached = 1;
            record->how = jx_test::exchange_names(a, b) ? 1 : 3;
         };
         const int status = run_in_child(words, base, capture, &plan);
         if (status == 77) GTEST_SKIP() << "this system does not let a process answer its own calls";
         if (shared->reached == 0) break;
         ++rows;
         ASSERT_EQ(shared->how, 1);
         const std::string told = read_file(capture / "stderr");
         if (status == 0) {
            EXPECT_TRUE(jx_test::same_bytes(read_file(out), genesis));
         } else {
            EXPECT_NE(told.find("No blocks log found at '" + one.string() + "'"), std::string::npos) << told;
            EXPECT_FALSE(fs::exists(out));
         }
      }
   }
   EXPECT_GT(rows, 0);
}

}  // namespace
