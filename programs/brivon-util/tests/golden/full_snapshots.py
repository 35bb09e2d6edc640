#!/usr/bin/env python3
"""Independent writer of complete chain snapshots of versions 2 to 6 and 8, for `snapshot to-json`.

Usage: full_snapshots.py <directory>. Writes, per case, "<case>.bin" (the binary snapshot) and
"<case>.json" (the JSON text that `to-json` must write for it: every section again in the
current layout, version 8, with expired input transactions left out) and prints the case names.

Every row is packed here from its field list; nothing is read from the program under test.
"""
import base64
import datetime
import hashlib
import json
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..",
                                "libraries", "chain", "tests", "golden"))
import snapshot_rows as R  # noqa: E402

MAGIC = 0x30510550
HEAD_NUM, HEAD_SLOT = 1000, 500000
EPOCH = datetime.datetime(2000, 1, 1)
UNIX = datetime.datetime(1970, 1, 1)


def u8(v):
    return struct.pack("<B", v)


def i64(v):
    return struct.pack("<q", v)


def name_value(text):
    alphabet = ".12345abcdefghijklmnopqrstuvwxyz"
    value = 0
    for i, c in enumerate(text[:13]):
        sym = alphabet.index(c)
        value |= ((sym & 0x1F) << (64 - 5 * (i + 1))) if i < 12 else (sym & 0x0F)
    return value


def name(text):
    return R.u64(name_value(text))


def blob(data):
    return R.varuint(len(data)) + data


def string(text):
    return blob(text.encode())


def section(sec_name, rows):
    body = R.u64(len(rows)) + sec_name.encode() + b"\x00" + b"".join(rows)
    return R.u64(len(body)) + body


def container(sections):
    return R.u32(MAGIC) + R.u32(1) + b"".join(section(n, r) for n, r in sections) + b"\xff" * 8


# ---------------------------------------------------------------- JSON text forms

def j_int(v):
    # Integers of 2^32 and beyond, and below -2^31, are quoted.
    return '"%d"' % v if (v >= 2 ** 32 or v < -2 ** 31) else "%d" % v


def j_str(text):
    return json.dumps(text, ensure_ascii=False)


def j_obj(pairs):
    return "{" + ",".join(j_str(k) + ":" + v for k, v in pairs) + "}"


def j_arr(items):
    return "[" + ",".join(items) + "]"


def j_hex(data):
    return j_str(data.hex())


def j_b64(data):
    return j_str(base64.b64encode(data).decode())


def iso(dt, micro=False):
    text = dt.strftime("%Y-%m-%dT%H:%M:%S")
    return text + ".%03d" % (dt.microsecond // 1000) if micro else text


def j_slot(slot):
    return j_str(iso(EPOCH + datetime.timedelta(milliseconds=slot * 500), True))


def j_time_us(us):
    return j_str(iso(UNIX + datetime.timedelta(microseconds=us), True))


def j_time_sec(sec):
    return j_str(iso(UNIX + datetime.timedelta(seconds=sec)))


def j_name(text):
    return j_str(text)


# ---------------------------------------------------------------- the state

CHAIN_SEED = "to-json chain"
ACCOUNTS = [("alice", 10, b"\x00abi\xff"), ("bob", 0, b"")]
TABLES = [("token", "alice", "accounts", "alice", 2), ("token", "bob", "accounts", "bob", 0),
          ("token", "carol", "stat", "carol", 3)]
HEAD_TIME_SEC = 946684800 + HEAD_SLOT // 2


def contract_rows():
    """Per table, per kind (kv, i64, i128, i256, f64, f128), the rows as (packed, json)."""
    kv = lambda pk, payer, value: (R.u64(pk) + name(payer) + blob(value),
                                   j_obj([("primary_key", j_int(pk)), ("payer", j_name(payer)),
                                          ("value", j_b64(value))]))

    def idx(pk, payer, key_bytes, key_json):
        return (R.u64(pk) + name(payer) + key_bytes,
                j_obj([("primary_key", j_int(pk)), ("payer", j_name(payer)), ("secondary_key", key_json)]))

    def u128_bytes(v):
        return struct.pack("<QQ", v & (2 ** 64 - 1), v >> 64)

    return [
        [[kv(1, "alice", b"one"), kv(2 ** 64 - 1, "alice", b"")],
         [idx(1, "alice", R.u64(5), j_int(5))], [], [], [], []],
        [[], [], [], [], [], []],
        [[kv(7, "carol", bytes(range(40)))],
         [idx(7, "carol", R.u64(2 ** 63), j_int(2 ** 63))],
         [idx(7, "carol", u128_bytes(2 ** 100 + 5), j_str(str(2 ** 100 + 5)))],
         [idx(7, "carol", u128_bytes(1) + u128_bytes(2 ** 128 - 1), j_arr([j_str("1"), j_str(str(2 ** 128 - 1))]))],
         # a double key is its decimal text with 17 digits after the point
         [idx(7, "carol", struct.pack("<d", -1.5), j_str("%.17f" % -1.5))],
         [idx(7, "carol", struct.pack("<QQ", 0, 0x3FFF000000000000),
              j_str("0x" + (struct.pack("<QQ", 0, 0x3FFF000000000000)).hex()))]],
    ]


def table_row(t):
    code, scope, table, payer, count = t
    return (name(code) + name(scope) + name(table) + name(payer) + R.u32(count),
            j_obj([("code", j_name(code)), ("scope", j_name(scope)), ("table", j_name(table)),
                   ("payer", j_name(payer)), ("count", j_int(count))]))


def state_sections(version):
    """The state sections of a snapshot of `version` as (name, [(packed, json or None)])."""
    chain_id = R.digest("chain-%d" % version)
    secs = []
    secs.append(("korvo::chain::account_object",
                 [(name(n) + R.u32(slot) + blob(abi),
                   j_obj([("name", j_name(n)), ("creation_date", j_slot(slot)), ("abi", j_b64(abi))]))
                  for n, slot, abi in ACCOUNTS]))
    code_hash = R.digest("code")
    secs.append(("korvo::chain::account_metadata_object", [
        (name("alice") + R.u64(5) + R.u64(6) + R.u64(1) + R.u64(2 ** 40) + code_hash + i64(1500000) + R.u32(1) +
         u8(0) + u8(0),
         j_obj([("name", j_name("alice")), ("recv_sequence", j_int(5)), ("auth_sequence", j_int(6)),
                ("code_sequence", j_int(1)), ("abi_sequence", j_int(2 ** 40)), ("code_hash", j_hex(code_hash)),
                ("last_code_update", j_time_us(1500000)), ("flags", j_int(1)), ("vm_type", "0"),
                ("vm_version", "0")]))]))
    secs.append(("korvo::chain::account_ram_correction_object",
                 [(name("bob") + R.u64(12), j_obj([("name", j_name("bob")), ("ram_correction", j_int(12))]))]))
    secs.append(("korvo::chain::global_property_object", [global_properties(version)]))
    # A feature the loading node recognizes (the preactivation feature with its default description):
    # a chain started from the snapshot activates every recorded feature again.
    feature = bytes.fromhex("0ec7e080177b2c02b278d5088611686b49d739925a92d9bfcacd7fc6b74053bd")
    secs.append(("korvo::chain::protocol_state_object", [
        (R.varuint(1) + feature + R.u32(3) + R.varuint(0) + R.varuint(2) + string("action_data_size") +
         string("read_action_data") + R.u32(3),
         j_obj([("activated_protocol_features",
                 j_arr([j_obj([("feature_digest", j_hex(feature)), ("activation_block_num", "3")])])),
                ("preactivated_protocol_features", "[]"),
                ("whitelisted_intrinsics", j_arr([j_str("action_data_size"), j_str("read_action_data")])),
                ("num_supported_key_types", "3")]))]))
    secs.append(("korvo::chain::dynamic_global_property_object",
                 [(R.u64(4242), j_obj([("global_action_sequence", j_int(4242))]))]))
    secs.append(("korvo::chain::block_summary_object",
                 [(R.block_id(n, "summary"), j_obj([("block_id", j_hex(R.block_id(n, "summary")))]))
                  for n in (998, 999)]))
    live, expired = R.digest("live trx"), R.digest("expired trx")
    secs.append(("korvo::chain::transaction_object", [
        (R.u32(946684801) + expired, None),  # expired at the head's time: not written again
        (R.u32(HEAD_TIME_SEC + 60) + live,
         j_obj([("expiration", j_time_sec(HEAD_TIME_SEC + 60)), ("trx_id", j_hex(live))]))]))
    deferred = R.digest("deferred")
    secs.append(("korvo::chain::generated_transaction_object", [
        (deferred + name("alice") + struct.pack("<QQ", 9, 0) + name("bob") + i64(2000000) + i64(3000000) +
         i64(1000000) + blob(b"\x01\x02\x03"),
         j_obj([("trx_id", j_hex(deferred)), ("sender", j_name("alice")), ("sender_id", j_str("9")),
                ("payer", j_name("bob")), ("delay_until", j_time_us(2000000)), ("expiration", j_time_us(3000000)),
                ("published", j_time_us(1000000)), ("packed_trx", j_b64(b"\x01\x02\x03"))]))]))
    if version > 6:
        secs.append(("korvo::chain::table_id_object", [table_row(t) for t in TABLES]))
    code = b"\x00asm\x01\x00\x00\x00"
    secs.append(("korvo::chain::code_object", [
        (code_hash + blob(code) + R.u64(1) + R.u32(20) + u8(0) + u8(0),
         j_obj([("code_hash", j_hex(code_hash)), ("code", j_b64(code)), ("code_ref_count", j_int(1)),
                ("first_block_used", j_int(20)), ("vm_type", "0"), ("vm_version", "0")]))]))
    rows = contract_rows()
    if version <= 6:
        packed = []
        for t, kinds in zip(TABLES, rows):
            packed.append((table_row(t)[0], None))
            for kind in kinds:
                packed.append((R.varuint(len(kind)), None))
                packed.extend((p, None) for p, _ in kind)
        secs.append(("contract_tables", packed))
    else:
        for k, sec_name in enumerate(CONTRACT_SECTIONS):
            secs.append((sec_name, contract_section(rows, k)))
    secs.extend(manager_sections())
    return secs


CONTRACT_SECTIONS = ["korvo::chain::key_value_object", "korvo::chain::index64_object",
                     "korvo::chain::index128_object", "korvo::chain::index256_object",
                     "korvo::chain::index_double_object", "korvo::chain::index_long_double_object"]


def contract_section(rows, k):
    out = []
    for position, kinds in enumerate(rows):
        if not kinds[k]:
            continue
        out.append((i64(position), j_int(position)))
        out.append((R.varuint(len(kinds[k])), j_int(len(kinds[k]))))
        out.extend(kinds[k])
    return out


def authority_json(threshold, keys):
    return j_obj([("threshold", j_int(threshold)),
                  ("keys", j_arr([j_obj([("key", j_str(k)), ("weight", j_int(w))]) for k, w in keys])),
                  ("accounts", "[]"), ("waits", "[]")])


def k1_zero_key_text():
    # K1 keys keep the legacy text form: prefix, base58 of the point and 4 bytes of its RIPEMD-160.
    data = bytes(33)
    return "ZUL" + base58(data + hashlib.new("ripemd160", data).digest()[:4])


def k1_zero_signature_text():
    data = bytes(65)
    return "SIG_K1_" + base58(data + hashlib.new("ripemd160", data + b"K1").digest()[:4])


def key_auth_json():
    return j_arr(["0", j_obj([("threshold", "1"), ("keys", j_arr([j_obj([("key", j_str(k1_zero_key_text())),
                                                                          ("weight", "1")])]))])])


def schedule_json(version, producers):
    return j_obj([("version", j_int(version)),
                  ("producers", j_arr([j_obj([("producer_name", j_str("eosio")), ("authority", key_auth_json())])
                                       for _ in range(producers)]))])


def legacy_head_json(v2, num, slot, seed):
    """bs_l of the written row: the legacy header state of snapshot_rows.legacy_v2_row/_v3_row."""
    sig = j_str(k1_zero_signature_text())
    header = j_obj([("timestamp", j_slot(slot)), ("producer", j_str("eosio")), ("confirmed", "0"),
                    ("previous", j_hex(R.block_id(num - 1, "previous"))), ("transaction_mroot", j_hex(R.digest("trx"))),
                    ("action_mroot", j_hex(R.digest("act"))), ("schedule_version", "0"), ("header_extensions", "[]"),
                    ("producer_signature", sig)])
    version = 3 if v2 else 4
    features = (j_obj([("protocol_features", j_arr([j_hex(R.digest("feature"))]))]) if v2 else "null")
    return j_obj([
        ("block_num", j_int(num)), ("dpos_proposed_irreversible_blocknum", j_int(num - 1)),
        ("dpos_irreversible_blocknum", j_int(num - 2)), ("active_schedule", schedule_json(version, 2)),
        ("blockroot_merkle", j_obj([("_active_nodes", j_arr([j_hex(R.digest("n1")), j_hex(R.digest("n2"))])),
                                    ("_node_count", "5")])),
        ("producer_to_last_produced", '[["eosio",7]]'), ("producer_to_last_implied_irb", '[["eosio",7]]'),
        ("valid_block_signing_authority", key_auth_json()), ("confirm_count", "[1,2]" if v2 else "[1]"),
        ("id", j_hex(R.block_id(num, seed))), ("header", header),
        ("pending_schedule", j_obj([("schedule_lib_num", j_int(num - 3)), ("schedule_hash", j_hex(R.digest("sched"))),
                                    ("schedule", schedule_json(version, 1 if v2 else 0))])),
        ("activated_protocol_features", features), ("additional_signatures", "[]" if v2 else j_arr([sig]))])


def base58(data):
    alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
    n = int.from_bytes(data, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = alphabet[r] + out
    pad = len(data) - len(data.lstrip(b"\x00"))
    return "1" * pad + out


def manager_sections():
    empty_auth = R.u32(0) + R.varuint(0) + R.varuint(0) + R.varuint(0)
    key_auth = R.u32(1) + R.varuint(1) + R.PUBLIC_KEY + R.u16(1) + R.varuint(0) + R.varuint(0)
    # The reserved permission has no usage row of its own; it is written with the last use of
    # usage row 0, which the first loaded permission (alice's owner) gets.
    reserved = (name("") + name("") + name("") + i64(0) + i64(0) + empty_auth,
                j_obj([("parent", j_name("")), ("owner", j_name("")), ("name", j_name("")),
                       ("last_updated", j_time_us(0)), ("last_used", j_time_us(2000000)),
                       ("auth", authority_json(0, []))]))
    owner = (name("") + name("alice") + name("owner") + i64(1000000) + i64(2000000) + key_auth,
             j_obj([("parent", j_name("")), ("owner", j_name("alice")), ("name", j_name("owner")),
                    ("last_updated", j_time_us(1000000)), ("last_used", j_time_us(2000000)),
                    ("auth", authority_json(1, [(k1_zero_key_text(), 1)]))]))
    link = (name("alice") + name("token") + name("transfer") + name("owner"),
            j_obj([("account", j_name("alice")), ("code", j_name("token")), ("message_type", j_name("transfer")),
                   ("required_permission", j_name("owner"))]))
    acc = lambda o, v, c: R.u32(o) + R.u64(v) + R.u64(c)
    acc_j = lambda o, v, c: j_obj([("last_ordinal", j_int(o)), ("value_ex", j_int(v)), ("consumed", j_int(c))])
    limits = (name("alice") + i64(-1) + i64(100) + i64(8192),
              j_obj([("owner", j_name("alice")), ("net_weight", j_int(-1)), ("cpu_weight", j_int(100)),
                     ("ram_bytes", j_int(8192))]))
    usage = (name("alice") + acc(10, 5, 6) + acc(11, 7, 8) + R.u64(3000),
             j_obj([("owner", j_name("alice")), ("net_usage", acc_j(10, 5, 6)), ("cpu_usage", acc_j(11, 7, 8)),
                    ("ram_usage", j_int(3000))]))
    state_vals = [1, 2, 100, 200, 1048576, 200000]
    state = (acc(1, 2, 3) + acc(4, 5, 6) + b"".join(R.u64(v) for v in [0, 0] + state_vals[:5]),
             j_obj([("average_block_net_usage", acc_j(1, 2, 3)), ("average_block_cpu_usage", acc_j(4, 5, 6)),
                    ("pending_net_usage", "0"), ("pending_cpu_usage", "0")] +
                   [(k, j_int(v)) for k, v in zip(["total_net_weight", "total_cpu_weight", "total_ram_bytes",
                                                   "virtual_net_limit", "virtual_cpu_limit"], state_vals[:5])]))

    def elastic(t, m):
        packed = R.u64(t) + R.u64(m) + R.u32(120) + R.u32(1000) + R.u64(99) + R.u64(100) + R.u64(1000) + R.u64(999)
        text = j_obj([("target", j_int(t)), ("max", j_int(m)), ("periods", "120"), ("max_multiplier", "1000"),
                      ("contract_rate", j_obj([("numerator", "99"), ("denominator", "100")])),
                      ("expand_rate", j_obj([("numerator", "1000"), ("denominator", "999")]))])
        return packed, text

    cpu, net = elastic(20000, 200000), elastic(104857, 1048576)
    config = (cpu[0] + net[0] + R.u32(172800) + R.u32(172800),
              j_obj([("cpu_limit_parameters", cpu[1]), ("net_limit_parameters", net[1]),
                     ("account_cpu_usage_average_window", "172800"),
                     ("account_net_usage_average_window", "172800")]))
    return [("korvo::chain::permission_object", [reserved, owner]),
            ("korvo::chain::permission_link_object", [link]),
            ("korvo::chain::resource_limits::resource_limits_object", [limits]),
            ("korvo::chain::resource_limits::resource_usage_object", [usage]),
            ("korvo::chain::resource_limits::resource_limits_state_object", [state]),
            ("korvo::chain::resource_limits::resource_limits_config_object", [config])]


CONFIG_FIELDS = ["max_block_net_usage", "target_block_net_usage_pct", "max_transaction_net_usage",
                 "base_per_transaction_net_usage", "net_usage_leeway", "context_free_discount_net_usage_num",
                 "context_free_discount_net_usage_den", "max_block_cpu_usage", "target_block_cpu_usage_pct",
                 "max_transaction_cpu_usage", "min_transaction_cpu_usage", "max_transaction_lifetime",
                 "deferred_trx_expiration_window", "max_transaction_delay", "max_inline_action_size",
                 "max_inline_action_depth", "max_authority_depth", "max_action_return_value_size"]
WASM_FIELDS = ["max_mutable_global_bytes", "max_table_elements", "max_section_elements", "max_linear_memory_init",
               "max_func_local_bytes", "max_nested_structures", "max_symbol_bytes", "max_module_bytes",
               "max_code_bytes", "max_pages", "max_call_depth"]
DEFAULT_WASM = [1024, 1024, 8192, 65536, 8192, 1024, 8192, 20971520, 20971520, 528, 251]


def chain_id_of(version):
    return hashlib.sha256(R.genesis()).digest() if version == 2 else R.digest("chain-%d" % version)


def global_properties(version):
    """The row of the version's form, and the current row it becomes. Versions 5 and 6 carry
    their own return-value limit (512); older ones get 256."""
    chain_id = chain_id_of(version)
    config_v0 = [1048576] + [100 + i for i in range(14)] + [4, 6]
    config_v0_bytes = R.u64(config_v0[0]) + b"".join(R.u32(v) for v in config_v0[1:15]) + R.u16(4) + R.u16(6)
    wasm = [1000 + i for i in range(11)]
    wasm_bytes = b"".join(R.u32(v) for v in wasm)
    if version == 2:
        packed = b"\x01" + R.u32(77) + R.legacy_schedule(1) + config_v0_bytes
    elif version == 3:
        packed = b"\x01" + R.u32(77) + R.authority_schedule(1) + config_v0_bytes + chain_id
    elif version == 4:
        packed = b"\x01" + R.u32(77) + R.authority_schedule(1) + config_v0_bytes + chain_id + R.KV_CONFIG + wasm_bytes
    elif version <= 6:
        packed = (b"\x01" + R.u32(77) + R.authority_schedule(1) + config_v0_bytes + R.u32(512) + chain_id +
                  R.KV_CONFIG + wasm_bytes)
    else:
        packed = b"\x01" + R.u32(77) + R.authority_schedule(1) + config_v0_bytes + R.u32(512) + chain_id + wasm_bytes
    config = config_v0 + [512 if version >= 5 else 256]
    wasm_out = wasm if version >= 4 else DEFAULT_WASM
    text = j_obj([("proposed_schedule_block_num", "77"), ("proposed_schedule", schedule_json(3 if version == 2 else 4, 1)),
                  ("configuration", j_obj([(k, j_int(v)) for k, v in zip(CONFIG_FIELDS, config)])),
                  ("chain_id", j_hex(chain_id)),
                  ("wasm_configuration", j_obj([(k, j_int(v)) for k, v in zip(WASM_FIELDS, wasm_out)]))])
    return packed, text


def expected_json(version, head_json):
    sections = [("korvo::chain::chain_snapshot_header", ['{"version":8}']),
                ("korvo::chain::block_state", [head_json])]
    for n, rows in state_sections(version):
        if n == "contract_tables":
            for k, sec_name in enumerate(CONTRACT_SECTIONS):
                sections.append((sec_name, [t for _, t in contract_section(contract_rows(), k)]))
            continue
        if n == "korvo::chain::code_object" and version <= 6:
            # the table rows of old snapshots come back as their own section, before the code
            sections.append(("korvo::chain::table_id_object", [table_row(t)[1] for t in TABLES]))
        sections.append((n, [t for _, t in rows if t is not None]))
    lines = ["{", '"magic_number":810616144', ',"version":1']
    for n, rows in sections:
        lines.append("," + j_str(n) + ":{")
        lines.append('"rows":[')
        lines.extend(("," if k else "") + r for k, r in enumerate(rows))
        lines.append("],")
        lines.append('"num_rows":%d' % len(rows))
        lines.append("}")
    lines.append("}")
    return "\n".join(lines) + "\n"


def snapshot(version, block_state, replace=None):
    """`replace` maps section names to the packed rows that stand in their place."""
    replace = replace or {}
    secs = [("korvo::chain::chain_snapshot_header", [R.u32(version)])]
    if version == 2:
        secs.append(("korvo::chain::genesis_state", [R.genesis()]))
    secs.append(("korvo::chain::block_state", [block_state]))
    for n, rows in state_sections(version):
        secs.append((n, replace.get(n, [p for p, _ in rows])))
    if version == 6:
        # Tables of old snapshots come from "contract_tables" only: a table section is ignored.
        secs.append(("korvo::chain::table_id_object", [b"not a table row"]))
    return container(secs)


def hostile():
    """Crafted snapshots that `to-json` must refuse; the C++ test knows each one's message."""
    v3_rest = R.legacy_v3_row(HEAD_NUM, HEAD_SLOT)[4:]
    v8_legacy = b"\x01" + R.legacy_v3_row(HEAD_NUM, HEAD_SLOT, "v8l") + b"\x00"
    i64_row = R.u64(1) + name("alice") + R.u64(5)
    return {
        # a newer-mode head without its activated feature set
        "hostile-no-features": snapshot(8, b"\x00\x01" + R.block_state_v8(HEAD_NUM + 1, HEAD_SLOT + 2)),
        "hostile-neither": snapshot(8, b"\x00\x00"),
        "hostile-v7": snapshot(7, v8_legacy),
        "hostile-head-0": snapshot(3, R.u32(0) + v3_rest),
        "hostile-head-max": snapshot(3, R.u32(0xFFFFFFFF) + v3_rest),
        # 64-bit rows of table 5, of which the snapshot has 3
        "hostile-orphan-rows": snapshot(8, v8_legacy, {"korvo::chain::index64_object": [i64(5), R.varuint(1), i64_row]}),
        # a 3 MiB contract that a 1 MiB state database cannot hold
        "hostile-big": snapshot(8, v8_legacy, {"korvo::chain::code_object": [
            R.digest("big") + blob(bytes(3 << 20)) + R.u64(1) + R.u32(20) + u8(0) + u8(0)]}),
        # loads, but cannot be written again: the reserved permission alone has no usage row 0
        "hostile-write-fails": snapshot(8, v8_legacy, {"korvo::chain::permission_object": [manager_sections()[0][1][0][0]]}),
        # activates a feature that no node knows: a chain cannot start from it
        "hostile-unknown-feature": snapshot(8, v8_legacy, {"korvo::chain::protocol_state_object": [
            R.varuint(1) + R.digest("feature") + R.u32(3) + R.varuint(0) + R.varuint(0) + R.u32(3)]}),
        # a group announcing 3 rows of which the section holds 1
        "hostile-cut-group": snapshot(8, v8_legacy, {"korvo::chain::index64_object": [i64(0), R.varuint(3), i64_row]}),
    }


def bls_zero_key_text():
    data = bytes(96)
    text = base64.urlsafe_b64encode(data + hashlib.new("ripemd160", data).digest()[:4]).decode()
    return "PUB_BLS_" + text.rstrip("=")


def tolvane_head(num, slot):
    """snapshot_rows.block_state_v8 with an activated feature set, and its JSON text."""
    row = R.block_state_v8(num, slot)
    head = R.block_id(num, "v8") + R.block_header(slot, num - 1)
    assert row.startswith(head) and row[len(head)] == 0
    row = head + b"\x01" + R.varuint(1) + R.digest("feature") + row[len(head) + 1:]
    policy = j_obj([("generation", "1"), ("threshold", "1"),
                    ("finalizers", j_arr([j_obj([("description", j_str("fin")), ("weight", "1"),
                                                 ("public_key", j_str(bls_zero_key_text()))])]))])
    header = j_obj([("timestamp", j_slot(slot)), ("producer", j_str("eosio")), ("confirmed", "0"),
                    ("previous", j_hex(R.block_id(num - 1, "previous"))), ("transaction_mroot", j_hex(R.digest("trx"))),
                    ("action_mroot", j_hex(R.digest("act"))), ("schedule_version", "0"), ("header_extensions", "[]")])
    text = j_obj([
        ("block_id", j_hex(R.block_id(num, "v8"))), ("header", header),
        ("activated_protocol_features", j_obj([("protocol_features", j_arr([j_hex(R.digest("feature"))]))])),
        ("core", j_obj([("links", j_arr([j_obj([("source_block_num", j_int(num)), ("target_block_num", j_int(num)),
                                                ("is_link_strong", "true")])])),
                        ("refs", "[]"), ("genesis_timestamp", j_slot(slot - 10))])),
        ("active_finalizer_policy", policy),
        ("active_proposer_policy", j_obj([("proposal_time", j_slot(slot)), ("proposer_schedule", schedule_json(4, 1))])),
        ("latest_proposed_proposer_policy", "null"), ("latest_pending_proposer_policy", "null"),
        ("proposed_finalizer_policies", "[]"),
        # an absent pending policy is left out
        ("latest_qc_claim_block_active_finalizer_policy", policy), ("finalizer_policy_generation", "1"),
        ("last_pending_finalizer_policy_digest", j_hex(R.digest("policy"))),
        ("last_pending_finalizer_policy_start_timestamp", j_slot(slot - 4)),
        ("valid", j_obj([("validation_tree", j_obj([("mask", "1"), ("trees", j_arr([j_hex(R.digest("t"))]))])),
                         ("validation_mroots", "[]")]))])
    return row, text


V3_HEAD = legacy_head_json(False, HEAD_NUM, HEAD_SLOT, "v3")
TOLVANE_ROW, TOLVANE_JSON = tolvane_head(HEAD_NUM + 1, HEAD_SLOT + 2)
CASES = {
    "v2": (2, R.legacy_v2_row(HEAD_NUM, HEAD_SLOT), legacy_head_json(True, HEAD_NUM, HEAD_SLOT, "v2")),
    "v3": (3, R.legacy_v3_row(HEAD_NUM, HEAD_SLOT), V3_HEAD),
    "v4": (4, R.legacy_v3_row(HEAD_NUM, HEAD_SLOT), V3_HEAD),
    "v5": (5, R.legacy_v3_row(HEAD_NUM, HEAD_SLOT), V3_HEAD),
    "v6": (6, R.legacy_v3_row(HEAD_NUM, HEAD_SLOT), V3_HEAD),
    "v8": (8, b"\x01" + R.legacy_v3_row(HEAD_NUM, HEAD_SLOT, "v8l") + b"\x00",
           legacy_head_json(False, HEAD_NUM, HEAD_SLOT, "v8l")),
    "v8-tolvane": (8, b"\x00\x01" + TOLVANE_ROW, None),
}


def main():
    directory = sys.argv[1]
    for case, (version, block_state, head_json) in CASES.items():
        with open(os.path.join(directory, case + ".bin"), "wb") as f:
            f.write(snapshot(version, block_state))
        with open(os.path.join(directory, case + ".json"), "wb") as f:
            head = j_obj([("bs_l", head_json)]) if head_json else j_obj([("bs", TOLVANE_JSON)])
            f.write(expected_json(version, head).encode())
        print(case)
    for case, data in hostile().items():
        with open(os.path.join(directory, case + ".bin"), "wb") as f:
            f.write(data)
        print(case)


if __name__ == "__main__":
    main()
