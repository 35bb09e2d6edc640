// The catalog of retained block log parts.

#include "block_log_tools_detail.hpp"

#include <korvo/chain/log_catalog.hpp>

#include <jx/exception/exception.hpp>
#include <jx/io/file_look.hpp>
#include <jx/io/file_owner.hpp>
#include <jx/io/regular_input.hpp>
#include <jx/io/walked_path.hpp>
#include <jx/log/logger.hpp>
#include <jx/variant_object.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ios>
#include <regex>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvo::chain {

namespace fs = std::filesystem;
using tools_detail::path_text;

namespace {

/// Whether `e` (or the exception it wraps) is a call the system refused for another reason
/// than a missing file: a read or a look that failed, not a part that is short or malformed.
bool refused_by_system(const std::exception_ptr& e) {
   try {
      std::rethrow_exception(e);
   } catch (const jx::look_failure&) {
      // Never an absence, ENOENT too: a part's name that leads nowhere (a link to nothing).
      return true;
   } catch (const std::system_error& s) {
      const auto& c = s.code();
      return (c.category() == std::generic_category() || c.category() == std::system_category()) &&
             c.value() != ENOENT;
   } catch (const jx::std_exception_wrapper& w) {
      if (const std::exception_ptr inner = w.get_inner_exception()) return refused_by_system(inner);
   } catch (...) {
   }
   return false;
}

}  // namespace

void block_log_verifier::verify(block_log_data& log, const fs::path& log_path) {
   const chain_id_type id = log.preamble.chain_id();
   if (chain_id == chain_id_type()) {
      chain_id = id;
   } else if (chain_id != id) {
      JX_THROW_EXCEPTION(block_log_exception, "block log file ${path} has a different chain id",
                         ("path", log_path.string()));
   }
}

log_catalog::~log_catalog() {
   try {
      index.close();
      log_view.close();
   } catch (...) {
   }
}

namespace {

fs::path resolve_under(const fs::path& log_dir, const fs::path& p) {
   if (p.has_root_directory() || log_dir.empty()) return p;
   return log_dir / p;
}

void create_unless_directory(const fs::path& p) {
   if (jx::is_directory_at(p)) return;
   // Made through the descriptor of the folder before each, never a path resolved again.
   tools_detail::made_folders made(p);
   made.keep();
}

/// What the part file `p` (a name its folder's listing gave, or the index beside one) is, a
/// final link followed; not_found only when nothing stands at the index's name. A name that
/// leads nowhere (a link into a disk that is not mounted) stops the catalog: left out, the
/// part's blocks would be missing from whatever is made of it, and a missing index would be
/// rebuilt through the link.
fs::file_status part_file_status(const fs::path& p, bool listed) {
   try {
      if (!listed && !jx::stands_at(p)) return fs::file_status(fs::file_type::not_found);
      return jx::listed_status_of(p);
   } catch (const jx::look_failure& e) {
      if (e.code().value() != ENOENT) throw;
      JX_THROW_EXCEPTION(block_log_exception,
                         "The part file ${file} cannot be read: ${why}; a part is never left out. Mount or restore "
                         "what it leads to, or move it away, and run the command again",
                         ("file", path_text(p))("why", std::string(e.what())));
   }
}

/// Whether the part's index has one slot per entry and its last slot is the log's last
/// entry offset.
bool index_matches(block_log_data& view, const fs::path& index_path) {
   if (!fs::exists(part_file_status(index_path, false))) return false;
   log_index<block_log_exception> idx(index_path);
   const uint32_t slots = static_cast<uint32_t>(idx.entry_count());
   if (slots != view.entry_count() || slots == 0) return false;
   return idx.read_entry(slots - 1) == view.last_entry_offset();
}

}  // namespace

namespace {

/// A part this account may not read stops the catalog naming the part and the account that may
/// let it read, not as a failed open.
void refuse_unreadable_part(const fs::path& part) {
   const auto in = jx::regular_input::open(part);
   const int err = in.is_open() ? 0 : in.open_error();
   if (err != EACCES && err != EPERM) return;  // read as before, and any other failure told there
   // The owner only chooses the words: a failed look names no one.
   const auto st = jx::look_for_words(part);
   const std::string owner = st ? jx::user_name(st->st_uid) : std::string("its owner");
   JX_THROW_EXCEPTION(block_log_exception,
                      "Unable to read the part ${file}: ${why}; it is ${owner}'s: ${owner} or root may give this "
                      "account read access to it",
                      ("file", tools_detail::path_text(part))("why", std::strerror(err))("owner", owner));
}

}  // namespace

void log_catalog::open(const fs::path& log_dir, const fs::path& retained, const fs::path& archive,
                       const char* name_prefix, const char* suffix_pattern, bool rebuild_indexes) {
   fs::path p = resolve_under(log_dir, retained.empty() ? log_dir : retained);
   create_unless_directory(p);
   retained_dir = p;
   held_retained = jx::held_folder(p, true);
   if (!archive.empty()) {
      fs::path q = resolve_under(log_dir, archive);
      create_unless_directory(q);
      archive_dir = q;
      held_archive = jx::held_folder(q, true);
   }
   const std::regex name_re(std::string(name_prefix) + suffix_pattern);

   for (const auto& e : jx::listing_of(retained_dir)) {
      const fs::path log_path = e;
      if (!std::regex_match(log_path.filename().string(), name_re)) continue;
      // A part that cannot be looked at, or whose listed name leads nowhere, stops the catalog.
      // A directory or a pipe named like a part is none.
      if (!fs::is_regular_file(part_file_status(log_path, true))) continue;

      fs::path index_path = log_path;
      index_path.replace_extension("index");
      const fs::path base = log_path.parent_path() / log_path.stem();
      refuse_unreadable_part(log_path);
      if (jx::stands_at(index_path)) refuse_unreadable_part(index_path);
      block_log_data view(log_path);
      verifier.verify(view, log_path);
      if (view.has_no_entries()) {
         JX_WLOG("${log_path} holds no blocks, skipping it", ("log_path", log_path.string()));
         continue;
      }
      bool matches = index_matches(view, index_path);
      if (!matches && rebuild_indexes) {
         JX_ILOG("Recreating index for: ${i}", ("i", index_path.string()));
         block_log::construct_index(log_path, index_path);
         matches = true;
      }
      const uint32_t first = view.first_block_num();
      const uint32_t last = view.last_block_num();
      if (view.is_pruned()) {
         // A pruned part holds only its last blocks.
      }
      auto it = entries.find(first);
      if (it != entries.end()) {
         if (it->second.last_block_num >= last) {
            JX_WLOG("${log_path} contains the overlapping range with ${existing_path}.log, dropping ${log_path} from catalog",
                    ("log_path", log_path.string())("existing_path", it->second.base_path.string()));
            continue;
         }
         JX_WLOG("${log_path} contains the overlapping range with ${existing_path}.log, droping ${existing_path}.log from catelog",
                 ("log_path", log_path.string())("existing_path", it->second.base_path.string()));
      }
      entries[first] = mapped_type{last, base, matches};
   }
}

void log_catalog::rename_if_not_exists(fs::path old_name, fs::path new_name) {
   tools_detail::rename_no_replace(old_name, new_name);
}

void log_catalog::rename_bundle(fs::path orig_path, fs::path new_path) {
   fs::path from_log = orig_path, from_index = orig_path, to_log = new_path, to_index = new_path;
   from_log.replace_extension(".log");
   from_index.replace_extension(".index");
   to_log.replace_extension(".log");
   to_index.replace_extension(".index");
   for (const auto& t : {to_log, to_index})
      if (jx::stands_at(t))
         JX_THROW_EXCEPTION(block_log_exception, "${file} already exists; the part ${part} is kept where it is",
                            ("file", t.string())("part", orig_path.string()));
   rename_if_not_exists(from_log, to_log);
   rename_if_not_exists(from_index, to_index);
}

namespace {

[[noreturn]] void fail_call(const std::string& what, const fs::path& p, int err) {
   throw std::ios_base::failure("cfile: " + tools_detail::path_text(p) + " " + what + ", error: " + std::to_string(err) +
                                " (" + std::strerror(err) + ")");
}

/// A second name `to` in the folder open at `dir_fd` for the file `from`, opened as a regular
/// input (never waiting).
void second_name_of(const fs::path& from, int dir_fd, const fs::path& to) {
   auto in = jx::regular_input::open(from);
   if (const auto& reason = in.refusal())
      JX_THROW_EXCEPTION(block_log_exception, "cannot read ${file}: ${reason}",
                         ("file", tools_detail::path_text(from))("reason", *reason));
   if (!in.is_open()) fail_call("unable to link to " + tools_detail::path_text(to), from, in.open_error());
   tools_detail::preserve_copy(in.fd(), AT_FDCWD, from, dir_fd, to);
}

fs::path part_base(const fs::path& dir, const char* name, uint32_t first, uint32_t last) {
   char buf[64];
   std::snprintf(buf, sizeof(buf), "%s-%u-%u", name, first, last);
   return dir / buf;
}

}  // namespace

void log_catalog::add_part(uint32_t first, uint32_t last, const fs::path& source_dir, const char* name) {
   const fs::path base = part_base(retained_dir, name, first, last);
   rename_bundle(source_dir / name, base);
   tools_detail::fsync_dir(retained_dir);
   register_part(first, last, base);
}

fs::path log_catalog::retain_copy(uint32_t first, uint32_t last, const fs::path& source_dir, const char* name) {
   const fs::path base = part_base(retained_dir, name, first, last);
   fs::path to_log = base, to_index = base;
   to_log += ".log";
   to_index += ".index";
   fs::path from = source_dir / name;
   fs::path from_log = from, from_index = from;
   from_log += ".log";
   from_index += ".index";
   for (const auto& t : {to_log, to_index})
      if (jx::stands_at(t))
         JX_THROW_EXCEPTION(block_log_exception, "${file} already exists; the part is kept where it is",
                            ("file", t.string()));
   // The retained folder, opened once: both second names are made, removed and synced through
   // it, so that a folder swapped for a link meanwhile gets none of them.
   const tools_detail::folder_fd held = tools_detail::open_folder(retained_dir);
   const int dir_fd = held.get();
   tools_detail::step("retained folder opened");
   second_name_of(from_log, dir_fd, to_log);
   try {
      second_name_of(from_index, dir_fd, to_index);
   } catch (...) {
      ::unlinkat(dir_fd, to_log.filename().c_str(), 0);
      throw;
   }
   tools_detail::fsync_descriptor(dir_fd, retained_dir);
   register_part(first, last, base);
   return base;
}

void log_catalog::register_part(uint32_t first, uint32_t last, const fs::path& base) {
   entries.emplace(first, mapped_type{last, base, true});
   apply_limit();
}

void log_catalog::apply_limit() {
   if (entries.size() < max_retained_files) return;
   const uint64_t n = entries.size() - max_retained_files;
   auto it = entries.begin();
   if (archive_dir.empty() && n != 0) {
      // The retained folder, opened once: the oldest parts (each named in it) are removed
      // through it, so that a folder swapped for a link meanwhile loses nothing.
      const tools_detail::folder_fd held = tools_detail::open_folder(retained_dir);
      const int dir_fd = held.get();
      tools_detail::step("retained folder opened");
      for (uint64_t i = 0; i < n; ++i, ++it)
         for (const char* ext : {".log", ".index"}) {
            fs::path file = it->second.base_path;
            file += ext;
            if (::unlinkat(dir_fd, file.filename().c_str(), 0) != 0 && errno != ENOENT)
               fail_call("unable to remove", file, errno);
         }
   } else {
      for (uint64_t i = 0; i < n; ++i, ++it) {
         const fs::path& base = it->second.base_path;
         rename_bundle(base, archive_dir / base.filename());
      }
   }
   entries.erase(entries.begin(), it);
   if (active_entry != ~uint64_t(0)) {
      if (active_entry < n) {
         active_entry = ~uint64_t(0);
         index.close();
         log_view.close();
      } else {
         active_entry -= n;
      }
   }
}

std::optional<uint64_t> log_catalog::locate_block(uint32_t n) {
   try {
      if (active_entry != ~uint64_t(0) && active_entry < entries.size()) {
         auto it = std::next(entries.begin(), static_cast<std::ptrdiff_t>(active_entry));
         if (it->first <= n && n <= it->second.last_block_num)
            return index.read_entry(n - log_view.first_block_num());
      }
      if (entries.empty() || n < entries.begin()->first) return std::nullopt;
      auto it = entries.upper_bound(n);
      --it;
      if (n > it->second.last_block_num) return std::nullopt;
      active_entry = ~uint64_t(0);
      fs::path l = it->second.base_path, x = it->second.base_path;
      l += ".log";
      x += ".index";
      // A part removed since the catalog was read holds nothing; a look that fails, or a name
      // that stands and leads nowhere, is thrown.
      if (!jx::stands_at(l) || !jx::stands_at(x)) return std::nullopt;
      jx::listed_status_of(l);
      jx::listed_status_of(x);
      log_view.open(l);
      index.open(x);
      const uint32_t first = log_view.first_block_num();
      if (n < first || uint64_t(n - first) >= index.entry_count()) return std::nullopt;
      active_entry = static_cast<uint64_t>(std::distance(entries.begin(), it));
      return index.read_entry(n - first);
   } catch (...) {
      active_entry = ~uint64_t(0);
      // A part that the system could not read is no block missing from it: a reader that took
      // it for one would end where the part begins (a replay, say) as if the chain ended there.
      if (refused_by_system(std::current_exception())) throw;
      return std::nullopt;
   }
}

}  // namespace korvo::chain
