#pragma once
// Finds the pages of a private mapping written since the process's soft-dirty bits were
// cleared, so that a save writes only those pages back to the file.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include <tovarix/descriptor_mapping.hpp>

namespace tovarix {

class pagemap_accessor {
 public:
   /// Bit of a pagemap entry set once the page was written after the last clearing.
   static constexpr uint64_t soft_dirty_bit = uint64_t(1) << 55;

   /// The kernel interface the accessor reads. Empty members mean the real files
   /// "/proc/self/clear_refs" and "/proc/self/pagemap"; tests supply their own, since
   /// soft-dirty tracking is not available on every machine.
   struct kernel_io {
      /// Clears the soft-dirty bits of the whole process; false when that failed.
      std::function<bool()> clear_soft_dirty;
      /// Reads `count` pagemap entries starting at the entry of page number `first_page`;
      /// false when the read failed.
      std::function<bool(uint64_t first_page, uint64_t* entries, size_t count)> read_entries;
   };
   /// Installs `io` and forgets the result of the support check, so that the next private
   /// mapping checks again. Returns the previous interface.
   static kernel_io set_kernel_io(kernel_io io);

   static const size_t pagesz;

   pagemap_accessor() = default;
   ~pagemap_accessor();
   pagemap_accessor(const pagemap_accessor&) = delete;
   pagemap_accessor& operator=(const pagemap_accessor&) = delete;

   /// Writes the soft-dirty pages of `region` to `file` at `offset` and adds their number
   /// to `written_pages`; false, having written nothing, when tracking cannot be used.
   /// Throws std::system_error when a requested synchronous flush fails.
   bool update_file_from_region(std::span<std::byte> region, const descriptor_mapping& file, size_t offset,
                                bool flush, size_t& written_pages) const;

   /// Runs the one-time support check (clearing the soft-dirty bits) unless it ran already.
   static void check_pagemap_support_and_clear_refs();
   static bool pagemap_supported() noexcept { return _pagemap_supported; }

 private:
   bool read_entries(uint64_t first_page, uint64_t* entries, size_t count) const;

   mutable int _pagemap_fd = -1;
   static bool _pagemap_support_checked;
   static bool _pagemap_supported;
};

}  // namespace tovarix
