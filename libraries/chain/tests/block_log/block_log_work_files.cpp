// What the block-log tools make and read to work in a blocks folder: a stopped run's journal
// takes the log's access whatever the umask, and is read only at its own name, never through a
// link; a backup made on another disk keeps the log's access ACL; a failed look at a folder on
// the way stops a rerun instead of being taken for one not there; a link that another user
// planted at a name a run reads or cuts leads it nowhere it cannot prove its own.

#include "block_log/block_log_older_journals.hpp"
#include "block_log/block_log_tools_util.hpp"
#include "block_log/stopped_at_step.hpp"

#include <korvo/chain/block_log.hpp>
#include <korvo/chain/block_log_tools.hpp>

#include <jx/crypto/sha256.hpp>

#include "../../../libjx/tests/access_acls.hpp"
#include "../../../libjx/tests/acting_calls.hpp"
#include "../../../libjx/tests/child_answer.hpp"
#include "../../../libjx/tests/byte_comparisons.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tools_test;
using korvo::chain::block_log;

namespace {

class work_files : public ::testing::Test {
 protected:
   scratch_dir tmp;
   fs::path blocks() const { return tmp.path() / "blocks"; }
};

bool has_substr(const std::string& s, const std::string& sub) { return s.find(sub) != std::string::npos; }

/// Every entry under `dir`: its kind, mode, owner and bytes (a link's text), so that any change
/// to a file or folder shows.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
   std::map<std::string, std::string> m;
   for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      std::string s = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " + std::to_string(st.st_ino) + " ";
      if (S_ISREG(st.st_mode)) {
         const auto b = slurp(it->path());
         s.append(b.begin(), b.end());
      } else if (S_ISLNK(st.st_mode)) {
         s += fs::read_symlink(it->path()).string();
      }
      m[it->path().lexically_relative(dir).generic_string()] = s;
   }
   return m;
}

mode_t mode_of(const fs::path& p) {
   struct stat st {};
   EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
   return st.st_mode & 07777;
}

const auto trim_front_to_10 = [](const fs::path& d) { block_log::trim_blocklog_front(d, d / "old", 10); };

}  // namespace

// Whoever may write the log runs the next command, which settles the stopped run by its journal:
// the journal gets the log's read and write bits (its owner's always), whatever the umask.
TEST_F(work_files, a_stopped_run_s_journal_takes_the_read_and_write_bits_of_its_log_whatever_the_umask) {
   struct row {
      mode_t log;
      mode_t journal;
   };
   for (const row r : {row{0600, 0600}, row{0640, 0640}, row{0660, 0660}, row{0664, 0664}, row{0444, 0644}}) {
      SCOPED_TRACE("a log of mode 0" + (std::ostringstream() << std::oct << r.log).str());
      fs::remove_all(blocks());
      make_log(blocks(), 1, 30, 100);
      ASSERT_EQ(::chmod((blocks() / "blocks.log").c_str(), r.log), 0);
      const mode_t was = ::umask(077);
      const bool stopped = stopped_at("journal written", 1, [&] { trim_front_to_10(blocks()); });
      ::umask(was);
      ASSERT_TRUE(stopped);
      EXPECT_EQ(mode_of(blocks() / "blocks.journal"), r.journal)
          << "blocks.journal has mode 0" << std::oct << mode_of(blocks() / "blocks.journal");
   }
}

// The journal carries the log's access ACL as well, at every write of it: the first, and each
// rewrite that replaces it (the one that commits the run), so a named account that may write the
// log finishes a run stopped after any of them.
TEST_F(work_files, every_write_of_a_stopped_run_s_journal_carries_the_access_acl_of_its_log) {
   using jx_test::acl_entry;
   fs::create_directories(blocks());
   if (!jx_test::keeps_acls(blocks())) GTEST_SKIP() << "the file system of " << blocks() << " keeps no ACLs";
   constexpr uint32_t named = 65533;
   // Rows of what the log gives a named user and group, under its mask: read and write, write alone.
   const std::vector<std::pair<std::string, std::vector<acl_entry>>> acls = {
      {"user:N:rw-, mask::rw-",
       {{acl_entry::user_obj, 6}, {acl_entry::user, 6, named}, {acl_entry::group_obj, 4}, {acl_entry::mask, 6},
        {acl_entry::other, 0}}},
      {"user:N:-w-, group:N:rw-, mask::rw-",
       {{acl_entry::user_obj, 6}, {acl_entry::user, 2, named}, {acl_entry::group_obj, 0},
        {acl_entry::group, 6, named}, {acl_entry::mask, 6}, {acl_entry::other, 0}}},
   };
   for (const auto& [name, acl] : acls) {
      int writes = 0;
      for (int nth = 1; nth <= 8; ++nth) {
         SCOPED_TRACE(name + ", stopped after write " + std::to_string(nth) + " of the journal");
         fs::remove_all(blocks());
         make_log(blocks(), 1, 30, 100);
         ASSERT_TRUE(jx_test::set_access_acl(blocks() / "blocks.log", acl));
         const std::string stored = jx_test::access_acl_of(blocks() / "blocks.log");
         const mode_t was = ::umask(077);
         const bool stopped = stopped_at("journal written", nth, [&] { trim_front_to_10(blocks()); });
         ::umask(was);
         if (!stopped) break;
         ++writes;
         EXPECT_EQ(jx_test::access_acl_of(blocks() / "blocks.journal"), stored) << "the journal lost the log's ACL";
         EXPECT_EQ(mode_of(blocks() / "blocks.journal"), 0660u);
      }
      // The run writes it as it begins and rewrites it as it commits.
      EXPECT_GE(writes, 2) << name;
   }
}

/// Puts a folder at the work folder's name as the journal that comes before it is written (so
/// that the run's mkdir finds it there).
/// The start of the hidden name a folder `made` is made under before it takes its own.
std::string temporary_prefix(const fs::path& made) { return "." + made.filename().string() + ".tmp-"; }

/// The name in `in` that starts with `prefix`, where one stands.
std::optional<fs::path> temporary_in(const fs::path& in, const std::string& prefix) {
   std::error_code ec;
   for (const auto& e : fs::directory_iterator(in, ec))
      if (e.path().filename().string().starts_with(prefix)) return e.path();
   return std::nullopt;
}

namespace planted_work {
std::string work, planted;
bool done = false;
void plant_after_the_journal(const char* step) {
   if (done || std::string(step) != "journal written") return;
   done = true;
   if (::rename(planted.c_str(), work.c_str()) != 0) std::abort();
}
}  // namespace planted_work

// A folder put at blocks.work as a run makes it is not taken for the run's own, nor for a stopped
// run's: the run neither works in it nor removes it, and stops with nothing changed. As a folder
// made is opened (blocks.work, a new output folder, a trim's new old/) two checks judge it, each
// catching what the other lets through: an empty folder of another user's (only its owner tells)
// and a folder of this user's that holds files, a stopped run's of another folder (only what it
// holds tells). Put at blocks.work just before the mkdir, neither tells: the name was taken.
TEST_F(work_files, a_folder_put_at_blocks_work_as_it_is_made_is_neither_worked_in_nor_removed) {
   if (::geteuid() != 0) GTEST_SKIP() << "needs root: a folder of another user's is planted";
   const fs::path src = tmp.path() / "src";
   const auto all = make_log(src, 1, 30, 100).blocks;
   const fs::path out = tmp.path() / "out";
   const fs::path planted = tmp.path() / "planted";
   struct planted_kind {
      std::string name;
      uid_t owner;
      bool holds_files;
   };
   const std::vector<planted_kind> kinds = {
      {"an empty folder of another user's", 65534, false},
      {"a folder of this user's holding a stopped run's files", ::geteuid(), true},
   };
   struct made_folder {
      std::string name;
      fs::path made;
      /// The refusal names it so; a folder found at an output folder's or old/'s name before
      /// the mkdir is taken as one that stood (its owner judged as any other), so only
      /// blocks.work has rows of that.
      std::string refusal;
      bool work;
      std::function<void()> run;
   };
   const std::vector<made_folder> folders = {
      {"trim at the front, blocks.work", blocks() / "blocks.work", "Unable to create the work folder ", true,
       [&] { trim_front_to_10(blocks()); }},
      {"trim at the front, its new old/", blocks() / "old", "Unable to create the folder ", false,
       [&] { trim_front_to_10(blocks()); }},
      {"extract-blocks, blocks.work", out / "blocks.work", "Unable to create the work folder ", true,
       [&] { block_log::extract_block_range(blocks(), out, 5, 20); }},
      {"extract-blocks, its new output folder", out, "Unable to create the folder ", false,
       [&] { block_log::extract_block_range(blocks(), out, 5, 20); }},
   };
   for (const auto& f : folders) {
      for (const auto& k : kinds) {
         for (const bool after_mkdir : {true, false}) {
            if (!after_mkdir && !f.work) continue;
            SCOPED_TRACE(f.name + ", " + k.name + (after_mkdir ? ", exchanged for the folder made as it is opened"
                                                               : ", put at its name just before its mkdir"));
            for (const auto& d : {blocks(), out, planted}) fs::remove_all(d);
            fs::copy(src, blocks(), fs::copy_options::recursive);
            fs::remove(blocks() / "blocks.lock");
            fs::create_directories(planted);
            if (k.holds_files) {
               std::ofstream(planted / ".blocks.log.tmp-abcdefgh") << "half a log of another folder's run";
               std::ofstream(planted / ".blocks.index.tmp-abcdefgh") << "and its index";
            }
            ASSERT_EQ(::chown(planted.c_str(), k.owner, k.owner), 0);
            ASSERT_EQ(::chmod(planted.c_str(), 0755), 0);
            const auto planted_before = tree_of(planted);
            struct stat planted_st {};
            ASSERT_EQ(::lstat(planted.c_str(), &planted_st), 0);
            const std::string said = jx_test::answer_in_child([&]() -> std::string {
               if (after_mkdir) {
                  // The first open of the folder's name once it stands, as the run made it: the
                  // folder made goes to the planted folder's name, and that folder comes here.
                  jx_test::call_plan plan;
                  plan.kind = jx_test::call_kind::open;
                  // A folder is made under a hidden temporary name and opened there before it
                  // takes its own: the exchange comes at that open.
                  plan.part = "/" + temporary_prefix(f.made);
                  plan.times = 1000;
                  const fs::path in = f.made.parent_path();
                  const std::string prefix = temporary_prefix(f.made), with = planted.string();
                  plan.before = [in, prefix, with] {
                     static bool exchanged = false;
                     if (exchanged) return;
                     const auto at = temporary_in(in, prefix);
                     if (at) exchanged = jx_test::exchange_names(at->string(), with);
                  };
                  if (!jx_test::act_on_calls(std::move(plan))) return "skipped";
               } else {
                  planted_work::work = f.made.string();
                  planted_work::planted = planted.string();
                  planted_work::done = false;
                  korvo::chain::set_rewrite_step_hook(&planted_work::plant_after_the_journal);
               }
               return "refused: " + thrown_message(f.run);
            });
            if (said == "skipped") GTEST_SKIP() << "this system does not let a process answer its own calls (seccomp)";
            EXPECT_TRUE(has_substr(said, f.refusal + f.made.generic_string())) << said;
            EXPECT_TRUE(has_substr(said, "nothing was changed")) << said;
            // The planted folder stands at the name of the folder made, as it was (the hidden
            // name it was made under, where the exchange came there).
            const fs::path at = after_mkdir ? temporary_in(f.made.parent_path(), temporary_prefix(f.made)).value_or(f.made)
                                            : f.made;
            struct stat there {};
            if (::lstat(at.c_str(), &there) != 0) {
               ADD_FAILURE() << "the planted folder was removed";
               continue;
            }
            EXPECT_EQ(there.st_ino, planted_st.st_ino) << "another folder stands at " << at;
            EXPECT_EQ(there.st_uid, k.owner);
            EXPECT_EQ(there.st_mode & 07777, 0755u);
            EXPECT_TRUE(tree_of(at) == planted_before) << "the run worked in the planted folder";
            if (at != f.made) {
               EXPECT_FALSE(fs::exists(fs::symlink_status(f.made))) << "a folder was put at " << f.made;
            }
            // And nothing else was changed: the log whole, no journal, no part.
            EXPECT_TRUE(parse_dir(blocks()).blocks == all);
            for (const auto& d : {blocks(), out}) EXPECT_FALSE(fs::exists(d / "blocks.journal")) << d;
            if (fs::exists(out)) {
               for (const auto& e : fs::directory_iterator(out))
                  EXPECT_FALSE(e.path().filename().string().starts_with("blocks-")) << e.path();
            }
         }
      }
   }
}

// A journal steers what is removed, cut and renamed in its folder: one at another name that a
// link at blocks.journal leads to (another folder's, a copy kept elsewhere) is never read as this
// folder's. The rerun refuses it as no journal, with nothing changed here or where it leads.
TEST_F(work_files, a_link_at_the_journal_s_name_is_never_read_as_the_journal) {
   make_log(blocks(), 1, 30, 100);
   ASSERT_TRUE(stopped_at("backup made", 1, [&] { trim_front_to_10(blocks()); }));
   const fs::path kept = tmp.path() / "kept";
   fs::create_directories(kept);
   fs::rename(blocks() / "blocks.journal", kept / "blocks.journal");
   fs::create_symlink(kept / "blocks.journal", blocks() / "blocks.journal");
   const auto before = tree_of(tmp.path());
   const std::string said = thrown_message([&] { trim_front_to_10(blocks()); });
   EXPECT_TRUE(has_substr(said, (blocks() / "blocks.journal").generic_string())) << said;
   EXPECT_TRUE(has_substr(said, "not a regular file")) << said;
   EXPECT_TRUE(tree_of(tmp.path()) == before) << "the rerun acted on the journal a link leads to: " << said;
}

// The README's backups on another disk: old/ a mount of another file system, so the backup of a
// trim at the front is a copy, not a second name. The copy keeps the log's access ACL: a user
// whom the ACL lets read the log reads the backup, and no one else does.
TEST_F(work_files, a_backup_copied_to_another_disk_keeps_the_access_acl_of_the_log) {
   using jx_test::acl_entry;
   if (!jx_test::keeps_acls(tmp.path())) GTEST_SKIP() << "the file system of " << tmp.path() << " keeps no ACLs";
   // user:nobody:r--, group::---, mask::r-- on a 0600 log: nobody reads it, the group does not.
   const std::vector<acl_entry> acl = {{acl_entry::user_obj, 6}, {acl_entry::user, 4, 65534},
                                       {acl_entry::group_obj, 0}, {acl_entry::mask, 4}, {acl_entry::other, 0}};
   make_log(blocks(), 1, 30, 100);
   const auto whole = slurp(blocks() / "blocks.log");
   ASSERT_EQ(::chmod((blocks() / "blocks.log").c_str(), 0600), 0);
   ASSERT_TRUE(jx_test::set_access_acl(blocks() / "blocks.log", acl));
   const std::string stored = jx_test::access_acl_of(blocks() / "blocks.log");
   // Its group bits are the ACL's mask now.
   const mode_t log_mode = mode_of(blocks() / "blocks.log");
   const fs::path old = blocks() / "old";
   fs::create_directories(old);
   const std::string said = jx_test::answer_in_child([&]() -> std::string {
      if (::unshare(CLONE_NEWNS) != 0) return "skipped";
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "skipped";
      if (::mount("tmpfs", old.c_str(), "tmpfs", 0, nullptr) != 0) return "skipped";
      if (!jx_test::keeps_acls(old)) return "skipped";
      if (const std::string e = thrown_message([&] { trim_front_to_10(blocks()); }); !e.empty()) return "refused: " + e;
      struct stat st {};
      if (::lstat((old / "old.log").c_str(), &st) != 0) return "no old/old.log";
      if (slurp(old / "old.log") != whole) return "old/old.log is not the log that was trimmed";
      std::string r;
      if ((st.st_mode & 07777) != log_mode) r += "old/old.log has mode " + std::to_string(st.st_mode & 07777) + "; ";
      if (jx_test::access_acl_of(old / "old.log") != stored) r += "old/old.log lacks the log's access ACL; ";
      return r.empty() ? "kept" : r;
   });
   if (said == "skipped") GTEST_SKIP() << "no private mount namespace with a tmpfs that keeps ACLs can be made here";
   EXPECT_EQ(said, "kept");
}

// A look at a folder on the way to a file a rerun judges (old/ of a stopped trim) that fails
// (EIO) is no answer: never taken for a folder that is not there or no link, whichever look it
// is. The rerun stops with the reason and its journal kept; the next run finishes.
TEST_F(work_files, a_failed_look_at_a_folder_on_the_way_stops_the_rerun_with_its_reason) {
   const fs::path old = blocks() / "old";
   const auto src = tmp.path() / "src";
   const auto all = make_log(src, 1, 30, 100).blocks;
   // Stopped with its backup made (judged where it stands), or with old/ made and no backup in
   // it yet (a disk mounted there since is looked for).
   for (const char* stop : {"backup made", "work folder made"}) {
      int met = 0;
      for (int skip = 0; skip < 12; ++skip) {
         SCOPED_TRACE(std::string("stopped at \"") + stop + "\", looks at old/ before the failed one: " + std::to_string(skip));
         fs::remove_all(blocks());
         fs::copy(src, blocks(), fs::copy_options::recursive);
         ASSERT_TRUE(stopped_at(stop, 1, [&] { trim_front_to_10(blocks()); }));
         const std::string said = jx_test::answer_in_child([&]() -> std::string {
            if (!jx_test::act_at_call(jx_test::call_kind::lstat, old.string(), {nullptr, EIO}, skip)) return "skipped";
            const std::string e = thrown_message([&] { trim_front_to_10(blocks()); });
            const bool failed = jx_test::acted_calls() > 0;
            if (!e.empty()) return (failed ? "refused after the failed look: " : "refused: ") + e;
            return failed ? "done after the failed look" : "done";
         });
         if (said == "skipped") GTEST_SKIP() << "this system does not let a process answer its own calls (seccomp)";
         EXPECT_NE(said, "done after the failed look") << "a failed look at old/ was passed over";
         if (has_substr(said, "refused after the failed look")) {
            ++met;
            EXPECT_TRUE(has_substr(said, "Input/output error")) << said;
         } else {
            EXPECT_EQ(said, "done");
         }
         // Whatever it stopped at, the next run settles and trims.
         EXPECT_EQ(thrown_message([&] { trim_front_to_10(blocks()); }), "");
         EXPECT_TRUE(parse_dir(blocks()).blocks == range_of(all, 10, 30));
         EXPECT_TRUE(parse_pair(old / "old.log", old / "old.index").blocks == all);
         EXPECT_FALSE(fs::exists(blocks() / "blocks.journal"));
         if (said == "done") break;
      }
      EXPECT_GT(met, 0) << "no look at old/ was failed";
   }
}

// A root repair in a folder of the node's user, whose blocks.index that user made a link to a
// file of root's: the link is judged at its name in the folder opened, and refused, so no copy of
// root's file lands in the backup folder the user owns.
TEST_F(work_files, a_repair_refuses_a_link_of_another_user_at_the_index_and_copies_nothing_it_leads_to) {
   if (::geteuid() != 0) GTEST_SKIP() << "needs root: the link is another user's";
   constexpr uid_t node_user = 65534;
   const fs::path root_only = tmp.path() / "root-only";
   fs::create_directories(root_only);
   ASSERT_EQ(::chmod(root_only.c_str(), 0700), 0);
   const fs::path secret = root_only / "secret";
   const std::string secret_text = "root's own file, kept from every other user\n";
   spit(secret, std::vector<char>(secret_text.begin(), secret_text.end()));
   ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
   const fs::path node = tmp.path() / "node";
   const fs::path dir = node / "blocks";
   make_log(dir, 1, 20, 100);
   fs::remove(dir / "blocks.index");
   fs::create_symlink(secret, dir / "blocks.index");
   for (const fs::path& p : {node, dir, dir / "blocks.log", dir / "blocks.index"})
      ASSERT_EQ(::lchown(p.c_str(), node_user, node_user), 0) << p;
   ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
   const std::string said = thrown_message([&] { block_log::repair_log(dir, 0); });
   EXPECT_TRUE(has_substr(said, (dir / "blocks.index").generic_string())) << said;
   EXPECT_TRUE(has_substr(said, "symbolic link")) << said;
   for (auto it = fs::recursive_directory_iterator(node); it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_regular_file() || it->is_symlink()) continue;
      const auto b = slurp(it->path());
      EXPECT_NE(std::string(b.begin(), b.end()), secret_text) << it->path() << " is a copy of root's file";
   }
   EXPECT_TRUE(jx_test::same_bytes(slurp(secret), std::vector<char>(secret_text.begin(), secret_text.end())));
   EXPECT_EQ(mode_of(secret), 0600u);
}

namespace {

/// The journal in `dir` as an older build that recorded of a cut file only its identity (no
/// content kept, no state before the cut) wrote it.
void as_older_build_recording_no_cut_content(const fs::path& dir) {
   as_sha256_version(dir, 4);
   const auto bytes = slurp(dir / "blocks.journal");
   std::istringstream in(std::string(bytes.begin(), bytes.end()));
   std::string line, text;
   while (std::getline(in, line)) {
      auto f = fields_of(line, '\t');
      if (f.at(0) == "digest") continue;
      if (f.at(0) == "cut" && f.size() == 5) {
         auto id = fields_of(f[4], ' ');
         ASSERT_EQ(id.size(), 3u) << line;
         id[2] = "-";
         f[4] = joined(id, ' ');
      }
      text += joined(f, '\t') + "\n";
   }
   text += "digest\t" + jx::sha256::hash(text).str() + "\n";
   spit(dir / "blocks.journal", std::vector<char>(text.begin(), text.end()));
}

}  // namespace

// An index kept on another disk through a link, its trim at the end stopped by an older build
// that recorded of the cut file only which file it was. The link then leads to another file
// (another node's live index put there): nothing proves it the one recorded, so the rerun cuts
// nothing through the link and refuses with nothing changed.
TEST_F(work_files, an_older_builds_journal_never_cuts_another_file_that_a_link_at_a_cut_name_leads_to) {
   const fs::path disk = tmp.path() / "disk";
   const fs::path other_node = tmp.path() / "other-node";
   make_log(disk, 1, 40, 100);
   make_log(other_node, 1, 60, 100);
   fs::create_directories(blocks());
   fs::copy_file(disk / "blocks.log", blocks() / "blocks.log");
   fs::create_symlink(disk / "blocks.index", blocks() / "blocks.index");
   // Stopped with both files cut: what is left to do is proved by the files alone.
   ASSERT_TRUE(stopped_at("file truncated", 2, [&] { block_log::trim_blocklog_end(blocks(), 25); }));
   as_older_build_recording_no_cut_content(blocks());
   // The other node's index, another inode, put where the link leads.
   fs::copy_file(other_node / "blocks.index", disk / "blocks.index.new");
   fs::rename(disk / "blocks.index.new", disk / "blocks.index");
   const auto other_index = slurp(disk / "blocks.index");
   const auto before = tree_of(tmp.path());
   const std::string said = thrown_message([&] { korvo::chain::finish_interrupted_rewrite(blocks()); });
   EXPECT_TRUE(has_substr(said, (blocks() / "blocks.index").generic_string())) << said;
   EXPECT_TRUE(has_substr(said, "leads to another file than the one the journal recorded")) << said;
   EXPECT_TRUE(tree_of(tmp.path()) == before) << said;
   EXPECT_EQ(fs::file_size(disk / "blocks.index"), other_index.size()) << "the other node's index was cut through the link";
   EXPECT_TRUE(slurp(disk / "blocks.index") == other_index);
}

// A root repair of a log kept on another disk through root's own link: the repaired log replaces
// the link at its name, so it is a new file of the folder (its owner's), and takes nothing of the
// owner of the file the link led to, which stays as it was.
TEST_F(work_files, a_repaired_log_that_replaces_a_link_takes_the_folder_s_owner_not_that_of_what_it_led_to) {
   if (::geteuid() != 0) GTEST_SKIP() << "needs root: the files are other users'";
   constexpr uid_t node_user = 65534, disk_user = 12345;
   const fs::path disk = tmp.path() / "disk";
   const fs::path node = tmp.path() / "node";
   const fs::path dir = node / "blocks";
   const auto all = make_log(disk, 1, 20, 100).blocks;
   fs::create_directories(dir);
   fs::copy_file(disk / "blocks.index", dir / "blocks.index");
   fs::create_symlink(disk / "blocks.log", dir / "blocks.log");
   ASSERT_EQ(::chown((disk / "blocks.log").c_str(), disk_user, disk_user), 0);
   ASSERT_EQ(::chmod((disk / "blocks.log").c_str(), 0640), 0);
   for (const fs::path& p : {node, dir, dir / "blocks.index"}) ASSERT_EQ(::chown(p.c_str(), node_user, node_user), 0) << p;
   const auto disk_log = slurp(disk / "blocks.log");
   EXPECT_EQ(thrown_message([&] { block_log::repair_log(dir, 10); }), "");
   EXPECT_TRUE(parse_dir(dir).blocks == range_of(all, 1, 10));
   struct stat st {};
   ASSERT_EQ(::lstat((dir / "blocks.log").c_str(), &st), 0);
   if (S_ISREG(st.st_mode)) {
      // The new file at the name: the folder's, no wider than the log it was made from.
      EXPECT_EQ(st.st_uid, node_user) << "the repaired log took the owner of the file the link led to";
      EXPECT_EQ(st.st_gid, node_user);
      EXPECT_EQ(st.st_mode & 0137, 0u) << "mode 0" << std::oct << (st.st_mode & 07777);
      EXPECT_TRUE(slurp(disk / "blocks.log") == disk_log) << "the file the link led to was changed";
   }
   ASSERT_EQ(::lstat((disk / "blocks.log").c_str(), &st), 0);
   EXPECT_EQ(st.st_uid, disk_user);
}
