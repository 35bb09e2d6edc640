// The judgement of symbolic links on the way to a file, by whom they belong to.

#include <jx/io/followed_links.hpp>

#include <jx/io/file_look.hpp>
#include <jx/io/file_owner.hpp>

#include <cerrno>
#include <deque>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace jx {

namespace {

namespace fs = std::filesystem;

constexpr int max_links = 40;  // as the kernel's own limit

std::string refusal_text(const fs::path& link, uid_t owner, const fs::path& target) {
   return "refusing to follow the symbolic link " + link.generic_string() + " of " + user_text(owner) + " to " +
          target.generic_string() +
          ": a link is followed only when it is root's or this user's, or its owner owns what it leads to";
}

void push_front(std::deque<std::string>& todo, const fs::path& p) {
   std::deque<std::string> parts;
   for (const auto& c : p.relative_path()) parts.push_back(c.string());
   todo.insert(todo.begin(), parts.begin(), parts.end());
}

bool only_dots(const std::deque<std::string>& todo) {
   for (const auto& c : todo)
      if (!c.empty() && c != ".") return false;
   return true;
}

fs::path with_rest(fs::path at, const std::deque<std::string>& todo) {
   for (const auto& c : todo)
      if (!c.empty() && c != ".") at /= c;
   return at.lexically_normal();
}

/// Whether the link `link` of `owner`, whose text is `text`, may be followed; throws if not.
/// `look` looks at what the link leads to, following it.
template <typename Look>
void judge(const fs::path& link, uid_t owner, const fs::path& text, Look look) {
   if (owner == 0 || owner == ::geteuid()) return;
   const fs::path target = (text.is_absolute() ? text : link.parent_path() / text).lexically_normal();
   struct stat led {};
   if (look(led) == 0) {
      if (led.st_uid == owner) return;
      throw link_refusal(link, owner, target);
   }
   // What cannot be looked at is not opened either: the open tells its own failure.
   if (errno != ENOENT) return;
   // Nothing there yet: the folder it would be made in.
   std::error_code ec;
   const fs::path folder = fs::weakly_canonical(target, ec).parent_path();
   struct stat in {};
   if (!ec && ::stat(folder.c_str(), &in) == 0 && in.st_uid == owner) return;
   throw link_refusal(link, owner, target);
}

}  // namespace

link_refusal::link_refusal(std::filesystem::path link, uid_t owner, std::filesystem::path target)
    : std::runtime_error(refusal_text(link, owner, target)), _link(std::move(link)), _owner(owner),
      _target(std::move(target)) {}

std::filesystem::path judged_path(const std::filesystem::path& p, bool follow_last) {
   fs::path at;
   if (p.is_absolute()) {
      at = "/";
   } else {
      std::error_code ec;
      at = fs::current_path(ec);  // the kernel's own, with no link in it
      if (ec) return p;
   }
   std::deque<std::string> todo;
   push_front(todo, p);
   int links = 0;
   while (!todo.empty()) {
      const std::string c = todo.front();
      todo.pop_front();
      if (c.empty() || c == ".") continue;
      if (c == "..") {
         at = at.parent_path();
         continue;
      }
      const fs::path next = at / c;
      struct stat st {};
      if (::lstat(next.c_str(), &st) != 0) {
         // Absent (the rest is still to be made), or not to be reached by this user (which the
         // open tells as its own failure): the rest as it is spelt. Any other failed look (a
         // failing disk) is no answer about a link there.
         if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == ENAMETOOLONG || errno == ELOOP)
            return with_rest(next, todo);
         // Told as a look at the file the caller named: a folder on the way is no file of its.
         throw look_failure(p, errno);
      }
      const bool last = only_dots(todo);
      if (!S_ISLNK(st.st_mode) || (last && !follow_last)) {
         at = next;
         continue;
      }
      if (++links > max_links) return with_rest(next, todo);  // the open fails with ELOOP
      std::string text(4096, '\0');
      const ssize_t n = ::readlink(next.c_str(), text.data(), text.size());
      if (n <= 0 || static_cast<size_t>(n) == text.size()) return with_rest(next, todo);
      text.resize(static_cast<size_t>(n));
      judge(next, st.st_uid, text, [&](struct stat& led) { return ::stat(next.c_str(), &led); });
      // A descriptor's link under /proc opens the file itself, not what its text says
      // ("pipe:[N]", a removed file's name): it is judged by its owner alone, and not walked.
      if (next.generic_string().rfind("/proc/", 0) == 0) return with_rest(next, todo);
      if (fs::path(text).is_absolute()) at = "/";
      push_front(todo, text);
   }
   return at;
}

void judge_name_in(int dir_fd, const std::filesystem::path& path) {
   const std::string name = path.filename().string();
   struct stat st {};
   // Nothing there, or not to be looked at: the open tells its own failure.
   if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return;
   std::string text(4096, '\0');
   const ssize_t n = ::readlinkat(dir_fd, name.c_str(), text.data(), text.size());
   if (n <= 0 || static_cast<size_t>(n) == text.size()) return;
   text.resize(static_cast<size_t>(n));
   // What it leads to is looked at from the folder opened.
   judge(path, st.st_uid, text, [&](struct stat& led) { return ::fstatat(dir_fd, name.c_str(), &led, 0); });
   // And the links its text leads through.
   judged_path(fs::path(text).is_absolute() ? fs::path(text) : path.parent_path() / text);
}

int open_judged_folder(const std::filesystem::path& dir) {
   if (!dir.is_absolute()) {
      errno = EINVAL;
      return -1;
   }
   int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
   std::deque<std::string> parts;
   for (const auto& c : dir.relative_path())
      if (!c.empty() && c != ".") parts.push_back(c.string());
   if (parts.empty()) {
      if (fd != -1) ::close(fd);
      return ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   }
   for (size_t i = 0; fd != -1 && i < parts.size(); ++i) {
      const bool last = i + 1 == parts.size();
      int next;
      do next = ::openat(fd, parts[i].c_str(), (last ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      while (next == -1 && errno == EINTR);
      const int err = errno;
      ::close(fd);
      fd = next;
      errno = err;
   }
   return fd;
}

}  // namespace jx
