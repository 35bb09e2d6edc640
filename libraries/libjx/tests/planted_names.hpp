#pragma once
// Names that a user makes first in a folder where a run is about to write (a public folder, as
// /tmp): each kind a test plants at an output's name, given to the user who made it.

#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace planted_names {

enum class kind {
   file,    ///< a regular file (0666)
   link,    ///< a symbolic link
   folder,  ///< a folder (0777)
   fifo,    ///< a FIFO (0666)
   /// A folder (0777) made at the output's folder's name "on-the-way", the output in it.
   folder_on_the_way,
};

/// Where a run is to write, and the name that another made there first.
struct planted {
   std::filesystem::path made;    ///< the name planted (what a refusal names)
   std::filesystem::path target;  ///< the output's path the run is given
};

/// Plants a name of `what` for the output `name` in `folder`, owned by `owner` (its group the
/// same number); a link leads to `link_to`. False in `ok` when a step failed.
inline planted plant(kind what, const std::filesystem::path& folder, const std::string& name, uid_t owner,
                     const std::filesystem::path& link_to, bool& ok) {
   planted p{folder / name, folder / name};
   ok = true;
   switch (what) {
      case kind::file:
         std::ofstream(p.made) << "the old file\n";
         ok = ::chmod(p.made.c_str(), 0666) == 0;
         break;
      case kind::link: {
         std::error_code ec;
         std::filesystem::create_symlink(link_to, p.made, ec);
         ok = !ec;
         break;
      }
      case kind::folder:
         ok = std::filesystem::create_directories(p.made) && ::chmod(p.made.c_str(), 0777) == 0;
         break;
      case kind::fifo:
         ok = ::mkfifo(p.made.c_str(), 0666) == 0;
         break;
      case kind::folder_on_the_way:
         p.made = folder / "on-the-way";
         p.target = p.made / name;
         ok = std::filesystem::create_directories(p.made) && ::chmod(p.made.c_str(), 0777) == 0;
         break;
   }
   ok = ok && ::lchown(p.made.c_str(), owner, static_cast<gid_t>(owner)) == 0;
   return p;
}

}  // namespace planted_names
