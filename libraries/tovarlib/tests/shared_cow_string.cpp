// Copy-on-write shared strings: sharing within one memory area, copying across areas,
// in-place reuse, self-assignment and the 32-bit length limit.

#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include <tovarix/shared_cow_string.hpp>

#include "shared_cow_fixture.hpp"

using tovarix::shared_cow_string;
using tovarix_test::open_segment;

namespace {

TEST(SharedCowString, EmptyIsNullAndReleasesTheOldBuffer) {
   shared_cow_string s;
   // A default string holds no buffer, which is why its use count reads 0 in the cases below, yet
   // data() still points at a terminator.
   EXPECT_EQ(s.size(), 0u);
   EXPECT_TRUE(s.empty());
   ASSERT_NE(s.data(), nullptr);  // safe to hand to memcpy and string views
   EXPECT_EQ(s.data()[0], '\0');

   struct zero_case {
      const char* name;
      void (*make_empty)(shared_cow_string&);
   } cases[] = {
      {"assign", [](shared_cow_string& x) { x.assign("", 0); }},
      {"_alloc", [](shared_cow_string& x) { x._alloc(nullptr, 0); }},
      {"view", [](shared_cow_string& x) { x = std::string_view(); }},
      {"refill", [](shared_cow_string& x) { x.refill(0, [](char*, std::size_t) { FAIL() << "nothing to fill"; }); }},
      {"clear", [](shared_cow_string& x) { x.clear(); }},
   };
   for (const auto& c : cases) {
      // Emptying starts from a buffer with two holders, so a must drop exactly one reference: its
      // own count reads 0 because it has no buffer left, while b goes from 2 to 1 and keeps its
      // bytes.
      shared_cow_string a("abc", 3);
      shared_cow_string b(a);
      ASSERT_EQ(a.use_count(), 2u);
      c.make_empty(a);
      EXPECT_TRUE(a.empty()) << c.name;
      EXPECT_EQ(a.use_count(), 0u) << c.name;
      EXPECT_EQ(b.use_count(), 1u) << c.name;
      EXPECT_EQ(b, std::string_view("abc"));
   }
}

TEST(SharedCowString, BufferCarriesLengthAndTerminator) {
   shared_cow_string s("hello", 5);
   EXPECT_EQ(s.size(), 5u);
   EXPECT_EQ(s.data()[5], '\0');
   uint32_t header[2];
   // The reference count and the length are two 32-bit words in the eight bytes right before the
   // characters. Copying them out avoids reading char storage through a uint32_t pointer. A change
   // to the header's size or order shows up here.
   std::memcpy(header, s.data() - 8, 8);
   EXPECT_EQ(header[0], 1u);  // ref_count
   EXPECT_EQ(header[1], 5u);  // length
}

TEST(SharedCowString, HeapCopiesShareOneBuffer) {
   shared_cow_string a("blob", 4);
   shared_cow_string b(a);
   shared_cow_string c;
   c = b;
   EXPECT_EQ(a.data(), c.data());
   EXPECT_EQ(a.use_count(), 3u);
   // A move within the heap hands the reference over instead of adding one, so the count stays at
   // 3 and c is left empty.
   shared_cow_string d(std::move(c));
   EXPECT_TRUE(c.empty());
   EXPECT_EQ(d.use_count(), 3u);
}

TEST(SharedCowString, SelfAssignmentKeepsTheValue) {
   shared_cow_string s("same", 4);
   const char* before = s.data();
   auto& alias = s;
   s = alias;
   EXPECT_EQ(s, std::string_view("same"));
   // A move that emptied its source afterwards, or released the target first, would lose the value
   // here. The unchanged pointer and the count of 1 show that the buffer was neither replaced nor
   // counted twice.
   s = std::move(alias);
   EXPECT_EQ(s, std::string_view("same"));
   EXPECT_EQ(s.data(), before);
   EXPECT_EQ(s.use_count(), 1u);
}

TEST(SharedCowString, AssignFromItsOwnBytes) {
   // The new buffer is complete before the old one, which holds the source, is released.
   shared_cow_string s("0123456789", 10);
   // Offset 2 and length 5 of "0123456789" give "23456"; offset 1 and length 3 of that give "345".
   s.assign(s.data() + 2, 5);
   EXPECT_EQ(s, std::string_view("23456"));
   s._alloc(s.data() + 1, 3);
   EXPECT_EQ(s, std::string_view("345"));
   // With a second holder the source bytes outlive the assignment, and s must move to a buffer of
   // its own while sharer goes on reading "345".
   shared_cow_string sharer(s);
   s.assign(s.data() + 1, 2);
   EXPECT_EQ(s, std::string_view("45"));
   EXPECT_EQ(sharer, std::string_view("345"));
   // Now s is unshared and the length stays 2, so this is the in-place case with source and
   // destination being the very same bytes.
   s.assign(s.data(), 2);
   EXPECT_EQ(s, std::string_view("45"));
}

TEST(SharedCowString, SameLengthAssignReusesAnUnsharedBufferOnly) {
   shared_cow_string s("aaaaaaaaaa", 10);
   const char* before = s.data();
   s.assign("bbbbbbbbbb", 10);
   EXPECT_EQ(s.data(), before);
   EXPECT_EQ(s, std::string_view("bbbbbbbbbb"));

   // The second holder raises the count to 2, so equal length no longer allows writing in place: s
   // gets a new buffer, and other keeps the old one with its count back at 1.
   shared_cow_string other(s);
   s.assign("cccccccccc", 10);
   EXPECT_NE(s.data(), before);
   EXPECT_EQ(other.data(), before);
   EXPECT_EQ(other, std::string_view("bbbbbbbbbb"));
   EXPECT_EQ(s, std::string_view("cccccccccc"));
   EXPECT_EQ(other.use_count(), 1u);
}

TEST(SharedCowString, RefillWritesIntoAnUnsharedBuffer) {
   shared_cow_string s("xyz", 3);
   const char* before = s.data();
   s.refill(3, [](char* p, std::size_t n) { std::memset(p, 'q', n); });
   EXPECT_EQ(s.data(), before);
   EXPECT_EQ(s, std::string_view("qqq"));
   // Sharing again forces a new buffer, so the callback fills memory that other does not see. It
   // must write all n bytes itself, as the old content is not what it is asked to keep.
   shared_cow_string other(s);
   std::size_t seen = 0;
   s.refill(3, [&](char* p, std::size_t n) {
      seen = n;
      std::memcpy(p, "rst", 3);
   });
   EXPECT_EQ(seen, 3u);
   EXPECT_EQ(s, std::string_view("rst"));
   EXPECT_EQ(other, std::string_view("qqq"));
   // Going from 3 to 6 bytes needs another buffer. The callback writes six bytes only; the
   // terminator at index 6 comes from refill.
   s.refill(6, [](char* p, std::size_t n) { std::memset(p, 'w', n); });
   EXPECT_EQ(s, std::string_view("wwwwww"));
   EXPECT_EQ(s.data()[6], '\0');
}

TEST(SharedCowString, LengthBeyondThirtyTwoBitsIsRefusedBeforeAllocating) {
   shared_cow_string s("keep", 4);
   // This is 4294967296, one more than the header's length field can hold; cut to 32 bits it would
   // become 0. The sum needs a size_t wider than 32 bits.
   const std::size_t too_long = std::size_t{std::numeric_limits<uint32_t>::max()} + 1;
   // The null source is never read, because the length is checked first. The value "keep" below
   // shows that the old buffer is not released before the check either.
   EXPECT_THROW(s._alloc(nullptr, too_long), std::length_error);
   EXPECT_THROW(s.refill(too_long, [](char*, std::size_t) {}), std::length_error);
   EXPECT_EQ(s, std::string_view("keep"));
}

TEST(SharedCowString, OrdersAsBytes) {
   EXPECT_LT(shared_cow_string("ab", 2), shared_cow_string("b", 1));
   // An empty string sorts before a single zero byte, though a comparison that stops at the
   // terminator would call them equal.
   EXPECT_LT(shared_cow_string(), shared_cow_string("\0", 1));
   EXPECT_EQ(shared_cow_string("x\0y", 3).view(), std::string_view("x\0y", 3));
}

// ---- in a database segment ----

class SharedCowStringInSegment : public open_segment {};

TEST_F(SharedCowStringInSegment, HeapCopyIntoSegmentGetsItsOwnBuffer) {
   shared_cow_string heap("payload", 7);
   // The string object itself is placed in the segment, and its buffer has to follow it there.
   // Sharing the heap buffer would leave a heap pointer in the mapped file, so heap's count stays
   // at 1.
   auto* s = in_segment<shared_cow_string>(heap);
   EXPECT_TRUE(lies_in_segment(s->data()));
   EXPECT_NE(s->data(), heap.data());
   EXPECT_EQ(heap.use_count(), 1u);
   EXPECT_EQ(*s, std::string_view("payload"));

   // And back out: a heap copy of a segment string owns a heap buffer.
   shared_cow_string out(*s);
   EXPECT_FALSE(lies_in_segment(out.data()));
   EXPECT_EQ(s->use_count(), 1u);
   destroy(s);
}

TEST_F(SharedCowStringInSegment, CopiesInTheSameSegmentShareAndFreeOnce) {
   auto* a = in_segment<shared_cow_string>("shared bytes", 12);
   auto* b = in_segment<shared_cow_string>(*a);
   EXPECT_EQ(a->data(), b->data());
   EXPECT_EQ(a->use_count(), 2u);
   auto* c = in_segment<shared_cow_string>();
   *c = *b;
   EXPECT_EQ(a->use_count(), 3u);
   // The first holder goes first, so the buffer must outlive the string that created it. The count
   // falls from 3 to 2 and is read through b, since a no longer exists.
   destroy(a);
   EXPECT_EQ(b->use_count(), 2u);
   destroy(b);
   destroy(c);
   // TearDown checks that the segment got every byte back.
}

TEST_F(SharedCowStringInSegment, MoveFromHeapCopiesAndLeavesTheSource) {
   shared_cow_string heap("moved?", 6);
   auto* s = in_segment<shared_cow_string>(std::move(heap));
   // A buffer cannot change areas, so a move from the heap into the segment is a copy and the
   // source keeps its value.
   EXPECT_EQ(heap, std::string_view("moved?"));
   EXPECT_TRUE(lies_in_segment(s->data()));

   shared_cow_string other("second", 6);
   const char* own = s->data();
   *s = std::move(other);  // same length, unshared: written over in place
   EXPECT_EQ(s->data(), own);
   EXPECT_EQ(*s, std::string_view("second"));
   EXPECT_EQ(other, std::string_view("second"));

   shared_cow_string empty;
   *s = std::move(empty);
   EXPECT_TRUE(s->empty());
   destroy(s);
}

TEST_F(SharedCowStringInSegment, MoveWithinSegmentTakesTheBuffer) {
   auto* a = in_segment<shared_cow_string>("segment", 7);
   const char* bytes = a->data();
   auto* b = in_segment<shared_cow_string>(std::move(*a));
   EXPECT_TRUE(a->empty());
   EXPECT_EQ(b->data(), bytes);
   EXPECT_EQ(b->use_count(), 1u);
   // c starts with a buffer of its own, which the move assignment below must release; otherwise
   // TearDown would find less free memory than at the start.
   auto* c = in_segment<shared_cow_string>("other", 5);
   *c = std::move(*b);
   EXPECT_EQ(c->data(), bytes);
   EXPECT_TRUE(b->empty());
   // The moved-from strings hold no buffer, but the objects themselves still take up segment
   // memory and have to be destroyed too.
   destroy(a);
   destroy(b);
   destroy(c);
}

}  // namespace
