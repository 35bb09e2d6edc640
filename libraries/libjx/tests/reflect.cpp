/*
 * Converts sample records, enumerations and tagged unions to jx::variant and back, and checks the
 * key order, the number handling, the error messages and what a target holds after a failure. The
 * types in namespace sample are registered with macros at global scope, and those registrations
 * drive the conversions, the visiting and the type names tested further down. Records read their
 * members in registered order and then run reflector_init where the type has one; a counter in
 * sample::checked makes those runs visible. The tests share the types but no objects, so they can
 * run in any order.
 */
#include <jx/reflect/variant.hpp>

#include <jx/exception/exception.hpp>
#include <jx/io/json.hpp>
#include <jx/io/varint.hpp>
#include <jx/time.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// A small model of the chain's records: a receipt whose header is its base, an
// enumeration with a gap-free and a signed variant, optional, shared and tagged members.
namespace sample {

// The values are signed and have gaps: -1 and 1 lie inside the range but have no name, which the
// tests use for numbers that must print as digits or be refused.
enum class level : int32_t { low = -2, mid = 0, high = 3 };

// Serves both as a base and as a shared pointee. The enumeration is unscoped, so its values are
// named directly through the struct.
struct receipt_header {
   enum status_enum { executed = 0, soft_fail = 1, hard_fail = 2, delayed = 3, expired = 4 };
   status_enum      status = executed;
   uint32_t         cpu_usage_us = 0;
   jx::unsigned_int net_usage_words;
};

struct packed_trx {
   enum class compression_type : uint8_t { none = 0, zlib = 1 };
   std::vector<std::string> signatures;
   compression_type         compression = compression_type::none;
   // A vector of char converts to hex text, unlike the vector of int8_t in votes, which converts
   // to an array of numbers.
   std::vector<char>        packed;
};

struct receipt : receipt_header {
   // The order of alternatives is part of the converted form: index 0 is the plain string and 1
   // the packed record, so swapping them changes what stored data means.
   std::variant<std::string, packed_trx> trx;
};

// Puts optional members beside a shared pointer because they differ when empty: an empty optional
// loses its key, while a null pointer keeps its key with a null value.
struct votes {
   std::optional<std::string>         strong;
   std::optional<std::string>         weak;
   std::string                        sig;
   std::shared_ptr<receipt_header>    header;
   std::optional<std::vector<int8_t>> extra;
};

// Counts the runs of its own hook. The counter is left out of the registration below, so it never
// shows up as a key and reading a record cannot overwrite it.
struct checked {
   int64_t amount = 0;
   int     inits  = 0;
   // Runs after the members were read. It counts before it checks, so a rejected record still
   // shows one run.
   void    reflector_init() {
      ++inits;
      if (amount < 0)
         throw std::invalid_argument("negative amount");
   }
};

// The member order matters to the failure test: first is read before list, so a bad list leaves
// first already updated.
struct nested {
   checked                  first;
   std::vector<checked>     list;
   jx::time_point           when;
   level                    lvl = level::mid;
};

// With a single alternative, index 1 is already out of range.
struct one_of {
   std::variant<checked> only;
};

struct nothing {};

// Inherits reflector_init from its second base, which shows how often the hook runs for a derived
// record.
struct two_bases : receipt_header, checked {
   std::string own;
};

template<typename T>
struct box {
   T content{};
   std::optional<T> spare;
};

// The throwing copy constructor also keeps the compiler from declaring a move constructor, so
// building one from another always throws. That is what leaves a union without a value.
struct fragile {
   int x = 0;
   fragile() = default;
   fragile(const fragile&) { throw std::runtime_error("copy"); }
   fragile& operator=(const fragile&) = default;
};

} // namespace sample

// What these lists name is what gets converted, in the order written. A member missing here, such
// as checked::inits, is neither written nor read, and reordering a list changes the JSON text.
JX_REFLECT_ENUM(sample::packed_trx::compression_type, (none)(zlib))
JX_REFLECT(sample::fragile, (x))
JX_REFLECT_ENUM(sample::level, (low)(mid)(high))
JX_REFLECT_ENUM(sample::receipt_header::status_enum, (executed)(soft_fail)(hard_fail)(delayed)(expired))
JX_REFLECT(sample::receipt_header, (status)(cpu_usage_us)(net_usage_words))
JX_REFLECT(sample::packed_trx, (signatures)(compression)(packed))
JX_REFLECT_DERIVED(sample::receipt, (sample::receipt_header), (trx))
JX_REFLECT(sample::votes, (strong)(weak)(sig)(header)(extra))
JX_REFLECT(sample::checked, (amount))
JX_REFLECT(sample::nested, (first)(list)(when)(lvl))
JX_REFLECT(sample::one_of, (only))
JX_REFLECT_EMPTY(sample::nothing)
JX_REFLECT_DERIVED(sample::two_bases, (sample::receipt_header)(sample::checked), (own))
JX_REFLECT_TEMPLATE((typename T), sample::box<T>, (content)(spare))

namespace {

// Returns the keys in stored order, so one comparison with a vector checks both which keys exist
// and how they are ordered.
std::vector<std::string> keys(const jx::variant& v) {
   std::vector<std::string> r;
   for (const auto& e : v.get_object())
      r.push_back(e.key());
   return r;
}

jx::variant_object object_of(jx::mutable_variant_object m) { return jx::variant_object(std::move(m)); }

TEST(reflect_struct, members_in_declaration_order_bases_first) {
   sample::receipt r;
   r.status          = sample::receipt_header::delayed;
   r.cpu_usage_us    = 7;
   r.net_usage_words = 9;
   r.trx             = std::string("abc");

   jx::variant v(r);
   ASSERT_TRUE(v.is_object());
   EXPECT_EQ(keys(v), (std::vector<std::string>{"status", "cpu_usage_us", "net_usage_words", "trx"}));
   EXPECT_EQ(v["status"].get_string(), "delayed");
   // Both the uint32_t and the variable-length integer come out as plain unsigned numbers; the
   // latter does not become an object with a "value" key.
   EXPECT_TRUE(v["cpu_usage_us"].is_uint64());
   EXPECT_EQ(v["cpu_usage_us"].as_uint64(), 7u);
   EXPECT_TRUE(v["net_usage_words"].is_uint64());
   EXPECT_EQ(v["net_usage_words"].as_uint64(), 9u);

   // A tagged union becomes a two-element array, the index of the alternative and then its value.
   const auto& trx = v["trx"].get_array();
   ASSERT_EQ(trx.size(), 2u);
   EXPECT_TRUE(trx[0].is_uint64());
   EXPECT_EQ(trx[0].as_uint64(), 0u);
   EXPECT_EQ(trx[1].get_string(), "abc");

   {
      sample::packed_trx p;
      p.signatures  = {"s1"};
      p.compression = sample::packed_trx::compression_type::zlib;
      p.packed      = {'\x01', '\xab'};
      r.trx         = p;
      jx::variant w(r);
      const auto& t = w["trx"].get_array();
      EXPECT_EQ(t[0].as_uint64(), 1u);
      EXPECT_EQ(keys(t[1]), (std::vector<std::string>{"signatures", "compression", "packed"}));
      EXPECT_EQ(t[1]["compression"].get_string(), "zlib");
      // Two hex digits per byte, with the leading zero of 0x01 kept. 0xab is negative where char
      // is signed and must still give just "ab".
      EXPECT_EQ(t[1]["packed"].get_string(), "01ab");
      EXPECT_EQ(t[1]["signatures"].get_array().at(0).get_string(), "s1");
   }
   // Three members from the header plus trx make 4; the local count leaves out the base and is 1.
   static_assert(jx::reflector<sample::receipt>::total_member_count == 4);
   static_assert(jx::reflector<sample::receipt>::local_member_count == 1);
   static_assert(jx::reflector<sample::nothing>::total_member_count == 0);
}

TEST(reflect_struct, json_text_follows_declaration_order) {
   sample::receipt r;
   r.status          = sample::receipt_header::soft_fail;
   r.cpu_usage_us    = 7;
   r.net_usage_words = 9;
   r.trx             = std::string("abc");
   const std::string text = jx::json::to_string(jx::variant(r));
   EXPECT_EQ(text, R"({"status":"soft_fail","cpu_usage_us":7,"net_usage_words":9,"trx":[0,"abc"]})");

   sample::receipt back;
   jx::from_variant(jx::json::from_string(text), back);
   EXPECT_EQ(back.status, r.status);
   EXPECT_EQ(back.net_usage_words.value, 9u);
   EXPECT_EQ(std::get<0>(back.trx), "abc");
}

TEST(reflect_struct, empty_optional_members_are_left_out) {
   sample::votes q;
   q.sig = "SIG";
   // Even with nothing set, header stays as a key because it is a pointer and not an optional.
   EXPECT_EQ(keys(jx::variant(q)), (std::vector<std::string>{"sig", "header"}));
   q.strong = "1010";
   EXPECT_EQ(keys(jx::variant(q)), (std::vector<std::string>{"strong", "sig", "header"}));
   // An optional holding an empty string is not an empty optional, so the key "weak" must appear.
   q.weak  = "";
   q.extra = std::vector<int8_t>{-1};
   jx::variant v(q);
   EXPECT_EQ(keys(v), (std::vector<std::string>{"strong", "weak", "sig", "header", "extra"}));
   // An engaged optional shows its value without a wrapper; a null pointer shows null.
   EXPECT_EQ(v["strong"].get_string(), "1010");
   EXPECT_TRUE(v["header"].is_null());
   EXPECT_EQ(v["extra"].get_array().at(0).as_int64(), -1);
   q.header = std::make_shared<sample::receipt_header>();
   EXPECT_TRUE(jx::variant(q)["header"].is_object());
}

TEST(reflect_struct, empty_record_is_an_empty_object) {
   jx::variant v(sample::nothing{});
   ASSERT_TRUE(v.is_object());
   EXPECT_EQ(v.get_object().size(), 0u);
   sample::nothing n;
   jx::from_variant(v, n);
}

TEST(reflect_struct, optional_as_named_argument_keeps_its_key) {
   // The rule that drops empty optionals belongs to record members. A value added by name keeps
   // its key and shows null, so all three arguments are counted.
   const jx::variant_object args =
       object_of(jx::mutable_variant_object()("absent", std::optional<sample::checked>())(
           "present", std::optional<sample::checked>(sample::checked{5, 0}))("lvl", sample::level::high));
   ASSERT_EQ(args.size(), 3u);
   EXPECT_TRUE(args["absent"].is_null());
   EXPECT_EQ(args["present"]["amount"].as_int64(), 5);
   EXPECT_EQ(args["lvl"].get_string(), "high");
}

TEST(reflect_struct, assignment_gives_the_same_form) {
   sample::nested n;
   n.first.amount = 3;
   n.list         = {sample::checked{1, 0}, sample::checked{2, 0}};
   n.when         = jx::time_point(jx::seconds(1));
   jx::variant a;
   a = n;
   jx::variant b;
   jx::to_variant(n, b);
   // Assigning a record and calling to_variant must agree, so callers may use either.
   EXPECT_EQ(keys(a), keys(b));
   EXPECT_EQ(a["first"]["amount"].as_int64(), 3);
   EXPECT_EQ(a["list"].get_array().at(1)["amount"].as_int64(), 2);
   EXPECT_EQ(a["when"].get_string(), "1970-01-01T00:00:01.000");
   EXPECT_EQ(a["lvl"].get_string(), "mid");
}

TEST(reflect_struct, read_back_by_key) {
   sample::nested n;
   n.first.amount = 11;
   n.lvl          = sample::level::low;
   // Missing keys leave members as they were, unknown keys are ignored, the first of
   // two entries with one key wins.
   auto in = jx::mutable_variant_object()("list", jx::variant(jx::variants{jx::variant(object_of(
                                                    jx::mutable_variant_object()("amount", 4)))}))(
       "unknown", 1)("when", jx::variant("1970-01-01T00:00:02.000"))("when", jx::variant("bad"));
   jx::from_variant(jx::variant(in), n);
   EXPECT_EQ(n.first.amount, 11);
   EXPECT_EQ(n.lvl, sample::level::low);
   ASSERT_EQ(n.list.size(), 1u);
   EXPECT_EQ(n.list[0].amount, 4);
   // The hook ran for the list element too, once, although the element was created during the
   // read.
   EXPECT_EQ(n.list[0].inits, 1);
   // Two seconds are 2000000 microseconds, which comes from the first "when"; the later "bad" had
   // no effect.
   EXPECT_EQ(n.when.time_since_epoch().count(), 2000000);
}

TEST(reflect_struct, round_trip) {
   sample::receipt r;
   r.status          = sample::receipt_header::expired;
   // The largest uint32_t would turn into -1 if it passed through a signed 32-bit value on the
   // way.
   r.cpu_usage_us    = 0xffffffffu;
   r.net_usage_words = 12;
   sample::packed_trx p;
   p.signatures  = {"a", "b"};
   p.compression = sample::packed_trx::compression_type::zlib;
   // The zero byte shows that the data is not cut there, and 0xff that a byte with its high bit
   // set survives the hex text.
   p.packed      = {'\0', '\xff'};
   r.trx         = p;

   sample::receipt back;
   jx::from_variant(jx::variant(r), back);
   EXPECT_EQ(back.status, r.status);
   EXPECT_EQ(back.cpu_usage_us, r.cpu_usage_us);
   EXPECT_EQ(back.net_usage_words.value, 12u);
   ASSERT_EQ(back.trx.index(), 1u);
   const auto& bp = std::get<1>(back.trx);
   EXPECT_EQ(bp.signatures, p.signatures);
   EXPECT_EQ(bp.compression, p.compression);
   EXPECT_EQ(bp.packed, p.packed);
}

TEST(reflect_struct, null_empties_an_optional_member_and_fills_a_shared_pointee_in_place) {
   sample::votes q;
   q.strong      = "x";
   q.header      = std::make_shared<sample::receipt_header>();
   // A second owner of the same header, used to tell an update in place from a replacement: the
   // pointer must stay equal and the new 42 must be visible through it.
   auto other    = q.header;
   auto in = jx::mutable_variant_object()("strong", jx::variant())("header",
                                                                   object_of(jx::mutable_variant_object()("cpu_usage_us", 42)));
   jx::from_variant(jx::variant(in), q);
   EXPECT_FALSE(q.strong.has_value());
   EXPECT_EQ(q.header, other);
   EXPECT_EQ(other->cpu_usage_us, 42u);

   // Null releases the pointer. The object read next then has to create a new header, whose
   // cpu_usage_us is the default 0 and not the earlier 42.
   jx::from_variant(jx::variant(jx::mutable_variant_object()("header", jx::variant())), q);
   EXPECT_EQ(q.header, nullptr);
   jx::from_variant(jx::variant(jx::mutable_variant_object()("header", jx::variant(jx::mutable_variant_object()))), q);
   ASSERT_NE(q.header, nullptr);
   EXPECT_EQ(q.header->cpu_usage_us, 0u);
}

// A plain member keeps its value when its key is missing, but an optional is rebuilt: the 9 held
// before is gone and amount is back to 0.
TEST(reflect_struct, optional_member_is_refilled_from_a_fresh_default) {
   std::optional<sample::checked> o = sample::checked{9, 0};
   jx::from_variant(jx::variant(jx::mutable_variant_object()), o);
   ASSERT_TRUE(o.has_value());
   EXPECT_EQ(o->amount, 0);
   EXPECT_EQ(o->inits, 1);
}

TEST(reflect_struct, failures) {
   sample::checked c;
   // Not an object.
   EXPECT_THROW(jx::from_variant(jx::variant(int64_t(1)), c), jx::bad_cast_exception);
   EXPECT_THROW(jx::from_variant(jx::variant(jx::variants{}), c), jx::bad_cast_exception);

   // reflector_init rejects after the members were read.
   EXPECT_THROW(jx::from_variant(jx::variant(jx::mutable_variant_object()("amount", -5)), c), std::invalid_argument);
   // Nothing is rolled back when the hook throws, so the rejected -5 stays in the object. The
   // single run also proves that the two failed casts above never reached the hook.
   EXPECT_EQ(c.amount, -5);
   EXPECT_EQ(c.inits, 1);

   // A failing member ends the read; earlier members keep their new values and the
   // hook does not run.
   sample::nested n;
   auto in = jx::mutable_variant_object()("first", jx::variant(jx::mutable_variant_object()("amount", 8)))(
       "list", jx::variant("not an array"));
   EXPECT_THROW(jx::from_variant(jx::variant(in), n), jx::bad_cast_exception);
   EXPECT_EQ(n.first.amount, 8);
   // The nested record had been read completely, its hook included, before the list failed.
   EXPECT_EQ(n.first.inits, 1);

   // The target is written only after every member converted.
   sample::nested bad;
   // The largest time point cannot be written as text, which makes a late member fail after first
   // and list have converted.
   bad.when = jx::time_point::maximum();
   jx::variant out("kept");
   EXPECT_THROW(jx::to_variant(bad, out), std::out_of_range);
   EXPECT_EQ(out.get_string(), "kept");
}

// A registered value prints its name, any other its number in decimal. The value 255 checks that
// an unsigned byte is printed neither as -1 nor as a character.
TEST(reflect_enum, to_text) {
   const struct {
      jx::variant v;
      const char* text;
   } cases[] = {
       {jx::variant(sample::packed_trx::compression_type::zlib), "zlib"},
       {jx::variant(sample::packed_trx::compression_type::none), "none"},
       {jx::variant(static_cast<sample::packed_trx::compression_type>(7)), "7"},
       {jx::variant(static_cast<sample::packed_trx::compression_type>(255)), "255"},
       {jx::variant(sample::receipt_header::delayed), "delayed"},
       {jx::variant(sample::level::low), "low"},
       {jx::variant(static_cast<sample::level>(-1)), "-1"},
       {jx::variant(static_cast<sample::level>(INT32_MIN)), "-2147483648"},
       {jx::variant(jx::variant::string_type), "string_type"},
       {jx::variant(jx::variant::blob_type), "blob_type"},
   };
   for (const auto& c : cases) {
      ASSERT_TRUE(c.v.is_string());
      EXPECT_EQ(c.v.get_string(), c.text);
   }
}

// Text may be a registered name or a whole decimal number with an optional sign and leading zeros.
// Numbers are cut to the width of the enumeration before the lookup: 256 has eight zero low bits
// and reads as none, and 1.9 loses its fraction and reads as zlib.
TEST(reflect_enum, read_by_name_or_number) {
   const struct {
      jx::variant in;
      uint8_t     expected;
   } cases[] = {
       {jx::variant("zlib"), 1},
       {jx::variant("none"), 0},
       {jx::variant("1"), 1},
       {jx::variant("01"), 1},
       {jx::variant("+1"), 1},
       {jx::variant("-0"), 0},
       {jx::variant(int64_t(1)), 1},
       {jx::variant(uint64_t(1)), 1},
       {jx::variant(true), 1},
       {jx::variant(1.9), 1},
       {jx::variant(), 0},
       // Only the low bits of the number count.
       {jx::variant(int64_t((1LL << 32) + 1)), 1},
       {jx::variant("4294967297"), 1},
       {jx::variant(int64_t(256)), 0},
       {jx::variant("-9223372036854775808"), 0},
   };
   for (const auto& c : cases) {
      // Starts from a number that no case expects, so a read that leaves the target alone cannot
      // pass.
      auto value = static_cast<sample::packed_trx::compression_type>(99);
      jx::from_variant(c.in, value);
      EXPECT_EQ(static_cast<int>(value), c.expected) << c.in.as_string();
   }
}

// Expects a refusal whose first message has the given format and names the offending text and the
// enumeration. The target starts as zlib and must still be zlib afterwards, since a failed read
// may not change it.
void expect_bad_enum(const jx::variant& in, const char* format, const std::string& key) {
   auto value = sample::packed_trx::compression_type::zlib;
   try {
      jx::from_variant(in, value);
      ADD_FAILURE() << "accepted " << key;
   } catch (const jx::bad_cast_exception& e) {
      // A failed ASSERT leaves just this helper, so the caller goes on with its remaining inputs.
      ASSERT_FALSE(e.get_log().empty());
      const auto& m = e.get_log()[0];
      EXPECT_EQ(m.get_format(), format) << key;
      EXPECT_EQ(m.get_data()["key"].as_string(), key);
      EXPECT_EQ(m.get_data()["enum"].as_string(), "sample::packed_trx::compression_type");
   }
   EXPECT_EQ(value, sample::packed_trx::compression_type::zlib);
}

TEST(reflect_enum, failures) {
   // The two messages separate the causes: text that is no 64-bit decimal number is a bad name,
   // while a number without a registered value is a bad index. So 9223372036854775808, one above
   // the signed maximum, counts as a name.
   const char* by_name  = "invalid name '${key}' in enum '${enum}'";
   const char* by_index = "invalid index '${key}' in enum '${enum}'";
   for (const char* text : {" 1", "1 ", "", "Zlib", "ZLIB", "abc", "+", "-", "+-1", "1.0", "0x1",
                            "9223372036854775808", "-9223372036854775809", "99999999999999999999"})
      expect_bad_enum(jx::variant(text), by_name, text);
   expect_bad_enum(jx::variant("9"), by_index, "9");
   expect_bad_enum(jx::variant(int64_t(9)), by_index, "9");
   expect_bad_enum(jx::variant("-1"), by_index, "-1");
   expect_bad_enum(jx::variant("9223372036854775807"), by_index, "9223372036854775807");
   // The low eight bits of this number are 2, which is not registered. The message must show the
   // number as given and not the cut value.
   expect_bad_enum(jx::variant("-9223372036854775806"), by_index, "-9223372036854775806");
   EXPECT_THROW(
       {
          auto value = sample::packed_trx::compression_type::none;
          jx::from_variant(jx::variant(jx::variants{}), value);
       },
       jx::bad_cast_exception);
}

TEST(reflect_enum, signed_underlying_values) {
   sample::level l = sample::level::mid;
   jx::from_variant(jx::variant("-2"), l);
   EXPECT_EQ(l, sample::level::low);
   jx::from_variant(jx::variant(int64_t(3)), l);
   EXPECT_EQ(l, sample::level::high);
   // 2^32 - 2 has the low 32 bits of -2.
   jx::from_variant(jx::variant(uint64_t(0xfffffffeu)), l);
   EXPECT_EQ(l, sample::level::low);
   // The number 1 lies between mid and high; being within the range is not enough, the value
   // itself must be registered.
   EXPECT_THROW(jx::from_variant(jx::variant("1"), l), jx::bad_cast_exception);
}

TEST(reflect_tagged_union, read_back) {
   using u = std::variant<int64_t, sample::checked>;
   // Starts on the second alternative, so falling back to the default has to switch the index and
   // not merely reset a number.
   u value = sample::checked{7, 0};

   // Fewer than two elements: the default first alternative.
   jx::from_variant(jx::variant(jx::variants{}), value);
   ASSERT_EQ(value.index(), 0u);
   EXPECT_EQ(std::get<0>(value), 0);
   value = int64_t(5);
   // The array holds an index of 1 but no value, so the index is ignored and alternative 0 is
   // chosen.
   jx::from_variant(jx::variant(jx::variants{jx::variant(1)}), value);
   ASSERT_EQ(value.index(), 0u);
   EXPECT_EQ(std::get<0>(value), 0);

   // The chosen alternative starts fresh even when it was already held.
   value = sample::checked{7, 0};
   jx::from_variant(jx::variant(jx::variants{jx::variant(1), jx::variant(jx::mutable_variant_object())}), value);
   ASSERT_EQ(value.index(), 1u);
   // The 7 held before is gone. Record members keep old values when a key is missing, but an
   // alternative is built anew before it is read.
   EXPECT_EQ(std::get<1>(value).amount, 0);
   EXPECT_EQ(std::get<1>(value).inits, 1);

   // The index is the low 32 bits of the first element; more elements are ignored.
   jx::from_variant(jx::variant(jx::variants{jx::variant(uint64_t(1) << 32), jx::variant("12"), jx::variant(3)}),
                    value);
   // 1 << 32 has 32 zero low bits and so selects index 0; the text "12" is converted to the
   // integer.
   ASSERT_EQ(value.index(), 0u);
   EXPECT_EQ(std::get<0>(value), 12);
   jx::from_variant(jx::variant(jx::variants{jx::variant("1"), jx::variant(jx::mutable_variant_object()("amount", 2))}),
                    value);
   ASSERT_EQ(value.index(), 1u);
   EXPECT_EQ(std::get<1>(value).amount, 2);

   EXPECT_THROW(jx::from_variant(jx::variant(int64_t(0)), value), jx::bad_cast_exception);
}

TEST(reflect_tagged_union, index_out_of_range) {
   sample::one_of o;
   // The two large values are negative as signed 32-bit integers. A check against the upper bound
   // alone would let them through if the index were held signed.
   for (const jx::variant& index : {jx::variant(1), jx::variant(uint64_t(0xffffffffu)), jx::variant(uint64_t(0x80000000u))}) {
      try {
         jx::from_variant(jx::variant(jx::mutable_variant_object()(
                              "only", jx::variant(jx::variants{index, jx::variant(jx::mutable_variant_object())}))),
                          o);
         ADD_FAILURE() << index.as_string();
      } catch (const jx::assert_exception& e) {
         ASSERT_FALSE(e.get_log().empty());
         EXPECT_EQ(e.get_log()[0].get_format(), "Provided index out of range for variant.");
         EXPECT_EQ(e.get_log()[0].get_context().get_method(), "from_index");
         EXPECT_EQ(e.get_log()[0].get_context().get_log_level(), jx::log_level::error);
      }
   }
}

TEST(reflect_tagged_union, valueless_union_cannot_convert) {
   std::variant<int64_t, sample::fragile> v;
   try {
      sample::fragile f;
      // Passing an lvalue forces a copy. The old int64_t is already destroyed when the copy
      // throws, so the union ends up holding nothing.
      v.emplace<1>(f);
   } catch (const std::runtime_error&) {
   }
   ASSERT_TRUE(v.valueless_by_exception());
   jx::variant out("kept");
   // No index or value is left to write, so the conversion throws and leaves out as it was.
   EXPECT_THROW(jx::to_variant(v, out), std::bad_variant_access);
   EXPECT_EQ(out.get_string(), "kept");
}

TEST(reflect_struct, several_bases_in_order) {
   sample::two_bases t;
   t.amount = 4;
   t.own    = "x";
   jx::variant v(t);
   // The bases come in the order they were registered, followed by the record's own member: 3 + 1
   // + 1 = 5 keys.
   EXPECT_EQ(keys(v), (std::vector<std::string>{"status", "cpu_usage_us", "net_usage_words", "amount", "own"}));
   static_assert(jx::reflector<sample::two_bases>::total_member_count == 5);

   // The hook the record inherits runs after the whole record was read.
   sample::two_bases back;
   jx::from_variant(v, back);
   EXPECT_EQ(back.amount, 4);
   EXPECT_EQ(back.own, "x");
   // One run for the complete record; the checked base does not trigger a second one.
   EXPECT_EQ(back.inits, 1);
}

TEST(reflect_struct, templates) {
   sample::box<sample::checked> b;
   b.content.amount = 6;
   jx::variant v(b);
   EXPECT_EQ(keys(v), (std::vector<std::string>{"content"}));
   EXPECT_EQ(v["content"]["amount"].as_int64(), 6);

   sample::box<uint16_t> n;
   jx::from_variant(jx::variant(jx::mutable_variant_object()("content", 70000)("spare", "3")), n);
   // Plain integers are cut to their width without an error: 70000 - 65536 = 4464.
   EXPECT_EQ(n.content, uint16_t(70000 & 0xffff));
   EXPECT_EQ(n.spare, std::optional<uint16_t>(3));
}

// Registered records and enumerations give their qualified names. Standard types have fixed
// spellings that error messages rely on, and these are not uniform: vector and pair keep the std::
// prefix, while string and optional drop it.
TEST(reflect_typename, names) {
   EXPECT_STREQ(jx::get_typename<sample::receipt>::name(), "sample::receipt");
   EXPECT_STREQ(jx::get_typename<sample::receipt_header::status_enum>::name(),
                "sample::receipt_header::status_enum");
   EXPECT_STREQ(jx::reflector<sample::packed_trx::compression_type>::name(), "sample::packed_trx::compression_type");
   EXPECT_STREQ(jx::get_typename<uint8_t>::name(), "uint8_t");
   EXPECT_STREQ(jx::get_typename<int64_t>::name(), "int64_t");
   EXPECT_STREQ(jx::get_typename<std::string>::name(), "string");
   EXPECT_STREQ(jx::get_typename<unsigned __int128>::name(), "uint128_t");
   EXPECT_STREQ(jx::get_typename<std::vector<sample::checked>>::name(), "std::vector<sample::checked>");
   EXPECT_STREQ(jx::get_typename<std::optional<uint32_t>>::name(), "optional<uint32_t>");
   EXPECT_STREQ((jx::get_typename<std::pair<uint16_t, std::vector<char>>>::name()),
                "std::pair<uint16_t,std::vector<char>>");
   // Unregistered types fall back to the compiler's name.
   EXPECT_STREQ(jx::get_typename<std::variant<double>>::name(), typeid(std::variant<double>).name());
}

TEST(reflect_visit, order_and_enum_walk) {
   std::vector<std::string> names;
   // The second parameter is auto because its type may differ from member to member. For an
   // enumeration it is always the enumeration type, so the walk below can name it.
   jx::reflector<sample::receipt>::visit([&](const char* n, auto) { names.push_back(n); });
   EXPECT_EQ(names, (std::vector<std::string>{"status", "cpu_usage_us", "net_usage_words", "trx"}));
   names.clear();
   jx::reflector<sample::level>::visit([&](const char* n, sample::level) { names.push_back(n); });
   EXPECT_EQ(names, (std::vector<std::string>{"low", "mid", "high"}));
   static_assert(jx::reflected_enum<sample::level>);
   static_assert(jx::reflected_struct<sample::receipt>);
   static_assert(!jx::reflected<int>);
   static_assert(jx::if_enum<sample::level>::value);
   static_assert(!jx::if_enum<sample::receipt>::value);
}

} // namespace
