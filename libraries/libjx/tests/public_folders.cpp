// Every writer of this library in a folder that anyone may write and that is sticky (as /tmp):
// a name another user made there (a file, a link, a folder, a FIFO, or a folder of theirs that
// the target lies in) is never written, replaced, followed or made into, whatever the system's
// settings, and the refusal names it and its owner; a name of this user's or of the folder's
// owner is written as anywhere; what is made new there is this user's, and no wider than what
// it was made from.

#include <jx/filesystem.hpp>
#include <jx/io/cfile.hpp>
#include <jx/io/directory_lock.hpp>
#include <jx/io/durable_file.hpp>
#include <jx/io/file_owner.hpp>
#include <jx/io/regular_input.hpp>

#include "planted_names.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr uid_t other_uid = 65534;
/// The owner of the second public folder, a user the system need not know.
constexpr uid_t folder_owner_uid = 65533;

std::string read_all(const fs::path& p) {
   std::ifstream in(p, std::ios::binary);
   return std::string(std::istreambuf_iterator<char>(in), {});
}

/// Everything under `top` (itself too), by lstat: kind, owner, mode, size, modification time,
/// and a file's bytes or a link's text.
std::map<std::string, std::string> record(const fs::path& top) {
   std::map<std::string, std::string> out;
   const auto one = [&](const fs::path& p) {
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) return;
      std::ostringstream s;
      s << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":" << st.st_gid << " " << st.st_size << " bytes, "
        << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
      if (S_ISREG(st.st_mode)) s << " " << read_all(p);
      if (S_ISLNK(st.st_mode)) s << " -> " << fs::read_symlink(p).string();
      out[p.lexically_relative(top).generic_string()] = s.str();
   };
   one(top);
   for (const auto& e : fs::recursive_directory_iterator(top)) one(e.path());
   return out;
}

class public_folders_test : public ::testing::Test {
 protected:
   void SetUp() override {
      if (::geteuid() != 0) GTEST_SKIP() << "needs root: names of other users are made";
      ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
   }
   fs::path pub() const { return dir.path() / "public"; }
   fs::path pub2() const { return dir.path() / "public-2"; }
   fs::path home() const { return dir.path() / "home"; }
   jx::temp_directory dir;
};

/// A writer of the target `p`: what it did, or what it threw.
using writer = std::function<void(const fs::path& p)>;

}  // namespace

TEST_F(public_folders_test, no_writer_uses_a_name_another_user_made_in_a_public_folder) {
   struct writer_case {
      std::string name;
      writer write;
      bool replaces;  ///< it writes into (or replaces) a file that stands at the name
      bool writes;    ///< it writes "root's data" there
   };
   const std::vector<writer_case> writers = {
      {"a durable replacement", [](const fs::path& p) { jx::write_file_durably(p, "root's data\n"); }, true, true},
      {"a key file's write (no link followed, nothing replaced)",
       [](const fs::path& p) {
          jx::durable_file_options o;
          o.mode = 0600;
          o.follow_links = false;
          o.replace_existing = false;
          jx::write_file_durably(p, "root's key\n", o);
       },
       false, true},
      {"a durable replacement in a folder open",
       [](const fs::path& p) {
          const int fd = ::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
          ASSERT_NE(fd, -1);
          try {
             jx::write_file_durably_at(fd, p.filename().string(), p, "root's data\n");
          } catch (...) {
             ::close(fd);
             throw;
          }
          ::close(fd);
       },
       true, true},
      {"a file stream opened to write",
       [](const fs::path& p) {
          jx::cfile f;
          f.set_path(p);
          f.open("wb");
          f.write("root's data\n", 12);
          f.close();
       },
       true, true},
      {"a file opened to update",
       [](const fs::path& p) {
          jx::regular_input in = jx::regular_input::open_for_update(p, true);
          if (in.refusal()) throw std::runtime_error(*in.refusal());
          if (!in.is_open()) throw std::runtime_error("not opened: " + std::string(std::strerror(in.open_error())));
          if (::write(in.fd(), "root's data\n", 12) != 12) throw std::runtime_error("not written");
       },
       true, true},
      {"a writer's lock",
       [](const fs::path& p) {
          const auto lock = jx::directory_lock::try_lock(p.parent_path(), p.filename().string());
          if (!lock) throw std::runtime_error("held");
       },
       true, false},
   };
   struct name_case {
      std::string name;
      planted_names::kind what;
      uid_t owner;          ///< 0: this user's own; folder_owner_uid: in the second public folder, its owner's
      bool refused;
   };
   using planted_names::kind;
   const std::vector<name_case> names = {
      {"another user's file", kind::file, other_uid, true},
      {"another user's link to a name in its home", kind::link, other_uid, true},
      {"another user's folder", kind::folder, other_uid, true},
      {"another user's FIFO", kind::fifo, other_uid, true},
      {"another user's folder on the way", kind::folder_on_the_way, other_uid, true},
      {"this user's own file", kind::file, 0, false},
      {"the folder owner's file", kind::file, folder_owner_uid, false},
   };
   for (const auto& w : writers) {
      for (const auto& n : names) {
         SCOPED_TRACE(w.name + ", " + n.name);
         for (const fs::path& d : {pub(), pub2(), home()}) fs::remove_all(d);
         for (const fs::path& d : {pub(), pub2(), home()}) fs::create_directories(d);
         for (const fs::path& d : {pub(), pub2()}) ASSERT_EQ(::chmod(d.c_str(), 01777), 0);
         ASSERT_EQ(::chown(pub2().c_str(), folder_owner_uid, folder_owner_uid), 0);
         ASSERT_EQ(::chown(home().c_str(), other_uid, other_uid), 0);
         bool planted = false;
         const auto [made, target] =
             planted_names::plant(n.what, n.owner == folder_owner_uid ? pub2() : pub(), "out", n.owner, home() / "loot", planted);
         ASSERT_TRUE(planted);
         // Held open to read and write: a writer that opens it to write never waits, and what it
         // writes stays there to be found.
         const int fifo = n.what == kind::fifo ? ::open(target.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC) : -1;
         const auto pub_before = record(pub()), home_before = record(home());
         std::string thrown;
         try {
            w.write(target);
         } catch (const std::exception& e) {
            thrown = e.what();
         }
         if (fifo != -1) {
            char c = 0;
            EXPECT_EQ(::read(fifo, &c, 1), -1) << "the FIFO got what was written";
            ::close(fifo);
         }
         if (!n.refused) {
            EXPECT_EQ(thrown.find("which anyone may write"), std::string::npos) << "refused as another's: " << thrown;
            if (!w.replaces) {
               // A key file never replaces what stands there, whoever's it is.
               EXPECT_NE(thrown, "");
               continue;
            }
            EXPECT_EQ(thrown, "");
            EXPECT_EQ(read_all(target).rfind(w.writes ? "root's data" : "the old file", 0), 0u) << read_all(target);
            continue;
         }
         EXPECT_NE(thrown, "") << "written";
         EXPECT_NE(thrown.find(made.generic_string()), std::string::npos) << "the name is not told: " << thrown;
         EXPECT_NE(thrown.find(jx::user_text(other_uid)), std::string::npos) << "its owner is not told: " << thrown;
         EXPECT_EQ(record(pub()), pub_before) << thrown;
         EXPECT_EQ(record(home()), home_before) << thrown;
      }
   }
}

// What a writer makes new in a public folder is this user's, never the folder owner's, and, made
// from a private file, no wider than it; a leftover temporary of another user's name there is not
// this run's to remove; no temporary folder is made in another user's folder there.
TEST_F(public_folders_test, what_is_made_there_is_this_user_s_and_another_s_leftover_stays) {
   for (const fs::path& d : {pub(), pub2()}) {
      fs::create_directories(d);
      ASSERT_EQ(::chmod(d.c_str(), 01777), 0);
   }
   ASSERT_EQ(::chown(pub2().c_str(), folder_owner_uid, folder_owner_uid), 0);
   for (const fs::path& folder : {pub(), pub2()}) {
      SCOPED_TRACE(folder.string());
      jx::durable_file_options o;
      o.made_from_mode = 0600;
      jx::write_file_durably(folder / "printed.json", "from a private log\n", o);
      jx::write_file_durably(folder / "plain.json", "from nothing private\n");
      struct stat st {};
      ASSERT_EQ(::lstat((folder / "printed.json").c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_gid, 0u);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      ASSERT_EQ(::lstat((folder / "plain.json").c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 0u);
   }
   // Named as a stopped writer names its temporary, but another user's.
   const fs::path leftover = pub() / ".printed.json.tmp-abcdefgh";
   std::ofstream(leftover) << "the user's";
   ASSERT_EQ(::chown(leftover.c_str(), other_uid, other_uid), 0);
   EXPECT_EQ(jx::remove_abandoned_temporaries(pub() / "printed.json"), 0u);
   EXPECT_EQ(read_all(leftover), "the user's");
   // Another user's folder there takes no temporary folder of this run's.
   fs::create_directories(pub() / "theirs");
   ASSERT_EQ(::chown((pub() / "theirs").c_str(), other_uid, other_uid), 0);
   try {
      const jx::temp_directory made(pub() / "theirs");
      ADD_FAILURE() << "made " << made.path();
   } catch (const std::system_error& e) {
      EXPECT_NE(std::string(e.what()).find(jx::user_text(other_uid)), std::string::npos) << e.what();
   }
   EXPECT_TRUE(fs::is_empty(pub() / "theirs"));
   const jx::temp_directory in_public(pub());
   EXPECT_TRUE(fs::is_directory(in_public.path()));
}
