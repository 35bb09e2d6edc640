// The rename that never replaces: a file or a folder takes a free name, and never one that
// stands (a file, or an empty folder another run made, which a plain rename of a folder would
// replace), where renameat2 takes its flag, where it refuses it (EINVAL: a FUSE or NFS mount)
// and where the kernel has no such call (ENOSYS); a failed rename leaves no claim of its own.

#include <jx/io/no_replace_rename.hpp>

#include "child_answer.hpp"
#include "seccomp_filter.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/seccomp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, const std::string& bytes) {
   std::ofstream(p, std::ios::binary) << bytes;
}

/// Each entry under `root`: a folder as "<dir ino>", a file as its bytes.
std::map<std::string, std::string> tree_of(const fs::path& root) {
   std::map<std::string, std::string> m;
   for (const auto& e : fs::recursive_directory_iterator(root)) {
      const std::string rel = e.path().lexically_relative(root).generic_string();
      struct stat st {};
      EXPECT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path();
      if (S_ISDIR(st.st_mode)) {
         m[rel] = "<dir " + std::to_string(st.st_ino) + ">";
      } else {
         std::ifstream in(e.path(), std::ios::binary);
         std::stringstream s;
         s << in.rdbuf();
         m[rel] = s.str();
      }
   }
   return m;
}

struct rename_case {
   std::string name;
   std::function<void(const fs::path& root)> lay;  ///< what stands in `root` before
   std::string from, to;                           ///< under `root`
   int err;                                        ///< the call's errno, 0 where it renames
};

}  // namespace

TEST(rename_without_replacing, takes_a_free_name_and_never_one_that_stands_whatever_renameat2_answers) {
#if !defined(__x86_64__)
   GTEST_SKIP() << "the refused renames are filtered by their x86-64 call numbers";
#endif
   const auto a_file = [](const fs::path& r) { write(r / "a", "file a"); };
   const auto a_folder = [](const fs::path& r) {
      fs::create_directory(r / "d");
      write(r / "d" / "in", "inside d");
   };
   const std::vector<rename_case> cases = {
       {"a file to a free name", a_file, "a", "b", 0},
       {"a file to another file's name",
        [&](const fs::path& r) {
           a_file(r);
           write(r / "b", "file b");
        },
        "a", "b", EEXIST},
       {"a file to a name in another folder",
        [&](const fs::path& r) {
           a_file(r);
           fs::create_directory(r / "other");
        },
        "a", "other/b", 0},
       {"a folder to a free name", a_folder, "d", "e", 0},
       {"a folder to another's empty folder",
        [&](const fs::path& r) {
           a_folder(r);
           fs::create_directory(r / "e");
        },
        "d", "e", EEXIST},
       {"a folder to a file's name",
        [&](const fs::path& r) {
           a_folder(r);
           write(r / "e", "file e");
        },
        "d", "e", EEXIST},
       // Refused by the rename itself (a folder moved into itself): its new name is not left
       // claimed.
       {"a folder into itself", a_folder, "d", "d/e", EINVAL},
       {"a name that is not there", a_folder, "x", "e", ENOENT},
   };
   const struct {
      std::string name;
      int refused;  ///< renameat2's answer (0: it runs)
   } calls[] = {{"renameat2 takes its flag", 0}, {"renameat2 refuses its flag", EINVAL}, {"no renameat2", ENOSYS}};
   for (const auto& call : calls) {
      SCOPED_TRACE(call.name);
      const jx_test::seccomp_filter filter({SYS_renameat2}, SECCOMP_RET_ERRNO | static_cast<uint32_t>(call.refused));
      for (const auto& c : cases) {
         SCOPED_TRACE(c.name);
         std::string tmpl = (fs::temp_directory_path() / "jx-rename-XXXXXX").string();
         ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
         const fs::path root = tmpl;
         c.lay(root);
         const auto before = tree_of(root);
         const std::string said = jx_test::answer_in_child([&]() -> std::string {
            if (call.refused != 0 && !filter.install()) return "skipped";
            const int from_dir = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            const fs::path to = root / c.to;
            const int to_dir = ::open(to.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (from_dir == -1 || to_dir == -1) return "open failed";
            const int r = jx::rename_without_replacing(from_dir, c.from.c_str(), to_dir, to.filename().c_str());
            return std::to_string(r == 0 ? 0 : errno);
         });
         if (said == "skipped") GTEST_SKIP() << "this system installs no seccomp filter";
         EXPECT_EQ(said, std::to_string(c.err)) << (said.size() < 6 ? std::strerror(std::atoi(said.c_str())) : "");
         auto want = before;
         if (c.err == 0) {
            // Everything under the old name is under the new one: the same file, the same folder.
            for (const auto& [name, what] : before) {
               if (name != c.from && name.rfind(c.from + "/", 0) != 0) continue;
               want.erase(name);
               want[c.to + name.substr(c.from.size())] = what;
            }
         }
         EXPECT_EQ(tree_of(root), want);
         std::error_code ec;
         fs::remove_all(root, ec);
      }
   }
}

// What a kill between the claim and the rename leaves (an empty folder that no one may enter,
// with the set-group-ID bit its folder gave it) is removed, where a caller holding the folder's lock asks; anything else at
// the name stays: a folder that holds something, a folder others may enter, a file, nothing.
TEST(rename_without_replacing, only_an_empty_claim_left_by_a_kill_is_removed_as_a_leftover) {
   const struct {
      std::string name;
      std::function<void(const fs::path& at)> lay;  ///< what stands at the name
      int removed;                                  ///< remove_leftover_claim's answer
   } cases[] = {
       {"an empty folder without access", [](const fs::path& at) { ASSERT_EQ(::mkdir(at.c_str(), 0), 0); }, 1},
       {"an empty folder without access made in a set-group-ID folder",
        [](const fs::path& at) {
           ASSERT_EQ(::chmod(at.parent_path().c_str(), 02700), 0);
           ASSERT_EQ(::mkdir(at.c_str(), 0), 0);
           struct stat st {};
           ASSERT_EQ(::lstat(at.c_str(), &st), 0);
           ASSERT_EQ(st.st_mode & 07777, static_cast<mode_t>(S_ISGID)) << "the folder gave it no set-group-ID bit";
        },
        1},
       {"an empty folder with access", [](const fs::path& at) { ASSERT_EQ(::mkdir(at.c_str(), 0700), 0); }, 0},
       {"a folder without access that holds a file",
        [](const fs::path& at) {
           ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
           write(at / "in", "kept");
           ASSERT_EQ(::chmod(at.c_str(), 0), 0);
        },
        0},
       {"a file without access",
        [](const fs::path& at) {
           write(at, "kept");
           ASSERT_EQ(::chmod(at.c_str(), 0), 0);
        },
        0},
       {"nothing", [](const fs::path&) {}, 0},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::string tmpl = (fs::temp_directory_path() / "jx-claim-XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      const fs::path root = tmpl;
      c.lay(root / "named");
      struct stat before {};
      const bool stood = ::lstat((root / "named").c_str(), &before) == 0;
      const int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_NE(dir, -1);
      EXPECT_EQ(jx::remove_leftover_claim(dir, "named"), c.removed);
      ::close(dir);
      struct stat after {};
      const bool stands = ::lstat((root / "named").c_str(), &after) == 0;
      EXPECT_EQ(stands, stood && c.removed == 0);
      if (stands) {
         EXPECT_EQ(after.st_ino, before.st_ino);
      }
      (void)::chmod((root / "named").c_str(), 0700);
      std::error_code ec;
      fs::remove_all(root, ec);
   }
}

// A claim is known by the bits it was made with, whoever's run made it and whatever set-group-ID
// bit its folder gave it: nothing else without access is one.
TEST(rename_without_replacing, a_folder_made_without_access_by_any_account_is_a_leftover_claim) {
   const struct {
      std::string name;
      mode_t mode;
      uid_t uid;
      bool claim;
   } cases[] = {
       {"this account's", S_IFDIR, ::geteuid(), true},
       {"another account's", S_IFDIR, ::geteuid() + 1, true},
       {"root's", S_IFDIR, 0, true},
       {"made in a set-group-ID folder", S_IFDIR | S_ISGID, ::geteuid(), true},
       {"one its owner may search", S_IFDIR | 0100, ::geteuid(), false},
       {"one its group may search, in a set-group-ID folder", S_IFDIR | S_ISGID | 0010, ::geteuid(), false},
       {"a sticky one", S_IFDIR | S_ISVTX, ::geteuid(), false},
       {"a set-user-ID one", S_IFDIR | S_ISUID, ::geteuid(), false},
       {"a file", S_IFREG, ::geteuid(), false},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      struct stat st {};
      st.st_mode = c.mode;
      st.st_uid = c.uid;
      EXPECT_EQ(jx::looks_like_a_leftover_claim(st), c.claim);
   }
}
