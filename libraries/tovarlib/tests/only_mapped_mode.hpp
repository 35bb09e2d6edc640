#pragma once
// A database in a folder on a tmpfs (TMPDIR may be one) opens in mapped mode alone: the heap,
// locked and private modes are refused there, so a test of them skips, naming the tmpfs.

#include <filesystem>
#include <optional>
#include <string>

#include <sys/statfs.h>

namespace tovarix_test {

/// Why a database in `dir` opens in no mode but mapped, or nothing.
inline std::optional<std::string> only_mapped_mode_in(const std::filesystem::path& dir) {
   struct statfs info {};
   if (::statfs(dir.c_str(), &info) != 0 || static_cast<unsigned long>(info.f_type) != 0x01021994UL)
      return std::nullopt;
   return dir.string() + " is on a tmpfs, where a database opens in mapped mode alone";
}

}  // namespace tovarix_test
