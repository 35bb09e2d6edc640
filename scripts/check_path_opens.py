#!/usr/bin/env python3
"""Every call in the program and library sources that opens a file by its path, or looks at
a file by its path, must be judged once in scripts/path_opens.allow: an input looked at by path
and then opened by path may be another file by then, or a pipe that holds the open forever.

An entry of the list is three fields separated by tabs:
    <file under the tree>  <the call's line, trimmed, spaces collapsed>  <why it is safe>
It stands for every call in that file whose line reads so, wherever the line moves. A call
that no entry names fails the check, and so does an entry that names no line of its file (a
stale entry would let a new call of the same text pass unjudged).

This check reads the sources by a fixed list of spellings and is the reading aid: it points at
each call and holds its reason to the rules below. The guard is check_path_symbols.py, which
reads what the built objects call, so that no spelling passes: an entry here judges the calls of
its line for that check too, and an entry "<file> TAB symbol <function> TAB <reason>" judges a
call that no line here reads (this check leaves those entries to it).

A mapping is judged by a stricter rule: a mapped page past the end of a file that has shrunk
kills the process that touches it, so no file that another process can change may be mapped.
The reason of an entry that names a mapping says, after "cannot shrink:", what keeps the file
from shrinking while it is mapped (it is our own private temporary; it is locked exclusively
and only its holder sizes it, ...), or, after "maps no file:", why nothing of a file is mapped
there (anonymous memory, a declaration, an unmapping). A mapping entry with neither fails.

A look at a file by its path (a stat, an lstat, access, a look at its file system such as
statfs, std::filesystem's status, exists, is_directory and their kin, a resolve such as
canonical or realpath, a read of a link, a listing) is judged
by a rule of its own: only ENOENT says that a file is absent, so the reason of an entry that
names a look says, after "a failed look:", what a look that fails for another reason does (it
stops with its reason; it leaves the file as it is; it only chooses words). A look entry
without it fails.

In the block log's and the tool's sources, which walk a folder once by descriptors and then
reach its files through that folder's descriptor, an open or a look by a path built from a
folder and a name (`dir / "blocks.log"` on the call's line, or a name of the file that holds
such a path: a variable made so, a function that returns one) is refused as well: it walks the
path again from its start, and may so reach another folder than the one the command works in.
The reason of its entry says, after "not through the folder:", why the path is not a name below
a folder the command walked (the first folder given, a kernel file), or the entry fails.

    check_path_opens.py [--root DIR] [--allow FILE] [--print-missing]

--print-missing prints list lines (with the reason "TODO") for the calls no entry names.
"""

import argparse
import os
import re
import sys

SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".cc", ".cxx", ".c", ".ipp")
SCANNED_ROOTS = ("programs", "libraries")
SKIPPED_FOLDERS = {"tests", "benchmarks"}

# What opens or judges a file by its path.
FILESYSTEM_NAMES = ("fs", "filesystem", "std::filesystem", "boost::filesystem")
# relative and proximate resolve their paths; temp_directory_path looks at the folder TMPDIR names.
PATH_LOOKS = (r"status|symlink_status|file_size|is_regular_file|is_directory|is_symlink|is_fifo|is_socket|"
              r"is_block_file|is_character_file|is_other|is_empty|exists|equivalent|canonical|weakly_canonical|"
              r"read_symlink|last_write_time|hard_link_count|space|directory_iterator|recursive_directory_iterator|"
              r"relative|proximate|temp_directory_path")
# A namespace alias of either filesystem library, anywhere in the tree (a header's alias serves
# every source that includes it).
ALIAS = re.compile(r"\bnamespace\s+(\w+)\s*=\s*(?:::\s*)?(?:std|boost)\s*::\s*filesystem\b")


def path_look(aliases=()):
    names = "|".join(sorted(set(FILESYSTEM_NAMES) | set(aliases), key=len, reverse=True))
    return re.compile(rf"\b(?:{names})::(?:{PATH_LOOKS})\s*\(")


CALLS = [
    ("path look", path_look()),
    ("raw look", re.compile(r"(?<![\w.>])(?:::\s*)?(?:stat|lstat|stat64|lstat64|fstatat|fstatat64|statx|access|faccessat|"
                            r"statfs|fstatfs|statvfs|fstatvfs|realpath|readlink|readlinkat|opendir|fdopendir)\s*\(")),
    ("open", re.compile(r"(?<![\w.>])(?:::\s*)?(?:open|open64|openat|openat2|creat)\s*\(")),
    ("fopen", re.compile(r"\b(?:fopen|fopen64|freopen)\s*\(")),
    ("member open", re.compile(r"(?:\.|->)\s*open\s*\(")),
    ("file stream", re.compile(r"\b(?:std::)?(?:basic_)?[io]?fstream\b(?!\.h)")),
    ("file mapping", re.compile(r"\b(?:file_mapping|mapped_region|mmap|mmap64)\b")),
]


def strip_comments_and_strings(text):
    """The text with comments and string or character literals blanked, lines kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j == -1 else j
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j == -1 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            end = n if end == -1 else end + len(m.group(1)) + 2
            out.append('""' + "\n" * text.count("\n", i, end))
            i = end
        elif c in "\"'" and not (c == "'" and i > 0 and text[i - 1].isalnum()):  # 1'000: a digit separator
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def normalized(line):
    return " ".join(line.strip().split())


def source_files(root):
    for top in SCANNED_ROOTS:
        base = os.path.join(root, top)
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames[:] = sorted(d for d in dirnames if d not in SKIPPED_FOLDERS)
            for name in sorted(filenames):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/")


def find_calls(root):
    """(file, line number, trimmed line text, kind, every kind) of every call: a line that makes
    calls of several kinds is named by the first and held to the rules of each."""
    calls = []
    sources = []
    for rel in source_files(root):
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            raw = f.read()
        sources.append((rel, raw, strip_comments_and_strings(raw)))
    aliases = {a for _, _, code in sources for a in ALIAS.findall(code)}
    patterns = [(kind, path_look(aliases) if kind == "path look" else pattern) for kind, pattern in CALLS]
    for rel, raw, code in sources:
        code = code.split("\n")
        lines = raw.split("\n")
        for number, text in enumerate(code, 1):
            if text.lstrip().startswith("#"):
                continue
            kinds = [kind for kind, pattern in patterns if pattern.search(text)]
            if kinds:
                calls.append((rel, number, normalized(lines[number - 1]), kinds[0], frozenset(kinds)))
    return calls


# Reasons that are no reasons: the call was found and not yet mended or judged.
UNJUDGED = ("UNSAFE", "REVIEW", "TODO")

MAPPING = "file mapping"
# What a mapping's reason must say, followed by why.
MAPPING_MARKERS = ("cannot shrink:", "maps no file:")


LOOKS = ("path look", "raw look")
# What a look's reason must say, followed by what a look that fails does: only ENOENT says that
# a file is absent, so a failure of another kind must stop, or leave things as they are, never
# be taken for an answer.
LOOK_MARKERS = ("a failed look:",)


# The sources that reach a walked folder's files through its descriptor.
WALKING_SOURCES = ("libraries/chain/src/block_log/", "programs/brivon-util/actions/")
# What the reason of an open or look by a path built below a folder must say, followed by why.
BELOW_FOLDER_MARKERS = ("not through the folder:",)
# A folder's path joined with a name, and the names a source gives such a path: a variable made
# of one (`x = dir / "name"`, `x(dir / "name")`) or a function that returns one.
_OPERAND = r"[\w:.()>\-]+"
_JOIN = r"/\s*\"[^\"/]+\""
_JOINED_NAME = re.compile(r"\b(\w+)\s*=\s*" + _OPERAND + r"\s*" + _JOIN)
# A declaration (a type before the name) or a member's initializer (after a lone colon or a
# comma), not a call that is handed such a path.
_JOINED_MADE = re.compile(r"(?:[\w>&*]\s+|(?<!:):(?!:)\s*|,\s*)(\w+)\s*[({]\s*" + _OPERAND + r"\s*" + _JOIN)
_JOINING_FUNCTION = re.compile(r"\b(\w+)\s*\([^)]*\)\s*(?:const\s*)?\{\s*return\s+" + _OPERAND + r"\s*" + _JOIN)
OPENS_AND_LOOKS = {"path look", "raw look", "open", "member open", "fopen", "file stream"}

# A call the kernel resolves by the names of a path, from its start: a look or open that takes a
# path (stat, lstat, access, readlink, realpath, opendir, statfs, open, creat, fopen, a file
# stream), one of the *at calls handed AT_FDCWD, and a standard library look that has no form on
# a file_status or is handed an error code (so is given a path). A call through a descriptor
# (fstatat(fd, name), openat(fd, name), fdopendir) or through the program's own walk
# (regular_input::open, jx::status_of, a member open) is none.
_KERNEL_BY_PATH = re.compile(
    r"(?<![\w.>:])(?:::\s*)?(?:stat|lstat|stat64|lstat64|access|statfs|statvfs|realpath|readlink|opendir|"
    r"fopen|fopen64|freopen)\s*\("
    r"|(?<![\w.>:])::\s*(?:open|open64|creat)\s*\("
    r"|(?<![\w.>:])(?:::\s*)?(?:fstatat|fstatat64|statx|faccessat|readlinkat|openat|openat2)\s*\(\s*AT_FDCWD\b"
    r"|\b(?:std::)?(?:basic_)?[io]?fstream\b(?!\.h)")
_STATUS_LESS_LOOKS = (r"file_size|canonical|weakly_canonical|read_symlink|equivalent|last_write_time|hard_link_count|"
                      r"space|directory_iterator|recursive_directory_iterator|relative|proximate|symlink_status|status")


def kernel_walks_names(text, aliases=()):
    """Whether the call line `text` (comments and strings blanked) has the kernel or the standard
    library resolve a path by its names."""
    if _KERNEL_BY_PATH.search(text):
        return True
    names = "|".join(sorted(set(FILESYSTEM_NAMES) | set(aliases), key=len, reverse=True))
    if re.search(rf"\b(?:{names})::(?:{_STATUS_LESS_LOOKS})\s*\(", text):
        return True
    # A look handed an error code is the form that takes a path.
    return bool(re.search(rf"\b(?:{names})::(?:{PATH_LOOKS})\s*\([^;]*,\s*\w*ec\w*\s*\)", text))


def paths_walked_by_name(calls):
    """(file, line text) of every call of a walking source that the kernel resolves by names."""
    return {(c[0], c[2]) for c in calls
            if c[0].startswith(WALKING_SOURCES) and c[4] & OPENS_AND_LOOKS
            and kernel_walks_names(strip_comments_and_strings(c[2]))}


def paths_below_folders(root, calls):
    """(file, line text) of every call of a walking source that opens or looks at a path built
    from a folder and a name."""
    found = set()
    for rel in sorted({c[0] for c in calls if c[0].startswith(WALKING_SOURCES)}):
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            raw = f.read()
        # A path's own constructor (`fs::path(dir) / "name"`) names no file.
        names = set(_JOINED_NAME.findall(raw)) | set(_JOINED_MADE.findall(raw)) | set(_JOINING_FUNCTION.findall(raw))
        names -= {"path", "return"}
        alternatives = [_JOIN] + [r"\b" + re.escape(n) + r"\b" for n in sorted(names)]
        pattern = re.compile("|".join(alternatives))
        for c in calls:
            if c[0] == rel and c[4] & OPENS_AND_LOOKS and pattern.search(c[2]):
                found.add((c[0], c[2]))
    return found


def says_after_a_marker(reason, markers):
    for marker in markers:
        at = reason.find(marker)
        if at != -1 and reason[at + len(marker):].strip():
            return True
    return False


def says_why_it_cannot_shrink(reason):
    return says_after_a_marker(reason, MAPPING_MARKERS)


def says_what_a_failed_look_does(reason):
    return says_after_a_marker(reason, LOOK_MARKERS)


def read_allow(path):
    entries = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            fields = line.split("\t")
            if len(fields) != 3 or not all(x.strip() for x in fields):
                raise SystemExit(f"{path}:{number}: an entry is <file> TAB <call text> TAB <reason>")
            entries.append((fields[0].strip(), normalized(fields[1]), fields[2].strip(), number))
    return entries


SYMBOL_ENTRY = "symbol "


def lines_of(root, files):
    """(file, trimmed line) of every line of `files` that exist under `root`."""
    found = set()
    for rel in files:
        try:
            with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
                found.update((rel, normalized(line)) for line in f)
        except OSError:
            pass
    return found


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", default=os.path.dirname(here))
    parser.add_argument("--allow", default=os.path.join(here, "path_opens.allow"))
    parser.add_argument("--print-missing", action="store_true")
    args = parser.parse_args(argv)

    calls = find_calls(args.root)
    # Entries of a function the built code calls are check_path_symbols.py's.
    entries = [e for e in read_allow(args.allow) if not e[1].startswith(SYMBOL_ENTRY)]
    listed = {(e[0], e[1]) for e in entries}
    unlisted = [c for c in calls if (c[0], c[2]) not in listed]
    # An entry may name a line that these patterns do not read as a call (the symbol check
    # found it): it is stale only when no line of its file reads so.
    present = {(c[0], c[2]) for c in calls} | lines_of(args.root, {e[0] for e in entries})
    stale = [e for e in entries if (e[0], e[1]) not in present]
    # A reason that says the call is still to be mended or judged lets nothing through.
    unjudged = [e for e in entries if e[2].startswith(UNJUDGED)]
    mappings = {(c[0], c[2]) for c in calls if MAPPING in c[4]}
    unbounded = [e for e in entries
                 if (e[0], e[1]) in mappings and not e[2].startswith(UNJUDGED) and not says_why_it_cannot_shrink(e[2])]
    looks = {(c[0], c[2]) for c in calls if c[4] & set(LOOKS)}
    unanswered = [e for e in entries
                  if (e[0], e[1]) in looks and not e[2].startswith(UNJUDGED) and not says_what_a_failed_look_does(e[2])]

    below = paths_below_folders(args.root, calls)
    by_names = paths_walked_by_name(calls) - below
    rewalked = [e for e in entries
                if (e[0], e[1]) in below and not e[2].startswith(UNJUDGED)
                and not says_after_a_marker(e[2], BELOW_FOLDER_MARKERS)]
    renamed = [e for e in entries
               if (e[0], e[1]) in by_names and not e[2].startswith(UNJUDGED)
               and not says_after_a_marker(e[2], BELOW_FOLDER_MARKERS)]

    if args.print_missing:
        seen = set()
        for rel, _, text, kind, _ in unlisted:
            if (rel, text) not in seen:
                seen.add((rel, text))
                print(f"{rel}\t{text}\tTODO ({kind})")
        return 0

    for rel, number, text, kind, _ in unlisted:
        print(f"{rel}:{number}: {kind} by path not judged in {os.path.basename(args.allow)}: {text}")
    for rel, text, _, number in stale:
        print(f"{os.path.basename(args.allow)}:{number}: stale entry, no call in {rel} reads: {text}")
    for rel, text, reason, number in unjudged:
        print(f"{os.path.basename(args.allow)}:{number}: still to mend in {rel}: {text} ({reason})")
    for rel, text, reason, number in unbounded:
        print(f"{os.path.basename(args.allow)}:{number}: a mapping whose reason does not say what keeps the file from "
              f"shrinking in {rel}: {text} ({reason})")
    for rel, text, reason, number in unanswered:
        print(f"{os.path.basename(args.allow)}:{number}: a look whose reason does not say what a failed look does "
              f"in {rel}: {text} ({reason})")
    for rel, text, reason, number in rewalked:
        print(f"{os.path.basename(args.allow)}:{number}: an open or look by a path built below a folder in {rel}, "
              f"not through the folder's descriptor: {text} ({reason})")
    for rel, text, reason, number in renamed:
        print(f"{os.path.basename(args.allow)}:{number}: an open or look whose path the kernel walks by its names "
              f"again in {rel}, not through a walk of descriptors: {text} ({reason})")
    if unlisted or stale or unjudged or unbounded or unanswered or rewalked or renamed:
        print(f"{len(unlisted)} unlisted call(s), {len(stale)} stale entr(y/ies), {len(unjudged)} still to mend, "
              f"{len(unbounded)} mapping(s) without what keeps the file from shrinking, "
              f"{len(unanswered)} look(s) without what a failed look does, "
              f"{len(rewalked)} open(s) or look(s) by a path below a folder, "
              f"{len(renamed)} whose path the kernel walks by names; "
              f"judge each call and name it in {args.allow} with why it is safe, for a mapping after "
              f"\"cannot shrink:\" or \"maps no file:\", for a look after \"a failed look:\", for a path "
              f"below a folder or one the kernel walks by names after \"not through the folder:\" "
              f"(--print-missing prints lines to start from)")
        return 1
    print(f"all {len(calls)} calls that open or look at a file by path are judged")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
