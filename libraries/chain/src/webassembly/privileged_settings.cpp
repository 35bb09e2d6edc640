/*
 * Backs privileged host calls that read and replace chain configuration and check resource limits.
 * Configuration travels in two packed forms: the fixed chain_config_v0 block, and a list of
 * entries selected by id, each guarded by config_entry_validator. The readers write into the
 * caller's buffer and return a size; the setters work on a copy and return it, so the
 * configuration passed in stays unchanged and the caller has to store the result.
 */
#include <korvo/chain/webassembly/privileged_settings.hpp>

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/webassembly/host_errors.hpp>

#include <jx/io/datastream.hpp>
#include <jx/io/raw.hpp>

#include <bitset>
#include <vector>

namespace korvo::chain::webassembly {

namespace {

constexpr const char* privileged_source = "libraries/chain/webassembly/privileged";

using parameter_range = data_range<chain_config_v1, config_entry_validator>;

// Counts one byte per started group of 7 bits: 127 takes 1 byte, 128 takes 2, and the largest
// uint32_t takes 5.
uint32_t varuint32_size(uint32_t v) {
   uint32_t n = 1;
   while (v >= 0x80) {
      v >>= 7;
      ++n;
   }
   return n;
}

// Bytes taken by the value of one entry, without its id. These widths must agree with what packing
// a parameter_range writes, because get_parameters_packed reports its size from them.
uint32_t entry_width(uint32_t id) {
   switch (id) {
      case chain_config_v0::max_block_net_usage_id: return 8;
      case chain_config_v0::max_inline_action_depth_id:
      case chain_config_v0::max_authority_depth_id: return 2;
      default: return 4;
   }
}

}  // namespace

// An empty buffer asks for the required size. A buffer that is too short yields 0 and is left
// untouched, with no exception.
uint32_t get_blockchain_parameters_packed(const chain_config_v1& config, std::span<char> buffer) {
   if (buffer.empty()) return blockchain_parameters_packed_size;
   if (buffer.size() < blockchain_parameters_packed_size) return 0;
   jx::datastream<char*> out(buffer.data(), buffer.size());
   // The cast limits packing to the v0 fields; anything chain_config_v1 adds is left out.
   jx::raw::pack(out, static_cast<const chain_config_v0&>(config));
   return blockchain_parameters_packed_size;
}

chain_config_v1 set_blockchain_parameters_packed(const chain_config_v1& config, std::span<const char> buffer) {
   jx::datastream<const char*> in(buffer.data(), buffer.size());
   chain_config_v0 base;
   jx::raw::unpack(in, base);
   base.validate();
   // Starts from the current settings and then assigns just the v0 part, so the fields the packed
   // form does not carry keep their present values.
   chain_config_v1 updated = config;
   updated = base;
   return updated;
}

uint32_t get_parameters_packed(const chain_config_v1& config, const builtin_feature_query& features,
                               std::span<const char> selection, std::span<char> output) {
   std::vector<jx::unsigned_int> ids;
   {
      jx::datastream<const char*> in(selection.data(), selection.size());
      jx::raw::unpack(in, ids);
   }
   const config_entry_validator validator(features);
   std::bitset<parameter_entry_count> seen;
   // The packed result opens with the number of entries as a varuint, so its size counts too, even
   // for an empty selection.
   uint32_t size = varuint32_size(static_cast<uint32_t>(ids.size()));
   for (const auto& uid : ids) {
      const uint32_t id = uid.value;
      // Must come before the bitset is indexed, since operator[] does no range check.
      if (id >= parameter_entry_count) detail::throw_config_id_too_large(id, parameter_entry_count, "get_parameters_packed");
      if (seen[id]) detail::throw_config_duplicate_id(id, "get_parameters_packed");
      seen.set(id);
      if (!validator(id)) detail::throw_config_not_allowed(id, "get_parameters_packed");
      // One byte for the id plus the value. Three ids of widths 8, 2 and 4 give 1 + 9 + 3 + 5 = 18
      // bytes in total.
      size += 1 + entry_width(id);
   }
   // The size query comes after the id checks, so a bad id throws here as well.
   if (output.empty()) return size;
   if (output.size() < size)
      throw_host_error<config_parse_error>(privileged_source, __LINE__, "get_parameters_packed",
                                           "get_parameters_packed: buffer size is smaller than ${size}",
                                           jx::mutable_variant_object()("size", size));
   const parameter_range range(config, std::move(ids), validator);
   jx::datastream<char*> out(output.data(), output.size());
   jx::raw::pack(out, range);
   return size;
}

chain_config_v1 set_parameters_packed(const chain_config_v1& config, const builtin_feature_query& features,
                                      std::span<const char> entries) {
   chain_config_v1 updated = config;
   // The range works on the copy, so unpacking writes the entries into updated; an exception
   // midway leaves config as it was.
   parameter_range range(updated, config_entry_validator(features));
   jx::datastream<const char*> in(entries.data(), entries.size());
   jx::raw::unpack(in, range);
   // Checks the finished configuration as a whole, after the last entry is in, so values are
   // judged together and not in their order of arrival.
   updated.validate();
   return updated;
}

// Accepts -1 and anything above it: -1 passes, -2 throws. The first bad value in the order ram,
// net, cpu decides the message.
void check_resource_limit_values(int64_t ram_bytes, int64_t net_weight, int64_t cpu_weight) {
   if (ram_bytes < -1)
      throw_host_error<wasm_execution_error>(privileged_source, __LINE__, "set_resource_limits",
                                             "invalid value for ram resource limit expected [-1,INT64_MAX]");
   if (net_weight < -1)
      throw_host_error<wasm_execution_error>(privileged_source, __LINE__, "set_resource_limits",
                                             "invalid value for net resource weight expected [-1,INT64_MAX]");
   if (cpu_weight < -1)
      throw_host_error<wasm_execution_error>(privileged_source, __LINE__, "set_resource_limits",
                                             "invalid value for cpu resource weight expected [-1,INT64_MAX]");
}

}  // namespace korvo::chain::webassembly
