/*
 * Checks the incremental Merkle accumulator and its legacy form: packed layout, reading limits,
 * failure reports, dynamic form and growth by appending. Expected bytes are put together by hand
 * from put_le64 and put_digest, so reader and writer are each compared with an independent layout.
 * The two forms carry the same data in opposite order: the new one writes its mask before the
 * digests, the legacy one writes its node count after them. Readers do not compare the count with
 * the number of digests, and the tests rely on this to build uneven values. Only the append test
 * at the end checks the subtree hashes.
 */
#include <korvo/chain/incremental_merkle.hpp>
#include <korvo/chain/incremental_merkle_legacy.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/merkle.hpp>

#include <jx/filesystem.hpp>
#include <jx/io/cfile.hpp>
#include <jx/io/json.hpp>
#include <jx/variant.hpp>

#include "support/exception_reading.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using korvo::chain::incremental_merkle_tree;
using korvo::chain::incremental_merkle_tree_legacy;

namespace {

using bytes = std::vector<char>;

// Gives the same digest for the same number in each test and different ones for different numbers,
// so a swapped or shifted node is noticed.
jx::sha256 digest(int i) { return jx::sha256::hash("digest " + std::to_string(i)); }

// Shifting makes the byte order independent of the host: 3 becomes 03 followed by seven zero
// bytes.
void put_le64(bytes& b, uint64_t v) {
   for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_digest(bytes& b, const jx::sha256& d) { b.insert(b.end(), d.data(), d.data() + 32); }

using chain_test::arg;
using chain_test::formats;

}  // namespace

TEST(incremental_merkle_packed, layouts) {
   const jx::sha256 a = digest(1), b = digest(2);
   incremental_merkle_tree t;
   incremental_merkle_tree_legacy l;
   // Both empty forms are 8 zero bytes for the integer and one zero count byte, so this case alone
   // cannot tell the two layouts apart.
   EXPECT_EQ(jx::raw::pack(t), bytes(9, 0));
   EXPECT_EQ(jx::raw::pack(l), bytes(9, 0));

   // Mask 3 has bits 0 and 1 set, which matches two subtrees, one of two leaves and one of a
   // single leaf.
   t.mask = 3;
   t.trees = {a, b};
   l._node_count = 3;
   l._active_nodes = {a, b};
   bytes et;
   put_le64(et, 3);
   et.push_back(2);
   put_digest(et, a);
   put_digest(et, b);
   bytes el;
   el.push_back(2);
   put_digest(el, a);
   put_digest(el, b);
   put_le64(el, 3);
   EXPECT_EQ(jx::raw::pack(t), et);
   EXPECT_EQ(et.size(), 73u);  // 8 + 1 + 2 x 32
   EXPECT_EQ(jx::raw::pack(l), el);

   EXPECT_EQ(jx::raw::unpack<incremental_merkle_tree>(et), t);
   EXPECT_EQ(jx::raw::unpack<incremental_merkle_tree_legacy>(el), l);
   // A legacy reader over the declared order takes the count byte from the node count and
   // cannot give the value back.
   bytes declared_order;
   put_le64(declared_order, 3);
   declared_order.push_back(2);
   put_digest(declared_order, a);
   put_digest(declared_order, b);
   incremental_merkle_tree_legacy wrong;
   // The first byte, 3, is taken as a list size and asks for 96 digest bytes where 72 remain. If
   // the read throws, the value keeps its defaults, so the comparison below covers both outcomes.
   try {
      wrong = jx::raw::unpack<incremental_merkle_tree_legacy>(declared_order);
   } catch (const jx::exception&) {
   }
   EXPECT_FALSE(wrong == l);
}

TEST(incremental_merkle_packed, counts_are_taken_as_they_come) {
   // mask 3 with no digest, and node count 0 with three digests, read without complaint.
   bytes t;
   // Three leaves would need two digests, yet the list is empty; reading keeps both parts as they
   // are stored.
   put_le64(t, 3);
   t.push_back(0);
   const auto rt = jx::raw::unpack<incremental_merkle_tree>(t);
   EXPECT_EQ(rt.mask, 3u);
   EXPECT_TRUE(rt.trees.empty());
   bytes l;
   l.push_back(3);
   for (int i = 0; i < 3; ++i) put_digest(l, digest(i));
   put_le64(l, 0);
   const auto rl = jx::raw::unpack<incremental_merkle_tree_legacy>(l);
   EXPECT_EQ(rl._node_count, 0u);
   EXPECT_EQ(rl._active_nodes.size(), 3u);
}

// A legacy accumulator counts at most 2^63 - 1 ids: beyond that the depth of an append is out
// of range. A stored larger count is refused when it is read, in both forms; the largest one
// is read, and an append to it is refused instead of building a wrong tree.
TEST(incremental_merkle_packed, legacy_count_of_two_to_the_63_or_more_is_refused_when_read) {
   struct count_case {
      uint64_t count;
      bool refused;
   };
   const count_case cases[] = {
       {(uint64_t(1) << 63) - 1, false},
       {uint64_t(1) << 63, true},
       {(uint64_t(1) << 63) + 1, true},
       {UINT64_MAX, true},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.count);
      // One node per set bit of the count, as a real accumulator holds.
      std::vector<jx::sha256> nodes;
      // The numbers of nodes for the four counts are 63, 1, 2 and 64. Each is below 128, so the
      // size fits into the single byte pushed below.
      for (int i = 0; i < std::popcount(c.count); ++i) nodes.push_back(digest(i));
      bytes packed;
      packed.push_back(static_cast<char>(nodes.size()));
      for (const auto& d : nodes) put_digest(packed, d);
      put_le64(packed, c.count);
      // The fields are set directly because neither reader would hand over a value with a refused
      // count. Writing has no such limit, so the dynamic form can still be made.
      incremental_merkle_tree_legacy written;
      written._active_nodes = nodes;
      written._node_count = c.count;
      jx::variant dynamic;
      jx::to_variant(written, dynamic);

      incremental_merkle_tree_legacy from_packed, from_dynamic;
      if (c.refused) {
         EXPECT_THROW((void)jx::raw::unpack<incremental_merkle_tree_legacy>(packed), korvo::chain::block_validate_exception);
         EXPECT_THROW(jx::from_variant(dynamic, from_dynamic), korvo::chain::block_validate_exception);
      } else {
         from_packed = jx::raw::unpack<incremental_merkle_tree_legacy>(packed);
         jx::from_variant(dynamic, from_dynamic);
         EXPECT_EQ(from_packed._node_count, c.count);
         EXPECT_EQ(from_dynamic, from_packed);
         // The largest count is readable but full. The refused append must also leave the count
         // unchanged, as the next line checks.
         EXPECT_THROW(from_packed.append(digest(100)), korvo::chain::block_validate_exception);
         EXPECT_EQ(from_packed._node_count, c.count);
      }
   }
}

TEST(incremental_merkle_packed, five_byte_count_ends_the_count) {
   // 81 80 80 80 80: the count 1; the byte after it begins the digest.
   bytes t;
   put_le64(t, 1);
   // The low seven bits of 0x81 give 1 and the four 0x80 bytes add nothing. The fifth byte still
   // announces another one, but the reader stops there; taking a sixth would shift the digest by
   // one byte.
   for (int x : {0x81, 0x80, 0x80, 0x80, 0x80}) t.push_back(static_cast<char>(x));
   put_digest(t, digest(9));
   const auto r = jx::raw::unpack<incremental_merkle_tree>(t);
   ASSERT_EQ(r.trees.size(), 1u);
   EXPECT_EQ(r.trees[0], digest(9));
}

TEST(incremental_merkle_packed, digest_count_limit) {
   // 1,048,576 digests are accepted ...
   bytes ok;
   put_le64(ok, 7);
   // Seven bits per byte, lowest first: 0x40 in the third place is 64 x 16384 = 1048576.
   for (int x : {0x80, 0x80, 0x40}) ok.push_back(static_cast<char>(x));
   // The content of the digests does not matter here, so 32 MiB of one filler character will do.
   ok.resize(ok.size() + size_t(32) * 1048576, 'q');
   const auto r = jx::raw::unpack<incremental_merkle_tree>(ok);
   EXPECT_EQ(r.trees.size(), 1048576u);
   EXPECT_EQ(r.mask, 7u);

   // ... 1,048,577 are refused before the list changes; mask was already read.
   bytes over;
   put_le64(over, 5);
   // Only the first byte differs from the accepted count, which makes it 1048577. No digest bytes
   // follow, so the size check has to refuse it before reading runs out of data.
   for (int x : {0x81, 0x80, 0x40}) over.push_back(static_cast<char>(x));
   incremental_merkle_tree t;
   // A list that is already filled shows whether the refused read touched it.
   t.trees = {digest(1)};
   jx::datastream<const char*> ds(over.data(), over.size());
   try {
      jx::raw::unpack(ds, t);
      FAIL() << "accepted";
   } catch (const jx::assert_exception& e) {
      // The log runs from the innermost failure outwards: the size check, then the field, then the
      // type.
      EXPECT_EQ(formats(e), (std::vector<std::string>{"size.value <= MAX_NUM_ARRAY_ELEMENTS: ",
                                                      "Error unpacking field ${field}", "error unpacking ${type}"}));
      EXPECT_EQ(arg(e, 1, "field"), "trees");
      EXPECT_EQ(arg(e, 2, "type"), "korvo::chain::incremental_merkle_tree");
   }
   EXPECT_EQ(t.mask, 5u);
   EXPECT_EQ(t.trees, std::vector<jx::sha256>{digest(1)});

   // Writers refuse a longer list.
   incremental_merkle_tree_legacy big;
   // The limit holds when the size is computed, before a byte is written.
   big._active_nodes.resize(1048577);
   EXPECT_THROW((void)jx::raw::pack_size(big), jx::assert_exception);
}

TEST(incremental_merkle_packed, memory_reader_failures) {
   struct cut {
      const char* what;
      size_t keep;
      std::string method;
      std::vector<std::string> formats;
   };
   bytes full;
   put_le64(full, 3);
   full.push_back(2);
   put_digest(full, digest(1));
   put_digest(full, digest(2));
   // The full form has 73 bytes. Keeping 5 cuts the mask, 8 removes everything from the count byte
   // on, and 50 leaves 9 bytes of the second digest. The count is fetched as a single byte and
   // adds no type entry of its own, so the middle case has one entry fewer and names get instead
   // of read.
   const cut cases[] = {
       {"in mask", 5, "read",
        {"${method} datastream of length ${len} over by ${over}", "error unpacking ${type}",
         "Error unpacking field ${field}", "error unpacking ${type}"}},
       {"before count", 8, "get",
        {"${method} datastream of length ${len} over by ${over}", "Error unpacking field ${field}",
         "error unpacking ${type}"}},
       {"in a digest", 50, "read",
        {"${method} datastream of length ${len} over by ${over}", "error unpacking ${type}",
         "Error unpacking field ${field}", "error unpacking ${type}"}},
   };
   for (const auto& c : cases) {
      const bytes part(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(c.keep));
      try {
         (void)jx::raw::unpack<incremental_merkle_tree>(part);
         ADD_FAILURE() << c.what;
      } catch (const jx::out_of_range_exception& e) {
         EXPECT_EQ(formats(e), c.formats) << c.what;
         EXPECT_EQ(arg(e, 0, "method"), c.method) << c.what;
      }
   }
}

TEST(incremental_merkle_packed, file_readers_report_short_reads) {
   // Declared before the readers, which live in inner blocks, so their files are closed before the
   // directory object goes.
   jx::temp_directory dir;
   bytes full;
   put_le64(full, 3);
   full.push_back(2);
   put_digest(full, digest(1));
   put_digest(full, digest(2));
   const auto path = dir.path() / "fork_db.dat";
   {
      std::ofstream out(path, std::ios::binary);
      out.write(full.data(), 50);  // ends inside the first digest
   }
   {
      jx::cfile f;
      f.set_path(path);
      f.open("rb");
      jx::cfile_datastream ds(f);
      incremental_merkle_tree t;
      try {
         jx::raw::unpack(ds, t);
         FAIL() << "accepted";
      } catch (const jx::std_exception_wrapper& e) {
         EXPECT_EQ(formats(e), (std::vector<std::string>{"${what}: error unpacking ${type}",
                                                         "Error unpacking field ${field}", "error unpacking ${type}"}));
         EXPECT_EQ(arg(e, 0, "type"), "jx::sha256");
         EXPECT_EQ(arg(e, 1, "field"), "trees");
         EXPECT_EQ(arg(e, 2, "type"), "korvo::chain::incremental_merkle_tree");
         // Mask, count and one whole digest take 8 + 1 + 32 = 41 bytes. The file has 50, so the
         // next read of 32 bytes gets only 9.
         EXPECT_NE(arg(e, 0, "what").find("unable to read 32 bytes; only read 9, eof: true"), std::string::npos)
             << arg(e, 0, "what");
      }
   }
   {  // the chain head stream: a legacy list whose count byte is missing
      const auto empty = dir.path() / "chain_head.dat";
      // Opening and closing the stream leaves an empty file behind.
      std::ofstream(empty, std::ios::binary).close();
      jx::datastream<jx::cfile> f;
      f.set_path(empty);
      f.open("rb");
      incremental_merkle_tree_legacy l;
      try {
         jx::raw::unpack(f, l);
         FAIL() << "accepted";
      } catch (const jx::std_exception_wrapper& e) {
         // The legacy form reads its list first, so an empty file already fails at the count of
         // _active_nodes, and the innermost entry names the field directly.
         EXPECT_EQ(arg(e, 0, "field"), "_active_nodes");
         EXPECT_EQ(arg(e, 1, "type"), "korvo::chain::incremental_merkle_tree_legacy");
      }
   }
   {  // a stream of the standard library that ends early is not taken as complete
      std::istringstream in(std::string(full.data(), 50));
      incremental_merkle_tree t;
      // Only the refusal counts for this stream; its exception type is left open.
      EXPECT_ANY_THROW(jx::raw::unpack(in, t));
   }
}

TEST(incremental_merkle_dynamic, keys_in_packed_order) {
   incremental_merkle_tree t;
   t.mask = 1;
   t.trees = {digest(1)};
   incremental_merkle_tree_legacy l;
   l._node_count = 1;
   l._active_nodes = {digest(1)};
   jx::variant vt, vl;
   jx::to_variant(t, vt);
   jx::to_variant(l, vl);
   // Comparing the whole text fixes the key order as well as the values; the legacy form puts its
   // list before the count, as in its packed form.
   EXPECT_EQ(jx::json::to_string(vt), "{\"mask\":1,\"trees\":[\"" + digest(1).str() + "\"]}");
   EXPECT_EQ(jx::json::to_string(vl), "{\"_active_nodes\":[\"" + digest(1).str() + "\"],\"_node_count\":1}");

   // A missing key leaves the field as it was.
   incremental_merkle_tree back;
   // The value 42 is not the default, so it can only survive if the missing key is skipped and not
   // reset.
   back.mask = 42;
   jx::from_variant(jx::json::from_string("{\"trees\":[\"" + digest(2).str() + "\"]}"), back);
   EXPECT_EQ(back.mask, 42u);
   EXPECT_EQ(back.trees, std::vector<jx::sha256>{digest(2)});
}

TEST(incremental_merkle_append, subtrees_match_the_merkle_roots_of_their_leaves) {
   std::vector<jx::sha256> leaves;
   incremental_merkle_tree t;
   // Seventy leaves go past 64, where one append merges the six subtrees of 63 leaves and the new
   // leaf into a single tree, and then on to mixed shapes such as 64 + 4 + 2.
   for (int n = 1; n <= 70; ++n) {
      leaves.push_back(digest(n));
      t.append(leaves.back());
      // The mask is simply the number of leaves, and each set bit stands for one subtree of that
      // size.
      ASSERT_EQ(t.mask, static_cast<uint64_t>(n));
      ASSERT_EQ(t.trees.size(), static_cast<size_t>(std::popcount(static_cast<unsigned>(n))));
      // The subtrees cover the leaves in aligned power-of-two chunks, largest first.
      size_t start = 0;
      size_t k = 0;
      // Going from the high bit down follows the order of the list. For n = 6 the chunk of leaves
      // 0 to 3 belongs to trees[0] and the chunk of leaves 4 and 5 to trees[1].
      for (int bit = 31; bit >= 0; --bit) {
         const size_t size = size_t(1) << bit;
         if ((static_cast<unsigned>(n) & size) == 0) continue;
         const std::vector<jx::sha256> chunk(leaves.begin() + static_cast<std::ptrdiff_t>(start),
                                             leaves.begin() + static_cast<std::ptrdiff_t>(start + size));
         // Each chunk has a power-of-two size, so its subtree must equal the ordinary root of the
         // same leaves.
         ASSERT_EQ(t.trees[k], korvo::chain::calculate_merkle(chunk)) << "n=" << n << " chunk " << k;
         start += size;
         ++k;
      }
   }
}
