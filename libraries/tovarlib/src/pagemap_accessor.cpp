/*
 * Finds the pages of a memory region written since the process's soft-dirty bits were last
 * cleared, and copies just those into the database file. A one-time probe decides whether the
 * kernel keeps these bits; until it has run and succeeded, each update declines by returning false
 * and its caller must copy the bytes itself. Updates read one pagemap entry per page, then copy
 * through a temporary view of the file. The probe's result and the replaceable kernel calls are
 * shared by the whole process.
 */
#include <tovarix/pagemap_accessor.hpp>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/interprocess/mapped_region.hpp>

#include <jx/log/log_message.hpp>
#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

namespace tovarix {

namespace detail {
void log(jx::log_level level, const char* format, jx::mutable_variant_object args);
int sync_memory(void* addr, size_t size);
}  // namespace detail

namespace {

pagemap_accessor::kernel_io& io() {
   static pagemap_accessor::kernel_io current;
   return current;
}

// Clears the bits of the whole process, not of one region, so changes not yet saved in another
// tracked view would be forgotten: setup_copy_on_write_mapping saves those views first.
bool clear_soft_dirty() {
   if (io().clear_soft_dirty) return io().clear_soft_dirty();
   const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
   if (fd < 0) return false;
   ssize_t w;
   do {
      w = ::write(fd, "4", 1);
   } while (w < 0 && errno == EINTR);
   ::close(fd);
   return w == 1;
}

/// Reads exactly n bytes at `offset`, continuing partial reads.
bool pread_all(int fd, void* buf, size_t n, uint64_t offset) {
   auto* p = static_cast<char*>(buf);
   while (n > 0) {
      const ssize_t r = ::pread(fd, p, n, static_cast<off_t>(offset));
      if (r < 0 && errno == EINTR) continue;
      // End of file counts as failure too: a short read would leave entries unfilled.
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
      offset += static_cast<uint64_t>(r);
   }
   return true;
}

}  // namespace

const size_t pagemap_accessor::pagesz = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
bool pagemap_accessor::_pagemap_support_checked = false;
bool pagemap_accessor::_pagemap_supported = false;

// Forgets the last probe's result, so updates return false until the check runs again with the new
// calls.
pagemap_accessor::kernel_io pagemap_accessor::set_kernel_io(kernel_io replacement) {
   _pagemap_support_checked = false;
   _pagemap_supported = false;
   return std::exchange(io(), std::move(replacement));
}

pagemap_accessor::~pagemap_accessor() {
   if (_pagemap_fd >= 0) ::close(_pagemap_fd);
}

// The descriptor is opened at the first read and kept for later ones; the destructor closes it.
bool pagemap_accessor::read_entries(uint64_t first_page, uint64_t* entries, size_t count) const {
   if (io().read_entries) return io().read_entries(first_page, entries, count);
   if (_pagemap_fd < 0) {
      _pagemap_fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
      if (_pagemap_fd < 0) return false;
   }
   // Entry offsets stay far below 2^64: page numbers of user addresses have at most 36 bits.
   return pread_all(_pagemap_fd, entries, count * sizeof(uint64_t), first_page * sizeof(uint64_t));
}

void pagemap_accessor::check_pagemap_support_and_clear_refs() {
   if (_pagemap_support_checked) return;
   _pagemap_support_checked = true;

   // A fresh anonymous page is not present, so its soft-dirty bit starts clear.
   void* block = ::mmap(nullptr, pagesz, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
   bool supported = false;
   if (block != MAP_FAILED) {
      // The clear must follow the mmap, as the kernel reports a new mapping as soft-dirty until
      // its bits are cleared.
      if (clear_soft_dirty()) {
         pagemap_accessor accessor;
         const uint64_t page = reinterpret_cast<uintptr_t>(block) / pagesz;
         uint64_t entry = 0;
         if (accessor.read_entries(page, &entry, 1) && (entry & soft_dirty_bit) == 0) {
            *static_cast<volatile char*>(block) = 1;
            if (accessor.read_entries(page, &entry, 1) && (entry & soft_dirty_bit) != 0) supported = true;
         }
      }
      ::munmap(block, pagesz);
   }
   _pagemap_supported = supported;
   detail::log(jx::log_level::info, "Soft-Dirty pagemap support: ${sd}",
               jx::mutable_variant_object()("sd", supported ? "OK" : "Not supported"));
}

// `region` must start on a page boundary, since entry i is taken to cover the bytes from i *
// pagesz. The bits are not cleared here, so a later call copies the same pages again. False comes
// back before any byte of the file is touched.
bool pagemap_accessor::update_file_from_region(std::span<std::byte> region, const descriptor_mapping& file,
                                               size_t offset, bool flush, size_t& written_pages) const {
   if (!_pagemap_supported) return false;
   const size_t count = region.size() / pagesz + (region.size() % pagesz != 0 ? 1 : 0);
   std::vector<uint64_t> entries(count);
   if (count != 0 && !read_entries(reinterpret_cast<uintptr_t>(region.data()) / pagesz, entries.data(), count))
      return false;

   boost::interprocess::mapped_region view(file, boost::interprocess::read_write,
                                           static_cast<boost::interprocess::offset_t>(offset), region.size());
   auto* dst = static_cast<std::byte*>(view.get_address());
   for (size_t i = 0; i < count;) {
      if ((entries[i] & soft_dirty_bit) == 0) {
         ++i;
         continue;
      }
      size_t end = i + 1;
      while (end < count && (entries[end] & soft_dirty_bit) != 0) ++end;
      const size_t from = i * pagesz;
      // The last page may be partial: with 4096-byte pages, a region of 10000 bytes has 3 entries,
      // and a run of pages 1 and 2 copies min(12288, 10000) - 4096 = 5904 bytes.
      const size_t bytes = std::min(end * pagesz, region.size()) - from;
      std::memcpy(dst + from, region.data() + from, bytes);
      written_pages += end - i;
      i = end;
   }
   if (flush && detail::sync_memory(view.get_address(), region.size()) != 0) {
      // Kept before logging, which may change errno.
      const int err = errno;
      detail::log(jx::log_level::warn, "Flushing tovarix buffers failed", jx::mutable_variant_object());
      throw std::system_error(err, std::system_category(), "Flushing tovarix buffers failed");
   }
   return true;
}

}  // namespace tovarix
