#pragma once
// The pending block: the one block the controller is building or applying, with the status it
// is applied under. Its stages (building, assembled, completed) come with block production;
// until then the controller only ever holds no pending block.

#include <korvo/chain/block_header.hpp>
#include <korvo/chain/controller.hpp>

#include <optional>

namespace korvo::chain {

struct pending_state {
   controller::block_status block_status = controller::block_status::ephemeral;
   std::optional<block_id_type> producer_block_id;
};

}  // namespace korvo::chain
