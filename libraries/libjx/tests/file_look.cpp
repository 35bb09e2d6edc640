// A look at a path answers "nothing there" only for the system's "no such file"; any other
// failure is thrown with the path and the system's reason.

#include <jx/io/file_look.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class file_look : public ::testing::Test {
 protected:
   void SetUp() override {
      std::string tmpl = (fs::temp_directory_path() / "jx-file-look-XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      dir = tmpl;
      std::ofstream(dir / "file") << "x";
      fs::create_directory(dir / "folder");
      fs::create_symlink("loop", dir / "loop");  // a link to itself: every look through it fails (ELOOP)
      fs::create_symlink("missing", dir / "dangling");
      fs::create_symlink("folder", dir / "to-folder");
   }
   void TearDown() override {
      std::error_code ec;
      fs::remove_all(dir, ec);
   }
   fs::path dir;
};

TEST_F(file_look, only_no_such_file_is_absence) {
   using look_fn = std::function<bool(const fs::path&)>;
   const look_fn stands = [](const fs::path& p) { return jx::stands_at(p); };
   const look_fn is_dir = [](const fs::path& p) { return jx::is_directory_at(p); };
   const look_fn exists_followed = [](const fs::path& p) { return fs::exists(jx::status_of(p)); };
   struct row {
      const char* name;
      look_fn look;
      std::string path;
      bool answer;    ///< when answered
      int error = 0;  ///< else the system's error thrown
   };
   const std::vector<row> rows = {
       {"a file stands", stands, "file", true},
       {"nothing stands", stands, "none", false},
       {"in a missing folder", stands, "none/x", false},
       {"a dangling link stands as a link", stands, "dangling", true},
       {"a dangling link followed is nothing", exists_followed, "dangling", false},
       {"a folder", is_dir, "folder", true},
       {"a link to a folder", is_dir, "to-folder", true},
       {"a file is no folder", is_dir, "file", false},
       {"a missing folder", is_dir, "none", false},
       {"a link loop stands as a link", stands, "loop", true},
       {"a link loop followed", is_dir, "loop", false, ELOOP},
       {"through a link loop", stands, "loop/x", false, ELOOP},
       {"through a file", stands, "file/x", false, ENOTDIR},
       {"a folder through a file", is_dir, "file/x", false, ENOTDIR},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      const fs::path p = dir / r.path;
      try {
         const bool got = r.look(p);
         EXPECT_EQ(r.error, 0) << "answered " << got << " where the look failed";
         EXPECT_EQ(got, r.answer);
      } catch (const jx::look_failure& e) {
         EXPECT_EQ(e.code(), std::error_code(r.error, std::generic_category())) << e.what();
         EXPECT_EQ(e.file(), p);
         EXPECT_EQ(std::string(e.what()), "cannot examine " + p.generic_string() + ": " + std::strerror(r.error));
      }
   }
}

// Two paths are one file by what stands there, or, where one is missing, by where they lead;
// a look on the way that fails is thrown, never taken for two files (or for one).
TEST_F(file_look, one_file_by_any_spelling_and_a_failed_look_is_no_answer) {
   fs::create_symlink("file", dir / "to-file");
   // A link to what has no path: this process's descriptor of a pipe.
   int ends[2];
   ASSERT_EQ(::pipe(ends), 0);
   const std::string pipe_link = "/proc/self/fd/" + std::to_string(ends[0]);
   struct row {
      const char* name;
      std::string a, b;
      bool same;        ///< when answered
      int error = 0;    ///< else the system's error thrown
      std::string bad{};  ///< and the path it names
   };
   const std::vector<row> rows = {
       {"one spelling", "file", "file", true},
       {"a link to the file", "file", "to-file", true},
       {"through a link to its folder", "folder", "to-folder/../folder", true},
       {"two files", "file", "folder", false},
       {"a missing file spelt two ways", "none", "folder/../none", true},
       {"missing beside a link to its folder", "folder/none", "to-folder/none", true},
       {"a missing file and a file", "none", "file", false},
       {"a pipe's descriptor link and a missing file", pipe_link, "none", false},
       {"a pipe's descriptor link and a file", pipe_link, "file", false},
       {"two missing files", "none", "other", false},
       {"a path through a link loop, first", "loop/x", "file", false, ELOOP, "loop/x"},
       {"a missing file and a path through a link loop", "none", "loop/x", false, ELOOP, "loop/x"},
       {"a missing file and a path through a file", "none", "file/x", false, ENOTDIR, "file/x"},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      try {
         const bool got = jx::same_file_at(dir / r.a, dir / r.b);  // dir / an absolute path is that path
         EXPECT_EQ(r.error, 0) << "answered " << got << " where a look failed";
         EXPECT_EQ(got, r.same);
      } catch (const jx::look_failure& e) {
         EXPECT_EQ(e.code(), std::error_code(r.error, std::generic_category())) << e.what();
         EXPECT_EQ(e.file(), dir / r.bad);
      }
   }
   ::close(ends[0]);
   ::close(ends[1]);
}

// An inode's number is only unique on its own file system: the roots of two (proc and sysfs, as
// the roots of two tmpfs mounts) share one, and are two folders.
TEST_F(file_look, two_file_systems_roots_of_one_inode_number_are_two_folders) {
   const fs::path a = "/proc", b = "/sys";
   struct stat sa {}, sb {};
   ASSERT_EQ(::stat(a.c_str(), &sa), 0) << std::strerror(errno);
   ASSERT_EQ(::stat(b.c_str(), &sb), 0) << std::strerror(errno);
   ASSERT_EQ(sa.st_ino, sb.st_ino) << "the roots of proc and sysfs are not one inode number here";
   ASSERT_NE(sa.st_dev, sb.st_dev);
   EXPECT_FALSE(jx::same_file_at(a, b));
   EXPECT_FALSE(jx::same_file_at(b / "..", a / "."));
   EXPECT_TRUE(jx::same_file_at(a, b / ".." / "proc"));
}

TEST_F(file_look, a_listing_is_whole_or_a_failure_that_names_the_folder) {
   const auto names = [](const std::vector<fs::path>& entries) {
      std::vector<std::string> n;
      for (const auto& e : entries) n.push_back(e.filename().string());
      std::sort(n.begin(), n.end());
      return n;
   };
   EXPECT_EQ(names(jx::listing_of(dir)),
             (std::vector<std::string>{"dangling", "file", "folder", "loop", "to-folder"}));
   EXPECT_TRUE(jx::listing_of(dir / "folder").empty());
   struct row {
      const char* path;
      int error;
   };
   for (const auto& r : std::vector<row>{{"none", ENOENT}, {"file", ENOTDIR}, {"loop", ELOOP}}) {
      SCOPED_TRACE(r.path);
      try {
         jx::listing_of(dir / r.path);
         ADD_FAILURE() << "listed";
      } catch (const jx::look_failure& e) {
         EXPECT_EQ(e.code(), std::error_code(r.error, std::generic_category()));
         EXPECT_EQ(e.file(), dir / r.path);
      }
   }
}

// The names a file has beside the one it was opened by, as a hard-link copy gives it them; a
// descriptor that is no file's fails, naming the file.
TEST_F(file_look, an_open_file_counts_the_names_it_has_beside_its_own) {
   const int fd = ::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC);
   ASSERT_NE(fd, -1) << std::strerror(errno);
   EXPECT_EQ(jx::other_names_of(fd, dir / "file"), 0u);
   fs::create_hard_link(dir / "file", dir / "copy");
   EXPECT_EQ(jx::other_names_of(fd, dir / "file"), 1u);
   fs::create_hard_link(dir / "file", dir / "folder" / "second copy");
   EXPECT_EQ(jx::other_names_of(fd, dir / "file"), 2u);
   // Its own name gone: the copies are its names.
   fs::remove(dir / "file");
   EXPECT_EQ(jx::other_names_of(fd, dir / "file"), 1u);
   fs::remove(dir / "copy");
   fs::remove(dir / "folder" / "second copy");
   EXPECT_EQ(jx::other_names_of(fd, dir / "file"), 0u);
   ::close(fd);
   try {
      jx::other_names_of(fd, dir / "file");
      ADD_FAILURE() << "a closed descriptor answered";
   } catch (const jx::look_failure& e) {
      EXPECT_EQ(e.code(), std::error_code(EBADF, std::generic_category()));
      EXPECT_EQ(e.file(), dir / "file");
   }
}

}  // namespace
