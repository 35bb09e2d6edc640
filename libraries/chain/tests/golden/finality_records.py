#!/usr/bin/env python3
"""Independent writer of the finality and block-state records, for the C++ tests.

Builds each fixture record byte by byte with struct and hashlib only, and prints for each:
  R <name> <hex of the packed form>
  S <name> <sha256 of the packed form>
  L <name> <offset> <length> <context chain of the read covering these bytes, innermost first>
The chain lists what a reader adds on its way out when the input ends inside that read:
entries are "<format>|<type or field>", joined by ';'.
"""
import hashlib
import struct
import sys

# BLS12-381 generators (affine, big-endian integers); stored little-endian, x then y,
# an extension-field value as c0 then c1.
G1_X = 0x17F1D3A73197D7942695638C4FA9AC0FC3688C4F9774B905A14E3A3F171BAC586C55E83FF97A1AEFFB3AF00ADB22C6BB
G1_Y = 0x08B3F481E3AAA0F1A09E30ED741D8AE4FCF5E095D5D00AF600DB18CB2C04B3EDD03CC744A2888AE40CAA232946C5E7E1
G2_X0 = 0x024AA2B2F08F0A91260805272DC51051C6E47AD4FA403B02B4510B647AE3D1770BAC0326A805BBEFD48056C8C121BDB8
G2_X1 = 0x13E02B6052719F607DACD3A088274F65596BD0D09920B61AB5DA61BBDC7F5049334CF11213945D57E5AC7D055D042B7E
G2_Y0 = 0x0CE5D527727D6E118CC9CDC6DA2E351AADFD9BAA8CBDD3A76D429A695160D12C923AC9CC3BACA289E193548608B82801
G2_Y1 = 0x0606C4A02EA734CC32ACD2B02BC28B99CB3E287E85A763AF267492AB572E99AB3F370D275CEC1DA1AAA9075FF05F79BE


def le48(v):
    return v.to_bytes(48, "little")


G1_BYTES = le48(G1_X) + le48(G1_Y)
G2_BYTES = le48(G2_X0) + le48(G2_X1) + le48(G2_Y0) + le48(G2_Y1)
ZERO_G2 = bytes(192)

T_PUBKEY = "St7variantIJN2jx6crypto6blslib14bls_public_keyEEE"
T_AGGSIG = "St7variantIJN2jx6crypto6blslib23bls_aggregate_signatureEEE"
T_BITSET = "St7variantIJN5boost14dynamic_bitsetIhSaIhEEEEE"
T_ENTRY = "St7variantIJSt4pairIjSt10shared_ptrIN5korvo5chain16finalizer_policyEEEEE"
T_BLOCK = "N5korvo5chain12signed_blockE"


def digest_of(tag):
    """A fixed test digest: SHA-256 of a short text."""
    return hashlib.sha256(tag.encode()).digest()


def block_id(num, tag):
    return struct.pack(">I", num) + digest_of(tag)[4:]


class Writer:
    def __init__(self):
        self.buf = bytearray()
        self.stack = []
        self.segments = []

    def _emit(self, data, wrapper=None):
        if not data:
            return
        chain = ([wrapper] if wrapper else []) + list(reversed(self.stack))
        self.segments.append((len(self.buf), len(data), chain))
        self.buf += data

    # contexts, outermost pushed first
    def push(self, entry):
        self.stack.append(entry)

    def pop(self):
        self.stack.pop()

    def rec(self, t, fn):
        self.push("error unpacking ${type}|" + t)
        fn()
        self.pop()

    def field(self, f, fn):
        self.push("Error unpacking field ${field}|" + f)
        fn()
        self.pop()

    def opt(self, t, value, fn):
        self.push("optional<${type}>|" + t)
        self.u8(1 if value is not None else 0)
        if value is not None:
            fn(value)
        self.pop()

    def sp(self, t, value, fn):
        self.push("std::shared_ptr<T>|" + t)
        self.u8(1 if value is not None else 0)
        if value is not None:
            fn(value)
        self.pop()

    # primitives
    def u8(self, v):
        self._emit(struct.pack("<B", v), "error unpacking ${type}|uint8_t")

    def u16(self, v):
        self._emit(struct.pack("<H", v), "error unpacking ${type}|uint16_t")

    def u32(self, v):
        self._emit(struct.pack("<I", v), "error unpacking ${type}|uint32_t")

    def u64(self, v):
        self._emit(struct.pack("<Q", v), "error unpacking ${type}|uint64_t")

    def i64(self, v):
        self._emit(struct.pack("<q", v), "error unpacking ${type}|int64_t")

    def varuint(self, v):
        while True:
            b = v & 0x7F
            v >>= 7
            self._emit(bytes([b | (0x80 if v else 0)]))
            if not v:
                break

    def raw(self, data):
        self._emit(bytes(data))

    def digest(self, d):
        self._emit(d, "error unpacking ${type}|jx::sha256")


# ---- records ----

def w_timestamp(w, slot):
    w.rec("korvo::chain::block_timestamp_type", lambda: w.field("slot", lambda: w.u32(slot)))


def w_name(w, value):
    w.rec("korvo::chain::name", lambda: w.field("value", lambda: w.u64(value)))


def w_qc_claim(w, c):
    def body():
        w.field("block_num", lambda: w.u32(c[0]))
        w.field("is_strong_qc", lambda: w.u8(c[1]))
    w.rec("korvo::chain::qc_claim_t", body)


def w_qc_link(w, l):
    def body():
        w.field("source_block_num", lambda: w.u32(l[0]))
        w.field("target_block_num", lambda: w.u32(l[1]))
        w.field("is_link_strong", lambda: w.u8(l[2]))
    w.rec("korvo::chain::qc_link", body)


def w_block_ref(w, r):
    def body():
        w.field("block_id", lambda: w.digest(r["id"]))
        w.field("timestamp", lambda: w_timestamp(w, r["slot"]))
        w.field("finality_digest", lambda: w.digest(r["fd"]))
        w.field("active_policy_generation", lambda: w.u32(r["apg"]))
        w.field("pending_policy_generation", lambda: w.u32(r["ppg"]))
    w.rec("korvo::chain::block_ref", body)


def w_list(w, items, fn):
    w.varuint(len(items))
    for i in items:
        fn(w, i)


def w_core(w, c):
    def body():
        w.field("links", lambda: w_list(w, c["links"], w_qc_link))
        w.field("refs", lambda: w_list(w, c["refs"], w_block_ref))
        w.field("genesis_timestamp", lambda: w_timestamp(w, c["genesis"]))
    w.rec("korvo::chain::finality_core", body)


def w_pubkey(w, key):
    def body():
        w.varuint(96)
        w.raw(key)
    w.rec(T_PUBKEY, body)


def w_aggsig(w, sig):
    def body():
        w.varuint(192)
        w.raw(sig)
    w.rec(T_AGGSIG, body)


def w_authority(w, a):
    def body():
        def desc():
            w.varuint(len(a["desc"]))
            w.raw(a["desc"])
        w.field("description", desc)
        w.field("weight", lambda: w.u64(a["weight"]))
        w.field("public_key", lambda: w_pubkey(w, a["key"]))
    w.rec("korvo::chain::finalizer_authority", body)


def w_policy(w, p):
    def body():
        w.field("generation", lambda: w.u32(p["gen"]))
        w.field("threshold", lambda: w.u64(p["threshold"]))
        w.field("finalizers", lambda: w_list(w, p["finalizers"], w_authority))
    w.rec("korvo::chain::finalizer_policy", body)


def w_policy_ptr(w, p):
    w.sp("korvo::chain::finalizer_policy", p, lambda v: w_policy(w, v))


def w_producer_authority(w, pa):
    def body():
        w.field("producer_name", lambda: w_name(w, pa["name"]))

        def auth():
            w.varuint(0)  # the one authority kind

            def v0():
                w.field("threshold", lambda: w.u32(pa["threshold"]))
                w.field("keys", lambda: w.varuint(0))
            w.rec("korvo::chain::block_signing_authority_v0", v0)
        w.field("authority", auth)
    w.rec("korvo::chain::producer_authority", body)


def w_schedule(w, s):
    def body():
        w.field("version", lambda: w.u32(s["version"]))
        w.field("producers", lambda: w_list(w, s["producers"], w_producer_authority))
    w.rec("korvo::chain::producer_authority_schedule", body)


def w_proposer_policy(w, p):
    def body():
        w.field("proposal_time", lambda: w_timestamp(w, p["slot"]))
        w.field("proposer_schedule", lambda: w_schedule(w, p["schedule"]))
    w.rec("korvo::chain::proposer_policy", body)


def w_proposer_ptr(w, p):
    w.sp("korvo::chain::proposer_policy", p, lambda v: w_proposer_policy(w, v))


def w_entry(w, e):
    w.u32(e[0])
    w_policy_ptr(w, e[1])


def w_opt_entry(w, e):
    w.opt(T_ENTRY, e, lambda v: w_entry(w, v))


def w_bitset(w, bits):
    n = len(bits)
    w.varuint(n)
    for k in range((n + 7) // 8):
        b = 0
        for i in range(8):
            if 8 * k + i < n and bits[8 * k + i]:
                b |= 1 << i
        w.u8(b)


def w_opt_bitset(w, bits):
    w.opt(T_BITSET, bits, lambda v: w_bitset(w, v))


def w_qc_sig(w, q):
    def body():
        w.field("strong_votes", lambda: w_opt_bitset(w, q["strong"]))
        w.field("weak_votes", lambda: w_opt_bitset(w, q["weak"]))
        w.field("sig", lambda: w_aggsig(w, q["sig"]))
    w.rec("korvo::chain::qc_sig_t", body)


def w_qc(w, q):
    def body():
        w.field("block_num", lambda: w.u32(q["block_num"]))
        w.field("active_policy_sig", lambda: w_qc_sig(w, q["active"]))
        w.field("pending_policy_sig", lambda: w.opt("korvo::chain::qc_sig_t", q["pending"], lambda v: w_qc_sig(w, v)))
    w.rec("korvo::chain::qc_t", body)


def w_votes(w, v):
    def body():
        w.field("bitset", lambda: w_bitset(w, v["bits"]))
        w.field("sig", lambda: w_aggsig(w, v["sig"]))
    w.rec("korvo::chain::aggregating_qc_sig_t::votes_t", body)


def w_agg_sig(w, a):
    def body():
        w.field("received_qc_sig", lambda: w.opt("korvo::chain::qc_sig_t", a["received"], lambda v: w_qc_sig(w, v)))
        w.field("quorum", lambda: w.u64(a["quorum"]))
        w.field("max_weak_sum_before_weak_final", lambda: w.u64(a["max_weak"]))
        w.field("aggregating_state",
                lambda: w.rec("korvo::chain::aggregating_qc_sig_t::state_t", lambda: w.i64(a["state"])))
        w.field("strong_sum", lambda: w.u64(a["strong_sum"]))
        w.field("weak_sum", lambda: w.u64(a["weak_sum"]))
        w.field("weak_votes", lambda: w_votes(w, a["weak"]))
        w.field("strong_votes", lambda: w_votes(w, a["strong"]))
    w.rec("korvo::chain::aggregating_qc_sig_t", body)


def w_agg_qc(w, a):
    def body():
        w.field("active_finalizer_policy", lambda: w_policy_ptr(w, a["active_policy"]))
        w.field("pending_finalizer_policy", lambda: w_policy_ptr(w, a["pending_policy"]))
        w.field("active_policy_sig", lambda: w_agg_sig(w, a["active"]))
        w.field("pending_policy_sig",
                lambda: w.opt("korvo::chain::aggregating_qc_sig_t", a["pending"], lambda v: w_agg_sig(w, v)))
    w.rec("korvo::chain::aggregating_qc_t", body)


def w_tree(w, t):
    def body():
        w.field("mask", lambda: w.u64(t["mask"]))
        w.field("trees", lambda: w_list(w, t["trees"], lambda w2, d: w2.digest(d)))
    w.rec("korvo::chain::incremental_merkle_tree", body)


def w_valid(w, v):
    def body():
        w.field("validation_tree", lambda: w_tree(w, v["tree"]))
        w.field("validation_mroots", lambda: w_list(w, v["mroots"], lambda w2, d: w2.digest(d)))
    w.rec("korvo::chain::valid_t", body)


def w_fin_diff(w, d):
    def body():
        w.field("generation", lambda: w.u32(d["gen"]))
        w.field("threshold", lambda: w.u64(d["threshold"]))

        def diff():
            def inner():
                w.field("remove_indexes", lambda: w_list(w, d["remove"], lambda w2, i: w2.u16(i)))

                def ins(w2, e):
                    w2.u16(e[0])
                    w_authority(w2, e[1])
                w.field("insert_indexes", lambda: w_list(w, d["insert"], ins))
            w.rec("korvo::chain::finalizers_diff_t", inner)
        w.field("finalizers_diff", diff)
    w.rec("korvo::chain::finalizer_policy_diff", body)


def w_prop_diff(w, d):
    def body():
        w.field("version", lambda: w.u32(d["version"]))
        w.field("proposal_time", lambda: w_timestamp(w, d["slot"]))

        def diff():
            def inner():
                w.field("remove_indexes", lambda: w_list(w, d["remove"], lambda w2, i: w2.u16(i)))

                def ins(w2, e):
                    w2.u16(e[0])
                    w_producer_authority(w2, e[1])
                w.field("insert_indexes", lambda: w_list(w, d["insert"], ins))
            w.rec("korvo::chain::producer_auth_diff_t", inner)
        w.field("producer_auth_diff", diff)
    w.rec("korvo::chain::proposer_policy_diff", body)


def w_finality_ext(w, e):
    def body():
        w.field("qc_claim", lambda: w_qc_claim(w, e["claim"]))
        w.field("new_finalizer_policy_diff",
                lambda: w.opt("korvo::chain::finalizer_policy_diff", e["fin"], lambda v: w_fin_diff(w, v)))
        w.field("new_proposer_policy_diff",
                lambda: w.opt("korvo::chain::proposer_policy_diff", e["prop"], lambda v: w_prop_diff(w, v)))
    w.rec("korvo::chain::finality_extension", body)


def packed(fn, value):
    w = Writer()
    fn(w, value)
    return bytes(w.buf)


def w_header(w, h, signed=False):
    def body():
        w.field("timestamp", lambda: w_timestamp(w, h["slot"]))
        w.field("producer", lambda: w_name(w, h["producer"]))
        w.field("confirmed", lambda: w.u16(h["confirmed"]))
        w.field("previous", lambda: w.digest(h["previous"]))
        w.field("transaction_mroot", lambda: w.digest(h["trx_mroot"]))
        w.field("action_mroot", lambda: w.digest(h["action_mroot"]))
        w.field("schedule_version", lambda: w.u32(h["schedule_version"]))
        w.field("new_producers", lambda: w.opt("korvo::chain::legacy::producer_schedule_type", None, None))

        def exts():
            w.varuint(len(h["extensions"]))
            for ext_id, data in h["extensions"]:
                w.u16(ext_id)
                w.varuint(len(data))
                w.raw(data)
        w.field("header_extensions", exts)
        if signed:
            def sig():
                def storage():
                    w.varuint(0)  # K1
                    w.rec("jx::ecc::signature_shim", lambda: w.field("_data", lambda: w.raw(bytes(65))))
                w.rec("jx::crypto::signature", lambda: w.field("_storage", storage))
            w.field("producer_signature", sig)
    w.rec("korvo::chain::signed_block_header" if signed else "korvo::chain::block_header", body)


def w_feature_set(w, s):
    def body():
        w.field("protocol_features", lambda: w_list(w, s, lambda w2, d: w2.digest(d)))
    w.sp("korvo::chain::protocol_feature_activation_set", s,
         lambda v: w.rec("korvo::chain::protocol_feature_activation_set", body))


def w_block_state(w, s):
    def body():
        w.field("block_id", lambda: w.digest(s["id"]))
        w.field("header", lambda: w_header(w, s["header"]))
        w.field("activated_protocol_features", lambda: w_feature_set(w, s["features"]))
        w.field("core", lambda: w_core(w, s["core"]))
        w.field("active_finalizer_policy", lambda: w_policy_ptr(w, s["active_fin"]))
        w.field("active_proposer_policy", lambda: w_proposer_ptr(w, s["active_prop"]))
        w.field("latest_proposed_proposer_policy", lambda: w_proposer_ptr(w, s["proposed_prop"]))
        w.field("latest_pending_proposer_policy", lambda: w_proposer_ptr(w, s["pending_prop"]))
        w.field("proposed_finalizer_policies", lambda: w_list(w, s["proposed_fin"], w_entry))
        w.field("pending_finalizer_policy", lambda: w_opt_entry(w, s["pending_fin"]))
        w.field("latest_qc_claim_block_active_finalizer_policy", lambda: w_policy_ptr(w, s["qc_claim_fin"]))
        w.field("finalizer_policy_generation", lambda: w.u32(s["generation"]))
        w.field("last_pending_finalizer_policy_digest", lambda: w.digest(s["pending_digest"]))
        w.field("last_pending_finalizer_policy_start_timestamp", lambda: w_timestamp(w, s["pending_start"]))
        w.field("block", lambda: w.sp(T_BLOCK, None, None))
        w.field("strong_digest", lambda: w.digest(s["strong"]))
        w.field("weak_digest", lambda: w.raw(s["strong"] + b"WEAK"))
        w.field("aggregating_qc", lambda: w_agg_qc(w, s["agg"]))
        w.field("valid", lambda: w.opt("korvo::chain::valid_t", s["valid"], lambda v: w_valid(w, v)))
        w.field("validated", lambda: w.rec("copyable_atomic<bool>", lambda: w.u8(s["validated"])))
    w.rec("korvo::chain::block_state", body)


def w_schedule_info(w, s):
    def body():
        w.field("schedule_lib_num", lambda: w.u32(s["lib"]))
        w.field("schedule_hash", lambda: w.digest(s["hash"]))
        w.field("schedule", lambda: w_schedule(w, s["schedule"]))
    w.rec("korvo::chain::detail::schedule_info", body)


def w_flat_map(w, m):
    w.varuint(len(m))
    for k, v in m:
        w_name(w, k)
        w.u32(v)


def w_block_state_legacy(w, s):
    def auth():
        w.varuint(0)

        def v0():
            w.field("threshold", lambda: w.u32(s["auth_threshold"]))
            w.field("keys", lambda: w.varuint(0))
        w.rec("korvo::chain::block_signing_authority_v0", v0)

    def merkle():
        def body():
            w.field("_active_nodes", lambda: w_list(w, s["merkle_nodes"], lambda w2, d: w2.digest(d)))
            w.field("_node_count", lambda: w.u64(s["merkle_count"]))
        w.rec("korvo::chain::incremental_merkle_tree_legacy", body)

    def header():
        w_header(w, s["header"], signed=True)  # default signature: K1, all zero

    def body():
        w.field("block_num", lambda: w.u32(s["block_num"]))
        w.field("dpos_proposed_irreversible_blocknum", lambda: w.u32(s["dpos_proposed"]))
        w.field("dpos_irreversible_blocknum", lambda: w.u32(s["dpos_irreversible"]))
        w.field("active_schedule", lambda: w_schedule(w, s["active_schedule"]))
        w.field("blockroot_merkle", merkle)
        w.field("producer_to_last_produced", lambda: w_flat_map(w, s["last_produced"]))
        w.field("producer_to_last_implied_irb", lambda: w_flat_map(w, s["last_implied"]))
        w.field("valid_block_signing_authority", auth)
        w.field("confirm_count", lambda: w_list(w, s["confirm_count"], lambda w2, b: w2.u8(b)))
        w.field("id", lambda: w.digest(s["id"]))
        w.field("header", header)
        w.field("pending_schedule", lambda: w_schedule_info(w, s["pending_schedule"]))
        w.field("activated_protocol_features", lambda: w_feature_set(w, s["features"]))
        w.field("additional_signatures", lambda: w.varuint(0))
        w.field("block", lambda: w.sp(T_BLOCK, None, None))
        w.field("validated", lambda: w.rec("copyable_atomic<bool>", lambda: w.u8(s["validated"])))
        w.field("action_mroot_tolvane",
                lambda: w.opt("jx::sha256", s["action_mroot_tolvane"], lambda v: w.digest(v)))
    w.rec("korvo::chain::block_state_legacy", body)


# ---- fixtures (mirrored by the C++ test) ----

AUTH_A = {"desc": b"alpha", "weight": 1, "key": G1_BYTES}
AUTH_B = {"desc": b"", "weight": 2 ** 40 + 3, "key": bytes(96)}
POLICY = {"gen": 7, "threshold": 2, "finalizers": [AUTH_A, AUTH_B]}
POLICY2 = {"gen": 8, "threshold": 1, "finalizers": [AUTH_B]}
PROPOSER = {"slot": 1234, "schedule": {"version": 3, "producers": [{"name": 0x5530EA0000000000, "threshold": 1}]}}
CORE = {
    "links": [(10, 8, True), (11, 10, False), (12, 11, True)],
    "refs": [
        {"id": block_id(8, "b8"), "slot": 100, "fd": digest_of("f8"), "apg": 1, "ppg": 0},
        {"id": block_id(9, "b9"), "slot": 101, "fd": digest_of("f9"), "apg": 1, "ppg": 2},
        {"id": block_id(10, "b10"), "slot": 0xFFFFFFFF, "fd": digest_of("f10"), "apg": 0xFFFFFFFF, "ppg": 7},
        {"id": block_id(11, "b11"), "slot": 103, "fd": digest_of("f11"), "apg": 2, "ppg": 3},
    ],
    "genesis": 0,
}
GENESIS_CORE = {"links": [(5, 5, False)], "refs": [], "genesis": 7}
QC_SIG_STRONG = {"strong": [1, 0, 1], "weak": None, "sig": G2_BYTES}
QC_SIG_WEAK = {"strong": [0, 0, 0, 0, 0, 0, 0, 0, 1, 0], "weak": [1] + [0] * 9, "sig": ZERO_G2}
QC = {"block_num": 300, "active": QC_SIG_STRONG, "pending": QC_SIG_WEAK}
VOTES_2 = {"bits": [1, 0], "sig": G2_BYTES}
VOTES_2_EMPTY = {"bits": [0, 0], "sig": ZERO_G2}
VOTES_1 = {"bits": [1], "sig": ZERO_G2}
AGG_SIG = {"received": {"strong": [1, 1], "weak": None, "sig": G2_BYTES}, "quorum": 2, "max_weak": 2 ** 40 + 2,
           "state": 2, "strong_sum": 1, "weak_sum": 0, "weak": VOTES_2_EMPTY, "strong": VOTES_2}
AGG_SIG_PENDING = {"received": None, "quorum": 1, "max_weak": 2 ** 40 + 2, "state": 0, "strong_sum": 0,
                   "weak_sum": 0, "weak": {"bits": [0], "sig": ZERO_G2}, "strong": VOTES_1}
AGG_QC = {"active_policy": POLICY, "pending_policy": POLICY2, "active": AGG_SIG, "pending": AGG_SIG_PENDING}
TREE = {"mask": 5, "trees": [digest_of("t0"), digest_of("t1")]}
VALID = {"tree": TREE, "mroots": [digest_of("m0"), digest_of("m1"), digest_of("m2")]}
FIN_DIFF = {"gen": 9, "threshold": 3, "remove": [0, 0xFFFF], "insert": [(1, AUTH_A)]}
PROP_DIFF = {"version": 4, "slot": 1, "remove": [], "insert": [(0, {"name": 42, "threshold": 2})]}
FIN_EXT = {"claim": (11, True), "fin": FIN_DIFF, "prop": PROP_DIFF}
HEADER = {"slot": 104, "producer": 0x5530EA0000000000, "confirmed": 0, "previous": block_id(11, "b11"),
          "trx_mroot": digest_of("trx"), "action_mroot": digest_of("act"), "schedule_version": 0x80000000,
          "extensions": [(2, packed(w_finality_ext, {"claim": (11, True), "fin": None, "prop": None}))]}
STATE = {
    "id": block_id(12, "b12"), "header": HEADER, "features": [digest_of("feature")], "core": CORE,
    "active_fin": POLICY, "active_prop": PROPOSER, "proposed_prop": None, "pending_prop": PROPOSER,
    "proposed_fin": [(11, POLICY2), (12, POLICY)], "pending_fin": (10, POLICY), "qc_claim_fin": None,
    "generation": 8, "pending_digest": digest_of("pd"), "pending_start": 99, "strong": digest_of("strong"),
    "agg": AGG_QC, "valid": VALID, "validated": 1,
}
LEGACY = {
    "block_num": 12, "dpos_proposed": 10, "dpos_irreversible": 9,
    "active_schedule": {"version": 2, "producers": [{"name": 42, "threshold": 1}]},
    "merkle_nodes": [digest_of("n0")], "merkle_count": 1,
    "last_produced": [(42, 12)], "last_implied": [(42, 10)], "auth_threshold": 1,
    "confirm_count": [i % 256 for i in range(300)],
    "id": block_id(12, "legacy"),
    "header": dict(HEADER, extensions=[], schedule_version=2),
    "pending_schedule": {"lib": 11, "hash": digest_of("sched"), "schedule": {"version": 3, "producers": []}},
    "features": None, "validated": 0, "action_mroot_tolvane": digest_of("tolvane"),
}
LEAF = struct.pack("<IIIII", 1, 0, 12, 104, 103) + digest_of("strong") + digest_of("act")

RECORDS = [
    ("qc_claim", w_qc_claim, (42, 1)),
    ("qc_link", w_qc_link, (10, 5, 0)),
    ("block_ref", w_block_ref, CORE["refs"][2]),
    ("core", w_core, CORE),
    ("genesis_core", w_core, GENESIS_CORE),
    ("finalizer_policy_ptr", w_policy_ptr, POLICY),
    ("null_policy_ptr", w_policy_ptr, None),
    ("proposer_policy_ptr", w_proposer_ptr, PROPOSER),
    ("policy_entry", w_opt_entry, (10, POLICY2)),
    ("qc_sig", w_qc_sig, QC_SIG_STRONG),
    ("qc", w_qc, QC),
    ("votes", w_votes, VOTES_2),
    ("aggregating_qc_sig", w_agg_sig, AGG_SIG),
    ("aggregating_qc", w_agg_qc, AGG_QC),
    ("valid", w_valid, VALID),
    ("finality_extension", w_finality_ext, FIN_EXT),
    ("block_state", w_block_state, STATE),
    ("schedule_info", w_schedule_info, LEGACY["pending_schedule"]),
    ("block_state_legacy", w_block_state_legacy, LEGACY),
]


def main():
    out = sys.stdout
    for name, fn, value in RECORDS:
        w = Writer()
        fn(w, value)
        data = bytes(w.buf)
        out.write("R %s %s\n" % (name, data.hex()))
        out.write("S %s %s\n" % (name, hashlib.sha256(data).hexdigest()))
        for start, length, chain in w.segments:
            out.write("L %s %d %d %s\n" % (name, start, length, ";".join(chain)))
    out.write("R leaf %s\n" % LEAF.hex())
    out.write("S leaf %s\n" % hashlib.sha256(LEAF).hexdigest())
    out.write("R g1 %s\nR g2 %s\n" % (G1_BYTES.hex(), G2_BYTES.hex()))


if __name__ == "__main__":
    main()
