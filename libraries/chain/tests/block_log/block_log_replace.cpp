// How a rebuilt index takes the place of the file it replaces: the mode a new or an existing
// file ends with, the refusal of targets that are not regular files (without opening them, so
// a pipe with no reader does not hang the tool), and links followed to the file they name.

#include "block_log/block_log_tools_util.hpp"

#include <ios>

#include <sys/stat.h>

namespace {

using namespace tools_test;

mode_t mode_of(const fs::path& p) {
   struct stat s {};
   EXPECT_EQ(::stat(p.c_str(), &s), 0) << p;
   return s.st_mode & 07777;
}

// Sets the process umask for the life of the object.
class scoped_umask {
 public:
   explicit scoped_umask(mode_t m) : saved_(::umask(m)) {}
   ~scoped_umask() { ::umask(saved_); }

 private:
   mode_t saved_;
};

class replace_index : public ::testing::Test {
 protected:
   void SetUp() override {
      make_log(dir.path(), 1, 5);
      log_path = dir.path() / "blocks.log";
      expected = slurp(dir.path() / "blocks.index");
   }
   scratch_dir dir;
   fs::path log_path;
   std::vector<char> expected;
};

TEST_F(replace_index, file_modes) {
   const scoped_umask strict(077);  // shows that a new index's mode does not come from the umask
   const struct {
      const char* what;
      std::optional<mode_t> existing;  ///< mode of a file already at the target
      mode_t after;
   } cases[] = {
      {"new file", std::nullopt, 0644},
      {"existing 0600", 0600, 0600},
      {"existing 0640", 0640, 0640},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const fs::path target = dir.path() / (std::string(c.what) + ".index");
      if (c.existing) {
         spit(target, {'o', 'l', 'd'});
         fs::permissions(target, static_cast<fs::perms>(*c.existing));
      }
      block_log::construct_index(log_path, target);
      EXPECT_EQ(slurp(target), expected);
      EXPECT_EQ(mode_of(target), c.after);
   }
}

TEST_F(replace_index, targets_that_are_not_regular_files_are_refused_untouched) {
   const fs::path fifo = dir.path() / "pipe.index";
   ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
   const fs::path sub = dir.path() / "sub.index";
   fs::create_directory(sub);
   for (const fs::path& target : {fifo, sub}) {
      SCOPED_TRACE(target.filename().string());
      try {
         block_log::construct_index(log_path, target);
         ADD_FAILURE() << "accepted";
      } catch (const std::ios_base::failure& e) {
         EXPECT_NE(std::string(e.what()).find("is not a regular file and cannot be replaced"), std::string::npos)
             << e.what();
      }
   }
   EXPECT_TRUE(fs::is_fifo(fifo));
   EXPECT_TRUE(fs::is_directory(sub));
   EXPECT_TRUE(fs::is_empty(sub));
}

TEST_F(replace_index, a_link_is_followed_to_the_file_it_names) {
   const fs::path real = dir.path() / "real.index";
   spit(real, {'o', 'l', 'd'});
   const fs::path link = dir.path() / "link.index";
   fs::create_symlink(real, link);
   block_log::construct_index(log_path, link);
   EXPECT_TRUE(fs::is_symlink(link));
   EXPECT_EQ(slurp(real), expected);
}

}  // namespace
