"""Whether this process may install a seccomp filter as scripts/without_user_namespaces.py does
(and scripts/as_container_root.py through it): root installs one without no_new_privs, so that
set-ID programs keep their rights, which the kernel allows only while it holds CAP_SYS_ADMIN;
another account sets no_new_privs first. Root in a container, or under as_container_root.py
itself, lacks CAP_SYS_ADMIN: a test of those scripts skips there, naming the refusal."""
import os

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

