#pragma once
// Reads a binary snapshot file so that several threads can each load their own section at the
// same time. Each thread's section and cursor are its own. Everything is read by positional
// reads of the opened file, never through a mapping: a file that shrinks while it is read (a
// download that starts again) ends the reader's reads short, which it refuses as the end of the
// file, where a mapping would fault the process.

#include <korvo/chain/snapshot/snapshot.hpp>

#include <jx/io/random_access_file.hpp>

#include <atomic>
#include <filesystem>
#include <functional>

namespace korvo::chain {

/// Where the threaded reader is about to read the file (for its test seam).
enum class snapshot_read_point {
   walk,  ///< a walk over the section headers, after it took the file's size
   name,  ///< the stored name of a section, to compare it
   rows,  ///< the next bytes of a section's rows
};

namespace test_hooks {
/// Null outside tests: called with the file's descriptor where the reader is about to read it,
/// so that a test can change the file at that very point.
extern void (*before_snapshot_read)(snapshot_read_point where, int fd);
}  // namespace test_hooks

class threaded_snapshot_reader : public snapshot_reader {
 public:
   explicit threaded_snapshot_reader(const std::filesystem::path& snapshot_path);
   /// Reads the snapshot `file` opened already, through its descriptor: the path is not opened
   /// again.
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
   /// Every section before it lay whole in the file when it was walked: its size and row count
   /// were read, and it ended before the file did. One who walks the chain again, to tell where
   /// a file is cut, can start there. 8 before any walk.
   uint64_t sections_reached() const { return reached.load(std::memory_order_relaxed); }

 private:
   struct section_header {
      uint64_t offset;  ///< of the size field
      uint64_t size;
      uint64_t rows;
      uint64_t file_end;  ///< the file's size when the walk began
   };
   /// Why the sections are walked: a lookup hands out the rows of a section, which must end
   /// before the file does; a count only needs the next size field to lie in the file.
   enum class walk { lookup, count };
   /// Visits sections from the first until `visit` answers true or the end marker is reached;
   /// every size is checked against the file's size at the start of the walk as `purpose`
   /// needs it. `visit` gets the walk's window over the file to read more of the section.
   class window;
   void walk_sections(walk purpose, const std::function<bool(const section_header&, window&)>& visit) const;
   uint32_t read_u32(uint64_t offset) const;
   /// Refuses a read that the file ended before: "unexpected end of file <path>".
   [[noreturn]] void end_of_file() const;

   jx::random_access_file file;
   uint64_t generation;  ///< tells this reader's thread state from an earlier reader's at the same address
   mutable std::atomic<uint64_t> reached{8};  ///< see sections_reached()
};

}  // namespace korvo::chain
