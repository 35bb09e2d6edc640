#pragma once
// The deep-mind hook of a RAM change made by the controller itself (native accounts at
// genesis, RAM corrections, removed deferred transactions): announces the change that the
// resource limits manager reports next, with its event id, family, operation and legacy tag.

#include <string>

namespace korvo::chain {

class ram_trace_hook {
 public:
   virtual ~ram_trace_hook() = default;
   virtual void on_ram_trace(std::string event_id, const char* family, const char* operation,
                             const char* legacy_tag) = 0;
};

}  // namespace korvo::chain
