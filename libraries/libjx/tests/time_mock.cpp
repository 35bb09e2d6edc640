// The mock clock stays enabled for the rest of the process once set, so it has
// an executable of its own.
#include <jx/mock_time.hpp>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

using jx::microseconds;
using jx::mock_time_traits;
using jx::time_point;
namespace pt = boost::posix_time;

namespace {

TEST(mock_time, disabled_until_first_set) {
   EXPECT_FALSE(mock_time_traits::is_enabled());
   // The stored instant is readable whether or not the mock is on.
   EXPECT_EQ(mock_time_traits::jx_now(), time_point());
   EXPECT_EQ(mock_time_traits::now(), pt::ptime(boost::gregorian::date(1970, 1, 1)));
   // The clock is the real one: far from 1970.
   EXPECT_GT(time_point::now().time_since_epoch().count(), 1600000000LL * 1000000);
}

TEST(mock_time, set_now_replaces_the_clock_on_every_thread) {
   const time_point t(microseconds(1234567890123456LL));
   const auto       start = std::chrono::steady_clock::now();
   mock_time_traits::set_now(t);
   // set_now sleeps 2 ms before it returns.
   EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2));
   EXPECT_TRUE(mock_time_traits::is_enabled());
   EXPECT_EQ(time_point::now(), t);
   EXPECT_EQ(time_point::now(), t);

   time_point seen;
   std::thread([&] { seen = time_point::now(); }).join();
   EXPECT_EQ(seen, t);

   // Later calls move it backward as well as forward.
   mock_time_traits::set_now(time_point(microseconds(5)));
   EXPECT_EQ(time_point::now().time_since_epoch().count(), 5);
   EXPECT_EQ(mock_time_traits::now(), pt::ptime(boost::gregorian::date(1970, 1, 1)) + pt::microseconds(5));
}

TEST(mock_time, calendar_time_form) {
   const pt::ptime epoch(boost::gregorian::date(1970, 1, 1));
   const struct {
      pt::ptime in;
      int64_t   stored;
   } cases[] = {
       {epoch, 0},
       {epoch + pt::microseconds(1), 1},
       {epoch - pt::seconds(1), -1000000},
       {pt::ptime(boost::gregorian::date(2000, 1, 1)), 946684800000000LL},
       {pt::ptime(pt::neg_infin), std::numeric_limits<int64_t>::min()},
       {pt::ptime(pt::pos_infin), std::numeric_limits<int64_t>::max()},
       {pt::ptime(pt::not_a_date_time), std::numeric_limits<int64_t>::max() - 1},
   };
   for (const auto& c : cases) {
      mock_time_traits::set_now(c.in);
      EXPECT_EQ(time_point::now().time_since_epoch().count(), c.stored) << c.stored;
      EXPECT_EQ(mock_time_traits::jx_now().time_since_epoch().count(), c.stored);
      // The special values come back as themselves.
      const pt::ptime back = mock_time_traits::now();
      if (c.in.is_not_a_date_time()) {
         EXPECT_TRUE(back.is_not_a_date_time());
      } else {
         EXPECT_EQ(back, c.in);
         EXPECT_EQ(back.is_neg_infinity(), c.in.is_neg_infinity());
         EXPECT_EQ(back.is_pos_infinity(), c.in.is_pos_infinity());
      }
   }
}

TEST(mock_time, instant_beyond_the_calendar_reads_as_infinity) {
   mock_time_traits::set_now(time_point(microseconds(std::numeric_limits<int64_t>::max() - 2)));
   EXPECT_TRUE(mock_time_traits::now().is_pos_infinity());
   EXPECT_EQ(time_point::now().time_since_epoch().count(), std::numeric_limits<int64_t>::max() - 2);
}

} // namespace
