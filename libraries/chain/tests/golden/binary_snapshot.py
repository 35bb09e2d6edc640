#!/usr/bin/env python3
"""Independent writer of binary snapshot containers for the snapshot container tests.

Rows are `(u64 id, string text, bool flag)`: id little-endian, text as a LEB128 length and
its bytes, flag as one byte. Prints one line per fixture: its name and its bytes in hex.
"""
import hashlib
import struct

MAGIC = 0x30510550
VERSION = 1
END = b"\xff" * 8


def varuint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def row(ident, text, flag):
    t = text.encode("utf-8")
    return struct.pack("<Q", ident) + varuint(len(t)) + t + bytes([1 if flag else 0])


def section(name, rows):
    body = struct.pack("<Q", len(rows)) + name + b"\x00" + b"".join(rows)
    return struct.pack("<Q", len(body)) + body


def snapshot(sections):
    return struct.pack("<II", MAGIC, VERSION) + b"".join(section(n, r) for n, r in sections) + END


FIXTURE = [
    (b"korvo::chain::first", [row(1, "alpha", True), row(2, "", False)]),
    (b"empty", []),
    ("\u00e9t\u00e9".encode("utf-8"), [row(0xFFFFFFFFFFFFFFFF, "x" * 200, True)]),
]

full = snapshot(FIXTURE)
print("fixture", full.hex())
rows_area = b"".join(b"".join(r) for _, r in FIXTURE)
print("rows", rows_area.hex() if rows_area else "-")
print("rows_hash", hashlib.sha256(rows_area).hexdigest())
print("empty_hash", hashlib.sha256(b"").hexdigest())
print("no_sections", snapshot([]).hex())
print("abc_section", section(b"abc", []).hex())


def json_value(ident, text, flag):
    # Integers from 2^32 up are written as quoted text.
    i = '"%d"' % ident if ident >= 2**32 else "%d" % ident
    return '{"id":%s,"text":%s,"flag":%s}' % (i, json.dumps(text, ensure_ascii=False), "true" if flag else "false")


import json

JSON_ROWS = [
    ("korvo::chain::first", [(1, "alpha", True), (2, "", False)]),
    ("empty", []),
    ("\u00e9t\u00e9", [(0xFFFFFFFFFFFFFFFF, "x" * 200, True)]),
]
lines = ["{", '"magic_number":810616144', ',"version":1']
for name, rows in JSON_ROWS:
    lines.append("," + json.dumps(name, ensure_ascii=False) + ":{")
    lines.append('"rows":[')
    for k, r in enumerate(rows):
        lines.append(("," if k else "") + json_value(*r))
    lines.append("],")
    lines.append('"num_rows":%d' % len(rows))
    lines.append("}")
lines.append("}")
print("json", ("\n".join(lines) + "\n").encode("utf-8").hex())
