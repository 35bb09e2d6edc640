"""The C and C++ sources of the tests that the checks of test code read: each source in a
`tests` folder (at any depth) below libraries/ or programs/, named relative to the root with `/`,
in the same order on every run."""

import os

SCANNED_ROOTS = ("libraries", "programs")
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".cc")


def test_sources(root):
    for top in SCANNED_ROOTS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames.sort()
            rel_dir = os.path.relpath(dirpath, root).replace(os.sep, "/")
            if "tests" not in rel_dir.split("/"):
                continue
            for name in sorted(filenames):
                if name.endswith(SOURCE_SUFFIXES):
                    yield f"{rel_dir}/{name}"
