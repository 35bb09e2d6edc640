// `block-log print-log`: the printed blocks, their order and framing, the reversible blocks
// after the log, and the files left untouched whatever happens to the output.
#include "actions/print_log.hpp"

#include "support/fork_db_fixtures.hpp"
#include "support/block_generator.hpp"
#include "support/full_block.hpp"
#include "../../../libraries/libjx/tests/byte_comparisons.hpp"

#include <korvo/chain/block_log.hpp>
#include <korvo/chain/controller/block_merkle_roots.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/finality_extension.hpp>
#include <korvo/chain/fork_database.hpp>

#include <jx/filesystem.hpp>
#include <jx/io/json.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;
namespace kc = korvo::chain;

namespace {

std::string read_file(const fs::path& p) {
   std::ifstream in(p, std::ios::binary);
   std::stringstream ss;
   ss << in.rdbuf();
   return ss.str();
}

/// Every file under `dir` with its content.
std::map<std::string, std::string> snapshot_of(const fs::path& dir) {
   std::map<std::string, std::string> out;
   for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file()) out[e.path().string()] = read_file(e.path());
   return out;
}

/// A chain of `legacy` blocks of the producer-schedule mode followed by `tolvane` blocks of
/// the finality mode (finality header extension and a quorum certificate), ids linked.
std::vector<kc::signed_block_ptr> mixed_chain(uint32_t first, uint32_t legacy, uint32_t tolvane) {
   kc::test_support::block_generator::options o;
   o.first_block_num = first;
   o.sign = false;
   o.receipts_per_block = 2;
   o.payload_bytes = 40;
   kc::test_support::block_generator gen(o);
   std::vector<kc::signed_block_ptr> blocks = gen.next(legacy + tolvane);
   for (size_t i = legacy; i < blocks.size(); ++i) {
      auto b = std::make_shared<kc::signed_block>(*blocks[i]);
      if (i > 0) b->previous = blocks[i - 1]->calculate_id();
      b->schedule_version = kc::block_header::proper_tolvane_schedule_version;
      // A finality-mode block's receipts give its root by that mode's rule.
      b->transaction_mroot = kc::calculate_trx_merkle(b->transactions, true);
      kc::finality_extension f;
      f.qc_claim = kc::qc_claim_t{b->block_num() - 1, true};
      b->header_extensions = {{kc::finality_extension::extension_id(), jx::raw::pack(f)}};
      kc::quorum_certificate_extension q;
      q.qc.block_num = b->block_num() - 1;
      q.qc.active_policy_sig.strong_votes = kc::vote_bitset_t(std::string("11"));
      q.qc.active_policy_sig.sig = kc::test_support::seeded_bls_signature();
      b->block_extensions = {{kc::quorum_certificate_extension::extension_id(), jx::raw::pack(q)}};
      b->packed_bytes = kc::pack_signed_block(*b);
      blocks[i] = b;
   }
   return blocks;
}

void write_log(const fs::path& dir, const std::vector<kc::signed_block_ptr>& blocks, bool pruned) {
   fs::create_directories(dir);
   const kc::block_log_config config =
      pruned ? kc::block_log_config(kc::prune_blocklog_config{UINT32_MAX, 4096, std::nullopt})
             : kc::block_log_config(kc::basic_blocklog_config{});
   kc::block_log log(dir, config);
   for (size_t i = 0; i < blocks.size(); ++i) {
      if (i == 0) {
         if (blocks[0]->block_num() == 1)
            log.reset(kc::genesis_state(), blocks[0]);
         else {
            log.reset(kc::chain_id_type(jx::sha256::hash(std::string("chain"))), blocks[0]->block_num());
            log.append(blocks[0], blocks[0]->calculate_id());
         }
      } else {
         log.append(blocks[i], blocks[i]->calculate_id());
      }
   }
   log.flush();
}

/// Reversible blocks held in memory, standing in for a fork database file.
class fake_reversible : public print_log::reversible_blocks {
 public:
   explicit fake_reversible(std::vector<kc::signed_block_ptr> b) : _blocks(std::move(b)) {}
   std::vector<kc::signed_block_ptr> oldest_to_head() override { return _blocks; }

 private:
   std::vector<kc::signed_block_ptr> _blocks;
};

class print_log_test : public ::testing::Test {
 protected:
   void SetUp() override { blocks = dir.path() / "blocks"; }

   /// Runs the command in this process with the given reversible blocks (none: no file).
   std::string print(blocklog_options o, std::optional<std::vector<kc::signed_block_ptr>> reversible = std::nullopt) {
      o.blocks_dir = blocks.string();
      if (reversible) {
         fs::create_directories(blocks / "reversible");
         std::ofstream(blocks / "reversible" / "fork_db.dat") << "stand-in";
      }
      o.output_file = (dir.path() / "out.json").string();
      const auto opener = [reversible](const fs::path&) -> std::unique_ptr<print_log::reversible_blocks> {
         return std::make_unique<fake_reversible>(reversible.value_or(std::vector<kc::signed_block_ptr>{}));
      };
      EXPECT_EQ(print_log::print_blocks(o, opener), 0);
      return read_file(o.output_file);
   }

   /// The block numbers of printed compact blocks in order.
   static std::vector<uint32_t> numbers(const std::string& text) {
      std::vector<uint32_t> out;
      const jx::variant all = jx::json::from_string("[" + replace_joints(text) + "]");
      for (const auto& b : all.get_array()) out.push_back(static_cast<uint32_t>(b["block_num"].as_uint64()));
      return out;
   }
   static std::string replace_joints(std::string text) {
      for (size_t at = text.find("}{"); at != std::string::npos; at = text.find("}{", at)) text.replace(at, 2, "},{");
      return text;
   }

   jx::temp_directory dir;
   fs::path blocks;
};

}  // namespace

TEST_F(print_log_test, EveryBlockOnceInOrderForBothModesPrunedOrNot) {
   for (const bool pruned : {false, true}) {
      fs::remove_all(blocks);
      const auto chain = mixed_chain(1, 6, 6);
      write_log(blocks, chain, pruned);
      blocklog_options o;
      o.no_pretty_print = true;
      o.log_config = pruned ? kc::block_log_config(kc::prune_blocklog_config{UINT32_MAX, 0x400000, std::nullopt})
                            : kc::block_log_config(kc::basic_blocklog_config{});
      const std::string text = print(o);
      EXPECT_EQ(numbers(text), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})) << pruned;
      // Finality-mode blocks show their extensions, legacy blocks none.
      const jx::variant all = jx::json::from_string("[" + replace_joints(text) + "]");
      EXPECT_EQ(all[size_t(0)].get_object().find("finality_extension"), all[size_t(0)].get_object().end());
      EXPECT_EQ(all[size_t(11)]["finality_extension"]["qc_claim"]["block_num"].as_uint64(), 11u);
      EXPECT_EQ(all[size_t(11)]["qc_extension"]["qc"]["block_num"].as_uint64(), 11u);
   }
}

TEST_F(print_log_test, PrintedObjectStartsWithNumberIdAndPrefix) {
   const auto chain = mixed_chain(1, 3, 0);
   write_log(blocks, chain, false);
   blocklog_options o;
   o.no_pretty_print = true;
   o.first = 2;
   o.last = 2;
   const jx::variant v = jx::json::from_string(print(o));
   const auto& obj = v.get_object();
   std::vector<std::string> keys;
   for (const auto& e : obj) keys.push_back(e.key());
   ASSERT_GE(keys.size(), 4u);
   EXPECT_EQ(keys[0], "block_num");
   EXPECT_EQ(keys[1], "id");
   EXPECT_EQ(keys[2], "ref_block_prefix");
   EXPECT_EQ(keys[3], "timestamp");
   const kc::block_id_type id = chain[1]->calculate_id();
   const auto* bytes = reinterpret_cast<const unsigned char*>(id.data());
   const uint64_t prefix = uint64_t(bytes[8]) | uint64_t(bytes[9]) << 8 | uint64_t(bytes[10]) << 16 |
                           uint64_t(bytes[11]) << 24;
   EXPECT_EQ(v["ref_block_prefix"].as_uint64(), prefix);
   EXPECT_EQ(v["block_num"].as_uint64(), 2u);
   jx::variant id_text;
   jx::to_variant(id, id_text);
   EXPECT_EQ(v["id"].as_string(), id_text.as_string());
}

TEST_F(print_log_test, FramingsAndRanges) {
   write_log(blocks, mixed_chain(1, 4, 0), false);
   const auto one = [&](uint32_t n) {
      blocklog_options o;
      o.first = n;
      o.last = n;
      o.no_pretty_print = true;
      return print(o);
   };
   const std::string b2 = one(2);
   const std::string b3 = one(3);
   const std::string pretty2 = jx::json::to_pretty_string(jx::json::from_string(b2));
   const std::string pretty3 = jx::json::to_pretty_string(jx::json::from_string(b3));
   struct row {
      bool array, compact;
      std::string expected;
   };
   const std::vector<row> rows{{false, false, pretty2 + "\n" + pretty3 + "\n"},
                               {false, true, b2 + b3},
                               {true, false, "[" + pretty2 + "\n," + pretty3 + "\n]\n"},
                               {true, true, "[" + b2 + "," + b3 + "]\n"}};
   for (const auto& r : rows) {
      blocklog_options o;
      o.first = 2;
      o.last = 3;
      o.as_json_array = r.array;
      o.no_pretty_print = r.compact;
      EXPECT_EQ(print(o), r.expected) << r.array << r.compact;
   }
   struct range {
      uint32_t first, last;
      std::vector<uint32_t> printed;
   };
   for (const auto& r : std::vector<range>{{0, UINT32_MAX, {1, 2, 3, 4}}, {3, 10, {3, 4}}, {5, 9, {}}, {3, 2, {}}}) {
      blocklog_options o;
      o.first = r.first;
      o.last = r.last;
      o.no_pretty_print = true;
      EXPECT_EQ(numbers(print(o)), r.printed) << r.first << ".." << r.last;
   }
   blocklog_options empty;
   empty.first = 9;
   empty.as_json_array = true;
   EXPECT_EQ(print(empty), "[]\n");
}

TEST_F(print_log_test, LogStartingLaterAndTooShortLogs) {
   write_log(blocks, mixed_chain(50, 3, 0), false);
   blocklog_options o;
   o.no_pretty_print = true;
   EXPECT_EQ(numbers(print(o)), (std::vector<uint32_t>{50, 51, 52}));
   o.first = 10;
   EXPECT_EQ(numbers(print(o)), (std::vector<uint32_t>{50, 51, 52}));

   for (const auto print_from : {print_from_t::both, print_from_t::block_log}) {
      fs::remove_all(blocks);
      write_log(blocks, mixed_chain(1, 1, 0), false);
      blocklog_options p;
      p.print_from = print_from;
      p.blocks_dir = blocks.string();
      try {
         print_log::print_blocks(p, print_log::fork_database_opener());
         ADD_FAILURE() << "no exception";
      } catch (const kc::block_log_exception& e) {
         EXPECT_EQ(e.top_message(), "Only one block found in block log");
      }
   }
}

TEST_F(print_log_test, ReversibleBlocksFollowTheLog) {
   const auto chain = mixed_chain(1, 5, 4);
   write_log(blocks, std::vector<kc::signed_block_ptr>(chain.begin(), chain.begin() + 6), false);
   const std::vector<kc::signed_block_ptr> reversible(chain.begin() + 6, chain.end());
   blocklog_options o;
   o.no_pretty_print = true;
   EXPECT_EQ(numbers(print(o, reversible)), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
   o.first = 5;
   o.last = 7;
   EXPECT_EQ(numbers(print(o, reversible)), (std::vector<uint32_t>{5, 6, 7}));
   // Only the fork database: from its oldest block whatever the first, the last still limiting.
   o.print_from = print_from_t::fork_db;
   o.first = 100;
   o.last = 7;
   EXPECT_EQ(numbers(print(o, reversible)), (std::vector<uint32_t>{7}));
   o.last = UINT32_MAX;
   EXPECT_EQ(numbers(print(o, reversible)), (std::vector<uint32_t>{7, 8, 9}));
   // Only the block log: the reversible blocks are not looked at.
   o.print_from = print_from_t::block_log;
   o.first = 0;
   EXPECT_EQ(numbers(print(o, reversible)).size(), 6u);
   // An empty fork database is no failure.
   o.print_from = print_from_t::both;
   EXPECT_EQ(numbers(print(o, std::vector<kc::signed_block_ptr>{})).size(), 6u);
   // A gap between the log and the reversible blocks fails after the log's blocks.
   const std::vector<kc::signed_block_ptr> gap(chain.begin() + 7, chain.end());
   try {
      (void)print(o, gap);
      ADD_FAILURE() << "no exception";
   } catch (const kc::block_log_exception& e) {
      EXPECT_EQ(e.top_message(), "fork_db does not start at end of block log");
   }
}

// ---------------------------------------------------------------- a block that cannot be shown

namespace {

/// `block` with a finality header extension whose bytes end before the extension does: the
/// block itself reads back, only its conversion to JSON fails.
kc::signed_block_ptr with_unconvertible_extension(const kc::signed_block& block) {
   auto b = std::make_shared<kc::signed_block>(block);
   b->header_extensions = {{kc::finality_extension::extension_id(), std::vector<char>{'\x01'}}};
   b->packed_bytes = kc::pack_signed_block(*b);
   return b;
}

/// Runs the command in this process with standard output on a file; the command must fail.
std::string failing_output_on_stdout(const blocklog_options& o, const std::vector<kc::signed_block_ptr>& reversible,
                                     const fs::path& capture) {
   const auto opener = [&](const fs::path&) -> std::unique_ptr<print_log::reversible_blocks> {
      return std::make_unique<fake_reversible>(reversible);
   };
   std::cout.flush();
   const int saved = ::dup(STDOUT_FILENO);
   const int file = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   EXPECT_TRUE(saved >= 0 && file >= 0 && ::dup2(file, STDOUT_FILENO) == STDOUT_FILENO);
   bool threw = false;
   try {
      print_log::print_blocks(o, opener);
   } catch (const std::exception&) {
      threw = true;
   }
   ::dup2(saved, STDOUT_FILENO);
   ::close(saved);
   ::close(file);
   EXPECT_TRUE(threw) << "the command did not fail";
   return read_file(capture);
}

}  // namespace

TEST_F(print_log_test, ABlockThatCannotBeShownStandsAfterTheSeparator) {
   const auto chain = mixed_chain(1, 8, 0);
   struct row {
      const char* label;
      uint32_t bad;         // the block that fails to convert
      uint32_t log_blocks;  // blocks 1.. in the log, the rest of the chain reversible
      print_from_t from;
      uint32_t first;
      bool array, compact;
   };
   const std::vector<row> rows{
       {"log, array, compact", 3, 8, print_from_t::both, 0, true, true},
       {"log, array, pretty", 3, 8, print_from_t::both, 0, true, false},
       {"log, the first block printed", 3, 8, print_from_t::both, 3, true, true},
       {"log, no array", 3, 8, print_from_t::both, 0, false, true},
       {"fork database after the log, array", 7, 5, print_from_t::both, 0, true, true},
       {"fork database after the log, pretty", 6, 5, print_from_t::both, 0, true, false},
       {"fork database alone, its first block", 6, 5, print_from_t::fork_db, 0, true, true},
       {"fork database alone, array", 7, 5, print_from_t::fork_db, 0, true, true},
   };
   for (const auto& r : rows) {
      std::vector<kc::signed_block_ptr> damaged = chain;
      damaged[r.bad - 1] = with_unconvertible_extension(*chain[r.bad - 1]);
      // The blocks after it name its new id: the chain stays whole, only the block cannot be shown.
      for (size_t i = r.bad; i < damaged.size(); ++i) {
         auto b = std::make_shared<kc::signed_block>(*damaged[i]);
         b->previous = damaged[i - 1]->calculate_id();
         b->packed_bytes = kc::pack_signed_block(*b);
         damaged[i] = b;
      }
      const std::vector<kc::signed_block_ptr> in_log(damaged.begin(), damaged.begin() + r.log_blocks);
      const std::vector<kc::signed_block_ptr> reversible(damaged.begin() + r.log_blocks, damaged.end());
      fs::remove_all(blocks);
      write_log(blocks, in_log, false);

      blocklog_options o;
      o.print_from = r.from;
      o.first = r.first;
      o.as_json_array = r.array;
      o.no_pretty_print = r.compact;
      // What stands before the block: the blocks before it as a run that ends there prints them,
      // without the closing of the array, and a separator when any block was printed.
      blocklog_options before = o;
      before.last = r.bad - 1;
      std::string expected = print(before, reversible);
      if (r.array) {
         ASSERT_EQ(expected.substr(expected.size() - 2), "]\n") << r.label;
         expected.resize(expected.size() - 2);
         if (expected != "[") expected += ",";
      }

      o.blocks_dir = blocks.string();
      if (!reversible.empty()) {
         fs::create_directories(blocks / "reversible");
         std::ofstream(blocks / "reversible" / "fork_db.dat") << "stand-in";
      }
      EXPECT_EQ(failing_output_on_stdout(o, reversible, dir.path() / "stdout.txt"), expected) << r.label;
   }
}

TEST_F(print_log_test, MissingForkDatabaseFileIsSkipped) {
   write_log(blocks, mixed_chain(1, 3, 0), false);
   blocklog_options o;
   o.no_pretty_print = true;
   o.print_from = print_from_t::fork_db;
   bool opened = false;
   o.blocks_dir = blocks.string();
   o.output_file = (dir.path() / "out.json").string();
   EXPECT_EQ(print_log::print_blocks(o,
                                     [&](const fs::path&) -> std::unique_ptr<print_log::reversible_blocks> {
                                        opened = true;
                                        return nullptr;
                                     }),
             0);
   EXPECT_FALSE(opened);
   EXPECT_TRUE(jx_test::same_bytes(read_file(o.output_file), ""));
}

// ---------------------------------------------------------------- the program itself

namespace {

struct program_result {
   int status = -1;
   bool signalled = false;
   std::string out;
   std::string err;
};

/// Runs the program with standard output on `stdout_path`, or on a pipe whose reader takes
/// `read_bytes` bytes and then closes it.
program_result run_program(const std::vector<std::string>& args, const fs::path& work,
                           std::optional<std::string> stdout_path, size_t read_bytes = 0) {
   int fds[2] = {-1, -1};
   if (!stdout_path) {
      EXPECT_EQ(::pipe(fds), 0);
   }
   const fs::path err_file = work / ".stderr";
   const pid_t pid = ::fork();
   if (pid == 0) {
      const int e = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int o = -1;
      if (stdout_path) {
         o = ::open(stdout_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      } else {
         o = fds[1];
         ::close(fds[0]);
      }
      if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(202);
      if (::chdir(work.c_str()) != 0) ::_exit(201);
      std::vector<char*> argv;
      std::string name = "brivon-util";
      argv.push_back(name.data());
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(BRIVON_UTIL_BINARY, argv.data());
      ::_exit(203);
   }
   program_result r;
   if (!stdout_path) {
      ::close(fds[1]);
      std::string got(read_bytes, '\0');
      size_t have = 0;
      while (have < read_bytes) {
         const ssize_t n = ::read(fds[0], got.data() + have, read_bytes - have);
         if (n <= 0) break;
         have += static_cast<size_t>(n);
      }
      got.resize(have);
      r.out = got;
      ::close(fds[0]);
   }
   int wstatus = 0;
   EXPECT_EQ(::waitpid(pid, &wstatus, 0), pid);
   r.signalled = WIFSIGNALED(wstatus);
   r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
   if (stdout_path && fs::is_regular_file(*stdout_path)) r.out = read_file(*stdout_path);
   r.err = read_file(err_file);
   return r;
}

}  // namespace

TEST_F(print_log_test, ProgramLeavesEveryInputByteForByte) {
   const auto chain = mixed_chain(1, 40, 40);
   write_log(blocks, chain, false);
   fs::create_directories(blocks / "reversible");
   const auto before = snapshot_of(blocks);
   const std::string dir_arg = "--blocks-dir=" + blocks.string();

   // Success into a file, with the log only.
   const fs::path out = dir.path() / "all.json";
   auto r = run_program({"block-log", dir_arg, "print-log", "--print-from=block_log", "--as-json-array",
                         "--no-pretty-print", "-o", out.string()},
                        dir.path(), (dir.path() / "stdout.txt").string());
   EXPECT_EQ(r.status, 0) << r.err;
   const jx::variant all = jx::json::from_string(read_file(out));
   ASSERT_EQ(all.size(), 80u);
   EXPECT_EQ(all[size_t(79)]["block_num"].as_uint64(), 80u);
   EXPECT_EQ(snapshot_of(blocks), before);

   // A reader that stops after a few bytes: no message, no failure, nothing changed.
   r = run_program({"block-log", dir_arg, "print-log", "--print-from=block_log"}, dir.path(), std::nullopt, 100);
   EXPECT_FALSE(r.signalled);
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(r.err.find("error"), std::string::npos) << r.err;
   EXPECT_EQ(r.out.size(), 100u);
   EXPECT_EQ(snapshot_of(blocks), before);

   // A full disk: the failure is reported and the program ends with 255.
   r = run_program({"block-log", dir_arg, "print-log", "--print-from=block_log"}, dir.path(), "/dev/full");
   EXPECT_EQ(r.status, 255);
   EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
   EXPECT_EQ(snapshot_of(blocks), before);

   // A failure (a reversible file this build cannot take at the end of the log) keeps the
   // output file that was there and the inputs as they were.
   std::ofstream(blocks / "reversible" / "fork_db.dat") << "not a fork database";
   const auto with_fork_db = snapshot_of(blocks);
   std::ofstream(out) << "previous content";
   r = run_program({"block-log", dir_arg, "print-log", "-o", out.string()}, dir.path(),
                   (dir.path() / "stdout.txt").string());
   EXPECT_EQ(r.status, 255);
   EXPECT_TRUE(jx_test::same_bytes(read_file(out), "previous content"));
   EXPECT_EQ(snapshot_of(blocks), with_fork_db);

   // An output that names an input is refused before anything is written.
   r = run_program({"block-log", dir_arg, "print-log", "-o", (blocks / "blocks.index").string()}, dir.path(),
                   (dir.path() / "stdout.txt").string());
   EXPECT_EQ(r.status, 255);
   EXPECT_EQ(snapshot_of(blocks), with_fork_db);
}

TEST_F(print_log_test, ProgramReportsAnEmptyLog) {
   fs::create_directories(blocks);
   const auto r = run_program({"block-log", "--blocks-dir=" + blocks.string(), "print-log"}, dir.path(),
                              (dir.path() / "stdout.txt").string());
   EXPECT_EQ(r.status, 255);
   // No file is not a log without blocks.
   EXPECT_NE(r.err.find("blocks.log does not exist"), std::string::npos) << r.err;
   EXPECT_EQ(r.err.find("No blocks found in block log"), std::string::npos) << r.err;
}

TEST_F(print_log_test, WithoutAnIndexAndAfterPruningOnlyWhatTheLogHolds) {
   // No index: positions come from the entries themselves, and no index is made.
   write_log(blocks, mixed_chain(1, 7, 3), false);
   fs::remove(blocks / "blocks.index");
   blocklog_options o;
   o.no_pretty_print = true;
   EXPECT_EQ(numbers(print(o)), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
   EXPECT_FALSE(fs::exists(blocks / "blocks.index"));

   // An index of another length is not trusted either.
   std::ofstream(blocks / "blocks.index", std::ios::binary) << std::string(16, '\0');
   EXPECT_EQ(numbers(print(o)).size(), 10u);

   // A pruned log: the retained blocks, from the oldest kept one.
   fs::remove_all(blocks);
   kc::test_support::block_generator::options g;
   g.sign = false;
   g.payload_bytes = 3000;
   kc::test_support::block_generator gen(g);
   fs::create_directories(blocks);
   {
      kc::block_log log(blocks, kc::prune_blocklog_config{4, 4096, std::nullopt});
      const auto chain = gen.next(20);
      log.reset(kc::genesis_state(), chain[0]);
      for (size_t i = 1; i < chain.size(); ++i) log.append(chain[i], chain[i]->calculate_id());
   }
   const std::vector<uint32_t> printed = numbers(print(o));
   ASSERT_FALSE(printed.empty());
   EXPECT_EQ(printed.back(), 20u);
   EXPECT_LT(printed.front(), 20u);
   EXPECT_GT(printed.front(), 1u);  // the oldest blocks were released
   for (size_t i = 1; i < printed.size(); ++i) EXPECT_EQ(printed[i], printed[i - 1] + 1);
   fs::remove(blocks / "blocks.index");
   EXPECT_EQ(numbers(print(o)), printed);
}

// ---------------------------------------------------------------- a real fork database file

namespace {

/// "fork_db.dat" holding a legacy tree rooted at block `root` with the chain root+1..root+n.
/// A root without its block is what a node started from a snapshot leaves.
void write_fork_db(const fs::path& reversible, uint32_t root, uint32_t n, bool root_has_block = true) {
   using namespace fork_db_test;
   fs::create_directories(reversible);
   tree_model<kc::block_state_legacy_ptr> legacy;
   kc::fork_database db(reversible);
   db.open([](kc::block_timestamp_type, const boost::container::flat_set<kc::digest_type>&,
              const std::vector<kc::digest_type>&) {});
   db.apply_legacy<void>([&](auto& f) {
      auto r = legacy.set_root({root, "R", make_id(root - 1, "P"), 100, root - 1});
      if (!root_has_block) {
         auto bare = std::make_shared<kc::block_state_legacy>(*r);
         bare->block.reset();
         r = bare;
      }
      f.reset_root(r);
   });
   kc::block_id_type parent = make_id(root, "R");
   for (uint32_t i = 1; i <= n; ++i) {
      const std::string tag = "B" + std::to_string(root + i);
      db.apply_legacy<void>([&](auto& f) {
         f.add(legacy.make({root + i, tag, parent, 100 + i, root, 0, false, true, false}),
               kc::ignore_duplicate_t::no);
      });
      parent = make_id(root + i, tag);
   }
}  // the fork database writes its file when it is destroyed

}  // namespace

TEST_F(print_log_test, ProgramPrintsTheForkDatabaseAfterTheLogAndLeavesItAsItWas) {
   write_log(blocks, mixed_chain(1, 10, 0), false);
   write_fork_db(blocks / "reversible", 10, 3);
   ASSERT_TRUE(fs::exists(blocks / "reversible" / "fork_db.dat"));
   const auto before = snapshot_of(blocks);
   const std::string dir_arg = "--blocks-dir=" + blocks.string();
   const fs::path out = dir.path() / "all.json";
   for (const std::string framing : {"--as-json-array", "--no-pretty-print"}) {
      auto r = run_program({"block-log", dir_arg, "print-log", framing, "-o", out.string()}, dir.path(),
                           (dir.path() / "stdout.txt").string());
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string text = read_file(out);
      const std::vector<uint32_t> printed =
         framing == "--as-json-array"
            ? [&] {
                 std::vector<uint32_t> v;
                 const jx::variant parsed = jx::json::from_string(text);
                 for (const auto& b : parsed.get_array())
                    v.push_back(static_cast<uint32_t>(b["block_num"].as_uint64()));
                 return v;
              }()
            : numbers(text);
      EXPECT_EQ(printed, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13})) << framing;
      EXPECT_EQ(snapshot_of(blocks), before) << framing;
   }
   // The fork database alone.
   auto r = run_program({"block-log", dir_arg, "print-log", "--print-from=fork_db", "--no-pretty-print", "-o",
                         out.string()},
                        dir.path(), (dir.path() / "stdout.txt").string());
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(numbers(read_file(out)), (std::vector<uint32_t>{11, 12, 13}));
   // A reader that goes away early.
   r = run_program({"block-log", dir_arg, "print-log"}, dir.path(), std::nullopt, 10);
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(snapshot_of(blocks), before);
   // A failure: the log ends two blocks before the fork database starts.
   fs::remove_all(blocks / "blocks.log");
   fs::remove_all(blocks / "blocks.index");
   write_log(blocks, mixed_chain(1, 8, 0), false);
   const auto shorter = snapshot_of(blocks);
   r = run_program({"block-log", dir_arg, "print-log", "-o", out.string()}, dir.path(),
                   (dir.path() / "stdout.txt").string());
   EXPECT_EQ(r.status, 255);
   EXPECT_NE(r.err.find("fork_db does not start at end of block log"), std::string::npos) << r.err;
   EXPECT_EQ(snapshot_of(blocks), shorter);
}

// ---------------------------------------------------------------- a block that cannot be read

namespace {

/// Overwrites the count of header extensions of block `n` (a log starting at block 1) with a
/// count no block can hold, so that the block fails to decode.
void damage_block(const fs::path& blocks_dir, uint32_t n) {
   std::fstream index(blocks_dir / "blocks.index", std::ios::in | std::ios::binary);
   index.seekg(static_cast<std::streamoff>(n - 1) * 8);
   uint64_t pos = 0;
   index.read(reinterpret_cast<char*>(&pos), sizeof(pos));
   ASSERT_TRUE(index.good());
   // timestamp, producer, confirmed, previous, two roots, schedule version, no new producers
   const uint64_t extensions_count = pos + 4 + 8 + 2 + 32 + 32 + 32 + 4 + 1;
   std::fstream log(blocks_dir / "blocks.log", std::ios::in | std::ios::out | std::ios::binary);
   log.seekp(static_cast<std::streamoff>(extensions_count));
   const char huge[] = {'\xff', '\xff', '\xff', '\xff', '\x0f'};
   log.write(huge, sizeof(huge));
   ASSERT_TRUE(log.good());
}

}  // namespace

TEST_F(print_log_test, ProgramKeepsTheBlocksPrintedBeforeAFailingBlockOnStandardOutput) {
   // Blocks of about 30 KiB of JSON each: a failure at block 60 comes after more than 1 MiB
   // of output, one at block 4 after much less.
   kc::test_support::block_generator::options g;
   g.sign = false;
   g.payload_bytes = 8000;
   kc::test_support::block_generator gen(g);
   write_log(blocks, gen.next(70), false);
   constexpr size_t mib = size_t(1) << 20;

   struct row {
      uint32_t damaged;
      bool array;
      bool compact;
      bool beyond_a_mib;
   };
   const std::vector<row> rows{{4, false, false, false}, {4, true, true, false},
                               {60, true, false, true},  {60, false, true, true}};
   for (const auto& r : rows) {
      const fs::path copy = dir.path() / ("damaged-" + std::to_string(r.damaged));
      fs::remove_all(copy);
      fs::copy(blocks, copy, fs::copy_options::recursive);
      damage_block(copy, r.damaged);
      std::vector<std::string> framing;
      if (r.array) framing.push_back("--as-json-array");
      if (r.compact) framing.push_back("--no-pretty-print");
      const auto args = [&](std::vector<std::string> extra) {
         std::vector<std::string> a{"block-log", "--blocks-dir=" + copy.string(), "print-log"};
         a.insert(a.end(), framing.begin(), framing.end());
         a.insert(a.end(), extra.begin(), extra.end());
         return a;
      };
      const std::string label = "block " + std::to_string(r.damaged) + (r.array ? " array" : "") +
                                (r.compact ? " compact" : "");

      // What stands before the damaged block: the blocks before it, as a run that ends there
      // prints them, without the closing of the array.
      const fs::path reference = dir.path() / "reference.json";
      auto ref = run_program(args({"--last", std::to_string(r.damaged - 1), "-o", reference.string()}), dir.path(),
                             (dir.path() / "stdout.txt").string());
      ASSERT_EQ(ref.status, 0) << label << ref.err;
      std::string expected = read_file(reference);
      if (r.array) {
         ASSERT_EQ(expected.substr(expected.size() - 2), "]\n") << label;
         expected.resize(expected.size() - 2);
      }
      EXPECT_EQ(expected.size() > mib, r.beyond_a_mib) << label << ": " << expected.size() << " bytes";

      const auto failed = run_program(args({}), dir.path(), (dir.path() / "stdout.txt").string());
      EXPECT_EQ(failed.status, 255) << label;
      EXPECT_EQ(failed.out.size(), expected.size()) << label;
      EXPECT_TRUE(failed.out == expected) << label;
      EXPECT_NE(failed.err.find("Block " + std::to_string(r.damaged) + " "), std::string::npos) << label << failed.err;

      // Into a file: nothing, the file is replaced only by a complete output.
      const fs::path out = dir.path() / "out.json";
      std::ofstream(out) << "previous content";
      const auto to_file = run_program(args({"-o", out.string()}), dir.path(), (dir.path() / "stdout.txt").string());
      EXPECT_EQ(to_file.status, 255) << label;
      EXPECT_TRUE(jx_test::same_bytes(read_file(out), "previous content")) << label;
   }
}

TEST_F(print_log_test, ProgramPrintsAForkDatabaseWhoseRootHasNoBlock) {
   write_log(blocks, mixed_chain(1, 10, 0), false);
   write_fork_db(blocks / "reversible", 10, 3, false);
   ASSERT_TRUE(fs::exists(blocks / "reversible" / "fork_db.dat"));
   const auto before = snapshot_of(blocks);
   const std::string dir_arg = "--blocks-dir=" + blocks.string();
   const fs::path out = dir.path() / "all.json";
   struct print_case {
      const char* from;
      std::vector<uint32_t> printed;
   };
   const std::vector<print_case> cases = {
       {"--print-from=fork_db", {11, 12, 13}},
       {"--print-from=both", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
   };
   for (const auto& c : cases) {
      auto r = run_program({"block-log", dir_arg, "print-log", c.from, "--no-pretty-print", "-o", out.string()},
                           dir.path(), (dir.path() / "stdout.txt").string());
      ASSERT_EQ(r.status, 0) << c.from << ": " << r.err;
      EXPECT_EQ(numbers(read_file(out)), c.printed) << c.from;
      EXPECT_EQ(snapshot_of(blocks), before) << c.from;
   }
}

// ---------------------------------------------------------------- bytes no id covers

namespace {

/// Blocks 1..`count`, each with every optional part a block carries (new producers, header
/// extensions, packed transactions, extra signatures, a quorum certificate), chained by their ids.
std::vector<kc::signed_block_ptr> full_chain(uint32_t count) {
   std::vector<kc::signed_block_ptr> blocks;
   for (uint32_t n = 1; n <= count; ++n) {
      auto b = std::make_shared<kc::signed_block>(*kc::test_support::full_block());
      b->previous = n == 1 ? kc::block_id_type() : blocks.back()->calculate_id();
      b->timestamp = kc::block_timestamp_type(123456 + n);
      b->transaction_mroot = kc::calculate_trx_merkle(b->transactions, false);
      b->packed_bytes = kc::pack_signed_block(*b);
      blocks.push_back(b);
   }
   return blocks;
}

}  // namespace

// One bit of a block's quorum certificate signature: no id or root covers it, so the log's
// chain holds, and only the conversion to JSON finds the point invalid. The refusal names the
// log file and the block, as that of any block that cannot be decoded.
TEST_F(print_log_test, ProgramNamesTheBlockWhoseCertificateSignatureCannotBeDecoded) {
   constexpr uint32_t damaged = 30;
   const std::vector<kc::signed_block_ptr> chain = full_chain(60);
   const std::vector<char> sig = jx::raw::pack(kc::test_support::seeded_bls_signature());
   for (const bool pruned : {false, true}) {
      SCOPED_TRACE(pruned ? "pruned" : "plain");
      fs::remove_all(blocks);
      write_log(blocks, chain, pruned);
      fs::remove(blocks / "blocks.lock");
      std::string log = read_file(blocks / "blocks.log");
      const std::string index = read_file(blocks / "blocks.index");
      uint64_t from = 0, to = 0;
      std::memcpy(&from, index.data() + 8 * (damaged - 1), 8);
      std::memcpy(&to, index.data() + 8 * damaged, 8);
      const size_t at = log.find(std::string(sig.begin(), sig.end()), from);
      ASSERT_LT(at, to) << "no certificate signature in block " << damaged << "'s entry";
      log[at + sig.size() - 100] ^= 0x01;
      {
         std::ofstream out(blocks / "blocks.log", std::ios::binary | std::ios::trunc);
         out.write(log.data(), static_cast<std::streamsize>(log.size()));
         ASSERT_TRUE(out.good());
      }
      const auto r = run_program({"block-log", "--blocks-dir=" + blocks.string(), "print-log", "--no-pretty-print"},
                                 dir.path(), (dir.path() / "stdout.txt").string());
      EXPECT_EQ(r.status, 255) << r.err;
      EXPECT_NE(r.err.find("Block " + std::to_string(damaged) + " of " + (blocks / "blocks.log").generic_string() +
                           " cannot be decoded: "),
                std::string::npos)
          << r.err;
      // The blocks before it are printed, as before any block that cannot be decoded.
      const auto printed = [&](uint32_t n) {
         return r.out.find("{\"block_num\":" + std::to_string(n) + ",\"id\":") != std::string::npos;
      };
      EXPECT_TRUE(printed(1) && printed(damaged - 1));
      EXPECT_FALSE(printed(damaged));
   }
}
