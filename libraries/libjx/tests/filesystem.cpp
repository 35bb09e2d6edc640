#include <jx/filesystem.hpp>
#include <jx/io/made_folder.hpp>

#include "child_answer.hpp"
#include "failing_calls.hpp"
#include "seccomp_filter.hpp"
#include "verdict_marks.hpp"

#include <jx/exception/exception.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Sets or unsets HOME for the lifetime of the object.
class home_env {
 public:
   explicit home_env(const char* value) {
      if (const char* old = ::getenv("HOME"))
         saved = old;
      if (value)
         ::setenv("HOME", value, 1);
      else
         ::unsetenv("HOME");
   }
   ~home_env() {
      if (saved)
         ::setenv("HOME", saved->c_str(), 1);
      else
         ::unsetenv("HOME");
   }

 private:
   std::optional<std::string> saved;
};

// In a child process (death-test "threadsafe" style re-runs this binary, so the
// process-wide paths start unbuilt): reports a mismatch and exits non-zero.
void expect_in_child(bool ok, const std::string& what) {
   if (!ok) {
      std::fprintf(stderr, "mismatch: %s\n", what.c_str());
      std::_Exit(1);
   }
}

// ---------------------------------------------------------------------------
// Home path

TEST(home_path, found_from_environment_or_user_database) {
   {
      home_env env("/some/where");
      EXPECT_EQ(jx::detail::find_home_path(), fs::path("/some/where"));
   }
   {
      home_env env("");
      EXPECT_EQ(jx::detail::find_home_path(), fs::path());
   }
   {
      home_env       env(nullptr);
      const passwd*  pw = ::getpwuid(::getuid());
      if (pw == nullptr) {
         EXPECT_THROW(jx::detail::find_home_path(), jx::assert_exception);
      } else {
         EXPECT_EQ(jx::detail::find_home_path(), fs::path(pw->pw_dir));
      }
   }
}

TEST(home_path, first_result_is_kept_for_the_process) {
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(
       {
          ::setenv("HOME", "/first/home", 1);
          const fs::path& home = jx::home_path();
          expect_in_child(home == fs::path("/first/home"), "home " + home.string());
          expect_in_child(jx::app_path() == fs::path("/first/home/.local/share"), "app " + jx::app_path().string());
          ::setenv("HOME", "/second/home", 1);
          expect_in_child(&jx::home_path() == &home, "same object");
          expect_in_child(jx::home_path() == fs::path("/first/home"), "home changed");
          expect_in_child(jx::app_path() == fs::path("/first/home/.local/share"), "app changed");
          std::_Exit(0);
       },
       ::testing::ExitedWithCode(0), "");
}

TEST(home_path, app_path_first_builds_the_home_path) {
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(
       {
          ::setenv("HOME", "/h/", 1);
          expect_in_child(jx::app_path() == fs::path("/h/.local/share"), "app " + jx::app_path().string());
          ::setenv("HOME", "/other", 1);
          expect_in_child(jx::home_path() == fs::path("/h/"), "home " + jx::home_path().string());
          std::_Exit(0);
       },
       ::testing::ExitedWithCode(0), "");
}

TEST(home_path, empty_home_gives_relative_app_path) {
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(
       {
          ::setenv("HOME", "", 1);
          expect_in_child(jx::home_path().empty(), "home " + jx::home_path().string());
          expect_in_child(jx::app_path() == fs::path(".local/share"), "app " + jx::app_path().string());
          std::_Exit(0);
       },
       ::testing::ExitedWithCode(0), "");
}

TEST(home_path, concurrent_first_calls_see_one_object) {
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(
       {
          ::setenv("HOME", "/concurrent", 1);
          std::vector<const fs::path*> seen(8, nullptr);
          std::vector<std::thread>     threads;
          for (size_t i = 0; i < seen.size(); ++i)
             threads.emplace_back([&seen, i] { seen[i] = &jx::app_path(); });
          for (auto& t : threads)
             t.join();
          for (const fs::path* p : seen)
             expect_in_child(p == seen[0], "different objects");
          expect_in_child(*seen[0] == fs::path("/concurrent/.local/share"), "app " + seen[0]->string());
          std::_Exit(0);
       },
       ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// Paths as dynamic values

TEST(path_variant, generic_form_in_utf8) {
   const std::vector<std::pair<fs::path, std::string>> cases = {
       {fs::path("a/b/c.txt"), "a/b/c.txt"},
       {fs::path("a//b/"), "a/b/"},
       {fs::path("/"), "/"},
       {fs::path("/var//lib///x"), "/var/lib/x"},
       {fs::path(""), ""},
       {fs::path("caf\xc3\xa9/\xe2\x82\xac"), "caf\xc3\xa9/\xe2\x82\xac"},
   };
   for (const auto& [p, text] : cases) {
      jx::variant v(int64_t(1));
      jx::to_variant(p, v);
      ASSERT_TRUE(v.is_string()) << text;
      EXPECT_EQ(v.as_string(), text);
   }
}

TEST(path_variant, as_named_argument) {
   const auto m = JX_LOG_MESSAGE(error, "cannot open ${file}", ("file", fs::path("dir//blocks.log")));
   EXPECT_EQ(m.get_message(), "cannot open dir/blocks.log");
}

TEST(path_variant, from_text_and_numbers) {
   const std::vector<std::pair<jx::variant, fs::path>> cases = {
       {jx::variant("plain/ascii"), fs::path("plain/ascii")},
       {jx::variant(uint64_t(1234)), fs::path("1234")},
       {jx::variant(int64_t(-5)), fs::path("-5")},
       {jx::variant("caf\xc3\xa9"), fs::path("caf\xc3\xa9")},
   };
   for (const auto& [v, expected] : cases) {
      fs::path p("previous");
      jx::from_variant(v, p);
      EXPECT_EQ(p, expected);
   }
}

TEST(path_variant, round_trip_gives_generic_form) {
   for (const char* text : {"x//y/z/", "/abs/./rel/../f", "name with space", "\xe6\x97\xa5\xe6\x9c\xac"}) {
      const fs::path p(text);
      jx::variant    v;
      jx::to_variant(p, v);
      fs::path back;
      jx::from_variant(v, back);
      EXPECT_EQ(back.string(), p.generic_string()) << text;
   }
}

TEST(path_variant, bytes_that_are_not_utf8_fail_with_filesystem_error) {
   jx::variant v("kept");
   EXPECT_THROW(jx::to_variant(fs::path("bad\xff/name"), v), fs::filesystem_error);
   EXPECT_EQ(v.as_string(), "kept");
}

TEST(path_variant, values_without_text_fail) {
   fs::path p("kept");
   EXPECT_THROW(jx::from_variant(jx::variant(jx::variants{}), p), jx::bad_cast_exception);
   EXPECT_THROW(jx::from_variant(jx::variant(jx::mutable_variant_object()("a", 1)), p), jx::bad_cast_exception);
   EXPECT_EQ(p, fs::path("kept"));
}

TEST(path_variant, malformed_utf8_fails) {
   fs::path p("kept");
   EXPECT_ANY_THROW(jx::from_variant(jx::variant("bad\xff\xfe"), p));
   EXPECT_EQ(p, fs::path("kept"));
}

// ---------------------------------------------------------------------------
// Made folders

// A folder made a moment ago is taken only as what a mkdir leaves: an empty folder of this user's.
// Each of the two checks catches a row the other lets through (another user's empty folder; one
// of this user's that holds a file), and a link or a file at the name is no folder to open.
TEST(made_folder, only_an_empty_folder_of_this_user_s_is_opened_as_the_one_made) {
   jx::temp_directory base(fs::temp_directory_path());
   const int base_fd = ::open(base.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   ASSERT_NE(base_fd, -1);
   const fs::path elsewhere = base.path() / "elsewhere";
   struct row {
      const char* name;
      /// makes what stands at the name: "", or what this system refused the row
      std::function<std::string(const fs::path&)> put;
      int err;  ///< 0: opened
   };
   // What this user makes in its own folder no system refuses.
   const auto made = [](bool done) {
      EXPECT_TRUE(done) << "cannot be made";
      return std::string();
   };
   const std::vector<row> rows = {
      {"the folder made", [&](const fs::path& p) { return made(fs::create_directory(p)); }, 0},
      {"an empty folder of another user's",
       [](const fs::path& p) {
          if (::geteuid() != 0) return std::string("only root may give a folder to another user");
          fs::create_directory(p);
          return ::chown(p.c_str(), 65534, 65534) == 0 ? std::string() : std::string("chown: ") + std::strerror(errno);
       },
       EEXIST},
      {"a folder of this user's that holds a file",
       [&](const fs::path& p) {
          fs::create_directory(p);
          return made(static_cast<bool>(std::ofstream(p / ".blocks.log.tmp-abcdefgh") << "another run's"));
       },
       EEXIST},
      {"a folder of this user's that holds an empty folder",
       [&](const fs::path& p) { return made(fs::create_directories(p / "inside")); }, EEXIST},
      {"a link to an empty folder of this user's",
       [&](const fs::path& p) {
          fs::create_directory(elsewhere);
          fs::create_directory_symlink(elsewhere, p);
          return std::string();
       },
       // Not followed: the kernel tells a link opened as a folder without following by ENOTDIR.
       ENOTDIR},
      {"a file", [&](const fs::path& p) { return made(static_cast<bool>(std::ofstream(p))); }, ENOTDIR},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      const fs::path at = base.path() / "made";
      fs::remove_all(at);
      fs::remove_all(elsewhere);
      // A row this system refuses is told; the others still decide the test.
      if (const std::string refused = r.put(at); !refused.empty()) {
         jx_test::row_not_run(r.name, refused);
         continue;
      }
      errno = 0;
      const int fd = jx::open_made_folder(base_fd, "made");
      const int err = errno;
      if (fd != -1) ::close(fd);
      if (r.err == 0) {
         EXPECT_NE(fd, -1) << std::strerror(err);
      } else {
         EXPECT_EQ(fd, -1);
         EXPECT_EQ(err, r.err) << std::strerror(err);
         EXPECT_TRUE(jx::made_folder_lost(err));
      }
   }
   ::close(base_fd);
}

// ---------------------------------------------------------------------------
// Temporary directory

TEST(temp_directory, creates_empty_directory_and_removes_it_with_contents) {
   fs::path made;
   {
      jx::temp_directory dir(fs::temp_directory_path());
      made = dir.path();
      EXPECT_EQ(made.parent_path(), fs::temp_directory_path());
      const std::string name = made.filename().string();
      EXPECT_EQ(name.size(), 9u);
      EXPECT_EQ(name.substr(0, 3), "jx-");
      ASSERT_TRUE(fs::is_directory(made));
      EXPECT_TRUE(fs::is_empty(made));

      fs::create_directories(made / "a" / "b");
      std::ofstream(made / "a" / "b" / "f.txt") << "data";
   }
   EXPECT_FALSE(fs::exists(made));
}

TEST(temp_directory, two_objects_get_distinct_directories) {
   jx::temp_directory a;
   jx::temp_directory b;
   EXPECT_NE(a.path(), b.path());
}

TEST(temp_directory, move_transfers_ownership) {
   jx::temp_directory       outer;
   fs::path                 first;
   {
      jx::temp_directory a(outer.path());
      first = a.path();
      jx::temp_directory b(std::move(a));
      EXPECT_EQ(b.path(), first);
      EXPECT_TRUE(a.path().empty());  // NOLINT(bugprone-use-after-move)
      EXPECT_TRUE(fs::is_directory(first));
   }
   EXPECT_FALSE(fs::exists(first));
}

TEST(temp_directory, a_base_that_cannot_hold_it_is_named_with_the_reason) {
   jx::temp_directory outer;
   std::ofstream(outer.path() / "a-file") << "x";
   const fs::path locked = outer.path() / "locked";
   fs::create_directory(locked);
   fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
   const bool permissions_hold = ::geteuid() != 0;  // root makes directories anywhere
   struct base_case {
      const char* name;
      fs::path base;
      int error;
   };
   std::vector<base_case> cases{
      {"missing", outer.path() / "does-not-exist", ENOENT},
      {"a file", outer.path() / "a-file", ENOTDIR},
   };
   if (permissions_hold) cases.push_back({"not writable", locked, EACCES});
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      try {
         jx::temp_directory bad(c.base);
         ADD_FAILURE() << "created " << bad.path();
      } catch (const std::system_error& e) {
         EXPECT_EQ(e.code(), std::error_code(c.error, std::generic_category()));
         EXPECT_EQ(std::string(e.what()), "cannot create a temporary directory in '" + c.base.generic_string() +
                                              "': " + std::strerror(c.error));
      }
   }
   fs::permissions(locked, fs::perms::owner_all);
}

// A temporary folder, or the base it was made in, swapped for a link to another folder, or for
// that other folder itself, while it lives (renameat2 RENAME_EXCHANGE, as any user who may write
// the base can do): its removal takes nothing of the other folder, where the same names stand,
// and removes the folder it made wherever that now stands.
TEST(temp_directory, a_folder_or_base_swapped_for_a_link_leads_its_removal_nowhere_else) {
   enum class swapped_t { folder, base };
   struct case_t {
      const char* name;
      swapped_t swapped;
      bool tagged;
      bool for_the_folder;  ///< exchanged for the other folder itself, not for a link to it
   };
   const std::vector<case_t> cases{
       {"the folder", swapped_t::folder, false, false},
       {"the base", swapped_t::base, false, false},
       {"a tagged folder", swapped_t::folder, true, false},
       {"a tagged folder's base", swapped_t::base, true, false},
       {"the folder, for the other folder", swapped_t::folder, false, true},
       {"a tagged folder, for the other folder", swapped_t::folder, true, true},
       {"a tagged folder's base, for the other folder", swapped_t::base, true, true},
   };
   auto tree_of = [](const fs::path& root) {
      std::vector<std::string> tree;
      for (const auto& e : fs::recursive_directory_iterator(root)) {
         std::string line = fs::relative(e.path(), root).generic_string();
         if (e.is_regular_file()) {
            std::ifstream in(e.path());
            line += "=" + std::string(std::istreambuf_iterator<char>(in), {});
         }
         tree.push_back(line);
      }
      std::sort(tree.begin(), tree.end());
      return tree;
   };
   auto fill = [](const fs::path& dir) {
      fs::create_directories(dir / "a" / "b");
      std::ofstream(dir / "a" / "b" / "f.txt") << "data";
      std::ofstream(dir / "g") << "more";
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      jx::temp_directory outer;
      const fs::path base = outer.path() / "base";
      const fs::path other = outer.path() / "other";
      const fs::path planted = outer.path() / "planted";
      fs::create_directory(base);
      fs::create_directory(other);
      std::optional<jx::temp_directory> t;
      if (c.tagged) t.emplace(base, "swap");
      else t.emplace(base);
      const fs::path made = t->path();
      fill(made);
      // The other folder holds the same names as what is swapped for it.
      fill(c.swapped == swapped_t::folder ? other : other / made.filename());
      const auto others = tree_of(other);
      fs::create_directory_symlink(other, planted);
      const fs::path swapped = c.swapped == swapped_t::folder ? made : base;
      const fs::path partner = c.for_the_folder ? other : planted;
      ASSERT_EQ(::renameat2(AT_FDCWD, swapped.c_str(), AT_FDCWD, partner.c_str(), RENAME_EXCHANGE), 0)
          << std::strerror(errno);
      EXPECT_FALSE(t->remove_now());
      // The other folder stands at the swapped name now when it was exchanged itself.
      EXPECT_TRUE(tree_of(c.for_the_folder ? swapped : other) == others) << "the other folder was changed";
      // The folder it made, now where the partner was: gone from there, and its base's entry too.
      const fs::path made_now = c.swapped == swapped_t::folder ? partner : partner / made.filename();
      EXPECT_FALSE(fs::exists(fs::symlink_status(made_now))) << "the folder it made stays at " << made_now;
      if (fs::is_symlink(fs::symlink_status(swapped))) fs::remove(swapped);
   }
}

}  // namespace

namespace {

/// The other user's folder of without_a_no_replace_rename..., made at the name a tagged folder
/// is about to take once that folder is locked: another user who lists the public folder sees
/// the name coming.
std::string planted_folder;
constexpr uid_t planting_uid = 65534;

void plant_at_its_name(jx::test_hooks::temp_directory_step step, const fs::path& made) {
   if (step != jx::test_hooks::temp_directory_step::locked || !planted_folder.empty()) return;
   const fs::path named = made.parent_path() / made.filename().string().substr(1);
   if (::mkdir(named.c_str(), 0755) == 0 && ::chown(named.c_str(), planting_uid, planting_uid) == 0)
      planted_folder = named.string();
}

}  // namespace

// Where the file system refuses a rename that replaces nothing (RENAME_NOREPLACE), a tagged
// folder made in a public folder (a TMPDIR as /tmp) still never replaces another user's empty
// folder at its name: here that folder comes there just before the rename; it stays, its
// owner's, and the tagged folder is made under another name. Both where the flag is refused
// (EINVAL) and where the kernel has no such call (ENOSYS).
TEST(temp_directory, without_a_no_replace_rename_another_user_s_folder_made_in_a_public_folder_is_kept) {
#if !defined(__x86_64__)
   GTEST_SKIP() << "the refused renames are filtered by their x86-64 call numbers";
#endif
   if (::geteuid() != 0) GTEST_SKIP() << "needs root: the folder made meanwhile is another user's";
   for (const int refused : {EINVAL, ENOSYS}) {
      SCOPED_TRACE(refused == EINVAL ? "renameat2 refuses its flag" : "no renameat2");
      std::string tmpl = (fs::temp_directory_path() / "jx-public-XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      const fs::path base = tmpl;
      ASSERT_EQ(::chmod(base.c_str(), 01777), 0);
      const jx_test::seccomp_filter no_flag({SYS_renameat2}, SECCOMP_RET_ERRNO | static_cast<uint32_t>(refused));
      const std::string said = jx_test::answer_in_child([&]() -> std::string {
         if (!no_flag.install()) return "skipped";
         jx::test_hooks::temp_directory_at = &plant_at_its_name;
         try {
            jx::temp_directory made(base, "open");
            struct stat st {};
            const bool stands = ::lstat(made.path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0;
            return planted_folder + "\nmade " + made.path().string() + (stands ? "" : " (not there)");
         } catch (const std::exception& e) {
            return planted_folder + "\nrefused: " + e.what();
         }
      });
      if (said == "skipped") GTEST_SKIP() << "this system does not let a process answer its own calls (seccomp)";
      const std::string planted = said.substr(0, said.find('\n'));
      ASSERT_FALSE(planted.empty()) << said;
      struct stat st {};
      EXPECT_EQ(::lstat(planted.c_str(), &st), 0) << "the other user's folder " << planted << " was replaced:\n" << said;
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_uid, planting_uid);
      EXPECT_EQ(said.find("\nmade " + base.string() + "/jx-open-"), planted.size()) << said;
      EXPECT_EQ(said.find(planted, planted.size()), std::string::npos) << said;
      EXPECT_EQ(said.find("(not there)"), std::string::npos) << said;
      std::error_code ec;
      fs::remove_all(base, ec);
   }
}
