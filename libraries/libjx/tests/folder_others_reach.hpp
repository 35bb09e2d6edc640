#pragma once
// Where a test run as root makes the tree it hands to other accounts: their runs must reach it,
// so every folder above it must let any account pass. TMPDIR may lie below a folder only root
// enters (TMPDIR=/root/tmp, a per-user /tmp/user/0 of 0700); the product then rightly refuses
// those accounts, and the test would judge that refusal instead of what it means to. Such a test
// makes its tree in TMPDIR where every folder above lets others pass, else in the first of the
// system's temporary folders that does, else skips naming the folders that stop them.

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace jx_test {

namespace reach_detail {

/// The first folder from / down to `folder` (its real path) that other accounts may not pass,
/// with its mode ("/root (mode 0700)"); empty when every one lets them.
inline std::string first_closed_folder(const std::filesystem::path& folder) {
   std::error_code ec;
   const std::filesystem::path real = std::filesystem::canonical(folder, ec);
   if (ec) return folder.string() + " (" + ec.message() + ")";
   std::filesystem::path at = real.root_path();
   const auto closed = [](const std::filesystem::path& p) -> std::string {
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0) return p.string() + " (cannot be looked at)";
      if (!S_ISDIR(st.st_mode)) return p.string() + " (not a folder)";
      if ((st.st_mode & S_IXOTH) == 0) {
         char mode[8];
         std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
         return p.string() + " (mode " + mode + ")";
      }
      return "";
   };
   if (std::string why = closed(at); !why.empty()) return why;
   for (const auto& part : real.relative_path()) {
      at /= part;
      if (std::string why = closed(at); !why.empty()) return why;
   }
   return "";
}

}  // namespace reach_detail

/// The folder a test whose tree other accounts act in makes it in, or why there is none.
struct base_for_others {
   std::filesystem::path path;  ///< where to make the tree; TMPDIR's folder when `refused`
   std::string refused;         ///< empty, or why no folder every account reaches was found
};

/// TMPDIR's folder when every folder from / down to it lets any account pass, else the first
/// of /tmp, /var/tmp and /dev/shm that does (made for every account); otherwise `refused` names
/// what stops them, for the test to skip with.
inline const base_for_others& base_others_reach() {
   static const base_for_others found = [] {
      std::error_code ec;
      const std::filesystem::path tmpdir = std::filesystem::temp_directory_path(ec);
      std::vector<std::filesystem::path> candidates;
      if (!ec) candidates.push_back(tmpdir);
      for (const char* p : {"/tmp", "/var/tmp", "/dev/shm"}) candidates.emplace_back(p);
      std::string why;
      for (const auto& c : candidates) {
         const std::string closed = reach_detail::first_closed_folder(c);
         if (closed.empty()) return base_for_others{c, ""};
         why += why.empty() ? "" : "; ";
         why += c.string() + ": others may not pass " + closed;
      }
      return base_for_others{ec ? std::filesystem::path("/tmp") : tmpdir,
                             "no folder that every account may pass to holds this test's tree, which other accounts "
                             "act in (" + why + ")"};
   }();
   return found;
}

/// A test's own new folder for a tree other accounts act in: `prefix`-XXXXXX in
/// base_others_reach()'s folder, given `mode` (0755 lets every account pass it, as a node's folder
/// above its own). Where there is no such folder, `path` is empty and `refused` says why, for the
/// test to skip with; a folder that cannot be made there throws, which fails the test.
inline base_for_others make_tree_for_others(const std::string& prefix, mode_t mode = 0755) {
   const base_for_others& reach = base_others_reach();
   if (!reach.refused.empty()) return {{}, reach.refused};
   std::string tmpl = (reach.path / (prefix + "-XXXXXX")).string();
   if (::mkdtemp(tmpl.data()) == nullptr)
      throw std::system_error(errno, std::generic_category(), "cannot make a test folder in " + reach.path.string());
   if (::chmod(tmpl.c_str(), mode) != 0) throw std::system_error(errno, std::generic_category(), "chmod " + tmpl);
   return {tmpl, ""};
}

}  // namespace jx_test
