#include <korvo/vm/allocator.hpp>
#include <korvo/vm/jit/jit_entry.hpp>

#include <new>

#include <sys/mman.h>

namespace korvo::vm::jit {

namespace {
/// Room below the deepest contract frame for the host functions it calls.
constexpr std::size_t host_headroom = std::size_t(4) << 20;
} // namespace

jit_stack::~jit_stack() {
   if (base)
      munmap(base, size);
}

void* jit_stack::top_for(std::size_t bytes) {
   std::size_t page = system_page_size();
   if (bytes > SIZE_MAX / 4)
      throw std::bad_alloc();
   // The estimate covers contract frames only; host functions run below the deepest one and
   // get the headroom, then the guard page stops anything deeper.
   std::size_t need = (bytes + page - 1) / page * page + host_headroom + page;
   if (base && size >= need)
      return base + size;
   if (base) {
      munmap(base, size);
      base = nullptr;
      size = 0;
   }
   void* p = mmap(nullptr, need, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
   if (p == MAP_FAILED)
      throw std::bad_alloc();
   if (mprotect(p, page, PROT_NONE) != 0) {
      munmap(p, need);
      throw std::bad_alloc();
   }
   base = static_cast<char*>(p);
   size = need;
   return base + size;
}

} // namespace korvo::vm::jit
