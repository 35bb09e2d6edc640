#pragma once
// The state database's failure to be mapped whole, told with its size and the limit.

#include <tovarix/pinnable_mapped_file.hpp>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tovarix {

/// The database file could not be mapped whole, as its database's memory must be from its open
/// on: the address space has no range that large, or the address-space limit (RLIMIT_AS,
/// `ulimit -v`) forbids one. It names the file, the size and the limit; what() ends in the
/// system's reason in words ("Cannot allocate memory").
class database_address_space_error : public database_file_error {
 public:
   database_address_space_error(std::filesystem::path file, uint64_t size, std::optional<uint64_t> limit)
       : database_file_error(ENOMEM, file,
                             "the database file " + file.string() + " cannot be mapped whole: its " +
                                std::to_string(size) + " bytes are more than " +
                                (limit ? "the address-space limit of " + std::to_string(*limit) + " bytes allows"
                                       : std::string("the free address space of this process"))),
         _size(size), _limit(limit) {}
   uint64_t size() const noexcept { return _size; }
   const std::optional<uint64_t>& limit() const noexcept { return _limit; }

 private:
   uint64_t _size;
   std::optional<uint64_t> _limit;
};

}  // namespace tovarix
