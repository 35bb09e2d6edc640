#include <tovarix/room_watch.hpp>

#include <cstdlib>
#include <string>

#include <sys/syscall.h>

namespace tovarix::detail {

std::optional<taken_room> room_watch_count::after_a_second(room_watch_view& view) {
   const uint64_t now = view.looks();
   std::optional<taken_room> taken;
   try {
      // Rows written since the last second looked at the room themselves.
      if (now == _seen) taken = view.margin_taken();
   } catch (...) {
      // No look at the room this time: the next one tells.
   }
   _seen = now;
   if (!taken) {
      _stalled = 0;
      _waited = false;
      return std::nullopt;
   }
   // A page that waits for room is seen in uninterruptible sleep, or running while it flushes.
   _waited = _waited || view.a_writer_waits_on_the_file();
   if (++_stalled < _bound || !_waited) return std::nullopt;
   return taken;
}

thread_stand read_thread_stand(std::string_view stat, std::string_view syscall) {
   thread_stand stand;
   // The name in parentheses may hold any character: the state follows the last ')'.
   if (const size_t close = stat.rfind(')'); close != std::string_view::npos && stat.size() > close + 2)
      stand.state = stat[close + 2];
   // "running", or the call's number and its arguments in hex, or -1 outside any call.
   const std::string text(syscall);
   if (text.rfind("running", 0) == 0 || text.empty()) return stand;
   char* after = nullptr;
   const long nr = std::strtol(text.c_str(), &after, 10);
   if (after == text.c_str()) return stand;
   stand.call = nr;
   if (nr >= 0) stand.first_argument = std::strtoull(after, nullptr, 16);
   return stand;
}

bool waits_on_the_file(const thread_stand& stand, const database_file_place& file) {
   if (stand.state != 'D' || !stand.call) return false;
   const long nr = *stand.call;
   // Outside any call: a page fault of a thread whose pages written are the database's.
   if (nr < 0) return true;
   switch (nr) {
      case SYS_msync: return stand.first_argument >= file.begin && stand.first_argument < file.end;
      case SYS_write:
      case SYS_pwrite64:
      case SYS_writev:
      case SYS_pwritev:
      case SYS_pwritev2:
      case SYS_fsync:
      case SYS_fdatasync:
      case SYS_sync_file_range:
      case SYS_fallocate:
      case SYS_ftruncate: return file.fd >= 0 && stand.first_argument == static_cast<uint64_t>(file.fd);
      default: return false;
   }
}

}  // namespace tovarix::detail
