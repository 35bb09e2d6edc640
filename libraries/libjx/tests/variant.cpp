// The dynamic value itself: storage, construction, copying and moving, typed access,
// visiting and the size estimate.

#include "variant_test_support.hpp"

#include <cmath>
#include <cstring>
#include <limits>

using jx::variant;
using jx::variants;
using jx_test::catch_as;
using jx_test::expect_cast_error;

namespace {

/// The 16-byte storage image, as as_blob shows it for scalar values.
std::vector<unsigned char> image(const variant& v) {
   // Suited to numbers and bools. For null, text and blobs as_blob returns other bytes than the
   // storage, and for arrays and objects it throws.
   auto b = v.as_blob();
   // The blob holds plain char. Widening the bytes to unsigned char lets expected values such as
   // 0xff stand in a braced list without narrowing.
   return std::vector<unsigned char>(b.data.begin(), b.data.end());
}

/// Records which operation a visit called.
struct recording_visitor : variant::visitor {
   // The handlers are const, so the record has to be mutable for them to write it. It stays empty
   // until a handler runs, which the corrupt type test relies on.
   mutable std::string seen;
   void handle() const override { seen = "null"; }
   void handle(const int64_t& v) const override { seen = "int64:" + std::to_string(v); }
   void handle(const uint64_t& v) const override { seen = "uint64:" + std::to_string(v); }
   // The value is left out because std::to_string would fix it at six decimals; 0.5 would read
   // 0.500000.
   void handle(const double&) const override { seen = "double"; }
   void handle(const bool& v) const override { seen = v ? "bool:true" : "bool:false"; }
   void handle(const std::string& v) const override { seen = "string:" + v; }
   void handle(const jx::variant_object& v) const override { seen = "object:" + std::to_string(v.size()); }
   void handle(const std::vector<variant>& v) const override { seen = "array:" + std::to_string(v.size()); }
   void handle(const jx::blob& v) const override { seen = "blob:" + std::to_string(v.data.size()); }
};

} // namespace

// The byte images below expect the type at offset 15, and the size estimates start from 16, so a
// change of layout breaks those expectations too.
TEST(variant, is_sixteen_bytes) { EXPECT_EQ(sizeof(variant), 16u); }

TEST(variant, constructors_pick_type_and_payload) {
   struct row {
      const char*       label;
      variant           v;
      variant::type_id  type;
      std::string       text; // as_string of the value
   };
   // The signedness of the source picks the stored type: uint8_t(200) becomes uint64 200,
   // int8_t(-1) becomes int64 -1. The text with a NUL in the middle is given its length 3, as a
   // plain literal would end at "x".
   const row rows[] = {
       {"default", variant(), variant::null_type, ""},
       {"nullptr", variant(nullptr), variant::null_type, ""},
       {"uint8 200", variant(uint8_t(200)), variant::uint64_type, "200"},
       {"uint16 max", variant(uint16_t(65535)), variant::uint64_type, "65535"},
       {"uint32 max", variant(uint32_t(4294967295u)), variant::uint64_type, "4294967295"},
       {"uint64 max", variant(std::numeric_limits<uint64_t>::max()), variant::uint64_type, "18446744073709551615"},
       {"unsigned long long", variant(7ULL), variant::uint64_type, "7"},
       {"int8 -1", variant(int8_t(-1)), variant::int64_type, "-1"},
       {"int16 min", variant(int16_t(-32768)), variant::int64_type, "-32768"},
       {"int32 min", variant(std::numeric_limits<int32_t>::min()), variant::int64_type, "-2147483648"},
       {"int64 min", variant(std::numeric_limits<int64_t>::min()), variant::int64_type, "-9223372036854775808"},
       {"long long", variant(-7LL), variant::int64_type, "-7"},
       {"float 1.5", variant(1.5f), variant::double_type, "1.50000000000000000"},
       {"double", variant(-2.25), variant::double_type, "-2.25000000000000000"},
       {"bool", variant(true), variant::bool_type, "true"},
       {"c string", variant("abc"), variant::string_type, "abc"},
       {"std::string", variant(std::string("x\0y", 3)), variant::string_type, std::string("x\0y", 3)},
       {"char is a number", variant('x'), variant::int64_type, "120"},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.label);
      EXPECT_EQ(r.v.get_type(), r.type);
      // Comparing the text checks the payload as well as the type. A narrow value widened with the
      // wrong sign would show here, for example 200 stored as -56.
      EXPECT_EQ(r.v.as_string(), r.text);
   }
}

TEST(variant, float_widens_exactly) {
   // 0.1f and 0.1 are different numbers once both are doubles, so the expected value has to be
   // widened from the same float.
   const float f = 0.1f;
   EXPECT_EQ(variant(f).as_double(), static_cast<double>(f));
}

TEST(variant, wide_string_keeps_low_byte_of_each_character) {
   // Of 0x0141 the byte 0x41 is kept and of 0x1FF the byte 0xff. The higher bits are dropped
   // without an error, so such text cannot be turned back.
   const wchar_t text[] = {L'h', wchar_t(0x0141), wchar_t(0x1FF), 0};
   variant       v(text);
   ASSERT_TRUE(v.is_string());
   EXPECT_EQ(v.get_string(), std::string("h\x41\xff"));
   // A non-const array decays to wchar_t*, which covers the mutable pointer beside the const one
   // above.
   wchar_t mutable_text[] = L"ok";
   EXPECT_EQ(variant(mutable_text).get_string(), "ok");
}

TEST(variant, null_character_pointer_is_a_logic_error) {
   const char*    null_text = nullptr;
   const wchar_t* null_wide = nullptr;
   // The pointers are typed variables because a bare nullptr selects another constructor and gives
   // a null value. The message compared below is worded by libstdc++, so this check depends on the
   // standard library in use.
   for (auto f : {std::function<void()>([&] { variant v(null_text); }),
                  std::function<void()>([&] { variant v(null_wide); })}) {
      auto e = catch_as<std::logic_error>(f);
      ASSERT_TRUE(e);
      EXPECT_STREQ(e->what(), "basic_string::_M_construct null not valid");
   }
}

TEST(variant, storage_image_clears_padding_and_ends_in_type_byte) {
   // Payload little-endian, seven zero bytes, type byte.
   EXPECT_EQ(image(variant(int64_t(5))),
             (std::vector<unsigned char>{5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
   // The last byte is the numeric type_id: 1 for int64 and 4 for bool. Renumbering the enum
   // changes every image in this test.
   EXPECT_EQ(image(variant(true)), (std::vector<unsigned char>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4}));
   EXPECT_EQ(image(variant(int64_t(-1))),
             (std::vector<unsigned char>{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 1}));
   // A bool made after a wider value in the same storage still has zero bytes 1..14.
   variant v(uint64_t(0xffffffffffffffffULL));
   // The eight payload bytes were all 0xff before this assignment, so anything left over from them
   // would show up in bytes 1 to 7.
   v = variant(false);
   EXPECT_EQ(image(v), (std::vector<unsigned char>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4}));
}

TEST(variant, type_queries) {
   struct row {
      variant v;
      bool    integer, numeric;
   };
   // A bool counts as an integer and as numeric, a double as numeric alone. The string "5" is
   // neither, because the queries look at the type and not at the text.
   const row rows[] = {
       {variant(), false, false},          {variant(int64_t(1)), true, true}, {variant(uint64_t(1)), true, true},
       {variant(1.0), false, true},        {variant(true), true, true},       {variant("5"), false, false},
       {variant(variants{}), false, false}, {variant(jx::variant_object()), false, false},
       {variant(jx::blob{}), false, false},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(jx::variant_type_name(r.v.get_type()));
      // Each query is compared with equality on the type, so a row fails both when its own query
      // says no and when a foreign one says yes.
      const auto t = r.v.get_type();
      EXPECT_EQ(r.v.is_null(), t == variant::null_type);
      EXPECT_EQ(r.v.is_int64(), t == variant::int64_type);
      EXPECT_EQ(r.v.is_uint64(), t == variant::uint64_type);
      EXPECT_EQ(r.v.is_double(), t == variant::double_type);
      EXPECT_EQ(r.v.is_bool(), t == variant::bool_type);
      EXPECT_EQ(r.v.is_string(), t == variant::string_type);
      EXPECT_EQ(r.v.is_array(), t == variant::array_type);
      EXPECT_EQ(r.v.is_object(), t == variant::object_type);
      EXPECT_EQ(r.v.is_blob(), t == variant::blob_type);
      EXPECT_EQ(r.v.is_integer(), r.integer);
      EXPECT_EQ(r.v.is_numeric(), r.numeric);
   }
}

TEST(variant, moved_from_value_is_null) {
   variant a(std::string("payload"));
   variant b(std::move(a));
   EXPECT_TRUE(a.is_null());
   // 16 is the size of a bare null, so nothing of the moved string is still counted in the source.
   EXPECT_EQ(a.estimated_size(), 16u);
   EXPECT_EQ(b.get_string(), "payload");

   // The first half covers move construction; this half covers move assignment onto an existing
   // value.
   variant c;
   c = std::move(b);
   EXPECT_TRUE(b.is_null());
   EXPECT_EQ(c.get_string(), "payload");
}

TEST(variant, self_assignment_keeps_value) {
   variant v(variants{variant("a"), variant(int64_t(2))});
   // Source and target are one object in both assignments below. Releasing the target first would
   // destroy the array being assigned, and nulling the source after a move would leave v null.
   variant& alias = v;
   v = alias;
   v = std::move(alias);
   ASSERT_TRUE(v.is_array());
   ASSERT_EQ(v.size(), 2u);
   EXPECT_EQ(v[0].get_string(), "a");
   EXPECT_EQ(v[1].as_int64(), 2);
}

TEST(variant, assigning_own_element_replaces_the_whole) {
   // The source lives inside the target's payload; it must be taken before that is freed.
   variant nested(variants{variant(variants{variant("deep"), variant(jx::blob{{'x', 'y'}})}), variant(1)});
   variant by_copy = nested;
   // Before this line by_copy is [["deep", blob], 1]; afterwards it is ["deep", blob]. Both have
   // two elements, so the size check cannot tell them apart and the content checks decide.
   by_copy         = by_copy[0];
   ASSERT_TRUE(by_copy.is_array());
   ASSERT_EQ(by_copy.size(), 2u);
   EXPECT_EQ(by_copy[0].get_string(), "deep");
   EXPECT_EQ(by_copy[1].get_blob().data, (std::vector<char>{'x', 'y'}));

   variant by_move = nested;
   // The mutable get_array yields a reference into by_move itself, so this is a move from inside
   // the value that is being replaced.
   by_move         = std::move(by_move.get_array()[0]);
   ASSERT_EQ(by_move.size(), 2u);
   EXPECT_EQ(by_move[0].get_string(), "deep");

   // An object value assigned one of its own entries' values.
   variant obj(jx::mutable_variant_object()("k", variants{variant("v")}));
   // The array being assigned belongs to an entry of obj, so letting go of the entries first would
   // take the source with them.
   obj = obj["k"];
   ASSERT_TRUE(obj.is_array());
   EXPECT_EQ(obj[0].get_string(), "v");
}

TEST(variant, copy_of_array_is_deep) {
   variant source(variants{variant("text"), variant(jx::blob{{1, 2, 3}}), variant(variants{variant(1)})});
   variant copy = source;
   // The four changes reach each level that a shallow copy could share: a string, the bytes of a
   // blob, a nested array and the length of the outer array.
   copy.get_array()[0]                       = variant("changed");
   copy.get_array()[1].get_blob().data[0]    = 9;
   copy.get_array()[2].get_array()[0]        = variant(2);
   copy.get_array().push_back(variant(true));
   EXPECT_EQ(source.size(), 3u);
   EXPECT_EQ(source[0].get_string(), "text");
   EXPECT_EQ(source[1].get_blob().data[0], 1);
   EXPECT_EQ(source[2][0].as_int64(), 1);
}

TEST(variant, copy_of_object_shares_entries) {
   jx::variant_object shared(jx::mutable_variant_object()("a", 1)("b", "two"));
   variant            one(shared);
   variant            two = one;
   // Equal addresses of the first entry show that both values use one list. Equal contents alone
   // would also hold for a duplicate.
   EXPECT_EQ(&*one.get_object().begin(), &*two.get_object().begin()) << "copy must not duplicate entries";
   EXPECT_EQ(two["b"].get_string(), "two");
   // Rewriting the shared list through one handle shows in the other.
   const jx::mutable_variant_object replacement = jx::mutable_variant_object()("c", 3);
   // Assigning through the reference replaces the contents of the common list and does not detach
   // two. Code that needs an independent object must not rely on copying the variant, unlike with
   // arrays.
   two.get_object()                              = replacement;
   EXPECT_EQ(one.get_object().size(), 1u);
   EXPECT_EQ(one["c"].as_int64(), 3);
}

TEST(variant, typed_access_errors) {
   struct row {
      const char*           label;
      variant               v;
      std::function<void()> call;
      const char*           format;
      const char*           type;
   };
   // The values are const, so plain calls pick the const overloads, and the const_cast rows pick
   // the mutable ones. Those calls throw before anything is written.
   const variant str("s"), i64(int64_t(1)), arr(variants{}), obj{jx::variant_object()}, big(uint64_t(1));
   // The two get_object overloads word their message differently, with and without "type" and
   // quotes. Key lookup reports the const object message; position lookup and size report the
   // array message, even for an object.
   const row     rows[] = {
       {"get_array on string", str, [&] { const_cast<variant&>(str).get_array(); },
            "Invalid cast from ${type} to Array", "string_type"},
       {"get_array const on int64", i64, [&] { i64.get_array(); }, "Invalid cast from ${type} to Array",
            "int64_type"},
       {"get_blob on string", str, [&] { const_cast<variant&>(str).get_blob(); }, "Invalid cast from ${type} to Blob",
            "string_type"},
       {"get_blob const on array", arr, [&] { arr.get_blob(); }, "Invalid cast from ${type} to Blob", "array_type"},
       {"get_object on array", arr, [&] { const_cast<variant&>(arr).get_object(); },
            "Invalid cast from ${type} to Object", "array_type"},
       {"get_object const on array", arr, [&] { arr.get_object(); }, "Invalid cast from type '${type}' to Object",
            "array_type"},
       {"get_string on int64", i64, [&] { i64.get_string(); }, "Invalid cast from type '${type}' to string",
            "int64_type"},
       {"key index on uint64", big, [&] { big["k"]; }, "Invalid cast from type '${type}' to Object", "uint64_type"},
       {"position index on object", obj, [&] { obj[size_t(0)]; }, "Invalid cast from ${type} to Array",
            "object_type"},
       {"size of object", obj, [&] { obj.size(); }, "Invalid cast from ${type} to Array", "object_type"},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.label);
      expect_cast_error(r.call, r.format, r.type);
   }
}

TEST(variant, cast_error_names_operation_in_context) {
   const variant v(int64_t(3));
   auto          e = catch_as<jx::bad_cast_exception>([&] { v.get_string(); });
   ASSERT_TRUE(e);
   EXPECT_EQ(e->get_log().front().get_context().get_method(), "get_string");
   // get_message fills in the placeholder, while get_format in the other tests returns the text
   // with ${type} still in it.
   EXPECT_EQ(e->get_log().front().get_message(), "Invalid cast from type 'int64_type' to string");
}

TEST(variant, key_index_and_size) {
   // The key is given twice. Lookup yields 1, the value added first, so the second entry does not
   // override it.
   const variant obj(jx::mutable_variant_object()("a", variant(1))("a", variant(2)));
   EXPECT_EQ(obj["a"].as_int64(), 1);
   EXPECT_THROW(obj["missing"], jx::key_not_found_exception);
   EXPECT_EQ(variant(variants{}).size(), 0u);
   EXPECT_EQ(variant(variants{variant(), variant()}).size(), 2u);
}

TEST(variant, visit_calls_matching_handler) {
   struct row {
      variant     v;
      std::string seen;
   };
   const row rows[] = {
       {variant(), "null"},
       {variant(int64_t(-4)), "int64:-4"},
       {variant(uint64_t(4)), "uint64:4"},
       {variant(0.5), "double"},
       {variant(false), "bool:false"},
       {variant("t"), "string:t"},
       {variant(variants{variant(1), variant(2)}), "array:2"},
       {variant(jx::mutable_variant_object()("k", 1)), "object:1"},
       {variant(jx::blob{{1, 2, 3}}), "blob:3"},
   };
   for (const auto& r : rows) {
      // A fresh recorder for each row keeps text from an earlier visit from passing as the result
      // of this one.
      recording_visitor rec;
      r.v.visit(rec);
      EXPECT_EQ(rec.seen, r.seen);
   }
}

TEST(variant, estimated_size) {
   struct row {
      const char* label;
      variant     v;
      size_t      size;
   };
   // Each figure starts with the 16 bytes of the value itself. "abc" adds 32 and 3 characters,
   // giving 51. An array adds 24, so the empty one is 40, and two int64 elements of 16 make it 72.
   // The blob adds 24 and its 10 bytes, giving 50.
   const row rows[] = {
       {"null", variant(), 16},
       {"double", variant(1.0), 16},
       {"string abc", variant("abc"), 51},
       {"array of two int64", variant(variants{variant(int64_t(1)), variant(int64_t(2))}), 72},
       {"blob of 10 bytes", variant(jx::blob{std::vector<char>(10)}), 50},
       {"empty array", variant(variants{}), 40},
       {"empty object", variant(jx::variant_object()), 56},
       // 16 + 40 + ("ab": 2 + 32 + "xyz": 51)
       {"object with one entry", variant(jx::mutable_variant_object()("ab", "xyz")), 141},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.label);
      EXPECT_EQ(r.v.estimated_size(), r.size);
   }
}

TEST(variant, corrupt_type_byte_is_rejected) {
   variant v;
   // The valid types run from 0 to 8, so 9 is the first number past the table. The byte is
   // overwritten in a live value whose payload stays that of a null.
   jx::set_variant_type(&v, static_cast<variant::type_id>(9));
   EXPECT_EQ(static_cast<int>(v.get_type()), 9);
   recording_visitor rec;
   for (auto f : {std::function<void()>([&] { v.visit(rec); }), std::function<void()>([&] { v.estimated_size(); })}) {
      auto e = catch_as<jx::assert_exception>(f);
      ASSERT_TRUE(e);
      EXPECT_EQ(e->get_log().front().get_format(), "Invalid Type / Corrupted Memory");
      EXPECT_EQ(e->get_log().front().get_data().size(), 0u);
   }
   EXPECT_TRUE(rec.seen.empty()) << "no handler may run for a corrupt value";
   // A type beyond the table is named by its number in cast errors.
   expect_cast_error([&] { v.get_array(); }, "Invalid cast from ${type} to Array", "9");
   // Puts a valid type back, so that the destructor at the end of the test meets an ordinary null.
   jx::set_variant_type(&v, variant::null_type);
}

TEST(variant, type_names) {
   const char* names[] = {"null_type",   "int64_type", "uint64_type", "double_type", "bool_type",
                          "string_type", "array_type", "object_type", "blob_type"};
   // This also pins the order of the enum from 0 to 8, on which the type bytes in the storage
   // images depend.
   for (int i = 0; i < 9; ++i)
      EXPECT_EQ(jx::variant_type_name(static_cast<variant::type_id>(i)), names[i]);
   EXPECT_EQ(jx::variant_type_name(static_cast<variant::type_id>(200)), "200");
}

TEST(variant, clear_releases_and_nulls) {
   variant v(variants{variant("x")});
   v.clear();
   EXPECT_TRUE(v.is_null());
   // The value must be usable after clear. Had the array type stayed behind with a freed payload,
   // this assignment would release it again.
   v = variant("again");
   EXPECT_EQ(v.get_string(), "again");
}

TEST(variant, assignment_from_other_types) {
   variant v;
   // One variable goes from null to int64, string and object, so each step has to replace the type
   // and the payload left by the step before.
   v = int64_t(-3);
   EXPECT_TRUE(v.is_int64());
   v = std::string("s");
   EXPECT_TRUE(v.is_string());
   v = jx::mutable_variant_object()("k", 1);
   ASSERT_TRUE(v.is_object());
   EXPECT_EQ(v["k"].as_int64(), 1);
}
