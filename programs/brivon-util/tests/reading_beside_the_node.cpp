// The reading commands beside a process that holds the blocks directory's lock and appends to
// its log, as the node does while it runs: a log whose end is an entry not yet whole is told as
// being written, with its last whole block, and never given a command that changes it; a print
// whose blocks were all whole ends with success. The same end without a writer is a crash's cut,
// told with its mend as before. The writer appends in steps the test asks for, so every run
// meets the same ends whatever the machine's speed.

#include "call_tracer.hpp"
#include "generated_logs.hpp"
#include "program_run.hpp"
#include "run_as_user.hpp"

#include <korvo/chain/block_log_detail.hpp>
#include <korvo/chain/blocks_dir_lock.hpp>

#include <jx/io/directory_lock.hpp>

#include "../../../libraries/libjx/tests/holding_child.hpp"
#include "../../../libraries/libjx/tests/folder_others_reach.hpp"
#include "../../../libraries/libjx/tests/byte_comparisons.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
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

/// A child process that holds the lock of a blocks directory whole, as the node does, and writes
/// into its blocks.log and blocks.index the bytes it is given, each write when it is asked and
/// answered once the bytes are in the file.
class writing_node {
 public:
   writing_node() = default;
   writing_node(const writing_node&) = delete;
   writing_node& operator=(const writing_node&) = delete;
   ~writing_node() { stop(); }

   /// Starts the writer on `dir`; true once it holds the lock.
   bool start(const fs::path& dir) {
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
            const int files[2] = {::open((dir / "blocks.log").c_str(), O_WRONLY | O_CLOEXEC),
                                  ::open((dir / "blocks.index").c_str(), O_WRONLY | O_CLOEXEC)};
            if (files[0] < 0 || files[1] < 0) fail();
            if (!write_all(answers[1], "y", 1)) fail();
            for (uint64_t ask[3]; read_all(asks[0], reinterpret_cast<char*>(ask), sizeof ask);) {
               if (ask[0] == 2) {
                  // Releases bytes of the log, keeping its size, as a pruned log's node does.
                  if (::fallocate(files[0], FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(ask[1]),
                                  static_cast<off_t>(ask[2])) != 0 ||
                      !write_all(answers[1], "a", 1))
                     fail();
                  continue;
               }
               std::string bytes(ask[2], '\0');
               if (ask[0] > 1 || !read_all(asks[0], bytes.data(), bytes.size())) fail();
               if (::lseek(files[ask[0]], static_cast<off_t>(ask[1]), SEEK_SET) < 0 ||
                   !write_all(files[ask[0]], bytes.data(), bytes.size()) || !write_all(answers[1], "a", 1))
                  fail();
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

   /// Has the writer write `bytes` at `offset` of blocks.log (`index` false) or blocks.index;
   /// true once it did.
   bool write_at(bool index, uint64_t offset, const std::string& bytes) {
      const uint64_t ask[3] = {index ? 1u : 0u, offset, bytes.size()};
      char said = 0;
      return write_all(_asks, reinterpret_cast<const char*>(ask), sizeof ask) &&
             write_all(_asks, bytes.data(), bytes.size()) && read_all(_answers, &said, 1) && said == 'a';
   }

   /// Has the writer release the `length` bytes of blocks.log at `offset`; true once it did.
   bool release(uint64_t offset, uint64_t length) {
      const uint64_t ask[3] = {2, offset, length};
      char said = 0;
      return write_all(_asks, reinterpret_cast<const char*>(ask), sizeof ask) && read_all(_answers, &said, 1) &&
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

/// A writer that appends the bytes of a finished log (entries at `starts`) to the one in its
/// directory up to each size asked, with the index slot of every entry begun: the node writes a
/// block's slot with its entry.
class appending_node {
 public:
   appending_node(const std::string& log, const std::vector<uint64_t>& starts) : _log(log), _starts(starts) {}

   bool start(const fs::path& dir) {
      _size = fs::file_size(dir / "blocks.log");
      _slots = fs::file_size(dir / "blocks.index") / 8;
      return _node.start(dir);
   }
   bool append_to(uint64_t size) {
      if (size < _size || size > _log.size() || !_node.write_at(false, _size, _log.substr(_size, size - _size)))
         return false;
      _size = size;
      for (; _slots < _starts.size() && _starts[_slots] < _size; ++_slots) {
         std::string slot(8, '\0');
         for (int i = 0; i < 8; ++i) slot[i] = static_cast<char>(_starts[_slots] >> (8 * i));
         if (!_node.write_at(true, _slots * 8, slot)) return false;
      }
      return true;
   }
   bool stop() { return _node.stop(); }

 private:
   const std::string& _log;
   const std::vector<uint64_t>& _starts;
   writing_node _node;
   uint64_t _size = 0;
   uint64_t _slots = 0;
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
      const auto tree = jx_test::make_tree_for_others("brivon-beside", 0700);
      if (!tree.refused.empty()) GTEST_SKIP() << tree.refused;
      base = tree.path;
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
   appending_node node(finished, starts);
   ASSERT_TRUE(node.start(blocks));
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
      // The genesis state is read from the log's start, whatever its end holds.
      const auto genesis = run({"genesis"});
      EXPECT_EQ(genesis.status, 0) << genesis.err;
      EXPECT_NE(genesis.out.find("\"initial_timestamp\""), std::string::npos) << genesis.out;

      for (const auto* r : {&all, &range, &into, &smoke, &genesis}) {
         EXPECT_FALSE(gives_a_change(r->err)) << r->err;
         EXPECT_FALSE(gives_a_change(r->out)) << r->out;
         EXPECT_EQ(r->err.find("crash"), std::string::npos) << r->err;
      }
      EXPECT_TRUE(jx_test::same_bytes(program_run::read_file(log), before));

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

std::string le_bytes(uint64_t v, int n) {
   std::string b(static_cast<size_t>(n), '\0');
   for (int i = 0; i < n; ++i) b[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
   return b;
}

// A pruned log ends with the count of the blocks it holds, which the node writes its next entry
// over and then writes again after it: at each stage print-log prints the whole blocks and
// succeeds, telling the log as being written, with no command.
TEST_F(reading_beside_the_node, a_pruned_log_being_appended_is_told_as_being_written) {
   const kc::prune_blocklog_config keep_everything{UINT32_MAX, 0x400000, std::nullopt};
   generated_logs::write_log(base / "pruned", 1, total_blocks, keep_everything);
   const std::string pruned = program_run::read_file(base / "pruned" / "blocks.log");
   const std::vector<uint64_t> at = entry_starts(base / "pruned");
   ASSERT_EQ(at.size(), total_blocks);
   program_run::write_file(log, pruned.substr(0, at[whole_at_start]) + le_bytes(whole_at_start, 4));
   program_run::write_file(blocks / "blocks.index",
                           program_run::read_file(base / "pruned" / "blocks.index").substr(0, whole_at_start * 8));
   writing_node node;
   ASSERT_TRUE(node.start(blocks));
   for (uint32_t whole = whole_at_start; whole < whole_at_start + 2; ++whole) {
      const uint64_t start = at[whole];
      const uint64_t end = at[whole + 1];
      const struct {
         const char* what;
         uint64_t from, to;  ///< the entry's bytes written at this stage
         const char* says;
      } stages[] = {
         {"its first bytes over the count", start, start + 10, "the 10 bytes after it are an entry not whole yet"},
         {"half of it", start + 10, start + (end - start) / 2, "bytes after it are an entry not whole yet"},
         {"all of it, before the count", start + (end - start) / 2, end,
          "the count of its blocks that ends a pruned log is not written after it yet"},
      };
      for (const auto& stage : stages) {
         SCOPED_TRACE(stage.what);
         ASSERT_TRUE(node.write_at(false, stage.from, pruned.substr(stage.from, stage.to - stage.from)));
         if (stage.from == start) { ASSERT_TRUE(node.write_at(true, uint64_t(whole) * 8, le_bytes(start, 8))); }
         // A whole entry before its count is a whole block.
         const uint32_t last = stage.to == end ? whole + 1 : whole;
         const auto r = run({"print-log", "--as-json-array"});
         EXPECT_EQ(r.status, 0) << r.err;
         EXPECT_EQ(printed_blocks(r.out), last) << r.out;
         EXPECT_TRUE(printed_block(r.out, last)) << r.out;
         EXPECT_NE(r.err.find("is being written: another process holds the lock"), std::string::npos) << r.err;
         EXPECT_NE(r.err.find("Its last whole block is block " + std::to_string(last) + ", whose entry ends at byte " +
                              std::to_string(stage.to == end ? end : start)),
                   std::string::npos)
            << r.err;
         EXPECT_NE(r.err.find(stage.says), std::string::npos) << r.err;
         EXPECT_FALSE(gives_a_change(r.err)) << r.err;
      }
      ASSERT_TRUE(node.write_at(false, end, le_bytes(whole + 1, 4)));
      const auto r = run({"print-log", "--as-json-array"});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(printed_blocks(r.out), whole + 1) << r.out;
      EXPECT_EQ(r.err.find("being written"), std::string::npos) << r.err;
   }
   EXPECT_TRUE(node.stop());
}

// A log whose first entry is not whole yet holds no block to print: told as being written,
// with no mend.
TEST_F(reading_beside_the_node, a_first_entry_being_appended_is_no_crash_either) {
   program_run::write_file(log, finished.substr(0, starts[0]));
   program_run::write_file(blocks / "blocks.index", "");
   appending_node node(finished, starts);
   ASSERT_TRUE(node.start(blocks));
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
      appending_node node(finished, starts);
      ASSERT_TRUE(node.start(blocks));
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
   EXPECT_TRUE(jx_test::same_bytes(program_run::read_file(log), before));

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
   EXPECT_EQ(kc::being_written_by(fd, log, size).is, kc::log_writer::state::none);
   const auto grew = kc::being_written_by(fd, log, size - 100);
   ASSERT_EQ(grew.is, kc::log_writer::state::writing);
   EXPECT_EQ(grew.why, "it changed from " + std::to_string(size - 100) + " to " + std::to_string(size) +
                           " bytes while it was read");
   // Only a blocks directory's own log is appended to: a retained part is not.
   fs::copy_file(log, blocks / "blocks-1-4.log");
   const int part = ::open((blocks / "blocks-1-4.log").c_str(), O_RDONLY | O_CLOEXEC);
   ASSERT_GE(part, 0);
   EXPECT_EQ(kc::being_written_by(part, blocks / "blocks-1-4.log", size - 100).is, kc::log_writer::state::none);
   ::close(part);
   ::close(fd);
}

// ---------------------------------------------------------------- a reader that cannot tell

/// The words of a reader that cannot tell whether the node writes the log, about a log whose last
/// whole block is `whole`, its entry ending at `end`.
void expect_cannot_tell(const std::string& err, const std::string& why, uint32_t whole, uint64_t end) {
   for (const std::string& says :
        {"may be being written: " + why,
         "Its last whole block is block " + std::to_string(whole) + ", whose entry ends at byte " + std::to_string(end),
         std::string("Nothing was changed"), std::string("run this command again once the node is stopped")})
      EXPECT_NE(err.find(says), std::string::npos) << "no '" << says << "' in\n" << err;
   EXPECT_EQ(err.find("is being written:"), std::string::npos) << err;
}

// A monitoring account that may read the log but not open the lock file (the node's, 0600) does
// not know whether the node writes: beside a node appending, each reading command says that it
// cannot tell, names the last whole block, gives no command that changes the log and asks for
// the run again once the node is stopped. It fails where the crash's mend would fail it; a range
// of whole blocks before the end still prints and exits 0.
TEST_F(reading_beside_the_node, a_reader_that_may_not_open_the_lock_cannot_tell_and_gives_no_cut) {
   if (::geteuid() != 0) GTEST_SKIP() << "needs root: the reader runs as another user";
   if (const std::string& why = program_run::program().unreachable; !why.empty()) GTEST_SKIP() << why;
   // The lock file as a run of a third account made it, readable by no one else; made first, and
   // not the node's own, so that whatever access a writer gives a lock file it makes, or mends in
   // one of its own, does not decide this.
   const fs::path lock_file = blocks / kc::blocks_dir_lock::file_name;
   {
      const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ::close(fd);
      ASSERT_EQ(::chmod(lock_file.c_str(), 0600), 0);
      ASSERT_EQ(::chown(lock_file.c_str(), run_as_user::member_uid, run_as_user::member_uid), 0);
   }
   // The log and its index readable by everyone, their folders searchable.
   for (const auto& [p, mode] : {std::pair{base, 0711}, {blocks, 0755}, {log, 0644}, {blocks / "blocks.index", 0644}})
      ASSERT_EQ(::chmod(p.c_str(), static_cast<mode_t>(mode)), 0);
   appending_node node(finished, starts);
   ASSERT_TRUE(node.start(blocks));
   const uint32_t whole = whole_at_start;
   ASSERT_TRUE(node.append_to(starts[whole] + (entry_end(whole) - starts[whole]) / 2));
   const std::string before = program_run::read_file(log);
   const std::string why = "whether another process (a running node) holds the lock of its blocks directory " +
                           blocks.generic_string() + " cannot be told: unable to open for reading the lock file " +
                           lock_file.generic_string() + ": Permission denied";
   const auto as_monitor = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"block-log", "--blocks-dir", blocks.string()});
      return program_run::run_brivon_util(
         args, base, {.cwd = base, .before_start = &run_as_user::become, .context = &run_as_user::node_uid});
   };
   const struct {
      std::vector<std::string> args;
      int status;
      uint32_t printed;
   } runs[] = {
      {{"print-log", "--as-json-array"}, 255, whole},
      {{"print-log", "--first", "2", "--last", std::to_string(whole + 1)}, 255, whole - 1},
      {{"print-log", "--first", "1", "--last", std::to_string(whole)}, 0, whole},
      {{"smoke-test"}, 255, 0},
   };
   for (const auto& r : runs) {
      SCOPED_TRACE(r.args[0] + " " + (r.args.size() > 1 ? r.args[1] : "") + (r.args.size() > 4 ? " " + r.args[4] : ""));
      const auto run = as_monitor(r.args);
      EXPECT_EQ(run.status, r.status) << run.err;
      EXPECT_EQ(printed_blocks(run.out), r.printed) << run.out;
      expect_cannot_tell(run.err, why, whole, starts[whole]);
      EXPECT_FALSE(gives_a_change(run.err)) << run.err;
      EXPECT_FALSE(gives_a_change(run.out)) << run.out;
   }
   EXPECT_TRUE(jx_test::same_bytes(program_run::read_file(log), before));
   EXPECT_TRUE(node.stop());
}

// The one lock query of a run (F_OFD_GETLK) failing, as a network file system whose lock service
// stops answering fails it, is no answer either, also for root: with the node appending and with
// no node at all (a crash's cut), the reading commands say that they cannot tell and give no
// command that changes the log. Only a lock asked and found free leads to the crash's mend.
TEST_F(reading_beside_the_node, a_lock_query_that_fails_is_no_answer) {
   const uint32_t whole = whole_at_start;
   const uint64_t cut = starts[whole] + (entry_end(whole) - starts[whole]) / 2;
   const auto failing_query_run = [&](int err, std::vector<std::string> args) {
      const call_tracer::seccomp_filter query_fails(SYS_fcntl, 1, F_OFD_GETLK, SECCOMP_RET_ERRNO | uint32_t(err));
      args.insert(args.begin(), {"block-log", "--blocks-dir", blocks.string()});
      return program_run::run_brivon_util(
         args, base,
         {.cwd = base,
          .before_start = [](const void* f) { return static_cast<const call_tracer::seccomp_filter*>(f)->install(); },
          .context = &query_fails});
   };
   const std::string lock_file = (blocks / kc::blocks_dir_lock::file_name).generic_string();
   for (const bool writer_runs : {true, false}) {
      appending_node node(finished, starts);
      ASSERT_TRUE(node.start(blocks));
      ASSERT_TRUE(node.append_to(cut));
      if (!writer_runs) {
         ASSERT_TRUE(node.stop());
      }
      const std::string before = program_run::read_file(log);
      for (const int err : {ENOLCK, EINVAL, EIO}) {
         const std::string why = "whether another process (a running node) holds the lock of its blocks directory " +
                                 blocks.generic_string() + " cannot be told: unable to ask who holds the lock of the "
                                 "lock file " + lock_file + ": " + std::strerror(err);
         for (const auto& args : std::vector<std::vector<std::string>>{{"print-log"}, {"smoke-test"}}) {
            SCOPED_TRACE(std::string(writer_runs ? "beside the node, " : "no node, ") + std::strerror(err) + ", " + args[0]);
            const auto run = failing_query_run(err, args);
            if (run.status == 205) GTEST_SKIP() << "this system has no seccomp filters";
            EXPECT_EQ(run.status, 255) << run.err;
            expect_cannot_tell(run.err, why, whole, starts[whole]);
            EXPECT_FALSE(gives_a_change(run.err)) << run.err;
            if (args[0] == "print-log") {
               EXPECT_EQ(printed_blocks(run.out), whole) << run.out;
            }
         }
      }
      // Asked and answered, the same end is the node's entry, or else the crash's cut with its mend.
      const auto asked = run({"print-log"});
      EXPECT_EQ(asked.status, writer_runs ? 0 : 255) << asked.err;
      EXPECT_EQ(gives_a_change(asked.err), !writer_runs) << asked.err;
      EXPECT_TRUE(jx_test::same_bytes(program_run::read_file(log), before));
      EXPECT_TRUE(node.stop());
      program_run::write_file(log, finished.substr(0, starts[whole_at_start]));
      program_run::write_file(blocks / "blocks.index",
                              program_run::read_file(base / "finished" / "blocks.index").substr(0, whole_at_start * 8));
   }
}

// ---------------------------------------------------------------- a node that prunes

/// One step of a pruned log's node: bytes written into the log (or, with `index`, its index), or
/// bytes of the log released.
struct node_step {
   enum class kind { log, index, release } what;
   uint64_t offset;
   std::string bytes;    ///< what is written
   uint64_t length = 0;  ///< what is released
};

/// The steps of a node that appends the blocks of the keep-everything pruned log `made` (entries
/// at `at`) from block 2 on, keeping `keep` blocks: each entry written in two writes over the
/// count, its index slot, then the count; where an entry crosses a `threshold` boundary and more
/// than `keep` blocks are held, the smaller count first and then the bytes before the first block
/// kept released (in whole pages, never the preamble's), as the pruned log does.
std::vector<node_step> pruning_steps(const std::string& made, const std::vector<uint64_t>& at, uint32_t keep,
                                     uint64_t threshold, std::vector<uint32_t>& first_kept_after,
                                     std::vector<size_t>& steps_after) {
   constexpr uint64_t page = 4096;
   std::vector<node_step> steps;
   const uint64_t begin = std::max<uint64_t>(kc::detail::punch_hole_block_log::first_punchable_offset(), at[0]);
   uint32_t first = 1;
   first_kept_after.assign(1, 1);
   steps_after.assign(1, 0);
   for (uint32_t m = 2; m <= at.size(); ++m) {
      const uint64_t pos = at[m - 1];
      const uint64_t end = m < at.size() ? at[m] : made.size() - 4;
      const uint64_t half = pos + (end - pos) / 2;
      steps.push_back({node_step::kind::log, pos, made.substr(pos, half - pos)});
      steps.push_back({node_step::kind::log, half, made.substr(half, end - half)});
      steps.push_back({node_step::kind::index, uint64_t(m - 1) * 8, le_bytes(pos, 8)});
      if (((pos ^ end) & ~(threshold - 1)) != 0 && m - first >= keep) {
         steps.push_back({node_step::kind::log, end, le_bytes(keep, 4)});
         first = m - keep + 1;
         const uint64_t from = (begin + page - 1) / page * page, to = at[first - 1] / page * page;
         if (from < to) steps.push_back({node_step::kind::release, from, {}, to - from});
      } else {
         steps.push_back({node_step::kind::log, end, le_bytes(m - first + 1, 4)});
      }
      first_kept_after.push_back(first);
      steps_after.push_back(steps.size());
   }
   return steps;
}

/// Takes `step` in the files of `dir` from this process.
void take_step(const fs::path& dir, const node_step& step) {
   const int fd = ::open((dir / (step.what == node_step::kind::index ? "blocks.index" : "blocks.log")).c_str(),
                         O_WRONLY | O_CLOEXEC);
   ASSERT_GE(fd, 0);
   if (step.what == node_step::kind::release)
      EXPECT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(step.offset),
                            static_cast<off_t>(step.length)),
                0);
   else
      EXPECT_EQ(::pwrite(fd, step.bytes.data(), step.bytes.size(), static_cast<off_t>(step.offset)),
                static_cast<ssize_t>(step.bytes.size()));
   ::close(fd);
}

/// The number and id of each block printed, in the order printed.
std::vector<std::pair<uint32_t, std::string>> printed_ids(const std::string& out) {
   std::vector<std::pair<uint32_t, std::string>> blocks;
   const std::string num_key = "\"block_num\": ", id_key = "\"id\": \"";
   for (size_t at = out.find(num_key); at != std::string::npos; at = out.find(num_key, at + 1)) {
      const uint32_t n = static_cast<uint32_t>(std::stoul(out.substr(at + num_key.size(), 12)));
      const size_t id = out.find(id_key, at);
      blocks.emplace_back(n, id == std::string::npos ? "" : out.substr(id + id_key.size(), 64));
   }
   return blocks;
}

// A node that prunes writes its smaller count, synced, and then releases the entries before the
// blocks it keeps: the log is whole at every moment. print-log beside it is stopped at each read
// of the log while the node takes the next step of its appends and prunes (at every read, every
// second, ... read, so that the steps fall at every stage of the reading). It never fails: it
// prints each block it reads as it was made, in order, leaving out only blocks the node released
// meanwhile (and saying so), gives no command that changes the log, and a range of whole blocks
// exits 0 as the whole log does.
TEST_F(reading_beside_the_node, a_reader_beside_a_node_that_prunes_never_fails_on_the_whole_log) {
   if (!call_tracer::tracing_allowed()) GTEST_SKIP() << "this system does not let a process trace its child";
   constexpr uint32_t total = 44, at_start = 20, keep = 6;
   const kc::prune_blocklog_config keep_everything{UINT32_MAX, 0x400000, std::nullopt};
   generated_logs::write_log(base / "made", 1, total, keep_everything);
   const std::string made = program_run::read_file(base / "made" / "blocks.log");
   const std::vector<uint64_t> at = entry_starts(base / "made");
   ASSERT_EQ(at.size(), total);
   std::vector<std::string> ids(total + 1);
   {
      kc::block_log l(base / "made", kc::block_log_config(keep_everything));
      for (uint32_t n = 1; n <= total; ++n) ids[n] = l.read_block_by_num(n)->calculate_id().str();
   }
   // [m - 1]: the first block kept, and the steps taken, once block m is appended.
   std::vector<uint32_t> first_kept_after;
   std::vector<size_t> steps_after;
   const std::vector<node_step> steps = pruning_steps(made, at, keep, 4096, first_kept_after, steps_after);
   // The steps up to block `at_start` are taken before the reader starts.
   const size_t steps_before = steps_after[at_start - 1];
   const uint32_t first_at_start = first_kept_after[at_start - 1];
   ASSERT_GT(first_at_start, 1u);
   const fs::path pruning = base / "pruning";
   const fs::path pruning_log = pruning / "blocks.log";
   const struct {
      std::vector<std::string> args;
      uint32_t from, to;  ///< the blocks asked for
   } prints[] = {
      {{"print-log", "--as-json-array"}, 1, UINT32_MAX},
      {{"print-log", "--first", std::to_string(first_at_start + 1), "--last", std::to_string(at_start - 1)},
       first_at_start + 1, at_start - 1},
   };
   const call_tracer::seccomp_filter read_calls({SYS_read, SYS_pread64, SYS_readv, SYS_preadv, SYS_preadv2});
   size_t runs_that_met_a_release = 0;
   for (const auto& print : prints) {
      for (const size_t stride : {1, 2, 3, 4, 5, 7, 11}) {
         SCOPED_TRACE(print.args.size() > 1 ? "a range" : "the whole log");
         SCOPED_TRACE("a step at every read " + std::to_string(stride));
         fs::remove_all(pruning);
         fs::create_directories(pruning);
         // The log as its node left it after block 1, then the steps up to block `at_start`.
         program_run::write_file(pruning_log, made.substr(0, at[1]) + le_bytes(1, 4));
         program_run::write_file(pruning / "blocks.index", le_bytes(at[0], 8));
         for (size_t k = 0; k < steps_before; ++k) take_step(pruning, steps[k]);
         writing_node node;
         ASSERT_TRUE(node.start(pruning));
         const std::string canonical_log = fs::canonical(pruning_log).string();
         size_t next_step = steps_before, reads = 0;
         std::vector<std::string> args = print.args;
         args.insert(args.begin(), {"block-log", "--blocks-dir", pruning.string()});
         program_run::command_line line(args, {call_tracer::without_leak_checker()});
         const pid_t pid = call_tracer::start_program(line, base, base / ".out", base / ".err", true, &read_calls);
         const int status = call_tracer::follow(pid, true, [&](const call_tracer::call& c) {
            if (call_tracer::link_target(call_tracer::descriptor_link(c.thread, c.args[0])) != canonical_log)
               return call_tracer::decision::run();
            // The node takes its next step while the reader waits at this read.
            if (reads++ % stride == 0 && next_step < steps.size()) {
               const node_step& step = steps[next_step++];
               const bool taken = step.what == node_step::kind::release
                                     ? node.release(step.offset, step.length)
                                     : node.write_at(step.what == node_step::kind::index, step.offset, step.bytes);
               EXPECT_TRUE(taken);
            }
            return call_tracer::decision::run();
         });
         EXPECT_TRUE(node.stop());
         const std::string out = program_run::read_file(base / ".out");
         const std::string err = program_run::read_file(base / ".err");
         ASSERT_TRUE(WIFEXITED(status)) << err;
         EXPECT_EQ(WEXITSTATUS(status), 0) << err;
         EXPECT_EQ(err.find("Wrong block"), std::string::npos) << err;
         EXPECT_EQ(err.find("cannot be decoded"), std::string::npos) << err;
         EXPECT_FALSE(gives_a_change(err)) << err;
         // Every block printed as it was made, in order; a block left out only where the node
         // released it, which is said.
         // What the log held when print-log read its end: its first block may be later already
         // (or earlier, where an end not whole yet is read: the entries still whole count).
         const std::string holds = "existing block log contains block num ";
         const size_t said = err.find(holds);
         ASSERT_NE(said, std::string::npos) << err;
         uint32_t held_from = 0, held_to = 0;
         ASSERT_EQ(std::sscanf(err.c_str() + said + holds.size(), "%u through block num %u", &held_from, &held_to), 2)
            << err;
         EXPECT_GE(held_to, at_start);
         const auto printed = printed_ids(out);
         const bool told = err.find("were released by the node that prunes the log") != std::string::npos;
         bool left_out = false;
         for (size_t k = 0; k < printed.size(); ++k) {
            const auto& [n, id] = printed[k];
            ASSERT_TRUE(n >= 1 && n <= total) << n;
            EXPECT_EQ(id, ids[n]) << "block " << n;
            EXPECT_TRUE(n >= print.from && n <= print.to) << "block " << n;
            if (k > 0) {
               EXPECT_GT(n, printed[k - 1].first);
            }
            left_out = left_out || (k > 0 && n != printed[k - 1].first + 1);
         }
         if (left_out) {
            EXPECT_TRUE(told) << err;
         }
         // Without a release meanwhile, every block asked for that the log held (none where the
         // node had released all of them before the reader read the log's end).
         if (!told) {
            const uint32_t low = std::max(print.from, held_from), high = std::min(print.to, held_to);
            EXPECT_EQ(printed.size(), high >= low ? high - low + 1 : 0u) << err;
         }
         if (told) ++runs_that_met_a_release;
      }
   }
   // The schedule makes the node release blocks that the reader was about to read.
   EXPECT_GT(runs_that_met_a_release, 0u);
}

}  // namespace
