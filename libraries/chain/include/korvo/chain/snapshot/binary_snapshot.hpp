#pragma once
// The binary snapshot container on standard streams: magic, container version, sections
// (size, row count, NUL-terminated name, packed rows) and an all-ones end marker.

#include <korvo/chain/snapshot/snapshot.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <streambuf>
#include <string>

namespace korvo::chain {

class ostream_snapshot_writer : public snapshot_writer {
 public:
   explicit ostream_snapshot_writer(std::ostream& snapshot);
   ~ostream_snapshot_writer() override = default;

   const char* name() const override { return "snapshot"; }
   void write_start_section(const std::string& section_name) override;
   void write_row(const detail::abstract_snapshot_row_writer& row_writer) override;
   void write_end_section() override;

   /// Writes the end marker; flushing is the stream owner's matter.
   void finalize();

   static constexpr uint64_t end_marker = ~uint64_t{0};

 private:
   detail::ostream_wrapper snapshot;
   std::streampos header_pos;
   std::streampos section_pos = -1;
   uint64_t row_count = 0;
};

class istream_snapshot_reader : public snapshot_reader {
 public:
   explicit istream_snapshot_reader(std::istream& snapshot);
   ~istream_snapshot_reader() override = default;

   void validate() override;
   void return_to_header() override;
   uint64_t total_row_count() override;

   void set_section(const std::string& section_name) override;
   bool read_row(detail::abstract_snapshot_row_reader& row_reader) override;
   bool empty() override;
   void clear_section() override;

   /// Reads the size field at the read position; false on the end marker, otherwise skips
   /// the section. Throws when the section would reach past `data_end`.
   bool validate_section(std::streamoff data_end) const;

 private:
   /// Offset one past the last byte of the stream; restores the read position.
   std::streamoff stream_end() const;
   /// Visits each section's offset, size and row count from the first one until `visit`
   /// answers true or the end marker; every size is checked against the data left.
   void walk_sections(const std::function<bool(std::streamoff at, uint64_t size, uint64_t rows)>& visit);

   /// The selected section's remaining bytes of the snapshot stream: reads stop at the
   /// section's end, and nothing asks the stream for its position row by row.
   class section_buffer : public std::streambuf {
    public:
      void reset(std::streambuf* source, uint64_t bytes) {
         src = source;
         remaining = bytes;
      }

    protected:
      int_type underflow() override {
         if (remaining == 0 || src == nullptr) return traits_type::eof();
         return src->sgetc();
      }
      int_type uflow() override {
         if (remaining == 0 || src == nullptr) return traits_type::eof();
         const int_type c = src->sbumpc();
         if (!traits_type::eq_int_type(c, traits_type::eof())) --remaining;
         return c;
      }
      std::streamsize xsgetn(char* out, std::streamsize n) override {
         if (src == nullptr || n <= 0) return 0;
         const auto want = static_cast<std::streamsize>(std::min<uint64_t>(static_cast<uint64_t>(n), remaining));
         const std::streamsize got = src->sgetn(out, want);
         remaining -= static_cast<uint64_t>(got);
         return got;
      }

    private:
      std::streambuf* src = nullptr;
      uint64_t remaining = 0;
   };

   std::istream& snapshot;
   std::streampos header_pos;
   section_buffer section_buf;
   std::istream section_stream{&section_buf};
   uint64_t num_rows = 0;
   uint64_t cur_row = 0;
   std::string section_name;       ///< the selected section, for error messages
};

}  // namespace korvo::chain
