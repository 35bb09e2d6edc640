#pragma once
// Reads a binary snapshot file through a read-only mapping, so that several threads can each
// load their own section at the same time. Each thread's section and cursor are its own.

#include <korvo/chain/snapshot/snapshot.hpp>

#include <jx/io/random_access_file.hpp>

#include <boost/interprocess/file_mapping.hpp>
#include <boost/interprocess/mapped_region.hpp>

#include <filesystem>
#include <functional>

namespace korvo::chain {

class threaded_snapshot_reader : public snapshot_reader {
 public:
   explicit threaded_snapshot_reader(const std::filesystem::path& snapshot_path);
   /// Reads and maps the snapshot `file` opened already, through its descriptor: the path is
   /// not opened again.
   explicit threaded_snapshot_reader(jx::random_access_file file);
   ~threaded_snapshot_reader() override;

   threaded_snapshot_reader(const threaded_snapshot_reader&) = delete;
   threaded_snapshot_reader& operator=(const threaded_snapshot_reader&) = delete;

   void validate() override;
   void return_to_header() override;
   uint64_t total_row_count() override;
   bool supports_threading() const override { return true; }

   void set_section(const std::string& section_name) override;
   bool read_row(detail::abstract_snapshot_row_reader& row_reader) override;
   bool empty() override;
   void clear_section() override;

 private:
   struct section_header {
      uint64_t offset;  ///< of the size field
      uint64_t size;
      uint64_t rows;
   };
   /// Why the sections are walked: a lookup hands out the rows of a section, which must end
   /// before the mapping does; a count only needs the next size field to lie in the file.
   enum class walk { lookup, count };
   /// Visits sections from the first until `visit` answers true or the end marker is reached;
   /// every size is checked against the mapped length as `purpose` needs it.
   void walk_sections(walk purpose, const std::function<bool(const section_header&)>& visit) const;
   uint64_t read_u64(uint64_t offset) const;
   uint32_t read_u32(uint64_t offset) const;

   jx::random_access_file file;
   boost::interprocess::mapped_region mapping;
   const char* header_pos = nullptr;
   uint64_t mapped_size = 0;
   uint64_t generation;  ///< tells this reader's thread state from an earlier reader's at the same address
};

}  // namespace korvo::chain
