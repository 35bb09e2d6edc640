#pragma once
// The room of the database file on the file system it really lies on (an overlay's upper layer
// included): whether room reserved for it holds for a page written again, the margin of free
// room kept where it does not, copy-on-write turned off for it on btrfs, and room of its own for
// extents it shares with a reflinked copy or a snapshot. A look that fails stops with its reason.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct statfs;

namespace tovarix::detail {

/// fstatfs of the database file, or the test hook standing for it: 0 or -1 with errno.
int look_at_file_system(int fd, struct statfs& info);
/// Whether the test hook stands for that look: what it tells has no mount of this process behind
/// it, so no overlay's upper layer is looked for in the real one.
bool file_system_hooked();

/// The size of the open file `fd`.
uint64_t descriptor_size(int fd);

/// The room the database took of its file system since a look at its free count showed what it
/// had taken: btrfs shows an allocation in that count only some time later (tens of MiB late), so
/// a margin judged by the count alone would not hold. The count errs on the side of less room.
class room_count {
 public:
   /// The free room the file system `told`, less what the database took that it does not show yet.
   uint64_t free(uint64_t told);
   /// The database took `bytes` more of the room.
   void taken(uint64_t bytes);

 private:
   std::mutex _mutex;
   bool _seen = false;
   uint64_t _anchor = 0;  ///< the count at the look since which `_since` was taken
   uint64_t _since = 0;
};

/// How the file system that the database file really lies on keeps the room reserved for it.
struct room_kind {
   std::string name;            ///< in messages: "btrfs", "an overlay whose upper layer is btrfs", ...
   bool copy_on_write = false;  ///< btrfs: copy-on-write must be off for the file
   bool holds = false;          ///< room reserved for the file holds for a page written again
   /// Where room does not hold, the database's own count beside the file system's.
   std::shared_ptr<room_count> count = std::make_shared<room_count>();
};

room_kind judge_room(int fd, const std::filesystem::path& file);
bool on_tempfs_filesystem(int fd, const std::filesystem::path& file);
/// The bytes of its file system free to the database file.
uint64_t free_room(int fd, const std::filesystem::path& file);
/// The same where room holds; elsewhere less what the file system does not show yet of the
/// database's own allocations (room_count).
uint64_t free_room(int fd, const std::filesystem::path& file, const room_kind& kind);
/// The database took `bytes` of its file system's room.
void room_taken(const room_kind& kind, uint64_t bytes);
/// The free room kept where reserved room does not hold, for a file of `file_size` bytes.
uint64_t room_margin(uint64_t file_size);
/// The free room a step of growth leaves to other files, for a file of `file_size` bytes, when
/// a smaller step would still hold what the allocation needs.
uint64_t room_for_others(uint64_t file_size);

void require_room_that_holds(int fd, const std::filesystem::path& file, bool created, const room_kind& room);
void unshare_room(int fd, const std::filesystem::path& file, const room_kind& room);
void refuse_growth_into_margin(const std::filesystem::path& file, const room_kind& kind, uint64_t from,
                               uint64_t least, uint64_t free);
void require_margin_to_write(int fd, const std::filesystem::path& file, const room_kind& kind);

}  // namespace tovarix::detail
