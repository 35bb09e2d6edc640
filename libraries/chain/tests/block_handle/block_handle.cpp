// The chain head handle and its file: accessors in both modes, the exact bytes written, the
// refusals of damaged files with their message chains, and the crash safety of the write,
// both in a model of what survives a power cut and under SIGKILL of a writing process.

#include "support/exception_reading.hpp"
#include "support/finality_fixtures.hpp"
#include "support/log_capture.hpp"
#include "../../../libjx/tests/child_answer.hpp"
#include "../../../libjx/tests/byte_comparisons.hpp"

#include <korvo/chain/block_handle.hpp>
#include <korvo/chain/exceptions.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <map>
#include <random>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace finality_test;
namespace fs = std::filesystem;

namespace {

// These tests write chain heads through block_handle and read them back, comparing whole files
// byte for byte. States come from two builders, one for each kind a handle can hold, and each test
// works in a temporary directory that this class removes at the end. Damaged input is made by
// cutting and joining pieces of a good image. Crash safety is checked twice: against an in-memory
// model that can stop at any operation, and against a real child process killed while writing.
class temp_dir {
 public:
   temp_dir() {
      std::string tmpl = (fs::temp_directory_path() / "korvo-chain-head-XXXXXX").string();
      // mkdtemp replaces the X characters in the buffer itself, so the path may be taken from the
      // string only after this call.
      if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
      path_ = tmpl;
   }
   ~temp_dir() {
      // With an error code remove_all reports failures there instead of throwing, which a
      // destructor must not do.
      std::error_code ec;
      fs::remove_all(path_, ec);
   }
   const fs::path& path() const { return path_; }

 private:
   fs::path path_;
};

// A file that cannot be opened gives an empty string, so a missing file shows up as a content
// mismatch.
std::string slurp(const fs::path& p) {
   std::ifstream in(p, std::ios::binary);
   return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the content completely; a shorter text leaves no tail of a longer one behind.
void spit(const fs::path& p, const std::string& bytes) {
   std::ofstream out(p, std::ios::binary | std::ios::trunc);
   out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Builds a new state on every call, so a test may change its copy without touching others.
block_state_ptr tolvane_state() {
   auto s = std::make_shared<block_state>();
   fill_block_state(*s);
   return s;
}

block_state_legacy_ptr legacy_state() {
   auto s = std::make_shared<block_state_legacy>();
   fill_block_state_legacy(*s);
   return s;
}

// The length is given because the literal contains zero bytes, at which the string would otherwise
// end. Eight bytes of magic are followed by the version as eight bytes, lowest first, so 01 and
// seven zeros mean version 1.
const std::string magic_and_version("\xf1\xf2\xf3\xf4\xf4\xf3\xf2\xf1\x01\x00\x00\x00\x00\x00\x00\x00", 16);

TEST(block_handle, accessors_answer_from_the_held_state_in_either_mode) {
   const block_handle t(tolvane_state());
   EXPECT_TRUE(t.is_valid());
   EXPECT_EQ(t.block_num(), 12u);  // the number in `previous` (11), plus one
   EXPECT_EQ(t.id(), block_id(12, "b12"));
   EXPECT_EQ(t.previous(), block_id(11, "b11"));
   EXPECT_EQ(t.timestamp(), block_timestamp_type(104));
   EXPECT_EQ(t.producer(), name(0x5530EA0000000000ull));
   EXPECT_EQ(t.irreversible_blocknum(), 8u);  // the core's first link targets block 8
   EXPECT_EQ(t.block(), nullptr);

   const block_handle l(legacy_state());
   EXPECT_EQ(l.block_num(), 12u);
   EXPECT_EQ(l.id(), block_id(12, "legacy"));
   EXPECT_EQ(l.irreversible_blocknum(), 9u);  // dpos_irreversible_blocknum

   // Both an empty handle and one made from a null state pointer count as invalid.
   EXPECT_FALSE(block_handle().is_valid());
   EXPECT_FALSE(block_handle(block_state_ptr()).is_valid());
}

TEST(block_handle, block_time_counts_half_seconds_from_the_year_2000) {
   struct row {
      uint32_t slot;
      int64_t micros;
   };
   // Slot 1 adds 500,000 microseconds to the start of 2000. The last row uses the largest slot;
   // its 64-bit arithmetic gives 3,094,168,447,500,000 microseconds, and would fail if the product
   // were cut to 32 bits.
   for (const row& r : {row{0, 946'684'800'000'000}, row{1, 946'684'800'500'000},
                        row{0xFFFFFFFFu, (int64_t(0xFFFFFFFFu) * 500 + 946'684'800'000) * 1000}}) {
      // The slot is written into the state, so each row takes a new one.
      auto s = tolvane_state();
      s->header.timestamp = block_timestamp_type(r.slot);
      EXPECT_EQ(block_handle(s).block_time().time_since_epoch().count(), r.micros) << r.slot;
   }
}

TEST(block_handle, an_invalid_handle_writes_nothing_and_logs_nothing) {
   temp_dir dir;
   const fs::path p = dir.path() / "chain_head.dat";
   brivon_test::log_capture logs;
   block_handle().write(p);
   EXPECT_FALSE(fs::exists(p));
   // The second half repeats the check with a file in place: an invalid handle must not empty or
   // replace it.
   spit(p, "old content");
   block_handle(block_state_legacy_ptr()).write(p);
   EXPECT_TRUE(jx_test::same_bytes(slurp(p), "old content"));
   EXPECT_TRUE(logs.messages().empty());
   // One directory entry means just the file written by the test, with no temporary beside it.
   EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(block_handle, the_file_starts_with_magic_version_index_and_presence) {
   temp_dir dir;
   const fs::path p = dir.path() / "chain_head.dat";
   // The index byte says which kind of state follows: 0 for the legacy state, 1 for the other.
   struct row {
      block_handle h;
      char index;
      std::string state;
   };
   const auto ts = tolvane_state();
   const auto ls = legacy_state();
   for (const row& r : {row{block_handle(ts), '\x01', [&] { auto v = jx::raw::pack(*ts); return std::string(v.begin(), v.end()); }()},
                        row{block_handle(ls), '\x00', [&] { auto v = jx::raw::pack(*ls); return std::string(v.begin(), v.end()); }()}}) {
      // A new capture for each row, at info level, so that the count of one message below covers
      // this write alone.
      brivon_test::log_capture logs(jx::log_level::info);
      r.h.write(p);
      // The layout is 16 bytes of magic and version, the index byte, a presence byte of 1, then
      // the packed state from offset 18.
      EXPECT_TRUE(jx_test::same_bytes(slurp(p), magic_and_version + r.index + '\x01' + r.state));
      ASSERT_EQ(logs.messages().size(), 1u);
      EXPECT_EQ(logs.messages()[0], "Writing chain_head block 12 " + r.h.id().str());
      // Nothing is left beside the file.
      EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
   }
}

TEST(block_handle, a_written_head_reads_back_equal_and_the_file_goes_away) {
   temp_dir dir;
   const fs::path p = dir.path() / "chain_head.dat";
   // Both kinds use the same path in turn, which works because a successful read removes the file.
   for (const block_handle& written : {block_handle(tolvane_state()), block_handle(legacy_state())}) {
      written.write(p);
      block_handle read;
      brivon_test::log_capture logs(jx::log_level::info);
      ASSERT_TRUE(read.read(p));
      EXPECT_FALSE(fs::exists(p));
      // The comparison of states at the end takes the same alternative out of both handles, and
      // std::get would throw if the indices differed.
      EXPECT_EQ(read.internal().index(), written.internal().index());
      EXPECT_EQ(read.block_num(), written.block_num());
      EXPECT_EQ(read.id(), written.id());
      EXPECT_EQ(read.previous(), written.previous());
      EXPECT_EQ(read.timestamp(), written.timestamp());
      EXPECT_EQ(read.producer(), written.producer());
      EXPECT_EQ(read.irreversible_blocknum(), written.irreversible_blocknum());
      EXPECT_TRUE(logs.contains("Loading chain_head block 12 " + written.id().str()));
      // The state itself round-trips byte for byte.
      std::visit([&](const auto& a) { EXPECT_EQ(jx::raw::pack(*a), jx::raw::pack(*std::get<std::decay_t<decltype(a)>>(read.internal()))); },
                 written.internal());
   }
}

TEST(block_handle, no_file_reads_false_and_leaves_the_handle) {
   temp_dir dir;
   block_handle h(legacy_state());
   // A missing file is an ordinary outcome, reported as false and not as an exception, and the
   // handle keeps the state it had.
   EXPECT_FALSE(h.read(dir.path() / "chain_head.dat"));
   EXPECT_EQ(h.id(), block_id(12, "legacy"));
}

// A pipe at the file's path is refused at once, naming the file, and never waited on: the
// read runs in a child, which the helper ends if it waits on the pipe.
TEST(block_handle, a_pipe_at_the_path_is_refused_at_once_naming_it) {
   temp_dir dir;
   const fs::path p = dir.path() / "chain_head.dat";
   ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
   // The child sends its outcome back as text. Only a refusal begins with the expected prefix, so
   // an accepted read and a missing file both fail the check.
   const std::string said = jx_test::answer_in_child([&]() -> std::string {
      block_handle h(legacy_state());
      try {
         return h.read(p) ? "read" : "no file";
      } catch (const jx::exception& e) {
         return "refused: " + e.to_detail_string();
      }
   });
   EXPECT_TRUE(said.starts_with("refused: ")) << said;
   EXPECT_NE(said.find("cannot read " + p.generic_string() + ": it is a named pipe (FIFO), not a regular file"),
             std::string::npos)
       << said;
   // The refusal leaves the pipe where it was, unlike a successful read, which removes the file.
   EXPECT_TRUE(fs::is_fifo(fs::symlink_status(p)));
}

// Each damaged file: the exception class, its message formats oldest first, and the file
// still in place with the handle untouched.
TEST(block_handle, damaged_files_are_refused_with_their_context_and_kept) {
   temp_dir dir;
   const fs::path p = dir.path() / "chain_head.dat";
   // A good packed state, so that in most rows the only damage is the one named.
   const auto legacy_bytes = [] { auto v = jx::raw::pack(*legacy_state()); return std::string(v.begin(), v.end()); }();
   const std::string corrupted =
       "File `chain_head.dat` seems to be corrupted. The best course of action might be to restart from a snapshot";
   const std::string old_version =
       "Error reading `chain_head.dat` file. It is likely a Brivon 1.0.0 version which is not supported by Brivon "
       "1.0.1 and above. The best course of action might be to restart from a snapshot";
   // Empty formats mean that the inner messages are not fixed for that row; then only the code and
   // the outermost entry are checked.
   struct row {
      const char* name;
      std::string bytes;
      int64_t code;
      std::vector<std::string> formats;
   };
   const int64_t chain_code = korvo::chain::chain_exception::code_value;
   // The rows move through the file in reading order. 15 bytes fail the size check, while 16 pass
   // it and fail on the absent index byte. Index 2 lies past the two kinds, and presence byte 2
   // fails because 2 & ~1 is 2, not 0. The last row has sound leading bytes but only 40 bytes of
   // state.
   const std::vector<row> rows{
       {"15 bytes", magic_and_version.substr(0, 15), chain_code, {corrupted}},
       {"16 bytes", magic_and_version, jx::std_exception_wrapper::code_value,
        {"${what}: Error unpacking field ${field}", "error unpacking ${type}", ""}},
       {"wrong magic", std::string(1, '\xf0') + magic_and_version.substr(1) + '\x00' + '\x01' + legacy_bytes,
        chain_code, {old_version, ""}},
       {"version 2", magic_and_version.substr(0, 8) + std::string("\x02\0\0\0\0\0\0\0", 8) + '\x00' + '\x01' + legacy_bytes,
        chain_code, {old_version, ""}},
       {"index 2", magic_and_version + '\x02' + '\x01' + legacy_bytes, jx::assert_exception::code_value,
        {"Provided index out of range for variant.", "Error unpacking field ${field}", "error unpacking ${type}", ""}},
       {"presence byte 0", magic_and_version + '\x00' + '\x00', chain_code,
        {"File `chain_head.dat` holds no block state. The best course of action might be to restart from a snapshot",
         ""}},
       {"presence byte 2", magic_and_version + '\x01' + '\x02', jx::assert_exception::code_value,
        {"(b & ~1) == 0: ", "std::shared_ptr<T>", "Error unpacking field ${field}", "error unpacking ${type}", ""}},
       {"cut inside the state", magic_and_version + '\x00' + '\x01' + legacy_bytes.substr(0, 40),
        jx::std_exception_wrapper::code_value, {}},
   };
   for (const row& r : rows) {
      SCOPED_TRACE(r.name);
      spit(p, r.bytes);
      // A fresh handle with a known state for each row, so the id check at the end can show that a
      // failed read did not alter it.
      block_handle h(legacy_state());
      try {
         h.read(p);
         ADD_FAILURE() << "read accepted the file";
      } catch (const jx::exception& e) {
         EXPECT_EQ(e.code(), r.code);
         const auto f = chain_test::formats(e);
         if (!r.formats.empty()) {
            EXPECT_EQ(f, r.formats);
         } else {
            ASSERT_FALSE(f.empty());
            EXPECT_EQ(f.back(), "");
         }
         // Every refusal but the size check names the file.
         if (r.formats.size() != 1) {
            // The file name is attached by the outermost context, which is the last entry in the
            // list.
            EXPECT_EQ(chain_test::arg(e, f.size() - 1, "state_file"), p.string());
         }
         if (std::string(r.name) == "16 bytes") {
            // The standard library may add its own words after the text of the failure.
            EXPECT_EQ(chain_test::arg(e, 0, "what").rfind("cfile: " + p.generic_string() + " unable to read 1 byte", 0),
                      0u);
            EXPECT_EQ(chain_test::arg(e, 0, "field"), "_bsp");
            EXPECT_EQ(chain_test::arg(e, 1, "type"), "korvo::chain::block_handle");
         }
      }
      // A refused file stays in place unchanged; only a successful read may remove it.
      EXPECT_TRUE(jx_test::same_bytes(slurp(p), r.bytes));
      EXPECT_EQ(h.id(), block_id(12, "legacy"));
   }
}

// ---- crash safety ----

/// A model of a file system across a power cut: what a process wrote is volatile until a
/// sync makes it durable; a rename is volatile until its directory is synced. After `crash_after`
/// operations every later operation throws, as if the machine had stopped there.
class power_cut_model final : public durable_file_operations {
 public:
   // Not derived from std::exception, so a handler for ordinary write errors does not take it for
   // one, and the test can tell a simulated crash from a real failure.
   struct crashed {};

   // The given files start out as already synced, with the same names and contents on both sides.
   // Names lead to inode numbers and those lead to contents, which lets a rename and a file's data
   // become durable separately.
   explicit power_cut_model(std::map<std::string, std::string> durable, int crash_after)
       : durable_names_(std::move(durable)), crash_after_(crash_after) {
      for (const auto& [name, content] : durable_names_) {
         const int inode = next_inode_++;
         durable_data_[inode] = content;
         volatile_data_[inode] = content;
         durable_dir_[name] = inode;
      }
      volatile_dir_ = durable_dir_;
   }

   int create(const fs::path& p) override {
      step();
      const std::string n = p.filename().string();
      auto it = volatile_dir_.find(n);
      int inode;
      if (it == volatile_dir_.end()) {
         inode = next_inode_++;
         volatile_dir_[n] = inode;
         // The new inode is durable but empty, and its name exists only in the volatile directory.
         // A name made durable before the data is synced would therefore show an empty file after
         // the cut.
         durable_data_[inode] = "";
      } else {
         inode = it->second;
      }
      // Opening an existing file empties only the volatile copy; the old durable content survives
      // until the next sync of that inode.
      volatile_data_[inode].clear();
      return inode;
   }
   void write(int inode, std::string_view data) override {
      // A write may be cut short: the model lets a crash happen between every half.
      const size_t half = data.size() / 2;
      // One write counts as two steps. For 5 bytes a crash can fall before anything, after the
      // first 2, or after all 5 at a later step.
      step();
      volatile_data_[inode].append(data.substr(0, half));
      step();
      volatile_data_[inode].append(data.substr(half));
   }
   void sync(int inode) override {
      step();
      // Copies the whole content of this inode but no name, so a file synced under a new name is
      // still unreachable until its directory is synced.
      durable_data_[inode] = volatile_data_[inode];
   }
   void close(int) override { step(); }
   void rename(const fs::path& from, const fs::path& to) override {
      step();
      // Only the volatile name moves. The durable directory still points at the old target's
      // inode, whose data is kept, so a cut at this point brings the old file back.
      const int inode = volatile_dir_.at(from.filename().string());
      volatile_dir_.erase(from.filename().string());
      volatile_dir_[to.filename().string()] = inode;
   }
   void sync_directory(const fs::path&) override {
      step();
      // Makes all names durable at once; the model has a single directory and ignores the path.
      durable_dir_ = volatile_dir_;
   }
   // Takes no step, because the function is noexcept and a simulated crash thrown from it would
   // end the program. It changes the volatile names only.
   void remove(const fs::path& p) noexcept override { volatile_dir_.erase(p.filename().string()); }

   /// What the directory holds after the power comes back.
   std::map<std::string, std::string> after_power_cut() const {
      std::map<std::string, std::string> out;
      for (const auto& [name, inode] : durable_dir_) out[name] = durable_data_.at(inode);
      return out;
   }
   int steps() const { return steps_; }

 private:
   // Called before an operation takes effect, so with a limit of 3 the first three steps happen
   // and the fourth throws. As the count does not advance on a throw, each later step throws too.
   void step() {
      if (steps_ == crash_after_) throw crashed{};
      ++steps_;
   }
   std::map<std::string, int> durable_dir_, volatile_dir_;
   std::map<int, std::string> durable_data_, volatile_data_;
   std::map<std::string, std::string> durable_names_;
   int next_inode_ = 1;
   // A value of -1 is never equal to the count, which starts at 0 and grows, so such a model does
   // not crash.
   int crash_after_;
   int steps_ = 0;
};

TEST(block_handle, a_power_cut_at_any_step_leaves_the_old_or_the_new_complete_file) {
   // This directory need not exist: the model looks only at the file name and touches no disk.
   const fs::path p = fs::path("/state") / "chain_head.dat";
   const block_handle h(legacy_state());
   // The new image, as the real write produces it.
   temp_dir dir;
   h.write(dir.path() / "chain_head.dat");
   // The expected bytes come from a real write, so the model's result is compared with what
   // reaches an actual file.
   const std::string new_image = slurp(dir.path() / "chain_head.dat");
   const std::string old_image = "the previous head";

   for (const bool had_old : {true, false}) {
      std::map<std::string, std::string> before;
      if (had_old) before["chain_head.dat"] = old_image;
      // The number of steps of an uninterrupted write.
      power_cut_model full(before, -1);
      // Run without a crash, this gives the number of steps that the loop below has to cover.
      h.write(p, full);
      ASSERT_EQ(full.after_power_cut().at("chain_head.dat"), new_image);
      bool saw_new = false;
      // The upper bound is included on purpose. At crash_at equal to the step count all steps
      // succeed, which exercises the completed case as well.
      for (int crash_at = 0; crash_at <= full.steps(); ++crash_at) {
         SCOPED_TRACE(crash_at);
         power_cut_model model(before, crash_at);
         bool completed = true;
         try {
            h.write(p, model);
         } catch (const power_cut_model::crashed&) {
            completed = false;
         }
         const auto after = model.after_power_cut();
         auto it = after.find("chain_head.dat");
         if (it == after.end()) {
            // No file at all is acceptable only when there was none before the write.
            EXPECT_FALSE(had_old) << "the only copy of the old head was lost";
         } else if (it->second == new_image) {
            saw_new = true;
         } else {
            EXPECT_EQ(it->second, old_image) << "a mix of the two heads survived";
         }
         // A write that returned is durable.
         if (completed) {
            // Once write has returned, the old image is no longer an acceptable result, even if
            // the power fails immediately afterwards.
            ASSERT_NE(it, after.end());
            EXPECT_EQ(it->second, new_image);
         }
      }
      // Without this the loop could pass with a write that never made the new head durable at any
      // crash point.
      EXPECT_TRUE(saw_new);
   }
}

TEST(block_handle, a_failed_write_keeps_the_old_file_and_leaves_no_temporary) {
   temp_dir dir;
   const fs::path p = dir.path() / "chain_head.dat";
   spit(p, "old");
   // The temporary's name is taken by a directory: the write cannot create it.
   fs::create_directory(dir.path() / ".chain_head.dat.tmp");
   EXPECT_THROW(block_handle(legacy_state()).write(p), std::ios_base::failure);
   EXPECT_TRUE(jx_test::same_bytes(slurp(p), "old"));
   // The obstacle is removed so that the next failure has the missing directory as its only cause.
   fs::remove(dir.path() / ".chain_head.dat.tmp");
   // A missing directory fails the same way.
   EXPECT_THROW(block_handle(legacy_state()).write(dir.path() / "missing" / "chain_head.dat"), std::ios_base::failure);
}

// A pipe at the temporary's name fails the write at once, naming the temporary, instead of
// holding it until a reader comes; the old file stays. The write runs in a child that a
// helper ends if it waits on the pipe.
TEST(block_handle, a_pipe_at_the_temporary_fails_the_write_at_once) {
   temp_dir dir;
   const fs::path p = dir.path() / "chain_head.dat";
   const fs::path temp = dir.path() / ".chain_head.dat.tmp";
   spit(p, "old");
   ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0);
   // An exception cannot cross from the child to the test, so its text is returned and examined
   // here.
   const std::string said = jx_test::answer_in_child([&]() -> std::string {
      try {
         block_handle(legacy_state()).write(p);
         return "written";
      } catch (const std::ios_base::failure& e) {
         return std::string("failed: ") + e.what();
      }
   });
   EXPECT_NE(said.find("failed: unable to create " + temp.generic_string() +
                       ": it is a named pipe (FIFO), not a regular file"),
             std::string::npos)
       << said;
   EXPECT_TRUE(jx_test::same_bytes(slurp(p), "old"));
}

TEST(block_handle, sigkill_while_writing_leaves_one_of_the_complete_heads) {
   temp_dir dir;
   const fs::path p = dir.path() / "chain_head.dat";
   auto a = legacy_state();
   auto b = legacy_state();
   // The number and id differ from the other state, so the two images differ and the surviving one
   // can be recognised.
   b->block_num = 13;
   b->id = block_id(13, "other");
   const block_handle ha(a), hb(b);
   ha.write(dir.path() / "a.dat");
   hb.write(dir.path() / "b.dat");
   const std::string image_a = slurp(dir.path() / "a.dat");
   const std::string image_b = slurp(dir.path() / "b.dat");
   // The file exists before the first kill, so finding it missing or empty in any round is a
   // failure.
   ha.write(p);

   // A fixed seed repeats the same delays on each run, though where a kill lands still depends on
   // the machine.
   std::mt19937 rng(1913);
   for (int round = 0; round < 40; ++round) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
         // Raises the child's level to error, so its endless writes do not fill the output with
         // info messages.
         jx::logger::default_logger().set_log_level(jx::log_level::error);
         // The loop has no exit; the child alternates the two heads, beginning with hb, until it
         // is killed.
         for (int i = 0;; ++i) (i % 2 ? ha : hb).write(p);
      }
      // A write takes a few milliseconds (its syncs): kill anywhere within the first few.
      ::usleep(std::uniform_int_distribution<useconds_t>(200, 30000)(rng));
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
      // Confirms that a signal ended the child and that it did not stop writing on its own. The
      // wait before it also ensures that no writer is left when the file is read.
      ASSERT_TRUE(WIFSIGNALED(status));
      // A cut or mixed file would equal neither image; which of the two complete heads is found
      // does not matter.
      const std::string now = slurp(p);
      ASSERT_TRUE(now == image_a || now == image_b) << "round " << round << ": " << now.size() << " bytes";
   }
   // After all rounds the surviving file must also load through the normal reader, as block 12 or
   // 13.
   block_handle h;
   ASSERT_TRUE(h.read(p));
   EXPECT_TRUE(h.block_num() == 12 || h.block_num() == 13);
}

}  // namespace
