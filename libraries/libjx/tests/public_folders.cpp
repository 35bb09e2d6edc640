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
#include <jx/io/leftover_test_hooks.hpp>
#include <jx/io/regular_input.hpp>
#include <jx/io/walked_path.hpp>

#include "access_acls.hpp"
#include "folder_others_reach.hpp"
#include "planted_names.hpp"
#include "byte_comparisons.hpp"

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
      if (const auto& base = jx_test::base_others_reach(); !base.refused.empty()) GTEST_SKIP() << base.refused;
      ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
   }
   fs::path pub() const { return dir.path() / "public"; }
   fs::path pub2() const { return dir.path() / "public-2"; }
   fs::path home() const { return dir.path() / "home"; }
   jx::temp_directory dir{jx_test::base_others_reach().path};
};

/// A writer of the target `p`: what it did, or what it threw.
using writer = std::function<void(const fs::path& p)>;

struct writer_case {
   std::string name;
   writer write;
   bool replaces;  ///< it writes into (or replaces) a file that stands at the name
   bool writes;    ///< it writes "root's data" there
};

/// What `write` threw writing `p`, empty when it wrote.
std::string what_it_threw(const writer& write, const fs::path& p) {
   try {
      write(p);
   } catch (const std::exception& e) {
      return e.what();
   }
   return {};
}

/// Every writer of this library, each as a command uses it.
std::vector<writer_case> every_writer() {
   return {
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
          // Opened as a command opens it: walked by descriptors.
          const int fd = jx::open_walked_folder(p.parent_path(), O_RDONLY | O_DIRECTORY);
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
}

}  // namespace

TEST_F(public_folders_test, no_writer_uses_a_name_another_user_made_in_a_public_folder) {
   const std::vector<writer_case> writers = every_writer();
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
         const std::string thrown = what_it_threw(w.write, target);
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
   EXPECT_TRUE(jx_test::same_bytes(read_all(leftover), "the user's"));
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

// The rule holds in every folder that accounts other than its owner may write, sticky or not,
// and along the whole walk: a folder of another user's entered from such a folder, at any depth
// and through a link of theirs to their own folder, takes nothing of this run's. A folder only its
// owner writes (sticky or not), and a folder its group shares that is not sticky (a node's
// folder of a group), is written as any other.
TEST_F(public_folders_test, every_folder_others_may_write_is_public_along_the_whole_walk) {
   struct folder_case {
      std::string name;
      mode_t mode;
      bool acl;  ///< written for a named user by an ACL entry (the folder's own bits 1750)
      bool is_public;
   };
   const std::vector<folder_case> folders = {
      {"anyone may write, sticky (1777)", 01777, false, true},
      {"only its group may write, sticky (1770, a team's scratch folder)", 01770, false, true},
      {"anyone may write, not sticky (0777)", 0777, false, true},
      {"a named user may write by an ACL entry, sticky", 01750, true, true},
      {"its group may write, not sticky (2770, a node's folder a group shares)", 02770, false, false},
      {"sticky, only its owner may write (1755)", 01755, false, false},
   };
   // How the target is reached: `made` is what a refusal names, the rest is made by the test
   // as another user's (other_uid) under the folder under test.
   enum class route { name_itself, two_folders_deep, link_through_their_folder, back_out_of_their_folder };
   struct route_case {
      std::string name;
      route how;
   };
   const std::vector<route_case> routes = {
      {"another user's file at the name", route::name_itself},
      {"another user's folder two levels above the name (evil/sub/out)", route::two_folders_deep},
      {"another user's folder holding their link to their own folder (work/keys -> home/kd)",
       route::link_through_their_folder},
      // The name lies in the folder under test itself: nothing of theirs is written.
      {"back out of another user's folder by \"..\" (evil/sub/../../out)", route::back_out_of_their_folder},
   };
   const bool acls = jx_test::keeps_acls(dir.path());
   for (const auto& f : folders) {
      if (f.acl && !acls) continue;
      for (const auto& r : routes) {
         // Where the folder is no public folder, a name there of another user's is written as
         // anywhere (its owner may not make names there, or works there as one of a group).
         if (!f.is_public && r.how != route::name_itself) continue;
         const bool refused = f.is_public && r.how != route::back_out_of_their_folder;
         for (const auto& w : every_writer()) {
            SCOPED_TRACE(f.name + ", " + r.name + ", " + w.name);
            for (const fs::path& d : {pub(), home()}) fs::remove_all(d);
            for (const fs::path& d : {pub(), home()}) fs::create_directories(d);
            ASSERT_EQ(::chown(pub().c_str(), 0, other_uid + 1), 0);
            ASSERT_EQ(::chmod(pub().c_str(), f.mode), 0);
            if (f.acl) {
               using jx_test::acl_entry;
               ASSERT_TRUE(jx_test::set_access_acl(
                   pub(), {{acl_entry::user_obj, 7}, {acl_entry::user, 7, other_uid}, {acl_entry::group_obj, 5},
                           {acl_entry::mask, 7}, {acl_entry::other, 0}}));
            }
            fs::create_directories(home() / "kd");
            ASSERT_EQ(::chown(home().c_str(), other_uid, other_uid), 0);
            ASSERT_EQ(::chown((home() / "kd").c_str(), other_uid, other_uid), 0);
            ASSERT_EQ(::chmod((home() / "kd").c_str(), 0700), 0);
            fs::path target, made;
            const auto theirs = [](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), other_uid, other_uid), 0); };
            switch (r.how) {
               case route::name_itself:
                  target = made = pub() / "out";
                  std::ofstream(target) << "the old file\n";
                  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
                  theirs(target);
                  break;
               case route::two_folders_deep:
               case route::back_out_of_their_folder:
                  made = pub() / "evil";
                  fs::create_directories(made / "sub");
                  ASSERT_EQ(::chmod(made.c_str(), 0755), 0);
                  ASSERT_EQ(::chmod((made / "sub").c_str(), 0777), 0);
                  theirs(made);
                  theirs(made / "sub");
                  target = r.how == route::two_folders_deep ? made / "sub" / "out" : made / "sub" / ".." / ".." / "out";
                  break;
               case route::link_through_their_folder:
                  made = pub() / "work";
                  fs::create_directories(made);
                  ASSERT_EQ(::chmod(made.c_str(), 0777), 0);
                  theirs(made);
                  fs::create_symlink(home() / "kd", made / "keys");
                  theirs(made / "keys");
                  target = made / "keys" / "out";
                  break;
            }
            const auto pub_before = record(pub()), home_before = record(home());
            const std::string thrown = what_it_threw(w.write, target);
            if (!refused) {
               EXPECT_EQ(thrown.find("may write"), std::string::npos) << "refused as another's: " << thrown;
               if (w.replaces) {
                  EXPECT_EQ(thrown, "");
               }
               continue;
            }
            EXPECT_NE(thrown, "") << "written";
            EXPECT_NE(thrown.find(made.generic_string()), std::string::npos) << "the name is not told: " << thrown;
            EXPECT_NE(thrown.find(jx::user_text(other_uid)), std::string::npos) << "its owner is not told: " << thrown;
            EXPECT_NE(thrown.find("may write"), std::string::npos) << "why is not told: " << thrown;
            EXPECT_EQ(record(pub()), pub_before) << thrown;
            EXPECT_EQ(record(home()), home_before) << thrown;
         }
      }
   }
}

// A name another user makes in a public folder after the writer looked there and found nothing,
// just before the writer puts its new file in place, is not replaced: the writer stops, and the
// user's file stays as it was. So for the writer of a path and for the writer of a folder's
// descriptor and a name (a journal's).
TEST_F(public_folders_test, a_name_made_between_the_look_and_the_rename_is_not_replaced) {
   struct folder_case {
      std::string name;
      mode_t mode;
   };
   struct writer_case {
      std::string name;
      std::function<void(const fs::path&)> write;
   };
   const std::vector<writer_case> writers = {
      {"by its path", [](const fs::path& target) { jx::write_file_durably(target, "root's data\n"); }},
      {"by its folder's descriptor",
       [](const fs::path& target) {
          const int dir_fd = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
          ASSERT_NE(dir_fd, -1);
          try {
             jx::write_file_durably_at(dir_fd, target.filename().string(), target, "root's data\n");
          } catch (...) {
             ::close(dir_fd);
             throw;
          }
          ::close(dir_fd);
       }},
   };
   for (const auto& f : {folder_case{"1777", 01777}, folder_case{"1770", 01770}, folder_case{"0777", 0777}})
   for (const auto& w : writers) {
      SCOPED_TRACE(f.name + ", written " + w.name);
      fs::remove_all(pub());
      fs::create_directories(pub());
      ASSERT_EQ(::chmod(pub().c_str(), f.mode), 0);
      const fs::path target = pub() / "out";
      jx::test_hooks::durable_writer_at = [](jx::test_hooks::writer_step step, const fs::path& temp) {
         if (step != jx::test_hooks::writer_step::before_rename_call) return;
         const fs::path at = temp.parent_path() / "out";
         std::ofstream(at) << "the user's\n";
         ::chown(at.c_str(), other_uid, other_uid);
      };
      std::string thrown;
      try {
         w.write(target);
      } catch (const std::exception& e) {
         thrown = e.what();
      }
      jx::test_hooks::durable_writer_at = nullptr;
      EXPECT_NE(thrown, "") << "put in place over the user's name";
      EXPECT_TRUE(jx_test::same_bytes(read_all(target), "the user's\n"));
      struct stat st {};
      ASSERT_EQ(::lstat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, other_uid);
      // And no temporary of this run's is left.
      size_t names = 0;
      for (const auto& e : fs::directory_iterator(pub())) names += e.path().filename() == "out" ? 0 : 1;
      EXPECT_EQ(names, 0u);
   }
}
