#!/usr/bin/env python3
"""Independent writer of chain snapshot rows: block-state rows of every generation, the
genesis state and the global-property rows. Run alone, it prints one line per block-state
row: its name and its packed bytes in hex. The snapshot writer of the program tests imports it.
"""
import hashlib
import struct

def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v)


def u64(v):
    return struct.pack("<Q", v)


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


def digest(seed):
    return hashlib.sha256(seed.encode()).digest()


def block_id(num, seed):
    # A block id carries its number in its first four bytes, most significant first.
    return struct.pack(">I", num) + digest(seed)[4:]


PUBLIC_KEY = varuint(0) + bytes(33)        # K1 kind, all-zero point
SIGNATURE = varuint(0) + bytes(65)         # K1 kind, all-zero signature
NAME = u64(0x5530EA0000000000)

CONFIG_V0 = u64(1048576) + b"".join(u32(100 + i) for i in range(14)) + u16(4) + u16(6)
CONFIG_V1 = CONFIG_V0 + u32(256)
KV_CONFIG = u32(1024) + u32(65536) + u32(1024)
WASM_CONFIG = b"".join(u32(1000 + i) for i in range(11))


def legacy_schedule(producers):
    return u32(3) + varuint(producers) + b"".join(NAME + PUBLIC_KEY for _ in range(producers))


def authority_schedule(producers):
    # Each producer: name, authority variant index 0, threshold, one key of weight 1.
    one = NAME + varuint(0) + u32(1) + varuint(1) + PUBLIC_KEY + u16(1)
    return u32(4) + varuint(producers) + b"".join(one for _ in range(producers))


def block_header(slot, previous_num):
    return (u32(slot) + NAME + u16(0) + block_id(previous_num, "previous") + digest("trx") + digest("act") +
            u32(0) + b"\x00" + varuint(0))


def signed_block_header(slot, previous_num):
    return block_header(slot, previous_num) + SIGNATURE


def merkle():
    return varuint(2) + digest("n1") + digest("n2") + u64(5)


def producer_map():
    return varuint(1) + NAME + u32(7)


def legacy_v2_row(num, slot):
    return (u32(num) + u32(num - 1) + u32(num - 2) + legacy_schedule(2) + merkle() + producer_map() +
            producer_map() + PUBLIC_KEY + varuint(2) + b"\x01\x02" + block_id(num, "v2") +
            signed_block_header(slot, num - 1) + u32(num - 3) + digest("sched") + legacy_schedule(1) + b"\x01" +
            varuint(1) + digest("feature"))


def legacy_v3_row(num, slot, seed="v3"):
    return (u32(num) + u32(num - 1) + u32(num - 2) + authority_schedule(2) + merkle() + producer_map() +
            producer_map() + varuint(0) + u32(1) + varuint(1) + PUBLIC_KEY + u16(1) + varuint(1) + b"\x01" +
            block_id(num, seed) + signed_block_header(slot, num - 1) + u32(num - 3) + digest("sched") +
            authority_schedule(0) + b"\x00" + varuint(1) + SIGNATURE)


def finalizer_policy():
    # generation, threshold, one finalizer: description, weight, BLS public key (counted 96 bytes).
    return u32(1) + u64(1) + varuint(1) + varuint(3) + b"fin" + u64(1) + varuint(96) + bytes(96)


def block_state_v8(num, slot):
    core = varuint(1) + u32(num) + u32(num) + b"\x01" + varuint(0) + u32(slot - 10)
    proposer_policy = u32(slot) + authority_schedule(1)
    return (block_id(num, "v8") + block_header(slot, num - 1) + b"\x00" + core + b"\x01" + finalizer_policy() +
            b"\x01" + proposer_policy + b"\x00" + b"\x00" + varuint(0) + b"\x00" + b"\x01" + finalizer_policy() +
            u32(1) + digest("policy") + u32(slot - 4) + b"\x01" + u64(1) + varuint(1) + digest("t") + varuint(0))


def genesis():
    # initial_timestamp (microseconds), initial_key, initial_configuration
    return u64(1527854400 * 1000000) + PUBLIC_KEY + CONFIG_V0


def global_properties(version, chain_id):
    head = b"\x01" + u32(77) + authority_schedule(1)
    if version <= 3:
        return head + CONFIG_V0 + chain_id
    if version == 4:
        return head + CONFIG_V0 + chain_id + KV_CONFIG + WASM_CONFIG
    if version <= 6:
        return head + CONFIG_V1 + chain_id + KV_CONFIG + WASM_CONFIG
    return head + CONFIG_V1 + chain_id + WASM_CONFIG



def block_state_rows():
    num, slot = 1000, 500000
    yield "legacy_v2", legacy_v2_row(num, slot)
    yield "legacy_v3", legacy_v3_row(num, slot)
    yield "data_v8_legacy", b"\x01" + legacy_v3_row(num, slot, "v8l") + b"\x00"
    yield "data_v8_new", b"\x00" + b"\x01" + block_state_v8(num + 1, slot + 2)
    yield "data_v8_both", b"\x01" + legacy_v3_row(num, slot, "v8l") + b"\x01" + block_state_v8(num + 1, slot + 2)
    yield "data_v8_neither", b"\x00\x00"


if __name__ == "__main__":
    for name, row in block_state_rows():
        print(name, row.hex())
