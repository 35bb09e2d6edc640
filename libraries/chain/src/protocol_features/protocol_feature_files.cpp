/*
 * Builds the set of recognized builtin features from JSON files in a directory, filling the gaps
 * with defaults from the builtin table. The files are read and indexed first, then added with
 * their dependencies ahead of them, and last come defaults for codenames that no file supplied.
 * Defaults are enabled and saved to the directory when write_defaults is set; otherwise they are
 * added as disabled. Features already added are remembered by codename, so a default can depend on
 * the digest of a feature that came from a file.
 */
#include <korvo/chain/protocol_feature_files.hpp>

#include <korvo/chain/exceptions.hpp>

#include <jx/exception/exception.hpp>
#include <jx/io/json.hpp>
#include <jx/io/descriptor_stream.hpp>
#include <jx/io/regular_input.hpp>
#include <jx/log/logger.hpp>
#include <jx/variant_object.hpp>

#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>


namespace korvo::chain {

namespace fs = std::filesystem;

namespace {

/// The feature of a file opened already; one that could not be opened reads as empty input.
std::optional<builtin_protocol_feature> read_opened_feature(const fs::path& file, jx::regular_input in) {
   // Failures end in a log line and an empty result, not in an exception, so one bad file does not
   // stop the directory scan.
   try {
      // Declared outside the branch because bytes may refer to it until parsing ends.
      std::istringstream nothing;
      std::unique_ptr<jx::descriptor_stream> opened;
      if (in.is_open()) opened = std::make_unique<jx::descriptor_stream>(in.release());
      // The cast gives both arms of the conditional the common type std::istream; the two stream
      // classes are otherwise unrelated.
      std::istream& bytes = opened ? static_cast<std::istream&>(*opened) : nothing;
      const jx::variant value = jx::json::from_stream(bytes, jx::json::legacy_reader, jx::json::default_max_depth);
      builtin_protocol_feature feature;
      jx::from_variant(value, feature);
      return feature;
   } catch (const jx::exception& e) {
      JX_WLOG("problem encountered while reading '${path}':\n${details}",
              ("path", file.generic_string())("details", e.to_detail_string()));
   } catch (...) {
      JX_DLOG("unknown problem encountered while reading '${path}'", ("path", file.generic_string()));
   }
   return std::nullopt;
}

}  // namespace

std::optional<builtin_protocol_feature> read_builtin_protocol_feature(const fs::path& file) {
   // Opened without waiting: a named pipe there would hold the read for good.
   return read_opened_feature(file, jx::regular_input::open(file));
}

namespace {

// Picks one of five messages, testing enabled first because the other restrictions mean little for
// a disabled feature. Enabled, with preactivation required and a zero time, gives the plain
// "enabled with preactivation required" text.
void log_feature_support(const builtin_protocol_feature& f, const jx::sha256& digest) {
   const auto& r = f.subjective_restrictions;
   // A count of zero since the epoch stands for no earliest time.
   const bool has_time = r.earliest_allowed_activation_time.time_since_epoch().count() != 0;
   const std::string codename = f.builtin_feature_codename;
   if (!r.enabled) {
      JX_ILOG("Recognized builtin protocol feature '${codename}' (with digest of '${digest}') but support for it is "
              "not enabled",
              ("codename", codename)("digest", digest.str()));
   } else if (r.preactivation_required && !has_time) {
      JX_ILOG("Support for builtin protocol feature '${codename}' (with digest of '${digest}') is enabled with "
              "preactivation required",
              ("codename", codename)("digest", digest.str()));
   } else if (r.preactivation_required) {
      JX_ILOG("Support for builtin protocol feature '${codename}' (with digest of '${digest}') is enabled with "
              "preactivation required and with an earliest allowed activation time of ${earliest_time}",
              ("codename", codename)("digest", digest.str())(
                  "earliest_time", r.earliest_allowed_activation_time.to_iso_string()));
   } else if (!has_time) {
      JX_ILOG("Support for builtin protocol feature '${codename}' (with digest of '${digest}') is enabled without "
              "activation restrictions",
              ("codename", codename)("digest", digest.str()));
   } else {
      JX_ILOG("Support for builtin protocol feature '${codename}' (with digest of '${digest}') is enabled without "
              "preactivation required but with an earliest allowed activation time of ${earliest_time}",
              ("codename", codename)("digest", digest.str())(
                  "earliest_time", r.earliest_allowed_activation_time.to_iso_string()));
   }
}

// Refuses to replace an existing file. BUILTIN-GET_SENDER.json may be there although the scan got
// no GET_SENDER from it, for instance because it did not parse; throwing keeps its content.
void write_default_feature_file(const fs::path& directory, const builtin_protocol_feature& f,
                                const jx::sha256& digest) {
   const fs::path path = directory / (std::string("BUILTIN-") + f.builtin_feature_codename + ".json");
   if (fs::exists(path)) {
      JX_THROW_EXCEPTION(plugin_exception,
                         "Could not save builtin protocol feature with codename '${codename}' because a file at the "
                         "following path already exists: ${path}",
                         ("codename", f.builtin_feature_codename)("path", path.generic_string()));
   }
   jx::variant value;
   jx::to_variant(f, value);
   // A failed write is logged and the build goes on, as the feature is already in the set.
   if (jx::json::save_to_file(value, path, true)) {
      JX_ILOG("Saved default specification for builtin protocol feature '${codename}' (with digest of '${digest}') "
              "to: ${path}",
              ("codename", f.builtin_feature_codename)("digest", digest.str())("path", path.generic_string()));
   } else {
      JX_ELOG("Error occurred while writing default specification for builtin protocol feature '${codename}' (with "
              "digest of '${digest}') to: ${path}",
              ("codename", f.builtin_feature_codename)("digest", digest.str())("path", path.generic_string()));
   }
}

/// The state of one build of the recognized set.
class feature_set_builder {
 public:
   feature_set_builder(const fs::path& directory, bool write_defaults)
       : directory(directory), write_defaults(write_defaults) {}

   // Runs once per builder, since the result is moved out at the end. An existing path that is not
   // a directory throws whatever write_defaults says; a missing one without write_defaults simply
   // yields the disabled defaults.
   protocol_feature_set build() {
      if (fs::exists(directory)) {
         if (!fs::is_directory(directory)) {
            JX_THROW_EXCEPTION(plugin_exception, "Path to protocol-features is not a directory: ${path}",
                               ("path", directory.generic_string()));
         }
         scan_directory();
      } else if (write_defaults) {
         // Created up front so that the default files written later have a place to go.
         fs::create_directories(directory);
      }

      // Files go in before defaults, so that a default finds the digest of a dependency supplied
      // by a file.
      for (auto& entry : file_features) add_file_feature(entry.first, entry.second);
      // The map's order does not matter: a default adds its own dependencies first, and a codename
      // reached that way earlier returns from the lookup at once.
      for (const auto& [codename, spec] : builtin_protocol_feature_codenames) {
         if (!files_by_codename.contains(codename)) (void)add_default_builtin(codename);
      }
      // set is a member, so it would be copied, not moved, without std::move.
      return std::move(set);
   }

 private:
   struct file_feature {
      builtin_protocol_feature feature;
      bool added = false;
   };

   // Only indexes the files. Adding waits until the whole directory is read, because the
   // iterator's order is unspecified and a file may depend on one listed later.
   void scan_directory() {
      for (const auto& entry : fs::directory_iterator(directory)) {
         // status() follows a symbolic link: a link to a regular file counts as one.
         if (!fs::is_regular_file(entry.status())) continue;
         if (entry.path().extension() != ".json") continue;
         // Opened without waiting and judged by its descriptor: what took the file's name after
         // the look above and is not a regular file (a named pipe) is passed over as well.
         auto in = jx::regular_input::open(entry.path());
         if (in.refusal()) continue;
         auto feature = read_opened_feature(entry.path(), std::move(in));
         // An unreadable file supplies no codename, so that feature falls back to its default.
         if (!feature) continue;
         // emplace does not overwrite, so on a clash the iterator gives the path of the earlier
         // file for the message.
         const auto [it, inserted] = files_by_codename.emplace(feature->codename, entry.path());
         if (!inserted) {
            JX_THROW_EXCEPTION(plugin_exception,
                               "Builtin protocol feature '${codename}' was already included from a previous_file",
                               ("codename", builtin_protocol_feature_codename(feature->codename))(
                                   "current_file", entry.path().generic_string())("previous_file",
                                                                                  it->second.generic_string()));
         }
         // Computed in its own statement, before the feature is moved into the map.
         const jx::sha256 digest = feature->digest();
         file_features.emplace(digest, file_feature{std::move(*feature), false});
      }
   }

   // Depth first: dependencies found among the files are added before the feature, because
   // add_feature rejects a dependency it does not recognize.
   void add_file_feature(const jx::sha256& digest, file_feature& entry) {
      if (entry.added) return;
      // Set before the recursion so that an entry met again is skipped.
      entry.added = true;
      builtin_digests.emplace(entry.feature.codename, digest);
      for (const auto& dependency : entry.feature.dependencies) {
         // A dependency missing from the files is passed over here and makes add_feature throw,
         // since the defaults are not in the set yet.
         const auto it = file_features.find(dependency);
         if (it != file_features.end()) add_file_feature(it->first, it->second);
      }
      (void)set.add_feature(entry.feature);
      log_feature_support(entry.feature, digest);
   }

   // Returns the digest for a codename, adding its default on first use. For
   // DISABLE_DEFERRED_TRXS_STAGE_2 the callback comes back here for stage 1, adds it, and its
   // digest goes into the dependencies of stage 2.
   jx::sha256 add_default_builtin(builtin_protocol_feature_t codename) {
      const auto known = builtin_digests.find(codename);
      if (known != builtin_digests.end()) {
         // An entry without a digest is still being built, so meeting it again means the
         // dependencies form a cycle.
         if (known->second) return *known->second;
         JX_THROW_EXCEPTION(protocol_feature_exception,
                            "invariant failure: cycle found in builtin protocol feature dependencies", );
      }
      builtin_digests.emplace(codename, std::nullopt);

      auto feature = protocol_feature_set::make_default_builtin_protocol_feature(
          codename, [this](builtin_protocol_feature_t dependency) { return add_default_builtin(dependency); });
      // Must come before add_feature, which copies the flag. The digest stays the same because
      // restrictions are not hashed.
      if (!write_defaults) feature.subjective_restrictions.enabled = false;
      const jx::sha256 digest = set.add_feature(feature).feature_digest;
      builtin_digests[codename] = digest;
      log_feature_support(feature, digest);
      if (write_defaults) write_default_feature_file(directory, feature, digest);
      return digest;
   }

   // A reference: the caller's path has to outlive the builder.
   const fs::path& directory;
   const bool write_defaults;
   protocol_feature_set set;
   std::map<builtin_protocol_feature_t, fs::path> files_by_codename;
   std::map<jx::sha256, file_feature> file_features;
   // Absent means not started, empty means its dependencies are being resolved, and a value means
   // the feature has been handled.
   std::map<builtin_protocol_feature_t, std::optional<jx::sha256>> builtin_digests;
};

}  // namespace

protocol_feature_set initialize_protocol_features(const fs::path& directory, bool write_defaults) {
   return feature_set_builder(directory, write_defaults).build();
}

}  // namespace korvo::chain
