#pragma once
// The version texts of the program, composed from the build settings and kept for the run.

#include <string>

namespace korvo::version {

/// "v" major "." minor ["." patch] ["-" suffix], or "unknown".
const std::string& version_client();
/// The client text followed by "-" and the commit hash when both are known.
const std::string& version_full();
/// The build's commit hash.
const std::string& version_hash();

std::string _version_client();
std::string _version_full();
std::string _version_hash();

/// The composition rules, on explicit settings.
struct settings {
   std::string major, minor, patch, suffix, hash;
};
std::string compose_client(const settings& s);
std::string compose_full(const settings& s);

}  // namespace korvo::version
