#!/usr/bin/env python3
"""Independent writer of chain snapshots of every generation, for `snapshot info`.

Usage: snapshots.py <directory>. Writes one binary snapshot per case into the directory and
prints, per case, its file name and the hex of what `snapshot info` must print for it.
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


def section(name, rows):
    body = u64(len(rows)) + name.encode() + b"\x00" + b"".join(rows)
    return u64(len(body)) + body


def snapshot(sections):
    return u32(MAGIC) + u32(1) + b"".join(section(n, r) for n, r in sections) + b"\xff" * 8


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
    header = ("korvo::chain::chain_snapshot_header", [u32(version)])
    sections = [header]
    if version <= 2:
        g = genesis()
        sections.append(("korvo::chain::genesis_state", [g]))
        chain_id = hashlib.sha256(g).digest()
    else:
        sections.append(("korvo::chain::global_property_object", [global_properties(version, chain_id)]))
    sections.append(("korvo::chain::block_state", [block_state] + ([block_state] if extra_rows else [])))
    sections.append(("korvo::chain::account_object", [b"ignored"]))
    if reorder:
        sections.reverse()
    head_id, slot = head
    return snapshot(sections), expected(version, chain_id, head_id, slot)


def cases():
    num, slot = 1000, 500000
    v2 = legacy_v2_row(num, slot)
    v3 = legacy_v3_row(num, slot)
    v8_legacy = b"\x01" + legacy_v3_row(num, slot, "v8l") + b"\x00"
    v8_new = b"\x00" + b"\x01" + block_state_v8(num + 1, slot + 2)
    v8_both = b"\x01" + legacy_v3_row(num, slot, "v8l") + b"\x01" + block_state_v8(num + 1, slot + 2)
    v8_neither = b"\x00\x00"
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
    for name, (data, out) in cases():
        with open(os.path.join(directory, name + ".bin"), "wb") as f:
            f.write(data)
        print(name, out.encode().hex())


if __name__ == "__main__":
    main()
