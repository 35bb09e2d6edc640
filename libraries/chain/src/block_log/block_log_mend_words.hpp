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

/// The name of the file beside the log `log` that keeps its bytes from `from` on (up to `to`, the
/// end where none is given).
std::filesystem::path kept_bytes_name(const std::filesystem::path& log, uint64_t from,
                                      std::optional<uint64_t> to = std::nullopt);

/// The words that keep the bytes of the log `log` from `from` on (up to `to`, the end where none is
/// given) in the file kept_bytes_name names, beside it: made anew under a partial name with the
/// log's owner, group, mode and ACL before a byte is written, synced, and named once whole, its
/// folder synced; a file of that name that stands counts as made where it holds exactly those
/// bytes, and one that holds others stops the words, kept as it is. Every step ends with `&&`, so
/// that a failed one stops what follows; run again after any stop, the words finish.
std::string keep_bytes_beside(const std::filesystem::path& log, uint64_t from,
                              std::optional<uint64_t> to = std::nullopt);

/// What the words of keep_bytes_beside do, in a sentence for the operator (`fd`, when not -1, the
/// log open: the room the copy needs, and whether a file of its name standing holds its bytes).
std::string kept_bytes_note(const std::filesystem::path& log, uint64_t from, std::optional<uint64_t> to = std::nullopt,
                            int fd = -1);

/// Where the file open at `fd` (a log, an index) has more names than one (a hard-link copy's), the
/// words that first give `log` a file of its own (a copy with its access and times, synced and
/// renamed over the name), so that no word after them cuts or writes bytes another name shows,
/// followed by " && " where `chained` (else they end with their folder's sync); else empty. Where
/// `log` is a symbolic link, they begin with words that stop, before anything is changed, unless
/// it leads to the file the command read (the words then name that file, as the walk reached it).
std::string own_file_words(const std::filesystem::path& log, int fd, bool chained = true);

/// "run: " and `words`, the words that mend the file named `file`, open at `fd`. Words that copy it
/// (own_file_words, keep_bytes_beside: `cp -p`, `cp --attributes-only`) keep its owner, group,
/// mode and ACL only when its owner or root runs them, and only where that owner may remove what a
/// stopped paste of them left: to any other account they are not offered as its own, but told as
/// the words of who may run them, naming who. The one judgment of every printed copy.
std::string run_words(const std::filesystem::path& file, int fd, const std::string& words);

/// What run_words puts before "run: ": empty where this account's run of `words` keeps the file's
/// owner, else who may run them and why, ending ", ".
std::string copy_runner(const std::filesystem::path& file, int fd, const std::string& words);

/// What own_file_words does, in a sentence for the operator; empty where it gives no words.
std::string own_file_note(const std::filesystem::path& log, int fd);

/// The words that cut the log `path` back to its first `at` bytes; where what they cut holds
/// whole blocks (`keeps_what_it_cuts`), those bytes are first kept in a file beside the log
/// (keep_bytes_beside). `fd`, when not -1, is the log open: where it has other names, it is first
/// given a file of its own (own_file_words).
std::string cut_to(const std::filesystem::path& path, uint64_t at, bool keeps_what_it_cuts, int fd = -1);

/// What the words of cut_to say beyond the cut, for the operator: the kept copy and a file of the
/// log's own (see kept_bytes_note, own_file_note), each sentence ending ". "; empty for a plain cut.
std::string cut_note(const std::filesystem::path& path, uint64_t at, bool keeps_what_it_cuts, int fd = -1);

/// The mend of a pruned log whose kept blocks `from` to `top`, the highest entry of them ending at
/// `top_end`, are whole and chained below damage: the cut back to `top`, with the count of them all.
std::string cut_to_whole_below(const std::filesystem::path& path, uint32_t from, uint32_t top, uint64_t top_end,
                               int fd = -1);

/// The mend of a pruned log whose kept entries from block `from` up to its last block `last`, whose
/// entry ends at `end`, are whole and chained while the entries below them are not: its count
/// written again as theirs alone, every block kept. The whole blocks below them that the count
/// releases (`released`) are first kept beside the log (see keep_released), said to be fewer than
/// those above unless `outweighs_released` is false (whole blocks between damages, unproved).
/// The words that cut `path` back to byte `at` and write the count `count` of a pruned log after
/// it, through the file the command read (`fd`), with make-index for a blocks directory's own log.
std::string cut_with_count(const std::filesystem::path& path, uint64_t at, uint32_t count, int fd);

std::string count_of_whole_above(const std::filesystem::path& path, uint32_t from, uint32_t last, uint64_t end,
                                 const std::optional<released_blocks>& released = std::nullopt, int fd = -1,
                                 bool outweighs_released = true);

/// The file beside the log `path` that keeps the bytes of the blocks `released` (kept_bytes_name).
std::filesystem::path released_name(const std::filesystem::path& path, const released_blocks& released);

/// The words that keep the bytes of the blocks `released` of the log `path` in a file beside it
/// (released_name, keep_bytes_beside): a count written after them releases none of those blocks
/// without its whole copy.
std::string keep_released(const std::filesystem::path& path, const released_blocks& released);

/// The words of a block whose previous id alone rotted, with the write-back that mends it (`fd`,
/// when not -1, the log open: where it has other names, it is first given a file of its own).
std::string rotted_previous_text(const std::filesystem::path& path, const rotted_previous& r, int fd = -1);

/// The words that write the previous id `id` back into the header of the entry at `start` of the
/// log `path`, where its bytes alone rotted: every block stays.
std::string write_previous_back(const std::filesystem::path& path, uint64_t start, const block_id_type& id);

}  // namespace korvo::chain
