#pragma once
// Settings of the optimizing compiler's code caches.

#include <korvo/chain/webassembly/zul-vm-oc/ipc_protocol.hpp>

#include <cstdint>

namespace korvo::chain::zulvmoc {

struct config {
   /// Size of the code cache file and of its arena; a file is made this size and grown
   /// to it, never shrunk.
   uint64_t cache_size = 1024u * 1024u * 1024u;
   /// Most compile requests the asynchronous cache keeps in flight at once.
   uint64_t threads = 1;
   /// Limits sent with every compile request for code that is not whitelisted.
   subjective_compile_limits compile_limits;
};

}  // namespace korvo::chain::zulvmoc
