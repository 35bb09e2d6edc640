#pragma once
// Protocol feature files: one JSON description of a builtin feature per file, in a directory
// through which an operator disables, delays or redefines builtin features. A builtin that
// no file describes is recognized in its default definition.

#include <korvo/chain/builtin_protocol_feature.hpp>
#include <korvo/chain/protocol_feature_set.hpp>

#include <filesystem>
#include <optional>

namespace korvo::chain {

/// The feature that the file describes, or nothing when it cannot be read or is not a valid
/// builtin description (the problem is logged; nothing is thrown).
std::optional<builtin_protocol_feature> read_builtin_protocol_feature(const std::filesystem::path& file);

/// The recognized set: one feature per builtin, from its file in `directory` when there is
/// one (every regular "*.json" entry is read), otherwise its default definition. Without
/// `write_defaults` the directory is neither created nor written and the defaults are
/// disabled; with it the directory is created when absent and a "BUILTIN-<codename>.json"
/// file is written for each default.
protocol_feature_set initialize_protocol_features(const std::filesystem::path& directory, bool write_defaults);

}  // namespace korvo::chain
