#pragma once
// Test helper: a controller configured into a fresh temporary directory, with a small state
// database, and access to its implementation object.

#include "../../src/controller/controller_impl.hpp"
#include "support/held_clock.hpp"

#include <korvo/chain/controller.hpp>
#include <korvo/chain/protocol_feature_set.hpp>

#include <jx/filesystem.hpp>

#include <filesystem>
#include <memory>

namespace controller_test {

using namespace korvo::chain;

/// A configuration whose three directories lie in `dir`, with a 16 MiB state database, its
/// budgets reading `clock` (held still unless the test moves it).
inline controller::config config_in(const std::filesystem::path& dir,
                                    const brivon_test::held_clock& clock = brivon_test::held_clock()) {
   controller::config cfg;
   cfg.clock = clock.reader();
   cfg.state_dir = dir / "state";
   cfg.blocks_dir = dir / "blocks";
   cfg.finalizers_dir = dir / "finalizers";
   cfg.state_size = 16ull * 1024 * 1024;
   cfg.state_guard_size = 1024 * 1024;
   return cfg;
}

inline chain_id_type test_chain_id() { return chain_id_type(jx::sha256::hash(std::string("brivon-controller-test"))); }

struct controller_fixture {
   jx::temp_directory dir;
   brivon_test::held_clock clock;
   controller::config cfg = config_in(dir.path(), clock);
   std::unique_ptr<controller> ctl;

   controller& make() {
      ctl = std::make_unique<controller>(cfg, test_chain_id());
      return *ctl;
   }
   controller_impl& impl() { return ctl->impl(); }
   void destroy() { ctl.reset(); }

   std::filesystem::path chain_head_file() const { return cfg.state_dir / "chain_head.dat"; }
   std::filesystem::path fork_db_file() const { return cfg.blocks_dir / "reversible" / "fork_db.dat"; }
};

}  // namespace controller_test
