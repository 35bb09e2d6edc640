#!/usr/bin/env python3
"""Runs a command where user namespaces are refused, as a container's usual seccomp filter
refuses them: unshare and clone asked for a new user namespace fail with EPERM, and clone3
(whose flags a filter cannot read) with ENOSYS, so that callers fall back to clone. Everything
else is allowed. The filter holds for the command and everything it starts; nothing outside
changes (no sysctl).

    scripts/without_user_namespaces.py ctest --test-dir build/default
"""
import ctypes
import errno
import os
import platform
import struct
import sys

PR_SET_NO_NEW_PRIVS = 38
PR_SET_SECCOMP = 22
SECCOMP_MODE_FILTER = 2
SECCOMP_RET_ALLOW = 0x7FFF0000
SECCOMP_RET_ERRNO = 0x00050000
CLONE_NEWUSER = 0x10000000

# BPF: ld word at abs; jeq/jset k (jt, jf); ret k.
BPF_LD_W_ABS = 0x20
BPF_JEQ_K = 0x15
BPF_JSET_K = 0x45
BPF_RET_K = 0x06

# The seccomp_data fields: nr, arch, instruction pointer, then the six arguments.
NR_AT, ARCH_AT, ARG0_LOW_AT = 0, 4, 16

# audit arch, unshare, clone, clone3 (clone's flags are its first argument on both).
ARCHES = {
    "x86_64": (0xC000003E, 272, 56, 435),
    "aarch64": (0xC00000B7, 97, 220, 435),
}


def instruction(code, k, jt=0, jf=0):
    return struct.pack("HBBI", code, jt, jf, k)


def filter_program(machine):
    """The filter's instructions for `machine` (platform.machine()); KeyError for another."""
    arch, unshare, clone, clone3 = ARCHES[machine]
    refuse = SECCOMP_RET_ERRNO | errno.EPERM
    return [
        instruction(BPF_LD_W_ABS, ARCH_AT),
        # Calls of another ABI (a 32-bit program) are refused whole: their numbers differ.
        instruction(BPF_JEQ_K, arch, 1, 0),
        instruction(BPF_RET_K, refuse),
        instruction(BPF_LD_W_ABS, NR_AT),
        instruction(BPF_JEQ_K, clone3, 0, 1),
        instruction(BPF_RET_K, SECCOMP_RET_ERRNO | errno.ENOSYS),
        instruction(BPF_JEQ_K, unshare, 1, 0),
        instruction(BPF_JEQ_K, clone, 0, 3),
        instruction(BPF_LD_W_ABS, ARG0_LOW_AT),
        instruction(BPF_JSET_K, CLONE_NEWUSER, 0, 1),
        instruction(BPF_RET_K, refuse),
        instruction(BPF_RET_K, SECCOMP_RET_ALLOW),
    ]


def install():
    libc = ctypes.CDLL(None, use_errno=True)
    program = b"".join(filter_program(platform.machine()))

    class sock_fprog(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_char_p)]

    fprog = sock_fprog(len(program) // 8, program)
    # Root installs it as a container's runtime does, keeping set-ID programs' rights; anyone
    # else may install a filter only with no_new_privs.
    if os.geteuid() != 0 and libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_NO_NEW_PRIVS)")
    if libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.byref(fprog), 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_SECCOMP)")


def main(argv):
    if len(argv) < 2 or argv[1] in ("-h", "--help"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        install()
    except KeyError:
        print(f"without_user_namespaces: no filter for {platform.machine()}", file=sys.stderr)
        return 1
    except OSError as e:
        # OSError(errno, call): its strerror holds the call's name.
        print(f"without_user_namespaces: {e.strerror}: {os.strerror(e.errno)}", file=sys.stderr)
        return 1
    try:
        os.execvp(argv[1], argv[1:])
    except OSError as e:
        print(f"without_user_namespaces: {argv[1]}: {e.strerror}", file=sys.stderr)
        return 127


if __name__ == "__main__":
    sys.exit(main(sys.argv))
