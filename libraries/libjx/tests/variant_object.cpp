// Key/value objects: lookup of the first matching key, shared versus owned entry lists,
// set / append / merge / erase, and the conversions to and from dynamic values.

#include "variant_test_support.hpp"

using jx::mutable_variant_object;
using jx::variant;
using jx::variant_object;
using jx_test::catch_as;

namespace {

/// "key=value,..." in entry order, values by as_string.
template <typename Obj>
std::string dump(const Obj& obj) {
   std::string out;
   for (const auto& e : obj) {
      // An empty string here means that no entry was written yet. Even an entry with an empty key
      // and value adds its "=", so the comma is placed correctly from the second entry on.
      if (!out.empty())
         out += ",";
      // as_string of a null gives empty text, which would look the same as an empty string value,
      // so null gets a word of its own.
      out += e.key() + "=" + (e.value().is_null() ? std::string("null") : e.value().as_string());
   }
   return out;
}

} // namespace

TEST(variant_object, empty_object) {
   const variant_object empty;
   EXPECT_EQ(empty.find("a"), empty.end());
   EXPECT_EQ(empty.begin(), empty.end());
   EXPECT_EQ(empty.size(), 0u);
   // The fixed base for an object without entries; the size check further down starts from the
   // same 40.
   EXPECT_EQ(empty.estimated_size(), 40u);
   const mutable_variant_object m;
   EXPECT_EQ(m.find("a"), m.end());
   EXPECT_EQ(m.size(), 0u);
}

TEST(variant_object, repeated_keys_set_and_erase) {
   mutable_variant_object m;
   // Values passed as a ready variant are appended without a search for the key, which is how a
   // list gets repeated keys. The lookups after it then return the first of them.
   m("a", variant(1))("a", variant(2));
   EXPECT_EQ(dump(m), "a=1,a=2");
   EXPECT_EQ(m.find("a")->value().as_int64(), 1);
   EXPECT_EQ(m["a"].as_int64(), 1);
   // set replaces the first match and leaves later ones alone: a=1,a=2 becomes a=3,a=2.
   m.set("a", 3);
   EXPECT_EQ(dump(m), "a=3,a=2");
   // Removes one entry, not each entry with that key, so the second "a" comes to light and later
   // lookups would find 2.
   m.erase("a");
   EXPECT_EQ(dump(m), "a=2");
   // A key that is not there is no error, and the list stays as it is.
   m.erase("missing");
   EXPECT_EQ(dump(m), "a=2");
}

TEST(variant_object, erase_keeps_order_of_later_entries) {
   mutable_variant_object m;
   m("a", 1)("b", 2)("c", 3)("d", 4);
   // The later entries must close the gap in their old order. Filling the hole with the last entry
   // would give a=1,d=4,c=3 instead.
   m.erase("b");
   EXPECT_EQ(dump(m), "a=1,c=3,d=4");
   m.erase("d");
   EXPECT_EQ(dump(m), "a=1,c=3");
   m.erase("a");
   m.erase("c");
   EXPECT_EQ(m.size(), 0u);
}

TEST(variant_object, merge_sets_existing_and_appends_new) {
   mutable_variant_object target;
   target("a", 1)("b", 9);
   // "b" exists, so its 9 turns into 2 in place; "d" does not, so it goes to the end.
   target(variant_object(mutable_variant_object()("b", 2)("d", 4)));
   EXPECT_EQ(dump(target), "a=1,b=2,d=4");

   // With a repeated key in the argument, its last value lands in the first matching entry.
   mutable_variant_object dup;
   dup("x", variant(1))("x", variant(2));
   // x starts at 0, then the argument's entries are applied in order, 0 to 1 to 2, without adding
   // a second "x".
   mutable_variant_object merged = mutable_variant_object()("x", 0)(dup);
   EXPECT_EQ(dump(merged), "x=2");

   // Merging an object into itself changes nothing.
   mutable_variant_object self;
   self("k", 1);
   self(self);
   EXPECT_EQ(dump(self), "k=1");
}

TEST(variant_object, non_const_index_appends_null) {
   mutable_variant_object m;
   m("a", 1);
   // On a non-const object the index operator adds a missing key with a null value and returns a
   // reference to it, so even a read through it can grow the object.
   variant& added = m["x"];
   EXPECT_TRUE(added.is_null());
   EXPECT_EQ(m.size(), 2u);
   EXPECT_EQ(dump(m), "a=1,x=null");
   // The std::string form finds the entry added above and the assignment goes through the returned
   // reference, so no second "x" appears.
   m[std::string("x")] = variant(5);
   EXPECT_EQ(dump(m), "a=1,x=5");
}

TEST(variant_object, const_index_throws_for_missing_key) {
   const variant_object         frozen(mutable_variant_object()("a", 1));
   // The const matters: on a non-const mutable object, ["x"] would append a null entry instead of
   // throwing.
   const mutable_variant_object building(frozen);
   // Each lambda has a type of its own, so they are wrapped in std::function to share one braced
   // list. Together they cover both object classes and both key types, a character pointer and a
   // std::string.
   for (auto f : {std::function<void()>([&] { frozen["x"]; }), std::function<void()>([&] { building["x"]; }),
                  std::function<void()>([&] { frozen[std::string("x")]; })}) {
      auto e = catch_as<jx::key_not_found_exception>(f);
      ASSERT_TRUE(e);
      EXPECT_EQ(e->code(), 6);
      const auto& msg = e->get_log().front();
      EXPECT_EQ(msg.get_format(), "Key ${key}");
      EXPECT_EQ(msg.get_context().get_method(), "operator[]");
      EXPECT_EQ(msg.get_context().get_log_level(), jx::log_level::error);
      ASSERT_EQ(msg.get_data().size(), 1u);
      EXPECT_EQ(msg.get_data()["key"].as_string(), "x");
   }
}

TEST(variant_object, lookups_stop_at_nul_but_erase_does_not) {
   mutable_variant_object m;
   m("ab", 1);
   // The explicit length keeps the NUL and what follows it; without it the string would end at
   // "ab". The search text is then cut at the NUL and matches the stored "ab".
   const std::string search("ab\0c", 4);
   EXPECT_NE(m.find(search), m.end());
   EXPECT_EQ(m[search].as_int64(), 1);

   mutable_variant_object n;
   // The reverse case: the stored key itself holds a NUL. A search for it is cut to "k", which
   // does not equal the stored three characters, so the entry cannot be found by its own key.
   const std::string      stored("k\0z", 3);
   n(stored, variant(1));
   EXPECT_EQ(n.find(stored), n.end());
   const variant_object frozen(n);
   EXPECT_EQ(frozen.find(stored), frozen.end());
   EXPECT_THROW(frozen[stored], jx::key_not_found_exception);
   n.set(stored, variant(2)); // not found, so appended
   EXPECT_EQ(n.size(), 2u);
   n.erase(stored); // whole-string compare finds it
   EXPECT_EQ(n.size(), 1u);
   // erase removed the first of the two identical keys, the one with value 1, and left the one
   // that set had appended.
   EXPECT_EQ(n.begin()->value().as_int64(), 2);
}

TEST(variant_object, assigning_mutable_object_rewrites_shared_list) {
   const variant_object first(mutable_variant_object()("a", 1));

   // From here copy and first refer to the same list, which is why the next assignment shows up in
   // first as well.
   variant_object copy = first;
   const mutable_variant_object replacement = mutable_variant_object()("b", 2)("c", 3);
   // Assigning a mutable object as an lvalue writes its entries into the list already held. Each
   // variant_object that shares this list sees a=1 turn into b=2,c=3.
   copy                                      = replacement;
   EXPECT_EQ(dump(first), "b=2,c=3");

   // Assigning a variant_object or moving a mutable object only rebinds the copy.
   variant_object second(mutable_variant_object()("a", 1));
   variant_object rebound = second;
   rebound                = variant_object(mutable_variant_object()("z", 0));
   EXPECT_EQ(dump(second), "a=1");
   variant_object moved_into = second;
   mutable_variant_object source = mutable_variant_object()("y", 9);
   moved_into                    = std::move(source);
   EXPECT_EQ(dump(second), "a=1");
   EXPECT_EQ(dump(moved_into), "y=9");
   EXPECT_EQ(source.size(), 0u) << "the source gets a new empty list";
}

TEST(variant_object, moves_of_frozen_objects) {
   variant_object a(mutable_variant_object()("a", 1));
   variant_object b(std::move(a));
   // Move construction leaves the source empty, unlike the move assignment below, after which the
   // source holds the target's old list.
   EXPECT_EQ(a.size(), 0u);
   EXPECT_EQ(dump(b), "a=1");
   // The moved-from object is usable and has a list of its own.
   a = mutable_variant_object()("n", 1);
   EXPECT_EQ(dump(a), "n=1");
   EXPECT_EQ(dump(b), "a=1");

   variant_object c(mutable_variant_object()("c", 3));
   b = std::move(c);
   EXPECT_EQ(dump(b), "c=3");
   EXPECT_EQ(dump(c), "a=1") << "move assignment exchanges the lists";
}

TEST(variant_object, thawing_steals_only_unshared_lists) {
   variant_object shared(mutable_variant_object()("a", 1)("b", 2));
   // The second owner is what forces a copy: taking the entries out of the shared list would empty
   // other too.
   variant_object other = shared;
   mutable_variant_object copied(std::move(shared));
   EXPECT_EQ(dump(copied), "a=1,b=2");
   EXPECT_EQ(dump(shared), "a=1,b=2");
   EXPECT_EQ(dump(other), "a=1,b=2");

   // With a single owner nobody else can notice, so the entries are taken over and alone ends up
   // empty.
   variant_object alone(mutable_variant_object()("a", 1));
   mutable_variant_object stolen(std::move(alone));
   EXPECT_EQ(dump(stolen), "a=1");
   EXPECT_EQ(alone.size(), 0u);

   // The same for assignment.
   variant_object keep(mutable_variant_object()("k", 1));
   variant_object keep_too = keep;
   mutable_variant_object target;
   target("old", 0);
   // The old content of target is replaced, not merged, and keep_too still sees the list it shares
   // with keep.
   target = std::move(keep);
   EXPECT_EQ(dump(target), "k=1");
   EXPECT_EQ(dump(keep_too), "k=1");
   variant_object lone(mutable_variant_object()("l", 1));
   target = std::move(lone);
   EXPECT_EQ(dump(target), "l=1");
   EXPECT_EQ(lone.size(), 0u);
}

TEST(variant_object, freezing_hands_the_list_over) {
   mutable_variant_object m;
   m("a", std::string("payload"));
   // Remembers where the string object lives. If freezing copied the entry, the text would be
   // equal but at another address.
   const std::string* text = &m.begin()->value().get_string();
   variant_object     frozen(std::move(m));
   EXPECT_EQ(&frozen.begin()->value().get_string(), text) << "entries must not be copied";
   EXPECT_EQ(m.size(), 0u);
   // A mutable object that was moved from can be filled again.
   m("b", 2);
   EXPECT_EQ(dump(m), "b=2");

   // Freezing an object that holds no list gives an empty object.
   mutable_variant_object source;
   // Leaves source without a list, so the freeze after it starts from that state and must still
   // give an object that can be searched.
   mutable_variant_object sink(std::move(source));
   variant_object         empty(std::move(source));
   EXPECT_EQ(empty.size(), 0u);
   EXPECT_EQ(empty.find("a"), empty.end());
   EXPECT_THROW(empty["a"], jx::key_not_found_exception);
}

TEST(variant_object, copies_of_mutable_objects_are_independent) {
   mutable_variant_object a;
   a("k", 1);
   mutable_variant_object b(a);
   b.set("k", 2);
   EXPECT_EQ(dump(a), "k=1");
   mutable_variant_object c;
   c = a;
   c("n", 1);
   EXPECT_EQ(dump(a), "k=1");
   a = a;
   EXPECT_EQ(dump(a), "k=1");
   // Moving an object onto itself must not drop the entries, as taking the list and then clearing
   // the source would do.
   a = std::move(a);
   EXPECT_EQ(dump(a), "k=1");
   // Freezing an lvalue copies the entries, so the later set on a does not reach frozen.
   const variant_object frozen(a);
   a.set("k", 7);
   EXPECT_EQ(dump(frozen), "k=1");
}

TEST(variant_object, entry_semantics) {
   variant_object::entry a("a", variant(1));
   variant_object::entry b("b", variant(2));
   // Key and value travel together: a ends up with "b" and 2, while b holds "a" and 1 instead of
   // being emptied.
   a = std::move(b); // exchanges
   EXPECT_EQ(a.key(), "b");
   EXPECT_EQ(b.key(), "a");
   EXPECT_EQ(b.value().as_int64(), 1);
   a.set(variant("new"));
   EXPECT_EQ(a.value().get_string(), "new");
   EXPECT_EQ(a.key(), "b");
   const variant_object::entry def;
   EXPECT_EQ(def.key(), "");
   EXPECT_TRUE(def.value().is_null());
}

TEST(variant_object, estimated_size_counts_keys_and_values) {
   // 40 + (1 + 32 + 16) + (2 + 32 + 48 + 3)
   const variant_object obj(mutable_variant_object()("a", 1)("bb", "xyz"));
   // 40 is the base of an empty object, 1 and 2 are the key lengths and 3 the length of "xyz",
   // which makes 40 + 49 + 85.
   EXPECT_EQ(obj.estimated_size(), 174u);
}

TEST(variant_object, rvalue_chains_return_the_list) {
   mutable_variant_object start;
   mutable_variant_object result = std::move(start).set("a", 1);
   EXPECT_EQ(dump(result), "a=1");
   EXPECT_EQ(start.size(), 0u);
   // Joins an appending call and a merge in one chain; each step hands the list on, so the entries
   // come out in call order.
   mutable_variant_object chained = std::move(result)("b", variant(2))(variant_object(mutable_variant_object()("c", 3)));
   EXPECT_EQ(dump(chained), "a=1,b=2,c=3");
}

TEST(variant_object, conversions) {
   const variant_object shared(mutable_variant_object()("a", 1));
   variant              v;
   jx::to_variant(shared, v);
   ASSERT_TRUE(v.is_object());
   // The same address for the first entry means the same list, where comparing contents could not
   // tell sharing from copying.
   EXPECT_EQ(&*v.get_object().begin(), &*shared.begin()) << "the variant shares the list";

   const mutable_variant_object m = mutable_variant_object()("m", 1);
   variant                      mv;
   jx::to_variant(m, mv);
   ASSERT_TRUE(mv.is_object());
   // The mutable object can still change after the conversion, so the variant must not look into
   // its list.
   EXPECT_NE(&*mv.get_object().begin(), &*m.begin()) << "entries of a mutable object are copied";

   variant_object back;
   jx::from_variant(v, back);
   EXPECT_EQ(&*back.begin(), &*shared.begin());

   mutable_variant_object thawed;
   thawed("old", 1);
   // The earlier "old" entry is gone afterwards: conversion replaces the content. The entries are
   // copied, since v and shared still refer to the original list.
   jx::from_variant(v, thawed);
   EXPECT_EQ(dump(thawed), "a=1");
   EXPECT_NE(&*thawed.begin(), &*shared.begin());

   jx_test::expect_cast_error([] {
      variant_object o;
      jx::from_variant(variant(int64_t(1)), o);
   }, "Invalid cast from type '${type}' to Object", "int64_type");
   jx_test::expect_cast_error([] {
      mutable_variant_object o;
      jx::from_variant(variant("s"), o);
   }, "Invalid cast from type '${type}' to Object", "string_type");
}

TEST(variant_object, swap_by_moves) {
   std::string a = "first", b = "second";
   jx::jx_swap(a, b);
   EXPECT_EQ(a, "second");
   EXPECT_EQ(b, "first");
}
