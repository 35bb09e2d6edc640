/*
 * Keeps a process-wide test clock in two atomics: a count of microseconds since 1970 and a flag
 * that says the count is to be used. Both setters write the count first, raise the flag second and
 * then pause, so a thread that sees the flag finds a count already stored. Boost's special times
 * travel through the count as reserved values, which now() turns back; jx_now() hands out the raw
 * count.
 */
#include <jx/mock_time.hpp>

#include <boost/date_time/gregorian/gregorian_types.hpp>

#include <cerrno>
#include <ctime>
#include <limits>

namespace jx {

std::atomic<int64_t> mock_time_traits::now_{0};
std::atomic<bool>    mock_time_traits::mock_enabled_{false};

namespace {

// These sit at the ends of the int64 range, away from ordinary counts; set_now and now must use
// the same codes.
constexpr int64_t neg_infin_code = std::numeric_limits<int64_t>::min();
constexpr int64_t pos_infin_code = std::numeric_limits<int64_t>::max();
constexpr int64_t not_a_date_code = std::numeric_limits<int64_t>::max() - 1;

const boost::posix_time::ptime& epoch() {
   static const boost::posix_time::ptime e(boost::gregorian::date(1970, 1, 1));
   return e;
}

} // namespace

void mock_time_traits::sleep_after_set() {
   // Lets timers that wait on the clock see the change.
   timespec req{0, 2000000};
   timespec rem{};
   // A signal ends nanosleep early with the unslept time in rem, so each retry sleeps only what is
   // left.
   while (nanosleep(&req, &rem) == -1 && errno == EINTR)
      req = rem;
}

void mock_time_traits::set_now(const time_point& t) {
   now_.exchange(t.time_since_epoch().count());
   mock_enabled_.store(true);
   sleep_after_set();
}

void mock_time_traits::set_now(boost::posix_time::ptime t) {
   int64_t us;
   if (t.is_neg_infinity())
      us = neg_infin_code;
   else if (t.is_pos_infinity())
      us = pos_infin_code;
   else if (t.is_not_a_date_time())
      us = not_a_date_code;
   else
      us = (t - epoch()).total_microseconds();
   now_.exchange(us);
   mock_enabled_.store(true);
   sleep_after_set();
}

boost::posix_time::ptime mock_time_traits::now() {
   const int64_t us = now_.load();
   if (us == neg_infin_code)
      return boost::posix_time::ptime(boost::posix_time::neg_infin);
   if (us == pos_infin_code)
      return boost::posix_time::ptime(boost::posix_time::pos_infin);
   if (us == not_a_date_code)
      return boost::posix_time::ptime(boost::posix_time::not_a_date_time);
   // A count past the calendar's tick range cannot be added to the epoch without
   // overflowing; such an instant is later than any calendar time.
   const int64_t epoch_ticks = epoch().time_of_day().ticks() + epoch().date().day_number() * int64_t(86400000000LL);
   if (us > not_a_date_code - 1 - epoch_ticks)
      return boost::posix_time::ptime(boost::posix_time::pos_infin);
   return epoch() + boost::posix_time::microseconds(us);
}

time_point mock_time_traits::jx_now() { return time_point(microseconds(now_.load())); }

} // namespace jx
