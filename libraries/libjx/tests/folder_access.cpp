// Who a folder lets in, and what a name made to serve it gets.

#include <jx/io/folder_access.hpp>

#include "access_acls.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using jx_test::acl_bytes;
using jx_test::acl_entry;

// No id here is 0, because the zero uid in the cases stands for root. An account's own gid is
// usually given as its uid number, so 1001 to 1003 must stay clear of the group ids below, or an
// account would match a group entry by accident.
constexpr uid_t owner_uid = 1000, a_uid = 1001, b_uid = 1002, s_uid = 1003;
constexpr gid_t owner_gid = 1000, team_gid = 2000, other_gid = 3000;

// Builds the stat in memory, so a case can show any owner and mode without root rights or a real
// file. The mode argument carries permission and special bits only, since the type bit is added
// here; false for the last argument gives a regular file, as the guarded logs need.
struct stat folder_look(uid_t uid, gid_t gid, mode_t mode, bool folder = true) {
   struct stat st {};
   st.st_uid = uid;
   st.st_gid = gid;
   st.st_mode = (folder ? S_IFDIR : S_IFREG) | mode;
   return st;
}

// The primary gid and the supplementary groups are separate inputs, and a test can match a group
// through either: team members pass team_gid in the list, while the mask test passes owner_gid as
// the primary one.
jx::owner_rights account(uid_t uid, gid_t gid, std::vector<gid_t> groups = {}) {
   jx::owner_rights r;
   r.uid = uid;
   r.gid = gid;
   r.groups = std::move(groups);
   return r;
}

/// root:root 1770 shared by u:A:rwx and u:B:rwx, under a mask rwx.
std::string users_acl(mode_t mask = 7) {
   // The owning group gets 0, so access can come only from the two named entries. The mask caps
   // those: with 5, an entry of 7 leaves 7 & 5 = 5, search without write. A caller that changes
   // the mask must also change the group bits of the stat it pairs with it (01770 with 7, 01750
   // with 5).
   return acl_bytes({{acl_entry::user_obj, 7}, {acl_entry::user, 7, a_uid}, {acl_entry::user, 7, b_uid},
                     {acl_entry::group_obj, 0}, {acl_entry::mask, uint16_t(mask)}, {acl_entry::other, 0}});
}

// The owning group has 0 and the named team has 7, so a member passes only if named group entries
// are matched against the supplementary groups.
std::string group_acl() {
   return acl_bytes({{acl_entry::user_obj, 7}, {acl_entry::group_obj, 0}, {acl_entry::group, 7, team_gid},
                     {acl_entry::mask, 7}, {acl_entry::other, 0}});
}

// An empty acl means that the mode bits alone decide. The rows are brace-initialised by position,
// so the field order matters.
struct turn_case {
   const char* what;
   struct stat folder;
   std::string acl;
   jx::owner_rights who;
   bool writes;
   bool searches;
};

TEST(folder_access, who_may_make_names_there) {
   const auto a = account(a_uid, a_uid, {team_gid});
   const auto s = account(s_uid, s_uid);
   const std::vector<turn_case> cases = {
       {"team's 1770, member", folder_look(0, team_gid, 01770), {}, a, true, true},
       {"team's 1770, stranger", folder_look(0, team_gid, 01770), {}, s, false, false},
       {"user's 0755, another", folder_look(owner_uid, owner_gid, 0755), {}, a, false, true},
       {"1777, anyone", folder_look(0, 0, 01777), {}, s, true, true},
       {"ACL user entry", folder_look(0, 0, 01770), users_acl(), a, true, true},
       {"ACL user entry under a mask r-x", folder_look(0, 0, 01750), users_acl(5), a, false, true},
       {"ACL, no entry of the stranger's", folder_look(0, 0, 01770), users_acl(), s, false, false},
       {"ACL group entry, member", folder_look(0, 0, 01770), group_acl(), a, true, true},
       {"ACL group entry, stranger", folder_look(0, 0, 01770), group_acl(), s, false, false},
       // The owner's own bits decide for the owner, never the group's or others'.
       {"owner kept out by its own bits", folder_look(owner_uid, owner_gid, 0077), {},
        account(owner_uid, owner_gid), false, false},
       // A group entry that matches but refuses is the answer: the others' bits are not asked.
       {"member refused though others may", folder_look(0, team_gid, 0707), {}, a, false, false},
       {"root", folder_look(owner_uid, owner_gid, 0700), {}, account(0, 0), true, true},
   };
   // Write and search are checked apart because they part ways in some rows: 0755 gives another
   // user 5, so lets_search holds while lets_write does not.
   for (const auto& c : cases) {
      const auto f = jx::folder_access::of(c.folder, c.acl);
      EXPECT_EQ(f.lets_write(c.who), c.writes) << c.what;
      EXPECT_EQ(f.lets_search(c.who), c.searches) << c.what;
   }
}

TEST(folder_access, the_group_bits_under_an_acl_are_its_mask) {
   // 0770 by stat, but the owning group's own entry gives only r-x.
   const auto f = jx::folder_access::of(
       folder_look(owner_uid, owner_gid, 0770),
       acl_bytes({{acl_entry::user_obj, 7}, {acl_entry::user, 7, b_uid}, {acl_entry::group_obj, 5},
                  {acl_entry::mask, 7}, {acl_entry::other, 0}}));
   EXPECT_TRUE(f.has_acl);
   EXPECT_EQ(f.mask, 7u);
   EXPECT_EQ(f.group_perm, 5u);
   // The account matches through its primary gid, so it gets the owning group's 5 & 7 = 5, which
   // lacks the write bit 2. Reading the 7 from the stat's group bits instead would wrongly let it
   // write.
   EXPECT_FALSE(f.lets_write(account(a_uid, owner_gid)));
   EXPECT_TRUE(f.lets_write(account(b_uid, b_uid)));
   // Only named user entries are listed in users; the owning group's entry goes to group_perm and
   // the mask to its own field.
   ASSERT_EQ(f.users.size(), 1u);
   EXPECT_EQ(f.users[0], (jx::folder_access::entry{b_uid, 7}));
}

TEST(folder_access, an_acl_of_three_entries_is_the_bits) {
   const auto f = jx::folder_access::of(folder_look(owner_uid, owner_gid, 0750),
                                        acl_bytes({{acl_entry::user_obj, 7}, {acl_entry::group_obj, 5}, {acl_entry::other, 0}}));
   // Owner, group and others say nothing beyond 0750, so such a list does not count as an ACL. The
   // mask then reads 7, which takes nothing away, and the group's 5 has no write bit, so nobody
   // but the owner shares the folder.
   EXPECT_FALSE(f.has_acl);
   EXPECT_EQ(f.mask, 7u);
   EXPECT_FALSE(f.shared());
}

TEST(folder_access, an_acl_not_of_the_stored_form_is_refused) {
   // The explicit lengths keep the zero bytes, at which a plain literal would end. The first
   // string has another version number in its header, the second has one byte after the header
   // where an entry takes eight, and the third carries a tag that is none of the POSIX ACL ones.
   for (const std::string& bad : {std::string("\x01\0\0\0", 4), std::string("\x02\0\0\0\x01", 5),
                                  acl_bytes({{acl_entry::user_obj, 7}, {0x40, 7}})}) {
      EXPECT_THROW(jx::folder_access::of(folder_look(0, 0, 0755), bad), std::system_error);
      // The same bytes are given as the default ACL with an empty access ACL, so only the default
      // one can cause the throw.
      EXPECT_THROW(jx::folder_access::of(folder_look(0, 0, 0755), {}, bad), std::system_error);
   }
}

TEST(folder_access, sticky_names_are_touched_by_their_owner_the_folder_s_or_root) {
   const auto a = account(a_uid, a_uid, {team_gid});
   const auto b = account(b_uid, b_uid, {team_gid});
   // 03770 is set-group-ID (02000) plus sticky (01000) plus 0770; both special bits must survive
   // beside the permissions.
   const auto sticky = jx::folder_access::of(folder_look(owner_uid, team_gid, 03770));
   EXPECT_TRUE(sticky.set_group_id());
   EXPECT_TRUE(sticky.sticky());
   EXPECT_TRUE(sticky.may_touch(a, a_uid));
   // Being in the team lets this account write the folder, but under the sticky bit that is not
   // enough for a name that belongs to someone else.
   EXPECT_FALSE(sticky.may_touch(b, a_uid));
   EXPECT_TRUE(sticky.may_touch(account(owner_uid, owner_gid), a_uid));
   EXPECT_TRUE(sticky.may_touch(account(0, 0), a_uid));
   // Owning the name does not help an account that cannot write the folder: it is outside the team
   // and others have 0.
   EXPECT_FALSE(sticky.may_touch(account(s_uid, s_uid), s_uid));
   // Without the sticky bit, write access to the folder is enough, so the same account may now
   // touch the other member's name.
   const auto plain = jx::folder_access::of(folder_look(owner_uid, team_gid, 02770));
   EXPECT_TRUE(plain.may_touch(b, a_uid));
}

TEST(folder_access, who_besides_its_owner_writes) {
   struct row {
      const char* what;
      struct stat folder;
      std::string acl;
      bool shared;
      bool everyone;
   };
   // A class counts as writing only with both write and search (bits 2 and 1). In 0752 others have
   // 2 alone, so both answers are false; in 2770 the group has 7 and others 0, so the folder is
   // shared but not with everyone.
   const std::vector<row> rows = {
       {"0755", folder_look(owner_uid, owner_gid, 0755), {}, false, false},
       {"2770", folder_look(owner_uid, team_gid, 02770), {}, true, false},
       {"1777", folder_look(0, 0, 01777), {}, true, true},
       {"0777", folder_look(owner_uid, owner_gid, 0777), {}, true, true},
       // Write without search lets no one make a name.
       {"write without search for others", folder_look(owner_uid, owner_gid, 0752), {}, false, false},
       {"ACL user entry", folder_look(0, 0, 01770), users_acl(), true, false},
       {"ACL group entry", folder_look(0, 0, 01770), group_acl(), true, false},
       {"ACL entry under a mask r-x", folder_look(0, 0, 01750), users_acl(5), false, false},
   };
   for (const auto& r : rows) {
      const auto f = jx::folder_access::of(r.folder, r.acl);
      EXPECT_EQ(f.shared(), r.shared) << r.what;
      EXPECT_EQ(f.everyone_writes(), r.everyone) << r.what;
   }
}

/// The named entries of a stored ACL, as (tag, id) -> bits.
std::map<std::pair<uint16_t, uint32_t>, uint16_t> entries_of(const std::string& acl) {
   std::map<std::pair<uint16_t, uint32_t>, uint16_t> out;
   // The first four bytes are the header; after it each entry takes eight: tag, bits, then a
   // four-byte id. An incomplete tail is left out.
   for (size_t at = 4; at + 8 <= acl.size(); at += 8) {
      // The bytes are little-endian, so 0xEA 0x03 gives 0x03EA = 1002. The cast to uint8_t comes
      // first because a signed char of 0x80 or more would spread its sign over the upper bits.
      auto u16 = [&](size_t i) { return uint16_t(uint8_t(acl[i]) | uint8_t(acl[i + 1]) << 8); };
      const uint32_t id = uint32_t(u16(at + 4)) | uint32_t(u16(at + 6)) << 16;
      // Entries without an id are stored with all bits set, which is why the lookups use
      // ~uint32_t(0) for the owning group, the mask and others.
      out[{u16(at), id}] = u16(at + 2);
   }
   return out;
}

TEST(folder_access, a_name_made_to_serve_gives_no_class_more_than_the_folder) {
   struct row {
      const char* what;
      struct stat folder;
      std::string acl;
      bool made_folder;
      std::optional<struct stat> guarded;
      std::string guarded_acl;
      mode_t mode;
   };
   const struct stat private_log = folder_look(owner_uid, owner_gid, 0600, false);
   const struct stat group_log = folder_look(owner_uid, owner_gid, 0640, false);
   const struct stat open_log = folder_look(owner_uid, owner_gid, 0644, false);
   // A folder keeps the bits and special bits, 03770 staying 03770, while a file turns rwx into rw
   // and r-x into r. The guarded log decides only whether a class gets anything: under 1777 a 0644
   // log still gives 0666, but a 0600 log leaves group and others 0.
   const std::vector<row> rows = {
       {"lock file, team's 1770", folder_look(0, team_gid, 01770), {}, false, {}, {}, 0660},
       {"old/, team's 3770", folder_look(0, team_gid, 03770), {}, true, {}, {}, 03770},
       {"lock file, 0755 with a 0644 log", folder_look(owner_uid, owner_gid, 0755), {}, false, open_log, {}, 0644},
       {"lock file, 0755 with a 0640 log", folder_look(owner_uid, owner_gid, 0755), {}, false, group_log, {}, 0640},
       {"lock file, 0755 with a 0600 log", folder_look(owner_uid, owner_gid, 0755), {}, false, private_log, {}, 0600},
       {"lock file, 1777 with a 0644 log", folder_look(0, 0, 01777), {}, false, open_log, {}, 0666},
       {"lock file, 1777 with a 0600 log", folder_look(0, 0, 01777), {}, false, private_log, {}, 0600},
       {"work folder, 0750 owner's", folder_look(owner_uid, owner_gid, 0750), {}, true, {}, {}, 0750},
       // Under an ACL the group's bits are the mask: rwx here, from B's entry, not the group's r-x.
       {"old/, 0750 + u:B:rwx", folder_look(owner_uid, owner_gid, 0770),
        acl_bytes({{acl_entry::user_obj, 7}, {acl_entry::user, 7, b_uid}, {acl_entry::group_obj, 5},
                   {acl_entry::mask, 7}, {acl_entry::other, 0}}),
        true, {}, {}, 0770},
   };
   for (const auto& r : rows) {
      const auto f = jx::folder_access::of(r.folder, r.acl);
      std::optional<jx::folder_access> g;
      // The optional owns the guarded log's access, because to_serve takes a pointer that must
      // stay valid during the call; null means that nothing is guarded.
      if (r.guarded) g = jx::folder_access::of(*r.guarded, r.guarded_acl);
      const jx::file_owner o = f.to_serve(r.made_folder, g ? &*g : nullptr);
      ASSERT_TRUE(o.mode.has_value()) << r.what;
      EXPECT_EQ(*o.mode, r.mode) << r.what;
      // The group is the folder's, not the log's: in the 1777 rows the log has gid 1000 and the
      // result must have 0.
      EXPECT_EQ(o.gid, r.folder.st_gid) << r.what;
      // The creation mode is for the owner alone in every row, however wide the final mode is.
      EXPECT_EQ(o.create_mode, r.made_folder ? 0700u : 0600u) << r.what;
      ASSERT_TRUE(o.access_acl.has_value()) << r.what;
      // The ACL is set even for a folder without one; it is then an empty string, not an absent
      // value.
      EXPECT_EQ(o.access_acl->empty(), r.acl.empty()) << r.what;
   }
}

TEST(folder_access, a_name_made_under_an_acl_carries_its_entries) {
   // 0750 + u:B:rwx: old/ lets B in by its entry, the group r-x by its own.
   const auto f = jx::folder_access::of(
       folder_look(owner_uid, owner_gid, 0770),
       acl_bytes({{acl_entry::user_obj, 7}, {acl_entry::user, 7, b_uid}, {acl_entry::group_obj, 5},
                  {acl_entry::group, 2, other_gid}, {acl_entry::mask, 7}, {acl_entry::other, 0}}));
   // The string belongs to a temporary that lives until the end of this statement, which is enough
   // because entries_of returns its own map.
   const auto folder = entries_of(*f.to_serve(true).access_acl);
   EXPECT_EQ(folder.at({acl_entry::user, b_uid}), 7);
   EXPECT_EQ(folder.at({acl_entry::group_obj, ~uint32_t(0)}), 5);
   EXPECT_EQ(folder.at({acl_entry::group, other_gid}), 2);
   EXPECT_EQ(folder.at({acl_entry::other, ~uint32_t(0)}), 0);
   // A lock file: read and write where the entry may write, read where it may only enter,
   // nothing for write without search.
   const auto file = entries_of(*f.to_serve(false).access_acl);
   EXPECT_EQ(file.at({acl_entry::user, b_uid}), 6);
   EXPECT_EQ(file.at({acl_entry::group_obj, ~uint32_t(0)}), 4);
   EXPECT_EQ(file.at({acl_entry::group, other_gid}), 0);
   EXPECT_EQ(file.at({acl_entry::mask, ~uint32_t(0)}), 6);
   // Guarding a log B may not read, B's entry gives nothing.
   const auto log = jx::folder_access::of(folder_look(owner_uid, owner_gid, 0640, false));
   const auto guarded = entries_of(*f.to_serve(false, &log).access_acl);
   // This account is neither the log's owner nor in its group, so it falls to others, who have 0
   // in 0640. The owning group can read the log and keeps its 4.
   EXPECT_EQ(guarded.at({acl_entry::user, b_uid}), 0);
   EXPECT_EQ(guarded.at({acl_entry::group_obj, ~uint32_t(0)}), 4);
}

/// A fresh folder under TMPDIR, removed with what it holds.
struct scratch {
   std::filesystem::path dir;
   scratch() {
      // mkdtemp writes the chosen name over the X characters, so it needs a string of its own to
      // change.
      std::string t = (std::filesystem::temp_directory_path() / "folder-access-XXXXXX").string();
      if (::mkdtemp(t.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
      dir = t;
   }
   ~scratch() {
      // With an error code, a failed removal does not throw out of the destructor.
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
   }
};

TEST(folder_access, read_from_the_folder_s_descriptor) {
   scratch s;
   ASSERT_EQ(::chmod(s.dir.c_str(), 01750), 0);
   // An O_PATH descriptor needs no read permission on the folder, but fgetxattr refuses it with
   // EBADF, so the ACLs have to be reached through it in some other way.
   const int fd = ::open(s.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
   ASSERT_NE(fd, -1);
   auto f = jx::folder_access::of(fd);
   EXPECT_EQ(f.mode, 01750u);
   EXPECT_TRUE(f.is_folder);
   EXPECT_TRUE(f.sticky());
   EXPECT_FALSE(f.has_acl);
   // The checks on plain mode bits come first, so they still run on a file system without ACLs;
   // only the rest is skipped.
   if (!jx_test::keeps_acls(s.dir)) {
      ::close(fd);
      GTEST_SKIP() << "the file system of " << s.dir << " keeps no access ACLs";
   }
   const std::vector<acl_entry> entries = {{acl_entry::user_obj, 7}, {acl_entry::user, 7, b_uid},
                                           {acl_entry::group_obj, 5}, {acl_entry::mask, 7}, {acl_entry::other, 0}};
   ASSERT_TRUE(jx_test::set_access_acl(s.dir, entries));
   ASSERT_TRUE(jx_test::set_default_acl(s.dir, entries));
   // The result holds what was read at the time of the call, so the folder is read again through
   // the same descriptor once the ACLs are set.
   f = jx::folder_access::of(fd);
   ::close(fd);
   EXPECT_TRUE(f.has_acl);
   EXPECT_EQ(f.group_perm, 5u);
   // The comparison is byte for byte, so the entries above must stand in the order in which the
   // system keeps them.
   EXPECT_EQ(f.access_acl, acl_bytes(entries));
   EXPECT_EQ(f.default_acl, acl_bytes(entries));
   EXPECT_TRUE(f.lets_write(account(b_uid, b_uid)));
}

}  // namespace
