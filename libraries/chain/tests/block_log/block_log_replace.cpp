// How a rebuilt index takes the place of the file it replaces: the mode a new or an existing
// file ends with, the refusal of targets that are not regular files (without opening them, so
// a pipe with no reader does not hang the tool), and links followed to the file they name.

#include "block_log/block_log_tools_util.hpp"

#include "../../src/block_log/block_log_tools_detail.hpp"
#include "../../../libjx/tests/byte_comparisons.hpp"

#include <jx/io/leftover_test_hooks.hpp>

#include <ios>

#include <sys/stat.h>
#include <unistd.h>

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
      EXPECT_TRUE(jx_test::same_bytes(slurp(target), expected));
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
   EXPECT_TRUE(jx_test::same_bytes(slurp(real), expected));
}

namespace swapped {

/// The file whose hard link is put at the writer's temporary name.
fs::path other;

/// Once the writer is made, before it is filled: its name now stands for another file.
void link_to_another_file(jx::test_hooks::writer_step step, const fs::path& temporary) {
   if (step != jx::test_hooks::writer_step::ready) return;
   jx::test_hooks::durable_writer_at = nullptr;
   ASSERT_EQ(::unlink(temporary.c_str()), 0);
   ASSERT_EQ(::link(other.c_str(), temporary.c_str()), 0);
}

}  // namespace swapped

namespace judged_then_swapped {

/// What is renamed over the leftover once it is judged abandoned: a named pipe, or a hard
/// link to another file.
fs::path staged;

void rename_staged_over(const fs::path& leftover) {
   jx::test_hooks::after_leftover_judged = nullptr;
   ASSERT_EQ(::rename(staged.c_str(), leftover.c_str()), 0);
}

}  // namespace judged_then_swapped

TEST_F(replace_index, what_is_renamed_over_a_judged_leftover_before_its_removal_is_left) {
   const fs::path other = dir.path() / "other.file";
   spit(other, {'k', 'e', 'e', 'p'});
   const struct {
      const char* name;
      std::function<void(const fs::path&)> make;
      std::function<bool(const fs::path&)> still_there;
   } cases[] = {
      {"a named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       [](const fs::path& p) { return fs::is_fifo(fs::symlink_status(p)); }},
      {"a hard link to another file", [&](const fs::path& p) { ASSERT_EQ(::link(other.c_str(), p.c_str()), 0); },
       [&](const fs::path& p) { return fs::equivalent(p, other); }},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const fs::path leftover = dir.path() / ".blocks.index.tmp-abcd1234";
      spit(leftover, {'h', 'a', 'l', 'f'});
      judged_then_swapped::staged = dir.path() / "staged";
      c.make(judged_then_swapped::staged);
      jx::test_hooks::after_leftover_judged = &judged_then_swapped::rename_staged_over;
      EXPECT_NO_THROW(tools_detail::remove_temporaries(dir.path()));
      jx::test_hooks::after_leftover_judged = nullptr;
      EXPECT_TRUE(c.still_there(leftover)) << "what was renamed over the leftover was removed";
      EXPECT_TRUE(jx_test::same_bytes(slurp(other), (std::vector<char>{'k', 'e', 'e', 'p'})));
      fs::remove(leftover);
   }
}

TEST_F(replace_index, a_temporary_name_swapped_for_a_link_to_another_file_neither_fills_it_nor_puts_it_in_place) {
   const std::vector<char> other_content = {'a', 'n', 'o', 't', 'h', 'e', 'r'};
   swapped::other = dir.path() / "other.file";
   for (const bool existing : {false, true}) {
      SCOPED_TRACE(existing ? "over an existing index" : "a new index");
      const fs::path target = dir.path() / (existing ? "old.index" : "new.index");
      if (existing) spit(target, {'o', 'l', 'd'});
      spit(swapped::other, other_content);
      struct stat other_before {};
      ASSERT_EQ(::stat(swapped::other.c_str(), &other_before), 0);
      jx::test_hooks::durable_writer_at = &swapped::link_to_another_file;
      try {
         block_log::construct_index(log_path, target);
      } catch (const std::ios_base::failure&) {
         // Refusing is right; what is on disk is judged below.
      }
      jx::test_hooks::durable_writer_at = nullptr;
      EXPECT_TRUE(jx_test::same_bytes(slurp(swapped::other), other_content)) << "the other file was overwritten";
      struct stat at_target {};
      if (::stat(target.c_str(), &at_target) == 0) {
         EXPECT_FALSE(at_target.st_ino == other_before.st_ino && at_target.st_dev == other_before.st_dev)
             << "the other file was put in place as the index";
         const std::vector<char> now = slurp(target);
         EXPECT_TRUE(now == expected || (existing && now == std::vector<char>{'o', 'l', 'd'}))
             << "the index is neither the right one nor the old one";
      } else {
         EXPECT_FALSE(existing) << "the old index is gone";
      }
      fs::remove(target);
      for (const auto& e : fs::directory_iterator(dir.path()))
         if (e.path().filename().string().starts_with(".")) fs::remove(e.path());
   }
}

}  // namespace
