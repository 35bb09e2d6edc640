#!/usr/bin/env python3
"""Independent writer of chain snapshots of every generation, for `snapshot info`.

Usage: snapshots.py <directory>. Writes one binary snapshot per case into the directory and
prints, per case, its file name, the hex of what `snapshot info` must print for it and the
role of each byte of the file (one letter per byte, see ROLES), from which a test works out
what a damaged byte does to the summary.
"""
import datetime
import hashlib
import json
import os
import struct
import sys

# The rows come from the chain library's row writer.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..",
                                "libraries", "chain", "tests", "golden"))
from snapshot_rows import *  # noqa: E402,F401,F403

MAGIC = 0x30510550

# What each byte of a file is to the summary, which decodes only the first row of the header,
# the genesis or global-property and the block-state sections.
ROLES = {
    "M": "container magic", "V": "container version", "S": "section size", "C": "section row count",
    "N": "section name", "T": "name terminator", "E": "end marker",
    "u": "row byte the summary never decodes",
    "h": "chain snapshot header version (u32)",
    "c": "chain id inside the global properties",
    "g": "genesis byte that any value keeps decodable (the chain id is the digest of the row)",
    "i": "head block id", "t": "head block time slot (u32)",
    "o": "byte of a decoded row that any value keeps decodable and that the summary does not report",
    "s": "byte of a decoded row that gives its structure: a count, a length, a key or variant kind",
    "b": "presence flag or boolean of a decoded row (0 or 1)",
    "k": "BLS public key of a decoded row: the affine point (x, y) of y^2 = x^3 + 4, 96 bytes little-endian; "
         "the golden rows hold the all-zero point, and no flipped bit or extreme value of a header's width "
         "makes another point of the curve",
}


def fixed(n, role="o"):
    return role * n


def vu(n):
    return "s" * len(varuint(n))


KEY = vu(0) + fixed(33)
SIG = vu(0) + fixed(65)


def schedule_roles(producers, legacy):
    if legacy:
        return fixed(4) + vu(producers) + (fixed(8) + KEY) * producers
    one = fixed(8) + vu(0) + fixed(4) + vu(1) + KEY + fixed(2)
    return fixed(4) + vu(producers) + one * producers


def header_roles(head):
    return (fixed(4, "t" if head else "o") + fixed(8) + fixed(2) + fixed(32) + fixed(64) + fixed(4) + "b" + vu(0))


def legacy_v2_roles():
    return (fixed(12) + schedule_roles(2, True) + vu(2) + fixed(64 + 8) + (vu(1) + fixed(12)) * 2 + KEY + vu(2) +
            fixed(2) + fixed(32, "i") + header_roles(True) + SIG + fixed(4) + fixed(32) + schedule_roles(1, True) + "b" +
            vu(1) + fixed(32))


def legacy_v3_roles(head):
    return (fixed(12) + schedule_roles(2, False) + vu(2) + fixed(64 + 8) + (vu(1) + fixed(12)) * 2 + vu(0) + fixed(4) +
            vu(1) + KEY + fixed(2) + vu(1) + fixed(1) + fixed(32, "i" if head else "o") + header_roles(head) + SIG + fixed(4) +
            fixed(32) + schedule_roles(0, False) + "b" + vu(1) + SIG)


def finalizer_policy_roles():
    return fixed(4) + fixed(8) + vu(1) + vu(3) + fixed(3) + fixed(8) + vu(96) + fixed(96, "k")


def block_state_v8_roles(head):
    core = vu(1) + fixed(8) + "b" + vu(0) + fixed(4)
    proposer_policy = fixed(4) + schedule_roles(1, False)
    return (fixed(32, "i" if head else "o") + header_roles(head) + "b" + core + "b" + finalizer_policy_roles() + "b" +
            proposer_policy + "b" + "b" + vu(0) + "b" + "b" + finalizer_policy_roles() + fixed(4) + fixed(32) + fixed(4) +
            "b" + fixed(8) + vu(1) + fixed(32) + vu(0))


def genesis_roles():
    return fixed(8, "g") + vu(0) + fixed(33, "g") + fixed(len(CONFIG_V0), "g")


def global_properties_roles(version):
    head = "b" + fixed(4) + schedule_roles(1, False)
    config = fixed(len(CONFIG_V0) if version <= 4 else len(CONFIG_V1))
    if version <= 3:
        return head + config + fixed(32, "c")
    if version <= 6:
        return head + config + fixed(32, "c") + fixed(len(KV_CONFIG)) + fixed(len(WASM_CONFIG))
    return head + config + fixed(32, "c") + fixed(len(WASM_CONFIG))


def section(name, rows):
    body = u64(len(rows)) + name.encode() + b"\x00" + b"".join(r for r, _ in rows)
    roles = "S" * 8 + "C" * 8 + "N" * len(name.encode()) + "T" + "".join(k for _, k in rows)
    return u64(len(body)) + body, roles


def snapshot(sections):
    parts = [section(n, r) for n, r in sections]
    data = u32(MAGIC) + u32(1) + b"".join(d for d, _ in parts) + b"\xff" * 8
    roles = "M" * 4 + "V" * 4 + "".join(k for _, k in parts) + "E" * 8
    assert len(data) == len(roles)
    return data, roles


def row(data, roles):
    assert len(data) == len(roles), (len(data), len(roles))
    return data, roles


def unread(data):
    return data, "u" * len(data)


def time_text(slot):
    t = datetime.datetime(2000, 1, 1) + datetime.timedelta(milliseconds=slot * 500)
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + "%03d" % (t.microsecond // 1000)


def expected(version, chain_id, head_id, slot):
    out = {
        "version": version,
        "chain_id": chain_id.hex(),
        "head_block_id": head_id.hex(),
        "head_block_num": struct.unpack(">I", head_id[:4])[0],
        "head_block_time": time_text(slot),
    }
    return json.dumps(out, indent=2) + "\n"


def case(version, block_state=None, head=None, extra_rows=False, reorder=False):
    chain_id = digest("chain-%d" % version)
    header = ("korvo::chain::chain_snapshot_header", [row(u32(version), "hhhh")])
    sections = [header]
    if version <= 2:
        g = genesis()
        sections.append(("korvo::chain::genesis_state", [row(g, genesis_roles())]))
        chain_id = hashlib.sha256(g).digest()
    else:
        sections.append(("korvo::chain::global_property_object",
                         [row(global_properties(version, chain_id), global_properties_roles(version))]))
    sections.append(("korvo::chain::block_state", [row(*block_state)] + ([unread(block_state[0])] if extra_rows else [])))
    sections.append(("korvo::chain::account_object", [unread(b"ignored")]))
    if reorder:
        sections.reverse()
    head_id, slot = head
    data, roles = snapshot(sections)
    return data, expected(version, chain_id, head_id, slot), roles


def cases():
    num, slot = 1000, 500000
    v2 = (legacy_v2_row(num, slot), legacy_v2_roles())
    v3 = (legacy_v3_row(num, slot), legacy_v3_roles(True))
    v8_legacy = (b"\x01" + legacy_v3_row(num, slot, "v8l") + b"\x00", "b" + legacy_v3_roles(True) + "b")
    v8_new = (b"\x00" + b"\x01" + block_state_v8(num + 1, slot + 2), "bb" + block_state_v8_roles(True))
    v8_both = (b"\x01" + legacy_v3_row(num, slot, "v8l") + b"\x01" + block_state_v8(num + 1, slot + 2),
               "b" + legacy_v3_roles(True) + "b" + block_state_v8_roles(False))
    v8_neither = (b"\x00\x00", "bb")
    zero = (bytes(32), 0)
    yield "v2", case(2, v2, (block_id(num, "v2"), slot))
    yield "v3", case(3, v3, (block_id(num, "v3"), slot), extra_rows=True)
    yield "v4", case(4, v3, (block_id(num, "v3"), slot), reorder=True)
    yield "v5", case(5, v3, (block_id(num, "v3"), slot))
    yield "v6", case(6, v3, (block_id(num, "v3"), slot))
    yield "v7", case(7, v8_legacy, (block_id(num, "v8l"), slot))
    yield "v8-legacy", case(8, v8_legacy, (block_id(num, "v8l"), slot))
    yield "v8-new", case(8, v8_new, (block_id(num + 1, "v8"), slot + 2))
    yield "v8-both", case(8, v8_both, (block_id(num, "v8l"), slot))
    yield "v8-neither", case(8, v8_neither, zero)
    yield "v9", case(9, v8_new, (block_id(num + 1, "v8"), slot + 2))


def main():
    directory = sys.argv[1]
    for name, (data, out, roles) in cases():
        with open(os.path.join(directory, name + ".bin"), "wb") as f:
            f.write(data)
        print(name, out.encode().hex(), roles)


if __name__ == "__main__":
    main()
