// The readable form of signed blocks: member order, decoded extensions, receipts, packed
// transactions and actions, and the failures of a damaged block.
#include <korvo/chain/abi_serializer.hpp>

#include "support/exception_reading.hpp"
#include "support/block_generator.hpp"
#include "support/full_block.hpp"

#include <jx/container/dynamic_bitset.hpp>
#include <jx/io/json.hpp>

#include <gtest/gtest.h>

using namespace korvo::chain;
using namespace korvo::chain::test_support;

namespace {

// Resolver that finds no ABI for any account. Action data therefore cannot be decoded, which is
// why "data" and "hex_data" carry the same hex in the golden text.
const auto no_abi = [](const name&) -> std::optional<abi_serializer> { return std::nullopt; };

// Prints with a limit of 1000000 microseconds, one second. Exceptions are not caught here:
// DamagedExtensionsFailWithTheBlockType relies on them reaching the test.
jx::variant printed(const signed_block& b) {
   jx::variant v;
   abi_serializer::to_variant(b, v, no_abi, jx::microseconds(1000000));
   return v;
}

// Keeps the object's own iteration order and does not sort, so comparing the result with a vector
// checks the order of the members as well as their presence.
std::vector<std::string> keys_of(const jx::variant& v) {
   std::vector<std::string> keys;
   for (const auto& e : v.get_object()) keys.push_back(e.key());
   return keys;
}

/// The golden text of full_block(): every optional member of a printed block.
const char* const full_block_golden = R"({
  "timestamp": "2000-01-01T17:08:48.000",
  "producer": "producer.b",
  "confirmed": 3,
  "previous": "PREVIOUS",
  "transaction_mroot": "TRX_MROOT",
  "action_mroot": "ACTION_MROOT",
  "schedule_version": 2,
  "new_producers": {
    "version": 3,
    "producers": [{
        "producer_name": "producer.b",
        "block_signing_key": "LEGACY_KEY"
      }
    ]
  },
  "new_protocol_features": [{
      "feature_digest": "FEATURE_ONE"
    },{
      "feature_digest": "FEATURE_TWO"
    }
  ],
  "new_producer_schedule": {
    "version": 4,
    "producers": [{
        "producer_name": "producer.c",
        "authority": [
          0,{
            "threshold": 1,
            "keys": [{
                "key": "NEW_KEY",
                "weight": 1
              }
            ]
          }
        ]
      }
    ]
  },
  "finality_extension": {
    "qc_claim": {
      "block_num": 122,
      "is_strong_qc": true
    }
  },
  "producer_signature": "PRODUCER_SIGNATURE",
  "transactions": [{
      "status": "soft_fail",
      "cpu_usage_us": 150,
      "net_usage_words": 12,
      "trx": "INPUT_TRX"
    },{
      "status": "delayed",
      "cpu_usage_us": 900,
      "net_usage_words": 40,
      "trx": {
        "id": "TRX_ID",
        "signatures": [
          "TRX_SIGNATURE"
        ],
        "compression": "zlib",
        "packed_context_free_data": "PACKED_CFD",
        "context_free_data": [
          "cafe",
          ""
        ],
        "packed_trx": "PACKED_TRX",
        "transaction": {
          "expiration": "2023-11-14T22:15:23",
          "ref_block_num": 41,
          "ref_block_prefix": 3735928559,
          "max_net_usage_words": 300,
          "max_cpu_usage_ms": 7,
          "delay_sec": 5,
          "context_free_actions": [{
              "account": "cfa.account",
              "name": "cfaction",
              "authorization": [{
                  "actor": "cfa.account",
                  "permission": "active"
                }
              ],
              "data": "",
              "hex_data": ""
            }
          ],
          "actions": [{
              "account": "alice",
              "name": "transfer",
              "authorization": [{
                  "actor": "alice",
                  "permission": "active"
                }
              ],
              "data": "0102ff",
              "hex_data": "0102ff"
            },{
              "account": "bob",
              "name": "setcode",
              "authorization": [{
                  "actor": "bob",
                  "permission": "active"
                }
              ],
              "data": "0061736d",
              "hex_data": "0061736d"
            }
          ],
          "deferred_transaction_generation": {
            "sender_trx_id": "SENDER_DIGEST",
            "sender_id": "1267650600228229401496703205383",
            "sender": "sender"
          }
        }
      }
    }
  ],
  "additional_signatures": {
    "signatures": [
      "EXTRA_SIGNATURE"
    ]
  },
  "qc_extension": {
    "qc": {
      "block_num": 122,
      "active_policy_sig": {
        "strong_votes": "STRONG_VOTES",
        "sig": "BLS_SIG"
      },
      "pending_policy_sig": {
        "weak_votes": "WEAK_VOTES",
        "sig": "BLS_SIG"
      }
    }
  }
})";

// Takes the expected text from jx::to_variant itself and not from a literal, so the golden test
// pins where a value stands rather than how a key or digest is spelled. It suits types whose
// variant form as_string can read.
template <typename T>
std::string text_of_value(const T& x) {
   jx::variant v;
   jx::to_variant(x, v);
   return v.as_string();
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
   // The search goes on behind the inserted text. Replacing "A" by "AA" from the same position
   // would find its own output again and never end. `from` must not be empty, since an empty
   // string matches at every position.
   for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

}  // namespace

TEST(BlockPrint, FullBlockMatchesGoldenText) {
   const signed_block_ptr b = full_block();
   // std::get throws unless the second receipt holds a whole packed transaction. In full_block()
   // the first receipt carries an id and the second the transaction, so index 1 is the one to
   // read.
   const packed_transaction ptrx = std::get<packed_transaction>(b->transactions[1].trx);
   std::string expected = full_block_golden;
   // Digests, keys and signatures are placed by value: the golden text fixes where they go.
   const std::vector<std::pair<std::string, std::string>> values{
      {"PREVIOUS", text_of_value(b->previous)},
      {"TRX_MROOT", text_of_value(b->transaction_mroot)},
      {"ACTION_MROOT", text_of_value(b->action_mroot)},
      {"LEGACY_KEY", text_of_value(seeded_key("legacy key").get_public_key())},
      {"FEATURE_ONE", text_of_value(jx::sha256::hash(std::string("feature one")))},
      {"FEATURE_TWO", text_of_value(jx::sha256::hash(std::string("feature two")))},
      {"NEW_KEY", text_of_value(seeded_key("new key").get_public_key())},
      {"PRODUCER_SIGNATURE", text_of_value(b->producer_signature)},
      {"INPUT_TRX", text_of_value(jx::sha256::hash(std::string("input trx")))},
      {"TRX_ID", text_of_value(ptrx.get_transaction().id())},
      {"TRX_SIGNATURE", text_of_value(ptrx.get_signatures().at(0))},
      {"PACKED_CFD", text_of_value(ptrx.get_packed_context_free_data())},
      {"PACKED_TRX", text_of_value(ptrx.get_packed_transaction())},
      {"SENDER_DIGEST", text_of_value(jx::sha256::hash(std::string("sender trx")))},
      {"EXTRA_SIGNATURE", text_of_value(seeded_key("extra key").sign(b->calculate_id()))},
      {"STRONG_VOTES", text_of_value(vote_bitset_t(std::string("101")))},
      {"WEAK_VOTES", text_of_value(vote_bitset_t(std::string("01")))},
      {"BLS_SIG", text_of_value(seeded_bls_signature())},
   };
   // No placeholder is part of another one, so the order of the table does not matter. A new
   // placeholder "TRX" would break this, because it would also hit INPUT_TRX and PACKED_TRX.
   // BLS_SIG stands twice in the golden text and both places are filled in one pass.
   for (const auto& [placeholder, value] : values) {
      // An empty expected value would match a member that is wrongly printed as an empty string,
      // so the test stops here instead.
      ASSERT_FALSE(value.empty()) << placeholder;
      replace_all(expected, placeholder, value);
   }
   // The comparison covers the layout too: indentation, line breaks and the "},{" between array
   // items are part of the expected text.
   EXPECT_EQ(jx::json::to_pretty_string(printed(*b)), expected);
}

TEST(BlockPrint, MemberOrderAndAbsentExtensions) {
   block_generator::options o;
   // With no receipts the block still prints "transactions", as an empty array.
   o.receipts_per_block = 0;
   o.sign = false;
   block_generator gen(o);
   const signed_block_ptr plain = gen.next();
   const jx::variant v = printed(*plain);
   // The two kinds of absence differ. "new_producers" keeps its place and is null when there is
   // nothing to show, while the members that come from extensions, such as "new_producer_schedule"
   // or "qc_extension", are left out altogether.
   EXPECT_EQ(keys_of(v), (std::vector<std::string>{"timestamp", "producer", "confirmed", "previous",
                                                   "transaction_mroot", "action_mroot", "schedule_version",
                                                   "new_producers", "producer_signature", "transactions"}));
   EXPECT_TRUE(v["new_producers"].is_null());
   EXPECT_EQ(v["transactions"].size(), 0u);

   // Only the finality extension: it comes right after "new_producers".
   signed_block fin = *plain;
   finality_extension f;
   f.qc_claim = qc_claim_t{5, false};
   // An extension is a pair of id and packed bytes. Id 2 makes the printer unpack the bytes as a
   // finality_extension, so id and payload have to belong together.
   fin.header_extensions.emplace_back(uint16_t(2), jx::raw::pack(f));
   const auto keys = keys_of(printed(fin));
   // Seven plain header members take indexes 0 to 6, which puts "new_producers" at 7 and the
   // extension at 8. The assertion keeps both reads inside the vector.
   ASSERT_GE(keys.size(), 9u);
   EXPECT_EQ(keys[7], "new_producers");
   EXPECT_EQ(keys[8], "finality_extension");
}

TEST(BlockPrint, ReceiptAndCompressionTexts) {
   // Works on a copy, so the status can be overwritten for each row.
   signed_block b = *full_block();
   b.block_extensions.clear();
   struct row {
      uint32_t status;
      std::string text;
   };
   // Completes the golden block, which already shows "soft_fail" and "delayed". The values 5 and 7
   // have no name and come out as their decimal number instead of failing.
   for (const row& r : std::vector<row>{{0, "executed"}, {2, "hard_fail"}, {4, "expired"}, {5, "5"}, {7, "7"}}) {
      b.transactions[0].status = static_cast<transaction_receipt_header::status_enum>(r.status);
      const jx::variant v = printed(b);
      // size_t(0) selects the subscript by index and not the one by key.
      EXPECT_EQ(v["transactions"][size_t(0)]["status"].as_string(), r.text);
      // An id-form receipt shows the id alone: 64 hex digits.
      EXPECT_EQ(v["transactions"][size_t(0)]["trx"].as_string().size(), 64u);
   }
}

TEST(BlockPrint, DamagedExtensionsFailWithTheBlockType) {
   signed_block b = *full_block();
   // The unknown id 9 is appended behind the valid extensions of the full block, so those are
   // present and correct and the failure can be pinned on this entry.
   b.header_extensions.emplace_back(uint16_t(9), std::vector<char>{1});
   try {
      (void)printed(b);
      FAIL() << "no exception";
   } catch (const jx::exception& e) {
      const auto& log = e.get_log();
      // Messages are appended while the exception travels outwards: the front holds the cause, the
      // back the outermost wrapper. Two entries are needed for these to be different messages.
      ASSERT_GE(log.size(), 2u);
      EXPECT_EQ(log.back().get_format(), "Failed to serialize: ${type}");
      EXPECT_EQ(chain_test::arg(e, log.size() - 1, "type"), "korvo::chain::signed_block");
      EXPECT_EQ(log.front().get_format(), "Block header extension with id type ${id} is not supported");
   }
   // The output is left as it was.
   jx::variant out("untouched");
   // The budget of one microsecond may run out before id 9 is reached, so the expectation names
   // just jx::exception and does not tell the two causes apart. Either way the output must not
   // have been assigned yet.
   EXPECT_THROW(abi_serializer::to_variant(b, out, no_abi, jx::microseconds(1)), jx::exception);
   EXPECT_EQ(out.as_string(), "untouched");
}

TEST(BlockPrint, ActionsOfASystemContractStayHex) {
   const signed_block_ptr b = full_block();
   const jx::variant v = printed(*b);
   // The second action of the second receipt, setcode on account "bob". Its four data bytes are
   // the opening bytes of a WebAssembly module, yet they are printed as plain hex.
   const auto& act = v["transactions"][size_t(1)]["trx"]["transaction"]["actions"][size_t(1)];
   EXPECT_EQ(act["name"].as_string(), "setcode");
   EXPECT_EQ(act["data"].as_string(), "0061736d");
   // The full list of keys is compared so that an extra member added for setcode would be noticed.
   EXPECT_EQ(keys_of(act), (std::vector<std::string>{"account", "name", "authorization", "data", "hex_data"}));
}
