// When a block run again does not reproduce the producer's id, the operator needs to see
// which header fields differ: one error line per differing field, and the finality extensions
// of both headers when their extensions differ.

#include "controller_impl.hpp"

#include <korvo/chain/finality_extension.hpp>

#include <jx/log/logger.hpp>

#include <variant>

namespace korvo::chain {
namespace {

template <typename T>
void report_if_different(const char* desc, const T& bv, const T& abv) {
   if (bv == abv) return;
   JX_ELOG("${desc}: ${bv} != ${abv}", ("desc", desc)("bv", bv)("abv", abv));
}

}  // namespace

void controller_impl::report_block_header_diff(const block_header& b, const block_header& ab) {
   report_if_different("timestamp", b.timestamp, ab.timestamp);
   report_if_different("producer", b.producer, ab.producer);
   report_if_different("confirmed", b.confirmed, ab.confirmed);
   report_if_different("previous", b.previous, ab.previous);
   report_if_different("transaction_mroot", b.transaction_mroot, ab.transaction_mroot);
   report_if_different("action_mroot", b.action_mroot, ab.action_mroot);
   report_if_different("schedule_version", b.schedule_version, ab.schedule_version);
   report_if_different("new_producers", b.new_producers, ab.new_producers);
   if (b.header_extensions == ab.header_extensions) return;
   report_if_different("header_extensions", b.header_extensions, ab.header_extensions);

   const auto b_exts = b.validate_and_extract_header_extensions();
   const auto ab_exts = ab.validate_and_extract_header_extensions();
   const uint16_t finality_id = finality_extension::extension_id();
   if (const auto it = b_exts.find(finality_id); it != b_exts.end())
      JX_ELOG("b  if: ${i}", ("i", std::get<finality_extension>(it->second)));
   if (const auto it = ab_exts.find(finality_id); it != ab_exts.end())
      JX_ELOG("ab if: ${i}", ("i", std::get<finality_extension>(it->second)));
}

}  // namespace korvo::chain
