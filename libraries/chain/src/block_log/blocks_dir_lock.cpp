#include <korvo/chain/blocks_dir_lock.hpp>

#include <korvo/chain/exceptions.hpp>

#include <jx/variant_object.hpp>

#include <cerrno>
#include <system_error>

namespace korvo::chain {

blocks_dir_lock::blocks_dir_lock(const std::filesystem::path& dir) {
   std::error_code ec;
   if (!std::filesystem::is_directory(dir, ec)) return;
   try {
      _lock = jx::directory_lock::try_lock(dir);
   } catch (const std::system_error& e) {
      // Gone meanwhile: nothing left to protect.
      if (e.code().value() == ENOENT) return;
      JX_THROW_EXCEPTION(block_log_exception, "Unable to lock the blocks directory ${dir}: ${why}",
                         ("dir", dir.generic_string())("why", e.code().message()));
   }
   if (!_lock)
      JX_THROW_EXCEPTION(block_log_exception,
                         "The blocks directory ${dir} is in use by another process (a running node or another "
                         "block-log command that changes it); stop that process first. Nothing was changed",
                         ("dir", dir.generic_string()));
}

}  // namespace korvo::chain
