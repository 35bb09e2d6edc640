#include <tovarix/database_address_space_error.hpp>
#include <tovarix/pagemap_accessor.hpp>
#include <tovarix/pinnable_mapped_file.hpp>

#include "file_room.hpp"

#include <tovarix/no_rows_written.hpp>
#include <tovarix/room_watch.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <istream>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <memory>
#include <thread>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/mman.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>

#include <jx/io/datastream.hpp>
#include <jx/io/made_folder.hpp>
#include <jx/io/removed_at_signal.hpp>
#include <jx/io/walked_path.hpp>
#include <jx/io/signal_cleanup.hpp>
#include <jx/io/regular_input.hpp>
#include <jx/log/logger.hpp>
#include <jx/io/raw.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

namespace tovarix {

// ----------------------------------------------------------------------------------------
// Error category

const char* tovarix_error_category::name() const noexcept { return "tovarix"; }

std::string tovarix_error_category::message(int ev) const {
   switch (static_cast<mapped_file_errc>(ev)) {
      case mapped_file_errc::ok: return "Ok";
      case mapped_file_errc::dirty_flag_set: return "Database dirty flag set";
      case mapped_file_errc::environment_mismatch: return "Database incompatible; All environment parameters must match";
      case mapped_file_errc::format_mismatch: return "Database format not compatible with this version of tovarix";
      case mapped_file_errc::file_missing: return "Database file not found";
      case mapped_file_errc::size_not_multiple: return "Bad size";
      case mapped_file_errc::platform_mode_unsupported: return "Heap and locked mode are not supported on win32";
      case mapped_file_errc::header_unreadable: return "Failed to read DB header";
      case mapped_file_errc::no_write_lock: return "Could not gain write access to the shared memory file";
      case mapped_file_errc::load_aborted: return "Database load aborted";
      case mapped_file_errc::lock_in_memory_failed: return "Failed to mlock database";
      case mapped_file_errc::soft_dirty_clear_failed: return "Failed to clear Soft-Dirty bits";
      case mapped_file_errc::tmpfs_needs_mapped_mode:
         return "We recommend storing the state db file on tmpfs only when database-map-mode=mapped";
   }
   return "Unrecognized error code";
}

const std::error_category& tovarix_error_category() {
   static const class tovarix_error_category the_category;
   return the_category;
}

std::error_code make_error_code(mapped_file_errc e) noexcept { return {static_cast<int>(e), tovarix_error_category()}; }

// ----------------------------------------------------------------------------------------
// Logging and platform calls

namespace detail {
void log(jx::log_level level, const char* format, jx::mutable_variant_object args);
}

namespace {

using detail::database_file_place;
using detail::descriptor_size;
using detail::read_thread_stand;
using detail::room_watch_count;
using detail::room_watch_view;
using detail::taken_room;
using detail::thread_stand;
using detail::waits_on_the_file;
using detail::free_room;
using detail::judge_room;
using detail::on_tempfs_filesystem;
using detail::refuse_growth_into_margin;
using detail::require_margin_to_write;
using detail::require_room_that_holds;
using detail::room_kind;
using detail::room_for_others;
using detail::room_margin;
using detail::unshare_room;

log_sink& current_sink() {
   static log_sink sink;
   return sink;
}

pinnable_mapped_file::platform_hooks& hooks() {
   static pinnable_mapped_file::platform_hooks h;
   return h;
}

size_t chunk_size() { return hooks().chunk_size != 0 ? hooks().chunk_size : copy_chunk_size; }

[[noreturn]] void throw_errc(mapped_file_errc e) { throw std::system_error(make_error_code(e)); }
[[noreturn]] void throw_errc(mapped_file_errc e, const std::string& what) {
   throw std::system_error(make_error_code(e), what);
}

std::string in_quotes(const std::string& s) { return "\"" + s + "\""; }

/// Runs its function only when the scope is left by an exception.
template <typename F>
class scope_fail {
 public:
   explicit scope_fail(F f) : _f(std::move(f)) {}
   ~scope_fail() {
      if (std::uncaught_exceptions() > _count) _f();
   }
   scope_fail(const scope_fail&) = delete;
   scope_fail& operator=(const scope_fail&) = delete;

 private:
   F _f;
   int _count = std::uncaught_exceptions();
};

/// Keeps the dispositions of the signals a load watches and puts them back when the load
/// ends: the watch would otherwise leave them at their defaults.
class saved_signal_dispositions {
 public:
   saved_signal_dispositions() {
      for (size_t i = 0; i < std::size(signals); ++i) _valid[i] = ::sigaction(signals[i], nullptr, &_saved[i]) == 0;
   }
   ~saved_signal_dispositions() {
      for (size_t i = 0; i < std::size(signals); ++i)
         if (_valid[i]) ::sigaction(signals[i], &_saved[i], nullptr);
   }
   static constexpr int signals[3] = {SIGINT, SIGTERM, SIGPIPE};

 private:
   struct sigaction _saved[3] {};
   bool _valid[3] = {};
};

void* map_anonymous(size_t size, size_t huge_page_size) {
   if (hooks().map_anonymous) return hooks().map_anonymous(size, huge_page_size);
   int flags = MAP_PRIVATE | MAP_ANONYMOUS;
   if (huge_page_size == 1073741824) flags |= MAP_HUGETLB | MAP_HUGE_1GB;
   else if (huge_page_size == 2097152) flags |= MAP_HUGETLB | MAP_HUGE_2MB;
   return ::mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, -1, 0);
}

/// `size` rounded up to a multiple of `unit`, or 0 when that does not fit.
size_t round_up(size_t size, size_t unit) {
   const size_t rest = size % unit;
   if (rest == 0) return size;
   if (size > SIZE_MAX - (unit - rest)) return 0;
   return size + (unit - rest);
}

/// True when every byte is zero (the word test of all_zeros plus the trailing bytes).
bool every_byte_zero(const std::byte* data, size_t size) {
   if (!pinnable_mapped_file::all_zeros(data, size)) return false;
   for (size_t i = size - size % 8; i < size; ++i)
      if (data[i] != std::byte{0}) return false;
   return true;
}

/// How far a database's file reaches at least (its size permitting); its segment grows from
/// there as it needs.
constexpr uint64_t first_extent = 8 * 1048576;
/// Steps of growth: half of the file so far, within these bounds, in whole units. A step the
/// file system cannot give is asked again with only what the allocation needs.
constexpr uint64_t least_step = 64 * 1024;
constexpr uint64_t largest_step = 1073741824;

/// The RLIMIT_FSIZE soft limit, or none.
std::optional<uint64_t> file_size_limit() {
   struct rlimit limit {};
   const int r = hooks().file_size_limit ? hooks().file_size_limit(limit) : ::getrlimit(RLIMIT_FSIZE, &limit);
   if (r != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
   return static_cast<uint64_t>(limit.rlim_cur);
}

/// The RLIMIT_AS soft limit, or none.
std::optional<uint64_t> address_space_limit() {
   struct rlimit limit {};
   const int r = ::getrlimit(RLIMIT_AS, &limit);
   if (r != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
   return static_cast<uint64_t>(limit.rlim_cur);
}

/// A view of the database file from its start; a view the address space has no room for is the
/// database's failure, told with its size and the limit.
bip::mapped_region map_database(const descriptor_mapping& file, bip::mode_t mode, uint64_t size,
                                const std::filesystem::path& path) {
   try {
      return size == 0 ? bip::mapped_region(file, mode) : bip::mapped_region(file, mode, 0, static_cast<size_t>(size));
   } catch (const bip::interprocess_exception& e) {
      if (e.get_native_error() != ENOMEM) throw;
      throw database_address_space_error(path, size == 0 ? descriptor_size(file.fd()) : size, address_space_limit());
   }
}

/// Cuts what a refused reservation kept (ext4 keeps the blocks it found before it ran out, and
/// the length they reach) back to the file's end before it: no part of the file stands beyond
/// its segment, and the file system gets that room back.
void cut_back(int fd, uint64_t end) {
   struct stat st {};
   if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) <= end) return;
   while (::ftruncate(fd, static_cast<off_t>(end)) != 0 && errno == EINTR) {
   }
}

/// posix_fallocate of [from, to), or the hook standing for it: 0 or an error number.
int reserve_range(int fd, uint64_t from, uint64_t to) {
   int err = 0;
   do {
      err = hooks().reserve ? hooks().reserve(fd, static_cast<off_t>(from), static_cast<off_t>(to - from))
                            : ::posix_fallocate(fd, static_cast<off_t>(from), static_cast<off_t>(to - from));
   } while (err == EINTR);
   return err;
}

/// Gives bytes [from, to) of the database file to it, so that the file reaches `to` and no
/// page of it there is one the file system has yet to find room for. A file-size limit is
/// checked first: the call would raise SIGXFSZ. A refusal leaves the file as long as it was.
void reserve_file_room(int fd, const std::filesystem::path& file, uint64_t from, uint64_t to,
                       const room_kind* kind = nullptr) {
   if (to <= from) return;
   if (const auto limit = file_size_limit(); limit && to > *limit)
      throw database_file_error(EFBIG, file,
                                "the database file " + file.string() + " needs " + std::to_string(to) +
                                   " bytes, more than the file-size limit of " + std::to_string(*limit) + " bytes");
   struct stat before {};
   if (::fstat(fd, &before) != 0) throw std::system_error(errno, std::system_category(), "fstat " + file.string());
   const auto end = static_cast<uint64_t>(before.st_size);
   if (const int err = reserve_range(fd, from, to); err != 0) {
      cut_back(fd, end);
      if (to > end)
         throw database_file_error(err, file, "the database file " + file.string() + " cannot grow to " +
                                                 std::to_string(to) + " bytes");
      // Room for holes of a file already that long (an older build's sparse file): how much.
      const uint64_t held = std::min<uint64_t>(static_cast<uint64_t>(before.st_blocks) * 512, to);
      throw database_file_error(err, file, "the database file " + file.string() + " of " + std::to_string(end) +
                                              " bytes cannot be given room for its first " + std::to_string(to) +
                                              " bytes: it needs up to " + std::to_string(to - held) +
                                              " bytes more room than the " + std::to_string(held) + " it holds");
   }
   // What the file system's free count may not show yet.
   if (kind != nullptr) detail::room_taken(*kind, to - from);
}

/// What a database's segment may grow into, by the address of its allocator, and its growth:
/// one allocation at a time grows it, the others wait for that step and try again in it. The
/// reservation, which may take seconds, is made outside the allocator's mutex, so that the
/// allocations that fit go on meanwhile.
struct growth_room {
   const void* segment = nullptr;
   uint64_t largest = 0;  ///< the largest size of the segment: its database's size less the header
   int fd = -1;           ///< the database file, which the segment starts `header_area_size` into
   std::filesystem::path file;
   std::mutex turn;
   std::condition_variable step_done;
   bool growing = false;  ///< an allocation is growing the segment
   uint64_t steps = 0;    ///< steps made, so that a waiter knows whether one came
   // Changed by the one growing allocation only:
   room_kind kind;        ///< the file system the file lies on; a margin stays free where room does not hold
   uint64_t cap = 0;      ///< after a refused step, the most a step asks; 0: no step was refused
   bool cap_by_quota = false;  ///< the refusal was a quota's, which the free room does not show
   // Where room does not hold: the looks at the free room made while allocating, the threads
   // that write rows (by their ids), and the watch that ends a page's wait for room
   // (watch_for_a_wait), started by the first rows written and stopped while none are.
   std::atomic<uint64_t> looks{0};
   static constexpr int most_writers = 16;
   std::atomic<pid_t> writers[most_writers] = {};
   std::mutex watch_control;  ///< held while the watch is started or stopped
   std::atomic<bool> watching{false};
   std::atomic<bool> watch_refused{false};  ///< no thread could be made for it: the looks alone stop a growth
   std::mutex watch_mutex;
   std::condition_variable watch_wake;
   bool watch_stop = false;
   std::thread watcher;

   growth_room() = default;
   growth_room(const growth_room&) = delete;
   growth_room& operator=(const growth_room&) = delete;
   ~growth_room() { stop_watch(); }

   /// Where the file is mapped, for the calls a writer may wait in.
   database_file_place place() const {
      const auto begin = reinterpret_cast<uintptr_t>(segment) - header_area_size;
      return {fd, begin, begin + header_area_size + static_cast<uintptr_t>(largest)};
   }
   /// Notes the calling thread as one that writes rows.
   void note_writer() noexcept {
      // Asked each time (once a MiB): a child forked by this thread is another thread.
      const auto me = static_cast<pid_t>(::syscall(SYS_gettid));
      for (auto& w : writers) {
         pid_t seen = w.load(std::memory_order_relaxed);
         if (seen == me) return;
         if (seen == 0 && w.compare_exchange_strong(seen, me, std::memory_order_relaxed)) return;
         if (seen == me) return;
      }
   }
   void start_watch();
   void stop_watch() noexcept {
      const std::lock_guard control(watch_control);
      if (!watcher.joinable()) return;
      {
         const std::lock_guard lock(watch_mutex);
         watch_stop = true;
      }
      watch_wake.notify_all();
      watcher.join();
      watching.store(false);
   }
};

/// The free room and the margin when another program took so much of the margin kept free for
/// the database (where room does not hold) that less than half of it is left: the database's own
/// growth leaves it whole.
std::optional<std::pair<uint64_t, uint64_t>> margin_taken(growth_room& room) {
   const uint64_t margin = room_margin(descriptor_size(room.fd));
   const uint64_t free = free_room(room.fd, room.file, room.kind);
   if (free >= margin / 2) return std::nullopt;
   return std::make_pair(free, margin);
}

std::string margin_taken_text(const growth_room& room, const std::pair<uint64_t, uint64_t>& taken) {
   return "another program took the room that the file system (" + room.kind.name + ") of the database file " +
          room.file.string() + " kept free for it: " + std::to_string(taken.first) +
          " bytes are free there, less than half of the " + std::to_string(taken.second) +
          " bytes kept free where room reserved for a file does not hold for a page written again";
}

/// What /proc tells of the thread `tid` of this process; none when it is gone.
std::optional<thread_stand> stand_of(pid_t tid) {
   const std::string task = "/proc/self/task/" + std::to_string(tid);
   std::string stat, call;
   {
      std::ifstream in(task + "/stat");
      if (!std::getline(in, stat)) return std::nullopt;
   }
   {
      std::ifstream in(task + "/syscall");
      std::getline(in, call);
   }
   return read_thread_stand(stat, call);
}

/// The watch's view of a database's room, from its file system and /proc.
class file_room_view final : public room_watch_view {
 public:
   explicit file_room_view(growth_room& room) : _room(room) {}
   uint64_t looks() override { return _room.looks.load(std::memory_order_relaxed); }
   std::optional<taken_room> margin_taken() override { return tovarix::margin_taken(_room); }
   bool a_writer_waits_on_the_file() override {
      const database_file_place place = _room.place();
      for (const auto& w : _room.writers) {
         const pid_t tid = w.load(std::memory_order_relaxed);
         if (tid == 0) continue;
         if (const auto stand = stand_of(tid); stand && waits_on_the_file(*stand, place)) return true;
      }
      return false;
   }

 private:
   growth_room& _room;
};

/// How long a page may wait for room that another program took before the process ends.
int stall_bound_seconds() {
   return hooks().stall_bound_seconds > 0 ? hooks().stall_bound_seconds : detail::default_stall_bound_seconds;
}

/// Ends the process in words for a page of `room`'s file that waited for room: the temporaries
/// registered for removal at a termination signal are removed first, and the message says what
/// became of the database file (removed with them, or left as a kill leaves it).
[[noreturn]] void end_for_a_wait(const growth_room& room, const taken_room& taken) {
   const bool file_removed = jx::removed_at_signal(room.file.lexically_normal().c_str());
   const std::string text =
      "error: the state database waits for room: " + margin_taken_text(room, taken) + "; a page written waited " +
      std::to_string(stall_bound_seconds()) + " seconds for room, so the command stops and its temporary files are " +
      (file_removed ? "removed, the database file " + room.file.string() + " with them\n"
                    : "removed; the database file is left as a kill leaves it, marked dirty\n");
   for (size_t at = 0; at < text.size();) {
      const ssize_t n = ::write(2, text.data() + at, text.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      at += static_cast<size_t>(n);
   }
   jx::cleanup_on_signal::remove_registered();
   ::_exit(mapping_fault_exit_status);
}

/// Watches, once a second, a database whose room does not hold, while its rows are written
/// (room_watch_count): after `stall_bound_seconds` of a page of its file waiting for room that
/// another program took, the process ends in words.
void watch_for_a_wait(growth_room* room) {
   file_room_view view(*room);
   room_watch_count count(room->looks.load(std::memory_order_relaxed), stall_bound_seconds());
   std::unique_lock lock(room->watch_mutex);
   while (!room->watch_stop) {
      room->watch_wake.wait_for(lock, std::chrono::seconds(1));
      if (room->watch_stop) return;
      if (const auto taken = count.after_a_second(view)) end_for_a_wait(*room, *taken);
   }
}

std::atomic<int>& watch_pauses() {
   static std::atomic<int> pauses{0};
   return pauses;
}

void growth_room::start_watch() {
   if (kind.holds || watching.load() || watch_refused.load()) return;
   const std::lock_guard control(watch_control);
   if (watch_pauses().load() > 0 || watcher.joinable() || watch_refused.load()) return;
   {
      const std::lock_guard lock(watch_mutex);
      watch_stop = false;
   }
   try {
      watcher = std::thread(watch_for_a_wait, this);
      watching.store(true);
   } catch (const std::system_error& e) {
      // The looks made while allocating still stop a growth before a page waits.
      watch_refused.store(true);
      detail::log(jx::log_level::warn, "\"${dbname}\" has no watch for a page that waits for room: ${what}",
                  jx::mutable_variant_object()("dbname", file.parent_path().filename().string())(
                     "what", std::string(e.what())));
   }
}

/// Reserves a step of growth of the room's file at `from`: `extra` bytes, or as much less as the
/// file system can give, down to the `least` the allocation needs. Returns what was reserved.
/// Once a step is refused, the file system is short of room and each refusal costs a call that
/// may take all its free room first (tmpfs): later steps ask at most half the free room (and less
/// than the step refused), until it has room for a whole step again. Where reserved room does
/// not hold, a margin of free room stays, and a growth into it is refused in words. A step
/// larger than the allocation needs leaves other files some room besides (room_for_others):
/// only what the allocation needs may take it.
uint64_t reserve_step(growth_room& room, uint64_t from, uint64_t extra, uint64_t least) {
   const uint64_t whole = extra;
   const bool margin_applies = !room.kind.holds;
   if (room.cap != 0) extra = std::max(least, std::min(extra, room.cap));
   if (margin_applies || room.cap != 0 || least < extra) {
      const uint64_t free = free_room(room.fd, room.file, room.kind);
      const uint64_t margin = margin_applies ? room_margin(from + least) : 0;
      const uint64_t usable = free > margin ? free - margin : 0;
      if (margin_applies) refuse_growth_into_margin(room.file, room.kind, from, least, free);
      if (room.cap != 0 && !room.cap_by_quota && usable / 2 >= whole) extra = whole;
      else if (room.cap != 0) extra = std::max(least, std::min(extra, usable / 2 / least_step * least_step));
      if (margin_applies) extra = std::max(least, std::min(extra, usable / least_step * least_step));
      // The margin is the database's own room: the others' comes on top of it.
      const uint64_t others = margin + room_for_others(from + extra);
      if (free < others || free - others < extra)
         extra = std::max(least, (free > others ? free - others : 0) / least_step * least_step);
   }
   const auto refused = [&](const database_file_error& e, uint64_t asked) {
      if (e.code().value() != ENOSPC && e.code().value() != EDQUOT) return false;
      room.cap = std::max(least_step, asked / 2 / least_step * least_step);
      room.cap_by_quota = e.code().value() == EDQUOT;
      return true;
   };
   if (least < extra) {
      try {
         reserve_file_room(room.fd, room.file, from, from + extra, &room.kind);
         if (extra == whole) room.cap = 0;
         return extra;
      } catch (const database_file_error& e) {
         if (!refused(e, extra)) throw;
      }
   }
   try {
      reserve_file_room(room.fd, room.file, from, from + least, &room.kind);
   } catch (const database_file_error& e) {
      refused(e, least);
      throw;
   }
   return least;
}

std::mutex& growth_mutex() {
   static std::mutex m;
   return m;
}

std::vector<std::shared_ptr<growth_room>>& growth_rooms() {
   static std::vector<std::shared_ptr<growth_room>> rooms;
   return rooms;
}

/// The room of the segment whose allocator is at `algorithm`: that allocator is a base of the
/// segment manager, found inside it whatever its offset there.
std::shared_ptr<growth_room> room_of(const void* algorithm) {
   const auto at = reinterpret_cast<uintptr_t>(algorithm);
   const std::lock_guard lock(growth_mutex());
   for (const auto& r : growth_rooms()) {
      const auto start = reinterpret_cast<uintptr_t>(r->segment);
      if (at >= start && at - start < sizeof(pinnable_mapped_file::segment_manager)) return r;
   }
   return nullptr;
}

void forget_room(const void* segment) {
   if (segment == nullptr) return;
   const std::lock_guard lock(growth_mutex());
   std::erase_if(growth_rooms(), [&](const std::shared_ptr<growth_room>& r) { return r->segment == segment; });
}

/// The allocator's own mutex, which every allocation holds: a growth must hold it too, and
/// Boost names it only privately. An explicit instantiation may name a private member.
struct header_tag {};
bip::interprocess_mutex& header_mutex(detail::best_fit& algorithm, header_tag);
template <auto Header>
struct header_access {
   friend bip::interprocess_mutex& header_mutex(detail::best_fit& algorithm, header_tag) { return algorithm.*Header; }
};
template struct header_access<&detail::best_fit::m_header>;

/// The bytes of the free block at the end of the segment (0 when its last block is allocated):
/// a growth joins its new room to that block, so an allocation fits after growth only within
/// their sum. Boost keeps the blocks' layout private, as it does its mutex.
struct tail_tag {};
uint64_t free_at_end(detail::best_fit& algorithm, tail_tag);
template <typename Block, typename End, typename PrevAllocated, typename Prev>
uint64_t tail_bytes(detail::best_fit& algorithm, End end_of, PrevAllocated prev_allocated, Prev prev_of) {
   Block* last = (algorithm.*end_of)();
   if ((algorithm.*prev_allocated)(last)) return 0;
   return static_cast<uint64_t>(reinterpret_cast<const char*>(last) - reinterpret_cast<const char*>(prev_of(last)));
}
template <typename Block, Block* (detail::best_fit::*End)(), bool (detail::best_fit::*PrevAllocated)(Block*),
          Block* (*Prev)(Block*)>
struct tail_access {
   friend uint64_t free_at_end(detail::best_fit& algorithm, tail_tag) {
      return tail_bytes<Block>(algorithm, End, PrevAllocated, Prev);
   }
};
template struct tail_access<detail::best_fit::block_ctrl, &detail::best_fit::priv_end_block,
                            &detail::best_fit::priv_is_prev_allocated, &detail::best_fit::priv_prev_block>;

/// Brings the open writable database file `fd` of `file_size` bytes, mapped at `region`, into
/// its form: as long as its segment's last allocation (its first part at least), every byte of
/// it reserved. A file of an older build is as long as its database, sparse past what its rows
/// reached, and its segment spans it all: a page of a hole that the file system cannot supply
/// faults. It is cut to the end of its segment's last allocation and reserved up to there; the
/// segment grows from there in reserved steps, as every file's does. Only a file with something
/// to cut is cut (a cut needs room on some file systems: btrfs); a failed cut of what no
/// allocation uses is no failure, the file and its segment keep that end.
void settle_file_room(int fd, void* region, uint64_t db_size, uint64_t file_size, const std::filesystem::path& file) {
   auto* seg = reinterpret_cast<pinnable_mapped_file::segment_manager*>(static_cast<char*>(region) + header_area_size);
   const auto floor = std::min<uint64_t>(db_size, first_extent);
   const uint64_t reach = header_area_size + seg->get_size();
   // The allocator is a private base of the segment manager; a C-style cast reaches it.
   const uint64_t unused = free_at_end((detail::best_fit&)*seg, tail_tag{});
   // Where the segment would end, cut to its last allocation (a little below: the cut keeps
   // the segment's own end block).
   if (file_size > std::max(reach - std::min(reach, unused), floor) + least_step || file_size > reach) {
      // The room for what stays is asked before anything changes: a file refused it is left
      // as it was, and named with its own length.
      const uint64_t stays = std::min(file_size, std::max(reach - std::min(reach, unused), floor) + least_step);
      struct stat held {};
      if (::fstat(fd, &held) != 0) throw std::system_error(errno, std::system_category(), "fstat " + file.string());
      if (static_cast<uint64_t>(held.st_blocks) * 512 < stays) reserve_file_room(fd, file, 0, stays);
      seg->shrink_to_fit();
      const uint64_t used = header_area_size + seg->get_size();
      const uint64_t keep = std::max(used, floor);
      int cut = 0;
      if (file_size > keep) {
         do cut = ::ftruncate(fd, static_cast<off_t>(keep));
         while (cut != 0 && errno == EINTR);
      }
      if (cut != 0) {
         detail::log(jx::log_level::warn, "the database file ${file} keeps its unused end of ${bytes} bytes: ${what}",
                     jx::mutable_variant_object()("file", file.string())("bytes", file_size - keep)(
                        "what", std::string(std::strerror(errno))));
      }
   }
   struct stat st {};
   if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::system_category(), "fstat " + file.string());
   const uint64_t keep = std::max<uint64_t>(static_cast<uint64_t>(st.st_size), floor);
   // Only a file with holes (or one shorter than its first part) needs the call.
   if (static_cast<uint64_t>(st.st_blocks) * 512 < keep || static_cast<uint64_t>(st.st_size) < keep)
      reserve_file_room(fd, file, 0, keep);
   // The segment reaches the file's end: no part of the file lies past it.
   const uint64_t used = header_area_size + seg->get_size();
   if (used < keep) seg->grow(keep - used);
}

}  // namespace

namespace detail {

growing_best_fit::size_type growing_best_fit::get_free_memory() const {
   const auto room = room_of(this);
   // A segment of no writable database (a read-only view) neither grows nor takes its lock.
   if (!room) return best_fit::get_free_memory();
   size_type free = 0, size = 0;
   {
      const bip::scoped_lock<bip::interprocess_mutex> guard(
         header_mutex(const_cast<growing_best_fit&>(*this), header_tag{}));
      free = best_fit::get_free_memory();
      size = get_size();
   }
   return room->largest > size ? free + (room->largest - size) : free;
}

growing_best_fit::size_type& growing_best_fit::unwatched_bytes() noexcept {
   thread_local size_type bytes = 0;
   return bytes;
}

void growing_best_fit::look_at_room() {
   unwatched_bytes() = 0;
   const auto room = room_of(this);
   if (!room || room->kind.holds) return;
   room->looks.fetch_add(1, std::memory_order_relaxed);
   // Rows are written, by this thread: the watch is armed. Only after a MiB of them (a database's
   // indices made at its open are not its rows), so that its thread comes after those of the
   // program's work, and where a limit on threads leaves none for it, the work goes on without.
   room->note_writer();
   room->start_watch();
   if (const auto taken = margin_taken(*room))
      throw database_file_error(ENOSPC, room->file,
                                margin_taken_text(*room, *taken) +
                                   "; the database stops writing before a page waits for that room: make room there");
}

void* growing_best_fit::allocate_after_growth(size_type nbytes, size_type alignment) {
   while (grow_for(nbytes, alignment)) {
      void* p = alignment == 0 ? best_fit::allocate(nbytes) : best_fit::allocate_aligned(nbytes, alignment);
      if (p != nullptr) return p;
   }
   return nullptr;
}

// False also for a block that the room left up to the database's size, with the free block it
// joins, cannot hold: nothing is reserved for it.
bool growing_best_fit::grow_for(size_type nbytes, size_type alignment) {
   const auto room = room_of(this);
   if (!room) return false;
   auto& allocator_mutex = header_mutex(*this, header_tag{});
   std::unique_lock turn(room->turn);
   if (room->growing) {
      const uint64_t seen = room->steps;
      room->step_done.wait(turn, [&] { return !room->growing; });
      // Another allocation grew the segment meanwhile: this one tries again in what it made.
      if (room->steps != seen) return true;
   }
   // Only a grower changes the segment's size, and there is one at a time.
   uint64_t size = 0, tail = 0;
   {
      const bip::scoped_lock<bip::interprocess_mutex> guard(allocator_mutex);
      size = get_size();
      tail = free_at_end(*this, tail_tag{});
   }
   if (size >= room->largest) return false;
   const uint64_t left = room->largest - size;
   const uint64_t need = (nbytes > UINT64_MAX / 4 ? UINT64_MAX / 4 : nbytes) + alignment;
   // More than the room left can give, with the free block it joins: refused before any of it
   // is reserved.
   if (need > left + tail) return false;
   // The block's own bytes and its alignment come with it, less what the free block at the end
   // gives; an allocation that freed room meanwhile only makes this step early.
   uint64_t want = need - std::min(need, tail) + least_step;
   want += (least_step - want % least_step) % least_step;
   const uint64_t step = std::clamp<uint64_t>(size / 2, least_step, largest_step);
   uint64_t extra = std::min(std::max(want, step), left);
   uint64_t least = std::min(want, extra);
   const uint64_t from = header_area_size + size;
   // Under a file-size limit the step stops at the limit when what is wanted still fits; else
   // the refusal tells what is wanted.
   if (const auto limit = file_size_limit(); limit && from + extra > *limit)
      extra = *limit >= from + least ? std::max(least, (*limit - from) / least_step * least_step) : least;
   room->growing = true;
   turn.unlock();
   const auto end_turn = [&](bool grown) {
      turn.lock();
      room->growing = false;
      if (grown) ++room->steps;
      room->step_done.notify_all();
   };
   uint64_t got = 0;
   try {
      got = reserve_step(*room, from, extra, least);
   } catch (...) {
      end_turn(false);
      throw;
   }
   {
      const bip::scoped_lock<bip::interprocess_mutex> guard(allocator_mutex);
      best_fit::grow(got);
   }
   end_turn(true);
   return true;
}

void log(jx::log_level level, const char* format, jx::mutable_variant_object args) {
   jx::log_message msg(jx::log_context(level, __FILE__, __LINE__, "tovarix"), format, jx::variant_object(std::move(args)));
   if (auto& sink = current_sink()) {
      sink(msg);
      return;
   }
   auto& logger = jx::logger::default_logger();
   if (logger.is_enabled(level)) logger.log(std::move(msg));
}

int look_at_file_system(int fd, struct statfs& info) {
   return hooks().file_system ? hooks().file_system(fd, info) : ::fstatfs(fd, &info);
}

bool file_system_hooked() { return static_cast<bool>(hooks().file_system); }

/// Synchronous flush of [addr, addr + size); the start is moved down to its page.
int sync_memory(void* addr, size_t size) {
   if (hooks().sync) return hooks().sync(addr, size);
   const auto page = static_cast<uintptr_t>(pagemap_accessor::pagesz);
   const auto start = reinterpret_cast<uintptr_t>(addr);
   const uintptr_t aligned = start - start % page;
   return ::msync(reinterpret_cast<void*>(aligned), size + (start - aligned), MS_SYNC);
}

}  // namespace detail

log_sink set_log_sink(log_sink sink) { return std::exchange(current_sink(), std::move(sink)); }

no_rows_written::no_rows_written() {
   watch_pauses().fetch_add(1);
   std::vector<std::shared_ptr<growth_room>> rooms;
   {
      const std::lock_guard lock(growth_mutex());
      rooms = growth_rooms();
   }
   for (const auto& r : rooms) r->stop_watch();
}

no_rows_written::~no_rows_written() { watch_pauses().fetch_sub(1); }

bool room_watch_runs(const pinnable_mapped_file& file) {
   if (file.segment() == nullptr) return false;
   const auto room = room_of(file.segment());
   return room && room->watching.load();
}

pinnable_mapped_file::platform_hooks pinnable_mapped_file::set_platform_hooks(platform_hooks h) {
   return std::exchange(hooks(), std::move(h));
}

std::vector<pinnable_mapped_file*> pinnable_mapped_file::_instance_tracker;
boost::container::flat_map<pinnable_mapped_file::segment_manager*, const void*>
   pinnable_mapped_file::_segment_manager_map;

pinnable_mapped_file::write_lock::~write_lock() {
   if (fd >= 0) ::close(fd);
}

// ----------------------------------------------------------------------------------------
// Opening

namespace {

std::string size_text() { return "Database must be mulitple of " + std::to_string(size_multiple) + " bytes"; }

/// A folder descriptor closed when it goes.
struct folder_descriptor {
   const int fd;
   explicit folder_descriptor(int fd) : fd(fd) {}
   folder_descriptor(const folder_descriptor&) = delete;
   folder_descriptor& operator=(const folder_descriptor&) = delete;
   ~folder_descriptor() {
      if (fd != -1) ::close(fd);
   }
};

/// The database folder `dir`, walked by descriptors: an O_PATH descriptor of it. Missing, it is
/// made (with the folders on the way that are missing) only where a new database is to be made
/// there; else it fails as the open of its file would.
int open_database_folder(const std::filesystem::path& dir, const std::filesystem::path& file, bool writable,
                         uint64_t size) {
   const int fd = jx::open_walked_folder(dir, O_PATH);
   if (fd != -1) return fd;
   const int err = errno;
   if (err != ENOENT) throw std::system_error(err, std::system_category(), "open " + file.string());
   if (!writable) throw_errc(mapped_file_errc::file_missing, "database file not found at " + file.string());
   // A new file needs room for its header and segment.
   if (size == 0) throw_errc(mapped_file_errc::size_not_multiple, size_text());
   jx::make_folders(dir);
   const int made = jx::open_walked_folder(dir, O_PATH);
   if (made == -1) throw std::system_error(errno, std::system_category(), "open " + file.string());
   return made;
}

}  // namespace

pinnable_mapped_file::pinnable_mapped_file(const std::filesystem::path& dir, bool writable, uint64_t size,
                                           bool allow_dirty, map_mode mode)
    : _db_size(size), _is_writable(writable), _is_shared(mode == mapped) {
   if (size % size_multiple != 0) throw_errc(mapped_file_errc::size_not_multiple, size_text());
   // The folder walked once: the file is opened, made and removed in it, never by its path.
   const folder_descriptor folder(open_database_folder(dir, std::filesystem::absolute(dir / data_file_name), writable, size));
   open_in(folder.fd, dir, allow_dirty, mode);
}

pinnable_mapped_file::pinnable_mapped_file(int dir_fd, const std::filesystem::path& dir, bool writable, uint64_t size,
                                           bool allow_dirty, map_mode mode)
    : _db_size(size), _is_writable(writable), _is_shared(mode == mapped) {
   open_in(dir_fd, dir, allow_dirty, mode);
}

void pinnable_mapped_file::open_in(int dir_fd, const std::filesystem::path& dir, bool allow_dirty, map_mode mode) {
   const bool writable = _is_writable;
   const uint64_t size = _db_size;
   _file_path = std::filesystem::absolute(dir / data_file_name);
   _db_name = dir.filename().string();

   if (size % size_multiple != 0) throw_errc(mapped_file_errc::size_not_multiple, size_text());

   // The file is opened once, without waiting, and judged by what was opened: everything
   // after (header, size, mappings, write lock) goes through this one descriptor.
   bool created = false;
   _mapping = open_database_file(dir_fd, writable, size, created);
   const bool exists = !created;
   const int fd = _mapping.fd();
   // A file this open made and could not complete holds nothing: the next open would only
   // find it unreadable. Removed in its folder, and only while its name stands for it.
   scope_fail remove_new_file([&] {
      if (!created) return;
      struct stat there {}, made {};
      if (::fstatat(dir_fd, data_file_name, &there, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &made) == 0 &&
          there.st_dev == made.st_dev && there.st_ino == made.st_ino)
         ::unlinkat(dir_fd, data_file_name, 0);
   });

   bool found_dirty = false;
   if (exists) {
      char buf[header_area_size];
      size_t have = 0;
      while (have < sizeof(buf)) {
         const ssize_t r = ::pread(fd, buf + have, sizeof(buf) - have, static_cast<off_t>(have));
         if (r < 0 && errno == EINTR) continue;
         if (r <= 0) break;
         have += static_cast<size_t>(r);
      }
      if (have != sizeof(buf)) throw_errc(mapped_file_errc::header_unreadable);

      const db_header header = jx::raw::unpack<db_header>(buf, sizeof(buf));
      if (header.id != header_id)
         throw_errc(mapped_file_errc::format_mismatch,
                    in_quotes(_db_name) + " database format not compatible with this version of tovarix.");
      if (header.dirty && !allow_dirty)
         throw_errc(mapped_file_errc::dirty_flag_set, in_quotes(_db_name) + " database dirty flag set");
      if (!(header.dbenviron == environment())) {
         detail::log(jx::log_level::error,
                     "\"${dbname}\" database was created with a tovarix from a different environment\n"
                     "Current compiler environment: ${current}\n"
                     "DB created with compiler environment: ${createdby}",
                     jx::mutable_variant_object()("dbname", _db_name)("current", jx::variant(environment()))(
                        "createdby", jx::variant(header.dbenviron)));
         throw_errc(mapped_file_errc::environment_mismatch);
      }
      found_dirty = header.dirty;
   }
   // Before a byte is written: a new file is still empty.
   room_kind room;
   if (writable) {
      room = judge_room(fd, _file_path);
      _file_system = room.name;
      require_room_that_holds(fd, _file_path, created, room);
   }

   if (exists) {
      const uint64_t existing = descriptor_size(fd);
      // A file this short cannot hold a segment; mapping it would read past its end.
      if (existing < header_area_size + sizeof(segment_manager)) throw_errc(mapped_file_errc::header_unreadable);
      if (writable) {
         if (existing > size) {
            _db_size = existing;
            detail::log(jx::log_level::warn,
                        "\"${dbname}\" requested size of ${reqsz} is less than existing size of ${existingsz}. "
                        "This database will not be shrunk and will remain at ${existingsz}",
                        jx::mutable_variant_object()("dbname", _db_name)("reqsz", size)("existingsz", existing));
            // The file is as long as its segment has grown: its database has no room to grow.
            detail::log(jx::log_level::warn,
                        "\"${dbname}\" cannot grow past ${existingsz} bytes, the length of its file; an allocation "
                        "beyond what it holds is refused: give a size above that to let it grow",
                        jx::mutable_variant_object()("dbname", _db_name)("existingsz", existing));
         }
         // The whole size is mapped; the segment grows into it as it needs, each step reserved
         // in the file first (growing_best_fit), so the file stays as long as its segment. The
         // file is settled in that form once it is locked and marked dirty.
         _region = map_database(_mapping, bip::read_write, _db_size, _file_path);
         guard_region();
         check_segment_fits(existing);
      } else {
         _region = map_database(_mapping, bip::read_only, 0, _file_path);
         _db_size = existing;
         check_segment_fits(existing);
      }
   } else {
      // The header and a first part of the segment, reserved before any byte of them is
      // touched; the segment grows from there.
      const uint64_t first = std::min<uint64_t>(size, first_extent);
      if (!room.holds) refuse_growth_into_margin(_file_path, room, 0, first, free_room(fd, _file_path, room));
      reserve_file_room(fd, _file_path, 0, first, &room);
      _region = map_database(_mapping, bip::read_write, size, _file_path);
      guard_region();
      new (static_cast<char*>(_region.get_address()) + header_area_size) segment_manager(first - header_area_size);
      jx::datastream<char*> ds(static_cast<char*>(_region.get_address()), header_area_size);
      jx::raw::pack(ds, db_header{});
   }

   bool dirty_touched = false;
   if (writable) {
      // In the folder it was opened in; a link there is removed, never followed.
      ::unlinkat(dir_fd, meta_file_name, 0);

      // The lock is taken on the file already opened and judged, not on whatever the name
      // points at by now.
      write_lock lock;
      lock.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (lock.fd < 0) throw std::system_error(errno, std::system_category(), "open " + _file_path.string());
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = 0;
      fl.l_len = 0;
      if (::fcntl(lock.fd, F_SETLK, &fl) != 0) {
         if (errno == EAGAIN || errno == EACCES) throw_errc(mapped_file_errc::no_write_lock);
         throw std::system_error(errno, std::system_category(), "lock " + _file_path.string());
      }
      _write_lock = std::move(lock);
      // Before anything is written: the file is left as it was when it cannot have the room.
      if (exists) {
         unshare_room(fd, _file_path, room);
         require_margin_to_write(fd, _file_path, room);
      }
   }

   scope_fail guard([&] {
      forget_room(_segment);
      drop_region();
      release_heap();
      if (_is_writable && dirty_touched) {
         try {
            set_mapped_file_db_dirty(found_dirty);
         } catch (const std::exception& e) {
            detail::log(jx::log_level::error, "\"${dbname}\" could not restore the dirty flag: ${what}",
                        jx::mutable_variant_object()("dbname", _db_name)("what", std::string(e.what())));
         }
         drop_region();
      }
      untrack();
      if (_segment != nullptr) _segment_manager_map.erase(_segment);
      _segment = nullptr;
   });

   if (writable) {
      dirty_touched = true;
      set_mapped_file_db_dirty(true);
      if (exists) settle_file_room(fd, _region.get_address(), _db_size, descriptor_size(fd), _file_path);
   }

   if (mode == heap || mode == locked) {
      if (on_tempfs_filesystem(fd, _file_path)) throw_errc(mapped_file_errc::tmpfs_needs_mapped_mode);
      saved_signal_dispositions saved;
      boost::asio::io_context watch;
      boost::asio::signal_set signals(watch, SIGINT, SIGTERM, SIGPIPE);
      signals.async_wait([](const boost::system::error_code& ec, int) {
         if (!ec) throw_errc(mapped_file_errc::load_aborted);
      });
      setup_non_file_mapping();
      drop_region();
      load_database_file(watch);
      if (mode == locked) lock_heap_memory();
      _segment = reinterpret_cast<segment_manager*>(static_cast<char*>(_heap_base) + header_area_size);
   } else if (mode == mapped || !writable) {
      _segment = reinterpret_cast<segment_manager*>(static_cast<char*>(_region.get_address()) + header_area_size);
   } else {
      if (on_tempfs_filesystem(fd, _file_path)) throw_errc(mapped_file_errc::tmpfs_needs_mapped_mode);
      drop_region();
      setup_copy_on_write_mapping();
   }

   // The segment may grow to the whole size: an object there is found in it.
   _segment_manager_map[_segment] = reinterpret_cast<const char*>(_segment) + (_db_size - header_area_size);
   if (writable) {
      const std::lock_guard lock(growth_mutex());
      auto grown = std::make_shared<growth_room>();
      grown->segment = _segment;
      grown->largest = _db_size - header_area_size;
      grown->fd = fd;
      grown->file = _file_path;
      grown->kind = room;
      // Its watch starts with the first rows written (look_at_room).
      growth_rooms().push_back(std::move(grown));
   }
   _closed = false;
}

descriptor_mapping pinnable_mapped_file::open_database_file(int dir_fd, bool writable, uint64_t size, bool& created) {
   auto in = writable ? jx::regular_input::open_for_update_in(dir_fd, _file_path)
                      : jx::regular_input::open_in(dir_fd, _file_path);
   if (const auto& reason = in.refusal())
      throw std::runtime_error("cannot open database file " + _file_path.string() + ": " + *reason);
   if (in.is_open()) return descriptor_mapping(in.release());
   if (in.open_error() != ENOENT)
      throw std::system_error(in.open_error(), std::system_category(), "open " + _file_path.string());
   if (!writable) throw_errc(mapped_file_errc::file_missing, "database file not found at " + _file_path.string());
   // A new file needs room for its header and segment.
   if (size == 0) throw_errc(mapped_file_errc::size_not_multiple, size_text());
   // O_EXCL makes a new regular file or fails: nothing else (not even a link) is opened.
   const int fd = ::openat(dir_fd, data_file_name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
   if (fd < 0) throw std::system_error(errno, std::system_category(), "create " + _file_path.string());
   created = true;
   return descriptor_mapping(fd);
}

void pinnable_mapped_file::check_segment_fits(uint64_t file_size) const {
   // A file cut short (a partial copy) would be read past its end by the segment.
   const auto* seg =
      reinterpret_cast<const segment_manager*>(static_cast<const char*>(_region.get_address()) + header_area_size);
   if (seg->get_size() > file_size - header_area_size)
      throw_errc(mapped_file_errc::format_mismatch, in_quotes(_db_name) + " database file is shorter than its segment");
}

void pinnable_mapped_file::set_mapped_file_db_dirty(bool dirty) {
   if (_region.get_address() == nullptr) {
      const uint64_t file_size = descriptor_size(_mapping.fd());
      _region = bip::mapped_region(_mapping, bip::read_write, 0, std::min<uint64_t>(size_multiple, file_size));
   }
   // Written through the descriptor, which the view shares its pages with: a page that the file
   // system cannot give room to is then an error, never a fault.
   const char flag = dirty ? 1 : 0;
   ssize_t written = 0;
   do written = ::pwrite(_mapping.fd(), &flag, 1, dirty_byte_offset);
   while (written < 0 && errno == EINTR);
   if (written != 1)
      throw std::system_error(written < 0 ? errno : EIO, std::system_category(),
                              std::string("cannot mark the database file ") + _file_path.string() +
                                 (dirty ? " dirty" : " clean"));
   sync_or_throw(_region.get_address(), _region.get_size(), "syncing buffers failed");
}

void pinnable_mapped_file::guard_region() {
   _fault_guard = mapping_fault_guard(_region.get_address(), _region.get_size(), _mapping.fd(), _file_path.string(),
                                      _file_system);
}

void pinnable_mapped_file::drop_region() noexcept {
   _fault_guard.release();
   _region = bip::mapped_region();
}

void pinnable_mapped_file::sync_or_throw(void* addr, size_t size, const char* what) {
   if (detail::sync_memory(addr, size) == 0) return;
   const int err = errno;
   detail::log(jx::log_level::warn, what, jx::mutable_variant_object());
   throw std::system_error(err, std::system_category(), std::string(what) + " for database " + in_quotes(_db_name));
}

void pinnable_mapped_file::lock_heap_memory() {
   const int r = hooks().lock_memory ? hooks().lock_memory(_heap_base, _heap_size) : ::mlock2(_heap_base, _heap_size, 0);
   if (r != 0) throw_lock_failure(errno);
   detail::log(jx::log_level::info, "Database \"${dbname}\" has been successfully locked in memory",
               jx::mutable_variant_object()("dbname", _db_name));
}

void pinnable_mapped_file::throw_lock_failure(int) const {
   std::string text = "Failed to mlock database " + in_quotes(_db_name) + ". ";
   struct rlimit limit {};
   const int r = hooks().memlock_limit ? hooks().memlock_limit(limit) : ::getrlimit(RLIMIT_MEMLOCK, &limit);
   if (r == 0) {
      text += "Current locked memory soft limit: " + std::to_string(static_cast<uint64_t>(limit.rlim_cur)) +
              " bytes, hard limit: " + std::to_string(static_cast<uint64_t>(limit.rlim_max)) + " bytes. ";
   } else {
      text += std::string("getrlimit for RLIMIT_MEMLOCK failed: ") + std::strerror(errno) + ".";
   }
   text += "Run \"ulimit -l\" to increase locked memory limit.";
   throw_errc(mapped_file_errc::lock_in_memory_failed, text);
}

void pinnable_mapped_file::release_heap() {
   if (_heap_base == nullptr) return;
   if (::munmap(_heap_base, _heap_size) != 0)
      detail::log(jx::log_level::warn, "Database unmapping failed: ${err}",
                  jx::mutable_variant_object()("err", std::string(std::strerror(errno))));
   _heap_base = nullptr;
   _heap_size = 0;
}

void pinnable_mapped_file::untrack() noexcept {
   std::erase(_instance_tracker, this);
}

// ----------------------------------------------------------------------------------------
// Closing and moving

pinnable_mapped_file::pinnable_mapped_file(pinnable_mapped_file&& other) noexcept { *this = std::move(other); }

pinnable_mapped_file& pinnable_mapped_file::operator=(pinnable_mapped_file&& other) noexcept {
   if (this == &other) return *this;
   std::swap(_write_lock, other._write_lock);
   std::swap(_file_path, other._file_path);
   std::swap(_db_name, other._db_name);
   std::swap(_db_size, other._db_size);
   std::swap(_is_writable, other._is_writable);
   std::swap(_is_shared, other._is_shared);
   _mapping.swap(other._mapping);
   _region.swap(other._region);
   std::swap(_heap_base, other._heap_base);
   std::swap(_heap_size, other._heap_size);
   std::swap(_segment, other._segment);
   std::swap(_closed, other._closed);
   std::swap(_fault_guard, other._fault_guard);
   std::swap(_file_system, other._file_system);
   // A tracked private view is tracked under the address of the object that holds it.
   for (auto*& p : _instance_tracker) {
      if (p == this) p = &other;
      else if (p == &other) p = this;
   }
   return *this;
}

pinnable_mapped_file::~pinnable_mapped_file() {
   try {
      close();
   } catch (const std::exception& e) {
      detail::log(jx::log_level::error, "Closing database \"${dbname}\" failed, it stays dirty: ${what}",
                  jx::mutable_variant_object()("dbname", _db_name)("what", std::string(e.what())));
   }
}

void pinnable_mapped_file::close() {
   if (_closed) return;
   _closed = true;
   std::exception_ptr failure;
   try {
      if (_is_writable) {
         if (_heap_base != nullptr) {
            save_database_file(true);
         } else if (_is_shared) {
            sync_or_throw(_region.get_address(), get_region_to_save().second, "syncing buffers failed");
         } else {
            save_database_file(true);
            untrack();
            drop_region();
         }
         // Only a complete write-back makes the file clean.
         set_mapped_file_db_dirty(false);
      }
   } catch (...) {
      failure = std::current_exception();
   }
   untrack();
   forget_room(_segment);
   release_heap();
   if (_segment != nullptr) _segment_manager_map.erase(_segment);
   _segment = nullptr;
   drop_region();
   _mapping = descriptor_mapping();
   _write_lock = write_lock();
   if (failure) std::rethrow_exception(failure);
}

std::pair<const std::byte*, size_t> pinnable_mapped_file::get_region_to_save() const {
   const void* base = _heap_base != nullptr ? _heap_base : _region.get_address();
   const uint64_t length = _segment != nullptr ? header_area_size + _segment->get_size() : _db_size;
   return {static_cast<const std::byte*>(base), static_cast<size_t>(std::min(length, _db_size))};
}

bool pinnable_mapped_file::all_zeros(const std::byte* data, size_t size) noexcept {
   const size_t words = size / 8;
   for (size_t i = 0; i < words; ++i) {
      uint64_t w;
      std::memcpy(&w, data + i * 8, 8);
      if (w != 0) return false;
   }
   return true;
}

pinnable_mapped_file::segment_manager* pinnable_mapped_file::find_segment(const void* object) noexcept {
   auto* key = static_cast<segment_manager*>(const_cast<void*>(object));
   auto it = _segment_manager_map.upper_bound(key);
   if (it == _segment_manager_map.begin()) return nullptr;
   --it;
   if (reinterpret_cast<uintptr_t>(object) < reinterpret_cast<uintptr_t>(it->second)) return it->first;
   return nullptr;
}

// ----------------------------------------------------------------------------------------
// Private and anonymous memory, load and save

void pinnable_mapped_file::setup_copy_on_write_mapping() {
   for (auto* instance : std::vector<pinnable_mapped_file*>(_instance_tracker)) instance->save_database_file(true);
   _region = map_database(_mapping, bip::copy_on_write, _db_size, _file_path);
   static_cast<char*>(_region.get_address())[dirty_byte_offset] = 1;
   _segment = reinterpret_cast<segment_manager*>(static_cast<char*>(_region.get_address()) + header_area_size);
   pagemap_accessor::check_pagemap_support_and_clear_refs();
   if (pagemap_accessor::pagemap_supported()) _instance_tracker.push_back(this);
}

void pinnable_mapped_file::setup_non_file_mapping() {
   _heap_size = _region.get_size();
   const size_t gib = 1073741824, two_mib = 2097152;
   if (const size_t s = round_up(_heap_size, gib); s != 0) {
      void* p = map_anonymous(s, gib);
      if (p != MAP_FAILED) {
         _heap_base = p;
         _heap_size = s;
         detail::log(jx::log_level::info, "Database \"${dbname}\" using 1GB pages",
                     jx::mutable_variant_object()("dbname", _db_name));
         return;
      }
   }
   if (const size_t s = round_up(_heap_size, two_mib); s != 0) {
      void* p = map_anonymous(s, two_mib);
      if (p != MAP_FAILED) {
         _heap_base = p;
         _heap_size = s;
         detail::log(jx::log_level::info, "Database \"${dbname}\" using 2MB pages",
                     jx::mutable_variant_object()("dbname", _db_name));
         return;
      }
   }
   void* p = map_anonymous(_heap_size, 0);
   if (p == MAP_FAILED) {
      const int err = errno;
      _heap_size = 0;
      throw std::runtime_error("Failed to map database " + _db_name + ": " + std::strerror(err));
   }
   _heap_base = p;
}

void pinnable_mapped_file::load_database_file(boost::asio::io_context& watch) {
   detail::log(jx::log_level::info, "Preloading \"${dbname}\" database file, this could take a moment...",
               jx::mutable_variant_object()("dbname", _db_name));
   const size_t chunk = chunk_size();
   // The file reaches as far as its segment; the memory after it is zero, as the file would be.
   const uint64_t end = std::min(_db_size, descriptor_size(_mapping.fd()));
   const uint64_t percent_unit = std::max<uint64_t>(1, end / 100);
   std::time_t last = std::time(nullptr);
   for (uint64_t offset = 0; offset < end;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(end - offset, chunk));
      bip::mapped_region view(_mapping, bip::read_only, static_cast<bip::offset_t>(offset), n);
      std::memcpy(static_cast<char*>(_heap_base) + offset, view.get_address(), n);
      offset += n;
      if (const std::time_t now = std::time(nullptr); now != last) {
         last = now;
         detail::log(jx::log_level::info, "Preloading \"${dbname}\" database file, ${pct}% complete...",
                     jx::mutable_variant_object()("dbname", _db_name)(
                        "pct", std::min<uint64_t>(100, offset / percent_unit)));
      }
      watch.poll();
   }
   detail::log(jx::log_level::info, "Preloading \"${dbname}\" database file, complete.",
               jx::mutable_variant_object()("dbname", _db_name));
}

void pinnable_mapped_file::save_database_file(bool flush) {
   detail::log(jx::log_level::info, "Writing \"${dbname}\" database file, this could take a moment...",
               jx::mutable_variant_object()("dbname", _db_name));
   const auto [start, length] = get_region_to_save();
   auto* base = const_cast<std::byte*>(start);
   pagemap_accessor pagemap;
   const bool tracked = std::find(_instance_tracker.begin(), _instance_tracker.end(), this) != _instance_tracker.end();
   const size_t chunk = chunk_size();
   const uint64_t percent_unit = std::max<uint64_t>(1, length / 100);
   std::time_t last = std::time(nullptr);
   for (size_t offset = 0; offset < length;) {
      const size_t n = std::min(length - offset, chunk);
      bool written = false;
      if (tracked) {
         size_t pages = 0;
         written = pagemap.update_file_from_region({base + offset, n}, _mapping, offset, flush, pages);
         if (!written)
            detail::log(jx::log_level::warn, "pagemap update of db file failed... using non-pagemap version",
                        jx::mutable_variant_object());
      }
      if (!written) {
         bip::mapped_region view(_mapping, bip::read_write, static_cast<bip::offset_t>(offset), n);
         const mapping_fault_guard guard(view.get_address(), view.get_size(), _mapping.fd(), _file_path.string(),
                                         _file_system);
         auto* file_bytes = static_cast<std::byte*>(view.get_address());
         // A zero chunk is skipped only where the file holds zeros too (or a hole): the
         // file must end up equal to the memory.
         const bool skip = every_byte_zero(base + offset, n) && every_byte_zero(file_bytes, n);
         if (!skip) {
            std::memcpy(file_bytes, base + offset, n);
            if (flush) sync_or_throw(view.get_address(), n, "flushing buffers failed");
         }
      }
      offset += n;
      if (const std::time_t now = std::time(nullptr); now != last) {
         last = now;
         detail::log(jx::log_level::info, "Writing \"${dbname}\" database file, ${pct}% complete...",
                     jx::mutable_variant_object()("dbname", _db_name)(
                        "pct", std::min<uint64_t>(100, offset / percent_unit)));
      }
   }
   detail::log(jx::log_level::info, "Writing \"${dbname}\" database file, complete.",
               jx::mutable_variant_object()("dbname", _db_name));
}

// ----------------------------------------------------------------------------------------
// Map mode text

namespace {
constexpr const char* mode_names[] = {"mapped", "mapped_private", "heap", "locked"};
}

std::istream& operator>>(std::istream& in, pinnable_mapped_file::map_mode& mode) {
   std::string word;
   in >> word;
   for (int i = 0; i < 4; ++i) {
      if (word == mode_names[i]) {
         mode = static_cast<pinnable_mapped_file::map_mode>(i);
         return in;
      }
   }
   in.setstate(std::ios_base::failbit);
   return in;
}

std::ostream& operator<<(std::ostream& out, pinnable_mapped_file::map_mode mode) {
   const int i = static_cast<int>(mode);
   if (i >= 0 && i < 4) out << mode_names[i];
   return out;
}

}  // namespace tovarix
