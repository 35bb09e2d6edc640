#pragma once
// How the text forms of an exception (to_string, to_detail_string) are bounded in this process.

#include <cstddef>

namespace jx {

/// By default a rendering of a text form stops after 10 ms, so that a node's logging never
/// stalls on a huge exception; what it leaves out then depends on the machine's load. A program
/// whose operator reads these texts (a command-line tool) calls this once at its start: from then
/// on the texts are bounded by size alone and read the same on every run. A message whose
/// arguments' JSON would be longer than `max_argument_bytes` shows, in place of them,
/// "<- exception in to_detail_string."; the messages after it are still written. 0 puts the time
/// limit back.
void bound_exception_texts_by_size(size_t max_argument_bytes);

}  // namespace jx
