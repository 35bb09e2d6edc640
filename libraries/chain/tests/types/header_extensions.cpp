/*
 * Checks how the extension list of a block header is decoded and refused. Small helpers pack typed
 * extensions into bytes, and with_entries puts them into a header under chosen ids without
 * checking them, so malformed lists can be built as easily as good ones. The tests then read the
 * header in two ways: validate_and_extract_header_extensions decodes the whole list and enforces
 * its order, while extract_header_extension looks up one id and does not judge the rest. Refusals
 * of the full validation go through the shared table checker, which compares code, message and
 * refusing method.
 */
#include <korvo/chain/block_header_extensions.hpp>
#include <korvo/chain/exceptions.hpp>

#include <jx/crypto/bls_private_key.hpp>

#include "types/extension_refusals.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace korvo::chain;

namespace {

using bytes = std::vector<char>;

bytes activation(std::vector<jx::sha256> features) {
   protocol_feature_activation a;
   a.protocol_features = std::move(features);
   return jx::raw::pack(a);
}

bytes schedule_change(uint32_t version) {
   producer_schedule_change_extension e;
   e.version = version;
   return jx::raw::pack(e);
}

// The finalizer key comes from generate(), so a test that compares decoded values must keep the
// sample it packed and not call this again. The proposer policy diff stays unset, which lets the
// decoding test check an absent optional too.
finality_extension sample_finality() {
   finality_extension f;
   f.qc_claim = {77, true};
   finalizer_policy_diff d;
   d.generation = 2;
   d.threshold = 15;
   finalizer_authority fa;
   fa.description = "finalizer one";
   fa.weight = 10;
   fa.public_key = jx::crypto::blslib::bls_private_key::generate().get_public_key();
   d.finalizers_diff.remove_indexes = {0, 3};
   d.finalizers_diff.insert_indexes = {{1, fa}};
   f.new_finalizer_policy_diff = d;
   return f;
}

// Keeps the given order and applies no rule of its own; order, repetition and support are left for
// the header methods to judge.
block_header with_entries(std::vector<std::pair<uint16_t, bytes>> entries) {
   block_header h;
   for (auto& e : entries) h.header_extensions.push_back(std::move(e));
   return h;
}

const jx::sha256 f1 = jx::sha256::hash("feature 1");
const jx::sha256 f2 = jx::sha256::hash("feature 2");

}  // namespace

TEST(header_extensions, none) {
   const block_header h;
   // On an empty list even ids without a known extension, such as 3 and 65535, are simply absent
   // and cause no exception.
   for (uint16_t id : {0, 1, 2, 3, 65535}) {
      EXPECT_FALSE(h.contains_header_extension(id));
      EXPECT_FALSE(h.extract_header_extension(id).has_value());
   }
   EXPECT_TRUE(h.validate_and_extract_header_extensions().empty());
}

TEST(header_extensions, well_formed_entries_decode_by_id) {
   const finality_extension fin = sample_finality();
   const block_header h =
       with_entries({{0, activation({f1, f2})}, {1, schedule_change(4)}, {2, jx::raw::pack(fin)}});
   const auto m = h.validate_and_extract_header_extensions();
   // The size is asserted before nth(1) and nth(2) are dereferenced below.
   ASSERT_EQ(m.size(), 3u);
   uint16_t expected_id = 0;
   for (const auto& [id, v] : m) {
      // Iteration must give 0, 1, 2 in this order, without gaps.
      EXPECT_EQ(id, expected_id);
      EXPECT_EQ(v.index(), id);  // the alternative index is the id
      ++expected_id;
   }
   EXPECT_EQ(std::get<0>(m.begin()->second).protocol_features, (std::vector<jx::sha256>{f1, f2}));
   EXPECT_EQ(std::get<1>(m.nth(1)->second).version, 4u);
   const auto& got = std::get<2>(m.nth(2)->second);
   EXPECT_EQ(got.qc_claim, fin.qc_claim);
   ASSERT_TRUE(got.new_finalizer_policy_diff.has_value());
   EXPECT_EQ(got.new_finalizer_policy_diff->threshold, 15u);
   EXPECT_EQ(got.new_finalizer_policy_diff->finalizers_diff, fin.new_finalizer_policy_diff->finalizers_diff);
   EXPECT_FALSE(got.new_proposer_policy_diff.has_value());

   // The single lookup must pass over entries 0 and 1 and decode the third into the same
   // alternative.
   const auto single = h.extract_header_extension(2);
   ASSERT_TRUE(single.has_value());
   EXPECT_EQ(std::get<2>(*single).qc_claim.block_num, 77u);
}

TEST(header_extensions, validation_refusals) {
   const bytes good_pfa = activation({f1});
   const bytes good_fin = jx::raw::pack(sample_finality());
   // The cases also pin which check wins when several apply. An unsupported id is reported before
   // order or repetition, as in "3 then 3" and "5 then 3". An entry is decoded before it is
   // compared with its predecessor, so the empty second 0 fails as a short read and not as a
   // repeat.
   const std::vector<extension_test::refusal> cases = {
       {"2 then 0", {{2, good_fin}, {0, good_pfa}}, invalid_block_header_extension::code_value,
        "Block header extensions are not in the correct order (ascending id types required)"},
       {"1 then 1", {{1, schedule_change(1)}, {1, schedule_change(2)}}, invalid_block_header_extension::code_value,
        "Block header extension with id type 1 is not allowed to repeat"},
       {"3 alone", {{3, bytes{}}}, invalid_block_header_extension::code_value,
        "Block header extension with id type 3 is not supported"},
       {"3 then 3", {{3, bytes{}}, {3, bytes{}}}, invalid_block_header_extension::code_value,
        "Block header extension with id type 3 is not supported"},
       {"5 then 3", {{5, bytes{}}, {3, bytes{}}}, invalid_block_header_extension::code_value,
        "Block header extension with id type 5 is not supported"},
       {"0 then 0, second empty", {{0, good_pfa}, {0, bytes{}}}, jx::out_of_range_exception::code_value, ""},
       {"empty activation", {{0, activation({})}}, ill_formed_protocol_feature_activation::code_value,
        "Protocol feature activation extension must have at least one protocol feature digest"},
       {"repeated feature", {{0, activation({f1, f2, f1})}}, ill_formed_protocol_feature_activation::code_value,
        "Protocol feature digest " + f1.str() + " was repeated in the protocol feature activation extension"},
   };
   const auto validate = [](const auto& entries) { (void)with_entries(entries).validate_and_extract_header_extensions(); };
   // The method name is compared only for refusals with the list code; the activation and short
   // read cases are checked by code, and by message where one is given.
   extension_test::expect_refusals(cases, validate, invalid_block_header_extension::code_value, "validate_and_extract_header_extensions");
}

TEST(header_extensions, extract_walk_and_refusals) {
   const bytes good_pfa = activation({f1});
   const bytes good_fin = jx::raw::pack(sample_finality());
   const block_header zero_and_two = with_entries({{0, good_pfa}, {2, good_fin}});
   // An id that is absent gives an empty result whether it lies past the last entry, like 7, or
   // between two entries, like 1.
   EXPECT_FALSE(zero_and_two.extract_header_extension(7).has_value());
   EXPECT_FALSE(zero_and_two.extract_header_extension(1).has_value());

   const block_header seven = with_entries({{7, bytes{}}});
   // Id 7 was harmlessly absent above; here an entry carries it, so the lookup has to refuse it as
   // unsupported.
   EXPECT_THROW((void)seven.extract_header_extension(7), invalid_block_header_extension);
   // EXPECT_THROW does not hand over the exception, so the call is repeated to read its message
   // and the method that raised it.
   try {
      (void)seven.extract_header_extension(7);
   } catch (const invalid_block_header_extension& e) {
      EXPECT_EQ(e.get_log().front().get_message(), "Block header extension with id type 7 is not supported");
      EXPECT_EQ(e.get_log().front().get_context().get_method(), "extract_header_extension");
   }

   const block_header out_of_order = with_entries({{2, good_fin}, {0, good_pfa}});
   // The lookup relies on ascending ids: with 2 in front of 0 it does not find 0, although
   // contains_header_extension does.
   EXPECT_FALSE(out_of_order.extract_header_extension(0).has_value());
   EXPECT_TRUE(out_of_order.contains_header_extension(0));

   const block_header empty_pfa = with_entries({{0, activation({})}});
   // The rules of the extension itself, here at least one digest, also hold when only one id is
   // extracted.
   EXPECT_THROW((void)empty_pfa.extract_header_extension(0), ill_formed_protocol_feature_activation);
}

TEST(header_extensions, extra_bytes_after_the_form_are_ignored) {
   bytes data = activation({f1});
   // One byte more than the packed activation needs; the decoder must stop after the last digest
   // and still succeed.
   data.push_back(9);
   const block_header h = with_entries({{0, data}});
   const auto v = h.extract_header_extension(0);
   ASSERT_TRUE(v.has_value());
   EXPECT_EQ(std::get<0>(*v).protocol_features, std::vector<jx::sha256>{f1});
}

TEST(header_extensions, decoding_failure_names_the_type) {
   bytes data = jx::raw::pack(sample_finality());
   data.resize(data.size() - 10);  // cut inside the finalizer's key
   const block_header h = with_entries({{2, data}});
   try {
      (void)h.validate_and_extract_header_extensions();
      FAIL() << "accepted";
   } catch (const jx::exception& e) {
      const auto& log = e.get_log();
      ASSERT_FALSE(log.empty());
      // The last log entry is the outermost one, so it names the extension as a whole and not the
      // inner field where the bytes ran out.
      EXPECT_EQ(log.back().get_format(), "error unpacking ${type}");
      EXPECT_EQ(log.back().get_data()["type"].as_string(), "korvo::chain::finality_extension");
   }
}
