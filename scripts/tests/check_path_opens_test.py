#!/usr/bin/env python3
"""What scripts/check_path_opens.py says of small trees, of the real tree, of the tree
before its inputs were opened through the descriptors they were judged by, of the tree
that still mapped its block log while building an index from it, and of the tree whose looks
at a file were not yet judged by what a failed look does.

Each case of the table is a small tree and its list; the check's exit status and the calls it
names are compared with what the case expects.
"""
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import io
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
CHECKER = os.path.join(REPO, "scripts", "check_path_opens.py")
ALLOW = os.path.join(REPO, "scripts", "path_opens.allow")

# The tree in which fsync_file, roll_forward, preserve_copy, basic_block_log::open, the lock
# file and cfile::open still opened or judged their files by path.
BEFORE_THE_MEND = "be6d9de"

# The tree in which backward_file_reader still mapped blocks.log, a file the node may cut while
# the index is built, with a reason that said an fstat kept it from faulting.
BEFORE_THE_SHRINK_RULE = "3e99710"

# The tree in which a failed look at a replaced file gave its replacement the default mode
# (durable_file_writer's second stat) and a failed look at the code cache had it recreated.
BEFORE_THE_LOOK_RULE = "367ad84"

# The tree in which print-log and the genesis still looked at and opened the blocks folder's
# files by their paths, each walked anew, after the folder had been walked once.
BEFORE_THE_FOLDER_RULE = "8c76d29"
# The last tree whose block log and tool still looked at their files by paths the kernel walks.
BEFORE_THE_KERNEL_WALK_RULE = "763a7d7"

SAFE_SOURCE = """#include <fcntl.h>
// std::ifstream in(path); in a comment is no call
int make(const char* p) { return ::open(p, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600); }
"""
SAFE_ENTRY = ("programs/tool/make.cpp\tint make(const char* p) { return ::open(p, O_WRONLY | O_CREAT | "
              "O_EXCL | O_NOFOLLOW, 0600); }\tan output created with O_EXCL|O_NOFOLLOW\n")


MAP_SOURCE = """#include <sys/mman.h>
void* view(int fd, unsigned long n) {
   return ::mmap(nullptr, n, PROT_READ, MAP_SHARED, fd, 0);
}
"""
MAP_ENTRY = "libraries/lib/src/m.cpp\treturn ::mmap(nullptr, n, PROT_READ, MAP_SHARED, fd, 0);\t{}\n"


# A look whose failure (EIO, say) would be taken for "absent".
LSTAT_SOURCE = """#include <sys/stat.h>
bool present(const char* p) {
   struct stat st;
   if (::lstat(p, &st) == 0) return true;
   return false;
}
"""
LSTAT_ENTRY = "libraries/lib/src/l.cpp\tif (::lstat(p, &st) == 0) return true;\t{}\n"


# An open of a name in a folder by its joined path.
JOINED_OPEN = """void r(const fs::path& dir) {
   auto in = jx::regular_input::open(dir / "blocks.log");
}
"""
JOINED_OPEN_ENTRY = "libraries/chain/src/block_log/r.cpp\tauto in = jx::regular_input::open(dir / \"blocks.log\");\t{}\n"
OPENED = "regular_input: judged by fstat of the descriptor"


def run(root, allow, *extra):
    r = subprocess.run([sys.executable, CHECKER, "--root", root, "--allow", allow, *extra],
                       capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


# name, files of the tree {path: text}, list text, expected status, texts the output holds
CASES = [
    ("every call listed", {"programs/tool/make.cpp": SAFE_SOURCE}, SAFE_ENTRY, 0, ["all 1 calls"]),
    ("an ifstream of a path added to a program",
     {"programs/tool/make.cpp": SAFE_SOURCE,
      "programs/tool/read.cpp": "#include <fstream>\nvoid f(const char* p) {\n   std::ifstream in(p);\n}\n"},
     SAFE_ENTRY, 1, ["programs/tool/read.cpp:3: file stream by path", "std::ifstream in(p);"]),
    ("an fopen added to a library",
     {"programs/tool/make.cpp": SAFE_SOURCE,
      "libraries/lib/src/r.cpp": "#include <cstdio>\nFILE* g(const char* p) { return fopen(p, \"rb\"); }\n"},
     SAFE_ENTRY, 1, ["libraries/lib/src/r.cpp:2: fopen", "return fopen(p,"]),
    ("a look by path added to a library",
     {"programs/tool/make.cpp": SAFE_SOURCE,
      "libraries/lib/src/s.cpp": "#include <filesystem>\nbool h(const std::filesystem::path& p) {\n"
                                 "   return std::filesystem::file_size(p) > 0;\n}\n"},
     SAFE_ENTRY, 1, ["libraries/lib/src/s.cpp:3: path look"]),
    ("calls in tests and benchmarks are not the program's",
     {"programs/tool/make.cpp": SAFE_SOURCE,
      "programs/tool/tests/t.cpp": "#include <fstream>\nstd::ifstream in(\"x\");\n",
      "libraries/lib/benchmarks/b.cpp": "#include <fstream>\nstd::ifstream in(\"x\");\n"},
     SAFE_ENTRY, 0, ["all 1 calls"]),
    ("a stale entry", {"programs/tool/make.cpp": SAFE_SOURCE},
     SAFE_ENTRY + "programs/tool/make.cpp\tstd::ifstream in(p);\tgone\n", 1,
     ["stale entry, no call in programs/tool/make.cpp reads: std::ifstream in(p);"]),
    ("an entry still to mend", {"programs/tool/make.cpp": SAFE_SOURCE},
     SAFE_ENTRY.replace("an output created with O_EXCL|O_NOFOLLOW", "UNSAFE, to mend: waits on a pipe"), 1,
     ["still to mend in programs/tool/make.cpp", "UNSAFE, to mend: waits on a pipe"]),
    ("an entry as printed to start from", {"programs/tool/make.cpp": SAFE_SOURCE},
     SAFE_ENTRY.replace("an output created with O_EXCL|O_NOFOLLOW", "TODO (open)"), 1, ["1 still to mend"]),
    ("an entry without a reason", {"programs/tool/make.cpp": SAFE_SOURCE},
     SAFE_ENTRY + "programs/tool/make.cpp\tstd::ifstream in(p);\n", 1, ["an entry is <file> TAB"]),
    ("a mapping that says what keeps its file from shrinking", {"libraries/lib/src/m.cpp": MAP_SOURCE},
     MAP_ENTRY.format("cannot shrink: our own temporary, unlinked and sized once before it is mapped"), 0,
     ["all 1 calls"]),
    ("a mapping of no file", {"libraries/lib/src/m.cpp": MAP_SOURCE},
     MAP_ENTRY.format("maps no file: anonymous memory"), 0, ["all 1 calls"]),
    ("a mapping whose reason does not say what keeps its file from shrinking", {"libraries/lib/src/m.cpp": MAP_SOURCE},
     MAP_ENTRY.format("a descriptor this process opened and judged; its size from fstat"), 1,
     ["allow:1: a mapping whose reason does not say what keeps the file from shrinking in libraries/lib/src/m.cpp",
      "1 mapping(s) without"]),
    ("a mapping whose marker is followed by nothing", {"libraries/lib/src/m.cpp": MAP_SOURCE},
     MAP_ENTRY.format("judged by fstat; cannot shrink:"), 1, ["a mapping whose reason does not say"]),
    ("an open whose reason has no such marker", {"programs/tool/make.cpp": SAFE_SOURCE}, SAFE_ENTRY, 0,
     ["all 1 calls"]),
    ("an lstat added to a library", {"libraries/lib/src/l.cpp": LSTAT_SOURCE}, "", 1,
     ["libraries/lib/src/l.cpp:4: raw look by path not judged", "if (::lstat(p, &st) == 0) return true;"]),
    ("a look that says what a failed look does", {"libraries/lib/src/l.cpp": LSTAT_SOURCE},
     LSTAT_ENTRY.format("a look that opens nothing; a failed look: stops with its reason"), 0, ["all 1 calls"]),
    ("a look whose reason does not say what a failed look does", {"libraries/lib/src/l.cpp": LSTAT_SOURCE},
     LSTAT_ENTRY.format("a look by name that opens nothing after it"), 1,
     ["allow:1: a look whose reason does not say what a failed look does in libraries/lib/src/l.cpp",
      "1 look(s) without what a failed look does"]),
    ("a std::filesystem look whose marker is followed by nothing",
     {"libraries/lib/src/s.cpp": "#include <filesystem>\nbool h(const std::filesystem::path& p) {\n"
                                 "   return std::filesystem::exists(p);\n}\n"},
     "libraries/lib/src/s.cpp\treturn std::filesystem::exists(p);\tthrows; a failed look:\n", 1,
     ["a look whose reason does not say what a failed look does"]),
    ("an is_directory, a resolve and a listing added to a library",
     {"libraries/lib/src/d.cpp": "#include <filesystem>\nnamespace fs = std::filesystem;\n"
                                 "bool d(const fs::path& p, std::error_code& ec) {\n"
                                 "   if (!fs::is_directory(p, ec)) return false;\n"
                                 "   (void)fs::weakly_canonical(p, ec);\n"
                                 "   return fs::directory_iterator(p, ec) != fs::directory_iterator();\n}\n"},
     "", 1,
     ["libraries/lib/src/d.cpp:4: path look by path not judged", "libraries/lib/src/d.cpp:5: path look",
      "libraries/lib/src/d.cpp:6: path look", "3 unlisted call(s)"]),
    ("a line that looks and opens is held to the rule of a look",
     {"libraries/lib/src/b.cpp": "int g(const char* p, struct stat& st) {\n"
                                 "   return ::stat(p, &st) == 0 ? ::open(p, O_RDONLY) : -1;\n}\n"},
     "libraries/lib/src/b.cpp\treturn ::stat(p, &st) == 0 ? ::open(p, O_RDONLY) : -1;\topened after a look\n", 1,
     ["a look whose reason does not say what a failed look does"]),
    ("a line that opens and maps is held to the rule of a mapping",
     {"libraries/lib/src/o.cpp": "void* g(const char* p, unsigned long n) {\n"
                                 "   return ::mmap(nullptr, n, PROT_READ, MAP_SHARED, ::open(p, O_RDONLY), 0);\n}\n"},
     "libraries/lib/src/o.cpp\treturn ::mmap(nullptr, n, PROT_READ, MAP_SHARED, ::open(p, O_RDONLY), 0);\t"
     "opened by path and mapped\n", 1,
     ["a mapping whose reason does not say what keeps the file from shrinking"]),
    ("looks at a file system, resolves, link reads and listings added to a library",
     {"libraries/lib/src/r.cpp": "#include <filesystem>\nnamespace fs = std::filesystem;\n"
                                 "void r(const char* p, char* b, struct stat& st, struct statfs& f) {\n"
                                 "   stat(p, &st);\n"
                                 "   ::realpath(p, nullptr);\n"
                                 "   ::readlink(p, b, 1);\n"
                                 "   ::statfs(p, &f);\n"
                                 "   ::opendir(p);\n"
                                 "   (void)fs::space(p);\n}\n"},
     "", 1,
     [f"libraries/lib/src/r.cpp:{n}: " for n in range(4, 10)] + ["6 unlisted call(s)"]),
    ("looks through an alias of either filesystem library, made in a header of the tree",
     {"libraries/lib/include/lib/fs.hpp": "#include <boost/filesystem.hpp>\nnamespace bf = boost::filesystem;\n"
                                          "namespace sf = ::std::filesystem;\n",
      "libraries/lib/src/a.cpp": '#include "lib/fs.hpp"\nbool a(const bf::path& p, const sf::path& q) {\n'
                                 "   return bf::exists(p) ||\n"
                                 "          sf::is_directory(q);\n}\n"},
     "", 1, ["libraries/lib/src/a.cpp:3: path look", "libraries/lib/src/a.cpp:4: path look", "2 unlisted call(s)"]),
    ("the temporary folder and paths made relative or proximate",
     {"libraries/lib/src/t.cpp": "#include <filesystem>\nnamespace fs = std::filesystem;\n"
                                 "fs::path t(const fs::path& p) {\n"
                                 "   return fs::temp_directory_path() /\n"
                                 "          fs::relative(p) /\n"
                                 "          fs::proximate(p);\n}\n"},
     "", 1, [f"libraries/lib/src/t.cpp:{n}: path look" for n in (4, 5, 6)] + ["3 unlisted call(s)"]),
    ("a call after a digit separator on its line",
     {"libraries/lib/src/n.cpp": "int n(const char* p) {\n   return f(1'000, ::open(p, O_RDONLY));\n}\n"}, "", 1,
     ["libraries/lib/src/n.cpp:2: open by path not judged"]),
    ("a member relative_path is no look", {"libraries/lib/src/p.cpp": "auto p(const fs::path& q) {\n"
                                                                     "   return q.relative_path();\n}\n"},
     "", 0, ["all 0 calls"]),
    # The block log's and the tool's sources reach a walked folder's files through its descriptor.
    ("an open of a folder's path joined with a name, in the block log's sources",
     {"libraries/chain/src/block_log/r.cpp": JOINED_OPEN}, JOINED_OPEN_ENTRY.format(OPENED), 1,
     ["allow:1: an open or look by a path built below a folder in libraries/chain/src/block_log/r.cpp, not through "
      "the folder's descriptor: auto in = jx::regular_input::open(dir / \"blocks.log\");",
      "1 open(s) or look(s) by a path below a folder"]),
    ("the same open whose reason says why it is not through the folder",
     {"libraries/chain/src/block_log/r.cpp": JOINED_OPEN},
     JOINED_OPEN_ENTRY.format(OPENED + "; not through the folder: the first folder given, opened once"), 0,
     ["all 1 calls"]),
    ("a marker followed by nothing", {"libraries/chain/src/block_log/r.cpp": JOINED_OPEN},
     JOINED_OPEN_ENTRY.format(OPENED + "; not through the folder:"), 1, ["by a path below a folder"]),
    ("the same open elsewhere in the libraries", {"libraries/lib/src/r.cpp": JOINED_OPEN},
     JOINED_OPEN_ENTRY.replace("chain/src/block_log", "lib/src").format(OPENED), 0, ["all 1 calls"]),
    ("an open of a path its caller names", {"programs/brivon-util/actions/f.cpp": "void f(const fs::path& file) {\n"
                                                                                 "   auto in = jx::regular_input::open(file);\n}\n"},
     "programs/brivon-util/actions/f.cpp\tauto in = jx::regular_input::open(file);\t" + OPENED + "\n", 0,
     ["all 1 calls"]),
    ("an open and a look of a variable, a member and a function's path made below a folder, in the tool's sources",
     {"programs/brivon-util/actions/v.cpp":
          "fs::path block_file_of(const std::string& dir) { return fs::path(dir) / \"blocks.log\"; }\n"
          "struct reader {\n"
          "   explicit reader(const fs::path& dir) : _log_path(dir / \"blocks.log\") { _data.open(_log_path); }\n"
          "};\n"
          "int g(const fs::path& dir) {\n"
          "   const fs::path index_file = dir / \"blocks.index\";\n"
          "   if (fs::exists(block_file_of(dir.string()))) return 0;\n"
          "   return ::open(index_file.c_str(), O_RDONLY);\n"
          "}\n"},
     "programs/brivon-util/actions/v.cpp\texplicit reader(const fs::path& dir) : _log_path(dir / \"blocks.log\") "
     "{ _data.open(_log_path); }\t" + OPENED + "\n"
     "programs/brivon-util/actions/v.cpp\tif (fs::exists(block_file_of(dir.string()))) return 0;\tonly chooses; "
     "a failed look: thrown\n"
     "programs/brivon-util/actions/v.cpp\treturn ::open(index_file.c_str(), O_RDONLY);\t" + OPENED + "\n", 1,
     ["v.cpp, not through the folder's descriptor: explicit reader(", "v.cpp, not through the folder's descriptor: if (",
      "v.cpp, not through the folder's descriptor: return ::open(index_file", "3 open(s) or look(s) by a path below"]),
    ("a call handed such a path names no file of its own",
     {"programs/brivon-util/actions/c.cpp": "void c(const fs::path& dir, const fs::path& other) {\n"
                                            "   jx::listed_status_of(dir / \"blocks.log\");\n"
                                            "   if (fs::exists(jx::listed_status_of(other))) return;\n}\n"},
     "programs/brivon-util/actions/c.cpp\tjx::listed_status_of(dir / \"blocks.log\");\ta look; a failed look: "
     "thrown; not through the folder: the first folder given\n"
     "programs/brivon-util/actions/c.cpp\tif (fs::exists(jx::listed_status_of(other))) return;\ta look; a failed "
     "look: thrown\n", 0, ["all 1 calls"]),
    # There, a look or open that the kernel resolves by the names of a path walks them again.
    ("looks and opens that the kernel resolves by names, in the block log's sources",
     {"libraries/chain/src/block_log/k.cpp":
          "int k(const fs::path& p, struct stat& st, std::error_code& ec) {\n"
          "   if (::lstat(p.c_str(), &st) != 0) return -1;\n"
          "   if (::fstatat(AT_FDCWD, p.c_str(), &st, 0) != 0) return -1;\n"
          "   (void)fs::file_size(p, ec);\n"
          "   (void)fs::is_regular_file(p, ec);\n"
          "   return ::open(p.c_str(), O_RDONLY);\n}\n"},
     "".join(f"libraries/chain/src/block_log/k.cpp\t{line}\ta look or open; a failed look: thrown\n" for line in (
         "if (::lstat(p.c_str(), &st) != 0) return -1;", "if (::fstatat(AT_FDCWD, p.c_str(), &st, 0) != 0) return -1;",
         "(void)fs::file_size(p, ec);", "(void)fs::is_regular_file(p, ec);", "return ::open(p.c_str(), O_RDONLY);")), 1,
     ["allow:1: an open or look whose path the kernel walks by its names again in libraries/chain/src/block_log/k.cpp",
      "walks by its names again in libraries/chain/src/block_log/k.cpp, not through a walk of descriptors: "
      "if (::fstatat(AT_FDCWD", "descriptors: (void)fs::file_size(p, ec);", "descriptors: (void)fs::is_regular_file(p, ec);",
      "descriptors: return ::open(p.c_str(), O_RDONLY);", "5 whose path the kernel walks by names"]),
    ("looks and opens through a descriptor or the program's own walk, in the tool's sources",
     {"programs/brivon-util/actions/d.cpp":
          "int d(int fd, const fs::path& p, struct stat& st) {\n"
          "   if (::fstatat(fd, \"blocks.log\", &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;\n"
          "   if (!fs::exists(jx::status_of(p))) return -1;\n"
          "   auto in = jx::regular_input::open(p);\n"
          "   return ::openat(fd, \"blocks.index\", O_RDONLY | O_NOFOLLOW);\n}\n"},
     "".join(f"programs/brivon-util/actions/d.cpp\t{line}\ta look or open; a failed look: thrown\n" for line in (
         "if (::fstatat(fd, \"blocks.log\", &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;",
         "if (!fs::exists(jx::status_of(p))) return -1;", "auto in = jx::regular_input::open(p);",
         "return ::openat(fd, \"blocks.index\", O_RDONLY | O_NOFOLLOW);")), 0, ["all 4 calls"]),
    ("a kernel walk by names whose reason says why it is not through a folder, and one outside the tool",
     {"libraries/chain/src/block_log/k.cpp": "int k(const char* p, struct stat& st) { return ::stat(p, &st); }\n",
      "libraries/lib/src/k.cpp": "int k(const char* p, struct stat& st) { return ::stat(p, &st); }\n"},
     "libraries/chain/src/block_log/k.cpp\tint k(const char* p, struct stat& st) { return ::stat(p, &st); }\ta look; "
     "a failed look: thrown; not through the folder: a kernel file of a fixed name\n"
     "libraries/lib/src/k.cpp\tint k(const char* p, struct stat& st) { return ::stat(p, &st); }\ta look; "
     "a failed look: thrown\n", 0, ["all 2 calls"]),
    ("an entry of a line the patterns do not read as a call stands, a function entry is left to the symbols",
     {"libraries/lib/src/e.cpp": "bool e(const std::filesystem::directory_entry& d) {\n   return d.exists();\n}\n"},
     "libraries/lib/src/e.cpp\treturn d.exists();\ta look; a failed look: thrown\n"
     "libraries/lib/src/e.cpp\tsymbol std::filesystem::status\twhatever the symbols check says\n", 0,
     ["all 0 calls"]),
]


# Every spelling of a look or open by path that the check reads, each in a line a source would
# hold: (the kind it is named as, the line, whether the kernel resolves the path's names from
# its start). Each is named in a library when no entry judges it, and, where the kernel walks
# the names, in the tool's sources as a call that walks them again unless its reason says why
# not; a call through a descriptor is found there, and not taken for a walk by names.
SPELLINGS = [
    ("raw look", "::stat(p, &st);", True),
    ("raw look", "lstat(p, &st);", True),
    ("raw look", "::stat64(p, &st64);", True),
    ("raw look", "::lstat64(p, &st64);", True),
    ("raw look", "::access(p, R_OK);", True),
    ("raw look", "::statfs(p, &f);", True),
    ("raw look", "statvfs(p, &v);", True),
    ("raw look", "::realpath(p, nullptr);", True),
    ("raw look", "::readlink(p, b, 1);", True),
    ("raw look", "::opendir(p);", True),
    ("raw look", "::fstatat(AT_FDCWD, p, &st, 0);", True),
    ("raw look", "::fstatat64(AT_FDCWD, p, &st64, 0);", True),
    ("raw look", "::statx(AT_FDCWD, p, 0, STATX_SIZE, &sx);", True),
    ("raw look", "::faccessat(AT_FDCWD, p, R_OK, 0);", True),
    ("raw look", "::readlinkat(AT_FDCWD, p, b, 1);", True),
    ("raw look", "::fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW);", False),
    ("raw look", "::fstatat64(fd, n, &st64, 0);", False),
    ("raw look", "::statx(fd, n, AT_SYMLINK_NOFOLLOW, STATX_SIZE, &sx);", False),
    ("raw look", "::faccessat(fd, n, R_OK, 0);", False),
    ("raw look", "::readlinkat(fd, \"\", b, 1);", False),
    ("raw look", "::fstatfs(fd, &f);", False),
    ("raw look", "fstatvfs(fd, &v);", False),
    ("raw look", "::fdopendir(fd);", False),
    ("open", "::open(p, O_RDONLY);", True),
    ("open", "::open64(p, O_RDONLY);", True),
    ("open", "::creat(p, 0600);", True),
    ("open", "::openat(AT_FDCWD, p, O_RDONLY);", True),
    ("open", "::openat2(AT_FDCWD, p, &how, sizeof how);", True),
    ("open", "::openat(fd, n, O_RDONLY | O_NOFOLLOW);", False),
    ("open", "::openat2(fd, n, &how, sizeof how);", False),
    ("fopen", "fopen(p, \"rb\");", True),
    ("fopen", "fopen64(p, \"rb\");", True),
    ("fopen", "freopen(p, \"rb\", f);", True),
    ("file stream", "std::ifstream in(p);", True),
    ("file stream", "std::ofstream out(p);", True),
    ("file stream", "std::fstream both(p);", True),
    ("file stream", "std::basic_ifstream<char> in(p);", True),
    ("file stream", "ofstream out(p);", True),
] + [
    # std::filesystem's looks: those with no form on a file_status resolve the path they are
    # given; the others do so when handed an error code, the form that takes a path.
    ("path look", f"(void)fs::{name}(p, ec);", True) for name in (
        "status", "symlink_status", "file_size", "is_regular_file", "is_directory", "is_symlink", "is_fifo",
        "is_socket", "is_block_file", "is_character_file", "is_other", "is_empty", "exists", "canonical",
        "weakly_canonical", "read_symlink", "last_write_time", "hard_link_count", "space", "directory_iterator",
        "recursive_directory_iterator", "relative", "proximate")
] + [
    ("path look", f"(void)fs::{name}(p);", True) for name in (
        "status", "symlink_status", "file_size", "canonical", "weakly_canonical", "read_symlink", "last_write_time",
        "hard_link_count", "space", "directory_iterator", "recursive_directory_iterator", "relative", "proximate")
] + [
    ("path look", "(void)fs::equivalent(p, q);", True),
] + [
    ("path look", f"(void)fs::{name}(jx::status_of(p));", False) for name in ("is_directory", "exists")
]



class check_path_opens(unittest.TestCase):
    def test_small_trees(self):
        for name, files, allow_text, status, texts in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                for rel, text in files.items():
                    os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
                    with open(os.path.join(root, rel), "w") as f:
                        f.write(text)
                allow = os.path.join(root, "allow")
                with open(allow, "w") as f:
                    f.write(allow_text)
                got, out = run(root, allow)
                self.assertEqual(got, status, out)
                for t in texts:
                    self.assertIn(t, out)

    def test_every_spelling_is_named(self):
        # One tree holds every spelling, each in a file of its own: a spelling the check stops
        # reading is missing from what it names.
        def tree(root, folder):
            names = []
            for i, (_, line, _) in enumerate(SPELLINGS):
                rel = f"{folder}/s{i}.cpp"
                os.makedirs(os.path.join(root, folder), exist_ok=True)
                with open(os.path.join(root, rel), "w") as f:
                    f.write("void c() {\n   " + line + "\n}\n")
                names.append(rel)
            return names

        def allow_of(root, names, reason_of):
            allow = os.path.join(root, "allow")
            with open(allow, "w") as f:
                for rel, (_, line, walks) in zip(names, SPELLINGS):
                    f.write(f"{rel}\t{line}\t{reason_of(walks)}\n")
            return allow

        with tempfile.TemporaryDirectory() as root:
            names = tree(root, "libraries/lib/src")
            got, out = run(root, allow_of(root, [], None))
            self.assertEqual(got, 1, out)
            for rel, (kind, line, _) in zip(names, SPELLINGS):
                with self.subTest(line, where="a library, no entry"):
                    said = f"{rel}:2: {kind} by path not judged in allow: {line}\n"
                    self.assertTrue(said in out, f"{said} not in what the check said")
            self.assertIn(f"{len(SPELLINGS)} unlisted call(s)", out)

        walked = sum(1 for _, _, walks in SPELLINGS if walks)
        with tempfile.TemporaryDirectory() as root:
            names = tree(root, "programs/brivon-util/actions")
            got, out = run(root, allow_of(root, names, lambda walks: "a look or open; a failed look: thrown"))
            self.assertEqual(got, 1, out)
            for rel, (_, line, walks) in zip(names, SPELLINGS):
                with self.subTest(line, where="the tool's sources, judged as no walk of a folder"):
                    said = f"walks by its names again in {rel}, not through a walk of descriptors: {line} ("
                    self.assertEqual(said in out, walks, f"{said} {'not ' if walks else ''}in what the check said")
                    self.assertNotIn(f"in {rel}, not through the folder's", out)
            self.assertIn("0 unlisted call(s)", out)
            self.assertIn(f"{walked} whose path the kernel walks by names", out)
            # Each walk by names whose reason says why it is no name below a walked folder.
            got, out = run(root, allow_of(root, names, lambda walks: "a look or open; a failed look: thrown" + (
                "; not through the folder: a kernel file of a fixed name" if walks else "")))
            self.assertEqual(got, 0, out)
            self.assertIn(f"all {len(SPELLINGS)} calls", out)

    def test_missing_calls_are_printed_as_list_lines_that_make_it_pass(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "programs", "tool"))
            with open(os.path.join(root, "programs", "tool", "read.cpp"), "w") as f:
                f.write("#include <fstream>\nvoid f(const char* p) { std::ifstream in(p); }\n")
            allow = os.path.join(root, "allow")
            open(allow, "w").close()
            got, out = run(root, allow, "--print-missing")
            self.assertEqual(got, 0, out)
            self.assertEqual(out, "programs/tool/read.cpp\tvoid f(const char* p) { std::ifstream in(p); }\t"
                                  "TODO (file stream)\n")
            with open(allow, "w") as f:
                f.write(out.replace("TODO (file stream)", "a file this process made and holds"))
            self.assertEqual(run(root, allow)[0], 0)

    def test_the_real_tree_passes(self):
        got, out = run(REPO, ALLOW)
        self.assertEqual(got, 0, out)

    def check_an_older_tree(self, rev, own_list=False):
        """(status, output) of the check run on the programs and libraries of commit `rev`, with
        the current list or with that tree's own; the test is skipped when `rev` is not here."""
        paths = ["programs", "libraries"] + (["scripts/path_opens.allow"] if own_list else [])
        archive = subprocess.run(["git", "-C", REPO, "archive", rev, *paths], capture_output=True)
        if archive.returncode != 0:
            self.skipTest(f"commit {rev} is not in this clone")
        with tempfile.TemporaryDirectory() as root:
            with tarfile.open(fileobj=io.BytesIO(archive.stdout)) as t:
                t.extractall(root)
            return run(root, os.path.join(root, "scripts", "path_opens.allow") if own_list else ALLOW)

    def test_the_tree_before_the_mend_fails_naming_its_path_opens(self):
        got, out = self.check_an_older_tree(BEFORE_THE_MEND)
        self.assertEqual(got, 1, out)
        for place in [
            "block_log_tools_journal.cpp:",  # roll_forward's size by path
            "const uint64_t now = fs::file_size(p, ec);",
            "const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);",  # fsync_file
            "in.open(\"rb\");",  # preserve_copy
            "const uint64_t log_size = std::filesystem::file_size(block_file.path());",  # basic_block_log::open
            "if (!block_file.is_open()) block_file.open(\"rb+\");",
            "O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};",  # the lock file, without O_NOCTTY
            "_file.reset(fopen(p.c_str(), mode));",  # cfile::open
        ]:
            self.assertIn(place, out)

    def test_the_tree_that_mapped_its_block_log_fails_naming_the_mapping(self):
        # Checked with that tree's own list, whose reasons did not yet say what keeps a mapped
        # file from shrinking: backward_file_reader's mapping of blocks.log is named.
        got, out = self.check_an_older_tree(BEFORE_THE_SHRINK_RULE, own_list=True)
        self.assertEqual(got, 1, out)
        self.assertIn("a mapping whose reason does not say what keeps the file from shrinking in "
                      "libraries/chain/src/block_log/block_log_format.cpp: "
                      "void* m = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, _fd, static_cast<off_t>(start));",
                      out)
        # The whole tree's mappings of files then stood on reasons of that kind.
        self.assertIn("libraries/tovarlib/src/pinnable_mapped_file.cpp: _region = bip::mapped_region(", out)

    def test_the_tree_before_the_look_rule_fails_naming_the_looks_taken_for_answers(self):
        got, out = self.check_an_older_tree(BEFORE_THE_LOOK_RULE)
        self.assertEqual(got, 1, out)
        for place in [
            "libraries/libjx/src/io/durable_file.cpp:229: raw look by path not judged",
            "if (::stat(_target.c_str(), &s) == 0) {",
            "code_cache.cpp:67: path look by path not judged",
            "const bool existed = std::filesystem::exists(std::filesystem::status(_file_path, ec));",
        ]:
            self.assertIn(place, out)

    def test_the_tree_that_opened_the_blocks_folder_s_files_by_path_fails_naming_them(self):
        # Checked with that tree's own list, whose reasons did not yet say why such a path need
        # not go through the folder's descriptor.
        got, out = self.check_an_older_tree(BEFORE_THE_FOLDER_RULE, own_list=True)
        self.assertEqual(got, 1, out)
        for place in [
            "in programs/brivon-util/actions/print_log.cpp, not through the folder's descriptor: _data.open(_log_path);",
            "in programs/brivon-util/actions/print_log.cpp, not through the folder's descriptor: "
            "if (fs::exists(jx::status_of(index_path))) {",
            "in libraries/chain/src/block_log/block_log.cpp, not through the folder's descriptor: "
            "if (!chosen && fs::exists(jx::link_status_of(block_dir / \"blocks.log\"))) {",
        ]:
            self.assertIn(place, out)

    def test_the_tree_whose_block_log_looked_by_paths_fails_naming_them(self):
        # Checked with that tree's own list: its reasons judged these looks, but none says why
        # the kernel may walk the path's names again.
        got, out = self.check_an_older_tree(BEFORE_THE_KERNEL_WALK_RULE, own_list=True)
        self.assertEqual(got, 1, out)
        for place in [
            "walks by its names again in libraries/chain/src/block_log/block_log_journal_proofs.cpp, not through a walk "
            "of descriptors: if (::lstat(p.c_str(), &st) == 0) return true;",
            "walks by its names again in libraries/chain/src/block_log/block_log_tools.cpp, not through a walk of "
            "descriptors: if (::stat(dir.c_str(), &st) != 0) {",
            "walks by its names again in libraries/chain/src/block_log/block_log_tools_repair.cpp, not through a walk "
            "of descriptors: const fs::path blocks_dir = fs::canonical(dir);",
        ]:
            self.assertIn(place, out)


if __name__ == "__main__":
    unittest.main()
