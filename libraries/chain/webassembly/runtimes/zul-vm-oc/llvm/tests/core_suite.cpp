// The WebAssembly 1.0 core test suite through the optimizing tier: every command passes
// except those listed in data/core_suite_differences.txt, each with its reason.

#include "oc_harness.hpp"
#include "tier_environment.hpp"

#include <wasm-ir/Serialization.hpp>
#include <wasm-ir/Validate.hpp>
#include <wasm-ir/WASM.hpp>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>

namespace {

namespace oc = korvo::chain::zulvmoc;
using oc_test::instance;
using oc_test::outcome;

// One subdirectory per script: a JSON file of the same name lists the commands, and the module
// files those commands name lie beside it. The last test skips itself when this directory does not
// exist.
const std::string suite_dir = std::string(BRIVON_TESTDATA_DIR) + "/wasm-spec";

// The host module of the suite: print functions that do nothing.
void print0() {}
// The signatures below must agree with the FunctionType given for each function in
// register_spectest: the void* cast there drops the C++ type, so the compiler cannot notice a
// mismatch.
void print_i32(int32_t) {}
void print_i64(int64_t) {}
void print_f32(float) {}
void print_f64(double) {}
void print_i32_f32(int32_t, float) {}
void print_f64_f64(double, double) {}

// Constructing the objects is what matters here; nothing reads the array afterwards. As a
// function-local static it is built on the first call only, so calling this again adds nothing. It
// has to run before the first module that imports from spectest is compiled.
void register_spectest() {
   using IR::FunctionType;
   using IR::ResultType;
   using IR::ValueType;
   // Every entry has an ordinal of its own, 690 to 696 here; emission.cpp takes 650. A table slot
   // for an intrinsic is derived from its ordinal, so a new entry needs a number no other
   // intrinsic has.
   static const oc::intrinsic registrations[] = {
       {"spectest.print", FunctionType::get(), (void*)&print0, 690},
       {"spectest.print_i32", FunctionType::get(ResultType::none, {ValueType::i32}), (void*)&print_i32, 691},
       {"spectest.print_i64", FunctionType::get(ResultType::none, {ValueType::i64}), (void*)&print_i64, 692},
       {"spectest.print_f32", FunctionType::get(ResultType::none, {ValueType::f32}), (void*)&print_f32, 693},
       {"spectest.print_f64", FunctionType::get(ResultType::none, {ValueType::f64}), (void*)&print_f64, 694},
       {"spectest.print_i32_f32", FunctionType::get(ResultType::none, {ValueType::i32, ValueType::f32}),
        (void*)&print_i32_f32, 695},
       {"spectest.print_f64_f64", FunctionType::get(ResultType::none, {ValueType::f64, ValueType::f64}),
        (void*)&print_f64_f64, 696},
   };
   (void)registrations;
}

// Binary mode keeps the module bytes as they are on disk. A file that cannot be opened gives an
// empty vector, not an exception.
std::vector<uint8_t> read_file(const std::string& path) {
   std::ifstream in(path, std::ios::binary);
   return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Compares one result with its expected entry. The suite writes floats as the decimal value of
// their bits, so nothing is converted to a floating type, and -0 and 0 stay distinct. Text that is
// neither a number nor a NaN class handled here makes stoull throw, which run() turns into a
// failed command.
bool matches(const rapidjson::Value& expected, uint64_t got) {
   const std::string type = expected["type"].GetString();
   const std::string value = expected["value"].GetString();
   if (type == "f32") {
      // An f32 occupies the low half of the 64-bit slot; the upper half is ignored.
      const uint32_t b = uint32_t(got);
      // The mask drops only the sign, so 0xffc00000 matches and 0x7fc00001, with an extra payload
      // bit, does not.
      if (value == "nan:canonical") return (b & 0x7fffffffu) == 0x7fc00000u;
      // The mask keeps the exponent and the quiet bit: 0x7fc00001 gives 0x7fc00000 and matches,
      // while the signalling 0x7fa00000 gives 0x7f800000 and does not.
      if (value == "nan:arithmetic") return (b & 0x7fc00000u) == 0x7fc00000u;
      return b == uint32_t(std::stoull(value));
   }
   if (type == "f64") {
      // Same two NaN classes as for f32, with the 64-bit exponent and quiet bit.
      if (value == "nan:canonical") return (got & 0x7fffffffffffffffull) == 0x7ff8000000000000ull;
      if (value == "nan:arithmetic") return (got & 0x7ff8000000000000ull) == 0x7ff8000000000000ull;
      return got == std::stoull(value);
   }
   // Both sides are cut to 32 bits, so whatever the upper half of the slot holds cannot cause a
   // difference.
   if (type == "i32") return uint32_t(got) == uint32_t(std::stoull(value));
   return got == std::stoull(value);
}

// The names are spelled as in the suite's JSON, because results_differ compares them with its
// "type" strings. "other" equals none of the four, so a result of another kind is reported as a
// difference.
const char* type_text(IR::ValueType t) {
   switch (t) {
   case IR::ValueType::i32: return "i32";
   case IR::ValueType::i64: return "i64";
   case IR::ValueType::f32: return "f32";
   case IR::ValueType::f64: return "f64";
   default: return "other";
   }
}

/// Why the values that came back differ from an assert_return's expected ones: their count,
/// each one's kind, then its bits. Nothing when they agree.
std::optional<std::string> results_differ(const rapidjson::Value& expected, const std::vector<outcome::value>& got) {
   // The count comes first because the loop below indexes got by the positions of expected.
   if (got.size() != expected.Size())
      return "returned " + std::to_string(got.size()) + " values, expected " + std::to_string(expected.Size());
   for (rapidjson::SizeType i = 0; i < expected.Size(); ++i) {
      const std::string want = expected[i]["type"].GetString();
      const std::string n = std::to_string(i);
      // The kind is checked before the bits, since equal bits can hide a wrong kind: an i32 7 and
      // an f32 with bits 7 look the same to matches().
      if (want != type_text(got[i].type)) return "value " + n + " is " + type_text(got[i].type) + ", expected " + want;
      if (!matches(expected[i], got[i].bits))
         return "value " + n + " is " + std::to_string(got[i].bits) + ", expected " + expected[i]["value"].GetString();
   }
   return std::nullopt;
}

// A skipped command is neither a pass nor an accepted difference: the suite test only counts it,
// and listing its line would be reported as a line that did not fail.
enum class how { passed, failed, skipped };

/// One script's commands on this tier.
class script {
 public:
   // Modules, names and refusals build up from command to command, so an object serves one script
   // and one run; a new script needs a new object to start without them.
   script(std::string dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {}

   /// (line, outcome, detail) of every command.
   std::vector<std::tuple<int, how, std::string>> run() {
      // The path repeats the name: script "i32" in directory ".../i32" reads ".../i32/i32.json".
      std::vector<uint8_t> json = read_file(dir_ + "/" + name_ + ".json");
      rapidjson::Document  doc;
      doc.Parse(reinterpret_cast<const char*>(json.data()), json.size());
      std::vector<std::tuple<int, how, std::string>> results;
      // Commands run in file order, because an action refers to the module that an earlier command
      // left current or named.
      for (const auto& cmd : doc["commands"].GetArray()) {
         std::string detail;
         how         h = how::passed;
         try {
            // An exception ends only its own command, as a failure; the commands after it still
            // run and get their own results.
            h = command(cmd, detail);
         } catch (const std::exception& e) {
            h = how::failed;
            detail = std::string("unexpected error: ") + e.what();
         }
         results.emplace_back(cmd["line"].GetInt(), h, detail);
      }
      return results;
   }

 private:
   /// Compiles and instantiates; a refusal is a message.
   std::unique_ptr<instance> instantiate(const std::string& file, std::string& refusal) {
      // Returns null with the reason in refusal, or an instance whose start function has already
      // run. It does not touch current_ or the name maps, so the assert_invalid family can use it
      // without disturbing the module that later commands act on.
      const std::vector<uint8_t> wasm = read_file(dir_ + "/" + file);
      // Without its limits the decoder takes any number of locals, more than one stack frame
      // of this tier holds, and a compile over the frame limit ends its process. Contract
      // code never gets that far (the set-code checks decode with the limits on), so such a
      // module is refused here, where the compile runs inside the test process.
      try {
         // This decoded module is thrown away; the instance below is built from the bytes again.
         IR::Module checked;
         Serialization::MemoryInputStream stream(wasm.data(), wasm.size());
         WASM::serialize(stream, checked);
      } catch (const Serialization::FatalSerializationException& e) {
         // Only this message refuses here. Other decoding and validation errors fall through, so
         // that the verdict on such a module comes from the compile path under test.
         if (e.message == "too many locals") {
            refusal = "refused by the decoder: " + e.message;
            return nullptr;
         }
      } catch (const IR::ValidationException&) {
      }
      try {
         // The suite's modules grow memory past a contract's 528 pages; allow what a 32-bit
         // address space holds.
         auto inst = std::make_unique<instance>(wasm, 10, 65536);
         // A trapping start function counts as a refusal, which is what assert_uninstantiable
         // expects. The instance is destroyed on return, so no later command can reach it.
         if (inst->start_outcome().ended == outcome::how::trapped) {
            refusal = "start function trapped: " + inst->start_outcome().error;
            return nullptr;
         }
         return inst;
      } catch (const std::exception& e) {
         // Whatever the constructor throws becomes the refusal text, which a later command on this
         // module repeats in its detail.
         refusal = e.what();
         return nullptr;
      }
   }

   // Compares addresses, not names; command() asks this before dropping the current instance, to
   // which named_ might still point.
   bool is_named(const instance* inst) const {
      for (const auto& [name, p] : named_)
         if (p == inst) return true;
      return false;
   }

   // Actions name their module under "module" and register commands under "name"; without either,
   // the current module is meant. Null means that the name is unknown or its module was refused,
   // and callers then report through refused().
   instance* module_for(const rapidjson::Value& action) {
      if (action.HasMember("module") || action.HasMember("name")) {
         auto it = named_.find(action.HasMember("module") ? action["module"].GetString() : action["name"].GetString());
         return it == named_.end() ? nullptr : it->second;
      }
      return current_;
   }

   /// A command on a module this tier refused fails with the refusal: it must be listed.
   how refused(const rapidjson::Value& names, std::string& detail) {
      // The key is chosen as in module_for, so the reason belongs to the module that was looked up
      // there. A script that names a module never seen gets "no such module".
      std::string reason = current_refusal_;
      if (names.HasMember("module") || names.HasMember("name")) {
         auto it = refusals_.find(names.HasMember("module") ? names["module"].GetString() : names["name"].GetString());
         reason = it == refusals_.end() ? "no such module" : it->second;
      }
      detail = "module refused: " + reason;
      return how::failed;
   }

   // Carries out one command and leaves the explanation of a failure or skip in detail. Only
   // "module" commands change the state of the script object; the others look modules up, call
   // them or try to build a temporary one.
   how command(const rapidjson::Value& cmd, std::string& detail) {
      const std::string type = cmd["type"].GetString();
      if (type == "module") {
         // Only named modules stay: each instance holds a memory reservation.
         if (current_ != nullptr && !is_named(current_))
            std::erase_if(instances_, [&](const auto& p) { return p.get() == current_; });
         // Cleared before the attempt, so that after a refusal the unnamed commands that follow
         // fail with that refusal and do not run on the previous module or a freed one.
         current_ = nullptr;
         current_refusal_.clear();
         auto inst = instantiate(cmd["filename"].GetString(), detail);
         if (!inst) {
            current_refusal_ = detail;
            if (cmd.HasMember("name")) {
               // A name used again must not lead to the earlier instance once its new module is
               // refused. The reverse case needs no erase: refusals_ is read only after named_
               // gave no module.
               named_.erase(cmd["name"].GetString());
               refusals_[cmd["name"].GetString()] = detail;
            }
            return how::failed;
         }
         // The raw pointer is taken before the move. It stays valid because moving a unique_ptr,
         // or growing the vector, does not move the instance itself.
         current_ = inst.get();
         if (cmd.HasMember("name")) named_[cmd["name"].GetString()] = current_;
         instances_.push_back(std::move(inst));
         return how::passed;
      }
      if (type == "register") {
         // Compiled code reaches other code only through host functions, so a registered
         // module's exports cannot be linked: a module importing them is refused by name.
         instance* inst = cmd.HasMember("name") ? module_for(cmd) : current_;
         // Registering succeeds whenever the module exists; the name it is registered under is not
         // recorded.
         if (inst == nullptr) return refused(cmd, detail);
         return how::passed;
      }
      if (type == "action" || type == "assert_return" || type == "assert_trap" || type == "assert_exhaustion") {
         const auto& action = cmd["action"];
         instance*   inst = module_for(action);
         if (inst == nullptr) return refused(action, detail);
         // Built with the explicit length because export names in the suite may contain a zero
         // byte, at which a plain C string would end.
         const std::string field(action["field"].GetString(), action["field"].GetStringLength());
         outcome           out;
         if (std::string(action["type"].GetString()) == "get") {
            // Reading a global fills the same outcome a call would, so the comparison with the
            // expected values below serves both. Its ended member keeps the default.
            auto g = inst->global(field);
            auto t = inst->global_type(field);
            if (!g || !t) {
               detail = "global not readable";
               return how::failed;
            }
            out.bits = *g;
            out.results.push_back({*t, *g});
         } else {
            // Checked before the call, so a missing export fails even an assert_trap and is not
            // mistaken for the trap it waits for.
            if (inst->export_type(field) == nullptr) {
               detail = "no function export " + field;
               return how::failed;
            }
            std::vector<uint64_t> args;
            // Arguments are raw bits in decimal too, one 64-bit slot each: an f32 1.0 arrives as
            // 1065353216.
            for (const auto& a : action["args"].GetArray()) args.push_back(std::stoull(a["value"].GetString()));
            out = inst->call(field, args);
         }
         // Any ending other than a normal return counts as a trap here.
         const bool trapped = out.ended != outcome::how::returned;
         // Only the fact of trapping is checked; the message the suite expects is not compared.
         if (type == "assert_trap" || type == "assert_exhaustion") {
            if (!trapped) detail = "no trap";
            return trapped ? how::passed : how::failed;
         }
         if (trapped) {
            detail = "trap: " + out.error;
            return how::failed;
         }
         // A plain "action" passes once it returns; its results are not looked at.
         if (type == "assert_return") {
            if (auto why = results_differ(cmd["expected"], out.results)) {
               detail = *why;
               return how::failed;
            }
         }
         return how::passed;
      }
      // The four kinds differ in the stage at which a module should be turned down. Here it is
      // enough that no instance comes out, whichever stage refused.
      if (type == "assert_invalid" || type == "assert_malformed" || type == "assert_unlinkable" ||
          type == "assert_uninstantiable") {
         // Modules in text form are skipped, since instantiate() takes only binary ones.
         if (std::string(cmd["module_type"].GetString()) != "binary") {
            detail = "text module";
            return how::skipped;
         }
         std::string refusal;
         // An instance accepted by mistake is a temporary and is gone at the end of this
         // condition.
         if (instantiate(cmd["filename"].GetString(), refusal) != nullptr) {
            detail = "accepted";
            return how::failed;
         }
         return how::passed;
      }
      // A command type this runner does not know shows up in the printed counts and does not fail
      // the test.
      detail = "unknown command";
      return how::skipped;
   }

   std::string                             dir_;
   std::string                             name_;
   // The sole owner of the instances; named_ and current_ only point into it, so an instance may
   // be erased only when neither will be used to reach it again.
   std::vector<std::unique_ptr<instance>>  instances_;
   std::map<std::string, instance*>        named_;
   std::map<std::string, std::string>      refusals_; ///< refusal of each named module refused
   // Empty unless the latest "module" command was refused.
   std::string                             current_refusal_;
   instance*                               current_ = nullptr;
};

// Reads "script line reason" entries into the "script line" keys the suite test builds: "i32 42
// some reason" becomes "i32 42". Comments, blank lines and lines without a number in second place
// are passed over. If the file cannot be read the set is empty and every failing command is
// reported.
std::set<std::string> listed_differences() {
   std::ifstream         in(std::string(BRIVON_TEST_SOURCE_DIR) + "/data/core_suite_differences.txt");
   std::set<std::string> out;
   std::string           line;
   while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream s(line);
      std::string        file;
      int                number;
      if (s >> file >> number) out.insert(file + " " + std::to_string(number));
   }
   return out;
}

// Runs results_differ on hand-written results, so an error in the comparison shows here and not as
// a suite command that passes wrongly.
TEST(core_suite, an_assert_return_checks_the_count_kind_and_bits_of_what_came_back) {
   using IR::ValueType;
   struct row {
      const char*                 expected;
      std::vector<outcome::value> got;
      const char*                 difference; ///< empty when they agree
   };
   const std::vector<row> rows = {
       {R"([{"type":"i32","value":"7"}])", {{ValueType::i32, 7}}, ""},
       {R"([{"type":"i32","value":"7"}])", {}, "returned 0 values, expected 1"},
       {R"([{"type":"i32","value":"7"}])", {{ValueType::i32, 7}, {ValueType::i32, 7}}, "returned 2 values, expected 1"},
       {R"([])", {{ValueType::i32, 0}}, "returned 1 values, expected 0"},
       {R"([])", {}, ""},
       {R"([{"type":"i32","value":"7"}])", {{ValueType::i64, 7}}, "value 0 is i64, expected i32"},
       {R"([{"type":"f32","value":"7"}])", {{ValueType::i32, 7}}, "value 0 is i32, expected f32"},
       {R"([{"type":"f64","value":"nan:canonical"}])", {{ValueType::f32, 0x7ff8000000000000ull}},
        "value 0 is f32, expected f64"},
       {R"([{"type":"f64","value":"nan:canonical"}])", {{ValueType::f64, 0x7ff8000000000000ull}}, ""},
       {R"([{"type":"f32","value":"nan:canonical"}])", {{ValueType::f32, 0xffc00000u}}, ""},
       // A payload bit besides the quiet bit: arithmetic, not canonical.
       {R"([{"type":"f32","value":"nan:canonical"}])", {{ValueType::f32, 0x7fc00001u}},
        "value 0 is 2143289345, expected nan:canonical"},
       {R"([{"type":"f64","value":"nan:canonical"}])", {{ValueType::f64, 0x7ff8000000000001ull}},
        "value 0 is 9221120237041090561, expected nan:canonical"},
       {R"([{"type":"f32","value":"nan:arithmetic"}])", {{ValueType::f32, 0x7fc00001u}}, ""},
       {R"([{"type":"f32","value":"nan:arithmetic"}])", {{ValueType::f32, 0xffc00000u}}, ""},
       {R"([{"type":"f64","value":"nan:arithmetic"}])", {{ValueType::f64, 0xfff8000000000001ull}}, ""},
       // Signalling NaNs (quiet bit clear) and infinities are not arithmetic NaNs.
       {R"([{"type":"f32","value":"nan:arithmetic"}])", {{ValueType::f32, 0x7fa00000u}},
        "value 0 is 2141192192, expected nan:arithmetic"},
       {R"([{"type":"f32","value":"nan:arithmetic"}])", {{ValueType::f32, 0x7f800000u}},
        "value 0 is 2139095040, expected nan:arithmetic"},
       {R"([{"type":"f64","value":"nan:arithmetic"}])", {{ValueType::f64, 0x7ff4000000000000ull}},
        "value 0 is 9219994337134247936, expected nan:arithmetic"},
       // An expected NaN given by its bits is compared bit for bit, payload and sign included.
       {R"([{"type":"f32","value":"2143289345"}])", {{ValueType::f32, 0x7fc00001u}}, ""},
       {R"([{"type":"f32","value":"2143289345"}])", {{ValueType::f32, 0x7fc00000u}},
        "value 0 is 2143289344, expected 2143289345"},
       {R"([{"type":"f64","value":"9221120237041090561"}])", {{ValueType::f64, 0xfff8000000000001ull}},
        "value 0 is 18444492273895866369, expected 9221120237041090561"},
       {R"([{"type":"i32","value":"7"}])", {{ValueType::i32, 8}}, "value 0 is 8, expected 7"},
       {R"([{"type":"i64","value":"1"},{"type":"f32","value":"2"}])", {{ValueType::i64, 1}, {ValueType::f32, 3}},
        "value 1 is 3, expected 2"},
   };
   for (const row& r : rows) {
      rapidjson::Document expected;
      expected.Parse(r.expected);
      // Stops on a row whose JSON does not parse, because results_differ calls Size() and indexes
      // the value as an array.
      ASSERT_TRUE(expected.IsArray()) << r.expected;
      const std::optional<std::string> why = results_differ(expected, r.got);
      // Agreement is nullopt, turned into "" to match the empty difference in the row.
      EXPECT_EQ(why.value_or(""), r.difference) << r.expected;
   }
}

TEST(core_suite, a_call_reads_the_result_as_the_compiled_code_returns_it) {
   // The unit records what each compiled function returns; the runner reads that, not the
   // declared type. Swapping the recorded kinds of two functions shows which one it reads:
   // the i64 one is then read as its low 32 bits, the i32 one as a whole 64-bit register.
   auto wasm = oc_test::assemble(R"((module
      (func (export "wide") (result i64) i64.const 0x100000007)
      (func (export "narrow") (result i32) i32.const 7)))");
   if (!wasm) GTEST_SKIP() << "wat2wasm (wabt) is not installed";
   using IR::ResultType;
   using IR::ValueType;
   instance inst(*wasm, 10, 528, 251, [](oc::LLVMJIT::compiled_code_unit& unit) {
      // Indices follow the order of definition: "wide" is 0, "narrow" is 1. An ASSERT in a lambda
      // leaves only the lambda, so on a mismatch the kinds stay unswapped and the checks below
      // fail as well.
      ASSERT_EQ(unit.function_results, (std::map<uint32_t, ResultType>{{0, ResultType::i64}, {1, ResultType::i32}}));
      unit.function_results = {{0, ResultType::i32}, {1, ResultType::i64}};
   });
   struct row {
      const char* field;
      ValueType   type;
      uint64_t    bits;
   };
   // 0x100000007 cut to its low 32 bits is 7, so "wide" would show 4294967303 if the declared i64
   // were used.
   for (const row& r : {row{"wide", ValueType::i32, 7}, row{"narrow", ValueType::i64, 7}}) {
      const outcome out = inst.call(r.field);
      ASSERT_EQ(out.ended, outcome::how::returned) << r.field;
      ASSERT_EQ(out.results.size(), 1u) << r.field;
      // One side is a std::string so that the text is compared and not two pointers.
      EXPECT_EQ(type_text(out.results[0].type), std::string(type_text(r.type))) << r.field;
      EXPECT_EQ(out.results[0].bits, r.bits) << r.field;
   }
}

// Checks the list in both directions: a failing command must be listed, and a listed one must
// fail. A change in the tier that mends or breaks a command therefore has to change the list too.
TEST(core_suite, every_command_passes_or_is_a_listed_difference) {
   if (!std::filesystem::exists(suite_dir)) GTEST_SKIP() << "WebAssembly core test suite not found at " << suite_dir;
   register_spectest();
   const std::set<std::string> listed = listed_differences();
   std::set<std::string>       failed;
   std::map<std::string, int>  counts;
   std::vector<std::string>    scripts;
   // Each directory is one script, except "wast".
   for (const auto& entry : std::filesystem::directory_iterator(suite_dir))
      if (entry.is_directory() && entry.path().filename() != "wast") scripts.push_back(entry.path().filename().string());
   // Directory order is unspecified; sorting keeps the output the same from run to run.
   std::sort(scripts.begin(), scripts.end());
   for (const std::string& name : scripts) {
      // Written to stderr and flushed before the script runs, so if a compile ends the process the
      // last name printed is the script at fault.
      if (std::getenv("OC_SUITE_TRACE")) std::cerr << name << std::endl;
      script s(suite_dir + "/" + name, name);
      for (const auto& [line, h, detail] : s.run()) {
         const std::string key = name + " " + std::to_string(line);
         if (h == how::passed) {
            ++counts["passed"];
            EXPECT_FALSE(listed.count(key)) << key << " passes but is listed as a difference";
         } else if (h == how::skipped) {
            ++counts["skipped: " + detail];
         } else {
            ++counts["failed"];
            failed.insert(key);
            EXPECT_TRUE(listed.count(key)) << key << ": " << detail;
         }
      }
   }
   // Also catches entries for commands that were skipped or whose line is no longer in the suite.
   for (const std::string& k : listed) EXPECT_TRUE(failed.count(k)) << k << " is listed but did not fail";
   for (const auto& [what, n] : counts) std::cout << what << ": " << n << "\n";
}

} // namespace
