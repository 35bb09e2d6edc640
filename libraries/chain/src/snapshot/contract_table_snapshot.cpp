/*
 * Converts key_value_object to and from its snapshot row, and builds such a row from a variant
 * object with the members primary_key, payer and value.
 */
#include <korvo/chain/snapshot/contract_table_snapshot.hpp>

#include <jx/variant.hpp>
#include <jx/variant_object.hpp>

#include <string_view>

namespace korvo::chain::detail {

snapshot_key_value_object snapshot_row_traits<key_value_object>::to_snapshot_row(const key_value_object& value,
                                                                                 const tovarix::database&) {
   snapshot_key_value_object row;
   row.primary_key = value.primary_key;
   row.payer = value.payer;
   row.value = std::string_view(value.value.data(), value.value.size());
   return row;
}

void snapshot_row_traits<key_value_object>::from_snapshot_row(snapshot_key_value_object&& row, key_value_object& value,
                                                              tovarix::database&) {
   value.primary_key = row.primary_key;
   value.payer = row.payer;
   // An empty row value is not assigned, so value.value keeps what it held before. The result is
   // empty only if the object arrives with an empty value.
   if (row.value.size() > 0) value.value = std::string_view(row.value.data(), row.value.size());
}

void from_variant(const jx::variant& v, snapshot_key_value_object& row) {
   const auto& o = v.get_object();
   jx::from_variant(o["primary_key"], row.primary_key);
   jx::from_variant(o["payer"], row.payer);
   from_variant(o["value"], row.value);
}

}  // namespace korvo::chain::detail
