// Who a folder lets in, read once from its descriptor.

#include <jx/io/folder_access.hpp>

#include <jx/io/carried_acl.hpp>
#include <jx/io/file_look.hpp>
#include <jx/io/public_folders.hpp>

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace jx {

namespace {

constexpr uint16_t user_obj_tag = 0x01, user_tag = 0x02, group_obj_tag = 0x04, group_tag = 0x08, mask_tag = 0x10,
                   other_tag = 0x20;
constexpr mode_t read_bit = 4, write_bit = 2, search_bit = 1;

/// A file system that keeps no ACLs.
bool keeps_no_acl(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

/// Where /proc is not there to be walked (a rescue chroot, a minimal sandbox): its own folder
/// of this process is missing.
bool no_proc() {
   struct stat st {};
   return ::stat("/proc/self/fd", &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

/// A descriptor fgetxattr takes, of the folder open as `fd` (an O_PATH one, which it refuses):
/// the folder opened again through it; -1 where it is no folder or cannot be opened so (it
/// lets this account pass but not list it).
int reopened_folder(int fd) {
   struct stat st {};
   if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
   const int again = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
   // Only a folder this account may pass but not list is read another way; any other failure
   // (a disk's error) is the look's own, never a cue to look elsewhere.
   if (again == -1) {
      if (errno == EACCES || errno == EPERM) return -1;
      throw std::system_error(errno, std::generic_category(), "unable to open the folder again to read its ACL");
   }
   struct stat now {};
   if (::fstat(again, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
      ::close(again);
      return -1;
   }
   return again;
}

/// Reads the attribute `name` of the file open as `fd`. An O_PATH descriptor (which fgetxattr
/// refuses) is read through a folder's own descriptor opened again from it, else through its
/// link in /proc; where neither can be had the failure says so. Empty where there is none or
/// the file system keeps none; throws on any other failure.
std::string read_attribute(int fd, const char* name) {
   const std::string by_proc = "/proc/self/fd/" + std::to_string(fd);
   enum class through { descriptor, reopened, proc } way = through::descriptor;
   int reopened = -1;
   struct closer {
      int& fd;
      ~closer() {
         if (fd != -1) ::close(fd);
      }
   } close_reopened{reopened};
   const auto fail = [&](int err) -> std::string {
      if (way == through::proc && (err == ENOENT || err == ENOTDIR) && no_proc())
         throw descriptor_look_failure(err, std::string("its ACL (") + name +
                                                "), which is read through /proc where this account may pass a "
                                                "folder but not list it (or it is no folder), and /proc is not "
                                                "mounted");
      throw std::system_error(err, std::generic_category(), std::string("unable to read ") + name);
   };
   std::string value;
   for (int attempt = 0; attempt < 8; ++attempt) {
      auto get = [&](char* d, size_t n) {
         switch (way) {
            case through::descriptor: return ::fgetxattr(fd, name, d, n);
            case through::reopened: return ::fgetxattr(reopened, name, d, n);
            case through::proc: break;
         }
         return ::getxattr(by_proc.c_str(), name, d, n);
      };
      ssize_t size = get(nullptr, 0);
      if (size < 0 && errno == EBADF && way == through::descriptor) {
         reopened = reopened_folder(fd);
         way = reopened != -1 ? through::reopened : through::proc;
         size = get(nullptr, 0);
      }
      if (size < 0) {
         if (errno == ENODATA || keeps_no_acl(errno)) return {};
         return fail(errno);
      }
      value.resize(static_cast<size_t>(size));
      const ssize_t got = get(value.data(), value.size());
      if (got >= 0) {
         value.resize(static_cast<size_t>(got));
         return value;
      }
      if (errno == ENODATA) return {};
      if (errno != ERANGE) return fail(errno);
   }
   throw std::system_error(ERANGE, std::generic_category(), std::string("unable to read ") + name);
}

uint16_t u16(const std::string& s, size_t at) { return uint16_t(uint8_t(s[at]) | uint8_t(s[at + 1]) << 8); }
uint32_t u32(const std::string& s, size_t at) { return uint32_t(u16(s, at)) | uint32_t(u16(s, at + 2)) << 16; }

/// Whether `acl` is of the stored form: its version, then whole entries of known kinds.
bool stored_form(const std::string& acl) {
   if (acl.size() < 4 || (acl.size() - 4) % 8 != 0 || u32(acl, 0) != 2) return false;
   for (size_t at = 4; at < acl.size(); at += 8) {
      const uint16_t tag = u16(acl, at);
      if (tag != user_obj_tag && tag != user_tag && tag != group_obj_tag && tag != group_tag && tag != mask_tag &&
          tag != other_tag)
         return false;
   }
   return true;
}

/// The bits a file made to serve gets for a class that the folder gives `folder_bits`: read and
/// write where that class may make names there, read where it may only enter.
mode_t file_bits(mode_t folder_bits) {
   if ((folder_bits & (write_bit | search_bit)) == (write_bit | search_bit)) return read_bit | write_bit;
   return (folder_bits & search_bit) != 0 ? read_bit : 0;
}

}  // namespace

bool is_member(const owner_rights& rights, gid_t gid) noexcept {
   return rights.gid == gid || std::find(rights.groups.begin(), rights.groups.end(), gid) != rights.groups.end();
}

folder_access folder_access::of(int fd) {
   struct stat st {};
   if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "unable to examine");
   std::string access = read_attribute(fd, "system.posix_acl_access");
   std::string defaults = S_ISDIR(st.st_mode) ? read_attribute(fd, "system.posix_acl_default") : std::string();
   return of(st, access, defaults);
}

folder_access folder_access::of(const struct stat& st, const std::string& access_acl, const std::string& default_acl) {
   folder_access a;
   a.owner = st.st_uid;
   a.group = st.st_gid;
   a.mode = st.st_mode & 07777;
   a.dev = st.st_dev;
   a.ino = st.st_ino;
   a.is_folder = S_ISDIR(st.st_mode);
   a.owner_perm = (a.mode >> 6) & 7;
   a.group_perm = (a.mode >> 3) & 7;
   a.other_perm = a.mode & 7;
   if ((!access_acl.empty() && !stored_form(access_acl)) || (!default_acl.empty() && !stored_form(default_acl)))
      throw std::system_error(EINVAL, std::generic_category(), "an ACL not of the stored form");
   a.access_acl = access_acl;
   a.default_acl = default_acl;
   if (access_acl.empty()) return a;
   std::optional<mode_t> mask;
   mode_t group_entry = a.group_perm;
   for (size_t at = 4; at < access_acl.size(); at += 8) {
      const mode_t perm = u16(access_acl, at + 2) & 7;
      switch (u16(access_acl, at)) {
         case user_obj_tag: a.owner_perm = perm; break;
         case user_tag: a.users.push_back({u32(access_acl, at + 4), perm}); break;
         case group_obj_tag: group_entry = perm; break;
         case group_tag: a.groups.push_back({u32(access_acl, at + 4), perm}); break;
         case mask_tag: mask = perm; break;
         case other_tag: a.other_perm = perm; break;
      }
   }
   // An ACL of the three base entries alone is the bits, and no more.
   if (!mask) return a;
   a.has_acl = true;
   a.mask = *mask;
   a.group_perm = group_entry & *mask;
   for (entry& e : a.users) e.perm &= *mask;
   for (entry& e : a.groups) e.perm &= *mask;
   return a;
}

bool folder_access::allows(const owner_rights& rights, mode_t want) const noexcept {
   want &= 7;
   if (rights.uid == 0) {
      // Past every bit, but a file's search (execute) only where some class has it.
      if (is_folder || (want & search_bit) == 0) return true;
      return (mode & 0111) != 0;
   }
   auto gives = [&](mode_t perm) { return (perm & want) == want; };
   if (rights.uid == owner) return gives(owner_perm);
   for (const entry& e : users)
      if (e.id == rights.uid) return gives(e.perm);
   bool matched = false;
   if (is_member(rights, group)) {
      if (gives(group_perm)) return true;
      matched = true;
   }
   for (const entry& e : groups) {
      if (!is_member(rights, e.id)) continue;
      if (gives(e.perm)) return true;
      matched = true;
   }
   if (matched) return false;
   return gives(other_perm);
}

bool folder_access::lets_write(const owner_rights& rights) const noexcept {
   return allows(rights, write_bit | search_bit);
}

bool folder_access::lets_search(const owner_rights& rights) const noexcept { return allows(rights, search_bit); }

bool folder_access::may_touch(const owner_rights& rights, uid_t name_owner) const noexcept {
   if (!lets_write(rights)) return false;
   return !sticky() || rights.uid == 0 || rights.uid == name_owner || rights.uid == owner;
}

bool folder_access::everyone_writes() const noexcept {
   return (other_perm & (write_bit | search_bit)) == (write_bit | search_bit);
}

bool folder_access::shared() const noexcept {
   constexpr mode_t writes = write_bit | search_bit;
   if ((group_perm & writes) == writes || (other_perm & writes) == writes) return true;
   for (const entry& e : users)
      if (e.id != owner && (e.perm & writes) == writes) return true;
   for (const entry& e : groups)
      if ((e.perm & writes) == writes) return true;
   return false;
}

file_owner folder_access::to_serve(bool made_folder, const folder_access* guarded) const {
   const bool as_root = ::geteuid() == 0;
   uid_t made_owner = ::geteuid();
   if (as_root) {
      struct stat look {};
      look.st_mode = S_IFDIR | mode;
      look.st_uid = owner;
      look.st_gid = group;
      look.st_dev = dev;
      look.st_ino = ino;
      const auto worked_for = is_public_folder(look) ? worked_for_in(look) : std::nullopt;
      made_owner = worked_for ? worked_for->first : owner;
   }

   // What a class the folder gives `bits` gets of the new name, no more than the guarded file
   // lets it read.
   auto served = [&](mode_t bits, bool may_read_guarded) -> mode_t {
      if (guarded != nullptr && !may_read_guarded) return 0;
      return made_folder ? bits : file_bits(bits);
   };
   // Whether the guarded file lets a class read: its members by the group `gid`, a named user,
   // or everyone else.
   auto guard_reads_group = [&](gid_t gid) {
      if (guarded == nullptr) return true;
      if (gid == guarded->group) return (guarded->group_perm & read_bit) != 0;
      for (const entry& e : guarded->groups)
         if (e.id == gid) return (e.perm & read_bit) != 0;
      return (guarded->other_perm & read_bit) != 0;
   };
   auto guard_reads_user = [&](uid_t uid) {
      if (guarded == nullptr) return true;
      return guarded->allows(owner_rights::of(uid, static_cast<gid_t>(-1)), read_bit);
   };
   const bool guard_reads_others = guarded == nullptr || (guarded->other_perm & read_bit) != 0;

   const auto made_as = [&](uid_t made_owner) {
      file_owner o;
      if (as_root) o.uid = made_owner;
      // Not root: the group alone, which give() leaves where this user is no member of it.
      o.gid = group;
      const mode_t own = made_folder ? 07 : (read_bit | write_bit);
      const mode_t group_bits = served(group_perm, guard_reads_group(group));
      const mode_t other_bits = served(other_perm, guard_reads_others);

      std::map<uint32_t, mode_t> named_users, named_groups;
      if (has_acl) {
         for (const entry& e : users)
            if (e.id != made_owner) named_users[e.id] = served(e.perm, guard_reads_user(e.id));
         for (const entry& e : groups) named_groups[e.id] = served(e.perm, guard_reads_group(e.id));
         // The folder's owner may use what another made there, as its own.
         if (owner != made_owner && owner != 0) named_users[owner] = served(owner_perm, guard_reads_user(owner));
      }
      mode_t acl_mask = group_bits;
      for (const auto& [id, perm] : named_users) acl_mask |= perm;
      for (const auto& [id, perm] : named_groups) acl_mask |= perm;

      const mode_t kept = made_folder ? (mode & (S_ISGID | S_ISVTX)) : 0;
      o.mode = kept | own << 6 | (has_acl ? acl_mask : group_bits) << 3 | other_bits;
      o.create_mode = made_folder ? 0700 : 0600;
      // The whole access: no default ACL of the folder adds to it.
      o.access_acl.emplace();
      if (has_acl) {
         o.access_acl = stored_acl(own, named_users, group_bits, named_groups, acl_mask, other_bits);
         // Whose its owner's and group's entries are: given to another owner or group (a run that
         // may not give the folder's group), they are carried as that file's.
         o.acl_owner.emplace(made_owner, group);
      }
      return o;
   };
   file_owner o = made_as(made_owner);
   // Root's lock file serves the owner of the file it guards, who may read that file and whose
   // node takes this lock next: where the folder's owner (root, as a team's folder) would keep
   // it from that account (its private log there), it is made as that account's.
   if (as_root && guarded != nullptr && guarded->owner != 0 && guarded->owner != made_owner) {
      struct stat made {};
      made.st_mode = S_IFREG | *o.mode;
      made.st_uid = o.uid;
      made.st_gid = o.gid;
      if (!of(made, o.access_acl.value_or(std::string())).allows(owner_rights::of(guarded->owner, guarded->group),
                                                                    read_bit | write_bit))
         o = made_as(guarded->owner);
   }
   return o;
}

}  // namespace jx
