// The reading commands beside a process that holds the blocks directory's lock and appends to
// its log, as the node does while it runs: a log whose end is an entry not yet whole is told as
// being written, with its last whole block, and never given a command that changes it; a print
// whose blocks were all whole ends with success. The same end without a writer is a crash's cut,
// told with its mend as before. The writer appends in steps the test asks for, so every run
// meets the same ends whatever the machine's speed.

#include "generated_logs.hpp"
#include "program_run.hpp"

#include <korvo/chain/block_log_detail.hpp>
#include <korvo/chain/blocks_dir_lock.hpp>

#include <jx/io/directory_lock.hpp>

#include "../../../libraries/libjx/tests/holding_child.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace kc = korvo::chain;

namespace {

bool write_all(int fd, const char* p, size_t n) {
   while (n > 0) {
      const ssize_t w = ::write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
   }
   return true;
}

bool read_all(int fd, char* p, size_t n) {
   while (n > 0) {
      const ssize_t r = ::read(fd, p, n);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
   }
   return true;
}

/// A child process that holds the lock of a blocks directory whole, as the node does, and
/// appends to its blocks.log the bytes of a finished log up to each size it is asked for, with
/// the index slot of every entry begun (the node writes a block's slot with its entry). It
/// answers each step once the bytes are in the file.
class appending_node {
 public:
   appending_node() = default;
   appending_node(const appending_node&) = delete;
   appending_node& operator=(const appending_node&) = delete;
   ~appending_node() { stop(); }

   /// Starts the writer on `dir`, whose log holds a beginning of `log` (entries at `starts`);
   /// true once it holds the lock.
   bool start(const fs::path& dir, const std::string& log, const std::vector<uint64_t>& starts) {
      int asks[2];
      int answers[2];
      if (::pipe(asks) != 0) return false;
      if (::pipe(answers) != 0) return false;
      _pid = ::fork();
      if (_pid == 0) {
         ::close(asks[1]);
         ::close(answers[0]);
         const auto fail = [] { ::_exit(1); };
         try {
            const kc::blocks_dir_lock lock(dir);
            if (!lock.exclusive()) fail();
            const int lfd = ::open((dir / "blocks.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            const int ifd = ::open((dir / "blocks.index").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (lfd < 0 || ifd < 0) fail();
            uint64_t size = static_cast<uint64_t>(::lseek(lfd, 0, SEEK_END));
            size_t slots = static_cast<size_t>(::lseek(ifd, 0, SEEK_END)) / 8;
            if (!write_all(answers[1], "y", 1)) fail();
            for (uint64_t to = 0; read_all(asks[0], reinterpret_cast<char*>(&to), sizeof to);) {
               if (to < size || to > log.size() || !write_all(lfd, log.data() + size, to - size)) fail();
               size = to;
               for (; slots < starts.size() && starts[slots] < size; ++slots) {
                  const uint64_t slot = starts[slots];
                  if (!write_all(ifd, reinterpret_cast<const char*>(&slot), sizeof slot)) fail();
               }
               if (!write_all(answers[1], "a", 1)) fail();
            }
         } catch (...) {
            fail();
         }
         ::_exit(0);
      }
      ::close(asks[0]);
      ::close(answers[1]);
      _asks = asks[1];
      _answers = answers[0];
      char said = 0;
      return _pid > 0 && read_all(_answers, &said, 1) && said == 'y';
   }

   /// Has the writer append up to `size` bytes of the log; true once it did.
   bool append_to(uint64_t size) {
      char said = 0;
      return write_all(_asks, reinterpret_cast<const char*>(&size), sizeof size) && read_all(_answers, &said, 1) &&
             said == 'a';
   }

   /// Ends the writer; the kernel lets its lock go with it. True when it ended well.
   bool stop() {
      if (_pid <= 0) return true;
      ::close(_asks);
      ::close(_answers);
      int status = 0;
      const bool reaped = ::waitpid(_pid, &status, 0) == _pid;
      _pid = -1;
      return reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
   }

 private:
   pid_t _pid = -1;
   int _asks = -1;
   int _answers = -1;
};

/// The start of every entry of the log in `dir`, read from its index.
std::vector<uint64_t> entry_starts(const fs::path& dir) {
   const std::string index = program_run::read_file(dir / "blocks.index");
   std::vector<uint64_t> starts(index.size() / 8);
   for (size_t k = 0; k < starts.size(); ++k)
      for (int i = 7; i >= 0; --i) starts[k] = (starts[k] << 8) | static_cast<unsigned char>(index[k * 8 + i]);
   return starts;
}

size_t printed_blocks(const std::string& out) {
   size_t printed = 0;
   for (size_t at = out.find("\"block_num\": "); at != std::string::npos; at = out.find("\"block_num\": ", at + 1))
      ++printed;
   return printed;
}

bool printed_block(const std::string& out, uint32_t n) {
   return out.find("\"block_num\": " + std::to_string(n) + ",") != std::string::npos;
}

/// Whether `text` gives a command that changes the log.
bool gives_a_change(const std::string& text) {
   return text.find("truncate") != std::string::npos || text.find("printf") != std::string::npos ||
          text.find("make-index") != std::string::npos;
}

constexpr uint32_t total_blocks = 12;
constexpr uint32_t whole_at_start = 4;  ///< blocks the log holds when the writer starts

class reading_beside_the_node : public ::testing::Test {
 protected:
   void SetUp() override {
      std::string tmpl = (fs::temp_directory_path() / "brivon-beside-XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      base = tmpl;
      // The log the node ends up writing, from which the writer takes its bytes.
      generated_logs::write_log(base / "finished", 1, total_blocks);
      finished = program_run::read_file(base / "finished" / "blocks.log");
      starts = entry_starts(base / "finished");
      ASSERT_EQ(starts.size(), total_blocks);
      blocks = base / "blocks";
      log = blocks / "blocks.log";
      fs::create_directories(blocks);
      program_run::write_file(log, finished.substr(0, starts[whole_at_start]));
      program_run::write_file(blocks / "blocks.index",
                              program_run::read_file(base / "finished" / "blocks.index").substr(0, whole_at_start * 8));
   }
   void TearDown() override {
      std::error_code ec;
      fs::remove_all(base, ec);
   }
   /// The end of entry k (block k + 1) in the finished log.
   uint64_t entry_end(uint32_t k) const { return k + 1 < starts.size() ? starts[k + 1] : finished.size(); }

   program_run::run_result run(std::vector<std::string> args) {
      args.insert(args.begin(), {"block-log", "--blocks-dir", blocks.string()});
      return program_run::run_brivon_util(args, base, {.cwd = base});
   }

   fs::path base;
   fs::path blocks;
   fs::path log;
   std::string finished;
   std::vector<uint64_t> starts;
};

struct cut_case {
   const char* what;
   /// Where the entry of block n (from `start` to `end`) stands when the commands read.
   uint64_t (*at)(uint64_t start, uint64_t end);
};

const cut_case cuts[] = {
   {"the block's first bytes", [](uint64_t s, uint64_t) { return s + 10; }},
   {"half the entry", [](uint64_t s, uint64_t e) { return s + (e - s) / 2; }},
   {"the block whole, its start not written", [](uint64_t, uint64_t e) { return e - 8; }},
   {"three bytes of its start written", [](uint64_t, uint64_t e) { return e - 5; }},
};

// While the writer holds the lock, each reading command meets an end not yet whole at every
// stage of an append: print-log prints every whole block and succeeds, a range of whole blocks
// too, smoke-test says what it could not check; each names the last whole block and none gives
// a command that changes the log. Once the entry is whole, every command takes the log.
TEST_F(reading_beside_the_node, an_entry_being_appended_is_told_as_being_written_and_never_mended) {
   appending_node node;
   ASSERT_TRUE(node.start(blocks, finished, starts));
   uint32_t whole = whole_at_start;
   for (const auto& cut : cuts) {
      SCOPED_TRACE(cut.what);
      const uint64_t start = starts[whole];
      const uint64_t end = entry_end(whole);
      const uint64_t at = cut.at(start, end);
      ASSERT_TRUE(start < at && at < end);
      ASSERT_TRUE(node.append_to(at));
      const std::string before = program_run::read_file(log);
      const std::string last_whole = "Its last whole block is block " + std::to_string(whole);

      const auto all = run({"print-log", "--as-json-array"});
      EXPECT_EQ(all.status, 0) << all.err;
      EXPECT_EQ(printed_blocks(all.out), whole) << all.out;
      EXPECT_TRUE(printed_block(all.out, whole)) << all.out;
      EXPECT_EQ(all.out.substr(all.out.size() - 2), "]\n");

      const auto range = run({"print-log", "--first", "1", "--last", "2"});
      EXPECT_EQ(range.status, 0) << range.err;
      EXPECT_EQ(printed_blocks(range.out), 2u) << range.out;

      const auto into = run({"print-log", "--first", "2", "--last", std::to_string(whole + 1)});
      EXPECT_EQ(into.status, 0) << into.err;
      EXPECT_EQ(printed_blocks(into.out), whole - 1) << into.out;

      const auto smoke = run({"smoke-test"});
      EXPECT_EQ(smoke.status, 255) << smoke.err;
      EXPECT_EQ(smoke.out.find("no problems found"), std::string::npos) << smoke.out;

      for (const auto* r : {&all, &into, &smoke}) {
         EXPECT_NE(r->err.find("The block log " + log.generic_string() + " is being written: another process holds "
                               "the lock of its blocks directory " + blocks.generic_string()),
                   std::string::npos)
            << r->err;
         EXPECT_NE(r->err.find(last_whole + ", whose entry ends at byte " + std::to_string(start)), std::string::npos)
            << r->err;
         EXPECT_NE(r->err.find("nothing is to be mended"), std::string::npos) << r->err;
      }
      for (const auto* r : {&all, &range, &into, &smoke}) {
         EXPECT_FALSE(gives_a_change(r->err)) << r->err;
         EXPECT_FALSE(gives_a_change(r->out)) << r->out;
         EXPECT_EQ(r->err.find("crash"), std::string::npos) << r->err;
      }
      EXPECT_EQ(program_run::read_file(log), before);

      // The writer ends the entry: a whole log, printed and checked whole.
      ASSERT_TRUE(node.append_to(end));
      ++whole;
      const auto done = run({"print-log", "--as-json-array"});
      EXPECT_EQ(done.status, 0) << done.err;
      EXPECT_EQ(printed_blocks(done.out), whole) << done.out;
      EXPECT_EQ(done.err.find("being written"), std::string::npos) << done.err;
      const auto checked = run({"smoke-test"});
      EXPECT_EQ(checked.status, 0) << checked.err;
   }
   EXPECT_TRUE(node.stop());
}

// A log whose first entry is not whole yet holds no block to print: told as being written,
// with no mend.
TEST_F(reading_beside_the_node, a_first_entry_being_appended_is_no_crash_either) {
   program_run::write_file(log, finished.substr(0, starts[0]));
   program_run::write_file(blocks / "blocks.index", "");
   appending_node node;
   ASSERT_TRUE(node.start(blocks, finished, starts));
   ASSERT_TRUE(node.append_to(starts[0] + (starts[1] - starts[0]) / 2));
   for (const char* command : {"print-log", "smoke-test"}) {
      SCOPED_TRACE(command);
      const auto r = run({command});
      EXPECT_EQ(r.status, 255) << r.err;
      EXPECT_NE(r.err.find("is being written"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("No block of it is whole yet: its entries begin at byte " + std::to_string(starts[0])),
                std::string::npos)
         << r.err;
      EXPECT_FALSE(gives_a_change(r.err)) << r.err;
   }
   EXPECT_TRUE(node.stop());
}

// Once the writer is gone, the same end is a crash's: the cut and its mend are told as before,
// by print-log of the whole log and by smoke-test. A print of whole blocks before the cut still
// succeeds, and tells the cut and its mend beside them.
TEST_F(reading_beside_the_node, without_a_writer_the_same_end_is_a_crash_with_its_mend) {
   const uint32_t whole = whole_at_start + 1;
   const uint64_t whole_end = starts[whole];
   {
      appending_node node;
      ASSERT_TRUE(node.start(blocks, finished, starts));
      ASSERT_TRUE(node.append_to(whole_end + (entry_end(whole) - whole_end) / 2));
      ASSERT_TRUE(node.stop());
   }
   const std::string before = program_run::read_file(log);
   const std::string mend = "Its whole entries end at byte " + std::to_string(whole_end) +
                            "; the last whole block is block " + std::to_string(whole) +
                            ". To cut the log back to block " + std::to_string(whole) + ", run: truncate -s " +
                            std::to_string(whole_end) + " '" + log.generic_string() +
                            "' && brivon-util block-log --blocks-dir '" + blocks.generic_string() + "' make-index";
   const std::string crash = "The log's end is cut inside an entry, as a crash while the node wrote leaves it";
   for (const char* command : {"print-log", "smoke-test"}) {
      SCOPED_TRACE(command);
      const auto r = run({command});
      EXPECT_EQ(r.status, 255) << r.err;
      EXPECT_NE(r.err.find(crash), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(mend), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("being written"), std::string::npos) << r.err;
   }
   const auto range = run({"print-log", "--first", "1", "--last", std::to_string(whole)});
   EXPECT_EQ(range.status, 0) << range.err;
   EXPECT_EQ(printed_blocks(range.out), whole) << range.out;
   EXPECT_NE(range.err.find("The blocks asked for were printed whole, but the log's end after them is not"),
             std::string::npos)
      << range.err;
   EXPECT_NE(range.err.find(mend), std::string::npos) << range.err;
   EXPECT_EQ(program_run::read_file(log), before);

   // A reader holding the lock shared (such as a command reading a log it may not write) is no
   // writer: the cut is still a crash's.
   jx_test::holding_child reader;
   ASSERT_TRUE(reader.start([&](const auto& held) {
      const auto lock = jx::directory_lock::try_lock_shared(blocks, kc::blocks_dir_lock::file_name);
      if (lock) held();
   }));
   const auto shared = run({"smoke-test"});
   EXPECT_EQ(shared.status, 255) << shared.err;
   EXPECT_NE(shared.err.find(mend), std::string::npos) << shared.err;
   EXPECT_EQ(shared.err.find("being written"), std::string::npos) << shared.err;
}

// A log that changed since its end was read was being written, lock or not: a writer that ended
// its entry and let the lock go meanwhile leaves nothing to mend.
TEST_F(reading_beside_the_node, a_log_that_changed_since_its_end_was_read_is_taken_for_one_being_written) {
   const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
   ASSERT_GE(fd, 0);
   const uint64_t size = fs::file_size(log);
   EXPECT_EQ(kc::being_written_by(fd, log, size), std::nullopt);
   const auto grew = kc::being_written_by(fd, log, size - 100);
   ASSERT_TRUE(grew.has_value());
   EXPECT_EQ(*grew, "it changed from " + std::to_string(size - 100) + " to " + std::to_string(size) +
                        " bytes while it was read");
   // Only a blocks directory's own log is appended to: a retained part is not.
   fs::copy_file(log, blocks / "blocks-1-4.log");
   const int part = ::open((blocks / "blocks-1-4.log").c_str(), O_RDONLY | O_CLOEXEC);
   ASSERT_GE(part, 0);
   EXPECT_EQ(kc::being_written_by(part, blocks / "blocks-1-4.log", size - 100), std::nullopt);
   ::close(part);
   ::close(fd);
}

}  // namespace
