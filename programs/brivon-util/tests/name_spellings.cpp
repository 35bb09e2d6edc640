// Names are read as the kernel reads them.
//   - A name that ends in "/" names a folder: an output given so over a file, a folder or nothing
//     is refused, naming it, with a non-zero exit, and nothing is made or changed; an input given
//     so over a file is no file; an output folder given so is that folder.
//   - A folder named through ".." is the folder the walk comes to, not one whose name is spelt
//     alike once the ".." is left out.
//   - The roots of two file systems are two folders, though their inodes have one number.

#include "generated_logs.hpp"
#include "program_run.hpp"
#include "small_file_systems.hpp"
#include "../../../libraries/libjx/tests/byte_comparisons.hpp"

#include <korvo/chain/block_log.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/mount.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
namespace kc = korvo::chain;
using program_run::read_file;
using program_run::write_file;

namespace {

/// Every name under `top` with its kind and a file's bytes; a blocks folder's lock file, which
/// holds nothing and may be made by a command and stay, left out.
std::map<std::string, std::string> tree_of(const fs::path& top) {
   std::map<std::string, std::string> out;
   for (const auto& e : fs::recursive_directory_iterator(top)) {
      if (e.path().filename() == "blocks.lock") continue;
      const std::string name = e.path().lexically_relative(top).generic_string();
      if (e.is_symlink()) out[name] = "-> " + fs::read_symlink(e.path()).string();
      else if (e.is_directory()) out[name] = "<folder>";
      else out[name] = read_file(e.path());
   }
   return out;
}

std::string lower(std::string s) {
   std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
   return s;
}

std::string join(const std::vector<std::string>& words) {
   std::string s;
   for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
   return s;
}

class name_spellings : public ::testing::Test {
 protected:
   void SetUp() override {
      std::string tmpl = (fs::temp_directory_path() / "brivon-name-spellings-XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      base = tmpl;
      work = base / "w";
      capture = base / "capture";
      fs::create_directories(capture);
      fs::create_directories(work / "tmp");
      generated_logs::write_log(work / "blocks", 1, 20);
      fs::remove(work / "blocks" / "blocks.lock");
   }
   void TearDown() override {
      for (const auto& m : mounted) ::umount2(m.c_str(), MNT_DETACH);
      std::error_code ec;
      fs::remove_all(base, ec);
   }

   program_run::run_result run(const std::vector<std::string>& args) {
      return program_run::run_brivon_util(args, capture, {.cwd = work, .tmpdir = work / "tmp"});
   }

   fs::path base, work, capture;
   std::vector<fs::path> mounted;
};

}  // namespace

TEST_F(name_spellings, an_output_name_that_ends_in_a_slash_is_a_folder_and_no_file_is_written_there) {
   write_file(work / "existing.txt", "the operator's file\n");
   fs::create_directories(work / "folder");
   write_file(work / "folder" / "kept", "in the folder\n");
   // A snapshot to convert, from the golden writer when it can run here.
   std::optional<std::string> snapshot;
   fs::create_directories(base / "snapshots");
   if (const auto names = program_run::golden_writer_output("full_snapshots.py", base / "snapshots")) {
      std::istringstream lines(*names);
      for (std::string name; lines >> name;)
         if (name.rfind("hostile", 0) != 0 && !snapshot) snapshot = (base / "snapshots" / (name + ".bin")).string();
   }
   struct output_case {
      std::string label;
      std::vector<std::string> before;  ///< the words before the output's name
      std::vector<std::string> after;
   };
   std::vector<output_case> outputs = {
       {"print-log -o", {"block-log", "--blocks-dir", "blocks", "print-log", "-o"}, {}},
       {"make-index -o", {"block-log", "--blocks-dir", "blocks", "make-index", "-o"}, {}},
       {"genesis -o", {"block-log", "--blocks-dir", "blocks", "genesis", "-o"}, {}},
       {"chain-state build-info -o", {"chain-state", "build-info", "-o"}, {}},
       {"bls create key -f", {"bls", "create", "key", "-f"}, {}},
   };
   if (snapshot) outputs.push_back({"snapshot to-json -o", {"snapshot", "to-json", "-i", *snapshot, "--db-size", "64", "-o"}, {}});
   else ADD_FAILURE() << "python3 could not run golden/full_snapshots.py: snapshot to-json -o is not tried";
   struct target_case {
      std::string name;    ///< as given
      std::string reason;  ///< what the refusal says, in the kernel's words
   };
   const std::vector<target_case> targets = {
       {"existing.txt/", "not a directory"}, {"existing.txt/.", "not a directory"}, {"folder/", "is a directory"},
       {"folder/.", "is a directory"},       {"newfile/", "is a directory"},        {"new/er/", "no such file"},
   };
   const auto before = tree_of(work);
   for (const auto& o : outputs) {
      for (const auto& t : targets) {
         std::vector<std::string> args = o.before;
         args.push_back(t.name);
         args.insert(args.end(), o.after.begin(), o.after.end());
         SCOPED_TRACE(join(args));
         const auto r = run(args);
         EXPECT_TRUE(r.exited);
         EXPECT_NE(r.status, 0) << r.out << r.err;
         EXPECT_EQ(tree_of(work), before) << r.err;
         const std::string name = t.name.substr(0, t.name.find('/'));
         EXPECT_NE(r.err.find(name), std::string::npos) << "the refusal does not name " << name << ":\n" << r.err;
         EXPECT_NE(lower(r.err).find(t.reason), std::string::npos) << r.err;
      }
   }
   // Without the slash each is the name it always was: the file is replaced, a new one made.
   for (const auto& name : {"existing.txt", "newfile"}) {
      const auto r = run({"block-log", "--blocks-dir", "blocks", "genesis", "-o", name});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(read_file(work / name).find("initial_timestamp"), std::string::npos) << name;
   }
}

TEST_F(name_spellings, a_folder_or_an_input_named_with_a_slash_is_read_as_a_folder) {
   write_file(work / "existing.txt", "the operator's file\n");
   fs::create_directories(work / "folder");
   struct folder_case {
      std::vector<std::string> args;
      bool done;
      std::string reason;       ///< of a refusal, in the kernel's words
      std::string made;         ///< a part made, when done
   };
   const std::vector<folder_case> cases = {
       {{"block-log", "--blocks-dir", "blocks/", "smoke-test"}, true, "", ""},
       {{"block-log", "--blocks-dir", "blocks/.", "smoke-test"}, true, "", ""},
       {{"block-log", "--blocks-dir", "existing.txt/", "smoke-test"}, false, "not a directory", ""},
       {{"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "1", "--last", "10", "--output-dir", "parts/"},
        true, "", "parts/blocks-1-10.log"},
       {{"block-log", "--blocks-dir", "blocks", "extract-blocks", "--first", "1", "--last", "10", "--output-dir", "folder/"},
        true, "", "folder/blocks-1-10.log"},
       {{"block-log", "--blocks-dir", "blocks", "split-blocks", "--stride", "10", "--output-dir", "existing.txt/"}, false,
        "not a directory", ""},
       {{"snapshot", "info", "existing.txt/"}, false, "not a directory", ""},
       {{"snapshot", "to-json", "-i", "existing.txt/", "-o", "out.json"}, false, "not a directory", ""},
       {{"bls", "create", "pop", "-f", "existing.txt/"}, false, "not a directory", ""},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(join(c.args));
      const auto before = tree_of(work);
      const auto r = run(c.args);
      if (c.done) {
         EXPECT_EQ(r.status, 0) << r.err;
         if (!c.made.empty()) {
            EXPECT_TRUE(fs::is_regular_file(work / c.made));
            fs::remove_all((work / c.made).parent_path() == work / "folder" ? work / "folder" : work / "parts");
            fs::create_directories(work / "folder");
         }
         continue;
      }
      EXPECT_NE(r.status, 0) << r.out << r.err;
      EXPECT_EQ(tree_of(work), before) << r.err;
      EXPECT_NE(r.err.find("existing.txt"), std::string::npos) << r.err;
      EXPECT_NE(lower(r.err).find(c.reason), std::string::npos) << r.err;
   }
}

// From the working folder w, "../data" is the folder data beside w and "data" the one in w: each
// command's part goes where its own output folder's name leads, never into the other folder,
// though "w/../data" spelt without its ".." is "w/data".
TEST_F(name_spellings, a_folder_named_through_dot_dot_is_where_the_walk_comes_to) {
   generated_logs::write_log(base / "data", 1, 20, {}, 700);
   generated_logs::write_log(work / "data", 1, 20, {}, 900);
   for (const auto& d : {base / "data", work / "data"}) fs::remove(d / "blocks.lock");
   struct dot_dot_case {
      std::vector<std::string> args;
      fs::path source;  ///< the log the part is of
      fs::path output;  ///< where it goes
   };
   const std::vector<dot_dot_case> cases = {
       {{"block-log", "--blocks-dir", "../data", "extract-blocks", "--first", "3", "--last", "7", "--output-dir", "data"},
        base / "data", work / "data"},
       {{"block-log", "--blocks-dir", "data", "extract-blocks", "--first", "3", "--last", "7", "--output-dir", "../data"},
        work / "data", base / "data"},
       {{"block-log", "--blocks-dir", "../w/../data", "split-blocks", "--stride", "10", "--output-dir", "./data"},
        base / "data", work / "data"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(join(c.args));
      const fs::path other = c.output == work / "data" ? base / "data" : work / "data";
      const auto other_before = tree_of(other);
      const auto output_before = tree_of(c.output);
      const auto r = run(c.args);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(tree_of(other), other_before) << "the other folder changed";
      // What the command makes of that source, made here by the library into a fresh folder.
      const fs::path expected = base / "expected";
      fs::remove_all(expected);
      if (c.args[3] == "extract-blocks") kc::block_log::extract_block_range(c.source, expected, 3, 7);
      else kc::block_log::split_blocklog(c.source, expected, 10);
      auto made = tree_of(c.output);
      for (const auto& [name, bytes] : output_before) made.erase(name);
      made.erase("blocks.journal");
      auto wanted = tree_of(expected);
      wanted.erase("blocks.journal");
      EXPECT_EQ(made, wanted);
      // The next row finds the folders as they were.
      for (const auto& [name, bytes] : made) fs::remove(c.output / name);
   }
}

// The roots of two file systems (tmpfs numbers each root's inode alike) are two folders: parts
// at the root of one are merged into the root of the other.
TEST_F(name_spellings, the_roots_of_two_file_systems_are_two_folders) {
   if (!small_file_systems::private_mounts()) GTEST_SKIP() << "no private mount namespace can be made here";
   for (const char* m : {"fs-a", "fs-b"}) {
      fs::create_directories(base / m);
      ASSERT_TRUE(jx_test::mount_tmpfs(base / m, "16m")) << "a tmpfs cannot be mounted here";
      mounted.push_back(base / m);
   }
   struct stat a {}, b {};
   ASSERT_EQ(::stat((base / "fs-a").c_str(), &a), 0);
   ASSERT_EQ(::stat((base / "fs-b").c_str(), &b), 0);
   EXPECT_NE(a.st_dev, b.st_dev);
   kc::block_log::split_blocklog(work / "blocks", base / "fs-a", 10);
   fs::remove(base / "fs-a" / "blocks.lock");
   const auto r = run({"block-log", "merge-blocks", "--blocks-dir", "../fs-a", "--output-dir", "../fs-b"});
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_TRUE(jx_test::same_bytes(read_file(base / "fs-b" / "blocks-1-20.log"),
       read_file(work / "blocks" / "blocks.log")));
}
