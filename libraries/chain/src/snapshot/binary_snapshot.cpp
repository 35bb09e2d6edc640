/*
 * Writes and reads a little-endian binary snapshot: a 4-byte magic number, a 4-byte version,
 * sections, then an 8-byte end marker. A section is an 8-byte size, an 8-byte row count, a
 * NUL-terminated name and the row bytes. The writer puts placeholders in the first two fields and
 * patches them when the section ends, so its stream must be seekable. The reader hops between
 * sections by size, and set_section prepares the bounded stream that read_row consumes.
 */
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/snapshot/binary_snapshot.hpp>

#include <jx/exception/exception.hpp>

#include <array>
#include <cstring>
#include <exception>

namespace korvo::chain {

namespace {

// Shifting makes the result independent of the host's byte order: 0x0102 at width 4 goes out as 02
// 01 00 00. The width must not exceed the 8-byte buffer.
void put_le(std::ostream& out, uint64_t v, size_t width) {
   std::array<char, 8> bytes{};
   for (size_t i = 0; i < width; ++i) bytes[i] = static_cast<char>((v >> (8 * i)) & 0xff);
   out.write(bytes.data(), static_cast<std::streamsize>(width));
}

uint64_t get_le(const char* bytes, size_t width) {
   uint64_t v = 0;
   // Without the cast to unsigned char, a byte such as 0xff could widen as a negative number and
   // set every bit above its own place.
   for (size_t i = 0; i < width; ++i) v |= uint64_t(static_cast<unsigned char>(bytes[i])) << (8 * i);
   return v;
}

/// Reads exactly `width` bytes as a little-endian integer; false on a short read.
bool read_le(std::istream& in, size_t width, uint64_t& v) {
   std::array<char, 8> bytes{};
   in.read(bytes.data(), static_cast<std::streamsize>(width));
   if (!in || in.gcount() != static_cast<std::streamsize>(width)) return false;
   v = get_le(bytes.data(), width);
   return true;
}

constexpr uint64_t all_ones = ~uint64_t{0};
// Smallest section body: the row count and an empty name's terminator.
constexpr uint64_t min_section_size = 8 + 1;

}  // namespace

// ---- writer ---------------------------------------------------------------------------------

ostream_snapshot_writer::ostream_snapshot_writer(std::ostream& s) : snapshot(s), header_pos(s.tellp()) {
   put_le(snapshot.inner, snapshot_magic_number, 4);
   put_le(snapshot.inner, current_snapshot_version, 4);
}

void ostream_snapshot_writer::write_start_section(const std::string& section_name) {
   if (section_pos != std::streampos(-1))
      JX_THROW_EXCEPTION(snapshot_exception, "Attempting to write a new section without closing the previous section");
   // write_end_section comes back to this position to patch both fields; any value but -1 means a
   // section is open.
   section_pos = snapshot.inner.tellp();
   row_count = 0;
   put_le(snapshot.inner, all_ones, 8);  // size, patched when the section ends
   put_le(snapshot.inner, all_ones, 8);  // row count, likewise
   snapshot.inner.write(section_name.data(), static_cast<std::streamsize>(section_name.size()));
   snapshot.inner.put(0);
}

void ostream_snapshot_writer::write_row(const detail::abstract_snapshot_row_writer& row_writer) {
   row_writer.write(snapshot);
   ++row_count;
}

// The stored size leaves out its own 8 bytes. A section named abc with 20 bytes of rows spans 8 +
// 8 + 4 + 20 = 40 bytes, so 32 is stored.
void ostream_snapshot_writer::write_end_section() {
   const std::streampos end = snapshot.inner.tellp();
   const uint64_t size = static_cast<uint64_t>(end - section_pos) - 8;
   snapshot.inner.seekp(section_pos);
   put_le(snapshot.inner, size, 8);
   put_le(snapshot.inner, row_count, 8);
   // Without this seek the next section would overwrite the name and rows just written.
   snapshot.inner.seekp(end);
   section_pos = -1;
   row_count = 0;
}

// Call after the last write_end_section: the marker stands where another section's size would be.
void ostream_snapshot_writer::finalize() { put_le(snapshot.inner, end_marker, 8); }

// ---- reader ---------------------------------------------------------------------------------

istream_snapshot_reader::istream_snapshot_reader(std::istream& s) : snapshot(s), header_pos(s.tellg()) {}

// Finds the end by seeking to it and puts the stream back before any throw. The state is cleared
// first because tellg returns -1 on a failed stream, which would look like one that cannot be
// positioned.
std::streamoff istream_snapshot_reader::stream_end() const {
   snapshot.clear();
   const std::streampos saved = snapshot.tellg();
   snapshot.seekg(0, std::ios::end);
   const std::streampos end = snapshot.tellg();
   snapshot.clear();
   snapshot.seekg(saved);
   if (saved == std::streampos(-1) || end == std::streampos(-1))
      JX_THROW_EXCEPTION(snapshot_exception, "Binary snapshot stream cannot be positioned");
   return std::streamoff(end);
}

// Checks one size field and skips the body, leaving the stream at the next size field, or returns
// false at the end marker. The name and row count are not examined.
bool istream_snapshot_reader::validate_section(std::streamoff data_end) const {
   const std::streamoff at = std::streamoff(snapshot.tellg());
   uint64_t size = 0;
   std::array<char, 8> bytes{};
   // A short read throws the stream's failure under the mask that validate() sets.
   snapshot.read(bytes.data(), 8);
   size = get_le(bytes.data(), 8);
   if (size == all_ones) return false;
   const uint64_t left = data_end - at < 8 ? 0 : static_cast<uint64_t>(data_end - at - 8);
   // Seeking past the end need not fail, so the size is checked before it is used. For a section
   // at 8 in a stream ending at 100, left is 84 and sizes 9 to 84 pass.
   if (size > left || size < min_section_size)
      JX_THROW_EXCEPTION(snapshot_exception,
                         "Binary snapshot section at offset ${offset} has size ${size}, but ${left} bytes remain",
                         ("offset", static_cast<uint64_t>(at - std::streamoff(header_pos)))("size", size)("left", left));
   snapshot.seekg(static_cast<std::streamoff>(size), std::ios::cur);
   return true;
}

// Starts at the current position, not at header_pos, so the stream must stand at the header.
// Success and failure both go through restore, which puts back the position and the exception
// mask.
void istream_snapshot_reader::validate() {
   try {
      snapshot.clear();
      const std::streampos saved = snapshot.tellg();
      const auto old_mask = snapshot.exceptions();
      const auto restore = [&]() noexcept {
         try {
            // The mask is dropped first so that clear and seekg cannot throw; the old mask returns
            // last, once the error flags are gone.
            snapshot.exceptions(std::ios::goodbit);
            snapshot.clear();
            snapshot.seekg(saved);
            snapshot.exceptions(old_mask);
         } catch (...) {
         }
      };
      try {
         const std::streamoff data_end = stream_end();
         snapshot.exceptions(std::istream::failbit | std::istream::eofbit);
         std::array<char, 4> bytes{};
         snapshot.read(bytes.data(), 4);
         const auto magic = static_cast<uint32_t>(get_le(bytes.data(), 4));
         if (magic != snapshot_magic_number)
            JX_THROW_EXCEPTION(snapshot_exception, "Binary snapshot has unexpected magic number!");
         snapshot.read(bytes.data(), 4);
         const auto version = static_cast<uint32_t>(get_le(bytes.data(), 4));
         if (version != current_snapshot_version)
            JX_THROW_EXCEPTION(snapshot_exception,
                               "Binary snapshot is an unsupported version.  Expected : ${expected}, Got: ${actual}",
                               ("expected", current_snapshot_version)("actual", version));
         while (validate_section(data_end)) {
         }
      } catch (...) {
         restore();
         throw;
      }
      restore();
   }
   JX_LOG_AND_RETHROW()
}

void istream_snapshot_reader::return_to_header() {
   snapshot.clear();
   snapshot.seekg(header_pos);
   clear_section();
}

// Visits sections in stored order until visit returns true or the end marker is met. Each round
// seeks to an offset computed here, so visit may move the stream or leave it failed. After an
// early stop the stream stays where visit left it, which set_section relies on.
void istream_snapshot_reader::walk_sections(
    const std::function<bool(std::streamoff at, uint64_t size, uint64_t rows)>& visit) {
   const std::streamoff data_end = stream_end();
   std::streamoff at = std::streamoff(header_pos) + 8;
   const auto offset = [&](std::streamoff o) { return static_cast<uint64_t>(o - std::streamoff(header_pos)); };
   for (;;) {
      snapshot.clear();
      snapshot.seekg(at);
      uint64_t size = 0;
      if (data_end - at < 8 || !read_le(snapshot, 8, size))
         JX_THROW_EXCEPTION(snapshot_exception, "Binary snapshot ends at offset ${offset} without its end marker",
                            ("offset", offset(at)));
      if (size == all_ones) return;
      const uint64_t left = static_cast<uint64_t>(data_end - at - 8);
      // The lower bound guarantees that the row count lies inside the section and lets set_section
      // subtract 8 without underflow.
      if (size > left || size < min_section_size)
         JX_THROW_EXCEPTION(snapshot_exception,
                            "Binary snapshot section at offset ${offset} has size ${size}, but ${left} bytes remain",
                            ("offset", offset(at))("size", size)("left", left));
      uint64_t rows = 0;
      if (!read_le(snapshot, 8, rows))
         JX_THROW_EXCEPTION(snapshot_exception, "Binary snapshot ends at offset ${offset} without its end marker",
                            ("offset", offset(at)));
      if (visit(at, size, rows)) return;
      at += 8 + static_cast<std::streamoff>(size);
   }
}

// Selects the first section with this name and leaves the stream at its first row byte. The
// section fields change only on a match, so a missing name keeps the earlier selection's counters.
void istream_snapshot_reader::set_section(const std::string& name) {
   snapshot.clear();
   const std::streampos saved = snapshot.tellg();
   bool found = false;
   try {
      walk_sections([&](std::streamoff, uint64_t size, uint64_t rows) {
         // The name and its terminator must lie inside the section.
         const uint64_t body = size - 8;
         if (body < name.size() + 1) return false;
         std::string stored(name.size() + 1, '\0');
         snapshot.read(stored.data(), static_cast<std::streamsize>(stored.size()));
         if (!snapshot) return false;
         // The terminator is compared too: a search for ab in a section named abc reads all three
         // letters and fails on the c.
         if (std::memcmp(stored.data(), name.data(), name.size()) != 0 || stored.back() != '\0') return false;
         found = true;
         num_rows = rows;
         cur_row = 0;
         section_name = name;
         // Rows start after the size, the row count and the name with its terminator.
         section_buf.reset(snapshot.rdbuf(), body - (name.size() + 1));
         section_stream.clear();
         return true;
      });
   } catch (...) {
      snapshot.clear();
      snapshot.seekg(saved);
      throw;
   }
   if (!found) {
      snapshot.clear();
      snapshot.seekg(saved);
      JX_THROW_EXCEPTION(snapshot_exception, "Binary snapshot has no section named ${n}", ("n", name));
   }
}

// Returns whether another row follows, so three rows give true, true, false. An empty section
// throws here, so ask empty first. cur_row advances only after a complete read.
bool istream_snapshot_reader::read_row(detail::abstract_snapshot_row_reader& row_reader) {
   if (cur_row >= num_rows)
      JX_THROW_EXCEPTION(snapshot_exception, "Binary snapshot section ${section} has no row ${row}: it holds ${rows} rows",
                         ("section", section_name)("row", cur_row)("rows", num_rows));
   const auto fail = [&]() {
      section_stream.clear();
      JX_THROW_EXCEPTION(snapshot_exception,
                         "Binary snapshot section ${section} row ${row} reaches past the end of the section",
                         ("section", section_name)("row", cur_row));
   };
   // A short read, at the section's end or the stream's, leaves the section stream failed.
   section_stream.clear();
   try {
      row_reader.provide(section_stream);
   } catch (...) {
      // A failed stream means the row ran out of bytes and gets its own error; other exceptions
      // from row_reader pass through unchanged.
      if (!section_stream) fail();
      throw;
   }
   if (!section_stream) fail();
   ++cur_row;
   return cur_row < num_rows;
}

bool istream_snapshot_reader::empty() { return num_rows == 0; }

void istream_snapshot_reader::clear_section() {
   num_rows = 0;
   cur_row = 0;
   section_name.clear();
   section_buf.reset(nullptr, 0);
   section_stream.clear();
}

// Adds up the stored row counts without reading rows. The position is restored on every path
// because the selected section reads through the same stream buffer.
uint64_t istream_snapshot_reader::total_row_count() {
   snapshot.clear();
   const std::streampos saved = snapshot.tellg();
   uint64_t total = 0;
   try {
      walk_sections([&](std::streamoff, uint64_t, uint64_t rows) {
         // Tested by subtraction, since total + rows would already have wrapped.
         if (rows > all_ones - total)
            JX_THROW_EXCEPTION(snapshot_exception, "Binary snapshot row counts overflow 64 bits");
         total += rows;
         return false;
      });
   } catch (...) {
      snapshot.clear();
      snapshot.seekg(saved);
      throw;
   }
   snapshot.clear();
   snapshot.seekg(saved);
   return total;
}

}  // namespace korvo::chain
