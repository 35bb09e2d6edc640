// How index construction reads a log: through windows read with pread that slide from the
// end of the file towards its start, small ones where the walk jumps far (over a large entry)
// and larger ones where its requests lie close. Small windows make a small log cross many
// windows, so that every boundary case of the sliding is walked.

#include "block_log/block_log_test_util.hpp"

#include "../../../libjx/tests/child_answer.hpp"
#include "../../../libjx/tests/listed_threads.hpp"
#include "../../../libjx/tests/seccomp_filter.hpp"
#include "../../../libjx/tests/verdict_marks.hpp"
#include "../../../libjx/tests/byte_comparisons.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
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
// than the window (one size), a readahead of a few pieces of one page that longer jumps go
// without, and the defaults.
std::vector<read_mode> read_modes() {
   return {
       {"window below a page", {1, 1}},
       {"one-page window", {page, page}},
       {"three-page window", {3 * page + 100, 3 * page + 100}},
       {"one-page windows growing to four pages", {4 * page, page}},
       {"two-page windows growing to nine pages", {9 * page + 100, 2 * page + 100}},
       {"small window above the window", {2 * page, 8 * page}},
       {"one-page windows, reading ahead eight pages after jumps of at most two",
        {4 * page, page, 8 * page, 2 * page}},
       {"default windows", {}},
   };
}

/// Bytes read by this process so far (its `rchar` count, which every read and pread adds to),
/// or nothing where the system does not count them.
std::optional<uint64_t> bytes_read_by_this_process() {
   std::ifstream in("/proc/self/io");
   std::string key;
   uint64_t value = 0;
   while (in >> key >> value)
      if (key == "rchar:") return value;
   return std::nullopt;
}

/// Bytes of the file's pages that are in memory now (by mincore on a mapping of it, which
/// brings none in), or nothing where it cannot be told. Counts of what the process fetched
/// hold its own program text and libraries too, which a machine short of memory pages back in,
/// and any other file read meanwhile; this is the file's alone.
std::optional<uint64_t> bytes_of_file_in_memory(const fs::path& p) {
   const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) return std::nullopt;
   struct stat st {};
   std::optional<uint64_t> in_memory;
   if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      const size_t len = static_cast<size_t>(st.st_size);
      void* m = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
      if (m != MAP_FAILED) {
         std::vector<unsigned char> resident((len + page - 1) / page);
         if (::mincore(m, len, resident.data()) == 0) {
            uint64_t pages = 0;
            for (const unsigned char r : resident) pages += r & 1;
            in_memory = pages * page;
         }
         ::munmap(m, len);
      }
   }
   ::close(fd);
   return in_memory;
}

/// Bytes the calling thread alone has had brought in from the storage so far (its own
/// `read_bytes`), or nothing where the system does not count them. Only the file's while the
/// program is held in memory (program_held_in_memory), since its own pages count too.
std::optional<uint64_t> bytes_fetched_by_this_thread() {
   std::ifstream in("/proc/thread-self/io");
   std::string key;
   uint64_t value = 0;
   while (in >> key >> value)
      if (key == "read_bytes:") return value;
   return std::nullopt;
}

/// Bytes the process (all its threads, those that ended too) has had brought in from the
/// storage so far (its `read_bytes`), or nothing where the system does not count them; as
/// bytes_fetched_by_this_thread, only the file's while the program is held in memory.
std::optional<uint64_t> bytes_fetched_by_this_process() {
   std::ifstream in("/proc/self/io");
   std::string key;
   uint64_t value = 0;
   while (in >> key >> value)
      if (key == "read_bytes:") return value;
   return std::nullopt;
}

/// Holds the pages the process has in memory now, and those it brings in later (its program
/// text and libraries), in memory while it lives, so that what a thread fetches is a file's it
/// reads, not the program paged back in. Nothing is brought in for it (a sanitizer's vast
/// reserved mappings stay as they are). `held` is false where the system refuses (a limit of
/// locked memory, say).
struct program_held_in_memory {
   bool held = ::mlockall(MCL_CURRENT | MCL_ONFAULT) == 0;
   int error = held ? 0 : errno;
   program_held_in_memory() = default;
   program_held_in_memory(const program_held_in_memory&) = delete;
   program_held_in_memory& operator=(const program_held_in_memory&) = delete;
   ~program_held_in_memory() {
      if (held) ::munlockall();
   }
};

/// A thread that reads another file beside a walk, joined on every way out (a failed
/// assertion's too).
struct read_beside {
   std::thread t;
   ~read_beside() {
      if (t.joinable()) t.join();
   }
};

/// Writes the file back and drops its pages from the page cache. False where its first page
/// stays cached (a file system kept in memory, say), so that the file cannot be made cold.
bool drop_from_cache(const fs::path& p) {
   const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) return false;
   bool cold = false;
   if (::fsync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0) {
      unsigned char b = 0;
      iovec v{&b, 1};
      cold = ::preadv2(fd, &v, 1, 0, RWF_NOWAIT) < 0 && errno == EAGAIN;
   }
   ::close(fd);
   return cold;
}

/// Why which pages of the file `p` are cached cannot be told here, or nothing where they can: a
/// file system that refuses reads that do not wait (an overlay does) tells none, so the reader
/// takes no window there as cached, and no file there can be told cold. One kept in memory
/// (tmpfs) needs no telling: the reader knows its pages are never cold.
std::optional<std::string> cached_pages_untold(const fs::path& p) {
   const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) return "the file " + p.string() + " cannot be opened: " + std::strerror(errno);
   std::optional<std::string> why;
   struct statfs where {};
   unsigned char b = 0;
   iovec v{&b, 1};
   if (::fstatfs(fd, &where) != 0) {
      const int err = errno;
      why = "the file system of " + p.string() + " cannot be examined: " + std::strerror(err);
   } else if (where.f_type != TMPFS_MAGIC && where.f_type != RAMFS_MAGIC &&
              ::preadv2(fd, &v, 1, 0, RWF_NOWAIT) < 0) {
      const int err = errno;
      if (err == EOPNOTSUPP || err == ENOSYS || err == EINVAL)
         why = "the file system of " + p.string() + " refuses reads that do not wait (" + std::strerror(err) +
               "): which of its pages are cached cannot be told there";
   }
   ::close(fd);
   return why;
}

/// Why the file `p` was not made cold (drop_from_cache): the reason its pages cannot be told, or
/// that they stayed cached.
std::string not_made_cold(const fs::path& p) {
   return cached_pages_untold(p).value_or("the pages of " + p.string() + " cannot be dropped from the cache here");
}

/// Reads the pages of the file whose numbers (from 0) `keep` accepts into the page cache.
void cache_pages(const fs::path& p, const std::function<bool(uint64_t)>& keep);

/// Drops the file's pages from the page cache once the reads ahead still coming in from an
/// earlier walk are in (a page on its way in cannot be dropped, and would be counted as the
/// next walk's); false as drop_from_cache.
bool settled_and_dropped(const fs::path& p) {
   cache_pages(p, [](uint64_t) { return true; });
   return drop_from_cache(p);
}

/// As settled_and_dropped, for a file on a file system whose pages were just dropped (another
/// file's): a page the kernel still holds for a moment on a loaded machine is dropped at a later
/// try. False only when its pages stay after ten minutes.
bool dropped_once_it_can(const fs::path& p) {
   const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
   while (!settled_and_dropped(p)) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   return true;
}

void cache_pages(const fs::path& p, const std::function<bool(uint64_t)>& keep) {
   const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
   ASSERT_GE(fd, 0);
   std::vector<unsigned char> b(page);
   const uint64_t pages = (fs::file_size(p) + page - 1) / page;
   for (uint64_t k = 0; k < pages; ++k)
      if (keep(k)) {
         ASSERT_GT(::pread(fd, b.data(), page, static_cast<off_t>(k * page)), 0);
      }
   ::close(fd);
}

/// The pages of a file brought into memory and held there while it lives (by a locked mapping of
/// the whole file): a verdict that asks them cached holds whatever the machine's memory does
/// meanwhile (its pressure, another process dropping them). `error` is the errno where they
/// cannot be held (a limit of locked memory), 0 once held.
class pages_held {
 public:
   explicit pages_held(const fs::path& p) {
      const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
         error = errno;
         return;
      }
      struct stat st {};
      if (::fstat(fd, &st) != 0 || st.st_size <= 0) {
         error = st.st_size <= 0 ? EINVAL : errno;
         ::close(fd);
         return;
      }
      _len = static_cast<size_t>(st.st_size);
      void* m = ::mmap(nullptr, _len, PROT_READ, MAP_SHARED, fd, 0);
      error = m == MAP_FAILED ? errno : 0;
      ::close(fd);
      if (m == MAP_FAILED) return;
      _map = m;
      if (::mlock(_map, _len) != 0) error = errno;
   }
   pages_held(const pages_held&) = delete;
   pages_held& operator=(const pages_held&) = delete;
   ~pages_held() {
      if (_map != nullptr) ::munmap(_map, _len);  // unlocks too
   }
   int error = 0;

 private:
   void* _map = nullptr;
   size_t _len = 0;
};

/// How much of a file is in the page cache when a walk starts.
struct cache_state {
   const char* name;
   /// Prepares `p`; false where it cannot be made so.
   std::function<bool(const fs::path&)> prepare;
};

// Cached as just written; cold; and partly cached, so that a read without waiting gives a
// part of a window (every third page cached, and the upper half of the file cached).
std::vector<cache_state> cache_states() {
   return {
       {"cached", [](const fs::path&) { return true; }},
       {"cold", [](const fs::path& p) { return drop_from_cache(p); }},
       {"every third page cached",
        [](const fs::path& p) {
           if (!drop_from_cache(p)) return false;
           cache_pages(p, [](uint64_t k) { return k % 3 == 0; });
           return true;
        }},
       {"upper half cached",
        [](const fs::path& p) {
           const uint64_t pages = (fs::file_size(p) + page - 1) / page;
           if (!drop_from_cache(p)) return false;
           cache_pages(p, [pages](uint64_t k) { return k >= pages / 2; });
           return true;
        }},
   };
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

/// Writes `size` bytes of a pattern with no period of a page to `p`, and returns them.
std::vector<unsigned char> write_patterned(const fs::path& p, uint64_t size) {
   std::vector<unsigned char> content(size);
   for (uint64_t i = 0; i < size; ++i) content[i] = byte_at(i);
   write_file(p, content);
   return content;
}

/// Walks `requests` over the file `p` (holding `content`) in every read mode from every cache
/// state (those that cannot be made here left out), and checks each answer against `content`.
void expect_served_in_every_cache_state(const fs::path& p, const std::vector<unsigned char>& content,
                                        const std::vector<std::pair<uint64_t, size_t>>& requests) {
   for (const auto& state : cache_states())
      for (const auto& mode : read_modes()) {
         SCOPED_TRACE(std::string(state.name) + ", " + mode.name);
         if (!state.prepare(p)) continue;
         open_fd fd(p);
         ASSERT_GE(fd.get(), 0);
         backward_file_reader r(fd.get(), p, content.size(), mode.opts);
         for (const auto& [off, n] : requests) {
            SCOPED_TRACE(off);
            const unsigned char* got = r.at(off, n);
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], content[off + i]) << "byte " << i;
         }
      }
}

// ---------------------------------------------------------------- the reader itself

TEST(backward_file_reader, serves_every_request_with_the_file_bytes) {
   temp_dir dir;
   const fs::path p = dir.path() / "data";
   const uint64_t size = 5 * page + 1000;  // not a whole number of pages
   std::vector<unsigned char> content = write_patterned(p, size);

   // A backward walk with requests straddling page boundaries, a jump far down, a jump back
   // up (which a walk never makes, but which must still be served), the very first and very
   // last bytes, and the largest request.
   const std::vector<std::pair<uint64_t, size_t>> requests = {
       {size - 8, 8},        {size - 1, 1},         {4 * page + 3, 8},  {4 * page - 4, 8}, {3 * page - 2, 4},
       {page + 17, 8},       {page + 20, 8},        {2 * page - 4, 8},  // end past the window just used
       {page - 8, 8},        {4, 4},                {0, 8},            {size - 4, 4},
       {2 * page - 32, 64},  {0, 1},
   };
   expect_served_in_every_cache_state(p, content, requests);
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
   std::vector<unsigned char> content = write_patterned(p, size);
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
   expect_served_in_every_cache_state(p, content, requests);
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
      const uint64_t window = index_read_options{}.window_bytes;
      const uint64_t size = 2 * window + 1234;  // more than the default window
      std::vector<unsigned char> content = write_patterned(p, size);
      open_fd fd(p);
      backward_file_reader r(fd.get(), p, size, mode.opts);
      const uint64_t jump = size - window / 2 * 3;  // a window and a half below the end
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

TEST(backward_file_reader, reads_ahead_where_the_pages_are_cold_and_the_walk_goes_close) {
   // A walk like the index builder's (the position at an entry's end, then the number near its
   // start) over entries of one size. Where the file is cached, every window is read without
   // waiting and no readahead is asked. Where it is cold and the entries lie close (within a
   // small window, or within a few, or far apart but within the stream jump), the system is
   // asked once for every byte below the first window, and brings it in; where they lie further
   // apart, each window is read alone. What was brought in is counted by the file's pages in
   // memory, not by what the process fetched, which holds whatever else it reads (its own
   // program paged back in, another file read beside).
   temp_dir dir;
   const fs::path p = dir.path() / "data";
   const uint64_t size = (uint64_t(6) << 20) + 1234;
   std::vector<unsigned char> content = write_patterned(p, size);
   const fs::path other = dir.path() / "other";
   write_patterned(other, size);
   index_read_options opts;
   opts.window_bytes = uint64_t(1) << 20;     // several windows in this file
   opts.readahead_bytes = uint64_t(1) << 20;  // many pieces of readahead in this file
   struct walk_case {
      const char* name;
      bool cold;
      uint64_t entry;  ///< bytes from one entry's start to the next
      bool read_ahead;
      uint64_t top = size;  ///< where the last entry ends
      bool other_read_beside = false;  ///< another thread of the process reads another cold file meanwhile
   };
   const std::vector<walk_case> cases = {
       {"cached, entries of 3,000 bytes", false, 3000, false},
       {"cached, entries of three pages", false, 3 * page, false},
       {"cold, entries of 3,000 bytes", true, 3000, true},
       {"cold, entries of three pages", true, 3 * page, true},
       {"cold, entries of seven pages", true, 7 * page, true},
       {"cold, entries as far apart as the far jump", true, opts.far_jump_bytes, true},
       {"cold, entries just beyond the far jump", true, opts.far_jump_bytes + 1, true},
       {"cold, entries of 64 KiB", true, 64 * 1024, true},
       {"cold, entries as far apart as the stream jump", true, opts.stream_jump_bytes, true},
       {"cold, entries just beyond the stream jump", true, opts.stream_jump_bytes + 1, false},
       {"cold, entries of 500,000 bytes", true, 500'000, false},
       // Each start 4 bytes into a page: the end of the entry before lies in the page below,
       // a step of a few bytes to a new window.
       {"cold, entries of 64 pages, each starting 4 bytes into a page", true, 64 * page, false,
        size / page * page + 4},
       {"cold, entries of 500,000 bytes, another cold file read beside", true, 500'000, false, size, true},
       {"cold, entries of 64 KiB, another cold file read beside", true, 64 * 1024, true, size, true},
   };
   jx_test::refused_rows refused;
   for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name);
      // A cached row holds its pages while it walks; a cold one has them dropped first.
      std::optional<pages_held> cached;
      if (!tc.cold) {
         if (const auto why = cached_pages_untold(p)) {
            refused.add(tc.name, *why);
            continue;
         }
         cached.emplace(p);
         if (cached->error != 0) {
            refused.add(tc.name, "the pages of " + p.string() + " cannot be held in memory here: " +
                                     std::strerror(cached->error));
            continue;
         }
      }
      if (tc.cold && !settled_and_dropped(p)) {
         refused.add(tc.name, not_made_cold(p));
         continue;
      }
      open_fd fd(p);
      ASSERT_GE(fd.get(), 0);
      if (tc.other_read_beside) { ASSERT_TRUE(dropped_once_it_can(other)); }
      const auto fetched_before = bytes_of_file_in_memory(p);
      // What the storage gave this process: pages it brought in count though the machine drops
      // them again before they are looked for.
      const auto brought_in_before = bytes_fetched_by_this_process();
      read_beside beside;
      if (tc.other_read_beside) beside.t = std::thread([&] { cache_pages(other, [](uint64_t) { return true; }); });
      std::optional<backward_file_reader> r(std::in_place, fd.get(), p, size, opts);
      uint64_t entries = 0;
      for (uint64_t cur = tc.top; cur >= tc.entry + 8; cur -= tc.entry, ++entries) {
         ASSERT_EQ(*r->at(cur - 8, 8), content[cur - 8]);
         const uint64_t start = cur - tc.entry;
         ASSERT_EQ(*r->at(start + 14, 4), content[start + 14]);
         // What the reader's thread was asked is given before the walk goes on, so that no
         // piece is dropped for a walk that came below it first on a busy machine.
         r->wait_for_ahead();
      }
      const auto calls = r->calls();
      r.reset();  // its readahead all asked
      if (beside.t.joinable()) beside.t.join();
      const auto fetched_after = bytes_of_file_in_memory(p);
      const auto brought_in_after = bytes_fetched_by_this_process();
      if (!tc.cold) {
         EXPECT_EQ(calls.cold_windows, 0u);
         EXPECT_EQ(calls.readahead_bytes, 0u);
         continue;
      }
      EXPECT_GT(calls.cold_windows, 0u);
      ASSERT_TRUE(fetched_before && fetched_after) << "which pages of " << p << " are in memory cannot be told";
      if (tc.read_ahead) {
         // Everything below the first window (which tells nothing of the walk yet), each byte
         // read ahead once, a window's worth or more at a time in pieces the system brings in
         // whole (one short piece at the most each time): not a call per entry.
         EXPECT_GE(calls.readahead_bytes, size - 2 * opts.window_bytes);
         EXPECT_LE(calls.readahead_bytes, size);
         EXPECT_LE(calls.readahead_calls, size / opts.readahead_piece_bytes + size / opts.window_bytes + 1);
         ASSERT_TRUE(brought_in_before && brought_in_after) << "what this process brings in cannot be told";
         EXPECT_GE(*brought_in_after - *brought_in_before, size - 2 * opts.window_bytes);
      } else {
         EXPECT_EQ(calls.readahead_bytes, 0u);
         // The pages of the next entries, told from the spacing of the last ones, are asked
         // ahead instead: a page or two of each.
         EXPECT_GT(calls.told_bytes, 0u);
         EXPECT_LE(calls.told_bytes, 2 * (entries + 1) * page);
         // The first window, then a page or two of each entry (three where its number and the
         // position before it straddle a page boundary), read and brought in (pages dropped
         // meanwhile only make fewer stay).
         EXPECT_LE(calls.bytes_read, opts.window_bytes + 3 * entries * page);
         EXPECT_LE(*fetched_after - *fetched_before, opts.window_bytes + 3 * entries * page)
             << "of " << entries << " entries";
      }
   }
   if (refused.count() == cases.size()) GTEST_SKIP() << refused.said();
}

/// Walks entries of `entry` bytes down from the end of `size` bytes as the index builder does
/// (the position at an entry's end, then the number near its start), checking each answer.
void walk_entries(backward_file_reader& r, const std::vector<unsigned char>& content, uint64_t entry) {
   for (uint64_t cur = content.size(); cur >= entry + 8; cur -= entry) {
      ASSERT_EQ(*r.at(cur - 8, 8), content[cur - 8]);
      ASSERT_EQ(*r.at(cur - entry + 14, 4), content[cur - entry + 14]);
   }
}

TEST(backward_file_reader, cached_close_entries_are_read_by_the_walk_alone) {
   // Where the pages are cached, a thread reading ahead would only copy them out of the cache
   // into buffers of its own for the walk to read again: the walk reads its own windows, and
   // the reader starts no thread and holds no more than one window.
   temp_dir dir;
   const fs::path p = dir.path() / "data";
   const uint64_t size = (uint64_t(6) << 20) + 1234;
   std::vector<unsigned char> content = write_patterned(p, size);
   if (const auto why = cached_pages_untold(p)) GTEST_SKIP() << *why;
   for (const uint64_t entry : {uint64_t{536}, uint64_t{3000}, uint64_t{8800}}) {
      SCOPED_TRACE(entry);
      const pages_held cached(p);
      if (cached.error != 0)
         GTEST_SKIP() << "the pages of " << p << " cannot be held in memory here: " << std::strerror(cached.error);
      open_fd fd(p);
      ASSERT_GE(fd.get(), 0);
      // A thread the reader made would live as long as the reader: it would be listed now. One
      // of an earlier reader that was joined may still be listed, and leave the list meanwhile.
      const std::set<pid_t> before = jx_test::listed_threads();
      backward_file_reader r(fd.get(), p, size, index_read_options{});
      walk_entries(r, content, entry);
      EXPECT_EQ(jx_test::threads_listed_since(before), std::set<pid_t>{});
      EXPECT_EQ(r.calls().cold_windows, 0u);
      EXPECT_EQ(r.calls().waits, 0u);
      // Each window read once, without waiting.
      EXPECT_LE(r.calls().bytes_read, size + (size / index_read_options{}.window_bytes + 1) * page +
                                           index_read_options{}.window_bytes);
   }
}

TEST(backward_file_reader, close_entries_cost_a_read_per_window_not_per_entry) {
   // Entries of 8.8 KB lie more than two pages apart but close enough that the pages between
   // are worth bringing in from a cold log: whole windows serve hundreds of them per read, and
   // the log is read ahead in whole windows, not as each entry comes.
   temp_dir dir;
   const fs::path p = dir.path() / "data";
   const uint64_t size = (uint64_t(6) << 20) + 1234;
   std::vector<unsigned char> content = write_patterned(p, size);
   index_read_options opts;
   opts.window_bytes = uint64_t(1) << 20;
   opts.readahead_bytes = uint64_t(1) << 20;
   const uint64_t entry = 8800;
   const uint64_t windows = size / opts.window_bytes + 2;
   if (!drop_from_cache(p)) GTEST_SKIP() << not_made_cold(p);
   open_fd fd(p);
   ASSERT_GE(fd.get(), 0);
   backward_file_reader r(fd.get(), p, size, opts);
   walk_entries(r, content, entry);
   const auto& calls = r.calls();
   // One read without waiting per window, and where it fell short, a plain read or two.
   EXPECT_LE(calls.reads, 3 * windows) << "for " << size / entry << " entries";
   EXPECT_GT(calls.readahead_calls, 0u);
   // Its first window, read before the walk told how close the entries lie, waited; the
   // others' reads that waited are among the cold ones.
   EXPECT_GE(calls.waits, 1u);
   EXPECT_LE(calls.waits, calls.cold_windows);
   // Asked a window's worth or more at a time, in pieces the system brings in whole.
   EXPECT_LE(calls.readahead_calls, size / opts.readahead_piece_bytes + windows);
}

TEST(backward_file_reader, reads_ahead_close_entries_where_cached_pages_cannot_be_told) {
   // Where the system refuses reads that do not wait (an overlay, as in a container; tmpfs;
   // network file systems), no window can be told cached: close entries are read ahead all the
   // same (in whole windows, or, further apart, by small windows of each entry in a log asked
   // ahead whole), far ones still one at a time. The refusal is made by a filter on the call.
   temp_dir dir;
   const fs::path p = dir.path() / "data";
   const uint64_t size = (uint64_t(6) << 20) + 1234;
   std::vector<unsigned char> content = write_patterned(p, size);
   index_read_options opts;
   opts.window_bytes = uint64_t(1) << 20;
   opts.readahead_bytes = uint64_t(1) << 20;
   struct row {
      const char* name;
      uint64_t entry;
      bool read_ahead;
   };
   const std::vector<row> rows = {
       {"entries of 3,000 bytes", 3000, true},
       {"entries of 8.8 KB", 8800, true},
       {"entries of 64 KiB", 64 * 1024, true},
       {"entries of 500,000 bytes", 500'000, false},
   };
   struct statfs where;
   ASSERT_EQ(::statfs(dir.path().c_str(), &where), 0);
   if (where.f_type == TMPFS_MAGIC) GTEST_SKIP() << dir.path() << " is kept in memory: its pages are never cold";
   const jx_test::seccomp_filter refuse({SYS_preadv2}, SECCOMP_RET_ERRNO | EOPNOTSUPP);
   for (const auto& rw : rows) {
      SCOPED_TRACE(rw.name);
      const std::string said = jx_test::answer_in_child([&]() -> std::string {
         if (!refuse.install()) return "skipped";
         open_fd fd(p);
         backward_file_reader r(fd.get(), p, size, opts);
         walk_entries(r, content, rw.entry);
         if (::testing::Test::HasFailure()) return "wrong bytes";
         std::ostringstream out;
         out << r.calls().readahead_bytes << ' ' << r.calls().bytes_read << ' ' << r.calls().cold_windows << ' '
             << r.calls().reads;
         return out.str();
      });
      if (said == "skipped") GTEST_SKIP() << "this system has no seccomp filters";
      std::istringstream in(said);
      uint64_t ahead = 0, read = 0, cold = 0, reads = 0;
      ASSERT_TRUE(in >> ahead >> read >> cold >> reads) << said;
      EXPECT_GT(cold, 0u);
      if (rw.read_ahead) {
         EXPECT_GE(ahead, size - 2 * opts.window_bytes);
         EXPECT_LE(ahead, size);
         if (rw.entry <= opts.far_jump_bytes) {
            // In whole windows, not a read per entry.
            EXPECT_LE(reads, 2 * (size / opts.window_bytes + 2));
         } else {
            // A page or two of each entry, not the bytes between.
            EXPECT_LE(read, opts.window_bytes + 2 * (size / rw.entry + 1) * page);
         }
      } else {
         EXPECT_EQ(ahead, 0u);
         EXPECT_LE(read, opts.window_bytes + 2 * (size / rw.entry + 1) * page);
      }
   }
}

TEST(backward_file_reader, what_it_reads_ahead_reaches_the_disk_and_the_walk_waits_for_none_of_it) {
   // Counts of what the reader asked for prove nothing unless the system was asked: so a walk
   // is stopped part of the way down a cold file, and what was brought in from the storage is
   // counted (and told apart by thread: the walk's own, and the rest, the reader's thread).
   // Where the entries lie close, every window below the first is asked ahead before the walk
   // reads it, so that nothing is brought in but the first window and what was asked; where
   // they lie far apart, the thread brings in pages of the entries below, told by their
   // spacing, which the walk has not come to. What was sent to the storage is what the process
   // and its walk's thread fetched while the program's own pages are held in memory (counted
   // as it is sent: a machine short of memory or of the disk's time may drop pages read ahead
   // before they are in); nothing more came in than the file's pages that came into memory
   // tell. The readahead is the command's own, further below the walk
   // than one call of the system brings in on most devices, so that a piece it drops shows.
   // The walk goes on to the next entry only once the reader's thread has given the system
   // what it was asked: what that thread does is then told by what it was asked, not by how
   // soon the machine ran it beside the walk.
   temp_dir dir;
   const fs::path p = dir.path() / "data";
   const uint64_t size = (uint64_t(40) << 20) + 1234;
   std::vector<unsigned char> content = write_patterned(p, size);
   index_read_options opts;
   opts.window_bytes = uint64_t(1) << 20;
   struct row {
      const char* name;
      uint64_t entry;
      uint64_t stop;  ///< the walk stops below this
      bool close;
   };
   const std::vector<row> rows = {
       {"entries of 3,000 bytes", 3000, size - 3 * opts.window_bytes, true},
       {"entries of 256 KiB", 256 * 1024, size - opts.window_bytes - 20 * 256 * 1024, false},
   };
   // A walk of each row over the cold file first runs the reader's code for it once, so that
   // its pages are in memory before they are held.
   for (const auto& rw : rows) {
      if (!drop_from_cache(p)) GTEST_SKIP() << not_made_cold(p);
      open_fd fd(p);
      ASSERT_GE(fd.get(), 0);
      backward_file_reader warm(fd.get(), p, size, opts);
      for (uint64_t cur = size; cur >= rw.stop && cur >= rw.entry + 8; cur -= rw.entry)
         ASSERT_EQ(*warm.at(cur - 8, 8), content[cur - 8]);
   }
   for (const auto& rw : rows) {
      SCOPED_TRACE(rw.name);
      if (!settled_and_dropped(p)) GTEST_SKIP() << not_made_cold(p);
      open_fd fd(p);
      ASSERT_GE(fd.get(), 0);
      // A page the walk reads before what was asked ahead of it has landed (a loaded machine runs
      // the reader late) makes the system read around it on its own; that is no ask of the
      // reader's. Random access keeps the system to the pages asked, whenever the walk comes.
      if (rw.close) { ASSERT_EQ(::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_RANDOM), 0); }
      const program_held_in_memory program;
      if (!program.held)
         GTEST_SKIP() << "the program's pages cannot be held in memory here: " << std::strerror(program.error);
      const auto all_before = bytes_of_file_in_memory(p);
      const auto own_before = bytes_fetched_by_this_thread();
      const auto sent_before = bytes_fetched_by_this_process();
      std::optional<backward_file_reader> r(std::in_place, fd.get(), p, size, opts);
      for (uint64_t cur = size; cur >= rw.stop && cur >= rw.entry + 8; cur -= rw.entry) {
         ASSERT_EQ(*r->at(cur - 8, 8), content[cur - 8]);
         ASSERT_EQ(*r->at(cur - rw.entry + 14, 4), content[cur - rw.entry + 14]);
         r->wait_for_ahead();
      }
      const auto calls = r->calls();
      r.reset();  // its threads done
      const auto all_after = bytes_of_file_in_memory(p);
      const auto own_after = bytes_fetched_by_this_thread();
      const auto sent_after = bytes_fetched_by_this_process();
      ASSERT_TRUE(all_before && all_after) << "which pages of " << p << " are in memory cannot be told";
      if (!own_before || !own_after || *own_after == *own_before || !sent_before || !sent_after)
         GTEST_SKIP() << "this system does not count the bytes a thread fetches";
      const uint64_t own = *own_after - *own_before;
      const uint64_t sent = *sent_after - *sent_before;
      const uint64_t all = *all_after - *all_before;
      const uint64_t threads = sent - std::min(own, sent);
      if (rw.close) {
         ASSERT_GE(calls.readahead_bytes, opts.readahead_bytes);
         // What was asked ahead reached the disk, every piece of it (the system may leave out a
         // page at each end of a piece that it had already; the first piece holds the first
         // window).
         EXPECT_GE(sent + calls.readahead_calls * page, calls.readahead_bytes)
             << "of " << calls.readahead_bytes << " bytes read ahead in " << calls.readahead_calls << " pieces";
         // The first window, and no page after it that was not asked ahead (the system brings in
         // whole pages: a piece that begins or ends inside a page brings that page in whole, one at
         // each end of a piece at the most, as it may leave one out above).
         EXPECT_LE(all, opts.window_bytes + calls.readahead_bytes + (calls.readahead_calls + 2) * page)
             << "of " << calls.readahead_bytes << " bytes read ahead in " << calls.readahead_calls << " pieces";
      } else {
         ASSERT_GT(calls.told_bytes, 0u);
         // At least the pages of the entry below the last one walked.
         EXPECT_GE(threads, page) << "of " << calls.told_bytes << " bytes told ahead";
      }
   }
}

// ---------------------------------------------------------------- index construction across windows

// Blocks of a few hundred bytes to a few pages, so that entries begin anywhere in a page,
// several share a page, and some are larger than a whole window.
std::vector<signed_block_ptr> mixed_blocks(uint32_t first) {
   // One chain: each block's previous id is the id of the block before it, as a pruned log's
   // index is made only of blocks that chain.
   korvo::chain::test_support::block_generator::options o;
   o.first_block_num = first;
   o.sign = false;
   korvo::chain::test_support::block_generator gen(o);
   std::vector<signed_block_ptr> all;
   for (const auto& [count, payload] : std::vector<std::pair<uint32_t, uint32_t>>{
            {7, 0}, {3, 3000}, {2, 9000}, {11, 100}, {1, 20000}, {5, 1500}, {4, 0}}) {
      gen.set_payload_bytes(payload);
      auto run = gen.next(count);
      all.insert(all.end(), run.begin(), run.end());
   }
   return all;
}

// Blocks larger than the small windows, and two larger than the default window, between
// small ones: the walk jumps far and reads small windows, then reads close requests again.
std::vector<signed_block_ptr> large_blocks(uint32_t first) {
   // One chain, as a log's blocks are: its end is proved with the blocks before it.
   korvo::chain::test_support::block_generator::options o;
   o.first_block_num = first;
   o.sign = false;
   korvo::chain::test_support::block_generator gen(o);
   std::vector<signed_block_ptr> all;
   for (const auto& [count, payload] : std::vector<std::pair<uint32_t, uint32_t>>{
            {2, 0}, {3, 70'000}, {4, 1500}, {1, 1'100'000}, {2, 40'000}, {6, 0}, {1, 1'050'000}, {2, 9000}}) {
      gen.set_payload_bytes(payload);
      auto run = gen.next(count);
      all.insert(all.end(), run.begin(), run.end());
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
         EXPECT_TRUE(jx_test::same_bytes(read_file(index_path()), lc.h.index));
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
       // The entries around it are whole and chained: the log's damage, told with its cut, which
       // first keeps the whole blocks it cuts beside the log.
       {"block number changed in an early entry",
        [&](auto& l) { l[good.positions[4] + blknum_offset + 3] ^= 0x40; },
        "To cut the log back to block 5, run: { test -e "},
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
         EXPECT_TRUE(jx_test::same_bytes(read_file(index_path()), existing));
      }
   }
}

TEST_F(window_fixture, large_blocks_are_indexed_from_a_few_pages_of_each) {
   // Entries of 64 pages: the walk reads the position at an entry's end and the number at its
   // start, so after its first window it needs a page or two of each, not the bytes between.
   const uint32_t count = 64;
   const handmade_log h(3, 1, genesis_state{}, make_blocks(1, count, static_cast<uint32_t>(64 * page)));
   write_file(log_path(), h.log);
   block_log_data view(log_path());
   const auto before = bytes_read_by_this_process();
   if (!before) GTEST_SKIP() << "this system does not count the bytes a thread reads";
   view.construct_index(index_path());
   const uint64_t read = *bytes_read_by_this_process() - *before;
   EXPECT_TRUE(jx_test::same_bytes(read_file(index_path()), h.index));
   // The first window, three pages of each entry, a few more for the checks before the walk,
   // and the last 17 entries once more: the proof that the log's end is whole reads the last one
   // and the 16 below it, whatever their size.
   EXPECT_LE(read, index_read_options{}.window_bytes + 17 * 64 * page + (3 * count + 8) * page)
       << "of a log of " << h.log.size() << " bytes";
}

TEST_F(window_fixture, cold_log_of_close_entries_is_brought_in_by_readahead) {
   // Entries of three pages lie too far apart for windows that grow, so the walk reads a page
   // of each; on a cold log, each such read waited for the disk alone. The whole log is asked
   // ahead instead, so that it comes in in large requests, and the index is the same.
   const handmade_log h(3, 1, genesis_state{}, make_blocks(1, 600, static_cast<uint32_t>(3 * page)));
   write_file(log_path(), h.log);
   if (!drop_from_cache(log_path())) GTEST_SKIP() << not_made_cold(log_path());
   block_log_data view(log_path());
   const auto before = bytes_of_file_in_memory(log_path());
   view.construct_index(index_path());
   const auto after = bytes_of_file_in_memory(log_path());
   EXPECT_TRUE(jx_test::same_bytes(read_file(index_path()), h.index));
   ASSERT_TRUE(before && after) << "which pages of the log are in memory cannot be told";
   // All but a little at the log's start, which its first window and the checks before the
   // walk read.
   EXPECT_GE(*after - *before, h.log.size() * 9 / 10) << "of a log of " << h.log.size() << " bytes";
}

TEST_F(window_fixture, index_construction_tells_what_its_walk_asked_of_the_system) {
   // The reads that had to wait for the disk are what a cold walk is judged by: where the
   // construction is asked, it tells them with the rest of what its walk asked. A cached log is
   // read without a wait and asks nothing ahead; a cold one waits at its first window, read
   // before the walk has told how close its entries lie, and asks the log below ahead. Where
   // which pages are cached cannot be told (an overlay), a cached log is read as one not known
   // to be, and told so.
   const handmade_log h(3, 1, genesis_state{}, make_blocks(1, 600, static_cast<uint32_t>(3 * page)));
   write_file(log_path(), h.log);
   for (const bool cold : {false, true}) {
      SCOPED_TRACE(cold ? "cold" : "cached");
      if (cold && !drop_from_cache(log_path())) GTEST_SKIP() << not_made_cold(log_path());
      const auto untold = cold ? std::nullopt : cached_pages_untold(log_path());
      std::optional<pages_held> cached;
      if (!cold && !untold) {
         cached.emplace(log_path());
         if (cached->error != 0)
            GTEST_SKIP() << "the pages of the log cannot be held in memory here: " << std::strerror(cached->error);
      }
      index_read_counts told;
      told.reads = 12345;  // overwritten
      index_read_options opts;
      opts.counts_out = &told;
      block_log_data view(log_path());
      view.construct_index(index_path(), opts);
      EXPECT_TRUE(jx_test::same_bytes(read_file(index_path()), h.index));
      EXPECT_GT(told.reads, 0u);
      EXPECT_NE(told.reads, 12345u);
      EXPECT_GT(told.bytes_read, 0u);
      if (cold) {
         EXPECT_GE(told.waits, 1u);
         EXPECT_LE(told.waits, told.cold_windows);
         EXPECT_GT(told.readahead_bytes, 0u);
      } else if (untold) {
         // No read was refused for pages not in memory, so none waited; no window is known to be
         // cached, so the log below is asked ahead.
         EXPECT_EQ(told.waits, 0u) << *untold;
         EXPECT_GT(told.cold_windows, 0u) << *untold;
         EXPECT_GT(told.readahead_bytes, 0u) << *untold;
      } else {
         EXPECT_EQ(told.waits, 0u);
         EXPECT_EQ(told.cold_windows, 0u);
         EXPECT_EQ(told.readahead_bytes, 0u);
      }
   }
}

}  // namespace
