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

#include <boost/interprocess/exceptions.hpp>

#include "failure_report.hpp"
#include "program_run.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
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
      EXPECT_EQ(read_file(file), before) << name << ": the snapshot changed";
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
      EXPECT_EQ(read_file(file), bytes) << "the snapshot changed";
   }
}

/// What the summary of a damaged file must be: an answer (compact JSON), a refusal (exception
/// code, first message format, its arguments) or, where a damaged byte gives a decoded row
/// another structure, a refusal or answer this model does not work out.
struct summary_outcome {
   std::optional<std::string> answer;
   int64_t code = 0;
   std::string format;
   std::map<std::string, std::string> args;
   bool restructured = false;
   /// A decoded row whose count, length or kind changed: the decoder may refuse it in words
   /// (one of the codec's refusals of a row), or else the rest reads as the model says, with
   /// these fields of the answer, which the row gives after the changed byte, left open.
   bool reshaped = false;
   std::vector<std::string> open_fields;
   /// Of a refusal: what the operator is told of a row that does not decode (empty otherwise).
   std::string worded;
};

std::string describe(const summary_outcome& o) {
   if (o.restructured) return "(restructured row)";
   if (o.answer) return *o.answer;
   std::string out = "refusal " + std::to_string(o.code) + " \"" + o.format + "\"";
   for (const auto& [k, v] : o.args) out += " " + k + "=" + v;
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

/// `o` with the answer's fields `open` removed.
summary_outcome without(summary_outcome o, const std::vector<std::string>& open) {
   if (!o.answer || open.empty()) return o;
   jx::mutable_variant_object fields(jx::json::from_string(*o.answer).get_object());
   for (const auto& f : open) fields.erase(f);
   o.answer = jx::json::to_string(jx::variant(fields));
   return o;
}

uint64_t u64_at(const std::string& b, size_t at) {
   uint64_t v = 0;
   for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
   return v;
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

/// The time of a block timestamp slot (500 ms from 2000-01-01T00:00:00 UTC) as the summary prints it.
std::string slot_time(uint32_t slot) {
   const uint64_t ms = uint64_t{slot} * 500;
   const std::time_t secs = static_cast<std::time_t>(946684800 + ms / 1000);
   std::tm tm{};
   ::gmtime_r(&secs, &tm);
   char text[40];
   std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03u", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<unsigned>(ms % 1000));
   return text;
}

/// The summary the binary format calls for when `damaged` replaces the bytes of the golden
/// file `good`, whose bytes have the roles `roles` and whose summary is `whole` (pretty JSON).
/// Lookups follow the format's walk; decoded rows are read field by field from their roles.
summary_outcome expected_summary(const std::string& good, const std::string& roles, const std::string& whole,
                                 const std::string& damaged, const fs::path& path) {
   summary_outcome refusal;
   const auto refuse = [&](int64_t code, std::string format, std::map<std::string, std::string> args = {}) {
      refusal.code = code;
      refusal.format = std::move(format);
      refusal.args = std::move(args);
      return false;
   };
   const auto quoted = [](const std::string& t) { return jx::json::to_string(jx::variant(t)); };
   const std::string end_of_file = "unexpected end of file ${fn}";
   // The first row of a section, found as the reader's walk finds it, or false with the refusal.
   const auto lookup = [&](const std::string& name, size_t& first_row) {
      uint64_t off = 8;
      for (;;) {
         if (damaged.size() - off < 8) return refuse(jx::out_of_range_exception::code_value, end_of_file, {{"fn", quoted(path.string())}});
         const uint64_t size = u64_at(damaged, off);
         if (size == ~uint64_t{0})
            return refuse(korvo::chain::snapshot_exception::code_value, "Binary snapshot has no section named ${n}", {{"n", quoted(name)}});
         if (damaged.size() - off - 8 < 8) return refuse(jx::out_of_range_exception::code_value, end_of_file, {{"fn", quoted(path.string())}});
         const uint64_t rows = u64_at(damaged, off + 8);
         if (size < 9 || size >= damaged.size() - off - 8)
            return refuse(korvo::chain::snapshot_exception::code_value, "Binary snapshot section too short");
         if (size - 8 >= name.size() + 1 && damaged.compare(off + 16, name.size(), name) == 0 &&
             damaged[off + 16 + name.size()] == '\0') {
            if (rows == 0)
               return refuse(korvo::chain::snapshot_exception::code_value,
                             "Binary snapshot section ${section} has no row ${row}: it holds ${rows} rows",
                             {{"section", quoted(name)}, {"row", "0"}, {"rows", "0"}});
            first_row = off + 17 + name.size();
            return true;
         }
         off += 8 + size;
      }
   };
   summary_outcome restructured;
   restructured.restructured = true;
   // The decoded row that starts at `first_row`, read in order up to the first changed byte that
   // is checked or gives the row its structure: false, refused, when a flag no longer holds 0 or
   // 1 or a key is no longer a point of its curve; a changed count, length or kind marks the row
   // as read out of step from that byte on (`reshaped_at`).
   bool unworked = false;
   bool reshaped = false;
   std::vector<std::string> open_fields;
   size_t reshaped_at = 0;  // the first changed structure byte of the row just read
   const auto row_intact = [&](size_t first_row) {
      reshaped_at = std::string::npos;
      static const std::string decoded = "hcgitosbk";
      for (size_t at = first_row; at < roles.size() && decoded.find(roles[at]) != std::string::npos; ++at) {
         if (damaged[at] == good[at] || std::string_view("sbk").find(roles[at]) == std::string_view::npos) continue;
         const auto v = static_cast<uint8_t>(damaged[at]);
         if (roles[at] == 'b' && v > 1) return refuse(jx::assert_exception::code_value, "(b & ~1) == 0: ");
         if (roles[at] == 'k') return refuse(jx::assert_exception::code_value, "g1: ");
         // A count, length or kind: what follows in the row is read out of step.
         reshaped = true;
         reshaped_at = at;
         return true;
      }
      return true;
   };
   // Where the walk finds a section other than at its place in the golden file, the row there is
   // not one of the golden rows: not worked out.
   const auto at_golden_place = [&](size_t first_row) {
      if (first_row == 0 || roles[first_row - 1] != 'T' || roles.find_first_not_of("hcgitosbku", first_row) == first_row) {
         unworked = true;
         return false;
      }
      return true;
   };
   jx::variant answer = jx::json::from_string(whole);
   jx::mutable_variant_object fields(answer.get_object());
   const auto outcome = [&](bool answered) {
      if (unworked) return restructured;
      summary_outcome o = answered ? summary_outcome{} : refusal;
      if (answered) o.answer = jx::json::to_string(jx::variant(fields));
      o.reshaped = reshaped;
      o.open_fields = open_fields;
      return o;
   };

   size_t row = 0;
   if (!lookup("korvo::chain::chain_snapshot_header", row) || !at_golden_place(row)) return outcome(false);
   const auto version_class = [](uint32_t v) { return v <= 2 ? 0 : v <= 4 ? 1 : v <= 6 ? 2 : 3; };
   uint32_t version = 0, golden_version = 0;
   std::memcpy(&version, damaged.data() + row, 4);
   std::memcpy(&golden_version, good.data() + row, 4);
   // Another generation reads other sections and layouts: not worked out here.
   if (version_class(version) != version_class(golden_version)) {
      unworked = true;
      return outcome(false);
   }
   fields("version", version);
   if (version <= 2) {
      if (!lookup("korvo::chain::genesis_state", row) || !at_golden_place(row) || !row_intact(row)) return outcome(false);
      size_t end = row;
      while (end < roles.size() && (roles[end] == 'g' || roles[end] == 's')) ++end;
      fields("chain_id", jx::sha256::hash(damaged.data() + row, end - row).str());
      if (reshaped_at != std::string::npos) open_fields.push_back("chain_id");
   } else {
      if (!lookup("korvo::chain::global_property_object", row) || !at_golden_place(row) || !row_intact(row))
         return outcome(false);
      fields("chain_id", hex_of(damaged.substr(roles.find('c', row), 32)));
      if (reshaped_at <= roles.find('c', row) + 31) open_fields.push_back("chain_id");
   }
   if (!lookup("korvo::chain::block_state", row) || !at_golden_place(row) || !row_intact(row)) return outcome(false);
   const size_t id_at = roles.find('i', row);
   if (id_at != std::string::npos && roles.find_first_not_of("itosbk", row) > id_at) {
      const std::string id = damaged.substr(id_at, 32);
      fields("head_block_id", hex_of(id));
      fields("head_block_num", uint32_t(uint8_t(id[0])) << 24 | uint32_t(uint8_t(id[1])) << 16 |
                                   uint32_t(uint8_t(id[2])) << 8 | uint32_t(uint8_t(id[3])));
      uint32_t slot = 0;
      std::memcpy(&slot, damaged.data() + roles.find('t', row), 4);
      fields("head_block_time", slot_time(slot));
      if (reshaped_at <= id_at + 31) open_fields.insert(open_fields.end(), {"head_block_id", "head_block_num"});
      if (reshaped_at <= roles.find('t', row) + 3) open_fields.push_back("head_block_time");
   }
   return outcome(true);
}

// Cuts, flipped bits and extreme header-sized values over every golden file, summarised in
// process. A cut file either is refused or, once the cut lies past everything the summary
// reads, gives the whole file's summary: the answering cuts are exactly the longest ones. A
// flipped bit or an extreme value gives what its bytes' roles call for: the summary validates
// nothing, so the container's magic, version and end marker and the rows it never decodes do not
// change the answer; a changed chain id, head id or time is answered as changed; a changed name,
// size or row count refuses as the walk over the sections meets it. A changed count, length or
// kind inside a decoded row puts the decoder out of step with the row: it is refused there with
// one of the codec's refusals of a row, told in words, or else the file reads on as the model
// says, the row's fields after the changed byte left open.
TEST_F(snapshot_info_command, damaged_snapshots_answer_or_throw) {
   size_t made = 0;
   const auto summarise = [&](const std::string& bytes) {
      // A fresh file each time: rewriting one that was just mapped is slow on some filesystems.
      return summarise_file(dir / ("damaged-" + std::to_string(made++) + ".bin"), bytes);
   };
   size_t answered = 0, refused = 0, restructured = 0, reshaped = 0, changed_answers = 0;
   // The codec's refusals of a row that does not decode, and the row's own check of a count.
   const std::set<std::string> row_refusals{"${method} datastream of length ${len} over by ${over}",
                                            "(b & ~1) == 0: ",
                                            "g1: ",
                                            "size.value <= MAX_NUM_ARRAY_ELEMENTS: ",
                                            "size.value <= MAX_SIZE_OF_BYTE_ARRAYS: ",
                                            "Provided index out of range for variant.",
                                            "size.value == sizeof(sig._affine_non_montgomery_le): ",
                                            "block root accumulator holds the node count ${n}, more than the largest ${max}"};
   for (const auto& entry : expected) {
      // Named apart: the lambdas below capture them, which structured bindings cannot be in clang 14.
      const std::string& name = entry.first;
      const std::string& out = entry.second;
      SCOPED_TRACE(name);
      const std::string good = read_file(dir / (name + ".bin"));
      const std::string& byte_roles = roles[name];
      ASSERT_EQ(byte_roles.size(), good.size());
      const auto whole = summarise(good);
      ASSERT_TRUE(whole.answer) << describe(whole);
      EXPECT_EQ(jx::json::to_pretty_string(jx::json::from_string(*whole.answer)) + "\n", out);
      // Every cut of the richest file, a spread of cuts of the others.
      const size_t cut_step = name == "v8-both" ? 1 : 9;
      std::optional<size_t> first_answer;
      for (size_t cut = 0; cut < good.size(); cut += cut_step) {
         const auto got = summarise(good.substr(0, cut));
         EXPECT_EQ(got.code == -1, cut == 0) << describe(got);  // only an empty file cannot be mapped
         if (got.answer) {
            EXPECT_EQ(*got.answer, *whole.answer) << "cut at " << cut;
            if (!first_answer) first_answer = cut;
         } else {
            EXPECT_FALSE(first_answer) << "cut at " << cut << " refused after the cut at " << *first_answer
                                       << " was summarised";
         }
         (got.answer ? answered : refused)++;
      }
      const auto check = [&](const std::string& bytes, const std::string& what) {
         const fs::path path = dir / ("damaged-" + std::to_string(made++) + ".bin");
         const summary_outcome want = expected_summary(good, byte_roles, out, bytes, path);
         const summary_outcome got = summarise_file(path, bytes);
         if (want.restructured) {
            ++restructured;
            return;
         }
         if (want.reshaped) {
            ++reshaped;
            if (!got.answer && row_refusals.count(got.format)) {
               // Refused where the row went out of step: the operator is told what, in words.
               EXPECT_FALSE(got.worded.empty()) << what << ": " << describe(got);
               for (const char* cpp : {"St7", "::", "(b & ~1)", "${"})
                  EXPECT_EQ(got.worded.find(cpp), std::string::npos) << what << ": " << got.worded;
               ++refused;
               return;
            }
            // Otherwise the rest of the file reads as the model says; the fields the row gives
            // after the changed byte are whatever the out-of-step decode made of them.
            EXPECT_EQ(describe(without(got, want.open_fields)), describe(without(want, want.open_fields))) << what;
            (got.answer ? answered : refused)++;
            return;
         }
         EXPECT_EQ(describe(got), describe(want)) << what;
         if (want.answer) {
            ++answered;
            if (*want.answer != *whole.answer) ++changed_answers;
         } else {
            ++refused;
         }
      };
      for (size_t at = 0; at < good.size(); at += 11) {
         std::string bytes = good;
         bytes[at] = static_cast<char>(bytes[at] ^ 0x80);
         check(bytes, "bit 7 of byte " + std::to_string(at) + " (" + byte_roles[at] + ")");
      }
      // Extreme sizes and counts in every section header.
      for (size_t at = 8; at + 16 <= good.size(); at += 8) {
         for (uint64_t v : {~uint64_t{0} - 1, uint64_t{1} << 63, uint64_t{0}}) {
            std::string bytes = good;
            for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
            check(bytes, std::to_string(v) + " at " + std::to_string(at) + " (" + byte_roles.substr(at, 8) + ")");
         }
      }
   }
   EXPECT_GT(refused, 0u);
   EXPECT_GT(answered, 0u);
   EXPECT_GT(changed_answers, 0u);
   EXPECT_GT(reshaped, 0u);
   std::printf("damaged summaries: %zu answered (%zu changed), %zu refused, %zu of them with a row read out of step, "
               "%zu not worked out\n",
               answered, changed_answers, refused, reshaped, restructured);
}

}  // namespace
