#pragma once
// Test helper: runs a shell command and captures its standard output, for the tests that take
// their expected values from an independent writer (a Python script) or run outside tools.

#include <cstdio>
#include <string>

#include <sys/wait.h>

namespace brivon_test {

struct command_result {
   int status = -1;  ///< the exit code; -1 when the command could not run or did not exit
   std::string output;
};

inline command_result run_command(const std::string& command) {
   command_result r;
   FILE* pipe = ::popen(command.c_str(), "r");
   if (pipe == nullptr) return r;
   char buffer[65536];
   size_t n;
   while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) r.output.append(buffer, n);
   const int status = ::pclose(pipe);
   r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
   return r;
}

}  // namespace brivon_test
