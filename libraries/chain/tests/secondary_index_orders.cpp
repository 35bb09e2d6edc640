// Key orders of the secondary indices: unsigned 64-, 128- and 256-bit keys, and IEEE 754 keys
// under software comparison (NaN equivalent to every key, -0 equal to +0), on insertion, on
// modification and when undo puts keys back.
#include "secondary_index_fixture.hpp"

#include <limits>

using namespace secondary_test;

namespace {

class secondary_orders : public ::testing::Test {
 protected:
   void SetUp() override {
      saved_sink = tovarix::set_log_sink([](const jx::log_message&) {});
      db = std::make_unique<tovarix::database>(dir.path(), tovarix::database::read_write, db_size);
      db->add_index<index64_index>();
      db->add_index<index128_index>();
      db->add_index<index256_index>();
      db->add_index<index_double_index>();
      db->add_index<index_long_double_index>();
   }
   void TearDown() override {
      db.reset();
      tovarix::set_log_sink(std::move(saved_sink));
   }

   template <typename Row>
   const Row& add(int64_t table, uint64_t pk, const typename Row::secondary_key_type& key) {
      return db->create<Row>([&](Row& r) {
         r.t_id = table;
         r.primary_key = pk;
         r.secondary_key = key;
      });
   }
   /// Primary keys in by_secondary order.
   template <typename Row>
   std::vector<uint64_t> order() {
      std::vector<uint64_t> out;
      for (const auto& r : db->get_index<decl_t<Row>, by_secondary>()) out.push_back(r.primary_key);
      return out;
   }
   template <typename Row>
   bool consistent() {
      return db->get_index<decl_t<Row>>().check_invariants();
   }

   scratch_dir dir;
   std::unique_ptr<tovarix::database> db;
   tovarix::log_sink saved_sink;
};

constexpr uint64_t max64 = std::numeric_limits<uint64_t>::max();
const uint128_t max128 = ~uint128_t(0);

TEST_F(secondary_orders, index64_is_unsigned) {
   add<index64_object>(1, 1, max64);
   add<index64_object>(1, 2, uint64_t(1) << 63);
   const auto& r = add<index64_object>(1, 3, 1);
   add<index64_object>(1, 4, 5);
   add<index64_object>(1, 5, 5);  // equal keys: the primary key decides
   EXPECT_EQ(order<index64_object>(), (std::vector<uint64_t>{3, 4, 5, 2, 1}));

   // Changed from 2^64-1 to 1 in a level, the key comes back to the end.
   auto s = db->start_undo_session(true);
   const auto& top = *db->get_index<index64_index, by_primary>().find(boost::make_tuple(tovarix::oid<table_id_object>(1), uint64_t(1)));
   db->modify(top, [](index64_object& x) { x.secondary_key = 1; });
   db->modify(r, [](index64_object& x) { x.secondary_key = max64; });
   EXPECT_EQ(order<index64_object>(), (std::vector<uint64_t>{1, 4, 5, 2, 3}));
   s.undo();
   EXPECT_EQ(order<index64_object>(), (std::vector<uint64_t>{3, 4, 5, 2, 1}));
   EXPECT_TRUE(consistent<index64_object>());
}

TEST_F(secondary_orders, index128_uses_all_128_bits) {
   const uint128_t two64 = uint128_t(1) << 64;
   add<index128_object>(1, 1, uint128_t(1) << 127);
   const auto& a = add<index128_object>(1, 2, two64);
   add<index128_object>(1, 3, two64 - 1);
   add<index128_object>(1, 4, two64 + 1);  // differs from 2^64 only in the low bits
   EXPECT_EQ(order<index128_object>(), (std::vector<uint64_t>{3, 2, 4, 1}));

   auto s = db->start_undo_session(true);
   db->modify(a, [](index128_object& x) { x.secondary_key = 0; });
   EXPECT_EQ(order<index128_object>(), (std::vector<uint64_t>{2, 3, 4, 1}));
   s.undo();
   EXPECT_EQ(order<index128_object>(), (std::vector<uint64_t>{3, 2, 4, 1}));
   EXPECT_TRUE(consistent<index128_object>());
}

TEST_F(secondary_orders, index256_word_zero_decides_first) {
   add<index256_object>(1, 1, {1, 0});
   add<index256_object>(1, 2, {0, max128});
   add<index256_object>(1, 3, {0, 7});
   add<index256_object>(1, 4, {0, 7});
   add<index256_object>(1, 0, {0, 7});
   EXPECT_EQ(order<index256_object>(), (std::vector<uint64_t>{0, 3, 4, 2, 1}));

   // Two keys swapped in one level both come back, each in its place.
   const auto& x = *db->get_index<index256_index, by_primary>().find(boost::make_tuple(tovarix::oid<table_id_object>(1), uint64_t(1)));
   const auto& y = *db->get_index<index256_index, by_primary>().find(boost::make_tuple(tovarix::oid<table_id_object>(1), uint64_t(2)));
   auto s = db->start_undo_session(true);
   db->modify(x, [](index256_object& r) { r.secondary_key = {0, max128}; });
   db->modify(y, [](index256_object& r) { r.secondary_key = {1, 0}; });
   EXPECT_EQ(order<index256_object>(), (std::vector<uint64_t>{0, 3, 4, 1, 2}));
   s.undo();
   EXPECT_EQ(order<index256_object>(), (std::vector<uint64_t>{0, 3, 4, 2, 1}));
   EXPECT_TRUE(consistent<index256_object>());
}

template <typename Row>
struct float_case {
   using key = typename Row::secondary_key_type;
   static key value(double d) {
      if constexpr (std::is_same_v<Row, index_double_object>) {
         return dbl(d);
      } else {
         return quad(d);
      }
   }
   static key nan() {
      if constexpr (std::is_same_v<Row, index_double_object>) {
         return float64_t{0x7FF8000000000000};
      } else {
         return float128_t{{0, 0x7FFF800000000000}};
      }
   }
   static key negative_nan() {
      if constexpr (std::is_same_v<Row, index_double_object>) {
         return float64_t{0xFFF0000000000001};  // signalling, sign set
      } else {
         return float128_t{{1, 0xFFFF000000000000}};
      }
   }
};

template <typename Row>
class float_orders : public secondary_orders {};
using float_rows = ::testing::Types<index_double_object, index_long_double_object>;
TYPED_TEST_SUITE(float_orders, float_rows);

TYPED_TEST(float_orders, zeros_are_equal_and_nan_defers_to_the_primary_key) {
   using fc = float_case<TypeParam>;
   this->template add<TypeParam>(1, 5, fc::value(3.0));
   this->template add<TypeParam>(1, 6, fc::value(-7.5));
   this->template add<TypeParam>(1, 2, fc::value(-0.0));
   this->template add<TypeParam>(1, 1, fc::value(0.0));  // equal to -0: the primary key orders them
   EXPECT_EQ(this->template order<TypeParam>(), (std::vector<uint64_t>{6, 1, 2, 5}));

   // +0 and -0 under the same primary key are duplicates.
   EXPECT_THROW(this->template add<TypeParam>(1, 2, fc::value(0.0)), std::logic_error);

   // A smaller key created later goes first.
   this->template add<TypeParam>(1, 9, fc::value(-100.0));
   EXPECT_EQ(this->template order<TypeParam>().front(), 9u);
   // Infinities order at the ends.
   this->template add<TypeParam>(2, 1, fc::value(std::numeric_limits<double>::infinity()));
   this->template add<TypeParam>(2, 2, fc::value(-std::numeric_limits<double>::infinity()));
   EXPECT_TRUE(this->template consistent<TypeParam>());
}

TYPED_TEST(float_orders, nan_keys) {
   using fc = float_case<TypeParam>;
   // In a table of NaN keys only the primary keys order the rows, in both orders.
   this->template add<TypeParam>(3, 4, fc::nan());
   this->template add<TypeParam>(3, 2, fc::negative_nan());
   this->template add<TypeParam>(3, 3, fc::nan());
   EXPECT_EQ(this->template order<TypeParam>(), (std::vector<uint64_t>{2, 3, 4}));
   // A NaN and a number under one primary key clash in by_primary anyway.
   EXPECT_THROW(this->template add<TypeParam>(3, 3, fc::value(1.0)), std::logic_error);
   EXPECT_TRUE(this->template consistent<TypeParam>());

   // Lookups by a NaN key find the table's rows by primary key alone.
   const auto& by_sec = this->db->template get_index<decl_t<TypeParam>, by_secondary>();
   const auto it = by_sec.find(boost::make_tuple(tovarix::oid<table_id_object>(3), fc::value(123.0), uint64_t(3)));
   ASSERT_NE(it, by_sec.end());
   EXPECT_EQ(it->primary_key, 3u);
}

TYPED_TEST(float_orders, modifying_and_undoing_float_keys) {
   using fc = float_case<TypeParam>;
   const auto& a = this->template add<TypeParam>(1, 1, fc::value(0.0));
   const auto& b = this->template add<TypeParam>(1, 2, fc::value(1.0));
   this->template add<TypeParam>(1, 3, fc::value(2.0));

   // +0 to -0 keeps the row where it is.
   this->db->modify(a, [](TypeParam& r) { r.secondary_key = fc::value(-0.0); });
   EXPECT_EQ(this->template order<TypeParam>(), (std::vector<uint64_t>{1, 2, 3}));

   auto s = this->db->start_undo_session(true);
   this->db->modify(b, [](TypeParam& r) { r.secondary_key = fc::value(-5.0); });
   this->db->modify(a, [](TypeParam& r) { r.secondary_key = fc::value(9.0); });
   EXPECT_EQ(this->template order<TypeParam>(), (std::vector<uint64_t>{2, 3, 1}));
   s.undo();
   EXPECT_EQ(this->template order<TypeParam>(), (std::vector<uint64_t>{1, 2, 3}));
   EXPECT_TRUE(same_key(a.secondary_key, fc::value(-0.0))) << "undo puts back the bits, sign of zero included";
   EXPECT_TRUE(this->template consistent<TypeParam>());
}

}  // namespace
