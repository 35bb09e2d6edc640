#pragma once
// The SHA-256 of the rows of a binary snapshot, found by walking the container by hand (header,
// then per section an 8-byte size, an 8-byte row count, the name and its 0 byte, the rows; then
// eight 0xFF bytes) and hashed with OpenSSL: the digest the state's integrity hash must give,
// worked out without the snapshot writers' hashing code.

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace snapshot_test {

inline std::string rows_sha256_hex(const std::string& snapshot) {
   auto u64 = [&](size_t at) {
      uint64_t v = 0;
      for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(snapshot.at(at + i));
      return v;
   };
   std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
   EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
   size_t pos = 8;
   for (;;) {
      const uint64_t size = u64(pos);
      if (size == ~uint64_t{0}) break;
      const size_t name_end = snapshot.find('\0', pos + 16);
      EXPECT_NE(name_end, std::string::npos);
      const size_t rows = name_end + 1;
      const size_t next = pos + 8 + size;
      EXPECT_LE(rows, next);
      EXPECT_LE(next, snapshot.size());
      EVP_DigestUpdate(ctx.get(), snapshot.data() + rows, next - rows);
      pos = next;
   }
   EXPECT_EQ(pos + 8, snapshot.size()) << "the end marker ends the snapshot";
   unsigned char digest[32];
   unsigned int length = 0;
   EVP_DigestFinal_ex(ctx.get(), digest, &length);
   EXPECT_EQ(length, 32u);
   static const char* d = "0123456789abcdef";
   std::string out;
   for (unsigned char c : digest) {
      out.push_back(d[c >> 4]);
      out.push_back(d[c & 15]);
   }
   return out;
}

}  // namespace snapshot_test
