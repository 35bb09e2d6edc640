/*
 * Judges a path before a command reads it: a closed standard stream is ruled out first, then the
 * file itself is looked at, and the throwing form turns either reason into an exception.
 */
#include "input_file.hpp"

#include <jx/io/regular_input.hpp>
#include <jx/io/standard_descriptors.hpp>

std::optional<std::string> closed_standard_stream_reason(const std::filesystem::path& path) {
   const int fd = jx::descriptor_named(path);
   // A descriptor such as 5, or a negative result, gives no reason here, so unusable_input_reason
   // goes on to open the path.
   if (fd < 0 || fd > 2 || !jx::is_stand_in_for_closed_descriptor(fd)) return std::nullopt;
   const char* name = fd == 0 ? "standard input" : fd == 1 ? "standard output" : "standard error";
   return std::string(name) + " is closed: the program was started without it (redirect the file to it, < FILE, or " +
          "give the file by its name)";
}

std::optional<std::string> unusable_input_reason(const std::filesystem::path& path) {
   if (auto closed = closed_standard_stream_reason(path)) return closed;
   // Opened without waiting and looked at through the descriptor, which is then let go.
   return jx::regular_input::open(path).refusal();
}

void require_usable_input(const std::filesystem::path& path, std::string_view what) {
   if (const auto reason = unusable_input_reason(path))
      throw input_refused("cannot read " + std::string(what) + " '" + path.generic_string() + "': " + *reason);
}
