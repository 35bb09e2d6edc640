// The finalizer safety file: its byte layout and checksum, every way a damaged file is
// refused, the version-0 form, and that a save cut short by a crash or a kill leaves the
// complete old file or the complete new one.

#include "finalizer/safety_file_fixtures.hpp"
#include "support/vote_fixtures.hpp"
#include "../../../libjx/tests/child_answer.hpp"
#include "../../../libjx/tests/failing_calls.hpp"
#include "../../../libjx/tests/byte_comparisons.hpp"

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/finalizer/my_finalizers.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

using namespace vote_test;
using namespace safety_test;

namespace {

const std::string empty_file_bytes = std::string("\x11\x11\xfe\x5a\x11\x11\xfe\x5a", 8) + std::string("\x01", 1) +
                                     std::string(7, '\0') + std::string(8, '\0') + std::string("\x8e\xd4\xb8\x3f", 4);

std::map<std::string, std::string> key_texts(size_t first, size_t n) {
   std::map<std::string, std::string> out;
   const auto k = keys(first + n);
   for (size_t i = first; i < first + n; ++i) out[k[i].pub.to_string()] = k[i].priv.to_string();
   return out;
}

finalizer_safety_information sample_fsi(uint32_t seed) {
   finalizer_safety_information f;
   f.last_vote = {block_id(seed + 5, "lv" + std::to_string(seed)), block_timestamp_type(seed * 10 + 5),
                  digest_of("lvd" + std::to_string(seed)), 7, 9};
   f.lock = {block_id(seed + 3, "lk" + std::to_string(seed)), block_timestamp_type(seed * 10 + 3),
             digest_of("lkd" + std::to_string(seed)), 4, 2};
   f.branch_switch_time = block_timestamp_type(seed * 10 + 1);
   return f;
}

finalizer_safety_information without_generations(finalizer_safety_information f) {
   f.last_vote.active_policy_generation = f.last_vote.pending_policy_generation = 0;
   f.lock.active_policy_generation = f.lock.pending_policy_generation = 0;
   return f;
}

void put_le(std::string& out, uint64_t v, int bytes) {
   for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

/// One record written by hand; `tail` is the 4-byte slot (version 1) or the flag byte (0).
std::string record(const bls_public_key& key, const finalizer_safety_information& f, const std::string& tail,
                   const std::string& key_count = "\x60") {
   std::string r = key_count;
   r.append(reinterpret_cast<const char*>(key._affine_non_montgomery_le.data()), 96);
   for (const block_ref* b : {&f.last_vote, &f.lock}) {
      r.append(b->block_id.data(), 32);
      put_le(r, b->timestamp.slot, 4);
      r.append(b->finality_digest.data(), 32);
   }
   return r + tail;
}

std::string header(uint64_t version, uint64_t count) {
   std::string h;
   put_le(h, finalizer_safety_information::magic, 8);
   put_le(h, version, 8);
   put_le(h, count, 8);
   return h;
}

std::string with_crc(const std::string& body) {
   std::string out = body;
   put_le(out, crc32_bitwise(body), 4);
   return out;
}

/// The messages of what loading `bytes` throws, oldest first; empty when it loads.
std::vector<std::string> load_failure(const std::string& bytes, my_finalizers_t::fsi_map* loaded = nullptr) {
   scratch_dir d;
   const auto p = d.path / "safety.dat";
   write_file(p, bytes);
   my_finalizers_t set(p);
   try {
      auto m = set.load_finalizer_safety_info();
      if (loaded) *loaded = m;
   } catch (const jx::exception& e) {
      std::vector<std::string> out;
      for (const auto& m : e.get_log()) {
         std::string text = m.get_message();
         const auto at = text.find(p.generic_string());
         if (at != std::string::npos) text.replace(at, p.generic_string().size(), "<p>");
         out.push_back(text);
      }
      return out;
   }
   return {};
}

}  // namespace

// ---- layout ----------------------------------------------------------------------------------

TEST(safety_file_layout, empty_set_writes_the_28_byte_file) {
   scratch_dir d;
   my_finalizers_t set(d.path / "safety.dat");
   ASSERT_TRUE(set.save_finalizer_safety_info());
   EXPECT_TRUE(jx_test::same_bytes(read_file(d.path / "safety.dat"), empty_file_bytes));
   my_finalizers_t again(d.path / "safety.dat");
   EXPECT_TRUE(again.load_finalizer_safety_info().empty());
}

TEST(safety_file_layout, records_in_key_order_with_checksum) {
   scratch_dir d;
   const auto p = d.path / "safety.dat";
   const auto k = keys(5);
   // Keys 3 and 4 are in the file but not configured.
   {
      my_finalizers_t seed(p);
      seed.set_keys(key_texts(3, 2));
      seed.set_default_safety_information(sample_fsi(1));
      ASSERT_TRUE(seed.save_finalizer_safety_info());
   }
   my_finalizers_t set(p);
   set.set_default_safety_information(sample_fsi(2));
   set.set_keys(key_texts(0, 3));
   EXPECT_EQ(set.unconfigured().size(), 2u);
   ASSERT_TRUE(set.save_finalizer_safety_info());
   const std::string bytes = read_file(p);
   ASSERT_EQ(bytes.size(), 28u + 237u * 5u);

   std::vector<bls_public_key> unconfigured = {k[3].pub, k[4].pub}, configured = {k[0].pub, k[1].pub, k[2].pub};
   std::sort(unconfigured.begin(), unconfigured.end());
   std::sort(configured.begin(), configured.end());
   std::string expected = header(1, 5);
   for (const auto& key : unconfigured) {
      std::string slot;
      put_le(slot, sample_fsi(1).branch_switch_time.slot, 4);
      expected += record(key, sample_fsi(1), slot);
   }
   for (const auto& key : configured) {
      std::string slot;
      put_le(slot, sample_fsi(2).branch_switch_time.slot, 4);
      expected += record(key, sample_fsi(2), slot);
   }
   EXPECT_EQ(bytes, with_crc(expected));

   // Read back: both generations of both references are 0.
   my_finalizers_t reader(p);
   const auto m = reader.load_finalizer_safety_info();
   ASSERT_EQ(m.size(), 5u);
   EXPECT_EQ(m.at(k[0].pub), without_generations(sample_fsi(2)));
   EXPECT_EQ(m.at(k[4].pub), without_generations(sample_fsi(1)));
}

TEST(safety_file_layout, later_saves_keep_the_length_and_the_unconfigured_bytes) {
   scratch_dir d;
   const auto p = d.path / "safety.dat";
   {
      my_finalizers_t seed(p);
      seed.set_keys(key_texts(2, 1));
      seed.set_default_safety_information(sample_fsi(3));
      ASSERT_TRUE(seed.save_finalizer_safety_info());
   }
   my_finalizers_t set(p);
   set.set_keys(key_texts(0, 2));
   set.set_default_safety_information(sample_fsi(4));
   ASSERT_TRUE(set.save_finalizer_safety_info());
   const std::string first = read_file(p);
   set.set_default_safety_information(sample_fsi(5));  // records with history are kept
   ASSERT_TRUE(set.save_finalizer_safety_info());
   EXPECT_TRUE(jx_test::same_bytes(read_file(p), first));
   // Load is refused once the set has saved.
   try {
      (void)set.load_finalizer_safety_info();
      FAIL();
   } catch (const finalizer_safety_exception& e) {
      EXPECT_EQ(e.top_message(), "Trying to read an already open finalizer safety persistence file: " + p.generic_string());
   }
   EXPECT_EQ(first.substr(0, 24 + 237), (header(1, 3) + first.substr(24, 237)));
}

TEST(safety_file_layout, missing_file_loads_empty_and_creates_the_directory_only) {
   scratch_dir d;
   const auto p = d.path / "finalizers" / "deeper" / "safety.dat";
   my_finalizers_t set(p);
   vote_log_capture log(jx::log_level::info);
   EXPECT_TRUE(set.load_finalizer_safety_info().empty());
   EXPECT_TRUE(std::filesystem::is_directory(p.parent_path()));
   EXPECT_FALSE(std::filesystem::exists(p));
   EXPECT_EQ(log.count_containing("finalizer safety persistence file " + p.generic_string() +
                                  " does not exist (which is expected on the first use of a BLS finalizer key)"),
             1u);
}

// A pipe at the file's path is refused at once, naming the file: read and written through
// "rb+", it would otherwise hold the load forever. The load runs in a child that the
// helper ends if it waits on the pipe.
TEST(safety_file_load, a_pipe_at_the_path_is_refused_at_once_naming_it) {
   scratch_dir d;
   const auto p = d.path / "safety.dat";
   ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
   const std::string said = jx_test::answer_in_child([&]() -> std::string {
      my_finalizers_t set(p);
      try {
         (void)set.load_finalizer_safety_info();
         return "loaded";
      } catch (const jx::exception& e) {
         return "refused: " + e.to_detail_string();
      }
   });
   EXPECT_TRUE(said.starts_with("refused: ")) << said;
   EXPECT_NE(said.find("cannot use finalizer safety persistence file " + p.generic_string() +
                       ": it is a named pipe (FIFO), not a regular file"),
             std::string::npos)
       << said;
   EXPECT_TRUE(std::filesystem::is_fifo(std::filesystem::symlink_status(p)));
}

TEST(safety_file_layout, empty_path) {
   my_finalizers_t set{std::filesystem::path()};
   try {
      (void)set.load_finalizer_safety_info();
      FAIL();
   } catch (const finalizer_safety_exception& e) {
      EXPECT_EQ(e.top_message(), "path for storing finalizer safety persistence file not specified");
   }
   const auto saved = jx::logger::default_logger().get_log_level();
   jx::logger::default_logger().set_log_level(jx::log_level::off);
   EXPECT_FALSE(set.save_finalizer_safety_info());
   jx::logger::default_logger().set_log_level(saved);
}

TEST(safety_file_layout, replacing_keeps_links_and_permissions) {
   scratch_dir d;
   std::filesystem::create_directory(d.path / "real");
   const auto real = d.path / "real" / "safety.dat";
   const auto link = d.path / "safety.dat";
   write_file(real, "old content");
   std::filesystem::permissions(real, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                          std::filesystem::perms::group_read);
   std::filesystem::create_symlink(real, link);
   my_finalizers_t set(link);
   ASSERT_TRUE(set.save_finalizer_safety_info());
   EXPECT_TRUE(std::filesystem::is_symlink(link));
   EXPECT_TRUE(jx_test::same_bytes(read_file(real), empty_file_bytes));
   EXPECT_EQ(std::filesystem::status(real).permissions(),
             std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                 std::filesystem::perms::group_read);
   // Nothing else is left in either directory.
   EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.path / "real"), {}), 1);
   EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.path), {}), 2);
}

// A look at the file being replaced that fails is no answer: the save stops, or its file keeps
// the old one's permissions. Every look at the file in turn fails once, then none.
TEST(safety_file_layout, a_failed_look_at_the_replaced_file_never_changes_its_permissions) {
   scratch_dir d;
   const auto p = d.path / "safety.dat";
   bool some_refused = false;
   for (int skip = 0; skip < 6; ++skip) {
      SCOPED_TRACE("looks before the failed one: " + std::to_string(skip));
      write_file(p, "old content");
      std::filesystem::permissions(p, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
      const std::string said = jx_test::answer_in_child([&]() -> std::string {
         // A umask that leaves others' read bit: a default mode would show.
         ::umask(022);
         if (!jx_test::fail_calls(jx_test::call_kind::look, p.string(), EIO, 1, skip)) return "skipped";
         my_finalizers_t set(p);
         jx::logger::default_logger().set_log_level(jx::log_level::off);
         return set.save_finalizer_safety_info() ? "saved" : "not saved";
      });
      if (said == "skipped") GTEST_SKIP() << "this system does not let a process answer its own calls (seccomp)";
      ASSERT_TRUE(said == "saved" || said == "not saved") << said;
      some_refused = some_refused || said == "not saved";
      EXPECT_TRUE(jx_test::same_bytes(read_file(p), said == "saved" ? empty_file_bytes : std::string("old content")));
      EXPECT_EQ(std::filesystem::status(p).permissions(),
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.path), {}), 1) << "a temporary was left";
   }
   EXPECT_TRUE(some_refused) << "no look at the file was failed";
}

// ---- loading damaged and old files -----------------------------------------------------------

TEST(safety_file_load, damaged_files_are_refused) {
   const auto k = keys(2);
   std::string slot;
   put_le(slot, 77, 4);
   const std::string good = with_crc(header(1, 1) + record(k[0].pub, sample_fsi(1), slot));
   const std::string corrupted = "corrupted finalizer safety persistence file <p>";

   std::string flipped = good;
   flipped[24 + 140] ^= 0x01;  // a byte of the last vote's finality digest
   std::string bad_point = good;
   bad_point[24 + 1] ^= 0x01;  // the key's x coordinate
   std::string wrong_magic = good;
   wrong_magic[0] = 0x12;
   std::string version2 = good;
   version2[8] = 2;
   std::string long_count = with_crc(header(1, 2) + record(k[0].pub, sample_fsi(1), slot));

   struct test_case {
      const char* name;
      std::string bytes;
      std::string first;  // the first message; the last is always the "corrupted" entry
   };
   const test_case cases[] = {
       {"empty file", "", ""},
       {"bad magic", wrong_magic, "bad magic number in finalizer safety persistence file: <p>"},
       {"version 2", version2, "Incorrect version number in finalizer safety persistence file: <p>"},
       {"one changed byte", flipped, "bad checksum reading finalizer safety persistence file: <p>"},
       {"key byte count 95", with_crc(header(1, 1) + record(k[0].pub, sample_fsi(1), slot, "\x5f")),
        "size.value == sizeof(sig._affine_non_montgomery_le): "},
       {"key not on the curve", bad_point, ""},
       {"count beyond the records", long_count, ""},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto msgs = load_failure(c.bytes);
      ASSERT_FALSE(msgs.empty());
      EXPECT_EQ(msgs.back(), corrupted);
      if (!c.first.empty()) {
         EXPECT_EQ(msgs.front(), c.first);
      }
   }
   // Every cut before the end of the checksum.
   for (size_t cut = 0; cut < good.size(); ++cut) {
      SCOPED_TRACE(cut);
      const auto msgs = load_failure(good.substr(0, cut));
      ASSERT_FALSE(msgs.empty());
      EXPECT_EQ(msgs.back(), corrupted);
   }
}

TEST(safety_file_load, accepted_variants) {
   const auto k = keys(2);
   std::string slot;
   put_le(slot, 77, 4);
   my_finalizers_t::fsi_map m;

   // Extra bytes after the checksum are never read.
   ASSERT_TRUE(load_failure(with_crc(header(1, 1) + record(k[0].pub, sample_fsi(1), slot)) + "trailing", &m).empty());
   ASSERT_EQ(m.size(), 1u);
   auto expected = without_generations(sample_fsi(1));
   expected.branch_switch_time = block_timestamp_type(77);
   EXPECT_EQ(m.at(k[0].pub), expected);

   // The key length written as two bytes (e0 00) is still 96.
   m.clear();
   ASSERT_TRUE(load_failure(with_crc(header(1, 1) + record(k[0].pub, sample_fsi(1), slot, std::string("\xe0\x00", 2))),
                            &m)
                   .empty());
   EXPECT_EQ(m.at(k[0].pub), expected);

   // A key twice: the first record stays.
   m.clear();
   std::string slot2;
   put_le(slot2, 88, 4);
   ASSERT_TRUE(load_failure(with_crc(header(1, 2) + record(k[0].pub, sample_fsi(1), slot) +
                                     record(k[0].pub, sample_fsi(2), slot2)),
                            &m)
                   .empty());
   ASSERT_EQ(m.size(), 1u);
   EXPECT_EQ(m.at(k[0].pub), expected);
}

TEST(safety_file_load, version_0) {
   const auto k = keys(2);
   my_finalizers_t::fsi_map m;
   const std::string v0 = header(0, 2) + record(k[0].pub, sample_fsi(1), std::string("\x01", 1)) +
                          record(k[1].pub, sample_fsi(2), std::string("\x00", 1));
   ASSERT_TRUE(load_failure(v0 + "extra", &m).empty());
   auto switched = without_generations(sample_fsi(1));
   switched.branch_switch_time = switched.last_vote.timestamp;
   auto not_switched = without_generations(sample_fsi(2));
   not_switched.branch_switch_time = block_timestamp_type();
   EXPECT_EQ(m.at(k[0].pub), switched);
   EXPECT_EQ(m.at(k[1].pub), not_switched);

   const auto msgs = load_failure(header(0, 1) + record(k[0].pub, sample_fsi(1), std::string("\x02", 1)));
   ASSERT_FALSE(msgs.empty());
   EXPECT_EQ(msgs.front(), "(b & ~1) == 0: ");
   EXPECT_EQ(msgs.back(), "corrupted finalizer safety persistence file <p>");

   // The first save turns it into a version-1 file.
   scratch_dir d;
   write_file(d.path / "safety.dat", v0);
   my_finalizers_t set(d.path / "safety.dat");
   set.set_keys(key_texts(0, 1));
   ASSERT_TRUE(set.save_finalizer_safety_info());
   my_finalizers_t reader(d.path / "safety.dat");
   const auto back = reader.load_finalizer_safety_info();
   EXPECT_EQ(back.at(k[0].pub), switched);
   EXPECT_EQ(back.at(k[1].pub), not_switched);
   EXPECT_EQ(read_file(d.path / "safety.dat").substr(8, 8), std::string("\x01\0\0\0\0\0\0\0", 8));
}

// ---- crashes ---------------------------------------------------------------------------------

namespace {

/// A set of two configured keys whose records are `fsi`, saving through `fs`; the file is
/// looked for (and not found) in `dir`.
std::unique_ptr<my_finalizers_t> set_in_model(const std::filesystem::path& p, std::shared_ptr<model_fs> fs,
                                              uint32_t fsi_seed) {
   auto set = std::make_unique<my_finalizers_t>(p, std::move(fs));
   set->set_default_safety_information(sample_fsi(fsi_seed));
   set->set_keys(key_texts(0, 2));
   return set;
}

}  // namespace

// A save cut short after any step leaves the old complete file or the new complete one,
// whether or not the rename reached the device before the cut; a cut save never reports
// success, and a save that reported success has the new file on the device.
TEST(safety_file_crash, every_cut_leaves_a_complete_image) {
   scratch_dir d;
   const auto p = d.path / "safety.dat";
   std::string old_image, new_image;
   int steps = 0;
   {
      auto fs = std::make_shared<model_fs>();
      ASSERT_TRUE(set_in_model(p, fs, 1)->save_finalizer_safety_info());
      old_image = *fs->live(p);
   }
   {
      auto fs = std::make_shared<model_fs>();
      ASSERT_TRUE(set_in_model(p, fs, 2)->save_finalizer_safety_info());
      new_image = *fs->live(p);
      steps = fs->steps;
   }
   ASSERT_NE(old_image, new_image);
   ASSERT_GE(steps, 6);
   const auto saved_level = jx::logger::default_logger().get_log_level();
   jx::logger::default_logger().set_log_level(jx::log_level::off);
   for (int cut = 0; cut <= steps; ++cut) {
      SCOPED_TRACE("power cut before step " + std::to_string(cut));
      auto fs = std::make_shared<model_fs>();
      fs->install(p, old_image);
      fs->cut_at = cut;
      const bool saved = set_in_model(p, fs, 2)->save_finalizer_safety_info();
      EXPECT_EQ(saved, cut == steps);
      for (bool renames_reached_disk : {false, true}) {
         const auto on_disk = fs->after_crash(p, renames_reached_disk);
         ASSERT_TRUE(on_disk);
         EXPECT_TRUE(*on_disk == old_image || *on_disk == new_image) << "size " << on_disk->size();
         if (saved) {
            EXPECT_EQ(*on_disk, new_image);
         }
      }
   }
   // A failing step: the save reports failure and leaves no new file behind; before the
   // rename the old file stays in place.
   for (int fail = 0; fail < steps; ++fail) {
      SCOPED_TRACE("failure of step " + std::to_string(fail));
      auto fs = std::make_shared<model_fs>();
      fs->install(p, old_image);
      fs->fail_at = fail;
      EXPECT_FALSE(set_in_model(p, fs, 2)->save_finalizer_safety_info());
      EXPECT_EQ(fs->live_dir.size(), 1u);
      const auto live = fs->live(p);
      ASSERT_TRUE(live);
      EXPECT_TRUE(*live == old_image || (*live == new_image && fail == steps - 1));
   }
   jx::logger::default_logger().set_log_level(saved_level);
}

// The real file system under SIGKILL: a child votes on a growing chain as fast as it can and
// reports each vote that left; it is killed at random moments. The file must always load,
// and no vote that left may be missing from it.
TEST(safety_file_crash, sigkill_loop) {
   const auto policy = make_policy(1, 1, {1, 1});
   std::mt19937 rng(4242);
   for (int round = 0; round < 12; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      scratch_dir d;
      const auto p = d.path / "safety.dat";
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
         ::close(fds[0]);
         try {
            my_finalizers_t set(p);
            set.set_keys(key_texts(0, 2));
            auto block = genesis_block(10, 100, policy);
            set.set_default_safety_information({{}, make_block_ref(*block), {}});
            for (;;) {
               block = child_block(*block, block->time.slot + 1, {block->block_num(), true});
               size_t votes = 0;
               set.maybe_vote(*block, [&](const my_finalizers_t::vote_t&) { ++votes; });
               if (votes != 2) ::_exit(3);
               const uint32_t slot = block->time.slot;
               if (::write(fds[1], &slot, sizeof slot) != sizeof slot) ::_exit(4);
            }
         } catch (...) {
            ::_exit(5);
         }
      }
      ::close(fds[1]);
      const int wanted = 1 + int(rng() % 25);
      uint32_t last_sent = 0;
      for (int got = 0; got < wanted;) {
         uint32_t slot;
         const ssize_t n = ::read(fds[0], &slot, sizeof slot);
         if (n != sizeof slot) break;
         last_sent = slot;
         ++got;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
      ::kill(child, SIGKILL);
      int status = 0;
      ::waitpid(child, &status, 0);
      ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << WEXITSTATUS(status);
      uint32_t slot;
      while (::read(fds[0], &slot, sizeof slot) == sizeof slot) last_sent = slot;
      ::close(fds[0]);
      ASSERT_GT(last_sent, 0u);

      my_finalizers_t reader(p);
      my_finalizers_t::fsi_map m;
      ASSERT_NO_THROW(m = reader.load_finalizer_safety_info());
      ASSERT_EQ(m.size(), 2u);
      for (const auto& [key, fsi] : m) EXPECT_GE(fsi.last_vote.timestamp.slot, last_sent);
      // At most the one new file the kill interrupted lies beside it; the next node's first
      // save removes it.
      auto others = [&] {
         size_t n = 0;
         for (const auto& e : std::filesystem::directory_iterator(d.path)) n += e.path() != p;
         return n;
      };
      EXPECT_LE(others(), 1u);
      my_finalizers_t next(p);
      next.set_keys(key_texts(0, 2));
      ASSERT_TRUE(next.save_finalizer_safety_info());
      EXPECT_EQ(others(), 0u);
      for (const auto& [key, fsi] : m) EXPECT_EQ(*next.get_fsi(key), fsi);
   }
}
