// The catalog of retained parts and the partitioned block log built on it.

#include "block_log/block_log_tools_util.hpp"

#include <korvo/chain/log_catalog.hpp>

#include "support/log_capture.hpp"

#include "../../../libjx/tests/child_answer.hpp"
#include "../../../libjx/tests/failing_calls.hpp"
#include "../../../libjx/tests/byte_comparisons.hpp"

#include <gtest/gtest.h>

#include <cerrno>

using namespace tools_test;

namespace {

class catalog_fixture : public ::testing::Test {
 protected:
   scratch_dir tmp;
   made_log src;
   fs::path parts() const { return tmp.path() / "parts"; }
   void SetUp() override { src = make_log(tmp.path() / "src", 1, 300); }
   void part(uint32_t a, uint32_t b) { block_log::extract_block_range(tmp.path() / "src", parts(), a, b); }
};

std::string stem(uint32_t a, uint32_t b) { return "blocks-" + std::to_string(a) + "-" + std::to_string(b); }

/// A partitioned log's configuration: parts of 100 blocks in "retained", ten of them kept.
partitioned_blocklog_config parts_of_100() {
   partitioned_blocklog_config cfg;
   cfg.retained_dir = "retained";
   cfg.stride = 100;
   cfg.max_retained_files = 10;
   return cfg;
}

/// Blocks 1 to 250 of unsigned blocks written through a partitioned log of `cfg` in `dir`: parts
/// 1-100 and 101-200 retained, 201-250 in its blocks.log.
void write_parted_log(const fs::path& dir, const partitioned_blocklog_config& cfg) {
   test_support::block_generator::options o;
   o.sign = false;
   test_support::block_generator gen(o);
   block_log bl(dir, cfg);
   bl.reset(genesis_state(), gen.next());
   for (int i = 0; i < 249; ++i) {
      const auto b = gen.next();
      bl.append(b, b->calculate_id());
   }
}

}  // namespace

TEST_F(catalog_fixture, open_keeps_the_part_reaching_further) {
   part(1, 100);
   part(1, 200);
   part(50, 150);
   fs::create_directories(parts() / "blocks-1-2.log");  // a directory named like a part
   fs::copy_file(parts() / "blocks-1-100.log", parts() / "blocks-1-100.log.bak");
   log_catalog c;
   c.open({}, parts(), {});
   ASSERT_EQ(c.entries.size(), 2u);
   EXPECT_EQ(c.entries.at(1).last_block_num, 200u);
   EXPECT_EQ(c.entries.at(1).base_path, parts() / "blocks-1-200");
   EXPECT_EQ(c.entries.at(50).last_block_num, 150u);
   EXPECT_EQ(c.chain_id(), src.chain_id);
}

TEST_F(catalog_fixture, open_rebuilds_a_stale_index_and_resolves_directories) {
   part(1, 100);
   auto idx = slurp(parts() / "blocks-1-100.index");
   const auto good = idx;
   idx.resize(16);
   spit(parts() / "blocks-1-100.index", idx);
   {
      log_catalog c;
      c.open(tmp.path(), "parts", "archive");
      EXPECT_EQ(c.retained_dir, parts());
      EXPECT_EQ(c.archive_dir, tmp.path() / "archive");
      EXPECT_TRUE(fs::is_directory(tmp.path() / "archive"));
   }
   EXPECT_TRUE(jx_test::same_bytes(slurp(parts() / "blocks-1-100.index"), good));
   // Without rebuilding, the stale index is only marked.
   spit(parts() / "blocks-1-100.index", idx);
   log_catalog c;
   c.open({}, parts(), {}, "blocks", R"(-\d+-\d+\.log)", false);
   EXPECT_FALSE(c.entries.at(1).index_matches);
   EXPECT_TRUE(jx_test::same_bytes(slurp(parts() / "blocks-1-100.index"), idx));
}

TEST_F(catalog_fixture, a_part_of_another_chain_is_refused) {
   part(1, 100);
   // A part of another chain: block 101.. with a different chain id in its preamble.
   part(101, 200);
   auto bytes = slurp(parts() / "blocks-101-200.log");
   bytes[8] = static_cast<char>(bytes[8] ^ 0x55);
   spit(parts() / "blocks-101-200.log", bytes);
   log_catalog c;
   EXPECT_TRUE(thrown_message([&] { c.open({}, parts(), {}); }).find("has a different chain id") != std::string::npos);
}

// A part whose name stands in its folder but leads nowhere (a link into a disk that is not
// mounted) is never taken for a missing part: left out, its blocks would be missing from
// whatever is made of the catalog, and its index would be rebuilt through the link.
TEST_F(catalog_fixture, a_part_whose_link_leads_nowhere_stops_the_catalog) {
   // The folder a link leads into stands; the file it names does not.
   const fs::path unmounted = tmp.path() / "unmounted";
   fs::create_directories(unmounted);
   struct case_t {
      const char* what;
      bool log_linked;
      bool index_linked;
      const char* named;
   };
   for (const case_t cs : {case_t{"log and index", true, true, ".log"}, case_t{"the log", true, false, ".log"},
                           case_t{"the index", false, true, ".index"}}) {
      SCOPED_TRACE(cs.what);
      fs::remove_all(parts());
      part(1, 100);
      part(101, 200);
      part(201, 300);
      for (const auto& [linked, ext] : {std::pair{cs.log_linked, ".log"}, std::pair{cs.index_linked, ".index"}}) {
         if (!linked) continue;
         const fs::path at = parts() / (stem(101, 200) + ext);
         fs::remove(at);
         fs::create_symlink(unmounted / (stem(101, 200) + ext), at);
      }
      for (const bool rebuild : {false, true}) {
         log_catalog c;
         const std::string said =
             thrown_message([&] { c.open({}, parts(), {}, "blocks", R"(-\d+-\d+\.log)", rebuild); });
         const std::string file = (parts() / (stem(101, 200) + cs.named)).generic_string();
         EXPECT_NE(said.find(file + ", a symbolic link to " + (unmounted / stem(101, 200)).generic_string()),
                   std::string::npos)
             << said;
         EXPECT_NE(said.find("which leads to no file: No such file or directory"), std::string::npos) << said;
         // Nothing is written through a link.
         EXPECT_TRUE(fs::is_empty(unmounted)) << said;
         EXPECT_EQ(fs::is_symlink(parts() / (stem(101, 200) + ".index")), cs.index_linked);
      }
   }
}

TEST_F(catalog_fixture, locate_block_throws_for_a_part_whose_link_leads_nowhere) {
   part(10, 100);
   for (const char* ext : {".log", ".index"}) {
      SCOPED_TRACE(ext);
      fs::remove_all(parts());
      part(10, 100);
      log_catalog c;
      c.open({}, parts(), {});
      const fs::path at = parts() / (stem(10, 100) + ext);
      fs::remove(at);
      fs::create_symlink(tmp.path() / "unmounted" / at.filename(), at);
      const std::string said = thrown_message([&] { (void)c.locate_block(50); });
      EXPECT_NE(said.find(at.generic_string() + ", a symbolic link to"), std::string::npos) << said;
      EXPECT_NE(said.find("No such file or directory"), std::string::npos) << said;
   }
}

TEST_F(catalog_fixture, retaining_never_deletes_a_source_whose_name_is_taken) {
   part(1, 100);
   fs::create_directories(tmp.path() / "w");
   fs::copy_file(parts() / "blocks-1-100.log", tmp.path() / "w" / "blocks.log");
   fs::copy_file(parts() / "blocks-1-100.index", tmp.path() / "w" / "blocks.index");
   log_catalog c;
   c.open({}, parts(), {});
   EXPECT_TRUE(thrown_message([&] { c.add_part(1, 100, tmp.path() / "w", "blocks"); }).find("already exists") !=
               std::string::npos);
   EXPECT_TRUE(fs::exists(tmp.path() / "w" / "blocks.log"));
   EXPECT_TRUE(fs::exists(tmp.path() / "w" / "blocks.index"));
   EXPECT_THROW(log_catalog::rename_if_not_exists(tmp.path() / "w" / "blocks.log", parts() / "blocks-1-100.log"),
                block_log_exception);
   EXPECT_TRUE(fs::exists(tmp.path() / "w" / "blocks.log"));
}

TEST_F(catalog_fixture, limit_archives_or_deletes_the_oldest) {
   part(1, 100);
   part(101, 200);
   struct case_t {
      bool archive;
   };
   for (const case_t cs : {case_t{false}, case_t{true}}) {
      SCOPED_TRACE(cs.archive ? "archive" : "delete");
      const fs::path dir = tmp.path() / (cs.archive ? "ra" : "rd");
      fs::create_directories(dir);
      for (auto s : {stem(1, 100), stem(101, 200)})
         for (auto ext : {".log", ".index"}) fs::copy_file(parts() / (s + ext), dir / (s + ext));
      log_catalog c;
      c.open({}, dir, cs.archive ? tmp.path() / (std::string("arch")) : fs::path());
      c.max_retained_files = 2;
      // The working pair of blocks 201..300.
      const fs::path w = tmp.path() / ("w" + std::string(cs.archive ? "a" : "d"));
      block_log::extract_block_range(tmp.path() / "src", w, 201, 300);
      fs::rename(w / (stem(201, 300) + ".log"), w / "blocks.log");
      fs::rename(w / (stem(201, 300) + ".index"), w / "blocks.index");
      c.add_part(201, 300, w, "blocks");
      EXPECT_EQ(c.entries.size(), 2u);
      EXPECT_EQ(c.entries.begin()->first, 101u);
      EXPECT_FALSE(fs::exists(dir / (stem(1, 100) + ".log")));
      EXPECT_TRUE(fs::exists(dir / (stem(201, 300) + ".log")));
      EXPECT_FALSE(fs::exists(w / "blocks.log"));
      EXPECT_EQ(fs::exists(tmp.path() / "arch" / (stem(1, 100) + ".log")), cs.archive);
      EXPECT_EQ(fs::exists(tmp.path() / "arch" / (stem(1, 100) + ".index")), cs.archive);
   }
}

TEST_F(catalog_fixture, locate_block_in_parts_gaps_and_edges) {
   part(10, 100);
   part(201, 300);
   log_catalog c;
   c.open({}, parts(), {});
   const auto idx = slurp(parts() / (stem(201, 300) + ".index"));
   struct case_t {
      uint32_t n;
      bool found;
   };
   for (const case_t cs : {case_t{9, false}, case_t{10, true}, case_t{100, true}, case_t{150, false},
                           case_t{201, true}, case_t{250, true}, case_t{300, true}, case_t{301, false}}) {
      SCOPED_TRACE(cs.n);
      const auto pos = c.locate_block(cs.n);
      EXPECT_EQ(pos.has_value(), cs.found);
      if (pos && cs.n >= 201) {
         EXPECT_EQ(*pos, le64(idx, 8 * (cs.n - 201)));
      }
   }
   fs::remove(parts() / (stem(10, 100) + ".index"));
   EXPECT_FALSE(c.locate_block(50));
   EXPECT_EQ(c.active_entry, ~uint64_t(0));
}

// A part that the system cannot read holds no answer about its blocks: EIO at the looks at its
// log or index, or at the reads of either, is thrown with its reason, never taken for a block that no
// part holds (a replay would end there as if the chain did).
TEST_F(catalog_fixture, locate_block_throws_a_read_or_look_the_system_refused) {
   using jx_test::call_kind;
   part(10, 100);
   struct case_t {
      const char* what;
      call_kind kind;
      const char* file;
   };
   for (const case_t cs : {case_t{"the look at the log", call_kind::look, "blocks-10-100.log"},
                           case_t{"the look at the index", call_kind::look, "blocks-10-100.index"},
                           case_t{"the read of the log", call_kind::read, "blocks-10-100.log"},
                           case_t{"the read of the index", call_kind::read, "blocks-10-100.index"}}) {
      SCOPED_TRACE(cs.what);
      const std::string said = jx_test::answer_in_child([&]() -> std::string {
         log_catalog c;
         c.open({}, parts(), {});
         // Every such call fails, as on a disk whose sectors under the file went bad: a read
         // that the C library makes on its own while it seeks fails unseen, and the next read
         // reads again.
         if (!jx_test::fail_calls(cs.kind, cs.file, EIO, 1000)) return "skipped";
         try {
            return c.locate_block(50) ? "found" : "none";
         } catch (const std::exception& e) {
            return std::string("thrown: ") + e.what();
         }
      });
      if (said == "skipped") GTEST_SKIP() << "this system does not let a process answer its own calls (seccomp)";
      EXPECT_TRUE(said.starts_with("thrown: ")) << said;
      EXPECT_NE(said.find("Input/output error"), std::string::npos) << said;
   }
   // Its calls whole, the same catalog finds the block; a part removed since the catalog was
   // read still holds nothing (locate_block_in_parts_gaps_and_edges).
   log_catalog c;
   c.open({}, parts(), {});
   EXPECT_TRUE(c.locate_block(50));
}

TEST_F(catalog_fixture, partitioned_log_splits_reads_and_rejoins) {
   const fs::path dir = tmp.path() / "plog";
   test_support::block_generator::options o;
   o.sign = false;
   test_support::block_generator gen(o);
   block_map all;
   const partitioned_blocklog_config cfg = parts_of_100();
   {
      block_log bl(dir, cfg);
      auto b = gen.next();
      bl.reset(genesis_state(), b);
      all[1] = b->packed_bytes;
      for (int i = 0; i < 249; ++i) {
         b = gen.next();
         bl.append(b, b->calculate_id());
         all[b->block_num()] = b->packed_bytes;
      }
      EXPECT_EQ(bl.first_block_num(), 1u);
      for (uint32_t n : {1u, 100u, 101u, 200u, 201u, 250u}) {
         auto rb = bl.read_block_by_num(n);
         ASSERT_TRUE(rb) << n;
         EXPECT_EQ(rb->packed_bytes, all.at(n));
         EXPECT_EQ(bl.read_serialized_block_by_num(n), all.at(n));
         EXPECT_TRUE(bl.read_block_header_by_num(n));
      }
      EXPECT_FALSE(bl.read_block_by_num(251));
      EXPECT_EQ(bl.get_block_pos(50), npos);
   }
   EXPECT_EQ(parse_pair(dir / "retained" / "blocks-1-100.log", dir / "retained" / "blocks-1-100.index").blocks,
             range_of(all, 1, 100));
   const auto w = parse_dir(dir);
   EXPECT_EQ(w.first_block, 201u);
   EXPECT_EQ(w.blocks, range_of(all, 201, 250));

   // A working log emptied: the reopened log continues after the last retained block.
   fs::remove(dir / "blocks.log");
   fs::remove(dir / "blocks.index");
   block_log bl(dir, cfg);
   ASSERT_TRUE(bl.head());
   EXPECT_EQ(bl.head()->block_num(), 200u);
   EXPECT_EQ(bl.first_block_num(), 1u);
   EXPECT_EQ(thrown_message([&] { bl.reset(chain_id_type(jx::sha256::hash(std::string("other"))), 201); }),
             "Trying to reset to the chain to a different chain id");
}

// A retained part's index whose slot was damaged (its last slot whole, so the part is not
// indexed again) gives a block a span of other entries' bytes: a read of that block, whole or
// packed, is refused naming the part's index, and never reads nor sizes the span; a slot past the
// part's end is refused as before any read too.
TEST_F(catalog_fixture, a_damaged_slot_of_a_part_s_index_is_refused_before_the_span_is_read) {
   const fs::path dir = tmp.path() / "plog";
   const partitioned_blocklog_config cfg = parts_of_100();
   write_parted_log(dir, cfg);
   const fs::path index = dir / "retained" / "blocks-101-200.index";
   const auto slot = [&](uint32_t n) {
      std::ifstream in(index, std::ios::binary);
      in.seekg(std::streamoff(n - 101) * 8);
      uint64_t v = 0;
      in.read(reinterpret_cast<char*>(&v), 8);
      return v;
   };
   const auto set_slot = [&](uint32_t n, uint64_t v) {
      std::fstream f(index, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(std::streamoff(n - 101) * 8);
      f.write(reinterpret_cast<const char*>(&v), 8);
   };
   const uint64_t start_120 = slot(120), start_150 = slot(150), start_151 = slot(151);
   const struct {
      const char* what;
      uint32_t damaged;
      uint64_t value;
      std::string says;
   } damages[] = {
      {"a slot that names an earlier entry", 150, start_120,
       index.generic_string() + " file is invalid. Its slots give block 150 the entry from byte " +
           std::to_string(start_120) + " to byte " + std::to_string(start_151)},
      {"the next slot past the part's end", 151, uint64_t(1) << 40,
       "next block position " + std::to_string(uint64_t(1) << 40) + " should be greater than current block position " +
           std::to_string(start_150)},
   };
   for (const auto& d : damages) {
      SCOPED_TRACE(d.what);
      const uint64_t was = slot(d.damaged);
      set_slot(d.damaged, d.value);
      block_log bl(dir, cfg);
      EXPECT_NE(thrown_message([&] { bl.read_block_by_num(150); }).find(d.says), std::string::npos);
      EXPECT_NE(thrown_message([&] { bl.read_serialized_block_by_num(150); }).find(d.says), std::string::npos);
      EXPECT_TRUE(bl.read_block_by_num(148));
      set_slot(d.damaged, was);
   }
}

// One bit-rotted trailer (the 8 bytes that end an entry) inside a retained part whose index is
// right, at the part's first, a middle and its last-but-one entry: the block is read as it was
// written, and the damage is told as the part's, with the byte it lies at, not as its index's.
TEST_F(catalog_fixture, a_damaged_trailer_inside_a_part_is_told_as_the_part_s_and_its_block_read) {
   const fs::path dir = tmp.path() / "plog";
   const partitioned_blocklog_config cfg = parts_of_100();
   write_parted_log(dir, cfg);
   const fs::path part = dir / "retained" / "blocks-101-200.log";
   const std::vector<char> index_bytes = slurp(dir / "retained" / "blocks-101-200.index");
   const std::vector<char> made = slurp(part);
   std::vector<std::vector<char>> originals;
   {
      block_log bl(dir, cfg);
      for (uint32_t n = 101; n <= 200; ++n) originals.push_back(bl.read_serialized_block_by_num(n));
   }
   for (const uint32_t n : {101u, 150u, 199u}) {
      SCOPED_TRACE("block " + std::to_string(n));
      // Block n's entry ends where block n + 1's begins.
      const uint64_t at = le64(index_bytes, size_t(n + 1 - 101) * 8) - 8;
      std::vector<char> damaged = made;
      damaged[at + 3] = static_cast<char>(damaged[at + 3] ^ 0x20);
      spit(part, damaged);
      brivon_test::log_capture logs;
      {
         block_log bl(dir, cfg);
         const auto b = bl.read_block_by_num(n);
         ASSERT_TRUE(b);
         EXPECT_EQ(b->packed_bytes, originals[n - 101]);
         EXPECT_EQ(bl.read_serialized_block_by_num(n), originals[n - 101]);
         EXPECT_EQ(bl.read_serialized_block_by_num(n + 1), originals[n + 1 - 101]);
      }
      EXPECT_TRUE(logs.contains("The 8 bytes that end the entry of block " + std::to_string(n) + " in " +
                                part.generic_string() + ", at byte " + std::to_string(at) + ", hold "));
      EXPECT_FALSE(logs.contains("file is invalid"));
   }
   spit(part, made);
}

TEST_F(catalog_fixture, partitioned_log_refuses_stride_zero) {
   partitioned_blocklog_config cfg;
   cfg.stride = 0;
   EXPECT_EQ(thrown_message([&] { block_log bl(tmp.path() / "p0", cfg); }),
             "The stride of a partitioned block log must be at least 1 block");
}

namespace {
/// The folder's user swaps the retained folder for a link to a folder of root's once a retaining
/// opened it: the part goes into the folder it opened, never into the other one.
fs::path retained_swapped, retained_planted;
bool retained_was_swapped = false;
void swap_retained(const char* step) {
   if (std::string(step) != "retained folder opened" || retained_was_swapped) return;
   retained_was_swapped = true;
   if (::renameat2(AT_FDCWD, retained_swapped.c_str(), AT_FDCWD, retained_planted.c_str(), RENAME_EXCHANGE) != 0)
      std::abort();
}
}  // namespace

TEST_F(catalog_fixture, a_retained_folder_swapped_for_a_link_while_a_part_is_retained_gets_it_and_the_other_folder_none) {
   part(1, 100);
   const fs::path w = tmp.path() / "w", r = tmp.path() / "retained", other = tmp.path() / "root-only";
   fs::create_directories(w);
   fs::create_directories(r);
   fs::copy_file(parts() / "blocks-1-100.log", w / "blocks.log");
   fs::copy_file(parts() / "blocks-1-100.index", w / "blocks.index");
   fs::create_directory(other);
   fs::permissions(other, fs::perms::owner_all);
   retained_swapped = r;
   retained_planted = tmp.path() / "planted";
   fs::create_directory_symlink(other, retained_planted);
   // The link is the folder's user's, not root's.
   if (::geteuid() == 0) {
      ASSERT_EQ(::lchown(retained_planted.c_str(), 65534, 65534), 0);
   }
   log_catalog c;
   c.open({}, r, {});
   set_rewrite_step_hook(&swap_retained);
   const std::string said = thrown_message([&] { c.retain_copy(1, 100, w, "blocks"); });
   set_rewrite_step_hook(nullptr);
   ASSERT_TRUE(retained_was_swapped);
   ASSERT_EQ(::renameat2(AT_FDCWD, r.c_str(), AT_FDCWD, retained_planted.c_str(), RENAME_EXCHANGE), 0);
   EXPECT_EQ(said, "");
   EXPECT_TRUE(fs::is_empty(other)) << "the other folder holds " << fs::directory_iterator(other)->path();
   EXPECT_TRUE(jx_test::same_bytes(slurp(r / "blocks-1-100.log"), slurp(w / "blocks.log")));
   EXPECT_TRUE(jx_test::same_bytes(slurp(r / "blocks-1-100.index"), slurp(w / "blocks.index")));
}

TEST_F(catalog_fixture, a_retained_folder_swapped_for_a_link_while_its_oldest_part_is_removed_loses_it_and_the_other_folder_nothing) {
   part(1, 100);
   part(101, 200);
   const fs::path w = tmp.path() / "w2", r = tmp.path() / "retained2", other = tmp.path() / "root-only2";
   fs::create_directories(r);
   for (auto s : {stem(1, 100), stem(101, 200)})
      for (auto ext : {".log", ".index"}) fs::copy_file(parts() / (s + ext), r / (s + ext));
   // Root's own files under the names of the part that is to go.
   fs::create_directory(other);
   fs::permissions(other, fs::perms::owner_all);
   for (auto ext : {".log", ".index"}) spit(other / (stem(1, 100) + ext), std::vector<char>{'r', 'o', 'o', 't'});
   retained_swapped = r;
   retained_planted = tmp.path() / "planted2";
   retained_was_swapped = false;
   fs::create_directory_symlink(other, retained_planted);
   if (::geteuid() == 0) {
      ASSERT_EQ(::lchown(retained_planted.c_str(), 65534, 65534), 0);
   }
   log_catalog c;
   c.open({}, r, {});
   c.max_retained_files = 2;
   block_log::extract_block_range(tmp.path() / "src", w, 201, 300);
   fs::rename(w / (stem(201, 300) + ".log"), w / "blocks.log");
   fs::rename(w / (stem(201, 300) + ".index"), w / "blocks.index");
   set_rewrite_step_hook(&swap_retained);
   const std::string said = thrown_message([&] { c.add_part(201, 300, w, "blocks"); });
   set_rewrite_step_hook(nullptr);
   ASSERT_TRUE(retained_was_swapped);
   ASSERT_EQ(::renameat2(AT_FDCWD, r.c_str(), AT_FDCWD, retained_planted.c_str(), RENAME_EXCHANGE), 0);
   EXPECT_EQ(said, "");
   for (auto ext : {".log", ".index"}) {
      EXPECT_TRUE(jx_test::same_bytes(slurp(other / (stem(1, 100) + ext)),
          (std::vector<char>{'r', 'o', 'o', 't'}))) << ext;
      EXPECT_FALSE(fs::exists(r / (stem(1, 100) + ext))) << ext;
      EXPECT_TRUE(fs::exists(r / (stem(201, 300) + ext))) << ext;
   }
}
