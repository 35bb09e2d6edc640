// The file "fork_db.dat": reading it into the two instances and writing them back.
//
// Layout (little-endian): magic u32, version u32 (3 written; 1 and 3 read), then for version
// 3 the in-use selector u32, the legacy flag byte and section, the tolvane flag byte and
// section; version 1 holds one legacy section right after the header. A section is the
// pending tolvane LIB id (32 bytes), the packed root, a LEB128 count and that many packed
// block states in ascending fork-choice order, the head last.
//
// A load reads everything into fresh instances and installs them only when the whole file
// was accepted: a damaged file leaves the fork database as it was (empty at startup), never
// half filled.

#include "fork_database_impl.hpp"

#include <jx/io/made_folder.hpp>
#include <jx/io/walked_path.hpp>
#include <jx/filesystem.hpp>
#include <jx/io/cfile.hpp>
#include <jx/io/file_look.hpp>
#include <jx/io/durable_file.hpp>
#include <jx/io/raw.hpp>
#include <jx/io/regular_input.hpp>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace korvo::chain {

namespace {

/// Stored states the node dereferences later must be complete. The root is the exception
/// for its block: a node started from a snapshot has a root without one.
template <typename BS>
void check_stored_state(const BS& s, const std::filesystem::path& file, bool is_root) {
   if (!s.block && !is_root)
      JX_THROW_EXCEPTION(fork_database_exception, "Fork database file '${filename}' holds block state ${id} without its block",
                         ("filename", file)("id", fork_db_detail::id_of(s)));
   // Asked of the root too, unlike the block above.
   if (!s.activated_protocol_features)
      JX_THROW_EXCEPTION(fork_database_exception,
                         "Fork database file '${filename}' holds block state ${id} without its activated protocol features",
                         ("filename", file)("id", fork_db_detail::id_of(s)));
}

template <typename BSP>
BSP read_block_state(jx::cfile_datastream& ds, const std::filesystem::path& file, bool is_root) {
   // The state is built by default and filled in place, then checked before any caller sees it, so
   // an incomplete one never reaches an index.
   auto s = std::make_shared<typename BSP::element_type>();
   jx::raw::unpack(ds, *s);
   check_stored_state(*s, file, is_root);
   return s;
}

}  // namespace

// ---- the writer ----

fork_db_file_writer::fork_db_file_writer(const std::filesystem::path& file) {
   // A file that cannot be opened is recorded here instead of thrown. Later writes are then
   // dropped and commit() returns false, so the caller has one place to look for failure.
   try {
      _out = std::make_unique<jx::durable_file_writer>(file);
   } catch (const std::exception& e) {
      fail(e.what());
   }
}

fork_db_file_writer::~fork_db_file_writer() = default;

bool fork_db_file_writer::write(const char* d, std::size_t n) {
   // Returns true even when the bytes are dropped. Packing code therefore runs to its end after a
   // failure, and the result of commit() is what tells whether the file was written.
   if (!_out || failed()) return true;
   try {
      _out->write(d, n);
   } catch (const std::exception& e) {
      fail(e.what());
   }
   return true;
}

void fork_db_file_writer::fail(const std::string& what) {
   // The first failure is kept, since later ones are usually its consequences. An empty message
   // gets a text because an empty _error would let a later failure take its place.
   if (_error.empty()) _error = what.empty() ? std::string("unknown failure") : what;
   _out.reset();  // removes the temporary file; the old file stays
}

bool fork_db_file_writer::commit() {
   // False after any earlier failure, and also on a second call, because a successful commit drops
   // _out below.
   if (!_out || failed()) return false;
   try {
      _out->commit();
   } catch (const std::exception& e) {
      fail(e.what());
      return false;
   }
   _out.reset();
   return true;
}

// ---- one section ----

template <typename BSP>
void fork_database_t<BSP>::open(jx::cfile_datastream& ds, const fork_db_validator_t& validator,
                                const std::filesystem::path& file) {
   // Filled apart from this instance: if a read or an add throws, fresh is destroyed and this
   // instance keeps its contents. The inner block ends the lock on fresh's mutex before the swap.
   fork_database_t fresh;
   {
      auto& f = *fresh.my;
      std::lock_guard g(f.impl_mutex);
      block_id_type pending;
      jx::raw::unpack(ds, pending);
      f.reset_root_impl(read_block_state<BSP>(ds, file, true));
      // The id is read before the root but set after it, so the stored value is the one that
      // remains whatever the root reset does to that field.
      f.set_pending_tolvane_lib_id_impl(pending);
      jx::unsigned_int count;
      jx::raw::unpack(ds, count);
      // A count of 0 leaves just the root. Each of these states must carry its block, and each
      // passes through the caller's validator as it is added.
      for (uint32_t i = 0; i < count.value; ++i)
         f.add_impl(read_block_state<BSP>(ds, file, false), ignore_duplicate_t::no, true, validator);
   }
   swap(fresh);
}

template <typename BSP>
void fork_database_t<BSP>::close(fork_db_file_writer& out) {
   // Held until the index is cleared, so the count, the states and the logged head describe one
   // moment. A root must exist, as it is dereferenced below; fork_database::close() calls this
   // only for an instance that is_valid() accepts.
   std::lock_guard g(my->impl_mutex);
   auto& m = *my;
   const auto& r = *m.root;
   const uint32_t rn = fork_db_detail::logged_num_of(r);
   if (const BSP head = m.head_impl(include_root_t::no)) {
      // The logged figure is the head's distance from the root, not the number of states written.
      // With root 100 and head 103 it is 3, even if two more blocks on other branches are stored
      // as well.
      const uint32_t hn = fork_db_detail::logged_num_of(*head);
      JX_ILOG("Writing fork_database ${b} blocks with root ${rn}:${r} and head ${hn}:${h}",
              ("b", uint32_t(hn - rn))("rn", rn)("r", fork_db_detail::id_of(r))("hn", hn)("h", fork_db_detail::id_of(*head)));
   } else {
      JX_ILOG("Writing empty fork_database with root ${rn}:${r}", ("rn", rn)("r", fork_db_detail::id_of(r)));
   }
   // The order must match what open() unpacks: pending id, root, count, states. Failures go to the
   // writer instead of the caller, so the facade can still close the other instance and report
   // once at commit.
   try {
      jx::raw::pack(out, m.pending_tolvane_lib_id);
      jx::raw::pack(out, r);
      jx::raw::pack(out, jx::unsigned_int(static_cast<uint32_t>(m.index.size())));
      const auto& fc = m.index.template get<fork_db_detail::by_fork_choice>();
      // The index sorts greatest first, so it is walked backwards to write ascending. Keys (7,12),
      // (7,11), (6,11) in the index go out as (6,11), (7,11), (7,12).
      for (auto it = fc.rbegin(); it != fc.rend(); ++it) jx::raw::pack(out, *it->bsp);
   } catch (const jx::exception& e) {
      out.fail(e.to_string());
   } catch (const std::exception& e) {
      out.fail(e.what());
   } catch (...) {
      out.fail("unknown failure");
   }
   // Runs after a failed write too: once closed, the instance no longer holds its non-root states
   // in the index.
   m.index.clear();
}

// The template bodies live in this .cpp, so other translation units link against these
// instantiations. A further block state pointer type needs its own pair here.
template void fork_database_t<block_state_legacy_ptr>::open(jx::cfile_datastream&, const fork_db_validator_t&,
                                                            const std::filesystem::path&);
template void fork_database_t<block_state_ptr>::open(jx::cfile_datastream&, const fork_db_validator_t&,
                                                     const std::filesystem::path&);
template void fork_database_t<block_state_legacy_ptr>::close(fork_db_file_writer&);
template void fork_database_t<block_state_ptr>::close(fork_db_file_writer&);

// ---- the facade ----

void fork_database::open(const fork_db_validator_t& validator) {
   // Walked by descriptors, made and removed through them (from the folder the command holds).
   if (!jx::is_directory_at(data_dir)) jx::make_folders(data_dir);
   const std::filesystem::path file = file_path();
   // Done before looking for the file itself, so leftovers of an interrupted write go away even
   // when there is no fork_db.dat to load.
   jx::remove_abandoned_temporaries(file);
   if (!std::filesystem::exists(jx::status_of(file))) return;
   // Loading comes before removal: if it throws, the file stays on disk. After the removal the
   // state is held in memory alone until close() writes a new file.
   load(validator);
   const jx::walked_path at = jx::walk_to_name(file, false);
   // A file already gone counts as removed. The unlink is tried only when the walk reached the
   // folder, which is why the error code below comes from errno in one case and from the walk in
   // the other.
   if (!at.reached() || (::unlinkat(at.dir_fd(), at.name().c_str(), 0) != 0 && errno != ENOENT))
      throw std::filesystem::filesystem_error("cannot remove", file,
                                              std::error_code(at.reached() ? errno : at.error(), std::generic_category()));
}

void fork_database::open_read_only(const fork_db_validator_t& validator) {
   // Set before anything can return or throw, so that close(), which the destructor also calls,
   // writes nothing whatever happens here. Unlike open(), this leaves the file in place.
   read_only = true;
   if (!std::filesystem::exists(jx::status_of(file_path()))) return;
   load(validator);
}

void fork_database::load(const fork_db_validator_t& validator) {
   const std::filesystem::path file = file_path();
   try {
      // Opened without waiting: a named pipe there would block a plain open for good.
      auto in = jx::regular_input::open(file);
      if (const auto& reason = in.refusal())
         JX_THROW_EXCEPTION(fork_database_exception, "cannot read ${filename}: ${reason}",
                            ("filename", file.generic_string())("reason", *reason));
      jx::cfile f;
      f.set_path(file);
      f.adopt(in.release(), "rb", in.open_error());
      jx::cfile_datastream ds(f);

      uint32_t totem = 0;
      jx::raw::unpack(ds, totem);
      // Checked ahead of the version, because in a foreign file the next four bytes mean nothing.
      if (totem != magic_number)
         JX_THROW_EXCEPTION(fork_database_exception,
                            "Fork database file '${filename}' has unexpected magic number: ${actual_totem}. Expected ${t}",
                            ("filename", file)("actual_totem", totem)("t", magic_number));
      uint32_t version = 0;
      jx::raw::unpack(ds, version);
      // Needs its own test: 2 lies inside the supported range, so the check below would let it
      // through and it would be parsed with the version 3 layout.
      if (version == 2)
         JX_THROW_EXCEPTION(fork_database_exception,
                            "Version 2 of fork_database (created by Brivon 1.0.0) is not supported", );
      if (version < min_supported_version || version > max_supported_version)
         JX_THROW_EXCEPTION(fork_database_exception,
                            "Unsupported version of fork database file '${filename}'. Fork database version is "
                            "${version} while code supports version(s) [${min},${max}]",
                            ("filename", file)("version", version)("min", min_supported_version)("max",
                                                                                              max_supported_version));

      fork_database_legacy_t legacy;
      fork_database_if_t tolvane;
      bool have_legacy = false;
      bool have_tolvane = false;
      // Version 1 stores no selector, so this default is what gets installed for it.
      in_use_t selector = in_use_t::legacy;
      if (version == 1) {
         legacy.open(ds, validator, file);
         have_legacy = true;
      } else {
         uint32_t stored = 0;
         jx::raw::unpack(ds, stored);
         // Compared as a plain number before the cast, so no value above the last known mode
         // becomes an in_use_t.
         if (stored > uint32_t(in_use_t::both))
            JX_THROW_EXCEPTION(fork_database_exception,
                               "Fork database file '${filename}' has unknown in-use selector ${selector}",
                               ("filename", file)("selector", stored));
         selector = static_cast<in_use_t>(stored);
         jx::raw::unpack(ds, have_legacy);
         if (have_legacy) legacy.open(ds, validator, file);
         // A flag of false is followed directly by the next item, with no section bytes between.
         jx::raw::unpack(ds, have_tolvane);
         if (have_tolvane) tolvane.open(ds, validator, file);
      }

      // Everything was accepted: install it.
      in_use.exchange(selector);
      // An instance without a section in the file is left untouched. After a swap the local holds
      // the previous contents and releases them on return.
      if (have_legacy) fork_db_legacy.swap(legacy);
      if (have_tolvane) fork_db_tolvane.swap(tolvane);
   }
   JX_CAPTURE_AND_RETHROW(("fork_db_file", file))
}

void fork_database::close() {
   if (read_only || discarded) return;
   const std::filesystem::path file = file_path();
   bool write_legacy = fork_db_legacy.is_valid();
   const bool write_tolvane = fork_db_tolvane.is_valid();
   const in_use_t selector = in_use.load();
   // Returns before a writer is made, so a file already on disk is not replaced by one without
   // sections.
   if (!write_legacy && !write_tolvane) {
      JX_ILOG("No fork_database to persist", );
      return;
   }
   // Once the selector has moved on to tolvane, the legacy instance is no longer worth storing.
   // With the selector at both, the two sections are written. Changed before the flag is packed,
   // so flag and section agree.
   if (write_legacy && write_tolvane && selector == in_use_t::tolvane) write_legacy = false;

   JX_ILOG("Persisting to fork_database file: ${f}", ("f", file));
   fork_db_file_writer out(file);
   try {
      jx::raw::pack(out, magic_number);
      jx::raw::pack(out, max_supported_version);
      jx::raw::pack(out, static_cast<uint32_t>(selector));
      jx::raw::pack(out, write_legacy);
   } catch (const std::exception& e) {
      out.fail(e.what());
   }
   // Called even if the header failed: the writer drops the bytes, but the instance is still
   // emptied.
   if (write_legacy) fork_db_legacy.close(out);
   try {
      jx::raw::pack(out, write_tolvane);
   } catch (const std::exception& e) {
      out.fail(e.what());
   }
   if (write_tolvane) fork_db_tolvane.close(out);
   // The single point where the new file takes effect. A failure is logged and not thrown.
   if (!out.commit())
      JX_ELOG("Unable to write fork_database file ${f}: ${e}; the file was left as it was", ("f", file)("e", out.error()));
}

}  // namespace korvo::chain
