/*
 * Decides whether a block with the given timestamp may activate a list of protocol features, and
 * throws protocol_feature_exception at the first entry that fails. Entries are taken in list
 * order; each must be recognized and ready, not yet active, and have its dependencies met. The
 * function changes nothing, so a normal return is the whole approval.
 */
#include <korvo/chain/controller/protocol_feature_checks.hpp>

#include <korvo/chain/exceptions.hpp>

#include <algorithm>

namespace korvo::chain {

void check_protocol_features(const protocol_feature_set& pfs, block_timestamp_type timestamp,
                             const boost::container::flat_set<jx::sha256>& currently_activated,
                             const std::vector<jx::sha256>& new_features) {
   // Readiness is judged at the block's own time, not at the local clock.
   const jx::time_point t = timestamp.to_time_point();
   for (size_t i = 0; i < new_features.size(); ++i) {
      const auto& f = new_features[i];
      switch (pfs.is_recognized(f, t)) {
         case recognized_t::unrecognized:
            JX_THROW_EXCEPTION(protocol_feature_exception, "protocol feature with digest '${digest}' is unrecognized",
                               ("digest", f));
         case recognized_t::disabled:
            JX_THROW_EXCEPTION(protocol_feature_exception, "protocol feature with digest '${digest}' is disabled",
                               ("digest", f));
         case recognized_t::too_early:
            JX_THROW_EXCEPTION(protocol_feature_exception,
                               "${timestamp} is too early for the earliest allowed activation time of the protocol "
                               "feature with digest '${digest}'",
                               ("digest", f)("timestamp", t));
         case recognized_t::ready:
            break;
         default:
            JX_THROW_EXCEPTION(protocol_feature_exception, "unexpected recognized_t status", );
      }

      if (currently_activated.find(f) != currently_activated.end())
         JX_THROW_EXCEPTION(protocol_feature_exception,
                            "protocol feature with digest '${digest}' has already been activated", ("digest", f));

      // A dependency counts when active before the block or listed earlier in this block.
      const auto earlier_end = new_features.begin() + static_cast<std::ptrdiff_t>(i);
      // Only entries before position i count, so the order of the list matters. If B depends on A
      // and neither is active, the list A, B passes, while B, A throws at B because nothing stands
      // before it.
      auto dependency_checker = [&](const jx::sha256& d) {
         return currently_activated.find(d) != currently_activated.end() ||
                std::find(new_features.begin(), earlier_end, d) != earlier_end;
      };
      if (!pfs.validate_dependencies(f, dependency_checker))
         JX_THROW_EXCEPTION(protocol_feature_exception,
                            "not all dependencies of protocol feature with digest '${digest}' have been activated",
                            ("digest", f));
   }
}

}  // namespace korvo::chain
