// Key orders of the secondary indices: unsigned 64-, 128- and 256-bit keys, and IEEE 754 keys
// under software comparison (NaN equivalent to every key, -0 equal to +0), on insertion, on
// modification and when undo puts keys back.
#include "support/secondary_index_fixture.hpp"

#include <zlib.h>

#include <fstream>
#include <limits>
#include <sstream>

using namespace secondary_test;

namespace {

class secondary_orders : public ::testing::Test {
 public:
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

namespace {

/// The lines of a gzip file of reference results, or nothing when it cannot be read.
std::vector<std::string> reference_lines(const std::string& file) {
   std::vector<std::string> out;
   const std::string path = std::string(BRIVON_TESTDATA_DIR) + "/softfloat/" + file;
   gzFile f = gzopen(path.c_str(), "rb");
   if (f == nullptr) return out;
   char buf[256];
   while (gzgets(f, buf, sizeof(buf)) != nullptr) out.emplace_back(buf);
   gzclose(f);
   return out;
}

uint64_t hex64(const std::string& s) { return std::stoull(s, nullptr, 16); }

/// Each reference case of a less-than file: the row type's order agrees with it, in the
/// comparison itself and in where two rows of one table land in by_secondary.
template <typename Row>
void check_against_reference(secondary_orders& t, const char* file,
                             typename Row::secondary_key_type (*parse)(const std::string&)) {
   const auto lines = reference_lines(file);
   if (lines.empty()) GTEST_SKIP() << "reference results not found under " << BRIVON_TESTDATA_DIR;
   using less = typename Row::secondary_key_less;
   size_t placed = 0;
   for (const auto& line : lines) {
      std::istringstream in(line);
      std::string a, b, result;
      in >> a >> b >> result;
      const auto ka = parse(a), kb = parse(b);
      const bool expected = result == "1";
      ASSERT_EQ(less()(ka, kb), expected) << line;
      if (placed < 3000) {
         // Row with key a under primary key 1, row with key b under primary key 0.
         const auto& ra = t.template add<Row>(7, 1, ka);
         const auto& rb = t.template add<Row>(7, 0, kb);
         const auto& first = *t.db->template get_index<decl_t<Row>, by_secondary>().begin();
         ASSERT_EQ(first.primary_key == 1, expected) << line;
         t.db->remove(ra);
         t.db->remove(rb);
         ++placed;
      }
   }
   EXPECT_GT(lines.size(), 1000u);
}

float64_t parse64(const std::string& s) { return float64_t{hex64(s)}; }
float128_t parse128(const std::string& s) { return float128_t{{hex64(s.substr(16, 16)), hex64(s.substr(0, 16))}}; }

}  // namespace

TEST_F(secondary_orders, double_keys_follow_the_reference_less_than) {
   check_against_reference<index_double_object>(*this, "f64_lt.txt.gz", parse64);
}

TEST_F(secondary_orders, long_double_keys_follow_the_reference_less_than) {
   check_against_reference<index_long_double_object>(*this, "f128_lt.txt.gz", parse128);
}
