#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/snapshot/threaded_snapshot_reader.hpp>

#include <jx/exception/exception.hpp>

#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace korvo::chain {

void (*test_hooks::before_snapshot_read)(snapshot_read_point where, int fd) = nullptr;

namespace {

constexpr uint64_t all_ones = ~uint64_t{0};

/// Row bytes fetched at a time: a thread that loads a section reads it in steps of this size
/// (more for a row that does not fit in one).
constexpr size_t row_step = size_t(1) << 20;

std::atomic<uint64_t> next_generation{1};

void before_read(snapshot_read_point where, int fd) {
   if (test_hooks::before_snapshot_read != nullptr) test_hooks::before_snapshot_read(where, fd);
}

uint64_t little_endian_u64(const char* bytes) {
   uint64_t v = 0;
   for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
   return v;
}

/// The calling thread's section. It belongs to one reader (owner and generation); a thread
/// whose state belongs to another reader has, for this one, no section. Its rows are read from
/// the file into `buffer`, a step at a time: `buffer[pos, held)` are the file's bytes from
/// `next_row` on, and the section's rows end at `section_end`.
struct thread_section {
   const void* owner = nullptr;
   uint64_t generation = 0;
   uint64_t num_rows = 0;
   uint64_t cur_row = 0;
   std::string name;
   uint64_t next_row = 0;
   uint64_t section_end = 0;
   std::vector<char> buffer;
   size_t pos = 0;
   size_t held = 0;
};

thread_local thread_section current;

}  // namespace

/// Bytes of the file at chosen offsets, by positional reads. A read that misses the bytes
/// fetched last fetches a page-aligned window from its offset: a chain of short sections costs
/// one read per window, not one per section. Each walk has its own, so threads share nothing.
class threaded_snapshot_reader::window {
 public:
   explicit window(const jx::random_access_file& file) : file(file) {}

   /// The bytes fetched from `offset` on: at least `n` of them unless the file ends first.
   std::string_view at(uint64_t offset, size_t n) {
      if (offset < start || offset - start > held || held - (offset - start) < n) {
         const uint64_t want = std::max<uint64_t>(span - offset % page, n);
         if (bytes.size() < want) bytes.resize(want);
         start = offset;
         held = 0;
         held = static_cast<uint64_t>(std::max<int64_t>(file.read_from(boost::asio::buffer(bytes.data(), want), int64_t(offset)), 0));
      }
      return {bytes.data() + (offset - start), static_cast<size_t>(held - (offset - start))};
   }

 private:
   static constexpr uint64_t page = 4096;
   static constexpr uint64_t span = 16 * page;
   const jx::random_access_file& file;
   std::vector<char> bytes = std::vector<char>(span);
   uint64_t start = 0;
   uint64_t held = 0;
};

threaded_snapshot_reader::threaded_snapshot_reader(const std::filesystem::path& snapshot_path)
    : threaded_snapshot_reader(jx::random_access_file(snapshot_path)) {}

threaded_snapshot_reader::threaded_snapshot_reader(jx::random_access_file snapshot_file)
    : file(std::move(snapshot_file)), generation(next_generation.fetch_add(1)) {}

threaded_snapshot_reader::~threaded_snapshot_reader() {
   // Only this thread's state can be reached; other threads clear theirs before the reader goes.
   if (current.owner == this && current.generation == generation) current = thread_section{};
}

void threaded_snapshot_reader::end_of_file() const {
   JX_THROW_EXCEPTION(jx::out_of_range_exception, "unexpected end of file ${fn}", ("fn", file.path().string()));
}

uint32_t threaded_snapshot_reader::read_u32(uint64_t offset) const {
   char bytes[4];
   if (file.read_from(boost::asio::buffer(bytes), static_cast<int64_t>(offset)) != 4) end_of_file();
   uint32_t v = 0;
   for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
   return v;
}

void threaded_snapshot_reader::walk_sections(walk purpose,
                                             const std::function<bool(const section_header&, window&)>& visit) const {
   // The file's size now: a section must end before it. A file that shrinks after this ends the
   // reads below short, which fail as the end of the file.
   const uint64_t end = file.size();
   before_read(snapshot_read_point::walk, file.fd());
   window bytes(file);
   uint64_t off = 8;
   // However the walk ends, every section before `off` lay whole in the file.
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
      // The size field and the row count after it, in one read; a file that ends inside them
      // fails at the end of the file.
      const std::string_view fields = bytes.at(off, 16);
      if (fields.size() < 8) end_of_file();
      const uint64_t size = little_endian_u64(fields.data());
      if (size == all_ones) return;
      if (fields.size() < 16) end_of_file();
      const uint64_t rows = little_endian_u64(fields.data() + 8);
      // Bytes of the file after this size field.
      const uint64_t left = off > end || end - off < 8 ? 0 : end - off - 8;
      if (size >= left) {
         // The rows of a looked-up section must end before the file does: something (at least
         // the end marker) follows them.
         if (purpose == walk::lookup) JX_THROW_EXCEPTION(snapshot_exception, "Binary snapshot section too short");
         // The next size field lies at or past the end of the file.
         end_of_file();
      }
      if (visit(section_header{off, size, rows, end}, bytes)) return;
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
      const uint64_t end = file.size();
      before_read(snapshot_read_point::walk, file.fd());
      window bytes(file);
      uint64_t off = 8;
      for (;;) {
         const std::string_view field = bytes.at(off, 8);
         if (field.size() < 8) end_of_file();
         const uint64_t size = little_endian_u64(field.data());
         if (size == all_ones) break;
         // A size reaching past the end shows as the end of the file at the next size field.
         const uint64_t left = end - std::min(end, off + 8);
         if (size > left) end_of_file();
         off += 8 + size;
      }
   }
   JX_LOG_AND_RETHROW()
}

uint64_t threaded_snapshot_reader::total_row_count() {
   uint64_t total = 0;
   walk_sections(walk::count, [&](const section_header& h, window&) {
      if (h.rows > all_ones - total) JX_THROW_EXCEPTION(snapshot_exception, "Binary snapshot row counts overflow 64 bits");
      total += h.rows;
      return false;
   });
   return total;
}

void threaded_snapshot_reader::set_section(const std::string& name) {
   bool found = false;
   walk_sections(walk::lookup, [&](const section_header& h, window& bytes) {
      // The stored name and its terminator, as far as the file held them when the walk began.
      // A size too small to hold them does not end the walk by itself: the next section is
      // looked for where that size puts it.
      const uint64_t name_at = h.offset + 16;
      if (name_at > h.file_end || h.file_end - name_at < name.size() + 1) return false;
      before_read(snapshot_read_point::name, file.fd());
      const std::string_view stored = bytes.at(name_at, name.size() + 1);
      // The file was shortened since.
      if (stored.size() < name.size() + 1) end_of_file();
      if (std::memcmp(stored.data(), name.data(), name.size()) != 0 || stored[name.size()] != '\0') return false;
      // Its rows would begin past its end.
      if (h.size < 8 + name.size() + 1) JX_THROW_EXCEPTION(snapshot_exception, "Binary snapshot section too short");
      current = thread_section{};
      current.owner = this;
      current.generation = generation;
      current.num_rows = h.rows;
      current.name = name;
      current.next_row = name_at + name.size() + 1;
      current.section_end = h.offset + 8 + h.size;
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
   thread_section& s = current;
   for (;;) {
      // The section's bytes after the buffered ones.
      const uint64_t unfetched = s.section_end - s.next_row - (s.held - s.pos);
      // Over the whole window, as over the whole section when it holds that: a row's shortage
      // tells the length of the bytes it was decoded from.
      // With nothing fetched yet (a section's first row) the bytes are fetched first.
      if (s.held != s.pos || unfetched == 0) {
         jx::datastream<const char*> ds(s.buffer.data(), s.held);
         ds.skip(s.pos);
         try {
            row_reader.provide(ds);
            const size_t consumed = ds.tellp() - s.pos;
            s.pos += consumed;
            s.next_row += consumed;
            break;
         } catch (const jx::out_of_range_exception&) {
            // The row ran past the bytes fetched: past the section's end it is the row's own fault.
            if (unfetched == 0) throw;
         }
      }
      // Keep the row's bytes fetched so far, and fetch at least as many again: a row larger
      // than a step costs as many reads as it doubles, and no more memory than the section.
      const size_t kept = s.held - s.pos;
      const size_t want = static_cast<size_t>(std::min<uint64_t>(std::max(row_step, 2 * kept), kept + unfetched));
      if (s.pos != 0) std::memmove(s.buffer.data(), s.buffer.data() + s.pos, kept);
      if (s.buffer.size() < want) s.buffer.resize(want);
      s.pos = 0;
      s.held = kept;
      before_read(snapshot_read_point::rows, file.fd());
      const int64_t got = file.read_from(boost::asio::buffer(s.buffer.data() + kept, want - kept),
                                         static_cast<int64_t>(s.next_row + kept));
      // The file ended inside the section since the walk found it whole: it was shortened.
      if (got < 0 || static_cast<uint64_t>(got) != want - kept) end_of_file();
      s.held = want;
   }
   ++s.cur_row;
   return s.cur_row < s.num_rows;
}

bool threaded_snapshot_reader::empty() {
   if (current.owner != this || current.generation != generation) return true;
   return current.num_rows == 0;
}

void threaded_snapshot_reader::clear_section() {
   if (current.owner != this || current.generation != generation) return;
   // The section's buffer goes with it: a thread that moves on to its next section reads that
   // one afresh.
   current = thread_section{};
}

void threaded_snapshot_reader::return_to_header() { clear_section(); }

}  // namespace korvo::chain
