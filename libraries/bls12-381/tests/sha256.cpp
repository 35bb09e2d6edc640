// The library's SHA-256 and hex helpers.
#include "test_util.hpp"

using namespace bls_test;

namespace {
// Takes the whole message in one update, which gives the reference value for the piecewise test
// below.
std::string digest_of(const std::string& s) {
   sha256 h;
   h.update(s);
   return sha256::toString(h.digest());
}
} // namespace

TEST(sha256, known_digests_across_block_boundaries) {
   struct row {
      std::string msg;
      std::string digest;
   };
   // The lengths surround the padding limit. Padding needs one byte and an eight-byte length, so
   // 55 bytes just fill a 64-byte block, 56 spill into a second, and 64 leave a block of padding
   // alone.
   const row rows[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
   };
   for (const auto& r : rows) EXPECT_EQ(r.digest, digest_of(r.msg)) << r.msg.size() << " bytes";
}

TEST(sha256, pieces_and_zero_length_updates_do_not_change_the_digest) {
   const std::string msg = "The quick brown fox jumps over the lazy dog, twice over, to cross a block.";
   sha256 h;
   h.update(reinterpret_cast<const unsigned char*>(msg.data()), 0);
   // The message has 74 bytes, so feeding single bytes fills the internal block once and leaves
   // ten bytes for the final padding.
   for (char c : msg) h.update(std::string(1, c));
   unsigned char out[32];
   h.digest(out);
   EXPECT_EQ(digest_of(msg), hex_of(std::span<const uint8_t>(out, 32)));
}

TEST(sha256, revert_after_construction_is_the_initial_value) {
   // The object is const, so reading the state through revert cannot finish or change the hash.
   // With no input taken, the state is the standard's eight starting words in big-endian bytes.
   const sha256 h;
   std::array<unsigned char, 32> out{};
   h.revert(out);
   EXPECT_EQ("6a09e667bb67ae853c6ef372a54ff53a510e527f9b05688c1f83d9ab5be0cd19", hex_of(out));
   const std::string s = sha256::toString(out);
   EXPECT_EQ(64u, s.size());
   EXPECT_EQ(std::string::npos, s.find_first_not_of("0123456789abcdef"));
}

TEST(hex, bytes_to_hex) {
   const unsigned char b[] = {0x00, 0xff};
   EXPECT_EQ("0x00ff", bytesToHex(b));
   // The prefix is written even for no bytes, unlike sha256::toString, which adds none.
   EXPECT_EQ("0x", bytesToHex({}));
}

TEST(hex, hex_to_bytes_follows_its_formula) {
   struct row {
      std::string text;
      std::vector<uint8_t> bytes;
   };
   // Bad input raises no error. An odd number of digits gives an empty result, just like empty
   // text, and letters outside hex still give bytes. Only a lowercase 0x is skipped: in 0X12 the
   // first two characters become the byte 0x08.
   const row rows[] = {
      {"0x", {}},
      {"", {}},
      {"a", {}},
      {"abc", {}},
      {"0xABcd", {0xab, 0xcd}},
      {"zz", {0xaa}},
      {"g0", {0x00}},
      {"0X12", {0x08, 0x12}},
      {"00ff10", {0x00, 0xff, 0x10}},
      {"0x0", {}},
   };
   for (const auto& r : rows) EXPECT_EQ(r.bytes, hexToBytes(r.text)) << '"' << r.text << '"';
   // Characters outside ASCII are read as signed bytes without fault.
   const std::string high = "\xff\x80";
   // Only the length is checked, so the value of the byte is left open.
   EXPECT_EQ(1u, hexToBytes(high).size());
}
