// SHA3-256 and Keccak-256 from one sponge: published vectors, padding boundaries, value form.
#include <jx/crypto/sha3.hpp>

#include <jx/exception/exception.hpp>
#include <jx/variant.hpp>

#include "hash_vectors.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

namespace {

using test_vectors::unhex;

// The flag selects the padding, true for SHA3-256 and false for Keccak-256. It is passed to
// result() because absorbing the message is the same for both.
std::string one_call(const std::string& msg, bool nist) {
   jx::sha3::encoder e;
   e.write(msg.data(), msg.size());
   return e.result(nist).str();
}

std::string byte_by_byte(const std::string& msg, bool nist) {
   jx::sha3::encoder e;
   for (char c : msg)
      e.put(c);
   return e.result(nist).str();
}

// Odd slices move the absorb position off lane boundaries.
std::string odd_slices(const std::string& msg, bool nist) {
   jx::sha3::encoder e;
   // Slice sizes run 1, 4, 7, 10, 13, 3, 6 and so on, between 1 and 15. In a message of 139 bytes
   // or more, the slice that starts at 129 takes 10 bytes and so crosses the 136-byte block edge
   // in one write.
   size_t pos = 0, step = 1;
   while (pos < msg.size()) {
      const size_t n = std::min(step, msg.size() - pos);
      e.write(msg.data() + pos, n);
      pos += n;
      step = step % 13 + 3;
   }
   return e.result(nist).str();
}

// Feeds the message in three ways against one expected digest. If only the first passes, the fault
// is in how partial blocks are carried between calls, not in the permutation.
void expect_hash(const std::string& msg, bool nist, const std::string& expected) {
   EXPECT_EQ(one_call(msg, nist), expected);
   EXPECT_EQ(byte_by_byte(msg, nist), expected);
   EXPECT_EQ(odd_slices(msg, nist), expected);
}

struct sponge_case {
   const char* name;
   std::string message;
   bool nist;
   const char* digest;
};

TEST(sha3, standard_examples_of_both_paddings) {
   const std::vector<sponge_case> cases = {
       {"sha3 empty", "", true, "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
       {"keccak empty", "", false, "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
       {"sha3 abc", "abc", true, "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
       {"keccak abc", "abc", false, "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"},
       {"sha3 million a", std::string(1000000, 'a'), true,
        "5c8875ae474a3634ba4fd55ec85bffd661f32aca75c6d699d0cdcb6c115891c1"},
       {"keccak million a", std::string(1000000, 'a'), false,
        "fadae6b49f129bbb812be8407b7b2894f34aecf6dbd1f9b0f0c7e9853098fc96"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      expect_hash(c.message, c.nist, c.digest);
   }
}

// Lengths around the 136-byte block, digests from an independent SHA3-256.
TEST(sha3, lengths_around_the_block_size) {
   // 135 bytes leave one free byte, which has to hold both ends of the padding. 136 fill the
   // block, so the padding gets a block of its own; 272 do the same after two blocks.
   const std::vector<std::pair<size_t, const char*>> cases = {
       {135, "27177c35076523ab12bf3c60c7e340ac833bee9017b0b9d273d25f1bc8759ce1"},
       {136, "bf55dd8c0b4dd0f226d019f9b85d74e3d77cd13409e1306665a44cc688a93d6e"},
       {137, "b88ad98270115d9a7d164a81476b4b1c999eac7a9b67cfe013c365496a599e11"},
       {272, "b323515ec9ee619c2c497029753e8a92bb26ef831e9523799cc7b0bfe3f912aa"},
   };
   for (const auto& [n, digest] : cases) {
      SCOPED_TRACE(n);
      std::string msg;
      // Has to stay exactly this formula, since the digests above belong to these bytes. It starts
      // 7, 38, 69 and wraps at 256.
      for (size_t i = 0; i < n; ++i)
         msg.push_back(static_cast<char>((i * 31 + 7) & 0xff));
      expect_hash(msg, true, digest);
   }
}

TEST(sha3, nist_sha3_256_vectors_include_the_block_boundaries) {
   const auto dir = test_vectors::hash_vector_dir() / "SHA3";
   if (!std::filesystem::exists(dir / "SHA3_256ShortMsg.rsp"))
      GTEST_SKIP() << "NIST SHA3 vectors absent (package python3-cryptography-vectors)";
   // These flags prove that the vector files really contain messages next to the block edge;
   // without them the test could pass on lengths that never reach that case.
   bool saw_135 = false, saw_136 = false;
   for (const char* file : {"SHA3_256ShortMsg.rsp", "SHA3_256LongMsg.rsp"}) {
      const auto vectors = test_vectors::read_len_msg_md(dir / file);
      // A reader that finds little or nothing would make the loop below pass without checking
      // much, so a minimum count comes first.
      ASSERT_GE(vectors.size(), 100u) << file;
      for (const auto& v : vectors) {
         SCOPED_TRACE(std::string(file) + " Len = " + std::to_string(v.bits));
         expect_hash(v.message, true, v.digest);
         saw_135 |= v.message.size() == 135;
         saw_136 |= v.message.size() == 136;
      }
   }
   EXPECT_TRUE(saw_135 && saw_136);
}

// The original Keccak-256 vectors as the Crypto++ test suite ships them.
TEST(sha3, keccak_256_reference_vectors) {
   const std::filesystem::path file = "/usr/share/crypto++/TestVectors/keccak.txt";
   std::ifstream in(file);
   if (!in)
      GTEST_SKIP() << file << " absent (package libcrypto++-utils)";
   std::string line, message;
   // The file is read as a small state machine: a Name line opens or closes the section, a Message
   // line stores the input, and the next Digest line uses it up.
   bool in_section = false, have_message = false;
   int checked = 0;
   while (std::getline(in, line)) {
      line = test_vectors::trim(line);
      if (line.rfind("Name:", 0) == 0) {
         // Set again at each Name line, so entries of other algorithms in the same file are passed
         // over.
         in_section = line.find("Keccak-256") != std::string::npos;
         continue;
      }
      if (!in_section)
         continue;
      if (line.rfind("Message:", 0) == 0) {
         // Message: "text" or Message: rN "text" (the text repeated N times)
         std::string spec = test_vectors::trim(line.substr(8));
         size_t repeat = 1;
         if (!spec.empty() && spec[0] == 'r') {
            const auto space = spec.find(' ');
            // In r1000 "ab" the space is at index 5, so four characters from index 1 give 1000;
            // the rest, trimmed, is the quoted text.
            repeat = std::stoul(spec.substr(1, space - 1));
            spec = test_vectors::trim(spec.substr(space));
         }
         // Both quotes have to be there before they are cut off: with fewer than two characters
         // the length below would wrap around.
         ASSERT_GE(spec.size(), 2u);
         const std::string text = spec.substr(1, spec.size() - 2);
         message.clear();
         for (size_t i = 0; i < repeat; ++i)
            message += text;
         have_message = true;
      } else if (line.rfind("Digest:", 0) == 0 && have_message) {
         std::string hex;
         // Digests may be written in groups of digits, so the spaces are taken out. Lower case
         // follows because str() prints lower-case hex and the comparison is between strings.
         for (char c : line.substr(7))
            if (c != ' ')
               hex.push_back(c);
         SCOPED_TRACE("message of " + std::to_string(message.size()) + " bytes");
         expect_hash(message, false, test_vectors::lower(hex));
         // Clearing the flag ties a digest to one message; a second Digest line without a new
         // Message is ignored.
         have_message = false;
         ++checked;
      }
   }
   // Guards against a changed file layout in which the loop finds no entries and nothing is
   // compared.
   EXPECT_GE(checked, 7);
}

TEST(sha3, the_two_paddings_differ_and_reset_forgets_everything) {
   // With one free byte, the first and last padding marks merge: 0x06 with 0x80 gives 0x86 for
   // SHA3, 0x01 with 0x80 gives 0x81 for Keccak. Writing one over the other instead of combining
   // them would lose the difference or the end mark.
   std::string msg(135, 'x'); // both pad bytes land in the block's last byte
   EXPECT_NE(one_call(msg, true), one_call(msg, false));

   jx::sha3::encoder e;
   e.write("discarded input", 15);
   e.reset();
   e.write("abc", 3);
   EXPECT_EQ(e.result(true).str(), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");

   // A copy taken mid-message continues on its own.
   jx::sha3::encoder first;
   first.write("ab", 2);
   // The copy has to own its lanes and its absorb position. If they were shared, the "c" written
   // to the first encoder would show up in the second one's digest.
   jx::sha3::encoder second = first;
   first.write("c", 1);
   second.write("d", 1);
   EXPECT_EQ(first.result(false).str(), one_call("abc", false));
   EXPECT_EQ(second.result(false).str(), one_call("abd", false));

   // Writing nothing changes nothing.
   jx::sha3::encoder empty_writes;
   empty_writes.write("ab", 2);
   // A null pointer with length 0 is tried in the middle of a message, where a moved position
   // would change the digest.
   empty_writes.write(nullptr, 0);
   empty_writes.write("c", 1);
   EXPECT_EQ(empty_writes.result(true).str(), one_call("abc", true));
}

TEST(sha3, released_encoder_leaves_no_sponge_behind) {
   // The object lives in the test's own array, so its bytes stay readable after the explicit
   // destructor call.
   alignas(jx::sha3::encoder) unsigned char storage[sizeof(jx::sha3::encoder)];
   auto* e = new (storage) jx::sha3::encoder;
   // 150 is 136 + 14: one block has gone through the permutation and 14 bytes of the next are
   // absorbed, so the lanes hold mixed state and not plain input. The check below relies on the
   // lanes being first in the object; reordering its members would make it look at the wrong
   // bytes.
   const std::string secret(150, '\x5c'); // past one block, so the state is permuted
   e->write(secret.data(), secret.size());
   e->~encoder();
   // The 200 bytes of lanes come first.
   for (size_t i = 0; i < 200; ++i)
      EXPECT_EQ(storage[i], 0) << "byte " << i;
}

// ---- the digest value ------------------------------------------------------------------------

jx::sha3 with_bytes(std::initializer_list<std::pair<size_t, unsigned char>> set) {
   // Begins with 32 zero bytes because the byte constructor accepts no other size. Index 0 is the
   // most significant byte and indexes must be below 32.
   std::string bytes(32, '\0');
   for (auto [i, v] : set)
      bytes[i] = static_cast<char>(v);
   return jx::sha3(bytes.data(), bytes.size());
}

TEST(sha3, byte_and_text_constructors) {
   const std::string raw = unhex("3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
   EXPECT_EQ(jx::sha3(raw.data(), raw.size()).str(), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
   for (size_t bad : {0u, 20u, 31u, 33u}) {
      SCOPED_TRACE(bad);
      // Larger than the biggest size tried, so the refusal of 33 is about the size itself and no
      // read can pass the buffer's end.
      std::string buf(40, 'q');
      try {
         jx::sha3 d(buf.data(), bad);
         ADD_FAILURE() << "accepted " << bad << " bytes";
      } catch (const jx::exception& e) {
         EXPECT_EQ(e.code(), 0);
         EXPECT_NE(e.to_detail_string().find("sha3: size mismatch"), std::string::npos);
      }
   }
   // Upper-case digits are accepted, but the text form comes back in lower case.
   EXPECT_EQ(jx::sha3(std::string("3A985DA74FE225B2045C172D6BD390BD855F086E3E9D525B46BFE24511431532")).str(),
             "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
   // The odd last digit fills the high half of its byte, giving 0xab, 0xc0 and then zeros.
   EXPECT_EQ(jx::sha3(std::string("abc")).str(), "abc0" + std::string(60, '0'));
   EXPECT_EQ(jx::sha3(std::string()), jx::sha3());
   EXPECT_THROW(jx::sha3(std::string("zz")), jx::exception);
}

TEST(sha3, shifts_xor_and_order) {
   // Bytes 0 and 31 show what falls off at either end, and byte 15 sits at the middle, where a
   // right shift by 8 has to carry it across a 64-bit word edge into byte 16.
   const jx::sha3 x = with_bytes({{0, 0x12}, {15, 0x34}, {31, 0x56}});
   EXPECT_EQ(x << 0, x);
   EXPECT_EQ(x >> 0, x);
   // Left moves bytes towards index 0: 0x12 drops out, 0x34 goes from 15 to 14 and 0x56 from 31 to
   // 30.
   EXPECT_EQ(x << 8, with_bytes({{14, 0x34}, {30, 0x56}}));
   EXPECT_EQ(x >> 8, with_bytes({{1, 0x12}, {16, 0x34}}));
   EXPECT_EQ(x << 256, jx::sha3());
   EXPECT_EQ(x >> 300, jx::sha3());
   EXPECT_EQ(with_bytes({{0, 0x80}}) << 1, jx::sha3());
   EXPECT_EQ(with_bytes({{31, 0x01}}) >> 1, jx::sha3());
   // A single bit has to carry into the neighbouring byte: the lowest bit of byte 1 becomes the
   // highest bit of byte 2.
   EXPECT_EQ(with_bytes({{1, 0x01}}) >> 1, with_bytes({{2, 0x80}}));
   EXPECT_EQ(x ^ x, jx::sha3());
   // 0x56 ^ 0xff is 0xa9. The cast is needed because data() gives char, which may be signed, while
   // the plain expression is the int 169.
   EXPECT_EQ((x ^ with_bytes({{31, 0xff}})).data()[31], char(0x56 ^ 0xff));

   // Around 0x80 a signed comparison would give the reverse order.
   const jx::sha3 lo = with_bytes({{0, 0x7f}}), hi = with_bytes({{0, 0x80}});
   EXPECT_TRUE(lo < hi);
   EXPECT_TRUE(hi > lo);
   EXPECT_TRUE(hi >= hi);
   EXPECT_FALSE(lo >= hi);
   EXPECT_TRUE(lo != hi);
   EXPECT_TRUE(with_bytes({{31, 1}}) < with_bytes({{31, 2}}));
}

TEST(sha3, dynamic_value_form) {
   jx::sha3::encoder e;
   // No write comes before result(), so this is the digest of an empty message, used here just as
   // a value with many different bytes.
   const jx::sha3 d = e.result(true);
   jx::variant v;
   to_variant(d, v);
   EXPECT_EQ(v.get_string(), d.str());
   jx::sha3 back;
   from_variant(v, back);
   EXPECT_EQ(back, d);

   // Four digits replace the first two bytes and the other thirty keep what the target held, so a
   // caller that wants a clean value has to start from a default one.
   jx::sha3 partial = d;
   from_variant(jx::variant(std::string("ffff")), partial);
   EXPECT_EQ(partial.str(), "ffff" + d.str().substr(4));

   // The failed conversion must not have touched its target, so the old digest is compared
   // afterwards.
   jx::sha3 untouched = d;
   EXPECT_THROW(from_variant(jx::variant(int64_t(1)), untouched), jx::exception);
   EXPECT_EQ(untouched, d);
}

} // namespace
