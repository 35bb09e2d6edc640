/*
 * Provides a type name for table ids and converts row ids to and from variants as plain integers.
 */
#include <korvo/chain/contract_table_objects.hpp>

#include <jx/variant.hpp>

namespace korvo::chain::detail {

const std::string& table_id_type_name() {
   // Initialised once, on the first call; the text is implementation-defined.
   static const std::string name = typeid(std::variant<table_id>).name();
   return name;
}

}  // namespace korvo::chain::detail

namespace jx {

void to_variant(const tovarix::oid<korvo::chain::table_id_object>& id, jx::variant& v) { v = jx::variant(id._id); }
void from_variant(const jx::variant& v, tovarix::oid<korvo::chain::table_id_object>& id) { id._id = v.as_int64(); }

}  // namespace jx
