#include <korvo/chain/blocks_dir_lock.hpp>

#include <korvo/chain/exceptions.hpp>

#include <jx/io/file_look.hpp>
#include <jx/variant_object.hpp>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace korvo::chain {

blocks_dir_lock::blocks_dir_lock(const std::filesystem::path& dir) {
   // No directory, nothing to protect; a look that fails says nothing, and stops the command.
   // (Whatever the command settled before this lock stays so: nothing is claimed of it.)
   bool is_directory = false;
   try {
      is_directory = jx::is_directory_at(dir);
   } catch (const jx::look_failure& e) {
      JX_THROW_EXCEPTION(block_log_exception, "Unable to lock the blocks directory ${dir}: ${why}",
                         ("dir", dir.generic_string())("why", std::string(e.what())));
   }
   if (!is_directory) return;
   const std::string lock_file = (dir / file_name).generic_string();
   try {
      _lock = jx::directory_lock::try_lock(dir, file_name);
   } catch (const jx::directory_lock::failure& e) {
      const int err = e.code().value();
      // Gone meanwhile: nothing left to protect.
      if (err == ENOENT) return;
      if (e.where() == jx::directory_lock::failure::step::open_directory)
         JX_THROW_EXCEPTION(block_log_exception,
                            "Unable to lock the blocks directory ${dir}: the directory cannot be opened for reading "
                            "(${why}); a command that changes the directory needs read and write access to it. "
                            "Nothing was changed",
                            ("dir", dir.generic_string())("why", std::strerror(err)));
      if (jx::directory_lock::no_lock_support(err))
         JX_THROW_EXCEPTION(block_log_exception,
                            "Unable to lock the blocks directory ${dir}: its file system supports no file locks "
                            "(${file}: ${why}), so other processes could not be kept out of it while it is changed. "
                            "Nothing was changed; keep the blocks directory on a file system with locks (on NFS, "
                            "with the lock service running)",
                            ("dir", dir.generic_string())("file", lock_file)("why", std::strerror(err)));
      if (e.where() == jx::directory_lock::failure::step::open_lock_file &&
          (err == EACCES || err == EPERM || err == EROFS))
         JX_THROW_EXCEPTION(block_log_exception,
                            "Unable to lock the blocks directory ${dir}: its lock file ${file} cannot be opened for "
                            "writing (${why}); a command that changes the directory needs write access to it. "
                            "Nothing was changed",
                            ("dir", dir.generic_string())("file", lock_file)("why", std::strerror(err)));
      JX_THROW_EXCEPTION(block_log_exception, "Unable to lock the blocks directory ${dir}: ${why}",
                         ("dir", dir.generic_string())("why", std::string(e.what())));
   } catch (const std::runtime_error& e) {
      JX_THROW_EXCEPTION(block_log_exception, "Unable to lock the blocks directory ${dir}: ${why}",
                         ("dir", dir.generic_string())("why", std::string(e.what())));
   }
   if (!_lock)
      JX_THROW_EXCEPTION(block_log_exception,
                         "The blocks directory ${dir} is in use by another process (a running node or another "
                         "block-log command that changes it); stop that process first. Nothing was changed",
                         ("dir", dir.generic_string()));
}

bool blocks_dir_lock::held_by_another_process(const std::filesystem::path& dir) {
   return jx::directory_lock::held_by_another_process(dir, file_name);
}

}  // namespace korvo::chain
