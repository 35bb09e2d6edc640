#pragma once
// Reads a binary snapshot file through a read-only mapping, so that several threads can each
// load their own section at the same time. Each thread's section and cursor are its own.

#include <korvo/chain/snapshot/snapshot.hpp>

#include <jx/io/random_access_file.hpp>

#include <boost/interprocess/file_mapping.hpp>
#include <boost/interprocess/mapped_region.hpp>

#include <atomic>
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

   /// How far the walks over the sections have come: the offset of the furthest section header
   /// that a lookup or a count reached, going from the first section (offset 8) size by size.
   /// Every section before it lies whole in the file: its size and row count were read, and it
   /// ends before the mapping does. One who walks the chain again, to tell where a file is cut,
   /// can start there. 8 before any walk.
   uint64_t sections_reached() const { return reached.load(std::memory_order_relaxed); }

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
   /// The bytes from the start of the file that both the mapping and the file hold now: the
   /// header fields of one walk are read from the mapping up to there.
   uint64_t mapped_and_in_file() const;
   /// The 8-byte field at `offset`: from the mapping when it lies within the first `readable`
   /// bytes, else by a positional read (a field past the mapping of a file that grew, or past
   /// the end of the file, where the read fails as the format's readers fail there).
   uint64_t field_u64(uint64_t offset, uint64_t readable) const;

   jx::random_access_file file;
   boost::interprocess::mapped_region mapping;
   const char* header_pos = nullptr;
   uint64_t mapped_size = 0;
   uint64_t generation;  ///< tells this reader's thread state from an earlier reader's at the same address
   mutable std::atomic<uint64_t> reached{8};  ///< see sections_reached()
};

}  // namespace korvo::chain
