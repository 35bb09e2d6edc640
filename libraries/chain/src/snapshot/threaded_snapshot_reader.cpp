#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/snapshot/threaded_snapshot_reader.hpp>

#include <jx/exception/exception.hpp>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

namespace korvo::chain {

namespace {

constexpr uint64_t all_ones = ~uint64_t{0};

std::atomic<uint64_t> next_generation{1};

/// The calling thread's section. It belongs to one reader (owner and generation); a thread
/// whose state belongs to another reader has, for this one, no section.
struct thread_section {
   const void* owner = nullptr;
   uint64_t generation = 0;
   jx::datastream<const char*> ds{nullptr, 0};
   uint64_t num_rows = 0;
   uint64_t cur_row = 0;
   std::string name;
};

thread_local thread_section current;

/// The file's own descriptor as a mappable object: the mapping is of the file that was opened,
/// whatever the path names by now.
struct opened_file_mapping {
   int fd;
   boost::interprocess::mapping_handle_t get_mapping_handle() const {
      return boost::interprocess::ipcdetail::mapping_handle_from_file_handle(fd);
   }
};

boost::interprocess::mapped_region map_whole(const jx::random_access_file& file) {
   return boost::interprocess::mapped_region(opened_file_mapping{file.fd()}, boost::interprocess::read_only);
}

}  // namespace

threaded_snapshot_reader::threaded_snapshot_reader(const std::filesystem::path& snapshot_path)
    : threaded_snapshot_reader(jx::random_access_file(snapshot_path)) {}

threaded_snapshot_reader::threaded_snapshot_reader(jx::random_access_file snapshot_file)
    : file(std::move(snapshot_file)),
      mapping(map_whole(file)),
      header_pos(static_cast<const char*>(mapping.get_address())),
      mapped_size(mapping.get_size()),
      generation(next_generation.fetch_add(1)) {}

threaded_snapshot_reader::~threaded_snapshot_reader() {
   // Only this thread's state can be reached; other threads clear theirs before the reader goes.
   if (current.owner == this && current.generation == generation) current = thread_section{};
}

uint64_t threaded_snapshot_reader::read_u64(uint64_t offset) const {
   auto ds = file.read_ds(static_cast<int64_t>(offset));
   uint64_t v = 0;
   jx::raw::unpack(ds, v);
   return v;
}

uint32_t threaded_snapshot_reader::read_u32(uint64_t offset) const {
   auto ds = file.read_ds(static_cast<int64_t>(offset));
   uint32_t v = 0;
   jx::raw::unpack(ds, v);
   return v;
}

uint64_t threaded_snapshot_reader::mapped_and_in_file() const {
   // A file cut after it was mapped would fault where the mapping outlives it.
   struct stat st {};
   if (::fstat(file.fd(), &st) != 0 || st.st_size < 0) return 0;
   return std::min<uint64_t>(mapped_size, static_cast<uint64_t>(st.st_size));
}

uint64_t threaded_snapshot_reader::field_u64(uint64_t offset, uint64_t readable) const {
   if (offset > readable || readable - offset < 8) return read_u64(offset);
   const auto* bytes = reinterpret_cast<const unsigned char*>(header_pos + offset);
   uint64_t v = 0;
   for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[i];
   return v;
}

void threaded_snapshot_reader::walk_sections(walk purpose,
                                             const std::function<bool(const section_header&)>& visit) const {
   // The size fields and row counts are read where the walk finds them, in the mapping: a chain
   // of short sections (a body of zeros is one of 8-byte sections) costs no read of its own per
   // section.
   const uint64_t readable = mapped_and_in_file();
   uint64_t off = 8;
   // However the walk ends, every section before `off` lies whole in the file.
   struct note_reached {
      std::atomic<uint64_t>& reached;
      const uint64_t& off;
      ~note_reached() {
         uint64_t seen = reached.load(std::memory_order_relaxed);
         while (seen < off && !reached.compare_exchange_weak(seen, off, std::memory_order_relaxed)) {
         }
      }
   } note{reached, off};
   for (;;) {
      // A file that ends inside this size field or the row count after it fails in the
      // positional read, at the end of the file.
      const uint64_t size = field_u64(off, readable);
      if (size == all_ones) return;
      const uint64_t rows = field_u64(off + 8, readable);
      // Bytes of the mapping after this size field. (A file that grew after it was mapped may
      // hold fields the mapping does not reach.)
      const uint64_t left = off > mapped_size || mapped_size - off < 8 ? 0 : mapped_size - off - 8;
      if (size >= left) {
         // The rows of a looked-up section must end before the mapping does: something (at
         // least the end marker) follows them.
         if (purpose == walk::lookup) JX_THROW_EXCEPTION(snapshot_exception, "Binary snapshot section too short");
         // The next size field lies at or past the end of the file.
         JX_THROW_EXCEPTION(jx::out_of_range_exception, "unexpected end of file ${fn}", ("fn", file.path().string()));
      }
      if (visit(section_header{off, size, rows})) return;
      off += 8 + size;
   }
}

void threaded_snapshot_reader::validate() {
   try {
      if (read_u32(0) != snapshot_magic_number)
         JX_THROW_EXCEPTION(snapshot_exception, "Binary snapshot has unexpected magic number!");
      const uint32_t version = read_u32(4);
      if (version != current_snapshot_version)
         JX_THROW_EXCEPTION(snapshot_exception,
                            "Binary snapshot is an unsuppored version.  Expected : ${expected}, Got: ${actual}",
                            ("expected", current_snapshot_version)("actual", version));
      const uint64_t readable = mapped_and_in_file();
      uint64_t off = 8;
      for (;;) {
         const uint64_t size = field_u64(off, readable);
         if (size == all_ones) break;
         // A size reaching past the mapping shows as the end of the file at the next size field.
         const uint64_t left = mapped_size - std::min(mapped_size, off + 8);
         if (size > left)
            JX_THROW_EXCEPTION(jx::out_of_range_exception, "unexpected end of file ${fn}",
                               ("fn", file.path().string()));
         off += 8 + size;
      }
   }
   JX_LOG_AND_RETHROW()
}

uint64_t threaded_snapshot_reader::total_row_count() {
   uint64_t total = 0;
   walk_sections(walk::count, [&](const section_header& h) {
      if (h.rows > all_ones - total) JX_THROW_EXCEPTION(snapshot_exception, "Binary snapshot row counts overflow 64 bits");
      total += h.rows;
      return false;
   });
   return total;
}

void threaded_snapshot_reader::set_section(const std::string& name) {
   bool found = false;
   walk_sections(walk::lookup, [&](const section_header& h) {
      // The stored name and its terminator, as far as the mapping holds them. A size too small
      // to hold them does not end the walk by itself: the next section is looked for where
      // that size puts it.
      const uint64_t name_at = h.offset + 16;
      if (name_at > mapped_size || mapped_size - name_at < name.size() + 1) return false;
      const char* stored = header_pos + name_at;
      if (std::memcmp(stored, name.data(), name.size()) != 0 || stored[name.size()] != '\0') return false;
      // Its rows would begin past its end.
      if (h.size < 8 + name.size() + 1) JX_THROW_EXCEPTION(snapshot_exception, "Binary snapshot section too short");
      const char* first_row = stored + name.size() + 1;
      const char* section_end = header_pos + h.offset + 8 + h.size;
      current = thread_section{this, generation, jx::datastream<const char*>(first_row, size_t(section_end - first_row)),
                               h.rows, 0, name};
      found = true;
      return true;
   });
   if (!found) JX_THROW_EXCEPTION(snapshot_exception, "Binary snapshot has no section named ${n}", ("n", name));
}

bool threaded_snapshot_reader::read_row(detail::abstract_snapshot_row_reader& row_reader) {
   if (current.owner != this || current.generation != generation || current.cur_row >= current.num_rows) {
      const bool selected = current.owner == this && current.generation == generation;
      JX_THROW_EXCEPTION(snapshot_exception, "Binary snapshot section ${section} has no row ${row}: it holds ${rows} rows",
                         ("section", selected ? current.name : std::string())("row", selected ? current.cur_row : 0)(
                             "rows", selected ? current.num_rows : 0));
   }
   row_reader.provide(current.ds);
   ++current.cur_row;
   return current.cur_row < current.num_rows;
}

bool threaded_snapshot_reader::empty() {
   if (current.owner != this || current.generation != generation) return true;
   return current.num_rows == 0;
}

void threaded_snapshot_reader::clear_section() {
   if (current.owner != this || current.generation != generation) return;
   if (current.num_rows != 0) {
      const char* start = current.ds.begin();
      const size_t consumed = current.ds.tellp();
      current.ds.seekp(0);
      const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
      const auto map_begin = reinterpret_cast<uintptr_t>(header_pos);
      const uintptr_t map_end = map_begin + mapped_size;
      const uintptr_t from = std::max(map_begin, reinterpret_cast<uintptr_t>(start) & ~(page - 1));
      const uintptr_t to = std::min(map_end, from + consumed);
      if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
   }
   current.num_rows = 0;
   current.cur_row = 0;
   current.owner = nullptr;
   current.generation = 0;
}

void threaded_snapshot_reader::return_to_header() { clear_section(); }

}  // namespace korvo::chain
