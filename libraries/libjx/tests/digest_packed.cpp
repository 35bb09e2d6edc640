// Packed digests: single, optional, vectors and sets on memory and files, and the packers
// whose bytes feed SHA-256 encoders.
#include "key_test_support.hpp"

#include <jx/crypto/digest_codec.hpp>
#include <jx/io/cfile.hpp>

#include <boost/container/flat_set.hpp>

#include <unistd.h>

using namespace keytest;

namespace {

// Repeatable digests that differ by i, so that order and mix-ups show.
jx::sha256 d(int i) { return jx::sha256::hash("d" + std::to_string(i)); }

template <typename T>
std::vector<char> bytes_of(const T& digest) {
   return std::vector<char>(digest.data(), digest.data() + T::data_size());
}

/// The digest an encoder gives for what was packed into it, and for the bytes alone.
template <typename T>
void expect_same_hash(const T& value, const std::vector<char>& expected_bytes) {
   // Packs straight into the encoder, then compares with hashing the expected bytes and with
   // packing to memory. A packer that writes different bytes to the two kinds of stream fails
   // here.
   jx::sha256::encoder enc;
   jx::raw::pack(enc, value);
   EXPECT_EQ(enc.result().str(), jx::sha256::hash(expected_bytes.data(), uint32_t(expected_bytes.size())).str());
   EXPECT_EQ(jx::raw::pack(value), expected_bytes);
}

}  // namespace

TEST(packed_digest, single_values) {
   const auto a = d(1);
   // A digest is packed as its raw bytes, with no length in front.
   EXPECT_EQ(jx::raw::pack(a), bytes_of(a));
   EXPECT_TRUE(jx::raw::unpack<jx::sha256>(bytes_of(a)) == a);

   // One byte short of a SHA-256 digest.
   const std::vector<char> b31(31, 1);
   jx::datastream<const char*> ds(b31.data(), b31.size());
   jx::sha256 target;
   const auto e = expect_throw<jx::out_of_range_exception>([&] { jx::raw::unpack(ds, target); });
   // The stream raises the first entry and the unpacker adds the second with the type name, so the
   // log reads from the inside out.
   EXPECT_EQ(formats(e), (std::vector<std::string>{"${method} datastream of length ${len} over by ${over}",
                                                   "error unpacking ${type}"}));
   EXPECT_EQ(arg(e.get_log()[1], "type"), "jx::sha256");
   // The failed read consumed none of the 31 bytes.
   EXPECT_EQ(ds.tellp(), 0u);

   const auto r = expect_throw<jx::out_of_range_exception>([&] { jx::raw::unpack<jx::ripemd160>(std::vector<char>(19)); });
   EXPECT_EQ(arg(r.get_log()[1], "type"), "uint160_t");
   const auto s = expect_throw<jx::out_of_range_exception>([&] { jx::raw::unpack<jx::sha512>(std::vector<char>(63)); });
   EXPECT_EQ(arg(s.get_log()[1], "type"), "jx::sha512");
}

TEST(packed_digest, optionals) {
   struct row {
      size_t digest_size;
      std::function<size_t(const std::vector<char>&)> read;
   };
   // The argument only selects the digest type. The returned reader captures nothing, so one table
   // can hold readers for three types.
   auto reader = [](auto tag) {
      using T = decltype(tag);
      return [](const std::vector<char>& b) {
         jx::datastream<const char*> ds(b.data(), b.size());
         // Starts with a value, so a zero flag has to clear it.
         std::optional<T> o = T();
         jx::raw::unpack(ds, o);
         // An offset of 1000 marks an empty result, so one number tells both the outcome and the
         // bytes consumed: 1001 is empty after one byte.
         return o ? ds.tellp() : 1000 + ds.tellp();
      };
   };
   const row rows[] = {{32, reader(jx::sha256())}, {20, reader(jx::ripemd160())}, {64, reader(jx::sha512())}};
   for (const auto& r : rows) {
      // One flag byte, the digest, and five extra bytes that must stay unread.
      std::vector<char> present(1 + r.digest_size + 5, 7);
      present[0] = 1;
      EXPECT_EQ(r.read(present), 1 + r.digest_size);
      EXPECT_EQ(r.read(std::vector<char>{0, 9, 9}), 1001u);  // emptied, one byte consumed
   }
   // The flag must be 0 or 1: 2 & ~1 is 2, so the check fails.
   const std::vector<char> two{2};
   std::optional<jx::sha256> o;
   auto e = expect_throw<jx::assert_exception>([&] { jx::raw::unpack(two.data(), two.size(), o); });
   EXPECT_EQ(formats(e), (std::vector<std::string>{"(b & ~1) == 0: ", "optional<${type}>"}));
   EXPECT_EQ(arg(e.get_log()[1], "type"), "jx::sha256");
   // A flag that promises a digest, followed by only 10 of its 32 bytes. The optional adds a third
   // log entry around the two of the digest.
   std::vector<char> short_digest(11, 0);
   short_digest[0] = 1;
   const auto s = expect_throw<jx::out_of_range_exception>([&] { jx::raw::unpack(short_digest.data(), short_digest.size(), o); });
   EXPECT_EQ(formats(s), (std::vector<std::string>{"${method} datastream of length ${len} over by ${over}",
                                                   "error unpacking ${type}", "optional<${type}>"}));
   EXPECT_EQ(arg(s.get_log()[2], "type"), "jx::sha256");
}

TEST(packed_digest, vectors_and_sets) {
   std::vector<jx::sha256> none;
   EXPECT_EQ(jx::raw::pack(none), std::vector<char>{0});
   // The smallest count that needs two bytes: 128 is 0x80 0x01, seven bits per byte with the low
   // bits first. The digests add 128 * 32 = 4096 bytes.
   std::vector<jx::sha256> many(128);
   const auto packed = jx::raw::pack(many);
   ASSERT_EQ(packed.size(), 2u + 4096);
   EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x80);
   EXPECT_EQ(packed[1], 0x01);
   EXPECT_EQ(jx::raw::unpack<std::vector<jx::sha256>>(packed).size(), 128u);

   using set = boost::container::flat_set<jx::sha256>;
   auto a = d(1), b = d(2);
   if (b < a) std::swap(a, b);
   // Three digests, out of order and with b twice; the set must come out sorted with two elements.
   std::vector<char> bab{3};
   for (const auto& x : {b, a, b}) {
      const auto bx = bytes_of(x);
      bab.insert(bab.end(), bx.begin(), bx.end());
   }
   const auto s = jx::raw::unpack<set>(bab);
   ASSERT_EQ(s.size(), 2u);
   EXPECT_TRUE(*s.begin() == a);
   EXPECT_TRUE(*s.rbegin() == b);

   // The element limit: 1,048,576 is read, one more is refused before anything changes.
   std::vector<char> limit{char(0x80), char(0x80), 0x40};
   // The count bytes give 0x40 << 14 = 1048576, and each element takes 32 bytes.
   limit.resize(3 + size_t(1048576) * 32, 0);
   EXPECT_EQ(jx::raw::unpack<std::vector<jx::sha256>>(limit).size(), 1048576u);
   // The count is 1048577 and no elements follow. A limit error instead of an overrun shows that
   // the count is judged before elements are read.
   const std::vector<char> over{char(0x81), char(0x80), 0x40};
   std::vector<jx::sha256> keep{a};
   EXPECT_EQ(first_format([&] { jx::raw::unpack(over.data(), over.size(), keep); }), "size.value <= MAX_NUM_ARRAY_ELEMENTS: ");
   EXPECT_EQ(keep.size(), 1u);
}

TEST(packed_digest, short_file) {
   const auto path = std::filesystem::temp_directory_path() / ("jx_digest_packed_" + std::to_string(::getpid()));
   // The temporary stream closes at the end of this statement, so the seven bytes are in the file
   // before it is opened for reading.
   std::ofstream(path, std::ios::binary).write("1234567", 7);
   jx::cfile f;
   f.set_path(path);
   f.open("rb");
   jx::cfile_datastream ds(f);
   jx::sha256 target;
   // A file stream fails differently from a memory stream: the error arrives wrapped, with its
   // text and the type name in a single log entry.
   const auto e = expect_throw<jx::std_exception_wrapper>([&] { jx::raw::unpack(ds, target); });
   std::filesystem::remove(path);
   EXPECT_EQ(formats(e).front(), "${what}: error unpacking ${type}");
   EXPECT_EQ(arg(e.get_log()[0], "type"), "jx::sha256");
   EXPECT_NE(arg(e.get_log()[0], "what").find("unable to read 32 bytes; only read 7, eof: true"), std::string::npos);
}

TEST(packed_digest, encoder_packers) {
   // An extension list: count, type, length, data.
   const std::vector<std::pair<uint16_t, std::vector<char>>> ext{{1, {char(0xaa), char(0xbb)}}};
   // The count is 1, the type is the two bytes 0x01 0x00 with the low byte first, and the data is
   // preceded by its length 2.
   expect_same_hash(ext, {0x01, 0x01, 0x00, 0x02, char(0xaa), char(0xbb)});
   // A byte string: length then bytes; a vector of digests.
   expect_same_hash(std::vector<char>{'x', 'y'}, {0x02, 'x', 'y'});
   const std::vector<jx::sha256> two{d(1), d(2)};
   std::vector<char> expected{2};
   for (const auto& x : two) {
      const auto bx = bytes_of(x);
      expected.insert(expected.end(), bx.begin(), bx.end());
   }
   expect_same_hash(two, expected);

   // The byte-string limit: exactly 20 MiB is packed, one byte more never reaches the encoder.
   std::vector<char> big(20971520, 'b');
   jx::sha256::encoder enc;
   jx::raw::pack(enc, big);
   big.push_back('b');
   jx::sha256::encoder refused;
   EXPECT_EQ(first_format([&] { jx::raw::pack(refused, big); }), "value.size() <= MAX_SIZE_OF_BYTE_ARRAYS: ");
   // Equal to the digest of no input, so not even the length prefix was written before the
   // refusal.
   EXPECT_EQ(refused.result().str(), jx::sha256::hash("", 0).str());
}
