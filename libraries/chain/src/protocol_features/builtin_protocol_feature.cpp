/*
 * Defines the table of builtin protocol features, with their codenames, description digests,
 * dependencies and default restrictions, and the objects that describe one such feature. The table
 * is keyed by the feature number. Constructors go from number to codename, while the
 * reflector_init methods go from the text fields back to the numeric ones, so both ways end with
 * matching pairs. The digest that identifies a feature is then computed from the numeric fields,
 * which must therefore be set first.
 */
#include <korvo/chain/builtin_protocol_feature.hpp>

#include <korvo/chain/exceptions.hpp>

#include <jx/container/container_detail.hpp>
#include <jx/variant_object.hpp>

#include <initializer_list>

namespace korvo::chain {

namespace {

using bpf = builtin_protocol_feature_t;

// One source row for the table. The codename points at a string literal, so the pointer can be
// copied into the table and outlive the row; the dependency list lives no longer than the rows
// array and has to be copied out.
struct table_row {
   bpf number;
   const char* codename;
   const char* description_hex;
   std::initializer_list<bpf> dependencies;
};

// Turns the rows into specs keyed by feature number. Dependencies must be spelled out in full,
// since the check made when a feature is added looks at the direct ones: TOLVANE lists
// REPLACE_DEFERRED although NO_DUPLICATE_DEFERRED_ID, which it also lists, already depends on it.
builtin_protocol_feature_table make_table() {
   // The insertion order is part of the table's history (18 before 16 and 17); it does not
   // fix the traversal order of the hash map.
   const table_row rows[] = {
       {bpf::preactivate_feature, "PREACTIVATE_FEATURE",
        "64fe7df32e9b86be2b296b3f81dfd527f84e82b98e363bc97e40bc7a83733310", {}},
       {bpf::only_link_to_existing_permission, "ONLY_LINK_TO_EXISTING_PERMISSION",
        "f3c3d91c4603cde2397268bfed4e662465293aab10cd9416db0d442b8cec2949", {}},
       {bpf::replace_deferred, "REPLACE_DEFERRED", "9908b3f8413c8474ab2a6be149d3f4f6d0421d37886033f27d4759c47a26d944",
        {}},
       {bpf::no_duplicate_deferred_id, "NO_DUPLICATE_DEFERRED_ID",
        "45967387ee92da70171efd9fefd1ca8061b5efe6f124d269cd2468b47f1575a0", {bpf::replace_deferred}},
       {bpf::fix_linkauth_restriction, "FIX_LINKAUTH_RESTRICTION",
        "a98241c83511dc86c857221b9372b4aa7cea3aaebc567a48604e1d3db3557050", {}},
       {bpf::disallow_empty_producer_schedule, "DISALLOW_EMPTY_PRODUCER_SCHEDULE",
        "2853617cec3eabd41881eb48882e6fc5e81a0db917d375057864b3befbe29acd", {}},
       {bpf::restrict_action_to_self, "RESTRICT_ACTION_TO_SELF",
        "e71b6712188391994c78d8c722c1d42c477cf091e5601b5cf1befd05721a57f3", {}},
       {bpf::only_bill_first_authorizer, "ONLY_BILL_FIRST_AUTHORIZER",
        "2f1f13e291c79da5a2bbad259ed7c1f2d34f697ea460b14b565ac33b063b73e2", {}},
       {bpf::forward_setcode, "FORWARD_SETCODE", "898082c59f921d0042e581f00a59d5ceb8be6f1d9c7a45b6f07c0e26eaee0222",
        {}},
       {bpf::get_sender, "GET_SENDER", "1eab748b95a2e6f4d7cb42065bdee5566af8efddf01a55a0a8d831b823f8828a", {}},
       {bpf::ram_restrictions, "RAM_RESTRICTIONS", "1812fdb5096fd854a4958eb9d53b43219d114de0e858ce00255bd46569ad2c68",
        {}},
       {bpf::webauthn_key, "WEBAUTHN_KEY", "927fdf78c51e77a899f2db938249fb1f8bb38f4e43d9c1f75b190492080cbc34", {}},
       {bpf::wtmsig_block_signatures, "WTMSIG_BLOCK_SIGNATURES",
        "ab76031cad7a457f4fd5f5fca97a3f03b8a635278e0416f77dcc91eb99a48e10", {}},
       {bpf::action_return_value, "ACTION_RETURN_VALUE",
        "69b064c5178e2738e144ed6caa9349a3995370d78db29e494b3126ebd9111966", {}},
       {bpf::configurable_wasm_limits2, "CONFIGURABLE_WASM_LIMITS2",
        "8139e99247b87f18ef7eae99f07f00ea3adf39ed53f4d2da3f44e6aa0bfd7c62", {}},
       {bpf::blockchain_parameters, "BLOCKCHAIN_PARAMETERS",
        "70787548dcea1a2c52c913a37f74ce99e6caae79110d7ca7b859936a0075b314", {}},
       {bpf::get_code_hash, "GET_CODE_HASH", "d2596697fed14a0840013647b99045022ae6a885089f35a7e78da7a43ad76ed4", {}},
       {bpf::crypto_primitives, "CRYPTO_PRIMITIVES",
        "68d6405cb8df3de95bd834ebb408196578500a9f818ff62ccc68f60b932f7d82", {}},
       {bpf::get_block_num, "GET_BLOCK_NUM", "e5d7992006e628a38c5e6c28dd55ff5e57ea682079bf41fef9b3cced0f46b491", {}},
       {bpf::bls_primitives2, "BLS_PRIMITIVES2", "c0cce5bcd8ea19a28d9e12eafda65ebe6d0e0177e280d4f20c7ad66dcd9e011b",
        {}},
       {bpf::disable_deferred_trxs_stage_1, "DISABLE_DEFERRED_TRXS_STAGE_1",
        "440c3efaaab212c387ce967c574dc813851cf8332d041beb418dfaf55facd5a9", {}},
       {bpf::disable_deferred_trxs_stage_2, "DISABLE_DEFERRED_TRXS_STAGE_2",
        "a857eeb932774c511a40efb30346ec01bfb7796916b54c3c69fe7e5fb70d5cba", {bpf::disable_deferred_trxs_stage_1}},
       {bpf::tolvane, "TOLVANE", "01a8bebb4922c38293a8909668f7d00ba4a21a455c69719ad7dcc33ea1e631c0",
        {bpf::only_link_to_existing_permission, bpf::replace_deferred, bpf::no_duplicate_deferred_id,
         bpf::fix_linkauth_restriction, bpf::disallow_empty_producer_schedule, bpf::restrict_action_to_self,
         bpf::only_bill_first_authorizer, bpf::forward_setcode, bpf::get_sender, bpf::ram_restrictions,
         bpf::webauthn_key, bpf::wtmsig_block_signatures, bpf::action_return_value, bpf::blockchain_parameters,
         bpf::get_code_hash, bpf::configurable_wasm_limits2, bpf::crypto_primitives, bpf::get_block_num,
         bpf::bls_primitives2, bpf::disable_deferred_trxs_stage_1, bpf::disable_deferred_trxs_stage_2}},
   };
   builtin_protocol_feature_table table;
   for (const auto& r : rows) {
      builtin_protocol_feature_spec spec;
      spec.codename = r.codename;
      spec.description_digest = jx::sha256(std::string(r.description_hex));
      spec.builtin_dependencies.insert(r.dependencies.begin(), r.dependencies.end());
      // Only the feature that makes pre-activation possible may be activated without it.
      spec.subjective_restrictions = {jx::time_point{}, r.number != bpf::preactivate_feature, true};
      // The number is the key and is not repeated in the spec, so code that searches by codename
      // has to walk the map.
      table.emplace(r.number, std::move(spec));
   }
   return table;
}

// Writes the low byte first whatever the byte order of the host, so the digest is the same on all
// machines: 0x01020304 goes out as 04 03 02 01.
void put_u32(jx::sha256::encoder& enc, uint32_t v) {
   const char b[4] = {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
                      static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 24) & 0xff)};
   enc.write(b, sizeof(b));
}

// Writes seven bits at a time, lowest first, with the high bit set while more bytes follow. 21
// takes the single byte 0x15; 300 becomes 0xAC 0x02.
void put_leb128(jx::sha256::encoder& enc, uint64_t v) {
   // The body runs before the test so that zero still produces one byte, 0x00.
   do {
      uint8_t byte = v & 0x7f;
      v >>= 7;
      if (v != 0) byte |= 0x80;
      enc.put(static_cast<char>(byte));
   } while (v != 0);
}

}  // namespace

// Filled during dynamic initialization, so a static object in another translation unit must not
// count on it being ready. It is const and read without locking.
const builtin_protocol_feature_table builtin_protocol_feature_codenames = make_table();

// Throws on a number the table lacks instead of returning null. The returned text is a string
// literal and needs no freeing.
const char* builtin_protocol_feature_codename(builtin_protocol_feature_t codename) {
   const auto it = builtin_protocol_feature_codenames.find(codename);
   if (it == builtin_protocol_feature_codenames.end()) {
      JX_THROW_EXCEPTION(protocol_feature_validation_exception,
                         "Unsupported builtin_protocol_feature_t passed to builtin_protocol_feature_codename: ${codename}",
                         ("codename", static_cast<uint32_t>(codename)));
   }
   return it->second.codename;
}

// The names inside the initializers' parentheses mean the parameters, which hide the members.
// dependencies is moved from, so the body must not read that parameter.
protocol_feature_base::protocol_feature_base(protocol_feature_t kind, const jx::sha256& description_digest,
                                             digest_set&& dependencies,
                                             const protocol_feature_subjective_restrictions& restrictions)
    : description_digest(description_digest),
      dependencies(std::move(dependencies)),
      subjective_restrictions(restrictions),
      feature_kind(kind) {
   if (kind != protocol_feature_t::builtin) {
      JX_THROW_EXCEPTION(protocol_feature_validation_exception, "Unsupported protocol_feature_t passed to constructor: ${type}",
                         ("type", static_cast<uint32_t>(kind)));
   }
   // Keeps the text form in step with feature_kind, which reflector_init derives in the opposite
   // direction.
   protocol_feature_type = builtin_protocol_feature::feature_type_string;
}

// Meant for an object whose text fields are filled in: it checks the type string and derives
// feature_kind from it, which digest() hashes.
void protocol_feature_base::reflector_init() {
   if (protocol_feature_type != builtin_protocol_feature::feature_type_string) {
      JX_THROW_EXCEPTION(protocol_feature_validation_exception, "Unsupported protocol feature type: ${type}",
                         ("type", protocol_feature_type));
   }
   feature_kind = protocol_feature_t::builtin;
}

builtin_protocol_feature::builtin_protocol_feature(builtin_protocol_feature_t codename,
                                                   const jx::sha256& description_digest, digest_set&& dependencies,
                                                   const protocol_feature_subjective_restrictions& restrictions)
    : protocol_feature_base(protocol_feature_t::builtin, description_digest, std::move(dependencies), restrictions),
      codename(codename) {
   // The base class has taken the kind by now; here the number is checked against the table before
   // its codename is copied, so a finished object has a known number and the matching name.
   const auto it = builtin_protocol_feature_codenames.find(codename);
   if (it == builtin_protocol_feature_codenames.end()) {
      JX_THROW_EXCEPTION(protocol_feature_validation_exception,
                         "Unsupported builtin_protocol_feature_t passed to constructor: ${codename}",
                         ("codename", static_cast<uint32_t>(codename)));
   }
   builtin_feature_codename = it->second.codename;
}

// Runs the base step first, so a wrong feature type is reported as such before the codename is
// looked at.
void builtin_protocol_feature::reflector_init() {
   protocol_feature_base::reflector_init();
   // A linear search, as the table is keyed by number. The codenames are distinct, so the map's
   // unspecified traversal order cannot change the result.
   for (const auto& [number, spec] : builtin_protocol_feature_codenames) {
      if (builtin_feature_codename == spec.codename) {
         codename = number;
         return;
      }
   }
   JX_THROW_EXCEPTION(protocol_feature_validation_exception, "Unsupported builtin protocol feature codename: ${codename}",
                      ("codename", builtin_feature_codename));
}

// Hashes the kind, the description digest, the dependency count, the dependencies and the feature
// number. Without dependencies that is 4 + 32 + 1 + 4 = 41 bytes, and each dependency adds 32. The
// subjective restrictions are left out, so enabling a feature or changing its earliest time keeps
// its digest. Changing the order or width of a field here would change the digest of every
// feature.
jx::sha256 builtin_protocol_feature::digest() const {
   if (!(dependencies.size() <= jx::MAX_NUM_ARRAY_ELEMENTS)) {
      JX_THROW_EXCEPTION(jx::assert_exception, "value.size() <= MAX_NUM_ARRAY_ELEMENTS: ", );
   }
   jx::sha256::encoder enc;
   put_u32(enc, static_cast<uint32_t>(feature_kind));
   enc.write(description_digest.data(), description_digest.data_size());
   put_leb128(enc, dependencies.size());
   // Written in the iteration order of digest_set, so equal sets must iterate alike to give equal
   // digests.
   for (const auto& d : dependencies) enc.write(d.data(), d.data_size());
   put_u32(enc, static_cast<uint32_t>(codename));
   return enc.result();
}

}  // namespace korvo::chain
