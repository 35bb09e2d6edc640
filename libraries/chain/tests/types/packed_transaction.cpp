// The packed transaction: construction, compression, sizes, digests, the rebuild after
// reading, the reader over every stream kind, the receipt slot and the signed
// transaction's packed form.
#include <korvo/chain/transaction.hpp>

#include "types/value_test_support.hpp"

#include <jx/io/cfile.hpp>
#include <jx/io/datastream.hpp>
#include <jx/io/raw.hpp>
#include <jx/static_variant.hpp>
#include <jx/variant.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <variant>
#include <vector>

namespace {

using namespace korvo::chain;
using ct = packed_transaction::compression_type;
using value_test::expect_throw;
using value_test::hex;
using value_test::trail;
using value_test::unhex;

// Every field is fixed, so separate calls with the same size give the same id and the same packed
// bytes; several tests compare against a fresh call. The default of 40 data bytes keeps the packed
// form under 128 bytes, which the receipt slot test needs for a one-byte length.
transaction make_transaction(size_t data_size = 40) {
   transaction t;
   t.expiration = jx::time_point_sec(1600000000);
   t.ref_block_num = 7;
   t.ref_block_prefix = 0x01020304;
   t.actions.push_back(action({{name("alice"), name("active")}}, name("token"), name("transfer"),
                              std::vector<char>(data_size, '\x05')));
   return t;
}

// Key and digest come from fixed strings. Tests compare the results of separate calls, so they
// rely on signing being repeatable.
std::vector<jx::crypto::signature> one_signature() {
   const auto key = jx::crypto::private_key::regenerate(jx::sha256::hash(std::string("k")));
   return {key.sign(jx::sha256::hash(std::string("d")))};
}

// The transaction is copied because the caller's object is still needed for comparison after the
// constructor has consumed its argument.
packed_transaction from_trx(const transaction& t, ct c, std::vector<char> packed_cfd = {}) {
   return packed_transaction(transaction(t), one_signature(), std::move(packed_cfd), c);
}

TEST(packed_transaction, constructors_agree) {
   const transaction t = make_transaction();
   // One filled and one empty entry, so that an empty entry has to survive packing and unpacking.
   const std::vector<std::vector<char>> cfd = {{'a', 'b'}, {}};
   for (ct c : {ct::none, ct::zlib}) {
      SCOPED_TRACE(static_cast<int>(c));
      // From decoded context-free data: the packed form is made here.
      const packed_transaction base(c == ct::none ? jx::raw::pack(t) : zlib_compress(jx::raw::pack(t)),
                                    one_signature(), std::vector<std::vector<char>>(cfd), c);
      EXPECT_EQ(base.id(), t.id());
      EXPECT_EQ(base.get_context_free_data(), cfd);
      EXPECT_EQ(base.get_signed_transaction().signatures, one_signature());
      EXPECT_EQ(base.get_raw_transaction(), jx::raw::pack(t));
      if (c == ct::none) {
         // Two entries: length 2 with the bytes 61 62, then length 0. The bytes can be spelled out
         // only without compression, since under zlib this field holds the compressed form.
         EXPECT_EQ(hex(base.get_packed_context_free_data()), "0202616200");
      }

      // From packed bytes: the same object again.
      const packed_transaction again(std::vector<char>(base.get_packed_transaction()), one_signature(),
                                     std::vector<char>(base.get_packed_context_free_data()), c);
      EXPECT_EQ(again.get_context_free_data(), cfd);
      // The digest covers the compression mode, the signatures and both packed fields, so one
      // comparison checks them all.
      EXPECT_EQ(again.packed_digest(), base.packed_digest());

      // From a transaction.
      const packed_transaction built = from_trx(t, c, std::vector<char>(base.get_packed_context_free_data()));
      EXPECT_EQ(built.get_packed_transaction(), base.get_packed_transaction());
      EXPECT_EQ(built.get_context_free_data(), cfd);

      // Without context-free data the packed field stays empty under both modes.
      const packed_transaction bare(std::vector<char>(base.get_packed_transaction()), one_signature(),
                                    std::vector<std::vector<char>>{}, c);
      // Compressing an empty list would yield a nonempty zlib stream, so an empty list has to skip
      // compression as well as packing.
      EXPECT_TRUE(bare.get_packed_context_free_data().empty());
   }
   const packed_transaction one_empty(jx::raw::pack(t), {}, std::vector<std::vector<char>>{{}}, ct::none);
   // One empty entry is not the same as no entries: it packs to a count of 1 and a length of 0.
   EXPECT_EQ(hex(one_empty.get_packed_context_free_data()), "0100");
}

TEST(packed_transaction, ids_digests_and_sizes) {
   const transaction t = make_transaction();
   const auto plain = from_trx(t, ct::none);
   const auto packed = from_trx(t, ct::zlib);
   // The id depends on the transaction's content, whereas the packed digest also covers the mode
   // byte and the bytes as stored. Compression therefore changes the second but not the first.
   EXPECT_EQ(plain.id(), packed.id());
   EXPECT_NE(plain.packed_digest(), packed.packed_digest());
   EXPECT_EQ(packed.get_raw_transaction(), plain.get_packed_transaction());

   // The digest by its definition.
   jx::sha256::encoder prunable;
   // The digest is built in two stages. The signatures with their count and the packed
   // context-free data with its length are hashed first, and only that hash enters the main input,
   // so the outer hash can be computed from it without the data behind it.
   const auto sigs = jx::raw::pack(plain.get_signatures());
   prunable.write(sigs.data(), sigs.size());
   prunable.write("\0", 1);  // empty packed cfd: length 0
   const auto pd = prunable.result();
   std::vector<char> main_input{'\0'};
   // Packing the byte vector once more puts its length in front. The main input is thus the mode
   // byte, the length, the transaction bytes and the 32 bytes of the first hash, in that order.
   const auto trx_bytes = jx::raw::pack(plain.get_packed_transaction());
   main_input.insert(main_input.end(), trx_bytes.begin(), trx_bytes.end());
   main_input.insert(main_input.end(), pd.data(), pd.data() + 32);
   EXPECT_EQ(plain.packed_digest(), jx::sha256::hash(main_input.data(), main_input.size()));

   // Sizes of a default object and of a 100-byte packed transaction.
   const packed_transaction empty;
   // The unprunable size is a fixed 16 plus the stored packed_trx bytes, hence 116 for the
   // 100-byte transaction below. The prunable size is the packed signatures plus the stored
   // context-free bytes; with neither present, just the signature count byte remains.
   EXPECT_EQ(empty.get_unprunable_size(), 16u);
   EXPECT_EQ(empty.get_prunable_size(), 1u);
   transaction hundred;
   // An empty transaction packs to 16 bytes. The extension adds a two-byte id, a one-byte length
   // and 81 data bytes, which makes 100.
   hundred.transaction_extensions.push_back({3, std::vector<char>(81, 'e')});
   const packed_transaction h(jx::raw::pack(hundred), {}, std::vector<char>{}, ct::none);
   EXPECT_EQ(h.get_packed_transaction().size(), 100u);
   EXPECT_EQ(h.get_estimated_size(), 456u);
   EXPECT_EQ(h.get_unprunable_size(), 116u);
   // One count byte and one 66-byte signature; empty context-free data adds nothing.
   EXPECT_EQ(plain.get_prunable_size(), 1u + 66u);
}

TEST(packed_transaction, context_free_data_edges) {
   const auto t = make_transaction();
   // zlib data that inflates to nothing gives no entries.
   const packed_transaction none_inside(zlib_compress(jx::raw::pack(t)), {}, zlib_compress({}), ct::zlib);
   EXPECT_TRUE(none_inside.get_context_free_data().empty());
   // Bytes after the last entry are ignored but still count.
   const std::vector<char> cfd_with_tail = unhex("0101aa" "ffff");
   const packed_transaction tail(jx::raw::pack(t), {}, std::vector<char>(cfd_with_tail), ct::none);
   EXPECT_EQ(tail.get_context_free_data(), (std::vector<std::vector<char>>{{'\xaa'}}));
   EXPECT_EQ(tail.get_prunable_size(), 1u + 5u);
   const packed_transaction no_tail(jx::raw::pack(t), {}, unhex("0101aa"), ct::none);
   // The digest is taken over the stored bytes, not the decoded entries, so two objects with equal
   // entries can still differ.
   EXPECT_NE(tail.packed_digest(), no_tail.packed_digest());
   // Truncated context-free data names its type.
   const auto e = expect_throw<jx::out_of_range_exception>(
       [&] { packed_transaction(jx::raw::pack(t), {}, unhex("0105aa"), ct::none); });
   // The single entry claims five bytes but has one. The assertion stops the test before the
   // result is dereferenced if nothing was thrown.
   ASSERT_TRUE(e);
   EXPECT_TRUE(value_test::has_format(*e, "error unpacking ${type}"));
   EXPECT_EQ(trail(*e)[1], "error unpacking ${type}|std::vector<std::vector<char>>");
}

TEST(packed_transaction, zlib_decompression) {
   // The output limit is inclusive: exactly 1024 * 1024 bytes pass, and one more is refused
   // further down. It applies to the inflated size, since a run of equal bytes compresses to far
   // less.
   const std::vector<char> exact(1024 * 1024, 'q');
   EXPECT_EQ(zlib_decompress(zlib_compress(exact)).size(), exact.size());
   // Hardly compressible bytes: both directions take their input in several pieces.
   std::vector<char> noise(300 * 1024);
   // A fixed seed makes the bytes the same on every run. Unsigned arithmetic wraps by definition,
   // and the top byte is used because the low bits of such a generator repeat after short periods.
   uint32_t x = 12345;
   for (char& c : noise) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
   }
   const auto noise_z = zlib_compress(noise);
   // Guards the premise of the round trip: if the noise ever compressed well, the input would no
   // longer be long enough to need several pieces.
   EXPECT_GT(noise_z.size(), 128u * 1024);
   EXPECT_EQ(zlib_decompress(noise_z), noise);
   std::vector<char> over = exact;
   over.push_back('q');
   const auto big = expect_throw<tx_decompression_error>([&] { zlib_decompress(zlib_compress(over)); });
   ASSERT_TRUE(big);
   EXPECT_EQ(value_test::first_message(*big), "Exceeded maximum decompressed transaction size");

   const std::vector<char> good = zlib_compress(std::vector<char>{'h', 'e', 'l', 'l', 'o'});
   // Inflation stops at the stream's own end marker, so the x and y are neither an error nor part
   // of the output.
   std::vector<char> trailing = good;
   trailing.insert(trailing.end(), {'x', 'y'});
   EXPECT_EQ(zlib_decompress(trailing), (std::vector<char>{'h', 'e', 'l', 'l', 'o'})) << "after the stream's end";

   std::vector<char> bad_header = good;
   // The low four bits of a zlib stream's first byte name the method, and 8 is deflate; 0 is not a
   // valid method.
   bad_header[0] = '\x00';
   std::vector<char> bad_check = good;
   // The stream ends with a four-byte checksum of the data, so flipping one bit there leaves the
   // compressed data intact and only the final comparison fails.
   bad_check.back() = static_cast<char>(bad_check.back() ^ 1);
   // Removes three of the four checksum bytes. All the data can be inflated, but the stream never
   // reaches its end and must still be refused.
   const std::vector<char> truncated(good.begin(), good.end() - 3);
   struct case_t {
      const char* label;
      std::vector<char> input;
   };
   // Different kinds of damage give the same message. Empty input is an error here too, so callers
   // that allow an empty field must not pass it on.
   for (const auto& c : std::vector<case_t>{{"garbage", unhex("0102030405")},
                                            {"bad header", bad_header},
                                            {"bad checksum", bad_check},
                                            {"truncated", truncated},
                                            {"empty", {}}}) {
      SCOPED_TRACE(c.label);
      const auto e = expect_throw<jx::unhandled_exception>([&] { zlib_decompress(c.input); });
      ASSERT_TRUE(e);
      EXPECT_EQ(value_test::first_message(*e), "internal decompression error");
   }
   // Inside a packed transaction the failure carries the compression mode.
   const auto e = expect_throw<jx::unhandled_exception>(
       [&] { packed_transaction(unhex("0102030405"), {}, std::vector<char>{}, ct::zlib); });
   ASSERT_TRUE(e);
   EXPECT_EQ(value_test::first_message(*e), "internal decompression error");
   // The context is added as the exception leaves the packed transaction, so it is the last log
   // entry.
   EXPECT_EQ(e->get_log().back().get_data()["compression"].get_string(), "zlib");
}

// ---------------------------------------------------------------- reading over every stream kind

enum class kind { memory, istream, cfile_stream, cfile_datastream, mirror_cfile, mirror_cfile_datastream };

// Writes the bytes to a file that is deleted with the object. The process id and a running number
// keep names apart between parallel runs and within one run. The output stream closes at the end
// of the constructor, so the data is flushed before a reader opens the path.
struct temp_file {
   std::filesystem::path path;
   explicit temp_file(const std::vector<char>& bytes) {
      path = std::filesystem::temp_directory_path() /
             ("brivon-packed-trx-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
      std::ofstream f(path, std::ios::binary);
      f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
   }
   ~temp_file() { std::filesystem::remove(path); }
   // The static inside the function is shared by all instances, so each new file gets the next
   // number.
   static int& counter() {
      static int n = 0;
      return n;
   }
};

/// Reads one packed transaction; returns how many bytes a mirror kept (or were consumed).
size_t read_with(kind k, const std::vector<char>& bytes, packed_transaction& out) {
   switch (k) {
      case kind::memory: {
         jx::datastream<const char*> ds(bytes.data(), bytes.size());
         jx::raw::unpack(ds, out);
         return ds.tellp();
      }
      case kind::istream: {
         std::istringstream is(std::string(bytes.begin(), bytes.end()));
         jx::raw::unpack(is, out);
         return static_cast<size_t>(is.tellg());
      }
      default: break;
   }
   // Declared before the file handles, so it is destroyed after them: the handle is closed before
   // the file is removed, also when unpack throws.
   temp_file tf(bytes);
   if (k == kind::cfile_stream || k == kind::mirror_cfile) {
      jx::datastream<jx::cfile> f;
      f.set_path(tf.path);
      f.open("rb");
      if (k == kind::cfile_stream) {
         jx::raw::unpack(f, out);
         return f.tellp();
      }
      // The mirror keeps a copy of what passes through it, so its buffer size shows how much the
      // reader took. A reader that ran into the tail would leave more than the wire size.
      jx::datastream_mirror<jx::datastream<jx::cfile>> m(f);
      jx::raw::unpack(m, out);
      return m.buffer().size();
   }
   jx::cfile f;
   f.set_path(tf.path);
   f.open("rb");
   jx::cfile_datastream ds(f);
   if (k == kind::cfile_datastream) {
      jx::raw::unpack(ds, out);
      return ds.tellp();
   }
   jx::datastream_mirror<jx::cfile_datastream> m(ds);
   jx::raw::unpack(m, out);
   return m.buffer().size();
}

TEST(packed_transaction, reader_on_every_stream_kind) {
   const transaction t = make_transaction(200);
   // Both the transaction and the context-free data are compressed, so the rebuild after reading
   // has to inflate each of them.
   const auto source = from_trx(t, ct::zlib, zlib_compress(jx::raw::pack(std::vector<std::vector<char>>{{'c'}})));
   const std::vector<char> wire = jx::raw::pack(source);
   std::vector<char> with_tail = wire;
   // An extra byte after the object, as when more data follows in the same stream; the reader must
   // not consume it.
   with_tail.push_back('\x7f');

   std::vector<char> bad_compression = wire;
   bad_compression[1 + 66] = '\x02';  // count byte, one K1 signature, then the mode
   // Without signatures the mode byte directly follows the count, at index 1 instead of 67.
   std::vector<char> corrupt = jx::raw::pack(packed_transaction(jx::raw::pack(t), {}, std::vector<char>{}, ct::none));
   corrupt[1] = '\x01';  // claims zlib over plain bytes

   const std::string type_msg = "error unpacking ${type}|korvo::chain::packed_transaction";
   for (kind k : {kind::memory, kind::istream, kind::cfile_stream, kind::cfile_datastream, kind::mirror_cfile,
                  kind::mirror_cfile_datastream}) {
      SCOPED_TRACE(static_cast<int>(k));
      // Each read gets a fresh object, because reading into one that already holds a transaction
      // is refused.
      packed_transaction read;
      EXPECT_EQ(read_with(k, with_tail, read), wire.size()) << "exactly the slot's bytes are taken";
      EXPECT_EQ(read.id(), t.id());
      EXPECT_EQ(read.get_context_free_data(), (std::vector<std::vector<char>>{{'c'}}));
      EXPECT_EQ(read.packed_digest(), source.packed_digest());

      // Truncated inside packed_trx: the stream's failure with the field and type contexts.
      // The file streams fail with a standard exception, which the field guard wraps.
      const bool file = k != kind::memory && k != kind::istream;
      // packed_trx is the last field on the wire, so dropping five bytes leaves the signatures,
      // the mode and the context-free data whole.
      const std::vector<char> cut(wire.begin(), wire.end() - 5);
      packed_transaction p1;
      const auto e1 = expect_throw<jx::exception>([&] { read_with(k, cut, p1); });
      ASSERT_TRUE(e1);
      // A wrapped standard exception reports 13 and puts its ${what} in front of the field
      // context; the memory and istream readers report 8 with no such prefix.
      EXPECT_EQ(e1->code(), file ? 13 : 8);
      const auto t1 = trail(*e1);
      ASSERT_GE(t1.size(), 2u);
      EXPECT_EQ(t1[t1.size() - 2],
                std::string(file ? "${what}: " : "") + "Error unpacking field ${field}|packed_trx");
      EXPECT_EQ(t1.back(), type_msg);

      // Mode 2 is read, then refused by the rebuild with the mode in the context.
      packed_transaction p2;
      const auto e2 = expect_throw<unknown_transaction_compression>([&] { read_with(k, bad_compression, p2); });
      ASSERT_TRUE(e2);
      EXPECT_EQ(value_test::first_message(*e2), "Unknown transaction compression algorithm");
      // Entry 0 is the error itself and entry 1 the context of the rebuild. A mode without a name
      // is shown as its number, whereas a known one is shown as text such as "zlib".
      EXPECT_EQ(e2->get_log()[1].get_data()["compression"].get_string(), "2");
      EXPECT_EQ(trail(*e2).back(), type_msg);

      packed_transaction p3;
      // Mode 1 is valid, so reading succeeds and the failure comes only when the rebuild tries to
      // inflate the plain bytes.
      const auto e3 = expect_throw<jx::unhandled_exception>([&] { read_with(k, corrupt, p3); });
      ASSERT_TRUE(e3);
      EXPECT_EQ(value_test::first_message(*e3), "internal decompression error");
   }
}

TEST(packed_transaction, already_unpacked_is_refused) {
   const auto wire = jx::raw::pack(from_trx(make_transaction(), ct::none));
   // Building from a transaction already fills the decoded form, so this target counts as unpacked
   // before any read.
   packed_transaction target = from_trx(make_transaction(), ct::none);
   jx::datastream<const char*> ds(wire.data(), wire.size());
   const auto e = expect_throw<tx_decompression_error>([&] { jx::raw::unpack(ds, target); });
   ASSERT_TRUE(e);
   EXPECT_EQ(value_test::first_message(*e), "packed_transaction already unpacked");

   // A decoded transaction whose expiration is zero is not detected.
   transaction zero_exp = make_transaction();
   // The check takes a nonzero expiration as the sign of a decoded transaction, so zero looks the
   // same as a default object. The read below then goes through and replaces the content.
   zero_exp.expiration = jx::time_point_sec();
   packed_transaction quiet = from_trx(zero_exp, ct::none);
   jx::datastream<const char*> ds2(wire.data(), wire.size());
   jx::raw::unpack(ds2, quiet);
   EXPECT_EQ(quiet.id(), make_transaction().id());
}

TEST(packed_transaction, many_signatures_take_a_two_byte_count) {
   // 128 needs two bytes in seven-bit groups: 0x80 holds a zero group with the continuation bit,
   // and 0x01 adds 1 << 7.
   std::vector<char> wire{'\x80', '\x01'};
   for (int i = 0; i < 128; ++i) {
      // A signature is one type byte and 65 data bytes, 66 in all, which gives 2 + 128 * 66 = 8450
      // prunable bytes.
      wire.push_back('\0');
      wire.insert(wire.end(), 65, '\0');
   }
   const auto trx = jx::raw::pack(transaction{});
   wire.push_back('\0');
   wire.push_back('\0');
   // A single byte can hold the length because an empty transaction packs to 16 bytes, below the
   // 128 where a second byte starts. The two zeros before it are the mode and the length of the
   // context-free data.
   wire.push_back(static_cast<char>(trx.size()));
   wire.insert(wire.end(), trx.begin(), trx.end());
   const auto p = jx::raw::unpack<packed_transaction>(wire);
   EXPECT_EQ(p.get_signatures().size(), 128u);
   EXPECT_EQ(p.get_prunable_size(), 2u + 128u * 66u);
   EXPECT_EQ(jx::raw::pack(p), wire);
}

// ---------------------------------------------------------------- receipt slot and signed form

using trx_slot = std::variant<transaction_id_type, packed_transaction>;

TEST(packed_transaction, receipt_slot_forms) {
   const jx::sha256 id = jx::sha256::hash(std::string("id"));
   const trx_slot by_id = id;
   const auto id_bytes = jx::raw::pack(by_id);
   // One byte for the index of the alternative and 32 for the id.
   EXPECT_EQ(id_bytes.size(), 33u);
   EXPECT_EQ(id_bytes[0], '\0');
   jx::variant v;
   jx::to_variant(by_id, v);
   ASSERT_EQ(v.get_array().size(), 2u);
   EXPECT_EQ(v.get_array()[0].as_uint64(), 0u);
   EXPECT_EQ(v.get_array()[1].get_string(), id.str());

   // A packed transaction without signatures or cfd and n bytes of packed_trx: 1 0 0 0 n.
   const auto trx = jx::raw::pack(make_transaction());
   // From 128 bytes on, the length would take two bytes and the five-byte prefix checked below
   // would no longer hold.
   ASSERT_LT(trx.size(), 128u);
   const trx_slot full = packed_transaction(std::vector<char>(trx), {}, std::vector<char>{}, ct::none);
   const auto bytes = jx::raw::pack(full);
   // In order: alternative 1, no signatures, mode none, no context-free data and the length n.
   EXPECT_EQ(hex(std::vector<char>(bytes.begin(), bytes.begin() + 5)),
             "01000000" + hex(std::vector<char>{static_cast<char>(trx.size())}));
   EXPECT_EQ(jx::raw::pack_size(full), bytes.size());

   const trx_slot zipped = from_trx(make_transaction(), ct::zlib);
   jx::to_variant(zipped, v);
   const auto& o = v.get_array()[1].get_object();
   std::vector<std::string> keys;
   for (const auto& e : o) keys.push_back(e.key());
   // The keys are compared as an ordered list, so the order of the fields counts as well as their
   // names.
   EXPECT_EQ(keys, (std::vector<std::string>{"signatures", "compression", "packed_context_free_data", "packed_trx"}));
   EXPECT_EQ(o["compression"].get_string(), "zlib");
   EXPECT_EQ(o["packed_context_free_data"].get_string(), "");
   // The hex text shows the bytes as stored, here still compressed, not the inflated transaction.
   EXPECT_EQ(o["packed_trx"].get_string(), hex(std::get<1>(zipped).get_packed_transaction()));

   // Index 2 is refused before a packed transaction is built.
   const std::vector<char> index2{'\x02'};
   // Starts out holding an id, so the check at the end can show that a refused index leaves the
   // old value in place.
   trx_slot target = id;
   jx::datastream<const char*> ds(index2.data(), index2.size());
   const auto e = expect_throw<jx::assert_exception>([&] { jx::raw::unpack(ds, target); });
   ASSERT_TRUE(e);
   EXPECT_EQ(value_test::first_message(*e), "Provided index out of range for variant.");
   EXPECT_EQ(std::get<0>(target), id);

   // Writing the id with fewer than 32 bytes of room writes nothing.
   std::vector<char> small(20, '\x55');
   jx::datastream<char*> w(small.data(), small.size());
   // Stands for the index byte and leaves 19 bytes of room, too few for the 32 of the id.
   w.write("\0", 1);
   EXPECT_THROW(jx::raw::pack(w, id), jx::out_of_range_exception);
   // The room is checked before any byte is copied, so the first position after the index keeps
   // its fill value.
   EXPECT_EQ(small[1], '\x55');

   // A copy outlives its source.
   auto* src = new packed_transaction(from_trx(make_transaction(), ct::zlib));
   const packed_transaction copy = *src;
   const auto expected_id = src->id();
   delete src;
   EXPECT_EQ(copy.id(), expected_id);
   EXPECT_EQ(copy.get_raw_transaction(), jx::raw::pack(make_transaction()));
}

TEST(packed_transaction, signed_transaction_packed_form) {
   // The 16 bytes of an empty transaction, then one zero count each for the signatures and the
   // context-free data.
   EXPECT_EQ(jx::raw::pack(signed_transaction{}), std::vector<char>(18, '\0'));
   struct case_t {
      uint32_t net, delay;
      size_t size;
   };
   // Both fields are written in seven-bit groups, so values up to 127 take one byte, 128 takes
   // two, 16384 three and UINT32_MAX five. The third row thus adds 2 + 1 to the base of 18 and the
   // last row adds 4.
   for (const auto& c : std::vector<case_t>{{127, 127, 18}, {128, 0, 19}, {16384, 128, 21}, {UINT32_MAX, 0, 22}}) {
      signed_transaction st;
      st.max_net_usage_words = c.net;
      st.delay_sec = c.delay;
      EXPECT_EQ(jx::raw::pack(st).size(), c.size);
   }
   signed_transaction big;
   // One byte more than 20 * 1024 * 1024. The limit is enforced while writing, so an oversized
   // entry is refused before it becomes packed data.
   big.context_free_data.push_back(std::vector<char>(20 * 1024 * 1024 + 1, 'x'));
   const auto e = expect_throw<jx::assert_exception>([&] { jx::raw::pack(big); });
   ASSERT_TRUE(e);
   EXPECT_EQ(value_test::first_format(*e), "value.size() <= MAX_SIZE_OF_BYTE_ARRAYS: ");
}

}  // namespace
