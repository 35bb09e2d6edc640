// Memory members on ranges the call layer has already checked.

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/webassembly/host_errors.hpp>
#include <korvo/chain/webassembly/interface.hpp>

#include <cstring>

namespace korvo::chain::webassembly {

// Carries out the four C memory operations for contracts, refusing overlap in memcpy and reducing
// memcmp to a sign; for zero length none of them calls the C library.
void* interface::memcpy(memcpy_params args) const {
   auto d = reinterpret_cast<uintptr_t>(args.dst);
   auto s = reinterpret_cast<uintptr_t>(args.src);
   // Subtracting the smaller address avoids unsigned wrap. For 8 bytes, starts 100 and 108 pass,
   // 100 and 107 throw; zero length passes even for equal pointers.
   if ((d > s ? d - s : s - d) < args.length)
      throw_host_error<overlapping_memory_error>("libraries/chain/webassembly/memory", __LINE__, "memcpy",
                                                 "memcpy can only accept non-aliasing pointers");
   if (args.length != 0)
      std::memcpy(args.dst, args.src, args.length);
   return args.dst;
}

void* interface::memmove(memcpy_params args) const {
   if (args.length != 0)
      std::memmove(args.dst, args.src, args.length);
   return args.dst;
}

int32_t interface::memcmp(memcmp_params args) const {
   if (args.length == 0)
      return 0;
   int r = std::memcmp(args.first, args.second, args.length);
   // The C library fixes only the sign, so -7 becomes -1 and 12 becomes 1 on every host.
   return r < 0 ? -1 : r > 0 ? 1 : 0;
}

void* interface::memset(memset_params args) const {
   if (args.length != 0)
      std::memset(args.dst, static_cast<unsigned char>(args.value), args.length);
   return args.dst;
}

} // namespace korvo::chain::webassembly
