// A root run in folders another user owns, while that user exchanges one of them (the blocks
// folder, its parent, an output folder, a -o file's folder) with another folder of its own that
// holds another sound log, just before the run's Nth open, or Nth look, of a name in it, for
// every N the run reaches. No link is met: each name leads to a folder the user may rightly swap.
// The run works in the folder it reached when it began, the one it holds a descriptor of when the
// names are exchanged (a run that holds none there yet may as rightly begin in the other):
//   - that folder gets the command's result, as an unswapped run makes it;
//   - the other folder is byte for byte as it was: no index, lock, journal, old/, blocks.work or
//     part made there, nothing trimmed, and no output made from its log;
//   - a swap of folders the run holds is no reason to stop: a run that stops all the same is a
//     failed row, and must still leave its folders whole as before.

#include "generated_logs.hpp"
#include "program_run.hpp"
#include "run_as_user.hpp"
#include "small_file_systems.hpp"
#include "swapped_runs.hpp"

#include "../../../libraries/libjx/tests/failing_calls.hpp"

#include <korvo/chain/block_log.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace kc = korvo::chain;
using program_run::read_file;
using program_run::write_file;
using swapped_runs::changes;
using swapped_runs::run_in_child;
using swapped_runs::snapshot;

namespace {

using tree = std::map<std::string, std::string>;

/// What the child's seam saw at the exchange.
struct exchange_record {
   int reached = 0;  ///< the Nth call came
   int how = 0;      ///< 1: the folders were exchanged
   bool held = false;  ///< the run then had a descriptor open on the folder or a name in it
};

/// Whether this process has a descriptor open on the folder `folder` or on a name under it: a
/// run that walked there and holds what it reached.
bool holds_a_descriptor_in(const std::string& folder) {
   DIR* fds = ::opendir("/proc/self/fd");
   if (fds == nullptr) return false;
   bool found = false;
   while (const dirent* e = ::readdir(fds)) {
      char text[4096];
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t n = ::readlink(link.c_str(), text, sizeof text);
      if (n <= 0) continue;
      const std::string at(text, static_cast<size_t>(n));
      if (at == folder || at.starts_with(folder + "/")) found = true;
   }
   ::closedir(fds);
   return found;
}

class swapped_folders : public ::testing::Test {
 protected:
   void SetUp() override {
      if (::geteuid() != 0) GTEST_SKIP() << "needs root: these are root runs in another user's folders";
      std::string tmpl = (fs::temp_directory_path() / "brivon-swapped-folders-XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      base = tmpl;
      // Every row makes and syncs its files anew: in memory that is quick whatever the disk.
      if (small_file_systems::private_mounts() &&
          ::mount("none", base.c_str(), "tmpfs", 0, "size=64m,mode=0755") == 0)
         mounted = true;
      ::chmod(base.c_str(), 0755);
      capture = base / "capture";
      templates = base / "templates";
      home = base / "home";
      fs::create_directories(capture);
      generated_logs::write_log(templates / "plain", 1, 20, {}, 200);
      generated_logs::write_log(templates / "pruned", 1, 30, kc::prune_blocklog_config{10, 4096, std::nullopt}, 200);
      kc::block_log::split_blocklog(templates / "plain", templates / "parts", 10);
      write_other_log(templates / "other");
      for (const char* leftover : {"plain/blocks.lock", "pruned/blocks.lock", "parts/blocks.lock", "other/blocks.lock"})
         fs::remove(templates / leftover);
      shared = static_cast<exchange_record*>(
          ::mmap(nullptr, sizeof(exchange_record), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
      ASSERT_NE(shared, MAP_FAILED);
   }
   void TearDown() override {
      if (shared != nullptr && shared != MAP_FAILED) ::munmap(shared, sizeof(exchange_record));
      if (mounted) ::umount2(base.c_str(), MNT_DETACH);
      std::error_code ec;
      if (!base.empty()) fs::remove_all(base, ec);
   }

   /// The other folder's log: another chain, of more blocks, each of another size, from another
   /// genesis, so that no index, part, print or genesis of one log is any of the other's.
   static void write_other_log(const fs::path& dir) {
      kc::test_support::block_generator::options o;
      o.sign = false;
      o.payload_bytes = 300;
      o.seed = "the user's other chain";
      o.first_slot = 9000;
      kc::test_support::block_generator gen(o);
      kc::genesis_state genesis;
      genesis.initial_configuration.max_block_net_usage = 123456789ull;
      fs::create_directories(dir);
      kc::block_log log(dir, kc::block_log_config(kc::basic_blocklog_config{}));
      for (uint32_t n = 1; n <= 24; ++n) {
         const auto b = gen.next();
         if (n == 1) log.reset(genesis, b);
         else log.append(b, b->calculate_id());
      }
      log.flush();
   }

   /// A fresh row, all the user's: nodehome/chain-data holding the node's log of `log_kind`
   /// (0 plain, 1 pruned, 2 parts to merge), outputs/out-parts (empty) and
   /// outputs/json-out/answer.out; and, beside them, the user's other folders, each with
   /// another sound log: their-log, their-node/chain-data, their-out, their-json (with its own
   /// answer.out).
   void fresh_folders(int log_kind) {
      fs::remove_all(home);
      const char* source = log_kind == 0 ? "plain" : log_kind == 1 ? "pruned" : "parts";
      fs::create_directories(home / "nodehome");
      fs::copy(templates / source, blocks(), fs::copy_options::recursive);
      fs::create_directories(out_parts());
      fs::create_directories(json_out());
      write_file(json_out() / "answer.out", "old\n");
      for (const char* other : {"their-log", "their-node/chain-data", "their-out", "their-json"})
      {
         fs::create_directories(home / other);
         fs::copy(templates / "other", home / other, fs::copy_options::recursive);
      }
      write_file(home / "their-json" / "answer.out", "the user's own answer\n");
      run_as_user::give_to_node(home);
      for (const auto& e : fs::recursive_directory_iterator(home))
         ::chmod(e.path().c_str(), fs::is_directory(e.symlink_status()) ? 0755 : 0644);
      ::chmod(home.c_str(), 0755);
   }

   fs::path blocks() const { return home / "nodehome" / "chain-data"; }
   fs::path out_parts() const { return home / "outputs" / "out-parts"; }
   fs::path json_out() const { return home / "outputs" / "json-out"; }

   fs::path base, capture, templates, home;
   exchange_record* shared = nullptr;
   bool mounted = false;
};

/// A name the user exchanges, and its own folder it exchanges it with.
struct swapped_folder {
   std::string label;
   fs::path name;
   fs::path other;
};

struct command_case {
   std::string label;
   std::vector<std::string> words;  ///< after "block-log"
   std::vector<swapped_folder> folders;
   int log_kind;
};

/// What a run left: the user's whole tree (with the names put back) and what it printed.
struct outcome {
   tree files;
   std::string printed;
};

/// The part of a snapshot of home/ that holds the user's other folders.
tree theirs(const tree& all) {
   tree out;
   for (const auto& [name, what] : all)
      if (name.starts_with("their-")) out.emplace(name, what);
   return out;
}

/// The part that the run is given: its blocks folder, its parent, its outputs. A blocks folder's
/// lock, which holds nothing, may be made by a run that stops and stay.
tree ours(const tree& all) {
   tree out;
   for (const auto& [name, what] : all)
      if (!name.starts_with("their-") && !name.ends_with("/blocks.lock")) out.emplace(name, what);
   return out;
}

TEST_F(swapped_folders, a_folder_exchanged_for_another_of_the_users_own_steers_no_later_look_or_open) {
   const std::string B = blocks().string(), O = out_parts().string(), F = (json_out() / "answer.out").string();
   const swapped_folder blocks_folder{"the blocks folder", blocks(), home / "their-log"};
   const swapped_folder its_parent{"its parent", home / "nodehome", home / "their-node"};
   const swapped_folder output{"the output folder", out_parts(), home / "their-out"};
   const swapped_folder o_folder{"the -o folder", json_out(), home / "their-json"};

   const std::vector<command_case> commands = {
       {"make-index", {"--blocks-dir", B, "make-index"}, {blocks_folder, its_parent}, 0},
       {"trim at the front", {"--blocks-dir", B, "trim-blocklog", "--first", "5", "--last", "4294967295"},
        {blocks_folder, its_parent}, 0},
       {"trim at the end", {"--blocks-dir", B, "trim-blocklog", "--first", "0", "--last", "15"},
        {blocks_folder, its_parent}, 0},
       {"vacuum", {"--blocks-dir", B, "vacuum"}, {blocks_folder, its_parent}, 1},
       {"extract-blocks", {"--blocks-dir", B, "extract-blocks", "--first", "3", "--last", "12", "--output-dir", O},
        {blocks_folder, its_parent, output}, 0},
       {"split-blocks", {"--blocks-dir", B, "split-blocks", "--stride", "10", "--output-dir", O},
        {blocks_folder, its_parent, output}, 0},
       {"merge-blocks", {"--blocks-dir", B, "merge-blocks", "--output-dir", O}, {blocks_folder, its_parent, output}, 2},
       {"print-log -o", {"--blocks-dir", B, "print-log", "-o", F}, {blocks_folder, its_parent, o_folder}, 0},
       {"smoke-test", {"--blocks-dir", B, "smoke-test"}, {blocks_folder, its_parent}, 0},
       {"genesis -o", {"--blocks-dir", B, "genesis", "-o", F}, {blocks_folder, its_parent, o_folder}, 0},
   };
   const std::vector<std::pair<jx_test::call_kind, const char*>> kinds = {{jx_test::call_kind::open, "open"},
                                                                          {jx_test::call_kind::look, "look"}};
   // A run makes a few dozen calls of a kind in a folder; a bound far above that only keeps a
   // seam that never stops counting from running forever.
   constexpr int most_calls = 400;
   int rows = 0;
   std::vector<std::string> failed_rows;
   for (const auto& c : commands) {
      for (const auto& f : c.folders) {
         // What the user's tree is before a run, after an unswapped run, and after a run that
         // found the other folder at the name from its start (the names then put back).
         fresh_folders(c.log_kind);
         const tree before = snapshot(home);
         ASSERT_EQ(run_in_child(c.words, base, capture, nullptr), 0) << read_file(capture / "stderr");
         const outcome in_its_folder{snapshot(home), read_file(capture / "stdout")};
         fresh_folders(c.log_kind);
         ASSERT_TRUE(jx_test::exchange_names(f.name, f.other));
         const int in_other_status = run_in_child(c.words, base, capture, nullptr);
         ASSERT_TRUE(jx_test::exchange_names(f.name, f.other));
         const outcome in_the_other{snapshot(home), read_file(capture / "stdout")};
         // A command that changes files must change them otherwise in either folder, or no row
         // could tell where it worked (smoke-test changes nothing and prints alike of either:
         // its rows tell only that the other folder stays as it was and nothing stops it).
         if (in_its_folder.files != before) {
            ASSERT_TRUE(in_its_folder.files != in_the_other.files) << c.label << " does the same in either folder";
         }

         for (const auto& [kind, kind_label] : kinds) {
            for (int nth = 0; nth < most_calls; ++nth) {
               const std::string row = c.label + ", " + f.label + " exchanged before " + kind_label + " " +
                                       std::to_string(nth + 1) + " in it";
               SCOPED_TRACE(row);
               fresh_folders(c.log_kind);
               *shared = {};
               jx_test::call_plan plan;
               plan.kind = kind;
               // The folder's own name and every name in it.
               plan.part = f.name.string();
               plan.skip = nth;
               exchange_record* record = shared;
               const std::string a = f.name.string(), b = f.other.string();
               plan.before = [record, a, b] {
                  record->reached = 1;
                  record->held = holds_a_descriptor_in(a);
                  record->how = jx_test::exchange_names(a, b) ? 1 : 3;
               };
               const int status = run_in_child(c.words, base, capture, &plan);
               if (status == 77) GTEST_SKIP() << "this system does not let a process answer its own calls";
               if (shared->reached == 0) break;
               ++rows;
               ASSERT_EQ(shared->how, 1) << "the folders could not be exchanged";
               ASSERT_TRUE(jx_test::exchange_names(a, b));
               const outcome now{snapshot(home), read_file(capture / "stdout")};
               const std::string told = read_file(capture / "stderr");
               // A run that held nothing in the folder when the names were exchanged had not
               // begun there: it may as rightly have begun in the other folder, which then gets
               // the result alone, as a run started there makes it.
               if (!record->held && status == in_other_status && now.files == in_the_other.files &&
                   now.printed == in_the_other.printed)
                  continue;
               std::vector<std::string> wrong;
               const std::string in_theirs = changes(theirs(before), theirs(now.files));
               EXPECT_TRUE(in_theirs.empty()) << in_theirs << "the user's other folder was changed (exit " << status
                                              << "); the run said:\n" << told;
               if (!in_theirs.empty()) wrong.push_back("the other folder changed");
               if (status == 0) {
                  const std::string against = changes(ours(in_its_folder.files), ours(now.files));
                  EXPECT_TRUE(against.empty())
                      << against << "the run's folders are not as an unswapped run leaves them; the run said:\n" << told;
                  EXPECT_EQ(now.printed, in_its_folder.printed) << "it printed otherwise than an unswapped run";
                  if (!against.empty() || now.printed != in_its_folder.printed) wrong.push_back("another result");
               } else {
                  // Stopped: the folders it began in are whole as before (a lock it made may stay).
                  const std::string against = changes(ours(before), ours(now.files));
                  EXPECT_TRUE(against.empty()) << against << "stopped (exit " << status
                                               << ") and left its folders changed; the run said:\n" << told;
                  if (!against.empty()) wrong.push_back("left its folders changed");
                  // Nor is an exchange of the user's own folders any reason to stop.
                  ADD_FAILURE() << "stopped (exit " << status << ") by the exchange of the user's folders; the run said:\n"
                                << told;
                  wrong.push_back("stopped");
               }
               if (!wrong.empty()) {
                  std::string why;
                  for (const auto& w : wrong) why += (why.empty() ? "" : ", ") + w;
                  failed_rows.push_back(row + " (" + why + ")");
               }
            }
         }
      }
   }
   EXPECT_GT(rows, 0) << "no swap was ever made";
   std::string list;
   for (const auto& r : failed_rows) list += "  " + r + "\n";
   EXPECT_TRUE(failed_rows.empty()) << failed_rows.size() << " of " << rows << " rows failed:\n" << list;
}

}  // namespace
