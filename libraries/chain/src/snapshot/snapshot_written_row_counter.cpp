/*
 * Logs how far the writing of a snapshot has come, leaving at least four seconds between two
 * messages. The interval starts at construction and again after each message.
 */
#include <korvo/chain/snapshot/snapshot_written_row_counter.hpp>

#include <jx/log/logger.hpp>
#include <jx/time.hpp>

namespace korvo::chain {

namespace {
int64_t now_seconds() { return jx::time_point::now().time_since_epoch().count() / 1000000; }
}  // namespace

snapshot_written_row_counter::snapshot_written_row_counter(uint64_t total, const char* name)
    : total(total), name(name), last_report_time(now_seconds()) {}

void snapshot_written_row_counter::report() {
   const int64_t now = now_seconds();
   // In whole seconds: after a report at 100, calls up to 104 return here and one at 105 logs.
   if (now - last_report_time <= 4) return;
   // With nothing expected every row is beyond the total: report it as complete.
   const double ratio = total == 0 ? 1.0 : static_cast<double>(count) / static_cast<double>(total);
   const double pct = ratio * 100.0;
   // Cut, not rounded: 199 of 200 rows show 99, and 250 of 200 show 100.
   const uint32_t shown = pct > 100.0 ? 100u : static_cast<uint32_t>(pct);
   JX_ILOG("${n} creation ${pct}% complete", ("n", name)("pct", shown));
   last_report_time = now_seconds();
}

}  // namespace korvo::chain
