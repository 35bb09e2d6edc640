/*
 * Sends page protection changes through one atomic pointer shared by the whole process, so a
 * caller can substitute a failing function and later restore the returned previous one.
 */
#include <korvo/chain/webassembly/zul-vm-oc/page_protection.hpp>

#include <atomic>
#include <sys/mman.h>

namespace korvo::chain::zulvmoc {

namespace {
std::atomic<protect_function> the_protect_function{&::mprotect};
}

int protect_pages(void* address, std::size_t length, int protection) {
   return the_protect_function.load(std::memory_order_relaxed)(address, length, protection);
}

protect_function replace_protect_function(protect_function f) {
   return the_protect_function.exchange(f != nullptr ? f : &::mprotect);
}

} // namespace korvo::chain::zulvmoc
