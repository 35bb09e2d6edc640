#pragma once
// A binary input stream over an open descriptor: for a file that was opened once without
// waiting and judged by that descriptor (see regular_input), so that what is read is what was
// judged, never what has taken its name since.

#include <ext/stdio_filebuf.h>

#include <ios>
#include <istream>

namespace jx {

/// Reads the descriptor it is given, which it owns and closes.
class descriptor_stream : public std::istream {
 public:
   explicit descriptor_stream(int fd) : std::istream(nullptr), buffer(fd, std::ios::in | std::ios::binary) {
      rdbuf(&buffer);
   }

 private:
   __gnu_cxx::stdio_filebuf<char> buffer;
};

}  // namespace jx
