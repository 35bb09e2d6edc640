#!/usr/bin/env python3
"""Packed secondary-index rows, written independently of the C++ codec.

One line per row: kind, primary key, payer (the name's 64-bit value), the key as 64-bit
words in decimal joined by commas (low word first; a 256-bit key as word 0 low, word 0 high,
word 1 low, word 1 high), then the packed bytes in hex.
"""
import struct

M64 = (1 << 64) - 1
M128 = (1 << 128) - 1


def name_value(text):
    """The 64-bit value of a name: 5 bits per character for 12 characters, 4 for the 13th."""
    alphabet = ".12345abcdefghijklmnopqrstuvwxyz"
    value = 0
    for i, c in enumerate(text[:13]):
        sym = alphabet.index(c)
        if i < 12:
            value |= (sym & 0x1F) << (64 - 5 * (i + 1))
        else:
            value |= sym & 0x0F
    return value


def u128_words(x):
    return [x & M64, x >> 64]


def row(kind, pk, payer, key_words, key_bytes):
    packed = struct.pack("<QQ", pk, payer) + key_bytes
    words = ",".join(str(w) for w in key_words)
    print(kind, pk, payer, words, packed.hex())


def index64(pk, payer, key):
    row("index64", pk, payer, [key], struct.pack("<Q", key))


def index128(pk, payer, key):
    row("index128", pk, payer, u128_words(key), struct.pack("<QQ", key & M64, key >> 64))


def index256(pk, payer, w0, w1):
    row("index256", pk, payer, u128_words(w0) + u128_words(w1),
        struct.pack("<QQQQ", w0 & M64, w0 >> 64, w1 & M64, w1 >> 64))


def double(pk, payer, value):
    (bits,) = struct.unpack("<Q", struct.pack("<d", value))
    row("double", pk, payer, [bits], struct.pack("<d", value))


def double_bits(pk, payer, bits):
    row("double", pk, payer, [bits], struct.pack("<Q", bits))


def long_double(pk, payer, lo, hi):
    row("long_double", pk, payer, [lo, hi], struct.pack("<QQ", lo, hi))


alice = name_value("alice")
index64(0, 0, 0)
index64(1, alice, 5)
index64(M64, M64, M64)
index64(0x0102030405060708, name_value("korvo.token"), 1 << 63)
index128(1, 0, (1 << 64) + 5)
index128(7, alice, M128)
index128(0, 0, 1 << 127)
index256(1, 0, 1, 2)
index256(42, alice, M128, 0)
index256(3, name_value("bob"), 0x0123456789ABCDEF0011223344556677, 0x8899AABBCCDDEEFFFEDCBA9876543210)
double(1, alice, 1.0)
double(2, 0, -0.0)
double(3, alice, -1234.5e-300)
double_bits(4, alice, 0x7FF8000000000001)  # a NaN with a payload travels bit for bit
double(5, 0, float("inf"))
long_double(1, alice, 0, 0x3FFF000000000000)  # 1.0
long_double(2, 0, 0, 0x8000000000000000)  # -0.0
long_double(3, alice, 0x0123456789ABCDEF, 0x7FFF800000000000)  # a quiet NaN
