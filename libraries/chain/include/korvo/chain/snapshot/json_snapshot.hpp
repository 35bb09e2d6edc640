#pragma once
// The JSON snapshot document: a writer that streams it line by line and a reader that
// parses a whole file and serves its sections.

#include <korvo/chain/snapshot/snapshot.hpp>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

namespace korvo::chain {

class ostream_json_snapshot_writer : public snapshot_writer {
 public:
   explicit ostream_json_snapshot_writer(std::ostream& snapshot);
   ~ostream_json_snapshot_writer() override = default;

   const char* name() const override { return "JSON snapshot"; }
   void write_start_section(const std::string& section_name) override;
   void write_row(const detail::abstract_snapshot_row_writer& row_writer) override;
   void write_end_section() override;

   /// Closes the document and flushes the stream.
   void finalize();

 private:
   /// Writes and checks that the stream took the bytes.
   void put(const std::string& text);

   std::ostream& snapshot;
   uint64_t row_count = 0;
};

struct istream_json_snapshot_reader_impl;

class istream_json_snapshot_reader : public snapshot_reader {
 public:
   /// Nesting deeper than this in the document is a parse error.
   static constexpr unsigned max_document_depth = 1000;

   explicit istream_json_snapshot_reader(const std::filesystem::path& p);
   ~istream_json_snapshot_reader() override;

   void validate() override;
   void return_to_header() override;
   uint64_t total_row_count() override;

   void set_section(const std::string& section_name) override;
   bool read_row(detail::abstract_snapshot_row_reader& row_reader) override;
   bool empty() override;
   void clear_section() override;

   bool validate_section() const { return true; }

 private:
   std::unique_ptr<istream_json_snapshot_reader_impl> impl;
};

}  // namespace korvo::chain
