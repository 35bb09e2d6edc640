// The genesis state: its defaults, its exact packed bytes (built here by hand), the chain
// id derived from them, the four readers, the dynamic form and the default root key.
#include "support/codec_trail.hpp"

#include <korvo/chain/genesis_state.hpp>

#include <jx/io/cfile.hpp>
#include <jx/io/json.hpp>

#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <secp256k1.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>

using namespace korvo::chain;
using brivon_test::bytes_hex;
using brivon_test::context_trail;
using brivon_test::hex_bytes;

namespace {

// Computes expected digests with OpenSSL directly, so the tests do not check the library's hashing
// against itself. The vector gets its full 32 bytes before SHA256 writes through the raw pointer.
std::vector<unsigned char> openssl_sha256(const void* data, size_t n) {
   std::vector<unsigned char> out(SHA256_DIGEST_LENGTH);
   SHA256(static_cast<const unsigned char*>(data), n, out.data());
   return out;
}

// The documented derivation of the default root key: 02 || SHA-256(text || 0x00).
std::vector<char> derived_root_key_bytes() {
   const char text[] = "brivon-util default genesis root key";  // the array keeps the terminating zero
   const auto h = openssl_sha256(text, sizeof(text));
   // One prefix byte and the 32 digest bytes give the 33 bytes of a compressed key.
   std::vector<char> key(1 + h.size());
   // The prefix 02 marks a compressed point with an even y, so the digest itself serves as the x
   // coordinate. Not every x has a point on the curve, which is why the root key test at the end
   // also parses the result.
   key[0] = 0x02;
   std::copy(h.begin(), h.end(), key.begin() + 1);
   return key;
}

// The default genesis state written out byte by byte, without the codec.
std::vector<char> hand_built_default_genesis() {
   std::string hex;
   // Integers are written least significant byte first: 00d0c752936d0500 reads as
   // 0x00056d9352c7d000, which is 1527854400000000.
   hex += "00d0c752936d0500";  // 2018-06-01T12:00:00 UTC in microseconds
   hex += "00";                // key kind K1
   hex += bytes_hex(derived_root_key_bytes());
   // The configuration starts at offset 42, after 8 time bytes, 1 kind byte and 33 key bytes. This
   // field takes 8 bytes, the next fourteen take 4 each and the last two take 2 each, so 8 + 56 +
   // 4 = 68.
   hex += "0000100000000000";  // max_block_net_usage 1 MiB
   hex += "e8030000";          // target_block_net_usage_pct 1000
   hex += "00000800";          // max_transaction_net_usage 512 KiB
   hex += "0c000000";          // base_per_transaction_net_usage 12
   hex += "f4010000";          // net_usage_leeway 500
   hex += "14000000";          // context_free_discount_net_usage_num 20
   hex += "64000000";          // context_free_discount_net_usage_den 100
   hex += "400d0300";          // max_block_cpu_usage 200000
   hex += "e8030000";          // target_block_cpu_usage_pct 1000
   hex += "f0490200";          // max_transaction_cpu_usage 150000
   hex += "64000000";          // min_transaction_cpu_usage 100
   hex += "100e0000";          // max_transaction_lifetime 3600
   hex += "58020000";          // deferred_trx_expiration_window 600
   hex += "80533b00";          // max_transaction_delay 3888000
   hex += "00000800";          // max_inline_action_size 512 KiB
   hex += "0400";              // max_inline_action_depth 4
   hex += "0600";              // max_authority_depth 6
   return hex_bytes(hex);
}

}  // namespace

// The size of the hand-built bytes is asserted first, so a slip in that table shows up as such and
// not as a codec difference. Comparing hex text rather than vectors keeps a mismatch readable.
TEST(genesis_state, default_packs_to_the_hand_built_110_bytes) {
   const genesis_state g;
   const auto packed = jx::raw::pack(g);
   const auto expected = hand_built_default_genesis();
   ASSERT_EQ(expected.size(), 110u);
   EXPECT_EQ(bytes_hex(packed), bytes_hex(expected));
   EXPECT_EQ(jx::raw::pack_size(g), 110u);
}

// The id is checked against hand-built bytes, so neither the packer nor the library's own hash
// takes part in the expected value. The last check shows that a second default state gives the
// same id.
TEST(genesis_state, chain_id_is_sha256_of_the_packed_bytes) {
   const genesis_state g;
   const auto bytes = hand_built_default_genesis();
   const auto digest = openssl_sha256(bytes.data(), bytes.size());
   const chain_id_type id = g.compute_chain_id();
   EXPECT_EQ(0, std::memcmp(id.data(), digest.data(), 32));
   EXPECT_EQ(genesis_state().compute_chain_id(), id);
}

TEST(genesis_state, any_change_changes_the_chain_id) {
   const chain_id_type base = genesis_state().compute_chain_id();
   std::vector<std::pair<std::string, std::function<void(genesis_state&)>>> changes = {
       {"timestamp + 1 us",
        [](genesis_state& g) { g.initial_timestamp = jx::time_point(g.initial_timestamp.time_since_epoch() + jx::microseconds(1)); }},
       {"key", [](genesis_state& g) {
           // The shim is copied, changed and wrapped in a new key. Only the lowest bit of the last
           // of its 33 bytes flips; the prefix byte stays.
           auto k = g.initial_key.get<jx::ecc::public_key_shim>();
           k._data.data[32] ^= 1;
           g.initial_key = jx::crypto::public_key(jx::crypto::public_key::storage_type(k));
        }}};
   // One change per configuration field, each by +1 in its own width.
   for (int i = 0; i < 17; ++i) {
      // The index is captured by value because the change runs in the later loop, when this loop's
      // variable is gone.
      changes.emplace_back("field " + std::to_string(i), [i](genesis_state& g) {
         int n = 0;
         // The visitor calls the lambda once per reflected member with a pointer to that member,
         // so fields of different widths go through the same code.
         jx::reflector<chain_config_v0>::visit([&](const char*, auto member) {
            // The counter advances on each member and matches i once, so exactly one field grows.
            // If i passed the last field nothing would change and the id comparison below would
            // fail; a field added beyond the seventeenth would go untested until the loop bound
            // grows.
            if (n++ == i) ++(g.initial_configuration.*member);
         });
      });
   }
   for (const auto& [what, change] : changes) {
      SCOPED_TRACE(what);
      // Each change starts from a fresh default state, so changes never add up or cancel out.
      genesis_state g;
      change(g);
      EXPECT_NE(g.compute_chain_id(), base);
      // The digest follows the packed bytes whatever changed.
      const auto bytes = jx::raw::pack(g);
      const auto digest = openssl_sha256(bytes.data(), bytes.size());
      EXPECT_EQ(0, std::memcmp(g.compute_chain_id().data(), digest.data(), 32));
   }
}

TEST(genesis_state, defaults_and_dynamic_form) {
   const genesis_state g;
   EXPECT_EQ(g.initial_timestamp.time_since_epoch().count(), 1527854400000000);
   EXPECT_NO_THROW(g.initial_configuration.validate());
   EXPECT_EQ(g.initial_configuration.max_transaction_delay, 3888000u);

   // The dynamic form is an object whose keys follow the packed order: time, key, configuration.
   // The size is asserted before the iterator walks over the three entries.
   const jx::variant v(g);
   const auto& o = v.get_object();
   ASSERT_EQ(o.size(), 3u);
   auto it = o.begin();
   EXPECT_EQ(it->key(), "initial_timestamp");
   EXPECT_EQ(it->value().as_string(), "2018-06-01T12:00:00.000");
   ++it;
   EXPECT_EQ(it->key(), "initial_key");
   EXPECT_EQ(it->value().as_string(), genesis_state::korvo_root_key);
   ++it;
   EXPECT_EQ(it->key(), "initial_configuration");
   EXPECT_EQ(it->value().get_object().size(), 17u);

   genesis_state back;
   // Starting from a depth other than the default 6 proves that from_variant writes the field; a
   // plain default state would compare equal even if nothing had been read.
   back.initial_configuration.max_authority_depth = 1;
   jx::from_variant(v, back);
   EXPECT_EQ(back, g);
}

TEST(genesis_state, dynamic_value_with_only_a_key_changes_only_the_key) {
   jx::crypto::r1::public_key_shim r1;
   r1._data.data[0] = 3;
   r1._data.data[5] = 9;
   // Alternative 1 of the key storage holds the r1 shim. Its index is also the kind byte in the
   // packed form.
   const jx::crypto::public_key key(jx::crypto::public_key::storage_type(std::in_place_index<1>, r1));
   genesis_state g;
   jx::from_variant(jx::variant(jx::mutable_variant_object()("initial_key", key)), g);
   genesis_state expected;
   expected.initial_key = key;
   EXPECT_EQ(g, expected);
   // A string where an object is expected is refused, not treated as an object with no keys.
   EXPECT_THROW(jx::from_variant(jx::variant(std::string("x")), g), jx::bad_cast_exception);
}

TEST(genesis_state, other_key_kinds_keep_the_layout) {
   genesis_state g;
   jx::crypto::r1::public_key_shim r1;
   r1._data.data[0] = 2;
   g.initial_key = jx::crypto::public_key(jx::crypto::public_key::storage_type(std::in_place_index<1>, r1));
   auto packed = jx::raw::pack(g);
   ASSERT_EQ(packed.size(), 110u);
   // Offset 8 is the kind byte, right after the 8-byte time. An r1 key also has 33 bytes, so the
   // total stays at 110.
   EXPECT_EQ(packed[8], 1);

   jx::crypto::webauthn::public_key wa;
   wa.rpid = "example.test";
   g.initial_key = jx::crypto::public_key(jx::crypto::public_key::storage_type(std::in_place_index<2>, wa));
   packed = jx::raw::pack(g);
   // A webauthn key has a variable length: the 12 characters of the rpid and two single bytes are
   // added, which gives 124.
   ASSERT_EQ(packed.size(), 110u + 1 + 1 + 12);
   EXPECT_EQ(packed[8], 2);
   // The configuration follows the key directly.
   const auto config = jx::raw::pack(g.initial_configuration);
   EXPECT_TRUE(std::equal(config.begin(), config.end(), packed.end() - 68));
   EXPECT_EQ(jx::raw::unpack<genesis_state>(packed), g);
}

TEST(genesis_state, four_readers_give_the_same_state) {
   genesis_state g;
   // A depth of 9 differs from the default 6, so a reader that stopped before this last field
   // would leave a visible difference.
   g.initial_configuration.max_authority_depth = 9;
   auto bytes = jx::raw::pack(g);
   bytes.push_back('!');  // must stay unread

   genesis_state from_memory;
   from_memory.initial_configuration.max_authority_depth = 1;
   jx::datastream<const char*> ds(bytes.data(), bytes.size());
   jx::raw::unpack(ds, from_memory);
   EXPECT_EQ(from_memory, g);
   // The buffer holds 111 bytes, and the position shows that the reader took 110 and left the
   // trailing mark alone.
   EXPECT_EQ(ds.tellp(), 110u);

   genesis_state from_stream;
   std::istringstream in(std::string(bytes.begin(), bytes.end()));
   jx::raw::unpack(in, from_stream);
   EXPECT_EQ(from_stream, g);
   EXPECT_EQ(in.tellg(), 110);

   const auto path = std::filesystem::path(BRIVON_TEST_BINARY_DIR) / "genesis_state_reader.bin";
   {
      jx::cfile out;
      out.set_path(path);
      out.open("wb");
      out.write(bytes.data(), bytes.size());
      // The file is closed before the two file readers below open the same path, so buffered bytes
      // have reached it.
      out.close();
   }
   // This form is itself the file, with its own path and open call, while the one further down
   // reads through a cfile that was opened beforehand.
   jx::datastream<jx::cfile> file;
   file.set_path(path);
   file.open("rb");
   genesis_state from_file;
   jx::raw::unpack(file, from_file);
   EXPECT_EQ(from_file, g);
   EXPECT_EQ(file.tellp(), 110u);

   jx::cfile plain;
   plain.set_path(path);
   plain.open("rb");
   jx::cfile_datastream cds(plain);
   genesis_state from_cfile;
   jx::raw::unpack(cds, from_cfile);
   EXPECT_EQ(from_cfile, g);
   EXPECT_EQ(cds.tellp(), 110u);
   std::filesystem::remove(path);
}

TEST(genesis_state, short_and_bad_input) {
   const auto bytes = jx::raw::pack(genesis_state());
   genesis_state out;
   // With 109 of 110 bytes, only the second byte of the last two-byte field is missing. The trail
   // below then runs from that innermost integer out to the whole state.
   jx::datastream<const char*> ds(bytes.data(), 109);
   auto e = brivon_test::expect_throw<jx::out_of_range_exception>([&] { jx::raw::unpack(ds, out); });
   ASSERT_NE(e, nullptr);
   EXPECT_EQ(context_trail(*e), (std::vector<std::string>{
                                    "error unpacking ${type}|uint16_t",
                                    "Error unpacking field ${field}|max_authority_depth",
                                    "error unpacking ${type}|korvo::chain::chain_config_v0",
                                    "Error unpacking field ${field}|initial_configuration",
                                    "error unpacking ${type}|korvo::chain::genesis_state",
                                }));

   auto bad_kind = bytes;
   // The kinds used in these tests are 0, 1 and 2, so 3 is the first value past them.
   bad_kind[8] = 3;
   auto k = brivon_test::expect_throw<jx::assert_exception>([&] { jx::raw::unpack<genesis_state>(bad_kind); });
   ASSERT_NE(k, nullptr);
   EXPECT_EQ(k->get_log().front().get_format(), "Provided index out of range for variant.");
   const auto trail = context_trail(*k);
   EXPECT_NE(std::find(trail.begin(), trail.end(), "Error unpacking field ${field}|initial_key"), trail.end());

   // The first 42 bytes hold the time and the key and the next 8 the first configuration field, so
   // the stream ends exactly between two fields.
   std::istringstream in(std::string(bytes.begin(), bytes.begin() + 50));
   EXPECT_THROW(jx::raw::unpack(in, out), jx::exception);
}

TEST(genesis_root_key, derived_point_on_the_curve_with_its_text) {
   const genesis_state g;
   ASSERT_EQ(g.initial_key.which(), 0u);
   const auto& shim = g.initial_key.get<jx::ecc::public_key_shim>();
   const auto expected = derived_root_key_bytes();
   EXPECT_EQ(0, std::memcmp(shim._data.data, expected.data(), 33));

   // Parsing a public key needs no precomputed tables, so a context without capabilities is
   // enough.
   secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
   secp256k1_pubkey parsed;
   // The parser returns 1 only if the x coordinate belongs to a point on the curve, which a bare
   // digest does not guarantee.
   EXPECT_EQ(secp256k1_ec_pubkey_parse(ctx, &parsed, reinterpret_cast<const unsigned char*>(expected.data()), 33), 1);
   secp256k1_context_destroy(ctx);

   EXPECT_EQ(genesis_state::korvo_root_key.size(), 53u);
   EXPECT_EQ(genesis_state::korvo_root_key.substr(0, 3), "ZUL");
   // The text constant and the default key are separate values, so this catches a change to one
   // without the other.
   EXPECT_EQ(g.initial_key.to_string(), genesis_state::korvo_root_key);
}
