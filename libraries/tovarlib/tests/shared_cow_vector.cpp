// Copy-on-write shared vectors: sharing, copies across memory areas with nested strings,
// element lifetimes, failures part-way through building, and the 32-bit count limit.

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tovarix/shared_cow_string.hpp>
#include <tovarix/shared_cow_vector.hpp>

#include "shared_cow_fixture.hpp"

using tovarix::shared_cow_string;
using tovarix::shared_cow_vector;
using tovarix_test::open_segment;

namespace {

/// Counts live elements; a copy of the value `poison` throws.
struct tracked {
   static inline int live = 0;
   // The default of -1 switches the throwing off, as long as no test stores -1 as a value.
   static inline int poison = -1;
   int v;
   explicit tracked(int x) : v(x) {
      // The throw comes before the count goes up because an object whose constructor throws gets
      // no destructor call. Counting first would leave live one too high.
      if (x == poison) throw std::runtime_error("poisoned");
      ++live;
   }
   tracked(const tracked& o) : v(o.v) {
      if (o.v == poison) throw std::runtime_error("poisoned copy");
      ++live;
   }
   ~tracked() { --live; }
   bool operator==(const tracked& o) const { return v == o.v; }
};

/// An element that holds a shared string, like a stored key weight.
struct weighted {
   shared_cow_string key;
   uint16_t weight = 0;
   weighted(const std::string& k, uint16_t w) : key(std::string_view(k)), weight(w) {}
   bool operator==(const weighted& o) const { return key == o.key && weight == o.weight; }
};

struct SharedCowVector : ::testing::Test {
   void SetUp() override {
      // Both statics outlive a test, so they are reset here to keep one test's leftovers out of
      // the next.
      tracked::live = 0;
      tracked::poison = -1;
   }
   // The vectors are locals of the test body and are gone by now. A count above 0 means an element
   // was leaked, one below 0 that an element was destroyed more than once.
   void TearDown() override { EXPECT_EQ(tracked::live, 0) << "elements leaked or destroyed twice"; }
};

std::vector<int> values(const shared_cow_vector<tracked>& v) {
   std::vector<int> out;
   for (const auto& e : v) out.push_back(e.v);
   return out;
}

TEST_F(SharedCowVector, CopiesShareAndTheLastReleaseDestroysEveryElement) {
   {
      shared_cow_vector<tracked> a;
      a = std::vector<int>{1, 2, 3};
      EXPECT_EQ(tracked::live, 3);
      shared_cow_vector<tracked> b(a);
      shared_cow_vector<tracked> c;
      c = a;
      EXPECT_EQ(a.data(), c.data());
      EXPECT_EQ(a.use_count(), 3u);
      EXPECT_EQ(tracked::live, 3);
      // Clearing a and b only drops references, 3 to 1, so the elements live on in c until the
      // inner scope ends.
      a.clear();
      b.clear();
      EXPECT_EQ(tracked::live, 3);
      EXPECT_EQ(values(c), (std::vector<int>{1, 2, 3}));
   }
   EXPECT_EQ(tracked::live, 0);
}

TEST_F(SharedCowVector, ZeroCountIsNull) {
   shared_cow_vector<tracked> v{tracked(1)};
   v = std::vector<int>{};
   EXPECT_TRUE(v.empty());
   EXPECT_EQ(v.use_count(), 0u);
   v._alloc(nullptr, 0, 0);
   // Unlike an empty string, an empty vector gives a null data pointer.
   EXPECT_EQ(v.data(), nullptr);
}

TEST_F(SharedCowVector, ClearAndConstructReusesAnUnsharedBufferOfTheSameCount) {
   shared_cow_vector<tracked> v;
   v = std::vector<int>{1, 2, 3, 4};
   const tracked* before = v.data();
   // The second argument is how many leading elements to keep. Here 1 and 2 stay, and the callback
   // is called for slots 2 and 3, giving 12 and 13. It must build with placement new, because the
   // old elements there have been destroyed.
   v.clear_and_construct(4, 2, [](tracked* slot, std::size_t i) { new (slot) tracked(static_cast<int>(10 + i)); });
   EXPECT_EQ(v.data(), before);
   EXPECT_EQ(values(v), (std::vector<int>{1, 2, 12, 13}));
   EXPECT_EQ(tracked::live, 4);

   shared_cow_vector<tracked> sharer(v);
   // The buffer is shared now, so the kept element 1 is copied into a new one and slots 1 to 3
   // become 21, 22 and 23, while sharer keeps the old values.
   v.clear_and_construct(4, 1, [](tracked* slot, std::size_t i) { new (slot) tracked(static_cast<int>(20 + i)); });
   EXPECT_NE(v.data(), before);
   EXPECT_EQ(values(v), (std::vector<int>{1, 21, 22, 23}));
   EXPECT_EQ(values(sharer), (std::vector<int>{1, 2, 12, 13}));

   // Keeping 3 elements does not fit a new count of 2, and in the next call keeping 5 exceeds the
   // 4 that v holds. Both are refused before v changes.
   EXPECT_THROW(v.clear_and_construct(2, 3, [](tracked*, std::size_t) {}), std::out_of_range);
   EXPECT_THROW(v.clear_and_construct(9, 5, [](tracked*, std::size_t) {}), std::out_of_range);
   EXPECT_EQ(values(v), (std::vector<int>{1, 21, 22, 23}));
}

// A construction that throws part-way must leave a vector that can be read and destroyed
// without touching unbuilt slots or destroying an element twice.
TEST_F(SharedCowVector, AssignmentFailingHalfwayLeavesAConsistentBuffer) {
   struct failure_case {
      const char* name;
      bool shared;       // another vector holds the buffer: a new one is built
      int fail_at;       // index whose construction throws
      std::size_t keep;  // elements kept from before
      std::vector<int> left;
   } cases[] = {
      {"in place, after two", false, 2, 0, {100, 101}},
      {"in place, at once", false, 0, 0, {}},
      {"in place, kept prefix", false, 3, 2, {1, 2, 102}},
      {"new buffer, after one", true, 1, 0, {100}},
      {"new buffer, kept prefix, at once", true, 2, 2, {1, 2}},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      {
         shared_cow_vector<tracked> v;
         v = std::vector<int>{1, 2, 3, 4, 5};
         shared_cow_vector<tracked> other;
         if (c.shared) other = v;
         // In the third case the prefix 1, 2 is kept, slot 2 becomes 102 and slot 3 throws, which
         // leaves {1, 2, 102}. The vector ends up holding just the elements that were built, not
         // its former content.
         EXPECT_THROW(v.clear_and_construct(5, c.keep,
                                            [&](tracked* slot, std::size_t i) {
                                               // Throwing before the placement new leaves this slot
                                               // unbuilt, so it must not be counted or destroyed
                                               // later.
                                               if (static_cast<int>(i) == c.fail_at) throw std::runtime_error("halfway");
                                               new (slot) tracked(static_cast<int>(100 + i));
                                            }),
                      std::runtime_error);
         EXPECT_EQ(values(v), c.left);
         EXPECT_EQ(v.empty(), c.left.empty());
         if (c.shared) {
            // In the shared cases the failure happens in the new buffer, so the other holder still
            // sees all five old values.
            EXPECT_EQ(values(other), (std::vector<int>{1, 2, 3, 4, 5}));
         }
      }
      // Checked after the inner scope has destroyed both vectors, so a leak or a double
      // destruction is reported under the case that caused it.
      EXPECT_EQ(tracked::live, 0);
   }
}

TEST_F(SharedCowVector, ConvertingAssignmentThatThrowsKeepsWhatWasBuilt) {
   shared_cow_vector<tracked> v;
   v = std::vector<int>{1, 2, 3};
   // Set after the first assignment. The second one builds 6 and 7, then the constructor throws on
   // 8; the old 1, 2, 3 are not brought back.
   tracked::poison = 8;
   EXPECT_THROW(v = (std::vector<int>{6, 7, 8}), std::runtime_error);
   EXPECT_EQ(values(v), (std::vector<int>{6, 7}));
}

TEST_F(SharedCowVector, FailedCopyIntoNewBufferKeepsThePreviousContent) {
   shared_cow_vector<tracked> v;
   v = std::vector<int>{1, 2, 3};
   shared_cow_vector<tracked> sharer(v);
   // Copying the kept prefix builds 1 and throws on 2, before v has let go of its old buffer.
   // Unlike a failure in the callback, this leaves v as it was, still sharing with a count of 2.
   // The copied 1 must be destroyed, or TearDown counts it.
   tracked::poison = 2;
   // Rebuilding a shared buffer copies the kept elements; the second copy throws.
   EXPECT_THROW(v.clear_and_construct(4, 3, [](tracked* slot, std::size_t) { new (slot) tracked(9); }),
                std::runtime_error);
   EXPECT_EQ(values(v), (std::vector<int>{1, 2, 3}));
   EXPECT_EQ(v.data(), sharer.data());
   EXPECT_EQ(v.use_count(), 2u);
   tracked::poison = -1;
}

TEST_F(SharedCowVector, AppendMayReferToItsOwnElements) {
   shared_cow_vector<tracked> v;
   v = std::vector<int>{5};
   // The argument refers into the vector's own buffer, so the new element has to be copied before
   // the old buffer is released.
   v.emplace_back(v[0]);
   v.push_back(v.back());
   EXPECT_EQ(values(v), (std::vector<int>{5, 5, 5}));
}

TEST_F(SharedCowVector, CountBeyondThirtyTwoBitsIsRefusedBeforeAllocating) {
   shared_cow_vector<tracked> v;
   v = std::vector<int>{1};
   const std::size_t too_many = std::size_t{std::numeric_limits<uint32_t>::max()} + 1;
   // One past the 32-bit limit would be cut to a count of 0. The check throws first, so v keeps
   // its element.
   EXPECT_THROW(v._alloc(nullptr, too_many, 0), std::length_error);
   EXPECT_EQ(values(v), (std::vector<int>{1}));
   // The index equals the size, the first position out of range.
   EXPECT_THROW(v.at(1), std::out_of_range);
}

// ---- in a database segment ----

class SharedCowVectorInSegment : public open_segment {};

TEST_F(SharedCowVectorInSegment, HeapCopyIntoSegmentCopiesNestedStringsThere) {
   shared_cow_vector<weighted> heap;
   heap = std::vector<weighted>{weighted("key-one", 1), weighted("key-two", 2)};
   auto* v = in_segment<shared_cow_vector<weighted>>(heap);
   EXPECT_TRUE(lies_in_segment(v->data()));
   // Copying the outer buffer alone would not do: each key must have its bytes in the segment too,
   // or the mapped file would point into the heap.
   for (const auto& w : *v) EXPECT_TRUE(lies_in_segment(w.key.data()));
   EXPECT_EQ(*v, heap);
   EXPECT_EQ(heap.use_count(), 1u);
   // The nested keys were copied byte for byte, not shared across areas, so the heap key still has
   // a single holder.
   EXPECT_EQ(heap[0].key.use_count(), 1u);

   // A copy in the same segment shares the outer buffer only.
   auto* w = in_segment<shared_cow_vector<weighted>>(*v);
   EXPECT_EQ(w->data(), v->data());
   EXPECT_EQ(v->use_count(), 2u);
   // No element is copied when the outer buffer is shared, so the strings inside gain no
   // reference.
   EXPECT_EQ((*v)[1].key.use_count(), 1u);
   // This takes the outer count from 2 to 1 and must leave the elements alone, as w still reads
   // them.
   destroy(v);
   EXPECT_EQ((*w)[1].key, std::string_view("key-two"));
   destroy(w);
   // Releasing the last reference released the strings inside: TearDown sees every byte back.
}

TEST_F(SharedCowVectorInSegment, MoveBetweenPlaces) {
   shared_cow_vector<weighted> heap;
   heap = std::vector<weighted>{weighted("k", 7)};
   auto* v = in_segment<shared_cow_vector<weighted>>(std::move(heap));
   EXPECT_EQ(heap.size(), 1u);  // a copy across places leaves the source
   EXPECT_TRUE(lies_in_segment(v->data()));
   auto* w = in_segment<shared_cow_vector<weighted>>();
   // Within one segment the move passes the buffer on, so w must end up with this same address and
   // v with nothing.
   const auto* buffer = v->data();
   *w = std::move(*v);
   EXPECT_TRUE(v->empty());
   EXPECT_EQ(w->data(), buffer);
   destroy(v);
   destroy(w);
}

}  // namespace
