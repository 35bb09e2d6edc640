// The words a damaged log's message prints that copy the log (a file of its own where a backup
// shares it, the bytes a cut removes kept beside it) are pasted, as printed, by the account they
// are printed to: after them the node's user still owns its log and every kept copy, with the
// log's group, mode and ACL, opens its log for appending and takes its lock, a link at the log's
// name stays that link, and a backup's names keep their bytes. An account whose run of a copy
// would make it its own is told who may run the words instead. Words printed for a link act on
// the file the command read through it, and stop, changing nothing, where the link has been
// swapped since for one that leads elsewhere.

#include "generated_logs.hpp"
#include "pasted_words.hpp"
#include "program_run.hpp"
#include "run_as_user.hpp"
#include "team_accounts.hpp"

#include "../../../libraries/libjx/tests/access_acls.hpp"
#include "../../../libraries/libjx/tests/byte_comparisons.hpp"
#include "../../../libraries/libjx/tests/folder_others_reach.hpp"
#include "../../../libraries/libjx/tests/verdict_marks.hpp"

#include <korvo/chain/blocks_dir_lock.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using generated_logs::entry_start_of;
using pasted_words::printed_words;
namespace kc = korvo::chain;
using jx_test::acl_entry;
using run_as_user::owner_of;
using runner = run_as_user::account;

namespace {

const runner U{run_as_user::node_uid, run_as_user::node_gid};
/// Let into U's folder by a named ACL entry alone.
const runner B_by_acl{65533, 65533};
/// A member of U's group.
const runner member{65533, 65533, run_as_user::node_gid};
const runner root{0, 0};

/// Inode and bytes of every regular file under `dir`, by name.
std::map<std::string, std::pair<ino_t, std::string>> files_under(const fs::path& dir) {
   std::map<std::string, std::pair<ino_t, std::string>> m;
   for (const auto& e : fs::recursive_directory_iterator(dir)) {
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      m[e.path().lexically_relative(dir).string()] = {st.st_ino, program_run::read_file(e.path())};
   }
   return m;
}

std::string looks(const fs::path& p) {
   const owner_of o(p);
   return std::to_string(o.uid) + ":" + std::to_string(o.gid) + " 0" +
          (std::ostringstream() << std::oct << o.mode).str() + " acl[" + jx_test::access_acl_of(p) + "]";
}

class copying_words : public run_as_user::accounts_test {
 protected:
   void SetUp() override {
      const std::string why = make_base("brivon-copying-words", {.root_for = "the words are pasted by several accounts"});
      if (!why.empty()) GTEST_SKIP() << why;
   }
   program_run::run_result run(const std::vector<std::string>& args, const runner& who) {
      program_run::run_options o{.cwd = base, .tmpdir = std::nullopt};
      o.before_start = &run_as_user::become_account;
      o.context = &who;
      return program_run::run_brivon_util(args, base, o);
   }
};

}  // namespace

TEST_F(copying_words, pasted_by_whom_they_are_printed_to_they_keep_the_node_s_files_its_own) {
   enum class folder { own_0750, acl_0750, group_2770, team_3770 };
   const struct {
      std::string name;
      folder kind;
      mode_t log_mode;
      const runner* reader;      ///< who runs the reader that prints the words
      const runner* printed_to;  ///< whom the words are for: the account that pastes them
      bool backup;               ///< a `cp -al` backup of the folder beside it
      bool linked;               ///< blocks.log a link to the log in another folder, snapshot there
      const runner* partial_by;  ///< whose stopped paste left the kept copy's partial, if any
      bool relative = false;     ///< the link's text relative, from its own folder into another
      bool swapped = false;      ///< the link swapped for one to a copy of the log once the words are printed
      /// The log's files of a group the log's owner is not in (one root gave them, for readers):
      /// the owner's copy would take its own group.
      bool group_not_the_owner_s = false;
   } rows[] = {
      {"U's linked log with a snapshot beside its file, pasted by U", folder::own_0750, 0640, &U, &U, false, true,
       nullptr},
      {"the linked log pasted by root", folder::own_0750, 0640, &root, &root, false, true, nullptr},
      {"U's log linked by a relative name into another folder, pasted by U", folder::own_0750, 0640, &U, &U, false,
       true, nullptr, true},
      {"U's link swapped for a link to a copy of the log before the paste: the words stop", folder::own_0750, 0640,
       &U, &U, false, true, nullptr, false, true},
      {"B let in by an ACL entry, a backup beside: told U's words", folder::acl_0750, 0640, &B_by_acl, &U, true, false,
       nullptr},
      {"B let in by an ACL entry, no backup: the kept cut is U's", folder::acl_0750, 0640, &B_by_acl, &U, false, false,
       nullptr},
      {"a member of U's group in its 2770 folder, a backup beside", folder::group_2770, 0640, &member, &U, true, false,
       nullptr},
      {"a member in the team's sticky folder over another member's partial: root's words", folder::team_3770, 0660,
       &team_accounts::B, &root, false, false, &team_accounts::B},
      {"the log's owner in the team's sticky folder over root's partial: root's words", folder::team_3770, 0660,
       &team_accounts::A, &root, false, false, &root},
      {"U's log of a readers' group U is not in: root's words", folder::own_0750, 0640, &U, &root, false, false,
       nullptr, false, false, true},
   };
   const std::vector<acl_entry> folder_acl = {{acl_entry::user_obj, 7}, {acl_entry::user, 7, B_by_acl.uid},
                                              {acl_entry::group_obj, 5}, {acl_entry::mask, 7}, {acl_entry::other, 0}};
   const std::vector<acl_entry> file_acl = {{acl_entry::user_obj, 6}, {acl_entry::user, 6, B_by_acl.uid},
                                            {acl_entry::group_obj, 4}, {acl_entry::mask, 6}, {acl_entry::other, 0}};
   int n = 0;
   for (const auto& row : rows) [&] {
      SCOPED_TRACE(row.name);
      const fs::path at = base / ("row-" + std::to_string(n++));
      const fs::path blocks = at / "blocks", elsewhere = at / "disk", snapshot = at / "snapshot";
      fs::create_directories(at);
      ASSERT_EQ(::chmod(at.c_str(), 0755), 0);
      const fs::path log_dir = row.linked ? elsewhere : blocks;
      generated_logs::write_log(log_dir, 1, 60, std::nullopt, 200);
      fs::remove(log_dir / "blocks.lock");
      // One bit of block 55's last transaction rots: the whole blocks after it are cut with it,
      // kept first beside the log.
      {
         const uint64_t byte = entry_start_of(log_dir, 56) - 8 - 20;
         std::fstream f(log_dir / "blocks.log", std::ios::in | std::ios::out | std::ios::binary);
         f.seekg(static_cast<std::streamoff>(byte));
         const int was = f.get();
         f.seekp(static_cast<std::streamoff>(byte));
         f.put(static_cast<char>(was ^ 0x04));
         ASSERT_TRUE(f.good());
      }
      const fs::path link_text = row.relative ? fs::path("../disk/blocks.log") : elsewhere / "blocks.log";
      const fs::path decoy = at / "decoy";
      if (row.linked) {
         fs::create_directories(blocks);
         fs::create_symlink(link_text, blocks / "blocks.log");
         fs::rename(elsewhere / "blocks.index", blocks / "blocks.index");
      }
      // The owner of the log, its folder's owner and group, and who else it lets in.
      const uid_t log_uid = row.kind == folder::team_3770 ? team_accounts::A.uid : U.uid;
      const gid_t log_gid = row.kind == folder::team_3770 ? team_accounts::team_gid : U.gid;
      if (row.swapped) {
         fs::create_directories(decoy);
         fs::copy_file(elsewhere / "blocks.log", decoy / "blocks.log");
      }
      for (const fs::path& d : {blocks, elsewhere, decoy}) {
         if (!fs::exists(d)) continue;
         for (const auto& e : fs::directory_iterator(d)) {
            ASSERT_EQ(::lchown(e.path().c_str(), log_uid, row.group_not_the_owner_s ? team_accounts::team_gid : log_gid),
                      0);
            if (!fs::is_symlink(e.symlink_status())) {
               ASSERT_EQ(::chmod(e.path().c_str(), row.log_mode), 0);
            }
         }
         ASSERT_EQ(::chown(d.c_str(), row.kind == folder::team_3770 ? 0 : log_uid, log_gid),
                   0);
         const mode_t mode = row.kind == folder::team_3770 ? 03770 : row.kind == folder::group_2770 ? 02770 : 0750;
         ASSERT_EQ(::chmod(d.c_str(), mode), 0);
      }
      if (row.kind == folder::acl_0750) {
         if (!jx_test::keeps_acls(at)) {
            jx_test::row_not_run(row.name, "the file system of " + at.string() + " keeps no ACLs");
            return;
         }
         ASSERT_TRUE(jx_test::set_access_acl(blocks, folder_acl));
         for (const char* f : {"blocks.log", "blocks.index"}) {
            ASSERT_TRUE(jx_test::set_access_acl(blocks / f, file_acl));
         }
      }
      const fs::path log_file = log_dir / "blocks.log";
      const fs::path backup = row.linked ? snapshot : at / "backup";
      if (row.backup || row.linked) {
         ASSERT_EQ(std::system(("cp -al '" + log_dir.string() + "' '" + backup.string() + "'").c_str()), 0);
      }
      if (row.partial_by != nullptr) {
         const fs::path partial = blocks / ("blocks.log.cut-from-" + std::to_string(entry_start_of(blocks, 55)) +
                                            ".partial");
         program_run::write_file(partial, "");
         ASSERT_EQ(::chown(partial.c_str(), row.partial_by->uid, row.partial_by->gid), 0);
         ASSERT_EQ(::chmod(partial.c_str(), 0600), 0);
      }
      const std::string log_looks = looks(log_file);
      const auto backup_before = fs::exists(backup) ? files_under(backup) : decltype(files_under(backup)){};

      const auto r = run({"block-log", "--blocks-dir", blocks.string(), "print-log", "-o", "/dev/null"}, *row.reader);
      ASSERT_EQ(r.status, 255) << r.err;
      const std::string words = printed_words(r.err);
      ASSERT_FALSE(words.empty()) << r.err;
      // Whom the words are printed to: the reader, unless they name the log's owner or root.
      const runner& owner = row.kind == folder::team_3770 ? team_accounts::A : U;
      const runner* paster = r.err.find(", as root (") != std::string::npos      ? &root
                             : r.err.find(", or root (") != std::string::npos ? &owner
                                                                                : row.reader;
      EXPECT_EQ(paster->uid, row.printed_to->uid) << "not told who may run them:\n" << r.err;
      if (row.swapped) {
         // The name now leads to another file with the same bytes: the words, printed for the log
         // the command read, must not cut or copy that one, nor go on with the one they named.
         const std::string log_bytes = program_run::read_file(log_file);
         fs::create_symlink(decoy / "blocks.log", blocks / "blocks.log.swap");
         fs::rename(blocks / "blocks.log.swap", blocks / "blocks.log");
         const auto stopped = pasted_words::paste(words, base, base, paster);
         EXPECT_NE(stopped.status, 0) << words << "\n" << stopped.said;
         EXPECT_NE(stopped.said.find("no longer leads to"), std::string::npos) << stopped.said;
         EXPECT_TRUE(jx_test::same_bytes(program_run::read_file(decoy / "blocks.log"), log_bytes)) << "the swapped link's file changed";
         EXPECT_TRUE(jx_test::same_bytes(program_run::read_file(log_file), log_bytes)) << "the log changed";
         for (const auto& e : fs::directory_iterator(log_dir)) {
            EXPECT_EQ(e.path().filename().string().rfind("blocks.log.", 0), std::string::npos)
                << e.path() << " was made";
         }
         EXPECT_EQ(files_under(backup), backup_before) << "a backup's name changed";
         return;
      }
      const auto pasted = pasted_words::paste(words, base, base, paster);
      EXPECT_EQ(pasted.status, 0) << words << "\n" << pasted.said;

      // The log and every kept copy are the owner's, with the log's group, mode and ACL.
      EXPECT_EQ(looks(log_file), log_looks) << "the log's owner, group, mode or ACL changed";
      if (row.linked) {
         ASSERT_TRUE(fs::is_symlink(fs::symlink_status(blocks / "blocks.log"))) << "the link was replaced";
         EXPECT_EQ(fs::read_symlink(blocks / "blocks.log"), link_text);
      }
      EXPECT_EQ(fs::hard_link_count(log_file), 1u) << "the log is not a file of its own";
      int kept = 0;
      for (const auto& e : fs::directory_iterator(log_dir)) {
         const std::string name = e.path().filename().string();
         if (name.rfind("blocks.log.", 0) != 0) continue;
         EXPECT_FALSE(name.ends_with(".partial") || name.ends_with(".own")) << e.path() << " is left";
         if (name.ends_with(".partial") || name.ends_with(".own")) continue;
         ++kept;
         EXPECT_EQ(looks(e.path()), log_looks) << e.path() << " has not the log's owner, group, mode and ACL";
      }
      EXPECT_EQ(kept, 1) << "no copy of what the cut removes is kept beside " << log_file;
      // The node's user opens its log for appending and takes its folder's lock.
      EXPECT_TRUE(run_as_user::may_open(owner, blocks / "blocks.log", O_WRONLY | O_APPEND))
          << "the log's owner may not append to it";
      EXPECT_TRUE(run_as_user::as_account(owner, [&] {
         try {
            const kc::blocks_dir_lock lock(blocks);
            return true;
         } catch (...) {
            return false;
         }
      })) << "the log's owner cannot take its lock";
      // A reader of the mended log reads it whole.
      const auto read = run({"block-log", "--blocks-dir", blocks.string(), "print-log", "-o", "/dev/null"}, owner);
      EXPECT_EQ(read.status, 0) << read.err;
      if (fs::exists(backup)) {
         EXPECT_EQ(files_under(backup), backup_before) << "a backup's name changed";
      }
   }();
}
