/*
 * Tests how lists of activated feature digests are decoded, merged and converted to and from
 * dynamic values. The plain record keeps the order of its list and refuses an empty or repeating
 * one, while the set sorts its digests and absorbs repeats when read. The set is read directly and
 * through a shared pointer, from every stream kind the support code offers. Pointer tests keep a
 * second holder of the same set, because reading must replace the pointer's set and never alter
 * one that others share.
 */
#include <korvo/chain/protocol_feature_activation.hpp>

#include "support/stream_kinds.hpp"

#include <korvo/chain/exceptions.hpp>

#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

using korvo::chain::protocol_feature_activation;
using korvo::chain::protocol_feature_activation_set;
using korvo::chain::protocol_feature_activation_set_ptr;
using namespace stream_test;

namespace {

// One chosen byte followed by 31 equal ones makes 32, so two test digests differ in their first
// byte only and that byte decides their order.
std::vector<char> raw_digest(int first) { return cat({bytes({first}), repeat(31, 0x5a)}); }
jx::sha256 digest(int first) {
   const auto b = raw_digest(first);
   return jx::sha256(b.data(), b.size());
}
// A < B < C by their first byte.
const jx::sha256 A = digest(0x0a), B = digest(0x0b), C = digest(0xc0);
// The lower-case twins are the same digests as they lie in a stream. With 0xc0 as its first byte,
// the third sorts last only if bytes compare as unsigned; as signed chars it would come first.
const std::vector<char> a = raw_digest(0x0a), b = raw_digest(0x0b), c = raw_digest(0xc0);

using digest_set = boost::container::flat_set<jx::sha256>;

// Keeps the given order and any repeats, so unsorted and duplicated input can be fed to the
// reader.
jx::variant hex_array(std::initializer_list<jx::sha256> ds) {
   jx::variants out;
   for (const auto& d : ds) out.emplace_back(d.str());
   return jx::variant(std::move(out));
}

jx::variant features_object(jx::variant value) {
   return jx::variant(jx::mutable_variant_object()("protocol_features", std::move(value)));
}

}  // namespace

TEST(protocol_feature_activation, decoding_extension_bytes) {
   // Written as the message format, a bar and the type argument. Each failing row expects it
   // twice, as the two outermost messages.
   const std::string pfa_type = "error unpacking ${type}|korvo::chain::protocol_feature_activation";
   struct row {
      const char* what;
      std::vector<char> in;
      std::vector<jx::sha256> expected;  // when it succeeds
      // Zero marks a row that must decode, so the handler first asserts a nonzero code before
      // comparing anything else.
      int64_t code;                      // when it fails
      std::string message;               // the failure's first message, arguments filled in
      std::vector<std::string> context;
   };
   // Counts hold seven bits per byte, lowest first. 0x81 0x00 is therefore 1 in two bytes, and
   // 0x81 0x80 0x40 is 1 + 0 + 64 * 16384 = 1048577, one above the limit. The short digest row has
   // 1 + 32 + 31 = 64 bytes, so its second digest runs over by exactly 1.
   const std::vector<row> rows = {
       {"one digest", cat({bytes({1}), a}), {A}, 0, "", {}},
       {"order is kept", cat({bytes({2}), b, a}), {B, A}, 0, "", {}},
       {"bytes after the record are ignored", cat({bytes({1}), c, bytes({0xff, 0xff})}), {C}, 0, "", {}},
       {"an over-long count encoding", cat({bytes({0x81, 0x00}), a}), {A}, 0, "", {}},
       {"no digest",
        bytes({0}),
        {},
        korvo::chain::ill_formed_protocol_feature_activation::code_value,
        "Protocol feature activation extension must have at least one protocol feature digest",
        {pfa_type, pfa_type}},
       {"a repeated digest",
        cat({bytes({3}), a, b, a}),
        {},
        korvo::chain::ill_formed_protocol_feature_activation::code_value,
        "Protocol feature digest " + A.str() + " was repeated in the protocol feature activation extension",
        {pfa_type, pfa_type}},
       {"empty bytes",
        {},
        {},
        jx::out_of_range_exception::code_value,
        "get datastream of length 0 over by 1",
        {"Error unpacking field ${field}|protocol_features", pfa_type, pfa_type}},
       {"a digest cut short",
        cat({bytes({2}), a, std::vector<char>(b.begin(), b.begin() + 31)}),
        {},
        jx::out_of_range_exception::code_value,
        "read datastream of length 64 over by 1",
        {"error unpacking ${type}|jx::sha256", "Error unpacking field ${field}|protocol_features", pfa_type, pfa_type}},
       {"count above the limit",
        bytes({0x81, 0x80, 0x40}),
        {},
        jx::assert_exception::code_value,
        "size.value <= MAX_NUM_ARRAY_ELEMENTS: ",
        {"Error unpacking field ${field}|protocol_features", pfa_type, pfa_type}},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      try {
         const auto pfa = jx::raw::unpack<protocol_feature_activation>(r.in);
         EXPECT_EQ(r.code, 0) << "decoded, but a failure was expected";
         // Compares vectors, so the order in the stream counts: the row with B before A must come
         // back in that order.
         EXPECT_EQ(pfa.protocol_features, r.expected);
      } catch (const jx::exception& e) {
         ASSERT_NE(r.code, 0) << e.to_detail_string();
         EXPECT_EQ(e.code(), r.code);
         EXPECT_EQ(e.get_log().at(0).get_message(), r.message);
         // The whole chain is compared from the innermost message outwards, so an added or lost
         // wrapping layer fails as well.
         EXPECT_EQ(context_of(e), r.context);
         if (r.code == korvo::chain::ill_formed_protocol_feature_activation::code_value) {
            EXPECT_TRUE(e.get_log().at(0).get_context().get_log_level() == jx::log_level::error);
         }
      }
   }
}

TEST(protocol_feature_activation, the_record_packs_in_list_order) {
   protocol_feature_activation pfa;
   // Deliberately not ascending: the record must write C before A, where the set would sort them.
   pfa.protocol_features = {C, A};
   EXPECT_EQ(jx::raw::pack(pfa), cat({bytes({2}), c, a}));
}

TEST(protocol_feature_activation_set, reads_from_every_stream_kind_absorbing_disorder_and_repeats) {
   struct row {
      const char* what;
      std::vector<char> in;
      digest_set expected;
   };
   const std::vector<row> rows = {
       {"empty", bytes({0}), {}},
       {"ascending", cat({bytes({2}), a, b}), {A, B}},
       {"B, A, B", cat({bytes({3}), b, a, b}), {A, B}},
       {"C, C, A, B, A", cat({bytes({5}), c, c, a, b, a}), {A, B, C}},
       // The fifth byte of a count ends it and only its low four bits count.
       {"five-byte count of 0", bytes({0x80, 0x80, 0x80, 0x80, 0x10}), {}},
   };
   for (kind k : all_kinds()) {
      for (const auto& r : rows) {
         SCOPED_TRACE(std::string(kind_name(k)) + ": " + r.what);
         protocol_feature_activation_set s;
         s.protocol_features = {C};  // replaced, not merged
         // The extra byte behind the input shows whether the reader takes more than its own
         // record.
         const outcome o = read_as(k, cat({r.in, bytes({0x44})}), s);
         ASSERT_TRUE(o.ok()) << o.std_error << (o.error ? o.error->to_detail_string() : "");
         EXPECT_EQ(s.protocol_features, r.expected);
         // Repeated digests still count as read: B, A, B takes 1 + 3 * 32 = 97 bytes although only
         // two digests are kept.
         EXPECT_EQ(o.consumed, r.in.size());
      }
   }
}

TEST(protocol_feature_activation_set, read_failures_on_every_stream_kind) {
   const std::string field = "Error unpacking field ${field}|protocol_features";
   const std::string type = "error unpacking ${type}|korvo::chain::protocol_feature_activation_set";
   for (kind k : all_kinds()) {
      SCOPED_TRACE(kind_name(k));
      protocol_feature_activation_set s;
      // Count above the limit: refused before any digest is read.
      outcome o = read_as(k, bytes({0x81, 0x80, 0x40}), s);
      ASSERT_TRUE(o.error);
      EXPECT_EQ(o.error->code(), jx::assert_exception::code_value);
      // The full chain can be compared here because the refusal comes from the count check, before
      // any digest read adds messages of its own.
      EXPECT_EQ(context_of(*o.error), (std::vector<std::string>{field, type}));

      // A count at the limit with one digest behind it ends in the input's end, without
      // room reserved for the declared count.
      o = read_as(k, cat({bytes({0x80, 0x80, 0x40}), a}), s);
      ASSERT_TRUE(o.error) << o.std_error;
      // The count is 64 * 16384 = 1048576, exactly the limit, so it has to pass the count check
      // and fail later for lack of bytes. The precise code is left open across the stream kinds.
      EXPECT_NE(o.error->code(), jx::assert_exception::code_value);
      // Only the two outermost messages are fixed; the inner ones depend on how the stream reports
      // its end.
      EXPECT_EQ(last_context(*o.error, 2), (std::vector<std::string>{field, type}));

      // A digest cut short.
      o = read_as(k, cat({bytes({2}), a, bytes({1, 2, 3})}), s);
      ASSERT_TRUE(o.error) << o.std_error;
      EXPECT_EQ(last_context(*o.error, 2), (std::vector<std::string>{field, type}));
      // The digest reader's own guard names the digest type once, whether it appended its
      // message or wrapped the file's I/O failure.
      size_t digest_messages = 0;
      // Looks at the data of each log entry instead of its text, because the type name can sit in
      // an appended message or in a wrapping one.
      for (const auto& m : o.error->get_log()) {
         const jx::variant_object data = m.get_data();
         auto it = data.find("type");
         if (it != data.end() && it->value().as_string() == "jx::sha256") ++digest_messages;
      }
      EXPECT_EQ(digest_messages, 1u);
   }
}

// In the stream a presence byte comes before the set: 0 means a null pointer, 1 means a set
// follows, and anything else is refused.
TEST(protocol_feature_activation_set, shared_pointer_reader) {
   const std::string ptr_msg = "std::shared_ptr<T>|korvo::chain::protocol_feature_activation_set";
   for (kind k : all_kinds()) {
      SCOPED_TRACE(kind_name(k));
      auto held = std::make_shared<protocol_feature_activation_set>();
      held->protocol_features = {C};
      // Copies the pointer, not the set, so a write through either one would be visible in both.
      const auto other_holder = held;  // a block state sharing the set

      // Presence 1: a new set, the shared one untouched.
      protocol_feature_activation_set_ptr p = held;
      outcome o = read_as(k, cat({bytes({1, 3}), b, a, b}), p);
      ASSERT_TRUE(o.ok()) << o.std_error << (o.error ? o.error->to_detail_string() : "");
      ASSERT_TRUE(p);
      // A different address proves that the reader allocated a new set instead of filling the one
      // it was given.
      EXPECT_NE(p, other_holder);
      EXPECT_EQ(p->protocol_features, (digest_set{A, B}));
      EXPECT_EQ(other_holder->protocol_features, (digest_set{C}));
      // One presence byte, one count byte and three digests, the repeated one included: 98 bytes.
      EXPECT_EQ(o.consumed, 2u + 3 * 32);

      // Presence 1 with count 0: a pointer to an empty set.
      o = read_as(k, bytes({1, 0}), p);
      ASSERT_TRUE(o.ok());
      ASSERT_TRUE(p);
      EXPECT_TRUE(p->protocol_features.empty());

      // Presence 0 empties the pointer.
      p = held;
      ASSERT_TRUE(read_as(k, bytes({0}), p).ok());
      EXPECT_FALSE(p);

      // Presence 2 fails and leaves the pointer.
      p = held;
      // 2 & ~1 is 2, so the check fails; only 0 and 1 leave no other bit set.
      o = read_as(k, bytes({2, 0}), p);
      ASSERT_TRUE(o.error);
      EXPECT_EQ(o.error->code(), jx::assert_exception::code_value);
      EXPECT_EQ(o.error->get_log().at(0).get_format(), "(b & ~1) == 0: ");
      EXPECT_EQ(context_of(*o.error), (std::vector<std::string>{ptr_msg}));
      // Compares addresses: the pointer must still refer to the very same set, not to an equal
      // copy.
      EXPECT_EQ(p, held);

      // A failure in the middle of the set leaves the pointer holding its earlier set, unchanged.
      o = read_as(k, cat({bytes({1, 3}), a, b, bytes({1})}), p);
      // The stream promises three digests but ends one byte into the third. Two have been read by
      // then, and they must not show up in the held set.
      ASSERT_TRUE(o.error) << o.std_error;
      EXPECT_EQ(last_context(*o.error, 3),
                (std::vector<std::string>{"Error unpacking field ${field}|protocol_features",
                                          "error unpacking ${type}|korvo::chain::protocol_feature_activation_set",
                                          ptr_msg}));
      EXPECT_EQ(p, held);
      EXPECT_EQ(held->protocol_features, (digest_set{C}));
   }
}

TEST(protocol_feature_activation_set, shared_pointer_packed_form) {
   auto p = std::make_shared<protocol_feature_activation_set>();
   p->protocol_features = {B, A};
   const auto packed = jx::raw::pack(protocol_feature_activation_set_ptr(p));
   // One presence byte, one count byte and 2 * 32 digest bytes. They come out as A then B although
   // assigned the other way round, because the set is sorted.
   EXPECT_EQ(packed.size(), 66u);
   EXPECT_EQ(packed, cat({bytes({1, 2}), a, b}));
   // A null pointer is the presence byte alone, which keeps it distinct from an empty set, written
   // as 1 followed by 0.
   EXPECT_EQ(jx::raw::pack(protocol_feature_activation_set_ptr()), bytes({0}));

   // What is written reads back.
   protocol_feature_activation_set_ptr back;
   ASSERT_TRUE(read_as(kind::memory, packed, back).ok());
   ASSERT_TRUE(back);
   EXPECT_EQ(back->protocol_features, p->protocol_features);
}

TEST(protocol_feature_activation_set, to_dynamic_value) {
   // Starts as a string so that a null afterwards proves the old value was overwritten.
   jx::variant v(std::string("x"));
   jx::to_variant(protocol_feature_activation_set_ptr(), v);
   EXPECT_TRUE(v.is_null());

   auto p = std::make_shared<protocol_feature_activation_set>();
   jx::to_variant(protocol_feature_activation_set_ptr(p), v);
   ASSERT_TRUE(v.is_object());
   ASSERT_EQ(v.get_object().size(), 1u);
   ASSERT_TRUE(v.get_object()["protocol_features"].is_array());
   // An empty set still writes its key with an empty array; only a null pointer becomes a null
   // value.
   EXPECT_TRUE(v.get_object()["protocol_features"].get_array().empty());

   p->protocol_features = {B, A};
   jx::to_variant(protocol_feature_activation_set_ptr(p), v);
   const auto& arr = v.get_object()["protocol_features"].get_array();
   ASSERT_EQ(arr.size(), 2u);
   EXPECT_EQ(arr[0].as_string(), A.str());
   EXPECT_EQ(arr[1].as_string(), B.str());
   EXPECT_EQ(arr[0].as_string().size(), 64u);
}

TEST(protocol_feature_activation_set, from_dynamic_value) {
   struct row {
      const char* what;
      jx::variant in;
      // Whether the pointer already holds the set with C before the conversion. That decides the
      // outcome for an object without the key: an empty pointer gains an empty set, while a held
      // one ends up with C.
      bool start_with_set;
      bool expect_null;
      digest_set expected;
   };
   // Null, an object without the key and an empty array are three different inputs: the first
   // clears the pointer, the second leaves the digests as they were, and the third removes them.
   const std::vector<row> rows = {
       {"null empties a pointer", jx::variant(), true, true, {}},
       {"B, A, B into an empty pointer", features_object(hex_array({B, A, B})), false, false, {A, B}},
       {"B, A, B replaces a held set", features_object(hex_array({B, A, B})), true, false, {A, B}},
       {"an empty object gives an empty set", jx::variant(jx::mutable_variant_object()), false, false, {}},
       {"no key keeps a held set's digests", jx::variant(jx::mutable_variant_object()("other", 1)), true, false, {C}},
       {"an empty array", features_object(jx::variant(jx::variants{})), true, false, {}},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      auto held = std::make_shared<protocol_feature_activation_set>();
      held->protocol_features = {C};
      const auto other_holder = held;
      protocol_feature_activation_set_ptr p;
      if (r.start_with_set) p = held;
      jx::from_variant(r.in, p);
      EXPECT_EQ(other_holder->protocol_features, (digest_set{C}));  // never changed through a sharer
      if (r.expect_null) {
         EXPECT_FALSE(p);
         // A null pointer has no digests to compare or to write back.
         continue;
      }
      ASSERT_TRUE(p);
      EXPECT_EQ(p->protocol_features, r.expected);

      // Written back it gives the ascending form.
      jx::variant back;
      jx::to_variant(p, back);
      ASSERT_TRUE(back.is_object());
      EXPECT_EQ(back.get_object().size(), 1u);
      std::vector<std::string> texts;
      for (const auto& e : back.get_object()["protocol_features"].get_array()) texts.push_back(e.as_string());
      std::vector<std::string> expected_hex;
      // The expected digests come from a sorted set, so this list is ascending and the text
      // comparison also checks the order of the output.
      for (const auto& d : r.expected) expected_hex.push_back(d.str());
      EXPECT_EQ(texts, expected_hex);
   }
}

TEST(protocol_feature_activation_set, from_dynamic_value_failures_leave_the_pointer) {
   struct row {
      const char* what;
      jx::variant in;
      std::string format;
   };
   const std::vector<row> rows = {
       {"a string", jx::variant(std::string("abc")), "Invalid cast from type '${type}' to Object"},
       {"features null", features_object(jx::variant()), "Invalid cast from ${type} to Array"},
       {"features an object", features_object(jx::variant(jx::mutable_variant_object())),
        "Invalid cast from ${type} to Array"},
   };
   for (const auto& r : rows) {
      // Each bad input runs against both starting states, since failing must neither create a set
      // in an empty pointer nor drop a held one.
      for (bool start_with_set : {false, true}) {
         SCOPED_TRACE(std::string(r.what) + (start_with_set ? ", held set" : ", empty pointer"));
         auto held = std::make_shared<protocol_feature_activation_set>();
         held->protocol_features = {C};
         protocol_feature_activation_set_ptr p;
         if (start_with_set) p = held;
         try {
            jx::from_variant(r.in, p);
            ADD_FAILURE() << "no exception";
         } catch (const jx::bad_cast_exception& e) {
            EXPECT_EQ(e.get_log().at(0).get_format(), r.format);
         }
         // Equality of shared pointers is by address, so a copy with the same digests would not
         // pass.
         EXPECT_EQ(p, start_with_set ? held : nullptr);
         EXPECT_EQ(held->protocol_features, (digest_set{C}));
      }
   }

   // A bad digest in the middle: the held set keeps its digests, the pointer its set.
   auto held = std::make_shared<protocol_feature_activation_set>();
   held->protocol_features = {C};
   protocol_feature_activation_set_ptr p = held;
   // The first item is a valid digest and the second an array, which cannot become one. The
   // failure thus comes after some progress, the case in which a reader working in place would
   // already have changed the held set.
   jx::variants items{jx::variant(A.str()), jx::variant(jx::variants{})};
   EXPECT_ANY_THROW(jx::from_variant(features_object(jx::variant(items)), p));
   EXPECT_EQ(p, held);
   EXPECT_EQ(held->protocol_features, (digest_set{C}));
}

TEST(protocol_feature_activation_set, building_from_a_parent) {
   protocol_feature_activation_set parent;
   parent.protocol_features = {B};
   // B is both in the parent and among the additions. With the last argument false this is
   // accepted, and B appears once in the child.
   const protocol_feature_activation_set child(parent, {C, A, B}, false);
   EXPECT_EQ(child.protocol_features, (digest_set{A, B, C}));
   EXPECT_EQ(parent.protocol_features, (digest_set{B}));
}

TEST(protocol_feature_activation_set, merging_a_block_s_activations) {
   struct row {
      const char* what;
      digest_set earlier;
      std::vector<jx::sha256> additions;
      // When true, a digest that is already in the earlier set, or is listed twice among the
      // additions, refuses the whole merge. When false, the same input collapses into one entry.
      bool enforce_disjoint;
      std::optional<digest_set> expected;  // nothing when the merge is refused
   };
   // Additions arrive in ascending, descending and mixed order, below, above and between the
   // earlier digests, since the merged set must be sorted whichever side a digest comes from.
   const std::vector<row> rows = {
       {"one addition between two", {A, C}, {B}, true, digest_set{A, B, C}},
       {"no additions copies", {A, C}, {}, true, digest_set{A, C}},
       {"into an empty set", {}, {C, A}, true, digest_set{A, C}},
       {"descending additions", {}, {C, B, A}, true, digest_set{A, B, C}},
       {"ascending additions", {}, {A, B, C}, true, digest_set{A, B, C}},
       {"addition already active", {A}, {A}, true, std::nullopt},
       {"addition already active, not enforced", {A}, {A}, false, digest_set{A}},
       {"repeated addition", {A}, {B, B}, true, std::nullopt},
       {"repeated addition, not enforced", {A}, {B, B}, false, digest_set{A, B}},
       {"all larger than earlier", {A}, {C, B}, true, digest_set{A, B, C}},
       {"all smaller than earlier", {C}, {B, A}, true, digest_set{A, B, C}},
   };
   for (const auto& r : rows) {
      SCOPED_TRACE(r.what);
      protocol_feature_activation_set earlier;
      earlier.protocol_features = r.earlier;
      try {
         const protocol_feature_activation_set merged(earlier, r.additions, r.enforce_disjoint);
         // Guards the dereference below: a row without an expected set must have thrown before
         // reaching this point.
         ASSERT_TRUE(r.expected) << "merge accepted";
         EXPECT_EQ(merged.protocol_features, *r.expected);
      } catch (const korvo::chain::invalid_block_header_extension& e) {
         EXPECT_FALSE(r.expected) << "merge refused";
         EXPECT_EQ(e.get_log().at(0).get_format(), "duplication of protocol feature digests");
      }
      // Runs after both outcomes, so neither an accepted nor a refused merge may touch its source
      // set.
      EXPECT_EQ(earlier.protocol_features, r.earlier);
   }
}
