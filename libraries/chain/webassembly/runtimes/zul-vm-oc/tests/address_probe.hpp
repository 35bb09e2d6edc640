#pragma once
// Whether an address of this process can be read, without taking a fault.

#include <sys/uio.h>
#include <unistd.h>

namespace oc_probe {

inline bool readable(const void* address) {
   char          byte;
   struct iovec  local = {&byte, 1};
   struct iovec  remote = {const_cast<void*>(address), 1};
   return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == 1;
}

} // namespace oc_probe
