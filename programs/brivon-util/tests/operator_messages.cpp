// What an operator reads when a command meets a file it cannot use: the message names the
// file (and a block by its number), keeps the system's own wording, shows no C++ type name,
// and the command ends at once with status 255 — also for a named pipe, which would block a
// reader that opens it.

#include "pipe_closer.hpp"
#include "program_run.hpp"
#include "support/block_generator.hpp"
#include "generated_logs.hpp"

#include <korvo/chain/block_log.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace kc = korvo::chain;

namespace {

using program_run::read_file;
using program_run::write_file;

struct bounded_result {
   bool ended = false;  ///< false: still running at the bound that ends a hung run, then killed
   int status = -1;
   std::string out;
   std::string err;
};

/// Runs the program in `cwd` with TMPDIR inside it. A command that opens a named pipe below
/// `cwd` to read it finds it empty and ended at once, so it does not hang but fails by what it
/// says. A run that hangs all the same is killed and reported as such, so that it fails the
/// test instead of hanging it; the bound lies beyond any run's time, however loaded the
/// machine, and never ends one that works.
bounded_result run_bounded(const std::vector<std::string>& args, const fs::path& cwd,
                           const std::optional<fs::path>& tmpdir = std::nullopt) {
   const auto limit = std::chrono::minutes(10);
   const fs::path out_file = cwd / ".stdout";
   const fs::path err_file = cwd / ".stderr";
   // The test's pipes are found before the run; their writers start after the fork, so that
   // the child starts from a process of one thread.
   std::vector<std::unique_ptr<pipe_closer::closer>> closers;
   std::error_code ec;
   for (fs::recursive_directory_iterator it(cwd, fs::directory_options::skip_permission_denied, ec), end;
        !ec && it != end; it.increment(ec))
      if (it->is_fifo(ec)) closers.push_back(std::make_unique<pipe_closer::closer>(it->path()));
   EXPECT_FALSE(ec) << cwd << ": " << ec.message();
   const pid_t pid = program_run::start_brivon_util(args, cwd, {.cwd = cwd, .tmpdir = tmpdir.value_or(cwd / "tmp")});
   for (const auto& c : closers) {
      EXPECT_TRUE(c->ok());
      if (c->ok()) c->start();
   }
   bounded_result r;
   int wstatus = 0;
   const auto deadline = std::chrono::steady_clock::now() + limit;
   for (;;) {
      const pid_t done = ::waitpid(pid, &wstatus, WNOHANG);
      if (done == pid) {
         r.ended = true;
         break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
         ::kill(pid, SIGKILL);
         ::waitpid(pid, &wstatus, 0);
         break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
   }
   r.status = r.ended && WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
   r.out = read_file(out_file);
   r.err = read_file(err_file);
   return r;
}

/// A C++ type name in a message: a qualified name ("korvo::chain::signed_block") or the
/// platform's encoded form ("NSt8ios_base7failureB5cxx11E", "St7variantI...").
bool shows_a_type_name(const std::string& text) {
   static const std::regex encoded(R"((^|[^A-Za-z0-9_])N?St[0-9]+[a-z_]|N[0-9]+[a-z_]+[0-9]+[a-z_]|B5cxx11)");
   return text.find("::") != std::string::npos || std::regex_search(text, encoded);
}

class operator_messages : public ::testing::Test {
 protected:
   void SetUp() override {
      std::string tmpl = (fs::temp_directory_path() / "brivon-messages-XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      dir = tmpl;
      fs::create_directories(dir / "tmp");
   }
   void TearDown() override {
      std::error_code ec;
      fs::remove_all(dir, ec);
   }

   /// Blocks 1..count in `blocks_dir`, from the genesis state.
   static void write_log(const fs::path& blocks_dir, uint32_t count) {
      generated_logs::write_log(blocks_dir, 1, count, {}, 0);
   }

   static void make_fifo(const fs::path& p) {
      fs::create_directories(p.parent_path());
      ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
   }

   /// The position field of block `n` in "blocks.index" (a log starting at 1).
   static void set_index_entry(const fs::path& blocks_dir, uint32_t n, uint64_t value) {
      std::fstream index(blocks_dir / "blocks.index", std::ios::in | std::ios::out | std::ios::binary);
      index.seekp(static_cast<std::streamoff>(n - 1) * 8);
      index.write(reinterpret_cast<const char*>(&value), sizeof(value));
      ASSERT_TRUE(index.good());
   }

   fs::path dir;
};

struct message_case {
   std::string name;
   std::vector<std::string> args;
   std::vector<std::string> says;  ///< texts the standard error must hold (file names among them)
};

/// Whether `line` starts with the first of `texts` (or the log record on it does: its text
/// follows the record's "] ") and holds the others after it, in this order.
bool starts_and_follows(const std::string& line, const std::vector<std::string>& texts) {
   if (texts.empty()) return false;
   size_t at = 0;
   if (line.rfind(texts.front(), 0) != 0) {
      const size_t record = line.find("] ");
      if (record == std::string::npos || line.compare(record + 2, texts.front().size(), texts.front()) != 0) return false;
      at = record + 2;
   }
   for (const auto& text : texts) {
      at = line.find(text, at);
      if (at == std::string::npos) return false;
      at += text.size();
   }
   return true;
}

void expect_named_failure(const message_case& c, const bounded_result& r) {
   EXPECT_TRUE(r.ended) << c.name << ": hung, ended by the bound";
   EXPECT_EQ(r.status, 255) << c.name << ": " << r.err;
   for (const auto& text : c.says)
      EXPECT_NE(r.err.find(text), std::string::npos) << c.name << ": no '" << text << "' in\n" << r.err;
   EXPECT_FALSE(shows_a_type_name(r.err)) << c.name << ": a C++ type name reaches the operator:\n" << r.err;
}

}  // namespace

TEST_F(operator_messages, inputs_that_are_not_regular_files_are_refused_at_once) {
   // Each pipe has no writer: opening it for reading would wait forever.
   write_log(dir / "index-pipe", 5);
   fs::remove(dir / "index-pipe" / "blocks.index");
   make_fifo(dir / "index-pipe" / "blocks.index");
   write_log(dir / "fork-pipe", 5);
   make_fifo(dir / "fork-pipe" / "reversible" / "fork_db.dat");
   make_fifo(dir / "log-pipe" / "blocks.log");
   make_fifo(dir / "snapshot.pipe");
   fs::create_directories(dir / "snapshot-dir");
   // Parts of blocks 1-2, 3-4 and 5-6; the middle part's index is a pipe.
   write_log(dir / "whole", 6);
   kc::block_log::split_blocklog(dir / "whole", dir / "part-index-pipe", 2);
   const fs::path part_index = kc::blocklog_files(dir / "part-index-pipe", 3, 2).second;
   ASSERT_TRUE(fs::is_regular_file(part_index));
   fs::remove(part_index);
   make_fifo(part_index);
   make_fifo(dir / "key.pipe");
   make_fifo(dir / "state-pipe" / "shared_memory.bin");

   const std::string pipe = "it is a named pipe (FIFO), not a regular file";
   const std::string folder = "it is a directory, not a regular file";
   const std::vector<message_case> cases{
      {"log pipe, print-log",
       {"block-log", "--blocks-dir", "log-pipe", "print-log"},
       {(dir / "log-pipe" / "blocks.log").generic_string(), pipe}},
      {"log pipe, smoke-test",
       {"block-log", "--blocks-dir", "log-pipe", "smoke-test"},
       {(dir / "log-pipe" / "blocks.log").generic_string(), pipe}},
      {"index pipe, print-log",
       {"block-log", "--blocks-dir", "index-pipe", "print-log"},
       {(dir / "index-pipe" / "blocks.index").generic_string(), pipe}},
      {"index pipe, smoke-test",
       {"block-log", "--blocks-dir", "index-pipe", "smoke-test"},
       {(dir / "index-pipe" / "blocks.index").generic_string(), pipe}},
      {"index pipe, trim-blocklog",
       {"block-log", "--blocks-dir", "index-pipe", "trim-blocklog", "--first", "2", "--last", "4"},
       {(dir / "index-pipe" / "blocks.index").generic_string(), pipe}},
      {"index pipe, extract-blocks",
       {"block-log", "--blocks-dir", "index-pipe", "extract-blocks", "--first", "2", "--last", "4", "--output-dir",
        "extracted"},
       {(dir / "index-pipe" / "blocks.index").generic_string(), pipe}},
      {"index pipe, split-blocks",
       {"block-log", "--blocks-dir", "index-pipe", "split-blocks", "--stride", "2", "--output-dir", "split"},
       {(dir / "index-pipe" / "blocks.index").generic_string(), pipe}},
      {"part index pipe, merge-blocks",
       {"block-log", "--blocks-dir", "part-index-pipe", "merge-blocks", "--output-dir", "merged"},
       {part_index.generic_string(), pipe}},
      {"key file pipe, bls create pop",
       {"bls", "create", "pop", "-f", "key.pipe"},
       {"ERROR: failed to open file key.pipe: " + pipe}},
      {"database pipe, chain-state last-shutdown-state",
       {"chain-state", "--state-dir", "state-pipe", "last-shutdown-state"},
       {"Failed to open " + (dir / "state-pipe" / "shared_memory.bin").string() + ": " + pipe}},
      {"fork database pipe, print-log",
       {"block-log", "--blocks-dir", "fork-pipe", "print-log"},
       {(dir / "fork-pipe" / "reversible" / "fork_db.dat").generic_string(), pipe}},
      {"snapshot pipe, info", {"snapshot", "info", "snapshot.pipe"}, {"'snapshot.pipe'", pipe}},
      {"snapshot pipe, to-json", {"snapshot", "to-json", "-i", "snapshot.pipe"}, {"'snapshot.pipe'", pipe}},
      {"snapshot directory, info", {"snapshot", "info", "snapshot-dir"}, {"'snapshot-dir'", folder}},
      {"snapshot directory, to-json", {"snapshot", "to-json", "-i", "snapshot-dir"}, {"'snapshot-dir'", folder}},
   };
   for (const auto& c : cases) {
      const auto r = run_bounded(c.args, dir);
      expect_named_failure(c, r);
      // smoke-test names the directory before it looks at the files.
      if (std::find(c.args.begin(), c.args.end(), "smoke-test") != c.args.end())
         EXPECT_EQ(r.out.find("no problems found"), std::string::npos) << c.name << ": " << r.out;
      else
         EXPECT_TRUE(r.out.empty()) << c.name << ": " << r.out;
   }
   // Nothing was written beside the inputs.
   for (const char* output : {"extracted", "split", "merged"})
      EXPECT_TRUE(!fs::exists(dir / output) || fs::is_empty(dir / output)) << output;
   EXPECT_FALSE(fs::exists(dir / "snapshot.pipe.json"));
   EXPECT_FALSE(fs::exists(dir / "snapshot-dir.json"));
   EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

TEST_F(operator_messages, a_part_log_that_is_a_pipe_is_skipped_like_a_missing_one) {
   // Parts of blocks 1-2, 3-4, 5-6 and 7-8: with 5-6 missing and with its log a pipe, the merge
   // joins the same parts and ends at once.
   write_log(dir / "whole", 8);
   kc::block_log::split_blocklog(dir / "whole", dir / "missing-part", 2);
   fs::remove(kc::blocklog_files(dir / "missing-part", 5, 2).first);
   kc::block_log::split_blocklog(dir / "whole", dir / "pipe-part", 2);
   const fs::path pipe_log = kc::blocklog_files(dir / "pipe-part", 5, 2).first;
   fs::remove(pipe_log);
   make_fifo(pipe_log);

   std::map<std::string, std::vector<std::string>> merged;
   for (const char* source : {"missing-part", "pipe-part"}) {
      const std::string out = std::string(source) + "-merged";
      const auto r = run_bounded({"block-log", "--blocks-dir", source, "merge-blocks", "--output-dir", out}, dir);
      ASSERT_TRUE(r.ended) << source << ": hung, ended by the bound";
      EXPECT_EQ(r.status, 0) << source << ": " << r.err;
      for (const auto& e : fs::directory_iterator(dir / out)) merged[source].push_back(e.path().filename().string());
      std::sort(merged[source].begin(), merged[source].end());
   }
   EXPECT_EQ(merged["pipe-part"], merged["missing-part"]);
   // The output directory keeps the lock file that the merge took it with.
   EXPECT_EQ(merged["pipe-part"], (std::vector<std::string>{"blocks-1-4.index", "blocks-1-4.log", "blocks-7-8.index",
                                                            "blocks-7-8.log", "blocks.lock"}));
}

// A part whose files are links into a disk that is not mounted is no missing part: the merge
// stops, naming it and why, and writes nothing.
TEST_F(operator_messages, a_part_whose_link_leads_nowhere_stops_the_merge) {
   write_log(dir / "whole", 8);
   kc::block_log::split_blocklog(dir / "whole", dir / "parts", 2);
   for (const fs::path& at : {kc::blocklog_files(dir / "parts", 3, 2).first, kc::blocklog_files(dir / "parts", 3, 2).second}) {
      fs::remove(at);
      fs::create_symlink(dir / "unmounted" / at.filename(), at);
   }
   const auto r = run_bounded({"block-log", "--blocks-dir", "parts", "merge-blocks", "--output-dir", "merged"}, dir);
   expect_named_failure({"dangling part, merge-blocks",
                         {},
                         {"parts/blocks-3-4.log, a symbolic link to " + (dir / "unmounted").generic_string(),
                          "which leads to no file: No such file or directory"}},
                        r);
   std::vector<std::string> written;
   if (fs::exists(dir / "merged"))
      for (const auto& e : fs::directory_iterator(dir / "merged")) written.push_back(e.path().filename().string());
   EXPECT_TRUE(written.empty() || written == std::vector<std::string>{"blocks.lock"}) << written.size();
}

TEST_F(operator_messages, failures_name_the_file_and_the_block) {
   // Block logs: none at all, one with a block that cannot be decoded, one whose index points
   // far outside the log, an unpruned one for vacuum, and one with a cut fork database.
   write_log(dir / "decode", 8);
   {
      // The count of header extensions of block 5 becomes one no block can hold.
      std::ifstream index(dir / "decode" / "blocks.index", std::ios::binary);
      index.seekg(4 * 8);
      uint64_t pos = 0;
      index.read(reinterpret_cast<char*>(&pos), sizeof(pos));
      std::fstream log(dir / "decode" / "blocks.log", std::ios::in | std::ios::out | std::ios::binary);
      log.seekp(static_cast<std::streamoff>(pos + 4 + 8 + 2 + 32 + 32 + 32 + 4 + 1));
      log.write("\xff\xff\xff\xff\x0f", 5);
      ASSERT_TRUE(log.good());
   }
   write_log(dir / "outside", 8);
   set_index_entry(dir / "outside", 6, 15600690965033987580ull);
   write_log(dir / "unpruned", 4);
   write_log(dir / "cut-fork", 4);
   fs::create_directories(dir / "cut-fork" / "reversible");
   // The fork database's magic number and half of its version.
   write_file(dir / "cut-fork" / "reversible" / "fork_db.dat", std::string("\xdb\x0f\x51\x30\x03\x00", 6));

   // Snapshots: an empty one and cut ones (a complete snapshot of an independent writer, cut
   // inside its sections).
   write_file(dir / "empty.bin", "");
   std::optional<std::string> snapshot;
   fs::create_directories(dir / "golden");
   if (program_run::golden_writer_output("full_snapshots.py", dir / "golden") && fs::exists(dir / "golden" / "v8.bin"))
      snapshot = read_file(dir / "golden" / "v8.bin");
   if (snapshot) {
      write_file(dir / "cut.bin", snapshot->substr(0, snapshot->size() / 2));
      // Inside the header, and inside the size field of the first section.
      write_file(dir / "cut-header.bin", snapshot->substr(0, 6));
      write_file(dir / "cut-size.bin", snapshot->substr(0, 12));
      // Inside the block state, the third section: the part that the summary reads.
      const size_t block_state = snapshot->find("korvo::chain::block_state");
      ASSERT_NE(block_state, std::string::npos);
      write_file(dir / "cut-early.bin", snapshot->substr(0, block_state + 60));
   }

   const std::string decode_log = (dir / "decode" / "blocks.log").generic_string();
   std::vector<message_case> cases{
      {"no blocks directory, print-log",
       {"block-log", "--blocks-dir", "missing", "print-log"},
       {"The block log " + (dir / "missing" / "blocks.log").generic_string() + " does not exist"}},
      {"a block that cannot be decoded, print-log",
       {"block-log", "--blocks-dir", "decode", "print-log", "--no-pretty-print"},
       {"Block 5 of " + decode_log + " cannot be decoded"}},
      {"an index entry outside the log, smoke-test",
       {"block-log", "--blocks-dir", "outside", "smoke-test"},
       {"15600690965033987580", (dir / "outside" / "blocks.log").generic_string()}},
      {"an unpruned log, vacuum",
       {"block-log", "--blocks-dir", "unpruned", "vacuum"},
       {"blocks.log is not a pruned log; nothing to vacuum", (dir / "unpruned" / "blocks.log").generic_string()}},
      {"a cut fork database, print-log",
       {"block-log", "--blocks-dir", "cut-fork", "print-log"},
       {(dir / "cut-fork" / "reversible" / "fork_db.dat").generic_string()}},
      {"an empty snapshot, info", {"snapshot", "info", "empty.bin"}, {"'empty.bin'", "it is empty"}},
      {"an empty snapshot, to-json", {"snapshot", "to-json", "-i", "empty.bin"}, {"'empty.bin'", "it is empty"}},
      {"a missing snapshot, info", {"snapshot", "info", "nothing.bin"}, {"nothing.bin"}},
   };
   if (snapshot) {
      cases.push_back({"a cut snapshot, info",
                       {"snapshot", "info", "cut-early.bin"},
                       {"Binary snapshot section too short", "cut-early.bin"}});
      cases.push_back({"a snapshot cut inside a section, to-json", {"snapshot", "to-json", "-i", "cut.bin"},
                       {"snapshot cut.bin"}});
      cases.push_back({"a snapshot cut inside its header, to-json", {"snapshot", "to-json", "-i", "cut-header.bin"},
                       {"'cut-header.bin': the file ends at byte 6, inside its header"}});
      cases.push_back({"a snapshot cut inside a section size, to-json", {"snapshot", "to-json", "-i", "cut-size.bin"},
                       {"'cut-size.bin': the file ends at byte 12, inside the size of the section at byte 8"}});
      cases.push_back({"a cut snapshot with its chain id given, to-json",
                       {"snapshot", "to-json", "-i", "cut.bin", "--chain-id", std::string(64, '0')},
                       {"cut.bin"}});
   } else {
      std::cout << "python3 could not write the golden snapshots: the cut snapshot cases are skipped\n";
   }
   for (const auto& c : cases) {
      const auto r = run_bounded(c.args, dir);
      expect_named_failure(c, r);
   }
   EXPECT_FALSE(fs::exists(dir / "cut.bin.json"));
   EXPECT_FALSE(fs::exists(dir / "empty.bin.json"));
}

// A snapshot cut inside its header, inside the size or the row count of its first section, or
// inside that section's name: both commands say where the file ends, in the same words and
// naming it. Every generation's snapshot begins with the same section, so is cut alike.
TEST_F(operator_messages, a_snapshot_cut_inside_a_header_is_told_alike_by_both_commands) {
   fs::create_directories(dir / "golden");
   if (!program_run::golden_writer_output("full_snapshots.py", dir / "golden") || !fs::exists(dir / "golden" / "v8.bin"))
      GTEST_SKIP() << "python3 could not write the golden snapshots";
   const std::string name = "korvo::chain::chain_snapshot_header";
   // The container's header is its magic and version (8 bytes); the first section starts with
   // its size (8 bytes) and its row count (8 bytes), then its name and the name's zero byte.
   const size_t name_at = 24;
   std::vector<std::pair<size_t, std::string>> cuts{
      {3, "its header"},
      {8, "the size of the section at byte 8"},
      {9, "the size of the section at byte 8"},
      {12, "the size of the section at byte 8"},
      {16, "the row count of the section at byte 8"},
      {20, "the row count of the section at byte 8"},
   };
   // Every cut inside the name, from none of it to all but its zero byte.
   for (size_t cut = name_at; cut <= name_at + name.size(); ++cut) cuts.emplace_back(cut, "the name of the section at byte 8");
   const auto told_alike = [&](const std::string& golden, const std::string& snapshot, size_t cut, const std::string& inside) {
      const std::string file = golden + "-cut-" + std::to_string(cut) + ".bin";
      write_file(dir / file, snapshot.substr(0, cut));
      const std::string says =
          "] cannot read snapshot '" + file + "': the file ends at byte " + std::to_string(cut) + ", inside " + inside + "\n";
      for (const std::vector<std::string>& args :
           {std::vector<std::string>{"snapshot", "info", file}, std::vector<std::string>{"snapshot", "to-json", "-i", file}}) {
         const auto r = run_bounded(args, dir);
         expect_named_failure({golden + " " + args[1] + ", cut at " + std::to_string(cut), args, {says}}, r);
         EXPECT_TRUE(r.out.empty()) << r.out;
      }
      EXPECT_FALSE(fs::exists(dir / (file + ".json")));
   };
   const std::string v8 = read_file(dir / "golden" / "v8.bin");
   ASSERT_EQ(v8.compare(name_at, name.size() + 1, name + std::string(1, '\0')), 0) << "the first section is not the header's";
   for (const auto& [cut, inside] : cuts) told_alike("v8", v8, cut, inside);
   // Cuts exactly at the end of a section, where the next one's size would begin, and inside
   // the last byte of the first row count.
   told_alike("v8", v8, 23, "the row count of the section at byte 8");
   {
      const auto u64_at = [&](size_t off) {
         uint64_t v = 0;
         std::memcpy(&v, v8.data() + off, 8);
         return v;
      };
      size_t at = 8;
      for (int section = 0; section < 3; ++section) {
         at += 8 + u64_at(at);
         ASSERT_LT(at + 8, v8.size());
         told_alike("v8", v8, at, "the size of the section at byte " + std::to_string(at));
      }
   }
   // The same place in every other generation: no name at all, half of it, all but its zero byte.
   size_t generations = 0;
   for (const char* golden : {"v2", "v3", "v4", "v5", "v6", "v8-tolvane"}) {
      if (!fs::exists(dir / "golden" / (std::string(golden) + ".bin"))) continue;
      ++generations;
      const std::string snapshot = read_file(dir / "golden" / (std::string(golden) + ".bin"));
      ASSERT_EQ(snapshot.compare(name_at, name.size() + 1, name + std::string(1, '\0')), 0) << golden;
      for (const size_t cut : {name_at, name_at + name.size() / 2, name_at + name.size()})
         told_alike(golden, snapshot, cut, "the name of the section at byte 8");
   }
   EXPECT_GT(generations, 0u);
   EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

// A file with the magic number and another container version: both commands refuse it for its
// version, however the bytes after it would read as sections (none of them ends a name).
TEST_F(operator_messages, a_snapshot_of_another_version_is_told_alike_by_both_commands) {
   for (const uint32_t version : {0u, 2u, 0xffffffffu})
      for (const size_t size : {size_t(8), size_t(24), size_t(100), size_t(5000)}) {
         std::string bytes("\x50\x05\x51\x30", 4);
         bytes.append(reinterpret_cast<const char*>(&version), 4);
         bytes.append(size - bytes.size(), 'x');
         const std::string file = "version-" + std::to_string(version) + "-" + std::to_string(size) + ".bin";
         write_file(dir / file, bytes);
         const std::string says =
             "Binary snapshot is an unsupported version.  Expected : 1, Got: " + std::to_string(version);
         std::vector<std::string> answers;
         for (const std::vector<std::string>& args :
              {std::vector<std::string>{"snapshot", "info", file}, std::vector<std::string>{"snapshot", "to-json", "-i", file}}) {
            const auto r = run_bounded(args, dir);
            expect_named_failure({args[1] + ", " + file, args, {says, file}}, r);
            EXPECT_EQ(r.err.find("the file ends at byte"), std::string::npos) << args[1] << ", " << file << ":\n" << r.err;
            EXPECT_TRUE(r.out.empty()) << r.out;
         }
         EXPECT_FALSE(fs::exists(dir / (file + ".json")));
      }
   EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

// A file that holds a snapshot's header (magic number and version) and then only zeros, as a
// preallocated or sparse download does before its data arrive: a zero size does not end the
// walk, so its sections are a chain of 8-byte ones up to the end of the file, where the last
// one's row count is cut. Both commands say so, in the same words.
TEST_F(operator_messages, a_snapshot_header_followed_by_zeros_is_told_alike_by_both_commands) {
   const std::string header("\x50\x05\x51\x30\x01\x00\x00\x00", 8);
   // (file size, offset of the section whose row count the end cuts)
   const std::vector<std::pair<size_t, size_t>> files{{65536, 65528}, {65540, 65528}, {65548, 65536}, {24, 16}};
   for (const auto& [size, last] : files) {
      const std::string file = "zeros-" + std::to_string(size) + ".bin";
      write_file(dir / file, header + std::string(size - header.size(), '\0'));
      const std::string says = "] cannot read snapshot '" + file + "': the file ends at byte " + std::to_string(size) +
                               ", inside the row count of the section at byte " + std::to_string(last) + "\n";
      for (const std::vector<std::string>& args :
           {std::vector<std::string>{"snapshot", "info", file}, std::vector<std::string>{"snapshot", "to-json", "-i", file}}) {
         const auto r = run_bounded(args, dir);
         expect_named_failure({args[1] + ", " + file, args, {says}}, r);
         EXPECT_TRUE(r.out.empty()) << r.out;
      }
      EXPECT_FALSE(fs::exists(dir / (file + ".json")));
   }
   EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

/// The standard error of a run as the operator reads it, without what differs between two runs
/// and two commands: each log record's time, and the command's own name for what it was doing
/// ("while reading", "while converting").
std::string answer_of(const std::string& err) {
   static const std::regex record_time(R"((^|\n)(error|warn |info |debug) [0-9T:.-]+ )");
   static const std::regex doing(R"(while (reading|converting))");
   return std::regex_replace(std::regex_replace(err, record_time, "$1$2 "), doing, "while <doing>");
}

// A short file that is not a snapshot: the summary's walk over the sections runs off its end
// before any row. Both commands give to-json's answer, which its check of the magic number gives
// (a file too short to hold one ends before the snapshot does).
TEST_F(operator_messages, a_file_that_is_not_a_snapshot_is_told_alike_by_both_commands) {
   // Short ones, whose walk ends inside a section's size or row count, and longer ones, whose
   // first size reaches past the end.
   std::string letters;
   while (letters.size() < 4096) letters += "helloworldsnapshotlike";
   for (const size_t size : {size_t(1), size_t(3), size_t(5), size_t(7), size_t(8), size_t(12), size_t(16), size_t(20),
                             size_t(24), size_t(100), size_t(4096)}) {
      const std::string file = "letters-" + std::to_string(size) + ".bin";
      write_file(dir / file, letters.substr(0, size));
      const std::string says = size < 4 ? "] cannot read snapshot '" + file + "': the file ends before the snapshot does\n"
                                        : "\nBinary snapshot has unexpected magic number!\n";
      std::vector<std::string> answers;
      for (const std::vector<std::string>& args :
           {std::vector<std::string>{"snapshot", "info", file}, std::vector<std::string>{"snapshot", "to-json", "-i", file}}) {
         const auto r = run_bounded(args, dir);
         EXPECT_TRUE(r.ended) << args[1] << ", " << file << ": hung, ended by the bound";
         EXPECT_EQ(r.status, 255) << args[1] << ", " << file << ": " << r.err;
         for (const auto& text : {says, file})
            EXPECT_NE(r.err.find(text), std::string::npos) << args[1] << ", " << file << ": no '" << text << "' in\n" << r.err;
         // What the commands report (the stream reader's validation logs a warning before it,
         // which names the stream's failure by its type for a file shorter than a magic number).
         const size_t last = r.err.rfind("\nerror ");
         const size_t report = last != std::string::npos ? last + 1 : r.err.starts_with("error ") ? 0 : std::string::npos;
         ASSERT_NE(report, std::string::npos) << r.err;
         EXPECT_FALSE(shows_a_type_name(r.err.substr(report))) << args[1] << ", " << file << ":\n" << r.err;
         EXPECT_TRUE(r.out.empty()) << r.out;
         EXPECT_EQ(r.err.find("damaged row"), std::string::npos) << args[1] << ", " << file << ": no row was read:\n" << r.err;
         answers.push_back(answer_of(r.err));
      }
      EXPECT_EQ(answers[0], answers[1]) << file << ": info and to-json answer differently";
      EXPECT_FALSE(fs::exists(dir / (file + ".json")));
   }
   EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

TEST_F(operator_messages, messages_say_on_their_own_line_which_file_and_what_is_wrong) {
   // A snapshot file: the commands below fail before they read it.
   write_file(dir / "some.bin", "not read");
   // A log cut inside its last block, and one whose last entry ends with a position before
   // its first block.
   write_log(dir / "cut-log", 8);
   fs::remove(dir / "cut-log" / "blocks.index");
   fs::resize_file(dir / "cut-log" / "blocks.log", fs::file_size(dir / "cut-log" / "blocks.log") - 20);
   write_log(dir / "bad-end", 8);
   {
      std::fstream log(dir / "bad-end" / "blocks.log", std::ios::in | std::ios::out | std::ios::binary);
      log.seekp(-8, std::ios::end);
      const uint64_t one = 1;
      log.write(reinterpret_cast<const char*>(&one), sizeof(one));
      ASSERT_TRUE(log.good());
   }
   // Indexes that make-index cannot replace.
   write_log(dir / "index-fifo", 4);
   fs::remove(dir / "index-fifo" / "blocks.index");
   make_fifo(dir / "index-fifo" / "blocks.index");
   write_log(dir / "index-dir", 4);
   fs::remove(dir / "index-dir" / "blocks.index");
   fs::create_directories(dir / "index-dir" / "blocks.index");
   fs::create_directories(dir / "key-dir");
   // A folder in which no one can make a directory, whoever runs the test.
   const fs::path locked_tmp = "/sys";
   std::string locked_reason;
   {
      const fs::path probe = locked_tmp / "brivon-messages-probe";
      if (fs::is_directory(locked_tmp) && ::mkdir(probe.c_str(), 0700) != 0) locked_reason = std::strerror(errno);
      else ::rmdir(probe.c_str());
   }

   struct line_case {
      std::string name;
      std::vector<std::string> args;
      /// Texts that one line of the standard error holds in this order, the first one where the
      /// message starts: it begins the line, or the text of the log record on it. The first is
      /// the text the system gives; the file and the detail follow it.
      std::vector<std::string> line;
      std::optional<fs::path> tmpdir{};
   };
   const std::string zeros(64, '0');
   const std::string cut_log = (dir / "cut-log" / "blocks.log").generic_string();
   const std::string bad_end = (dir / "bad-end" / "blocks.log").generic_string();
   // The cut log's last 8 bytes are part of its last block: told as what they hold, never as a
   // position, whether their value lies past the end of the file or inside it.
   std::vector<std::string> cut_words;
   {
      const std::string bytes = program_run::read_file(cut_log);
      uint64_t stored = 0;
      for (int i = 7; i >= 0; --i) stored = (stored << 8) | static_cast<unsigned char>(bytes[bytes.size() - 8 + i]);
      if (stored > bytes.size())
         cut_words = {"Read outside of file: the last 8 bytes of " + cut_log + ", which give where its last entry starts, hold " +
                      std::to_string(stored) + ", past the end of the file"};
      else
         cut_words = {"Block log file formatting is incorrect, it contains a block position value: " + std::to_string(stored), cut_log};
      cut_words.push_back("The log's end is cut inside an entry");
   }
   std::vector<line_case> cases{
      {"to-json, TMPDIR missing",
       {"snapshot", "to-json", "-i", "some.bin", "--chain-id", zeros},
       {"ERROR: cannot use the temporary folder '" + (dir / "no-such-tmp").string() + "'", "No such file or directory"},
       dir / "no-such-tmp"},
      {"print-log, a log cut inside a block",
       {"block-log", "--blocks-dir", "cut-log", "print-log"},
       cut_words},
      {"smoke-test, a position outside the log",
       {"block-log", "--blocks-dir", "bad-end", "smoke-test"},
       {"Block log file formatting is incorrect, it contains a block position value: 1, which is not in the range of (",
        bad_end}},
      {"make-index, a pipe as the index",
       {"block-log", "--blocks-dir", "index-fifo", "make-index"},
       {"cfile: " + (dir / "index-fifo" / "blocks.index").generic_string(),
        "is not a regular file and cannot be replaced: it is a named pipe (FIFO)"}},
      {"make-index, a directory as the index",
       {"block-log", "--blocks-dir", "index-dir", "make-index"},
       {"cfile: " + (dir / "index-dir" / "blocks.index").generic_string(),
        "is not a regular file and cannot be replaced: it is a directory"}},
      {"bls create key, a directory as the file",
       {"bls", "create", "key", "-f", "key-dir"},
       {"ERROR: keys not saved: key-dir is a directory"}},
   };
   if (!locked_reason.empty()) {
      cases.push_back({"to-json, TMPDIR where no folder can be made",
                       {"snapshot", "to-json", "-i", "some.bin", "--chain-id", zeros},
                       {"ERROR: cannot create the state database's folder in the temporary folder '" + locked_tmp.generic_string() + "'",
                        locked_reason},
                       locked_tmp});
   } else {
      std::cout << "a folder can be made in " << locked_tmp << ": the unwritable TMPDIR case is skipped\n";
   }
   for (const auto& c : cases) {
      const auto r = run_bounded(c.args, dir, c.tmpdir);
      expect_named_failure({c.name, c.args, c.line}, r);
      std::istringstream lines(r.err);
      bool found = false;
      for (std::string line; !found && std::getline(lines, line);) found = starts_and_follows(line, c.line);
      EXPECT_TRUE(found) << c.name << ": no line starts with \"" << c.line.front()
                         << "\" and holds the other expected texts after it, in order, in\n"
                         << r.err;
      EXPECT_EQ(r.err.find("iostream error"), std::string::npos) << c.name << ":\n" << r.err;
      EXPECT_EQ(r.err.find("already exists"), std::string::npos) << c.name << ":\n" << r.err;
   }
   // Nothing was made in place of what was refused.
   EXPECT_TRUE(fs::is_fifo(dir / "index-fifo" / "blocks.index"));
   EXPECT_TRUE(fs::is_empty(dir / "index-dir" / "blocks.index"));
   EXPECT_TRUE(fs::is_empty(dir / "key-dir"));
   EXPECT_FALSE(fs::exists(dir / "some.bin.json"));
}

namespace {

// genesis reads the preamble of blocks.log or of a part beside it: a blocks.log that is a link to
// nothing (an unmounted disk) is named with where it leads, alone or beside a later part, never
// told as a missing log or as a log that holds only the chain-id.
TEST_F(operator_messages, a_blocks_log_whose_link_leads_nowhere_is_named_by_genesis) {
   write_log(dir / "whole", 8);
   kc::block_log::split_blocklog(dir / "whole", dir / "beside_part", 2);
   for (const fs::path& at : {kc::blocklog_files(dir / "beside_part", 1, 2).first, kc::blocklog_files(dir / "beside_part", 1, 2).second})
      fs::remove(at);
   fs::create_directories(dir / "alone");
   for (const char* blocks : {"alone", "beside_part"}) {
      const fs::path link = dir / blocks / "blocks.log";
      fs::create_symlink(dir / "unmounted" / "blocks.log", link);
      const auto r = run_bounded({"block-log", "--blocks-dir", blocks, "genesis"}, dir);
      expect_named_failure({std::string("dangling blocks.log, ") + blocks,
                            {},
                            {"blocks.log, a symbolic link to " + (dir / "unmounted" / "blocks.log").generic_string(),
                             "which leads to no file: No such file or directory"}},
                           r);
      EXPECT_EQ(r.err.find("only has the chain-id"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("No blocks log found"), std::string::npos) << r.err;
   }
}

}  // namespace

namespace {

/// What bash makes of `words` (a quoted name, or a command line): each word on a line of its own.
std::vector<std::string> words_by_bash(const std::string& words) {
   const fs::path script = fs::temp_directory_path() / ("brivon-words-" + std::to_string(::getpid()));
   program_run::write_file(script, "printf '%s\\n' " + words + "\n");
   std::string out;
   if (FILE* p = ::popen(("bash " + script.string()).c_str(), "r")) {
      char buf[4096];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      ::pclose(p);
   }
   fs::remove(script);
   std::vector<std::string> lines;
   std::istringstream in(out);
   for (std::string line; std::getline(in, line);) lines.push_back(line);
   return lines;
}

// A directory whose name holds bytes that are not UTF-8 (and a quote): the message names it with
// every byte, and the command it says to run, copied into a shell, names that very directory.
TEST_F(operator_messages, a_name_that_is_not_utf8_is_given_whole_in_a_command_to_run) {
   const fs::path blocks = dir / "bad\xff\xfe'name";
   fs::create_directories(blocks);
   program_run::write_file(blocks / "blocks.index.rewrite", "");
   const auto r = run_bounded({"block-log", "--blocks-dir", blocks.string(), "genesis"}, dir);
   ASSERT_TRUE(r.ended);
   EXPECT_EQ(r.status, 255) << r.err;
   const std::string before = "holds an unfinished rewrite of blocks.log and blocks.index, stopped before its end; run \"";
   const size_t at = r.err.find(before);
   ASSERT_NE(at, std::string::npos) << r.err;
   const size_t command_at = at + before.size();
   const size_t end = r.err.find("\" to finish it", command_at);
   ASSERT_NE(end, std::string::npos) << r.err;
   // The directory the message starts with.
   const size_t line_start = r.err.rfind('\n', at) == std::string::npos ? 0 : r.err.rfind('\n', at) + 1;
   const size_t name_at = r.err.find(dir.filename().string(), line_start);
   ASSERT_LT(name_at, at) << r.err;
   size_t word_start = r.err.rfind(' ', name_at);
   word_start = word_start == std::string::npos || word_start < line_start ? line_start : word_start + 1;
   const std::string named = r.err.substr(word_start, at - 1 - word_start);
   EXPECT_EQ(words_by_bash(named), std::vector<std::string>{blocks.string()}) << named;
   // The command to run, as a shell reads it.
   const std::vector<std::string> words = words_by_bash(r.err.substr(command_at, end - command_at));
   const auto option = std::find(words.begin(), words.end(), "--blocks-dir");
   ASSERT_NE(option, words.end()) << r.err;
   ASSERT_NE(option + 1, words.end()) << r.err;
   EXPECT_EQ(*(option + 1), blocks.string()) << r.err;
   EXPECT_EQ(words.front(), "brivon-util") << r.err;
}

}  // namespace
