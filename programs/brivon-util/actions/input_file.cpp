#include "input_file.hpp"

#include <jx/io/regular_input.hpp>

std::optional<std::string> unusable_input_reason(const std::filesystem::path& path) {
   return jx::not_a_regular_input(path);
}

void require_usable_input(const std::filesystem::path& path, std::string_view what) {
   if (const auto reason = unusable_input_reason(path))
      throw input_refused("cannot read " + std::string(what) + " '" + path.generic_string() + "': " + *reason);
}
