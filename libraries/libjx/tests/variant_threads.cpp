// Values made on one thread and released on another, before and after the threads end: every
// live value keeps its own payload, whichever thread's released storage it was made from.

#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

/// A value whose contents tell which one it is: a short string, a long one, an object holding
/// both and an array, in turn.
jx::variant numbered(size_t i) {
   const std::string n = std::to_string(i);
   switch (i % 4) {
      case 0: return jx::variant(n);
      case 1: return jx::variant("a long text that needs storage of its own, number " + n);
      case 2: return jx::variant(jx::mutable_variant_object()("n", n)("text", "value number " + n + " of many"));
      default: return jx::variant(jx::variants{jx::variant(n), jx::variant(uint64_t(i))});
   }
}

std::string text_of(const jx::variant& v) {
   if (v.is_string())
      return v.get_string();
   if (v.is_object())
      return v.get_object()["n"].get_string() + "|" + v.get_object()["text"].get_string();
   return v.get_array()[0].get_string() + "|" + std::to_string(v.get_array()[1].as_uint64());
}

/// Every value intact and no two sharing a payload.
void expect_intact(const std::vector<jx::variant>& values, size_t first) {
   std::set<const void*> payloads;
   for (size_t i = 0; i < values.size(); ++i) {
      ASSERT_EQ(text_of(values[i]), text_of(numbered(first + i))) << i;
      EXPECT_TRUE(payloads.insert(jx::detail::variant_access::block(values[i])).second) << i;
   }
}

constexpr size_t count = 20000;

std::vector<jx::variant> make_on_new_thread(size_t first) {
   std::vector<jx::variant> made;
   std::thread([&] {
      // Released after the thread has handed its storage over.
      thread_local jx::variant late;
      late = numbered(first);
      for (size_t i = 0; i < count; ++i)
         made.push_back(numbered(first + i));
   }).join();
   return made;
}

TEST(variant_threads, values_outlive_the_thread_that_made_them) {
   std::vector<jx::variant> a = make_on_new_thread(0);
   expect_intact(a, 0);

   // Half released here, half on another thread that then ends.
   std::vector<jx::variant> second_half(std::make_move_iterator(a.begin() + count / 2),
                                        std::make_move_iterator(a.end()));
   a.resize(count / 2);
   std::thread([&] { second_half.clear(); }).join();
   a.clear();

   // New values on this thread and on new threads reuse that storage, each value its own.
   std::vector<jx::variant> b;
   for (size_t i = 0; i < count; ++i)
      b.push_back(numbered(count + i));
   std::vector<jx::variant> c = make_on_new_thread(2 * count);
   expect_intact(b, count);
   expect_intact(c, 2 * count);
   std::set<const void*> all;
   for (const auto* list : {&b, &c})
      for (const auto& v : *list)
         EXPECT_TRUE(all.insert(jx::detail::variant_access::block(v)).second);

   // Copies made across threads are deep (strings, arrays) or share entries (objects) as ever.
   std::vector<jx::variant> copies;
   std::thread([&] { copies = c; }).join();
   c.clear();
   expect_intact(copies, 2 * count);
}

} // namespace
