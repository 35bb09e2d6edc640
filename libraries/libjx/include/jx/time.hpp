/*
 * Represents durations and instants as integer counts: microseconds holds a signed 64-bit count,
 * time_point wraps one as the distance from the epoch, and time_point_sec keeps whole seconds in
 * 32 unsigned bits. The two instant types convert into each other implicitly; going to time_point
 * is exact, while coming back drops the fraction and the high bits. Mixed arithmetic on
 * time_point_sec with microseconds therefore passes through time_point. Text and dynamic-value
 * conversions are only declared here.
 */
#pragma once
// Durations and instants counted from 1970-01-01T00:00:00 UTC.
//
// Arithmetic on the counts wraps (two's complement) instead of overflowing, so no
// input can cause undefined behaviour; the counts are far from the limits in use.
#include <compare>
#include <cstdint>
#include <limits>
#include <string>

namespace jx {

// Only references to variant appear below, so the declaration is sufficient.
class variant;

namespace detail {
// Unsigned addition is defined modulo 2^64, and the cast back reinterprets the bits as signed: the
// largest int64_t plus 1 gives the smallest.
constexpr int64_t wrap_add(int64_t a, int64_t b) {
   return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
constexpr int64_t wrap_sub(int64_t a, int64_t b) {
   return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
// The low 64 bits of a product are the same for signed and unsigned operands, so negative factors
// also come out right.
constexpr int64_t wrap_mul(int64_t a, int64_t b) {
   return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}
} // namespace detail

class microseconds {
public:
   constexpr microseconds() : _count(0) {}
   // Explicit, so a bare integer cannot pass for a duration without its unit being stated.
   constexpr explicit microseconds(int64_t c) : _count(c) {}

   // Adding even one microsecond to this value wraps to the most negative count, so code that uses
   // it as a mark has to compare before it adds.
   static constexpr microseconds maximum() { return microseconds(std::numeric_limits<int64_t>::max()); }

   constexpr int64_t count() const { return _count; }
   // Division truncates toward zero: 1500000 gives 1 and -1500000 gives -1.
   constexpr int64_t to_seconds() const { return _count / 1000000; }

   friend constexpr microseconds operator+(const microseconds& a, const microseconds& b) {
      return microseconds(detail::wrap_add(a._count, b._count));
   }
   friend constexpr microseconds operator-(const microseconds& a, const microseconds& b) {
      return microseconds(detail::wrap_sub(a._count, b._count));
   }
   constexpr microseconds& operator+=(const microseconds& c) { return *this = *this + c; }
   constexpr microseconds& operator-=(const microseconds& c) { return *this = *this - c; }

   friend constexpr bool operator==(const microseconds&, const microseconds&) = default;
   friend constexpr auto operator<=>(const microseconds&, const microseconds&) = default;

private:
   int64_t _count;
};

// The product wraps once the argument exceeds 9223372036854 seconds in magnitude.
constexpr microseconds seconds(int64_t s) { return microseconds(detail::wrap_mul(s, 1000000)); }
constexpr microseconds milliseconds(int64_t s) { return microseconds(detail::wrap_mul(s, 1000)); }
constexpr microseconds minutes(int64_t m) { return seconds(detail::wrap_mul(m, 60)); }
constexpr microseconds hours(int64_t h) { return minutes(detail::wrap_mul(h, 60)); }
// The larger units chain down to seconds(): days(1) becomes 24 hours, 1440 minutes, 86400 seconds
// and finally a count of 86400000000.
constexpr microseconds days(int64_t d) { return hours(detail::wrap_mul(d, 24)); }

class time_point_sec;

// An instant with microsecond resolution. The count is signed, so instants before 1970 are
// representable and sort before the epoch.
class time_point {
public:
   constexpr time_point() = default;
   constexpr explicit time_point(microseconds e) : elapsed(e) {}

   // The system clock, or the mock time once jx::mock_time_traits::set_now was called.
   static time_point now();
   // The mark for "no deadline".
   static constexpr time_point maximum() { return time_point(microseconds::maximum()); }
   // This is the epoch, not the smallest representable instant; a time before 1970 compares less
   // than min().
   static constexpr time_point min() { return time_point(); }

   // Returns a reference to the member, so it must not outlive the time_point it came from.
   constexpr const microseconds& time_since_epoch() const { return elapsed; }
   // Only the low 32 bits of the seconds survive: one second before the epoch yields 4294967295.
   constexpr uint32_t sec_since_epoch() const { return static_cast<uint32_t>(elapsed.count() / 1000000); }

   // ISO 8601: YYYY-MM-DDTHH:MM:SS.mmm for instants from 1970 on; the signed
   // duration form (-HHMMSS[.ffffff]) before 1970.
   std::string to_iso_string() const;
   explicit operator std::string() const { return to_iso_string(); }
   static time_point from_iso_string(const std::string& s);

   friend constexpr bool operator==(const time_point&, const time_point&) = default;
   friend constexpr auto operator<=>(const time_point&, const time_point&) = default;

   constexpr time_point& operator+=(const microseconds& m) { elapsed += m; return *this; }
   constexpr time_point& operator-=(const microseconds& m) { elapsed -= m; return *this; }
   friend constexpr time_point operator+(const time_point& t, const microseconds& m) { return time_point(t.elapsed + m); }
   friend constexpr time_point operator-(const time_point& t, const microseconds& m) { return time_point(t.elapsed - m); }
   // The result is signed, and negative when a is the earlier instant.
   friend constexpr microseconds operator-(const time_point& a, const time_point& b) { return a.elapsed - b.elapsed; }

private:
   microseconds elapsed;
};

// A compact instant of whole seconds, covering the epoch up to 4294967295 seconds after it.
class time_point_sec {
public:
   constexpr time_point_sec() : utc_seconds(0) {}
   constexpr explicit time_point_sec(uint32_t seconds) : utc_seconds(seconds) {}
   // Truncates toward zero and keeps the low 32 bits.
   constexpr time_point_sec(const time_point& t)
       : utc_seconds(static_cast<uint32_t>(t.time_since_epoch().count() / 1000000)) {}

   // Not interchangeable with time_point::maximum(): converting that mark to this type keeps the
   // low 32 bits of 9223372036854, which is 2077252342.
   static constexpr time_point_sec maximum() { return time_point_sec(0xffffffffu); }
   static constexpr time_point_sec min() { return time_point_sec(0); }

   // Widening to int64_t comes first; even the largest value times 1000000 fits, so this direction
   // loses nothing.
   constexpr operator time_point() const {
      return time_point(seconds(static_cast<int64_t>(utc_seconds)));
   }
   constexpr uint32_t sec_since_epoch() const { return utc_seconds; }

   // YYYY-MM-DDTHH:MM:SS
   std::string to_iso_string() const;
   // YYYYMMDDTHHMMSS
   std::string to_non_delimited_iso_string() const;
   explicit operator std::string() const { return to_iso_string(); }
   static time_point_sec from_iso_string(const std::string& s);

   friend constexpr bool operator==(const time_point_sec&, const time_point_sec&) = default;
   friend constexpr auto operator<=>(const time_point_sec&, const time_point_sec&) = default;

   constexpr time_point_sec& operator=(const time_point& t) { return *this = time_point_sec(t); }
   // A plain integer means seconds here and wraps modulo 2^32: subtracting 1 from second 0 gives
   // 4294967295.
   constexpr time_point_sec& operator+=(uint32_t s) { utc_seconds += s; return *this; }
   constexpr time_point_sec& operator-=(uint32_t s) { utc_seconds -= s; return *this; }
   // The sum is formed in microseconds and then truncated. From second 10, adding 1500000
   // microseconds gives 11, and adding 500000 twice in separate steps leaves 10.
   constexpr time_point_sec& operator+=(microseconds m) { return *this = time_point_sec(time_point(*this) + m); }
   // Truncation applies after subtracting, so taking 500000 microseconds from second 10 gives 9.
   constexpr time_point_sec& operator-=(microseconds m) { return *this = time_point_sec(time_point(*this) - m); }
   friend constexpr time_point_sec operator+(time_point_sec t, uint32_t s) { return time_point_sec(t.utc_seconds + s); }
   friend constexpr time_point_sec operator-(time_point_sec t, uint32_t s) { return time_point_sec(t.utc_seconds - s); }
   // Unlike the uint32_t overload, this returns a time_point and so keeps the fraction; assigning
   // the result to a time_point_sec drops it again.
   friend constexpr time_point operator+(const time_point_sec& t, const microseconds& m) { return time_point(t) + m; }
   friend constexpr time_point operator-(const time_point_sec& t, const microseconds& m) { return time_point(t) - m; }
   // Going through time_point makes the difference signed: second 5 minus second 10 is -5000000
   // microseconds, where subtracting the unsigned fields would wrap.
   friend constexpr microseconds operator-(const time_point_sec& a, const time_point_sec& b) {
      return time_point(a) - time_point(b);
   }

private:
   uint32_t utc_seconds;
};

// The approximate distance of `event_time` from `relative_to_time` in words
// ("5 minutes ago", "2 hours in the future").
std::string get_approximate_relative_time_string(const time_point_sec& event_time,
                                                 const time_point_sec& relative_to_time,
                                                 const std::string&    ago = " ago");
// Both instants in a call must have the same type. Since each type converts implicitly to the
// other, a mixed call is ambiguous between the two overloads.
std::string get_approximate_relative_time_string(const time_point& event_time,
                                                 const time_point& relative_to_time,
                                                 const std::string& ago = " ago");

// Dynamic-value forms: the instants as ISO text, the duration as a signed count.
void to_variant(const microseconds& v, variant& out);
// Argument-dependent lookup finds these overloads, which is how the unqualified from_variant calls
// in the optional and record templates can reach them.
void from_variant(const variant& in, microseconds& v);
void to_variant(const time_point& v, variant& out);
void from_variant(const variant& in, time_point& v);
void to_variant(const time_point_sec& v, variant& out);
void from_variant(const variant& in, time_point_sec& v);

} // namespace jx
