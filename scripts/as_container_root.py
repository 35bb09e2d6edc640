#!/usr/bin/env python3
"""Runs a command as root runs in an ordinary container: with a container runtime's default
capabilities alone (no CAP_SYS_ADMIN, CAP_SYS_PTRACE, CAP_DAC_READ_SEARCH, ...) and user
namespaces refused by the same seccomp filter as scripts/without_user_namespaces.py. Every
other capability leaves the bounding, permitted, effective, inheritable and ambient sets, so
that nothing the command starts (a set-ID program, root's own exec) gets it back. Run it as
root; nothing outside the command changes. With --user-namespaces first, user namespaces stay
allowed (a container whose seccomp filter lets them through, or none).

    scripts/as_container_root.py ctest --test-dir build/default -R 'followed_links'
    scripts/as_container_root.py --user-namespaces build/default/libraries/libjx/jx_followed_links
"""
import ctypes
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import without_user_namespaces  # noqa: E402

PR_CAPBSET_DROP = 24
PR_CAP_AMBIENT = 47
PR_CAP_AMBIENT_CLEAR_ALL = 4
LINUX_CAPABILITY_VERSION_3 = 0x20080522

# A container runtime's default set (Docker's, Podman's without NET_RAW's removal).
KEPT = {
    "chown": 0, "dac_override": 1, "fowner": 3, "fsetid": 4, "kill": 5, "setgid": 6,
    "setuid": 7, "setpcap": 8, "net_bind_service": 10, "net_raw": 13, "sys_chroot": 18,
    "mknod": 27, "audit_write": 29, "setfcap": 31,
}


def last_capability():
    with open("/proc/sys/kernel/cap_last_cap") as f:
        return int(f.read())


def drop_all_but(kept):
    """Leaves this process only the capabilities numbered in `kept`, in every set."""
    libc = ctypes.CDLL(None, use_errno=True)
    for cap in range(last_capability() + 1):
        if cap not in kept and libc.prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), f"prctl(PR_CAPBSET_DROP, {cap})")
    if libc.prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_CAP_AMBIENT_CLEAR_ALL)")

    class header(ctypes.Structure):
        _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]

    class data(ctypes.Structure):
        _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32),
                    ("inheritable", ctypes.c_uint32)]

    head = header(LINUX_CAPABILITY_VERSION_3, 0)
    sets = (data * 2)()
    if libc.capget(ctypes.byref(head), sets) != 0:
        raise OSError(ctypes.get_errno(), "capget")
    mask = [0, 0]
    for cap in kept:
        mask[cap // 32] |= 1 << (cap % 32)
    for i in range(2):
        sets[i].effective &= mask[i]
        sets[i].permitted &= mask[i]
        sets[i].inheritable &= mask[i]
    if libc.capset(ctypes.byref(head), sets) != 0:
        raise OSError(ctypes.get_errno(), "capset")


def main(argv):
    user_namespaces = len(argv) > 1 and argv[1] == "--user-namespaces"
    if user_namespaces:
        argv = argv[:1] + argv[2:]
    if len(argv) < 2 or argv[1] in ("-h", "--help"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        print("as_container_root: run it as root", file=sys.stderr)
        return 1
    try:
        # The filter first: root installs it without no_new_privs only while it holds CAP_SYS_ADMIN.
        if not user_namespaces:
            without_user_namespaces.install()
        drop_all_but(set(KEPT.values()))
    except KeyError:
        print(f"as_container_root: no seccomp filter for {os.uname().machine}", file=sys.stderr)
        return 1
    except OSError as e:
        # OSError(errno, call): its strerror holds the call's name.
        print(f"as_container_root: {e.strerror}: {os.strerror(e.errno)}", file=sys.stderr)
        return 1
    try:
        os.execvp(argv[1], argv[1:])
    except OSError as e:
        print(f"as_container_root: {argv[1]}: {e.strerror}", file=sys.stderr)
        return 127


if __name__ == "__main__":
    sys.exit(main(sys.argv))
