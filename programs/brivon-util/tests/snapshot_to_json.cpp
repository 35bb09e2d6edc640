// `snapshot to-json` against complete snapshots of every generation written by an independent
// writer (golden/full_snapshots.py): the JSON byte for byte, where it is written, what is
// refused, and that crafted, damaged or cut snapshots fail cleanly without leaving output.

#include "actions/snapshot.hpp"

#include "call_tracer.hpp"
#include "failure_report.hpp"
#include "program_run.hpp"
#include "small_file_systems.hpp"
#include "../../../libraries/libjx/tests/verdict_marks.hpp"
#include "../../../libraries/libjx/tests/byte_comparisons.hpp"

#include <korvo/chain/controller.hpp>
#include <korvo/chain/genesis_state.hpp>
#include <korvo/chain/snapshot/binary_snapshot.hpp>
#include <korvo/chain/snapshot/json_snapshot.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using program_run::read_file;
using program_run::run_result;
using program_run::write_file;
using small_file_systems::failure_lines;
using small_file_systems::fill;
using small_file_systems::private_mounts;

class snapshot_to_json_command : public ::testing::Test {
 protected:
   void SetUp() override {
      std::string tmpl = (fs::temp_directory_path() / "brivon-to-json-XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      dir = tmpl;
      tmp = dir / "tmp";
      fs::create_directories(tmp);
      const std::optional<std::string> text = program_run::golden_writer_output("full_snapshots.py", dir);
      if (!text) GTEST_SKIP() << "python3 could not run golden/full_snapshots.py";
      std::istringstream lines(*text);
      std::string name;
      while (lines >> name) cases.push_back(name);
   }
   void TearDown() override {
      std::error_code ec;
      fs::remove_all(dir, ec);
   }

   /// Runs the program in `dir` with TMPDIR set to `tmp`.
   run_result run(const std::vector<std::string>& args) {
      return program_run::run_brivon_util(args, dir, {.cwd = dir, .tmpdir = tmp});
   }

   run_result to_json(const std::string& input, const std::vector<std::string>& more = {}) {
      std::vector<std::string> args{"snapshot", "to-json", "-i", input, "--db-size", "64"};
      args.insert(args.end(), more.begin(), more.end());
      return run(args);
   }

   bool temporary_directory_empty() const { return fs::is_empty(tmp); }

   /// No file beside `target` whose name starts with its name's temporary prefix or is it.
   bool output_absent(const fs::path& target) const {
      if (fs::exists(target)) return false;
      for (const auto& e : fs::directory_iterator(target.parent_path()))
         if (e.path().filename().string().rfind("." + target.filename().string() + ".tmp", 0) == 0) return false;
      return true;
   }

   fs::path dir;
   fs::path tmp;
   std::vector<std::string> cases;
};

TEST_F(snapshot_to_json_command, converts_every_generation_byte_for_byte) {
   int converted = 0;
   for (const auto& name : cases) {
      if (name.rfind("hostile", 0) == 0) continue;
      SCOPED_TRACE(name);
      const fs::path input = dir / (name + ".bin");
      const std::string before = read_file(input);
      const auto r = to_json(input.string());
      ASSERT_TRUE(r.exited);
      EXPECT_EQ(r.status, 0) << r.err;
      const fs::path output = dir / (name + ".bin.json");
      EXPECT_TRUE(jx_test::same_bytes(read_file(output), read_file(dir / (name + ".json"))));
      EXPECT_TRUE(jx_test::same_bytes(read_file(input), before));
      EXPECT_TRUE(temporary_directory_empty());
      // The text is JSON as Python reads it, keys in the written order.
      const std::string check = "python3 -c \"import json,sys; d=json.load(open(sys.argv[1]), "
                                "object_pairs_hook=lambda p: p); sys.exit(0 if d[0][0]=='magic_number' else 1)\" '" +
                                output.string() + "'";
      EXPECT_EQ(std::system(check.c_str()), 0);
      const auto writing = r.err.find("Writing snapshot: " + output.generic_string());
      const auto completed = r.err.find("Completed writing snapshot: " + output.generic_string());
      EXPECT_NE(writing, std::string::npos);
      EXPECT_NE(completed, std::string::npos);
      EXPECT_LT(writing, completed);
      ++converted;
   }
   EXPECT_EQ(converted, 7);
}

TEST_F(snapshot_to_json_command, writes_to_the_output_file_relative_to_the_working_directory) {
   fs::create_directories(dir / "out");
   write_file(dir / "out" / "v8.json", "old content");
   const auto r = to_json("v8.bin", {"-o", "out/v8.json"});
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_TRUE(jx_test::same_bytes(read_file(dir / "out" / "v8.json"), read_file(dir / "v8.json")));
   EXPECT_FALSE(fs::exists(dir / "v8.bin.json"));
}

TEST_F(snapshot_to_json_command, refuses_an_output_that_is_its_input) {
   fs::create_symlink(dir / "v3.bin", dir / "link.bin");
   for (const std::string output : {"v3.bin", "link.bin", "./v3.bin"}) {
      SCOPED_TRACE(output);
      const std::string before = read_file(dir / "v3.bin");
      const auto r = to_json("v3.bin", {"-o", output});
      EXPECT_EQ(r.status, 255);
      EXPECT_NE(r.err.find("which this command reads"), std::string::npos) << r.err;
      EXPECT_TRUE(jx_test::same_bytes(read_file(dir / "v3.bin"), before));
      EXPECT_TRUE(temporary_directory_empty());
   }
}

TEST_F(snapshot_to_json_command, crafted_snapshots_fail_with_their_reason_and_leave_nothing) {
   const std::map<std::string, std::string> reasons{
      {"hostile-no-features", "has no activated protocol feature set"},
      {"hostile-neither", "holds neither a legacy block header state nor a block state"},
      {"hostile-v7", "v7 snapshots are not supported anymore"},
      {"hostile-head-0", "Snapshot indicates controller head at block number 0, but that is not allowed."},
      {"hostile-head-max", "Snapshot head block number 4294967295 is not a valid block number"},
      {"hostile-orphan-rows", "holds rows of table 5, but the snapshot has only 3 tables"},
      {"hostile-cut-group", "ends inside the rows of table 0"},
      {"hostile-unknown-feature", "unrecognized protocol feature digest: "},
   };
   for (const auto& [name, reason] : reasons) {
      SCOPED_TRACE(name);
      const fs::path input = dir / (name + ".bin");
      ASSERT_TRUE(fs::exists(input));
      const auto r = to_json(input.string());
      ASSERT_TRUE(r.exited);
      EXPECT_EQ(r.status, 255);
      EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
      EXPECT_TRUE(output_absent(dir / (name + ".bin.json")));
      EXPECT_TRUE(temporary_directory_empty());
   }
}

TEST_F(snapshot_to_json_command, cut_and_damaged_snapshots_never_crash_or_leave_output) {
   const std::string whole = read_file(dir / "v8.bin");
   const fs::path input = dir / "damaged.bin";
   const fs::path output = dir / "damaged.bin.json";
   // Cuts: every cut loses the end marker at least.
   for (size_t cut : {size_t(0), size_t(7), size_t(40), whole.size() / 3, whole.size() / 2, whole.size() - 9,
                      whole.size() - 1}) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      write_file(input, whole.substr(0, cut));
      const auto r = to_json(input.string());
      ASSERT_TRUE(r.exited) << "the program crashed";
      EXPECT_EQ(r.status, 255);
      EXPECT_TRUE(output_absent(output));
   }
   // Bit flips spread over the file: either a clean failure without output, or a conversion.
   for (size_t k = 1; k < 24; ++k) {
      const size_t at = whole.size() * k / 24;
      SCOPED_TRACE("flip at " + std::to_string(at));
      std::string damaged = whole;
      damaged[at] = static_cast<char>(damaged[at] ^ 0x5a);
      write_file(input, damaged);
      const auto r = to_json(input.string());
      ASSERT_TRUE(r.exited) << "the program crashed";
      EXPECT_TRUE(r.status == 0 || r.status == 255) << r.status;
      if (r.status == 255) {
         EXPECT_TRUE(output_absent(output));
         EXPECT_NE(r.err.find("error"), std::string::npos);
      }
      std::error_code ec;
      fs::remove(output, ec);
      EXPECT_TRUE(temporary_directory_empty());
   }
}

// A block state row that does not decode: the operator reads what is wrong in words, naming
// the file, and then the library's detail text with the texts the system gives for the row.
TEST_F(snapshot_to_json_command, a_damaged_row_is_refused_in_words_then_the_detail_text) {
   struct row {
      std::string what;
      std::string golden;
      std::function<size_t(const std::string&)> byte;  ///< the byte to change, in the golden file
      char value;                                      ///< what it becomes
      std::string reason;
      std::vector<std::string> detail;  ///< lines of the detail text, in order, by how they begin
   };
   const auto block_state_row = [](const std::string& b) {
      const std::string name = "korvo::chain::block_state";
      return b.find(name) + name.size() + 1;
   };
   const std::vector<row> rows{
       // The legacy head's presence flag.
       {"a presence byte of 2", "v8", block_state_row, 2,
        "a presence flag holds neither 0 (absent) nor 1 (present), in field bs_l",
        {"(b & ~1) == 0: ", "Error unpacking field bs_l", "error unpacking ", "cannot load snapshot "}},
       // The first byte of the first finalizer's key, after its description, weight and byte count.
       {"a BLS key off its curve", "v8-tolvane",
        [&](const std::string& b) { return b.find("\x03" "fin", block_state_row(b)) + 4 + 8 + 1; }, '\x80',
        "a BLS public key is not a point of its curve, in field bs.active_finalizer_policy.finalizers.public_key",
        {"g1: ", "error unpacking ", "Error unpacking field public_key", "Error unpacking field bs",
         "cannot load snapshot "}},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      std::string bytes = read_file(dir / (r.golden + ".bin"));
      const size_t at = r.byte(bytes);
      ASSERT_LT(at, bytes.size());
      ASSERT_NE(bytes[at], r.value);
      bytes[at] = r.value;
      const fs::path input = dir / "damaged-row.bin";
      write_file(input, bytes);
      const auto got = to_json(input.string());
      ASSERT_TRUE(got.exited);
      EXPECT_EQ(got.status, 255);
      failure_report::expect_line_then_detail(
          got.err, "cannot read snapshot '" + input.generic_string() + "': a damaged row: " + r.reason, r.detail);
      EXPECT_TRUE(output_absent(dir / "damaged-row.bin.json"));
      EXPECT_TRUE(temporary_directory_empty());
   }
}

TEST_F(snapshot_to_json_command, a_failure_while_writing_keeps_the_old_output) {
   const fs::path output = dir / "kept.json";
   write_file(output, "the old output");
   const auto r = to_json("hostile-write-fails.bin", {"-o", output.string()});
   ASSERT_TRUE(r.exited);
   EXPECT_EQ(r.status, 255);
   EXPECT_NE(r.err.find("Writing snapshot: "), std::string::npos) << r.err;
   EXPECT_EQ(r.err.find("Completed writing snapshot"), std::string::npos) << r.err;
   EXPECT_TRUE(jx_test::same_bytes(read_file(output), "the old output"));
   fs::remove(output);
   EXPECT_TRUE(output_absent(output));
   EXPECT_TRUE(temporary_directory_empty());
}

TEST_F(snapshot_to_json_command, a_full_device_is_a_failure) {
   if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
   const auto r = to_json("v8.bin", {"-o", "/dev/full"});
   EXPECT_EQ(r.status, 255);
   EXPECT_EQ(r.err.find("Completed writing snapshot"), std::string::npos);
   // The output's failure, named with its reason; the good snapshot is not blamed.
   EXPECT_NE(r.err.find("cannot write the output file /dev/full: " + std::string(std::strerror(ENOSPC))),
             std::string::npos)
      << r.err;
   EXPECT_EQ(r.err.find("cannot read snapshot"), std::string::npos) << r.err;
   EXPECT_TRUE(temporary_directory_empty());
}

TEST_F(snapshot_to_json_command, a_bad_output_path_fails_before_the_snapshot_is_loaded) {
   fs::create_directories(dir / "a-directory");
   fs::create_directories(dir / "read-only");
   fs::permissions(dir / "read-only", fs::perms::owner_read | fs::perms::owner_exec);
   struct bad_output {
      std::string output;
      bool needs_permissions;  ///< the case relies on permission checks (not made for root)
   };
   const std::vector<bad_output> cases = {
      {"no/such/dir/out.json", false},
      {"a-directory", false},
      {"read-only/out.json", true},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.output);
      if (c.needs_permissions && ::geteuid() == 0) continue;
      const auto r = to_json("v8.bin", {"-o", c.output});
      ASSERT_TRUE(r.exited);
      EXPECT_EQ(r.status, 255);
      EXPECT_NE(r.err.find(c.output), std::string::npos) << r.err;
      // Refused before any work: the protocol features are read just before loading.
      EXPECT_EQ(r.err.find("Reading protocol features"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("Writing snapshot"), std::string::npos) << r.err;
      EXPECT_TRUE(temporary_directory_empty());
      EXPECT_TRUE(fs::is_empty(dir / "a-directory"));
      EXPECT_TRUE(fs::is_empty(dir / "read-only"));
   }
   fs::permissions(dir / "read-only", fs::perms::owner_all);
}

TEST_F(snapshot_to_json_command, chain_id_option_and_missing_input) {
   const auto other = to_json("v5.bin", {"--chain-id", std::string(64, 'a')});
   EXPECT_EQ(other.status, 255);
   EXPECT_NE(other.err.find("does not match the chain ID that controller was constructed with"), std::string::npos);
   EXPECT_TRUE(output_absent(dir / "v5.bin.json"));

   const auto missing = to_json("nothing.bin");
   EXPECT_EQ(missing.status, 255);
   EXPECT_NE(missing.err.find("cannot load snapshot, nothing.bin does not exist"), std::string::npos);
   EXPECT_TRUE(temporary_directory_empty());
}

TEST_F(snapshot_to_json_command, a_database_too_small_fails_cleanly) {
   const auto r = run({"snapshot", "to-json", "-i", "hostile-big.bin", "--db-size", "1"});
   ASSERT_TRUE(r.exited);
   EXPECT_EQ(r.status, 255);
   EXPECT_NE(r.err.find("db storage not configured to have enough storage"), std::string::npos) << r.err;
   EXPECT_TRUE(output_absent(dir / "hostile-big.bin.json"));
   EXPECT_TRUE(temporary_directory_empty());
}

}  // namespace

TEST(tojson_shutdown_callback, rethrows_only_an_exception_in_flight_on_the_main_thread) {
   const auto shutdown = tojson_shutdown_callback(std::this_thread::get_id());
   EXPECT_NO_THROW(shutdown());  // nothing in flight
   try {
      throw std::runtime_error("load failed");
   } catch (...) {
      EXPECT_THROW(
         {
            try {
               shutdown();
            } catch (const std::runtime_error& e) {
               EXPECT_STREQ(e.what(), "load failed");
               throw;
            }
         },
         std::runtime_error);
      bool other_thread_returned = false;
      std::thread([&] {
         try {
            throw std::logic_error("pool failure");
         } catch (...) {
            shutdown();
            other_thread_returned = true;
         }
      }).join();
      EXPECT_TRUE(other_thread_returned);
   }
}

namespace {

/// A chain started from the default genesis state in `node_dir`, written as a binary snapshot to
/// `binary` and as JSON by the same controller to `json`. Returns the chain id and head id.
std::pair<std::string, std::string> write_genesis_snapshots(const fs::path& node_dir, const fs::path& binary,
                                                           const fs::path& json) {
   namespace chain = korvo::chain;
   chain::controller::config cfg;
   cfg.state_dir = node_dir / "state";
   cfg.blocks_dir = node_dir / "blocks";
   cfg.finalizers_dir = node_dir / "finalizers";
   cfg.state_size = 32ull << 20;
   cfg.state_guard_size = 1ull << 20;
   const chain::genesis_state genesis;
   chain::controller ctl(cfg, genesis.compute_chain_id());
   ctl.add_indices();
   ctl.startup([] {}, [] { return false; }, genesis);
   {
      std::ofstream out(binary, std::ios::binary);
      auto writer = std::make_shared<chain::ostream_snapshot_writer>(out);
      ctl.write_snapshot(writer);
      writer->finalize();
      out.close();
      if (!out) throw std::runtime_error("cannot write " + binary.string());
   }
   {
      std::ofstream out(json);
      auto writer = std::make_shared<chain::ostream_json_snapshot_writer>(out);
      ctl.write_snapshot(writer);
      writer->finalize();
      out.close();
      if (!out) throw std::runtime_error("cannot write " + json.string());
   }
   return {genesis.compute_chain_id().str(), ctl.head_block_id().str()};
}

/// Reads the JSON as Python does, keeping key order, and checks the document's shape: the
/// container keys, every section in the written order with its row count, the header, the
/// block-state row of a legacy head, the chain id and the genesis accounts.
constexpr const char* genesis_json_check = R"(
import json, sys
doc = json.load(open(sys.argv[1]), object_pairs_hook=lambda p: p)
chain_id, head_id = sys.argv[2], sys.argv[3]
keys = [k for k, _ in doc]
sections = ["korvo::chain::" + s for s in (
    "chain_snapshot_header", "block_state", "account_object", "account_metadata_object",
    "account_ram_correction_object", "global_property_object", "protocol_state_object",
    "dynamic_global_property_object", "block_summary_object", "transaction_object",
    "generated_transaction_object", "table_id_object", "code_object", "key_value_object", "index64_object",
    "index128_object", "index256_object", "index_double_object", "index_long_double_object",
    "permission_object", "permission_link_object", "resource_limits::resource_limits_object",
    "resource_limits::resource_usage_object", "resource_limits::resource_limits_state_object",
    "resource_limits::resource_limits_config_object")]
assert keys == ["magic_number", "version"] + sections, keys
d = dict(doc)
for s in sections:
    body = dict(d[s])
    assert [k for k, _ in d[s]] == ["rows", "num_rows"], s
    assert body["num_rows"] == len(body["rows"]), s
assert dict(d[sections[0]])["rows"] == [[("version", 8)]]
block_state = dict(dict(d[sections[1]])["rows"][0])
assert list(block_state) == ["bs_l"], list(block_state)
legacy = dict(block_state["bs_l"])
assert legacy["block_num"] == 1 and legacy["id"] == head_id, legacy
gpo = dict(dict(d[sections[5]])["rows"][0])
assert gpo["chain_id"] == chain_id
accounts = [dict(r)["name"] for r in dict(d[sections[2]])["rows"]]
assert "korvo" in accounts, accounts
permissions = dict(d[sections[19]])["rows"]
assert len(permissions) >= 2 * len(accounts), len(permissions)
)";

}  // namespace

TEST_F(snapshot_to_json_command, converts_a_snapshot_our_controller_wrote_after_a_genesis_start) {
   const fs::path binary = dir / "genesis.bin";
   const fs::path expected = dir / "genesis.expected.json";
   const auto [chain_id, head_id] = write_genesis_snapshots(dir / "node", binary, expected);
   write_file(dir / "check.py", genesis_json_check);

   const auto r = to_json(binary.string());
   ASSERT_TRUE(r.exited);
   ASSERT_EQ(r.status, 0) << r.err;
   const fs::path output = dir / "genesis.bin.json";
   // The controller started from the snapshot writes what the controller that made it wrote.
   EXPECT_TRUE(jx_test::same_bytes(read_file(output), read_file(expected)));
   EXPECT_NE(r.err.find("Snapshot loaded, head: 1 : " + head_id), std::string::npos) << r.err;
   EXPECT_TRUE(temporary_directory_empty());
   for (const fs::path& json : {output, expected}) {
      SCOPED_TRACE(json.string());
      const std::string check = "python3 '" + (dir / "check.py").string() + "' '" + json.string() + "' " + chain_id +
                                " " + head_id;
      EXPECT_EQ(std::system(check.c_str()), 0);
   }
   // A changed chain id is caught by the same check (it is no formality).
   const std::string wrong = "python3 '" + (dir / "check.py").string() + "' '" + output.string() + "' " +
                             std::string(64, '0') + " " + head_id + " 2>/dev/null";
   EXPECT_NE(std::system(wrong.c_str()), 0);
}

// ---- the temporary state folder ---------------------------------------------------------
// to-json keeps a chain's state in a folder of its own under TMPDIR. A failure there (a full
// file system, a file-size limit, an I/O error) is told as that folder's, with the system's
// reason; the process never dies of a signal for it, and nothing is left behind.

namespace {

/// How a run in a prepared child ended.
struct child_run {
   bool exited = false;
   int status = -1;  ///< exit status, when it exited
   int signal = 0;   ///< the signal that ended it, when one did
   std::string err;
};

/// Runs brivon-util with `args` in `cwd`, TMPDIR `tmpdir` and the `environment` entries set,
/// after `prepare` ran in the child (only async-signal-safe work). Its standard error is read
/// through a pipe (a file would be bound by a file-size limit too) and its standard output goes
/// to /dev/null.
child_run run_prepared(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& tmpdir,
                       const std::function<void()>& prepare,
                       std::vector<std::pair<std::string, std::string>> environment = {}) {
   program_run::run_options how{.cwd = cwd, .tmpdir = tmpdir, .stdout_to = "/dev/null"};
   how.environment = std::move(environment);
   how.before_start = [](const void* context) {
      (*static_cast<const std::function<void()>*>(context))();
      return true;
   };
   how.context = &prepare;
   const auto got = program_run::run_with_piped_output(args, how);
   return {got.exited, got.status, got.term_signal, got.err};
}

/// The names in `folder`.
std::vector<std::string> names_in(const fs::path& folder) {
   std::vector<std::string> names;
   std::error_code ec;
   for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
   std::sort(names.begin(), names.end());
   return names;
}

/// Makes fsync and fdatasync of the process that installs it (and what it runs) fail with EIO.
const call_tracer::seccomp_filter sync_failure({SYS_fsync, SYS_fdatasync}, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA));

}  // namespace

namespace {

/// The lines of `err` that tell an error (the logger's "error" lines, the program's "ERROR:").
std::vector<std::string> error_lines(const std::string& err) {
   std::vector<std::string> found;
   std::istringstream lines(err);
   for (std::string line; std::getline(lines, line);)
      if (line.rfind("error", 0) == 0 || line.rfind("ERROR", 0) == 0) found.push_back(line);
   return found;
}

/// In the child before its start: every removal of a folder (rmdir, unlinkat with AT_REMOVEDIR)
/// fails with EIO, as on a failing disk.
bool fail_folder_removals(const void*) {
   sock_filter code[] = {
       BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
       BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
       BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
       BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
       BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rmdir, 4, 0),
       BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unlinkat, 0, 4),
       BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
       BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, AT_REMOVEDIR, 0, 2),
       BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
       BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
       BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
   };
   sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
   return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// A state folder that cannot be removed at the end stays, and the run says so, naming the folder
// and the reason: after a whole conversion with status 0 and the output in place, after a failed
// one besides its own error.
TEST_F(snapshot_to_json_command, a_state_folder_that_cannot_be_removed_is_told_however_the_run_ends) {
   const auto clean = to_json("v8.bin", {"-o", "clean.json"});
   ASSERT_EQ(clean.status, 0) << clean.err;
   struct row {
      const char* name;
      const char* input;
      const char* db_size_mib;
      int status;
      std::string error;  ///< the run's own error, empty for none
   };
   const std::vector<row> rows = {
       {"a whole conversion", "v8.bin", "64", 0, ""},
       {"a state database too small", "hostile-big.bin", "1", 255, "db storage not configured to have enough storage"},
   };
   for (const auto& c : rows) {
      SCOPED_TRACE(c.name);
      const auto r = program_run::run_brivon_util(
          {"snapshot", "to-json", "-i", c.input, "--db-size", c.db_size_mib, "-o", "out.json"}, dir,
          {.cwd = dir, .tmpdir = tmp, .before_start = fail_folder_removals});
      ASSERT_TRUE(r.exited);
      ASSERT_NE(r.status, 205) << "no filter could be installed";
      EXPECT_EQ(r.status, c.status) << r.err;
      if (c.status == 0) {
         EXPECT_TRUE(jx_test::same_bytes(read_file(dir / "out.json"), read_file(dir / "clean.json")));
      } else {
         EXPECT_TRUE(output_absent(dir / "out.json"));
      }
      std::vector<fs::path> left;
      for (const auto& e : fs::directory_iterator(tmp)) left.push_back(e.path());
      ASSERT_EQ(left.size(), 1u) << "the folder whose removal failed is not there";
      const std::string told = failure_lines(r.err);
      EXPECT_NE(told.find(left[0].generic_string() + " could not be removed: " + std::strerror(EIO)), std::string::npos)
          << r.err;
      if (!c.error.empty()) {
         EXPECT_NE(told.find(c.error), std::string::npos) << r.err;
      }
      // The next run removes what is left (the test's own filter is not on it).
      fs::remove_all(left[0]);
      fs::remove(dir / "out.json");
   }
}

}  // namespace

// Every way that the state folder runs out of room: a full TMPDIR, a file-size limit (with
// SIGXFSZ ignored as the program does, or left to the program), a failed sync. A failure names
// the state folder's file and the system's reason, never the snapshot nor the output; the
// command never dies of a signal, and leaves nothing behind. A limit above what the work needs
// converts, and so does a TMPDIR just large enough (the least room, to a page, with which it
// converts): what a folder that is removed at the end would write back at its close is not
// written, and a success logs no error.
TEST_F(snapshot_to_json_command, a_state_folder_without_room_is_told_as_that_folder_s) {
   const fs::path input = dir / "v8.bin";
   const std::string before = read_file(input);
   const fs::path full = dir / "full";
   fs::create_directories(full);
   constexpr off_t page = 4096;
   struct row {
      std::string name;
      std::optional<off_t> spare;  ///< TMPDIR a small tmpfs filled to these bytes free
      rlim_t size_limit = RLIM_INFINITY;
      bool ignore_sigxfsz = false;
      bool failing_syncs = false;
      bool converts = false;
      std::vector<std::string> said = {};  ///< texts of the failure, after the folder's name
      bool least_room = false;             ///< TMPDIR with the least room free that converts
   };
   const std::string no_space = std::string(": ") + std::strerror(ENOSPC) + "; nothing was converted";
   const std::string too_large = "/state/shared_memory.bin needs 8388608 bytes, more than the file-size limit of 1024 "
                                 "bytes: " + std::string(std::strerror(EFBIG));
   const std::vector<row> rows = {
      {"TMPDIR full", off_t{0}, RLIM_INFINITY, false, false, false, {"/state/shared_memory.bin cannot grow to ", no_space}},
      {"TMPDIR with 64 KiB free", off_t{64 * 1024}, RLIM_INFINITY, false, false, false,
       {"/state/shared_memory.bin cannot grow to ", no_space}},
      {"TMPDIR just large enough", off_t{0}, RLIM_INFINITY, false, false, true, {}, true},
      {"1 KiB file-size limit, SIGXFSZ ignored", std::nullopt, 1024, true, false, false, {too_large}},
      {"1 KiB file-size limit", std::nullopt, 1024, false, false, false, {too_large}},
      // Above what a small snapshot needs, below the state database's default size (64 GiB).
      {"1 GiB file-size limit, SIGXFSZ ignored", std::nullopt, rlim_t{1} << 30, true, false, true},
      {"1 GiB file-size limit", std::nullopt, rlim_t{1} << 30, false, false, true},
      {"syncs failing", std::nullopt, RLIM_INFINITY, false, true, false,
       {std::string(": ") + std::strerror(EIO) + "; nothing was converted"}},
   };
   const fs::path output = dir / "out.json";
   // The rows of a small tmpfs are not run where the system refuses this test its own mounts.
   const std::string no_mounts = small_file_systems::mounts_refused();
   jx_test::refused_rows refused;
   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      const fs::path tmpdir = r.spare ? full : tmp;
      if (r.spare) {
         if (!no_mounts.empty()) {
            refused.add("the row of " + r.name, no_mounts);
            continue;
         }
         ASSERT_TRUE(private_mounts()) << "no private mount namespace, though the system gives one";
      }
      // One run, with `spare` bytes free on a new tmpfs of `size` when the row has one.
      const auto run_with = [&](off_t spare, const char* size) {
         if (r.spare) {
            const std::string options = std::string("size=") + size + ",mode=0755";
            if (::mount("none", full.c_str(), "tmpfs", 0, options.c_str()) != 0) return std::optional<child_run>{};
            fill(full / ".filler", spare);
         }
         auto got = run_prepared({"snapshot", "to-json", "-i", input.string(), "-o", output.string()}, dir, tmpdir, [&] {
            if (r.ignore_sigxfsz) ::signal(SIGXFSZ, SIG_IGN);
            const struct rlimit limit {r.size_limit, r.size_limit};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(206);
            if (r.failing_syncs && !sync_failure.install()) ::_exit(205);
         });
         const auto left = names_in(tmpdir);
         if (r.spare) ::umount2(full.c_str(), MNT_DETACH);
         EXPECT_TRUE(got.exited) << "ended by signal " << got.signal << ":\n" << got.err;
         EXPECT_EQ(left, r.spare ? std::vector<std::string>{".filler"} : std::vector<std::string>{})
             << "the state folder is left behind";
         return std::optional<child_run>(std::move(got));
      };
      std::optional<child_run> got;
      if (r.least_room) {
         // Pages free with which it does not convert, and with which it does (64 MiB).
         off_t fails = 0;
         off_t converts = 16384;
         got = run_with(converts * page, "96m");
         ASSERT_TRUE(got) << "a tmpfs cannot be mounted here";
         ASSERT_EQ(got->status, 0) << got->err;
         while (converts - fails > 1) {
            const off_t mid = fails + (converts - fails) / 2;
            auto tried = run_with(mid * page, "96m");
            ASSERT_TRUE(tried);
            if (tried->status == 0) {
               converts = mid;
               got = std::move(tried);
            } else {
               fails = mid;
            }
         }
         std::cout << "[          ] " << r.name << ": " << converts << " pages free\n";
      } else {
         got = run_with(r.spare.value_or(0), "512k");
         ASSERT_TRUE(got) << "a tmpfs cannot be mounted here";
      }
      ASSERT_TRUE(got->exited);
      ASSERT_NE(got->status, 205) << "no seccomp filter can be set here";
      EXPECT_TRUE(jx_test::same_bytes(read_file(input), before));
      if (r.converts) {
         EXPECT_EQ(got->status, 0) << got->err;
         EXPECT_TRUE(jx_test::same_bytes(read_file(output), read_file(dir / "v8.json")));
         EXPECT_EQ(error_lines(got->err), std::vector<std::string>{}) << got->err;
         fs::remove(output);
         continue;
      }
      EXPECT_EQ(got->status, 255);
      const std::string failure = failure_lines(got->err);
      const std::string folder = "cannot write the temporary state folder " + tmpdir.generic_string() + "/jx-to-json-";
      const size_t at = failure.find(folder);
      EXPECT_NE(at, std::string::npos) << failure;
      for (const auto& text : r.said)
         EXPECT_NE(failure.find(text, at == std::string::npos ? 0 : at), std::string::npos) << text << "\n" << failure;
      for (const char* blame : {"cannot load snapshot", "cannot read snapshot", "output file"})
         EXPECT_EQ(failure.find(blame), std::string::npos) << "blames " << blame << ":\n" << failure;
      EXPECT_TRUE(output_absent(output));
   }
   if (refused.count() == rows.size()) GTEST_SKIP() << refused.said();
}

// The whole --db-size is mapped when the state database opens: an address space, or its limit,
// without room for that is told as the state database's, with the option and the limit. A limit
// just above --db-size leaves the mapping room but may leave none for a thread's stack or a
// buffer: that too is told as the limit's and the option's, never as the snapshot's.
TEST_F(snapshot_to_json_command, an_address_space_without_room_names_the_state_database_and_db_size) {
   const fs::path input = dir / "v8.bin";
   const std::string before = read_file(input);
   struct row {
      std::string name;
      std::vector<std::string> more;  ///< options after the input's
      rlim_t limit;                   ///< RLIMIT_AS, RLIM_INFINITY: none
      std::string said;               ///< after the state database's name
      bool beside_the_mapping = false;  ///< converts, or fails naming the limit and --db-size
   };
   std::vector<row> rows = {
      {"--db-size beyond the address space", {"--db-size", "134217728"}, RLIM_INFINITY,
       ": --db-size 134217728 MiB (140737488355328 bytes) is more than the free address space of this process "
       "allows: " + std::string(std::strerror(ENOMEM)) + "; give a smaller --db-size; nothing was converted"},
   };
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
   // The sanitizers' own mappings need more room than such a limit leaves.
   rows.push_back({"ulimit -v 4 GiB and the default --db-size", {}, rlim_t{4} << 30,
                   ": --db-size 65536 MiB (68719476736 bytes) is more than the address-space limit (ulimit -v) of "
                   "4294967296 bytes allows: " + std::string(std::strerror(ENOMEM)) +
                      "; give a smaller --db-size; nothing was converted"});
   // From below what the program itself takes beside a 64 MiB mapping up to room for all of it:
   // what fails on the way (the mapping, a thread, a buffer) depends on the build.
   for (rlim_t above = 16; above <= 64; above += 4)
      rows.push_back({"ulimit -v " + std::to_string(above) + " MiB above --db-size 64", {"--db-size", "64"},
                      (64 + above) << 20, "", true});
#endif
   for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      const fs::path output = dir / "mapped.json";
      std::vector<std::string> args = {"snapshot", "to-json", "-i", input.string(), "-o", output.string()};
      args.insert(args.end(), r.more.begin(), r.more.end());
      const auto got = run_prepared(args, dir, tmp, [&] {
         if (r.limit == RLIM_INFINITY) return;
         const struct rlimit limit {r.limit, r.limit};
         if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(206);
      });
      ASSERT_TRUE(got.exited) << "ended by signal " << got.signal << ":\n" << got.err;
      const std::string failure = failure_lines(got.err);
      if (r.beside_the_mapping && got.status == 0) {
         EXPECT_TRUE(jx_test::same_bytes(read_file(output), read_file(dir / "v8.json")));
         fs::remove(output);
      } else if (r.beside_the_mapping) {
         EXPECT_EQ(got.status, 255);
         const std::string limit = "the address-space limit (ulimit -v) of " + std::to_string(r.limit) + " bytes";
         EXPECT_NE(failure.find(limit), std::string::npos) << failure;
         EXPECT_NE(failure.find("--db-size 64 MiB (67108864 bytes)"), std::string::npos) << failure;
         EXPECT_NE(failure.find("; give a smaller --db-size"), std::string::npos) << failure;
         EXPECT_NE(failure.find("nothing was converted"), std::string::npos) << failure;
      } else {
         EXPECT_EQ(got.status, 255);
         const std::string named = "cannot map the state database " + tmp.generic_string() + "/jx-to-json-";
         EXPECT_NE(failure.find(named), std::string::npos) << failure;
         EXPECT_NE(failure.find("/state/shared_memory.bin" + r.said), std::string::npos) << failure;
      }
      EXPECT_EQ(failure.find(input.filename().string()), std::string::npos) << "names the input:\n" << failure;
      for (const char* blame : {"cannot load snapshot", "cannot read snapshot", "output file"})
         EXPECT_EQ(failure.find(blame), std::string::npos) << "blames " << blame << ":\n" << failure;
      EXPECT_TRUE(output_absent(output));
      EXPECT_TRUE(temporary_directory_empty());
      EXPECT_TRUE(jx_test::same_bytes(read_file(input), before));
   }
}

// Every making and opening of a file or folder in TMPDIR that fails (a file system out of
// inodes, a limit on descriptors), at each count from none up to what the conversion needs:
// the failure is told with the system's reason as the temporary folder's or the state
// folder's, never as the snapshot's end nor as the load of the snapshot; nothing is left.
TEST_F(snapshot_to_json_command, a_state_folder_that_cannot_be_made_or_opened_is_told_as_itself) {
   const fs::path input = dir / "v8.bin";
   const std::string before = read_file(input);
   const fs::path output = dir / "out.json";
   const fs::path full = dir / "full";
   fs::create_directories(full);
   const auto judge = [&](const child_run& got, const fs::path& tmpdir, int err, bool output_may_fail) {
      ASSERT_TRUE(got.exited) << "ended by signal " << got.signal << ":\n" << got.err;
      EXPECT_EQ(got.status, 255) << got.err;
      const std::string failure = failure_lines(got.err);
      EXPECT_NE(failure.find(std::strerror(err)), std::string::npos) << "no reason in words:\n" << failure;
      for (const char* blame : {"cannot load snapshot", "ends before the snapshot", "end marker", "reaches past"})
         EXPECT_EQ(failure.find(blame), std::string::npos) << "blames " << blame << ":\n" << failure;
      // The output is not in TMPDIR; under a descriptor limit its own open may fail first.
      if (!output_may_fail) {
         EXPECT_EQ(failure.find("output file"), std::string::npos) << "blames the output:\n" << failure;
      }
      // Once the state folder is there, a failure in it is told as that folder's.
      if (failure.find("/jx-to-json-") != std::string::npos || failure.find("/.jx-to-json-") != std::string::npos) {
         EXPECT_NE(failure.find("the temporary state folder " + tmpdir.generic_string() + "/jx-to-json-"),
                   std::string::npos) << failure;
      }
      EXPECT_TRUE(output_absent(output));
      EXPECT_TRUE(jx_test::same_bytes(read_file(input), before));
   };
   const auto convert = [&](const fs::path& tmpdir, const std::function<void()>& prepare) {
      return run_prepared({"snapshot", "to-json", "-i", input.string(), "-o", output.string()}, dir, tmpdir, prepare);
   };

   // A TMPDIR that holds this many files and folders, its own included: where the system refuses
   // this test its own mounts, these steps are not run.
   const std::string no_mounts = small_file_systems::mounts_refused();
   if (no_mounts.empty()) {
      ASSERT_TRUE(private_mounts()) << "no private mount namespace, though the system gives one";
      bool converted = false;
      for (int inodes = 1; inodes <= 64 && !converted; ++inodes) {
         SCOPED_TRACE(std::to_string(inodes) + " inodes");
         const std::string options = "size=64m,mode=0755,nr_inodes=" + std::to_string(inodes);
         ASSERT_EQ(::mount("none", full.c_str(), "tmpfs", 0, options.c_str()), 0)
             << "a tmpfs cannot be mounted, though the system allows it: " << std::strerror(errno);
         const auto got = convert(full, [] {});
         const auto left = names_in(full);
         ::umount2(full.c_str(), MNT_DETACH);
         EXPECT_EQ(left, std::vector<std::string>{}) << "the state folder is left behind";
         converted = got.exited && got.status == 0;
         if (!converted) judge(got, full, ENOSPC, false);
      }
      EXPECT_TRUE(converted) << "no count of inodes up to 64 lets it convert";
      fs::remove(output);
   }
   if (!no_mounts.empty()) jx_test::row_not_run("the steps out of inodes", no_mounts);

#if defined(__SANITIZE_ADDRESS__)
   // The sanitizers' runtime opens descriptors of its own to check memory before it reports;
   // at a limit this low it reports the program's good objects as bad, so the steps would test
   // the runtime, not the program.
   // Where neither kind of step could run, the test checked nothing.
   if (!no_mounts.empty()) GTEST_SKIP() << "the steps out of inodes: " << no_mounts
                                        << "; the descriptor limits: the sanitizer runtime needs descriptors of its own";
   jx_test::row_not_run("descriptor limits", "the sanitizer runtime needs descriptors of its own");
   return;
#endif
   // Descriptors up to this many, from the least with which the program starts at all (its
   // loader opens the shared libraries).
   const auto limited_to = [](rlim_t descriptors) {
      return [descriptors] {
         const struct rlimit limit {descriptors, descriptors};
         if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(206);
      };
   };
   rlim_t least = 3;
   while (least < 64 && run_prepared({"version", "client"}, dir, tmp, limited_to(least)).status != 0) ++least;
   bool converted = false;
   for (rlim_t descriptors = least; descriptors <= 64 && !converted; ++descriptors) {
      SCOPED_TRACE(std::to_string(descriptors) + " descriptors");
      const auto got = convert(tmp, limited_to(descriptors));
      EXPECT_TRUE(temporary_directory_empty()) << "the state folder is left behind";
      converted = got.exited && got.status == 0;
      if (!converted) judge(got, tmp, EMFILE, true);
   }
   EXPECT_TRUE(converted) << "no limit up to 64 descriptors lets it convert";
}



// A thread that a limit on the count of processes or threads refuses (a pids cgroup; RLIMIT_NPROC
// does not bind root) is told as that, with the call that failed and its reason, whatever
// address-space limit is set: the address space is not the cause and --db-size is not to blame.
TEST_F(snapshot_to_json_command, a_thread_refused_by_a_limit_on_their_count_is_told_as_that) {
   const fs::path root = "/sys/fs/cgroup/pids";
   const fs::path group = root / ("brivon-util-test-" + std::to_string(::getpid()));
   std::error_code ec;
   if (!fs::exists(root / "cgroup.procs") || !fs::create_directory(group, ec))
      GTEST_SKIP() << "no pids cgroup can be made here";
   const std::string procs = (group / "cgroup.procs").string();
   const fs::path input = dir / "v8.bin";
   const std::string before = read_file(input);
   const fs::path output = dir / "counted.json";
   // LeakSanitizer looks for leaks at exit from a thread of its own, which the same limit
   // refuses: it then aborts a run that ended in words. Leaks are looked for in the other tests.
   const std::vector<std::pair<std::string, std::string>> without_leak_checker = {call_tracer::without_leak_checker()};
   bool converted = false;
   int failed = 0;
   for (int most = 1; most <= 64 && !converted; ++most) {
      SCOPED_TRACE(std::to_string(most) + " processes and threads at most");
      std::ofstream(group / "pids.max") << most << '\n';
      const auto got = run_prepared({"snapshot", "to-json", "-i", input.string(), "-o", output.string(), "--db-size", "64"},
                                    dir, tmp, [&] {
                                       const int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
                                       if (fd < 0 || ::write(fd, "0\n", 2) != 2) ::_exit(206);
                                       ::close(fd);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
                                       // Far above what the run maps.
                                       const struct rlimit limit {rlim_t{68719476736000}, rlim_t{68719476736000}};
                                       if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(206);
#endif
                                    },
                                    without_leak_checker);
      ASSERT_TRUE(got.exited) << "ended by signal " << got.signal << ":\n" << got.err;
      ASSERT_NE(got.status, 206) << "the child could not enter the cgroup";
      converted = got.status == 0;
      if (converted) {
         EXPECT_TRUE(jx_test::same_bytes(read_file(output), read_file(dir / "v8.json")));
         break;
      }
      const std::string failure = failure_lines(got.err);
      // Below what the program needs to start at all, the loader itself fails.
      if (failure.empty() && got.status != 255) continue;
      ++failed;
      EXPECT_EQ(got.status, 255) << failure;
      EXPECT_NE(failure.find("(pthread_create): " + std::string(std::strerror(EAGAIN)) +
                             "; a limit on processes or threads (ulimit -u, a pids cgroup) leaves it none"),
                std::string::npos) << failure;
      for (const char* blame : {"address-space limit", "--db-size", "cannot read snapshot", "output file"})
         EXPECT_EQ(failure.find(blame), std::string::npos) << "blames " << blame << ":\n" << failure;
      EXPECT_TRUE(output_absent(output));
      EXPECT_TRUE(temporary_directory_empty());
   }
   fs::remove(group, ec);
   EXPECT_TRUE(converted) << "no limit up to 64 lets it convert";
   EXPECT_GT(failed, 0) << "no limit refused a thread";
   EXPECT_TRUE(jx_test::same_bytes(read_file(input), before));
}
