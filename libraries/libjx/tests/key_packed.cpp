// Packed public keys and their K1 and R1 key data: kind index, alternatives, optional keys
// and key sets, on memory buffers, files, mirrors and streams, with failure contexts.
#include "key_test_support.hpp"

#include <jx/crypto/public_key.hpp>
#include <jx/io/cfile.hpp>

#include <boost/container/flat_set.hpp>

#include <unistd.h>

using namespace keytest;
using jx::crypto::public_key;

namespace {

// The usual size of a compressed curve point, one prefix byte and 32 coordinate bytes. The filler
// 0x11 is not chosen to lie on a curve, so these keys suit tests that copy and compare bytes, not
// tests that need a usable point.
std::vector<char> bytes33(char first) {
   std::vector<char> b(33, 0x11);
   b[0] = first;
   return b;
}

// Joins the parts in order, so a test can spell a packed layout piece by piece. In a call, {0x03}
// is a vector holding the one byte 3 and not a vector of three elements, because brace
// initialisation prefers the initializer-list constructor.
std::vector<char> cat(std::initializer_list<std::vector<char>> parts) {
   std::vector<char> out;
   for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
   return out;
}

// Owns one file on disk for the length of a scope. The name joins the process id and a running
// counter, so neither parallel test processes nor two files of one test collide. Don't copy an
// object: the copy's destructor would remove the same path.
struct temp_file {
   std::filesystem::path path;
   explicit temp_file(const std::vector<char>& content) {
      path = std::filesystem::temp_directory_path() / ("jx_key_packed_" + std::to_string(::getpid()) + "_" +
                                                       std::to_string(counter()++));
      // The stream is a temporary that dies at the end of this statement, which flushes and closes
      // the file. Without that, open() could read a file whose bytes are still buffered.
      std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
   }
   ~temp_file() { std::filesystem::remove(path); }
   static int& counter() {
      static int c = 0;
      return c;
   }
   jx::cfile open() const {
      jx::cfile f;
      f.set_path(path);
      f.open("rb");
      return f;
   }
};

public_key unpack_key(const std::vector<char>& b) { return jx::raw::unpack<public_key>(b); }

}  // namespace

TEST(packed_public_key, kinds_and_round_trips) {
   const auto k1 = unpack_key(cat({{0x00}, bytes33(0x02)}));
   const auto r1 = unpack_key(cat({{0x01}, bytes33(0x02)}));
   EXPECT_EQ(k1.which(), 0u);
   EXPECT_EQ(r1.which(), 1u);
   // Both keys hold the same 33 bytes, so the kind index alone makes them differ.
   EXPECT_FALSE(k1 == r1);
   EXPECT_EQ(jx::raw::pack(k1), cat({{0x00}, bytes33(0x02)}));

   // Long forms of the index are read too.
   EXPECT_TRUE(unpack_key(cat({{char(0x80), 0x00}, bytes33(0x02)})) == k1);

   // A WA key: 33 bytes, presence, rpid "abc".
   const auto wa_bytes = cat({{0x02}, bytes33(0x03), {0x01, 0x03, 'a', 'b', 'c'}});
   const auto wa = unpack_key(wa_bytes);
   ASSERT_EQ(wa.which(), 2u);
   EXPECT_EQ(wa.get<jx::crypto::webauthn::public_key>().rpid, "abc");
   EXPECT_EQ(jx::raw::pack(wa), wa_bytes);
   // 1 index byte + 33 key bytes + 1 presence byte + 1 length byte + 3 characters of "abc" = 39.
   EXPECT_EQ(jx::raw::pack_size(wa), 39u);

   // Nothing is judged: zero bytes and points off every curve read as they are.
   EXPECT_FALSE(unpack_key(cat({{0x00}, std::vector<char>(33, 0)})).valid());
   EXPECT_EQ(jx::raw::pack(unpack_key(cat({{0x01}, bytes33(char(0xff))}))), cat({{0x01}, bytes33(char(0xff))}));
}

TEST(packed_public_key, refused_index_and_short_buffers) {
   const auto r1 = unpack_key(cat({{0x01}, bytes33(0x02)}));
   {
      // The kinds seen here are 0, 1 and 2, so 3 is the first index past the end.
      const auto b = cat({{0x03}, bytes33(0x02)});
      jx::datastream<const char*> ds(b.data(), b.size());
      public_key target = r1;
      const auto e = expect_throw<jx::assert_exception>([&] { jx::raw::unpack(ds, target); });
      // The log runs from the inside out: the failure itself comes first, then one entry for each
      // record level it passed through on its way up. The positions used with get_log() below
      // depend on that order.
      EXPECT_EQ(formats(e), (std::vector<std::string>{"Provided index out of range for variant.",
                                                      "Error unpacking field ${field}", "error unpacking ${type}"}));
      EXPECT_EQ(arg(e.get_log()[1], "field"), "_storage");
      EXPECT_EQ(arg(e.get_log()[2], "type"), "jx::crypto::public_key");
      // The index is refused before the target is changed, so the old R1 key survives. The index
      // byte itself has been consumed, hence position 1.
      EXPECT_TRUE(target == r1);
      EXPECT_EQ(ds.tellp(), 1u);
   }
   {
      const std::vector<char> none;
      jx::datastream<const char*> ds(none.data(), 0);
      public_key target;
      // With no bytes at all, reading the index fails in "get", the one-byte read, while the
      // 33-byte block further down fails in "read". The three log entries are that failure and the
      // two contexts around it.
      const auto e = expect_throw<jx::out_of_range_exception>([&] { jx::raw::unpack(ds, target); });
      EXPECT_EQ(arg(e.get_log()[0], "method"), "get");
      EXPECT_EQ(formats(e).size(), 3u);
   }
   {
      // Index 0 followed by 32 bytes, one short of a K1 key.
      const std::vector<char> b = cat({{0x00}, std::vector<char>(32, 0x44)});
      jx::datastream<const char*> ds(b.data(), b.size());
      // Starting from an R1 key makes the change of kind visible: after the failure which() has
      // gone from 1 to 0. A caller must therefore not go on using a target whose unpack threw at
      // this stage.
      public_key target = r1;
      const auto e = expect_throw<jx::out_of_range_exception>([&] { jx::raw::unpack(ds, target); });
      // Two records are nested here, so the field and type pair appears twice: first for _data
      // inside the shim, then for the shim inside the public key. The array adds a context of its
      // own beneath them.
      EXPECT_EQ(formats(e), (std::vector<std::string>{"${method} datastream of length ${len} over by ${over}",
                                                      "jx::array<${type},${length}>", "Error unpacking field ${field}",
                                                      "error unpacking ${type}", "Error unpacking field ${field}",
                                                      "error unpacking ${type}"}));
      EXPECT_EQ(arg(e.get_log()[0], "method"), "read");
      EXPECT_EQ(arg(e.get_log()[1], "type"), "char");
      EXPECT_EQ(arg(e.get_log()[1], "length"), "33");
      EXPECT_EQ(arg(e.get_log()[2], "field"), "_data");
      EXPECT_EQ(arg(e.get_log()[3], "type"), "jx::ecc::public_key_shim");
      // The kind was chosen before the bytes fell short; nothing of them was copied.
      EXPECT_EQ(target.which(), 0u);
      // The length is checked before the block is read, so the position still stands just behind
      // the index.
      EXPECT_EQ(ds.tellp(), 1u);
   }
}

TEST(packed_public_key, optional_keys) {
   const auto key_bytes = cat({{0x01}, bytes33(0x02)});
   std::optional<public_key> opt = unpack_key(key_bytes);
   // A presence byte of 0 has to empty an optional that already holds a key, not merely leave it
   // alone. The vector is a temporary, which lives until the end of the full call.
   jx::raw::unpack(std::vector<char>{0x00}.data(), 1, opt);
   EXPECT_FALSE(opt.has_value());
   const auto present = cat({{0x01}, key_bytes});
   jx::raw::unpack(present.data(), present.size(), opt);
   ASSERT_TRUE(opt.has_value());
   EXPECT_TRUE(*opt == unpack_key(key_bytes));
   // The presence byte may be 0 or 1. For 2, b & ~1 is 2 and not 0, so it is refused before the
   // optional is touched, and the key read above stays in place.
   const std::vector<char> two{0x02};
   const auto e = expect_throw<jx::assert_exception>([&] { jx::raw::unpack(two.data(), two.size(), opt); });
   EXPECT_EQ(formats(e), (std::vector<std::string>{"(b & ~1) == 0: ", "optional<${type}>"}));
   EXPECT_EQ(arg(e.get_log()[1], "type"), "jx::crypto::public_key");
   EXPECT_TRUE(opt.has_value());
}

TEST(packed_public_key, key_sets) {
   using set = boost::container::flat_set<public_key>;
   const auto a = cat({{0x00}, bytes33(0x02)});
   const auto b = cat({{0x00}, bytes33(0x03)});
   const auto c = cat({{0x01}, bytes33(0x02)});
   // The leading 3 is the element count. The keys sort by kind and then by bytes, a < b < c, so
   // ascending and descending input must give equal sets.
   const auto asc = jx::raw::unpack<set>(cat({{0x03}, a, b, c}));
   const auto desc = jx::raw::unpack<set>(cat({{0x03}, c, b, a}));
   EXPECT_EQ(asc.size(), 3u);
   EXPECT_TRUE(asc == desc);
   EXPECT_TRUE(*asc.begin() == unpack_key(a));
   // Duplicates collapse without an error: a count of 2 gives a set of size 1. The size after
   // reading can thus be smaller than the packed count.
   EXPECT_EQ(jx::raw::unpack<set>(cat({{0x02}, b, b})).size(), 1u);
   set s = asc;
   // Reading replaces the contents instead of adding to them, so a count of zero empties a filled
   // set.
   jx::raw::unpack(std::vector<char>{0x00}.data(), 1, s);
   EXPECT_TRUE(s.empty());

   // 1,048,577 is refused before the set is touched; 1,048,576 followed by nothing fails
   // on the first key without reserving for the count.
   s = asc;
   // The count is stored in groups of seven bits, lowest first: 1 + 0 * 128 + 64 * 16384 =
   // 1,048,577. With 0x80 as the first byte, as in the next buffer, the sum is 1,048,576.
   const std::vector<char> too_many{char(0x81), char(0x80), 0x40};
   EXPECT_EQ(first_format([&] { jx::raw::unpack(too_many.data(), too_many.size(), s); }),
             "size.value <= MAX_NUM_ARRAY_ELEMENTS: ");
   EXPECT_EQ(s.size(), 3u);
   const std::vector<char> many{char(0x80), char(0x80), 0x40};
   EXPECT_THROW(jx::raw::unpack(many.data(), many.size(), s), jx::out_of_range_exception);
   EXPECT_EQ(jx::get_typename<set>::name(), std::string("flat_set<jx::crypto::public_key>"));
}

TEST(packed_public_key, memory_writer_bounds) {
   const auto k1 = unpack_key(cat({{0x00}, bytes33(0x02)}));
   // Exactly the packed size, 1 + 33, so the writer must end with nothing remaining. The 'z'
   // filler marks bytes that were not written in the shorter buffer below.
   std::vector<char> buf(34, 'z');
   jx::datastream<char*> ok(buf.data(), buf.size());
   jx::raw::pack(ok, k1);
   EXPECT_EQ(ok.remaining(), 0u);
   std::vector<char> small(33, 'z');
   jx::datastream<char*> ds(small.data(), small.size());
   // The index and the key bytes are two separate writes, each with its own bounds check. A failed
   // pack can therefore leave a partly written buffer.
   const auto e = expect_throw<jx::out_of_range_exception>([&] { jx::raw::pack(ds, k1); });
   EXPECT_EQ(arg(e.get_log()[0], "method"), "write");
   EXPECT_EQ(small[0], 0x00);  // the index went in
   EXPECT_EQ(small[1], 'z');   // nothing of the 33 bytes did
}

TEST(packed_key_data, file_streams_and_mirrors) {
   // 10 bytes where a K1 key's 33 are expected.
   const temp_file tf(std::vector<char>(10, 0x5a));
   {
      jx::cfile f = tf.open();
      jx::cfile_datastream ds(f);
      jx::ecc::public_key_shim shim;
      const auto e = expect_throw<jx::std_exception_wrapper>([&] { jx::raw::unpack(ds, shim); });
      EXPECT_EQ(e.code(), 13);
      // The file reports a standard exception. Its text becomes the argument "what", placed in
      // front of the first context that catches it, here the array's; the outer levels then add
      // their entries as usual.
      EXPECT_EQ(formats(e), (std::vector<std::string>{"${what}: jx::array<${type},${length}>",
                                                      "Error unpacking field ${field}", "error unpacking ${type}"}));
      const std::string what = arg(e.get_log()[0], "what");
      EXPECT_NE(what.find(" unable to read 33 bytes; only read 10, eof: true, ferror: 0"), std::string::npos) << what;
      // Unlike the memory stream, the file read has already delivered its 10 bytes when it notices
      // the shortage. Indexes 0 to 9 are filled and index 10 keeps its initial zero, so a shim is
      // half written after such a failure.
      EXPECT_EQ(shim._data.data[9], 0x5a);
      EXPECT_EQ(shim._data.data[10], 0x00);
   }
   {
      jx::cfile f = tf.open();
      jx::cfile_datastream inner(f);
      jx::datastream_mirror<jx::cfile_datastream> mirror(inner);
      jx::crypto::r1::public_key_shim shim;
      EXPECT_THROW(jx::raw::unpack(mirror, shim), jx::std_exception_wrapper);
      // The mirror records bytes after the inner read has succeeded, so the 10 bytes of the failed
      // read don't show up in its buffer.
      EXPECT_TRUE(mirror.buffer().empty());
   }
   // A whole key through a mirror: the buffer holds exactly the key's bytes.
   const auto packed = cat({{0x01}, bytes33(0x03)});
   const temp_file whole(packed);
   {
      jx::cfile f = whole.open();
      jx::cfile_datastream inner(f);
      jx::datastream_mirror<jx::cfile_datastream> mirror(inner);
      public_key k;
      jx::raw::unpack(mirror, k);
      EXPECT_EQ(mirror.buffer(), packed);
      EXPECT_EQ(k.which(), 1u);
   }
   // The block log's stream at end of file while reading the kind index.
   const temp_file empty(std::vector<char>{});
   {
      // Here the stream is itself the file and is opened directly, without the separate cfile and
      // adapter used above.
      jx::datastream<jx::cfile> f;
      f.set_path(empty.path);
      f.open("rb");
      public_key k;
      const auto e = expect_throw<jx::std_exception_wrapper>([&] { jx::raw::unpack(f, k); });
      // The index read adds no context of its own, so the first one to catch the exception is that
      // of the field; compare the array text in the 33-byte case.
      EXPECT_EQ(formats(e).front(), "${what}: Error unpacking field ${field}");
      EXPECT_NE(arg(e.get_log()[0], "what").find(" unable to read 1 byte"), std::string::npos);
   }
}

TEST(packed_key_data, short_istream_is_an_error) {
   std::istringstream in(std::string(10, 'q'));
   jx::ecc::public_key_shim shim;
   // A standard input stream reports a short read through its state bits and by default doesn't
   // throw. The exception shows that the unpacking checks that state instead of accepting 10 bytes
   // as a key.
   EXPECT_THROW(jx::raw::unpack(in, shim), jx::exception);
   std::istringstream full(std::string(33, 'q'));
   jx::raw::unpack(full, shim);
   EXPECT_EQ(shim._data.data[32], 'q');
}
