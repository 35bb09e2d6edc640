#pragma once
// The one rule, and its words, for a name a folder keeps from a run: one that the run would put,
// replace or remove where the folder lets it write but not touch that name (another account's
// name in a sticky folder: a team's 1770 or 3770, /tmp). Such a run is refused before its first
// write; the rename that would put its output there would fail half-way through.

#include <jx/io/folder_access.hpp>
#include <jx/io/owner_rights.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

namespace jx {

/// Where the run with `mine` would put, replace or remove the name `name` (named so in words)
/// in the folder `dir` that `folder` describes, and `looked` describes what stands there (a link
/// not followed): the words that refuse it, where the folder lets it write but not touch that
/// name, naming its owner, `instead` (what else serves; empty: nothing does), and who may run
/// `command` (who_may_touch; the name's owner left out where `owner_may_run` is false, as for a
/// command that account may not run there). Empty where the folder lets it touch the name, and
/// where it may not write the folder at all (what it writes first tells that).
std::optional<std::string> kept_name_refusal(const folder_access& folder, const owner_rights& mine,
                                             const struct stat& looked, const std::filesystem::path& name,
                                             const std::filesystem::path& dir, const std::string& instead,
                                             const std::string& command, bool owner_may_run = true);

}  // namespace jx
