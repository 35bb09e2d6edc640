#pragma once
// A settable replacement for the wall clock, for tests and replays. Once set it
// stays on for the life of the process; jx::time_point::now() then returns it.
#include <jx/time.hpp>

#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace jx {

class mock_time_traits {
public:
   // Both forms store the instant, enable the mock and then sleep 2 ms.
   static void set_now(const time_point& t);
   // The special values keep their own encodings: -infinity as INT64_MIN,
   // +infinity as INT64_MAX, not-a-date-time as INT64_MAX - 1.
   static void set_now(boost::posix_time::ptime t);

   // The stored instant as a calendar time, whether or not the mock is enabled.
   static boost::posix_time::ptime now();
   static time_point               jx_now();
   static bool                     is_enabled() { return mock_enabled_.load(); }

private:
   friend class time_point;
   static std::atomic<int64_t> now_;
   static std::atomic<bool>    mock_enabled_;
   static void                 sleep_after_set();
};

} // namespace jx
