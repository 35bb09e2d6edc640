#pragma once
// The text of a block log tools' journal: how a record is written to its file and read back.

#include "block_log_tools_detail.hpp"

#include <optional>
#include <string>

namespace korvo::chain::tools_detail::journal {

/// A name inside the journal's directory: relative, without "..".
bool inside_name(const fs::path& p);

/// Refuses a journal that names `name`, which its directory does not hold.
[[noreturn]] void outside_journal(const fs::path& file, const std::string& name, const std::string& why);

/// The blocks directory named by an older build's command line ("--blocks-dir '<dir>'").
std::optional<fs::path> legacy_blocks_dir(const std::string& command);

}  // namespace korvo::chain::tools_detail::journal
