"""Whether this process may install a seccomp filter as scripts/without_user_namespaces.py does
(and scripts/as_container_root.py through it): root installs one without no_new_privs, so that
set-ID programs keep their rights, which the kernel allows only while it holds CAP_SYS_ADMIN;
another account sets no_new_privs first. Root in a container, or under as_container_root.py
itself, lacks CAP_SYS_ADMIN: a test of those scripts skips there, naming the refusal."""
import os
import sys

CAP_SYS_ADMIN = 21


def status_field(name):
    with open("/proc/self/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key == name:
                return value.strip()
    return None


def filter_refused():
    """Why the scripts cannot install their filter here, or "" where they can."""
    if os.geteuid() != 0:
        return ""
    effective = int(status_field("CapEff") or "0", 16)
    if effective >> CAP_SYS_ADMIN & 1 or status_field("NoNewPrivs") == "1":
        return ""
    return ("this system refuses root a seccomp filter without no_new_privs (prctl(PR_SET_SECCOMP): "
            "Permission denied): this run is root without CAP_SYS_ADMIN, as in a container")


def record_privileged(test):
    """Records `test` (a unittest.TestCase that asks for the filter, a privilege a container's
    root may lack) where BRIVON_PRIVILEGED_TESTS names a list, as the C++ tests record
    themselves (libraries/libjx/tests/recorded_tests.hpp): its id and this script, in one write
    to the list opened to append. The container stage runs the script whole again."""
    path = os.environ.get("BRIVON_PRIVILEGED_TESTS")
    if path is None:
        return
    if not path:
        test.fail("BRIVON_PRIVILEGED_TESTS is set but names no file")
    script = os.path.realpath(sys.argv[0])
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        line = f"{test.id()} {script}\n".encode()
        if os.write(fd, line) != len(line):
            test.fail(f"cannot record {test.id()} in {path}: a short write")
    finally:
        os.close(fd)
