#pragma once
// The words a damaged log's message gives the operator to mend it: the cuts, the count written
// again, the bytes kept beside the log, each a command the program would run itself, every name
// quoted so that pasted into a shell it acts on exactly the files it says.

#include <korvo/chain/block_log_detail.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace korvo::chain {

/// How far back from a cut end the whole entries' end is looked for first, and a header below an
/// entry: more than blocks take but the largest. Where no whole end lies there, and below damage,
/// whole entries are looked for further down.
constexpr uint64_t search_bytes = uint64_t(64) << 20;

/// The `n` low bytes of `v`, little-endian, as the escapes of printf's format (octal, which
/// every shell's printf reads).
std::string printf_bytes(uint64_t v, int n);

/// `p` quoted for the shell.
std::string quoted(const std::filesystem::path& p);

/// The words that cut the log `path` back to its first `at` bytes; where what they cut holds
/// whole blocks (`keeps_what_it_cuts`), those bytes are first kept in a file beside the log.
std::string cut_to(const std::filesystem::path& path, uint64_t at, bool keeps_what_it_cuts);

/// The mend of a pruned log whose kept blocks `from` to `top`, the highest entry of them ending at
/// `top_end`, are whole and chained below damage: the cut back to `top`, with the count of them all.
std::string cut_to_whole_below(const std::filesystem::path& path, uint32_t from, uint32_t top, uint64_t top_end);

/// The mend of a pruned log whose kept entries from block `from` up to its last block `last`, whose
/// entry ends at `end`, are whole and chained while the entries below them are not: its count
/// written again as theirs alone, every block kept. The whole blocks below them that the count
/// releases (`released`) are first kept beside the log (see keep_released).
std::string count_of_whole_above(const std::filesystem::path& path, uint32_t from, uint32_t last, uint64_t end,
                                 const std::optional<released_blocks>& released = std::nullopt);

/// The file beside the log `path` that keeps the bytes of the blocks `released`.
std::filesystem::path released_name(const std::filesystem::path& path, const released_blocks& released);

/// The words that copy the bytes of the blocks `released` from the log `path` to a file beside it
/// (released_name), made only where no file of that name stands, and synced: a count written after
/// them releases none of those blocks without its copy.
std::string keep_released(const std::filesystem::path& path, const released_blocks& released);

/// The words of a block whose previous id alone rotted, with the write-back that mends it.
std::string rotted_previous_text(const std::filesystem::path& path, const rotted_previous& r);

/// The words that write the previous id `id` back into the header of the entry at `start` of the
/// log `path`, where its bytes alone rotted: every block stays.
std::string write_previous_back(const std::filesystem::path& path, uint64_t start, const block_id_type& id);

}  // namespace korvo::chain
