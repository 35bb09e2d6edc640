#!/usr/bin/env python3
"""Independent writer of the packed state rows that the chain tests compare against.

Prints one line per case: the case name, then for each packed field "kind:field=hex",
where kind names the field's encoding (the tests derive the expected failure trail of a
cut inside the field from it). The values of every case are restated in the C++ test;
nothing here is read from the code under test.
"""
import struct
import sys


def u8(v):
    return struct.pack('<B', v)


def u32(v):
    return struct.pack('<I', v)


def u64(v):
    return struct.pack('<Q', v)


def i64(v):
    return struct.pack('<q', v)


def u128(v):
    return struct.pack('<QQ', v & (2**64 - 1), v >> 64)


def leb128(n):
    out = bytearray()
    while True:
        b = n & 0x7f
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def blob(data):
    return leb128(len(data)) + data


CHARMAP = '.12345abcdefghijklmnopqrstuvwxyz'


def name(text):
    """The 64-bit value of an account name: 5 bits a character from the top, 4 for the 13th."""
    value = 0
    for i, c in enumerate(text[:12]):
        value |= (CHARMAP.index(c) & 0x1f) << (64 - 5 * (i + 1))
    if len(text) > 12:
        value |= CHARMAP.index(text[12]) & 0x0f
    return u64(value)


def digest(first, last=0):
    return bytes([first]) + bytes(30) + bytes([last])


EPOCH_MS = 946684800000


def slot_of_ms(ms):
    return (ms - EPOCH_MS) // 500


CASES = {
    'account_empty_abi': [
        ('name', 'name', name('alice')),
        ('block_timestamp', 'creation_date', u32(slot_of_ms(EPOCH_MS + 1500))),
        ('blob', 'abi', blob(b'')),
    ],
    'account_abi_300': [
        ('name', 'name', name('korvo.token')),
        ('block_timestamp', 'creation_date', u32(0xfffffffe)),
        ('blob', 'abi', blob(bytes((i * 7) & 0xff for i in range(300)))),
    ],
    'account_metadata': [
        ('name', 'name', name('bob')),
        ('u64', 'recv_sequence', u64(4294967296)),
        ('u64', 'auth_sequence', u64(2)),
        ('u64', 'code_sequence', u64(3)),
        ('u64', 'abi_sequence', u64(2**64 - 1)),
        ('sha256', 'code_hash', digest(0xab, 0xcd)),
        ('time_point', 'last_code_update', i64(1500)),
        ('u32', 'flags', u32(0x80000001)),
        ('u8', 'vm_type', u8(1)),
        ('u8', 'vm_version', u8(2)),
    ],
    'ram_correction': [
        ('name', 'name', name('carol')),
        ('u64', 'ram_correction', u64(272 + 1000)),
    ],
    'code': [
        ('sha256', 'code_hash', digest(0x01, 0xff)),
        ('blob', 'code', blob(b'\x00asm\x01\x00\x00\x00')),
        ('u64', 'code_ref_count', u64(4294967296)),
        ('u32', 'first_block_used', u32(123456)),
        ('u8', 'vm_type', u8(0)),
        ('u8', 'vm_version', u8(0)),
    ],
    'transaction': [
        ('time_point_sec', 'expiration', u32(1)),
        ('sha256', 'trx_id', digest(0x80, 0x01)),
    ],
    'generated_transaction': [
        ('sha256', 'trx_id', digest(0x02, 0x03)),
        ('name', 'sender', name('dave')),
        ('u128', 'sender_id', u128(2**120 + 5)),
        ('name', 'payer', name('erin')),
        ('time_point', 'delay_until', i64(-1)),
        ('time_point', 'expiration', i64(2_000_000)),
        ('time_point', 'published', i64(1_000_000)),
        ('blob', 'packed_trx', blob(b'\x01\x02\x03\x04\x05')),
    ],
    'generated_transaction_empty': [
        ('sha256', 'trx_id', digest(0, 0)),
        ('name', 'sender', name('')),
        ('u128', 'sender_id', u128(0)),
        ('name', 'payer', name('')),
        ('time_point', 'delay_until', i64(0)),
        ('time_point', 'expiration', i64(0)),
        ('time_point', 'published', i64(0)),
        ('blob', 'packed_trx', blob(b'')),
    ],
    'dynamic_global_property': [
        ('u64', 'global_action_sequence', u64(1)),
    ],
    'block_summary': [
        ('sha256', 'block_id', bytes([0, 1, 0, 2]) + bytes(4) + bytes([0x11, 0x22, 0x33, 0x44]) + bytes(20)),
    ],
    'table_id': [
        ('name', 'code', name('korvo.token')),
        ('name', 'scope', name('alice')),
        ('name', 'table', name('accounts')),
        ('name', 'payer', name('bob')),
        ('u32', 'count', u32(5)),
    ],
    'table_id_row_id': [
        ('oid', '', i64(-2)),
    ],
    'snapshot_key_value': [
        ('u64', 'primary_key', u64(2**64 - 1)),
        ('name', 'payer', name('alice')),
        ('blob', 'value', blob(b'\x00\x00middle\x00')),
    ],
    'activated_protocol_feature': [
        ('sha256', 'feature_digest', digest(0x7f, 0x80)),
        ('u32', 'activation_block_num', u32(5)),
    ],
}


def main():
    wanted = sys.argv[1:] or sorted(CASES)
    for case in wanted:
        fields = ' '.join(f'{kind}:{field}={data.hex()}' for kind, field, data in CASES[case])
        print(f'{case} {fields}')


if __name__ == '__main__':
    main()
