#pragma once
// A fresh state database with every table a snapshot fills, the two managers that own
// sections and the snapshot_state over them: what a tool needs to load a snapshot and write
// it again without running a chain. No block is ever built on it.

#include <korvo/chain/authorization/authorization_controller.hpp>
#include <korvo/chain/authorization_manager.hpp>
#include <korvo/chain/controller/state_snapshot.hpp>
#include <korvo/chain/resource_limits.hpp>

#include <tovarix/tovarix.hpp>

#include <cstdint>
#include <filesystem>

namespace korvo::chain {

class standalone_snapshot_state {
 public:
   /// Creates the database in `state_dir` with `size` bytes and registers every table.
   standalone_snapshot_state(const std::filesystem::path& state_dir, uint64_t size, const chain_id_type& chain_id);
   standalone_snapshot_state(const standalone_snapshot_state&) = delete;
   standalone_snapshot_state& operator=(const standalone_snapshot_state&) = delete;

   tovarix::database& db() { return _db; }
   authorization_manager& authorization() { return _authorization; }
   resource_limits::resource_limits_manager& resource_limits() { return _resource_limits; }
   snapshot_state& state() { return _state; }

 private:
   /// Permission changes need a block time; nothing here builds blocks.
   struct no_block_controller : authorization_controller {
      jx::time_point pending_block_time() const override;
      authorization_deep_mind* get_deep_mind_logger(bool) const override { return nullptr; }
      bool is_builtin_activated(builtin_protocol_feature_t) const override { return false; }
   };

   no_block_controller _control;
   tovarix::database _db;
   authorization_manager _authorization;
   resource_limits::resource_limits_manager _resource_limits;
   snapshot_state _state;
};

}  // namespace korvo::chain
