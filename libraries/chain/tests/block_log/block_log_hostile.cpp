// Damaged and hostile block logs: a small valid log and index, changed a little at a time
// (flipped bytes, extreme lengths and offsets, cuts), go through every offline reader, the
// writing tools and an opened log. Each one must answer or throw an exception of the library;
// none may crash, read out of bounds or fail an allocation for a count the file cannot hold
// (the sanitizer build runs this too). Readers leave the files as they were; a tool that fails
// leaves the pair as it was and no partial output, and a failed index build no index.

#include "block_log/block_log_tools_util.hpp"

#include <korvo/chain/block_log_detail.hpp>
#include <korvo/chain/controller/block_merkle_roots.hpp>
#include <korvo/chain/exceptions.hpp>

#include "../../src/block_log/block_log_tools_detail.hpp"
#include "../../../libjx/tests/child_answer.hpp"
#include "../../../libjx/tests/failing_calls.hpp"
#include "../../../libjx/tests/byte_comparisons.hpp"

#include <jx/io/datastream.hpp>
#include <jx/io/raw.hpp>
#include <jx/log/logger.hpp>

#include <algorithm>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace tools_test;

enum class damage { flip_bytes, extreme_word, cut };

struct variant_case {
   bool in_index;  ///< damage blocks.index instead of blocks.log
   damage kind;
   uint64_t seed;
};

// One change to a copy of the file's bytes, chosen by the seed.
std::vector<char> damaged(std::vector<char> bytes, damage kind, uint64_t seed) {
   std::mt19937_64 g(seed);
   if (bytes.empty()) return bytes;
   auto at = [&](size_t width) { return bytes.size() <= width ? size_t{0} : static_cast<size_t>(g() % (bytes.size() - width)); };
   switch (kind) {
      case damage::flip_bytes: {
         const int n = 1 + static_cast<int>(g() % 4);
         for (int i = 0; i < n; ++i) bytes[at(1)] ^= static_cast<char>(1u << (g() % 8));
         break;
      }
      case damage::extreme_word: {
         // Values that lengths, counts, positions and block numbers meet at their limits.
         const uint64_t values[] = {0,
                                    1,
                                    0x7f,
                                    0xffffffffull,
                                    0x80000000ull,
                                    std::numeric_limits<uint64_t>::max(),
                                    std::numeric_limits<uint64_t>::max() - 1,
                                    static_cast<uint64_t>(bytes.size()),
                                    static_cast<uint64_t>(bytes.size()) + 1,
                                    static_cast<uint64_t>(bytes.size()) - 1};
         const uint64_t v = values[g() % std::size(values)];
         const size_t width = (g() % 2) ? 8 : 4;
         if (bytes.size() < width) break;
         const size_t pos = at(width);
         for (size_t i = 0; i < width; ++i) bytes[pos + i] = static_cast<char>((v >> (8 * i)) & 0xff);
         break;
      }
      case damage::cut:
         bytes.resize(static_cast<size_t>(g() % bytes.size()));
         break;
   }
   return bytes;
}

// What a reader did: nothing thrown, a library exception, or something it must never throw.
struct outcome {
   bool threw = false;
   std::string unexpected;  ///< what() of an exception that is not the library's
};

template <class F>
outcome run_reader(F&& f) {
   outcome o;
   try {
      f();
   } catch (const jx::exception&) {
      o.threw = true;
   } catch (const std::bad_alloc&) {
      o.threw = true;
      o.unexpected = "std::bad_alloc";
   } catch (const std::length_error& e) {
      o.threw = true;
      o.unexpected = std::string("std::length_error: ") + e.what();
   } catch (const std::exception& e) {
      // Other standard exceptions (a failed read reported by the file layer, say) still reach
      // the operator as a message and an exit code; only allocation failures point at a count
      // that was trusted.
      o.threw = true;
   }
   return o;
}

class hostile_log : public ::testing::TestWithParam<std::pair<bool, damage>> {
 protected:
   static void SetUpTestSuite() {
      // The readers log what they find at info level; hundreds of damaged logs would bury the
      // test output.
      saved_level_ = jx::logger::default_logger().get_log_level();
      jx::logger::default_logger().set_log_level(jx::log_level::error);
      source_ = new scratch_dir;
      make_log(source_->path(), 1, 8, 40, 2);
      log_bytes_ = new std::vector<char>(slurp(source_->path() / "blocks.log"));
      index_bytes_ = new std::vector<char>(slurp(source_->path() / "blocks.index"));
   }
   static void TearDownTestSuite() {
      delete log_bytes_;
      delete index_bytes_;
      delete source_;
      jx::logger::default_logger().set_log_level(saved_level_);
   }

   static jx::log_level saved_level_;
   static scratch_dir* source_;
   static std::vector<char>* log_bytes_;
   static std::vector<char>* index_bytes_;
};

jx::log_level hostile_log::saved_level_ = jx::log_level::info;
scratch_dir* hostile_log::source_ = nullptr;
std::vector<char>* hostile_log::log_bytes_ = nullptr;
std::vector<char>* hostile_log::index_bytes_ = nullptr;

std::string name_of(const variant_case& c) {
   const char* kinds[] = {"flip", "extreme", "cut"};
   return std::string(c.in_index ? "index_" : "log_") + kinds[static_cast<int>(c.kind)] + "_" + std::to_string(c.seed);
}

// The names a directory holds, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
   std::vector<std::string> out;
   if (!fs::exists(dir)) return out;
   // The lock file a writer leaves (never removed) is not one of the pair's files.
   for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename() != "blocks.lock") out.push_back(e.path().filename().string());
   std::sort(out.begin(), out.end());
   return out;
}

// The tools that write: whatever they make of a damaged pair, a failure leaves the pair as it
// was and nothing half-written beside it or in the output directory.
void check_writers(const variant_case& c, const std::vector<char>& log_bytes, const std::vector<char>& index_bytes) {
   SCOPED_TRACE(name_of(c));
   const std::vector<char> log = c.in_index ? log_bytes : damaged(log_bytes, c.kind, c.seed);
   const std::vector<char> index = c.in_index ? damaged(index_bytes, c.kind, c.seed) : index_bytes;
   const struct {
      const char* name;
      bool changes_input;  ///< a trim rewrites the pair when it succeeds
      std::function<void(const fs::path& dir, const fs::path& elsewhere)> write;
   } writers[] = {
      {"trim_blocklog_end", true, [](const fs::path& d, const fs::path&) { block_log::trim_blocklog_end(d, 5); }},
      {"trim_blocklog_front", true,
       [](const fs::path& d, const fs::path&) { block_log::trim_blocklog_front(d, d / "old", 3); }},
      {"extract_block_range", false,
       [](const fs::path& d, const fs::path& e) { block_log::extract_block_range(d, e, 2, 6); }},
      {"split_blocklog", false, [](const fs::path& d, const fs::path& e) { block_log::split_blocklog(d, e, 4); }},
   };
   for (const auto& w : writers) {
      SCOPED_TRACE(w.name);
      scratch_dir dir;
      const fs::path elsewhere = dir.path() / "elsewhere";
      const fs::path pair_dir = dir.path() / "pair";
      fs::create_directories(pair_dir);
      spit(pair_dir / "blocks.log", log);
      spit(pair_dir / "blocks.index", index);
      const outcome o = run_reader([&] { w.write(pair_dir, elsewhere); });
      EXPECT_EQ(o.unexpected, "");
      if (o.threw || !w.changes_input) {
         EXPECT_TRUE(jx_test::same_bytes(slurp(pair_dir / "blocks.log"), log));
         EXPECT_TRUE(jx_test::same_bytes(slurp(pair_dir / "blocks.index"), index));
         EXPECT_EQ(names_in(pair_dir), (std::vector<std::string>{"blocks.index", "blocks.log"}));
      }
      if (o.threw && std::string(w.name) == "extract_block_range") {
         EXPECT_EQ(names_in(elsewhere), std::vector<std::string>{});
      }
   }
}

// Every seed of one kind of damage to one of the two files.
std::vector<variant_case> seeds_of(bool in_index, damage kind) {
   std::vector<variant_case> out;
   for (uint64_t seed = 1; seed <= 150; ++seed) out.push_back({in_index, kind, seed});
   return out;
}


void check_readers(const variant_case& c, const std::vector<char>& log_bytes, const std::vector<char>& index_bytes) {
   SCOPED_TRACE(name_of(c));
   scratch_dir dir;
   const fs::path log_path = dir.path() / "blocks.log";
   const fs::path index_path = dir.path() / "blocks.index";
   const std::vector<char> log = c.in_index ? log_bytes : damaged(log_bytes, c.kind, c.seed);
   const std::vector<char> index = c.in_index ? damaged(index_bytes, c.kind, c.seed) : index_bytes;
   spit(log_path, log);
   spit(index_path, index);

   const fs::path new_index = dir.path() / "rebuilt.index";
   const struct {
      const char* name;
      std::function<void()> read;
   } readers[] = {
      {"smoke_test", [&] { block_log::smoke_test(dir.path(), 0); }},
      {"smoke_test every block", [&] { block_log::smoke_test(dir.path(), 1); }},
      {"extract_chain_context", [&] { block_log::extract_chain_context(dir.path(), dir.path()); }},
      {"extract_genesis_state", [&] { block_log::extract_genesis_state(dir.path(), dir.path()); }},
      {"extract_first_block_num", [&] { block_log::extract_first_block_num(dir.path(), dir.path()); }},
      {"construct_index", [&] { block_log::construct_index(log_path, new_index); }},
   };
   for (const auto& r : readers) {
      SCOPED_TRACE(r.name);
      const outcome o = run_reader(r.read);
      EXPECT_EQ(o.unexpected, "");
      EXPECT_TRUE(jx_test::same_bytes(slurp(log_path), log));
      EXPECT_TRUE(jx_test::same_bytes(slurp(index_path), index));
      if (std::string(r.name) == "construct_index" && o.threw) {
         EXPECT_FALSE(fs::exists(new_index));
      }
   }
   // Only the two files and the rebuilt index, if it was built: no temporary left behind.
   for (const auto& e : fs::directory_iterator(dir.path())) {
      const auto name = e.path().filename();
      EXPECT_TRUE(name == "blocks.log" || name == "blocks.index" || name == "rebuilt.index") << name;
   }
}

// Opening the log as a node does may repair it (cut a damaged tail), so only the answer is
// checked here: the blocks it then claims to hold read back or throw. A damaged head can claim
// any block number, so the reads stop after the blocks the log was made with, plus the head.
void check_opened_log(const variant_case& c, const std::vector<char>& log_bytes, const std::vector<char>& index_bytes) {
   SCOPED_TRACE(name_of(c));
   scratch_dir dir;
   spit(dir.path() / "blocks.log", c.in_index ? log_bytes : damaged(log_bytes, c.kind, c.seed));
   spit(dir.path() / "blocks.index", c.in_index ? damaged(index_bytes, c.kind, c.seed) : index_bytes);
   const outcome o = run_reader([&] {
      block_log log(dir.path(), basic_blocklog_config{});
      const auto head = log.head();
      if (!head) return;
      const uint32_t first = log.first_block_num();
      const uint32_t last = head->block_num();
      for (uint32_t n = first; n <= last && n - first < 16; ++n) {
         const outcome one = run_reader([&] { log.read_block_by_num(n); });
         EXPECT_EQ(one.unexpected, "") << "block " << n;
      }
      EXPECT_EQ(run_reader([&] { log.read_block_by_num(last); }).unexpected, "");
   });
   EXPECT_EQ(o.unexpected, "");
}

TEST_P(hostile_log, readers_answer_or_throw_and_change_nothing) {
   for (const variant_case& c : seeds_of(GetParam().first, GetParam().second)) {
      check_readers(c, *log_bytes_, *index_bytes_);
      if (HasFailure()) break;  // one damaged pair shows the fault; the rest would repeat it
   }
}

TEST_P(hostile_log, writers_fail_without_touching_the_pair) {
   for (const variant_case& c : seeds_of(GetParam().first, GetParam().second)) {
      check_writers(c, *log_bytes_, *index_bytes_);
      if (HasFailure()) break;
   }
}

TEST_P(hostile_log, opened_log_reads_or_throws) {
   for (const variant_case& c : seeds_of(GetParam().first, GetParam().second)) {
      check_opened_log(c, *log_bytes_, *index_bytes_);
      if (HasFailure()) break;
   }
}

std::string case_name(const ::testing::TestParamInfo<std::pair<bool, damage>>& info) {
   const char* kinds[] = {"flip", "extreme", "cut"};
   return std::string(info.param.first ? "index_" : "log_") + kinds[static_cast<int>(info.param.second)];
}

INSTANTIATE_TEST_SUITE_P(damaged_pairs, hostile_log,
                         ::testing::Values(std::pair{false, damage::flip_bytes}, std::pair{false, damage::extreme_word},
                                           std::pair{false, damage::cut}, std::pair{true, damage::flip_bytes},
                                           std::pair{true, damage::extreme_word}, std::pair{true, damage::cut}),
                         case_name);

// ---------------------------------------------------------------- the torn-tail guards

// Each row is a log whose end a guard of the torn-tail reading exists for: a whole last block
// whose number cannot be where it is (its preamble's first block wrong, or its own number
// damaged, which breaks its chain), a last start damaged to another entry's, a pruned log's
// count that does not fit its blocks or was cut away, bytes after the whole entries that begin
// another block than the next, a pruned log whose last whole entry is its first kept one, and a
// damaged tail longer than the search. Both readers of a log's end say the same.

void set_le32(std::vector<char>& v, size_t at, uint32_t x) {
   for (int i = 0; i < 4; ++i) v.at(at + static_cast<size_t>(i)) = static_cast<char>((x >> (8 * i)) & 0xff);
}

void set_be32(std::vector<char>& v, size_t at, uint32_t x) {
   for (int i = 0; i < 4; ++i) v.at(at + static_cast<size_t>(i)) = static_cast<char>((x >> (8 * (3 - i))) & 0xff);
}

/// Start of block `n`'s entry, from the index the log was written with.
uint64_t start_of(const fs::path& blocks, uint32_t first, uint32_t n) {
   return le64(slurp(blocks / "blocks.index"), 8 * size_t(n - first));
}

struct end_case {
   const char* what;
   void (*make)(const fs::path& blocks);  ///< writes the log and makes its fault
   std::vector<std::string> says;
   std::vector<std::string> never_says;
};

TEST(torn_tail_guards, each_guard_s_log_is_told_as_what_it_is) {
   const end_case cases[] = {
      {"a whole last block of a log whose first block is named beyond it",
       [](const fs::path& b) {
          make_log(b, 1000, 6, 100);
          auto bytes = slurp(b / "blocks.log");
          set_le32(bytes, 4, 2000);
          spit(b / "blocks.log", bytes);
       },
       {"its last entry holds block 1005 which cannot follow first block 2000 in "},
       {}},
      {"a whole last block of a log whose first block is named as it, with entries before it",
       [](const fs::path& b) {
          make_log(b, 1000, 6, 100);
          auto bytes = slurp(b / "blocks.log");
          set_le32(bytes, 4, 1005);
          spit(b / "blocks.log", bytes);
       },
       {"its last entry holds block 1005 which cannot follow first block 1005 in "},
       {}},
      // The last block's number damaged: its previous id, which holds it, no longer names the
      // block before it, so it is no whole block but a damaged entry, cut.
      {"a last block whose number was damaged beyond what the room before it holds",
       [](const fs::path& b) {
          make_log(b, 1, 6, 100);
          auto bytes = slurp(b / "blocks.log");
          set_be32(bytes, start_of(b, 1, 6) + 14, 999);
          spit(b / "blocks.log", bytes);
       },
       {"the last whole block is block 5.", "To cut the log back to block 5"},
       {"which cannot follow first block"}},
      {"a last block whose number was damaged to the first block's, with entries before it",
       [](const fs::path& b) {
          make_log(b, 1, 6, 100);
          auto bytes = slurp(b / "blocks.log");
          set_be32(bytes, start_of(b, 1, 6) + 14, 0);
          spit(b / "blocks.log", bytes);
       },
       {"the last whole block is block 5.", "To cut the log back to block 5"},
       {"which cannot follow first block"}},
      // The chain of the last block is read from the block before it, found by its number where
      // the 8 bytes that end its entry were damaged: the log is whole.
      {"a whole log whose last but one entry's start was damaged",
       [](const fs::path& b) {
          make_log(b, 1, 6, 100);
          auto bytes = slurp(b / "blocks.log");
          set_le64(bytes, start_of(b, 1, 6) - 8, 12345);
          spit(b / "blocks.log", bytes);
       },
       {},
       {"Block log", "truncate", "damaged"}},
      {"a last start damaged to the start of the entry before",
       [](const fs::path& b) {
          make_log(b, 1, 6, 100);
          auto bytes = slurp(b / "blocks.log");
          set_le64(bytes, bytes.size() - 8, start_of(b, 1, 5));
          spit(b / "blocks.log", bytes);
       },
       {"holds a whole block, but the 8 bytes that end it do not give its start",
        "To write its start back, which keeps every block up to block 6"},
       {}},
      {"a pruned log whose count is 0",
       [](const fs::path& b) {
          make_pruned_log(b, 40, 10);
          auto bytes = slurp(b / "blocks.log");
          for (size_t i = 1; i <= 4; ++i) bytes[bytes.size() - i] = 0;
          spit(b / "blocks.log", bytes);
       },
       {"the last whole block is block 40.", "the cut log ends with that count again"},
       {"Pruned block log"}},
      {"a pruned log whose count is more than its blocks",
       [](const fs::path& b) {
          make_pruned_log(b, 40, 10);
          auto bytes = slurp(b / "blocks.log");
          bytes[bytes.size() - 4] = 41;
          spit(b / "blocks.log", bytes);
       },
       {"the last whole block is block 40.", "the cut log ends with that count again"},
       {"Pruned block log"}},
      {"a pruned log cut just before its count",
       [](const fs::path& b) {
          make_pruned_log(b, 40, 10);
          fs::resize_file(b / "blocks.log", fs::file_size(b / "blocks.log") - 4);
       },
       {"It ends with a whole entry but without the count of the blocks it holds",
        "the last whole block is block 40."},
       {}},
      {"bytes after the whole entries that begin another block than the next",
       [](const fs::path& b) {
          make_log(b, 1, 6, 300);
          const uint64_t start = start_of(b, 1, 6);
          auto bytes = slurp(b / "blocks.log");
          bytes.resize(start + 100);
          set_be32(bytes, start + 14, 76);
          spit(b / "blocks.log", bytes);
       },
       {"are no whole entry", "the last whole block is block 5."},
       {"begin block"}},
      {"a pruned log keeping two blocks, cut inside the last: the first kept is the last whole",
       [](const fs::path& b) {
          make_pruned_log(b, 20, 2, 5000);
          fs::resize_file(b / "blocks.log", start_of(b, 1, 20) + 100);
       },
       {"the last whole block is block 19.", "It holds the last 1 of them"},
       {"No entry of it is whole"}},
      // What a torn append of a block larger than 64 MiB leaves where its written bytes were lost:
      // the search reaches the whole entries below it, whatever its size.
      {"100 whole blocks and 65 MiB of zeros after them",
       [](const fs::path& b) {
          make_log(b, 1, 100);
          fs::resize_file(b / "blocks.log", fs::file_size(b / "blocks.log") + (uint64_t(65) << 20));
       },
       {"the last 68157440 bytes, from byte ", "are no whole entry", "the last whole block is block 100.",
        "To cut the log back to block 100"},
       {"No entry of it is whole", "no whole entry ends in its last"}},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      scratch_dir dir;
      const fs::path b = dir.path() / "blocks";
      c.make(b);
      const fs::path log = b / "blocks.log";
      const std::string by_data = thrown_message([&] { korvo::chain::block_log_data(log).last_block_num(); });
      const std::string by_view = thrown_message([&] { korvo::chain::tools_detail::log_view(log).last_block_num(); });
      EXPECT_EQ(by_data, by_view);
      for (const auto& s : c.says) EXPECT_NE(by_data.find(s), std::string::npos) << "no '" << s << "' in\n" << by_data;
      for (const auto& s : c.never_says) EXPECT_EQ(by_data.find(s), std::string::npos) << "'" << s << "' in\n" << by_data;
   }
}

// A block is whole only when its own bytes prove it: it decodes, and its receipts give the
// transaction root its header holds by the rule of its kind (zeros in place of its last bytes
// decode, and so does a byte changed in a receipt). Each row is the last of six blocks, made or
// changed so; the proof of the log's end, both readers of it and the search for the whole
// entries' end (the 8 bytes that end the entry damaged) judge it alike.
TEST(torn_tail_guards, a_block_is_whole_only_when_its_receipts_give_its_transaction_root) {
   const auto packed = [](const signed_block& b) { return pack_signed_block(b); };
   // The packed block ends with its transaction's action data, that transaction's extensions
   // (a count of 0) and the block's extensions (a count of 0).
   constexpr size_t after_data = 2;
   const struct {
      const char* what;
      std::function<std::vector<char>(signed_block)> made;
      bool whole;
   } rows[] = {
      {"as made: three receipts of ids and one of a packed transaction", packed, true},
      {"a receipt's CPU time one more",
       [&](signed_block b) {
          b.transactions[1].cpu_usage_us += 1;
          return packed(b);
       },
       false},
      {"a byte of a receipt's transaction id",
       [&](signed_block b) {
          std::get<transaction_id_type>(b.transactions[2].trx).data()[7] ^= 0x01;
          return packed(b);
       },
       false},
      {"a byte of the packed transaction's action data",
       [&](signed_block b) {
          auto p = packed(b);
          p[p.size() - after_data - 1] ^= 0x01;
          return p;
       },
       false},
      {"zeros in place of the action data's last 24 bytes",
       [&](signed_block b) {
          auto p = packed(b);
          std::fill(p.end() - after_data - 24, p.end() - after_data, '\0');
          return p;
       },
       false},
      {"a proper tolvane block, its root by the tolvane rule",
       [&](signed_block b) {
          b.schedule_version = block_header::proper_tolvane_schedule_version;
          b.transaction_mroot = calculate_trx_merkle(b.transactions, true);
          return packed(b);
       },
       true},
      {"a proper tolvane block, its root by the legacy rule",
       [&](signed_block b) {
          b.schedule_version = block_header::proper_tolvane_schedule_version;
          b.transaction_mroot = calculate_trx_merkle(b.transactions, false);
          return packed(b);
       },
       false},
      {"a legacy block, its root by the tolvane rule",
       [&](signed_block b) {
          b.transaction_mroot = calculate_trx_merkle(b.transactions, true);
          return packed(b);
       },
       false},
      {"no receipts and the empty root",
       [&](signed_block b) {
          b.transactions.clear();
          b.transaction_mroot = digest_type();
          return packed(b);
       },
       true},
      {"no receipts, the root of the receipts it held",
       [&](signed_block b) {
          b.transactions.clear();
          return packed(b);
       },
       false},
   };
   test_support::block_generator::options o;
   o.sign = false;
   o.receipts_per_block = 3;
   o.payload_bytes = 64;
   test_support::block_generator gen(o);
   const std::vector<signed_block_ptr> blocks = gen.next(6);
   ASSERT_EQ(blocks[5]->transactions.size(), 4u);
   for (const auto& row : rows) {
      SCOPED_TRACE(row.what);
      scratch_dir dir;
      const fs::path b = dir.path() / "blocks";
      {
         block_log log(b, basic_blocklog_config{});
         log.reset(genesis_state(), blocks[0]);
         for (size_t i = 1; i < 5; ++i) log.append(blocks[i], blocks[i]->calculate_id());
         log.flush();
      }
      const fs::path log = b / "blocks.log";
      const uint64_t begin = start_of(b, 1, 1);
      std::vector<char> bytes = slurp(log);
      const uint64_t start = bytes.size();
      const std::vector<char> last = row.made(*blocks[5]);
      bytes.insert(bytes.end(), last.begin(), last.end());
      bytes.resize(bytes.size() + 8);
      set_le64(bytes, bytes.size() - 8, start);
      spit(log, bytes);
      {
         // The block decodes whole in every row: only its root can tell.
         signed_block read;
         jx::datastream<const char*> ds(last.data(), last.size());
         jx::raw::unpack(ds, read);
         ASSERT_EQ(ds.remaining(), 0u);
         ASSERT_EQ(read.block_num(), 6u);
      }
      const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(korvo::chain::proved_last_entry(fd, log, start, begin, bytes.size(), 1, false),
                row.whole ? std::optional<uint32_t>(6) : std::nullopt);
      const std::string by_data = thrown_message([&] { EXPECT_EQ(korvo::chain::block_log_data(log).last_block_num(), 6u); });
      const std::string by_view =
          thrown_message([&] { EXPECT_EQ(korvo::chain::tools_detail::log_view(log).last_block_num(), 6u); });
      EXPECT_EQ(by_data, by_view);
      if (row.whole) EXPECT_EQ(by_data, "");
      else
         EXPECT_NE(by_data.find("Its whole entries end at byte " + std::to_string(start) +
                                "; the last whole block is block 5."),
                   std::string::npos)
             << by_data;
      ::close(fd);

      // The start that ends the entry damaged: the search finds the entry of block 6 after the
      // whole ones, and calls it a whole block only where its root proves it.
      set_le64(bytes, bytes.size() - 8, start + 1);
      spit(log, bytes);
      const int damaged = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(damaged, 0);
      const auto torn = korvo::chain::find_torn_tail(damaged, log, begin, bytes.size(), 1);
      ::close(damaged);
      ASSERT_TRUE(torn.has_value());
      EXPECT_EQ(torn->whole_end, start);
      EXPECT_EQ(torn->last_whole_block, std::optional<uint32_t>(5));
      EXPECT_EQ(torn->next_block, std::optional<uint32_t>(6));
      EXPECT_EQ(torn->whole_block_after, row.whole);
   }
}

// A log cut while it is read ends before the size taken of it: the read that meets its end
// fails as a short read, never waits for bytes that will not come. Run in a child whose CPU time
// is bounded, so that a read that kept asking would end the child rather than the suite.
// The chain of a pruned log's kept blocks is read down in large pieces, not a read per block
// (entries far apart, a header each): reads of the log past those fail, and the check still
// passes a whole log and still finds a break low in it.
TEST(torn_tail_guards, a_pruned_log_s_kept_chain_is_checked_in_a_few_large_reads) {
   const struct {
      const char* what;
      uint32_t blocks, keep, payload;
      bool far;  ///< read a header an entry: reads allowed by the entries, not by the MiB
   } rows[] = {
       {"entries of about 3 KB, a thousand kept", 1200, 1000, 3000, false},
       {"entries of about 40 KB, read a header each", 60, 40, 40000, true},
   };
   for (const auto& rw : rows) {
      SCOPED_TRACE(rw.what);
      scratch_dir dir;
      const fs::path b = dir.path() / "blocks";
      make_pruned_log(b, rw.blocks, rw.keep, rw.payload);
      const fs::path log = b / "blocks.log";
      uint64_t begin = 0, end = 0, last_start = 0, low_start = 0;
      uint32_t count = 0, last = 0;
      {
         korvo::chain::block_log_data d(log);
         begin = d.first_entry_pos;
         end = d.log_end();
         last_start = d.last_entry_offset();
         count = d.trailer_count();
         last = d.last_block_num();
      }
      ASSERT_GE(count, rw.keep);
      const uint32_t damaged = last - count + 3;  // in the lowest piece read
      {
         // Walk the kept entries down to the damaged block's start.
         korvo::chain::block_log_data d(log);
         uint64_t cur = last_start;
         for (uint32_t n = last; n > damaged; --n) cur = d.read_u64_at(cur - 8);
         ASSERT_EQ(d.block_num_at(cur), damaged);
         low_start = cur;
      }
      const int reads = static_cast<int>(rw.far ? count : (end - begin) >> 20) + 4;
      const auto check_with_few_reads = [&](const fs::path& which, int more_reads = 0) {
         return jx_test::answer_in_child(
             [&]() -> std::string {
                const int fd = ::open(which.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) return "no open";
                if (!jx_test::fail_calls(jx_test::call_kind::read, "blocks.log", EIO, 1 << 30, reads + more_reads))
                   return "skipped";
                try {
                   korvo::chain::check_retained_chain(fd, which, begin, end, last_start, count);
                } catch (const korvo::chain::block_log_exception& e) {
                   return "refused: " + e.top_message();
                }
                return "passed";
             },
             [](const std::exception& e) { return std::string("refused: ") + e.what(); });
      };
      const std::string whole = check_with_few_reads(log);
      if (whole == "skipped") GTEST_SKIP() << "this system does not let a process answer its own calls";
      EXPECT_EQ(whole, "passed");

      const fs::path other = dir.path() / "damaged" / "blocks.log";
      fs::create_directories(other.parent_path());
      auto bytes = slurp(log);
      // A byte of the damaged block's previous id, past its number: the block still reads whole,
      // and its id with those bits back is the one the block after it names, so the mend writes
      // them back. Three bytes' worth of bits name no block: the chain breaks there.
      for (const bool rotted : {true, false}) {
         auto damaged_bytes = bytes;
         for (size_t i = 0; i < (rotted ? 1u : 3u); ++i)
            damaged_bytes[static_cast<size_t>(low_start + 14 + 10 + i)] ^= rotted ? 0x5a : 0xff;
         spit(other, damaged_bytes);
         // A mend proves each block it keeps by its bytes: the blocks above the damage read once
         // more, in as large pieces (a read an entry where they are far apart).
         const std::string broken = check_with_few_reads(other, rw.far ? static_cast<int>(count) : reads);
         EXPECT_NE(broken.find(rotted ? "The previous id of block " + std::to_string(damaged) + " in "
                                      : "their chain breaks at block " + std::to_string(damaged) + ": its previous id "),
                   std::string::npos)
             << broken;
      }
   }
}

TEST(torn_tail_guards, a_log_that_ends_before_its_size_taken_fails_the_read) {
   scratch_dir dir;
   const fs::path b = dir.path() / "blocks";
   make_log(b, 1, 6, 300);
   const fs::path log = b / "blocks.log";
   const uint64_t size = fs::file_size(log);
   const uint64_t begin = start_of(b, 1, 1);
   // The size taken before the file was cut, as each search is given it.
   const uint64_t taken = size + 4096;
   for (int which = 0; which < 2; ++which) {
      SCOPED_TRACE(which == 0 ? "the search for the whole entries' end" : "the proof of the last entry");
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
         const rlimit cpu{10, 10};
         ::setrlimit(RLIMIT_CPU, &cpu);
         const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
         try {
            if (which == 0) korvo::chain::find_torn_tail(fd, log, begin, taken, 1);
            // The last 8 bytes as taken name an entry the file no longer holds to its end.
            else korvo::chain::proved_last_entry(fd, log, start_of(b, 1, 6), begin, taken, 1, false);
         } catch (const std::ios_base::failure& e) {
            ::_exit(std::string(e.what()).find("unexpected end of file " + log.generic_string()) == 0 ? 0 : 2);
         } catch (...) {
            ::_exit(3);
         }
         ::_exit(4);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status)) << "the child was ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
      if (WIFEXITED(status)) { EXPECT_EQ(WEXITSTATUS(status), 0); }
   }
}

}  // namespace
