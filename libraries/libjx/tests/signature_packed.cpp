// Packed signatures: the kind index and alternatives, compact K1 and R1 bodies and WA
// records on memory, files, mirrors and streams, optional signatures, lists, and the
// checksummed WA record of the text form.
#include "key_test_support.hpp"

#include <jx/crypto/signature.hpp>
#include <jx/io/cfile.hpp>

#include <unistd.h>

using namespace keytest;
using jx::crypto::signature;

namespace {

// Joins the parts in order into one buffer. The tests spell packed input with it, such as an index
// byte followed by a body. Bytes of 0x80 and above need the char(...) cast at the call, because a
// braced list refuses a narrowing constant where char is signed.
std::vector<char> cat(std::initializer_list<std::vector<char>> parts) {
   std::vector<char> out;
   for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
   return out;
}
// Parentheses matter here: they ask for 65 copies of `fill`, where braces would give a vector of
// two elements.
std::vector<char> body65(char fill) { return std::vector<char>(65, fill); }

// Owns a file on disk for as long as the object lives. The tests declare it before the stream that
// reads it, so the stream is destroyed first and the file removed after.
struct temp_file {
   std::filesystem::path path;
   explicit temp_file(const std::vector<char>& content) {
      // The process id keeps test processes running side by side apart, and the counter keeps
      // files within one process apart.
      static int n = 0;
      path = std::filesystem::temp_directory_path() / ("jx_sig_packed_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
      // The unnamed stream is destroyed at the end of this statement, which flushes and closes it,
      // so the content is on disk before a test opens the path.
      std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
   }
   ~temp_file() { std::filesystem::remove(path); }
};

// Builds a signature holding alternative 2, the one the tests also select by writing 0x02 as the
// index byte. Both variable parts are moved in, so the caller chooses their exact packed lengths.
signature wa(std::vector<uint8_t> auth, std::string json) {
   jx::array<unsigned char, 65> c;
   c.data[0] = 31;
   return signature(signature::storage_type(std::in_place_index<2>, jx::crypto::webauthn::signature(c, std::move(auth), std::move(json))));
}

}  // namespace

TEST(packed_signature, kinds_and_index_forms) {
   // Both inputs carry the same 65 bytes, so only the index byte in front decides which kind is
   // read.
   const auto k1 = jx::raw::unpack<signature>(cat({{0x00}, body65(0x11)}));
   const auto r1 = jx::raw::unpack<signature>(cat({{0x01}, body65(0x11)}));
   EXPECT_EQ(k1.which(), 0u);
   EXPECT_EQ(r1.which(), 1u);
   EXPECT_EQ(jx::raw::pack(k1), cat({{0x00}, body65(0x11)}));
   EXPECT_EQ(jx::raw::pack(k1).size(), 66u);
   const auto w = wa({1, 2}, "{}");
   const auto wb = jx::raw::pack(w);
   // Index, compact body, length of auth_data and its 2 bytes, length of client_json and its 2
   // bytes: 72 in all.
   EXPECT_EQ(wb.size(), 1u + 65 + 1 + 2 + 1 + 2);
   EXPECT_TRUE(jx::raw::unpack<signature>(wb) == w);

   // The index is read seven bits at a time, the high bit meaning that more follow. 0x80 0x00 is
   // therefore a longer spelling of 0, and is accepted.
   EXPECT_TRUE(jx::raw::unpack<signature>(cat({{char(0x80), 0x00}, body65(0x11)})) == k1);
   // In the fifth byte 0x10 stands for bit 28 + 4 = 32, which does not fit a 32-bit index and is
   // dropped, so this too reads as 0.
   EXPECT_TRUE(jx::raw::unpack<signature>(cat({{char(0x80), char(0x80), char(0x80), char(0x80), 0x10}, body65(0x11)})) == k1);

   // 3 is the first index past the alternatives 0 to 2. Four bytes of -1 and 0x0f give 28 + 4 set
   // bits, 0xffffffff, the largest 32-bit index.
   for (const auto& index : {std::vector<char>{0x03}, std::vector<char>{-1, -1, -1, -1, 0x0f}}) {
      const auto b = cat({index, body65(0x11)});
      jx::datastream<const char*> ds(b.data(), b.size());
      // Starts with a value so that the comparison after the throw can show that a refused index
      // leaves the target as it was.
      signature target = r1;
      const auto e = expect_throw<jx::assert_exception>([&] { jx::raw::unpack(ds, target); });
      // The log runs from the inside out: the failure itself first, then a context for each
      // enclosing reader. The positions passed to get_log() below rely on that order.
      EXPECT_EQ(formats(e), (std::vector<std::string>{"Provided index out of range for variant.",
                                                      "Error unpacking field ${field}", "error unpacking ${type}"}));
      EXPECT_EQ(arg(e.get_log()[2], "type"), "jx::crypto::signature");
      EXPECT_TRUE(target == r1);
      // The bare variant form fails the same, without the two contexts.
      jx::datastream<const char*> bare(b.data(), b.size());
      signature::storage_type v;
      const auto f = expect_throw<jx::assert_exception>([&] { jx::raw::unpack(bare, v); });
      EXPECT_EQ(formats(f).size(), 1u);
   }

   const std::vector<char> none;
   // With no bytes at all the read of the index fails first, so the log holds that failure and the
   // two contexts around it.
   const auto e = expect_throw<jx::out_of_range_exception>([&] { jx::raw::unpack<signature>(none.data(), 0); });
   EXPECT_EQ(arg(e.get_log()[0], "method"), "get");
   EXPECT_EQ(formats(e).size(), 3u);

   // A K1 body read over a WA signature replaces it whole.
   signature target = w;
   // The buffer is a temporary that lives until the end of the full statement, so the pointer
   // stays valid during the read. 66 is the index and the 65 bytes.
   jx::raw::unpack(cat({{0x00}, body65(0x22)}).data(), 66, target);
   EXPECT_EQ(target.which(), 0u);
   EXPECT_EQ(target.variable_size(), 0u);
}

TEST(packed_signature, compact_body_failures) {
   // One byte short of a whole body: the index and 64 of the 65.
   const auto b64 = cat({{0x00}, std::vector<char>(64, 1)});
   jx::datastream<const char*> ds(b64.data(), b64.size());
   signature target;
   const auto e = expect_throw<jx::out_of_range_exception>([&] { jx::raw::unpack(ds, target); });
   EXPECT_EQ(formats(e), (std::vector<std::string>{"${method} datastream of length ${len} over by ${over}",
                                                   "jx::array<${type},${length}>", "Error unpacking field ${field}",
                                                   "error unpacking ${type}", "Error unpacking field ${field}",
                                                   "error unpacking ${type}"}));
   EXPECT_EQ(arg(e.get_log()[1], "type"), "uint8_t");
   EXPECT_EQ(arg(e.get_log()[1], "length"), "65");
   EXPECT_EQ(arg(e.get_log()[2], "field"), "_data");
   EXPECT_EQ(arg(e.get_log()[3], "type"), "jx::ecc::signature_shim");
   // Only the index was consumed. The 65 bytes are asked for in one read, which fails without
   // taking the 64 that are there.
   EXPECT_EQ(ds.tellp(), 1u);

   jx::crypto::r1::signature_shim r1;
   const std::vector<char> b(64, 1);
   // The shim is read on its own, so the buffer has no index byte and the two outer contexts of
   // the variant are absent. Entry 3 is still the shim's type.
   const auto r = expect_throw<jx::out_of_range_exception>([&] { jx::raw::unpack(b.data(), b.size(), r1); });
   EXPECT_EQ(arg(r.get_log()[3], "type"), "jx::crypto::r1::signature_shim");

   // A fork database file that ends 10 bytes into the 65.
   const temp_file tf(std::vector<char>(10, 7));
   jx::cfile f;
   f.set_path(tf.path);
   f.open("rb");
   jx::cfile_datastream inner(f);
   jx::datastream_mirror<jx::cfile_datastream> mirror(inner);
   jx::ecc::signature_shim k1;
   // A short file read throws a standard exception, not one of the library's. The innermost
   // context, the array's, wraps it, which is why the first format starts with ${what} and there
   // is no separate entry for the read.
   const auto w = expect_throw<jx::std_exception_wrapper>([&] { jx::raw::unpack(mirror, k1); });
   EXPECT_EQ(formats(w).front(), "${what}: jx::array<${type},${length}>");
   EXPECT_NE(arg(w.get_log()[0], "what").find("unable to read 65 bytes; only read 10, eof: true"), std::string::npos);
   // The mirror keeps bytes only from a read that succeeded; the 10 bytes found before the end are
   // not kept.
   EXPECT_TRUE(mirror.buffer().empty());
}

TEST(packed_signature, webauthn_records) {
   // Empty parts: 67 bytes.
   const auto empty = jx::raw::pack(wa({}, ""));
   // The index, then 65 for the body and one zero length byte for each of the two empty parts.
   EXPECT_EQ(empty.size(), 1u + 67);
   // Reading into a record with a longer auth_data leaves exactly the new length.
   signature target = wa(std::vector<uint8_t>(50, 9), "old");
   // Packs the same value twice, once for the pointer and once for the size; equal values pack to
   // equal bytes, so the two agree.
   jx::raw::unpack(jx::raw::pack(wa({1, 2, 3}, "")).data(), jx::raw::pack(wa({1, 2, 3}, "")).size(), target);
   EXPECT_EQ(target.get<jx::crypto::webauthn::signature>().auth_data, (std::vector<uint8_t>{1, 2, 3}));
   EXPECT_EQ(target.get<jx::crypto::webauthn::signature>().client_json, "");

   // Limits are checked before anything is allocated or consumed.
   const auto over_auth = cat({{0x02}, body65(0), {char(0x81), char(0x80), 0x40}});
   jx::datastream<const char*> ds(over_auth.data(), over_auth.size());
   const auto a = expect_throw<jx::assert_exception>([&] { jx::raw::unpack(ds, target); });
   EXPECT_EQ(formats(a), (std::vector<std::string>{"size.value <= MAX_NUM_ARRAY_ELEMENTS: ", "Error unpacking field ${field}",
                                                   "error unpacking ${type}", "Error unpacking field ${field}",
                                                   "error unpacking ${type}"}));
   EXPECT_EQ(arg(a.get_log()[1], "field"), "auth_data");
   EXPECT_EQ(arg(a.get_log()[2], "type"), "jx::crypto::webauthn::signature");
   // An empty auth_data, then a client_json length of 1 + (0x0a << 21) = 20971521, one more than
   // the longest that packs below.
   const auto over_json = cat({{0x02}, body65(0), {0x00, char(0x81), char(0x80), char(0x80), 0x0a}});
   EXPECT_EQ(first_format([&] { jx::raw::unpack(over_json.data(), over_json.size(), target); }),
             "size.value <= MAX_SIZE_OF_BYTE_ARRAYS: ");

   // A buffer that ends inside auth_data.
   const auto cut = cat({{0x02}, body65(0), {0x05, 1, 2}});
   const auto c = expect_throw<jx::out_of_range_exception>([&] { jx::raw::unpack(cut.data(), cut.size(), target); });
   EXPECT_EQ(formats(c)[1], "error unpacking ${type}");
   EXPECT_EQ(arg(c.get_log()[1], "type"), "uint8_t");
   EXPECT_EQ(arg(c.get_log()[2], "field"), "auth_data");

   // The block log ending inside client_json: the wrapper is made at the field.
   const auto full = jx::raw::pack(wa({1}, "{\"a\":1}"));
   // client_json is 7 characters long; cutting 3 leaves its length byte and 4 characters, so the
   // failure falls within the string's own bytes.
   const temp_file tf(std::vector<char>(full.begin(), full.end() - 3));
   jx::datastream<jx::cfile> f;
   f.set_path(tf.path);
   f.open("rb");
   const auto w = expect_throw<jx::std_exception_wrapper>([&] { jx::raw::unpack(f, target); });
   EXPECT_EQ(formats(w).front(), "${what}: Error unpacking field ${field}");
   EXPECT_EQ(arg(w.get_log()[0], "field"), "client_json");

   // client_json of exactly the limit packs; one byte more throws after the parts before it.
   std::string json(20971520, ' ');
   // 20971520 needs 25 bits, hence 4 length bytes at seven bits each.
   EXPECT_EQ(jx::raw::pack_size(wa({}, json)), 1u + 65 + 1 + 4 + 20971520);
   json.push_back(' ');
   // This stream only counts, so its position after the throw tells how far packing got.
   jx::datastream<size_t> counter;
   EXPECT_EQ(first_format([&] { jx::raw::pack(counter, wa({4}, json)); }), "v.size() <= MAX_SIZE_OF_BYTE_ARRAYS: ");
   // Index, body, auth_data's length and its one byte were counted; client_json's length was not,
   // so the limit is checked before the length is written.
   EXPECT_EQ(counter.tellp(), 1u + 65 + 1 + 1);
}

TEST(packed_signature, checksummed_webauthn_record) {
   // Packs the record itself and not the variant, so there is no index byte in front.
   const auto body = jx::raw::pack(wa({1}, "j").get<jx::crypto::webauthn::signature>());
   // Three of the check's four bytes: the record reads whole and the failure belongs to `check`.
   auto rec = cat({body, {1, 2, 3}});
   jx::crypto::checksummed_data<jx::crypto::webauthn::signature> cd;
   const auto e = expect_throw<jx::out_of_range_exception>([&] { jx::raw::unpack(rec.data(), rec.size(), cd); });
   EXPECT_EQ(formats(e), (std::vector<std::string>{"${method} datastream of length ${len} over by ${over}",
                                                   "error unpacking ${type}", "Error unpacking field ${field}",
                                                   "error unpacking ${type}"}));
   EXPECT_EQ(arg(e.get_log()[1], "type"), "uint32_t");
   EXPECT_EQ(arg(e.get_log()[2], "field"), "check");
   EXPECT_EQ(arg(e.get_log()[3], "type"), "jx::crypto::checksummed_data<T>");
   // A wrong check and bytes after the record are not this reader's concern.
   rec = cat({body, {1, 2, 3, 4, 5}});
   jx::datastream<const char*> ds(rec.data(), rec.size());
   jx::raw::unpack(ds, cd);
   // Four of the five bytes went into the check and the fifth stays in the stream.
   EXPECT_EQ(ds.remaining(), 1u);
   // The bytes 1, 2, 3, 4 are read lowest first. The value is stored as found, without being
   // compared with the record.
   EXPECT_EQ(cd.check, 0x04030201u);
}

TEST(packed_signature, optionals_and_mirrored_lists) {
   const auto sig = jx::raw::unpack<signature>(cat({{0x00}, body65(0x33)}));
   std::optional<signature> opt = sig;
   // `opt` holds a value beforehand, so this shows that a zero flag clears it and does not merely
   // leave an empty one empty.
   jx::raw::unpack(std::vector<char>{0}.data(), 1, opt);
   EXPECT_FALSE(opt);
   // Two leading bytes with separate meanings: 0x01 says a value is present, 0x00 is the
   // signature's kind index.
   const auto present = cat({{0x01, 0x00}, body65(0x33)});
   jx::raw::unpack(present.data(), present.size(), opt);
   ASSERT_TRUE(opt);
   EXPECT_TRUE(*opt == sig);
   // The flag must be 0 or 1: 2 & ~1 is 2, so it is refused before any signature is read.
   const std::vector<char> two{2};
   const auto e = expect_throw<jx::assert_exception>([&] { jx::raw::unpack(two.data(), 1, opt); });
   EXPECT_EQ(formats(e), (std::vector<std::string>{"(b & ~1) == 0: ", "optional<${type}>"}));
   EXPECT_EQ(arg(e.get_log()[1], "type"), "jx::crypto::signature");
   const std::vector<char> none;
   const auto s = expect_throw<jx::out_of_range_exception>([&] { jx::raw::unpack(none.data(), 0, opt); });
   EXPECT_EQ(formats(s), (std::vector<std::string>{"${method} datastream of length ${len} over by ${over}",
                                                   "error unpacking ${type}", "optional<${type}>"}));

   // A list of two through the block log's mirror: the buffer holds exactly the list.
   const std::vector<signature> list{sig, wa({5}, "x")};
   const auto packed = jx::raw::pack(list);
   jx::datastream<size_t> counter;
   jx::raw::pack(counter, list);
   EXPECT_EQ(counter.tellp(), packed.size());
   // An empty list is its count alone, one zero byte.
   EXPECT_EQ(jx::raw::pack(std::vector<signature>()), std::vector<char>{0});
   const temp_file tf(packed);
   jx::datastream<jx::cfile> f;
   f.set_path(tf.path);
   f.open("rb");
   jx::datastream_mirror<jx::datastream<jx::cfile>> mirror(f);
   std::vector<signature> back;
   jx::raw::unpack(mirror, back);
   EXPECT_TRUE(back == list);
   // Every byte read through the mirror, the count included, is kept in order, so the buffer can
   // stand in for packing the list again.
   EXPECT_EQ(mirror.buffer(), packed);
}
