// The mapped database file: header checks, dirty flag, write lock, map modes, load and save.

#include <tovarix/pagemap_accessor.hpp>
#include <tovarix/pinnable_mapped_file.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../../libjx/tests/child_answer.hpp"

#include <gtest/gtest.h>

#include <jx/io/datastream.hpp>
#include <jx/io/raw.hpp>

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

   EXPECT_EQ(read_file(file()), good) << "refusals leave the file untouched";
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
   EXPECT_EQ(read_file(file()), before);
}

TEST_F(mapped_file, heap_pages) {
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
   tovarix::pagemap_accessor::kernel_io k;
   k.clear_soft_dirty = [] { return false; };
   tovarix::pagemap_accessor::set_kernel_io(k);
   create_with(pmf::mapped_private, "private");
   EXPECT_TRUE(logged("Soft-Dirty pagemap support: Not supported"));
   EXPECT_FALSE(tovarix::pagemap_accessor::pagemap_supported());
   EXPECT_EQ(payload(), "private");
}

TEST_F(mapped_file, private_save_writes_only_soft_dirty_pages) {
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
   EXPECT_EQ(read_file(file()), clean);
   EXPECT_EQ(fake.clears, 1) << "the support check runs once";
   (void)before;
}

TEST_F(mapped_file, a_new_private_view_makes_tracked_ones_save_first) {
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
/// was refused with, or what else became of it. The child's alarm only ends a child that would
/// wait for ever (on the old code: a pipe opened for reading); a refusal comes at once.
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

/// Enters a mount namespace of this (child) process and mounts a tmpfs of `size` at `at`.
bool small_tmpfs(const fs::path& at, const std::string& size) {
   if (::unshare(CLONE_NEWNS) != 0) {
      const uid_t uid = ::getuid();
      const gid_t gid = ::getgid();
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
      std::ofstream("/proc/self/setgroups") << "deny";
      std::ofstream("/proc/self/uid_map") << uid << " " << uid << " 1\n";
      std::ofstream("/proc/self/gid_map") << gid << " " << gid << " 1\n";
   }
   if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
   return ::mount("none", at.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0755").c_str()) == 0;
}

/// Fills the file system of `filler` with that file, then gives back `spare` bytes.
void fill_file_system(const fs::path& filler, off_t spare) {
   const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
   if (fd < 0) return;
   const std::string block(4096, 'f');
   while (::write(fd, block.data(), block.size()) > 0) {
   }
   const off_t end = ::lseek(fd, 0, SEEK_END);
   if (spare > 0 && ::ftruncate(fd, end > spare ? end - spare : 0) != 0) {
   }
   ::close(fd);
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
         if (!small_tmpfs(dir / "tmpfs", r.tmpfs_size)) return std::string("no tmpfs");
         if (r.spare >= 0) fill_file_system(dir / "tmpfs" / ".filler", r.spare);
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
