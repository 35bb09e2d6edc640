// The WebAssembly 1.0 core test suite through decoding, validation and re-encoding: every
// binary module the suite calls invalid or malformed is refused, every other module is
// accepted (apart from the listed refusals this decoder makes on purpose), and every accepted
// module re-encodes to bytes that decode to the same IR.

#include "module_compare.hpp"

#include <wasm-ir/Validate.hpp>
#include <wasm-ir/WASM.hpp>

#include <jx/io/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path suiteDir = fs::path(BRIVON_TESTDATA_DIR) / "wasm-spec";

/// Modules of the suite that this decoder refuses by design, by script and line.
struct ExpectedRefusal {
   // Matched against the name of the script's directory and the "line" field of the command in its
   // JSON file; the two together identify one module. The reason serves readers and is not
   // compared with the decoder's message.
   const char* script;
   int line;
   const char* reason;
};

constexpr const char* mutableGlobalImport = "imported mutable globals are refused";
constexpr const char* mutableGlobalExport = "exported mutable globals are refused";

// An entry must match exactly one module the suite reaches, since the test ends by comparing the
// number of refusals seen with the length of this array. A duplicate script and line would
// collapse in the lookup map and leave that count short.
const ExpectedRefusal expectedRefusals[] = {
#include "core_suite_refusals.inc"
};

/// Modules the suite calls malformed that this decoder accepts by design, by script and line.
const ExpectedRefusal expectedAcceptances[] = {
    {"binary", 366,
     "a function section without a code section decodes, every definition with an empty body; new contract code "
     "like it is refused later, by the engine's own check"},
};

bool acceptanceExpected(const std::string& script, int line) {
   for (const ExpectedRefusal& a : expectedAcceptances)
      if (script == a.script && line == a.line) return true;
   return false;
}

// Binary mode keeps the bytes free of newline translation, and the stream buffer iterator does not
// skip whitespace. A file that cannot be opened gives an empty vector, not an exception.
std::vector<uint8_t> readFile(const fs::path& path) {
   std::ifstream in(path, std::ios::binary);
   return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

/// Decodes and validates; empty on success, else the refusal's message.
std::string decode(const std::vector<uint8_t>& bytes, IR::Module& module) {
   // The prefixes keep the result non-empty even when the exception carries no message, so callers
   // can test it with empty(). Other exception types pass through to the caller. After a refusal
   // the module may be partly filled, and neither caller uses it then.
   try {
      Serialization::MemoryInputStream stream(bytes.data(), bytes.size());
      WASM::serialize(stream, module);
      return {};
   } catch (const Serialization::FatalSerializationException& e) {
      return "malformed: " + e.message;
   } catch (const IR::ValidationException& e) {
      return "invalid: " + e.message;
   }
}

struct Outcome {
   int modules = 0;
   int refusalsChecked = 0;
   int expectedRefusalsSeen = 0;
   int expectedAcceptancesSeen = 0;
   std::vector<std::string> failures;
};

void checkAcceptedModule(const fs::path& file, const std::string& where, Outcome& outcome,
                         const std::map<std::pair<std::string, int>, const char*>& refusals, const std::string& script,
                         int line) {
   ++outcome.modules;
   IR::Module module;
   const std::string error = decode(readFile(file), module);
   // The key is the exact pair, so a refusal listed for one line of a script excuses no other line
   // of it.
   const bool refusalExpected = refusals.count({script, line}) != 0;
   if (!error.empty()) {
      if (refusalExpected)
         ++outcome.expectedRefusalsSeen;
      else
         outcome.failures.push_back(where + ": valid module refused: " + error);
      return;
   }
   // Keeps the list honest: once the decoder starts accepting a listed module, the entry has to
   // go.
   if (refusalExpected) {
      outcome.failures.push_back(where + ": listed as refused but accepted");
      return;
   }
   std::vector<uint8_t> encoded;
   try {
      encoded = WASM::encode(module);
   } catch (const Serialization::FatalSerializationException& e) {
      outcome.failures.push_back(where + ": encoding failed: " + e.message);
      return;
   }
   // A fresh module, so nothing from the first decode can hide a field the encoder dropped.
   IR::Module again;
   const std::string againError = decode(encoded, again);
   if (!againError.empty()) {
      outcome.failures.push_back(where + ": re-encoded module refused: " + againError);
      return;
   }
   const std::string difference = wasm_ir_test::compareModules(module, again);
   if (!difference.empty()) outcome.failures.push_back(where + ": re-encoded module differs in " + difference);
}

TEST(core_suite, decodes_validates_and_round_trips) {
   if (!fs::exists(suiteDir)) GTEST_SKIP() << "no WebAssembly core test suite at " << suiteDir;

   std::map<std::pair<std::string, int>, const char*> refusals;
   for (const ExpectedRefusal& r : expectedRefusals) refusals[{r.script, r.line}] = r.reason;

   Outcome outcome;
   int scripts = 0;
   for (const auto& entry : fs::directory_iterator(suiteDir)) {
      if (!entry.is_directory() || entry.path().filename() == "wast") continue;
      const std::string script = entry.path().filename().string();
      // A script's commands sit in a file named after its directory, for example
      // binary/binary.json. Directories without one are passed over and not counted.
      const fs::path json = entry.path() / (script + ".json");
      if (!fs::exists(json)) continue;
      ++scripts;
      const jx::variant commands = jx::json::from_file(json)["commands"];
      for (const jx::variant& command : commands.get_array()) {
         const std::string type = command["type"].as_string();
         const int line = int(command["line"].as_int64());
         const std::string where = script + ":" + std::to_string(line);
         // Modules that fail only at linking or instantiation are still well formed and valid, so
         // they must decode and round-trip like plain ones.
         if (type == "module" || type == "assert_unlinkable" || type == "assert_uninstantiable") {
            // The type is tested first, so module_type is read only for the two assertion kinds.
            if (type != "module" && command["module_type"].as_string() != "binary") continue;
            checkAcceptedModule(entry.path() / command["filename"].as_string(), where, outcome, refusals, script, line);
         } else if (type == "assert_invalid" || type == "assert_malformed") {
            if (command["module_type"].as_string() != "binary") continue;  // text-format errors
            ++outcome.refusalsChecked;
            IR::Module module;
            std::string error;
            // A refusal comes back as a string from decode, so a standard exception arriving here
            // means the decoder broke in some other way, which must not pass as a refusal.
            try {
               error = decode(readFile(entry.path() / command["filename"].as_string()), module);
            } catch (const std::exception& e) {
               outcome.failures.push_back(where + ": internal error instead of a refusal: " + e.what());
               continue;
            }
            const bool accepted = acceptanceExpected(script, line);
            if (error.empty() && accepted)
               ++outcome.expectedAcceptancesSeen;
            else if (error.empty())
               outcome.failures.push_back(where + ": " + type + " module accepted (" + command["text"].as_string() + ")");
            else if (accepted)
               outcome.failures.push_back(where + ": listed as accepted but refused: " + error);
         }
      }
   }

   // Lower bounds stop a run that found few or no scripts from passing with nothing checked; 70
   // scripts is still a failure, 71 is enough.
   EXPECT_GT(scripts, 70);
   EXPECT_GT(outcome.modules, 500);
   EXPECT_GT(outcome.refusalsChecked, 500);
   // An entry whose script or line no longer matches a command is never counted, so this equality
   // exposes it.
   EXPECT_EQ(outcome.expectedRefusalsSeen, int(std::size(expectedRefusals)));
   EXPECT_EQ(outcome.expectedAcceptancesSeen, int(std::size(expectedAcceptances)));
   // Failures are gathered and reported together, so one bad module does not hide the ones after
   // it.
   for (const std::string& failure : outcome.failures) ADD_FAILURE() << failure;
}

}  // namespace
