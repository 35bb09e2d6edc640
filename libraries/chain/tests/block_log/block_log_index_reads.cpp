// How index construction reads a log: through windows read with pread that slide from the
// end of the file towards its start, small ones where the walk jumps far (over a large entry)
// and larger ones where its requests lie close. Small windows make a small log cross many
// windows, so that every boundary case of the sliding is walked.

#include "block_log/block_log_test_util.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include <fcntl.h>
#include <unistd.h>

using namespace block_log_test;

namespace {

struct read_mode {
   const char* name;
   index_read_options opts;
};

const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));

// Every way the reader can be set up: windows of one size (one page, also from a size below a
// page, or a few pages), small windows after a jump that grow while the requests lie close
// together (from one page, or from two pages and part of a third), a small window asked larger
// than the window (one size), and the defaults.
std::vector<read_mode> read_modes() {
   return {
       {"window below a page", {1, 1}},
       {"one-page window", {page, page}},
       {"three-page window", {3 * page + 100, 3 * page + 100}},
       {"one-page windows growing to four pages", {4 * page, page}},
       {"two-page windows growing to nine pages", {9 * page + 100, 2 * page + 100}},
       {"small window above the window", {2 * page, 8 * page}},
       {"default windows", {}},
   };
}

/// Bytes read by the calling thread so far (its `rchar` count, which every read and pread
/// adds to), or nothing where the system does not count them.
std::optional<uint64_t> bytes_read_by_this_thread() {
   std::ifstream in("/proc/thread-self/io");
   std::string key;
   uint64_t value = 0;
   while (in >> key >> value)
      if (key == "rchar:") return value;
   return std::nullopt;
}

class open_fd {
 public:
   explicit open_fd(const fs::path& p) : fd_(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {}
   ~open_fd() {
      if (fd_ >= 0) ::close(fd_);
   }
   int get() const { return fd_; }

 private:
   int fd_;
};

unsigned char byte_at(uint64_t off) { return static_cast<unsigned char>((off * 131) ^ (off >> 8)); }

// ---------------------------------------------------------------- the reader itself

TEST(backward_file_reader, serves_every_request_with_the_file_bytes) {
   temp_dir dir;
   const fs::path p = dir.path() / "data";
   const uint64_t size = 5 * page + 1000;  // not a whole number of pages
   std::vector<unsigned char> content(size);
   for (uint64_t i = 0; i < size; ++i) content[i] = byte_at(i);
   write_file(p, content);

   // A backward walk with requests straddling page boundaries, a jump far down, a jump back
   // up (which a walk never makes, but which must still be served), the very first and very
   // last bytes, and the largest request.
   const std::vector<std::pair<uint64_t, size_t>> requests = {
       {size - 8, 8},        {size - 1, 1},         {4 * page + 3, 8},  {4 * page - 4, 8}, {3 * page - 2, 4},
       {page + 17, 8},       {page + 20, 8},        {2 * page - 4, 8},  // end past the window just used
       {page - 8, 8},        {4, 4},                {0, 8},            {size - 4, 4},
       {2 * page - 32, 64},  {0, 1},
   };
   for (const auto& mode : read_modes()) {
      SCOPED_TRACE(mode.name);
      open_fd fd(p);
      ASSERT_GE(fd.get(), 0);
      backward_file_reader r(fd.get(), p, size, mode.opts);
      for (const auto& [off, n] : requests) {
         SCOPED_TRACE(off);
         const unsigned char* got = r.at(off, n);
         for (size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], content[off + i]) << "byte " << i;
      }
   }
}

TEST(backward_file_reader, requests_far_apart_are_served_with_the_file_bytes) {
   // A walk over large entries: each request lies more than two small windows below the one
   // before (of every mode), so in the modes whose window is smaller than the file each is
   // read alone from a small window at it. The requests
   // straddle page boundaries, start exactly on one, reach the file's first byte and its last
   // (the file is not a whole number of pages), and one jumps far back up.
   temp_dir dir;
   const fs::path p = dir.path() / "data";
   const uint64_t size = 40 * page + 1234;
   std::vector<unsigned char> content(size);
   for (uint64_t i = 0; i < size; ++i) content[i] = byte_at(i);
   write_file(p, content);
   const std::vector<std::pair<uint64_t, size_t>> requests = {
       {size - 8, 8},
       {30 * page - 4, 8},   // straddles a page boundary
       {30 * page - 26, 8},  // close below: an entry's start, then the end of the one before it
       {21 * page - 32, 64}, // the largest request, straddling
       {12 * page, 4},       // starts on a page boundary
       {12 * page - 8, 8},   // ends on it: below the window just read
       {3 * page + 7, 4},
       {0, 8},
       {35 * page - 2, 4},   // far back up, straddling
       {size - 1, 1},
       {8 * page + 100, 8},
   };
   for (const auto& mode : read_modes()) {
      SCOPED_TRACE(mode.name);
      open_fd fd(p);
      ASSERT_GE(fd.get(), 0);
      backward_file_reader r(fd.get(), p, size, mode.opts);
      for (const auto& [off, n] : requests) {
         SCOPED_TRACE(off);
         const unsigned char* got = r.at(off, n);
         for (size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], content[off + i]) << "byte " << i;
      }
   }
}

TEST(backward_file_reader, refuses_requests_outside_the_file) {
   temp_dir dir;
   const fs::path p = dir.path() / "data";
   const uint64_t size = 2 * page + 10;
   write_file(p, std::vector<unsigned char>(size, 7));
   const std::vector<std::pair<uint64_t, size_t>> bad = {
       {size - 7, 8},                                   // one byte past the end
       {size, 1},                                       // starts at the end
       {size + page, 4},                                // well past the end
       {~uint64_t(0), 8},                               // npos, which wraps when added to
       {~uint64_t(0) - 3, 8},                           //
       {0, backward_file_reader::max_request + 1},      // larger than a window promises
   };
   for (const auto& mode : read_modes()) {
      SCOPED_TRACE(mode.name);
      open_fd fd(p);
      backward_file_reader r(fd.get(), p, size, mode.opts);
      for (const auto& [off, n] : bad) {
         SCOPED_TRACE(off);
         EXPECT_THROW(r.at(off, n), std::ios_base::failure);
      }
      // Still usable afterwards.
      EXPECT_EQ(*r.at(size - 1, 1), 7);
   }
}

TEST(backward_file_reader, file_shrunk_after_opening_fails_instead_of_faulting) {
   // The node may cut its log while the index is built from it: the reader must fail with an
   // error that names the file and where it now ends, not read zeros or fault.
   for (const auto& mode : read_modes()) {
      SCOPED_TRACE(mode.name);
      temp_dir dir;
      const fs::path p = dir.path() / "data";
      const uint64_t size = 4 * page;
      write_file(p, std::vector<unsigned char>(size, 1));
      open_fd fd(p);
      backward_file_reader r(fd.get(), p, size, mode.opts);
      fs::resize_file(p, page);
      for (const uint64_t off : {size - 8, 2 * page}) {
         SCOPED_TRACE(off);
         try {
            (void)*static_cast<const volatile unsigned char*>(r.at(off, 8));
            ADD_FAILURE() << "read past the new end";
         } catch (const std::ios_base::failure& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("unexpected end of file " + p.generic_string()), std::string::npos) << what;
            EXPECT_NE(what.find("now ends at byte " + std::to_string(page)), std::string::npos) << what;
         }
      }
   }
}

TEST(backward_file_reader, file_cut_during_a_walk_fails_above_its_new_end_and_serves_below_it) {
   // The walk read the file's end (a whole window), then jumped far down (so in every mode it
   // now reads small windows), and then the file was cut below both: a request above the new
   // end fails (also one that straddles the new end), rather than being served from bytes read
   // before the cut; one below the new end is served with the file's bytes.
   for (const auto& mode : read_modes()) {
      SCOPED_TRACE(mode.name);
      temp_dir dir;
      const fs::path p = dir.path() / "data";
      const uint64_t size = (uint64_t(2) << 20) + 1234;  // more than the default window
      std::vector<unsigned char> content(size);
      for (uint64_t i = 0; i < size; ++i) content[i] = byte_at(i);
      write_file(p, content);
      open_fd fd(p);
      backward_file_reader r(fd.get(), p, size, mode.opts);
      const uint64_t jump = size - (uint64_t(3) << 19);  // 1.5 MiB below the end
      for (const uint64_t off : {size - 8, jump}) ASSERT_EQ(*r.at(off, 8), content[off]) << off;
      const uint64_t new_end = jump - 32 * page;
      fs::resize_file(p, new_end);
      for (const uint64_t off : {jump - 16 * page, new_end - 4}) {
         SCOPED_TRACE(off);
         try {
            (void)*static_cast<const volatile unsigned char*>(r.at(off, 8));
            ADD_FAILURE() << "read past the new end";
         } catch (const std::ios_base::failure& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("unexpected end of file " + p.generic_string()), std::string::npos) << what;
            EXPECT_NE(what.find("now ends at byte " + std::to_string(new_end)), std::string::npos) << what;
         }
      }
      const uint64_t below = new_end - 20 * page - 4;
      const unsigned char* got = r.at(below, 8);
      for (size_t i = 0; i < 8; ++i) EXPECT_EQ(got[i], content[below + i]) << "byte " << i;
   }
}

// ---------------------------------------------------------------- index construction across windows

// Blocks of a few hundred bytes to a few pages, so that entries begin anywhere in a page,
// several share a page, and some are larger than a whole window.
std::vector<signed_block_ptr> mixed_blocks(uint32_t first) {
   std::vector<signed_block_ptr> all;
   uint32_t next = first;
   for (const auto& [count, payload] : std::vector<std::pair<uint32_t, uint32_t>>{
            {7, 0}, {3, 3000}, {2, 9000}, {11, 100}, {1, 20000}, {5, 1500}, {4, 0}}) {
      auto run = make_blocks(next, count, payload);
      all.insert(all.end(), run.begin(), run.end());
      next += count;
   }
   return all;
}

// Blocks larger than the small windows, and two larger than the default window, between
// small ones: the walk jumps far and reads small windows, then reads close requests again.
std::vector<signed_block_ptr> large_blocks(uint32_t first) {
   std::vector<signed_block_ptr> all;
   uint32_t next = first;
   for (const auto& [count, payload] : std::vector<std::pair<uint32_t, uint32_t>>{
            {2, 0}, {3, 70'000}, {4, 1500}, {1, 1'100'000}, {2, 40'000}, {6, 0}, {1, 1'050'000}, {2, 9000}}) {
      auto run = make_blocks(next, count, payload);
      all.insert(all.end(), run.begin(), run.end());
      next += count;
   }
   return all;
}

struct window_fixture : ::testing::Test {
   temp_dir dir;
   fs::path log_path() const { return dir.path() / "blocks.log"; }
   fs::path index_path() const { return dir.path() / "blocks.index"; }
   void build(const index_read_options& opts) {
      block_log_data view(log_path());
      view.construct_index(index_path(), opts);
   }
};

TEST_F(window_fixture, index_is_the_same_whatever_the_window) {
   struct log_case {
      const char* name;
      handmade_log h;
   };
   const std::vector<log_case> logs = {
       {"version 3 with genesis", handmade_log(3, 1, genesis_state{}, mixed_blocks(1))},
       {"version 3 with chain id", handmade_log(3, 500, test_chain_id(), mixed_blocks(500))},
       {"version 1", handmade_log(1, 1, genesis_state{}, mixed_blocks(1))},
       {"version 3 of large blocks", handmade_log(3, 7, test_chain_id(), large_blocks(7))},
   };
   for (const auto& lc : logs) {
      write_file(log_path(), lc.h.log);
      ASSERT_GT(lc.h.log.size(), 10 * page);  // many windows of the small modes
      for (const auto& mode : read_modes()) {
         SCOPED_TRACE(std::string(lc.name) + ", " + mode.name);
         fs::remove(index_path());
         build(mode.opts);
         EXPECT_EQ(read_file(index_path()), lc.h.index);
      }
   }
}

TEST_F(window_fixture, pruned_log_indexes_only_retained_blocks_whatever_the_window) {
   const auto blocks = mixed_blocks(40);
   handmade_log h(0x80000003u, 40, test_chain_id(), blocks);
   const uint32_t retained = 20;
   put_le32(h.log, retained);
   // The released blocks read as zeros, as after hole punching.
   const uint64_t first_kept = h.positions[blocks.size() - retained];
   std::fill(h.log.begin() + 48, h.log.begin() + static_cast<long>(first_kept), 0);
   write_file(log_path(), h.log);
   for (const auto& mode : read_modes()) {
      SCOPED_TRACE(mode.name);
      fs::remove(index_path());
      build(mode.opts);
      const auto idx = read_file(index_path());
      ASSERT_EQ(idx.size(), blocks.size() * 8);
      for (size_t i = 0; i < blocks.size(); ++i)
         EXPECT_EQ(get_le64(idx, i * 8), i < blocks.size() - retained ? 0 : h.positions[i]) << i;
   }
}

TEST_F(window_fixture, damage_far_from_the_end_is_found_in_every_window) {
   const handmade_log good(3, 2, test_chain_id(), mixed_blocks(2));
   const size_t nb = good.positions.size();
   // The position field of entry k sits just before entry k + 1 starts.
   auto field_of = [&](size_t k) { return good.positions[k + 1] - 8; };
   struct damage {
      const char* name;
      std::function<void(std::vector<unsigned char>&)> apply;
      const char* message_part;
   };
   const std::vector<damage> cases = {
       {"early position pointing at a later block",
        [&](auto& l) { set_le64(l, field_of(2), good.positions[nb - 2]); },
        "contains a block position value"},
       {"early position past the end", [&](auto& l) { set_le64(l, field_of(1), l.size() + 5); },
        "contains a block position value"},
       {"early position one byte off",
        [&](auto& l) { set_le64(l, field_of(3), good.positions[3] + 1); },
        "where block 5 belongs"},
       {"block number changed in an early entry",
        [&](auto& l) { l[good.positions[4] + blknum_offset + 3] ^= 0x40; },
        "where block 6 belongs"},
       {"first entry's number changed",
        [&](auto& l) { l[good.positions[0] + blknum_offset + 3] ^= 0x01; },
        "where block 2 belongs"},
       {"walk skips an entry",
        [&](auto& l) { set_le64(l, field_of(nb / 2), good.positions[nb / 2 - 1]); },
        "belongs"},
   };
   for (const auto& tc : cases) {
      auto l = good.log;
      tc.apply(l);
      write_file(log_path(), l);
      for (const auto& mode : read_modes()) {
         SCOPED_TRACE(std::string(tc.name) + ", " + mode.name);
         const std::vector<unsigned char> existing = {9, 9, 9, 9, 9, 9, 9, 9};
         write_file(index_path(), existing);
         try {
            build(mode.opts);
            ADD_FAILURE() << "accepted";
         } catch (const block_log_exception& e) {
            EXPECT_NE(e.top_message().find(tc.message_part), std::string::npos) << e.top_message();
         }
         EXPECT_EQ(read_file(index_path()), existing);
      }
   }
}

TEST_F(window_fixture, large_blocks_are_indexed_from_a_few_pages_of_each) {
   // Entries of 64 pages: the walk reads the position at an entry's end and the number at its
   // start, so after its first window it needs a page or two of each, not the bytes between.
   const uint32_t count = 24;
   const handmade_log h(3, 1, genesis_state{}, make_blocks(1, count, static_cast<uint32_t>(64 * page)));
   write_file(log_path(), h.log);
   block_log_data view(log_path());
   const auto before = bytes_read_by_this_thread();
   if (!before) GTEST_SKIP() << "this system does not count the bytes a thread reads";
   view.construct_index(index_path());
   const uint64_t read = *bytes_read_by_this_thread() - *before;
   EXPECT_EQ(read_file(index_path()), h.index);
   // The first window, three pages of each entry, and a few more for the checks before the walk.
   EXPECT_LE(read, index_read_options{}.window_bytes + (3 * count + 8) * page) << "of a log of " << h.log.size()
                                                                                << " bytes";
}

}  // namespace
