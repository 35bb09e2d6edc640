// The words of a refused symbolic link.

#include <jx/io/followed_links.hpp>

#include <jx/io/file_owner.hpp>
#include <jx/io/owner_rights.hpp>

#include <cerrno>
#include <cstring>

#include <string>
#include <utility>

namespace jx {

namespace {

namespace fs = std::filesystem;

// Turns a refused symbolic link into an exception whose text names the link, its owner, its target
// and the reason. The constructor hands the reason, folder and error number to why_text, which
// words the end of the message, then keeps the same values as fields. What `folder` stands for
// depends on the reason, and `error` is read only for a failed walk.
std::string why_text(link_refusal::reason why, const std::string& owner, const fs::path& folder, int error) {
   constexpr const char* rule = "; a link of another user is followed only where its owner could go itself, to what it owns";
   switch (why) {
      case link_refusal::reason::owner_may_not_enter:
         return owner + " may not enter " + folder.generic_string() + rule;
      case link_refusal::reason::owner_reaches_another:
         return "walked with the rights of " + owner + " it leads to another file, or to none" + rule;
      case link_refusal::reason::not_the_owner_s:
         // An empty `folder` means the link's target itself is not the owner's; otherwise it is
         // the folder where a new file would be made.
         return (folder.empty() ? owner + " does not own it"
                                : owner + " does not own " + folder.generic_string() + ", the folder it would be made in") +
                rule;
      case link_refusal::reason::through_a_magic_link:
         return "walked with the rights of " + owner + " its text passes " + folder.generic_string() +
                ", a link of /proc that leads to a file without a walk, which is not followed for another user" + rule;
      case link_refusal::reason::owner_s_rights_not_taken:
         return "the rights of " + owner +
                " could not be taken to walk its text (its groups, its user), and this run has rights beyond its own "
                "(uid 0, or a capability to pass file permissions or to follow another process's links in /proc): where "
                "its own walk leads is no answer for that user" +
                rule;
      case link_refusal::reason::owner_s_walk_failed:
         // `error` must be an errno value; for EAGAIN and EINTR the text also gives the number of
         // tries.
         return "the walk of its text with the rights of " + owner + " failed (" + std::strerror(error) +
                (error == EAGAIN || error == EINTR ? ", answered so " + std::to_string(owner_walk_tries) + " times" : "") +
                "), so where that user could go is not known" + rule;
      // This reason rests on where the link stands, so `rule` is not appended.
      case link_refusal::reason::in_a_public_folder:
         return "it stands in " + folder.generic_string() +
                ", which anyone may write (sticky, as /tmp), and belongs neither to this user nor to the folder's owner";
   }
   // Reached only when `why` matches no case above. Without a default, compilers that check enum
   // switches can warn about an unhandled reason.
   return rule;
}

}  // namespace

// The base class is initialised before the fields, so the message reads `link`, `target` and
// `folder` before they are moved from.
link_refusal::link_refusal(std::filesystem::path link, uid_t owner, std::filesystem::path target, reason why,
                           std::filesystem::path folder, int error)
    : std::runtime_error("refusing to follow the symbolic link " + link.generic_string() + " of " + user_text(owner) +
                         " to " + target.generic_string() + ": " + why_text(why, user_text(owner), folder, error)),
      _link(std::move(link)), _owner(owner), _target(std::move(target)), _why(why), _folder(std::move(folder)),
      _error(error) {}

}  // namespace jx
