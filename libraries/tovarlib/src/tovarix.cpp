/*
 * Applies each undo-stack operation to the registered indices in turn, so that one call on the
 * database moves them together. The read-only flag is checked before the first index is touched,
 * so a refused call leaves the stacks as they were. Opening a session gathers one member session
 * per index, and the returned session owns them.
 */
#include <tovarix/tovarix.hpp>

namespace tovarix {

namespace detail {

void throw_read_only(const char* what) { boost::throw_exception(std::logic_error(what), BOOST_CURRENT_LOCATION); }

void throw_unregistered(const std::string& type_name) {
   boost::throw_exception(std::logic_error("no index is registered for " + type_name), BOOST_CURRENT_LOCATION);
}

void throw_unknown_key(const std::string& key_type, const std::string& key_text) {
   boost::throw_exception(std::out_of_range("unknown key (" + key_type + "): " + key_text), BOOST_CURRENT_LOCATION);
}

}  // namespace detail

database::database(const std::filesystem::path& dir, open_flags flags, uint64_t size, bool allow_dirty,
                   pinnable_mapped_file::map_mode mode)
    : _mapped_file(dir, flags == read_write, size, allow_dirty, mode),
      _opened_read_only(flags == read_only),
      _read_only_mode(flags == read_only) {}

database::database(int dir_fd, const std::filesystem::path& dir, open_flags flags, uint64_t size, bool allow_dirty,
                   pinnable_mapped_file::map_mode mode)
    : _mapped_file(dir_fd, dir, flags == read_write, size, allow_dirty, mode),
      _opened_read_only(flags == read_only),
      _read_only_mode(flags == read_only) {}

database::~database() {
   _all_indices.clear();
   _index_by_type.clear();
}

// Registrations are dropped before the file is closed, so revision() gives -1 afterwards even when
// closing the file throws.
void database::close() {
   _all_indices.clear();
   _index_by_type.clear();
   _mapped_file.close();
}

void database::unset_read_only_mode() {
   // The mode the file was opened in is fixed by the constructor; only a read-only mode switched
   // on later can be lifted.
   if (_opened_read_only)
      boost::throw_exception(
         std::logic_error("attempting to unset read_only_mode while database was opened as read only"),
         BOOST_CURRENT_LOCATION);
   _read_only_mode = false;
}

database::session database::start_undo_session(bool enabled) {
   // Checked ahead of the enabled flag, so a disabled session is refused too.
   if (_read_only_mode) detail::throw_read_only("attempting to start_undo_session in read-only mode");
   if (!enabled) return session();
   std::vector<std::unique_ptr<abstract_session>> sessions;
   // With the room reserved, push_back cannot throw after an index has opened its level.
   sessions.reserve(_all_indices.size());
   try {
      for (auto* idx : _all_indices) sessions.push_back(idx->start_undo_session(true));
   } catch (...) {
      // Each member session undoes its level; undone in the order they were opened.
      for (auto& s : sessions) s->undo();
      // If the third index throws, the first two are back at their old revision before the caller
      // sees the exception.
      throw;
   }
   return session(std::move(sessions));
}

int64_t database::revision() const {
   // The first index answers for the rest, which relies on their moving in step; -1 tells "none
   // registered" from revision 0.
   if (_all_indices.empty()) return -1;
   return _all_indices.front()->revision();
}

void database::undo() {
   if (_read_only_mode) detail::throw_read_only("attempting to undo in read-only mode");
   for (auto* idx : _all_indices) idx->undo();
}

void database::squash() {
   if (_read_only_mode) detail::throw_read_only("attempting to squash in read-only mode");
   for (auto* idx : _all_indices) idx->squash();
}

void database::commit(int64_t revision) {
   if (_read_only_mode) detail::throw_read_only("attempting to commit in read-only mode");
   for (auto* idx : _all_indices) idx->commit(revision);
}

void database::undo_all() {
   if (_read_only_mode) detail::throw_read_only("attempting to undo_all in read-only mode");
   for (auto* idx : _all_indices) idx->undo_all();
}

void database::set_revision(uint64_t revision) {
   if (_read_only_mode) detail::throw_read_only("attempting to set revision in read-only mode");
   for (auto* idx : _all_indices) idx->set_revision(revision);
}

}  // namespace tovarix
