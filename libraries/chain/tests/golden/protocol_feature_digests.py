#!/usr/bin/env python3
"""Independent computation of the feature digests of the default builtin protocol features.

A feature digest is SHA-256 over: the feature kind as u32 little-endian (0 for builtin), the
32-byte description digest, the LEB128 count of dependencies followed by each dependency's
32 bytes in ascending byte order, and the builtin number as u32 little-endian. A default
feature depends on the default digests of its builtin dependencies.

Prints one line per builtin: "number codename digest-hex". Nothing here is read from the code
under test.
"""
import hashlib
import struct

# number, codename, description digest, builtin dependencies
TABLE = [
    (0, "PREACTIVATE_FEATURE", "64fe7df32e9b86be2b296b3f81dfd527f84e82b98e363bc97e40bc7a83733310", []),
    (1, "ONLY_LINK_TO_EXISTING_PERMISSION", "f3c3d91c4603cde2397268bfed4e662465293aab10cd9416db0d442b8cec2949", []),
    (2, "REPLACE_DEFERRED", "9908b3f8413c8474ab2a6be149d3f4f6d0421d37886033f27d4759c47a26d944", []),
    (3, "NO_DUPLICATE_DEFERRED_ID", "45967387ee92da70171efd9fefd1ca8061b5efe6f124d269cd2468b47f1575a0", [2]),
    (4, "FIX_LINKAUTH_RESTRICTION", "a98241c83511dc86c857221b9372b4aa7cea3aaebc567a48604e1d3db3557050", []),
    (5, "DISALLOW_EMPTY_PRODUCER_SCHEDULE", "2853617cec3eabd41881eb48882e6fc5e81a0db917d375057864b3befbe29acd", []),
    (6, "RESTRICT_ACTION_TO_SELF", "e71b6712188391994c78d8c722c1d42c477cf091e5601b5cf1befd05721a57f3", []),
    (7, "ONLY_BILL_FIRST_AUTHORIZER", "2f1f13e291c79da5a2bbad259ed7c1f2d34f697ea460b14b565ac33b063b73e2", []),
    (8, "FORWARD_SETCODE", "898082c59f921d0042e581f00a59d5ceb8be6f1d9c7a45b6f07c0e26eaee0222", []),
    (9, "GET_SENDER", "1eab748b95a2e6f4d7cb42065bdee5566af8efddf01a55a0a8d831b823f8828a", []),
    (10, "RAM_RESTRICTIONS", "1812fdb5096fd854a4958eb9d53b43219d114de0e858ce00255bd46569ad2c68", []),
    (11, "WEBAUTHN_KEY", "927fdf78c51e77a899f2db938249fb1f8bb38f4e43d9c1f75b190492080cbc34", []),
    (12, "WTMSIG_BLOCK_SIGNATURES", "ab76031cad7a457f4fd5f5fca97a3f03b8a635278e0416f77dcc91eb99a48e10", []),
    (13, "ACTION_RETURN_VALUE", "69b064c5178e2738e144ed6caa9349a3995370d78db29e494b3126ebd9111966", []),
    (16, "BLOCKCHAIN_PARAMETERS", "70787548dcea1a2c52c913a37f74ce99e6caae79110d7ca7b859936a0075b314", []),
    (17, "GET_CODE_HASH", "d2596697fed14a0840013647b99045022ae6a885089f35a7e78da7a43ad76ed4", []),
    (18, "CONFIGURABLE_WASM_LIMITS2", "8139e99247b87f18ef7eae99f07f00ea3adf39ed53f4d2da3f44e6aa0bfd7c62", []),
    (19, "CRYPTO_PRIMITIVES", "68d6405cb8df3de95bd834ebb408196578500a9f818ff62ccc68f60b932f7d82", []),
    (20, "GET_BLOCK_NUM", "e5d7992006e628a38c5e6c28dd55ff5e57ea682079bf41fef9b3cced0f46b491", []),
    (21, "BLS_PRIMITIVES2", "c0cce5bcd8ea19a28d9e12eafda65ebe6d0e0177e280d4f20c7ad66dcd9e011b", []),
    (22, "DISABLE_DEFERRED_TRXS_STAGE_1", "440c3efaaab212c387ce967c574dc813851cf8332d041beb418dfaf55facd5a9", []),
    (23, "DISABLE_DEFERRED_TRXS_STAGE_2", "a857eeb932774c511a40efb30346ec01bfb7796916b54c3c69fe7e5fb70d5cba", [22]),
    (24, "TOLVANE", "01a8bebb4922c38293a8909668f7d00ba4a21a455c69719ad7dcc33ea1e631c0",
     list(range(1, 14)) + list(range(16, 24))),
]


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


def feature_digest(description_hex, dependency_digests, number):
    deps = sorted(set(dependency_digests))
    data = struct.pack('<I', 0) + bytes.fromhex(description_hex) + leb128(len(deps)) + b''.join(deps) + \
        struct.pack('<I', number)
    return hashlib.sha256(data).digest()


def main():
    rows = {number: (codename, desc, deps) for number, codename, desc, deps in TABLE}
    done = {}

    def default_digest(number):
        if number not in done:
            codename, desc, deps = rows[number]
            done[number] = feature_digest(desc, [default_digest(d) for d in deps], number)
        return done[number]

    for number, codename, _, _ in TABLE:
        print(number, codename, default_digest(number).hex())


main()
