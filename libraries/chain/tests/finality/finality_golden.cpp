// The finality and block-state records against an independent writer (golden/
// finality_records.py, struct and hashlib only): the same bytes from every writing stream
// kind and the same digest from the SHA-256 encoder, read back through every reading stream
// kind, and, cut short inside any read, the exact context chain that read's failure carries.

#include "support/finality_fixtures.hpp"
#include "support/stream_kinds.hpp"

#include <jx/io/cfile.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

using namespace finality_test;
using stream_test::kind;

namespace {

// Compares the packed form of each finality record with bytes and digests produced by a separate
// Python writer. check_record looks up a record by name, packs the fixture value through every
// writer, reads the golden bytes back through every reader, and then cuts them short inside each
// listed read. For the cuts, the failure's contexts are reduced to a list that does not depend on
// the stream kind. All tests use a fixture that skips them when the golden set is empty, so the
// lookups by name have data to work on.
const std::vector<kind> read_kinds{kind::memory, kind::istream, kind::cfile_datastream, kind::cfile_stream};

std::string hex_of(const jx::sha256& d) {
   static const char* digits = "0123456789abcdef";
   std::string s;
   for (size_t i = 0; i < 32; ++i) {
      // char may be signed; without the cast a byte such as 0xAF could turn negative and index
      // before the digit table. As unsigned it gives 'a' and 'f'.
      const auto b = static_cast<unsigned char>(d.data()[i]);
      s += digits[b >> 4];
      s += digits[b & 15];
   }
   return s;
}

template <typename T>
std::vector<char> pack_ostream(const T& v) {
   std::ostringstream os(std::ios::binary);
   jx::raw::pack(os, v);
   const std::string s = os.str();
   return {s.begin(), s.end()};
}

template <typename T>
std::vector<char> pack_chain_head_file(const T& v) {
   stream_test::temp_file tf({});
   {
      jx::datastream<jx::cfile> f;
      f.set_path(tf.path());
      f.open("wb");
      jx::raw::pack(f, v);
      // Closing before the file is opened again for reading makes sure that buffered bytes have
      // reached it.
      f.close();
   }
   std::ifstream in(tf.path(), std::ios::binary);
   return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <typename T>
std::string pack_sha256(const T& v) {
   jx::sha256::encoder enc;
   jx::raw::pack(enc, v);
   return hex_of(enc.result());
}

/// The context messages of a failure, innermost first, each "<format>|<type or field>"; a
/// standard exception's "${what}: " prefix is dropped and the stream's own report left out,
/// so that every stream kind gives the same list for the same read.
std::vector<std::string> normalized_chain(const jx::exception& e) {
   std::vector<std::string> out;
   for (const auto& m : e.get_log()) {
      std::string f = m.get_format();
      // The prefix "${what}: " is 9 characters long. Without it, a context added to a standard
      // exception reads the same as one added to a jx exception.
      if (f.rfind("${what}: ", 0) == 0) f.erase(0, 9);
      const bool context = f == "error unpacking ${type}" || f == "Error unpacking field ${field}" ||
                           f == "optional<${type}>" || f == "std::shared_ptr<T>";
      if (!context) continue;
      const jx::variant_object data = m.get_data();
      // A failure in the field links becomes "Error unpacking field ${field}|links". A context
      // without either key keeps just its format text.
      for (const char* key : {"type", "field"}) {
         auto it = data.find(key);
         if (it != data.end()) f += "|" + it->value().as_string();
      }
      out.push_back(f);
   }
   return out;
}

template <typename T>
void check_record(const std::string& name, const T& value) {
   SCOPED_TRACE(name);
   const auto& all = golden();
   const auto it = all.find(name);
   // Stops here because the next line dereferences the iterator; a misspelt name would otherwise
   // read past the map.
   ASSERT_NE(it, all.end()) << "the writer has no record " << name;
   const golden_record& g = it->second;

   EXPECT_EQ(jx::raw::pack(value), g.bytes) << "memory writer";
   EXPECT_EQ(jx::raw::pack_size(value), g.bytes.size()) << "size counter";
   EXPECT_EQ(pack_ostream(value), g.bytes) << "std::ostream writer";
   EXPECT_EQ(pack_chain_head_file(value), g.bytes) << "chain head file writer";
   EXPECT_EQ(pack_sha256(value), g.sha256) << "SHA-256 encoder";

   for (kind k : read_kinds) {
      SCOPED_TRACE(stream_test::kind_name(k));
      auto target = std::make_unique<T>();
      const auto o = stream_test::read_as(k, g.bytes, *target);
      ASSERT_TRUE(o.ok()) << (o.error ? o.error->to_detail_string() : o.std_error);
      // Equal bytes after repacking would not reveal a reader that took too little or too much
      // from the stream, so the count is compared separately.
      EXPECT_EQ(o.consumed, g.bytes.size());
      EXPECT_EQ(jx::raw::pack(*target), g.bytes) << "read back and written again";
   }

   // Cut short inside every read: the first byte of each read and, for a longer read, its
   // last byte.
   for (const segment& s : g.segments) {
      // A 4-byte read at offset 8 is cut at 8, where none of it is present, and at 11, where only
      // its last byte is missing. For a 1-byte read both cuts would be the same, so only one is
      // made.
      std::vector<size_t> cuts{s.start};
      if (s.length > 1) cuts.push_back(s.start + s.length - 1);
      for (size_t cut : cuts) {
         const std::vector<char> prefix(g.bytes.begin(), g.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
         for (kind k : read_kinds) {
            SCOPED_TRACE(std::string(stream_test::kind_name(k)) + " cut at " + std::to_string(cut));
            auto target = std::make_unique<T>();
            const auto o = stream_test::read_as(k, prefix, *target);
            ASSERT_TRUE(o.error) << "a short input was accepted or escaped as " << o.std_error;
            // Both cuts fail inside the same read, so they share one expected chain.
            EXPECT_EQ(normalized_chain(*o.error), s.chain);
         }
      }
   }
}

class finality_golden : public ::testing::Test {
 protected:
   void SetUp() override {
      // A skip in SetUp also keeps the test body from running, where golden().at() would throw on
      // an empty map.
      if (golden().empty()) GTEST_SKIP() << "python3 could not run the independent writer golden/finality_records.py";
   }
};

}  // namespace

TEST_F(finality_golden, bls_points_are_stored_little_endian_x_then_y_and_c0_before_c1) {
   // A packed key starts with its length, 0x60 = 96, which fits in one byte. The golden g1 record
   // holds the bare point, so the length is put in front here; g2 is compared without one.
   EXPECT_EQ(jx::raw::pack(g1_key()), stream_test::cat({{'\x60'}, golden().at("g1").bytes}));
   const auto g2 = g2_sig().affine_non_montgomery_le();
   EXPECT_EQ(std::vector<char>(g2.begin(), g2.end()), golden().at("g2").bytes);
}

TEST_F(finality_golden, qc_claim_and_link) {
   check_record("qc_claim", qc_claim_t{42, true});
   // Two little-endian block numbers and a flag make 9 bytes: 0A 00 00 00, 05 00 00 00, 00.
   check_record("qc_link", qc_link{10, 5, false});
}

TEST_F(finality_golden, block_ref_and_cores) {
   check_record("block_ref", core().refs[2]);
   check_record("core", core());
   // A genesis core holds no block references and keeps its timestamp in a member of its own, a
   // shape the ordinary core does not cover.
   check_record("genesis_core", finality_core::create_core_for_genesis_block(block_id(5, "g"), block_timestamp_type(7)));
}

TEST_F(finality_golden, policies_and_entries) {
   check_record("finalizer_policy_ptr", policy());
   // A null policy pointer is a valid record by itself; it is block_state that refuses one for its
   // required policies.
   check_record("null_policy_ptr", finalizer_policy_ptr());
   check_record("proposer_policy_ptr", proposer());
   check_record("policy_entry", std::optional<finalizer_policy_entry>(finalizer_policy_entry{10, policy2()}));
}

TEST_F(finality_golden, qc_signatures_and_certificates) {
   check_record("qc_sig", qc_sig_strong());
   check_record("qc", qc());
}

TEST_F(finality_golden, vote_aggregation) {
   check_record("votes", votes(bits({1, 0}), g2_sig()));
   check_record("aggregating_qc_sig", agg_sig());
   check_record("aggregating_qc", agg_qc());
}

TEST_F(finality_golden, validation_record_and_finality_extension) {
   check_record("valid", valid());
   check_record("finality_extension", fin_ext());
}

TEST_F(finality_golden, block_state) {
   block_state s;
   fill_block_state(s);
   check_record("block_state", s);
}

TEST_F(finality_golden, legacy_block_state_and_pending_schedule) {
   block_state_legacy s;
   fill_block_state_legacy(s);
   // Checked alone before the state that contains it, so a mismatch in this part can be told from
   // one elsewhere in the state.
   check_record("schedule_info", s.pending_schedule);
   check_record("block_state_legacy", s);
}

TEST_F(finality_golden, validation_leaf_digest_covers_its_84_bytes) {
   // The fields set below take three times 4 bytes plus two digests of 32, together 76. The other
   // 8 of the 84 bytes come from what a default-made leaf holds, so its defaults are part of the
   // digest too.
   valid_t::finality_leaf_node_t leaf;
   leaf.block_num = 12;
   leaf.timestamp = block_timestamp_type(104);
   leaf.previous_timestamp = block_timestamp_type(103);
   leaf.finality_digest = digest_of("strong");
   leaf.action_mroot = digest_of("act");
   EXPECT_EQ(jx::raw::pack(leaf), golden().at("leaf").bytes);
   // The golden digest belongs to the same record as the bytes above, so digest() must hash
   // exactly the packed form.
   EXPECT_EQ(hex_of(leaf.digest()), golden().at("leaf").sha256);
}
