#!/usr/bin/env python3
"""What the built code calls: every object of a program or library source (tests and
benchmarks aside) is read for the file-system functions it calls (its undefined symbols, by
`nm -u -C`), and each (source, function) must be judged in scripts/path_opens.allow. However a
call is spelled (an alias, a macro, a line split in two, a wrapper), the object names the
function, so no spelling passes unjudged; a raw `syscall` is a function to judge too. A few
functions (ONE_PLACE: renameat2) may be called from one source alone, which no entry changes: a
call elsewhere, by its symbol or by a raw syscall's number, fails.

A (source, function) is judged by an entry of the source, or of a header of the tree that the
source includes (an inline call there lands in the source's object), that is either
    - an entry of a call line (check_path_opens.py) whose text calls that function by one of its
      spellings below (`fs::exists(` for std::filesystem::status, `::realpath(` for realpath), or
    - a function entry: <file> TAB symbol <function> TAB <why it is safe>, for a call no line
      entry reads (a wrapper, a header of another library inlined, a kind of call the line
      check does not know).
A function entry of a look says, after "a failed look:", what a look that fails does; one of a
mapping, after "cannot shrink:" or "maps no file:", what keeps the file from shrinking. A
function entry whose source does not call the function is stale and fails too.

    check_path_symbols.py <build-dir> [--root DIR] [--allow FILE]

The build directory's compile_commands.json names the objects; each must have been built
(the check runs after the build). The headers a source includes are read from Ninja's
dependency log, or from the object's .d file beside it.
"""

import argparse
import json
import os
import re
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_path_opens  # noqa: E402

FS = r"(?:\b(?:fs|filesystem|std::filesystem|boost::filesystem)::|\.\s*|->\s*)"

# function, kind, its symbols (demangled, whole), the spellings of a call line that call it
FUNCTIONS = [
    ("stat", "look", r"stat|stat64|__xstat|__xstat64", r"(?<![\w.>])(?:::\s*)?stat(?:64)?\s*\("),
    ("lstat", "look", r"lstat|lstat64|__lxstat|__lxstat64", r"\blstat(?:64)?\s*\("),
    ("fstatat", "look", r"fstatat|fstatat64|newfstatat|__fxstatat|__fxstatat64", r"\bfstatat(?:64)?\s*\("),
    ("statx", "look", r"statx", r"\bstatx\s*\("),
    ("access", "look", r"access|faccessat|faccessat2|euidaccess|eaccess", r"\b(?:f?access(?:at2?)?|e(?:uid)?access)\s*\("),
    ("statfs", "look", r"statfs|statfs64|fstatfs|fstatfs64|statvfs|statvfs64|fstatvfs|fstatvfs64",
     r"\bf?statv?fs(?:64)?\s*\("),
    ("realpath", "look", r"realpath|canonicalize_file_name|__realpath_chk", r"\b(?:realpath|canonicalize_file_name)\s*\("),
    ("readlink", "look", r"readlink|readlinkat|__readlink_chk|__readlinkat_chk", r"\breadlink(?:at)?\s*\("),
    ("opendir", "look", r"opendir|fdopendir|scandir|scandirat|scandir64|glob|glob64|nftw|nftw64|ftw|ftw64",
     r"\b(?:f?d?opendir|scandir(?:at)?|n?ftw|glob)\s*\("),
    ("open", "open", r"open|open64|__open_2|__open64_2|openat|openat64|__openat_2|__openat64_2|creat|creat64",
     r"(?<![\w.>])(?:::\s*)?(?:open|open64|openat|openat2|creat)\s*\("),
    ("fopen", "open", r"fopen|fopen64|freopen|freopen64", r"\bf(?:re)?open(?:64)?\s*\("),
    ("file stream", "open",
     r"std::basic_filebuf<.*>::open\(.*|std::basic_[io]?fstream<.*>::(?:basic_[io]?fstream|open)\((?!std::basic_[io]?fstream).+\)",
     r"\b(?:std::)?(?:basic_)?[io]?fstream\b|filebuf|(?:\.|->)\s*open\s*\("),
    ("mmap", "mapping", r"mmap|mmap64", r"\b(?:mmap|mmap64|file_mapping|mapped_region)\b"),
    # An inline system call instruction names no symbol: the disassembly tells it (INLINE_SYSCALL).
    ("syscall", "syscall", r"syscall|syscall instruction", r"\bsyscall\s*\("),
    # Opens of other shapes: a temporary made by name, a handle, a program or library run or loaded
    # by its path, a function found by its name (dlsym can hand back open itself).
    ("mkstemp", "open", r"mkstemp|mkstemp64|mkostemp|mkostemp64|mkstemps|mkstemps64|mkostemps|mkostemps64|mkdtemp|"
     r"tmpfile|tmpfile64|tmpnam|tmpnam_r|tempnam",
     r"\b(?:mk(?:o?stemps?|dtemp)(?:64)?|tmpfile(?:64)?|tmpnam(?:_r)?|tempnam)\s*\("),
    ("open_by_handle_at", "open", r"open_by_handle_at|name_to_handle_at", r"\b(?:open_by|name_to)_handle_at\s*\("),
    ("execve", "open", r"execve|execveat|fexecve|execv|execvp|execvpe|execl|execlp|execle|posix_spawn|posix_spawnp|system",
     r"\b(?:f?execve(?:at)?|execv[pe]*|execl[pe]?|posix_spawnp?|system)\s*\("),
    ("popen", "open", r"popen", r"\bpopen\s*\("),
    ("dlopen", "open", r"dlopen|dlmopen", r"\bdlm?open\s*\("),
    ("dlsym", "syscall", r"dlsym|dlvsym", r"\bdlv?sym\s*\("),
    ("boost::iostreams::mapped_file", "mapping", r"boost::iostreams::(?:mapped_file\w*|detail::mapped_file_impl)::.*",
     r"\bmapped_file(?:_source|_sink)?\b"),
    # Looks of other shapes.
    ("getxattr", "look", r"getxattr|lgetxattr|listxattr|llistxattr|setxattr|lsetxattr|removexattr|lremovexattr",
     r"\b[ls]?(?:get|set|list|remove)xattr\s*\("),
    ("inotify_add_watch", "look", r"inotify_add_watch|fanotify_mark", r"\b(?:inotify_add_watch|fanotify_mark)\s*\("),
    ("chdir", "look", r"chdir|chroot", r"\bch(?:dir|root)\s*\("),
    # Changes made by path, not through a descriptor the code judged.
    ("truncate", "change", r"truncate|truncate64", r"(?<![\w.>])(?:::\s*)?truncate(?:64)?\s*\("),
    ("chmod", "change", r"chmod|lchmod|fchmodat|chown|lchown|fchownat", r"\b(?:l?ch(?:mod|own)|fch(?:mod|own)at)\s*\("),
    ("utime", "change", r"utime|utimes|lutimes|futimesat|utimensat", r"\b(?:l?utimes?|futimesat|utimensat)\s*\("),
    ("mknod", "change", r"mknod|mknodat|mkfifo|mkfifoat", r"\bmk(?:nod|fifo)(?:at)?\s*\("),
]
# relative and proximate resolve their paths (weakly_canonical inside the library), and
# temp_directory_path looks at the folder TMPDIR names.
for name in ("status", "symlink_status", "canonical", "weakly_canonical", "read_symlink", "file_size", "equivalent",
             "space", "last_write_time", "hard_link_count", "is_empty", "relative", "proximate",
             "temp_directory_path"):
    spellings = {
        # exists, is_regular_file and their kin look by status (a directory_entry's too).
        "status": r"status|exists|is_regular_file|is_directory|is_fifo|is_socket|is_block_file|is_character_file|"
                  r"is_other|refresh",
        "symlink_status": r"symlink_status|is_symlink|refresh",
    }.get(name, name)
    FUNCTIONS.append((f"std::filesystem::{name}", "look",
                      rf"std::filesystem::(?:__cxx11::)?{name}(?:\[abi:cxx11\])?\(.*\)",
                      FS + rf"(?:{spellings})\s*\("))
# Opens and changes by path of the filesystem library.
for name in ("copy_file", "copy", "copy_symlink", "resize_file"):
    FUNCTIONS.append((f"std::filesystem::{name}", "open", rf"std::filesystem::(?:__cxx11::)?{name}\(.*\)",
                      FS + rf"{name}\s*\("))
# Boost's filesystem does its work out of line, in its detail namespace: every call there but
# its iterators' own bookkeeping looks at or changes a file by path, whatever alias spells it.
FUNCTIONS.append(("boost::filesystem", "look",
                  r"boost::filesystem::detail::(?!dir_itr_imp::|recur_dir_itr_imp::|path_traits::|dot_path|"
                  r"dot_dot_path|lex_compare|path_algorithms::).*",
                  r"\bboost::filesystem::\w+\s*[({]"))
FUNCTIONS.append(("std::filesystem::directory_iterator", "look",
                  r"std::filesystem::(?:__cxx11::)?(?:recursive_)?directory_iterator::(?:recursive_)?directory_iterator\(.*path.*\)",
                  r"\b(?:recursive_)?directory_iterator\s*[({]"))

# Calls made from one source only, whatever an allow entry says: the rename that never replaces
# falls back there where the kernel or the file system refuses renameat2's flags, so a call of
# renameat2 anywhere else (by its function or a raw syscall's number) lacks that fallback.
# function, its symbols, a raw call's spelling, the one source, what to call instead
ONE_PLACE = [
    ("renameat2", r"renameat2", r"\b(?:SYS|__NR)_renameat2\b", "libraries/libjx/src/io/no_replace_rename.cpp",
     "jx::rename_without_replacing (jx/io/no_replace_rename.hpp)"),
]

COMPILED = [(name, kind, re.compile(rf"(?:{symbols})"), re.compile(spelling))
            for name, kind, symbols, spelling in FUNCTIONS]
BY_NAME = {f[0]: f for f in COMPILED}


def functions_of(symbol):
    return [f for f in COMPILED if f[2].fullmatch(symbol)]


def under_check(rel):
    parts = rel.split("/")
    return parts[0] in check_path_opens.SCANNED_ROOTS and not set(parts[:-1]) & check_path_opens.SKIPPED_FOLDERS


def objects_of(build, root, keep=under_check):
    """(source under the tree, object path) of every compiled source that `keep` takes (by its
    path under the tree): by default the program and library sources."""
    with open(os.path.join(build, "compile_commands.json")) as f:
        commands = json.load(f)
    found = []
    for e in commands:
        src = os.path.relpath(os.path.realpath(os.path.join(e["directory"], e["file"])), root).replace(os.sep, "/")
        if not keep(src):
            continue
        obj = e.get("output")
        if obj is None:
            args = e["arguments"] if "arguments" in e else shlex.split(e["command"])
            obj = args[args.index("-o") + 1]
        found.append((src, os.path.normpath(os.path.join(e["directory"], obj))))
    return found


def undefined_symbols(objects):
    """{object: set of demangled undefined symbols}, by one nm a batch."""
    found = {o: set() for o in objects}
    for at in range(0, len(objects), 200):
        batch = objects[at:at + 200]
        r = subprocess.run(["nm", "-u", "-C", "-A"] + batch, capture_output=True, text=True)
        if r.returncode != 0:
            raise SystemExit(f"nm failed: {r.stderr.strip()}")
        for line in r.stdout.splitlines():
            obj, sep, rest = line.partition(": ")
            if not sep:
                continue
            symbol = rest.strip()
            if symbol.startswith("U "):
                symbol = symbol[2:].strip()
            found.setdefault(obj, set()).add(symbol.split("@")[0])
    return found


def included_headers(build, root, objects):
    """{object: tree files it includes}, from Ninja's dependency log or the .d files."""
    headers = {o: set() for o in objects}
    deps_text = ""
    if os.path.exists(os.path.join(build, ".ninja_deps")):
        r = subprocess.run(["ninja", "-C", build, "-t", "deps"], capture_output=True, text=True)
        deps_text = r.stdout if r.returncode == 0 else ""
    current = None
    for line in deps_text.splitlines():
        if line and not line.startswith(" "):
            current = os.path.normpath(os.path.join(build, line.split(":")[0]))
        elif line.strip() and current in headers:
            headers[current].add(line.strip())
    for o in objects:
        if not headers[o] and os.path.exists(o + ".d"):
            with open(o + ".d") as f:
                text = f.read().replace("\\\n", " ")
            headers[o].update(text.partition(":")[2].split())
    # Each header is resolved once: the objects share most of theirs.
    resolved = {}

    def tree_name(h):
        if h not in resolved:
            p = h if os.path.isabs(h) else os.path.join(build, h)
            rel = os.path.relpath(os.path.realpath(p), root).replace(os.sep, "/")
            resolved[h] = rel if under_check(rel) else None
        return resolved[h]

    for o, hs in headers.items():
        headers[o] = {rel for rel in map(tree_name, hs) if rel}
    return headers


INLINE_SYSCALL = "syscall instruction"
# The keyword, not the letters: "wasm" names half the tree's sources.
ASM_KEYWORD = re.compile(r"\b(?:asm|__asm|__asm__)\b")
SYSCALL_INSTRUCTION = re.compile(r"^\s*[0-9a-f]+:\s+(?:syscall|sysenter|int\s+\$0x80)\b", re.M)


def inline_syscalls(root, objects, headers):
    """The objects that make a system call by an instruction of their own (inline asm). Only
    the objects whose source or a tree header of theirs spells asm are disassembled: the
    compiler emits no such instruction unasked."""
    texts = {}

    def spells_asm(rel):
        if rel not in texts:
            try:
                with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
                    texts[rel] = bool(ASM_KEYWORD.search(f.read()))
            except OSError:
                texts[rel] = False
        return texts[rel]

    suspects = [o for src, o in objects if spells_asm(src) or any(map(spells_asm, sorted(headers.get(o, ()))))]

    def disassembled(obj):
        r = subprocess.run(["objdump", "-d", "--no-show-raw-insn", obj], capture_output=True, text=True)
        if r.returncode != 0:
            raise SystemExit(f"objdump failed on {obj}: {r.stderr.strip()}")
        return obj, bool(SYSCALL_INSTRUCTION.search(r.stdout))

    with ThreadPoolExecutor(os.cpu_count() or 2) as pool:
        return {obj for obj, found in pool.map(disassembled, suspects) if found}


def one_place_problems(root, objects, symbols, headers):
    """Each call of a ONE_PLACE function from another source than its own: by its symbol in the
    object, or by a raw call's number spelled in the source or a tree header it includes."""
    problems = []
    texts = {}

    def code_of(rel):
        if rel not in texts:
            try:
                with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
                    texts[rel] = check_path_opens.strip_comments_and_strings(f.read())
            except OSError:
                texts[rel] = ""
        return texts[rel]

    for name, syms, raw, place, instead in ONE_PLACE:
        symbol = re.compile(rf"(?:{syms})")
        spelled = re.compile(raw)
        place_calls = False
        told = set()
        for src, obj in objects:
            called = sorted(s for s in symbols.get(obj, ()) if symbol.fullmatch(s))
            if src == place:
                place_calls = place_calls or bool(called) or bool(spelled.search(code_of(src)))
                continue
            if called:
                problems.append(f"{src}: calls {name} ({', '.join(called)}), which only {place} may call: "
                                f"call {instead}")
            for rel in sorted({src} | headers.get(obj, set())):
                if rel == place or rel in told or not spelled.search(code_of(rel)):
                    continue
                told.add(rel)
                problems.append(f"{rel}: makes a raw {name} call, which only {place} may make: call {instead}")
        if any(src == place for src, _ in objects) and not place_calls:
            problems.append(f"{place}: no longer calls {name}: ONE_PLACE in {os.path.basename(__file__)} names it "
                            f"as the one source that does")
    return problems


SYMBOL_ENTRY = re.compile(r"symbol\s+(.+)")


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument("--root", default=os.path.dirname(here))
    parser.add_argument("--allow", default=os.path.join(here, "path_opens.allow"))
    args = parser.parse_args(argv)
    root = os.path.realpath(args.root)
    allow = os.path.basename(args.allow)

    args.build = os.path.abspath(args.build)
    objects = objects_of(args.build, root)
    missing = [o for _, o in objects if not os.path.exists(o)]
    if missing:
        for o in missing:
            print(f"not built: {o}")
        print(f"{len(missing)} object(s) of {args.build} are missing: build every target before this check")
        return 1
    symbols = undefined_symbols([o for _, o in objects])
    headers = included_headers(args.build, root, [o for _, o in objects])
    for obj in inline_syscalls(root, objects, headers):
        symbols.setdefault(obj, set()).add(INLINE_SYSCALL)

    entries = check_path_opens.read_allow(args.allow)
    judged = [e for e in entries if not e[2].startswith(check_path_opens.UNJUDGED)]
    problems = []
    unknown = [e for e in entries if (m := SYMBOL_ENTRY.fullmatch(e[1])) and m.group(1) not in BY_NAME]
    for rel, text, _, number in unknown:
        problems.append(f"{allow}:{number}: {rel}: no function of this check is called {text[7:]}")

    called = {}  # (source, function) -> symbols
    for src, obj in objects:
        for symbol in symbols.get(obj, ()):
            for name, *_ in functions_of(symbol):
                called.setdefault((src, name), set()).add(symbol)
    unjudged = []
    for (src, name), syms in sorted(called.items()):
        _, kind, _, spelling = BY_NAME[name]
        obj = next(o for s, o in objects if s == src)
        where = {src} | headers.get(obj, set())
        covered = False
        for rel, text, reason, _ in judged:
            if rel not in where:
                continue
            m = SYMBOL_ENTRY.fullmatch(text)
            if (m and m.group(1) == name) or (not m and spelling.search(check_path_opens.strip_comments_and_strings(text))):
                covered = True
                break
        if not covered:
            unjudged.append((src, name, syms))
    for src, name, syms in unjudged:
        problems.append(f"{src}: calls {name} ({', '.join(sorted(syms))}) with no judged entry in {allow}: judge "
                        f"each call (its line, or \"{src}\tsymbol {name}\t<why it is safe>\")")
    problems += one_place_problems(root, objects, symbols, headers)
    calls_by_source = {src for src, _ in called}
    for rel, text, reason, number in entries:
        m = SYMBOL_ENTRY.fullmatch(text)
        if not m or m.group(1) not in BY_NAME:
            continue
        name = m.group(1)
        kind = BY_NAME[name][1]
        users = {src for (src, n) in called if n == name and
                 (src == rel or rel in headers.get(next(o for s, o in objects if s == src), set()))}
        if not users:
            problems.append(f"{allow}:{number}: stale entry, no object of {rel} calls {name}")
        if reason.startswith(check_path_opens.UNJUDGED):
            problems.append(f"{allow}:{number}: still to judge in {rel}: {name} ({reason})")
        elif kind == "look" and not check_path_opens.says_what_a_failed_look_does(reason):
            problems.append(f"{allow}:{number}: a look whose reason does not say what a failed look does in {rel}: "
                            f"{name} ({reason})")
        elif kind == "mapping" and not check_path_opens.says_why_it_cannot_shrink(reason):
            problems.append(f"{allow}:{number}: a mapping whose reason does not say what keeps the file from "
                            f"shrinking in {rel}: {name} ({reason})")
    for p in problems:
        print(p)
    if problems:
        print(f"{len(unjudged)} unjudged call(s) of a file-system function, {len(problems) - len(unjudged)} other "
              f"problem(s) in {args.allow}")
        return 1
    print(f"all {len(called)} file-system functions called by {len(calls_by_source)} of {len(objects)} objects are "
          f"judged")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
