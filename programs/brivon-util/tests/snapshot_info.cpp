// `snapshot info` against snapshots of every generation written by an independent writer
// (golden/snapshots.py): standard output byte for byte, the version warning, truncated and
// damaged files.

#include <korvo/chain/snapshot/snapshot_info.hpp>
#include <korvo/chain/snapshot/threaded_snapshot_reader.hpp>

#include <korvo/chain/exceptions.hpp>

#include <jx/crypto/sha256.hpp>
#include <jx/exception/exception.hpp>
#include <jx/io/json.hpp>
#include <jx/io/unpack_failure.hpp>
#include <jx/variant_object.hpp>

#include <boost/interprocess/exceptions.hpp>

#include "failure_report.hpp"
#include "program_run.hpp"
#include "../../../libraries/libjx/tests/byte_comparisons.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using program_run::read_file;
using program_run::run_result;
using program_run::write_file;

std::string from_hex(const std::string& hex) {
   std::string out;
   for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
   return out;
}

class snapshot_info_command : public ::testing::Test {
 protected:
   void SetUp() override {
      std::string tmpl = (fs::temp_directory_path() / "brivon-snapshot-info-XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      dir = tmpl;
      const std::optional<std::string> text = program_run::golden_writer_output("snapshots.py", dir);
      if (!text) GTEST_SKIP() << "python3 could not run golden/snapshots.py";
      std::istringstream lines(*text);
      std::string name, hex, byte_roles;
      while (lines >> name >> hex >> byte_roles) {
         expected[name] = from_hex(hex);
         roles[name] = byte_roles;
      }
   }
   void TearDown() override {
      std::error_code ec;
      fs::remove_all(dir, ec);
   }

   run_result run(const std::vector<std::string>& args) {
      run_result r = program_run::run_brivon_util(args, dir);
      EXPECT_TRUE(r.exited) << "the program did not exit normally";
      return r;
   }

   fs::path dir;
   std::map<std::string, std::string> expected;
   /// Per file, the role of each of its bytes (golden/snapshots.py, ROLES).
   std::map<std::string, std::string> roles;
};

TEST_F(snapshot_info_command, prints_every_generation_byte_for_byte) {
   const std::vector<std::string> names{"v2",        "v3",     "v4",      "v5",         "v6", "v7",
                                        "v8-legacy", "v8-new", "v8-both", "v8-neither", "v9"};
   for (const auto& name : names) {
      ASSERT_TRUE(expected.count(name)) << name;
      const fs::path file = dir / (name + ".bin");
      const std::string before = read_file(file);
      const auto r = run({"snapshot", "info", file.string()});
      EXPECT_EQ(r.status, 0) << name << ": " << r.err;
      EXPECT_EQ(r.out, expected[name]) << name;
      const bool warned = r.err.find("Snapshot version 9 is not supported by this version of brivon-util, trying to "
                                     "parse anyways...") != std::string::npos;
      EXPECT_EQ(warned, name == "v9") << name << ": " << r.err;
      EXPECT_TRUE(jx_test::same_bytes(read_file(file), before)) << name << ": the snapshot changed";
   }
}

TEST_F(snapshot_info_command, truncated_block_state_section_fails_with_255) {
   // The block state is the third section; cutting the file inside it leaves its size field
   // pointing past the end.
   const fs::path file = dir / "v8-new.bin";
   std::string bytes = read_file(file);
   const auto at = bytes.find("korvo::chain::block_state");
   ASSERT_NE(at, std::string::npos);
   const fs::path cut = dir / "cut.bin";
   write_file(cut, bytes.substr(0, at + 60));
   const auto r = run({"snapshot", "info", cut.string()});
   EXPECT_EQ(r.status, 255);
   EXPECT_TRUE(r.out.empty()) << r.out;
   EXPECT_NE(r.err.find("Binary snapshot section too short"), std::string::npos) << r.err;

   const auto missing = run({"snapshot", "info", (dir / "nothing.bin").string()});
   EXPECT_EQ(missing.status, 255);
   EXPECT_TRUE(missing.out.empty());
}

// A row that does not decode is refused in words, naming the file, on a line of its own: the
// codec's trail names the program's types and states its checks as C++ expressions. The
// library's detail text follows that line whole, with the texts the system gives for the row.
TEST_F(snapshot_info_command, a_damaged_row_is_refused_in_words_then_the_detail_text) {
   struct row {
      const char* golden;
      char role;  // the first byte of this role in the block state row gets bit 7 flipped
      std::string reason;
      std::vector<std::string> detail;  ///< lines of the detail text, in order, by how they begin
   };
   const std::vector<row> rows{
       {"v8-legacy", 'b', "a presence flag holds neither 0 (absent) nor 1 (present), in field bs_l",
        {"(b & ~1) == 0: ", "Error unpacking field bs_l", "error unpacking "}},
       {"v8-new", 'k', "a BLS public key is not a point of its curve, in field bs.active_finalizer_policy.finalizers.public_key",
        {"g1: ", "error unpacking ", "Error unpacking field public_key", "Error unpacking field bs"}},
       {"v8-new", 's',
        "a value runs 11 bytes past the end of the 559 bytes it is read from, in field "
        "bs.activated_protocol_features.protocol_features",
        {"read datastream of length 559 over by 11", "error unpacking ", "Error unpacking field protocol_features"}},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(std::string(r.golden) + " " + r.role);
      std::string bytes = read_file(dir / (std::string(r.golden) + ".bin"));
      const std::string& byte_roles = roles[r.golden];
      const size_t section = bytes.find("korvo::chain::block_state");
      ASSERT_NE(section, std::string::npos);
      const size_t at = byte_roles.find(r.role, section);
      ASSERT_NE(at, std::string::npos);
      bytes[at] = static_cast<char>(bytes[at] ^ 0x80);
      const fs::path file = dir / "damaged-row.bin";
      write_file(file, bytes);
      const auto got = run({"snapshot", "info", file.string()});
      EXPECT_EQ(got.status, 255);
      EXPECT_TRUE(got.out.empty()) << got.out;
      failure_report::expect_line_then_detail(
          got.err, "cannot read snapshot '" + file.generic_string() + "': a damaged row: " + r.reason, r.detail);
      EXPECT_TRUE(jx_test::same_bytes(read_file(file), bytes)) << "the snapshot changed";
   }
}

/// What the summary of a file gave: an answer (compact JSON), a refusal (exception code, first
/// message format, its arguments, and what the operator is told of a row that does not decode)
/// or, for a file that cannot be mapped, code -1.
struct summary_outcome {
   std::optional<std::string> answer;
   int64_t code = 0;
   std::string format;
   std::map<std::string, std::string> args;
   std::string worded;
};

std::string describe(const summary_outcome& o) {
   if (o.answer) return *o.answer;
   std::string out = "refusal " + std::to_string(o.code) + " \"" + o.format + "\"";
   for (const auto& [k, v] : o.args) out += " " + k + "=" + v;
   if (!o.worded.empty()) out += " told as \"" + o.worded + "\"";
   return out;
}

/// The summary as the library gives it for the file `bytes`, written to `path`.
summary_outcome summarise_file(const fs::path& path, const std::string& bytes) {
   write_file(path, bytes);
   struct remove_after {
      fs::path p;
      ~remove_after() {
         std::error_code ec;
         fs::remove(p, ec);
      }
   } cleanup{path};
   summary_outcome got;
   try {
      korvo::chain::threaded_snapshot_reader reader(path);
      try {
         got.answer = jx::json::to_string(korvo::chain::snapshot_info(reader));
      } catch (...) {
         reader.clear_section();
         throw;
      }
      reader.clear_section();
   } catch (const boost::interprocess::interprocess_exception& e) {
      got.code = -1;  // not mapped
      got.format = e.what();
   } catch (const jx::exception& e) {
      got.code = e.code();
      got.format = e.get_log().at(0).get_format();
      const auto data = e.get_log().at(0).get_data();
      for (const auto& entry : data) got.args[entry.key()] = jx::json::to_string(entry.value());
      got.worded = jx::raw::describe_unpack_failure(e);
   }
   return got;
}

std::string hex_of(const std::string& bytes) {
   static const char* digits = "0123456789abcdef";
   std::string out;
   for (unsigned char c : bytes) {
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
   }
   return out;
}

/// One damaged copy of a golden file with the outcome that golden/snapshot_damage.py works out
/// for it from the format and the rows' packed form: the file is the golden one with `replaced`
/// bytes at `at` replaced by `put`.
struct damage_case {
   std::string golden;
   std::string label;  ///< what was done: a cut, a flipped bit, a value, the file put together again
   size_t at = 0;
   size_t replaced = 0;
   std::string put;
   jx::variant_object want;
};

std::vector<damage_case> damage_cases(const fs::path& dir) {
   const std::optional<std::string> text = program_run::golden_writer_output("snapshot_damage.py", dir);
   std::vector<damage_case> cases;
   if (!text) return cases;
   std::istringstream lines(*text);
   std::string line;
   while (std::getline(lines, line)) {
      std::istringstream fields(line);
      damage_case c;
      std::string put, want;
      fields >> c.golden >> c.label >> c.at >> c.replaced >> put >> std::ws;
      std::getline(fields, want);
      if (put != "-") c.put = from_hex(put);
      c.want = jx::json::from_string(want).get_object();
      cases.push_back(std::move(c));
   }
   return cases;
}

int64_t code_of_class(const std::string& cls) {
   if (cls == "snapshot") return korvo::chain::snapshot_exception::code_value;
   if (cls == "range") return jx::out_of_range_exception::code_value;
   if (cls == "assert") return jx::assert_exception::code_value;
   if (cls == "block_validate") return korvo::chain::block_validate_exception::code_value;
   ADD_FAILURE() << "unknown refusal class " << cls;
   return 0;
}

/// `want` of a case as the outcome it calls for; the file's path stands for "${path}".
summary_outcome wanted(const jx::variant_object& want, const fs::path& path) {
   summary_outcome o;
   if (want.find("answer") != want.end()) {
      o.answer = jx::json::to_string(want["answer"]);
      return o;
   }
   if (want.find("unmapped") != want.end()) {
      o.code = -1;
      return o;
   }
   o.code = code_of_class(want["class"].as_string());
   o.format = want["format"].as_string();
   if (want.find("args") != want.end()) {
      for (const auto& entry : want["args"].get_object()) {
         jx::variant v = entry.value();
         if (v.is_string() && v.as_string() == "${path}") v = jx::variant(path.string());
         o.args[entry.key()] = jx::json::to_string(v);
      }
   }
   if (want.find("worded") != want.end()) o.worded = want["worded"].as_string();
   return o;
}

// Cuts, flipped bits, extreme header-sized values and files put together again (another
// generation's version in the header, sections reordered, merged, dropped or given a namesake)
// over every golden file, summarised in process, each against the one outcome that the format
// calls for (golden/snapshot_damage.py): an answer, changed or not, where the walk finds every
// section the summary reads and its row decodes; else the walk's refusal with its arguments, or
// the row's refusal with what the operator is told of it, naming the field where the decode
// stopped. A changed count, length or kind is followed through the bytes that the decode then
// reads, a changed size or name through the sections that the walk then meets, and another
// version through the row forms of its generation, wherever they lead.
TEST_F(snapshot_info_command, damaged_snapshots_answer_or_throw) {
   const std::vector<damage_case> cases = damage_cases(dir);
   if (cases.empty()) GTEST_SKIP() << "python3 could not run golden/snapshot_damage.py";
   std::map<std::string, std::string> golden;
   for (const auto& entry : expected) {
      golden[entry.first] = read_file(dir / (entry.first + ".bin"));
      const auto whole = summarise_file(dir / "whole.bin", golden[entry.first]);
      ASSERT_TRUE(whole.answer) << entry.first << ": " << describe(whole);
      EXPECT_EQ(jx::json::to_pretty_string(jx::json::from_string(*whole.answer)) + "\n", entry.second) << entry.first;
   }
   size_t made = 0, answered = 0, changed = 0, walk_refusals = 0, row_refusals = 0, restructured = 0;
   std::set<std::string> row_kinds;
   for (const auto& c : cases) {
      ASSERT_TRUE(golden.count(c.golden)) << c.golden;
      const std::string& good = golden[c.golden];
      std::string what = c.golden + ": " + c.label + " at " + std::to_string(c.at);
      ASSERT_LE(c.at, good.size()) << what;
      ASSERT_LE(c.replaced, good.size() - c.at) << what;
      std::string bytes = good;
      bytes.replace(c.at, c.replaced, c.put);
      if (c.put.size() <= 8)
         what += ": " + hex_of(c.put) + " over " + roles[c.golden].substr(c.at, c.replaced);
      // A fresh file each time: rewriting one that was just mapped is slow on some filesystems.
      const fs::path path = dir / ("damaged-" + std::to_string(made++) + ".bin");
      const summary_outcome want = wanted(c.want, path);
      const summary_outcome got = summarise_file(path, bytes);
      if (c.label != "cut" && c.label != "bit7" && c.label != "value") ++restructured;
      if (want.code == -1) {
         EXPECT_EQ(got.code, -1) << what << ": " << describe(got);
         continue;
      }
      if (want.answer) {
         ++answered;
         if (*want.answer != jx::json::to_string(jx::json::from_string(expected[c.golden]))) ++changed;
         EXPECT_EQ(describe(got), describe(want)) << what;
         continue;
      }
      if (want.worded.empty()) {
         ++walk_refusals;
         // The walk's refusals come out of no row; only the refusal itself is compared.
         summary_outcome refusal = got;
         refusal.worded.clear();
         EXPECT_EQ(describe(refusal), describe(want)) << what;
      } else {
         ++row_refusals;
         row_kinds.insert(want.format);
         // A row's refusal: its kind, and what the operator is told, the field included.
         EXPECT_EQ(got.code, want.code) << what << ": " << describe(got);
         EXPECT_EQ(got.format, want.format) << what << ": " << describe(got);
         EXPECT_EQ(got.worded, want.worded) << what << ": " << describe(got);
      }
   }
   // Every kind of outcome occurs, so no part of the model goes unchecked.
   EXPECT_GT(answered, 0u);
   EXPECT_GT(changed, 0u);
   EXPECT_GT(walk_refusals, 0u);
   EXPECT_GT(row_refusals, 0u);
   EXPECT_GT(restructured, 0u);
   for (const char* kind : {"${method} datastream of length ${len} over by ${over}", "(b & ~1) == 0: ", "g1: ",
                            "size.value <= MAX_NUM_ARRAY_ELEMENTS: ", "Provided index out of range for variant."})
      EXPECT_TRUE(row_kinds.count(kind)) << "no damaged row refused with " << kind;
   std::printf("damaged summaries: %zu cases (%zu files put together again), %zu answered (%zu changed), %zu refused "
               "by the walk, %zu by a row\n",
               cases.size(), restructured, answered, changed, walk_refusals, row_refusals);
}

}  // namespace
