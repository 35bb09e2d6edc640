#!/usr/bin/env python3
"""Independent computation of the two header-state digests, for the C++ tests.

For the fixture block state of finality_records.py and a few variants, prints
  D <variant> <base digest hex> <finality digest hex> <reversible blocks root hex>
built with struct and hashlib only.
"""
import copy
import hashlib
import struct

import finality_records as fr

ZERO = bytes(32)


def sha(b):
    return hashlib.sha256(b).digest()


def u32(v):
    return struct.pack("<I", v)


def merkle(leaves):
    """The power-of-two split: the largest power of two below n on the left."""
    n = len(leaves)
    if n == 0:
        return ZERO
    if n == 1:
        return leaves[0]
    p = 1
    while p * 2 < n:
        p *= 2
    if p * 2 == n:
        p = n // 2
    return sha(merkle(leaves[:p]) + merkle(leaves[p:]))


def reversible_root(core):
    refs = core["refs"]
    leaves = []
    for i in range(1, len(refs)):
        r = refs[i]
        num = struct.unpack(">I", r["id"][:4])[0]
        leaves.append(sha(u32(num) + u32(r["slot"]) + r["fd"] + u32(refs[i - 1]["slot"])))
    return merkle(leaves)


def base_digest(s):
    w = fr.Writer()
    fr.w_header(w, s["header"])
    core = s["core"]
    w.varuint(len(core["links"]))
    for src, tgt, strong in core["links"]:
        w.raw(u32(src) + u32(tgt) + bytes([1 if strong else 0]))
    w.varuint(len(core["refs"]))
    for r in core["refs"]:
        w.raw(r["id"] + u32(r["slot"]) + r["fd"])
    w.raw(u32(core["genesis"]))
    fr.w_list(w, s["proposed_fin"], fr.w_entry)
    fr.w_opt_entry(w, s["pending_fin"])
    fr.w_proposer_policy(w, s["active_prop"])
    fr.w_proposer_ptr(w, s["proposed_prop"])
    fr.w_proposer_ptr(w, s["pending_prop"])
    features = sorted(s["features"])
    w.varuint(len(features))
    for d in features:
        w.raw(d)
    return sha(bytes(w.buf))


def finality_digest(s):
    core = s["core"]
    claim_block = core["links"][-1][1]
    if core["refs"]:
        r = core["refs"][claim_block - core["links"][0][1]]
        ref_fd, ref_slot = r["fd"], r["slot"]
    else:
        ref_fd, ref_slot = ZERO, 0
    level_3 = reversible_root(core) + u32(claim_block) + ref_fd + u32(ref_slot) + u32(s["header"]["slot"]) + \
        base_digest(s)
    level_2 = s["pending_digest"] + u32(s["pending_start"]) + sha(level_3)
    active_gen = s["active_fin"]["gen"]
    pending_gen = s["pending_fin"][1]["gen"] if s["pending_fin"] else active_gen
    tree = s["header"]["action_mroot"] if s["header"]["schedule_version"] == 0x80000000 else ZERO
    top = u32(1) + u32(0) + u32(active_gen) + u32(pending_gen) + tree + sha(level_2)
    return sha(top)


def variants():
    base = fr.STATE
    out = [("fixture", base)]
    v = copy.deepcopy(base)
    v["core"] = fr.GENESIS_CORE
    out.append(("genesis_core", v))
    v = copy.deepcopy(base)
    v["header"] = dict(base["header"], schedule_version=2)
    out.append(("legacy_schedule_version", v))
    v = copy.deepcopy(base)
    v["header"] = dict(base["header"], action_mroot=ZERO)
    out.append(("zero_action_mroot", v))
    v = copy.deepcopy(base)
    v["pending_fin"] = None
    out.append(("no_pending_policy", v))
    v = copy.deepcopy(base)
    v["proposed_prop"] = fr.PROPOSER
    v["pending_prop"] = None
    v["features"] = [fr.digest_of("z"), fr.digest_of("feature"), fr.digest_of("a")]
    out.append(("proposed_proposer_and_three_features", v))
    return out


def main():
    for name, s in variants():
        print("D %s %s %s %s" % (name, base_digest(s).hex(), finality_digest(s).hex(), reversible_root(s["core"]).hex()))


if __name__ == "__main__":
    main()
