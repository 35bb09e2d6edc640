#!/usr/bin/env python3
"""Copies a checkout's own files into a new folder, for the build's own tests to configure there.

  checkout_copy.py CHECKOUT COPY

What the copy holds is what the configure can read: every file git tracks, as it stands (a
tracked file removed meanwhile left out), and every file git does not track nor ignore below the
folders the build reads (BUILD_FOLDERS: a new module or source not yet added) and of each name at
the top that the top's CMakeLists.txt reads (a new folder it adds, a dependency cloned
there that it adds, a file it reads). Where git cannot tell (no git, a tarball), it holds the top's
CMakeLists.txt, those folders and those names. Left out, whatever its name: what else stands at
the top that git does not track (a core a crash left, a screenshot, a dependency cloned there that
the build does not add), a build folder (one that holds a CMakeCache.txt) below the top, the
TMPDIR where it lies inside the checkout, every `.git`, and what is no file or link (a socket, a
pipe). A git repository or worktree nested in those folders is copied in its own place as its own
git lists it, its `.git` left out. A name may hold any byte; a name that goes before its copy
begins is left out, one that comes after the listing is not copied; a file keeps its holes.
Exits 1 naming the file it could not copy, 2 on arguments it cannot read."""
import errno
import os
import re
import stat
import subprocess
import sys

# The folders below the top that the configure reads; the top itself gives only CMakeLists.txt.
BUILD_FOLDERS = ("cmake", "libraries", "programs", "benchmarks", "scripts")

GONE = (errno.ENOENT, errno.ENOTDIR)

# The commands whose arguments name files the configure reads, and the variables that name the top.
READING_COMMANDS = r"\b(?:add_subdirectory|include|configure_file|file)\s*\(([^)]*)\)"
FROM_TOP = r"\$\{(?:CMAKE_CURRENT_SOURCE_DIR|CMAKE_SOURCE_DIR|PROJECT_SOURCE_DIR|CMAKE_CURRENT_LIST_DIR)\}/([^/\s)\"]+)"


def names_read_at_top(checkout):
    """The names at the top of `checkout` that its CMakeLists.txt reads: the first part of a path
    given to a command that reads files (a folder it adds, a module or file it reads), or of one
    written from a variable that names the top. Comments are passed over."""
    try:
        with open(os.path.join(checkout, "CMakeLists.txt"), "rb") as f:
            text = f.read(1 << 20).decode("utf-8", errors="replace")
        entries = set(os.listdir(checkout))
    except OSError:
        return set()
    text = re.sub(r"(?m)(^|\s)#.*$", r"\1", text)
    named = set(re.findall(FROM_TOP, text))
    for args in re.findall(READING_COMMANDS, text, re.IGNORECASE):
        for quoted, bare in re.findall(r'"([^"]*)"|([^\s"]+)', args):
            named.add((quoted or bare).split("/")[0])
    return (named & entries) - {".git"}


def git_names(folder):
    """(tracked, untracked) names relative to `folder`, where `folder` is the top of a git
    checkout git can list; None otherwise. An untracked repository nested there is one name
    ending in "/"; a tracked one (a submodule) is its folder's name."""
    def run(*args):
        # safe.directory: a checkout of another account's that root runs the suite from.
        try:
            return subprocess.run(["git", "-c", "safe.directory=*", "-C", folder, *args], capture_output=True,
                                  stdin=subprocess.DEVNULL)
        except OSError:
            return None
    top = run("rev-parse", "--show-toplevel")
    if top is None or top.returncode != 0:
        return None
    if os.path.realpath(os.fsdecode(top.stdout.rstrip(b"\n"))) != os.path.realpath(folder):
        return None
    tracked = run("ls-files", "-z", "--cached")
    untracked = run("ls-files", "-z", "--others", "--exclude-standard")
    if tracked.returncode != 0 or untracked.returncode != 0:
        return None
    split = lambda out: [os.fsdecode(n) for n in out.split(b"\0") if n]
    return split(tracked.stdout), split(untracked.stdout)


class Copier:
    def __init__(self, checkout, copy):
        self.checkout, self.copy = checkout, copy
        self.build_folders = {}
        self.read_at_top = set(BUILD_FOLDERS) | {"CMakeLists.txt"} | names_read_at_top(checkout)
        self.tmp = None
        real = os.path.realpath(checkout)
        tmp = os.environ.get("TMPDIR")
        if tmp and os.path.isdir(tmp):
            rel = os.path.relpath(os.path.realpath(tmp), real)
            if rel != "." and not rel.startswith(".." + os.sep) and rel != "..":
                self.tmp = rel

    def left_out(self, name):
        """Whether the untracked `name` (relative to the top) lies in the TMPDIR, a build folder
        below the top or a `.git`."""
        parts = name.split("/")
        if ".git" in parts:
            return True
        if self.tmp is not None and (name + "/").startswith(self.tmp + "/"):
            return True
        for n in range(1, len(parts)):
            folder = "/".join(parts[:n])
            if folder not in self.build_folders:
                self.build_folders[folder] = os.path.lexists(os.path.join(self.checkout, folder, "CMakeCache.txt"))
            if self.build_folders[folder]:
                return True
        return False

    def copy_repository(self, prefix, top):
        """Copies the folder `prefix` ("" for the top) as its git lists it, or walks it where git
        cannot tell."""
        folder = os.path.join(self.checkout, prefix) if prefix else self.checkout
        names = git_names(folder)
        if names is None:
            if top:
                for f in sorted(self.read_at_top):
                    path = os.path.join(self.checkout, f)
                    if os.path.isdir(path) and not os.path.islink(path):
                        self.walk(f)
                    else:
                        self.copy_name(f)
            else:
                self.walk(prefix.rstrip("/"))
            return
        tracked, untracked = names
        for name in tracked:
            self.copy_name(prefix + name)
        for name in untracked:
            name = name.rstrip("/")
            if top and name.split("/")[0] not in self.read_at_top:
                continue
            if not self.left_out(prefix + name):
                self.copy_name(prefix + name)

    def walk(self, name):
        """Copies every file and link below the folder `name` that is not left out."""
        try:
            with os.scandir(os.path.join(self.checkout, name)) as entries:
                found = [e.name for e in entries]
        except OSError as e:
            if e.errno in GONE:
                return
            raise CopyError(os.path.join(self.checkout, name), e)
        for leaf in sorted(found):
            child = f"{name}/{leaf}"
            if not self.left_out(child):
                self.copy_name(child, walking=True)

    def copy_name(self, name, walking=False):
        source = os.path.join(self.checkout, name)
        try:
            st = os.lstat(source)
        except OSError as e:
            if e.errno in GONE:
                return
            raise CopyError(source, e)
        if stat.S_ISDIR(st.st_mode):
            # Git names a folder only where a repository of its own stands (or is to stand).
            if walking:
                self.walk(name)
            else:
                self.copy_repository(name + "/", top=False)
        elif stat.S_ISLNK(st.st_mode):
            try:
                text = os.readlink(source)
            except OSError as e:
                if e.errno in GONE or e.errno == errno.EINVAL:
                    return
                raise CopyError(source, e)
            target = self.made_parent(name)
            os.symlink(text, target)
        elif stat.S_ISREG(st.st_mode):
            self.copy_file(name)

    def made_parent(self, name):
        target = os.path.join(self.copy, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        return target

    def copy_file(self, name):
        source = os.path.join(self.checkout, name)
        try:
            # Nonblocking: a pipe made at this name since its look opens without waiting.
            fd = os.open(source, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError as e:
            # Gone, or made a link or a socket meanwhile: what was listed there is no longer.
            if e.errno in GONE or e.errno in (errno.ELOOP, errno.ENXIO):
                return
            raise CopyError(source, e)
        try:
            st = os.fstat(fd)
            if not stat.S_ISREG(st.st_mode):
                return
            target = self.made_parent(name)
            # Never over a file of the copy: two names that reach one target are a fault here.
            out = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
            try:
                copy_bytes(fd, out, st.st_size)
                os.fchmod(out, stat.S_IMODE(st.st_mode) & 0o777)
            finally:
                os.close(out)
        except OSError as e:
            raise CopyError(source, e)
        finally:
            os.close(fd)


def copy_bytes(src, dst, size):
    """Copies the `size` bytes `src` held when opened to `dst`, its holes left holes."""
    pos = 0
    while pos < size:
        try:
            data = os.lseek(src, pos, os.SEEK_DATA)
            hole = min(os.lseek(src, data, os.SEEK_HOLE), size)
        except OSError as e:
            if e.errno == errno.ENXIO:
                break  # only a hole is left, or the file got shorter
            if e.errno != errno.EINVAL:
                raise
            data, hole = pos, size  # a file system that tells no holes
        while data < hole:
            chunk = os.pread(src, min(1 << 20, hole - data), data)
            if not chunk:
                break
            written = 0
            while written < len(chunk):
                written += os.pwrite(dst, chunk[written:], data + written)
            data += len(chunk)
        if data < hole:
            break  # cut meanwhile
        pos = hole
    os.ftruncate(dst, size)


class CopyError(Exception):
    def __init__(self, path, error):
        super().__init__(f"cannot copy {path}: {error.strerror}")


def main(argv):
    if len(argv) != 3 or not argv[1] or not argv[2]:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    checkout, copy = argv[1], argv[2]
    if not os.path.isdir(checkout):
        print(f"checkout_copy.py: {checkout} is no folder", file=sys.stderr)
        return 2
    try:
        Copier(checkout, copy).copy_repository("", top=True)
    except CopyError as e:
        print(f"checkout_copy.py: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        print(f"checkout_copy.py: cannot make the copy in {copy}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
