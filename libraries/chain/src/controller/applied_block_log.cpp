// The info line written for each block that becomes the chain head, one form for blocks this
// node produced and one for blocks it received, and the matching metrics for the host.

#include "controller_impl.hpp"

#include <korvo/chain/transaction_object.hpp>

#include <jx/log/logger.hpp>

#include <string>

namespace korvo::chain {

namespace {

/// The id as the log lines show it: the 16 hex digits after the 8 that encode the number.
std::string short_id(const block_id_type& id) { return id.str().substr(8, 16); }

}  // namespace

// Reports the current chain head, so it has to run after the head was moved to the new block. The
// time is read once, which makes the log line and the metrics of one block agree.
void controller_impl::log_applied(controller::block_status s) const {
   const jx::time_point now = jx::time_point::now();
   const jx::time_point head_time = chain_head.timestamp().to_time_point();
   const uint32_t head_num = chain_head.block_num();

   // A node catching up writes one line in 1000 blocks.
   if (now - head_time > jx::microseconds(300'000'000) && head_num % 1000 != 0) return;
   // Like the catch-up return above, this skips the metrics callbacks as well as the log line.
   // Catch-up means a head more than 300 seconds old: head 5000 is still reported then, 5001 is
   // not.
   if (replaying) return;

   const signed_block_ptr& b = chain_head.block();
   // commit_block still holds the pending block; without one the totals are empty.
   const block_report no_report;
   // The empty report is a named local so that this reference stays valid to the end of the
   // function.
   const block_report& report = pending ? pending->_block_report : no_report;
   const uint64_t trx_count = b->transactions.size();
   auto& log = jx::logger::default_logger();

   // The status `incomplete` selects the form for produced blocks; any other status falls through
   // to the form for received ones.
   if (s == controller::block_status::incomplete) {
      // Testing the level first avoids building the strings and arguments when info logging is
      // off.
      if (log.is_enabled(jx::log_level::info)) {
         // The confirmation count is left out for blocks that carry the proper tolvane schedule
         // version, so the placeholder becomes an empty string.
         const std::string confs = b->schedule_version == block_header::proper_tolvane_schedule_version
                                       ? std::string()
                                       : ", confirmed: " + std::to_string(b->confirmed);
         log.log(JX_LOG_MESSAGE(info,
                                "Produced block ${id}... #${n} @ ${t} signed by ${p} [trxs: ${count}, lib: ${lib}${confs}, "
                                "net: ${net}, cpu: ${cpu} us, elapsed: ${et} us, producing time: ${tt} us]",
                                ("id", short_id(chain_head.id()))("n", b->block_num())("t", b->timestamp)(
                                    "p", b->producer)("count", trx_count)("lib", chain_head.irreversible_blocknum())(
                                    "confs", confs)("net", report.total_net_usage)("cpu", report.total_cpu_usage_us)(
                                    "et", report.total_elapsed_time.count())("tt", (now - report.start_time).count())));
      }
      // Outside the level test, so the host gets its numbers even with info logging off. The same
      // holds for the incoming metrics below.
      if (produced_block_metrics_cb) {
         produced_block_metrics m;
         m.subjective_bill_accounts = subjective_billing_state.account_bills().size();
         m.scheduled_trxs = db.get_index<generated_transaction_multi_index>().size();
         m.trxs = trx_count;
         m.cpu_usage_us = report.total_cpu_usage_us;
         m.total_elapsed_time_us = report.total_elapsed_time.count();
         m.total_time_us = (now - report.start_time).count();
         m.net_usage = report.total_net_usage;
         m.last_irreversible = chain_head.irreversible_blocknum();
         m.head_block_num = head_num;
         produced_block_metrics_cb(m);
      }
      // Keeps a produced block from also being reported as received.
      return;
   }

   if (log.is_enabled(jx::log_level::info)) {
      // Latency runs from the block's timestamp, applying time from the start of the block report.
      // Latency is divided down to whole milliseconds here, so 1234567 us shows as 1234.
      log.log(JX_LOG_MESSAGE(info,
                             "Received block ${id}... #${n} @ ${t} signed by ${p} [trxs: ${count}, lib: ${lib}, net: "
                             "${net}, cpu: ${cpu} us, elapsed: ${elapsed} us, applying time: ${time} us, latency: "
                             "${latency} ms]",
                             ("p", chain_head.producer())("id", short_id(chain_head.id()))("n", head_num)(
                                 "t", head_time)("count", trx_count)("lib", chain_head.irreversible_blocknum())(
                                 "net", report.total_net_usage)("cpu", report.total_cpu_usage_us)(
                                 "elapsed", report.total_elapsed_time.count())(
                                 "time", (now - report.start_time).count())(
                                 "latency", (now - head_time).count() / 1000)));
   }
   if (incoming_block_metrics_cb) {
      incoming_block_metrics m;
      m.trxs = trx_count;
      m.cpu_usage_us = report.total_cpu_usage_us;
      m.total_elapsed_time_us = report.total_elapsed_time.count();
      m.total_time_us = (now - report.start_time).count();
      m.net_usage = report.total_net_usage;
      // Stays in microseconds, unlike the latency in the log line, so the two differ by a factor
      // of 1000.
      m.block_latency_us = (now - head_time).count();
      m.last_irreversible = chain_head.irreversible_blocknum();
      m.head_block_num = head_num;
      incoming_block_metrics_cb(m);
   }
}

}  // namespace korvo::chain
