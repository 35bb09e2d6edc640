#pragma once
// The watch of a database whose reserved room does not hold (btrfs, an overlay that cannot be
// told), made once a second while its rows are written: when another program took the margin of
// free room kept for it, no allocation went on since, and a thread that writes its rows waits in
// the kernel on the database's own file (a page written through the mapping, or a call on that
// file), a page waits for room that may never come. After the bound of such seconds the process
// ends in words. A thread that waits on anything else (the output's sync, another disk) is no
// reason to end it. The count and the judgement of a thread are apart from the clock and from
// /proc, so that tests drive them.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace tovarix::detail {

/// The free room and the margin kept for the database, when another program took the margin.
using taken_room = std::pair<uint64_t, uint64_t>;

/// What the watch looks at once a second.
class room_watch_view {
 public:
   virtual ~room_watch_view() = default;
   /// The looks at the room that allocations made so far: it moves while rows are written.
   virtual uint64_t looks() = 0;
   /// The room, when another program took the margin.
   virtual std::optional<taken_room> margin_taken() = 0;
   /// Whether a thread that writes the database's rows waits in the kernel on its file.
   virtual bool a_writer_waits_on_the_file() = 0;
};

/// Seconds of a page waiting for room that end the process, unless a test sets others.
inline constexpr int default_stall_bound_seconds = 30;

/// Counts the seconds in which a page may wait for room.
class room_watch_count {
 public:
   /// `looks` as the watch starts; `bound_seconds` such seconds end the process.
   explicit room_watch_count(uint64_t looks, int bound_seconds = default_stall_bound_seconds)
       : _seen(looks), _bound(bound_seconds) {}
   /// One more second has passed: the taken room when the process is to end now.
   std::optional<taken_room> after_a_second(room_watch_view& view);

 private:
   uint64_t _seen;
   int _bound;
   int _stalled = 0;
   bool _waited = false;
};

/// How a thread stands in the kernel, as /proc/self/task/<tid>/stat and .../syscall tell it.
struct thread_stand {
   char state = '?';  ///< 'R', 'S', 'D', ...
   /// The system call it is in, -1 when it waits outside any (a page fault), none when running.
   std::optional<long> call;
   uint64_t first_argument = 0;  ///< of that call: a descriptor or an address
};

/// `text` of /proc/self/task/<tid>/stat and of .../syscall, read as a thread_stand.
thread_stand read_thread_stand(std::string_view stat, std::string_view syscall);

/// The database's file as the watch judges a thread's wait: its descriptor and its mapping.
struct database_file_place {
   int fd = -1;
   uintptr_t begin = 0;
   uintptr_t end = 0;
};

/// Whether a thread that stands so waits on the database's file: in uninterruptible sleep, in a
/// page fault (its writer's pages are the database's) or in a call that writes or syncs that
/// file or its mapping.
bool waits_on_the_file(const thread_stand& stand, const database_file_place& file);

}  // namespace tovarix::detail

namespace tovarix {

class pinnable_mapped_file;

/// Whether the watch of `file`'s room holds a thread now: true once its thread is made, false
/// again only once that thread has been joined (while no rows are written, and once the
/// database is closed).
bool room_watch_runs(const pinnable_mapped_file& file);

}  // namespace tovarix
