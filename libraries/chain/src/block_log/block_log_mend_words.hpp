#pragma once
// The words a damaged log's message gives the operator to mend it: the cuts, the count written
// again, the bytes kept beside the log, each a command the program would run itself, every name
// quoted so that pasted into a shell it acts on exactly the files it says.

#include <cstdint>
#include <filesystem>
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
/// written again as theirs alone, every block kept.
std::string count_of_whole_above(const std::filesystem::path& path, uint32_t from, uint32_t last, uint64_t end);

}  // namespace korvo::chain
