// The mapped database file: header checks, dirty flag, write lock, map modes, load and save.

#include <tovarix/database_address_space_error.hpp>
#include <tovarix/pagemap_accessor.hpp>
#include <tovarix/pinnable_mapped_file.hpp>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <vector>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../src/file_room.hpp"
#include "only_mapped_mode.hpp"

#include "../../libjx/tests/child_answer.hpp"
#include "../../libjx/tests/failing_calls.hpp"
#include "../../libjx/tests/small_file_systems.hpp"
#include "../../libjx/tests/byte_comparisons.hpp"

#include <gtest/gtest.h>

#include <jx/io/datastream.hpp>
#include <jx/io/raw.hpp>
#include <jx/io/signal_cleanup.hpp>
#include <jx/scoped_exit.hpp>

namespace {

namespace fs = std::filesystem;
using tovarix::mapped_file_errc;
using pmf = tovarix::pinnable_mapped_file;

constexpr uint64_t MiB = 1048576;

std::vector<char> read_file(const fs::path& p) {
   std::ifstream in(p, std::ios::binary);
   return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

char byte_at(const fs::path& p, size_t offset) {
   std::ifstream in(p, std::ios::binary);
   in.seekg(static_cast<std::streamoff>(offset));
   char c = 0;
   in.read(&c, 1);
   return c;
}

void write_byte(const fs::path& p, size_t offset, char value) {
   std::fstream io(p, std::ios::binary | std::ios::in | std::ios::out);
   io.seekp(static_cast<std::streamoff>(offset));
   io.write(&value, 1);
}

/// Runs `f`, expects a tovarix error with `code`, returns its text.
template <typename F>
std::string expect_errc(F&& f, mapped_file_errc code) {
   try {
      f();
   } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), make_error_code(code)) << e.what();
      return e.what();
   }
   ADD_FAILURE() << "no error, expected code " << static_cast<int>(code);
   return {};
}

bool is_tmpfs(const fs::path& p) {
   struct statfs info {};
   return ::statfs(p.c_str(), &info) == 0 && static_cast<unsigned long>(info.f_type) == 0x01021994UL;
}

class mapped_file : public ::testing::Test {
 protected:
   void SetUp() override {
      dir = make_temp(fs::temp_directory_path());
      saved_sink = tovarix::set_log_sink([this](const jx::log_message& m) { log.push_back(m.get_message()); });
   }
   void TearDown() override {
      tovarix::pinnable_mapped_file::set_platform_hooks({});
      tovarix::pagemap_accessor::set_kernel_io({});
      tovarix::set_log_sink(std::move(saved_sink));
      for (const auto& d : dirs) fs::remove_all(d);
   }

   fs::path make_temp(const fs::path& parent) {
      std::string tmpl = (parent / "tovarix-pmf-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
      dirs.emplace_back(tmpl);
      return tmpl;
   }
   fs::path file() const { return dir / "shared_memory.bin"; }
   std::optional<std::string> only_mapped_mode_here() const { return tovarix_test::only_mapped_mode_in(dir); }
   bool logged(const std::string& text) const {
      for (const auto& m : log)
         if (m.find(text) != std::string::npos) return true;
      return false;
   }
   /// Writes a named string into the segment of a new database in `mode`.
   void create_with(pmf::map_mode mode, const std::string& value, uint64_t size = 4 * MiB) {
      pmf f(dir, true, size, false, mode);
      auto* seg = f.segment();
      auto* p = seg->construct<char>("payload")[value.size() + 1]('\0');
      std::memcpy(p, value.c_str(), value.size() + 1);
   }
   std::string payload() {
      pmf f(dir, false, 0, false, pmf::mapped);
      // A read-only segment cannot take its own lock.
      auto found = f.segment()->find_no_lock<char>("payload");
      return found.first ? std::string(found.first) : std::string("<missing>");
   }

   fs::path dir;
   std::vector<fs::path> dirs;
   std::vector<std::string> log;
   tovarix::log_sink saved_sink;
};

TEST_F(mapped_file, error_category) {
   const auto& cat = tovarix::tovarix_error_category();
   EXPECT_STREQ(cat.name(), "tovarix");
   EXPECT_EQ(&cat, &tovarix::tovarix_error_category());
   const std::pair<int, const char*> rows[] = {
      {0, "Ok"},
      {1, "Database dirty flag set"},
      {2, "Database incompatible; All environment parameters must match"},
      {3, "Database format not compatible with this version of tovarix"},
      {4, "Database file not found"},
      {5, "Bad size"},
      {6, "Heap and locked mode are not supported on win32"},
      {7, "Failed to read DB header"},
      {8, "Could not gain write access to the shared memory file"},
      {9, "Database load aborted"},
      {10, "Failed to mlock database"},
      {11, "Failed to clear Soft-Dirty bits"},
      {12, "We recommend storing the state db file on tmpfs only when database-map-mode=mapped"},
      {13, "Unrecognized error code"},
      {-1, "Unrecognized error code"},
   };
   for (const auto& [code, text] : rows) EXPECT_EQ(cat.message(code), text) << code;
}

TEST_F(mapped_file, map_mode_text) {
   const std::pair<const char*, int> reads[] = {
      {"mapped", 0}, {"mapped_private", 1}, {"heap", 2}, {"locked", 3},
      {"Mapped", -1}, {"heaps", -1}, {"", -1}, {"mapped-private", -1},
   };
   for (const auto& [text, expected] : reads) {
      std::istringstream in(text);
      pmf::map_mode m = pmf::locked;
      in >> m;
      if (expected < 0) {
         EXPECT_TRUE(in.fail()) << text;
         EXPECT_EQ(m, pmf::locked) << text;
      } else {
         EXPECT_FALSE(in.fail()) << text;
         EXPECT_EQ(static_cast<int>(m), expected) << text;
      }
   }
   const std::pair<int, const char*> writes[] = {{0, "mapped"}, {1, "mapped_private"}, {2, "heap"}, {3, "locked"}, {4, ""}};
   for (const auto& [mode, text] : writes) {
      std::ostringstream out;
      out << static_cast<pmf::map_mode>(mode);
      EXPECT_EQ(out.str(), text);
   }
}

TEST_F(mapped_file, all_zeros_looks_at_whole_words_only) {
   std::vector<std::byte> b(64, std::byte{0});
   EXPECT_TRUE(pmf::all_zeros(b.data(), b.size()));
   EXPECT_TRUE(pmf::all_zeros(b.data(), 0));
   b[63] = std::byte{1};
   EXPECT_FALSE(pmf::all_zeros(b.data(), 64));
   EXPECT_TRUE(pmf::all_zeros(b.data(), 63)) << "the trailing partial word is not examined";
   b[0] = std::byte{1};
   EXPECT_FALSE(pmf::all_zeros(b.data(), 8));
}

TEST_F(mapped_file, size_checks) {
   struct row {
      bool writable;
      uint64_t size;
      bool ok;
      mapped_file_errc code;
   };
   const row rows[] = {
      {true, MiB - 1, false, mapped_file_errc::size_not_multiple},
      {true, MiB + 1, false, mapped_file_errc::size_not_multiple},
      {true, 0, false, mapped_file_errc::size_not_multiple},  // would create an empty file
      {false, MiB - 1, false, mapped_file_errc::size_not_multiple},
      {false, 0, false, mapped_file_errc::file_missing},
      {true, 3 * MiB, true, mapped_file_errc::ok},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.size);
      const fs::path where = dir / "sub" / "db";
      if (r.ok) {
         { pmf f(where, r.writable, r.size, false, pmf::mapped); }
         EXPECT_EQ(fs::file_size(where / "shared_memory.bin"), r.size);
         fs::remove_all(dir / "sub");
         continue;
      }
      const auto what = expect_errc([&] { pmf f(where, r.writable, r.size, false, pmf::mapped); }, r.code);
      if (r.code == mapped_file_errc::size_not_multiple) {
         EXPECT_EQ(what.rfind("Database must be mulitple of 1048576 bytes", 0), 0u) << what;
      } else {
         EXPECT_EQ(what.rfind("database file not found at " + (where / "shared_memory.bin").string(), 0), 0u) << what;
      }
      EXPECT_FALSE(fs::exists(dir / "sub")) << "a refused open creates nothing";
   }
}

TEST_F(mapped_file, new_file_header_and_dirty_flag) {
   const fs::path where = dir / "a" / "b";
   const fs::path f = where / "shared_memory.bin";
   {
      pmf m(where, true, 2 * MiB, false, pmf::mapped);
      EXPECT_EQ(fs::file_size(f), 2 * MiB);
      EXPECT_EQ(byte_at(f, 8), 1) << "dirty while open";
      EXPECT_EQ(m.db_name(), "b");
      EXPECT_EQ(m.get_region_to_save().second, 2 * MiB);
   }
   EXPECT_EQ(byte_at(f, 8), 0) << "clean after close";
   const auto bytes = read_file(f);
   const auto h = jx::raw::unpack<tovarix::db_header>(bytes.data(), 1024);
   EXPECT_EQ(h.id, tovarix::header_id);
   EXPECT_FALSE(h.dirty);
   EXPECT_TRUE(h.dbenviron == tovarix::environment());
   for (size_t i = 16; i < 528; ++i) ASSERT_EQ(bytes[i], 0) << i;
   for (size_t i = 784; i < 1024; ++i) ASSERT_EQ(bytes[i], 0) << i;
}

TEST_F(mapped_file, reopening_smaller_keeps_and_larger_grows) {
   { pmf m(dir, true, 3 * MiB, false, pmf::mapped); }
   {
      pmf m(dir, true, MiB, false, pmf::mapped);
      EXPECT_EQ(m.get_region_to_save().second, 3 * MiB);
      EXPECT_TRUE(logged("requested size of 1048576 is less than existing size of 3145728. This database will not be "
                         "shrunk and will remain at 3145728"));
      EXPECT_TRUE(logged("\"" + dir.filename().string() + "\" cannot grow past 3145728 bytes, the length of its file"))
         << "an operator learns that it has no room to grow";
   }
   EXPECT_EQ(fs::file_size(file()), 3 * MiB);
   size_t free_before = 0;
   {
      pmf m(dir, false, 0, false, pmf::mapped);
      free_before = m.segment()->get_free_memory();
   }
   {
      pmf m(dir, true, 5 * MiB, false, pmf::mapped);
      EXPECT_EQ(m.segment()->get_free_memory(), free_before + 2 * MiB);
      EXPECT_EQ(m.get_region_to_save().second, 5 * MiB);
   }
   EXPECT_EQ(fs::file_size(file()), 5 * MiB);
}

TEST_F(mapped_file, refused_headers) {
   { pmf m(dir, true, MiB, false, pmf::mapped); }
   const auto good = read_file(file());
   const std::string name = dir.filename().string();

   write_byte(file(), 0, 'X');
   auto what = expect_errc([&] { pmf m(dir, true, MiB, false, pmf::mapped); }, mapped_file_errc::format_mismatch);
   EXPECT_EQ(what.rfind("\"" + name + "\" database format not compatible with this version of tovarix.", 0), 0u) << what;
   write_byte(file(), 0, 'T');

   write_byte(file(), 12, static_cast<char>(good[12] + 1));  // another Boost version
   expect_errc([&] { pmf m(dir, false, 0, false, pmf::mapped); }, mapped_file_errc::environment_mismatch);
   EXPECT_TRUE(logged("\"" + name + "\" database was created with a tovarix from a different environment"));
   write_byte(file(), 12, good[12]);

   EXPECT_TRUE(jx_test::same_bytes(read_file(file()), good)) << "refusals leave the file untouched";
   fs::resize_file(file(), 500);
   expect_errc([&] { pmf m(dir, false, 0, false, pmf::mapped); }, mapped_file_errc::header_unreadable);
   {
      std::ofstream out(file(), std::ios::binary | std::ios::trunc);
      out.write(good.data(), 1024);  // a whole header and no segment
   }
   expect_errc([&] { pmf m(dir, true, MiB, false, pmf::mapped); }, mapped_file_errc::header_unreadable);
}

TEST_F(mapped_file, a_file_shorter_than_its_segment_is_refused) {
   create_with(pmf::mapped, "cut", 4 * MiB);
   fs::resize_file(file(), 2 * MiB);
   for (bool writable : {false, true}) {
      const auto what = expect_errc([&] { pmf m(dir, writable, 2 * MiB, false, pmf::mapped); },
                                    mapped_file_errc::format_mismatch);
      EXPECT_NE(what.find("database file is shorter than its segment"), std::string::npos) << what;
      EXPECT_EQ(byte_at(file(), 8), 0);
   }
   expect_errc([&] { pmf m(dir, true, 8 * MiB, false, pmf::mapped); }, mapped_file_errc::format_mismatch);
   EXPECT_EQ(fs::file_size(file()), 2 * MiB) << "a refused file is not grown";
}

TEST_F(mapped_file, dirty_file_is_refused_unless_allowed) {
   { pmf m(dir, true, MiB, false, pmf::mapped); }
   write_byte(file(), 8, 1);
   const auto what = expect_errc([&] { pmf m(dir, true, MiB, false, pmf::mapped); }, mapped_file_errc::dirty_flag_set);
   EXPECT_EQ(what.rfind("\"" + dir.filename().string() + "\" database dirty flag set", 0), 0u) << what;
   expect_errc([&] { pmf m(dir, false, 0, false, pmf::mapped); }, mapped_file_errc::dirty_flag_set);
   { pmf m(dir, true, MiB, true, pmf::mapped); }
   EXPECT_EQ(byte_at(file(), 8), 0);
}

TEST_F(mapped_file, second_writer_in_another_process) {
   { pmf m(dir, true, MiB, false, pmf::mapped); }
   int ready[2], done[2];
   ASSERT_EQ(::pipe(ready), 0);
   ASSERT_EQ(::pipe(done), 0);
   const pid_t child = ::fork();
   ASSERT_GE(child, 0);
   if (child == 0) {
      int rc = 0;
      try {
         pmf m(dir, true, MiB, false, pmf::mapped);
         char c = 1;
         if (::write(ready[1], &c, 1) != 1) rc = 2;
         if (::read(done[0], &c, 1) != 1) rc = 3;
      } catch (...) {
         rc = 1;
      }
      ::_exit(rc);
   }
   char c = 0;
   ASSERT_EQ(::read(ready[0], &c, 1), 1);
   expect_errc([&] { pmf m(dir, true, MiB, false, pmf::mapped); }, mapped_file_errc::dirty_flag_set);
   expect_errc([&] { pmf m(dir, true, MiB, true, pmf::mapped); }, mapped_file_errc::no_write_lock);
   EXPECT_EQ(byte_at(file(), 8), 1) << "the holder's dirty flag stays";
   ASSERT_EQ(::write(done[1], &c, 1), 1);
   int status = 0;
   ASSERT_EQ(::waitpid(child, &status, 0), child);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
   for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
   EXPECT_EQ(byte_at(file(), 8), 0);
   { pmf m(dir, true, MiB, false, pmf::mapped); }
}

TEST_F(mapped_file, side_file_is_removed_by_writable_opens_only) {
   { pmf m(dir, true, MiB, false, pmf::mapped); }
   std::ofstream(dir / "shared_memory.meta") << "x";
   { pmf m(dir, false, 0, false, pmf::mapped); }
   EXPECT_TRUE(fs::exists(dir / "shared_memory.meta"));
   { pmf m(dir, true, MiB, false, pmf::mapped); }
   EXPECT_FALSE(fs::exists(dir / "shared_memory.meta"));
}

TEST_F(mapped_file, contents_survive_every_mode) {
   if (const auto why = only_mapped_mode_here()) GTEST_SKIP() << *why;
   pmf::platform_hooks h;
   h.lock_memory = [](void*, size_t) { return 0; };  // the memlock limit here is small
   pmf::set_platform_hooks(h);
   for (auto mode : {pmf::mapped, pmf::mapped_private, pmf::heap, pmf::locked}) {
      SCOPED_TRACE(mode);
      fs::remove_all(dir);
      const std::string value = "rows kept in mode " + std::to_string(mode);
      create_with(mode, value);
      EXPECT_EQ(byte_at(file(), 8), 0);
      EXPECT_EQ(payload(), value);
      // A second writable session in the same mode sees the first one's data.
      {
         pmf f(dir, true, 4 * MiB, false, mode);
         auto found = f.segment()->find<char>("payload");
         ASSERT_NE(found.first, nullptr);
         found.first[0] = 'R';
      }
      EXPECT_EQ(payload(), "R" + value.substr(1));
   }
}

TEST_F(mapped_file, read_only_modes_write_nothing) {
   if (const auto why = only_mapped_mode_here()) GTEST_SKIP() << *why;
   create_with(pmf::mapped, "before");
   const auto before = read_file(file());
   for (auto mode : {pmf::mapped, pmf::mapped_private, pmf::heap}) {
      SCOPED_TRACE(mode);
      for (uint64_t size : {uint64_t{0}, MiB, 16 * MiB}) {
         pmf f(dir, false, size, false, mode);
         EXPECT_EQ(f.get_region_to_save().second, 4 * MiB) << "the file's size, whatever was asked";
         if (mode == pmf::heap) {
            // Anonymous memory: a change never reaches the file.
            f.segment()->find<char>("payload").first[0] = 'X';
         }
      }
   }
   EXPECT_TRUE(jx_test::same_bytes(read_file(file()), before));
}

TEST_F(mapped_file, heap_pages) {
   if (const auto why = only_mapped_mode_here()) GTEST_SKIP() << *why;
   struct row {
      bool give_1g, give_2m;
      uint64_t db_size;
      size_t expect_request;
      size_t expect_page;
      const char* message;
   };
   const row rows[] = {
      {true, true, 3 * MiB, 1024 * MiB, 1024 * MiB, "using 1GB pages"},
      {false, true, 3 * MiB, 4 * MiB, 2 * MiB, "using 2MB pages"},
      {false, false, 3 * MiB, 3 * MiB, 0, nullptr},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.expect_page);
      fs::remove_all(dir);
      create_with(pmf::mapped, "heap pages", r.db_size);
      log.clear();
      std::vector<std::pair<size_t, size_t>> requests;
      pmf::platform_hooks h;
      h.map_anonymous = [&](size_t size, size_t page) -> void* {
         requests.emplace_back(size, page);
         if ((page == 1024 * MiB && !r.give_1g) || (page == 2 * MiB && !r.give_2m)) {
            errno = ENOMEM;
            return MAP_FAILED;
         }
         // Normal pages stand in for huge ones; only the length matters here.
         return ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      };
      pmf::set_platform_hooks(h);
      {
         pmf f(dir, true, r.db_size, false, pmf::heap);
         ASSERT_FALSE(requests.empty());
         EXPECT_EQ(requests.back().first, r.expect_request);
         EXPECT_EQ(requests.back().second, r.expect_page);
         EXPECT_EQ(f.get_region_to_save().second, r.db_size) << "the save length stays the database size";
      }
      EXPECT_EQ(logged("using 1GB pages"), r.message != nullptr && std::string(r.message) == "using 1GB pages");
      EXPECT_EQ(logged("using 2MB pages"), r.message != nullptr && std::string(r.message) == "using 2MB pages");
      EXPECT_EQ(payload(), "heap pages");
      pmf::set_platform_hooks({});
   }
}

TEST_F(mapped_file, anonymous_memory_refused) {
   if (const auto why = only_mapped_mode_here()) GTEST_SKIP() << *why;
   create_with(pmf::mapped, "x");
   pmf::platform_hooks h;
   h.map_anonymous = [](size_t, size_t) -> void* {
      errno = ENOMEM;
      return MAP_FAILED;
   };
   pmf::set_platform_hooks(h);
   try {
      pmf f(dir, true, 4 * MiB, false, pmf::heap);
      ADD_FAILURE() << "opened";
   } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Failed to map database " + dir.filename().string() + ": " + std::strerror(ENOMEM));
   }
   EXPECT_EQ(byte_at(file(), 8), 0);
}

TEST_F(mapped_file, locking_in_memory) {
   if (const auto why = only_mapped_mode_here()) GTEST_SKIP() << *why;
   create_with(pmf::mapped, "locked");
   const std::string name = dir.filename().string();
   struct row {
      int limit_result;
      rlim_t soft, hard;
      std::string expected;
   };
   const row rows[] = {
      {0, 65536, RLIM_INFINITY,
       "Failed to mlock database \"" + name +
          "\". Current locked memory soft limit: 65536 bytes, hard limit: 18446744073709551615 bytes. Run \"ulimit -l\" "
          "to increase locked memory limit."},
      {-1, 0, 0,
       "Failed to mlock database \"" + name + "\". getrlimit for RLIMIT_MEMLOCK failed: " + std::strerror(EPERM) +
          ".Run \"ulimit -l\" to increase locked memory limit."},
   };
   size_t locked_size = 0;
   for (const auto& r : rows) {
      pmf::platform_hooks h;
      h.lock_memory = [&](void*, size_t size) {
         locked_size = size;
         errno = ENOMEM;
         return -1;
      };
      h.memlock_limit = [&](struct rlimit& l) {
         l.rlim_cur = r.soft;
         l.rlim_max = r.hard;
         if (r.limit_result != 0) errno = EPERM;
         return r.limit_result;
      };
      pmf::set_platform_hooks(h);
      const auto what = expect_errc([&] { pmf f(dir, true, 4 * MiB, false, pmf::locked); },
                                    mapped_file_errc::lock_in_memory_failed);
      EXPECT_EQ(what.rfind(r.expected, 0), 0u) << what;
      EXPECT_GE(locked_size, 4 * MiB);
      EXPECT_EQ(byte_at(file(), 8), 0) << "a failed open of a clean file leaves it clean";
   }
   // A file that was dirty when it was accepted stays dirty after a failed open.
   pmf::platform_hooks refuse;
   refuse.lock_memory = [](void*, size_t) {
      errno = ENOMEM;
      return -1;
   };
   pmf::set_platform_hooks(refuse);
   write_byte(file(), 8, 1);
   expect_errc([&] { pmf f(dir, true, 4 * MiB, true, pmf::locked); }, mapped_file_errc::lock_in_memory_failed);
   EXPECT_EQ(byte_at(file(), 8), 1);

   pmf::platform_hooks ok;
   ok.lock_memory = [](void*, size_t) { return 0; };
   pmf::set_platform_hooks(ok);
   { pmf f(dir, true, 4 * MiB, true, pmf::locked); }
   EXPECT_TRUE(logged("Database \"" + name + "\" has been successfully locked in memory"));
   EXPECT_EQ(byte_at(file(), 8), 0);
}

TEST_F(mapped_file, tmpfs_needs_mapped_mode) {
   if (!fs::exists("/dev/shm") || !is_tmpfs("/dev/shm")) GTEST_SKIP() << "no tmpfs at /dev/shm";
   dir = make_temp("/dev/shm");
   create_with(pmf::mapped, "on tmpfs");
   write_byte(file(), 8, 0);
   expect_errc([&] { pmf f(dir, false, 0, false, pmf::heap); }, mapped_file_errc::tmpfs_needs_mapped_mode);
   expect_errc([&] { pmf f(dir, true, 4 * MiB, false, pmf::heap); }, mapped_file_errc::tmpfs_needs_mapped_mode);
   EXPECT_EQ(byte_at(file(), 8), 0);
   expect_errc([&] { pmf f(dir, true, 4 * MiB, false, pmf::mapped_private); },
               mapped_file_errc::tmpfs_needs_mapped_mode);
   EXPECT_EQ(byte_at(file(), 8), 0);
   { pmf f(dir, false, 0, false, pmf::mapped_private); }
   { pmf f(dir, true, 4 * MiB, false, pmf::mapped); }
   EXPECT_EQ(payload(), "on tmpfs");
}

TEST_F(mapped_file, a_signal_aborts_a_heap_load_and_dispositions_come_back) {
   if (const auto why = only_mapped_mode_here()) GTEST_SKIP() << *why;
   create_with(pmf::mapped, "signals");
   struct sigaction ignore {}, before_int {}, before_pipe {}, after {};
   ignore.sa_handler = SIG_IGN;
   ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before_pipe), 0);
   ASSERT_EQ(::sigaction(SIGINT, &ignore, &before_int), 0);

   // An ordinary load keeps the dispositions the program had.
   { pmf f(dir, true, 4 * MiB, false, pmf::heap); }
   ::sigaction(SIGPIPE, nullptr, &after);
   EXPECT_EQ(after.sa_handler, SIG_IGN);
   ::sigaction(SIGINT, nullptr, &after);
   EXPECT_EQ(after.sa_handler, SIG_IGN);

   for (int sig : {SIGINT, SIGTERM, SIGPIPE}) {
      SCOPED_TRACE(sig);
      pmf::platform_hooks h;
      h.map_anonymous = [sig](size_t size, size_t page) -> void* {
         if (page != 0) {
            errno = ENOMEM;
            return MAP_FAILED;
         }
         ::raise(sig);  // arrives while the load is watched
         return ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      };
      pmf::set_platform_hooks(h);
      expect_errc([&] { pmf f(dir, true, 4 * MiB, false, pmf::heap); }, mapped_file_errc::load_aborted);
      EXPECT_EQ(byte_at(file(), 8), 0);
   }
   ::sigaction(SIGINT, nullptr, &after);
   EXPECT_EQ(after.sa_handler, SIG_IGN);
   ::sigaction(SIGINT, &before_int, nullptr);
   ::sigaction(SIGPIPE, &before_pipe, nullptr);
   pmf::set_platform_hooks({});
   EXPECT_EQ(payload(), "signals");
}

TEST_F(mapped_file, failed_syncs_keep_the_file_dirty) {
   if (const auto why = only_mapped_mode_here()) GTEST_SKIP() << *why;
   for (auto mode : {pmf::mapped, pmf::mapped_private, pmf::heap}) {
      SCOPED_TRACE(mode);
      fs::remove_all(dir);
      create_with(pmf::mapped, "sync");
      {
         pmf f(dir, true, 4 * MiB, false, mode);
         f.segment()->find<char>("payload").first[0] = 'S';
         pmf::platform_hooks h;
         h.sync = [](void*, size_t) {
            errno = EIO;
            return -1;
         };
         pmf::set_platform_hooks(h);
         try {
            f.close();
            ADD_FAILURE() << "close reported success";
         } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), EIO);
         }
         pmf::set_platform_hooks({});
         EXPECT_NO_THROW(f.close()) << "a second close does nothing";
      }
      EXPECT_EQ(byte_at(file(), 8), 1);
      expect_errc([&] { pmf f(dir, true, 4 * MiB, false, pmf::mapped); }, mapped_file_errc::dirty_flag_set);
   }
}

TEST_F(mapped_file, the_dirty_mark_must_be_durable_to_open) {
   create_with(pmf::mapped, "mark");
   pmf::platform_hooks h;
   h.sync = [](void*, size_t) {
      errno = EIO;
      return -1;
   };
   pmf::set_platform_hooks(h);
   try {
      pmf f(dir, true, 4 * MiB, false, pmf::mapped);
      ADD_FAILURE() << "opened";
   } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), EIO);
   }
   EXPECT_EQ(byte_at(file(), 8), 0) << "the value found is put back";
   write_byte(file(), 8, 1);
   EXPECT_THROW((pmf(dir, true, 4 * MiB, true, pmf::mapped)), std::system_error);
   EXPECT_EQ(byte_at(file(), 8), 1) << "a file found dirty stays dirty";
}

TEST_F(mapped_file, saving_skips_only_chunks_that_are_zero_in_the_file) {
   if (const auto why = only_mapped_mode_here()) GTEST_SKIP() << *why;
   pmf::platform_hooks h;
   h.chunk_size = MiB;
   pmf::set_platform_hooks(h);
   { pmf f(dir, true, 4 * MiB, false, pmf::heap); }
   struct stat st {};
   ASSERT_EQ(::stat(file().c_str(), &st), 0);
   // The file is reserved as far as its segment reaches, written or not: no page of it is
   // one the file system has yet to find room for.
   EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, 4 * MiB) << "the segment's room is reserved";

   // Bytes in the middle of the segment's free space, on disk only.
   {
      std::fstream io(file(), std::ios::binary | std::ios::in | std::ios::out);
      io.seekp(2 * MiB);
      const std::string junk(MiB, 'j');
      io.write(junk.data(), static_cast<std::streamsize>(junk.size()));
   }
   for (auto mode : {pmf::heap, pmf::mapped_private}) {
      SCOPED_TRACE(mode);
      {
         pmf f(dir, true, 4 * MiB, false, mode);
         auto [base, len] = f.get_region_to_save();
         ASSERT_EQ(len, 4 * MiB);
         ASSERT_EQ(static_cast<char>(base[2 * MiB]), 'j');
         std::memset(const_cast<std::byte*>(base) + 2 * MiB, 0, MiB);
      }
      const auto bytes = read_file(file());
      EXPECT_EQ(std::count(bytes.begin() + 2 * MiB, bytes.begin() + 3 * MiB, 'j'), 0) << "memory zeroed a chunk";
      std::fstream io(file(), std::ios::binary | std::ios::in | std::ios::out);
      io.seekp(2 * MiB);
      const std::string junk(MiB, 'j');
      io.write(junk.data(), static_cast<std::streamsize>(junk.size()));
   }
}

TEST_F(mapped_file, chunked_load_and_save) {
   if (const auto why = only_mapped_mode_here()) GTEST_SKIP() << *why;
   pmf::platform_hooks h;
   h.chunk_size = MiB;
   pmf::set_platform_hooks(h);
   create_with(pmf::mapped, "chunks", 5 * MiB);
   {
      pmf f(dir, true, 5 * MiB, false, pmf::heap);
      auto* base = const_cast<std::byte*>(f.get_region_to_save().first);
      for (uint64_t c = 1; c < 5; ++c) base[c * MiB + MiB - 1] = std::byte(c);  // last byte of each chunk
   }
   const auto bytes = read_file(file());
   for (uint64_t c = 1; c < 5; ++c) EXPECT_EQ(bytes[c * MiB + MiB - 1], static_cast<char>(c)) << c;
   EXPECT_EQ(payload(), "chunks");
}

// --- copy-on-write saves with a stand-in for the kernel's soft-dirty tracking ---

struct fake_soft_dirty {
   int clears = 0;
   int probe_reads = 0;
   bool fail_reads = false;
   std::set<uint64_t> dirty_pages;

   tovarix::pagemap_accessor::kernel_io io() {
      tovarix::pagemap_accessor::kernel_io k;
      k.clear_soft_dirty = [this] {
         ++clears;
         return true;
      };
      k.read_entries = [this](uint64_t first, uint64_t* out, size_t n) {
         if (probe_reads < 2) {  // the support check: clean, then written
            out[0] = probe_reads++ == 0 ? 0 : tovarix::pagemap_accessor::soft_dirty_bit;
            return true;
         }
         if (fail_reads) return false;
         for (size_t i = 0; i < n; ++i)
            out[i] = dirty_pages.count(first + i) ? tovarix::pagemap_accessor::soft_dirty_bit : 0;
         return true;
      };
      return k;
   }
   void mark(const void* p, size_t len) {
      const auto page = tovarix::pagemap_accessor::pagesz;
      const auto a = reinterpret_cast<uintptr_t>(p);
      for (uintptr_t x = a - a % page; x < a + len; x += page) dirty_pages.insert(x / page);
   }
};

TEST_F(mapped_file, private_save_without_soft_dirty_writes_whole_chunks) {
   if (const auto why = only_mapped_mode_here()) GTEST_SKIP() << *why;
   tovarix::pagemap_accessor::kernel_io k;
   k.clear_soft_dirty = [] { return false; };
   tovarix::pagemap_accessor::set_kernel_io(k);
   create_with(pmf::mapped_private, "private");
   EXPECT_TRUE(logged("Soft-Dirty pagemap support: Not supported"));
   EXPECT_FALSE(tovarix::pagemap_accessor::pagemap_supported());
   EXPECT_EQ(payload(), "private");
}

TEST_F(mapped_file, private_save_writes_only_soft_dirty_pages) {
   if (const auto why = only_mapped_mode_here()) GTEST_SKIP() << *why;
   fake_soft_dirty fake;
   tovarix::pagemap_accessor::set_kernel_io(fake.io());
   create_with(pmf::mapped, "");
   const auto before = read_file(file());
   size_t off_a = 0, off_b = 0;
   {
      pmf f(dir, true, 4 * MiB, false, pmf::mapped_private);
      EXPECT_TRUE(logged("Soft-Dirty pagemap support: OK"));
      auto* base = const_cast<std::byte*>(f.get_region_to_save().first);
      off_a = 2 * MiB;
      off_b = 3 * MiB;
      std::memset(base + off_a, 'a', 100);
      std::memset(base + off_b, 'b', 100);
      fake.mark(base + off_a, 100);
   }
   const auto after = read_file(file());
   EXPECT_EQ(after[off_a], 'a');
   EXPECT_EQ(after[off_b], 0) << "a page the kernel did not report is not written";
   EXPECT_EQ(after[8], 0);

   // Nothing written after opening: the file stays byte for byte the same.
   fake.dirty_pages.clear();
   const auto clean = read_file(file());
   { pmf f(dir, true, 4 * MiB, false, pmf::mapped_private); }
   EXPECT_TRUE(jx_test::same_bytes(read_file(file()), clean));
   EXPECT_EQ(fake.clears, 1) << "the support check runs once";
   (void)before;
}

TEST_F(mapped_file, a_new_private_view_makes_tracked_ones_save_first) {
   if (const auto why = only_mapped_mode_here()) GTEST_SKIP() << *why;
   fake_soft_dirty fake;
   tovarix::pagemap_accessor::set_kernel_io(fake.io());
   const fs::path other = make_temp(fs::temp_directory_path());
   create_with(pmf::mapped, "");
   {
      pmf opened(dir, true, 4 * MiB, false, pmf::mapped_private);
      pmf a(std::move(opened));  // stays tracked under its new address
      auto* base = const_cast<std::byte*>(a.get_region_to_save().first);
      std::memset(base + 2 * MiB, 'x', 10);
      fake.mark(base + 2 * MiB, 10);
      EXPECT_EQ(byte_at(file(), 2 * MiB), 0);
      pmf b(other, true, 2 * MiB, false, pmf::mapped_private);
      EXPECT_EQ(byte_at(file(), 2 * MiB), 'x') << "opening b saved a";
   }
   EXPECT_EQ(fake.clears, 1);
}

TEST_F(mapped_file, failing_pagemap_reads_fall_back_to_whole_chunks) {
   if (const auto why = only_mapped_mode_here()) GTEST_SKIP() << *why;
   fake_soft_dirty fake;
   tovarix::pagemap_accessor::set_kernel_io(fake.io());
   create_with(pmf::mapped, "");
   {
      pmf f(dir, true, 4 * MiB, false, pmf::mapped_private);
      auto* base = const_cast<std::byte*>(f.get_region_to_save().first);
      std::memset(base + 3 * MiB, 'w', 10);
      fake.fail_reads = true;
   }
   EXPECT_TRUE(logged("pagemap update of db file failed... using non-pagemap version"));
   EXPECT_EQ(byte_at(file(), 3 * MiB), 'w');
}

TEST_F(mapped_file, allocator_lookup_and_moves) {
   int on_stack = 0;
   EXPECT_FALSE(pmf::get_allocator<char>(&on_stack).has_value());
   void* inside = nullptr;
   {
      pmf f(dir, true, 2 * MiB, false, pmf::mapped);
      inside = f.segment()->allocate(64);
      auto alloc = pmf::get_allocator<char>(inside);
      ASSERT_TRUE(alloc.has_value());
      EXPECT_EQ(alloc->get_segment_manager(), f.segment());
      EXPECT_FALSE(pmf::get_allocator<char>(reinterpret_cast<char*>(f.segment()) + f.segment()->get_size()).has_value());

      pmf moved(std::move(f));
      EXPECT_EQ(f.segment(), nullptr);
      ASSERT_NE(moved.segment(), nullptr);
      EXPECT_TRUE(pmf::get_allocator<char>(inside).has_value());
      moved.segment()->deallocate(inside);
   }
   EXPECT_FALSE(pmf::get_allocator<char>(inside).has_value()) << "a closed segment is no place";
   EXPECT_EQ(byte_at(file(), 8), 0);
}

}  // namespace

namespace {

struct not_regular_case {
   const char* name;
   bool writable;
   std::function<void(const fs::path&)> make;  // puts the odd file at the path
   const char* kind;
};

/// Opens the database in a child process and returns its verdict: the message of the error it
/// was refused with, or what else became of it. The helper ends only a child that waits on a
/// pipe (on the old code: a pipe opened for reading); a refusal comes however loaded the machine.
std::string open_in_child(const fs::path& dir, bool writable) {
   return jx_test::answer_in_child([&]() -> std::string {
      try {
         pmf m(dir, writable, writable ? MiB : 0, false, pmf::mapped);
         return "opened";
      } catch (const std::exception& e) {
         return std::string("refused: ") + e.what();
      }
   });
}

}  // namespace

// The database file is opened once without waiting and judged by what was opened: a pipe at
// its name is refused at once (not waited on for a writer), a device or a directory is
// refused for what it is, not taken for a file with an unreadable header.
TEST_F(mapped_file, a_database_file_that_is_not_regular_is_refused_for_what_it_is) {
   const auto fifo = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << std::strerror(errno); };
   const auto null_link = [](const fs::path& p) { fs::create_symlink("/dev/null", p); };
   const auto directory = [](const fs::path& p) { fs::create_directory(p); };
   const not_regular_case cases[] = {
      {"pipe, read-only", false, fifo, "a named pipe (FIFO)"},
      {"pipe, writable", true, fifo, "a named pipe (FIFO)"},
      {"link to /dev/null, read-only", false, null_link, "a character device"},
      {"link to /dev/null, writable", true, null_link, "a character device"},
      {"directory, read-only", false, directory, "a directory"},
      {"directory, writable", true, directory, "a directory"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      fs::remove_all(file());
      c.make(file());
      const auto kind_before = fs::symlink_status(file()).type();
      const std::string verdict = open_in_child(dir, c.writable);
      EXPECT_EQ(verdict, "refused: cannot open database file " + fs::absolute(file()).string() + ": it is " + c.kind +
                            ", not a regular file");
      EXPECT_EQ(fs::symlink_status(file()).type(), kind_before) << "what was refused is left as it was";
   }
}

// ---- room of the database file ----------------------------------------------------------
// The file reaches only as far as its segment, and every step of growth is reserved in the
// file before the segment reaches into it: a full file system or a file-size limit is an
// error naming the file, never a page that faults (SIGBUS) or a call that kills (SIGXFSZ).

namespace {

/// What a database in `dir` of `size` bytes said when 1 MiB blocks were allocated from it until
/// it refused: "created", then "full after N MiB: <what>" with the refusal's class and code.
std::string fill_database(const fs::path& dir, uint64_t size) {
   std::string said;
   try {
      pmf f(dir, true, size, false, pmf::mapped);
      said = "created";
      uint64_t mib = 0;
      try {
         for (;; ++mib) f.segment()->allocate(MiB);
      } catch (const tovarix::database_file_error& e) {
         said += ", full after " + std::to_string(mib) + " MiB: database_file_error " +
                 std::to_string(e.code().value()) + " " + e.what() + " [" + e.file().string() + "]";
      } catch (const boost::interprocess::bad_alloc&) {
         said += ", full after " + std::to_string(mib) + " MiB: bad_alloc";
      }
      // What was allocated stays usable, and the database closes clean.
      f.segment()->allocate(1024);
      f.close();
      said += ", closed";
   } catch (const tovarix::database_file_error& e) {
      said += "refused: database_file_error " + std::to_string(e.code().value()) + " " + e.what() + " [" +
              e.file().string() + "]";
   } catch (const std::exception& e) {
      said += std::string("other error: ") + e.what();
   }
   return said;
}

}  // namespace

TEST_F(mapped_file, a_full_file_system_is_an_error_naming_the_file_never_a_signal) {
   const std::string db = (dir / "tmpfs" / "state" / "shared_memory.bin").string();
   fs::create_directories(dir / "tmpfs");
   struct row {
      std::string name;
      std::string tmpfs_size;
      off_t spare;  ///< bytes left free on it; -1: none taken
      std::string said;
   };
   const std::string no_room = std::to_string(ENOSPC) + " the database file " + db;
   const row rows[] = {
      {"no byte free", "512k", 0, "refused: database_file_error " + no_room + " cannot grow to 8388608 bytes: " +
                                       std::strerror(ENOSPC) + " [" + db + "]"},
      {"64 KiB free", "512k", 64 * 1024, "refused: database_file_error " + no_room +
                                             " cannot grow to 8388608 bytes: " + std::strerror(ENOSPC) + " [" + db + "]"},
      // Room for the first steps, not for the database's size: the allocation that finds no
      // room is refused, the rest stays and closes.
      {"24 MiB for a 64 MiB database", "24m", -1, "created, full after "},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      const std::string said = jx_test::answer_in_child([&] {
         if (!jx_test::mount_tmpfs(dir / "tmpfs", r.tmpfs_size)) return std::string("no tmpfs");
         if (r.spare >= 0) jx_test::fill_to(dir / "tmpfs" / ".filler", r.spare);
         std::string answer = fill_database(dir / "tmpfs" / "state", 64 * MiB);
         std::error_code ec;
         answer += fs::exists(db, ec) ? " (file kept)" : " (no file)";
         if (fs::exists(db, ec)) {
            struct stat st {};
            ::stat(db.c_str(), &st);
            if (static_cast<uint64_t>(st.st_blocks) * 512 < static_cast<uint64_t>(st.st_size)) answer += " (holes)";
         }
         return answer;
      });
      if (said == "no tmpfs") GTEST_SKIP() << "no private mount namespace with a tmpfs can be made here";
      ASSERT_NE(said, "never answered") << "the child died, of a signal";
      if (r.spare >= 0) {
         EXPECT_EQ(said, r.said + " (no file)") << "a refused new file is not left behind";
      } else {
         EXPECT_EQ(said.rfind(r.said, 0), 0u) << said;
         EXPECT_NE(said.find("MiB: database_file_error " + no_room + " cannot grow to "), std::string::npos) << said;
         EXPECT_NE(said.find(std::strerror(ENOSPC)), std::string::npos) << said;
         EXPECT_NE(said.find(", closed (file kept)"), std::string::npos) << said;
         EXPECT_EQ(said.find("(holes)"), std::string::npos) << said;
      }
   }
}

TEST_F(mapped_file, the_segment_grows_in_large_reserved_steps_to_its_size) {
   pmf::platform_hooks h;
   auto calls = std::make_shared<int>(0);
   h.reserve = [calls](int fd, off_t offset, off_t length) {
      ++*calls;
      return ::posix_fallocate(fd, offset, length);
   };
   pmf::set_platform_hooks(h);
   {
      pmf f(dir, true, 64 * MiB, false, pmf::mapped);
      EXPECT_EQ(fs::file_size(file()), 8 * MiB) << "a first part of the size";
      EXPECT_GT(f.segment()->get_free_memory(), 63 * MiB) << "the free memory counts the room to grow into";
      // 40 MiB in small rows: a few steps, none per page.
      for (int i = 0; i < 40 * 1024; ++i) f.segment()->allocate(1000);
      EXPECT_LE(*calls, 8);
      const uint64_t reach = fs::file_size(file());
      EXPECT_GE(reach, 40 * MiB);
      EXPECT_LE(reach, 64 * MiB);
      EXPECT_EQ(f.get_region_to_save().second, reach);
      struct stat st {};
      ASSERT_EQ(::stat(file().c_str(), &st), 0);
      EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, reach) << "every step is reserved";
      // An object in the grown part belongs to the segment.
      char* late = static_cast<char*>(f.segment()->allocate(16));
      EXPECT_TRUE(pmf::get_allocator<char>(late).has_value());
      // Beyond the database's size: refused as Boost refuses, the size is kept.
      EXPECT_THROW(f.segment()->allocate(32 * MiB), boost::interprocess::bad_alloc);
      EXPECT_LE(fs::file_size(file()), 64 * MiB);
   }
   EXPECT_EQ(byte_at(file(), 8), 0) << "closed clean";
}

TEST_F(mapped_file, a_refused_reservation_or_a_file_size_limit_is_told_with_the_file) {
   struct row {
      std::string name;
      int reserve_error;          ///< what the reservation answers, 0: the real call
      uint64_t limit;             ///< RLIMIT_FSIZE, 0: none
      std::string created_said;   ///< what a new 64 MiB database says
   };
   const std::string f = fs::absolute(file()).string();
   const row rows[] = {
      {"an I/O error", EIO, 0,
       "refused: database_file_error " + std::to_string(EIO) + " the database file " + f +
          " cannot grow to 8388608 bytes: " + std::strerror(EIO) + " [" + f + "]"},
      {"a 1 KiB limit", 0, 1024,
       "refused: database_file_error " + std::to_string(EFBIG) + " the database file " + f +
          " needs 8388608 bytes, more than the file-size limit of 1024 bytes: " + std::strerror(EFBIG) + " [" + f + "]"},
      {"a 20 MiB limit", 0, 20 * MiB, "created, full after "},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      fs::remove_all(dir);
      pmf::platform_hooks h;
      if (r.reserve_error != 0) h.reserve = [e = r.reserve_error](int, off_t, off_t) { return e; };
      if (r.limit != 0)
         h.file_size_limit = [l = r.limit](struct rlimit& limit) {
            limit.rlim_cur = l;
            limit.rlim_max = RLIM_INFINITY;
            return 0;
         };
      pmf::set_platform_hooks(h);
      const std::string said = fill_database(dir, 64 * MiB);
      pmf::set_platform_hooks({});
      if (r.limit != 20 * MiB) {
         EXPECT_EQ(said, r.created_said);
         EXPECT_FALSE(fs::exists(file())) << "a refused new file is not left behind";
         continue;
      }
      // The file grows to the limit, not past it, and the refusal gives both sizes.
      EXPECT_EQ(said.rfind(r.created_said, 0), 0u) << said;
      EXPECT_NE(said.find("MiB: database_file_error " + std::to_string(EFBIG) + " the database file " + f + " needs "),
                std::string::npos) << said;
      EXPECT_NE(said.find(" bytes, more than the file-size limit of 20971520 bytes: " + std::string(std::strerror(EFBIG))),
                std::string::npos) << said;
      EXPECT_NE(said.find(", closed"), std::string::npos) << said;
      EXPECT_LE(fs::file_size(file()), 20 * MiB);
      EXPECT_GE(fs::file_size(file()), 19 * MiB);
   }
}

// The real limit, with SIGXFSZ at its default: no call that would exceed it is made.
TEST_F(mapped_file, a_file_size_limit_never_kills_the_process) {
   const std::string said = jx_test::answer_in_child([&] {
      ::signal(SIGXFSZ, SIG_DFL);
      const struct rlimit limit {20 * MiB, 20 * MiB};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("no limit");
      return fill_database(dir, 64 * MiB);
   });
   ASSERT_NE(said, "never answered") << "the child died, of a signal";
   EXPECT_EQ(said.rfind("created, full after ", 0), 0u) << said;
   EXPECT_NE(said.find("file-size limit of 20971520 bytes"), std::string::npos) << said;
   EXPECT_LE(fs::file_size(file()), 20 * MiB);
}

namespace {

/// The size of `p` and the bytes the file system holds for it.
std::pair<uint64_t, uint64_t> size_and_room(const fs::path& p) {
   struct stat st {};
   if (::stat(p.c_str(), &st) != 0) return {0, 0};
   return {static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_blocks) * 512};
}

/// The exact class of the exception being handled: a derived class must not pass for its base.
std::string class_in_flight() {
   try {
      throw;
   } catch (const tovarix::database_address_space_error&) {
      return "database_address_space_error";
   } catch (const tovarix::database_file_error&) {
      return "database_file_error";
   } catch (const boost::interprocess::bad_alloc& e) {
      return typeid(e) == typeid(boost::interprocess::bad_alloc) ? "bad_alloc" : "a class derived from bad_alloc";
   } catch (const std::exception& e) {
      return std::string("other: ") + e.what();
   }
}

}  // namespace

// A database that reaches its size is out of memory, as Boost says it: nothing about its file
// failed. An allocation that the room left cannot give is refused before any room is reserved.
TEST_F(mapped_file, an_allocation_beyond_the_database_size_is_refused_at_once_as_memory) {
   struct row {
      std::string name;
      std::function<void(pmf::segment_manager&)> before;  ///< what is allocated first
      uint64_t bytes;                                     ///< then this one allocation
      std::string said;                                   ///< "allocated" or the exact class refusing it
      bool reserves;                                      ///< whether a reservation may be made for it
   };
   const row rows[] = {
      {"more than the whole size", [](pmf::segment_manager&) {}, 80 * MiB, "bad_alloc", false},
      {"more than the room left and the free block at the end",
       [](pmf::segment_manager& s) { s.allocate(2 * MiB); }, 62 * MiB + 512 * 1024, "bad_alloc", false},
      // The free block at the end joins the new room: this fits.
      {"the room left with the free block at the end", [](pmf::segment_manager& s) { s.deallocate(s.allocate(MiB)); },
       60 * MiB, "allocated", true},
      {"at the size, after 1 MiB blocks filled it",
       [](pmf::segment_manager& s) {
          try {
             for (;;) s.allocate(MiB);
          } catch (const boost::interprocess::bad_alloc&) {
          }
       },
       MiB, "bad_alloc", false},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      fs::remove_all(dir);
      pmf f(dir, true, 64 * MiB, false, pmf::mapped);
      // What the file held before a refusal filled it for nothing.
      std::string first_said = "allocated";
      try {
         r.before(*f.segment());
      } catch (...) {
         first_said = class_in_flight();
      }
      EXPECT_EQ(first_said, "allocated");
      const uint64_t size_before = fs::file_size(file());
      auto calls = std::make_shared<int>(0);
      pmf::platform_hooks h;
      h.reserve = [calls](int fd, off_t offset, off_t length) {
         ++*calls;
         return ::posix_fallocate(fd, offset, length);
      };
      pmf::set_platform_hooks(h);
      std::string said = "allocated";
      try {
         f.segment()->allocate(r.bytes);
      } catch (...) {
         said = class_in_flight();
      }
      pmf::set_platform_hooks({});
      EXPECT_EQ(said, r.said);
      if (!r.reserves) {
         EXPECT_EQ(*calls, 0) << "room was reserved for an allocation that cannot fit";
         EXPECT_EQ(fs::file_size(file()), size_before);
      }
      EXPECT_LE(fs::file_size(file()), 64 * MiB);
      EXPECT_EQ(f.get_region_to_save().second, fs::file_size(file())) << "the file is as long as its segment";
      EXPECT_TRUE(f.segment()->check_sanity());
   }
}

// A step of growth is half the file; a file system without room for it is asked again for what
// the allocation needs, so the file ends within a small margin of the state. What a refused
// reservation kept (ext4 keeps the blocks it found, and the length they reach) is cut off.
TEST_F(mapped_file, a_refused_step_is_asked_again_for_what_the_allocation_needs_and_leaves_nothing) {
   struct row {
      std::string name;
      bool keeps_what_it_got;  ///< the refused call extends the file as far as it could
   };
   constexpr uint64_t room = 20 * MiB;  ///< where the file system runs out, for the file
   for (const row& r : {row{"a refusal that gives nothing", false}, row{"a refusal that keeps what it got", true}}) {
      SCOPED_TRACE(r.name);
      fs::remove_all(dir);
      pmf::platform_hooks h;
      h.reserve = [keeps = r.keeps_what_it_got](int fd, off_t offset, off_t length) {
         if (static_cast<uint64_t>(offset + length) <= room) return ::posix_fallocate(fd, offset, length);
         if (keeps && static_cast<uint64_t>(offset) < room &&
             ::posix_fallocate(fd, offset, static_cast<off_t>(room) - offset) != 0)
            return EIO;
         return ENOSPC;
      };
      pmf::set_platform_hooks(h);
      const std::string said = fill_database(dir, 64 * MiB);
      pmf::set_platform_hooks({});
      const std::string full = "created, full after ";
      ASSERT_EQ(said.rfind(full, 0), 0u) << said;
      const uint64_t mib = std::stoull(said.substr(full.size()));
      EXPECT_NE(said.find(" MiB: database_file_error " + std::to_string(ENOSPC) + " the database file "),
                std::string::npos) << said;
      EXPECT_NE(said.find(", closed"), std::string::npos) << said;
      // 20 MiB hold 19 blocks of 1 MiB with their headers and the segment's own data.
      EXPECT_GE(mib, 19u) << said;
      const auto [size, reserved] = size_and_room(file());
      EXPECT_LE(size, room);
      EXPECT_LE(size, (mib + 1) * MiB + 128 * 1024) << "the file ends within a small margin of the state";
      EXPECT_GE(reserved, size);
      pmf reopened(dir, false, 0, false, pmf::mapped);
      EXPECT_EQ(reopened.get_region_to_save().second, size) << "nothing of the file lies past its segment";
   }
}

// On a file system short of room (a tight tmpfs) a refused reservation costs as much as it has
// free: the call takes all of it first. Once a step is refused, growth asks at most half of what
// the file system has free, or what the allocation needs, so that few calls are refused however
// many rows follow. A quota's refusal, which the free room does not show, is asked again for
// less each time, and like a full file system it ends only when what the allocation needs fails.
TEST_F(mapped_file, once_a_step_is_refused_growth_asks_what_the_file_system_has_free) {
   struct row {
      std::string name;
      int refusal;
      int most_refused;  ///< reservations refused while the rows fill the room, the last one included
   };
   constexpr uint64_t room = 24 * MiB;  ///< where the reservations of the file run out
   for (const row& r : {row{"a full tmpfs", ENOSPC, 2}, row{"a quota", EDQUOT, 16}}) {
      SCOPED_TRACE(r.name);
      fs::remove_all(dir);
      auto refused = std::make_shared<int>(0);
      pmf::platform_hooks h;
      h.reserve = [refused, err = r.refusal](int fd, off_t offset, off_t length) {
         if (static_cast<uint64_t>(offset + length) <= room) return ::posix_fallocate(fd, offset, length);
         ++*refused;
         return err;
      };
      // A tmpfs of `room` bytes, as far as the file is concerned; under a quota it looks roomy.
      h.file_system = [quota = r.refusal == EDQUOT](int fd, struct statfs& info) {
         struct stat st {};
         if (::fstat(fd, &st) != 0) return -1;
         info = {};
         info.f_type = 0x01021994;
         info.f_bsize = 4096;
         const auto end = static_cast<uint64_t>(st.st_size);
         info.f_bavail = quota ? 1u << 20 : (room > end ? (room - end) / 4096 : 0);
         return 0;
      };
      pmf::set_platform_hooks(h);
      uint64_t rows = 0;
      std::string said = "never refused";
      {
         pmf f(dir, true, 64 * MiB, false, pmf::mapped);
         try {
            for (;; ++rows) std::memset(f.segment()->allocate(1000), 7, 1000);
         } catch (const tovarix::database_file_error& e) {
            said = std::strerror(e.code().value());
         }
      }
      pmf::set_platform_hooks({});
      EXPECT_EQ(said, std::strerror(r.refusal));
      EXPECT_GE(rows * 1000, room - 2 * MiB) << "the rows fill the room";
      EXPECT_LE(*refused, r.most_refused) << "reservations refused";
      EXPECT_EQ(byte_at(file(), 8), 0) << "closed clean";
   }
}

// Files written beside the database (a block log, its index) need room while it grows: on a
// file system nearly full, a step of half the file is made smaller so that 4 MiB stay free, as
// long as the allocation fits in the rest. Only what an allocation needs may take that room, so
// the rows still fill the file system to its end.
TEST_F(mapped_file, a_step_of_growth_leaves_other_files_room_while_the_allocation_fits) {
   struct row {
      std::string name;
      std::string tmpfs_size;
      uint64_t size;  ///< of the tmpfs
   };
   // The file starts at 8 MiB and grows by half: past 12 MiB it asks 6 MiB more, which a tmpfs
   // of these sizes has, with less than 4 MiB left.
   const row rows[] = {{"a step that would leave 2 MiB", "20m", 20 * MiB},
                       {"a step that would leave 1 MiB", "19m", 19 * MiB},
                       {"a step that would leave nothing", "18m", 18 * MiB}};
   constexpr uint64_t row_size = 1000;
   constexpr uint64_t kept_free = 4 * MiB;
   fs::create_directories(dir / "tmpfs");
   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      const std::string said = jx_test::answer_in_child([&] {
         if (!jx_test::mount_tmpfs(dir / "tmpfs", r.tmpfs_size)) return std::string("no tmpfs");
         const auto free_now = [&] {
            struct statfs info {};
            if (::statfs((dir / "tmpfs").c_str(), &info) != 0) return uint64_t{0};
            return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_bsize);
         };
         uint64_t rows_in = 0, free_after_growth = 0;
         std::string end = "never refused";
         try {
            pmf f(dir / "tmpfs" / "state", true, 64 * MiB, false, pmf::mapped);
            try {
               for (;; ++rows_in) {
                  std::memset(f.segment()->allocate(row_size), 7, row_size);
                  if (rows_in * row_size == 13 * MiB / row_size * row_size) free_after_growth = free_now();
               }
            } catch (const tovarix::database_file_error& e) {
               end = std::strerror(e.code().value());
            }
         } catch (const std::exception& e) {
            return std::string("other error: ") + e.what();
         }
         return std::to_string(free_after_growth) + " " + std::to_string(rows_in) + " " + end;
      });
      if (said == "no tmpfs") GTEST_SKIP() << "no private mount namespace with a tmpfs can be made here";
      ASSERT_NE(said, "never answered") << "the child died, of a signal";
      std::istringstream in(said);
      uint64_t free_after_growth = 0, rows_in = 0;
      in >> free_after_growth >> rows_in;
      std::string end;
      std::getline(in >> std::ws, end);
      ASSERT_TRUE(in || in.eof()) << said;
      EXPECT_GE(free_after_growth, kept_free) << "free after the growth past 12 MiB: " << said;
      EXPECT_EQ(end, std::strerror(ENOSPC)) << said;
      EXPECT_GE(rows_in * row_size, r.size - 2 * MiB) << "the rows fill the file system: " << said;
   }
}

// Where reserved room does not hold, a margin stays free for the database's own pages written
// again; the files beside it get their room on top of that margin, not out of it. btrfs tells an
// allocation in its free count only some time later: the database counts what it took itself, so
// a count that lags by the last step still keeps the margin.
TEST_F(mapped_file, where_room_does_not_hold_other_files_get_room_beyond_the_margin) {
   constexpr uint64_t room = 40 * MiB;  ///< where the file system runs out, for the file
   struct row {
      std::string name;
      bool lags;  ///< the free count shows the file as it was before its last reservation
   };
   for (const row& r : {row{"an exact free count", false}, row{"a free count a reservation late", true}}) {
      SCOPED_TRACE(r.name);
      static uint64_t shown_end = 0;  ///< the file's end as the free count shows it
      shown_end = 0;
      pmf::platform_hooks h;
      h.reserve = [lags = r.lags](int fd, off_t offset, off_t length) {
         struct stat st {};
         if (::fstat(fd, &st) != 0) return errno;
         if (static_cast<uint64_t>(offset + length) > room) return ENOSPC;
         const int err = ::posix_fallocate(fd, offset, length);
         if (lags) shown_end = static_cast<uint64_t>(st.st_size);
         return err;
      };
      // An overlay whose upper layer cannot be told: room reserved there is not trusted to hold.
      h.file_system = [lags = r.lags](int fd, struct statfs& info) {
         struct stat st {};
         if (::fstat(fd, &st) != 0) return -1;
         info = {};
         info.f_type = 0x794C7630;
         info.f_bsize = 4096;
         const auto end = lags ? shown_end : static_cast<uint64_t>(st.st_size);
         info.f_bavail = room > end ? (room - end) / 4096 : 0;
         return 0;
      };
      pmf::set_platform_hooks(h);
      constexpr uint64_t row_size = 1000;
      uint64_t rows_in = 0, least_free = room;
      std::string end = "never refused";
      {
         pmf f(dir, true, 64 * MiB, false, pmf::mapped);
         try {
            for (;; ++rows_in) {
               std::memset(f.segment()->allocate(row_size), 7, row_size);
               // The file grows by half, 8 to 12, 18 and 27 MiB: the next step, of 13.5 MiB,
               // would take all but the margin (8 MiB) of the 13 MiB left.
               if (rows_in == 27 * MiB / row_size) least_free = room - fs::file_size(file());
            }
         } catch (const tovarix::database_file_error& e) {
            end = std::strerror(e.code().value());
         }
         least_free = std::min<uint64_t>(least_free, room - std::min<uint64_t>(room, fs::file_size(file())) + 4 * MiB);
      }
      pmf::set_platform_hooks({});
      EXPECT_GE(least_free, 8 * MiB + 4 * MiB) << "the margin and 4 MiB for other files";
      EXPECT_EQ(end, std::strerror(ENOSPC));
      EXPECT_GE(rows_in * row_size, room - 8 * MiB - 2 * MiB) << "the rows fill the room up to the margin";
      EXPECT_EQ(byte_at(file(), 8), 0) << "closed clean";
      fs::remove(file());
   }
}

// A look at the file system that fails is no answer (neither "not tmpfs" nor "not btrfs", which
// would skip turning copy-on-write off and the refusal): the open stops with the reason, names
// the file, and leaves an existing file as it was and no new one behind.
TEST_F(mapped_file, a_failed_look_at_the_file_system_stops_the_open_with_its_reason) {
   struct row {
      std::string name;
      bool existing;
      bool writable;
      pmf::map_mode mode;
   };
   const row rows[] = {
      {"a new database", false, true, pmf::mapped},
      {"an existing one opened for writing", true, true, pmf::mapped},
      {"an existing one opened for writing in private mode", true, true, pmf::mapped_private},
      {"an existing one read in heap mode", true, false, pmf::heap},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      fs::remove_all(dir);
      if (r.existing) create_with(pmf::mapped, "kept");
      const auto before = r.existing ? read_file(file()) : std::vector<char>{};
      const std::string said = jx_test::answer_in_child([&] {
         if (!jx_test::fail_calls(jx_test::call_kind::file_system, "shared_memory.bin", EIO, 1000))
            return std::string("no seccomp");
         try {
            pmf f(dir, r.writable, 4 * MiB, false, r.mode);
            return std::string("opened");
         } catch (const std::exception& e) {
            return std::string(e.what());
         }
      });
      if (said == "no seccomp") GTEST_SKIP() << "this system does not let a process answer its own calls";
      EXPECT_NE(said.find("the file system of the database file " + fs::absolute(file()).string() +
                          " cannot be examined: " + std::strerror(EIO)),
                std::string::npos) << said;
      if (r.existing) {
         EXPECT_TRUE(jx_test::same_bytes(read_file(file()), before)) << "the file is as it was";
      } else {
         EXPECT_FALSE(fs::exists(file())) << "a new file is not left behind";
      }
   }
}

// A page of the mapping that faults all the same (here the file cut short by another program; a
// full copy-on-write file system, or room shared with a snapshot, elsewhere) ends the process in
// words: the database file and its room named, the temporaries registered for removal at a
// termination signal removed, the file left as a kill leaves it, marked dirty.
TEST_F(mapped_file, a_fault_in_the_mapping_ends_the_process_in_words_and_removes_temporaries) {
   // The access that faults is told as it was: a page written, or a page only read.
   for (const bool write : {true, false}) {
      SCOPED_TRACE(write ? "a page written" : "a page read");
      fs::remove_all(dir);
      fs::create_directories(dir);
      const fs::path temporary = dir / "jx-temporary";
      int err[2];
      ASSERT_EQ(::pipe(err), 0);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
         ::close(err[0]);
         ::dup2(err[1], 2);
         ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test; the verdict is how it ended
         fs::create_directories(temporary / "inside");
         const jx::cleanup_on_signal remove_at_signal(temporary, jx::cleanup_on_signal::kind::directory);
         pmf f(dir, true, 64 * MiB, false, pmf::mapped);
         auto* p = static_cast<volatile char*>(f.segment()->allocate(4 * MiB));
         std::memset(const_cast<char*>(p), 1, 4 * MiB);
         const int other = ::open(file().c_str(), O_RDWR | O_CLOEXEC);
         if (other < 0 || ::ftruncate(other, 4096) != 0) ::_exit(3);
         if (write) p[4 * MiB - 1] = 2;
         else if (p[4 * MiB - 1] == 7) ::_exit(5);
         ::_exit(4);
      }
      ::close(err[1]);
      std::string said;
      char buf[512];
      for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) != 0;) {
         if (n > 0) said.append(buf, static_cast<size_t>(n));
         else if (errno != EINTR) break;
      }
      ::close(err[0]);
      int status = 0;
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
      EXPECT_EQ(WEXITSTATUS(status), tovarix::mapping_fault_exit_status);
      EXPECT_NE(said.find("the state database file " + fs::absolute(file()).string() + " faulted at a page " +
                          (write ? "written into it" : "read from it") + ": its file system ("),
                std::string::npos) << said;
      EXPECT_NE(said.find(" bytes are free there; the command stops"), std::string::npos) << said;
      EXPECT_FALSE(fs::exists(temporary)) << "the temporaries are removed";
      EXPECT_EQ(byte_at(file(), 8), 1) << "left marked dirty, as a kill leaves it";
   }
}

// The snapshot loader fills one database from several threads. A reservation, which may take
// seconds, holds none of them up: an allocation that fits goes on meanwhile. Growth under
// allocations of every size from every thread leaves each block whole and the allocator sound.
TEST_F(mapped_file, several_threads_fill_one_database_and_a_slow_reservation_holds_none_up) {
   // ---- a reservation in progress, and an allocation that fits
   {
      pmf f(dir, true, 64 * MiB, false, pmf::mapped);
      struct gate {
         std::mutex m;
         std::condition_variable cv;
         bool reserving = false;
         bool fitted = false;
      };
      auto g = std::make_shared<gate>();
      pmf::platform_hooks h;
      h.reserve = [g](int fd, off_t offset, off_t length) {
         {
            std::unique_lock lock(g->m);
            g->reserving = true;
            g->cv.notify_all();
            // However long the machine takes: an allocation that waited for this call to
            // return would never come, and the test's timeout then fails it.
            g->cv.wait(lock, [&] { return g->fitted; });
         }
         return ::posix_fallocate(fd, offset, length);
      };
      pmf::set_platform_hooks(h);
      std::string grower_said = "allocated";
      std::thread grower([&] {
         try {
            f.segment()->allocate(12 * MiB);
         } catch (...) {
            grower_said = class_in_flight();
         }
      });
      {
         // An allocation larger than the free room grows the segment: it reaches the reservation.
         std::unique_lock lock(g->m);
         g->cv.wait(lock, [&] { return g->reserving; });
      }
      void* small = f.segment()->allocate(1024);
      {
         std::lock_guard lock(g->m);
         g->fitted = true;
         g->cv.notify_all();
      }
      grower.join();
      pmf::set_platform_hooks({});
      EXPECT_NE(small, nullptr);
      EXPECT_EQ(grower_said, "allocated");
      EXPECT_GE(fs::file_size(file()), 12 * MiB);
   }

   // ---- many threads, many steps: a file system that has room for no step larger than what
   // an allocation needs makes every such allocation grow the segment.
   {
      pmf::platform_hooks h;
      h.reserve = [](int fd, off_t offset, off_t length) {
         // The first part of a new file (at offset 0) is given.
         return offset > 0 && length > 1024 * 1024 ? ENOSPC : ::posix_fallocate(fd, offset, length);
      };
      pmf::set_platform_hooks(h);
   }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
   constexpr int rounds = 2;
#else
   constexpr int rounds = 12;
#endif
   constexpr int threads = 8;
   for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      fs::remove_all(dir);
      pmf f(dir, true, 160 * MiB, false, pmf::mapped);
      auto* seg = f.segment();
      std::vector<std::string> faults(threads);
      std::vector<std::thread> workers;
      for (int t = 0; t < threads; ++t) {
         workers.emplace_back([&, t] {
            struct block {
               unsigned char* at;
               size_t size;
               unsigned char mark;
            };
            std::vector<block> kept;
            uint64_t state = 0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(t + 1 + round * threads);
            const auto next = [&] {
               state ^= state << 13;
               state ^= state >> 7;
               state ^= state << 17;
               return state;
            };
            uint64_t total = 0;
            while (total < 8 * MiB) {
               // Mostly small rows, now and then a block larger than any free one.
               const size_t size = next() % 32 == 0 ? 256 * 1024 + next() % (512 * 1024) : 16 + next() % 4096;
               unsigned char* p = nullptr;
               try {
                  p = static_cast<unsigned char*>(seg->allocate(size));
               } catch (...) {
                  faults[t] = "refused after " + std::to_string(total) + " bytes: " + class_in_flight();
                  break;
               }
               const auto mark = static_cast<unsigned char>(next());
               std::memset(p, mark, size);
               kept.push_back({p, size, mark});
               total += size;
               if (next() % 4 == 0) {
                  const size_t i = next() % kept.size();
                  seg->deallocate(kept[i].at);
                  total -= kept[i].size;
                  kept[i] = kept.back();
                  kept.pop_back();
               }
            }
            for (const auto& b : kept) {
               for (size_t i = 0; i < b.size; ++i)
                  if (b.at[i] != b.mark) {
                     faults[t] += "; a block was overwritten";
                     return;
                  }
            }
         });
      }
      for (auto& w : workers) w.join();
      for (int t = 0; t < threads; ++t) EXPECT_EQ(faults[t], "") << "thread " << t;
      EXPECT_TRUE(seg->check_sanity());
      const auto [size, reserved] = size_and_room(file());
      EXPECT_EQ(f.get_region_to_save().second, size) << "the file is as long as its segment";
      EXPECT_GE(reserved, size);
   }
   pmf::set_platform_hooks({});
}

// A file of an older build is as long as its database, sparse past what its rows reached, and
// its segment spans it all. It is brought into the form of a new file at its first writable
// open: cut to its segment's last allocation, reserved, and grown in steps from there.
namespace {

/// Copies `from` into the new file `to` made as the database makes its own: copy-on-write turned
/// off while it is empty, where its file system has it. A plain copy (fs::copy_file) keeps it
/// on, and a btrfs file with it on is refused for writing.
void copy_as_the_database_makes(const fs::path& from, const fs::path& to) {
   const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
   if (in < 0) throw std::system_error(errno, std::generic_category(), "open " + from.string());
   jx::scoped_exit close_in([in] { ::close(in); });
   struct stat st {};
   if (::fstat(in, &st) != 0) throw std::system_error(errno, std::generic_category(), "fstat " + from.string());
   const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
   if (out < 0) throw std::system_error(errno, std::generic_category(), "create " + to.string());
   jx::scoped_exit close_out([out] { ::close(out); });
   tovarix::detail::require_room_that_holds(out, to, true, tovarix::detail::judge_room(out, to));
   for (off_t at = 0; at < st.st_size;) {
      const ssize_t n = ::sendfile(out, in, &at, static_cast<size_t>(st.st_size - at));
      if (n <= 0) throw std::system_error(n < 0 ? errno : EIO, std::generic_category(), "copy into " + to.string());
   }
}

/// Makes in `dir` the file of an older build: as long as its database of 100 MiB, sparse, its
/// segment spanning it all, with a "payload" of 3 MiB of 'r' ending in a zero byte.
void make_old_full_size_file(const fs::path& dir) {
   // An older build: the file grows without room taken for it.
   pmf::platform_hooks h;
   h.reserve = [](int fd, off_t offset, off_t length) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) return errno;
      return st.st_size >= offset + length || ::ftruncate(fd, offset + length) == 0 ? 0 : errno;
   };
   pmf::set_platform_hooks(h);
   pmf f(dir, true, 100 * MiB, false, pmf::mapped);
   // Just less than its whole room: the segment spans the file to its end.
   f.segment()->deallocate(f.segment()->allocate(100 * MiB - 64 * 1024));
   pmf::set_platform_hooks({});
   auto* p = f.segment()->construct<char>("payload")[3 * MiB]('r');
   p[3 * MiB - 1] = '\0';
   EXPECT_EQ(f.get_region_to_save().second, 100 * MiB) << "the segment spans the old file";
}

}  // namespace

TEST_F(mapped_file, an_old_full_size_sparse_file_is_cut_to_its_last_allocation) {
   if (const auto why = only_mapped_mode_here()) GTEST_SKIP() << *why;
   make_old_full_size_file(dir);
   ASSERT_EQ(fs::file_size(file()), 100 * MiB);
   ASSERT_LT(size_and_room(file()).second, 20 * MiB) << "the old form is sparse";

   struct row {
      std::string name;
      pmf::map_mode mode;
   };
   const fs::path old_copy = dir.parent_path() / (dir.filename().string() + "-old.bin");
   dirs.push_back(old_copy);
   copy_as_the_database_makes(file(), old_copy);
   for (const row& r : {row{"mapped", pmf::mapped}, row{"heap", pmf::heap}}) {
      SCOPED_TRACE(r.name);
      fs::remove(file());
      copy_as_the_database_makes(old_copy, file());
      {
         pmf f(dir, true, 100 * MiB, false, r.mode);
         EXPECT_EQ(f.db_size(), 100 * MiB);
         const uint64_t reach = f.get_region_to_save().second;
         EXPECT_GE(reach, 8 * MiB);
         EXPECT_LE(reach, 8 * MiB + 64 * 1024) << "cut to the end of its last allocation, its first part at least";
         const auto [size, reserved] = size_and_room(file());
         EXPECT_EQ(size, reach);
         EXPECT_GE(reserved, size) << "every byte of what is kept is reserved";
         auto found = f.segment()->find<char>("payload");
         ASSERT_NE(found.first, nullptr);
         EXPECT_EQ(std::string(found.first).size(), 3 * MiB - 1);
         // It grows again in reserved steps, to its size.
         f.segment()->allocate(40 * MiB);
         EXPECT_GE(size_and_room(file()).second, fs::file_size(file()));
         EXPECT_EQ(f.get_region_to_save().second, fs::file_size(file()));
      }
      EXPECT_EQ(byte_at(file(), 8), 0) << "closed clean";
   }
}

// An older build's sparse file that the file system has no room for is refused with the room it
// needs, not as a growth of a file already longer than that; it stays clean and whole.
TEST_F(mapped_file, an_old_sparse_file_without_room_is_refused_with_the_room_it_needs) {
   make_old_full_size_file(dir);
   pmf::set_platform_hooks({});
   ASSERT_EQ(fs::file_size(file()), 100 * MiB);
   pmf::platform_hooks refuse;
   refuse.reserve = [](int, off_t, off_t) { return ENOSPC; };
   pmf::set_platform_hooks(refuse);
   std::string said = "opened";
   try {
      pmf f(dir, true, 100 * MiB, false, pmf::mapped);
   } catch (const tovarix::database_file_error& e) {
      said = e.what();
   }
   pmf::set_platform_hooks({});
   const std::string start = "the database file " + fs::absolute(file()).string() + " of " +
                             std::to_string(100 * MiB) + " bytes";
   EXPECT_EQ(said.rfind(start, 0), 0u) << said;
   EXPECT_EQ(fs::file_size(file()), 100 * MiB) << "the file is not cut";
   EXPECT_NE(said.find(" bytes cannot be given room for its first "), std::string::npos) << said;
   EXPECT_NE(said.find(" bytes more room than the "), std::string::npos) << said;
   EXPECT_NE(said.find(std::strerror(ENOSPC)), std::string::npos) << said;
   EXPECT_EQ(said.find("cannot grow to"), std::string::npos) << said;
   EXPECT_EQ(byte_at(file(), 8), 0) << "left clean";
   pmf reader(dir, false, 0, false, pmf::mapped);
   const auto rows = reader.segment()->find_no_lock<char>("payload");
   ASSERT_NE(rows.first, nullptr);
   EXPECT_EQ(rows.second, 3 * MiB);
   EXPECT_EQ(rows.first[0], 'r');
   EXPECT_EQ(rows.first[3 * MiB - 2], 'r') << "the rows are whole";
}

// The whole database is mapped at its open: an address space (or its limit, `ulimit -v`) without
// room for it is told with the file, the size and the limit, and a new file is not left behind.
TEST_F(mapped_file, an_address_space_without_room_names_the_file_the_size_and_the_limit) {
   const std::string f = fs::absolute(file()).string();
   constexpr uint64_t beyond = uint64_t{1} << 47;  // more than a process's address space
   struct row {
      std::string name;
      uint64_t size;
      bool real_limit;  ///< set a limit of 2 GiB, in a child
      std::string said;
   };
   // This process's own limit, which the message gives (none, as a rule).
   struct rlimit own {};
   ASSERT_EQ(::getrlimit(RLIMIT_AS, &own), 0);
   const std::string own_limit = own.rlim_cur == RLIM_INFINITY
                                    ? std::string("the free address space of this process")
                                    : "the address-space limit of " + std::to_string(own.rlim_cur) + " bytes allows";
   std::vector<row> rows = {
      {"beyond the address space", beyond, false,
       "database_address_space_error " + std::to_string(ENOMEM) + " the database file " + f +
          " cannot be mapped whole: its " + std::to_string(beyond) + " bytes are more than " + own_limit + ": " +
          std::strerror(ENOMEM) + " [" + f + "]"},
   };
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
   // The sanitizers' own mappings need more room than any such limit leaves.
   rows.push_back({"ulimit -v 2 GiB", 4096 * MiB, true,
                   "database_address_space_error " + std::to_string(ENOMEM) + " the database file " + f +
                      " cannot be mapped whole: its " + std::to_string(4096 * MiB) +
                      " bytes are more than the address-space limit of " + std::to_string(2048 * MiB) +
                      " bytes allows: " + std::strerror(ENOMEM) + " [" + f + "]"});
#endif
   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      fs::remove_all(dir);
      const auto open = [&] {
         if (r.real_limit) {
            const struct rlimit limit {2048 * MiB, 2048 * MiB};
            if (::setrlimit(RLIMIT_AS, &limit) != 0) return std::string("no limit");
         }
         try {
            pmf db(dir, true, r.size, false, pmf::mapped);
            return std::string("opened");
         } catch (const tovarix::database_address_space_error& e) {
            return "database_address_space_error " + std::to_string(e.code().value()) + " " + e.what() + " [" +
                   e.file().string() + "]";
         } catch (...) {
            return class_in_flight();
         }
      };
      const std::string said = r.real_limit ? jx_test::answer_in_child(open) : open();
      EXPECT_EQ(said, r.said);
      EXPECT_FALSE(fs::exists(file())) << "a new file that could not be mapped is not left behind";
   }
}

// ---- on real file systems ----------------------------------------------------------------
// Each file system keeps reserved room its own way: tmpfs as pages, ext4 as blocks it may keep
// after a refusal, btrfs as extents that a page written again would leave (copy-on-write) unless
// the file overwrites in place. The database fills each one until refused, writes its rows
// again after they reached the disk, and is never ended by a signal.

namespace {

struct file_system_row {
   std::string name;
   std::string type;        ///< "tmpfs", "ext4" or "btrfs"
   uint64_t size;           ///< of the file system
   off_t spare;             ///< bytes left free on it before the database is opened
   std::string prepare;     ///< "", "old file" (of an older build, sparse and full-size), "copied file"
   std::string said;        ///< how the answer starts
   uint64_t least_mib = 0;  ///< 1 MiB blocks that must fit, of those the free room holds
};

/// Fills the database in `state` (holding `kept` bytes of rows already) with 1 MiB blocks, each
/// written whole, until it is refused; then syncs, writes every block again, syncs and closes.
/// What it said, with the file's form where that is amiss.
std::string fill_write_again_and_close(const fs::path& state, uint64_t db_size, uint64_t kept) {
   std::string said;
   try {
      pmf f(state, true, db_size, false, pmf::mapped);
      said = "opened";
      std::vector<unsigned char*> blocks;
      try {
         for (;;) {
            auto* p = static_cast<unsigned char*>(f.segment()->allocate(MiB));
            std::memset(p, 1, MiB);
            blocks.push_back(p);
         }
      } catch (const tovarix::database_file_error& e) {
         said += ", full after " + std::to_string(blocks.size()) + " MiB: database_file_error " +
                 std::to_string(e.code().value());
      } catch (...) {
         said += ", full after " + std::to_string(blocks.size()) + " MiB: " + class_in_flight();
      }
      const auto [base, length] = f.get_region_to_save();
      ::msync(const_cast<std::byte*>(base), length, MS_SYNC);
      for (auto* p : blocks) std::memset(p, 2, MiB);
      ::msync(const_cast<std::byte*>(base), length, MS_SYNC);
      said += ", written again";
      const auto [size, reserved] = size_and_room(state / "shared_memory.bin");
      if (size != length) said += " (the file is " + std::to_string(size) + " bytes, its segment " + std::to_string(length) + ")";
      if (reserved < size) said += " (holes)";
      if (size > kept + (blocks.size() + 2) * MiB) said += " (" + std::to_string(size) + " bytes for " + std::to_string(blocks.size()) + " MiB)";
      f.close();
      said += ", closed";
   } catch (const tovarix::database_file_error& e) {
      said += "refused: database_file_error " + std::to_string(e.code().value()) + " " + e.what();
   } catch (const std::exception& e) {
      said += std::string("refused: ") + e.what();
   }
   return said;
}

}  // namespace

TEST_F(mapped_file, on_real_file_systems_the_database_fills_its_room_and_never_faults) {
   if (::geteuid() != 0 || ::access("/dev/loop-control", R_OK | W_OK) != 0)
      GTEST_SKIP() << "loop devices need root and /dev/loop-control";
   const std::string db_name = "shared_memory.bin";
   const std::vector<file_system_row> rows = {
      {"tmpfs, 40 MiB free", "tmpfs", 48 * MiB, 40 * MiB, "", "opened, full after ", 36},
      {"ext4, 40 MiB free", "ext4", 64 * MiB, 40 * MiB, "", "opened, full after ", 34},
      // A new btrfs this small leaves about 47 MiB to data.
      {"btrfs of 128 MiB", "btrfs", 128 * MiB, -1, "", "opened, full after ", 30},
      {"tmpfs of 64 MiB, an old full-size file of 100 MiB", "tmpfs", 64 * MiB, -1, "old file", "opened, full after ", 40},
      {"btrfs, a file copied in with copy-on-write on", "btrfs", 128 * MiB, -1, "copied file",
       "refused: database_file_error " + std::to_string(EOPNOTSUPP) + " the database file ", 0},
   };
   // A small database to copy in, made where no file system is mounted.
   const fs::path source = make_temp(fs::temp_directory_path());
   {
      pmf f(source, true, 16 * MiB, false, pmf::mapped);
   }
   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      const fs::path image = dir / (r.type + ".img");
      const fs::path at = dir / "mnt";
      fs::create_directories(at);
      if (r.type != "tmpfs" && !jx_test::make_file_system_image(r.type, image, r.size))
         GTEST_SKIP() << "mkfs." << r.type << " is not installed or failed";
      const std::string said = jx_test::answer_in_child([&] {
         const bool mounted = r.type == "tmpfs" ? jx_test::mount_tmpfs(at, std::to_string(r.size / MiB) + "m")
                                                : jx_test::mount_image(image, r.type, at);
         if (!mounted) return std::string("not mounted");
         const fs::path state = at / "state";
         fs::create_directories(state);
         if (r.prepare == "copied file") {
            fs::copy_file(source / db_name, state / db_name);
         } else if (r.prepare == "old file") {
            // An older build grew the file without room taken for it, its segment to the end.
            pmf::platform_hooks h;
            h.reserve = [](int fd, off_t offset, off_t length) {
               struct stat st {};
               if (::fstat(fd, &st) != 0) return errno;
               return st.st_size >= offset + length || ::ftruncate(fd, offset + length) == 0 ? 0 : errno;
            };
            pmf::set_platform_hooks(h);
            {
               pmf old(state, true, 100 * MiB, false, pmf::mapped);
               old.segment()->deallocate(old.segment()->allocate(100 * MiB - 64 * 1024));
               std::memset(old.segment()->allocate(2 * MiB), 3, 2 * MiB);
            }
            pmf::set_platform_hooks({});
         }
         if (r.spare >= 0 && !jx_test::fill_to(at / ".filler", r.spare)) return std::string("not filled");
         std::string answer = fill_write_again_and_close(state, 64 * MiB, r.prepare == "old file" ? 2 * MiB : 0);
         if (r.prepare == "copied file") {
            // Reading it needs no room: it opens read-only.
            try {
               pmf reader(state, false, 0, false, pmf::mapped);
               answer += "; opens read-only";
            } catch (const std::exception& e) {
               answer += std::string("; read-only: ") + e.what();
            }
         }
         return answer;
      });
      fs::remove(image);
      if (said == "not mounted") GTEST_SKIP() << "a " << r.type << " could not be mounted here";
      if (said == "never answered") {
         ADD_FAILURE() << "the child died, of a signal";
         continue;
      }
      EXPECT_EQ(said.rfind(r.said, 0), 0u) << said;
      if (r.prepare == "copied file") {
         EXPECT_NE(said.find(" is on btrfs with copy-on-write on for it: room reserved for it would not hold"),
                   std::string::npos) << said;
         EXPECT_NE(said.find("; opens read-only"), std::string::npos) << said;
         continue;
      }
      EXPECT_NE(said.find(" MiB: database_file_error " + std::to_string(ENOSPC) + ", written again, closed"),
                std::string::npos) << said;
      if (said.rfind(r.said, 0) == 0) {
         const uint64_t mib = std::stoull(said.substr(r.said.size()));
         EXPECT_GE(mib, r.least_mib) << "a refused step is asked again for what the allocation needs: " << said;
      }
   }
}

// ---- where room is shared or hidden --------------------------------------------------------
// Room reserved for the file does not hold where a page written again needs room of its own: an
// overlay whose upper layer is btrfs (the layout of a container on a btrfs host), extents shared
// with a reflinked copy or a snapshot, a btrfs whose data room runs out (one made without mixed
// groups, whose pages need data room when written again). There the database keeps a margin of
// free room, gives shared extents room of their own before it writes, and refuses in words what
// it cannot have: it is never ended by a signal and never waits for room for ever.

namespace {

/// Sets FS_NOCOW_FL on the folder `p` (chattr +C), so that files made in it have copy-on-write off.
bool copy_on_write_off_for_new_files(const fs::path& p) {
   const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (fd < 0) return false;
   int flags = 0;
   const bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && ::ioctl(fd, FS_IOC_SETFLAGS, &(flags |= FS_NOCOW_FL)) == 0;
   ::close(fd);
   return ok;
}

bool copy_on_write_on(const fs::path& p) {
   const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) return true;
   int flags = 0;
   const bool on = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 || (flags & FS_NOCOW_FL) == 0;
   ::close(fd);
   return on;
}

/// Opens the database in `state` for writing, writes its "rows" again, closes: what it said.
std::string write_rows_again(const fs::path& state) {
   try {
      pmf f(state, true, 64 * MiB, false, pmf::mapped);
      auto found = f.segment()->find<char>("rows");
      if (found.first == nullptr) return "no rows";
      std::memset(found.first, 2, found.second);
      f.close();
      return "opened, written again, closed";
   } catch (const tovarix::database_file_error& e) {
      return "refused: database_file_error " + std::to_string(e.code().value()) + " " + e.what();
   } catch (const std::exception& e) {
      return std::string("refused: ") + e.what();
   }
}

/// Fills the database in `state` with rows of 512 bytes, each written, until refused; writes
/// every row again after they reached the disk, and closes.
std::string fill_with_small_rows(const fs::path& state) {
   std::string said;
   try {
      pmf f(state, true, 64 * MiB, false, pmf::mapped);
      said = "opened";
      std::vector<char*> rows;
      try {
         for (;;) {
            auto* p = static_cast<char*>(f.segment()->allocate(512));
            std::memset(p, 1, 512);
            rows.push_back(p);
         }
      } catch (const tovarix::database_file_error& e) {
         said += ", full: database_file_error " + std::to_string(e.code().value());
      } catch (...) {
         said += ", full: " + class_in_flight();
      }
      const auto [base, length] = f.get_region_to_save();
      ::msync(const_cast<std::byte*>(base), length, MS_SYNC);
      for (auto* p : rows) std::memset(p, 2, 512);
      f.close();
      said += ", written again, closed";
   } catch (const std::exception& e) {
      said += std::string("refused: ") + e.what();
   }
   return said;
}

}  // namespace

TEST_F(mapped_file, where_room_is_shared_or_hidden_the_database_never_faults_nor_waits) {
   if (::geteuid() != 0 || ::access("/dev/loop-control", R_OK | W_OK) != 0)
      GTEST_SKIP() << "loop devices need root and /dev/loop-control";
   struct row {
      std::string name;
      std::string type;
      uint64_t size;
      std::string setup;  ///< "overlay", "relative overlay", "reflink", "snapshot", "small rows", "full"
      std::string said;   ///< how the answer starts
      std::string holds;  ///< what else it holds
      bool mixed = false;  ///< btrfs made with -M: data and metadata in one room, so a cut needs room
   };
   const std::string shares = " bytes of its room with another file (a copy or a snapshot); writing them again needs";
   const std::vector<row> rows = {
      {"an overlay whose upper layer is btrfs", "btrfs", 128 * MiB, "overlay", "opened, full after ",
       " MiB: database_file_error " + std::to_string(ENOSPC) + ", written again, closed"},
      // Mounted from the btrfs's folder, judged from another that holds an "upper" of its own.
      {"an overlay whose upper layer is btrfs, given relative", "btrfs", 128 * MiB, "relative overlay",
       "opened, full after ", " MiB: database_file_error " + std::to_string(ENOSPC) + ", written again, closed"},
      {"btrfs, a reflinked copy, the disk full", "btrfs", 128 * MiB, "reflink",
       "refused: database_file_error " + std::to_string(ENOSPC) + " the database file ", shares},
      {"btrfs, a snapshot, the disk full", "btrfs", 128 * MiB, "snapshot",
       "refused: database_file_error " + std::to_string(ENOSPC) + " the database file ", shares},
      {"btrfs filled with small rows to its end", "btrfs", 128 * MiB, "small rows",
       "opened, full: database_file_error " + std::to_string(ENOSPC) + ", written again, closed", ""},
      {"a writable open on a full btrfs made with mixed groups", "btrfs", 128 * MiB, "full",
       "refused: database_file_error " + std::to_string(ENOSPC) + " the database file ",
       " is on btrfs, where room reserved for a file does not hold for a page written again, and its file system has ",
       true},
      {"xfs, a reflinked copy, the disk full", "xfs", 300 * MiB, "reflink",
       "refused: database_file_error " + std::to_string(ENOSPC) + " the database file ", shares},
      {"xfs, a reflinked copy with room to spare", "xfs", 300 * MiB, "reflink with room",
       "opened, written again, closed", ""},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      const std::string& type = r.type;
      const fs::path image = dir / (type + ".img");
      const fs::path at = dir / "mnt";
      const fs::path merged = dir / "merged";
      fs::create_directories(at);
      fs::create_directories(merged);
      if (!jx_test::make_file_system_image(type, image, r.size, r.mixed ? std::vector<std::string>{"-M"} : std::vector<std::string>{}))
         GTEST_SKIP() << "mkfs." << r.type << " is not installed or failed";
      const std::string said = jx_test::answer_in_child([&] {
         if (!jx_test::mount_image(image, type, at)) return std::string("not mounted");
         fs::path state = at / "state";
         if (r.setup == "overlay" || r.setup == "relative overlay") {
            for (const char* d : {"lower", "upper", "work"}) fs::create_directories(at / d);
            bool mounted = false;
            if (r.setup == "relative overlay") {
               fs::create_directories(dir / "upper");
               fs::current_path(at);
               mounted = jx_test::mount_overlay("lower", "upper", "work", merged);
               fs::current_path(dir);
            } else {
               mounted = jx_test::mount_overlay(at / "lower", at / "upper", at / "work", merged);
            }
            if (!mounted) return std::string("not mounted");
            state = merged / "state";
            std::string answer = fill_write_again_and_close(state, 64 * MiB, 0);
            if (copy_on_write_on(at / "upper" / "state" / "shared_memory.bin")) answer += " (copy-on-write on)";
            return answer;
         }
         if (r.setup == "small rows") return fill_with_small_rows(state);
         {
            pmf f(state, true, 64 * MiB, false, pmf::mapped);
            std::memset(f.segment()->construct<char>("rows")[20 * MiB](1), 1, 20 * MiB);
            // A step far past the rows, given back: the file keeps an unused end.
            f.segment()->deallocate(f.segment()->allocate(16 * MiB));
         }
         const fs::path db = state / "shared_memory.bin";
         if (r.setup == "reflink" || r.setup == "reflink with room") {
            fs::create_directories(at / "copy");
            if (type == "btrfs" && !copy_on_write_off_for_new_files(at / "copy")) return std::string("no reflink");
            if (!jx_test::run_quietly(jx_test::system_program("cp"),
                                      {"--reflink=always", db.string(), (at / "copy" / "shared_memory.bin").string()}))
               return std::string("no reflink");
         } else if (r.setup == "snapshot") {
            const std::string btrfs = jx_test::system_program("btrfs");
            if (btrfs.empty() || !jx_test::run_quietly(btrfs, {"subvolume", "snapshot", at.string(), (at / "snap").string()}))
               return std::string("no snapshot");
         }
         if (r.setup != "reflink with room" && !jx_test::fill_to(at / ".filler", 0)) return std::string("not filled");
         const auto before = read_file(db);
         std::string answer = write_rows_again(state);
         if (answer.rfind("refused", 0) == 0 && read_file(db) != before) answer += " (the file was changed)";
         return answer;
      });
      fs::remove(image);
      if (said == "not mounted") GTEST_SKIP() << "a " << r.type << " (or an overlay) could not be mounted here";
      if (said == "no reflink" || said == "no snapshot") GTEST_SKIP() << r.type << " made no shared copy here";
      if (said == "never answered") {
         ADD_FAILURE() << "the child died of a signal or waited for ever";
         continue;
      }
      EXPECT_EQ(said.rfind(r.said, 0), 0u) << said;
      EXPECT_NE(said.find(r.holds), std::string::npos) << said;
      EXPECT_EQ(said.find(" (the file was changed)"), std::string::npos) << said;
      EXPECT_EQ(said.find(" (copy-on-write on)"), std::string::npos) << said;
      EXPECT_EQ(said.find("(holes)"), std::string::npos) << said;
   }
}

// ---- how the file system is judged, and the calls of an open that fail ----------------------


namespace {

/// Mounts an overlay of `lower`, `upper` and `work` at `at`, under the mount's name `source`.
bool mount_overlay_named(const std::string& source, const fs::path& lower, const fs::path& upper, const fs::path& work,
                         const fs::path& at) {
   const std::string options = "lowerdir=" + lower.string() + ",upperdir=" + upper.string() + ",workdir=" + work.string();
   return jx_test::private_mounts() && ::mount(source.c_str(), at.c_str(), "overlay", 0, options.c_str()) == 0;
}

}  // namespace

// The file system that counts is the one the file lies on: an overlay's upper layer, found
// through the open file's mount (its mountinfo line, escapes undone), and an overlay is told by
// its type, whatever its mount is named. Where the platform hook tells the file system, it alone
// does: the real mount is not read beside it, so an overlay it tells over a real one on a tmpfs
// is still one whose upper layer cannot be told.
TEST_F(mapped_file, the_file_system_that_counts_is_an_overlays_upper_layer_told_by_type) {
   if (::geteuid() != 0) GTEST_SKIP() << "mounts need root";
   const struct {
      const char* name;
      bool overlay;
      std::string source;  ///< the mount's name
      std::string upper;   ///< the upper layer's folder
      std::string said;
      std::optional<unsigned long> hooked = std::nullopt;  ///< the type the platform hook tells
   } rows[] = {
      {"an overlay over a tmpfs", true, "overlay", "upper", "an overlay whose upper layer is tmpfs, holds"},
      {"its upper layer's path holding a space", true, "overlay", "up per", "an overlay whose upper layer is tmpfs, holds"},
      {"an overlay mounted under another name", true, "state-layers", "upper", "an overlay whose upper layer is tmpfs, holds"},
      {"a tmpfs mounted under the name overlay", false, "overlay", "", "tmpfs, holds"},
      {"an overlay the hook tells, over an overlay over a tmpfs", true, "overlay", "upper",
       "an overlay whose upper layer cannot be told", 0x794C7630},
      {"btrfs the hook tells, over an overlay over a tmpfs", true, "overlay", "upper", "btrfs, copy-on-write",
       0x9123683E},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      const fs::path base = dir / "base";
      const fs::path merged = dir / "overlay";
      fs::create_directories(base);
      fs::create_directories(merged);
      const std::string said = jx_test::answer_in_child([&] {
         fs::path state;
         if (r.overlay) {
            if (!jx_test::mount_tmpfs(base, "16m")) return std::string("not mounted");
            for (const std::string& d : {std::string("lower"), r.upper, std::string("work")}) fs::create_directories(base / d);
            if (!mount_overlay_named(r.source, base / "lower", base / r.upper, base / "work", merged))
               return std::string("not mounted");
            state = merged / "f";
         } else {
            if (!jx_test::private_mounts() || ::mount(r.source.c_str(), merged.c_str(), "tmpfs", 0, "size=16m") != 0)
               return std::string("not mounted");
            state = merged / "f";
         }
         const int fd = ::open(state.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
         if (fd < 0) return std::string("no file");
         if (r.hooked) {
            pmf::platform_hooks h;
            h.file_system = [type = *r.hooked](int at, struct statfs& info) {
               const int result = ::fstatfs(at, &info);
               info.f_type = static_cast<decltype(info.f_type)>(type);
               return result;
            };
            pmf::set_platform_hooks(h);
         }
         const auto kind = tovarix::detail::judge_room(fd, state);
         ::close(fd);
         return kind.name + (kind.holds ? ", holds" : "") + (kind.copy_on_write ? ", copy-on-write" : "");
      });
      if (said == "not mounted") GTEST_SKIP() << "a tmpfs or an overlay could not be mounted here";
      EXPECT_EQ(said, r.said);
   }
}

// A call at the open that the system refuses stops the open with the call's reason, naming the
// file, and leaves the file as it was (a new one is not left behind): the look at the file flags
// where copy-on-write must be off (btrfs) and so must be asked, and the write of the dirty mark,
// which goes through the descriptor and so is never a fault of the mapping.
TEST_F(mapped_file, a_refused_call_at_the_open_stops_it_with_its_reason_the_file_as_it_was) {
   struct refusal {
      const char* call_name;
      bool on_btrfs;
      jx_test::call_kind call;
      int error;
      std::string said;
   };
   const std::string path = fs::absolute(file()).string();
   const refusal refusals[] = {
       {"the look at the file flags", true, jx_test::call_kind::file_flags, EIO,
        "the database file " + path +
            " is on btrfs, where copy-on-write must be off for it, and its flags cannot be examined: " +
            std::strerror(EIO)},
       {"the write of the dirty mark", false, jx_test::call_kind::write, ENOSPC,
        "cannot mark the database file " + path + " dirty: " + std::strerror(ENOSPC)},
   };
   for (const refusal& r : refusals) {
      for (const bool existing : {false, true}) {
         SCOPED_TRACE(std::string(r.call_name) + (existing ? ", an existing database" : ", a new one"));
         fs::remove_all(dir);
         if (existing) create_with(pmf::mapped, "kept");
         const auto before = existing ? read_file(file()) : std::vector<char>{};
         const std::string said = jx_test::answer_in_child([&] {
            if (r.on_btrfs) {
               pmf::platform_hooks h;
               h.file_system = [](int fd, struct statfs& info) {
                  const int result = ::fstatfs(fd, &info);
                  info.f_type = 0x9123683E;  // btrfs
                  return result;
               };
               pmf::set_platform_hooks(h);
            }
            if (!jx_test::fail_calls(r.call, "shared_memory.bin", r.error, 1000)) return std::string("no seccomp");
            try {
               pmf f(dir, true, 4 * MiB, false, pmf::mapped);
               return std::string("opened");
            } catch (const std::exception& e) {
               return std::string(e.what());
            }
         });
         if (said == "no seccomp") GTEST_SKIP() << "this system does not let a process answer its own calls";
         EXPECT_EQ(said, r.said);
         if (existing) EXPECT_TRUE(jx_test::same_bytes(read_file(file()), before)) << "the file is as it was";
         else EXPECT_FALSE(fs::exists(file())) << "a new file is not left behind";
      }
   }
}

// A file with an unused end is cut back to its last allocation at a writable open; where the cut
// fails, the file keeps that end with a warning and opens. A file with no unused end is not cut.
TEST_F(mapped_file, an_open_cuts_only_an_unused_end_and_a_failed_cut_is_a_warning) {
   {
      pmf f(dir, true, 64 * MiB, false, pmf::mapped);
      std::memset(f.segment()->construct<char>("rows")[9 * MiB](1), 1, 9 * MiB);
      // A step far past the rows, given back: the file keeps an unused end.
      f.segment()->deallocate(f.segment()->allocate(16 * MiB));
   }
   // An open whose cuts all fail, and what it said.
   const auto open_with_cuts_failing = [&] {
      const uint64_t before = fs::file_size(file());
      return jx_test::answer_in_child([&] {
         if (!jx_test::fail_calls(jx_test::call_kind::cut, "shared_memory.bin", EIO, 1000))
            return std::string("no seccomp");
         try {
            pmf f(dir, true, 64 * MiB, false, pmf::mapped);
            return std::string(logged("keeps its unused end of ") ? "opened, warned" : "opened") +
                   (fs::file_size(file()) == before ? ", its end kept" : ", cut");
         } catch (const std::exception& e) {
            return std::string("refused: ") + e.what();
         }
      });
   };
   const uint64_t with_end = fs::file_size(file());
   std::string said = open_with_cuts_failing();
   if (said == "no seccomp") GTEST_SKIP() << "this system does not let a process answer its own calls";
   EXPECT_EQ(said, "opened, warned, its end kept");
   {
      pmf f(dir, true, 64 * MiB, false, pmf::mapped);
   }
   const uint64_t cut = fs::file_size(file());
   EXPECT_LT(cut, with_end - 8 * MiB) << "the unused end is cut";
   // Now it ends at its last allocation: an open has nothing to cut, and asks for no cut.
   EXPECT_EQ(open_with_cuts_failing(), "opened, its end kept");
   for (int open = 0; open < 2; ++open) {
      pmf f(dir, true, 64 * MiB, false, pmf::mapped);
      EXPECT_EQ(fs::file_size(file()), cut) << "a file without an unused end is cut at open " << open;
   }
}

namespace {

/// The bytes of the open file `fd` whose room is shared with another file, or -1 when its extents
/// cannot be listed.
int64_t shared_bytes(int fd) {
   std::vector<uint64_t> buffer((sizeof(struct fiemap) + 512 * sizeof(struct fiemap_extent)) / 8 + 1);
   int64_t shared = 0;
   for (uint64_t at = 0;;) {
      std::fill(buffer.begin(), buffer.end(), 0);
      auto* map = reinterpret_cast<struct fiemap*>(buffer.data());
      map->fm_start = at;
      map->fm_length = FIEMAP_MAX_OFFSET - at;
      map->fm_flags = FIEMAP_FLAG_SYNC;
      map->fm_extent_count = 512;
      if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) return -1;
      if (map->fm_mapped_extents == 0) return shared;
      for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
         const auto& e = map->fm_extents[i];
         if ((e.fe_flags & FIEMAP_EXTENT_SHARED) != 0) shared += static_cast<int64_t>(e.fe_length);
         at = e.fe_logical + e.fe_length;
         if ((e.fe_flags & FIEMAP_EXTENT_LAST) != 0) return shared;
      }
   }
}

}  // namespace

// Extents shared with a reflinked copy are given room of their own at a writable open, before a
// page of them is written through the mapping: on btrfs, which has no call for it, by writing
// them again through the descriptor.
TEST_F(mapped_file, a_writable_open_gives_extents_shared_with_a_copy_room_of_their_own) {
   if (::geteuid() != 0 || ::access("/dev/loop-control", R_OK | W_OK) != 0)
      GTEST_SKIP() << "loop devices need root and /dev/loop-control";
   const struct {
      const char* type;
      uint64_t size;
   } rows[] = {{"btrfs", 128 * MiB}, {"xfs", 300 * MiB}};
   for (const auto& r : rows) {
      SCOPED_TRACE(r.type);
      const fs::path image = dir / (std::string(r.type) + ".img");
      const fs::path at = dir / "mnt";
      fs::create_directories(at);
      if (!jx_test::make_file_system_image(r.type, image, r.size)) GTEST_SKIP() << "mkfs." << r.type << " failed";
      const std::string said = jx_test::answer_in_child([&] {
         if (!jx_test::mount_image(image, r.type, at)) return std::string("not mounted");
         const fs::path state = at / "state";
         {
            pmf f(state, true, 64 * MiB, false, pmf::mapped);
            std::memset(f.segment()->construct<char>("rows")[8 * MiB](1), 1, 8 * MiB);
         }
         const fs::path db = state / "shared_memory.bin";
         fs::create_directories(at / "copy");
         if (std::string(r.type) == "btrfs" && !copy_on_write_off_for_new_files(at / "copy"))
            return std::string("no reflink");
         if (!jx_test::run_quietly(jx_test::system_program("cp"),
                                   {"--reflink=always", db.string(), (at / "copy" / "shared_memory.bin").string()}))
            return std::string("no reflink");
         const int fd = ::open(db.c_str(), O_RDONLY | O_CLOEXEC);
         if (fd < 0) return std::string("no file");
         std::string answer = "shared before: " + std::to_string(shared_bytes(fd) > 4 * static_cast<int64_t>(MiB));
         try {
            pmf f(state, true, 64 * MiB, false, pmf::mapped);
            answer += ", shared once open: " + std::to_string(shared_bytes(fd));
            if (f.segment()->find<char>("rows").second != 8 * MiB) answer += ", rows lost";
         } catch (const std::exception& e) {
            answer += std::string(", refused: ") + e.what();
         }
         ::close(fd);
         return answer;
      });
      fs::remove(image);
      if (said == "not mounted") GTEST_SKIP() << "a " << r.type << " could not be mounted here";
      if (said == "no reflink") GTEST_SKIP() << r.type << " made no shared copy here";
      EXPECT_EQ(said, "shared before: 1, shared once open: 0");
   }
}

// On a btrfs made without mixed groups (the layout of ordinary disks), another program that takes
// the free room while the database writes its rows would leave a page written then waiting in the
// kernel for room that never comes. The database watches the free room while it writes and stops
// in words, naming its file system, the room left and that another program took it; it never waits
// for ever (a wait would hold the test until its timeout ends it, and the test then fails).
TEST_F(mapped_file, another_program_that_takes_the_room_while_rows_are_written_stops_the_database_in_words) {
   // Tried first: where the system allows the mount, a btrfs that is not mounted is a failure.
   if (const std::string why = jx_test::image_mounts_refused("btrfs"); !why.empty())
      GTEST_SKIP() << "a btrfs cannot be mounted from an image here: " << why;
   const fs::path image = dir / "btrfs.img";
   const fs::path temporary = dir / "jx-temporary";
   const fs::path at = dir / "mnt";
   fs::create_directories(at);
   if (!jx_test::make_file_system_image("btrfs", image, 300 * MiB, {}))
      GTEST_SKIP() << "mkfs.btrfs is not installed or failed";
   int err[2], filled[2];
   ASSERT_EQ(::pipe(err), 0);
   ASSERT_EQ(::pipe(filled), 0);
   const pid_t pid = ::fork();
   ASSERT_GE(pid, 0);
   if (pid == 0) {
      ::close(err[0]);
      ::dup2(err[1], 2);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
      if (!jx_test::mount_image(image, "btrfs", at)) ::_exit(2);
      const fs::path state = at / "state";
      // A page that waits all the same ends the process after this bound, of 30 s in a run.
      pmf::platform_hooks h;
      h.stall_bound_seconds = 2;
      pmf::set_platform_hooks(h);
      fs::create_directories(temporary / "inside");
      const jx::cleanup_on_signal remove_at_signal(temporary, jx::cleanup_on_signal::kind::directory);
      // The other program: once the file has grown past 96 MiB, it fills the disk and says so.
      const pid_t other = ::fork();
      if (other == 0) {
         ::close(filled[0]);
         struct stat st {};
         while (::stat((state / "shared_memory.bin").c_str(), &st) != 0 || st.st_size < off_t(96 * MiB)) ::sched_yield();
         const bool ok = jx_test::fill_to(at / ".filler", 0);
         ::_exit(::write(filled[1], ok ? "y" : "n", 1) == 1 ? 0 : 1);
      }
      ::close(filled[1]);
      std::string said;
      try {
         pmf f(state, true, 256 * MiB, false, pmf::mapped);
         bool waited = false;
         for (;;) {
            std::memset(f.segment()->allocate(64 * 1024), 1, 64 * 1024);
            if (!waited && fs::file_size(state / "shared_memory.bin") >= 96 * MiB) {
               // The rows go on once the disk is full.
               char answer = 'n';
               if (::read(filled[0], &answer, 1) != 1 || answer != 'y') ::_exit(3);
               waited = true;
            }
         }
      } catch (const tovarix::database_file_error& e) {
         said = std::string("refused: ") + e.what() + "\n";
      } catch (const std::exception& e) {
         said = std::string("other error: ") + e.what() + "\n";
      }
      if (::write(2, said.data(), said.size()) < 0) ::_exit(4);
      ::_exit(5);
   }
   ::close(err[1]);
   ::close(filled[0]);
   ::close(filled[1]);
   std::string said;
   char buf[512];
   for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) != 0;) {
      if (n > 0) said.append(buf, static_cast<size_t>(n));
      else if (errno != EINTR) break;
   }
   ::close(err[0]);
   int status = 0;
   while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
   }
   fs::remove(image);
   ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "the btrfs could not be mounted here";
   ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << " (14: it waited for room): " << said;
   // Stopped by the watch (an error) or, where a page waited all the same, ended in words.
   EXPECT_TRUE(WEXITSTATUS(status) == 5 || WEXITSTATUS(status) == 255) << WEXITSTATUS(status) << ": " << said;
   EXPECT_EQ(said.find("other error"), std::string::npos) << said;
   EXPECT_NE(said.find("shared_memory.bin"), std::string::npos) << said;
   EXPECT_NE(said.find("another program took"), std::string::npos) << said;
   EXPECT_NE(said.find("(btrfs)"), std::string::npos) << said;
   EXPECT_NE(said.find(" bytes are free"), std::string::npos) << said;
   if (WEXITSTATUS(status) == 255) {
      EXPECT_FALSE(fs::exists(temporary)) << "the temporaries are removed";
   }
   fs::remove_all(temporary);
}

// The look at the free room while rows are written: once another program took the margin, the
// next MiB of allocations is refused in words (naming the file system and the room left), before
// a page could wait for room, even inside room the file already holds.
TEST_F(mapped_file, once_another_program_takes_the_margin_the_next_allocations_are_refused_in_words) {
   static uint64_t taken_by_another = 0;
   taken_by_another = 0;
   constexpr uint64_t room = 200 * MiB;
   pmf::platform_hooks h;
   // An overlay whose upper layer cannot be told, with an exact count.
   h.file_system = [](int fd, struct statfs& info) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) return -1;
      info = {};
      info.f_type = 0x794C7630;
      info.f_bsize = 4096;
      const uint64_t used = static_cast<uint64_t>(st.st_size) + taken_by_another;
      info.f_bavail = room > used ? (room - used) / 4096 : 0;
      return 0;
   };
   pmf::set_platform_hooks(h);
   constexpr uint64_t row_size = 1000;
   uint64_t rows_in = 0, rows_after = 0;
   std::string said = "never refused";
   {
      pmf f(dir, true, 64 * MiB, false, pmf::mapped);
      try {
         for (;; ++rows_in) {
            std::memset(f.segment()->allocate(row_size), 7, row_size);
            if (rows_in == 2 * MiB / row_size) {
               // The file holds 8 MiB; another program leaves 3 MiB, less than half the margin.
               taken_by_another = room - fs::file_size(file()) - 3 * MiB;
            }
            if (taken_by_another != 0) ++rows_after;
         }
      } catch (const tovarix::database_file_error& e) {
         said = e.what();
      }
   }
   pmf::set_platform_hooks({});
   EXPECT_NE(said.find("another program took the room that the file system (an overlay whose upper layer cannot be "
                       "told) of the database file " + file().string()),
             std::string::npos) << said;
   EXPECT_NE(said.find(": " + std::to_string(3 * MiB) + " bytes are free there, less than half of the " +
                       std::to_string(8 * MiB) + " bytes kept free"),
             std::string::npos) << said;
   EXPECT_LE(rows_after * row_size, 1 * MiB + row_size) << "refused within a MiB of rows";
   EXPECT_EQ(fs::file_size(file()), 8 * MiB) << "no growth after the room was taken";
}
