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

}  // namespace

link_refusal::link_refusal(std::filesystem::path link, uid_t owner, std::filesystem::path target)
    : std::runtime_error(refusal_text(link, owner, target)), _link(std::move(link)), _owner(owner),
      _target(std::move(target)) {}

}  // namespace jx
