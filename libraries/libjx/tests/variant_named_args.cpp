// Typed named arguments: mutable_variant_object::operator()(key, value) for values of any
// convertible type, in its rvalue (chain on a temporary) and lvalue forms.

#include "variant_test_support.hpp"

#include <jx/crypto/sha256.hpp>
#include <jx/filesystem.hpp>
#include <jx/io/varint.hpp>
#include <jx/reflect/variant.hpp>
#include <jx/time.hpp>

#include <filesystem>

using jx::mutable_variant_object;
using jx::variant;
using jx::variant_object;

namespace {

/// A type of some other module, converted only through its to_variant.
struct point {
   int x = 0, y = 0;
};
// Joins the two coordinates with a colon, so point{1, 2} becomes the string "1:2". The overload
// sits in the same namespace as point, where argument-dependent lookup can find it; the table
// below expects a string_type value for this argument.
void to_variant(const point& p, variant& v) { v = variant(std::to_string(p.x) + ":" + std::to_string(p.y)); }

/// A type whose conversion fails.
struct unconvertible {};
// Throws before it writes to the variant, so a caller gets no half-finished value. The failure
// case below uses it to see what an object looks like after a conversion has thrown.
void to_variant(const unconvertible&, variant&) { throw std::runtime_error("conversion failed"); }

/// A plain enumeration without a conversion of its own: a number, like a char.
enum plain_status { status_ok = 0, status_bad = 7 };

namespace sample {
struct limits {
   uint32_t                cpu = 0;
   // Left empty by the reflection case below, which expects the member to vanish from the
   // converted object instead of appearing as null.
   std::optional<uint32_t> net;
};
enum class mode { fast, safe };
} // namespace sample

// Ends each key with a semicolon, in entry order, so one string compare checks number, order and
// repeats at once: entries a and b give "a;b;", and an object without entries gives "".
std::string keys(const mutable_variant_object& m) {
   std::string out;
   for (const auto& e : m)
      out += e.key() + ";";
   return out;
}

} // namespace

JX_REFLECT(sample::limits, (cpu)(net))
JX_REFLECT_ENUM(sample::mode, (fast)(safe))

TEST(variant_named_args, value_types_and_their_dynamic_form) {
   // 2^64 + 5 needs 65 bits. Cutting it to 64 bits would leave 5, so the expected text
   // 18446744073709551621 shows that the whole value was kept, as a string.
   const unsigned __int128 big = (static_cast<unsigned __int128>(1) << 64) + 5;
   // The cast gives the argument the type char* instead of const char*, which overload resolution
   // may treat differently. It still points at a literal, so nothing may write through it.
   char*                   mutable_text = const_cast<char*>("mutable");
   const variant_object    args(mutable_variant_object()                            //
                                 ("c_string", "text")                            //
                                 ("char_pointer", mutable_text)                  //
                                 ("bool", true)                                  //
                                 ("char", 'x')                                   //
                                 ("high_char", static_cast<char>(0xE9))           //
                                 ("int8", int8_t(-1))                            //
                                 ("uint8", uint8_t(200))                         //
                                 ("uint16", uint16_t(65535))                     //
                                 ("int32", int32_t(-5))                          //
                                 ("uint32", uint32_t(4000000000u))               //
                                 ("int64", int64_t(-6))                          //
                                 ("uint64", uint64_t(18446744073709551615ULL))   //
                                 ("uint128", big)                                //
                                 ("varuint", jx::unsigned_int(9))                //
                                 ("enum", status_bad)                            //
                                 ("other", point{1, 2})                          //
                                 ("nullptr", nullptr));
   // Expected form of one argument: its key, the type tag the variant must carry, and its
   // as_string text, which is empty for null.
   struct row {
      const char*      key;
      variant::type_id type;
      std::string      text;
   };
   // Same order as the calls above, since the loop walks both in step. Character values turn into
   // signed numbers: 'x' is 120, and 0xE9 is 233, which as a signed 8-bit char reads 233 - 256 =
   // -23. That row therefore relies on char being signed on the platform.
   const row rows[] = {
       {"c_string", variant::string_type, "text"},
       {"char_pointer", variant::string_type, "mutable"},
       {"bool", variant::bool_type, "true"},
       {"char", variant::int64_type, "120"},
       {"high_char", variant::int64_type, "-23"},
       {"int8", variant::int64_type, "-1"},
       {"uint8", variant::uint64_type, "200"},
       {"uint16", variant::uint64_type, "65535"},
       {"int32", variant::int64_type, "-5"},
       {"uint32", variant::uint64_type, "4000000000"},
       {"int64", variant::int64_type, "-6"},
       {"uint64", variant::uint64_type, "18446744073709551615"},
       {"uint128", variant::string_type, "18446744073709551621"},
       {"varuint", variant::uint64_type, "9"},
       {"enum", variant::int64_type, "7"},
       {"other", variant::string_type, "1:2"},
       {"nullptr", variant::null_type, ""},
   };
   // Has to stop the test on a mismatch: the loop below advances the iterator once per row without
   // comparing it to end().
   ASSERT_EQ(args.size(), std::size(rows));
   auto it = args.begin();
   for (const auto& r : rows) {
      SCOPED_TRACE(r.key);
      EXPECT_EQ(it->key(), r.key) << "entries keep the order of the calls";
      EXPECT_EQ(it->value().get_type(), r.type);
      EXPECT_EQ(it->value().as_string(), r.text);
      ++it;
   }
}

TEST(variant_named_args, repeated_key_keeps_first_place_and_newest_value) {
   // The third call finds "a" already present and replaces its value where it stands. The list
   // goes from a=1, b=2 to a="new", b=2, so the size stays 2 and "a" stays in front.
   const mutable_variant_object m = mutable_variant_object()("a", 1)("b", 2)("a", "new");
   ASSERT_EQ(m.size(), 2u);
   EXPECT_EQ(keys(m), "a;b;");
   EXPECT_EQ(m.begin()->value().get_string(), "new");
}

TEST(variant_named_args, typed_call_replaces_first_of_repeated_keys) {
   mutable_variant_object m;
   m("k", variant(1))("k", variant(2)); // untyped: appends
   m("k", 3);                           // typed: replaces the first
   // The values went from 1, 2 to 3, 2. The typed call neither appended a third entry nor dropped
   // the second "k", so a list with repeated keys keeps its repeats.
   ASSERT_EQ(m.size(), 2u);
   auto it = m.begin();
   EXPECT_EQ(it->value().as_int64(), 3);
   ++it;
   EXPECT_EQ(it->value().as_int64(), 2);
}

TEST(variant_named_args, rvalue_form_moves_the_list_lvalue_form_returns_self) {
   mutable_variant_object start;
   start("first", 1);
   // std::move selects the overload for temporaries, and the result then holds both the entry made
   // earlier and the new one.
   mutable_variant_object result = std::move(start)("second", 2);
   EXPECT_EQ(keys(result), "first;second;");
   EXPECT_EQ(start.size(), 0u) << "the object the call was made on holds no list";

   mutable_variant_object named;
   // A non-const reference cannot bind to a temporary, so this compiles only while the lvalue form
   // returns a reference. The address check then shows that two chained calls still worked on the
   // named object itself.
   mutable_variant_object& same = named("a", 1)("b", 2);
   EXPECT_EQ(&same, &named);
   EXPECT_EQ(keys(named), "a;b;");
}

TEST(variant_named_args, strings_are_copied_or_moved) {
   std::string kept = "lvalue text";
   std::string taken = "rvalue text";
   // The two strings differ only in how they are passed: kept goes in as an lvalue and must
   // survive, taken as an rvalue whose text may be moved out.
   const mutable_variant_object m = mutable_variant_object()("kept", kept)("taken", std::move(taken));
   EXPECT_EQ(kept, "lvalue text");
   // The standard leaves a moved-from string valid but with unspecified content, so this check
   // leans on the library's move leaving it empty.
   EXPECT_TRUE(taken.empty());
   EXPECT_EQ(m["kept"].get_string(), "lvalue text");
   EXPECT_EQ(m["taken"].get_string(), "rvalue text");
}

TEST(variant_named_args, mutable_object_value_nests_and_is_taken_over) {
   mutable_variant_object inner;
   inner("x", 1)("y", 2);
   const mutable_variant_object outer = mutable_variant_object()("inner", std::move(inner));
   const variant&               nested = outer["inner"];
   ASSERT_TRUE(nested.is_object());
   auto it = nested.get_object().begin();
   EXPECT_EQ(it->key(), "x");
   EXPECT_EQ((++it)->key(), "y");
   // The nested value received the entries through the rvalue, so inner is left without any,
   // though still usable for a size query.
   EXPECT_EQ(inner.size(), 0u);

   // A frozen object passed as a value shares its list.
   const variant_object frozen(mutable_variant_object()("s", 1));
   const mutable_variant_object holder = mutable_variant_object()("obj", frozen);
   // Compares the addresses of the first entries, not their contents: a copied list would hold
   // equal entries and pass a comparison by value.
   EXPECT_EQ(&*holder["obj"].get_object().begin(), &*frozen.begin());
}

TEST(variant_named_args, failed_conversion_leaves_object_and_key_untouched) {
   mutable_variant_object m;
   m("a", 1);
   // The variable has the type const char*, unlike a bare nullptr argument, which is accepted
   // above and becomes a null value.
   const char* null_text = nullptr;
   std::string key       = "b";
   try {
      m(std::string(key), null_text);
      ADD_FAILURE() << "a null character pointer must throw";
   } catch (const std::logic_error& e) {
      // This is the text libstdc++ gives when a std::string is built from a null pointer, so the
      // check depends on that library's wording.
      EXPECT_STREQ(e.what(), "basic_string::_M_construct null not valid");
   }
   EXPECT_THROW(m("c", unconvertible{}), std::runtime_error);
   // Neither "b" nor "c" was added, so the value has to be converted before the list is changed.
   // Adding the entry first would leave a key without its value behind.
   EXPECT_EQ(keys(m), "a;");

   // In the rvalue form the list stays with the object the call was made on.
   mutable_variant_object source;
   source("s", 1);
   // std::move is just a cast; the list leaves source when the call takes it. That must happen
   // after the conversion, or the exception would destroy the entries gathered so far.
   EXPECT_THROW(std::move(source)("t", unconvertible{}), std::runtime_error);
   EXPECT_EQ(keys(source), "s;");
}

TEST(variant_named_args, log_message_arguments) {
   const int   value = 42;
   // The last macro argument is a chain of calls without an object in front. Each pair ends up in
   // the message data, and its key fills the placeholder of the same name.
   const auto  msg   = JX_LOG_MESSAGE(info, "value ${v} named ${n}", ("v", value)("n", "answer"));
   const auto  data  = msg.get_data();
   ASSERT_EQ(data.size(), 2u);
   EXPECT_TRUE(data["v"].is_int64());
   EXPECT_EQ(data["n"].get_string(), "answer");
   EXPECT_EQ(msg.get_message(), "value 42 named answer");
}

TEST(variant_named_args, path_argument_is_generic_text) {
   const mutable_variant_object m = mutable_variant_object()("p", std::filesystem::path("/var/lib/file.txt"));
   ASSERT_TRUE(m["p"].is_string());
   // The generic form separates with forward slashes, which on POSIX systems is also the native
   // form.
   EXPECT_EQ(m["p"].get_string(), "/var/lib/file.txt");
}

TEST(variant_named_args, reflected_and_library_types) {
   // An empty and a filled optional of the same type, to set the two outcomes side by side: null
   // under the key, or the converted digest itself.
   const std::optional<jx::sha256> no_digest;
   const std::optional<jx::sha256> digest = jx::sha256::hash(std::string("abc"));
   const mutable_variant_object    m      = mutable_variant_object()                         //
                                    ("record", sample::limits{5, std::nullopt})        //
                                    ("enum", sample::mode::safe)                       //
                                    ("no_digest", no_digest)                           //
                                    ("digest", digest)                                 //
                                    ("time", jx::time_point(jx::microseconds(1500000))) //
                                    ("duration", jx::microseconds(-3));
   ASSERT_TRUE(m["record"].is_object());
   // limits{5, nullopt} yields one entry, cpu. Being empty has a different effect for a member
   // than for an argument: the member disappears, while no_digest below stays as a key with null.
   EXPECT_EQ(m["record"].get_object().size(), 1u) << "an empty optional member is left out";
   EXPECT_EQ(m["record"]["cpu"].as_uint64(), 5u);
   EXPECT_EQ(m["enum"].get_string(), "safe");
   EXPECT_NE(m.find("no_digest"), m.end()) << "an empty optional argument keeps its key";
   EXPECT_TRUE(m["no_digest"].is_null());
   EXPECT_EQ(m["digest"].get_string(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
   // 1500000 microseconds are 1.5 seconds after the epoch, written here with three decimals.
   EXPECT_EQ(m["time"].get_string(), "1970-01-01T00:00:01.500");
   EXPECT_TRUE(m["duration"].is_int64());
   // A duration stays a plain signed count of microseconds, so the negative value survives,
   // whereas the time point above becomes text.
   EXPECT_EQ(m["duration"].as_int64(), -3);
}
