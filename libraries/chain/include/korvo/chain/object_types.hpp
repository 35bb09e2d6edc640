#pragma once
// Type ids of the state database's row types: each is the slot of its table in the
// database's table of indices, so they are part of the database file's layout.

#include <cstdint>

namespace korvo::chain {

enum object_type : uint16_t {
   account_object_type = 1,
   account_metadata_object_type = 2,
   permission_object_type = 3,
   permission_usage_object_type = 4,
   permission_link_object_type = 5,
   key_value_object_type = 7,
   index64_object_type = 8,
   index128_object_type = 9,
   index256_object_type = 10,
   index_double_object_type = 11,
   index_long_double_object_type = 12,
   global_property_object_type = 13,
   dynamic_global_property_object_type = 14,
   block_summary_object_type = 15,
   transaction_object_type = 16,
   generated_transaction_object_type = 17,
   table_id_object_type = 30,
   resource_limits_object_type = 31,
   resource_usage_object_type = 32,
   resource_limits_state_object_type = 33,
   resource_limits_config_object_type = 34,
   protocol_state_object_type = 38,
   account_ram_correction_object_type = 39,
   code_object_type = 40,
   database_header_object_type = 41,
};

}  // namespace korvo::chain
