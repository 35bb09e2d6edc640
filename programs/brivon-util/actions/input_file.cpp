#include "input_file.hpp"

#include <jx/io/regular_input.hpp>

std::optional<std::string> unusable_input_reason(const std::filesystem::path& path) {
   // Opened without waiting and looked at through the descriptor, which is then let go.
   return jx::regular_input::open(path).refusal();
}

void require_usable_input(const std::filesystem::path& path, std::string_view what) {
   if (const auto reason = unusable_input_reason(path))
      throw input_refused("cannot read " + std::string(what) + " '" + path.generic_string() + "': " + *reason);
}
