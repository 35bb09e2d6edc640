// The BLS public key: validation of the 96-byte affine form, order, and the packed form on the
// stream kinds that carry finalizer policies.
#include "bls_test_support.hpp"

#include <jx/io/cfile.hpp>
#include <jx/io/datastream.hpp>
#include <jx/io/raw.hpp>

#include <filesystem>
#include <set>
#include <sstream>

#include <unistd.h>

using namespace blstest;

namespace {

// Each limb repeats a digit of its own, so swapped limbs would give a different key. The top limb
// is below that of r, as key_of requires.
const scalar sk_a = {0x1111111111111111ULL, 0x2222222222222222ULL, 0x3333333333333333ULL, 0x0444444444444444ULL};

// Joins x (bytes 0 to 47) and y (bytes 48 to 95) without any check, which lets the tests build
// points that the constructors must refuse.
std::array<uint8_t, 96> point_bytes(const std::array<uint8_t, 48>& x, const std::array<uint8_t, 48>& y) {
   std::array<uint8_t, 96> b{};
   std::copy(x.begin(), x.end(), b.begin());
   std::copy(y.begin(), y.end(), b.begin() + 48);
   return b;
}

// Little-endian, so the value sits in byte 0 and the other 47 bytes stay zero.
std::array<uint8_t, 48> small(uint8_t v) {
   std::array<uint8_t, 48> a{};
   a[0] = v;
   return a;
}

/// The 3-torsion point (0, 2): on the curve, outside G1.
std::array<uint8_t, 96> torsion_point() { return point_bytes(small(0), small(2)); }

// The size prefix is taken as given and never compared with the 96 bytes after it, so a test can
// state a wrong size. The correct prefix is the single byte 0x60, which is 96.
std::vector<char> packed_with_size(const std::vector<uint8_t>& size_prefix, const std::array<uint8_t, 96>& bytes) {
   std::vector<char> out(size_prefix.begin(), size_prefix.end());
   out.insert(out.end(), bytes.begin(), bytes.end());
   return out;
}

// Bytes left over after the value are not reported. A test that cares about the stream position
// keeps its own datastream and asks for remaining().
template <typename T>
void unpack_from(const std::vector<char>& buf, T& target) {
   jx::datastream<const char*> ds(buf.data(), buf.size());
   jx::raw::unpack(ds, target);
}

}  // namespace

TEST(bls_public_key, known_key_of_scalar_one_is_the_generator) {
   // The G1 generator, x then y, each as the 48-byte little-endian reverse of its usual
   // big-endian text.
   const std::string x_be =
       "17f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1aeffb3af00adb22c6bb";
   const std::string y_be =
       "08b3f481e3aaa0f1a09e30ed741d8ae4fcf5e095d5d00af600db18cb2c04b3edd03cc744a2888ae40caa232946c5e7e1";
   std::array<uint8_t, 96> expected{};
   for (size_t i = 0; i < 48; ++i) {
      // Digit pair i lands at the mirrored place: for i = 0 the pair "17" goes to byte 47 and y's
      // "08" to byte 95, while the last pair of x, "bb", ends up in byte 0.
      expected[47 - i] = static_cast<uint8_t>(std::stoi(x_be.substr(2 * i, 2), nullptr, 16));
      expected[95 - i] = static_cast<uint8_t>(std::stoi(y_be.substr(2 * i, 2), nullptr, 16));
   }
   const bls_public_key pub = key_of({1, 0, 0, 0}).get_public_key();
   EXPECT_EQ(pub._affine_non_montgomery_le, expected);
   // The key keeps the point twice, as bytes and as a Jacobian point, and the comparison above
   // covers just the bytes.
   EXPECT_TRUE(pub._jacobian_montgomery_le.equal(bls12_381::g1::one()));
}

TEST(bls_public_key, infinity_and_curve_points_are_accepted) {
   const std::array<uint8_t, 96> zeros{};
   const bls_public_key inf(zeros);
   EXPECT_TRUE(inf._jacobian_montgomery_le.isZero());
   // The target starts as a real key so that unpacking has something to replace. If the old
   // Jacobian point survived, isZero() below would be false.
   bls_public_key unpacked = key_of({5, 0, 0, 0}).get_public_key();
   unpack_from(packed_with_size({0x60}, zeros), unpacked);
   EXPECT_EQ(unpacked, inf);
   EXPECT_TRUE(unpacked._jacobian_montgomery_le.isZero());

   // Accepted by every constructor although outside G1; verification refuses it later.
   const bls_public_key torsion(torsion_point());
   // With x = 0 and y = 2 the equation y² = x³ + 4 reads 4 = 4, so the curve test passes and just
   // the subgroup test tells this point apart.
   EXPECT_TRUE(torsion._jacobian_montgomery_le.isOnCurve());
   EXPECT_FALSE(torsion._jacobian_montgomery_le.inCorrectSubgroup());
   EXPECT_EQ(bls_public_key(torsion.to_string()), torsion);
   bls_public_key from_pack;
   unpack_from(packed_with_size({0x60}, torsion_point()), from_pack);
   EXPECT_EQ(from_pack, torsion);
}

TEST(bls_public_key, invalid_points_are_refused_by_every_constructor) {
   const auto p = p_le();
   std::array<uint8_t, 48> p_minus_1 = p;
   p_minus_1[0] -= 1;  // p ends in ...aaab, no borrow
   // Two rows need the range test, not the curve test. Reduced modulo p, (p, 2) and (0, p + 2)
   // would both become (0, 2), a point that is accepted elsewhere in these tests. The rows with
   // small coordinates miss the curve: (1, 1) gives 1 against 5, (0, 1) gives 1 against 4, and (p
   // - 1, 0) gives 0 against 3.
   const struct {
      const char* name;
      std::array<uint8_t, 96> bytes;
   } cases[] = {
       {"x = p", point_bytes(p, small(2))},
       {"y = p", point_bytes(small(0), p)},
       {"x = 1, y = 1", point_bytes(small(1), small(1))},
       {"x = 0, y = 1", point_bytes(small(0), small(1))},
       {"x = 0, y = p + 2 (not reduced)", [&] {
           // The lowest byte of p is 0xab, so adding 2 gives 0xad and no carry has to be passed
           // on.
           std::array<uint8_t, 48> y = p;
           y[0] += 2;
           return point_bytes(small(0), y);
        }()},
       {"x = p - 1, y = 0", point_bytes(p_minus_1, small(0))},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto e = expect_throw<jx::assert_exception>([&] { bls_public_key{std::span<const uint8_t, 96>(c.bytes)}; });
      EXPECT_EQ(formats(e), std::vector<std::string>{"g1: "});
      // The method name shows that the refusal comes from decoding the point and not from an
      // earlier step.
      EXPECT_EQ(e.get_log()[0].get_context().get_method(), "from_affine_bytes_le");

      // Prefix and encoding are well formed, so the text gets as far as the point check and fails
      // with the same message as the raw bytes.
      const std::string text = "PUB_BLS_" + jx::crypto::blslib::serialize_base64url(c.bytes);
      EXPECT_EQ(formats(expect_throw<jx::assert_exception>([&] { bls_public_key{text}; })), std::vector<std::string>{"g1: "});
      // A valid key is the target, so a failed conversion that had already written something would
      // show up against the copy.
      bls_public_key target = key_of(sk_a).get_public_key();
      const bls_public_key before = target;
      EXPECT_THROW(jx::from_variant(jx::variant(text), target), jx::assert_exception);
      EXPECT_EQ(target, before);

      // Unpacking adds the codec's context and leaves the target as it was.
      const auto u = expect_throw<jx::assert_exception>([&] { unpack_from(packed_with_size({0x60}, c.bytes), target); });
      EXPECT_EQ(formats(u), (std::vector<std::string>{"g1: ", "error unpacking ${type}"}));
      // The codec names the variant that wraps the key, not the key class itself, as the type it
      // was unpacking.
      EXPECT_EQ(arg(u.get_log()[1], "type"), typeid(std::variant<bls_public_key>).name());
      EXPECT_EQ(target, before);
      // The Jacobian point is compared as well, to catch a target whose bytes were kept but whose
      // point was replaced.
      EXPECT_TRUE(target._jacobian_montgomery_le.equal(before._jacobian_montgomery_le));
   }
}

TEST(bls_public_key, packed_form) {
   const bls_public_key pub = key_of(sk_a).get_public_key();
   const std::vector<char> packed = jx::raw::pack(pub);
   // One size byte plus 96 key bytes. A size below 128 fits into a single byte of the
   // variable-length integer.
   ASSERT_EQ(packed.size(), 97u);
   EXPECT_EQ(static_cast<uint8_t>(packed[0]), 0x60);
   EXPECT_EQ(std::memcmp(packed.data() + 1, pub._affine_non_montgomery_le.data(), 96), 0);

   // Memory stream.
   bls_public_key back;
   unpack_from(packed, back);
   EXPECT_EQ(back, pub);
   EXPECT_TRUE(back._jacobian_montgomery_le.equal(pub._jacobian_montgomery_le));

   // Binary stream (snapshots): written and read through the codec.
   std::stringstream ss;
   jx::raw::pack(ss, pub);
   // Both kinds of stream must produce identical bytes, otherwise data written through one could
   // not be read through the other.
   EXPECT_EQ(ss.str(), std::string(packed.data(), packed.size()));
   bls_public_key from_stream;
   jx::raw::unpack(ss, from_stream);
   EXPECT_EQ(from_stream, pub);

   // Inside a container: a list of keys.
   const std::vector<bls_public_key> keys = {pub, key_of({3, 0, 0, 0}).get_public_key()};
   EXPECT_EQ(jx::raw::unpack<std::vector<bls_public_key>>(jx::raw::pack(keys)), keys);

   // A size written in two bytes still reads as 96.
   bls_public_key two_byte_size;
   // The low seven bits of 0xE0 are 0x60 and its high bit announces another byte. That byte adds 0
   // << 7, so the size is still 96.
   unpack_from(packed_with_size({0xE0, 0x00}, pub._affine_non_montgomery_le), two_byte_size);
   EXPECT_EQ(two_byte_size, pub);
}

TEST(bls_public_key, packed_size_other_than_96_fails_before_the_key_bytes) {
   const bls_public_key pub = key_of(sk_a).get_public_key();
   // The last prefix decodes to 0x40 + (1 << 7) = 192, the size of a signature's point. The others
   // are one below, one above and zero.
   for (const std::vector<uint8_t>& size : std::vector<std::vector<uint8_t>>{{95}, {97}, {0}, {0xC0, 0x01}}) {
      SCOPED_TRACE(int(size[0]));
      const std::vector<char> buf = packed_with_size(size, pub._affine_non_montgomery_le);
      jx::datastream<const char*> ds(buf.data(), buf.size());
      bls_public_key target;
      const auto e = expect_throw<jx::assert_exception>([&] { jx::raw::unpack(ds, target); });
      EXPECT_EQ(formats(e), (std::vector<std::string>{"size.value == sizeof(sig._affine_non_montgomery_le): ",
                                                      "error unpacking ${type}"}));
      EXPECT_EQ(e.get_log()[0].get_context().get_method(), "operator>>");
      EXPECT_EQ(e.get_log()[1].get_context().get_method(), "unpack");
      // The buffer always holds 96 bytes after the prefix, so this count shows that the size was
      // tested before any read of the key.
      EXPECT_EQ(ds.remaining(), 96u) << "no key byte consumed";
      EXPECT_EQ(target, bls_public_key());
   }
}

TEST(bls_public_key, truncated_input_fails) {
   const bls_public_key pub = key_of(sk_a).get_public_key();
   std::vector<char> packed = jx::raw::pack(pub);
   // The prefix still promises 96 bytes but 95 follow, so the size test passes and the read itself
   // fails.
   packed.pop_back();
   bls_public_key target;
   const auto e = expect_throw<jx::out_of_range_exception>([&] { unpack_from(packed, target); });
   // Just the last entry is compared. It is the codec's context, added after the message of the
   // stream that ran out of data.
   EXPECT_EQ(formats(e).back(), "error unpacking ${type}");
   EXPECT_EQ(target, bls_public_key());

   std::stringstream ss(std::string(packed.data(), packed.size()));
   // For this stream the test asks for no more than the common base exception, unlike the memory
   // stream above.
   EXPECT_THROW(jx::raw::unpack(ss, target), jx::exception);
   EXPECT_EQ(target, bls_public_key());
}

TEST(bls_public_key, order_is_the_unsigned_byte_order) {
   // Two texts that differ only in byte 95: order follows that byte, compared unsigned.
   bls_public_key a, b;
   // The bytes are written directly and the Jacobian points stay as they were, so the order seen
   // here can come from the bytes alone.
   a._affine_non_montgomery_le[95] = 0x01;
   b._affine_non_montgomery_le[95] = 0x80;
   // As signed values 0x80 would be -128 and sort before 0x01. The unsigned comparison puts it
   // after.
   EXPECT_TRUE(a < b);
   EXPECT_FALSE(b < a);
   b._affine_non_montgomery_le[0] = 0x00;
   a._affine_non_montgomery_le[0] = 0xff;  // byte 0 decides first
   EXPECT_TRUE(b < a);
   EXPECT_FALSE(a == b);

   std::set<bls_public_key> keys;
   const bls_public_key k1 = key_of({1, 0, 0, 0}).get_public_key();
   const bls_public_key k2 = key_of({2, 0, 0, 0}).get_public_key();
   keys.insert(k1);
   keys.insert(k2);
   // The same key again, this time read from text. The set must see it as a duplicate, which is
   // why two entries are expected after three insertions.
   keys.insert(bls_public_key(k1.to_string()));
   EXPECT_EQ(keys.size(), 2u);
   // No fixed order of the two keys is assumed. The set just has to agree with the comparison of
   // the byte arrays.
   EXPECT_EQ(*keys.begin() == k1, k1._affine_non_montgomery_le < k2._affine_non_montgomery_le);
}

TEST(bls_public_key, round_trips_keep_both_members) {
   const bls_public_key pub = key_of(sk_a).get_public_key();
   jx::variant var;
   jx::to_variant(pub, var);
   bls_public_key from_var;
   jx::from_variant(var, from_var);
   const bls_public_key from_text(pub.to_string());
   const bls_public_key from_pack = jx::raw::unpack<bls_public_key>(jx::raw::pack(pub));
   // The packed form carries just the 96 affine bytes, so its reader has to rebuild the Jacobian
   // point. The loop checks that all three ways of reading end with the same bytes and an equal,
   // normalised point.
   for (const bls_public_key* k : std::vector<const bls_public_key*>{&from_var, &from_text, &from_pack}) {
      EXPECT_EQ(k->_affine_non_montgomery_le, pub._affine_non_montgomery_le);
      EXPECT_TRUE(k->_jacobian_montgomery_le.equal(pub._jacobian_montgomery_le));
      EXPECT_TRUE(k->_jacobian_montgomery_le.isAffine());
   }
}

TEST(bls_public_key, file_streams_of_the_fork_database_and_chain_head) {
   const bls_public_key k1 = key_of(sk_a).get_public_key();
   const bls_public_key k2 = key_of({9, 0, 0, 0}).get_public_key();
   // The process id in the name keeps test processes that run at the same time out of each other's
   // directory.
   const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                     ("bls_public_key_test_" + std::to_string(::getpid()));
   std::filesystem::create_directories(dir);
   const std::filesystem::path path = dir / "keys.bin";
   {
      jx::datastream<jx::cfile> out;
      out.set_path(path);
      out.open("wb");
      jx::raw::pack(out, k1);
      jx::raw::pack(out, k2);
      // Closed before the size is read, since bytes still held in a buffer would not count towards
      // it.
      out.close();
   }
   EXPECT_EQ(std::filesystem::file_size(path), 2u * 97u);
   {
      jx::datastream<jx::cfile> in;
      in.set_path(path);
      in.open("rb");
      // The keys lie back to back without a separator, so the second one reads correctly just if
      // the first read consumed exactly 97 bytes.
      bls_public_key a, b;
      jx::raw::unpack(in, a);
      jx::raw::unpack(in, b);
      EXPECT_EQ(a, k1);
      EXPECT_EQ(b, k2);
      EXPECT_TRUE(b._jacobian_montgomery_le.equal(k2._jacobian_montgomery_le));
   }
   {
      // The same file read through the other stream type, which works on a cfile that the caller
      // has already opened.
      jx::cfile f;
      f.set_path(path);
      f.open("rb");
      jx::cfile_datastream in(f);
      bls_public_key a;
      jx::raw::unpack(in, a);
      EXPECT_EQ(a, k1);
   }
   // A file that ends inside a key: the file's read error, wrapped with the codec's context.
   std::filesystem::resize_file(path, 97 + 50);
   {
      jx::cfile f;
      f.set_path(path);
      f.open("rb");
      jx::cfile_datastream in(f);
      bls_public_key a, b;
      // The cut at 147 bytes leaves the first key whole. Reading it moves the file to the second
      // key, of which the size byte and 49 of 96 bytes remain.
      jx::raw::unpack(in, a);
      // A short file surfaces as a wrapped standard exception, not as the out-of-range exception
      // of the memory stream. The codec's context is joined to that one message and is not a
      // second entry.
      const auto e = expect_throw<jx::std_exception_wrapper>([&] { jx::raw::unpack(in, b); });
      EXPECT_EQ(formats(e), std::vector<std::string>{"${what}: error unpacking ${type}"});
      EXPECT_EQ(b, bls_public_key());
   }
   std::filesystem::remove_all(dir);
}
