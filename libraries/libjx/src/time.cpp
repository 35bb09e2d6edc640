/*
 * Reads the current time, converts times to and from ISO text and variants, and words the distance
 * between two times. Formatting splits a count of seconds into calendar fields with integer
 * arithmetic, while parsing goes through Boost's date types and measures from 1970. The sub-second
 * form builds on the whole-second one in both directions and handles only the milliseconds itself.
 * now() follows the mock clock once that has been switched on.
 */
#include <jx/time.hpp>

#include <jx/exception/exception.hpp>
#include <jx/mock_time.hpp>
#include <jx/string.hpp>
#include <jx/variant.hpp>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/date_time/posix_time/time_parsers.hpp>

#include <chrono>
#include <cstdio>

namespace jx {

// The flag is read before the count, the reverse of the order in which set_now writes them, so a
// raised flag comes with a stored count.
time_point time_point::now() {
   if (mock_time_traits::mock_enabled_.load())
      return mock_time_traits::jx_now();
   const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
   return time_point(microseconds(ns / 1000));
}

namespace {

struct civil_time {
   int64_t  year;
   unsigned month, day, hour, minute, second;
};

// Calendar fields of a count of seconds since 1970 (proleptic Gregorian, UTC).
// The calendar covers the years 1400 to 9999; anything outside fails as the
// calendar itself does.
civil_time to_civil(int64_t secs) {
   // 1400-01-01T00:00:00 and 9999-12-31T23:59:59 as seconds since 1970.
   constexpr int64_t first = -17987443200LL;
   constexpr int64_t last  = 253402300799LL;
   if (secs < first || secs > last)
      throw boost::gregorian::bad_year();

   int64_t days = secs / 86400;
   int64_t rem  = secs % 86400;
   // C++ division rounds toward zero, but a day must start at or before its instant: -1 gives rem
   // 86399 on day -1, which is 1969-12-31T23:59:59.
   if (rem < 0) {
      rem += 86400;
      --days;
   }
   // Days to civil date (era-based, valid for the whole proleptic calendar).
   const int64_t  z   = days + 719468;
   // The shift by 719468 makes day 0 the 1st of March of year 0, and 146097 days make one 400-year
   // era. Years that start in March have the leap day last, so it does not disturb the month
   // formula. For 1970-01-01: era 4, doe 135080, yoe 369, doy 306, mp 10.
   const int64_t  era = (z >= 0 ? z : z - 146096) / 146097;
   const unsigned doe = static_cast<unsigned>(z - era * 146097);
   const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
   const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
   const unsigned mp  = (5 * doy + 2) / 153;
   civil_time     c;
   c.day    = doy - (153 * mp + 2) / 5 + 1;
   // mp counts from March as 0, so 10 and 11 are January and February, which belong to the next
   // calendar year; the line below adds it: 369 + 1600 + 1 = 1970.
   c.month  = mp < 10 ? mp + 3 : mp - 9;
   c.year   = static_cast<int64_t>(yoe) + era * 400 + (c.month <= 2 ? 1 : 0);
   c.hour   = static_cast<unsigned>(rem / 3600);
   c.minute = static_cast<unsigned>(rem % 3600 / 60);
   c.second = static_cast<unsigned>(rem % 60);
   return c;
}

std::string iso_extended(int64_t secs) {
   const civil_time c = to_civil(secs);
   char             buf[32];
   // to_civil limits the year to four digits, so the 19 characters and the terminator fit in buf.
   std::snprintf(buf, sizeof(buf), "%04d-%02u-%02uT%02u:%02u:%02u", static_cast<int>(c.year), c.month, c.day, c.hour,
                 c.minute, c.second);
   return buf;
}

std::string iso_basic(int64_t secs) {
   const civil_time c = to_civil(secs);
   char             buf[32];
   std::snprintf(buf, sizeof(buf), "%04d%02u%02uT%02u%02u%02u", static_cast<int>(c.year), c.month, c.day, c.hour,
                 c.minute, c.second);
   return buf;
}

// A negative count as a signed duration: -HHMMSS, with .ffffff when not whole seconds.
std::string negative_duration_text(int64_t count) {
   if (count == std::numeric_limits<int64_t>::min())
      return "-infinity";
   // Negating as unsigned avoids signed overflow. For -1500000 this leaves 1 second and a fraction
   // of 500000, printed as -000001.500000; hours take more than two digits when needed.
   const uint64_t abs   = 0 - static_cast<uint64_t>(count);
   const uint64_t frac  = abs % 1000000;
   const uint64_t total = abs / 1000000;
   char           buf[48];
   int n = std::snprintf(buf, sizeof(buf), "-%02llu%02llu%02llu", static_cast<unsigned long long>(total / 3600),
                         static_cast<unsigned long long>(total % 3600 / 60),
                         static_cast<unsigned long long>(total % 60));
   if (frac != 0)
      std::snprintf(buf + n, sizeof(buf) - n, ".%06llu", static_cast<unsigned long long>(frac));
   return buf;
}

// Built on first use, so it is also ready for code that runs during static initialization.
const boost::posix_time::ptime& epoch_1970() {
   static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
   return epoch;
}

} // namespace

// Counts before 1970 are written as a signed duration, not as a date. The milliseconds are cut,
// not rounded: 1999999 ends in 01.999. A time past the year 9999 makes to_civil throw.
std::string time_point::to_iso_string() const {
   const int64_t count = elapsed.count();
   if (count < 0)
      return negative_duration_text(count);
   std::string text = iso_extended(count / 1000000);
   char        ms[8];
   std::snprintf(ms, sizeof(ms), ".%03u", static_cast<unsigned>(count % 1000000 / 1000));
   text += ms;
   return text;
}

std::string time_point_sec::to_iso_string() const { return iso_extended(utc_seconds); }

std::string time_point_sec::to_non_delimited_iso_string() const { return iso_basic(utc_seconds); }

time_point_sec time_point_sec::from_iso_string(const std::string& s) {
   try {
      boost::posix_time::ptime pt;
      // A dash after the four-digit year selects the delimited form, as in 2024-01-02T03:04:05;
      // anything else is read as 20240102T030405.
      if (s.size() >= 5 && s[4] == '-') {
         const auto  t    = s.find('T');
         std::string date = s.substr(0, t);
         std::string tod  = t == std::string::npos ? std::string() : s.substr(t + 1);
         pt = boost::posix_time::ptime(boost::date_time::parse_date<boost::gregorian::date>(date),
                                       boost::date_time::str_from_delimited_time_duration<
                                           boost::posix_time::time_duration, char>(tod));
      } else {
         pt = boost::date_time::parse_iso_time<boost::posix_time::ptime>(s, 'T');
      }
      // Special values have no distance from 1970 in seconds, so they are refused before the
      // subtraction; the exception passes through the handler below like a parse error.
      if (pt.is_special())
         throw std::out_of_range("time is not a calendar instant");
      const int64_t secs = (pt - epoch_1970()).total_seconds();
      return time_point_sec(static_cast<uint32_t>(secs));
   }
   JX_RETHROW_EXCEPTIONS(warn, "unable to convert ISO-formatted string to jx::time_point_sec")
}

time_point time_point::from_iso_string(const std::string& s) {
   try {
      const auto dot = s.find('.');
      if (dot == std::string::npos)
         return time_point(time_point_sec::from_iso_string(s));

      std::string frac = s.substr(dot);
      // Replacing the dot by 1 keeps leading zeros in place: ".05" becomes "105", is padded to
      // "1050", and taking off 1000 leaves 50 ms.
      frac[0]          = '1';
      while (frac.size() < 4)
         frac.push_back('0');
      // Milliseconds are the first three fraction digits; further digits are checked
      // but dropped, so a long fraction cannot overflow the conversion.
      if (frac.size() > 4) {
         const bool all_digits = frac.find_first_not_of("0123456789") == std::string::npos;
         // A fraction with another character in it stays uncut, so to_int64 meets that character
         // and throws: ".123Z" is an error.
         if (all_digits)
            frac.resize(4);
      }
      const int64_t ms = to_int64(frac);
      // The whole text goes to the seconds parser, whose total_seconds() drops the fraction, so it
      // is not counted twice.
      return time_point(time_point_sec::from_iso_string(s)) + milliseconds(ms - 1000);
   }
   JX_RETHROW_EXCEPTIONS(warn, "unable to convert ISO-formatted string to jx::time_point")
}

// Moves to the next larger unit once the count reaches a threshold, rounding to the nearest at
// each step up to weeks. The suffix is joined on directly, so `ago` must bring its own leading
// space.
std::string get_approximate_relative_time_string(const time_point_sec& event_time,
                                                 const time_point_sec& relative_to_time, const std::string& ago) {
   std::string suffix = ago;
   // The signed distance in seconds, computed without overflow.
   const int32_t d = static_cast<int32_t>(relative_to_time.sec_since_epoch() - event_time.sec_since_epoch());
   uint32_t      seconds_ago;
   if (d < 0) {
      suffix      = " in the future";
      seconds_ago = 0u - static_cast<uint32_t>(d);
   } else {
      seconds_ago = static_cast<uint32_t>(d);
   }

   auto unit = [](uint32_t count, const char* word) {
      std::string r = std::to_string(count) + word;
      if (count > 1)
         r += "s";
      return r;
   };

   if (seconds_ago < 90)
      return unit(seconds_ago, " second") + suffix;
   // Adding half a unit rounds to the nearest: 90 seconds give 2 minutes.
   const uint32_t minutes_ago = (seconds_ago + 30) / 60;
   if (minutes_ago < 90)
      return unit(minutes_ago, " minute") + suffix;
   const uint32_t hours_ago = (minutes_ago + 30) / 60;
   if (hours_ago < 90)
      return unit(hours_ago, " hour") + suffix;
   const uint32_t days_ago = (hours_ago + 12) / 24;
   if (days_ago < 90)
      return unit(days_ago, " day") + suffix;
   const uint32_t weeks_ago = (days_ago + 3) / 7;
   if (weeks_ago < 70)
      return unit(weeks_ago, " week") + suffix;
   // At least 487 days are left at this point, so there is at least one full year. 487 days give 1
   // year and (122 + 15) / 30 = 4 months.
   const uint32_t years_ago = days_ago / 365;
   std::string    result    = unit(years_ago, " year");
   // Months are added only below about five years.
   if ((days_ago + 15) / 30 < 60) {
      const uint32_t months_ago = (days_ago - years_ago * 365 + 15) / 30;
      if (months_ago >= 1)
         result += ", " + unit(months_ago, " month");
   }
   return result + suffix;
}

std::string get_approximate_relative_time_string(const time_point& event_time, const time_point& relative_to_time,
                                                 const std::string& ago) {
   return get_approximate_relative_time_string(time_point_sec(event_time), time_point_sec(relative_to_time), ago);
}

// Durations travel as a plain microsecond count; the two time types below travel as ISO text, so a
// time_point keeps only its milliseconds.
void to_variant(const microseconds& v, variant& out) { out = variant(v.count()); }
void from_variant(const variant& in, microseconds& v) { v = microseconds(in.as_int64()); }

void to_variant(const time_point& v, variant& out) { out = variant(v.to_iso_string()); }
void from_variant(const variant& in, time_point& v) { v = time_point::from_iso_string(in.as_string()); }

void to_variant(const time_point_sec& v, variant& out) { out = variant(v.to_iso_string()); }
void from_variant(const variant& in, time_point_sec& v) { v = time_point_sec::from_iso_string(in.as_string()); }

} // namespace jx
