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
// The folders are named by their absolute names, and through ".." from a working folder of the
// user's own (which the user exchanges too, or its parent, for folders elsewhere under its home
// that hold other sound logs where the same ".." would lead from there) and from one of root's.
// And a look that fails at any open of the walks that hold the folders (a failing disk) stops
// the run before it changes anything: no exit 0, and every folder as it was.

#include "generated_logs.hpp"
#include "program_run.hpp"
#include "run_as_user.hpp"
#include "small_file_systems.hpp"
#include "swapped_runs.hpp"

#include "../../../libraries/libjx/tests/failing_calls.hpp"

#include <korvo/chain/block_log.hpp>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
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

/// A name the user exchanges, and its own folder it exchanges it with.
struct swapped_folder {
   std::string label;
   fs::path name;
   fs::path other;
   /// Whether a run started with the names exchanged works in the other folders (a working
   /// folder's name is not what the run goes by: it starts in the folder itself).
   bool steers = true;
};

struct command_case {
   std::string label;
   std::vector<std::string> words;  ///< after "block-log"
   std::vector<swapped_folder> folders;
   int log_kind;
};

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
   /// outputs/json-out/answer.out, and its working folder work/x; and, beside them, the user's
   /// other folders, each with another sound log: their-log, their-node/chain-data, their-out,
   /// their-json (with its own answer.out), and, with `deep_others`, their-deep, where its
   /// folder d/x is a working folder from which "../.." leads to their-deep's own nodehome and
   /// outputs.
   void fresh_folders(int log_kind) {
      fs::remove_all(home);
      const char* source = log_kind == 0 ? "plain" : log_kind == 1 ? "pruned" : "parts";
      fs::create_directories(home / "nodehome");
      fs::copy(templates / source, blocks(), fs::copy_options::recursive);
      fs::create_directories(out_parts());
      fs::create_directories(json_out());
      write_file(json_out() / "answer.out", "old\n");
      fs::create_directories(users_working_folder());
      std::vector<std::string> others = {"their-log", "their-node/chain-data", "their-out", "their-json"};
      if (deep_others)
         others.insert(others.end(), {"their-deep/nodehome/chain-data", "their-deep/outputs/out-parts",
                                      "their-deep/outputs/json-out", "their-deep/d/x"});
      for (const auto& other : others) {
         fs::create_directories(home / other);
         fs::copy(templates / "other", home / other, fs::copy_options::recursive);
      }
      write_file(home / "their-json" / "answer.out", "the user's own answer\n");
      if (deep_others) write_file(home / "their-deep" / "outputs" / "json-out" / "answer.out", "the user's own answer\n");
      run_as_user::give_to_node(home);
      for (const auto& e : fs::recursive_directory_iterator(home))
         ::chmod(e.path().c_str(), fs::is_directory(e.symlink_status()) ? 0755 : 0644);
      ::chmod(home.c_str(), 0755);
   }

   fs::path blocks() const { return home / "nodehome" / "chain-data"; }
   fs::path out_parts() const { return home / "outputs" / "out-parts"; }
   fs::path json_out() const { return home / "outputs" / "json-out"; }
   fs::path users_working_folder() const { return home / "work" / "x"; }
   /// Root's own working folder beside the user's home.
   fs::path roots_working_folder() const {
      const fs::path w = base / "root-work" / "x";
      fs::create_directories(w);
      return w;
   }

   /// The runs of the `command`th command, its folders named `B`, `O` and `F` (the blocks folder,
   /// the output folder, the -o file), from the working folder `cwd`, each name exchanged before
   /// every call.
   void exchange_before_every_call(size_t command, const fs::path& cwd, const std::string& B, const std::string& O,
                                   const std::string& F, const std::vector<swapped_folder>& working_folders);
   /// The runs of every command, its folders named so, with a failure at each open of the walks
   /// that hold them.
   void fail_each_open_of_the_holding_walks(const fs::path& cwd, const std::string& B, const std::string& O,
                                            const std::string& F);

   fs::path base, capture, templates, home;
   bool deep_others = false;
   exchange_record* shared = nullptr;
   bool mounted = false;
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

/// How many commands commands_naming gives: each is a test of its own, so that no test makes
/// the thousands of runs of all of them in a row (which a loaded machine stretches past any
/// bound a hang is told by).
constexpr size_t command_count = 10;

/// The ten commands, their folders named `B`, `O` and `F`, each with the folders the user
/// exchanges.
std::vector<command_case> commands_naming(const std::string& B, const std::string& O, const std::string& F,
                                          const std::vector<swapped_folder>& given) {
   const swapped_folder &blocks_folder = given[0], &its_parent = given[1], &output = given[2], &o_folder = given[3];
   std::vector<command_case> commands = {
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
   for (size_t w = 4; w < given.size(); ++w)
      for (auto& c : commands) c.folders.push_back(given[w]);
   return commands;
}

void swapped_folders::exchange_before_every_call(size_t command, const fs::path& cwd, const std::string& B,
                                                  const std::string& O, const std::string& F,
                                                  const std::vector<swapped_folder>& working_folders) {
   std::vector<swapped_folder> given = {{"the blocks folder", blocks(), home / "their-log"},
                                        {"its parent", home / "nodehome", home / "their-node"},
                                        {"the output folder", out_parts(), home / "their-out"},
                                        {"the -o folder", json_out(), home / "their-json"}};
   given.insert(given.end(), working_folders.begin(), working_folders.end());
   const std::vector<command_case> commands = commands_naming(B, O, F, given);
   ASSERT_EQ(commands.size(), command_count);
   ASSERT_LT(command, commands.size());
   const std::vector<std::pair<jx_test::call_kind, const char*>> kinds = {{jx_test::call_kind::open, "open"},
                                                                          {jx_test::call_kind::look, "look"}};
   // A run makes a few dozen calls of a kind in a folder; a bound far above that only keeps a
   // seam that never stops counting from running forever.
   constexpr int most_calls = 400;
   int rows = 0;
   std::vector<std::string> failed_rows;
   {
      const command_case& c = commands[command];
      for (const auto& f : c.folders) {
         // What the user's tree is before a run, after an unswapped run, and after a run that
         // found the other folder at the name from its start (the names then put back).
         fresh_folders(c.log_kind);
         const tree before = snapshot(home);
         ASSERT_EQ(run_in_child(c.words, cwd, capture, nullptr), 0) << read_file(capture / "stderr");
         const outcome in_its_folder{snapshot(home), read_file(capture / "stdout")};
         fresh_folders(c.log_kind);
         ASSERT_TRUE(jx_test::exchange_names(f.name, f.other));
         const int in_other_status = run_in_child(c.words, cwd, capture, nullptr);
         ASSERT_TRUE(jx_test::exchange_names(f.name, f.other));
         const outcome in_the_other{snapshot(home), read_file(capture / "stdout")};
         // A command that changes files must change them otherwise in either folder, or no row
         // could tell where it worked (smoke-test changes nothing and prints alike of either:
         // its rows tell only that the other folder stays as it was and nothing stops it).
         if (f.steers && in_its_folder.files != before) {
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
               const int status = run_in_child(c.words, cwd, capture, &plan);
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

/// The tests of the swaps, one for each command.
class swapped_folders_each_command : public swapped_folders, public ::testing::WithParamInterface<size_t> {};

TEST_P(swapped_folders_each_command, a_folder_exchanged_for_another_of_the_users_own_steers_no_later_look_or_open) {
   exchange_before_every_call(GetParam(), base, blocks().string(), out_parts().string(),
                              (json_out() / "answer.out").string(), {});
}

// "../.." taken from where the working folder stands when the walk reaches it would lead, once the
// user exchanged it (or its parent) with its folder their-deep/d/x (or their-deep/d), to
// their-deep's own nodehome and outputs.
TEST_P(swapped_folders_each_command, folders_named_through_dot_dot_from_the_users_working_folder_are_held_alike) {
   deep_others = true;
   exchange_before_every_call(GetParam(), users_working_folder(), "../../nodehome/chain-data", "../../outputs/out-parts",
                              "../../outputs/json-out/answer.out",
                              {{"the working folder", users_working_folder(), home / "their-deep" / "d" / "x", false},
                               {"the working folder's parent", home / "work", home / "their-deep" / "d", false}});
}

TEST_P(swapped_folders_each_command, folders_named_through_dot_dot_from_roots_working_folder_are_held_alike) {
   exchange_before_every_call(GetParam(), roots_working_folder(), "../../home/nodehome/chain-data",
                              "../../home/outputs/out-parts", "../../home/outputs/json-out/answer.out", {});
}

/// A command's label as a test name: "print-log -o" is print_log__o.
std::string command_test_name(const ::testing::TestParamInfo<size_t>& info) {
   const std::vector<swapped_folder> unnamed(4);
   std::string name = commands_naming("B", "O", "F", unnamed).at(info.param).label;
   for (char& c : name)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
   return name;
}

INSTANTIATE_TEST_SUITE_P(commands, swapped_folders_each_command, ::testing::Range<size_t>(0, command_count),
                         command_test_name);

namespace {

/// The names of the opens a run made, in order, as the seam saw them.
struct opens_record {
   int count = 0;
   char names[512][1024];
};

/// `p` with repeated slashes, ".", ".." and a last slash resolved by spelling.
std::string plain_name(const std::string& p) {
   std::string once;
   for (const char c : p)
      if (c != '/' || once.empty() || once.back() != '/') once += c;
   std::string out = fs::path(once).lexically_normal().string();
   while (out.size() > 1 && out.back() == '/') out.pop_back();
   return out;
}

}  // namespace

void swapped_folders::fail_each_open_of_the_holding_walks(const fs::path& cwd, const std::string& B, const std::string& O,
                                                           const std::string& F) {
   const std::vector<swapped_folder> given(4);
   auto* record = static_cast<opens_record*>(
       ::mmap(nullptr, sizeof(opens_record), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
   ASSERT_NE(record, MAP_FAILED);
   // Every folder on the way to a folder the run is given, as each spelling of it leads there.
   std::set<std::string> on_the_way;
   for (const fs::path& folder : {fs::path(B), fs::path(O), fs::path(F).parent_path()}) {
      fs::path prefix;
      for (const auto& c : cwd / folder) {
         prefix /= c;
         on_the_way.insert(plain_name(prefix.string()));
      }
   }
   int rows = 0;
   std::vector<std::string> failed_rows;
   for (const auto& c : commands_naming(B, O, F, given)) {
      SCOPED_TRACE(c.label);
      // The opens of an unfailed run: those of the walks that hold its folders come first.
      fresh_folders(c.log_kind);
      record->count = 0;
      jx_test::call_plan seen;
      seen.kind = jx_test::call_kind::open;
      seen.part = "/";
      seen.times = 1 << 30;
      seen.seen = [record](const std::string& name) {
         if (record->count >= 512) return;
         std::snprintf(record->names[record->count++], sizeof record->names[0], "%s", name.c_str());
      };
      const int unfailed = run_in_child(c.words, cwd, capture, &seen);
      if (unfailed == 77) GTEST_SKIP() << "this system does not let a process answer its own calls";
      ASSERT_EQ(unfailed, 0) << read_file(capture / "stderr");
      int first = 0;
      while (first < record->count && !on_the_way.contains(plain_name(record->names[first]))) ++first;
      int end = first;
      while (end < record->count && on_the_way.contains(plain_name(record->names[end]))) ++end;
      ASSERT_LT(first, end) << "no open on the way to a folder the run is given";

      for (int nth = first; nth < end; ++nth) {
         const std::string row = c.label + ", open " + std::to_string(nth + 1) + " (" + record->names[nth] + ") fails";
         SCOPED_TRACE(row);
         fresh_folders(c.log_kind);
         const tree before = snapshot(home);
         jx_test::call_plan plan;
         plan.kind = jx_test::call_kind::open;
         plan.part = "/";
         plan.err = EIO;
         plan.skip = nth;
         const int status = run_in_child(c.words, cwd, capture, &plan);
         ++rows;
         const tree now = snapshot(home);
         const std::string told = read_file(capture / "stderr");
         const std::string changed = changes(ours(before), ours(now)) + changes(theirs(before), theirs(now));
         EXPECT_NE(status, 0) << "a run whose folder could not be held went on; it said:\n" << told;
         EXPECT_TRUE(changed.empty()) << changed << "the run changed its folders (exit " << status << "); it said:\n" << told;
         EXPECT_NE(told.find(std::strerror(EIO)), std::string::npos) << told;
         if (status == 0 || !changed.empty()) failed_rows.push_back(row);
      }
   }
   ::munmap(record, sizeof(opens_record));
   std::string list;
   for (const auto& r : failed_rows) list += "  " + r + "\n";
   EXPECT_TRUE(failed_rows.empty()) << failed_rows.size() << " of " << rows << " rows failed:\n" << list;
}

TEST_F(swapped_folders, a_failed_open_of_a_holding_walk_stops_the_run_before_it_changes_anything) {
   fail_each_open_of_the_holding_walks(base, blocks().string(), out_parts().string(), (json_out() / "answer.out").string());
   fail_each_open_of_the_holding_walks(users_working_folder(), "../../nodehome/chain-data", "../../outputs/out-parts",
                                       "../../outputs/json-out/answer.out");
}

}  // namespace
