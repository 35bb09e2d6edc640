/*
 * Builds the bytes of the system ABI while compiling, so nothing is packed at run time. The
 * constant tables of type aliases, structs and action names are walked once by write_korvo_abi(),
 * which appends them through one abi_writer in the fixed order version, types, structs, actions
 * and then five empty lists. The outcome is held in an oversized buffer, its length is checked
 * against korvo_abi_size, and exact_bytes() copies the used part into korvo_abi_bin. Table order
 * is part of the output: swapping two rows changes the bytes even when their total length stays
 * the same.
 */
#include <korvo/chain/controller/korvo_abi.hpp>
#include <korvo/chain/name.hpp>

#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace korvo::chain {
namespace {

struct field {
   std::string_view name;
   std::string_view type;
};

struct struct_entry {
   std::string_view name;
   std::string_view base;
   // An initializer_list only refers to its elements. The entries are written as braces inside the
   // local array of write_korvo_abi(), which keeps the elements alive as long as that array; an
   // entry copied out of it must not be used later.
   std::initializer_list<field> fields;
};

struct type_entry {
   std::string_view new_type_name;
   std::string_view type;
};

// A row is packed as two length-prefixed strings, so {"account_name", "name"} takes 1 + 12 + 1 + 4
// = 18 bytes.
constexpr type_entry abi_types[] = {
    {"account_name", "name"},
    {"permission_name", "name"},
    {"action_name", "name"},
    {"table_name", "name"},
    {"transaction_id_type", "checksum256"},
    {"block_id_type", "checksum256"},
    {"weight_type", "uint16"},
};

// Every action's type is the struct of the same name; the ricardian contracts are empty.
constexpr std::string_view abi_actions[] = {"newaccount", "setcode",     "setabi",  "updateauth", "deleteauth",
                                            "linkauth",   "unlinkauth",  "canceldelay", "onerror", "onblock"};

/// Appends the packed ABI to a fixed buffer; a first pass over a large buffer gives the
/// size, which the header fixes.
struct abi_writer {
   std::array<char, 4096> bytes{};
   // Serves both as the next write position and, at the end, as the length of the packed ABI;
   // bytes from here on stay zero.
   std::size_t size = 0;

   constexpr void put(uint8_t b) { bytes[size++] = static_cast<char>(b); }
   // Writes seven bits at a time, lowest first, with the high bit set while more follow. 300 gives
   // 0xAC 0x02, and 0 still gives one byte because the loop tests after writing.
   constexpr void varuint(uint32_t v) {
      do {
         uint8_t b = v & 0x7f;
         v >>= 7;
         if (v != 0) b |= 0x80;
         put(b);
      } while (v != 0);
   }
   // The prefix counts bytes, and no terminator is written; an empty string is therefore the
   // single byte 0.
   constexpr void string(std::string_view s) {
      varuint(static_cast<uint32_t>(s.size()));
      for (char c : s) put(static_cast<uint8_t>(c));
   }
   // A name goes out as its 64-bit value in eight bytes, lowest byte first, whatever its length.
   // Shifting by hand makes the order independent of the machine and keeps the function usable in
   // a constant expression.
   constexpr void name_value(std::string_view s) {
      uint64_t v = string_to_uint64_t(s);
      for (int i = 0; i < 8; ++i) {
         put(static_cast<uint8_t>(v & 0xff));
         v >>= 8;
      }
   }
};

constexpr abi_writer write_korvo_abi() {
   const struct_entry structs[] = {
       {"permission_level", "", {{"actor", "account_name"}, {"permission", "permission_name"}}},
       {"action",
        "",
        {{"account", "account_name"},
         {"name", "action_name"},
         {"authorization", "permission_level[]"},
         {"data", "bytes"}}},
       {"extension", "", {{"type", "uint16"}, {"data", "bytes"}}},
       {"transaction_header",
        "",
        {{"expiration", "time_point_sec"},
         {"ref_block_num", "uint16"},
         {"ref_block_prefix", "uint32"},
         {"max_net_usage_words", "varuint32"},
         {"max_cpu_usage_ms", "uint8"},
         {"delay_sec", "varuint32"}}},
       {"transaction",
        "transaction_header",
        {{"context_free_actions", "action[]"}, {"actions", "action[]"}, {"transaction_extensions", "extension[]"}}},
       {"producer_key", "", {{"producer_name", "account_name"}, {"block_signing_key", "public_key"}}},
       {"producer_schedule", "", {{"version", "uint32"}, {"producers", "producer_key[]"}}},
       {"block_header",
        "",
        {{"timestamp", "uint32"},
         {"producer", "account_name"},
         {"confirmed", "uint16"},
         {"previous", "block_id_type"},
         {"transaction_mroot", "checksum256"},
         {"action_mroot", "checksum256"},
         {"schedule_version", "uint32"},
         {"new_producers", "producer_schedule?"},
         {"header_extensions", "extension[]"}}},
       {"key_weight", "", {{"key", "public_key"}, {"weight", "weight_type"}}},
       {"permission_level_weight", "", {{"permission", "permission_level"}, {"weight", "weight_type"}}},
       {"wait_weight", "", {{"wait_sec", "uint32"}, {"weight", "weight_type"}}},
       {"authority",
        "",
        {{"threshold", "uint32"},
         {"keys", "key_weight[]"},
         {"accounts", "permission_level_weight[]"},
         {"waits", "wait_weight[]"}}},
       {"newaccount",
        "",
        {{"creator", "account_name"}, {"name", "account_name"}, {"owner", "authority"}, {"active", "authority"}}},
       {"setcode",
        "",
        {{"account", "account_name"}, {"vmtype", "uint8"}, {"vmversion", "uint8"}, {"code", "bytes"}}},
       {"setabi", "", {{"account", "account_name"}, {"abi", "bytes"}}},
       {"updateauth",
        "",
        {{"account", "account_name"},
         {"permission", "permission_name"},
         {"parent", "permission_name"},
         {"auth", "authority"}}},
       {"deleteauth", "", {{"account", "account_name"}, {"permission", "permission_name"}}},
       {"linkauth",
        "",
        {{"account", "account_name"},
         {"code", "account_name"},
         {"type", "action_name"},
         {"requirement", "permission_name"}}},
       {"unlinkauth", "", {{"account", "account_name"}, {"code", "account_name"}, {"type", "action_name"}}},
       {"canceldelay", "", {{"canceling_auth", "permission_level"}, {"trx_id", "transaction_id_type"}}},
       {"onerror", "", {{"sender_id", "uint128"}, {"sent_trx", "bytes"}}},
       {"onblock", "", {{"header", "block_header"}}},
   };

   abi_writer w;
   w.string("korvo::abi/1.0");
   w.varuint(std::size(abi_types));
   for (const auto& t : abi_types) {
      w.string(t.new_type_name);
      w.string(t.type);
   }
   // The count comes from the array itself, so adding a struct needs no second edit here, though
   // korvo_abi_size has to follow the new length.
   w.varuint(std::size(structs));
   for (const auto& s : structs) {
      w.string(s.name);
      // Mostly empty, which costs one zero byte. For "transaction" it is "transaction_header",
      // whose fields are therefore not listed again in the derived entry.
      w.string(s.base);
      w.varuint(static_cast<uint32_t>(s.fields.size()));
      for (const auto& f : s.fields) {
         w.string(f.name);
         w.string(f.type);
      }
   }
   w.varuint(std::size(abi_actions));
   for (auto a : abi_actions) {
      // An entry is the action's name as a number, its type as a string and an empty contract:
      // "setcode" takes 8 + 8 + 1 = 17 bytes.
      w.name_value(a);
      w.string(a);
      w.string("");
   }
   // tables, ricardian clauses, error messages, ABI extensions, variants: all empty
   for (int i = 0; i < 5; ++i) w.varuint(0);
   return w;
}

// Being constexpr, this forces evaluation by the compiler, where a write past the 4096 bytes of
// the buffer is an error rather than a stray store.
constexpr abi_writer written = write_korvo_abi();
// Compares the length alone: an edit that makes the ABI longer or shorter stops the build until
// korvo_abi_size agrees.
static_assert(written.size == korvo_abi_size, "the system ABI's bytes are fixed");

// Drops the unused tail of the large buffer, so that the public array has no padding after the
// last list.
constexpr std::array<char, korvo_abi_size> exact_bytes() {
   std::array<char, korvo_abi_size> out{};
   for (std::size_t i = 0; i < korvo_abi_size; ++i) out[i] = written.bytes[i];
   return out;
}

}  // namespace

constexpr std::array<char, korvo_abi_size> korvo_abi_bin = exact_bytes();

}  // namespace korvo::chain
