#pragma once
// A chain of tolvane blocks (the finality header extension, the tolvane transaction root) with
// many receipts each: enough that the root of one block is a tree the merkle pool would split.

#include "support/block_generator.hpp"

#include <korvo/chain/block.hpp>
#include <korvo/chain/block_log.hpp>
#include <korvo/chain/controller/block_merkle_roots.hpp>
#include <korvo/chain/finality_extension.hpp>
#include <korvo/chain/genesis_state.hpp>

#include <jx/io/raw.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace korvo::chain::test_support {

/// Blocks 1..`count`, unsigned, each a tolvane block of `receipts` receipts, ids linked.
inline std::vector<signed_block_ptr> large_tolvane_blocks(uint32_t count, uint32_t receipts) {
   block_generator::options o;
   o.sign = false;
   o.receipts_per_block = receipts;
   block_generator gen(o);
   std::vector<signed_block_ptr> blocks = gen.next(count);
   for (size_t i = 0; i < blocks.size(); ++i) {
      auto b = std::make_shared<signed_block>(*blocks[i]);
      if (i > 0) b->previous = blocks[i - 1]->calculate_id();
      b->schedule_version = block_header::proper_tolvane_schedule_version;
      b->transaction_mroot = calculate_trx_merkle(b->transactions, true);
      finality_extension f;
      f.qc_claim = qc_claim_t{b->block_num() - 1, false};
      b->header_extensions = {{finality_extension::extension_id(), jx::raw::pack(f)}};
      b->packed_bytes = pack_signed_block(*b);
      blocks[i] = b;
   }
   return blocks;
}

/// A new unpruned log in `dir` holding `blocks` (from block 1).
inline void write_blocks(const std::filesystem::path& dir, const std::vector<signed_block_ptr>& blocks) {
   std::filesystem::create_directories(dir);
   block_log log(dir, block_log_config(basic_blocklog_config{}));
   for (size_t i = 0; i < blocks.size(); ++i) {
      if (i == 0) log.reset(genesis_state(), blocks[0]);
      else log.append(blocks[i], blocks[i]->calculate_id());
   }
   log.flush();
}

}  // namespace korvo::chain::test_support
