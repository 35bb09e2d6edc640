#pragma once
// Access ACLs set and read as the kernel stores them (system.posix_acl_access), with no ACL
// library: for tests of what a replaced file's ACL becomes.

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace jx_test {

/// One entry: its tag, its permission bits (4 read, 2 write, 1 search) and, for a named user or
/// group, its id.
struct acl_entry {
   enum : uint16_t { user_obj = 0x01, user = 0x02, group_obj = 0x04, group = 0x08, mask = 0x10, other = 0x20 };
   uint16_t tag;
   uint16_t perm;
   uint32_t id = ~uint32_t(0);
};

/// The stored form of `entries` (given in the kernel's order: by tag, then by id).
inline std::string acl_bytes(const std::vector<acl_entry>& entries) {
   std::string s;
   auto put = [&](uint32_t v, int n) {
      for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
   };
   put(2, 4);
   for (const auto& e : entries) {
      put(e.tag, 2);
      put(e.perm, 2);
      put(e.id, 4);
   }
   return s;
}

/// Sets the access ACL of `p` (which also sets its permission bits); false on failure.
inline bool set_access_acl(const std::filesystem::path& p, const std::vector<acl_entry>& entries) {
   const std::string b = acl_bytes(entries);
   return ::setxattr(p.c_str(), "system.posix_acl_access", b.data(), b.size(), 0) == 0;
}

/// Sets the default ACL of the folder `p`; false on failure.
inline bool set_default_acl(const std::filesystem::path& p, const std::vector<acl_entry>& entries) {
   const std::string b = acl_bytes(entries);
   return ::setxattr(p.c_str(), "system.posix_acl_default", b.data(), b.size(), 0) == 0;
}

/// The stored access ACL of `p`; empty when it has none.
inline std::string access_acl_of(const std::filesystem::path& p) {
   std::string s(4096, '\0');
   const ssize_t n = ::getxattr(p.c_str(), "system.posix_acl_access", s.data(), s.size());
   if (n < 0) return {};
   s.resize(static_cast<size_t>(n));
   return s;
}

/// Whether the file system of the folder `dir` keeps access ACLs (tried on a file made there).
inline bool keeps_acls(const std::filesystem::path& dir) {
   const std::filesystem::path probe = dir / ".acl-probe";
   const int fd = ::creat(probe.c_str(), 0644);
   if (fd == -1) return false;
   ::close(fd);
   const bool kept = set_access_acl(probe, {{acl_entry::user_obj, 6}, {acl_entry::user, 4, 65534},
                                            {acl_entry::group_obj, 4}, {acl_entry::mask, 4}, {acl_entry::other, 4}});
   ::unlink(probe.c_str());
   return kept;
}

}  // namespace jx_test
