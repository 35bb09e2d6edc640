#pragma once
// Contract tables in the state database: one table row per (code, scope, table) with the
// count of contract rows that refer to it, and the primary rows of those tables, each
// holding its table's id, its primary key, its payer and its bytes.
//
// In snapshots a table row is its five fields after `id` (36 bytes packed); a table's
// rows are grouped behind the table's row id, which packs as its 8-byte value alone.

#include <korvo/chain/name.hpp>
#include <korvo/chain/object_types.hpp>
#include <korvo/chain/shared_blob.hpp>

#include <tovarix/tovarix.hpp>

#include <jx/io/raw.hpp>
#include <jx/reflect/reflect.hpp>
#include <jx/reflect/typename.hpp>

#include <boost/multi_index/composite_key.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include <cstdint>
#include <string>
#include <typeinfo>
#include <variant>

namespace korvo::chain {

/// Index tag: table rows ordered by (code, scope, table).
struct by_code_scope_table;
/// Index tag: primary rows ordered by (t_id, primary_key).
struct by_scope_primary;

class table_id_object : public tovarix::object<table_id_object_type, table_id_object> {
 public:
   id_type id;
   chain::name code;
   chain::name scope;
   chain::name table;
   chain::name payer;
   uint32_t count = 0;  ///< contract rows (primary and secondary) holding this row's id as their t_id
};

using table_id = table_id_object::id_type;

using table_id_multi_index = boost::multi_index_container<
    table_id_object,
    boost::multi_index::indexed_by<
        boost::multi_index::ordered_unique<
            boost::multi_index::tag<tovarix::by_id>,
            boost::multi_index::member<table_id_object, table_id_object::id_type, &table_id_object::id>>,
        boost::multi_index::ordered_unique<
            boost::multi_index::tag<by_code_scope_table>,
            boost::multi_index::composite_key<table_id_object,
                                              boost::multi_index::member<table_id_object, chain::name, &table_id_object::code>,
                                              boost::multi_index::member<table_id_object, chain::name, &table_id_object::scope>,
                                              boost::multi_index::member<table_id_object, chain::name, &table_id_object::table>>>>>;

class key_value_object : public tovarix::object<key_value_object_type, key_value_object> {
 public:
   id_type id;
   table_id t_id;
   uint64_t primary_key = 0;
   chain::name payer;
   shared_blob value;
};

using key_value_index = boost::multi_index_container<
    key_value_object,
    boost::multi_index::indexed_by<
        boost::multi_index::ordered_unique<
            boost::multi_index::tag<tovarix::by_id>,
            boost::multi_index::member<key_value_object, key_value_object::id_type, &key_value_object::id>>,
        boost::multi_index::ordered_unique<
            boost::multi_index::tag<by_scope_primary>,
            boost::multi_index::composite_key<key_value_object,
                                              boost::multi_index::member<key_value_object, table_id, &key_value_object::t_id>,
                                              boost::multi_index::member<key_value_object, uint64_t, &key_value_object::primary_key>>>>>;

/// RAM billed to a table row's payer, and the overhead of one primary row beside its bytes.
inline constexpr uint32_t billable_table_id_object_size = 112;
inline constexpr uint32_t billable_key_value_object_overhead = 112;

namespace detail {

/// A primary row as snapshots carry it: without id and table id (its group gives those).
struct snapshot_key_value_object {
   uint64_t primary_key = 0;
   chain::name payer;
   shared_blob value;
};

/// The name that the row id's reader gives its whole read: the platform's name of a
/// variant whose only alternative is the row id type.
const std::string& table_id_type_name();

}  // namespace detail

}  // namespace korvo::chain

TOVARIX_SET_INDEX_TYPE(korvo::chain::table_id_object, korvo::chain::table_id_multi_index)
TOVARIX_SET_INDEX_TYPE(korvo::chain::key_value_object, korvo::chain::key_value_index)

JX_REFLECT(korvo::chain::table_id_object, (code)(scope)(table)(payer)(count))
JX_REFLECT(korvo::chain::detail::snapshot_key_value_object, (primary_key)(payer)(value))

namespace jx {

/// A table's row id in snapshots: its signed 64-bit value, 8 bytes little-endian.
template <>
struct raw::codec<tovarix::oid<korvo::chain::table_id_object>> {
   template <typename Stream>
   static void pack(Stream& s, const tovarix::oid<korvo::chain::table_id_object>& id) {
      raw::pack(s, id._id);
   }
   template <typename Stream>
   static void unpack(Stream& s, tovarix::oid<korvo::chain::table_id_object>& id) {
      try {
         int64_t value = 0;
         raw::unpack(s, value);
         id._id = value;
      } catch (...) {
         raw::detail::rethrow_unpack_error(korvo::chain::detail::table_id_type_name(), __LINE__);
      }
   }
};

/// A primary row of the contract sections: its fields in order, each with its field context;
/// the whole row's failures name it by the text its readers have always given it.
template <>
struct raw::codec<korvo::chain::detail::snapshot_key_value_object> {
   static constexpr const char* type_text = "St7variantIJN5korvo5chain6detail25snapshot_key_value_objectEEE";

   template <typename Stream>
   static void pack(Stream& s, const korvo::chain::detail::snapshot_key_value_object& row) {
      raw::pack(s, row.primary_key);
      raw::pack(s, row.payer);
      raw::pack(s, row.value);
   }
   template <typename Stream>
   static void unpack(Stream& s, korvo::chain::detail::snapshot_key_value_object& row) {
      try {
         field(s, "primary_key", row.primary_key);
         field(s, "payer", row.payer);
         field(s, "value", row.value);
      } catch (...) {
         raw::detail::rethrow_unpack_error(type_text, __LINE__);
      }
   }

 private:
   template <typename Stream, typename Field>
   static void field(Stream& s, const char* name, Field& f) {
      try {
         raw::unpack(s, f);
      } catch (...) {
         raw::detail::rethrow_unpack_field(name, __LINE__);
      }
   }
};

void to_variant(const tovarix::oid<korvo::chain::table_id_object>& id, jx::variant& v);
void from_variant(const jx::variant& v, tovarix::oid<korvo::chain::table_id_object>& id);

}  // namespace jx
