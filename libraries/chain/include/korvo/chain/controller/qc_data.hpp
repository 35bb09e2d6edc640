#pragma once
// The quorum-certificate data of a new tolvane block: the certificate it attaches (if any)
// and the QC claim its finality extension makes.

#include <korvo/chain/qc.hpp>

#include <optional>

namespace korvo::chain {

struct qc_data_t {
   std::optional<qc_t> qc;  ///< attached as the block's QC extension; empty when none is attached
   qc_claim_t qc_claim;     ///< (0, false) for empty data
};

}  // namespace korvo::chain
