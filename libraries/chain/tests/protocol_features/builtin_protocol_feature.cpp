/*
 * Checks that the identity of the builtin features stays fixed and that bad input is refused with
 * exact messages. A recursive helper computes the default digest of each table row, and two tests
 * compare its result with pinned text and with the output of a Python script. The remaining tests
 * build features directly or read them from JSON, then probe the codename table, the checks on
 * construction and reading, and which fields reach the digest.
 */
#include <korvo/chain/builtin_protocol_feature.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/protocol_feature_set.hpp>

#include "support/exception_reading.hpp"
#include "support/golden_script.hpp"

#include <jx/io/json.hpp>
#include <jx/variant.hpp>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace korvo::chain;
using chain_test::arg;
using chain_test::formats;

namespace {

using bpf = builtin_protocol_feature_t;

// The pinned feature digests of the default builtin features; a change to any of them
// changes the identity of a feature on every chain.
const std::map<uint32_t, std::pair<std::string, std::string>> pinned_defaults = {
    {0, {"PREACTIVATE_FEATURE", "0ec7e080177b2c02b278d5088611686b49d739925a92d9bfcacd7fc6b74053bd"}},
    {1, {"ONLY_LINK_TO_EXISTING_PERMISSION", "1a99a59d87e06e09ec5b028a9cbb7749b4a5ad8819004365d02dc4379a8b7241"}},
    {2, {"REPLACE_DEFERRED", "ef43112c6543b88db2283a2e077278c315ae2c84719a8b25f25cc88565fbea99"}},
    {3, {"NO_DUPLICATE_DEFERRED_ID", "4a90c00d55454dc5b059055ca213579c6ea856967712a56017487886a4d4cc0f"}},
    {4, {"FIX_LINKAUTH_RESTRICTION", "e0fb64b1085cc5538970158d05a009c24e276fb94e1a0bf6a528b48fbc4ff526"}},
    {5, {"DISALLOW_EMPTY_PRODUCER_SCHEDULE", "68dcaa34c0517d19666e6b33add67351d8c5f69e999ca1e37931bc410a297428"}},
    {6, {"RESTRICT_ACTION_TO_SELF", "ad9e3d8f650687709fd68f4b90b41f7d825a365b02c23a636cef88ac2ac00c43"}},
    {7, {"ONLY_BILL_FIRST_AUTHORIZER", "8ba52fe7a3956c5cd3a656a3174b931d3bb2abb45578befc59f283ecd816a405"}},
    {8, {"FORWARD_SETCODE", "2652f5f96006294109b3dd0bbde63693f55324af452b799ee137a81a905eed25"}},
    {9, {"GET_SENDER", "f0af56d2c5a48d60a4a5b5c903edfb7db3a736a94ed589d0b797df33ff9d3e1d"}},
    {10, {"RAM_RESTRICTIONS", "4e7bf348da00a945489b2a681749eb56f5de00b900014e137ddae39f48f69d67"}},
    {11, {"WEBAUTHN_KEY", "4fca8bd82bbd181e714e283f83e1b45d95ca5af40fb89ad3977b653c448f78c2"}},
    {12, {"WTMSIG_BLOCK_SIGNATURES", "299dcb6af692324b899b39f16d5a530a33062804e41f09dc97e9f156b4476707"}},
    {13, {"ACTION_RETURN_VALUE", "c3a6138c5061cf291310887c0b5c71fcaffeab90d5deb50d3b9e687cead45071"}},
    {16, {"BLOCKCHAIN_PARAMETERS", "5443fcf88330c586bc0e5f3dee10e7f63c76c00249c87fe4fbf7f38c082006b4"}},
    {17, {"GET_CODE_HASH", "bcd2a26394b36614fd4894241d3c451ab0f6fd110958c3423073621a70826e99"}},
    {18, {"CONFIGURABLE_WASM_LIMITS2", "d528b9f6e9693f45ed277af93474fd473ce7d831dae2180cca35d907bd10cb40"}},
    {19, {"CRYPTO_PRIMITIVES", "6bcb40a24e49c26d0a60513b6aeb8551d264e4717f306b81a37a5afb3b47cedc"}},
    {20, {"GET_BLOCK_NUM", "35c2186cc36f7bb4aeaf4487b36e57039ccf45a9136aa856a5d569ecca55ef2b"}},
    {21, {"BLS_PRIMITIVES2", "63320dd4a58212e4d32d1f58926b73ca33a247326c2a5e9fd39268d2384e011a"}},
    {22, {"DISABLE_DEFERRED_TRXS_STAGE_1", "fce57d2331667353a0eac6b4209b67b843a7262a848af0a49a6e2fa9f6584eb4"}},
    {23, {"DISABLE_DEFERRED_TRXS_STAGE_2", "09e86cb0accf8d81c9e85d34bea4b925ae936626d00c984e4691186891f5bc16"}},
    {24, {"TOLVANE", "cbe0fafc8fcc6cc998395e9b6de6ebd94644467b1b4a97ec126005df07013c52"}},
};

// The default digest of every builtin, each dependency resolved to its own default digest.
std::map<uint32_t, jx::sha256> computed_default_digests() {
   // Serves both as the result and as the memo for the recursion, so a dependency shared by
   // several features is hashed once.
   std::map<uint32_t, jx::sha256> out;
   // Held in a named std::function so that the lambda can hand itself to the factory as the
   // resolver for dependencies. The capture has to be by reference: digest_of is still being
   // initialised here, and a copy would be taken too early.
   std::function<jx::sha256(bpf)> digest_of = [&](bpf n) {
      const auto key = static_cast<uint32_t>(n);
      if (auto it = out.find(key); it != out.end()) return it->second;
      const auto d = protocol_feature_set::make_default_builtin_protocol_feature(n, digest_of).digest();
      // Stored only once the digest is complete, after any dependencies have been resolved. Asking
      // for number 3, which depends on 2, stores 2 first and then 3. A cycle in the dependency
      // table would find no entry here and recurse without end.
      out[key] = d;
      return d;
   };
   // The return value is dropped because filling the map is the purpose. Table order does not
   // matter, since a row already reached as a dependency is answered from the map.
   for (const auto& [n, spec] : builtin_protocol_feature_codenames) (void)digest_of(n);
   return out;
}

// The std::string constructor parses hex digits; it must not be confused with the pointer-and-size
// constructor, which takes raw bytes.
jx::sha256 hex(const char* h) { return jx::sha256(std::string(h)); }

// Validation exceptions from from_variant pass through to the caller, which is what the reading
// test relies on.
builtin_protocol_feature read_feature(const std::string& json) {
   builtin_protocol_feature f;
   jx::from_variant(jx::json::from_string(json), f);
   return f;
}

}  // namespace

TEST(builtin_protocol_feature, default_digests_are_pinned) {
   const auto computed = computed_default_digests();
   // Equal sizes, together with every pinned number being found below, make the two key sets
   // identical. A builtin added to the table without a pinned digest therefore fails here.
   ASSERT_EQ(computed.size(), pinned_defaults.size());
   for (const auto& [number, expected] : pinned_defaults) {
      SCOPED_TRACE(expected.first);
      // Stops the test before at() would throw on a missing number.
      ASSERT_TRUE(computed.contains(number));
      EXPECT_EQ(computed.at(number).str(), expected.second);
      EXPECT_EQ(builtin_protocol_feature_codename(static_cast<bpf>(number)), expected.first);
   }
}

TEST(builtin_protocol_feature, default_digests_match_an_independent_computation) {
   const auto g = golden::run("protocol_feature_digests.py");
   // Without an interpreter there is nothing to compare against, so the test is skipped instead of
   // failing.
   if (!g.ran) GTEST_SKIP() << "python3 is not available to recompute the feature digests";
   const auto computed = computed_default_digests();
   ASSERT_EQ(g.lines.size(), computed.size());
   for (const auto& line : g.lines) {
      // A line has to split into number, codename and digest, in that order; the indexing below
      // depends on it.
      ASSERT_EQ(line.size(), 3u);
      const auto number = static_cast<uint32_t>(std::stoul(line[0]));
      SCOPED_TRACE(line[1]);
      ASSERT_TRUE(computed.contains(number));
      EXPECT_EQ(computed.at(number).str(), line[2]);
      EXPECT_EQ(builtin_protocol_feature_codename(static_cast<bpf>(number)), line[1]);
   }
}

// The hash input is laid out by hand: 4 zero bytes, the 32 description bytes, 1 zero byte and 4
// more zero bytes, 4 + 32 + 1 + 4 = 41. Any change to the serialised fields, their widths or their
// order breaks the equality.
TEST(builtin_protocol_feature, preactivate_feature_hashes_its_41_bytes) {
   std::vector<char> bytes(4, 0);
   const auto desc = hex("64fe7df32e9b86be2b296b3f81dfd527f84e82b98e363bc97e40bc7a83733310");
   bytes.insert(bytes.end(), desc.data(), desc.data() + 32);
   bytes.push_back(0);
   bytes.insert(bytes.end(), 4, 0);
   ASSERT_EQ(bytes.size(), 41u);
   // A null resolver is enough because this feature has no dependencies to look up; 41 bytes leave
   // no room for a 32-byte dependency digest.
   const auto f = protocol_feature_set::make_default_builtin_protocol_feature(bpf::preactivate_feature, nullptr);
   EXPECT_EQ(f.digest(), jx::sha256::hash(bytes.data(), bytes.size()));
}

TEST(builtin_protocol_feature, table_rows_and_defaults) {
   // Numbers 0 to 13 give 14 rows and 16 to 24 give 9, so 23 in total; 14 and 15 are unassigned.
   EXPECT_EQ(builtin_protocol_feature_codenames.size(), 23u);
   for (const auto& [number, spec] : builtin_protocol_feature_codenames) {
      SCOPED_TRACE(spec.codename);
      EXPECT_TRUE(spec.subjective_restrictions.enabled);
      EXPECT_EQ(spec.subjective_restrictions.earliest_allowed_activation_time, jx::time_point());
      // The expected value is false for preactivate_feature alone and true for every other row.
      EXPECT_EQ(spec.subjective_restrictions.preactivation_required, number != bpf::preactivate_feature);
   }
   const auto& tolvane = builtin_protocol_feature_codenames.at(bpf::tolvane).builtin_dependencies;
   // The 23 rows less the two excluded below leave 21, so a new builtin in the table means
   // deciding whether this set must grow too.
   EXPECT_EQ(tolvane.size(), 21u);
   EXPECT_FALSE(tolvane.contains(bpf::preactivate_feature));
   EXPECT_FALSE(tolvane.contains(bpf::tolvane));
   EXPECT_EQ(builtin_protocol_feature_codenames.at(bpf::no_duplicate_deferred_id).builtin_dependencies,
             (boost::container::flat_set<bpf>{bpf::replace_deferred}));
   EXPECT_EQ(builtin_protocol_feature_codenames.at(bpf::disable_deferred_trxs_stage_2).builtin_dependencies,
             (boost::container::flat_set<bpf>{bpf::disable_deferred_trxs_stage_1}));
}

TEST(builtin_protocol_feature, unassigned_numbers_are_refused) {
   // 14 and 15 are the gap inside the range, 25 is the first number past the last row, and the
   // last value is the largest a uint32_t can hold.
   for (uint32_t n : {14u, 15u, 25u, 0xffffffffu}) {
      SCOPED_TRACE(n);
      try {
         (void)builtin_protocol_feature_codename(static_cast<bpf>(n));
         ADD_FAILURE() << "codename lookup accepted an unassigned number";
      } catch (const protocol_feature_validation_exception& e) {
         EXPECT_EQ(formats(e).at(0),
                   "Unsupported builtin_protocol_feature_t passed to builtin_protocol_feature_codename: ${codename}");
         // Although the argument is called codename, it carries the rejected number as decimal
         // text, such as "14".
         EXPECT_EQ(arg(e, 0, "codename"), std::to_string(n));
      }
      try {
         builtin_protocol_feature f(static_cast<bpf>(n), jx::sha256(), {}, {});
         ADD_FAILURE() << "constructor accepted an unassigned number";
      } catch (const protocol_feature_validation_exception& e) {
         EXPECT_EQ(formats(e).at(0), "Unsupported builtin_protocol_feature_t passed to constructor: ${codename}");
         EXPECT_EQ(arg(e, 0, "codename"), std::to_string(n));
      }
   }
   try {
      // The base is built directly because the derived constructor takes no kind, so a wrong one
      // cannot be passed through it.
      protocol_feature_base b(static_cast<protocol_feature_t>(1), jx::sha256(), {}, {});
      ADD_FAILURE() << "base accepted a kind other than builtin";
   } catch (const protocol_feature_validation_exception& e) {
      EXPECT_EQ(formats(e).at(0), "Unsupported protocol_feature_t passed to constructor: ${type}");
      EXPECT_EQ(arg(e, 0, "type"), "1");
   }
}

TEST(builtin_protocol_feature, constructor_sets_texts_and_kind) {
   // Only the number and a description digest go in; the codename text, the type text and the kind
   // checked below are all set by the constructor.
   const builtin_protocol_feature f(bpf::configurable_wasm_limits2, hex("8139e99247b87f18ef7eae99f07f00ea3adf39ed53f4d2da3f44e6aa0bfd7c62"), {}, {});
   EXPECT_EQ(f.builtin_feature_codename, "CONFIGURABLE_WASM_LIMITS2");
   EXPECT_EQ(f.protocol_feature_type, "builtin");
   EXPECT_EQ(f.feature_kind, protocol_feature_t::builtin);
   EXPECT_EQ(f.codename, bpf::configurable_wasm_limits2);
   // Compares characters. The lookup returns a C string, and EXPECT_EQ on two of those would
   // compare addresses.
   EXPECT_STREQ(builtin_protocol_feature_codename(bpf::tolvane), "TOLVANE");
}

// The order of the checks shows in the row where both texts are wrong: it has to report the type,
// not the codename. An absent key behaves like an empty text and gives the same message with an
// empty argument.
TEST(builtin_protocol_feature, reading_checks_type_then_codename) {
   struct row {
      const char* what;
      std::string json;
      std::string format;  // empty when the read succeeds
      std::string key;
      std::string value;
   };
   const std::string type_msg = "Unsupported protocol feature type: ${type}";
   const std::string name_msg = "Unsupported builtin protocol feature codename: ${codename}";
   const std::vector<row> rows = {
       {"valid", R"({"protocol_feature_type":"builtin","builtin_feature_codename":"GET_SENDER"})", "", "", ""},
       {"lower-case codename", R"({"protocol_feature_type":"builtin","builtin_feature_codename":"get_sender"})",
        name_msg, "codename", "get_sender"},
       {"empty codename", R"({"protocol_feature_type":"builtin","builtin_feature_codename":""})", name_msg,
        "codename", ""},
       {"codename absent", R"({"protocol_feature_type":"builtin"})", name_msg, "codename", ""},
       {"codename with a tail", R"({"protocol_feature_type":"builtin","builtin_feature_codename":"GET_SENDERX"})",
        name_msg, "codename", "GET_SENDERX"},
       {"empty type and bad codename", R"({"protocol_feature_type":"","builtin_feature_codename":"nope"})", type_msg,
        "type", ""},
       {"capitalised type", R"({"protocol_feature_type":"Builtin","builtin_feature_codename":"GET_SENDER"})",
        type_msg, "type", "Builtin"},
       {"type absent", R"({"builtin_feature_codename":"GET_SENDER"})", type_msg, "type", ""},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      try {
         const auto f = read_feature(r.json);
         // Catches a row that should have failed but was read. In the opposite case, a valid row
         // that throws, the empty format cannot match the message in the handler.
         EXPECT_TRUE(r.format.empty()) << "read succeeded";
         EXPECT_EQ(f.codename, bpf::get_sender);
         EXPECT_EQ(f.feature_kind, protocol_feature_t::builtin);
      } catch (const protocol_feature_validation_exception& e) {
         EXPECT_EQ(formats(e).at(0), r.format);
         EXPECT_EQ(arg(e, 0, r.key.c_str()), r.value);
      }
   }
}

TEST(builtin_protocol_feature, what_enters_the_digest) {
   const auto desc = hex("1812fdb5096fd854a4958eb9d53b43219d114de0e858ce00255bd46569ad2c68");
   const auto d1 = hex("0100000000000000000000000000000000000000000000000000000000000000");
   const auto d2 = hex("ff00000000000000000000000000000000000000000000000000000000000000");
   // Each variant below differs from this one in a single respect, so an equal or unequal digest
   // can be pinned on that respect.
   const builtin_protocol_feature base(bpf::ram_restrictions, desc, {d1, d2}, {});

   builtin_protocol_feature other_restrictions = base;
   // Restrictions may differ without changing the identity of the feature.
   other_restrictions.subjective_restrictions = {jx::time_point(jx::microseconds(5)), true, true};
   EXPECT_EQ(other_restrictions.digest(), base.digest());

   builtin_protocol_feature other_texts = base;
   // Neither text is hashed; the number that the codename stands for is, as the next variant
   // shows.
   other_texts.builtin_feature_codename = "SOMETHING_ELSE";
   other_texts.protocol_feature_type = "whatever";
   EXPECT_EQ(other_texts.digest(), base.digest());

   builtin_protocol_feature other_number = base;
   other_number.codename = bpf::get_sender;
   EXPECT_NE(other_number.digest(), base.digest());

   builtin_protocol_feature reversed(bpf::ram_restrictions, desc, {}, {});
   // Inserted in the opposite order to base. The set keeps its own order, so insertion history
   // cannot reach the digest.
   reversed.dependencies.insert(d2);
   reversed.dependencies.insert(d1);
   EXPECT_EQ(reversed.digest(), base.digest());

   builtin_protocol_feature fewer(bpf::ram_restrictions, desc, {d1}, {});
   EXPECT_NE(fewer.digest(), base.digest());
}

TEST(builtin_protocol_feature, digest_refuses_too_many_dependencies) {
   std::vector<jx::sha256> many(jx::MAX_NUM_ARRAY_ELEMENTS + 1);
   for (size_t i = 0; i < many.size(); ++i) {
      // Writes the index with its high byte first, so the digests are ascending and distinct:
      // index 0x010203 begins with 01 02 03. The low byte first would break the order that the
      // insertion below requires.
      many[i].data()[0] = static_cast<char>(i >> 16);
      many[i].data()[1] = static_cast<char>(i >> 8);
      many[i].data()[2] = static_cast<char>(i);
   }
   builtin_protocol_feature f(bpf::get_sender, jx::sha256(), {}, {});
   // The tag promises Boost a sorted range without duplicates, which spares it the sorting; an
   // unsorted range here would break the set.
   f.dependencies.insert(boost::container::ordered_unique_range, many.begin(), many.end());
   ASSERT_EQ(f.dependencies.size(), jx::MAX_NUM_ARRAY_ELEMENTS + 1);
   try {
      (void)f.digest();
      ADD_FAILURE() << "digest accepted too many dependencies";
   } catch (const jx::assert_exception& e) {
      EXPECT_EQ(formats(e).at(0), "value.size() <= MAX_NUM_ARRAY_ELEMENTS: ");
   }
   // One fewer leaves exactly the maximum, which must still hash: the limit is inclusive.
   f.dependencies.erase(f.dependencies.begin());
   EXPECT_NO_THROW((void)f.digest());
}
