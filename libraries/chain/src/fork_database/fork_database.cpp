// The facade over the two modes' fork databases: the selector, the switch from the legacy
// mode, the branch from the head and the write of the file at destruction.

#include "block_state_access.hpp"

#include <korvo/chain/fork_database.hpp>

#include <jx/io/file_look.hpp>
#include <jx/log/logger.hpp>
#include <jx/variant_object.hpp>

#include <filesystem>

namespace korvo::chain {

fork_database::fork_database(const std::filesystem::path& data_dir) : data_dir(data_dir) {}

fork_database::~fork_database() {
   try {
      close();
   } catch (...) {
      // A destructor reports nothing; close() logs its own failures.
   }
}

bool fork_database::file_exists() const {
   return jx::status_of(file_path()).type() != std::filesystem::file_type::not_found;
}

std::size_t fork_database::size() const {
   return apply<std::size_t>([](const auto& db) { return db.size(); });
}

void fork_database::switch_from_legacy(const block_state_ptr& new_root) {
   const in_use_t v = in_use.load();
   if (v == in_use_t::legacy) {
      fork_db_tolvane.reset_root(new_root);
      if (fork_db_legacy.has_root()) {
         JX_DLOG("Switching fork_db from legacy to both", );
         in_use.exchange(in_use_t::both);
      } else {
         JX_DLOG("Switching fork_db from legacy to tolvane", );
         in_use.exchange(in_use_t::tolvane);
      }
   } else if (v == in_use_t::both) {
      auto& logger = jx::logger::default_logger();
      if (logger.is_enabled(jx::log_level::debug)) {
         const block_state_ptr root = fork_db_tolvane.root();
         const block_id_type fid = root ? fork_db_detail::id_of(*root) : block_id_type();
         const block_id_type rid = new_root ? fork_db_detail::id_of(*new_root) : block_id_type();
         JX_DLOG("Switching fork_db from legacy, already both root ${rid}, fork_db root ${fid}", ("rid", rid)("fid", fid));
      }
   }
}

std::vector<signed_block_ptr> fork_database::fetch_branch_from_head() const {
   return apply<std::vector<signed_block_ptr>>([](const auto& db) -> std::vector<signed_block_ptr> {
      const auto head = db.head(include_root_t::no);
      if (!head) return {};
      return db.fetch_block_branch(fork_db_detail::id_of(*head), UINT32_MAX);
   });
}

}  // namespace korvo::chain
