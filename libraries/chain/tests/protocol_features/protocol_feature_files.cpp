/*
 * Tests how a directory of JSON files becomes a protocol_feature_set, with defaults standing in
 * for builtins that no file describes. The tests lay out a temporary directory, call
 * initialize_protocol_features on it and check the returned set, the captured log lines, the
 * exception or the files left on disk. feature_json builds the input text, while feature_of and
 * count_containing query the results. A log_capture has to exist before the call whose lines it is
 * meant to hold. Digests are pinned as text, so a change in how a feature is hashed fails here.
 */
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/protocol_feature_files.hpp>

#include "support/exception_reading.hpp"
#include "support/log_capture.hpp"
#include "../../../libjx/tests/byte_comparisons.hpp"

#include <jx/filesystem.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace korvo::chain;
using chain_test::arg;
using chain_test::formats;
namespace fs = std::filesystem;

namespace {

using bpf = builtin_protocol_feature_t;

// These feature digests cover the description and the dependencies but not the subjective
// restrictions. That is why a disabled GET_SENDER, or one with a different earliest time, is still
// expected under default_get_sender.
const std::string default_get_sender = "f0af56d2c5a48d60a4a5b5c903edfb7db3a736a94ed589d0b797df33ff9d3e1d";
const std::string default_replace_deferred = "ef43112c6543b88db2283a2e077278c315ae2c84719a8b25f25cc88565fbea99";
const std::string default_tolvane = "cbe0fafc8fcc6cc998395e9b6de6ebd94644467b1b4a97ec126005df07013c52";
// This is the digest of the description, not of the feature. A file has to carry it to arrive at
// default_get_sender; a file without it describes a different feature.
const std::string get_sender_description = "1eab748b95a2e6f4d7cb42065bdee5566af8efddf01a55a0a8d831b823f8828a";

// The parent directory must already exist, since opening a stream creates the file but no
// directories. Binary mode keeps the bytes as given, which the later same_bytes checks depend on.
void write_file(const fs::path& p, const std::string& text) {
   std::ofstream out(p, std::ios::binary);
   out << text;
   // A fatal assertion returns from this helper only, so the calling test is marked failed but
   // keeps running. It also forces the helper to return void.
   ASSERT_TRUE(out.good()) << p;
}

// Gives an empty string for an empty file and also for one that cannot be opened: inserting an
// empty buffer merely sets the fail state of s.
std::string read_file(const fs::path& p) {
   std::ifstream in(p, std::ios::binary);
   std::stringstream s;
   s << in.rdbuf();
   return s.str();
}

// The arguments are pasted in as raw JSON. restrictions must be empty or start with its own comma,
// and dependencies must be a whole array. An empty description or dependencies leaves the key out
// entirely, so feature_json("GET_SENDER", "") gives an object with just the type and the codename.
std::string feature_json(const std::string& codename, const std::string& restrictions = R"(,"subjective_restrictions":{"enabled":true})",
                         const std::string& description = "", const std::string& dependencies = "") {
   std::string out = R"({"protocol_feature_type":"builtin","builtin_feature_codename":")" + codename + "\"";
   if (!description.empty()) out += R"(,"description_digest":")" + description + "\"";
   if (!dependencies.empty()) out += R"(,"dependencies":)" + dependencies;
   return out + restrictions + "}";
}

// The reference points at the record inside the set, so the set has to outlive it. Callers
// therefore keep the set in a named variable.
const protocol_feature& feature_of(const protocol_feature_set& set, bpf codename) {
   const auto d = set.get_builtin_digest(codename);
   EXPECT_TRUE(d);
   return set.get_protocol_feature(*d);
}

// Counts lines, not occurrences: a line that holds the text twice adds one.
size_t count_containing(const std::vector<std::string>& lines, const std::string& text) {
   return static_cast<size_t>(
       std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// The order of a directory_iterator is unspecified, so the names are sorted to make the result
// repeatable. Subdirectories appear as entries but are not entered.
std::vector<std::string> entries_of(const fs::path& dir) {
   std::vector<std::string> out;
   for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
   std::sort(out.begin(), out.end());
   return out;
}

}  // namespace

// With write_defaults false, a missing directory is neither an error nor created. The set still
// knows the 23 builtins, but every one is disabled.
TEST(protocol_feature_files, absent_directory_without_defaults_gives_disabled_defaults) {
   jx::temp_directory tmp;
   const auto dir = tmp.path() / "protocol_features";
   brivon_test::log_capture logs(jx::log_level::info);
   const auto set = initialize_protocol_features(dir, false);
   EXPECT_FALSE(fs::exists(dir));
   EXPECT_EQ(set.recognized().size(), 23u);
   for (const auto& f : set.recognized()) EXPECT_FALSE(f.enabled) << f.feature_digest.str();
   // Being disabled does not alter the digest, because the enabled flag is not part of what is
   // hashed.
   EXPECT_EQ(set.get_builtin_digest(bpf::tolvane)->str(), default_tolvane);
   EXPECT_TRUE(feature_of(set, bpf::get_sender).preactivation_required);
   EXPECT_EQ(count_containing(logs.messages(), "but support for it is not enabled"), 23u);
   // Taken with the count above, this proves that the 23 support lines are the whole output and
   // that no warning about the missing directory was captured.
   EXPECT_EQ(logs.messages().size(), 23u);
}

// A round trip: the first run writes a file per builtin, and the second run has to rebuild the
// same set from those files without writing again.
TEST(protocol_feature_files, writing_defaults_then_reading_them_back) {
   jx::temp_directory tmp;
   // Neither "a" nor "b" exists yet, so the initializer has to create the parent as well as the
   // directory itself.
   const auto dir = tmp.path() / "a" / "b";
   std::vector<jx::sha256> first_digests;
   {
      // The enclosing braces end this capture before the second run starts its own, so the "Saved
      // default" count of 0 further down is not mixed with the 23 saved here.
      brivon_test::log_capture logs(jx::log_level::info);
      const auto set = initialize_protocol_features(dir, true);
      for (const auto& f : set.recognized()) {
         EXPECT_TRUE(f.enabled);
         first_digests.push_back(f.feature_digest);
      }
      const auto lines = logs.messages();
      // 22 plus 1 makes up the 23 builtins. The odd one out is PREACTIVATE_FEATURE, whose default
      // does not require preactivation.
      EXPECT_EQ(count_containing(lines, "is enabled with preactivation required"), 22u);
      EXPECT_EQ(count_containing(lines, "is enabled without activation restrictions"), 1u);
      EXPECT_EQ(count_containing(lines, "Saved default specification for builtin protocol feature"), 23u);
   }
   ASSERT_EQ(entries_of(dir).size(), 23u);
   // Pins the exact bytes of a saved file: key order, two-space indent and no newline after the
   // closing brace. The file name is the codename between "BUILTIN-" and ".json".
   EXPECT_TRUE(jx_test::same_bytes(read_file(dir / "BUILTIN-GET_SENDER.json"), "{\n"
             "  \"protocol_feature_type\": \"builtin\",\n"
             "  \"dependencies\": [],\n"
             "  \"description_digest\": \"1eab748b95a2e6f4d7cb42065bdee5566af8efddf01a55a0a8d831b823f8828a\",\n"
             "  \"subjective_restrictions\": {\n"
             "    \"earliest_allowed_activation_time\": \"1970-01-01T00:00:00.000\",\n"
             "    \"preactivation_required\": true,\n"
             "    \"enabled\": true\n"
             "  },\n"
             "  \"builtin_feature_codename\": \"GET_SENDER\"\n"
             "}"));
   // A dependency is saved as the digest of the feature it refers to, not as its codename.
   const std::string nodup = read_file(dir / "BUILTIN-NO_DUPLICATE_DEFERRED_ID.json");
   EXPECT_NE(nodup.find("\"dependencies\": [\n    \"" + default_replace_deferred + "\"\n  ]"), std::string::npos) << nodup;

   const auto before = read_file(dir / "BUILTIN-TOLVANE.json");
   brivon_test::log_capture logs(jx::log_level::info);
   // Passing true again is fine as every codename now has a readable file, so no default needs
   // saving. A default that had to be saved over an existing file would throw instead.
   const auto again = initialize_protocol_features(dir, true);
   std::vector<jx::sha256> second_digests;
   for (const auto& f : again.recognized()) {
      EXPECT_TRUE(f.enabled);
      second_digests.push_back(f.feature_digest);
   }
   // Comparing vectors checks the order of recognized() as well as the digests, so reading from
   // files must not reorder the set.
   EXPECT_EQ(second_digests, first_digests);
   EXPECT_EQ(count_containing(logs.messages(), "Saved default"), 0u);
   EXPECT_EQ(entries_of(dir).size(), 23u);
   EXPECT_TRUE(jx_test::same_bytes(read_file(dir / "BUILTIN-TOLVANE.json"), before));
}

TEST(protocol_feature_files, a_path_that_is_not_a_directory_is_refused) {
   jx::temp_directory tmp;
   const auto file = tmp.path() / "features";
   write_file(file, "x");
   // Both settings have to refuse the path; asking for defaults must not replace the file with a
   // directory.
   for (bool write_defaults : {false, true}) {
      try {
         (void)initialize_protocol_features(file, write_defaults);
         ADD_FAILURE() << "a regular file was taken for the directory";
      } catch (const plugin_exception& e) {
         EXPECT_EQ(formats(e).at(0), "Path to protocol-features is not a directory: ${path}");
         EXPECT_EQ(arg(e, 0, "path"), file.generic_string());
      }
   }
   EXPECT_TRUE(jx_test::same_bytes(read_file(file), "x"));
}

TEST(protocol_feature_files, only_regular_json_files_are_read) {
   jx::temp_directory tmp;
   const auto dir = tmp.path() / "features";
   // A directory can carry the .json ending too. It must be skipped for not being a regular file,
   // and inner.json inside it must not be found by descending.
   fs::create_directories(dir / "sub.json");
   // Each passed-over entry would enable GET_SENDER if it were read.
   const std::string sender = feature_json("GET_SENDER");
   write_file(dir / "sub.json" / "inner.json", sender);
   // The extension is compared with its case, so .JSON does not count as .json.
   write_file(dir / "upper.JSON", sender);
   // For std::filesystem a name that is just a leading dot and letters has no extension, so
   // ".json" is all stem and is passed over.
   write_file(dir / ".json", sender);
   write_file(dir / "x.json.bak", sender);
   write_file(dir / "plain", sender);
   // A link is judged by what it leads to. This one leads nowhere and the next one to a directory,
   // so neither is read.
   fs::create_symlink(tmp.path() / "nowhere", dir / "dangling.json");
   fs::create_directories(tmp.path() / "elsewhere");
   fs::create_symlink(tmp.path() / "elsewhere", dir / "to_dir.json");
   // The counterpart: a link to a regular file is read, and the ending that counts is that of the
   // link, ram.json, not that of its target, ram.txt.
   write_file(tmp.path() / "ram.txt", feature_json("RAM_RESTRICTIONS"));
   fs::create_symlink(tmp.path() / "ram.txt", dir / "ram.json");

   brivon_test::log_capture logs(jx::log_level::debug);
   const auto set = initialize_protocol_features(dir, false);
   EXPECT_FALSE(feature_of(set, bpf::get_sender).enabled);
   EXPECT_TRUE(feature_of(set, bpf::ram_restrictions).enabled);
   // Skipped entries are passed over quietly. Even a capture at debug level holds no problem line,
   // unlike a .json file with bad contents.
   EXPECT_EQ(count_containing(logs.messages(), "problem encountered"), 0u);
}

// A bad file has three effects, checked in turn for each row: reading it gives an empty result and
// one warning, the set falls back to the disabled default, and writing defaults fails rather than
// replace the file.
TEST(protocol_feature_files, invalid_files_are_logged_and_ignored) {
   struct row {
      const char* what;
      std::string text;
      std::string detail;  // a piece of the logged detail text
   };
   // Two rows are near misses: "Builtin" differs from the accepted type in case alone, and
   // GET_SENDERS is one letter longer than a known codename.
   const std::vector<row> rows = {
       {"not JSON", "{\"protocol_feature_type\": ", "unexpected end of file"},
       {"root not an object", "[1,2]", "Bad Cast"},
       {"restrictions not an object", feature_json("GET_SENDER", R"(,"subjective_restrictions":[true])"),
        "Bad Cast"},
       {"wrong type", R"({"protocol_feature_type":"Builtin","builtin_feature_codename":"GET_SENDER"})",
        "Unsupported protocol feature type"},
       {"unknown codename", feature_json("GET_SENDERS"), "Unsupported builtin protocol feature codename"},
       {"empty file", "", "unexpected end of file"},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      jx::temp_directory tmp;
      const auto dir = tmp.path() / "features";
      fs::create_directories(dir);
      // The name matters: it is the one under which the GET_SENDER default would be saved, which
      // sets up the collision below.
      const auto path = dir / "BUILTIN-GET_SENDER.json";
      write_file(path, r.text);
      {
         brivon_test::log_capture logs(jx::log_level::warn);
         EXPECT_FALSE(read_builtin_protocol_feature(path));
         const auto lines = logs.messages();
         // This has to be a fatal check, because the lines after it read lines[0].
         ASSERT_EQ(lines.size(), 1u);
         // rfind with position 0 can match nowhere but at the front, so a result of 0 means
         // "starts with".
         EXPECT_EQ(lines[0].rfind("problem encountered while reading '" + path.generic_string() + "':\n", 0), 0u)
             << lines[0];
         EXPECT_NE(lines[0].find(r.detail), std::string::npos) << lines[0];
      }
      const auto set = initialize_protocol_features(dir, false);
      EXPECT_EQ(set.get_builtin_digest(bpf::get_sender)->str(), default_get_sender);
      EXPECT_FALSE(feature_of(set, bpf::get_sender).enabled);
      // Writing defaults would need the ignored file's place.
      try {
         (void)initialize_protocol_features(dir, true);
         ADD_FAILURE() << "an existing file was overwritten";
      } catch (const plugin_exception& e) {
         EXPECT_EQ(formats(e).at(0),
                   "Could not save builtin protocol feature with codename '${codename}' because a file at the "
                   "following path already exists: ${path}");
         EXPECT_EQ(arg(e, 0, "codename"), "GET_SENDER");
         EXPECT_EQ(arg(e, 0, "path"), path.generic_string());
      }
      EXPECT_TRUE(jx_test::same_bytes(read_file(path), r.text));
   }
}

TEST(protocol_feature_files, two_files_for_one_builtin_are_refused) {
   jx::temp_directory tmp;
   const auto dir = tmp.path() / "features";
   fs::create_directories(dir);
   write_file(dir / "one.json", feature_json("GET_SENDER"));
   // This file differs from the first in having no restrictions. It is refused all the same, since
   // duplicates are judged by codename.
   write_file(dir / "two.json", feature_json("GET_SENDER", ""));
   try {
      (void)initialize_protocol_features(dir, false);
      ADD_FAILURE() << "two files for one builtin accepted";
   } catch (const plugin_exception& e) {
      EXPECT_EQ(formats(e).at(0), "Builtin protocol feature '${codename}' was already included from a previous_file");
      EXPECT_EQ(arg(e, 0, "codename"), "GET_SENDER");
      // Which file is met first depends on the directory's iteration order, so the two paths are
      // compared as a set.
      const std::set<std::string> files{arg(e, 0, "current_file"), arg(e, 0, "previous_file")};
      EXPECT_EQ(files, (std::set<std::string>{(dir / "one.json").generic_string(), (dir / "two.json").generic_string()}));
   }
}

TEST(protocol_feature_files, file_contents_shape_the_set) {
   jx::temp_directory tmp;
   const auto dir = tmp.path() / "features";
   fs::create_directories(dir);
   const std::string other_description(64, 'e');
   // Redefined description: a new digest, which the default NO_DUPLICATE_DEFERRED_ID then depends on.
   write_file(dir / "replace.json", feature_json("REPLACE_DEFERRED", "", other_description));
   // Only the restrictions differ from the default: the default digest stays.
   write_file(dir / "sender.json",
              feature_json("GET_SENDER",
                           R"(,"subjective_restrictions":{"enabled":1,"preactivation_required":"false","earliest_allowed_activation_time":"2030-01-02T03:04:05.678"})",
                           get_sender_description));
   // Dependencies repeated and out of order read as the sorted set.
   const std::string stage1 = "fce57d2331667353a0eac6b4209b67b843a7262a848af0a49a6e2fa9f6584eb4";
   write_file(dir / "stage1.json", feature_json("DISABLE_DEFERRED_TRXS_STAGE_1", "",
                                                "440c3efaaab212c387ce967c574dc813851cf8332d041beb418dfaf55facd5a9"));
   write_file(dir / "stage2.json",
              feature_json("DISABLE_DEFERRED_TRXS_STAGE_2", "", "a857eeb932774c511a40efb30346ec01bfb7796916b54c3c69fe7e5fb70d5cba",
                           "[\"" + stage1 + "\",\"" + stage1 + "\"]"));

   brivon_test::log_capture logs(jx::log_level::info);
   const auto set = initialize_protocol_features(dir, false);
   const auto& replace = feature_of(set, bpf::replace_deferred);
   EXPECT_EQ(replace.description_digest.str(), other_description);
   // A file without restrictions does not inherit those of the default. The flags become false and
   // the time becomes the epoch, although the default REPLACE_DEFERRED requires preactivation.
   EXPECT_FALSE(replace.enabled);  // the file has no restrictions
   EXPECT_FALSE(replace.preactivation_required);
   EXPECT_EQ(replace.earliest_allowed_activation_time, jx::time_point());
   EXPECT_EQ(feature_of(set, bpf::no_duplicate_deferred_id).dependencies, (digest_set{replace.feature_digest}));

   // The file gives enabled as the number 1 and preactivation_required as the text "false". Both
   // are converted to booleans by meaning, so the non-empty text does not count as true.
   const auto& sender = feature_of(set, bpf::get_sender);
   EXPECT_EQ(sender.feature_digest.str(), default_get_sender);
   EXPECT_TRUE(sender.enabled);
   EXPECT_FALSE(sender.preactivation_required);
   EXPECT_EQ(sender.earliest_allowed_activation_time, jx::time_point::from_iso_string("2030-01-02T03:04:05.678"));
   // One line per builtin, whether it came from a file or from a default.
   EXPECT_EQ(logs.messages().size(), 23u);
   EXPECT_TRUE(logs.contains("Support for builtin protocol feature 'GET_SENDER' (with digest of '" + default_get_sender +
                             "') is enabled without preactivation required but with an earliest allowed activation "
                             "time of 2030-01-02T03:04:05.678"));

   EXPECT_EQ(set.get_builtin_digest(bpf::disable_deferred_trxs_stage_2)->str(),
             "09e86cb0accf8d81c9e85d34bea4b925ae936626d00c984e4691186891f5bc16");
}

// The support line depends on the combination of restrictions. The first row shows that
// enabled=false decides the wording even when preactivation is required; a time without
// preactivation is covered by the test above.
TEST(protocol_feature_files, support_lines_follow_the_restrictions) {
   struct row {
      std::string restrictions;
      std::string line;
   };
   const std::string head = "Support for builtin protocol feature 'GET_SENDER' (with digest of '" + default_get_sender + "') is enabled ";
   const std::vector<row> rows = {
       {R"(,"subjective_restrictions":{"enabled":false,"preactivation_required":true})",
        "Recognized builtin protocol feature 'GET_SENDER' (with digest of '" + default_get_sender +
            "') but support for it is not enabled"},
       {R"(,"subjective_restrictions":{"enabled":true,"preactivation_required":true})",
        head + "with preactivation required"},
       {R"(,"subjective_restrictions":{"enabled":true,"preactivation_required":true,"earliest_allowed_activation_time":"2001-02-03T04:05:06.000"})",
        head + "with preactivation required and with an earliest allowed activation time of 2001-02-03T04:05:06.000"},
       {R"(,"subjective_restrictions":{"enabled":true})", head + "without activation restrictions"},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.line);
      jx::temp_directory tmp;
      const auto dir = tmp.path() / "features";
      fs::create_directories(dir);
      // Passing the default description keeps the digest at default_get_sender, which the expected
      // lines contain.
      write_file(dir / "f.json", feature_json("GET_SENDER", r.restrictions, get_sender_description));
      brivon_test::log_capture logs(jx::log_level::info);
      (void)initialize_protocol_features(dir, false);
      EXPECT_EQ(count_containing(logs.messages(), "'GET_SENDER'"), 1u);
      EXPECT_TRUE(logs.contains(r.line));
   }
}

// Files are resolved among themselves before defaults fill the gaps. A file may therefore not lean
// on a default, even if it names the right digest, as the second row does.
TEST(protocol_feature_files, file_dependencies_must_come_from_files) {
   struct row {
      const char* what;
      std::string text;
      std::string format;
   };
   const std::vector<row> rows = {
       {"builtin dependency left out", feature_json("NO_DUPLICATE_DEFERRED_ID", "", "45967387ee92da70171efd9fefd1ca8061b5efe6f124d269cd2468b47f1575a0"),
        "Not all the builtin dependencies of the builtin protocol feature with codename '${codename}' and digest of "
        "${digest} were satisfied. Missing dependencies: ${missing_dependencies}"},
       {"dependency only a default would supply",
        feature_json("NO_DUPLICATE_DEFERRED_ID", "", "45967387ee92da70171efd9fefd1ca8061b5efe6f124d269cd2468b47f1575a0",
                     "[\"" + default_replace_deferred + "\"]"),
        "builtin protocol feature with codename '${codename}' and digest of ${digest} has a dependency on a protocol "
        "feature with digest ${dependency_digest} that is not recognized"},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      jx::temp_directory tmp;
      const auto dir = tmp.path() / "features";
      fs::create_directories(dir);
      write_file(dir / "f.json", r.text);
      try {
         (void)initialize_protocol_features(dir, false);
         ADD_FAILURE() << "the set was built";
      } catch (const protocol_feature_exception& e) {
         // The set's own tests catch the first row's error as
         // protocol_feature_validation_exception; the handler here takes both rows through
         // protocol_feature_exception.
         EXPECT_EQ(formats(e).at(0), r.format);
         EXPECT_EQ(arg(e, 0, "codename"), "NO_DUPLICATE_DEFERRED_ID");
      }
   }
}
