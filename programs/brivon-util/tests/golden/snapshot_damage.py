#!/usr/bin/env python3
"""What `snapshot info` must answer for damaged copies of the golden snapshots (snapshots.py).

Usage: snapshot_damage.py <directory>. Prints one line per damaged file:

    <golden name> <label> <offset> <bytes replaced> <hex of the bytes put there, or -> <expectation as JSON>

Damage: cuts, bit 7 of bytes, extreme values over header-sized fields, and the file put together
again in another way (the header's version changed to each generation's, sections reordered,
merged, dropped or given a second section of the same name).

The expectation is worked out from the binary format and the packed form of the rows, not
from the program: the section walk of a lookup (magic and version are never looked at, the
first section of the name wins, a section must end before the file does), then the rows the
summary reads, decoded field by field with the codec's rules (little-endian integers, LEB128
counts of at most five bytes, presence bytes of 0 or 1, the element and byte-array limits,
kind numbers, BLS keys on their curve). A row is read from the bytes of its own section.

Expectations: {"answer": summary}, or a refusal
{"class", "format", "args"} of the walk, or {"class", "format", "worded"} of a row, where
"worded" is what the operator is told ("<what was wrong>, in field <a.b.c>"). The file's
path, which some refusals name, is written "${path}".
"""
import datetime
import hashlib
import json
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import snapshots  # noqa: E402

ALL_ONES = (1 << 64) - 1
MAX_ARRAY = 1048576
MAX_BYTES = 20971520
BLS_P = int("1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaaab", 16)


class Refusal(Exception):
    """A refusal; `fields` collects the record fields it passed through, innermost first."""

    def __init__(self, cls, fmt, reason, args=None):
        super().__init__(fmt)
        self.cls, self.fmt, self.reason, self.values = cls, fmt, reason, args or {}
        self.fields = []
        self.row = False  # a row's refusal, told in words, rather than the walk's

    def expectation(self):
        if not self.row:
            return {"class": self.cls, "format": self.fmt, "args": self.values}
        worded = self.reason
        if self.fields:
            worded += ", in field " + ".".join(reversed(self.fields))
        return {"class": self.cls, "format": self.fmt, "worded": worded}


def walk_refusal(cls, fmt, args=None):
    return Refusal(cls, fmt, fmt, args)


# ---- the section walk of a lookup ----

def u64_at(data, off):
    return struct.unpack_from("<Q", data, off)[0]


def lookup(data, name):
    """(first row, end of the section) of the first section named `name`; raises the walk's Refusal."""
    name = name.encode()
    end_of_file = ("range", "unexpected end of file ${fn}", {"fn": "${path}"})
    off = 8
    while True:
        if len(data) - off < 8:
            raise walk_refusal(*end_of_file)
        size = u64_at(data, off)
        if size == ALL_ONES:
            raise walk_refusal("snapshot", "Binary snapshot has no section named ${n}", {"n": name.decode()})
        if len(data) - off - 8 < 8:
            raise walk_refusal(*end_of_file)
        rows = u64_at(data, off + 8)
        # Something (at least the end marker) follows every section.
        if size >= len(data) - off - 8:
            raise walk_refusal("snapshot", "Binary snapshot section too short")
        if data[off + 16:off + 17 + len(name)] == name + b"\x00":
            # A section too short to hold its own name has no rows to read.
            if size < 9 + len(name):
                raise walk_refusal("snapshot", "Binary snapshot section too short")
            if rows == 0:  # nothing to read as its first row
                raise walk_refusal("snapshot", "Binary snapshot section ${section} has no row ${row}: it holds ${rows} rows",
                                   {"section": name.decode(), "row": 0, "rows": 0})
            return off + 17 + len(name), off + 8 + size
        off += 8 + size


# ---- the packed form of the rows ----

class Reader:
    def __init__(self, data, start, end):
        self.data, self.start, self.pos, self.end = data, start, start, end

    def read(self, n):
        left = self.end - self.pos
        if left < n:
            raise Refusal("range", "${method} datastream of length ${len} over by ${over}",
                          "a value runs %d bytes past the end of the %d bytes it is read from" %
                          (n - left, self.end - self.start))
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def get(self):
        return self.read(1)[0]


def field(name, decode):
    def run(r):
        try:
            return decode(r)
        except Refusal as e:
            e.fields.append(name)
            raise
    return run


def record(*fields, check=None):
    def run(r):
        out = {}
        for name, decode in fields:
            out[name] = field(name, decode)(r)
        if check:
            check(out)
        return out
    return run


def fixed(n):
    return lambda r: r.read(n)


def uint(n):
    return lambda r: int.from_bytes(r.read(n), "little")


def varuint(r):
    value = 0
    for i in range(5):
        b = r.get()
        value |= (b & 0x7F) << (7 * i)
        if not b & 0x80:
            break
    return value & 0xFFFFFFFF


def count(r):
    n = varuint(r)
    if n > MAX_ARRAY:
        raise Refusal("assert", "size.value <= MAX_NUM_ARRAY_ELEMENTS: ",
                      "a count is above the largest one allowed, %d elements" % MAX_ARRAY)
    return n


def vector(element):
    return lambda r: [element(r) for _ in range(count(r))]


def byte_array(r):
    n = varuint(r)
    if n > MAX_BYTES:
        raise Refusal("assert", "size.value <= MAX_SIZE_OF_BYTE_ARRAYS: ",
                      "a length is above the largest one allowed, %d bytes" % MAX_BYTES)
    return r.read(n) if n else b""


def flag_refusal():
    return Refusal("assert", "(b & ~1) == 0: ", "a boolean holds neither 0 (false) nor 1 (true)")


def boolean(r):
    b = r.get()
    if b & ~1:
        raise flag_refusal()
    return b == 1


def optional(inner):
    def run(r):
        b = r.get()
        if b & ~1:
            e = flag_refusal()
            e.reason = "a presence flag holds neither 0 (absent) nor 1 (present)"
            raise e
        return inner(r) if b else None
    return run


def shared(inner):
    # A shared record has a presence byte like an optional value; its refusal is told as a boolean's.
    def run(r):
        if boolean(r):
            return inner(r)
        return None
    return run


def kinds(*alternatives):
    def run(r):
        index = varuint(r)
        if index >= len(alternatives):
            raise Refusal("assert", "Provided index out of range for variant.",
                          "a kind number %d is not one of the %d kinds allowed there" % (index, len(alternatives)))
        return (index, alternatives[index](r))
    return run


def pair(a, b):
    return lambda r: (a(r), b(r))


digest = fixed(32)
name = record(("value", uint(8)))
timestamp = record(("slot", uint(4)))
time_point = uint(8)


def webauthn_key(r):
    key = r.read(33)
    presence = r.get()
    rpid = byte_array(r)
    if not rpid:
        raise Refusal("assert", "rpid.length(): webauthn pubkey must have non empty rpid",
                      "webauthn pubkey must have non empty rpid")
    return key, presence, rpid


public_key = record(("_storage", kinds(record(("_data", fixed(33))), record(("_data", fixed(33))), webauthn_key)))
webauthn_signature = record(("compact_signature", fixed(65)), ("auth_data", vector(uint(1))),
                            ("client_json", byte_array))
signature = record(("_storage", kinds(record(("_data", fixed(65))), record(("_data", fixed(65))), webauthn_signature)))


def on_curve(point):
    x = int.from_bytes(point[:48], "little")
    y = int.from_bytes(point[48:], "little")
    if x == 0 and y == 0:
        return True  # the point at infinity
    return x < BLS_P and y < BLS_P and (y * y - x * x * x - 4) % BLS_P == 0


def bls_public_key(r):
    if varuint(r) != 96:
        raise Refusal("assert", "size.value == sizeof(sig._affine_non_montgomery_le): ",
                      "a BLS key or signature declares a byte count other than its size")
    point = r.read(96)
    if not on_curve(point):
        raise Refusal("assert", "g1: ", "a BLS public key is not a point of its curve")
    return point


legacy_schedule = record(("version", uint(4)),
                         ("producers", vector(record(("producer_name", name), ("block_signing_key", public_key)))))
key_weight = record(("key", public_key), ("weight", uint(2)))
block_signing_authority = kinds(record(("threshold", uint(4)), ("keys", vector(key_weight))))
authority_schedule = record(("version", uint(4)),
                            ("producers", vector(record(("producer_name", name), ("authority", block_signing_authority)))))


def node_count_check(tree):
    n = tree["_node_count"]
    largest = (1 << 63) - 1
    if n > largest:
        raise Refusal("block_validate", "block root accumulator holds the node count ${n}, more than the largest ${max}",
                      "block root accumulator holds the node count %d, more than the largest %d" % (n, largest))


legacy_merkle = record(("_active_nodes", vector(digest)), ("_node_count", uint(8)), check=node_count_check)
producer_map = vector(pair(name, uint(4)))
header_fields = (("timestamp", timestamp), ("producer", name), ("confirmed", uint(2)), ("previous", digest),
                 ("transaction_mroot", digest), ("action_mroot", digest), ("schedule_version", uint(4)),
                 ("new_producers", optional(legacy_schedule)),
                 ("header_extensions", vector(pair(uint(2), byte_array))))
block_header = record(*header_fields)
signed_block_header = record(*header_fields, ("producer_signature", signature))
feature_set = shared(record(("protocol_features", vector(digest))))

legacy_v2 = record(
    ("block_num", uint(4)), ("dpos_proposed_irreversible_blocknum", uint(4)), ("dpos_irreversible_blocknum", uint(4)),
    ("active_schedule", legacy_schedule), ("blockroot_merkle", legacy_merkle),
    ("producer_to_last_produced", producer_map), ("producer_to_last_implied_irb", producer_map),
    ("block_signing_key", public_key), ("confirm_count", vector(uint(1))), ("id", digest),
    ("header", signed_block_header),
    ("pending_schedule", record(("schedule_lib_num", uint(4)), ("schedule_hash", digest), ("schedule", legacy_schedule))),
    ("activated_protocol_features", feature_set))

legacy_v3 = record(
    ("block_num", uint(4)), ("dpos_proposed_irreversible_blocknum", uint(4)), ("dpos_irreversible_blocknum", uint(4)),
    ("active_schedule", authority_schedule), ("blockroot_merkle", legacy_merkle),
    ("producer_to_last_produced", producer_map), ("producer_to_last_implied_irb", producer_map),
    ("valid_block_signing_authority", block_signing_authority), ("confirm_count", vector(uint(1))), ("id", digest),
    ("header", signed_block_header),
    ("pending_schedule",
     record(("schedule_lib_num", uint(4)), ("schedule_hash", digest), ("schedule", authority_schedule))),
    ("activated_protocol_features", feature_set), ("additional_signatures", vector(signature)))

finalizer_policy = shared(record(
    ("generation", uint(4)), ("threshold", uint(8)),
    ("finalizers", vector(record(("description", byte_array), ("weight", uint(8)), ("public_key", bls_public_key))))))
proposer_policy = shared(record(("proposal_time", timestamp), ("proposer_schedule", authority_schedule)))
finality_core = record(
    ("links", vector(record(("source_block_num", uint(4)), ("target_block_num", uint(4)), ("is_link_strong", boolean)))),
    ("refs", vector(record(("block_id", digest), ("timestamp", timestamp), ("finality_digest", digest),
                           ("active_policy_generation", uint(4)), ("pending_policy_generation", uint(4))))),
    ("genesis_timestamp", timestamp))
block_state_v8 = record(
    ("block_id", digest), ("header", block_header), ("activated_protocol_features", feature_set),
    ("core", finality_core), ("active_finalizer_policy", finalizer_policy),
    ("active_proposer_policy", proposer_policy), ("latest_proposed_proposer_policy", proposer_policy),
    ("latest_pending_proposer_policy", proposer_policy),
    ("proposed_finalizer_policies", vector(pair(uint(4), finalizer_policy))),
    ("pending_finalizer_policy", optional(pair(uint(4), finalizer_policy))),
    ("latest_qc_claim_block_active_finalizer_policy", finalizer_policy),
    ("finalizer_policy_generation", uint(4)), ("last_pending_finalizer_policy_digest", digest),
    ("last_pending_finalizer_policy_start_timestamp", timestamp),
    ("valid", optional(record(("validation_tree", record(("mask", uint(8)), ("trees", vector(digest)))),
                              ("validation_mroots", vector(digest))))))
block_state_data_v8 = record(("bs_l", optional(legacy_v3)), ("bs", optional(block_state_v8)))

CONFIG_V0_FIELDS = (("max_block_net_usage", 8), ("target_block_net_usage_pct", 4), ("max_transaction_net_usage", 4),
                    ("base_per_transaction_net_usage", 4), ("net_usage_leeway", 4),
                    ("context_free_discount_net_usage_num", 4), ("context_free_discount_net_usage_den", 4),
                    ("max_block_cpu_usage", 4), ("target_block_cpu_usage_pct", 4), ("max_transaction_cpu_usage", 4),
                    ("min_transaction_cpu_usage", 4), ("max_transaction_lifetime", 4),
                    ("deferred_trx_expiration_window", 4), ("max_transaction_delay", 4), ("max_inline_action_size", 4),
                    ("max_inline_action_depth", 2), ("max_authority_depth", 2))
config_v0 = record(*((n, uint(w)) for n, w in CONFIG_V0_FIELDS))
config_v1 = record(*((n, uint(w)) for n, w in CONFIG_V0_FIELDS), ("max_action_return_value_size", uint(4)))
kv_config = record(("max_key_size", uint(4)), ("max_value_size", uint(4)), ("max_iterators", uint(4)))
wasm_config = record(*((n, uint(4)) for n in (
    "max_mutable_global_bytes", "max_table_elements", "max_section_elements", "max_linear_memory_init",
    "max_func_local_bytes", "max_nested_structures", "max_symbol_bytes", "max_module_bytes", "max_code_bytes",
    "max_pages", "max_call_depth")))
gpo_head = (("proposed_schedule_block_num", optional(uint(4))), ("proposed_schedule", authority_schedule))
gpo_v3 = record(*gpo_head, ("configuration", config_v0), ("chain_id", digest))
gpo_v5 = record(*gpo_head, ("configuration", config_v1), ("chain_id", digest), ("kv_configuration", kv_config),
                ("wasm_configuration", wasm_config))
gpo_current = record(*gpo_head, ("configuration", config_v1), ("chain_id", digest), ("wasm_configuration", wasm_config))


genesis = record(("initial_timestamp", time_point), ("initial_key", public_key), ("initial_configuration", config_v0))


def genesis_chain_id(row):
    """The digest of the genesis row as it packs again (LEB128 counts in their shortest form)."""
    index, body = row["initial_key"]["_storage"]
    if index == 2:
        key, presence, rpid = body
        key = key + bytes([presence]) + snapshots.varuint(len(rpid)) + rpid
    else:
        key = body["_data"]
    config = b"".join(row["initial_configuration"][n].to_bytes(w, "little") for n, w in CONFIG_V0_FIELDS)
    packed = struct.pack("<Q", row["initial_timestamp"]) + snapshots.varuint(index) + key + config
    return hashlib.sha256(packed).hexdigest()


def read_row(data, section, decode):
    """The first row of the section, decoded."""
    first, end = lookup(data, section)
    try:
        return decode(Reader(data, first, end))
    except Refusal as e:
        e.row = True
        raise


def time_text(slot):
    t = datetime.datetime(2000, 1, 1) + datetime.timedelta(milliseconds=slot * 500)
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + "%03d" % (t.microsecond // 1000)


def summary(data):
    header = read_row(data, "korvo::chain::chain_snapshot_header", record(("version", uint(4))))
    version = header["version"]
    if version <= 2:
        row = read_row(data, "korvo::chain::genesis_state", genesis)
        chain_id = genesis_chain_id(row)
    else:
        form = gpo_v3 if version <= 4 else gpo_v5 if version <= 6 else gpo_current
        row = read_row(data, "korvo::chain::global_property_object", form)
        chain_id = row["chain_id"].hex()
    form = legacy_v2 if version <= 2 else legacy_v3 if version <= 6 else block_state_data_v8
    row = read_row(data, "korvo::chain::block_state", form)
    head_id, slot = bytes(32), 0
    if version <= 6:
        head_id, slot = row["id"], row["header"]["timestamp"]["slot"]
    elif row["bs_l"] is not None:
        head_id, slot = row["bs_l"]["id"], row["bs_l"]["header"]["timestamp"]["slot"]
    elif row["bs"] is not None:
        head_id, slot = row["bs"]["block_id"], row["bs"]["header"]["timestamp"]["slot"]
    return {"version": version, "chain_id": chain_id, "head_block_id": head_id.hex(),
            "head_block_num": struct.unpack(">I", head_id[:4])[0], "head_block_time": time_text(slot)}


def expectation(data):
    try:
        return {"answer": summary(data)}
    except Refusal as e:
        return e.expectation()


def sections_of(good):
    """The golden file's sections as byte ranges, in file order."""
    out, off = [], 8
    while u64_at(good, off) != ALL_ONES:
        out.append((off, off + 8 + u64_at(good, off)))
        off = out[-1][1]
    return out


def flipped(data, at):
    return data[:at] + bytes([data[at] ^ 0x80]) + data[at + 1:]


def restructured(good):
    """(label, file): the file put together again in another way."""
    parts = sections_of(good)
    head, tail = good[:8], good[parts[-1][1]:]
    body = [good[a:b] for a, b in parts]

    def joined(sections):
        return head + b"".join(sections) + tail

    # The header row read as every generation: the rows are then read in that generation's forms.
    version_at, _ = lookup(good, "korvo::chain::chain_snapshot_header")
    own = struct.unpack_from("<I", good, version_at)[0]
    for v in (0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 1 << 31, (1 << 32) - 1):
        if v != own:
            yield "version=%d" % v, good[:version_at] + struct.pack("<I", v) + good[version_at + 4:]
    yield "reversed", joined(body[::-1])
    for i in range(len(body) - 1):
        yield "swap=%d" % i, joined(body[:i] + [body[i + 1], body[i]] + body[i + 2:])
        # The two sections as one: the second one's header and rows become rows of the first.
        merged_size = struct.pack("<Q", len(body[i]) + len(body[i + 1]) - 8)
        yield "merge=%d" % i, joined(body[:i] + [merged_size + body[i][8:] + body[i + 1]] + body[i + 2:])
    for i in range(len(body)):
        yield "drop=%d" % i, joined(body[:i] + body[i + 1:])
        # A second section of the same name whose first row byte differs: the first one wins.
        name_end = body[i].index(b"\x00", 16)
        other = flipped(body[i], name_end + 1) if name_end + 1 < len(body[i]) else body[i]
        yield "before=%d" % i, joined(body[:i] + [other, body[i]] + body[i + 1:])
        yield "after=%d" % i, joined(body[:i + 1] + [other] + body[i + 1:])


def damaged_files(good, cut_step):
    """(label, offset, bytes replaced, bytes put there): the damaged file is good[:offset] + put +
    good[offset + replaced:]."""
    for cut in range(0, len(good), cut_step):
        yield "cut", cut, len(good) - cut, b""
    for at in range(0, len(good), 11):
        yield "bit7", at, 1, bytes([good[at] ^ 0x80])
    # Extreme sizes and counts in every section header.
    for at in range(8, len(good) - 15, 8):
        for v in (ALL_ONES - 1, 1 << 63, 0):
            yield "value", at, 8, struct.pack("<Q", v)
    for label, data in restructured(good):
        yield label, 0, len(good), data


def main():
    for golden, (data, _, _) in snapshots.cases():
        # Every cut of the richest file, a spread of cuts of the others.
        for label, at, replaced, put in damaged_files(data, 1 if golden == "v8-both" else 9):
            damaged = data[:at] + put + data[at + replaced:]
            print(golden, label, at, replaced, put.hex() or "-",
                  json.dumps(expectation(damaged), separators=(",", ":")))


if __name__ == "__main__":
    main()
