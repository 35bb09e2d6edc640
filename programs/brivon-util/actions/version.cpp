/*
 * Turns the build's version macros into texts: the compose functions join the settings, and each
 * reference-returning accessor keeps its text in a static built on first call, so the reference
 * stays valid until static destruction.
 */
#include "version.hpp"

#ifndef BRIVON_VERSION_MAJOR
#error "the build settings of the version texts are missing"
#endif

namespace korvo::version {

namespace {
const settings& build_settings() {
   // Filled by position: all five fields are strings, so two swapped macros would still compile.
   static const settings s{BRIVON_VERSION_MAJOR, BRIVON_VERSION_MINOR, BRIVON_VERSION_PATCH, BRIVON_VERSION_SUFFIX,
                           BRIVON_VERSION_HASH};
   return s;
}
}  // namespace

std::string compose_client(const settings& s) {
   // Only major and minor are tested here; 1, 2, an empty patch and suffix rc1 give "v1.2-rc1".
   if (s.major == "unknown" || s.minor == "unknown") return "unknown";
   std::string text = "v" + s.major + "." + s.minor;
   if (!s.patch.empty()) text += "." + s.patch;
   if (!s.suffix.empty()) text += "-" + s.suffix;
   return text;
}

std::string compose_full(const settings& s) {
   std::string text = compose_client(s);
   // An "unknown" text stays bare even when a hash is set.
   if (text != "unknown" && !s.hash.empty()) text += "-" + s.hash;
   return text;
}

std::string _version_client() { return compose_client(build_settings()); }
std::string _version_full() { return compose_full(build_settings()); }
std::string _version_hash() { return build_settings().hash; }

const std::string& version_client() {
   static const std::string text = _version_client();
   return text;
}

const std::string& version_full() {
   static const std::string text = _version_full();
   return text;
}

const std::string& version_hash() {
   static const std::string text = _version_hash();
   return text;
}

}  // namespace korvo::version
