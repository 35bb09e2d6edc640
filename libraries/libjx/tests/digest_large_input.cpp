// Inputs of 4 GiB and more hash in one call: lengths are never cut to 32 bits.
// The reference digests of 2^32 + 3 zero bytes were computed by an independent implementation.
#include <jx/crypto/ripemd160.hpp>
#include <jx/crypto/sha1.hpp>
#include <jx/crypto/sha256.hpp>
#include <jx/crypto/sha3.hpp>
#include <jx/crypto/sha512.hpp>

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdint>
#include <string>

namespace {

constexpr size_t big_size = (size_t(1) << 32) + 3;

// Zero pages mapped without reserve: reading them costs no memory.
class zero_region : public ::testing::Test {
protected:
   void SetUp() override {
      void* p = mmap(nullptr, big_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (p == MAP_FAILED)
         GTEST_SKIP() << "cannot map " << big_size << " bytes of address space";
      data_ = static_cast<const char*>(p);
   }
   void TearDown() override {
      if (data_)
         munmap(const_cast<char*>(data_), big_size);
   }
   const char* data_ = nullptr;
};

TEST_F(zero_region, sha1_of_more_than_4_gib) {
   EXPECT_EQ(jx::sha1::hash(data_, big_size).str(), "c2a34e434ebc0e21d10d44c2c778b2dc631c16db");
}

TEST_F(zero_region, sha256_of_more_than_4_gib) {
   const char* expected = "930fa067940ff8d9f427e3a116b7598503c70ce7380d66ff65f8de33d558f7f3";
   EXPECT_EQ(jx::sha256::hash(data_, big_size).str(), expected);
   jx::sha256::encoder enc;
   enc.write(data_, big_size);
   EXPECT_EQ(enc.result().str(), expected);
}

TEST_F(zero_region, sha512_of_more_than_4_gib) {
   EXPECT_EQ(jx::sha512::hash(data_, big_size).str(),
             "c70898d877cc90bf09f45a1fef9ed3edffbbb7135e83fdd02f346730d09b940d"
             "7aa0c4f0cb89c8a72201aa97622a3cf975d67d6dbd4ba52e80a671fb18bf189d");
}

TEST_F(zero_region, ripemd160_of_more_than_4_gib) {
   EXPECT_EQ(jx::ripemd160::hash(data_, big_size).str(), "508d39019447fb3f5ac1c700d1b537330d31fb44");
}

TEST_F(zero_region, sha3_of_more_than_4_gib) {
#if !defined(__OPTIMIZE__)
   // The sponge is our own code: unoptimised and instrumented it needs many minutes for 4 GiB.
   // The length handling is the same in every build; the optimised build checks it.
   GTEST_SKIP() << "4 GiB through the sponge is checked in the optimised build only";
#endif
   jx::sha3::encoder e;
   e.write(data_, big_size);
   EXPECT_EQ(e.result(true).str(), "c76e07395e1fc55b6930f1be0323878693e2cb634afc91297ce8436b027861ad");
}

} // namespace
