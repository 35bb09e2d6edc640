#pragma once
// A file that boost::interprocess maps, held by the descriptor it was opened and judged
// through. bip::file_mapping opens its file again by name, so what it maps need not be what
// was judged; mapped_region maps anything that gives it a mapping handle, so this hands it
// the descriptor itself.

#include <utility>

#include <boost/interprocess/detail/os_file_functions.hpp>

namespace tovarix {

class descriptor_mapping {
 public:
   descriptor_mapping() = default;
   /// Takes `fd` (an open regular file, or -1) and closes it when done.
   explicit descriptor_mapping(int fd) noexcept : _fd(fd) {}
   descriptor_mapping(const descriptor_mapping&) = delete;
   descriptor_mapping& operator=(const descriptor_mapping&) = delete;
   descriptor_mapping(descriptor_mapping&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
   descriptor_mapping& operator=(descriptor_mapping&& other) noexcept {
      swap(other);
      return *this;
   }
   ~descriptor_mapping();

   void swap(descriptor_mapping& other) noexcept { std::swap(_fd, other._fd); }
   int fd() const noexcept { return _fd; }

   /// What mapped_region maps.
   boost::interprocess::mapping_handle_t get_mapping_handle() const noexcept {
      return boost::interprocess::ipcdetail::mapping_handle_from_file_handle(_fd);
   }

 private:
   int _fd = -1;
};

}  // namespace tovarix
