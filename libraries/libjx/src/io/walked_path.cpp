// The walk of a path by descriptors, judging the links met on the way.

#include <jx/io/walked_path.hpp>

#include <jx/io/file_look.hpp>
#include <jx/io/file_owner.hpp>
#include <jx/io/owner_rights.hpp>
#include <jx/io/public_folders.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fstream>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace jx {

namespace {

namespace fs = std::filesystem;

constexpr int max_links = 40;  // as the kernel's own limit

/// A component still to walk, or (judge >= 0) the place where the text of a judged link ends:
/// what the walk reached there is what that link leads to.
struct step {
   std::string name;
   int judge = -1;
};

/// What a link's owner reached, walking the link's text from its folder with its own rights.
struct owner_walk {
   bool reached = false;
   dev_t dev = 0;
   ino_t ino = 0;
   /// The last name was not there: what was reached is the folder it would be made in.
   bool folder_of_missing_name = false;
   /// When not reached: the folder its owner may not enter (empty when none refused it).
   fs::path barrier;
   /// When not reached: the magic link of /proc its owner's walk did not follow (empty when none).
   fs::path magic_link;
   /// When not reached: the errno of the walk that failed.
   int error = 0;
};

/// A link of another user, followed only to what its owner owns and reached itself.
struct judgement {
   fs::path link;
   uid_t owner;
   fs::path target;
   /// Unset where this run may not take the owner's rights and has no rights beyond its own:
   /// its ownership alone judges then.
   std::optional<owner_walk> as_owner;
};

class held {
 public:
   held() = default;
   explicit held(int fd) : _fd(fd) {}
   held(const held&) = delete;
   held& operator=(const held&) = delete;
   held(held&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
   held& operator=(held&& other) noexcept {
      if (this != &other) reset(other.release());
      return *this;
   }
   ~held() { reset(); }
   void reset(int fd = -1) {
      if (_fd != -1) ::close(_fd);
      _fd = fd;
   }
   int get() const { return _fd; }
   int release() { return std::exchange(_fd, -1); }

 private:
   int _fd = -1;
};

int open_at(int at, const char* name, int flags) {
   int fd;
   do fd = ::openat(at, name, flags | O_CLOEXEC);
   while (fd == -1 && errno == EINTR);
   return fd;
}

/// A folder on the way that cannot be opened for one of these is told by the open that follows
/// (or as that folder by its caller); any other failure is no answer about it.
bool unreachable(int err) {
   return err == ENOENT || err == ENOTDIR || err == EACCES || err == ENAMETOOLONG || err == ELOOP;
}

void push_text(std::deque<step>& todo, const fs::path& text) {
   std::deque<step> parts;
   for (const auto& c : text.relative_path()) parts.push_back({c.string()});
   todo.insert(todo.begin(), parts.begin(), parts.end());
}

bool is_kernel_link(const fs::path& link) { return link.generic_string().rfind("/proc/", 0) == 0; }

/// The number the kernel shows for an owner this user namespace does not map, and whether it
/// maps that number to a user of its own: where it does not, a file shown so is none of this
/// namespace's users'.
bool unmapped_owner(uid_t uid) {
   static const uid_t overflow = [] {
      std::ifstream in("/proc/sys/kernel/overflowuid");
      long n = 65534;
      if (!(in >> n) || n < 0) n = 65534;
      return static_cast<uid_t>(n);
   }();
   if (uid != overflow) return false;
   std::ifstream map("/proc/self/uid_map");
   unsigned long long inside = 0, outside = 0, count = 0;
   bool read = false;
   while (map >> inside >> outside >> count) {
      read = true;
      if (uid >= inside && uid - inside < count) return false;
   }
   // A map that cannot be read is not known to leave it out.
   return read;
}

/// Whether a link whose owner is neither root nor this user, looked at as `st` in the folder open
/// as `dir_fd` (looked at as `dir_st`), is the system's own however a user namespace shows its
/// owner: one of /proc's own folder ("self", "thread-self", "mounts"), which the kernel makes and
/// words for the process that reads it; or, where the namespace does not map its owner (a
/// rootless container shows root's files as the overflow user's), one in a folder of that same
/// owner whose text names a standard descriptor of this process (`text`, when read: /dev/stdin,
/// /dev/stdout, /dev/stderr, /dev/fd), which leads nowhere but to what the run was given.
bool systems_own_link(int dir_fd, const struct stat& dir_st, const struct stat& st, const std::string* text) {
   struct statfs fs {};
   constexpr ino_t proc_root_ino = 1;
   if (dir_st.st_ino == proc_root_ino && ::fstatfs(dir_fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC) return true;
   if (text == nullptr || dir_st.st_uid != st.st_uid || !unmapped_owner(st.st_uid)) return false;
   return *text == "/proc/self/fd" || *text == "/proc/self/fd/0" || *text == "/proc/self/fd/1" ||
          *text == "/proc/self/fd/2";
}

/// Part of a link's text, `part`, as a path from the link's folder, for a refusal's words:
/// `normal` for a folder (".." taken lexically), else as spelt (a magic link may follow "..").
fs::path text_part(const fs::path& link, const std::string& part, bool normal) {
   if (part.empty()) return {};
   const fs::path b(part);
   fs::path out = b.is_absolute() ? b : link.parent_path() / b;
   if (!normal) return out;
   out = out.lexically_normal();
   if (out.has_relative_path() && out.filename().empty()) out = out.parent_path();
   return out;
}

/// Walks `text`, the text of the link `link` (looked at as `st`, leading to `target`) that
/// stands in the folder open as `dir_fd` (looked at as `dir_st`), with the rights of the link's
/// owner alone. Where this run cannot take them: nothing when it has no rights beyond its own
/// (the kernel's answer to its own walk is one the owner could have got), else the link is
/// refused here, before anything changes.
std::optional<owner_walk> walk_as_owner(int dir_fd, const struct stat& dir_st, const fs::path& link, const struct stat& st,
                                        const std::string& text, const fs::path& target, const fs::path& shown) {
   owner_reach r;
   try {
      r = reach_with(owner_rights::of_link(st, dir_st), dir_fd, text);
   } catch (const std::system_error& e) {
      // No thread for the walk (a pids limit, RLIMIT_NPROC): no verdict on the link, told as such.
      throw link_not_judged(link, st.st_uid, target, e.code().value());
   }
   if (r.kind == owner_reach::answer::not_judged) {
      if (holds_no_rights_beyond_its_own()) return std::nullopt;
      throw link_refusal(link, st.st_uid, target, link_refusal::reason::owner_s_rights_not_taken, {});
   }
   owner_walk w;
   if (r.kind == owner_reach::answer::refused) {
      w.barrier = text_part(link, r.barrier, true);
      w.magic_link = text_part(link, r.magic_link, false);
      w.error = r.error;
      return w;
   }
   held fd(r.fd);
   struct stat reached {};
   if (::fstat(fd.get(), &reached) != 0) throw look_failure(shown, errno);
   w.reached = true;
   w.dev = reached.st_dev;
   w.ino = reached.st_ino;
   w.folder_of_missing_name = r.folder_of_missing_name;
   return w;
}

/// Refuses the link `j` judges, now that the walk reached what `reached` describes at the end of
/// its text (`missing_name`: the folder of a last name not there).
void judge(const judgement& j, const struct stat& reached, bool missing_name) {
   using why = link_refusal::reason;
   if (j.as_owner && !j.as_owner->reached) {
      if (!j.as_owner->magic_link.empty())
         throw link_refusal(j.link, j.owner, j.target, why::through_a_magic_link, j.as_owner->magic_link);
      if (!j.as_owner->barrier.empty())
         throw link_refusal(j.link, j.owner, j.target, why::owner_may_not_enter, j.as_owner->barrier);
      // A walk that failed otherwise (EIO, an EAGAIN that lasted) tells nothing of where it leads.
      if (j.as_owner->error != 0 && !unreachable(j.as_owner->error))
         throw link_refusal(j.link, j.owner, j.target, why::owner_s_walk_failed, {}, j.as_owner->error);
      throw link_refusal(j.link, j.owner, j.target, why::owner_reaches_another, {});
   }
   if (j.as_owner && (j.as_owner->dev != reached.st_dev || j.as_owner->ino != reached.st_ino ||
                      j.as_owner->folder_of_missing_name != missing_name))
      throw link_refusal(j.link, j.owner, j.target, why::owner_reaches_another, {});
   // Reached by its owner, yet not its owner's: a link to /etc/passwd would have a run as root
   // replace that file.
   if (j.owner != reached.st_uid)
      throw link_refusal(j.link, j.owner, j.target, why::not_the_owner_s, missing_name ? j.target.parent_path() : fs::path());
}

/// Whether `p` ends in "/" or "/." after its last name, which then names a folder.
bool ends_as_folder(const fs::path& p) {
   if (!p.has_relative_path()) return false;
   const fs::path last = p.filename();
   return last.empty() || last == ".";
}

/// A folder a walk reached: its descriptor, what it was then, and its name as the walk resolved it.
struct reached_folder {
   held fd;
   struct stat st {};
   fs::path text;
   /// The name another user made in a public folder that the walk came through to it, if any.
   std::optional<foreign_name> via;
};

/// What lies above the first folder of a walk's record: nothing ("/"), the record of the hold
/// the walk started from, or folders the walk never came through (above the working folder, or
/// a folder given open), taken from that folder's name should the walk climb there.
enum class bottom_kind { root, hold, unrecorded };

/// A folder held now (held_folder).
struct held_entry {
   unsigned long id = 0;
   std::vector<std::vector<std::string>> spellings;  // components of absolute paths, no "." or empty ones
   held fd;                                          // O_PATH
   struct stat st {};
   fs::path resolved;                  // lexically normal
   std::vector<reached_folder> below;  // the folders its walk came through, outermost first
   bottom_kind bottom = bottom_kind::root;
   bool from_working_folder = false;
   std::optional<foreign_name> via;  // as reached_folder's
};

std::mutex held_mutex;
std::vector<held_entry> held_entries;
std::atomic<size_t> held_count{0};
unsigned long next_held_id = 1;

/// A descriptor of a held folder, the caller's to close, and what the folder was when held.
struct held_here {
   int fd;
   struct stat st;
   std::optional<foreign_name> via;
};

/// The folder held at the resolved name `text`, if one is; throws look_failure naming `shown`
/// when its descriptor cannot be duplicated (a hold that cannot be used is no answer).
std::optional<held_here> held_named(const fs::path& text, const fs::path& shown) {
   if (held_count.load(std::memory_order_acquire) == 0) return std::nullopt;
   std::lock_guard<std::mutex> lock(held_mutex);
   for (const auto& e : held_entries) {
      if (e.resolved != text) continue;
      const int fd = ::fcntl(e.fd.get(), F_DUPFD_CLOEXEC, 0);
      if (fd == -1) throw look_failure(shown, errno);
      return held_here{fd, e.st, e.via};
   }
   return std::nullopt;
}

}  // namespace

climb_refusal::climb_refusal(std::filesystem::path path, std::filesystem::path folder, bool working_folder, int err)
    : look_failure(path, err != 0 ? err : ESTALE), _folder(std::move(folder)) {
   _text = "cannot walk " + path.generic_string() + ": it climbs by \"..\" out of " +
           (working_folder ? "the working folder " : "the folder ") + _folder.generic_string() + ", and " +
           (err != 0 ? "that name leads to no folder now (" + std::string(std::strerror(err)) + ")"
                     : std::string("that name now leads to another folder")) +
           ": the folders above it are taken from its name, and where it stands now is not guessed";
}

link_not_judged::link_not_judged(std::filesystem::path link, uid_t owner, std::filesystem::path target, int err)
    : look_failure(link, err) {
   _text = "cannot judge the symbolic link " + link.generic_string() + " of " + user_text(owner) + " to " +
           target.generic_string() + ": no thread could be made to walk its text with the rights of " +
           user_text(owner) + " (" + std::strerror(err) +
           "), and a link of another user is followed only where its owner could go itself";
}

struct walk_state {
   explicit walk_state(const fs::path& shown) : shown(shown) {}

   const fs::path& shown;  // what a failed look names
   held at;
   struct stat at_st {};
   fs::path at_text;
   std::vector<reached_folder> below;  // the folders the walk came through to `at`, outermost first
   /// The name another user made in a public folder that the walk came through to `at`: the
   /// first such folder entered, or the one before a link that took the walk elsewhere.
   std::optional<foreign_name> at_via;
   bottom_kind bottom = bottom_kind::root;
   unsigned long bottom_hold = 0;     // the hold whose record lies above, for bottom_kind::hold
   bool from_working_folder = false;  // the first folder of the record is the working folder
   bool folder_named = false;         // the last name is followed by "/" or "/."
   bool held_last = false;            // a last name that is a held folder's is ended in (a look)
   std::deque<step> todo;
   std::vector<judgement> judgements;
   int links = 0;

   /// Pops the dots and the ends of judged links' texts that come next: each such link leads to
   /// what the walk holds now, which `reached` describes (`missing_name`: the folder of a last
   /// name not there).
   void settle(const struct stat& reached, bool missing_name = false) {
      while (!todo.empty()) {
         const step& s = todo.front();
         if (s.judge >= 0) {
            judge(judgements[static_cast<size_t>(s.judge)], reached, missing_name);
         } else if (!s.name.empty() && s.name != ".") {
            return;
         }
         todo.pop_front();
      }
   }

   /// Goes on from the folder open as `fd`, reached at `text`; the one held until now goes on
   /// the record, which starts anew at "/", its own parent. The folder is reached through the
   /// name `at` was reached through, or through itself where it is another user's in a public
   /// folder; "/" that a link's text leads to, through what the link's folder was.
   void enter(int fd, const struct stat& st, fs::path text) {
      std::optional<foreign_name> via = at_via;
      if (!via && text != "/" && at.get() != -1 && made_by_another_in_public(at_st, st))
         via = foreign_name_in(text, st, at_st, at_text);
      if (text == "/") {
         below.clear();
         bottom = bottom_kind::root;
         from_working_folder = false;
      } else if (at.get() != -1) {
         below.push_back({std::move(at), at_st, std::move(at_text), std::move(at_via)});
      }
      at.reset(fd);
      at_st = st;
      at_text = std::move(text);
      at_via = std::move(via);
   }

   /// Goes on from the folder held at `next`, the name the walk resolved, when one is: every
   /// spelling that leads there reaches what the hold reached, whatever stands at the name now.
   bool continue_in_held(const fs::path& next) {
      const auto h = held_named(next, shown);
      if (!h) return false;
      const bool was_through = at_via.has_value();
      enter(h->fd, h->st, next);
      if (!was_through && h->via) at_via = h->via;
      return true;
   }

   /// "..": back to the folder the walk came through to the one it holds, from its own record,
   /// never to where the kernel says that folder stands now (another user may have moved it).
   void climb() {
      if (below.empty()) record_above();
      if (below.empty()) return;  // "/"
      at = std::move(below.back().fd);
      at_st = below.back().st;
      at_text = std::move(below.back().text);
      at_via = std::move(below.back().via);
      below.pop_back();
   }

   /// Puts the record of the hold `id` (the folders its walk came through) above this walk's
   /// own, which began at that hold's folder; one released since leaves them unrecorded.
   void take_record_of_hold(unsigned long id) {
      std::vector<reached_folder> taken;
      bottom = bottom_kind::unrecorded;
      std::lock_guard<std::mutex> lock(held_mutex);
      const auto e = std::find_if(held_entries.begin(), held_entries.end(), [id](const held_entry& h) { return h.id == id; });
      if (e == held_entries.end()) return;
      for (const auto& f : e->below) {
         const int fd = ::fcntl(f.fd.get(), F_DUPFD_CLOEXEC, 0);
         if (fd == -1) throw look_failure(shown, errno);
         taken.push_back({held(fd), f.st, f.text, f.via});
      }
      below.insert(below.begin(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
      bottom = e->bottom;
      from_working_folder = e->from_working_folder;
   }

   /// Records the folders above the one the walk holds, the first of its record, which it did
   /// not come through itself: the record of the hold it started from, or else what that
   /// folder's name leads through, walked from "/" by descriptors, when it leads to that very
   /// folder; otherwise the walk stops (climb_refusal).
   void record_above() {
      if (bottom == bottom_kind::hold) take_record_of_hold(bottom_hold);
      if (!below.empty() || bottom != bottom_kind::unrecorded) return;
      fs::path text = at_text;
      if (!text.is_absolute()) {
         char buf[PATH_MAX];
         if (::getcwd(buf, sizeof buf) == nullptr) throw climb_refusal(shown, at_text, from_working_folder, errno);
         text = fs::path(buf) / text;
      }
      walk_state up(shown);
      up.at.reset(open_at(AT_FDCWD, "/", O_PATH | O_DIRECTORY));
      if (up.at.get() == -1) throw look_failure(shown, errno);
      up.at_text = "/";
      push_text(up.todo, text);
      const walked_path reached = up.walk(true, true);
      if (!reached.reached()) throw climb_refusal(shown, at_text, from_working_folder, reached.error());
      struct stat st {};
      if (::fstat(reached.dir_fd(), &st) != 0) throw look_failure(shown, errno);
      if (st.st_dev != at_st.st_dev || st.st_ino != at_st.st_ino)
         throw climb_refusal(shown, at_text, from_working_folder, 0);
      below = std::move(up.below);
      bottom = up.bottom;
      from_working_folder = false;
      if (!at_via) at_via = reached.reached_through();
   }

   walked_path ended(std::string name, bool kernel_link = false) {
      walked_path w;
      w._dir = at.release();
      w._path = shown;
      w._resolved = name == "." ? at_text : (at_text / name).lexically_normal();
      w._names_folder = folder_named && name != ".";
      w._name = std::move(name);
      w._kernel_link = kernel_link;
      // Told to a writer given only the folder's descriptor, too.
      if (at_via) note_reached_through(w._dir, at_st, *at_via);
      w._via = std::move(at_via);
      return w;
   }

   walked_path unreached_at(const fs::path& component, int err) {
      walked_path w;
      w._path = shown;
      w._resolved = component;
      w._error = err;
      w._unreached = component;
      return w;
   }

   /// Judges the link open as `fd` (looked at as `st`) at `name` of the folder held, and puts its
   /// text on the way. False with `err` set when it cannot be walked.
   bool follow(int fd, const struct stat& st, const fs::path& link, int& err) {
      if (++links > max_links) {
         err = ELOOP;
         return false;
      }
      std::string text(4096, '\0');
      const ssize_t n = ::readlinkat(fd, "", text.data(), text.size());
      if (n < 0) throw look_failure(shown, errno);
      if (n == 0 || static_cast<size_t>(n) == text.size()) {
         err = ENAMETOOLONG;
         return false;
      }
      text.resize(static_cast<size_t>(n));
      const fs::path t(text);
      const fs::path target = (t.is_absolute() ? t : link.parent_path() / t).lexically_normal();
      // Another user's link in a folder anyone may write: never followed, as protected_symlinks.
      if (made_by_another_in_public(at_st, st))
         throw link_refusal(link, st.st_uid, target, link_refusal::reason::in_a_public_folder, at_text);
      if (st.st_uid != 0 && st.st_uid != ::geteuid() && !systems_own_link(at.get(), at_st, st, &text)) {
         judgements.push_back({link, st.st_uid, target, walk_as_owner(at.get(), at_st, link, st, text, target, shown)});
         todo.push_front({std::string(), static_cast<int>(judgements.size() - 1)});
      }
      push_text(todo, t);
      if (t.is_absolute()) {
         const int root = open_at(AT_FDCWD, "/", O_PATH | O_DIRECTORY);
         struct stat root_st {};
         if (root == -1 || ::fstat(root, &root_st) != 0) {
            const int e = errno;
            if (root != -1) ::close(root);
            throw look_failure(shown, e);
         }
         enter(root, root_st, "/");
      }
      settle(at_st);
      return true;
   }

   walked_path walk(bool to_folder, bool follow_last) {
      if (::fstat(at.get(), &at_st) != 0) throw look_failure(shown, errno);
      // A folder an earlier walk reached through another user's name in a public folder, the
      // working folder or one given open: what is reached from it is reached so too.
      if (!at_via) at_via = reached_through(at_st);
      settle(at_st);
      while (!todo.empty()) {
         const std::string name = todo.front().name;
         todo.pop_front();
         if (name == "..") {
            climb();
            settle(at_st);
            continue;
         }
         const fs::path next = at_text / name;
         bool last = true;
         folder_named = false;
         for (const auto& s : todo) {
            if (s.judge >= 0) continue;
            if (s.name.empty() || s.name == ".") folder_named = true;
            else last = false;
         }
         folder_named = folder_named && last;
         if ((!(last && !to_folder) || held_last) && continue_in_held(next.lexically_normal())) {
            settle(at_st);
            continue;
         }
         if (last && !to_folder) {
            // Looked at without opening: a name not there yet is no failure, it may be made.
            struct stat st {};
            if (::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
               if (errno == ENOENT) {
                  // A link's text that ends here leads to a name to be made in this folder.
                  settle(at_st, true);
                  return ended(name);
               }
               // A folder this user may not enter is told as that folder.
               if (errno == EACCES) return unreached_at(at_text, errno);
               // The open that follows, through the folder held, tells its own failure.
               if (unreachable(errno)) return ended(name);
               throw look_failure(shown, errno);
            }
            // A name that ends in "/" is followed as the kernel follows it, to the folder it names.
            if (!S_ISLNK(st.st_mode) || (!follow_last && !folder_named)) {
               settle(st);
               return ended(name);
            }
         }
         held fd(open_at(at.get(), name.c_str(), O_PATH | O_NOFOLLOW));
         if (fd.get() == -1) {
            if (errno == ENOENT && last && !to_folder) {
               // Gone since it was looked at: a name to be made, as above.
               settle(at_st, true);
               return ended(name);
            }
            // O_PATH asks nothing of the name itself: EACCES is the folder held, not to be entered.
            if (errno == EACCES) return unreached_at(at_text, errno);
            if (unreachable(errno)) return unreached_at(next, errno);
            throw look_failure(shown, errno);
         }
         struct stat st {};
         if (::fstat(fd.get(), &st) != 0) throw look_failure(shown, errno);
         if (S_ISDIR(st.st_mode)) {
            enter(fd.release(), st, next);
            settle(at_st);
            continue;
         }
         if (!S_ISLNK(st.st_mode)) {
            if (last && !to_folder) {
               // Put there since it was looked at: it is the name, as any other file.
               settle(st);
               return ended(name);
            }
            return unreached_at(next, ENOTDIR);
         }
         if (last && !to_folder && !follow_last && !folder_named) {
            settle(st);
            return ended(name);
         }
         if (is_kernel_link(next)) {
            // A descriptor's link under /proc opens the file itself, not what its text says
            // ("pipe:[N]", a removed file's name): the run's own (or root's) is opened as the
            // kernel follows it. Another user's is judged by its owner's walk, which follows no
            // such link and so refuses it; a run with no rights beyond its own judges it by the
            // file it opens, which must be the owner's.
            if (st.st_uid != 0 && st.st_uid != ::geteuid() && !systems_own_link(at.get(), at_st, st, nullptr)) {
               struct stat led {};
               if (::fstatat(at.get(), name.c_str(), &led, 0) != 0)
                  throw link_refusal(next, st.st_uid, next, link_refusal::reason::owner_reaches_another, {});
               judge({next, st.st_uid, next, walk_as_owner(at.get(), at_st, next, st, name, next, shown)}, led, false);
            }
            if (last && !to_folder) {
               settle(st);
               return ended(name, true);
            }
            held led(open_at(at.get(), name.c_str(), O_PATH));
            struct stat led_st {};
            if (led.get() == -1) {
               if (unreachable(errno)) return unreached_at(next, errno);
               throw look_failure(shown, errno);
            }
            if (::fstat(led.get(), &led_st) != 0) throw look_failure(shown, errno);
            if (!S_ISDIR(led_st.st_mode)) return unreached_at(next, ENOTDIR);
            enter(led.release(), led_st, next);
            settle(at_st);
            continue;
         }
         int err = 0;
         if (!follow(fd.get(), st, next, err)) return unreached_at(next, err);
      }
      // The walk ended in the folder it holds. O_PATH asked nothing of it: "." in it is found
      // only with the right to enter it, without which nothing in it can be reached.
      held entered(open_at(at.get(), ".", O_PATH | O_DIRECTORY));
      if (entered.get() == -1) {
         if (unreachable(errno)) return unreached_at(at_text, errno);
         throw look_failure(shown, errno);
      }
      return ended(".");
   }
};

walked_path::walked_path(walked_path&& other) noexcept
    : _dir(std::exchange(other._dir, -1)), _name(std::move(other._name)), _path(std::move(other._path)),
      _resolved(std::move(other._resolved)), _error(other._error), _unreached(std::move(other._unreached)),
      _kernel_link(other._kernel_link), _names_folder(other._names_folder), _via(std::move(other._via)) {}

walked_path& walked_path::operator=(walked_path&& other) noexcept {
   if (this != &other) {
      if (_dir != -1) ::close(_dir);
      _dir = std::exchange(other._dir, -1);
      _name = std::move(other._name);
      _path = std::move(other._path);
      _resolved = std::move(other._resolved);
      _error = other._error;
      _unreached = std::move(other._unreached);
      _kernel_link = other._kernel_link;
      _names_folder = other._names_folder;
      _via = std::move(other._via);
   }
   return *this;
}

walked_path::~walked_path() {
   if (_dir != -1) ::close(_dir);
}

int walked_path::open(int flags, mode_t mode) const {
   if (_dir == -1) {
      errno = _error != 0 ? _error : EBADF;
      return -1;
   }
   int fd;
   const int nofollow = _kernel_link ? 0 : O_NOFOLLOW;
   const std::string name = _names_folder ? _name + "/" : _name;
   do fd = ::openat(_dir, name.c_str(), flags | nofollow | O_CLOEXEC, mode);
   while (fd == -1 && errno == EINTR);
   return fd;
}

int walked_path::look(struct stat& st) const {
   if (_dir == -1) {
      errno = _error != 0 ? _error : EBADF;
      return -1;
   }
   const std::string name = _names_folder ? _name + "/" : _name;
   return ::fstatat(_dir, name.c_str(), &st, _kernel_link ? 0 : AT_SYMLINK_NOFOLLOW);
}

int walked_path::release_dir() noexcept { return std::exchange(_dir, -1); }

namespace {

/// The components of `p` made absolute against the working folder, "." and empty ones left
/// out; ".." kept as spelt: the kernel takes it after the folder before it (a link's target),
/// not by spelling. Nothing when the working folder has no name.
std::optional<std::vector<std::string>> spelling_of(const fs::path& p) {
   fs::path whole = p;
   if (!p.is_absolute()) {
      char buf[PATH_MAX];
      if (::getcwd(buf, sizeof buf) == nullptr) return std::nullopt;
      whole = fs::path(buf) / p;
   }
   std::vector<std::string> out;
   for (const auto& c : whole.relative_path()) {
      std::string s = c.string();
      if (s.empty() || s == ".") continue;
      out.push_back(std::move(s));
   }
   return out;
}

/// Where a walk of `p` starts when a held folder's spelling begins it: a descriptor of that
/// folder (the caller's to close), its resolved name, the hold, and the components after it.
/// `whole`: the held folder may be `p` itself; else it must come before `p`'s last name, which
/// is then walked.
struct held_start {
   int fd;
   fs::path resolved;
   unsigned long id;
   std::vector<std::string> rest;
   std::optional<foreign_name> via;
};

std::optional<held_start> start_in_held_folder(const fs::path& p, bool whole) {
   if (held_count.load(std::memory_order_acquire) == 0) return std::nullopt;
   const auto spelling = spelling_of(p);
   if (!spelling) return std::nullopt;
   std::lock_guard<std::mutex> lock(held_mutex);
   const held_entry* best = nullptr;
   size_t best_n = 0;
   for (const auto& e : held_entries) {
      for (const auto& s : e.spellings) {
         const size_t n = s.size();
         if (n > spelling->size() || (!whole && n == spelling->size())) continue;
         if (!std::equal(s.begin(), s.end(), spelling->begin())) continue;
         if (best == nullptr || n > best_n) {
            best = &e;
            best_n = n;
         }
      }
   }
   if (best == nullptr) return std::nullopt;
   const int fd = ::fcntl(best->fd.get(), F_DUPFD_CLOEXEC, 0);
   if (fd == -1) throw look_failure(p, errno);
   return held_start{fd, best->resolved, best->id,
                     std::vector<std::string>(spelling->begin() + static_cast<std::ptrdiff_t>(best_n), spelling->end()),
                     best->via};
}

walked_path walk_from_start(walk_state& w, const fs::path& p, bool to_folder, bool follow_last) {
   if (auto start = start_in_held_folder(p, to_folder)) {
      w.at.reset(start->fd);
      w.at_text = start->resolved;
      w.bottom = bottom_kind::hold;
      w.bottom_hold = start->id;
      w.at_via = start->via;
      for (auto& name : start->rest) w.todo.push_back({std::move(name)});
      // The spelling leaves out a last "/" or "/.", which makes the last name a folder's.
      if (ends_as_folder(p)) w.todo.push_back({"."});
      return w.walk(to_folder, follow_last);
   }
   if (p.is_absolute()) {
      w.at.reset(open_at(AT_FDCWD, "/", O_PATH | O_DIRECTORY));
      w.at_text = "/";
   } else {
      // The working folder as the kernel holds it; its name for messages, and for the folders
      // above it should the path climb out of it.
      w.at.reset(open_at(AT_FDCWD, ".", O_PATH | O_DIRECTORY));
      std::error_code ec;
      w.at_text = fs::current_path(ec);
      if (ec) w.at_text = ".";
      w.bottom = bottom_kind::unrecorded;
      w.from_working_folder = true;
   }
   if (w.at.get() == -1) {
      if (unreachable(errno)) return w.unreached_at(p.is_absolute() ? fs::path("/") : fs::path("."), errno);
      throw look_failure(p, errno);
   }
   push_text(w.todo, p);
   return w.walk(to_folder, follow_last);
}

walked_path walk_from_start(const fs::path& p, bool to_folder, bool follow_last) {
   walk_state w{p};
   return walk_from_start(w, p, to_folder, follow_last);
}

}  // namespace

walked_path walk_to_name(const std::filesystem::path& p, bool follow_last) {
   return walk_from_start(p, false, follow_last);
}

walked_path walk_to_folder(const std::filesystem::path& p) { return walk_from_start(p, true, true); }

walked_path walk_in(int dir_fd, const std::filesystem::path& path, bool follow_last) {
   walk_state w{path};
   w.at.reset(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
   if (w.at.get() == -1) throw look_failure(path, errno);
   w.at_text = path.parent_path();
   // The folders above the one given open are taken from its name, should a link climb there.
   w.bottom = bottom_kind::unrecorded;
   w.todo.push_back({path.filename().string()});
   return w.walk(false, follow_last);
}

int look_walked(const std::filesystem::path& p, struct stat& st, bool follow_last) {
   if (follow_last) {
      // A held folder named whole is what its name led to when it was held.
      if (auto start = start_in_held_folder(p, true); start && start->rest.empty()) {
         held fd(start->fd);
         return ::fstat(fd.get(), &st);
      } else if (start) {
         ::close(start->fd);
      }
   }
   // As is one reached by another spelling (through "..", a link): the walk ends in it.
   walk_state state{p};
   state.held_last = follow_last;
   const walked_path w = walk_from_start(state, p, false, follow_last);
   if (!w.reached()) {
      errno = w.error();
      return -1;
   }
   return w.look(st);
}

std::optional<struct stat> look_for_words(const std::filesystem::path& p) noexcept {
   try {
      struct stat st {};
      if (look_walked(p, st, true) == 0) return st;
   } catch (...) {
      // Nothing is decided on it: the words leave out what it would have told.
   }
   return std::nullopt;
}

namespace {

/// The path the system gives the folder open as `fd`, where it leads to that very folder through
/// no link.
std::optional<std::filesystem::path> system_path_of(int fd) {
   struct stat held_st {};
   if (::fstat(fd, &held_st) != 0) return std::nullopt;
   const std::string link = "/proc/self/fd/" + std::to_string(fd);
   std::vector<char> text(PATH_MAX + 1);
   const ssize_t n = ::readlink(link.c_str(), text.data(), text.size());
   if (n <= 0 || static_cast<size_t>(n) >= text.size() || text[0] != '/') return std::nullopt;
   const std::filesystem::path named(std::string(text.data(), static_cast<size_t>(n)));
   // Where the kernel cannot name it here (" (deleted)", another root), the name leads elsewhere:
   // walked again, by descriptors, it must reach that very folder through no link (a link on
   // the way would spell the walk's end otherwise).
   const walked_path again = walk_to_folder(named);
   struct stat named_st {};
   if (!again.reached() || again.resolved().lexically_normal() != named.lexically_normal() ||
       ::fstat(again.dir_fd(), &named_st) != 0 || named_st.st_dev != held_st.st_dev ||
       named_st.st_ino != held_st.st_ino)
      return std::nullopt;
   return named;
}

}  // namespace

std::optional<std::filesystem::path> path_another_walks(const std::filesystem::path& p, bool folder) noexcept {
   try {
      // The folder that stands, and the names below it still to be made.
      std::filesystem::path standing = p, rest;
      // "out/" and "out/." name the folder "out".
      while (folder && standing.has_relative_path() && (standing.filename().empty() || standing.filename() == "."))
         standing = standing.parent_path();
      if (!folder) {
         const walked_path at = walk_to_name(p, false);
         if (at.reached() && at.name() != ".") {
            if (const auto dir = system_path_of(at.dir_fd())) return *dir / at.name();
            return std::nullopt;
         }
         rest = p.filename();
         standing = p.parent_path();
      }
      for (;;) {
         const walked_path at = walk_to_folder(standing.empty() ? std::filesystem::path(".") : standing);
         if (at.reached()) {
            const auto dir = system_path_of(at.dir_fd());
            if (!dir) return std::nullopt;
            return (rest.empty() ? *dir : *dir / rest).lexically_normal();
         }
         if (at.error() != ENOENT || !standing.has_relative_path()) return std::nullopt;
         rest = rest.empty() ? standing.filename() : standing.filename() / rest;
         standing = standing.parent_path();
      }
   } catch (...) {
      // Only for words: they tell that the folder must be reached another way.
   }
   return std::nullopt;
}

held_folder::held_folder(const std::filesystem::path& p, bool must_stand) {
   walk_state w{p};
   walked_path reached = walk_from_start(w, p, true, true);
   if (!reached.reached()) {
      // Nothing there yet, nor a folder on the way: one to be made is held once made.
      if (reached.error() == ENOENT && !must_stand) return;
      throw look_failure(p, reached.error());
   }
   // Its record whole, so that a walk started from it climbs through what this walk came through.
   if (w.bottom == bottom_kind::hold) w.take_record_of_hold(w.bottom_hold);
   held_entry e;
   e.fd.reset(reached.release_dir());
   if (::fstat(e.fd.get(), &e.st) != 0) throw look_failure(p, errno);
   e.resolved = reached.resolved().lexically_normal();
   for (const fs::path& name : {p, reached.resolved()})
      if (auto s = spelling_of(name)) e.spellings.push_back(std::move(*s));
   e.below = std::move(w.below);
   e.bottom = w.bottom;
   e.from_working_folder = w.from_working_folder;
   e.via = reached.reached_through();
   std::lock_guard<std::mutex> lock(held_mutex);
   _id = e.id = next_held_id++;
   held_entries.push_back(std::move(e));
   held_count.store(held_entries.size(), std::memory_order_release);
}

held_folder::held_folder(int fd, const std::filesystem::path& p, const std::filesystem::path& resolved) noexcept {
   try {
      held_entry e;
      e.fd.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
      if (e.fd.get() == -1 || ::fstat(e.fd.get(), &e.st) != 0) return;
      const fs::path named = resolved.empty() ? p : resolved;
      std::error_code ec;
      e.resolved = (named.is_absolute() ? named : fs::absolute(named, ec)).lexically_normal();
      if (ec) return;
      for (const fs::path& name : {p, e.resolved})
         if (!name.empty())
            if (auto s = spelling_of(name)) e.spellings.push_back(std::move(*s));
      if (e.spellings.empty()) return;
      // No walk came here: should one climb out of it, the folders above are taken from its name.
      e.bottom = bottom_kind::unrecorded;
      std::lock_guard<std::mutex> lock(held_mutex);
      _id = e.id = next_held_id++;
      held_entries.push_back(std::move(e));
      held_count.store(held_entries.size(), std::memory_order_release);
   } catch (...) {
      _id = 0;
   }
}

held_folder::held_folder(held_folder&& other) noexcept : _id(std::exchange(other._id, 0)) {}

held_folder& held_folder::operator=(held_folder&& other) noexcept {
   if (this != &other) {
      release();
      _id = std::exchange(other._id, 0);
   }
   return *this;
}

held_folder::~held_folder() { release(); }

void held_folder::release() noexcept {
   if (_id == 0) return;
   std::lock_guard<std::mutex> lock(held_mutex);
   std::erase_if(held_entries, [this](const held_entry& e) { return e.id == _id; });
   held_count.store(held_entries.size(), std::memory_order_release);
   _id = 0;
}

int open_walked_folder(const std::filesystem::path& p, int flags) {
   walked_path w = walk_to_folder(p);
   if (!w.reached()) {
      errno = w.error();
      return -1;
   }
   if ((flags & O_PATH) != 0) return w.release_dir();
   return w.open(flags | O_DIRECTORY);
}

}  // namespace jx
