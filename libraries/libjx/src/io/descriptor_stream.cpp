/*
 * Holds the single program-wide instance of a replaceable callback pointer.
 */
#include <jx/io/descriptor_stream.hpp>

namespace jx {

// Starts null, so test it before calling through it.
void (*test_hooks::before_descriptor_read)(int fd, off_t at) = nullptr;

}  // namespace jx
