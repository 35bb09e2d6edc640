#pragma once
// Counts the rows of one long snapshot write and now and then logs how far it has come.

#include <cstdint>

namespace korvo::chain {

struct snapshot_written_row_counter {
   /// `name` is the writer's name() and must outlive the counter.
   snapshot_written_row_counter(uint64_t total, const char* name);

   /// Called once per written row. Every 50,000 rows, and at most once per five seconds,
   /// logs "${n} creation ${pct}% complete".
   void progress() {
      if (++count % report_every != 0) return;
      report();
   }

   static constexpr uint64_t report_every = 50'000;

   uint64_t count = 0;
   const uint64_t total;
   const char* const name;
   int64_t last_report_time;  ///< whole seconds since 1970

 private:
   void report();
};

}  // namespace korvo::chain
