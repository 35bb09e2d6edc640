#pragma once
// The database file "shared_memory.bin" made available in memory in one of four map
// modes, with its header checks, dirty flag and whole-file write lock. It owns the
// Boost.Interprocess segment, at offset 1024 of that memory, in which the database
// allocates every index and row.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/container/flat_map.hpp>
#include <boost/interprocess/allocators/allocator.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/indexes/iset_index.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/mem_algo/rbtree_best_fit.hpp>
#include <boost/interprocess/offset_ptr.hpp>
#include <boost/interprocess/segment_manager.hpp>
#include <boost/interprocess/sync/mutex_family.hpp>

#include <sys/types.h>

#include <jx/log/log_message.hpp>

#include <tovarix/db_header.hpp>
#include <tovarix/descriptor_mapping.hpp>
#include <tovarix/mapping_fault_guard.hpp>

struct rlimit;
struct statfs;

namespace boost::asio {
class io_context;
}

namespace tovarix {

namespace bip = boost::interprocess;

/// Codes of the "tovarix" error category.
enum class mapped_file_errc {
   ok = 0,
   dirty_flag_set = 1,
   environment_mismatch = 2,
   format_mismatch = 3,
   file_missing = 4,
   size_not_multiple = 5,
   platform_mode_unsupported = 6,
   header_unreadable = 7,
   no_write_lock = 8,
   load_aborted = 9,
   lock_in_memory_failed = 10,
   soft_dirty_clear_failed = 11,
   tmpfs_needs_mapped_mode = 12,
};

class tovarix_error_category : public std::error_category {
 public:
   const char* name() const noexcept override;
   std::string message(int ev) const override;
};

/// The one category instance, named "tovarix".
const std::error_category& tovarix_error_category();

std::error_code make_error_code(mapped_file_errc e) noexcept;

/// Receives the database's log messages (info, warn and error) instead of the default
/// logger, which gets them while no sink is set. Returns the previous sink.
using log_sink = std::function<void(const jx::log_message&)>;
log_sink set_log_sink(log_sink sink);

/// The database file could not be given the room its database grows into: the file system is
/// full, a file-size limit forbids it, or the system refuses it otherwise. It names the file;
/// what() ends in the system's reason in words ("No space left on device", "File too large").
/// It is the database's memory that ran out, as Boost's bad_alloc says, so that the chain
/// treats it as the node's failure and never as a transaction's or a block's.
class database_file_error : public bip::bad_alloc {
 public:
   database_file_error(int err, std::filesystem::path file, const std::string& what)
       : _code(err, std::system_category()), _what(what + ": " + _code.message()), _file(std::move(file)) {}
   const char* what() const noexcept override { return _what.c_str(); }
   const std::error_code& code() const noexcept { return _code; }
   const std::filesystem::path& file() const noexcept { return _file; }

 private:
   std::error_code _code;
   std::string _what;
   std::filesystem::path _file;
};

namespace detail {

using best_fit = bip::rbtree_best_fit<bip::mutex_family, bip::offset_ptr<void, long, unsigned long, 0>, 0>;

/// Boost's best fit, whose segment grows when an allocation finds no room in it. The file of
/// a database is only as long as its segment, and every step of growth is reserved in the file
/// first: a page of a mapped file that the file system cannot supply (a full disk, a file-size
/// limit) is never touched, so such a failure is an exception (database_file_error), not a
/// SIGBUS. It adds no member: the segment's layout is Boost's own.
class growing_best_fit : public best_fit {
 public:
   growing_best_fit(size_type size, size_type extra_hdr_bytes) : best_fit(size, extra_hdr_bytes) {}

   void* allocate(size_type nbytes) {
      watch_room(nbytes);
      if (void* p = best_fit::allocate(nbytes)) return p;
      return allocate_after_growth(nbytes, 0);
   }
   void* allocate_aligned(size_type nbytes, size_type alignment) {
      watch_room(nbytes);
      if (void* p = best_fit::allocate_aligned(nbytes, alignment)) return p;
      return allocate_after_growth(nbytes, alignment);
   }
   template <class T>
   T* allocation_command(bip::allocation_type command, size_type limit_size, size_type& prefer_in_recvd_out_size,
                         T*& reuse) {
      void* raw = reuse;
      void* p = raw_allocation_command(command, limit_size, prefer_in_recvd_out_size, raw, sizeof(T));
      reuse = static_cast<T*>(raw);
      return static_cast<T*>(p);
   }
   void* raw_allocation_command(bip::allocation_type command, size_type limit_objects,
                                size_type& prefer_in_recvd_out_objects, void*& reuse_ptr, size_type sizeof_object = 1) {
      const size_type preferred = prefer_in_recvd_out_objects;
      void* const reused = reuse_ptr;
      if (command & bip::allocate_new) watch_room(preferred * sizeof_object);
      for (;;) {
         void* p = best_fit::raw_allocation_command(command, limit_objects, prefer_in_recvd_out_objects, reuse_ptr,
                                                    sizeof_object);
         if (p != nullptr || !(command & bip::allocate_new) || sizeof_object == 0) return p;
         if (!grow_for(limit_objects * sizeof_object, 0)) return p;
         prefer_in_recvd_out_objects = preferred;
         reuse_ptr = reused;
      }
   }
   void allocate_many(size_type elem_bytes, size_type n_elements, multiallocation_chain& chain) {
      watch_room(elem_bytes * n_elements);
      for (;;) {
         best_fit::allocate_many(elem_bytes, n_elements, chain);
         if (!chain.empty() || n_elements == 0 || !grow_for(elem_bytes * n_elements, 0)) return;
      }
   }
   void allocate_many(const size_type* elem_sizes, size_type n_elements, size_type sizeof_element,
                      multiallocation_chain& chain) {
      for (;;) {
         best_fit::allocate_many(elem_sizes, n_elements, sizeof_element, chain);
         if (!chain.empty() || n_elements == 0) return;
         size_type total = 0;
         for (size_type i = 0; i < n_elements; ++i) total += elem_sizes[i] * sizeof_element;
         if (!grow_for(total, 0)) return;
      }
   }

   /// The free bytes of the segment and the room it may still grow into: what can be allocated.
   size_type get_free_memory() const;

 private:
   void* allocate_after_growth(size_type nbytes, size_type alignment);
   /// Where room reserved for the file does not hold, looks at its file system's free room once
   /// every MiB allocated (by each thread): throws database_file_error when another program took the margin
   /// kept there, before a page written could wait in the kernel for room that never comes.
   void watch_room(size_type nbytes) {
      if (nbytes >= room_watch_step || (unwatched_bytes() += nbytes) >= room_watch_step) look_at_room();
   }
   static constexpr size_type room_watch_step = 1048576;
   static size_type& unwatched_bytes() noexcept;
   void look_at_room();
   /// Grows the segment, reserved in its file first, so that `nbytes` aligned to `alignment`
   /// may fit; false when it cannot grow (a segment of no database, or at its database's size).
   /// Throws database_file_error when the file cannot be given the room.
   bool grow_for(size_type nbytes, size_type alignment);
};

}  // namespace detail

inline constexpr size_t size_multiple = 1048576;
inline constexpr size_t copy_chunk_size = 1073741824;
inline constexpr const char* data_file_name = "shared_memory.bin";
inline constexpr const char* meta_file_name = "shared_memory.meta";

class pinnable_mapped_file {
 public:
   using segment_manager =
      bip::segment_manager<char, detail::growing_best_fit, bip::iset_index>;

   enum map_mode { mapped = 0, mapped_private = 1, heap = 2, locked = 3 };

   /// The calls through which memory of the heap and locked modes is set up, and files and
   /// views are synced. An empty member means the real system call; tests replace them to
   /// reach paths this machine cannot (huge pages, a large memlock limit, failing syncs).
   struct platform_hooks {
      /// Anonymous private read-write memory of `size` bytes on pages of `huge_page_size`
      /// bytes (0: normal pages); MAP_FAILED with errno set when refused.
      std::function<void*(size_t size, size_t huge_page_size)> map_anonymous;
      /// Locks memory in RAM as mlock2(addr, size, 0) does: 0 or -1 with errno.
      std::function<int(void* addr, size_t size)> lock_memory;
      /// The RLIMIT_MEMLOCK limits as getrlimit does: 0 or -1 with errno.
      std::function<int(struct rlimit& limit)> memlock_limit;
      /// Synchronous flush of a page-aligned range as msync(MS_SYNC): 0 or -1 with errno.
      std::function<int(void* addr, size_t size)> sync;
      /// Reserves room of the database file as posix_fallocate(fd, offset, length) does: 0 or
      /// an error number.
      std::function<int(int fd, off_t offset, off_t length)> reserve;
      /// The RLIMIT_FSIZE limits as getrlimit does: 0 or -1 with errno.
      std::function<int(struct rlimit& limit)> file_size_limit;
      /// What the file system of an open file is, as fstatfs(fd, info) tells it: 0 or -1 with
      /// errno. It stands for the whole look: an overlay it tells is one whose upper layer
      /// cannot be told, whatever the real file lies on.
      std::function<int(int fd, struct statfs& info)> file_system;
      /// Views of the file used to load and save heap, locked and private memory; 0 means
      /// `copy_chunk_size`. Must be a multiple of the page size.
      size_t chunk_size = 0;
      /// Seconds that a page may wait for room that another program took before the process
      /// ends in words; 0 means 30.
      int stall_bound_seconds = 0;
   };
   /// Installs `hooks` for every instance opened or closed afterwards; returns the previous.
   static platform_hooks set_platform_hooks(platform_hooks hooks);

   /// Opens the database of the folder `dir`, walked once by descriptors (a missing one is made,
   /// as the file is, when writable), as the constructor below opens it in that folder.
   pinnable_mapped_file(const std::filesystem::path& dir, bool writable, uint64_t size, bool allow_dirty, map_mode mode);
   /// Opens the database of the folder open as `dir_fd` (any descriptor of it, O_PATH will do;
   /// the caller keeps it): its file is opened, made and removed there, through that descriptor
   /// alone, whatever takes the folder's name meanwhile. `dir` names the folder in messages.
   pinnable_mapped_file(int dir_fd, const std::filesystem::path& dir, bool writable, uint64_t size, bool allow_dirty,
                        map_mode mode);
   pinnable_mapped_file(pinnable_mapped_file&& other) noexcept;
   pinnable_mapped_file& operator=(pinnable_mapped_file&& other) noexcept;
   pinnable_mapped_file(const pinnable_mapped_file&) = delete;
   pinnable_mapped_file& operator=(const pinnable_mapped_file&) = delete;

   /// Closes; a failure of the write-back is logged at error level and leaves the file dirty.
   ~pinnable_mapped_file();

   /// Writes the memory back as the mode requires, then clears the dirty flag. Throws when
   /// a write, flush or sync fails; the dirty flag then stays set. Nothing is left open
   /// either way; a second call does nothing.
   void close();

   segment_manager* segment() const noexcept { return _segment; }
   bool is_writable() const noexcept { return _is_writable; }
   const std::filesystem::path& file_path() const noexcept { return _file_path; }
   const std::string& db_name() const noexcept { return _db_name; }
   uint64_t db_size() const noexcept { return _db_size; }

   /// Address and length of the memory the database lives in, as a save writes it: the header
   /// and the segment as far as it has grown.
   std::pair<const std::byte*, size_t> get_region_to_save() const;

   /// True when every whole 8-byte word of the first `size` bytes is zero.
   static bool all_zeros(const std::byte* data, size_t size) noexcept;

   size_t check_memory_and_flush_if_needed() { return 0; }

   /// The allocator of the open segment that holds `object`, or none (the object lies on
   /// the heap or the stack).
   template <typename T>
   static std::optional<bip::allocator<T, segment_manager>> get_allocator(void* object) {
      auto* seg = find_segment(object);
      if (seg == nullptr) return std::nullopt;
      return bip::allocator<T, segment_manager>(seg);
   }

 private:
   friend class pagemap_accessor;

   static segment_manager* find_segment(const void* object) noexcept;

   /// The database file opened once without waiting in the folder open as `dir_fd`, and judged a
   /// regular file by its descriptor (read-write when `writable`); a missing one is created when
   /// writable (`created` set). Refuses anything else, naming the file and what it is.
   descriptor_mapping open_database_file(int dir_fd, bool writable, uint64_t size, bool& created);
   /// The open of both constructors, in the folder open as `dir_fd`.
   void open_in(int dir_fd, const std::filesystem::path& dir, bool allow_dirty, map_mode mode);
   void set_mapped_file_db_dirty(bool dirty);
   void check_segment_fits(uint64_t file_size) const;
   void setup_copy_on_write_mapping();
   void setup_non_file_mapping();
   void load_database_file(boost::asio::io_context& watch);
   void save_database_file(bool flush);
   void lock_heap_memory();
   void release_heap();
   void untrack() noexcept;
   /// Guards `_region`, a writable view of the file, against faults that no exception can tell.
   void guard_region();
   /// Releases `_region` and its guard.
   void drop_region() noexcept;
   void sync_or_throw(void* addr, size_t size, const char* what);
   [[noreturn]] void throw_lock_failure(int err) const;

   struct write_lock {
      int fd = -1;
      write_lock() = default;
      write_lock(write_lock&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
      write_lock& operator=(write_lock&& o) noexcept {
         std::swap(fd, o.fd);
         return *this;
      }
      ~write_lock();
   };

   write_lock _write_lock;
   std::filesystem::path _file_path;
   std::string _db_name;
   uint64_t _db_size = 0;
   bool _is_writable = false;
   bool _is_shared = false;
   // The state database file, opened once and judged a regular file; everything maps it.
   descriptor_mapping _mapping;
   bip::mapped_region _region;
   void* _heap_base = nullptr;
   size_t _heap_size = 0;
   segment_manager* _segment = nullptr;
   bool _closed = true;
   /// Guards `_region` while it is a writable view of the file; released before it goes.
   mapping_fault_guard _fault_guard;
   /// What the file lies on, named in messages (the kind of file system, an overlay's upper layer).
   std::string _file_system;

   static std::vector<pinnable_mapped_file*> _instance_tracker;
   static boost::container::flat_map<segment_manager*, const void*> _segment_manager_map;
};

std::istream& operator>>(std::istream& in, pinnable_mapped_file::map_mode& mode);
std::ostream& operator<<(std::ostream& out, pinnable_mapped_file::map_mode mode);

}  // namespace tovarix

template <>
struct std::is_error_code_enum<tovarix::mapped_file_errc> : std::true_type {};
