#pragma once
// The one rule, and its words, for a name a folder keeps from a run: one that the run would put,
// replace or remove where the folder lets it write but not touch that name (another account's
// name in a sticky folder: a team's 1770 or 3770, /tmp). Such a run is refused before its first
// write; the rename that would put its output there would fail half-way through.

#include <jx/io/folder_access.hpp>
#include <jx/io/owner_rights.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace jx {

/// The words that give the file open as `fd`, named `file` (absolute), a file of its own where it
/// has other names (a hard-link backup's), chained with " && " to the words after them; empty
/// where it has no other name, or none can be given.
using own_file_words_maker = std::function<std::string(const std::filesystem::path& file, int fd)>;

/// Where the run with `mine` would put, replace or remove the name `name` (named so in words)
/// in the folder `dir` that `folder` describes, and `looked` describes what stands there (a link
/// not followed): the words that refuse it, where the folder lets it write but not touch that
/// name, naming its owner, `instead` (what else serves; empty: nothing does), and who may run
/// `command` (who_may_touch; the name's owner left out where `owner_may_run` is false, as for a
/// command that account may not run there; no one where `command` is empty, as for a command
/// whose run would put another's data in that name). Empty where the folder lets it touch the name, and
/// where it may not write the folder at all (what it writes first tells that).
std::optional<std::string> kept_name_refusal(const folder_access& folder, const owner_rights& mine,
                                             const struct stat& looked, const std::filesystem::path& name,
                                             const std::filesystem::path& dir, const std::string& instead,
                                             const std::string& command, bool owner_may_run = true);

/// The one rule for a file a run would replace or rewrite (a trim's pair, an index beside its log,
/// a vacuum's log, an output over a file that stands): only where this run may write that file
/// itself, the kernel judging an open for writing, so that no run leaves another account's file
/// in place of one its owner needs. `names` are names in the folder open as `dir_fd` (their paths
/// for words); the words refuse the first of them that stands as a regular file this run may not
/// open for writing: "refusing to replace <file>" (with `in_place`, "refusing to cut <file> where
/// it stands", and a read-only file system too, which a replace's own first write tells) ": it
/// belongs to <owner>, and this run of <user> may not write it (<why>). Nothing was changed",
/// then `instead` (what else serves; empty: nothing does) and who may run `command` (empty:
/// no one is offered it): the file's owner where `owner_may_run` and it may write every one of
/// `names`, and root, unless the file system lets no one write. Empty where this run may write
/// them all. A file this run may neither read nor write is judged as any other (by its name).
/// With `node_files` (the files the folder's node needs there, its log first, named as `names`
/// are): a name of `names` that does not stand and that this run (not root) would make its own
/// is refused ("refusing to make <file>") where the owner of the log it serves could not write
/// it; and where the refused file is another account's in this run's own folder, the words give
/// every one of `node_files` and `names` that is another's to this run's account (a `chown` as
/// root) in place of the command, where this run may read them all, or those it may not read are
/// root's, with no other name, in a folder no one else may write. Those words, run by root,
/// change only the files they name (`chown -h`): a file with another name is first given a file
/// of its own by `own_file`, and where it gives none the words are not offered; where one of the
/// files is this account's link to another's file the words say that none are offered, as root
/// never gives a file through a link. Throws look_failure naming a file whose access cannot be
/// read.
std::optional<std::string> unwritable_file_refusal(int dir_fd, const std::vector<std::filesystem::path>& names,
                                                   bool in_place, const std::string& instead,
                                                   const std::string& command, bool owner_may_run,
                                                   const std::vector<std::filesystem::path>& node_files = {},
                                                   const own_file_words_maker& own_file = {});

/// Where this run (not root) may not read one of `node_files` (the node's files in the folder
/// `dir`, its log first), another account's in this run's own folder that the words may give it
/// (unwritable_file_refusal's `chown` as root): "refusing to read <file>: it belongs to <owner>,
/// and this run of <user> may not read it (<why>). Nothing was changed" and those words. Empty
/// elsewhere: the read tells its own failure. Throws look_failure naming a file that cannot be
/// looked at.
std::optional<std::string> unreadable_node_file_refusal(const std::filesystem::path& dir,
                                                        const std::vector<std::filesystem::path>& node_files,
                                                        const own_file_words_maker& own_file = {});

}  // namespace jx
