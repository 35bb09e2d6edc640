/*
 * Opens a state database in a directory and builds around it the managers that snapshot work
 * needs, with a control object that has no pending block and throws when asked for its time.
 */
#include <korvo/chain/controller/standalone_snapshot_state.hpp>

#include <korvo/chain/exceptions.hpp>

namespace korvo::chain {

jx::time_point standalone_snapshot_state::no_block_controller::pending_block_time() const {
   JX_THROW_EXCEPTION(block_validate_exception, "no pending block");
}

standalone_snapshot_state::standalone_snapshot_state(const std::filesystem::path& state_dir, uint64_t size,
                                                     const chain_id_type& chain_id)
    : _db(state_dir, tovarix::database::read_write, size),
      _authorization(_control, _db),
      _resource_limits(_db, [](bool) -> resource_limits::resource_limits_deep_mind* { return nullptr; }),
      _state(_db, _authorization, _resource_limits, chain_id) {
   // The tables must be registered before rows can be created in them.
   add_state_indices(_db);
   _authorization.add_indices();
   _resource_limits.add_indices();
}

}  // namespace korvo::chain
