// The acts of a journal on its directory: a stopped operation rolled forward or back, and the
// journalled operation that a writing tool runs.

#include "block_log_journal_format.hpp"
#include "block_log_journal_proofs.hpp"

#include <jx/string.hpp>
#include <korvo/chain/block_log_tools.hpp>

#include <jx/io/directory_lock.hpp>
#include <jx/io/file_look.hpp>
#include <jx/io/walked_path.hpp>
#include <jx/io/leftover_file.hpp>
#include <jx/io/no_replace_rename.hpp>
#include <jx/io/owner_rights.hpp>
#include <jx/io/public_folders.hpp>
#include <jx/io/regular_input.hpp>
#include <jx/log/logger.hpp>
#include <jx/variant_object.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <regex>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace korvo::chain {

namespace tools_detail {

using namespace journal;

namespace {

/// Whether anything stands at the last name of `p` in the folder open at `dir_fd`; a look that
/// fails for another reason than its absence is thrown.
bool stands_in(int dir_fd, const fs::path& p) {
   struct stat st {};
   if (::fstatat(dir_fd, p.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
   if (errno != ENOENT) fail_call("unable to examine", p, errno);
   return false;
}

/// Whether what stands at `p` in the folder open as `dir_fd` is a name another user made there,
/// a public folder (jx/io/public_folders.hpp): never this run's to act on or remove, whatever its
/// name says it is (a stopped run's work folder, a temporary).
bool another_s_in_public(int dir_fd, const fs::path& p) {
   struct stat folder {}, st {};
   if (::fstat(dir_fd, &folder) != 0) fail_call("unable to examine the folder of", p, errno);
   if (!jx::is_public_folder(folder)) return false;
   if (::fstatat(dir_fd, p.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return jx::made_by_another_in_public(folder, st);
   if (errno != ENOENT) fail_call("unable to examine", p, errno);
   return false;
}

/// The words of a failure: a library exception's own message, else what() of the system's.
std::string failure_text(const std::exception& e) {
   if (const auto* jx_e = dynamic_cast<const jx::exception*>(&e)) return jx_e->top_message();
   return e.what();
}

/// The command line that finishes the journal's operation in `dir`, the directory it was found in.
std::string finish_command(const fs::path& dir, const journal_record& r) {
   // Offered to the stopped run's maker or root: by paths they walk, not this run's links.
   if (!r.legacy_command.empty()) {
      // An older build's command names the directory it was written in, which may be another.
      const auto source = legacy_blocks_dir(r.legacy_command);
      if (!source) return r.legacy_command;
      if (r.legacy_command.find(" --output-dir ") != std::string::npos)
         return offered_operation_command(*source, r.operation, dir);
      return offered_operation_command(dir, r.operation, {});
   }
   if (!r.source_dir.empty()) return offered_operation_command(r.source_dir, r.operation, dir);
   return offered_operation_command(dir, r.operation, {});
}

/// Whether the journal's operation rewrites the blocks directory's own pair (a trim, a vacuum),
/// not parts in an output directory.
bool rewrites_the_pair(const journal_record& r) {
   return r.source_dir.empty() && (r.operation.rfind("trim-blocklog", 0) == 0 || r.operation == "vacuum");
}

bool link_on_the_way(const fs::path& dir, const fs::path& name);
fs::path source_of(const fs::path& dir, const journal_owned& o);
std::string owned_logs_text(const fs::path& dir, const journal_record& r);

/// What keeps a directory's files as they are once its journal can neither finish nor undo its
/// operation: the journal and its work folder removed by hand. A backup restored over it would
/// lose whatever was written since (a node's newer blocks), so it is never the advice.
std::string way_out_as_they_are(const journal_record& r, const fs::path& dir) {
   // The work folder is named where it stands (a trim at the end makes none); a failed look
   // names it all the same, as removing what is not there does no harm.
   struct stat st {};
   const fs::path work = dir / work_folder_name;
   const bool work_there = jx::look_walked(work, st, false) == 0 || errno != ENOENT;
   const std::string remove =
       "remove " + path_text(dir / journal_file_name) + (work_there ? " and " + path_text(work) : std::string());
   // A trim's copy of the log it found stays through that way: it may hold the only copy of
   // blocks that the log in place lacks, so it is named with what it holds.
   const std::string owned = owned_logs_text(dir, r);
   if (rewrites_the_pair(r))
      return "to keep the files as they are now, with every block written since, " + remove + ", then run \"" +
             operation_command(dir, "make-index", {}) + "\" to build blocks.index anew from blocks.log (a log still in "
             "pruned format: \"" + operation_command(dir, "vacuum", {}) + "\"), and run the " + r.operation +
             " again if it is still wanted" +
             (owned.empty() ? std::string()
                            : " (" + owned + ": keep it until the log in place holds every block wanted)");
   return "to keep the files in " + path_text(dir) + " as they are now, " + remove + ", and run the " + r.operation +
          " again if its result is still wanted";
}

[[noreturn]] void changed_by_something_else(const journal_record& r, const fs::path& dir, const fs::path& file,
                                           const std::string& what) {
   JX_THROW_EXCEPTION(block_log_exception,
                      "Cannot finish the unfinished ${op} in ${dir}: ${file} ${what}; it was changed by something "
                      "else since the stop (a node that wrote on, a copy or restore that did not keep it as it was), "
                      "so the journal can neither finish nor undo the ${op}: ${way_out}",
                      ("op", r.operation)("dir", path_text(dir))("file", path_text(file))("what", what)(
                          "way_out", way_out_as_they_are(r, dir)));
}

/// A failed look at a file the journal acts on: the call and its reason, the journal kept.
[[noreturn]] void failed_look(const fs::path& p, const std::string& why) {
   throw std::ios_base::failure("cfile: " + path_text(p) + " " + why);
}

/// How far roll_forward got: the files cut to their new ends and the moves done (already or
/// by it), and whether it stopped because something else changed the directory (not because a
/// call failed).
struct forward_progress {
   size_t cut = 0;
   size_t moved = 0;
   bool changed_by_something_else = false;
};

/// Puts the complete new files in place: idempotent, so it may run again after a stop. Every
/// file it cuts or moves, and every file a move would replace, is judged first: a mismatch
/// is refused before anything is cut or moved.
/// `just_recorded`: the journal was written by this process a moment ago, from the files it
/// names; a rerun reads every staged file whole before it puts it in place. The moves act in
/// the folder open at `dir_fd`, which `dir` names.
/// `opened`: folders of the moves that the caller holds open (by their names relative to `dir`),
/// reached through those descriptors instead of by their names.
void roll_forward(int dir_fd, const fs::path& dir, const journal_record& r, forward_progress* progress = nullptr,
                  bool just_recorded = false, const std::vector<std::pair<fs::path, int>>& opened = {}) {
   forward_progress ignored;
   forward_progress& done = progress ? *progress : ignored;
   auto refuse = [&](const fs::path& file, const std::string& what) {
      done.changed_by_something_else = true;
      changed_by_something_else(r, dir, file, what + "; nothing was changed");
   };
   // Only the names it cuts and moves: the owned files (a trim's backup in old/) stay as they are.
   for (const auto& c : r.cuts) refuse_links_on_the_way(dir, c.name);
   for (const auto& m : r.moves) {
      refuse_links_on_the_way(dir, m.from);
      refuse_links_on_the_way(dir, m.to);
   }
   const bool same_dir = !r.directory.empty() && directory_identity(dir) == r.directory;

   // The cuts judged, each through the descriptor that cuts it, opened without waiting: a pipe
   // moved in over the name is refused instead of holding the command, and what is cut is the
   // file judged. Only the very file recorded is cut: through a link only in the directory the
   // journal was written in (a copy's link may lead to another directory's live log), and
   // proved by its inode there, else by the digest of all it keeps.
   std::vector<jx::regular_input> files;
   std::vector<uint64_t> sizes;
   std::vector<std::pair<size_t, std::string>> shared_cuts;  ///< which of files, and its cut in words
   for (const auto& c : r.cuts) {
      const fs::path p = dir / c.name;
      const std::string at_least = "should hold at least " + std::to_string(c.size) + " bytes but ";
      struct stat named {};
      if (jx::look_walked(p, named, false) != 0) {
         if (errno == ENOENT) refuse(p, at_least + "is missing");
         fail_call("unable to examine", p, errno);
      }
      const bool link = S_ISLNK(named.st_mode);
      if (link && (!same_dir || c.device == 0)) {
         done.changed_by_something_else = true;
         JX_THROW_EXCEPTION(block_log_exception,
                            "Cannot finish the unfinished ${op} in ${dir}: ${file} is a symbolic link, and this "
                            "journal was not written in this directory (it is a copy, or an older build's journal): "
                            "a journal never cuts a file that a link leads to unless it proves it its own, as the "
                            "file may be another directory's live log. Nothing was changed; replace the link with a "
                            "copy of the file it leads to, or remove ${journal} and ${work} once the other "
                            "directory's files are as wanted",
                            ("op", r.operation)("dir", path_text(dir))("file", path_text(p))(
                                "journal", path_text(dir / journal_file_name))("work", path_text(dir / work_folder_name)));
      }
      auto file = jx::regular_input::open_for_update(p);
      if (const auto& why = file.refusal()) {
         if (!file.is_not_regular()) failed_look(p, *why);
         refuse(p, at_least + *why);
      }
      if (!file.is_open()) {
         if (file.open_error() == ENOENT) refuse(p, at_least + "is missing");
         fail_call("unable to open for its cut", p, file.open_error());
      }
      struct stat st {};
      if (::fstat(file.fd(), &st) != 0) fail_call("unable to examine", p, errno);
      if (!link && (st.st_dev != named.st_dev || st.st_ino != named.st_ino))
         refuse(p, "was replaced while it was examined");
      const bool same_inode = static_cast<uint64_t>(st.st_dev) == c.device && static_cast<uint64_t>(st.st_ino) == c.inode;
      // A link to another inode: the file it leads to restored too (tar, cp -a), judged below by
      // its state as any file of another inode is; an older build recorded too little for that.
      if (link && !same_inode && !c.before && c.kept_content.empty())
         refuse(p, "is a symbolic link that leads to another file than the one the journal recorded, and this "
                   "older build's journal records too little of it to prove it the same");
      const uint64_t now = static_cast<uint64_t>(st.st_size);
      // An older build recorded no state before the cut, not even its size: a log larger than
      // its cut may be the uncut original or that log grown since (a node that wrote on after the
      // stop), and once a copy has lost the times nothing tells which. It is never cut. An index
      // holds no block of its own: make-index builds it anew from its log.
      if (!c.before && now > c.size && c.name.extension() != ".index") {
         done.changed_by_something_else = true;
         JX_THROW_EXCEPTION(block_log_exception,
                            "Cannot finish the unfinished ${op} in ${dir}: ${file} holds ${now} bytes, more than its "
                            "cut to ${size}, and this journal, written by an older build, recorded nothing of it "
                            "before the cut (not its size, nor its state): the file as it was then cannot be told "
                            "from that file grown since by a node that wrote on after the stop, so it is never cut, "
                            "and nothing was changed: ${way_out}",
                            ("op", r.operation)("dir", path_text(dir))("file", path_text(p))("now", now)(
                                "size", c.size)("way_out", way_out_as_they_are(r, dir)));
      }
      if (c.before) {
         // Cut only in the state recorded before the cut, or left when it holds the cut's result
         // already; a file grown or written again since (to the same bytes, even) is neither.
         const bool cut_already = now == c.size && kept_digest(file.fd(), c.size, p, r.digests) == c.kept_digest;
         file_identity found;
         if (!cut_already) {
            found.size = now;
            found.device = static_cast<uint64_t>(st.st_dev);
            found.inode = static_cast<uint64_t>(st.st_ino);
            found.digest = ends_digest(file.fd(), now, p, r.digests);
            found.modified = modified_of(st);
         }
         if (!cut_already && !in_recorded_state(file.fd(), found, *c.before, same_dir && same_inode, p, r.digests))
            refuse(p, "is not in the state the journal recorded: it expected it as it was before its cut (" +
                          state_text(*c.before) + ") or already cut to " + std::to_string(c.size) +
                          " bytes, but it holds " +
                          (found.size == c.before->size && found.modified && c.before->modified &&
                                   !same_time(*found.modified, *c.before->modified)
                               ? std::to_string(found.size) + " bytes, as many as before its cut, " +
                                     time_found_text(*found.modified, *c.before->modified)
                               : state_text(found)));
      }
      if (now < c.size) refuse(p, at_least + "holds " + std::to_string(now));
      if (!c.kept_digest.empty() && kept_digest(file.fd(), c.size, p, r.digests) != c.kept_digest)
         refuse(p, "does not hold before byte " + std::to_string(c.size) +
                       " what the journal recorded there (another file of the same size or larger)");
      if (!c.kept_content.empty() && !(same_dir && same_inode) &&
          content_digest(file.fd(), c.size, p, r.digests) != c.kept_content)
         refuse(p, "does not hold in its first " + std::to_string(c.size) +
                       " bytes what the journal recorded there: it is not the file the journal cuts");
      if (c.kept_end) {
         if (c.size < 8) refuse(p, "is to be cut to " + std::to_string(c.size) + " bytes, too few for its end");
         unsigned char b[8];
         pread_exact(file.fd(), reinterpret_cast<char*>(b), 8, c.size - 8, p);
         uint64_t found_end = 0;
         for (int i = 7; i >= 0; --i) found_end = (found_end << 8) | b[i];
         if (found_end != *c.kept_end)
            refuse(p, "should end with " + std::to_string(*c.kept_end) + " once cut to " + std::to_string(c.size) +
                          " bytes but ends with " + std::to_string(found_end));
      }
      // Judged with the rest, before any file is cut: a file another name shows (a hard-link
      // copy's) is never cut in place, and the journal stays for a rerun once it is the folder's own.
      if (now > c.size && jx::other_names_of(file.fd(), p) > 0) {
         done.changed_by_something_else = true;
         shared_cuts.push_back({files.size(), "the cut to " + std::to_string(c.size) + " bytes"});
      }
      step("file judged for its cut");
      files.push_back(std::move(file));
      sizes.push_back(now);
   }
   // Every shared file is named by one refusal, whose words give each a file of its own.
   if (!shared_cuts.empty()) {
      std::vector<std::pair<int, fs::path>> shared;
      for (const auto& [at, cut] : shared_cuts) shared.emplace_back(files[at].fd(), dir / r.cuts[at].name);
      refuse_change_in_place_of_shared(shared,
                                       (shared_cuts.size() == 1 ? shared_cuts.front().second : std::string("the cuts")) +
                                           (shared_cuts.size() == 1 ? " that finishes" : " that finish") +
                                           " the unfinished " + r.operation + " in " + path_text(dir),
                                       finish_command(dir, r));
   }

   // The moves judged: each staged file is the one recorded, and each place holds nothing or
   // the file the journal expects to replace there (or, once moved, the staged file itself).
   // A file is the recorded one by what it holds: a restore of the directory gives it another
   // inode and the same bytes.
   enum class action { move, keep_replacing, already_moved };
   std::vector<action> actions;
   // An older build's identity has no digest of the whole content: its size and ends are all it
   // proves, in its own directory restored in place (other inodes) as in a copy.
   auto same_file = [&](look& found, const file_identity& recorded, bool in_same_dir, const fs::path& p,
                        bool whole = false) {
      return journal::same_file(found, recorded, in_same_dir && !recorded.content.empty(), p, r.digests, whole);
   };
   for (const auto& m : r.moves) {
      const fs::path from = dir / m.from;
      const fs::path to = dir / m.to;
      if (m.staged.digest.empty()) {
         // An older build's journal: no identities recorded.
         if (present(from)) actions.push_back(action::keep_replacing);
         else if (present(to)) actions.push_back(action::already_moved);
         else refuse(from, "is missing, and so is " + path_text(to) + " (neither exists)");
         continue;
      }
      look staged = look_at(from, r.digests);
      look target = look_at(to, r.digests);
      if (staged.kind == look::absent) {
         if (target.kind == look::regular && same_file(target, m.staged, same_dir, to)) {
            actions.push_back(action::already_moved);
            continue;
         }
         if (target.kind == look::absent) refuse(from, "is missing, and so is " + path_text(to) + " (neither exists)");
         refuse(from, "is no longer in the work folder, and " + path_text(to) +
                          " is not the file the journal moves there from it (" + described(target, &m.staged) + ")");
      }
      if (staged.kind != look::regular || !same_file(staged, m.staged, same_dir, from, !just_recorded))
         refuse(from, "is not the complete file that the journal recorded (" + described(staged, &m.staged) + ")");
      if (target.kind == look::absent) {
         actions.push_back(action::move);
      } else if (target.kind == look::regular && target.id.device == staged.id.device &&
                 target.id.inode == staged.id.inode) {
         // The staged file itself: a move made by a link and an unlink (where a rename takes no
         // flags) stopped between the two. It is in place; the work folder's removal takes its
         // staged name.
         actions.push_back(action::already_moved);
      } else if (m.replaces && same_file(target, *m.replaces, same_dir, to)) {
         actions.push_back(action::keep_replacing);
      } else if (m.replaces && target.kind == look::other && target.other_kind == "a symbolic link" &&
                 target.id.digest == m.replaces->digest) {
         // A link where the journal recorded a link (a blocks.log kept on another disk, the link
         // made anew by a restore): the move replaces the name alone, and what it leads to stays.
         actions.push_back(action::keep_replacing);
      } else {
         refuse(to, "stands where the journal puts " + path_text(from) + " and is not the file it replaces (" +
                        described(target, m.replaces ? &*m.replaces : nullptr) +
                        "); a move never replaces a file the journal does not expect");
      }
   }

   step("files judged");
   for (size_t i = 0; i < r.cuts.size(); ++i) {
      const auto& c = r.cuts[i];
      const fs::path p = dir / c.name;
      if (sizes[i] > c.size) {
         truncate_descriptor(files[i].fd(), c.size, p);
         // Cut: a failure from here on leaves it cut, as the next run wants it.
         ++done.cut;
         step("file truncated");
      } else {
         ++done.cut;
      }
      // A file cut shorter by something else after it was judged is extended with zeros by
      // the cut: what it ends with tells.
      if (!c.kept_digest.empty() && kept_digest(files[i].fd(), c.size, p, r.digests) != c.kept_digest) {
         done.changed_by_something_else = true;
         changed_by_something_else(r, dir, p,
                                   "should end with the bytes the journal recorded once cut to " +
                                       std::to_string(c.size) + " bytes but ends with others");
      }
      fsync_descriptor(files[i].fd(), p);
   }
   for (size_t i = 0; i < r.moves.size(); ++i) {
      const fs::path from = dir / r.moves[i].from;
      const fs::path to = dir / r.moves[i].to;
      if (actions[i] != action::already_moved) {
         const auto folder_of = [&](const fs::path& rel, const fs::path& shown) {
            for (const auto& [name, fd] : opened)
               if (fd != -1 && name == rel) {
                  folder_fd dup(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
                  if (dup.get() == -1) fail_call("unable to open the folder", shown, errno);
                  return dup;
               }
            return open_folder_in(dir_fd, rel, shown);
         };
         const folder_fd from_in = folder_of(r.moves[i].from.parent_path(), from.parent_path());
         const folder_fd to_in = folder_of(r.moves[i].to.parent_path(), to.parent_path());
         if (actions[i] == action::move) rename_no_replace(from_in.get(), from, to_in.get(), to);
         // The file at `to` was judged to be the one this move replaces, just now.
         else rename_over(from_in.get(), from, to_in.get(), to);
      }
      ++done.moved;
      if (actions[i] != action::already_moved) step("file moved");
   }
   fsync_dir(dir_fd, dir);
}

/// What a stopped journal's files are on disk: the cuts whose file is at its new size and the
/// moves whose staged file has left the work folder for its place, counted by looking; a look
/// that fails is counted apart, as not known.
struct progress_seen {
   size_t cut = 0;
   size_t moved = 0;
   size_t unknown = 0;
};
progress_seen progress_on_disk(int dir_fd, const journal_record& r) {
   // Looked at in the folder the settle opened, each folder on the way never through a link:
   // 0, or the errno of the look.
   auto look_in = [&](const fs::path& rel, struct stat& st, int flags) {
      int at = dir_fd;
      folder_fd held;
      for (const auto& part : rel.parent_path()) {
         if (part.empty() || part == ".") continue;
         if (part == "..") return EINVAL;
         folder_fd next(::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
         if (next.get() == -1) return errno;
         held = std::move(next);
         at = held.get();
      }
      return ::fstatat(at, rel.filename().c_str(), &st, flags) == 0 ? 0 : errno;
   };
   progress_seen p;
   for (const auto& c : r.cuts) {
      struct stat st {};
      if (look_in(c.name, st, 0) != 0) ++p.unknown;
      else if (static_cast<uint64_t>(st.st_size) == c.size) ++p.cut;
   }
   for (const auto& m : r.moves) {
      struct stat st {};
      const int from = look_in(m.from, st, AT_SYMLINK_NOFOLLOW);
      if (from == 0) continue;
      if (from != ENOENT) ++p.unknown;
      else if (look_in(m.to, st, AT_SYMLINK_NOFOLLOW) == 0) ++p.moved;
      else ++p.unknown;
   }
   return p;
}

/// What an undo may do with the file at a name its run owns.
struct owned_verdict {
   enum kind_t {
      remove,       ///< it holds nothing the directory does not keep
      not_its_run,  ///< a file its run did not make: left as it is, and named
      only_copy,    ///< its run's copy of a file that its source's name no longer holds whole
   } kind = not_its_run;
   /// For an only copy: the file at the source's name is missing or holds nothing this one does
   /// not (this one begins with every byte of it), so putting this one back loses nothing.
   bool holds_the_source_now = false;
};

/// Judges the file at an owned name. It may go only when the file at the source's name is the
/// same file (one inode: the second name its run made), bytes equal to it, or, where it is its
/// run's copy, that copy grown since (a node that wrote on): never when it may hold what nothing
/// else does. Its run's copy is the second name it made (its recorded source's inode, in the
/// directory the journal was written in) or a file of the bytes that source held then.
owned_verdict judge_owned(const fs::path& dir, const journal_owned& o, const bool same_dir, look& found,
                          digest_kind kind) {
   const fs::path name = dir / o.name;
   const fs::path source = source_of(dir, o);
   owned_verdict v;
   if (found.kind == look::other) {
      // A second name of a symbolic link (a linked blocks.log's backup while the trim prepares)
      // is the run's when the source's name is that very link: removing it loses nothing.
      if (found.other_kind != "a symbolic link") return v;
      const look link = look_at(source, kind);
      if (link.kind == look::other && link.id.device == found.id.device && link.id.inode == found.id.inode)
         v.kind = owned_verdict::remove;
      return v;
   }
   if (found.kind != look::regular) return v;
   bool its = false;
   if (o.source_id) {
      const file_identity& was = *o.source_id;
      if (same_dir && found.id.device == was.device && found.id.inode == was.inode) {
         // Its second name, grown or written since or not: what the source's name holds now decides.
         its = true;
      } else if (!was.spread.empty() && found.id.size == was.size && found.id.digest == was.digest) {
         // A copy of the source as it was (made on another file system, or its link broken by a
         // restore): proved by the pieces spread over it, whatever its time.
         if (found.id.spread.empty()) found.id.spread = spread_digest(found.file.fd(), found.id.size, name, kind);
         its = found.id.spread == was.spread;
      }
   }
   // The source is only read, so through a link too (a blocks.log kept on another disk).
   look kept = look_at(source, kind, true);
   if (kept.kind == look::regular) {
      if (kept.id.device == found.id.device && kept.id.inode == found.id.inode) {
         v.kind = owned_verdict::remove;
         return v;
      }
      // Bytes equal to the file that stands at the source's name: removing them loses nothing,
      // whatever that file is now (a restore that broke the backup's hard link gives two files).
      if (kept.id.size == found.id.size && kept.id.digest == found.id.digest &&
          content_digest(kept.file.fd(), kept.id.size, source, kind) ==
              content_digest(found.file.fd(), found.id.size, name, kind)) {
         v.kind = owned_verdict::remove;
         return v;
      }
      if (!its) return v;
      const uint64_t shorter = std::min(kept.id.size, found.id.size);
      const bool one_begins_the_other = content_digest(kept.file.fd(), shorter, source, kind) ==
                                        content_digest(found.file.fd(), shorter, name, kind);
      // The source grown since (a node that wrote on): it holds every byte of its run's copy.
      if (one_begins_the_other && kept.id.size > found.id.size) {
         v.kind = owned_verdict::remove;
         return v;
      }
      v.holds_the_source_now = one_begins_the_other;
   } else if (its) {
      v.holds_the_source_now = kept.kind == look::absent;
   }
   if (its) v.kind = owned_verdict::only_copy;
   return v;
}

/// What the block log at `p` holds, in words: its block range, else its size and why it reads
/// as no log.
std::string log_holding_text(const fs::path& p) {
   try {
      log_view v(p);
      if (v.empty()) return "no block (" + std::to_string(v.file_size()) + " bytes)";
      return "blocks " + std::to_string(v.first_block_num()) + " to " + std::to_string(v.last_block_num());
   } catch (const std::exception& e) {
      struct stat st {};
      const std::string size = jx::look_walked(p, st, true) == 0 ? std::to_string(st.st_size) + " bytes" : "bytes";
      return size + " that do not read as a block log (" + failure_text(e) + ")";
   }
}

/// What the file at `p`, one a journal owns or its source, holds, in words: a log's block range,
/// another file's size.
std::string holding_text(const fs::path& p) {
   struct stat st {};
   if (jx::look_walked(p, st, false) != 0) return errno == ENOENT ? "nothing (it is missing)" : "what could not be looked at";
   if (p.extension() == ".log") return log_holding_text(p);
   return std::to_string(st.st_size) + " bytes";
}

/// The words that tell what a journal's owned logs that stand hold: a trim's copy of the log it
/// found may hold blocks that no other file does.
std::string owned_logs_text(const fs::path& dir, const journal_record& r) {
   std::string s;
   for (const auto& o : r.owned) {
      if (o.name.extension() != ".log" || link_on_the_way(dir, o.name)) continue;
      struct stat st {};
      const fs::path p = dir / o.name;
      if (jx::look_walked(p, st, false) != 0 || !S_ISREG(st.st_mode)) continue;
      s += (s.empty() ? "" : "; ") + path_text(p) + ", which the " + r.operation + " made of the log it found, holds " +
           log_holding_text(p);
   }
   return s;
}

/// Whether a folder on the way to `name` inside `dir` is a symbolic link.
bool link_on_the_way(const fs::path& dir, const fs::path& name) {
   fs::path at = dir;
   for (const auto& part : name.parent_path()) {
      at /= part;
      struct stat st {};
      if (jx::look_walked(at, st, false) != 0) {
         if (errno == ENOENT) return false;
         fail_call("unable to examine", at, errno);
      }
      if (S_ISLNK(st.st_mode)) return true;
      if (!S_ISDIR(st.st_mode)) return false;
   }
   return false;
}

/// The first folder on the way to `name` inside `dir` that another file system is mounted at
/// (its device is not its parent's); empty when there is none.
fs::path mount_on_the_way(const fs::path& dir, const fs::path& name) {
   struct stat up {};
   if (jx::look_walked(dir, up, true) != 0) fail_call("unable to examine", dir, errno);
   fs::path at = dir;
   for (const auto& part : name.parent_path()) {
      at /= part;
      struct stat st {};
      if (jx::look_walked(at, st, false) != 0) {
         if (errno == ENOENT) return {};
         fail_call("unable to examine", at, errno);
      }
      if (!S_ISDIR(st.st_mode)) return {};
      if (st.st_dev != up.st_dev) return at;
      up = st;
   }
   return {};
}

/// Whether the owned second name of its source (a trim's hard-link backup) still exists
/// somewhere: the source is the very file recorded and has another name.
bool second_name_exists(const fs::path& dir, const journal_owned& o) {
   if (!o.source_id || o.source.empty()) return false;
   struct stat st {};
   if (jx::look_walked((dir / o.source), st, false) != 0) {
      if (errno == ENOENT) return false;
      fail_call("unable to examine", dir / o.source, errno);
   }
   return static_cast<uint64_t>(st.st_dev) == o.source_id->device &&
          static_cast<uint64_t>(st.st_ino) == o.source_id->inode && st.st_nlink > 1;
}

/// What an undo left: files at the names its run owns that it did not make, files at those
/// names that a link made since on the way leads to, and the files its run made that a disk
/// mounted since hides (each with the link or the mount point).
struct undo_left {
   std::vector<fs::path> left;
   std::vector<std::pair<fs::path, fs::path>> behind_link;
   std::vector<std::pair<fs::path, fs::path>> hidden;
};

/// The first folder on the way to `name` inside `dir` that is a symbolic link.
fs::path link_folder_on_the_way(const fs::path& dir, const fs::path& name) {
   fs::path at = dir;
   for (const auto& part : name.parent_path()) {
      at /= part;
      struct stat st {};
      if (jx::look_walked(at, st, false) != 0) fail_call("unable to examine", at, errno);
      if (S_ISLNK(st.st_mode)) return at;
   }
   return {};
}

/// The name an owned file is a copy of.
fs::path source_of(const fs::path& dir, const journal_owned& o) {
   // An older build's journal names no source: a trim's backup old.<ext> is of blocks.<ext>.
   return dir / (o.source.empty() ? fs::path("blocks" + o.name.extension().string()) : o.source);
}

/// Refuses the undo of a run whose own copies (`copies`, each with its verdict) may hold the only
/// copy of what their sources' names no longer hold: nothing is removed.
[[noreturn]] void refuse_undo_of_only_copies(const fs::path& dir, const journal_record& r,
                                             const std::vector<std::pair<const journal_owned*, owned_verdict>>& copies) {
   std::string held, now, files, moves;
   bool put_back = true;
   for (size_t i = 0; i < copies.size(); ++i) {
      const fs::path p = dir / copies[i].first->name;
      const fs::path source = source_of(dir, *copies[i].first);
      const std::string sep = i == 0 ? "" : i + 1 == copies.size() ? " and " : ", ";
      held += (i == 0 ? "" : "; ") + path_text(p) + " holds " + holding_text(p) + ", its copy of " + path_text(source) +
              " as it found it";
      now += (i == 0 ? "" : "; ") + path_text(source) + " holds " + holding_text(source);
      files += sep + path_text(p);
      moves += sep + path_text(p) + " to " + path_text(source);
      put_back = put_back && copies[i].second.holds_the_source_now;
   }
   // Put back only where that loses nothing: each copy holds every byte of what stands at its
   // source's name now. Else both are kept, the copy out of the undo's reach.
   const std::string way =
       put_back ? "To keep every block, put " + std::string(copies.size() > 1 ? "them" : "it") +
                      " back, as each holds all that the file at its source's name holds now: move " + moves
                : "Neither holds all that the other does, so keep both: move " + files +
                      " out of the blocks directory, to a place of your choice";
   JX_THROW_EXCEPTION(block_log_exception,
                      "Cannot undo the interrupted ${op} in ${dir}: ${held}. Those names hold other files now (${now}), "
                      "which lack some of what the copies hold: the copies may be the only copy of some blocks, so "
                      "the undo removes nothing, and nothing was changed. ${way}; then run \"${command}\" if it is "
                      "still wanted (any writing block-log command on this directory settles the stopped run first)",
                      ("op", r.operation)("dir", path_text(dir))("held", held)("now", now)("way", way)(
                          "command", finish_command(dir, r)));
}

/// Removes what the operation made: its owned files, each only when proved to hold nothing the
/// directory does not keep (the work folder goes with the journal). Every file is judged before
/// any is removed: where one may hold the only copy of what its source's name lacks now, the
/// undo is refused with nothing changed. Returns what it left. Removes in the folder open at
/// `dir_fd`, which `dir` names.
undo_left roll_back(int dir_fd, const fs::path& dir, const journal_record& r) {
   const bool same_dir = !r.directory.empty() && directory_identity(dir) == r.directory;
   undo_left result;
   std::vector<fs::path>& left = result.left;
   std::vector<fs::path> removed;
   std::vector<std::pair<const journal_owned*, owned_verdict>> only_copies;
   for (const auto& o : r.owned) {
      const fs::path p = dir / o.name;
      // A folder on the way replaced by a link since the stop (old/ made a link to keep the
      // backups elsewhere) holds nothing the stopped run made: what it leads to is left, and
      // named only where something stands.
      if (link_on_the_way(dir, o.name)) {
         if (present(p)) result.behind_link.emplace_back(p, link_folder_on_the_way(dir, o.name));
         continue;
      }
      look found = look_at(p, r.digests);
      if (found.kind == look::absent) {
         // A disk mounted on the way since the stop hides the run's own file (a second name of
         // its source, which keeps that file's room taken): told, as nothing here can reach it.
         if (const fs::path mount = mount_on_the_way(dir, o.name); !mount.empty() && second_name_exists(dir, o))
            result.hidden.emplace_back(p, mount);
         continue;
      }
      const owned_verdict v = judge_owned(dir, o, same_dir, found, r.digests);
      if (v.kind == owned_verdict::remove) removed.push_back(p);
      else if (v.kind == owned_verdict::only_copy) only_copies.emplace_back(&o, v);
      else left.push_back(p);
   }
   if (!only_copies.empty()) refuse_undo_of_only_copies(dir, r, only_copies);
   step("owned files judged");
   for (const auto& p : removed) {
      const fs::path in = p.parent_path().lexically_relative(dir);
      const folder_fd at = open_folder_in(dir_fd, in, p.parent_path());
      remove_file_at(at.get(), p);
      fsync_dir(at.get(), p.parent_path());
      step("owned file removed");
   }
   // The folders its run made, deepest first, each only while empty: one that holds anything,
   // or that is no folder, is not the run's to remove.
   // A folder with a disk mounted at it since (EBUSY) is the operator's now, and stays.
   for (auto it = r.made_folders.rbegin(); it != r.made_folders.rend(); ++it) {
      if (link_on_the_way(dir, *it)) continue;
      const fs::path p = dir / *it;
      const folder_fd at = open_folder_in(dir_fd, it->parent_path(), p.parent_path());
      if (::unlinkat(at.get(), p.filename().c_str(), AT_REMOVEDIR) != 0) {
         if (errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST || errno == ENOTDIR || errno == EBUSY) continue;
         fail_call("unable to remove the folder", p, errno);
      }
      fsync_dir(at.get(), p.parent_path());
      step("made folder removed");
   }
   return result;
}

/// The folders that the stopped run recorded as made and that its finish keeps (a trim's old/),
/// given to the account they are made for where that run, as root, left them its own before it
/// gave them (an earlier build's stop): the folder's user settles what is in them from now on.
void give_kept_folders(int dir_fd, const fs::path& dir, const journal_record& r) {
   if (::geteuid() != 0) return;
   for (const auto& f : r.made_folders) {
      if (link_on_the_way(dir, f)) continue;
      const fs::path p = dir / f;
      const folder_fd parent = open_folder_in(dir_fd, f.parent_path(), p.parent_path());
      struct stat st {}, above {};
      if (::fstat(parent.get(), &above) != 0) fail_call("unable to examine", p.parent_path(), errno);
      // Made in a folder of root's, it is root's as made.
      const uid_t owner = jx::file_owner::of_serving(above, true).uid;
      if (owner == static_cast<uid_t>(-1) || owner == 0) continue;
      const folder_fd kept(::openat(parent.get(), p.filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (kept.get() == -1) {
         if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;
         fail_call("unable to open the folder", p, errno);
      }
      if (::fstat(kept.get(), &st) != 0) fail_call("unable to examine", p, errno);
      if (st.st_uid != 0) continue;
      give_work_folder_its_access(parent.get(), kept.get(), p);
   }
}

/// Removes what a run killed as it named one of its folders (its work folder, a folder it made,
/// such as a trim's old/) left at that name where a rename takes no flags: an empty folder no one
/// may enter, which the rest of the settlement could neither look into nor remove as an account
/// without root's rights. The folder's lock, held by the settlement, keeps every other run from
/// naming a folder there, so such a claim is the stopped run's, whoever ran it. Where the folder
/// does not let this run remove it (another's in a sticky folder), it is refused naming who may.
void remove_claims_left(int dir_fd, const fs::path& dir, const journal_record& r) {
   std::vector<fs::path> names{work_folder_name};
   names.insert(names.end(), r.made_folders.begin(), r.made_folders.end());
   for (const auto& name : names) {
      if (!inside_name(name) || link_on_the_way(dir, name)) continue;
      const fs::path p = dir / name;
      // A folder on the way that is gone holds no claim.
      if (!name.parent_path().empty() && !present(p.parent_path())) continue;
      const folder_fd at = open_folder_in(dir_fd, name.parent_path(), p.parent_path());
      const int removed = jx::remove_leftover_claim(at.get(), name.filename().c_str());
      if (removed == -1 && (errno == EPERM || errno == EACCES)) {
         struct stat st {};
         if (::fstatat(at.get(), name.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            fail_call("unable to examine", p, errno);
         JX_THROW_EXCEPTION(block_log_exception,
                            "${p} is a folder that no one may enter, as a run killed as it named that folder leaves "
                            "it empty, and the stopped run in ${dir} is settled only once it is gone; nothing was "
                            "changed: where it is empty, ${words} and run the command again",
                            ("p", path_text(p))("dir", path_text(dir))("words", claim_removal(at.get(), p, st)));
      }
      if (removed == -1) fail_call("unable to remove the empty folder", p, errno);
      if (removed == 1) fsync_dir(at.get(), p.parent_path());
   }
}

/// The words that name the files an undo left at the names its run owns.
std::string left_text(const std::vector<fs::path>& left) {
   std::string s;
   for (const auto& p : left) s += (s.empty() ? "" : ", ") + path_text(p);
   return s;
}

/// The words that tell what an undo left untouched beyond the names it owns: files behind a
/// link made since, and files of its run that a disk mounted since hides (and how to free them).
std::string hidden_text(const undo_left& undone) {
   std::string s;
   for (const auto& [file, link] : undone.behind_link)
      s += (s.empty() ? "" : "; ") + path_text(file) + " was left as it is: " + path_text(link) +
           " has been made a symbolic link since the stop, and an undo removes nothing it reaches through a link";
   const auto& hidden = undone.hidden;
   for (const auto& [file, mount] : hidden)
      s += (s.empty() ? "" : "; ") + path_text(file) + ", which the stopped run made as a second name of the file it "
           "backs up, lies hidden under the disk mounted at " + path_text(mount) + " since and keeps that file's room "
           "taken: to free it, unmount that disk (umount " + path_text(mount) + "), remove " + path_text(file) +
           ", and mount the disk again";
   return s;
}

/// Removes the work folder and then the journal of `dir`, open at `dir_fd`: the work folder
/// through `work_fd` when this run holds it open (whatever stands at its name now), else the one
/// at its name, unless `work_by_name` is false (what stands there is not the run's).
void close_journal(int dir_fd, const fs::path& dir, int work_fd = -1, bool work_by_name = true) {
   const fs::path work = dir / work_folder_name;
   if (work_fd != -1 || (work_by_name && stands_in(dir_fd, work) && !another_s_in_public(dir_fd, work))) {
      remove_folder_at(dir_fd, work, work_fd);
      fsync_dir(dir_fd, dir);
      step("work folder removed");
   }
   // The journal goes last, and its removal is not synced: the operation is complete and
   // durable before it, and a journal that a power cut brings back only repeats moves and
   // truncations that are already done. So nothing of the operation follows this step.
   const fs::path journal = dir / journal_file_name;
   if (stands_in(dir_fd, journal) && !another_s_in_public(dir_fd, journal)) {
      remove_file_at(dir_fd, journal);
      step("journal removed");
   }
}


/// The places of a committing journal's moves that were written on after its run ended: its
/// work folder is gone, which its run removes only once every file is in place and synced, so
/// only the journal's own removal was left; each place holds the file moved there or that file
/// grown since (a node that wrote on), and one at least the latter. Empty where that is not so
/// (the journal then finishes or is refused as any other).
std::vector<fs::path> written_on_after_its_end(const fs::path& dir, const journal_record& r) {
   if (!r.committing || r.moves.empty() || !r.cuts.empty() || present(dir / work_folder_name)) return {};
   const bool same_dir = !r.directory.empty() && directory_identity(dir) == r.directory;
   std::vector<fs::path> changed;
   for (const auto& m : r.moves) {
      if (m.staged.digest.empty() || !m.staged.modified) return {};
      const fs::path to = dir / m.to;
      look there = look_at(to, r.digests);
      if (there.kind != look::regular) return {};
      if (same_file(there, m.staged, same_dir && !m.staged.content.empty(), to, r.digests)) continue;
      if (m.replaces && same_file(there, *m.replaces, same_dir && !m.replaces->content.empty(), to, r.digests)) return {};
      // Written on: the file moved there with more after it. Another file put there since (a
      // restore of an earlier pair) is not the result grown, and the journal refuses it.
      if (m.staged.content.empty() || there.id.size <= m.staged.size ||
          content_digest(there.file.fd(), m.staged.size, to, r.digests) != m.staged.content)
         return {};
      changed.push_back(to);
   }
   return changed;
}

}  // namespace

void remove_own_claims_left(int dir_fd, const fs::path& dir) {
   struct stat st {};
   if (::fstatat(dir_fd, journal_file_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return;
      fail_call("unable to examine", dir / journal_file_name, errno);
   }
   if (!S_ISREG(st.st_mode)) return;  // judged as it stands
   if (st.st_uid != ::geteuid()) {
      // Another's stopped run: its claims are removed as this run's are, whoever settles the
      // journal (the judgement after this tells who may); one this run may not read is left to
      // that judgement to tell.
      const int fd = ::openat(dir_fd, journal_file_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd == -1) {
         if (errno == EACCES || errno == EPERM || errno == ENOENT) return;
         fail_call("unable to open", dir / journal_file_name, errno);
      }
      ::close(fd);
   }
   if (const auto r = read_journal(dir_fd, dir)) remove_claims_left(dir_fd, dir, *r);
}

namespace {

/// The names in the folder open at `dir_fd`, named `dir`, of the files that a stopped tool or
/// durable write was still writing.
std::vector<fs::path> temporaries_in(int dir_fd, const fs::path& dir) {
   static const std::regex ours(
       R"(\.(blocks\.log|blocks\.index|blocks\.journal|blocks-[0-9]+-[0-9]+\.(log|index))\.tmp-[0-9a-z]{8})");
   std::vector<fs::path> found;
   for (const auto& n : names_in(dir_fd, dir))
      if (std::regex_match(n, ours)) found.push_back(dir / n);
   return found;
}

/// Removes the listed temporaries that no writer holds any more.
bool remove_listed_temporaries(int dir_fd, const fs::path& dir, const std::vector<fs::path>& listed) {
   bool removed = false;
   for (const auto& entry : listed) {
      struct stat st {};
      if (::fstatat(dir_fd, entry.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
         if (errno == ENOENT) continue;
         fail_call("unable to examine", entry, errno);
      }
      if (!S_ISREG(st.st_mode) || another_s_in_public(dir_fd, entry)) continue;
      // Another process's writer may still write it (an index written here by make-index -o,
      // whose writer holds only that file's lock): judged by that lock, as every durable
      // writer's temporary is, and removed while the check's own lock on it is held, only
      // while its name still names the file judged (a pipe or a link moved in is left).
      jx::leftover_file judged = jx::leftover_file::judge(dir_fd, entry);
      if (!judged.abandoned()) {
         // Left only for what tells that it may not be removed (a writer's lock, a mode that
         // forbids it, a file system without locks): a failed look is no answer.
         const int err = judged.error();
         if (judged.state() == jx::leftover_file::verdict::unjudged && err != 0 && err != EACCES && err != EPERM &&
             !jx::directory_lock::no_lock_support(err))
            fail_call("unable to examine", entry, err);
         continue;
      }
      if (judged.remove()) {
         removed = true;
      } else if (judged.error() == 0) {
         // Not removed because its name no longer named the file judged, or because the look
         // that tells failed: only the first leaves it, so a name still there is tried once more.
         struct stat again {};
         if (::fstatat(dir_fd, entry.filename().c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) fail_call("unable to examine", entry, errno);
         } else if (judged.remove()) {
            removed = true;
         }
      } else if ((judged.error() == EPERM || judged.error() == EACCES) && st.st_uid != ::geteuid()) {
         // Another account's, in a folder that keeps it (sticky): nothing reads a stopped
         // write's temporary, and its maker's next run (or root's) sweeps it.
         continue;
      } else {
         JX_THROW_EXCEPTION(block_log_exception, "Unable to remove ${file}: ${why}",
                            ("file", path_text(entry))("why", std::strerror(judged.error())));
      }
   }
   if (removed) fsync_dir(dir_fd, dir);
   return removed;
}

}  // namespace

bool remove_temporaries(int dir_fd, const fs::path& dir) {
   step("temporaries to list");
   return remove_listed_temporaries(dir_fd, dir, temporaries_in(dir_fd, dir));
}

bool remove_temporaries(const fs::path& dir) {
   const folder_fd at(jx::open_walked_folder(dir.empty() ? fs::path(".") : dir, O_RDONLY | O_DIRECTORY));
   if (at.get() == -1) {
      if (errno == ENOENT) return false;
      fail_call("unable to list", dir, errno);
   }
   return remove_temporaries(at.get(), dir);
}

bool same_legacy_source(const journal_record& r, const std::string& command) {
   if (r.legacy_command.find(" --output-dir ") == std::string::npos) return true;
   const auto then = legacy_blocks_dir(r.legacy_command);
   const auto now = legacy_blocks_dir(command);
   return then && now && jx::is_directory_at(*then) && jx::same_file_at(*then, *now);
}

namespace {

std::string command_of(const fs::path& blocks_dir, const std::string& operation, const fs::path& output_dir,
                       bool for_another) {
   // Every byte of a name kept, so that the copied command reaches the directory; and the name
   // absolute, so that it reaches it from wherever the account it is offered to pastes it. For
   // another account, not through this user's links and folders: by the path the system gives.
   auto quoted = [for_another](const fs::path& p) {
      if (for_another)
         if (const auto walked = jx::path_another_walks(p, true)) return jx::shell_quoted(walked->string());
      std::error_code ec;
      const fs::path whole = fs::absolute(p, ec);
      return jx::shell_quoted((ec ? p : whole).string());
   };
   const auto space = operation.find(' ');
   std::string command = "brivon-util block-log --blocks-dir " + quoted(blocks_dir) + " " + operation.substr(0, space);
   if (!output_dir.empty()) command += " --output-dir " + quoted(output_dir);
   if (space != std::string::npos) command += operation.substr(space);
   return command;
}

}  // namespace

std::string operation_command(const fs::path& blocks_dir, const std::string& operation, const fs::path& output_dir) {
   return command_of(blocks_dir, operation, output_dir, false);
}

std::string offered_operation_command(const fs::path& blocks_dir, const std::string& operation,
                                      const fs::path& output_dir) {
   return command_of(blocks_dir, operation, output_dir, true);
}

namespace {

/// A name a stopped run's settlement would put, replace or remove, as it stands now.
struct touched_name {
   fs::path name;  ///< relative to the journal's folder
   struct stat st {};
   jx::folder_access folder;  ///< who the folder it stands in lets in
   bool unreadable = false;   ///< a file this run may not read
};

/// Whether this run may read the file `name` of the folder open as `dir_fd` (named `file`), as
/// the file's own owner, bits and access ACL give this run's rights: asked of its record, never
/// of faccessat(AT_EACCESS), which a kernel without faccessat2 answers by the mode bits alone
/// (glibc's fallback) and a container's filter may refuse. Where it is gone, nothing is kept
/// from this run.
bool this_run_may_read(int dir_fd, const std::string& name, const fs::path& file) {
   folder_fd fd(::openat(dir_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
   if (fd.get() == -1) {
      if (errno == ENOENT) return true;
      fail_call("unable to examine", file, errno);
   }
   try {
      return jx::folder_access::of(fd.get()).allows(jx::own_rights(), 04);
   } catch (const std::system_error& e) {
      fail_call("unable to examine", file, e.code().value());
   }
}

/// The names that stand of those the settlement of `r` in the folder open as `dir_fd` (named
/// `dir`) would put, replace or remove: the journal, its work folder and what it moves from
/// there, the names it moves to, cuts and owns, and the folders it made. Names below a folder
/// that no longer stands are not there.
std::vector<touched_name> names_a_settle_touches(int dir_fd, const fs::path& dir, const journal_record& r) {
   std::vector<fs::path> names{journal_file_name, work_folder_name};
   for (const auto& m : r.moves) {
      names.push_back(m.from);
      names.push_back(m.to);
   }
   for (const auto& c : r.cuts) names.push_back(c.name);
   for (const auto& o : r.owned) names.push_back(o.name);
   for (const auto& f : r.made_folders) names.push_back(f);
   std::vector<touched_name> standing;
   for (const auto& name : names) {
      if (!inside_name(name)) continue;
      const fs::path parent = name.parent_path();
      folder_fd in;
      if (!parent.empty()) {
         in = folder_fd(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
         if (in.get() == -1) fail_call("unable to open the folder", dir, errno);
         bool gone = false;
         for (const auto& part : parent) {
            folder_fd next(::openat(in.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (next.get() == -1) {
               if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) fail_call("unable to open the folder", dir / parent, errno);
               gone = true;
               break;
            }
            in = std::move(next);
         }
         if (gone) continue;
      }
      const int at = parent.empty() ? dir_fd : in.get();
      touched_name t{name, {}, {}};
      if (::fstatat(at, name.filename().c_str(), &t.st, AT_SYMLINK_NOFOLLOW) != 0) {
         if (errno == ENOENT) continue;
         fail_call("unable to examine", dir / name, errno);
      }
      t.folder = access_of_open_folder(at, dir / parent);
      t.unreadable = S_ISREG(t.st.st_mode) && !this_run_may_read(at, name.filename().string(), dir / name);
      standing.push_back(std::move(t));
   }
   return standing;
}

/// The first of `names` that the account with `rights` may not put, replace or remove where it
/// stands, or null.
const touched_name* first_not_to_touch(const std::vector<touched_name>& names, const jx::owner_rights& rights) {
   for (const auto& t : names)
      if (!t.folder.may_touch(rights, t.st.st_uid)) return &t;
   return nullptr;
}

/// Whether the maker of the journal `journal` describes may settle what its run left, `names` as
/// they stand: every one is its to touch where it stands.
bool maker_may_settle(const std::vector<touched_name>& names, const struct stat& journal) {
   for (const auto& t : names)
      if (!jx::may_be_let_touch(t.folder, journal.st_uid, journal.st_gid, t.st.st_uid)) return false;
   return true;
}

/// Whether root's run settles the journal that `journal` describes in the folder `folder`
/// describes: one of root's, the folder owner's or the account's the command works for is no
/// stranger's to it; another's only where every name it would touch is that maker's.
bool root_may_settle(const std::vector<touched_name>& names, const struct stat& folder, const struct stat& journal) {
   if (journal.st_uid == 0 || journal.st_uid == folder.st_uid || jx::is_worked_for(journal.st_uid)) return true;
   for (const auto& t : names)
      if (t.st.st_uid != journal.st_uid) return false;
   return true;
}

/// Who words name to settle what `names` says a stopped run left ("A or root", "A", "root").
std::string who_may_settle(const std::vector<touched_name>& names, const struct stat& folder,
                           const struct stat& journal) {
   const bool maker_may = journal.st_uid != 0 && maker_may_settle(names, journal);
   const bool root_may = root_may_settle(names, folder, journal);
   if (maker_may) return jx::user_name(journal.st_uid) + (root_may ? " or root" : "");
   return root_may ? "root" : "";
}

/// The first file of `names` this run may not read, or null: what a stopped run made from a log
/// this run may not read is not this run's to finish.
const touched_name* first_not_to_read(const std::vector<touched_name>& names) {
   for (const auto& t : names)
      if (t.unreadable) return &t;
   return nullptr;
}

[[noreturn]] void refuse_to_settle(const fs::path& dir, const journal_record& r, const std::vector<touched_name>& names,
                                   const struct stat& folder, const struct stat& journal, const touched_name& first,
                                   const char* kept_from = "replace or remove") {
   const std::string who = who_may_settle(names, folder, journal);
   const std::string way =
       who.empty() ? "neither its maker, whom the folder keeps from " + path_text(dir / first.name) +
                         ", nor root, whose run follows nothing another user wrote onto another's name, settles it "
                         "as it stands: as " + jx::user_name(first.st.st_uid) + " or root, move " +
                         path_text(dir / first.name) + " out of " + path_text(dir) + "; then, as " +
                         jx::user_name(journal.st_uid) + ", " + finish_command(dir, r)
                   : "to settle it, as " + who + ", " + finish_command(dir, r) + " (which finishes that " + r.operation +
                         "), then run the command again";
   JX_THROW_EXCEPTION(block_log_exception,
                      "refusing to settle ${file}: it is the journal of an interrupted ${op} that ${maker} ran in "
                      "${dir}, which accounts other than its owner may write: ${name} there is ${owner}'s, which "
                      "this run of ${user} may not ${kept_from}. Nothing was changed; ${way}",
                      ("file", path_text(dir / journal_file_name))("op", r.operation)(
                          "maker", jx::user_text(journal.st_uid))("dir", path_text(dir))(
                          "name", path_text(dir / first.name))("owner", jx::user_text(first.st.st_uid))(
                          "user", jx::user_text(::geteuid()))("kept_from", std::string(kept_from))("way", way));
}

/// For a run that is not root, beside the journal `journal` describes in the folder open as
/// `dir_fd` (named `dir`, `folder` describing it), where that journal is no stranger's to it:
/// refused before anything changes, naming who can settle it, where the folder does not let this
/// run touch a name that settlement would, or where the journal is another account's and this
/// run may not read it or a file its run made (from a log this run may not read).
void refuse_where_kept_from_settling(int dir_fd, const fs::path& dir, const struct stat& folder,
                                     const struct stat& journal) {
   const bool another_s = journal.st_uid != ::geteuid();
   if (another_s && !this_run_may_read(dir_fd, journal_file_name, dir / journal_file_name)) {
      // What it names is not known to this run: its maker and root may read it.
      JX_THROW_EXCEPTION(block_log_exception,
                         "refusing to settle ${file}: it belongs to ${maker}, and this run of ${user} may not read "
                         "it. Nothing was changed; run the command as ${who}, who may read it",
                         ("file", path_text(dir / journal_file_name))("maker", jx::user_text(journal.st_uid))(
                             "user", jx::user_text(::geteuid()))(
                             "who", journal.st_uid == 0 ? std::string("root")
                                                        : jx::user_name(journal.st_uid) + " or as root"));
   }
   const auto r = read_journal(dir_fd, dir);
   if (!r) return;
   const auto names = names_a_settle_touches(dir_fd, dir, *r);
   if (const touched_name* first = first_not_to_touch(names, jx::own_rights()))
      refuse_to_settle(dir, *r, names, folder, journal, *first);
   if (!another_s) return;
   if (const touched_name* first = first_not_to_read(names))
      refuse_to_settle(dir, *r, names, folder, journal, *first, "read");
}

}  // namespace

std::unique_ptr<jx::settling_stopped_run> judge_another_s_journal(int dir_fd, const fs::path& dir) {
   const fs::path journal = dir / journal_file_name;
   struct stat folder {}, st {};
   if (::fstat(dir_fd, &folder) != 0) fail_call("unable to examine the folder of", journal, errno);
   if (::fstatat(dir_fd, journal_file_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return nullptr;
      fail_call("unable to examine", journal, errno);
   }
   if (!jx::is_public_folder(folder)) {
      // A folder that is not sticky (a team's 2770, a folder shared by an ACL entry) lets every
      // account it lets write touch every name there; another's stopped run is still not
      // every such account's to finish.
      if (::geteuid() == 0 || st.st_uid == ::geteuid()) return nullptr;
      refuse_where_kept_from_settling(dir_fd, dir, folder, st);
      return nullptr;
   }
   // Root's run of the command of the account it works for (that account's own words, on its
   // log) settles that account's stopped run, proved so as any other's, and goes on with that
   // run's work there: what it makes there is that account's (note_finishing_for).
   const bool for_its_maker = ::geteuid() == 0 && st.st_uid != 0 && jx::is_worked_for(st.st_uid);
   if (!for_its_maker && !jx::made_by_another_in_public(folder, st)) {
      // No stranger's (this run's own, the folder owner's, the account's it works for): settled
      // as any journal is, where the folder lets this run touch every name that settlement
      // would (a root run's names in root's sticky team folder are not a member's to remove).
      if (::geteuid() == 0) return nullptr;
      refuse_where_kept_from_settling(dir_fd, dir, folder, st);
      return nullptr;
   }
   const std::string maker = jx::user_text(st.st_uid);
   // Known only by what it holds: a file at the name that no run of this program wrote is that
   // user's own, and nothing of it is followed. Root's read tells it as any journal's is told.
   std::optional<journal_record> r;
   try {
      r = read_journal(dir_fd, dir);
   } catch (const std::exception& e) {
      if (::geteuid() == 0) throw;
      JX_THROW_EXCEPTION(block_log_exception,
                         "refusing to settle ${file}: it belongs to ${maker} and stands in ${dir}, which accounts "
                         "other than its owner may write, and what it holds does not tell it for the journal of a "
                         "stopped run of this program (${why}), so nothing of it is followed or removed by this run. "
                         "Nothing was changed; run the command as ${maker_name} or as root, who may read it",
                         ("file", path_text(journal))("maker", maker)("dir", path_text(dir))(
                             "why", failure_text(e))("maker_name", jx::user_name(st.st_uid)));
   }
   if (!r) return nullptr;
   // The caller holds the folder's lock: no live run still writes this journal. Root may remove
   // the stopped run's names there, and settles it as that run would: only where every name it
   // would cut, replace or remove there is that user's or stands not (its parts, its work
   // folder), so that what that user wrote in it reaches no one else's file.
   if (::geteuid() == 0) {
      std::vector<fs::path> acted_on;
      for (const auto& c : r->cuts) acted_on.push_back(c.name);
      for (const auto& m : r->moves) acted_on.push_back(m.to);
      for (const auto& o : r->owned) acted_on.push_back(o.name);
      for (const auto& f : r->made_folders) acted_on.push_back(f);
      acted_on.emplace_back(work_folder_name);
      for (const auto& name : acted_on) {
         struct stat named {};
         if (::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            fail_call("unable to examine", dir / name, errno);
         }
         if (named.st_uid != st.st_uid)
            JX_THROW_EXCEPTION(block_log_exception,
                               "refusing to settle ${file}: it is the journal of an interrupted ${op} that ${maker} "
                               "ran in ${dir}, which accounts other than its owner may write, and it acts on "
                               "${name}, which is not that user's: nothing another user wrote is followed onto it. "
                               "Nothing was changed; move the journal away, or have ${maker_name} remove it",
                               ("file", path_text(journal))("op", r->operation)("maker", maker)(
                                   "dir", path_text(dir))("name", path_text(dir / name))(
                                   "maker_name", jx::user_name(st.st_uid)));
      }
      if (for_its_maker) jx::note_finishing_for(folder, st.st_uid);
      return std::make_unique<jx::settling_stopped_run>(folder, st.st_uid);
   }
   // Any other account may not (the folder is sticky, or another's names are never this run's to
   // act on): its maker may, where the folder lets it touch every name the settlement would, and
   // root may where those names are its maker's.
   const auto names = names_a_settle_touches(dir_fd, dir, *r);
   touched_name journal_itself{journal_file_name, st, access_of_open_folder(dir_fd, dir)};
   const touched_name* first = first_not_to_touch(names, jx::own_rights());
   refuse_to_settle(dir, *r, names, folder, st, first != nullptr ? *first : journal_itself);
}

// ---- journalled_operation ----

namespace {

/// The lock of an operation's directory, taken after the settle of its stopped runs, which let
/// its own lock go: a failure here tells what that settle changed.
blocks_dir_lock lock_after_settle(const fs::path& dir) {
   const std::string settled = take_settled(dir);
   try {
      return blocks_dir_lock(dir);
   } catch (const std::exception& e) {
      if (settled.empty()) throw;
      told_after(settled, e);
   }
}


}  // namespace

void told_after(const std::string& settled, const std::exception& e) {
   std::string why = failure_text(e);
   const std::string nothing = "Nothing was changed";
   if (const auto at = why.find(nothing); at != std::string::npos) why.replace(at, nothing.size(), "Nothing else was changed");
   else why += "; nothing else was changed";
   JX_THROW_EXCEPTION(block_log_exception, "First ${settled}, and it stays so; then: ${why}",
                      ("settled", settled)("why", why));
}

void rethrow_told_after_settle(const fs::path& dir, const std::exception& e) {
   const std::string settled = take_settled(dir);
   if (settled.empty()) throw;
   told_after(settled, e);
}

journalled_operation::journalled_operation(fs::path dir, std::string operation, std::string source, fs::path source_dir)
    : _dir(std::move(dir)), _lock(lock_after_settle(_dir)) {
   _record.operation = std::move(operation);
   _record.source = std::move(source);
   _record.source_dir = std::move(source_dir);
}

journalled_operation::~journalled_operation() {
   const folder_fd work_fd(std::exchange(_work_fd, -1));
   const folder_fd dir_fd(std::exchange(_dir_fd, -1));
   if (!_begun || _finished || _left_to_next_run) return;
   try {
      // A journal written before the folder was opened: opened now, once.
      const folder_fd opened = dir_fd.get() == -1 ? open_folder(_dir) : folder_fd();
      const int at = dir_fd.get() == -1 ? opened.get() : dir_fd.get();
      // As the next tool would settle it: by the journal on disk, which a failed write of the
      // journal may have left as it was. The work files stay until the journal goes.
      const auto on_disk = read_journal(at, _dir);
      if (on_disk && on_disk->committing) roll_forward(at, _dir, *on_disk);
      else {
         const auto undone = roll_back(at, _dir, _record);
         if (!undone.left.empty())
            JX_WLOG("${left} was left as it is: it is not a file this ${op} made",
                    ("left", left_text(undone.left))("op", _record.operation));
         const std::string beyond = hidden_text(undone);
         if (!beyond.empty()) JX_WLOG("${beyond}", ("beyond", beyond));
      }
      close_journal(at, _dir, work_fd.get(), !_work_lost);
   } catch (const std::exception& e) {
      JX_ELOG("The ${op} in ${dir} stopped and could not be settled: ${e}; the next block log tool settles it",
              ("op", _record.operation)("dir", path_text(_dir))("e", failure_text(e)));
   } catch (...) {
   }
}

fs::path journalled_operation::relative(const fs::path& p) const {
   const fs::path rel = p.lexically_normal().lexically_relative(_dir.lexically_normal());
   if (!inside_name(rel))
      JX_THROW_EXCEPTION(block_log_exception, "Internal error: ${file} lies outside ${dir}",
                         ("file", path_text(p))("dir", path_text(_dir)));
   return rel;
}

void journalled_operation::begin(const std::vector<owned_copy>& owned, const fs::path& folder) {
   _record.owned.clear();
   _record.made_folders.clear();
   if (!folder.empty()) {
      fs::path at;
      for (const auto& part : relative(folder)) {
         at /= part;
         if (!present(_dir / at)) _record.made_folders.push_back(at);
      }
   }
   for (const auto& o : owned) {
      // What the owned file will be a copy of, as it is now: an undo removes only that.
      struct stat st {};
      if (::fstat(o.source_fd, &st) != 0) fail_call("unable to examine", o.source, errno);
      _record.owned.push_back(
          journal_owned{relative(o.path), relative(o.source), state_identity(o.source_fd, st, o.source)});
   }
   // A journal that would be refused is never written: nothing of it reaches out through a link.
   for (const auto& o : _record.owned) refuse_links_on_the_way(_dir, o.name);
   for (const auto& f : _record.made_folders) refuse_links_on_the_way(_dir, f);
   _record.directory = directory_identity(_dir);
   _record.committing = false;
   // The folder, opened once: the journal and what this operation makes in it are written
   // through this descriptor, so that a folder put in place of one of them since gets nothing.
   if (_dir_fd == -1) {
      _dir_fd = jx::open_walked_folder(_dir, O_RDONLY | O_DIRECTORY);
      if (_dir_fd == -1) fail_call("unable to open the folder", _dir, errno);
   }
   // A journal whose write failed half way may still be on disk: settled as begun.
   _begun = true;
   write_journal(_dir_fd, _dir, _record);
   // Made once the journal records them, so that no stop leaves one behind; each in the one
   // made before it, through its descriptor, the first in its folder reached from the journal's
   // folder through no link: a folder swapped for a link meanwhile leads none of them elsewhere.
   folder_fd parent;
   // The missing folders end with the owned files' folder itself: once any is made, the last
   // one opened is that folder.
   const bool walked_to_folder = !_record.made_folders.empty();
   for (size_t i = 0; i < _record.made_folders.size(); ++i) {
      const fs::path p = _dir / _record.made_folders[i];
      if (parent.get() == -1) parent = open_folder_in(_dir_fd, _record.made_folders[i].parent_path(), p.parent_path());
      bool lost = false;
      folder_fd made(make_folder_at(parent.get(), p, 0700, &lost));
      const int err = errno;
      const bool made_here = made.get() != -1;
      if (made_here) {
         fsync_dir(parent.get(), p.parent_path());
      } else {
         // Made, and another folder exchanged in for it before it was opened: that one is not
         // this run's to work in, nor, as the run is undone, to remove (nor any below it).
         if (lost) {
            _record.made_folders.erase(_record.made_folders.begin() + static_cast<std::ptrdiff_t>(i),
                                       _record.made_folders.end());
            write_journal(_dir_fd, _dir, _record);
            folder_lost_as_made(p);
         }
         if (err != EEXIST) fail_call("unable to make the folder", p, err);
         // Made by something else meanwhile: not this run's to remove.
         _record.made_folders.erase(_record.made_folders.begin() + static_cast<std::ptrdiff_t>(i--));
         write_journal(_dir_fd, _dir, _record);
         made = folder_fd(::openat(parent.get(), p.filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
         if (made.get() == -1) fail_call("unable to open the folder", p, errno);
      }
      parent = std::move(made);
      if (made_here) step("folder made");
   }
   // The folder of the owned files, opened once: they are made through this descriptor. The
   // last folder made is that folder: kept as it was made, never opened by its name again.
   if (!folder.empty()) {
      _folder_rel = relative(folder);
      if (walked_to_folder && parent.get() != -1)
         _folder_fd = std::move(parent);
      else
         _folder_fd = open_folder_in(_dir_fd, _folder_rel, folder);
      _folder_held = jx::held_folder(_folder_fd.get(), folder);
   }
   // Opened once: its files are made, owned and removed through this descriptor, so that a
   // folder put in its place since (a link to another) gets none of them.
   _work_fd = make_folder_at(_dir_fd, work(), 0700, &_work_lost);
   if (_work_fd == -1) {
      const int err = errno;
      if (_work_lost)
         JX_THROW_EXCEPTION(block_log_exception,
                            "Unable to create the work folder ${dir}: something else was put at its name as it was "
                            "made; nothing was changed",
                            ("dir", path_text(work())));
      // A stopped run's work folder went as the stopped runs here were settled, before this
      // run began: what stands at the name now is not this run's (another user's folder, one
      // of this user's that holds files, put there since), and it is neither worked in nor
      // removed, now or as this run is undone. Another user's name in a public folder is told
      // as theirs.
      if (err == EEXIST) {
         _work_lost = true;
         refuse_another_s_name(_dir_fd, work());
         JX_THROW_EXCEPTION(block_log_exception,
                            "Unable to create the work folder ${dir}: something else stands at its name, which this "
                            "run did not make; it is left as it is, and nothing was changed: move it away and run "
                            "the command again",
                            ("dir", path_text(work())));
      }
      JX_THROW_EXCEPTION(block_log_exception, "Unable to create the work folder ${dir}: ${why}",
                         ("dir", path_text(work()))("why", std::strerror(err)));
   }
   _work_held = jx::held_folder(_work_fd, work());
   fsync_dir(_dir_fd, _dir);
   step("work folder made");
}

fs::path journalled_operation::work() const { return _dir / work_folder_name; }

void journalled_operation::written(const new_file& f) {
   if (auto digest = f.written_digest(); !digest.empty()) _written.emplace_back(f.path(), std::move(digest));
}

void journalled_operation::commit(const std::vector<std::pair<fs::path, fs::path>>& moves, bool replace) {
   fsync_dir(_work_fd, work());
   for (const auto& [from, to] : moves) {
      journal_move m;
      m.from = relative(from);
      m.to = relative(to);
      refuse_links_on_the_way(_dir, m.from);
      refuse_links_on_the_way(_dir, m.to);
      const auto known = std::find_if(_written.begin(), _written.end(), [&, &from = from](const auto& w) {
         return w.first == from;
      });
      m.staged = recorded_identity(from, known == _written.end() ? std::string() : known->second);
      // What stands at the place now is what the move may replace, and nothing else.
      look there = look_at(to, current_digest);
      if (there.kind == look::other && there.other_kind == "a directory")
         JX_THROW_EXCEPTION(block_log_exception, "${file} is a directory; a new file is never put over one. Nothing "
                            "was changed; move it away and run the command again",
                            ("file", path_text(to)));
      // Proved by its state, read in a bounded time: a rerun replaces it only as it is now.
      if (there.kind == look::regular) there.id.spread = spread_digest(there.file.fd(), there.id.size, to, current_digest);
      // A name whose look and open found two files (swapped meanwhile), or whose open was refused,
      // has no identity a journal could hold: recorded, it would leave a journal no rerun can read.
      if (there.kind == look::other && there.id.digest.empty())
         JX_THROW_EXCEPTION(block_log_exception, "${file} is ${kind}, not the file this command judged; nothing was "
                            "changed: run the command again once it stands as it was",
                            ("file", path_text(to))("kind", there.other_kind));
      if (there.kind != look::absent) m.replaces = there.id;
      if (m.replaces && !replace)
         JX_THROW_EXCEPTION(block_log_exception, "${file} already exists; merging never replaces an output file",
                            ("file", path_text(to)));
      _record.moves.push_back(std::move(m));
   }
   // From here on the new files are complete: a stop is finished forward.
   finish_forward();
}

void journalled_operation::truncate(const std::vector<std::pair<fs::path, uint64_t>>& truncations,
                                    const std::vector<std::pair<fs::path, uint64_t>>& kept_ends) {
   _record.directory = directory_identity(_dir);
   {
      // Before the journal is written: a file another name shows is never cut in place, and one
      // refusal names every such file of the cuts, so that one paste of its words finishes them.
      std::vector<jx::regular_input> opened;
      std::vector<std::pair<int, fs::path>> looked;
      for (const auto& [p, size] : truncations) {
         opened.push_back(jx::regular_input::open(p));
         if (opened.back().is_open()) looked.emplace_back(opened.back().fd(), p);
      }
      if (looked.size() > 1)
         refuse_change_in_place_of_shared(looked, "the " + _record.operation + "'s cuts", finish_command(_dir, _record));
   }
   for (const auto& [p, size] : truncations) {
      auto file = jx::regular_input::open(p);
      if (const auto& why = file.refusal())
         JX_THROW_EXCEPTION(block_log_exception, "cannot read ${file}: ${reason}", ("file", path_text(p))("reason", *why));
      if (!file.is_open()) fail_call("unable to open", p, file.open_error());
      struct stat st {};
      if (::fstat(file.fd(), &st) != 0) fail_call("unable to examine", p, errno);
      auto changed = [&, &p = p](const std::string& what) {  // clang 14 captures no binding by [&]
         JX_THROW_EXCEPTION(block_log_exception,
                            "${file} ${what} since it was judged; it was changed by something else, and nothing was "
                            "changed by this command",
                            ("file", path_text(p))("what", what));
      };
      if (static_cast<uint64_t>(st.st_size) < size) changed("holds fewer than " + std::to_string(size) + " bytes");
      // Before the journal is written: a file another name shows is never cut in place.
      refuse_change_in_place_of_shared(file.fd(), p, "the " + _record.operation + "'s cut to " + std::to_string(size) + " bytes",
                                       finish_command(_dir, _record));
      for (const auto& [end_name, end] : kept_ends) {
         if (end_name != p) continue;
         if (size < 8) changed("cannot end with 8 bytes once cut to " + std::to_string(size));
         unsigned char b[8];
         pread_exact(file.fd(), reinterpret_cast<char*>(b), 8, size - 8, p);
         uint64_t found_end = 0;
         for (int i = 7; i >= 0; --i) found_end = (found_end << 8) | b[i];
         if (found_end != end) changed("no longer ends with " + std::to_string(end) + " at byte " + std::to_string(size));
      }
      // Its state before the cut, read in a bounded time: a rerun cuts it only in that state.
      _record.cuts.push_back(journal_cut{relative(p), size, kept_digest(file.fd(), size, p, current_digest), {},
                                         static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), {},
                                         state_identity(file.fd(), st, p)});
   }
   for (const auto& c : _record.cuts) refuse_links_on_the_way(_dir, c.name);
   finish_forward();
}

void journalled_operation::finish_forward() {
   // An operation that only cuts made nothing before: its folder is opened here, once.
   if (_dir_fd == -1) {
      _dir_fd = jx::open_walked_folder(_dir, O_RDONLY | O_DIRECTORY);
      if (_dir_fd == -1) fail_call("unable to open the folder", _dir, errno);
   }
   _record.committing = true;
   try {
      write_journal(_dir_fd, _dir, _record);
   } catch (const std::exception& e) {
      // The durable write leaves the old journal or the new one. Which one is on disk says
      // what a stop here leaves: the preparing journal is undone now (the destructor removes
      // the backup and the work files it names), the committing one is finished by the next
      // run, and nothing it names is removed.
      // Committed only when the journal read back says so; one that cannot be read back may be
      // either, so it is neither undone nor told committed, and the next run settles it.
      bool committing_on_disk = false;
      std::string unread;
      try {
         const auto on_disk = read_journal(_dir_fd, _dir);
         committing_on_disk = on_disk && on_disk->committing;
      } catch (const std::exception& read_error) {
         unread = failure_text(read_error);
      }
      if (!unread.empty()) {
         _left_to_next_run = true;
         JX_THROW_EXCEPTION(block_log_exception,
                            "The ${op} in ${dir} stopped while writing its journal ${journal}, which records that "
                            "its new files are complete: ${e}; the journal could not then be read back (${unread}), "
                            "so it is not known whether the journal on disk is that one or the one before it. Its files are kept as they are: run "
                            "\"${finish}\" (or any writing block-log command on this directory) once the journal can "
                            "be read; it finishes or undoes the ${op}",
                            ("op", _record.operation)("dir", path_text(_dir))("journal", path_text(_dir / journal_file_name))(
                                "e", failure_text(e))("unread", unread)("finish", finish_command(_dir, _record)));
      }
      _record.committing = committing_on_disk;
      _left_to_next_run = committing_on_disk;
      if (!committing_on_disk) throw;
      // The journal is in place and only its sync or the look after it failed: the operation
      // is committed, and the next writing command finishes it.
      JX_THROW_EXCEPTION(block_log_exception,
                         "The ${op} in ${dir} is committed: its journal ${journal} records its new files, which are "
                         "complete, but writing the journal failed at its end: ${e}; run \"${finish}\" (or any "
                         "writing block-log command on this directory) to finish it",
                         ("op", _record.operation)("dir", path_text(_dir))("journal", path_text(_dir / journal_file_name))(
                             "e", failure_text(e))("finish", finish_command(_dir, _record)));
   }
   _begun = true;
   // Once the committing journal is written, a failure leaves it and its files to the next
   // run, as a stop there does: a second try here would find the same fault, and a result
   // completed behind a failed command would be refused by its rerun as already done.
   _left_to_next_run = true;
   const std::string finish = "run \"" + finish_command(_dir, _record) +
                              "\" (or any writing block-log command on this directory) to finish it";
   const size_t wanted = _record.moves.size();
   forward_progress progress;
   const size_t& moved = progress.moved;
   try {
      roll_forward(_dir_fd, _dir, _record, &progress, true,
                   {{fs::path(work_folder_name), _work_fd}, {_folder_rel, _folder_fd.get()}});
   } catch (const std::exception& e) {
      if (progress.changed_by_something_else) throw;
      // Once every file is cut only a sync failed: the result is in place, as after the last move.
      if (progress.cut < _record.cuts.size())
         JX_THROW_EXCEPTION(block_log_exception,
                            "The ${op} in ${dir} stopped while cutting its files to their new ends (each is cut "
                            "whole or not at all, nothing lost): ${e}; its journal ${journal} records the rest: "
                            "${finish}",
                            ("op", _record.operation)("dir", path_text(_dir))("e", failure_text(e))(
                                "journal", path_text(_dir / journal_file_name))("finish", finish));
      if (moved < wanted)
         JX_THROW_EXCEPTION(block_log_exception,
                            "The ${op} in ${dir} stopped while putting its new files in place (${moved} of ${wanted} "
                            "moved, nothing lost): ${e}; its journal ${journal} records the rest: ${finish}",
                            ("op", _record.operation)("dir", path_text(_dir))("moved", moved)("wanted", wanted)(
                                "e", failure_text(e))("journal", path_text(_dir / journal_file_name))(
                                "finish", finish));
      JX_THROW_EXCEPTION(block_log_exception,
                         "The ${op} in ${dir} has put its result in place, but it is not yet synced to the disk and "
                         "may not survive a crash: ${e}; its journal ${journal} is kept: ${finish}",
                         ("op", _record.operation)("dir", path_text(_dir))("e", failure_text(e))(
                             "journal", path_text(_dir / journal_file_name))("finish", finish));
   }
   try {
      close_journal(_dir_fd, _dir, _work_fd, !_work_lost);
   } catch (const std::exception& e) {
      JX_THROW_EXCEPTION(block_log_exception,
                         "The ${op} in ${dir} has put its result in place and synced it, but could not remove its "
                         "work folder and journal: ${e}; ${finish}",
                         ("op", _record.operation)("dir", path_text(_dir))("e", failure_text(e))("finish",
                                                                                                      finish));
   }
   _finished = true;
}

}  // namespace tools_detail

using namespace tools_detail;

std::optional<finished_operation> finish_interrupted_operation(const fs::path& dir) {
   if (!directory_there(dir)) return std::nullopt;
   // A journal whose writer still runs is not a stopped operation: its lock keeps us out.
   const blocks_dir_lock lock(dir);
   // Opened once: what the settle renames and removes, it does through this descriptor.
   const folder_fd at = open_folder(dir);
   std::optional<finished_operation> result;
   remove_own_claims_left(at.get(), dir);
   // Another user's journal in a public folder: settled by root as its stopped run's own, where
   // what it holds proves it one; any other run is refused, naming who can settle it.
   const auto settling = judge_another_s_journal(at.get(), dir);
   if (auto r = read_journal(at.get(), dir)) {
      step("journal read");
      const std::string command = finish_command(dir, *r);
      const fs::path journal = dir / journal_file_name;
      forward_progress progress;
      bool settled = false;
      bool in_place = false;
      std::vector<fs::path> left;
      undo_left undone;
      std::vector<fs::path> written_since;
      try {
         if (r->committing) {
            written_since = written_on_after_its_end(dir, *r);
            if (written_since.empty()) {
               roll_forward(at.get(), dir, *r, &progress);
               in_place = true;
               give_kept_folders(at.get(), dir, *r);
            }
         } else {
            undone = roll_back(at.get(), dir, *r);
            left = undone.left;
         }
         settled = true;
         close_journal(at.get(), dir);
      } catch (const std::exception& e) {
         // A refusal already tells what stands and that nothing was changed.
         if (progress.changed_by_something_else) throw;
         if (const auto* jx_e = dynamic_cast<const jx::exception*>(&e);
             jx_e && jx_e->top_message().find("nothing was changed") != std::string::npos)
            throw;
         std::string state;
         if (in_place && !settled)
            state = "it has put its result in place and synced it; the folders it made are left to give to the "
                    "account they were made for, and its work folder and journal to remove";
         else if (settled)
            state = r->committing
                        ? "it has put its result in place and synced it; only its work folder and journal are left "
                          "to remove"
                        : "it is undone; only its work folder and journal are left to remove";
         else if (r->committing && progress.cut == r->cuts.size() && progress.moved == r->moves.size())
            state = "it has put its result in place, but it is not yet synced to the disk and may not survive a "
                    "crash";
         else if (r->committing) {
            // Counted on disk: this run may have found some of it done by the stopped one.
            const progress_seen there = progress_on_disk(at.get(), *r);
            state = std::to_string(there.cut) + " of " + std::to_string(r->cuts.size()) + " files cut and " +
                    std::to_string(there.moved) + " of " + std::to_string(r->moves.size()) + " new files in place" +
                    (there.unknown ? " (" + std::to_string(there.unknown) + " more could not be looked at)"
                                   : std::string()) +
                    ", nothing lost";
         }
         else
            state = "it is being undone: the files it would have replaced are as they were, and some of the files "
                    "it made may be left";
         JX_THROW_EXCEPTION(block_log_exception,
                            "The interrupted ${op} in ${dir} could not be settled: ${e}; its journal ${journal} "
                            "remains and records the rest (${state}): run \"${command}\" again once the cause is "
                            "mended",
                            ("op", r->operation)("dir", path_text(dir))("e", failure_text(e))(
                                "journal", path_text(journal))("state", state)("command", command));
      }
      if (!written_since.empty())
         JX_WLOG("The interrupted ${op} in ${dir} had put its result in place and removed its work folder, which it "
                 "does only once every new file is in place and synced: only its journal was left, which is removed "
                 "now. ${changed} was written since by something else (a node that wrote on) and is left as it is",
                 ("op", r->operation)("dir", path_text(dir))("changed", left_text(written_since)));
      else if (r->committing)
         JX_ILOG("Finished the interrupted ${op} in ${dir}", ("op", r->operation)("dir", path_text(dir)));
      else if (left.empty())
         JX_ILOG("Undid the interrupted ${op} in ${dir}; its files are as they were before it",
                 ("op", r->operation)("dir", path_text(dir)));
      else
         JX_WLOG("Undid the interrupted ${op} in ${dir}; its files are as they were before it, and ${left} was left "
                 "as it is: it is not a file the interrupted run made",
                 ("op", r->operation)("dir", path_text(dir))("left", left_text(left)));
      const std::string beyond = hidden_text(undone);
      if (!beyond.empty()) JX_WLOG("${beyond}", ("beyond", beyond));
      note_settled(dir, "the interrupted " + r->operation + " in " + path_text(dir) +
                            (!written_since.empty()
                                 ? " had put its result in place; its journal was removed, and " +
                                       left_text(written_since) + ", written since, is left as it is"
                             : r->committing ? " was finished: its result is in place"
                                             : " was undone: its files are as they were before it") +
                            (beyond.empty() ? std::string() : " (" + beyond + ")"));
      result = finished_operation{r->operation, r->committing};
   } else {
      // A work folder without a journal: the journal was already removed.
      close_journal(at.get(), dir);
   }
   std::vector<fs::path> temporaries;
   step("temporaries to list");
   try {
      temporaries = temporaries_in(at.get(), dir);
   } catch (const std::exception& e) {
      if (!result) throw;
      // Only the listing failed: whether stopped runs left anything there is not known.
      JX_THROW_EXCEPTION(block_log_exception,
                         "The interrupted ${op} in ${dir} ${done}, but the directory could not then be listed to "
                         "look for temporary files that stopped runs may have left: ${e}; whether any are left is "
                         "not known, and any writing block-log command on this directory removes them",
                         ("op", result->operation)("dir", path_text(dir))(
                             "done", result->completed ? "has put its result in place" : "is undone")(
                             "e", failure_text(e)));
   }
   try {
      remove_listed_temporaries(at.get(), dir, temporaries);
      step("temporaries removed");
   } catch (const std::exception& e) {
      if (!result) throw;
      JX_THROW_EXCEPTION(block_log_exception,
                         "The interrupted ${op} in ${dir} ${done}, but the temporary files that stopped runs left "
                         "there could not be removed: ${e}; any writing block-log command on this directory removes "
                         "them",
                         ("op", result->operation)("dir", path_text(dir))(
                             "done", result->completed ? "has put its result in place" : "is undone")(
                             "e", failure_text(e)));
   }
   return result;
}

std::optional<unfinished_operation> find_unfinished_operation(const fs::path& dir) {
   if (!directory_there(dir)) return std::nullopt;
   if (auto r = read_journal(dir)) return unfinished_operation{r->operation, finish_command(dir, *r), r->committing};
   const bool staged_log = present(dir / staged_log_name);
   if (staged_log || present(dir / staged_index_name))
      return unfinished_operation{"rewrite of blocks.log and blocks.index", operation_command(dir, "make-index", ""),
                                  staged_log};
   return std::nullopt;
}

void refuse_unfinished_operation(const fs::path& dir) {
   const auto u = find_unfinished_operation(dir);
   if (!u) return;
   // A journal whose writer still runs is its work in progress, not a stopped operation: the
   // command that would finish it would be refused by that writer's lock.
   const auto holder = blocks_dir_lock::held_by_another_process(dir);
   if (holder.held())
      JX_THROW_EXCEPTION(block_log_exception,
                         "${dir} is being changed by another process (a running node or another block-log command "
                         "that changes it), which is in the middle of ${op}; run this command again once that "
                         "process has ended. Nothing was changed",
                         ("dir", path_text(dir))("op", u->operation));
   // A look at the lock that failed is no answer: the operation may still be under way.
   if (!holder.known())
      JX_THROW_EXCEPTION(block_log_exception,
                         "${dir} holds an unfinished ${op}, and whether another process (a running node or another "
                         "block-log command) is still in the middle of it cannot be told: ${why}. Nothing was "
                         "changed; run this command again once no node and no block-log command that changes it "
                         "runs on it",
                         ("dir", path_text(dir))("op", u->operation)("why", holder.reason()));
   JX_THROW_EXCEPTION(block_log_exception,
                      "${dir} holds an unfinished ${op}, stopped before its end; run \"${command}\" to finish it (any "
                      "writing block-log command on this directory finishes it first). Nothing was changed",
                      ("dir", path_text(dir))("op", u->operation)("command", u->command));
}

}  // namespace korvo::chain
