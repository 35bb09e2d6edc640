// Which symbolic links are followed: a link of root's or of the running user's, or one whose
// owner owns what it leads to (the folder it would be made in, for a name not there yet); every
// other one is refused, naming it, its owner and where it leads, wherever it stands on the way.

#include <jx/filesystem.hpp>
#include <jx/io/file_owner.hpp>
#include <jx/io/followed_links.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr uid_t other_uid = 65534;

class followed_links_test : public ::testing::Test {
 protected:
   void SetUp() override {
      if (::geteuid() != 0) GTEST_SKIP() << "needs root: links and files of other users are made";
      // The other user's folder, and root's own folder with a private file.
      fs::create_directories(node());
      fs::create_directories(root() / "folder");
      std::ofstream(root() / "secret") << "root's";
      std::ofstream(node() / "own") << "the user's";
      ASSERT_EQ(::chown(node().c_str(), other_uid, other_uid), 0);
      ASSERT_EQ(::chown((node() / "own").c_str(), other_uid, other_uid), 0);
      fs::create_directories(node() / "disk");
      ASSERT_EQ(::chown((node() / "disk").c_str(), other_uid, other_uid), 0);
   }
   fs::path node() const { return dir.path() / "node"; }
   fs::path root() const { return dir.path() / "root"; }
   /// A link at `at` to `to`, owned by `owner`.
   static void link(const fs::path& at, const fs::path& to, uid_t owner) {
      fs::create_symlink(to, at);
      ASSERT_EQ(::lchown(at.c_str(), owner, owner), 0);
   }
   jx::temp_directory dir;
};

}  // namespace

TEST_F(followed_links_test, a_link_is_followed_only_when_it_gives_no_one_more_than_its_owner_had) {
   struct link_case {
      std::string name;
      std::vector<std::tuple<std::string, std::string, uid_t>> links;  ///< at (in node/), to (in the test's folder), owner
      std::string path;                                                  ///< judged, in node/
      bool follow_last;
      std::optional<std::string> refused_link;  ///< in node/; none when followed
      std::string leads_to;                     ///< in the test's folder
   };
   const std::vector<link_case> cases = {
      {"root's link to root's file", {{"l", "root/secret", 0}}, "l", true, std::nullopt, "root/secret"},
      {"the user's link to its own file", {{"l", "node/own", other_uid}}, "l", true, std::nullopt, "node/own"},
      {"the user's link to a name not there yet in its own folder", {{"l", "node/disk/new", other_uid}}, "l", true,
       std::nullopt, "node/disk/new"},
      {"the user's link to root's file", {{"l", "root/secret", other_uid}}, "l", true, "l", "root/secret"},
      {"the user's link to a name not there yet in root's folder", {{"l", "root/folder/new", other_uid}}, "l", true, "l",
       "root/folder/new"},
      {"the user's link to root's folder, on the way", {{"l", "root/folder", other_uid}}, "l/blocks.index", true, "l",
       "root/folder"},
      {"the user's link to root's file, last and not followed", {{"l", "root/secret", other_uid}}, "l", false,
       std::nullopt, "node/l"},
      {"root's link to the user's link to root's file", {{"r", "node/l", 0}, {"l", "root/secret", other_uid}}, "r", true,
       "l", "root/secret"},
      {"the user's relative link to root's file", {{"l", "../root/secret", other_uid}}, "l", true, "l", "root/secret"},
      {"the user's relative link to its own file", {{"l", "own", other_uid}}, "l", true, std::nullopt, "node/own"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      for (const auto& [at, to, owner] : c.links) {
         std::error_code ec;
         fs::remove(node() / at, ec);
         const fs::path text = fs::path(to).is_absolute() || to.rfind("..", 0) == 0 || to.find('/') == std::string::npos
                                  ? fs::path(to)
                                  : dir.path() / to;
         link(node() / at, text, owner);
      }
      const fs::path judged = node() / c.path;
      // A name in the folder opened is judged alike.
      if (c.follow_last && c.path.find('/') == std::string::npos) {
         const int node_fd = ::open(node().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         ASSERT_NE(node_fd, -1);
         try {
            jx::judge_name_in(node_fd, judged);
            EXPECT_FALSE(c.refused_link) << "the name in the folder opened is followed";
         } catch (const jx::link_refusal& e) {
            EXPECT_TRUE(c.refused_link) << e.what();
            if (c.refused_link) EXPECT_EQ(e.link(), node() / *c.refused_link);
            EXPECT_EQ(e.target(), (dir.path() / c.leads_to).lexically_normal());
         }
         ::close(node_fd);
      }
      try {
         const fs::path led = jx::judged_path(judged, c.follow_last);
         EXPECT_FALSE(c.refused_link) << "followed to " << led;
         EXPECT_EQ(led, (dir.path() / c.leads_to).lexically_normal());
      } catch (const jx::link_refusal& e) {
         ASSERT_TRUE(c.refused_link) << e.what();
         EXPECT_EQ(e.link(), node() / *c.refused_link);
         EXPECT_EQ(e.owner(), other_uid);
         EXPECT_EQ(e.target(), (dir.path() / c.leads_to).lexically_normal());
         EXPECT_EQ(std::string(e.what()), "refusing to follow the symbolic link " + (node() / *c.refused_link).generic_string() +
                                             " of " + jx::user_text(other_uid) + " to " +
                                             (dir.path() / c.leads_to).lexically_normal().generic_string() +
                                             ": a link is followed only when it is root's or this user's, or its "
                                             "owner owns what it leads to");
      }
      for (const auto& [at, to, owner] : c.links) fs::remove(node() / at);
   }
}

// The folder that judged_path gave is opened without following any link: one put in place of a
// folder on the way since then fails the open instead of leading elsewhere.
TEST_F(followed_links_test, a_judged_folder_swapped_for_a_link_is_not_opened) {
   const fs::path judged = jx::judged_path(node() / "disk");
   const int fd = jx::open_judged_folder(judged);
   ASSERT_NE(fd, -1) << std::strerror(errno);
   ::close(fd);
   fs::rename(node() / "disk", node() / "moved");
   fs::create_directory_symlink(root() / "folder", node() / "disk");
   EXPECT_EQ(jx::open_judged_folder(judged), -1);
   // A link refused by a directory's open without following is told as either.
   EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << std::strerror(errno);
}
