// The fork database file: what the node writes is read back identically; damaged files are
// refused whole (the fork database stays empty); the read-only open leaves the file byte for
// byte as it was, whatever happens.

#include "../../../libjx/tests/child_answer.hpp"
#include "support/exception_reading.hpp"
#include "support/fork_db_fixtures.hpp"
#include "support/log_capture.hpp"
#include "../../../libjx/tests/byte_comparisons.hpp"

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/fork_database.hpp>

#include <jx/io/datastream.hpp>
#include <jx/io/raw.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <iterator>
#include <random>
#include <set>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace korvo::chain;
using namespace fork_db_test;
namespace fs = std::filesystem;
using in_use_t = fork_database::in_use_t;

// A validator accepts by returning and refuses by throwing, so an empty body lets each activation
// through and the tests that use it never fail on protocol features.
const fork_db_validator_t accept_all = [](block_timestamp_type, const boost::container::flat_set<digest_type>&,
                                          const std::vector<digest_type>&) {};

// Owns one scratch directory for a test. Tests declare it before the fork database, so it is
// destroyed after it: the database's destructor may still write fork_db.dat, and the directory
// must exist until then.
struct temp_dir {
   fs::path path;
   temp_dir() {
      // The process id keeps test binaries running side by side apart, and the counter keeps
      // several directories of one process apart, as in the loop that makes one per case.
      path = fs::temp_directory_path() / ("fork_db_file_test_" + std::to_string(::getpid()) + "_" +
                                          std::to_string(counter()++));
      // A directory left by an earlier process that had the same id would otherwise lend its old
      // files to this test.
      fs::remove_all(path);
      fs::create_directories(path);
   }
   ~temp_dir() {
      // The error_code overload reports a failed removal instead of throwing, which matters
      // because an exception leaving a destructor ends the process.
      std::error_code ec;
      fs::remove_all(path, ec);
   }
   static int& counter() {
      static int c = 0;
      return c;
   }
};

// Reads through the stream buffer, so whitespace and newlines are kept as they are. A file that
// cannot be opened gives an empty vector, not an error.
std::vector<char> read_bytes(const fs::path& p) {
   std::ifstream in(p, std::ios::binary);
   return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// The stream closes when the function returns, so the bytes have left its buffer before a caller
// opens the file. Removing a file that is not there is no error, so the first write in a new
// directory works too.
void write_bytes(const fs::path& p, const std::vector<char>& bytes) {
   fs::remove(p);  // a fresh file: truncating one in place makes the file system flush on close
   std::ofstream out(p, std::ios::binary | std::ios::trunc);
   out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
// A sorted set makes two listings comparable, since directory iteration has no fixed order. It
// holds plain names of one level only, which is enough to reveal a temporary file left beside
// fork_db.dat.
std::set<std::string> listing(const fs::path& dir) {
   std::set<std::string> out;
   for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
   return out;
}

// Packs with the library's own raw form, the same one the fork database reads. The static type of
// the argument decides the width, which is why callers write uint32_t(2) and not a bare 2.
template <typename T>
void append(std::vector<char>& out, const T& v) {
   const auto b = jx::raw::pack(v);
   out.insert(out.end(), b.begin(), b.end());
}

/// Two small trees: legacy rooted at 10 with a fork, newer mode rooted at 20 with a fork and
/// strong claims; both sections, selector `both`.
struct sample {
   tree_model<block_state_legacy_ptr> legacy;
   tree_model<block_state_ptr> tolvane;

   // Order matters here: a block is refused as unlinkable unless its parent is already in, so
   // roots come first and children follow. Parents are named by recomputing make_id with the same
   // number and label, so renaming a block means renaming it in its children too.
   void fill(fork_database& db) {
      auto add_legacy = [&](node_spec s) {
         db.apply_legacy<void>([&](auto& f) { f.add(legacy.make(s), ignore_duplicate_t::no); });
      };
      db.apply_legacy<void>([&](auto& f) {
         f.reset_root(legacy.set_root({10, "L10", make_id(9, "L9"), 100, 8}));
      });
      const auto r = make_id(10, "L10");
      add_legacy({11, "L11", r, 101, 9, 0, false, true, true});
      add_legacy({12, "L12", make_id(11, "L11"), 102, 9, 0, false, true, false});
      // L11b competes with L11 on the same parent but has 8 where L11 has 9 as its fifth value.
      // That places it below both L11 and L12 in fork choice, and so first in the file.
      add_legacy({11, "L11b", r, 103, 8, 0, false, true, false});

      auto root = tolvane.set_root({20, "T20", make_id(19, "T19"), 200, 0, 19, true});
      // Installs the newer root beside the legacy tree and leaves the selector at both, which the
      // round trip test checks. The blocks added below link to this root.
      db.switch_from_legacy(root);
      const auto t = make_id(20, "T20");
      auto add_tolvane = [&](node_spec s) {
         db.apply_tolvane<void>([&](auto& f) { f.add(tolvane.make(s), ignore_duplicate_t::no); });
      };
      add_tolvane({21, "T21", t, 201, 0, 20, true, true, true});
      add_tolvane({22, "T22", make_id(21, "T21"), 202, 0, 21, true, true, false});
      add_tolvane({23, "T23", make_id(22, "T22"), 203, 0, 22, true, true, false});
      // A sibling of T22 under T21. Its claim is on 20 where T22's is on 21, so T23 stays the
      // head, and the branch from the head is T23, T22, T21 without this block.
      add_tolvane({22, "T22b", make_id(21, "T21"), 205, 0, 20, false, true, false});
   }
};

// A comparable picture of a fork database: ids as text, and for each block found its id with its
// validated flag. The defaulted comparison covers all the fields, so one added here is compared
// without further work.
struct snapshot_of {
   in_use_t in_use;
   std::string legacy_root, tolvane_root, legacy_pending, tolvane_pending, legacy_head, tolvane_head;
   std::vector<std::pair<std::string, bool>> legacy_blocks, tolvane_blocks;

   bool operator==(const snapshot_of&) const = default;
};

// Looks blocks up by the ids the caller passes, because it must know what to ask for. Two
// snapshots can be compared only if they were taken with the same ids in the same order.
snapshot_of snapshot(const fork_database& db, const std::vector<block_id_type>& legacy_ids,
                     const std::vector<block_id_type>& tolvane_ids) {
   snapshot_of s;
   // Must be read before the selector is switched to both below, or the snapshot would record the
   // temporary value.
   s.in_use = db.get_in_use();
   auto each = [&](const auto& f, const std::vector<block_id_type>& ids, std::string& root, std::string& pending,
                   std::string& head, std::vector<std::pair<std::string, bool>>& blocks) {
      root = f.root() ? id_of(*f.root()).str() : "";
      pending = f.pending_tolvane_lib_id().str();
      head = f.head(include_root_t::no) ? id_of(*f.head(include_root_t::no)).str() : "";
      // Ids that are not found are skipped, so a lost block shows up as a shorter list when two
      // snapshots are compared.
      for (const auto& id : ids)
         if (auto b = f.get_block(id, include_root_t::no)) blocks.emplace_back(id.str(), b->validated.load());
      // Catches blocks the ids do not cover. With 4 ids found and a size of 5, an extra entry is
      // added, and the list no longer equals one of 4 blocks. The size does not count the root.
      if (f.size() != blocks.size()) blocks.emplace_back("size mismatch", false);
   };
   // Read both instances whatever the selector says.
   fork_database& mut = const_cast<fork_database&>(db);
   // The caller's selector is put back at the end, so taking a snapshot does not change which
   // sections a later close writes.
   const in_use_t saved = mut.get_in_use();
   mut.set_in_use(in_use_t::both);
   mut.apply_legacy<void>([&](const auto& f) {
      each(f, legacy_ids, s.legacy_root, s.legacy_pending, s.legacy_head, s.legacy_blocks);
   });
   mut.apply_tolvane<void>([&](const auto& f) {
      each(f, tolvane_ids, s.tolvane_root, s.tolvane_pending, s.tolvane_head, s.tolvane_blocks);
   });
   mut.set_in_use(saved);
   return s;
}

template <typename Nodes>
std::vector<block_id_type> ids_of(const Nodes& nodes) {
   // Keeps the iteration order of the model's nodes, so repeated calls on one sample give the ids
   // in the same order, as comparing snapshots requires.
   std::vector<block_id_type> out;
   for (const auto& [k, n] : nodes) out.push_back(n.id);
   return out;
}

/// Writes the sample through a node facade's destructor and returns what it held.
snapshot_of write_sample(const fs::path& dir, sample& smp) {
   // The snapshot for the return value is taken while the database still holds its blocks; only
   // then does the destructor run and write the file. Callers can therefore read fork_db.dat as
   // soon as this returns.
   fork_database db(dir);
   smp.fill(db);
   return snapshot(db, ids_of(smp.legacy.nodes), ids_of(smp.tolvane.nodes));
}

// Looks at both instances whatever the selector says, so a half-loaded section cannot hide behind
// it. Root and size are tested separately because the size leaves the root out: a section with
// only a root has size 0 but is not empty.
bool is_empty(const fork_database& db) {
   auto& mut = const_cast<fork_database&>(db);
   const in_use_t saved = mut.get_in_use();
   mut.set_in_use(in_use_t::both);
   const bool legacy = mut.apply_legacy<bool>([](const auto& f) { return !f.has_root() && f.size() == 0; });
   const bool tolvane = mut.apply_tolvane<bool>([](const auto& f) { return !f.has_root() && f.size() == 0; });
   mut.set_in_use(saved);
   return legacy && tolvane;
}

// ---- round trip ----

TEST(ForkDatabaseFile, NodeFormIsReadBackIdenticallyAndTheFileIsRemoved) {
   temp_dir dir;
   sample smp;
   const snapshot_of before = write_sample(dir.path, smp);
   ASSERT_TRUE(fs::exists(dir.path / "fork_db.dat"));
   EXPECT_EQ(before.in_use, in_use_t::both);
   EXPECT_EQ(before.legacy_blocks.size(), 3u);
   EXPECT_EQ(before.tolvane_blocks.size(), 4u);
   // Guards the comparison below: if the pending id were the null id, a reader that dropped it
   // would go unnoticed.
   EXPECT_NE(before.tolvane_pending, block_id_type().str());

   fork_database db(dir.path);
   db.open(accept_all);
   // The node's open consumes the file: once loaded, the state lives in memory and is written
   // again at close. Hence the check is made while the database is still open.
   EXPECT_FALSE(fs::exists(dir.path / "fork_db.dat"));
   EXPECT_EQ(snapshot(db, ids_of(smp.legacy.nodes), ids_of(smp.tolvane.nodes)), before);
}

TEST(ForkDatabaseFile, BlocksAreStoredInAscendingForkChoiceOrderWithTheHeadLast) {
   temp_dir dir;
   sample smp;
   const snapshot_of before = write_sample(dir.path, smp);
   const auto bytes = read_bytes(dir.path / "fork_db.dat");
   jx::datastream<const char*> ds(bytes.data(), bytes.size());
   uint32_t magic = 0, version = 0, selector = 0;
   bool flag = false;
   // The file is decoded by hand here, without the fork database, so that a writer and a reader
   // that changed in the same way would still be caught. Magic, version and selector are three
   // 4-byte integers in this order.
   jx::raw::unpack(ds, magic);
   jx::raw::unpack(ds, version);
   jx::raw::unpack(ds, selector);
   EXPECT_EQ(magic, 0x30510fdbu);
   EXPECT_EQ(version, 3u);
   // The sample leaves the selector at both, which is stored as 2.
   EXPECT_EQ(selector, 2u);
   jx::raw::unpack(ds, flag);
   ASSERT_TRUE(flag);
   block_id_type pending;
   jx::raw::unpack(ds, pending);
   // The root stands before the count and is not part of it, so the legacy section counts 3
   // blocks: L11, L11b and L12.
   block_state_legacy root;
   jx::raw::unpack(ds, root);
   EXPECT_EQ(root.id, make_id(10, "L10"));
   jx::unsigned_int count;
   jx::raw::unpack(ds, count);
   ASSERT_EQ(count.value, 3u);
   std::vector<std::string> order;
   for (uint32_t i = 0; i < count.value; ++i) {
      block_state_legacy b;
      jx::raw::unpack(ds, b);
      order.push_back(b.id.str());
   }
   // Legacy keys: (irreversible, number, id) descending; ascending in the file.
   EXPECT_EQ(order, (std::vector<std::string>{make_id(11, "L11b").str(), make_id(11, "L11").str(),
                                              make_id(12, "L12").str()}));
   // The head of the fork choice comes last, so the stored order can be checked against what the
   // live database reported as its head.
   EXPECT_EQ(order.back(), before.legacy_head);
   jx::raw::unpack(ds, flag);
   ASSERT_TRUE(flag);
   jx::raw::unpack(ds, pending);
   EXPECT_EQ(pending.str(), before.tolvane_pending);
   block_state troot;
   jx::raw::unpack(ds, troot);
   jx::raw::unpack(ds, count);
   ASSERT_EQ(count.value, 4u);
   // The vector still holds the three legacy ids, which must go before the newer section is
   // collected.
   order.clear();
   for (uint32_t i = 0; i < count.value; ++i) {
      block_state b;
      jx::raw::unpack(ds, b);
      order.push_back(b.block_id.str());
   }
   EXPECT_EQ(order.back(), before.tolvane_head);
   // The second section ends the file; the writer adds nothing after it.
   EXPECT_EQ(ds.remaining(), 0u);
}

// ---- the read-only open ----

TEST(ForkDatabaseFile, ReadOnlyOpenLoadsAndLeavesTheFileByteForByte) {
   temp_dir dir;
   sample smp;
   const snapshot_of before = write_sample(dir.path, smp);
   const auto bytes = read_bytes(dir.path / "fork_db.dat");
   // Comparing names as well as bytes shows that the read-only open creates nothing beside the
   // file, not even for a moment that outlasts the database.
   const auto names = listing(dir.path);
   {
      // The inner scope makes the destructor run before the file is compared, so the bytes checked
      // below have survived open, explicit close and destruction.
      fork_database db(dir.path);
      db.open_read_only(accept_all);
      EXPECT_TRUE(db.is_read_only());
      EXPECT_EQ(snapshot(db, ids_of(smp.legacy.nodes), ids_of(smp.tolvane.nodes)), before);
      EXPECT_EQ(db.fetch_branch_from_head().size(), 3u);  // T23, T22, T21
      db.close();                                         // explicit close writes nothing either
      // A read-only close keeps the blocks in memory, unlike a writing close, which empties what
      // it wrote. The 4 are T21, T22, T22b and T23: with the selector at both, the size is that of
      // the newer tree and not 7.
      EXPECT_EQ(db.size(), 4u);
   }
   EXPECT_TRUE(jx_test::same_bytes(read_bytes(dir.path / "fork_db.dat"), bytes));
   EXPECT_EQ(listing(dir.path), names);
}

TEST(ForkDatabaseFile, AFileThatIsNotRegularIsRefusedByNameWithoutWaiting) {
   temp_dir dir;
   const fs::path file = dir.path / "fork_db.dat";
   ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
   // In a child, which the helper ends when it waits on the pipe: a pipe without a writer would block a
   // plain open for good. The verdict is what the child said, never how long it took.
   const std::string said = jx_test::answer_in_child([&]() -> std::string {
      // The exception is turned into text inside the child, because only a string comes back to
      // the parent. The word "loaded" stands for an open that did not refuse.
      try {
         fork_database db(dir.path);
         db.open_read_only(accept_all);
      } catch (const jx::exception& e) {
         return e.top_message();
      }
      return "loaded";
   });
   EXPECT_EQ(said, "cannot read " + file.generic_string() + ": it is a named pipe (FIFO), not a regular file");
   // The refusal must leave the pipe in place, neither removed nor replaced by a regular file.
   EXPECT_TRUE(fs::is_fifo(file));
}

TEST(ForkDatabaseFile, ReadOnlyOpenWithoutDirectoryCreatesNothing) {
   temp_dir dir;
   // Two levels are missing, so the check at the end on the upper one would also notice a
   // directory created only halfway.
   const fs::path missing = dir.path / "blocks" / "reversible";
   {
      // The scope ends before the last check, so the destructor is covered as well: closing a
      // read-only database must not create the path either.
      fork_database db(missing);
      EXPECT_FALSE(db.file_exists());
      db.open_read_only(accept_all);
      EXPECT_TRUE(is_empty(db));
   }
   EXPECT_FALSE(fs::exists(dir.path / "blocks"));
}

TEST(ForkDatabaseFile, NodeOpenWithoutFileCreatesTheDirectoryOnly) {
   temp_dir dir;
   const fs::path missing = dir.path / "blocks" / "reversible";
   fork_database db(missing);
   db.open(accept_all);
   // Here the directory is created with its parents, where the read-only open creates none. It
   // stays empty because nothing has been written yet, and the selector stays at its starting
   // value, legacy.
   EXPECT_TRUE(fs::is_directory(missing));
   EXPECT_TRUE(listing(missing).empty());
   EXPECT_TRUE(is_empty(db));
   EXPECT_EQ(db.get_in_use(), in_use_t::legacy);
}

// ---- damaged files ----

/// Opens `bytes` as "fork_db.dat" read-only; returns the file the error names or "" when it loaded.
/// Checks that a refused file leaves the fork database empty and the file unchanged.
std::string open_damaged(const fs::path& dir, const std::vector<char>& bytes, bool* loaded = nullptr) {
   // Replaces whatever the previous call left, so one directory serves hundreds of damaged
   // variants in turn.
   write_bytes(dir / "fork_db.dat", bytes);
   std::string error;
   {
      fork_database db(dir);
      try {
         db.open_read_only(accept_all);
         // Only ever set to true, so the caller must start it at false. It tells a loaded file
         // from a refused one whose error names no file, since both give an empty string.
         if (loaded) *loaded = true;
      } catch (const jx::exception& e) {
         // the last message names the file
         error = chain_test::arg(e, e.get_log().size() - 1, "fork_db_file");
         EXPECT_TRUE(is_empty(db)) << e.to_detail_string();
         // The damaged files come from a sample whose selector is both, so this shows that a
         // selector already read from the header is not kept when a later part is refused.
         EXPECT_EQ(db.get_in_use(), in_use_t::legacy);
      }
   }
   // Checked after the database is gone and for both outcomes, so neither a load nor a refusal may
   // touch the file.
   EXPECT_TRUE(jx_test::same_bytes(read_bytes(dir / "fork_db.dat"), bytes));
   return error;
}

TEST(ForkDatabaseFile, CutsOfTheFileAreRefusedWhole) {
   temp_dir dir;
   sample smp;
   write_sample(dir.path, smp);
   const auto bytes = read_bytes(dir.path / "fork_db.dat");
   // Every cut in the header and the last bytes, and a spread through the sections: each
   // field kind is cut somewhere, and each refusal unwinds through every nested decoder.
   std::vector<size_t> cuts;
   // Starts at 0, the empty file, and stops short of the full size, since the whole file would
   // load. Cuts 0 to 63 are all taken; after that 70, 77, 84 and so on, until the last 16 cuts are
   // all taken again.
   for (size_t cut = 0; cut < bytes.size(); ++cut)
      if (cut < 64 || bytes.size() - cut <= 16 || cut % 7 == 0) cuts.push_back(cut);
   for (const size_t cut : cuts) {
      const std::vector<char> part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
      bool loaded = false;
      const std::string error = open_damaged(dir.path, part, &loaded);
      EXPECT_FALSE(loaded) << "cut at " << cut;
      EXPECT_EQ(error, (dir.path / "fork_db.dat").generic_string()) << "cut at " << cut;
   }
}

TEST(ForkDatabaseFile, FlippedBitsNeverCrashAndNeverLoadPartly) {
   temp_dir dir;
   sample smp;
   write_sample(dir.path, smp);
   const auto bytes = read_bytes(dir.path / "fork_db.dat");
   // The fixed seed gives the same positions and bits on every run, so a failing round can be
   // repeated.
   std::mt19937 rng(20);
   for (int round = 0; round < 400; ++round) {
      // Each round starts from the intact bytes, so exactly one bit differs from a valid file and
      // damage does not add up.
      auto damaged = bytes;
      const size_t pos = rng() % damaged.size();
      damaged[pos] = static_cast<char>(damaged[pos] ^ (1 << (rng() % 8)));
      // Loaded or refused: either way nothing crashes and open_damaged checks emptiness on refusal.
      open_damaged(dir.path, damaged);
   }
}

/// The header of a version 3 file with the given selector and flags.
std::vector<char> header(uint32_t magic, uint32_t version) {
   // Holds the magic number and the version only, 8 bytes. Callers add the selector and flags
   // themselves for version 3; a version 1 file goes straight on with its section.
   std::vector<char> out;
   append(out, magic);
   append(out, version);
   return out;
}

// Lays a section out as the file does: pending id, root, count, blocks. Blocks are written in the
// order given, with no sorting or checking, so tests can build sections the real writer would not.
// Passing a declared count makes it disagree with the number of blocks that follow.
template <typename BSP>
std::vector<char> section(const block_id_type& pending, const BSP& root, const std::vector<BSP>& blocks,
                          std::optional<uint32_t> declared = std::nullopt) {
   std::vector<char> out;
   append(out, pending);
   // Packs the state itself and not the pointer, so neither the root nor a block may be null.
   append(out, *root);
   append(out, jx::unsigned_int(declared.value_or(static_cast<uint32_t>(blocks.size()))));
   for (const auto& b : blocks) append(out, *b);
   return out;
}

TEST(ForkDatabaseFile, HeaderRefusalsNameTheFile) {
   temp_dir dir;
   struct header_case {
      const char* name;
      std::vector<char> bytes;
      int64_t code;
      const char* format;
   };
   // Both flags are appended, the second one always 0, so the selector or the first flag is the
   // only thing that can be wrong in these cases.
   auto v3 = [](uint32_t selector, uint8_t legacy_flag) {
      auto h = header(0x30510fdb, 3);
      append(h, selector);
      h.push_back(static_cast<char>(legacy_flag));
      h.push_back(0);
      return h;
   };
   // The magic and version cases stop after 8 bytes, because the refusal must come before the
   // selector is read. Selector 3 is the first value above both, which is 2. Version 2 lies
   // between the loadable 1 and 3 and has a message of its own. A flag of 2 fails in the bool
   // decoder, since 2 & ~1 is 2 and not 0.
   const std::vector<header_case> cases = {
       {"magic", header(0x30510fdc, 3), fork_database_exception::code_value,
        "Fork database file '${filename}' has unexpected magic number: ${actual_totem}. Expected ${t}"},
       {"version 0", header(0x30510fdb, 0), fork_database_exception::code_value,
        "Unsupported version of fork database file '${filename}'. Fork database version is ${version} while code "
        "supports version(s) [${min},${max}]"},
       {"version 2", header(0x30510fdb, 2), fork_database_exception::code_value,
        "Version 2 of fork_database (created by Brivon 1.0.0) is not supported"},
       {"version 4", header(0x30510fdb, 4), fork_database_exception::code_value,
        "Unsupported version of fork database file '${filename}'. Fork database version is ${version} while code "
        "supports version(s) [${min},${max}]"},
       {"selector 3", v3(3, 0), fork_database_exception::code_value,
        "Fork database file '${filename}' has unknown in-use selector ${selector}"},
       {"selector max", v3(0xFFFFFFFF, 0), fork_database_exception::code_value,
        "Fork database file '${filename}' has unknown in-use selector ${selector}"},
       {"legacy flag 2", v3(0, 2), jx::assert_exception::code_value, "(b & ~1) == 0: "},
   };
   for (const auto& c : cases) {
      write_bytes(dir.path / "fork_db.dat", c.bytes);
      fork_database db(dir.path);
      try {
         db.open_read_only(accept_all);
         ADD_FAILURE() << c.name << ": accepted";
      } catch (const jx::exception& e) {
         EXPECT_EQ(e.code(), c.code) << c.name;
         // The message is searched for in the whole log, because outer layers add their own
         // entries after it; the last of them names the file.
         const auto f = chain_test::formats(e);
         EXPECT_NE(std::find(f.begin(), f.end(), std::string(c.format)), f.end()) << c.name << ": " << e.to_detail_string();
         EXPECT_EQ(chain_test::arg(e, e.get_log().size() - 1, "fork_db_file"), (dir.path / "fork_db.dat").generic_string())
             << c.name;
         EXPECT_TRUE(is_empty(db)) << c.name;
      }
      EXPECT_TRUE(jx_test::same_bytes(read_bytes(dir.path / "fork_db.dat"), c.bytes)) << c.name;
   }
}

TEST(ForkDatabaseFile, MagicErrorCarriesTheValueRead) {
   temp_dir dir;
   write_bytes(dir.path / "fork_db.dat", header(0x12345678, 3));
   fork_database db(dir.path);
   try {
      db.open(accept_all);
      FAIL() << "accepted";
   } catch (const fork_database_exception& e) {
      // Arguments are kept as decimal text: 0x12345678 is 305419896, and the expected 0x30510fdb
      // is 810618843.
      EXPECT_EQ(chain_test::arg(e, 0, "actual_totem"), "305419896");
      EXPECT_EQ(chain_test::arg(e, 0, "t"), "810618843");
   }
   EXPECT_TRUE(fs::exists(dir.path / "fork_db.dat"));  // the node's open keeps a refused file too
}

// States that are in no fork database yet, so a test can pack them in any order, damage copies of
// them, or add them itself. Each chain is linked: L10, L11, L12 and T20, T21.
struct built_trees {
   tree_model<block_state_legacy_ptr> legacy;
   tree_model<block_state_ptr> tolvane;
   block_state_legacy_ptr lroot, l11, l12;
   block_state_ptr troot, t21;
   built_trees() {
      lroot = legacy.set_root({10, "L10", make_id(9, "L9"), 100, 8});
      l11 = legacy.make({11, "L11", make_id(10, "L10"), 101, 9});
      l12 = legacy.make({12, "L12", make_id(11, "L11"), 102, 9});
      troot = tolvane.set_root({20, "T20", make_id(19, "T19"), 200, 0, 19, true});
      t21 = tolvane.make({21, "T21", make_id(20, "T20"), 201, 0, 20, true});
   }
};

TEST(ForkDatabaseFile, SectionContentRefusals) {
   temp_dir dir;
   built_trees t;
   // A copy is damaged, because the cases on order, duplicates and counts still need the intact
   // t.l11.
   auto no_block = std::make_shared<block_state_legacy>(*t.l11);
   no_block->block.reset();
   auto no_features = std::make_shared<block_state_legacy>(*t.l11);
   no_features->activated_protocol_features.reset();

   struct content_case {
      const char* name;
      std::vector<char> bytes;
      int64_t code;
      std::string format;
   };
   // Version 1 has neither selector nor flags: a single legacy section follows the 8-byte header.
   auto v1 = [&](const std::vector<char>& sec) {
      auto h = header(0x30510fdb, 1);
      h.insert(h.end(), sec.begin(), sec.end());
      return h;
   };
   // Version 3 with selector 1, the legacy flag clear and the newer flag set, so the reader goes
   // straight to the newer section.
   auto v3_tolvane = [&](const std::vector<char>& sec) {
      auto h = header(0x30510fdb, 3);
      append(h, uint32_t(1));
      h.push_back(0);
      h.push_back(1);
      h.insert(h.end(), sec.begin(), sec.end());
      return h;
   };
   // The section holds one block whatever count is declared. With 2 declared the reader runs out
   // of data at the second block; with 0xFFFFFFFF it must fail the same way and not act on the
   // count up front.
   auto huge = [&](uint32_t declared) { return v1(section(block_id_type(), t.lroot, {t.l11}, declared)); };
   // Built by unpacking the packed form of T21, which gives a separate state, so clearing its
   // links leaves t.t21 whole.
   auto bad_core = std::make_shared<block_state>();
   {
      // a core without links cannot rank the block
      auto bytes = jx::raw::pack(*t.t21);
      jx::datastream<const char*> ds(bytes.data(), bytes.size());
      jx::raw::unpack(ds, *bad_core);
      bad_core->core.links.clear();
   }
   const std::string null_block = "Fork database file '${filename}' holds block state ${id} without its block";
   // Code 0 and an empty format mean that the case checks neither: for wrong counts only the
   // refusal, the file name and the empty database matter. In the parent case L12 comes first and
   // names L11, which has not been added yet.
   const std::vector<content_case> cases = {
       {"block without its block", v1(section(block_id_type(), t.lroot, {no_block})),
        fork_database_exception::code_value, null_block},
       {"block without features", v1(section(block_id_type(), t.lroot, {no_features})),
        fork_database_exception::code_value,
        "Fork database file '${filename}' holds block state ${id} without its activated protocol features"},
       {"block before its parent", v1(section(block_id_type(), t.lroot, {t.l12, t.l11})),
        unlinkable_block_exception::code_value, "fork_db unlinkable block ${id} previous ${p}"},
       {"duplicate block", v1(section(block_id_type(), t.lroot, {t.l11, t.l11})), fork_database_exception::code_value,
        "duplicate block added: ${id}"},
       {"count above the blocks present", huge(2), 0, ""},
       {"largest count", huge(0xFFFFFFFF), 0, ""},
       {"core without links", v3_tolvane(section(block_id_type(), t.troot, {bad_core})),
        block_validate_exception::code_value, "finality core holds no QC links"},
   };
   for (const auto& c : cases) {
      write_bytes(dir.path / "fork_db.dat", c.bytes);
      fork_database db(dir.path);
      try {
         db.open_read_only(accept_all);
         ADD_FAILURE() << c.name << ": accepted";
      } catch (const jx::exception& e) {
         if (c.code != 0) {
            EXPECT_EQ(e.code(), c.code) << c.name << ": " << e.to_detail_string();
         }
         if (!c.format.empty()) {
            const auto f = chain_test::formats(e);
            EXPECT_NE(std::find(f.begin(), f.end(), c.format), f.end()) << c.name << ": " << e.to_detail_string();
         }
         EXPECT_EQ(chain_test::arg(e, e.get_log().size() - 1, "fork_db_file"), (dir.path / "fork_db.dat").generic_string())
             << c.name;
         // Only messages with this placeholder carry the argument. Entry 0 is the oldest message,
         // the one raised where the fault was found.
         if (c.format.find("${filename}") != std::string::npos) {
            EXPECT_EQ(chain_test::arg(e, 0, "filename"), (dir.path / "fork_db.dat").generic_string()) << c.name;
         }
         EXPECT_TRUE(is_empty(db)) << c.name;
      }
      EXPECT_TRUE(jx_test::same_bytes(read_bytes(dir.path / "fork_db.dat"), c.bytes)) << c.name;
   }
}

// A node started from a snapshot has a root without its block: its file must load, in both
// modes, with the blocks that follow the root, and be written back the same.
TEST(ForkDatabaseFile, RootWithoutItsBlockLoadsAndIsWrittenBack) {
   temp_dir dir;
   built_trees t;
   // Copies are stripped so that the shared trees keep their blocks. A null block is accepted for
   // the root alone; the same state as an ordinary block is refused in the content test.
   auto lroot = std::make_shared<block_state_legacy>(*t.lroot);
   lroot->block.reset();
   auto troot = std::make_shared<block_state>();
   {
      const auto packed = jx::raw::pack(*t.troot);
      jx::datastream<const char*> ds(packed.data(), packed.size());
      jx::raw::unpack(ds, *troot);
      troot->block.reset();
   }
   auto bytes = header(0x30510fdb, 3);
   // Selector 2 with both flags set: each flag byte comes directly before its own section, not
   // together with the other one after the selector.
   append(bytes, uint32_t(2));
   bytes.push_back(1);
   const auto lsec = section(block_id_type(), lroot, {t.l11, t.l12});
   bytes.insert(bytes.end(), lsec.begin(), lsec.end());
   bytes.push_back(1);
   const auto tsec = section(block_id_type(), troot, {t.t21});
   bytes.insert(bytes.end(), tsec.begin(), tsec.end());
   write_bytes(dir.path / "fork_db.dat", bytes);
   {
      fork_database db(dir.path);
      db.open(accept_all);
      EXPECT_EQ(db.get_in_use(), in_use_t::both);
      // An ASSERT inside these lambdas leaves only the lambda, so the rest of the test still runs
      // after a failure. It keeps a null root from being dereferenced on the next line.
      db.apply_legacy<void>([&](const auto& f) {
         ASSERT_TRUE(f.root());
         EXPECT_EQ(id_of(*f.root()), make_id(10, "L10"));
         EXPECT_FALSE(f.root()->block);
         EXPECT_EQ(id_of(*f.head()), make_id(12, "L12"));
         EXPECT_EQ(f.size(), 2u);
      });
      db.apply_tolvane<void>([&](const auto& f) {
         ASSERT_TRUE(f.root());
         EXPECT_EQ(id_of(*f.root()), make_id(20, "T20"));
         EXPECT_FALSE(f.root()->block);
         EXPECT_EQ(id_of(*f.head()), make_id(21, "T21"));
      });
   }  // written again at destruction
   // The open above removed the file, so its presence now proves that the destructor wrote it,
   // root without block included.
   ASSERT_TRUE(fs::exists(dir.path / "fork_db.dat"));
   fork_database again(dir.path);
   again.open(accept_all);
   again.apply_legacy<void>([&](const auto& f) {
      ASSERT_TRUE(f.root());
      EXPECT_EQ(id_of(*f.root()), make_id(10, "L10"));
      EXPECT_EQ(id_of(*f.head()), make_id(12, "L12"));
   });
}

TEST(ForkDatabaseFile, VersionOneFileAndTrailingBytes) {
   temp_dir dir;
   built_trees t;
   auto bytes = header(0x30510fdb, 1);
   // The pending id belongs to no block in the section, which shows that it is carried over as
   // stored and not looked up.
   const auto sec = section(make_id(15, "P15"), t.lroot, {t.l11, t.l12});
   bytes.insert(bytes.end(), sec.begin(), sec.end());
   bytes.push_back('x');  // appended bytes are ignored
   write_bytes(dir.path / "fork_db.dat", bytes);
   fork_database db(dir.path);
   // Set to something other than legacy on purpose: version 1 stores no selector, so the check
   // below shows that opening such a file sets legacy itself.
   db.set_in_use(in_use_t::tolvane);
   db.open(accept_all);
   EXPECT_FALSE(fs::exists(dir.path / "fork_db.dat"));
   EXPECT_EQ(db.get_in_use(), in_use_t::legacy);
   EXPECT_EQ(db.size(), 2u);
   db.apply_legacy<void>([&](const auto& f) {
      EXPECT_EQ(id_of(*f.root()), make_id(10, "L10"));
      EXPECT_TRUE(f.root()->validated.load());  // the root is validated whatever was stored
      EXPECT_EQ(f.pending_tolvane_lib_id(), make_id(15, "P15"));
      EXPECT_EQ(id_of(*f.head()), make_id(12, "L12"));
   });
}

// A file may say both and yet hold no section. Opening it is a success with nothing loaded, so the
// selector is taken over and the file is removed like any other that was read.
TEST(ForkDatabaseFile, SelectorWithBothFlagsClearIsKeptAndTheFileDeleted) {
   temp_dir dir;
   auto bytes = header(0x30510fdb, 3);
   append(bytes, uint32_t(2));
   bytes.push_back(0);
   bytes.push_back(0);
   write_bytes(dir.path / "fork_db.dat", bytes);
   fork_database db(dir.path);
   db.open(accept_all);
   EXPECT_EQ(db.get_in_use(), in_use_t::both);
   EXPECT_TRUE(is_empty(db));
   EXPECT_FALSE(fs::exists(dir.path / "fork_db.dat"));
   // "already both" with no tolvane root still logs without failing
   brivon_test::log_capture logs;
   built_trees t;
   db.switch_from_legacy(t.troot);
   EXPECT_TRUE(logs.contains("Switching fork_db from legacy, already both root"));
   EXPECT_EQ(db.get_in_use(), in_use_t::both);
}

TEST(ForkDatabaseFile, ValidatorSeesParentFeaturesAndActivationsAndItsRefusalKeepsTheDatabaseEmpty) {
   temp_dir dir;
   tree_model<block_state_legacy_ptr> m;
   auto root = m.set_root({10, "L10", make_id(9, "L9"), 100, 8});
   // The root has feature a active, and the child activates z and b. The validator must be given
   // the parent's set, so it sees a alone and not the child's own activations.
   root->activated_protocol_features = feature_set({finality_test::digest_of("a")});
   node_spec s{11, "L11", make_id(10, "L10"), 101, 9};
   s.activates = {finality_test::digest_of("z"), finality_test::digest_of("b")};
   auto child = m.make(s);
   // Activates nothing, so it must not reach the validator; it is what makes the count of 1 below
   // meaningful.
   auto quiet = m.make({12, "L12", make_id(11, "L11"), 102, 9});
   auto bytes = header(0x30510fdb, 1);
   const auto sec = section(block_id_type(), root, {child, quiet});
   bytes.insert(bytes.end(), sec.begin(), sec.end());
   write_bytes(dir.path / "fork_db.dat", bytes);

   int calls = 0;
   {
      fork_database db(dir.path);
      // Read-only, so the file built above is still there unchanged for the refused open further
      // down.
      db.open_read_only([&](block_timestamp_type ts, const boost::container::flat_set<digest_type>& active,
                            const std::vector<digest_type>& activations) {
         ++calls;
         EXPECT_EQ(ts.slot, 101u);
         EXPECT_EQ(active.size(), 1u);
         EXPECT_EQ(active.count(finality_test::digest_of("a")), 1u);
         EXPECT_EQ(activations, s.activates);  // the producer's order
      });
      EXPECT_EQ(db.size(), 2u);
   }
   EXPECT_EQ(calls, 1);  // a block that activates nothing is not shown to the validator

   fork_database db(dir.path);
   try {
      // A plain standard exception is thrown, and it must come out as the chain's own type with
      // the original text kept as an argument.
      db.open([](block_timestamp_type, const auto&, const auto&) { throw std::runtime_error("feature z unknown"); });
      FAIL() << "accepted";
   } catch (const fork_database_exception& e) {
      const auto f = chain_test::formats(e);
      EXPECT_EQ(f.front(), "serialized fork database is incompatible with configured protocol features (${what})");
      EXPECT_EQ(chain_test::arg(e, 0, "what"), "feature z unknown");
   }
   // The root was read before the child was refused, so this also shows that it is not left
   // behind.
   EXPECT_TRUE(is_empty(db));
   EXPECT_TRUE(fs::exists(dir.path / "fork_db.dat"));
}

// ---- close ----

TEST(ForkDatabaseFile, CloseWithoutRootsWritesNothing) {
   temp_dir dir;
   // Declared before the database, so it is still capturing when the destructor logs its message.
   brivon_test::log_capture logs;
   {
      // Never opened and given no root: destruction alone must cope with that and leave no file.
      fork_database db(dir.path);
   }
   EXPECT_TRUE(logs.contains("No fork_database to persist"));
   EXPECT_FALSE(fs::exists(dir.path / "fork_db.dat"));
}

TEST(ForkDatabaseFile, CloseWritesTheSectionsTheSelectorCallsFor) {
   // One row is a selector, the trees that have a root, and the sections expected in the file.
   struct close_case {
      const char* name;
      in_use_t selector;
      bool legacy_root, tolvane_root;
      bool legacy_written, tolvane_written;
   };
   // The selected mode decides, but a rooted tree is not dropped for lack of the other: with newer
   // mode selected and both rooted, only the newer section is written, while with only a legacy
   // root the legacy section is written after all. The last row is the mirror image.
   const std::vector<close_case> cases = {
       {"tolvane, both rooted", in_use_t::tolvane, true, true, false, true},
       {"tolvane, legacy only", in_use_t::tolvane, true, false, true, false},
       {"both, both rooted", in_use_t::both, true, true, true, true},
       {"legacy, legacy only", in_use_t::legacy, true, false, true, false},
       {"legacy, tolvane only", in_use_t::legacy, false, true, false, true},
   };
   for (const auto& c : cases) {
      temp_dir dir;
      built_trees t;
      // Declared outside the scope because both are filled while the database lives and checked
      // after it is gone.
      size_t legacy_left = 0;
      std::vector<char> bytes;
      {
         fork_database db(dir.path);
         // Both instances must be reachable to set up either tree; the selector under test is set
         // only just before the close.
         db.set_in_use(in_use_t::both);
         if (c.legacy_root)
            db.apply_legacy<void>([&](auto& f) {
               f.reset_root(t.lroot);
               f.add(t.l11, ignore_duplicate_t::no);
            });
         if (c.tolvane_root)
            db.apply_tolvane<void>([&](auto& f) {
               f.reset_root(t.troot);
               f.add(t.t21, ignore_duplicate_t::no);
            });
         db.set_in_use(c.selector);
         db.close();
         // Read straight after the explicit close, so the bytes are those of that close and not of
         // the destructor.
         bytes = read_bytes(dir.path / "fork_db.dat");
         db.set_in_use(in_use_t::both);
         legacy_left = db.apply_legacy<size_t>([](const auto& f) { return f.size(); });
         EXPECT_EQ(db.apply_tolvane<size_t>([](const auto& f) { return f.size(); }), 0u) << c.name;
         db.set_in_use(c.selector);
      }
      // A close empties only the trees it wrote. In the first row the legacy tree has a root but
      // is not written, so L11 is still there and 1 is expected; in the other rows it is 0.
      EXPECT_EQ(legacy_left, c.legacy_root && !c.legacy_written ? 1u : 0u) << c.name;
      jx::datastream<const char*> ds(bytes.data(), bytes.size());
      uint32_t magic = 0, version = 0, selector = 0;
      bool flag = false;
      jx::raw::unpack(ds, magic);
      jx::raw::unpack(ds, version);
      jx::raw::unpack(ds, selector);
      EXPECT_EQ(selector, uint32_t(c.selector)) << c.name;
      jx::raw::unpack(ds, flag);
      EXPECT_EQ(flag, c.legacy_written) << c.name;
      // Sections carry no length, so the legacy one has to be decoded to its last block before the
      // next flag can be found.
      if (flag) {
         block_id_type pending;
         block_state_legacy root;
         jx::unsigned_int count;
         jx::raw::unpack(ds, pending);
         jx::raw::unpack(ds, root);
         jx::raw::unpack(ds, count);
         EXPECT_EQ(count.value, 1u) << c.name;
         block_state_legacy b;
         jx::raw::unpack(ds, b);
      }
      jx::raw::unpack(ds, flag);
      EXPECT_EQ(flag, c.tolvane_written) << c.name;
   }
}

TEST(ForkDatabaseFile, EmptySectionIsLoggedAndHoldsACountOfZero) {
   temp_dir dir;
   built_trees t;
   brivon_test::log_capture logs(jx::log_level::info);
   {
      fork_database db(dir.path);
      // Only a root and no blocks: the section is still written, because the root alone is needed
      // to go on from.
      db.apply_legacy<void>([&](auto& f) { f.reset_root(t.lroot); });
   }
   EXPECT_TRUE(logs.contains("Writing empty fork_database with root 10:" + make_id(10, "L10").str()));
   const auto bytes = read_bytes(dir.path / "fork_db.dat");
   const auto root_bytes = jx::raw::pack(*t.lroot);
   // header 12, flag 1, pending 32, root, count 1 byte (00), tolvane flag 1 (00)
   ASSERT_EQ(bytes.size(), 12u + 1 + 32 + root_bytes.size() + 1 + 1);
   // The index skips header, flag, pending id and root, and so lands on the count byte. The size
   // is asserted first, which keeps this index in range.
   EXPECT_EQ(bytes[12 + 1 + 32 + root_bytes.size()], 0);
}

TEST(ForkDatabaseFile, CloseIntoAMissingDirectoryRaisesNothingAndKeepsTheOldFile) {
   temp_dir dir;
   built_trees t;
   brivon_test::log_capture logs(jx::log_level::info);
   const fs::path gone = dir.path / "gone";
   fs::create_directories(gone);
   fork_database db(gone);
   db.apply_legacy<void>([&](auto& f) {
      f.reset_root(t.lroot);
      f.add(t.l11, ignore_duplicate_t::no);
   });
   // The directory existed when the database was built and vanishes before the close, so it is the
   // write itself that fails.
   fs::remove_all(gone);
   // Close also runs from the destructor, where an exception would end the process, so a failed
   // write is logged instead.
   EXPECT_NO_THROW(db.close());
   EXPECT_TRUE(logs.contains("Writing fork_database 1 blocks with root 10:"));
   EXPECT_TRUE(logs.contains("Unable to write fork_database file"));
   // The blocks are dropped although the write failed, and close does not bring the directory back
   // the way the node's open does.
   EXPECT_EQ(db.size(), 0u);
   EXPECT_FALSE(fs::exists(gone));
}

TEST(ForkDatabaseFile, RewriteReplacesTheFileWholeAndLeavesNoTemporary) {
   temp_dir dir;
   sample smp;
   write_sample(dir.path, smp);
   {
      // Open removes the file and the destructor writes it anew, so this scope is one full
      // rewrite.
      fork_database db(dir.path);
      db.open(accept_all);
   }  // writes the same content again
   const auto names = listing(dir.path);
   EXPECT_EQ(names, (std::set<std::string>{"fork_db.dat"}));
   fork_database db(dir.path);
   db.open(accept_all);
   EXPECT_EQ(snapshot(db, ids_of(smp.legacy.nodes), ids_of(smp.tolvane.nodes)).tolvane_blocks.size(), 4u);
}

}  // namespace

namespace {

TEST(ForkDatabaseFile, ValidatorRefusalsAreTranslatedByKind) {
   temp_dir dir;
   tree_model<block_state_legacy_ptr> m;
   auto root = m.set_root({10, "L10", make_id(9, "L9"), 100, 8});
   node_spec s{11, "L11", make_id(10, "L10"), 101, 9};
   // At least one activation is needed, or the validator would not be called and no case could be
   // refused.
   s.activates = {finality_test::digest_of("z")};
   auto child = m.make(s);
   auto bytes = header(0x30510fdb, 1);
   const auto sec = section(block_id_type(), root, {child});
   bytes.insert(bytes.end(), sec.begin(), sec.end());
   write_bytes(dir.path / "fork_db.dat", bytes);

   const std::string incompatible = "serialized fork database is incompatible with configured protocol features";
   // One row is what the validator throws, the code the caller must see, and the exact list of
   // message formats.
   struct refusal {
      const char* name;
      std::function<void()> raise;
      int64_t code;
      std::vector<std::string> formats;  // the log, oldest first; the file context last
   };
   // A chain error keeps its own code and gains a message. Other library errors and standard ones
   // become a fork database error, and a thrown int becomes an unhandled exception. Out of memory
   // is the exception to all this: it gets no incompatibility message, since it says nothing about
   // the features.
   const std::vector<refusal> cases = {
       {"chain error: same object, message appended",
        [] { JX_THROW_EXCEPTION(protocol_feature_exception, "feature ${f} unknown", ("f", "z")); },
        protocol_feature_exception::code_value,
        {"feature ${f} unknown", incompatible, ""}},
       {"other coded error: wrapped with its messages",
        [] { JX_THROW_EXCEPTION(jx::invalid_arg_exception, "bad feature list", ); },
        fork_database_exception::code_value,
        {incompatible, "bad feature list", ""}},
       {"standard error: its text in the message",
        [] { throw std::out_of_range("past the end"); },
        fork_database_exception::code_value,
        {incompatible + " (${what})", ""}},
       {"anything else", [] { throw 42; }, jx::unhandled_exception::code_value, {incompatible, ""}},
       {"out of memory passes the fork database unchanged", [] { throw std::bad_alloc(); },
        jx::std_exception_wrapper::code_value, {"${what}: "}},
   };
   for (const auto& c : cases) {
      fork_database db(dir.path);
      try {
         db.open_read_only([&](block_timestamp_type, const auto&, const auto&) { c.raise(); });
         ADD_FAILURE() << c.name << ": accepted";
      } catch (const jx::exception& e) {
         EXPECT_EQ(e.code(), c.code) << c.name;
         // The whole list is compared, not searched, so a message that is missing, doubled or out
         // of order fails the case.
         EXPECT_EQ(chain_test::formats(e), c.formats) << c.name << ": " << e.to_detail_string();
         // For the out of memory case no entry matches and the loop checks nothing.
         for (const auto& m : e.get_log())
            if (m.get_format().starts_with(incompatible)) {
               EXPECT_EQ(m.get_context().get_method(), "add_impl") << c.name;
               EXPECT_EQ(m.get_context().get_log_level(), jx::log_level::warn) << c.name;
            }
         EXPECT_TRUE(is_empty(db)) << c.name;
      }
      // The file is written once before the loop, so each case depends on the one before having
      // left it unchanged.
      EXPECT_TRUE(jx_test::same_bytes(read_bytes(dir.path / "fork_db.dat"), bytes)) << c.name;
   }
}

}  // namespace

namespace {

TEST(ForkDatabaseFile, LeftoversOfAnInterruptedWriteGoWithTheNodeOpenOnly) {
   temp_dir dir;
   sample smp;
   write_sample(dir.path, smp);
   // Imitates the name of a temporary file beside fork_db.dat that a write cut short would leave
   // behind.
   const fs::path leftover = dir.path / ".fork_db.dat.tmp-abcd1234";
   write_bytes(leftover, {'x'});
   {
      fork_database db(dir.path);
      db.open_read_only(accept_all);
   }
   EXPECT_TRUE(fs::exists(leftover));  // read-only: nothing removed
   {
      fork_database db(dir.path);
      db.open(accept_all);
      // Checked while the database is open, so it is the open that clears the leftover and not the
      // write at close.
      EXPECT_FALSE(fs::exists(leftover));
   }
   // By now the destructor has written the file back, so the directory holds it and nothing else.
   EXPECT_EQ(listing(dir.path), (std::set<std::string>{"fork_db.dat"}));
}

}  // namespace
