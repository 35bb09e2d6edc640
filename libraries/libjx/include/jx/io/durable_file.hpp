#pragma once
// The one way this code base replaces a file.
//
// A regular target file is never written in place: the new content goes to a fresh file
// beside it, which is flushed, fsynced and renamed over the target, and then the
// directory is fsynced. At every instant the directory holds either the complete old file
// or the complete new one. A target that is not a regular file (a device, a pipe) is written
// in place, and so is a descriptor of the process named by its number ("/dev/stdout",
// "/dev/fd/1", "/proc/<pid>/fd/1", a link to one) or the file of a standard descriptor open for
// writing (the same device and inode, by its own name), through that descriptor; one that was
// closed when the program started is refused (jx/io/standard_descriptors.hpp). Every failure
// throws std::ios_base::failure
// naming the file; an abandoned or failed write removes its temporary file and leaves
// the target untouched, and so does SIGINT, SIGTERM or SIGHUP once the program has installed
// the handlers of jx::cleanup_on_signal. A name that another user made in a public folder (as
// /tmp), or a folder of theirs there that the target lies in, is never written, replaced or made
// into (jx/io/public_folders.hpp): the writer refuses it before it makes anything; a new name
// there is put in place only where nothing has taken it meanwhile.

#include <jx/io/file_owner.hpp>
#include <jx/io/signal_cleanup.hpp>

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace jx {

struct durable_file_options {
   /// Permission bits of a replaced or new regular file. When unset a replaced file keeps
   /// its mode and a new one gets 0666 less the umask.
   std::optional<mode_t> mode{};
   /// A replaced file keeps its owner and group too, and a new one takes its folder's when the
   /// program runs as root (jx/io/file_owner.hpp). `beside_mode`: the mode of the file a new
   /// one stands beside (the log a new index indexes), whose group and other bits its own
   /// never exceed.
   std::optional<mode_t> beside_mode{};
   /// The mode of the file the content is made from (the log printed, the snapshot converted):
   /// a new file in a public folder, where anyone may find it, gives its group and others no
   /// more than that file did (file_owner::of_new).
   std::optional<mode_t> made_from_mode{};
   /// The files the content is made from, as looked at: a new file in a folder of an account
   /// that could not read one of them is this process's own, no wider than they were
   /// (file_owner::of_new).
   std::vector<source_look> made_from{};
   /// The access ACL (as stored) that a new file takes, and a replaced one given `mode` (a file
   /// made from or beside another with an ACL: that ACL, fitted, jx::fitted_acl), in place of
   /// none; empty: none. With `mode` and no ACL given, a file has no ACL, not even a folder's
   /// default.
   std::optional<std::string> access_acl{};
   /// The owner and group of the file `access_acl` was read from (jx::file_owner::acl_owner).
   std::optional<std::pair<uid_t, gid_t>> access_acl_owner{};
   /// The owner, group and mode to give in place of those rules (a copy keeps its original's).
   std::optional<file_owner> owner{};
   /// When false, a target that is a symbolic link is refused rather than followed, and the
   /// final rename replaces whatever entry stands at the named path then: the content never
   /// lands in a file that a link (perhaps put there meanwhile) points to. For secrets.
   bool follow_links = true;
   /// When false, nothing that stands at the target path is ever replaced: the writer
   /// refuses an existing entry at the start, and puts the new file in place by a link that
   /// fails if one has appeared meanwhile. For files whose only copy must not be lost.
   bool replace_existing = true;
};

/// Writes the replacement of one file. Also a packed write stream (write, put).
class durable_file_writer {
 public:
   explicit durable_file_writer(const std::filesystem::path& target, durable_file_options options = {});
   /// Replaces the entry `name` of the folder open as `dir_fd`, which the writer dups (the caller
   /// keeps its own): the new file is made, owned, renamed and removed through that folder,
   /// whatever has taken the folder's path since. `shown` is the file's path as messages name it.
   /// No link is followed: one at `name` is refused, as is anything else there but a regular
   /// file (nothing is written in place).
   durable_file_writer(int dir_fd, const std::string& name, const std::filesystem::path& shown,
                       durable_file_options options = {});
   /// Without commit() the temporary file is removed and the target is left as it was.
   ~durable_file_writer();

   durable_file_writer(const durable_file_writer&) = delete;
   durable_file_writer& operator=(const durable_file_writer&) = delete;

   bool write(const char* d, size_t n);
   bool write(std::string_view s) { return write(s.data(), s.size()); }
   bool put(char c) { return write(&c, 1); }

   /// Makes the new content durable and puts it in place of the target. Nothing may be
   /// written afterwards. A failure once the new file is in place (its close, the sync of the
   /// directory) throws an output_failure whose in_place() is true. After the rename, what
   /// stands at the target is compared with the writer's own file: another process's file
   /// renamed in by it is a failure (in_place() false), and that file is left where it is; a
   /// comparison that cannot be made (the look fails) is a failure whose in_place() is true,
   /// since the rename has run, and whose text says that the check failed.
   void commit();

   /// Writes out what is buffered, where the target is written in place (nothing where it is
   /// replaced): a writer that stops short of commit() leaves there what it wrote, as a plain
   /// write to it would.
   void write_out_in_place();

   /// The file the content finally lands in (the target with symbolic links resolved).
   const std::filesystem::path& target() const noexcept { return _target; }
   /// True when the target is replaced by rename, false when it is written in place.
   bool replaces() const noexcept { return _replace; }
   /// True when the content goes to the file of the program's standard output (through one of
   /// the descriptors, however the target is spelt): nothing else may be printed there then.
   bool writes_standard_output() const noexcept { return _standard_output; }
   /// The new file that commit() renames over the target; empty when the target is written in
   /// place. Its name only: another process may put something else there.
   const std::filesystem::path& temporary() const noexcept { return _temp; }
   /// The writer's own descriptor of its new file (open for writing), for writers that need
   /// random access: write through it (or a dup of it), never through a reopen of temporary(),
   /// then commit(). It stays the writer's: closing a dup leaves the writer's lock held.
   int descriptor() const noexcept { return _fd; }

 private:
   void start_replacement(const durable_file_options& options);
   /// Fails, naming it, when a write at `name` of the folder open as `dir_fd` (`looked`: what
   /// stands there, a link not followed, or null) would reach a name another user made in a
   /// public folder.
   void refuse_another_s_name(int dir_fd, const std::string& name, const std::filesystem::path& shown,
                              const struct stat* looked);
   bool in_public_folder(int dir_fd, const std::filesystem::path& shown);
   void flush_buffer();
   void discard() noexcept;
   [[noreturn]] void fail(const std::string& what, int err);
   [[noreturn]] void fail_saying(const std::string& text, int err);
   [[noreturn]] void fail_to_place(int err);

   std::filesystem::path _target;
   std::filesystem::path _temp;
   /// The names of the target and of the temporary file in the folder open as `_dir_fd`, through
   /// which both are made, renamed and removed.
   std::string _target_name;
   std::string _temp_name;
   int _dir_fd = -1;
   /// The temporary file is removed also when a signal ends the process.
   cleanup_on_signal _temp_cleanup;
   bool _replace = false;
   bool _no_replace = false;
   bool _done = false;
   /// The new file is in place under the target's name: a failure after that is told so.
   bool _placed = false;
   bool _standard_output = false;
   int _fd = -1;
   std::string _buffer;
};

/// Removes the temporary files that writers of `target` stopped by a kill or a power cut left
/// beside it (".<name>.tmp-" and 8 letters or digits, regular files only, never one that
/// another user made in a public folder); links to `target`
/// are followed as the writer follows them. A writer holds a lock on its temporary file from
/// before its name can be judged (a writer that finds its new file removed before it locked
/// it makes another) until the file is renamed into place, so the file of a writer still
/// running is left alone. Each file is judged by jx::leftover_file: a write-only one is judged
/// too, one that this user may neither read nor write is left. Returns how many were removed;
/// a listing of the folder that fails throws std::filesystem::filesystem_error naming it.
/// With `follow_links` false a link at `target` is not followed, as a writer that does not
/// follow links (durable_file_options::follow_links) names its temporaries after the link.
size_t remove_abandoned_temporaries(const std::filesystem::path& target, bool follow_links = true);

/// Replaces the file at `target` with `content` as described above.
void write_file_durably(const std::filesystem::path& target, std::string_view content,
                        durable_file_options options = {});
/// Replaces the entry `name` of the folder open as `dir_fd` (named `shown` in messages) with
/// `content`, as the writer's constructor from a folder does.
void write_file_durably_at(int dir_fd, const std::string& name, const std::filesystem::path& shown,
                           std::string_view content, durable_file_options options = {});

}  // namespace jx
