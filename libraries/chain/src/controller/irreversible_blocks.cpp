// Blocks that became irreversible leave the fork database for good: oldest first, each one is
// announced on irreversible_block, appended to the block log and committed in the state
// database (its undo history dropped); the last one handled becomes the fork database's new
// root. The block states that leave the fork database are released on the chain pool so the
// controller's thread does not pay for freeing them.

#include "controller_impl.hpp"

#include <korvo/chain/exceptions.hpp>

#include <jx/log/logger.hpp>

#include <boost/asio/post.hpp>
#include <boost/interprocess/exceptions.hpp>

#include <iterator>
#include <tuple>
#include <type_traits>
#include <utility>

namespace korvo::chain {

namespace {

using status_t = controller::apply_blocks_result_t::status_t;

/// Past this much time in one call in the irreversible read mode, the call returns
/// `incomplete` after the block at hand, when more remain.
constexpr jx::microseconds irreversible_time_budget(500'000);

template <typename BSP>
const block_id_type& id_of(const BSP& s) {
   if constexpr (std::is_same_v<BSP, block_state_ptr>)
      return s->id();
   else
      return s->id;
}

bool is_proper_tolvane(const signed_block& b) {
   return b.schedule_version == block_header::proper_tolvane_schedule_version;
}

/// The new LIB of the legacy fork database: the block at the reference head's irreversible
/// block number on the reference head's branch; all zero when there is none.
block_id_type legacy_new_lib_id(const controller_impl& c, const fork_database_legacy_t& forkdb) {
   block_state_legacy_ptr reference;
   if (c.read_mode == controller::db_read_mode::irreversible)
      reference = forkdb.head(include_root_t::no);
   else
      reference = forkdb.get_block(c.chain_head.id(), include_root_t::no);
   if (!reference) return block_id_type();
   const block_state_legacy_ptr lib =
       forkdb.search_on_branch(reference->id, reference->irreversible_blocknum(), include_root_t::no);
   return lib ? lib->id : block_id_type();
}

/// The values one call of log_irreversible carries through its pass.
struct irreversible_pass {
   block_id_type new_lib_id;
   uint32_t new_lib_num = 0;
   block_id_type root_id;
   controller::apply_blocks_result_t result;
   jx::time_point start;
};

template <typename ForkDB>
void run_pass(controller_impl& c, ForkDB& forkdb, irreversible_pass& p) {
   using branch_t = typename ForkDB::branch_t;
   const bool irreversible_mode = c.read_mode == controller::db_read_mode::irreversible;

   block_id_type reference_id;
   uint32_t reference_num = 0;
   bool has_reference = true;
   if (irreversible_mode) {
      const auto head = forkdb.head(include_root_t::no);
      has_reference = head != nullptr;
      if (head) {
         reference_id = id_of(head);
         reference_num = block_header::num_from_id(reference_id);
      }
   } else {
      reference_id = c.chain_head.id();
      reference_num = c.chain_head.block_num();
   }

   branch_t branch;  // newest first
   if (has_reference) {
      branch = p.new_lib_num <= reference_num ? forkdb.fetch_branch(reference_id, p.new_lib_id)
                                              : forkdb.fetch_branch(p.new_lib_id, reference_id);
   }

   try {
      for (auto it = branch.rbegin(); it != branch.rend(); ++it) {
         const auto& bsp = *it;
         if (!irreversible_mode && !bsp->validated.load()) break;
         const block_id_type& id = id_of(bsp);
         if (irreversible_mode) {
            status_t s = status_t::complete;
            if constexpr (std::is_same_v<ForkDB, fork_database_if_t>)
               s = c.apply_irreversible_block(forkdb, bsp);
            else
               s = c.block_applier->apply_block(c, block_handle(bsp), controller::block_status::complete, {});
            if (s != status_t::complete) {
               p.result.status = s;
               break;
            }
            ++p.result.num_blocks_applied;
         }

         c.emit(c.irreversible_block, std::tuple<const signed_block_ptr&, const block_id_type&>(bsp->block, id),
                __FILE__, __LINE__);
         // The block's own packed bytes go to the log; a block made without them is packed
         // here rather than written as an empty entry.
         if (!bsp->block->packed_bytes.empty())
            c.blocklog.append(bsp->block, id, bsp->block->packed_bytes);
         else
            c.blocklog.append(bsp->block, id, jx::raw::pack(*bsp->block));
         c.db.commit(block_header::num_from_id(id));
         p.root_id = id;

         if (is_proper_tolvane(*bsp->block) && c.fork_db.get_in_use() == fork_database::in_use_t::both) {
            c.fork_db.set_in_use(fork_database::in_use_t::tolvane);
            break;
         }
         if (irreversible_mode && !c.replaying && std::next(it) != branch.rend() &&
             c.configuration.clock() - p.start > irreversible_time_budget) {
            p.result.status = status_t::incomplete;
            break;
         }
      }
   } catch (...) {
      try {
         try {
            throw;
         }
         JX_RETHROW_EXCEPTIONS(warn, "", )
      } catch (const boost::interprocess::bad_alloc&) {
         // The state database is out of memory: the blocks logged so far are in the block
         // log and committed, so the root follows them before the error leaves.
         try {
            if (id_of(forkdb.root()) != p.root_id) forkdb.advance_root(p.root_id);
         } catch (...) {
         }
         throw;
      } catch (const jx::exception& e) {
         try {
            if (e.code() != interrupt_exception::code_value)
               JX_ELOG("Caught exception while logging irreversible: ${e}", ("e", e.to_detail_string()));
            if (id_of(forkdb.root()) != p.root_id) forkdb.advance_root(p.root_id);
         } catch (const jx::exception& e2) {
            JX_ELOG("Caught exception ${e2}, while processing exception ${e}",
                    ("e2", e2.to_detail_string())("e", e.what()));
         } catch (const std::exception& e2) {
            JX_ELOG("Caught exception ${e2}, while processing exception ${e}", ("e2", e2.what())("e", e.what()));
         }
         throw;
      }
   }

   if (const auto root = forkdb.root(); id_of(root) != p.root_id) {
      branch.push_back(root);
      forkdb.advance_root(p.root_id);
   }

   // Always queued, also when empty: the pool drops the last references to the states that
   // left the fork database.
   boost::asio::post(c.thread_pool.event_loop(), [branch = std::move(branch)]() {});
}

}  // namespace

controller::apply_blocks_result_t controller_impl::log_irreversible() {
   const bool has_root = fork_db.apply<bool>([](const auto& forkdb) { return forkdb.has_root(); });
   if (!has_root) JX_THROW_EXCEPTION(fork_database_exception, "fork database not properly initialized", );

   const std::optional<block_id_type> log_head_id = blocklog.head_id();
   const uint32_t lib_num =
       log_head_id ? block_header::num_from_id(*log_head_id) : blocklog.first_block_num() - 1;

   irreversible_pass p;
   fork_db.apply<void>([&](const auto& forkdb) {
      const auto root = forkdb.root();
      p.root_id = id_of(root);
      if (log_head_id) {
         if (p.root_id != *log_head_id)
            JX_THROW_EXCEPTION(fork_database_exception, "fork database root ${rid} does not match block log head ${hid}",
                               ("rid", p.root_id)("hid", *log_head_id));
      } else {
         const uint32_t root_num = block_header::num_from_id(p.root_id);
         if (lib_num != root_num)
            JX_THROW_EXCEPTION(fork_database_exception,
                               "The first block ${lib_num} when starting with an empty block log should be the block "
                               "after fork database root ${bn}.",
                               ("lib_num", lib_num)("bn", root_num));
      }
   });

   fork_db.apply<void>([&](const auto& forkdb) {
      using ForkDB = std::decay_t<decltype(forkdb)>;
      if constexpr (std::is_same_v<ForkDB, fork_database_if_t>)
         p.new_lib_id = forkdb.pending_tolvane_lib_id();
      else
         p.new_lib_id = legacy_new_lib_id(*this, forkdb);
   });
   p.new_lib_num = block_header::num_from_id(p.new_lib_id);

   if (lib_num >= p.new_lib_num) return {};

   p.start = configuration.clock();
   fork_db.apply<void>([&](auto& forkdb) { run_pass(*this, forkdb, p); });
   return p.result;
}

// In the irreversible read mode a tolvane block is re-executed just before it is logged. A
// block of the transition is held by the legacy fork database too, and only its legacy twin
// can be applied (the chain head is legacy until the first proper block): it is applied with
// the legacy fork database in use, and the tolvane state then gets the validation data the
// legacy application computed.
controller::apply_blocks_result_t::status_t controller_impl::apply_irreversible_block(fork_database_if_t& forkdb,
                                                                                      const block_state_ptr& bsp) {
   if (is_proper_tolvane(*bsp->block)) {
      if (std::holds_alternative<block_state_legacy_ptr>(chain_head.internal())) {
         block_state_ptr parent = forkdb.get_block(bsp->previous(), include_root_t::yes);
         if (!parent)
            JX_THROW_EXCEPTION(fork_database_exception,
                               "no tolvane block state for ${pid}, the parent of block ${n} ${id}",
                               ("pid", bsp->previous())("n", bsp->block_num())("id", bsp->id()));
         chain_head = block_handle(std::move(parent));
      }
      return block_applier->apply_block(*this, block_handle(bsp), controller::block_status::complete, {});
   }

   const auto in_use = fork_db.get_in_use();
   if (in_use == fork_database::in_use_t::tolvane) return status_t::complete;

   const block_state_legacy_ptr legacy = fork_db.apply_legacy<block_state_legacy_ptr>(
       [&](const fork_database_legacy_t& legacy_forkdb) { return legacy_forkdb.get_block(bsp->id(), include_root_t::no); });
   if (!legacy)
      JX_THROW_EXCEPTION(fork_database_exception, "no legacy block state for transition block ${n} ${id}",
                         ("n", bsp->block_num())("id", bsp->id()));
   // Looked up before the selector changes, so a missing parent leaves the selector as it was.
   const block_state_ptr parent = forkdb.get_block(legacy->header.previous, include_root_t::yes);
   if (!parent)
      JX_THROW_EXCEPTION(fork_database_exception, "no tolvane block state for ${pid}, the parent of block ${n} ${id}",
                         ("pid", legacy->header.previous)("n", bsp->block_num())("id", bsp->id()));
   fork_db.set_in_use(fork_database::in_use_t::legacy);

   const status_t s = block_applier->apply_block(*this, block_handle(legacy), controller::block_status::complete, {});
   if (legacy->action_mroot_tolvane && !bsp->valid)
      bsp->valid = parent->new_valid(*bsp, *legacy->action_mroot_tolvane, bsp->strong_digest);
   if (legacy->validated.load()) bsp->validated.store(true);
   forkdb.add(bsp, ignore_duplicate_t::yes);
   fork_db.set_in_use(s == status_t::complete ? fork_database::in_use_t::both : fork_database::in_use_t::legacy);
   return s;
}

}  // namespace korvo::chain
