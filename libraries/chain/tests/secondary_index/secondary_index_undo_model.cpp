// The undoable indices of the five secondary-index row types, driven by the model test and
// the named scenarios. Keys come from small pools with the edge values of each kind (top
// bits set, words that differ only in their low half, signed zeros, infinities); table 3 of
// the floating-point rows holds only NaN keys, which are equivalent to every key and so
// order that table by primary key alone.

#include <korvo/chain/secondary_index.hpp>

#include "support/secondary_index_fixture.hpp"
#include "support/undo_model_test.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>

using namespace korvo::chain;
using secondary_test::dbl;
using secondary_test::quad;

namespace {

template <typename Row>
struct key_pool;

template <>
struct key_pool<index64_object> {
   static uint64_t pick(std::mt19937_64& rng, int64_t) {
      static const uint64_t pool[] = {0, 1, 2, 5, uint64_t(1) << 63, (uint64_t(1) << 63) + 1, ~uint64_t(0)};
      return pool[rng() % std::size(pool)];
   }
};
template <>
struct key_pool<index128_object> {
   static uint128_t pick(std::mt19937_64& rng, int64_t) {
      const uint128_t two64 = uint128_t(1) << 64;
      const uint128_t pool[] = {0, 1, two64 - 1, two64, two64 + 1, uint128_t(1) << 127, ~uint128_t(0)};
      return pool[rng() % std::size(pool)];
   }
};
template <>
struct key_pool<index256_object> {
   static key256_t pick(std::mt19937_64& rng, int64_t) {
      const uint128_t words[] = {0, 1, uint128_t(1) << 64, ~uint128_t(0)};
      return {words[rng() % 4], words[rng() % 4]};
   }
};
template <>
struct key_pool<index_double_object> {
   static float64_t pick(std::mt19937_64& rng, int64_t table) {
      if (table == 3) return float64_t{0x7FF8000000000000 | (rng() % 4)};
      const double inf = std::numeric_limits<double>::infinity();
      const double pool[] = {0.0, -0.0, 1.0, -1.0, 1.5, 1e300, -1e-300, inf, -inf};
      return dbl(pool[rng() % std::size(pool)]);
   }
};
template <>
struct key_pool<index_long_double_object> {
   static float128_t pick(std::mt19937_64& rng, int64_t table) {
      if (table == 3) return float128_t{{rng() % 4, 0xFFFF800000000000}};
      switch (rng() % 9) {
         case 0: return {{0, 0x7FFF000000000000}};  // +inf
         case 1: return {{0, 0xFFFF000000000000}};  // -inf
         case 2: return {{1, 0x3FFF000000000000}};  // just above 1, in the low word only
         default: {
            const double pool[] = {0.0, -0.0, 1.0, -1.0, 1.5, -2.25};
            return quad(pool[rng() % std::size(pool)]);
         }
      }
   }
};

template <typename Row>
struct secondary_traits {
   using row_type = Row;
   using multi_index = typename tovarix::get_index_type<Row>::type;
   static constexpr bool heap_rows = true;
   using key_type = typename Row::secondary_key_type;

   struct value {
      int64_t table = 0;
      uint64_t primary_key = 0;
      uint64_t payer = 0;
      key_type key{};
      bool operator==(const value& o) const {
         return table == o.table && primary_key == o.primary_key && payer == o.payer &&
                secondary_test::same_key(key, o.key);
      }
   };

   static value random_value(std::mt19937_64& rng) {
      value v;
      v.table = static_cast<int64_t>(rng() % 4) - 1;  // -1 .. 2, and 3 for the NaN keys
      if (rng() % 6 == 0) v.table = 3;
      v.primary_key = rng() % 8;
      if (rng() % 10 == 0) v.primary_key |= uint64_t(1) << 63;
      v.payer = rng() % 5;
      v.key = key_pool<Row>::pick(rng, v.table);
      return v;
   }

   /// Sometimes the host's update (key and payer only), sometimes any field.
   static value mutate(const value& v, std::mt19937_64& rng) {
      value out = random_value(rng);
      if (rng() % 2 == 0) {
         out.table = v.table;
         out.primary_key = v.primary_key;
         out.key = key_pool<Row>::pick(rng, out.table);
      }
      return out;
   }

   static void write(row_type& r, const value& v) {
      r.t_id = v.table;
      r.primary_key = v.primary_key;
      r.payer = name(v.payer);
      r.secondary_key = v.key;
   }
   static value read(const row_type& r) { return {r.t_id._id, r.primary_key, r.payer.to_uint64_t(), r.secondary_key}; }
};

template <typename Row>
class secondary_model : public ::testing::Test {};
using row_types =
   ::testing::Types<index64_object, index128_object, index256_object, index_double_object, index_long_double_object>;
TYPED_TEST_SUITE(secondary_model, row_types);

TYPED_TEST(secondary_model, random_runs) {
   undo_model::run_seeds<secondary_traits<TypeParam>>(undo_model::demangled_row_name<TypeParam>().c_str());
}

TYPED_TEST(secondary_model, commit_reuse_squash_undo) {
   undo_model::scenario_commit_reuse_squash_undo<secondary_traits<TypeParam>>();
}

TYPED_TEST(secondary_model, clash_then_modify_then_undo) {
   undo_model::scenario_clash_then_modify_then_undo<secondary_traits<TypeParam>>();
}

}  // namespace
