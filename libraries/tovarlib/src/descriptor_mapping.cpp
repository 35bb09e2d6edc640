/*
 * Closes the held descriptor at destruction; a negative `_fd` is skipped.
 */
#include <tovarix/descriptor_mapping.hpp>

#include <unistd.h>

namespace tovarix {

descriptor_mapping::~descriptor_mapping() {
   if (_fd >= 0) ::close(_fd);
}

}  // namespace tovarix
