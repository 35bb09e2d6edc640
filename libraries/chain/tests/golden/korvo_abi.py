#!/usr/bin/env python3
"""Independent writer of the system account's packed ABI: prints its size and hex bytes."""
import struct

CHARMAP = ".12345abcdefghijklmnopqrstuvwxyz"


def name_value(text):
    value = 0
    for i in range(13):
        c = CHARMAP.index(text[i]) if i < len(text) else 0
        if i < 12:
            value |= (c & 0x1F) << (64 - 5 * (i + 1))
        else:
            value |= c & 0x0F
    return value


def leb(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += struct.pack("<B", b | 0x80)
        else:
            return out + struct.pack("<B", b)


def s(text):
    return leb(len(text)) + text.encode()


TYPES = [("account_name", "name"), ("permission_name", "name"), ("action_name", "name"), ("table_name", "name"),
         ("transaction_id_type", "checksum256"), ("block_id_type", "checksum256"), ("weight_type", "uint16")]

STRUCTS = [
    ("permission_level", "", "actor account_name permission permission_name"),
    ("action", "", "account account_name name action_name authorization permission_level[] data bytes"),
    ("extension", "", "type uint16 data bytes"),
    ("transaction_header", "", "expiration time_point_sec ref_block_num uint16 ref_block_prefix uint32 "
     "max_net_usage_words varuint32 max_cpu_usage_ms uint8 delay_sec varuint32"),
    ("transaction", "transaction_header",
     "context_free_actions action[] actions action[] transaction_extensions extension[]"),
    ("producer_key", "", "producer_name account_name block_signing_key public_key"),
    ("producer_schedule", "", "version uint32 producers producer_key[]"),
    ("block_header", "", "timestamp uint32 producer account_name confirmed uint16 previous block_id_type "
     "transaction_mroot checksum256 action_mroot checksum256 schedule_version uint32 "
     "new_producers producer_schedule? header_extensions extension[]"),
    ("key_weight", "", "key public_key weight weight_type"),
    ("permission_level_weight", "", "permission permission_level weight weight_type"),
    ("wait_weight", "", "wait_sec uint32 weight weight_type"),
    ("authority", "", "threshold uint32 keys key_weight[] accounts permission_level_weight[] waits wait_weight[]"),
    ("newaccount", "", "creator account_name name account_name owner authority active authority"),
    ("setcode", "", "account account_name vmtype uint8 vmversion uint8 code bytes"),
    ("setabi", "", "account account_name abi bytes"),
    ("updateauth", "", "account account_name permission permission_name parent permission_name auth authority"),
    ("deleteauth", "", "account account_name permission permission_name"),
    ("linkauth", "", "account account_name code account_name type action_name requirement permission_name"),
    ("unlinkauth", "", "account account_name code account_name type action_name"),
    ("canceldelay", "", "canceling_auth permission_level trx_id transaction_id_type"),
    ("onerror", "", "sender_id uint128 sent_trx bytes"),
    ("onblock", "", "header block_header"),
]

ACTIONS = ["newaccount", "setcode", "setabi", "updateauth", "deleteauth", "linkauth", "unlinkauth", "canceldelay",
           "onerror", "onblock"]

out = s("korvo::abi/1.0")
out += leb(len(TYPES))
for new_type, old in TYPES:
    out += s(new_type) + s(old)
out += leb(len(STRUCTS))
for name, base, fields in STRUCTS:
    words = fields.split()
    out += s(name) + s(base) + leb(len(words) // 2)
    for i in range(0, len(words), 2):
        out += s(words[i]) + s(words[i + 1])
out += leb(len(ACTIONS))
for a in ACTIONS:
    out += struct.pack("<Q", name_value(a)) + s(a) + s("")
out += leb(0) * 5  # tables, ricardian clauses, error messages, extensions, variants
print(len(out), out.hex())
