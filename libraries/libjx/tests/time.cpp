#include <jx/time.hpp>

#include <jx/exception/exception.hpp>
#include <jx/variant.hpp>

#include <gtest/gtest.h>

#include "exception_test_support.hpp"

#include <chrono>
#include <limits>
#include <stdexcept>

using jx::microseconds;
using jx::time_point;
using jx::time_point_sec;

namespace {

time_point us(int64_t n) { return time_point(microseconds(n)); }

struct iso_case {
   int64_t     micros;
   const char* text;
};

TEST(time_point, iso_text_of_instants) {
   const iso_case cases[] = {
       {0, "1970-01-01T00:00:00.000"},
       {999, "1970-01-01T00:00:00.000"},
       {1000, "1970-01-01T00:00:00.001"},
       {1500000, "1970-01-01T00:00:01.500"},
       {1999999, "1970-01-01T00:00:01.999"},
       {946684800000000LL, "2000-01-01T00:00:00.000"},
       {951782400000000LL, "2000-02-29T00:00:00.000"},
       {4107542399000000LL, "2100-02-28T23:59:59.000"},
       {4107542400000000LL, "2100-03-01T00:00:00.000"},
       {4294967295000000LL, "2106-02-07T06:28:15.000"},
       {253402300799999999LL, "9999-12-31T23:59:59.999"},
       // Before 1970 the text is the signed duration.
       {-1, "-000000.000001"},
       {-1000000, "-000001"},
       {-3600000000LL, "-010000"},
       {-3723500000LL, "-010203.500000"},
       {-360000000000000LL, "-1000000000"},
       {std::numeric_limits<int64_t>::min(), "-infinity"},
   };
   for (const auto& c : cases)
      EXPECT_EQ(us(c.micros).to_iso_string(), c.text) << c.micros;
}

TEST(time_point, iso_text_beyond_the_calendar_fails) {
   EXPECT_THROW(us(253402300800000000LL).to_iso_string(), std::out_of_range);
   EXPECT_THROW(time_point::maximum().to_iso_string(), std::out_of_range);
   jx::variant v("unchanged");
   EXPECT_THROW(jx::to_variant(time_point::maximum(), v), std::out_of_range);
   EXPECT_EQ(v.get_string(), "unchanged");
}

TEST(time_point_sec, iso_text) {
   const struct {
      uint32_t    seconds;
      const char* extended;
      const char* basic;
   } cases[] = {
       {0, "1970-01-01T00:00:00", "19700101T000000"},
       {1, "1970-01-01T00:00:01", "19700101T000001"},
       {951868799, "2000-02-29T23:59:59", "20000229T235959"},
       {1700000000, "2023-11-14T22:13:20", "20231114T221320"},
       {0xffffffffu, "2106-02-07T06:28:15", "21060207T062815"},
   };
   for (const auto& c : cases) {
      EXPECT_EQ(time_point_sec(c.seconds).to_iso_string(), c.extended);
      EXPECT_EQ(time_point_sec(c.seconds).to_non_delimited_iso_string(), c.basic);
   }
}

TEST(time_point, parses_iso_text) {
   const iso_case cases[] = {
       {1500000, "1970-01-01T00:00:01.5"},
       {1000000, "1970-01-01T00:00:01"},
       {1000000, "19700101T000001"},
       {1050000, "1970-01-01T00:00:01.05"},
       {1123000, "1970-01-01T00:00:01.123"},
       {1000000, "1970-01-01T00:00:01."},
       // Only the first three fraction digits count; nothing is rounded.
       {1123000, "1970-01-01T00:00:01.123456"},
       {1999000, "1970-01-01T00:00:01.9999"},
       {1123000, "1970-01-01T00:00:01.123456789012345678901234567890"},
       {946684800000000LL, "2000-01-01T00:00:00.000"},
       {951868799000000LL, "2000-02-29T23:59:59"},
       {4294967295000000LL, "2106-02-07T06:28:15"},
       {1500000, "19700101T000001.5"},
   };
   for (const auto& c : cases)
      EXPECT_EQ(time_point::from_iso_string(c.text).time_since_epoch().count(), c.micros) << c.text;
}

TEST(time_point, iso_text_round_trips) {
   for (int64_t ms : {0LL, 1LL, 999LL, 1000LL, 86399999LL, 1700000000123LL, 4294967295999LL}) {
      const time_point t = us(ms * 1000);
      EXPECT_EQ(time_point::from_iso_string(t.to_iso_string()), t) << ms;
   }
}

TEST(time_point_sec, parses_iso_text) {
   const struct {
      const char* text;
      uint32_t    seconds;
   } cases[] = {
       {"1970-01-01T00:00:00", 0},
       {"1970-01-01T00:00:01.999", 1},
       {"19700101T000001", 1},
       {"2000-02-29T23:59:59", 951868799},
       {"2106-02-07T06:28:15", 0xffffffffu},
       // Past the 32-bit range only the low 32 bits are kept.
       {"2106-02-07T06:28:16", 0},
       {"1969-12-31T23:59:59", 0xffffffffu},
   };
   for (const auto& c : cases)
      EXPECT_EQ(time_point_sec::from_iso_string(c.text).sec_since_epoch(), c.seconds) << c.text;
}

using jxtest::formats;

TEST(time_point, malformed_text_fails_with_context) {
   const char* const standard_failures[] = {
       "2020-01-01",              // no time of day
       "1970-01-01T00:00:00Z",    // zone designator
       "2020-13-01T00:00:00",     // month out of range
       "2020-02-30T00:00:00",     // day out of range
       "abcd-01-01T00:00:00",     // not a number
       "19700101",                // basic form without time
       "",
   };
   for (const char* text : standard_failures) {
      try {
         time_point::from_iso_string(text);
         ADD_FAILURE() << "accepted " << text;
      } catch (const jx::std_exception_wrapper& e) {
         const auto f = formats(e);
         ASSERT_EQ(f.size(), 2u) << text;
         EXPECT_EQ(f[0], "${what}: unable to convert ISO-formatted string to jx::time_point_sec");
         EXPECT_EQ(f[1], "unable to convert ISO-formatted string to jx::time_point");
         EXPECT_EQ(e.get_log()[0].get_context().get_method(), "from_iso_string");
         EXPECT_EQ(e.get_log()[0].get_context().get_log_level(), jx::log_level::warn);
         EXPECT_NE(e.get_log()[0].get_data().find("what"), e.get_log()[0].get_data().end());
      } catch (const std::exception& e) {
         ADD_FAILURE() << text << ": unexpected exception " << e.what();
      }
   }
}

TEST(time_point, malformed_fraction_fails_in_number_parser) {
   // Everything after the first "." is the fraction, so a dotted date fails there.
   for (const char* text : {"2020.01.01T00:00:00", "1970-01-01T00:00:00.000Z", "1970-01-01T00:00:00.12x45"}) {
      try {
         time_point::from_iso_string(text);
         ADD_FAILURE() << "accepted " << text;
      } catch (const jx::parse_error_exception& e) {
         const auto f = formats(e);
         ASSERT_FALSE(f.empty());
         EXPECT_EQ(f.front(), "Couldn't parse int64_t") << text;
         EXPECT_EQ(f.back(), "unable to convert ISO-formatted string to jx::time_point") << text;
      }
   }
}

TEST(time_point, hostile_text_parses_or_throws_jx_exception) {
   const char* const texts[] = {
       "9999999999-01-01T00:00:00",
       "2020-01-01T99999999999999999999:00:00",
       "2020-01-01T2147483647:59:59",
       "2020-01-01T-2147483648:00:00",
       "2020-01-01T00:00:00.99999999999999999999999999",
       "2020-01-01T00:00:00,99999999999999999999999999",
       "99991231T235959.999999999999999999999",
       "1399-12-31T23:59:59",
       "10000-01-01T00:00:00",
       "2020-01-01T00:00:00:00:00:00",
       "2020--01T",
       "T",
       "....",
       "2020-01-01T\x00",
       "-----",
       "2020-Jan-01T00:00:00",
   };
   for (const char* text : texts) {
      try {
         (void)time_point::from_iso_string(text);
      } catch (const jx::exception&) {
      } catch (...) {
         ADD_FAILURE() << "non-jx exception for " << text;
      }
      try {
         (void)time_point_sec::from_iso_string(text);
      } catch (const jx::exception&) {
      } catch (...) {
         ADD_FAILURE() << "non-jx exception for " << text;
      }
   }
}

TEST(time_point_sec, malformed_text_names_its_type) {
   try {
      time_point_sec::from_iso_string("2020-01-01");
      FAIL();
   } catch (const jx::std_exception_wrapper& e) {
      const auto f = formats(e);
      ASSERT_EQ(f.size(), 1u);
      EXPECT_EQ(f[0], "${what}: unable to convert ISO-formatted string to jx::time_point_sec");
   }
}

TEST(time_conversions, between_instants) {
   EXPECT_EQ(time_point(time_point_sec(7)).time_since_epoch().count(), 7000000);
   EXPECT_EQ(time_point(time_point_sec(0xffffffffu)).time_since_epoch().count(), 4294967295000000LL);
   // Truncation toward zero, then the low 32 bits.
   EXPECT_EQ(time_point_sec(us(1999999)).sec_since_epoch(), 1u);
   EXPECT_EQ(time_point_sec(us(-999999)).sec_since_epoch(), 0u);
   EXPECT_EQ(time_point_sec(us(-1000000)).sec_since_epoch(), 0xffffffffu);
   EXPECT_EQ(time_point_sec(us(4294967296000000LL)).sec_since_epoch(), 0u);
}

TEST(time_conversions, arithmetic_wraps_instead_of_overflowing) {
   EXPECT_EQ((time_point::maximum() + microseconds(1)).time_since_epoch().count(),
             std::numeric_limits<int64_t>::min());
   EXPECT_EQ(jx::seconds(3).count(), 3000000);
   EXPECT_EQ(jx::days(1).count(), 86400000000LL);
   EXPECT_EQ((us(5) - us(7)).count(), -2);
   EXPECT_EQ((time_point_sec(10) + 5u).sec_since_epoch(), 15u);
   EXPECT_EQ((time_point_sec(0) - 1u).sec_since_epoch(), 0xffffffffu);
   EXPECT_LT(us(1), us(2));
   EXPECT_LT(time_point_sec(1), time_point_sec(2));
}

TEST(time_variant, forms) {
   jx::variant v;
   jx::to_variant(microseconds(-5), v);
   ASSERT_TRUE(v.is_int64());
   EXPECT_EQ(v.as_int64(), -5);

   jx::to_variant(us(1500000), v);
   ASSERT_TRUE(v.is_string());
   EXPECT_EQ(v.get_string(), "1970-01-01T00:00:01.500");

   jx::to_variant(time_point_sec(1), v);
   ASSERT_TRUE(v.is_string());
   EXPECT_EQ(v.get_string(), "1970-01-01T00:00:01");

   microseconds m;
   jx::from_variant(jx::variant(int64_t(5)), m);
   EXPECT_EQ(m.count(), 5);
   jx::from_variant(jx::variant("12"), m);
   EXPECT_EQ(m.count(), 12);

   time_point t = us(77);
   jx::from_variant(jx::variant("1970-01-01T00:00:00.000"), t);
   EXPECT_EQ(t.time_since_epoch().count(), 0);

   time_point_sec s;
   jx::from_variant(jx::variant("1970-01-01T00:00:09.5"), s);
   EXPECT_EQ(s.sec_since_epoch(), 9u);
}

TEST(time_variant, number_is_read_as_text_not_as_a_count) {
   time_point t = us(77);
   EXPECT_THROW(jx::from_variant(jx::variant(int64_t(5)), t), jx::exception);
   EXPECT_EQ(t.time_since_epoch().count(), 77);
   time_point_sec s(3);
   EXPECT_THROW(jx::from_variant(jx::variant(uint64_t(5)), s), jx::exception);
   EXPECT_EQ(s.sec_since_epoch(), 3u);
}

TEST(time_point, now_follows_the_system_clock) {
   auto read_clock = [] {
      return std::chrono::duration_cast<std::chrono::microseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
   };
   const int64_t before = read_clock();
   const int64_t now    = time_point::now().time_since_epoch().count();
   const int64_t after  = read_clock();
   EXPECT_LE(before, now);
   EXPECT_LE(now, after);
}

TEST(relative_time, words) {
   const struct {
      uint32_t    distance;
      const char* text;
   } cases[] = {
       {0, "0 second ago"},
       {1, "1 second ago"},
       {2, "2 seconds ago"},
       {89, "89 seconds ago"},
       {90, "2 minutes ago"},
       {149, "2 minutes ago"},
       {5369, "89 minutes ago"},
       {5370, "2 hours ago"},
       {322169, "89 hours ago"},
       {322170, "4 days ago"},
       {89 * 86400, "89 days ago"},
       {100 * 86400, "14 weeks ago"},
       {365 * 86400, "52 weeks ago"},
       {490 * 86400, "1 year, 4 months ago"},
       {500 * 86400, "1 year, 5 months ago"},
       {730 * 86400, "2 years ago"},
       {1770 * 86400, "4 years, 10 months ago"},
       {1800 * 86400, "4 years ago"},
       {2000 * 86400, "5 years ago"},
   };
   const time_point_sec reference(3000000000u);
   for (const auto& c : cases)
      EXPECT_EQ(jx::get_approximate_relative_time_string(time_point_sec(reference.sec_since_epoch() - c.distance),
                                                         reference, " ago"),
                c.text)
          << c.distance;
}

TEST(relative_time, future_and_extremes) {
   EXPECT_EQ(jx::get_approximate_relative_time_string(time_point_sec(1090), time_point_sec(1000), " ago"),
             "2 minutes in the future");
   // The distance is a signed 32-bit count: a reference far behind wraps around.
   EXPECT_EQ(jx::get_approximate_relative_time_string(time_point_sec(0), time_point_sec(0xffffffffu), " ago"),
             "1 second in the future");
   EXPECT_EQ(jx::get_approximate_relative_time_string(time_point_sec(0), time_point_sec(0x80000000u), " ago"),
             "68 years in the future");
   EXPECT_EQ(jx::get_approximate_relative_time_string(us(0), us(3000000), "!"), "3 seconds!");
}

} // namespace
