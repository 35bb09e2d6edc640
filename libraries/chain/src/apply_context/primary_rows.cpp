// Primary-key rows of contract tables: store, update, remove, read and walk, through the
// integer iterators of the action context's key-value cache.

#include <korvo/chain/apply_context.hpp>
#include <korvo/chain/contract_table_objects.hpp>
#include <korvo/chain/deep_mind.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/execution_controller.hpp>
#include <korvo/chain/transaction_context.hpp>

#include <jx/log/log_message.hpp>
#include <jx/variant_object.hpp>

#include <algorithm>
#include <cstring>
#include <string>

namespace korvo::chain {

namespace {

constexpr const char* apply_context_source = "libraries/chain/apply_context";

// Throws E with the line and method given by the caller, so the log context points at the refusing
// method and not at this helper. Being noreturn, it lets callers go on as if the tested condition
// held.
template <typename E>
[[noreturn]] void refuse(uint64_t line, const char* method, const char* message) {
   throw E(jx::log_message(jx::log_context(jx::log_level::error, apply_context_source, line, method), message,
                           jx::variant_object()));
}

// Joins code, scope, table and primary key with colons. The key is written in name form, even
// where the contract uses it as a plain number.
std::string row_event_id(const table_id_object& tab, uint64_t primary_key) {
   return tab.code.to_string() + ":" + tab.scope.to_string() + ":" + tab.table.to_string() + ":" +
          name(primary_key).to_string();
}

// Signed, because callers negate the result or subtract two of them to give RAM back.
int64_t billable_row_size(std::size_t value_size) {
   return int64_t(value_size) + int64_t(billable_key_value_object_overhead);
}

}  // namespace

// Stores into a table of the receiver itself; the longer overload takes the owning code as an
// argument.
int32_t apply_context::db_store_i64(name scope, name table, const account_name& payer, uint64_t id, const char* buffer,
                                std::size_t buffer_size) {
   if (trx_context.is_read_only())
      refuse<table_operation_not_permitted>(__LINE__, "db_store_i64",
                                            "cannot store a db record when executing a readonly transaction");
   return db_store_i64(receiver, scope, table, payer, id, buffer, buffer_size);
}

// Repeats the read-only test because it can be called without passing through the shorter
// overload. Returns the cache iterator of the new row.
int32_t apply_context::db_store_i64(name code, name scope, name table, const account_name& payer, uint64_t id,
                                const char* buffer, std::size_t buffer_size) {
   if (trx_context.is_read_only())
      refuse<table_operation_not_permitted>(__LINE__, "db_store_i64",
                                            "cannot store a db record when executing a readonly transaction");

   // The payer goes along because the table entry may have to be created together with its first
   // row.
   const auto& tab = find_or_create_table(code, scope, table, payer);
   const auto tableid = tab.id;

   if (payer.empty())
      refuse<invalid_table_payer>(__LINE__, "db_store_i64", "must specify a valid account to pay for new record");

   const auto& obj = db.create<key_value_object>([&](key_value_object& o) {
      o.t_id = tableid;
      o.primary_key = id;
      o.value.assign(buffer, buffer_size);
      o.payer = payer;
   });

   // The count covers secondary-index rows as well, since generic_index::store raises it on the
   // same table entry. One primary row and one secondary row under the same code, scope and table
   // make it 2.
   db.modify(tab, [&](table_id_object& t) { ++t.count; });

   const int64_t billable_size = billable_row_size(buffer_size);

   // The logger may be null, and each use tests for it. A RAM trace is sent just before the usage
   // change it describes, a pairing the other writing methods keep too.
   deep_mind_handler* dm_logger = trx_context.get_deep_mind_logger();
   if (dm_logger) dm_logger->on_ram_trace(row_event_id(tab, obj.primary_key), "table_row", "add", "primary_index_add");

   update_db_usage(payer, billable_size);

   if (dm_logger) dm_logger->on_db_store_i64(tab, obj);

   // The table is entered in the cache before the row, so that a later walk off its last row can
   // ask the cache for the table's end iterator.
   keyval_cache.add_table(tab);
   return keyval_cache.add(obj);
}

// Replaces the whole value and possibly the payer; the primary key stays. Billing and logging come
// before the change because they need the old size and the old payer.
void apply_context::db_update_i64(int32_t iterator, account_name payer, const char* buffer, std::size_t buffer_size) {
   if (trx_context.is_read_only())
      refuse<table_operation_not_permitted>(__LINE__, "db_update_i64",
                                            "cannot update a db record when executing a readonly transaction");

   const key_value_object& obj = keyval_cache.get(iterator);
   const auto& table_obj = keyval_cache.get_table(db, obj.t_id);
   // Only the contract that owns the table may change its rows. The reading methods below have no
   // such test, so any contract can read them.
   if (table_obj.code != receiver) refuse<table_access_violation>(__LINE__, "db_update_i64", "db access violation");

   const int64_t old_size = billable_row_size(obj.value.size());
   const int64_t new_size = billable_row_size(buffer_size);

   // An empty payer means that the present one keeps paying.
   if (payer.empty()) payer = obj.payer;

   deep_mind_handler* dm_logger = trx_context.get_deep_mind_logger();

   // With an unchanged payer only the difference is billed, and the fixed overhead cancels out: a
   // value going from 100 to 60 bytes gives -40. Equal sizes bill and trace nothing, though the
   // value is still rewritten.
   if (obj.payer == payer) {
      if (old_size != new_size) {
         if (dm_logger)
            dm_logger->on_ram_trace(row_event_id(table_obj, obj.primary_key), "table_row", "update",
                                    "primary_index_update");
         update_db_usage(obj.payer, new_size - old_size);
      }
   } else {
      // A change of payer is a full refund followed by a full charge, overhead included. For 100
      // bytes becoming 60, the old payer gets back 100 plus overhead and the new one is charged 60
      // plus overhead.
      if (dm_logger)
         dm_logger->on_ram_trace(row_event_id(table_obj, obj.primary_key), "table_row", "remove",
                                 "primary_index_update_remove_old_payer");
      update_db_usage(obj.payer, -old_size);
      if (dm_logger)
         dm_logger->on_ram_trace(row_event_id(table_obj, obj.primary_key), "table_row", "add",
                                 "primary_index_update_add_new_payer");
      update_db_usage(payer, new_size);
   }

   // Called before the change, so the logger can see the old row in `obj` beside the new payer and
   // value.
   if (dm_logger) dm_logger->on_db_update_i64(table_obj, obj, payer, buffer, buffer_size);

   db.modify(obj, [&](key_value_object& o) {
      o.value.assign(buffer, buffer_size);
      o.payer = payer;
   });
}

// The refund and both log calls read the row, so they must come before it is deleted.
void apply_context::db_remove_i64(int32_t iterator) {
   if (trx_context.is_read_only())
      refuse<table_operation_not_permitted>(__LINE__, "db_remove_i64",
                                            "cannot remove a db record when executing a readonly transaction");

   const key_value_object& obj = keyval_cache.get(iterator);
   const auto& table_obj = keyval_cache.get_table(db, obj.t_id);
   if (table_obj.code != receiver) refuse<table_access_violation>(__LINE__, "db_remove_i64", "db access violation");

   deep_mind_handler* dm_logger = trx_context.get_deep_mind_logger();
   if (dm_logger)
      dm_logger->on_ram_trace(row_event_id(table_obj, obj.primary_key), "table_row", "remove", "primary_index_remove");

   update_db_usage(obj.payer, -billable_row_size(obj.value.size()));

   if (dm_logger) dm_logger->on_db_remove_i64(table_obj, obj);

   // The count is lowered first so that the test below sees whether this was the last row. The
   // table entry goes only when neither primary nor secondary rows are left in it.
   db.modify(table_obj, [](table_id_object& t) { --t.count; });
   db.remove(obj);

   if (table_obj.count == 0) remove_table(table_obj);

   // Retires the iterator last, after the row and perhaps its table are gone. A contract that kept
   // the number cannot go on using it for this row.
   keyval_cache.remove(iterator);
}

int32_t apply_context::db_get_i64(int32_t iterator, char* buffer, std::size_t buffer_size) {
   const key_value_object& obj = keyval_cache.get(iterator);
   const std::size_t value_size = obj.value.size();
   // A zero-sized buffer asks for the size. For a 10-byte value, size 0 returns 10 and copies
   // nothing, size 4 copies and returns 4, and size 20 copies and returns 10.
   if (buffer_size == 0) return int32_t(value_size);
   const std::size_t copy_size = std::min(buffer_size, value_size);
   if (copy_size > 0) std::memcpy(buffer, obj.value.data(), copy_size);
   return int32_t(copy_size);
}

// Iterators below -1 stand for the end of a table, and -1 itself for no table or no row. `primary`
// is written only when a row is found.
int32_t apply_context::db_next_i64(int32_t iterator, uint64_t& primary) {
   if (iterator < -1) return -1;  // the end iterator has no successor
   const auto& obj = keyval_cache.get(iterator);

   const auto& idx = db.get_index<key_value_index, by_scope_primary>();
   auto itr = idx.iterator_to(obj);
   ++itr;

   // The index is ordered by table and then by primary key, so a neighbour with another table id
   // means this table is finished.
   if (itr == idx.end() || itr->t_id != obj.t_id) return keyval_cache.get_end_iterator_by_table_id(obj.t_id);

   primary = itr->primary_key;
   return keyval_cache.add(*itr);
}

// Accepts an end iterator as well, which makes it possible to walk a table backwards from its last
// row. Stepping back from the first row gives -1, not an end iterator.
int32_t apply_context::db_previous_i64(int32_t iterator, uint64_t& primary) {
   const auto& idx = db.get_index<key_value_index, by_scope_primary>();

   if (iterator < -1) {
      // Only the table's id is used: its row may have been removed with its last row.
      const auto tid = keyval_cache.get_table_by_end_iterator(iterator);
      if (!tid) refuse<invalid_table_iterator>(__LINE__, "db_previous_i64", "not a valid end iterator");

      // Searching by table id alone lands just past the table's last row. With rows (3,1), (3,4)
      // and (5,2), table 3 lands on (5,2), and one step back gives (3,4).
      auto itr = idx.upper_bound(boost::make_tuple(*tid));
      if (itr == idx.begin()) return -1;
      --itr;
      // The step back lands in an earlier table when this one has no primary rows left.
      if (itr->t_id != *tid) return -1;

      primary = itr->primary_key;
      return keyval_cache.add(*itr);
   }

   const auto& obj = keyval_cache.get(iterator);
   auto itr = idx.iterator_to(obj);
   if (itr == idx.begin()) return -1;
   --itr;
   if (itr->t_id != obj.t_id) return -1;

   primary = itr->primary_key;
   return keyval_cache.add(*itr);
}

// Tells two kinds of absence apart: -1 when the table does not exist, and the table's end iterator
// when only the row is missing. The bound methods below do the same.
int32_t apply_context::db_find_i64(name code, name scope, name table, uint64_t id) {
   const auto* tab = find_table(code, scope, table);
   if (!tab) return -1;
   const int32_t table_end_itr = keyval_cache.add_table(*tab);

   const auto* obj = db.find<key_value_object, by_scope_primary>(boost::make_tuple(tab->id, id));
   if (!obj) return table_end_itr;
   return keyval_cache.add(*obj);
}

// Finds the first key not less than `id`. With keys 5 and 9, asking for 5 gives 5, 6 gives 9, and
// 10 gives the end iterator.
int32_t apply_context::db_lowerbound_i64(name code, name scope, name table, uint64_t id) {
   const auto* tab = find_table(code, scope, table);
   if (!tab) return -1;
   const int32_t table_end_itr = keyval_cache.add_table(*tab);

   const auto& idx = db.get_index<key_value_index, by_scope_primary>();
   auto itr = idx.lower_bound(boost::make_tuple(tab->id, id));
   if (itr == idx.end() || itr->t_id != tab->id) return table_end_itr;
   return keyval_cache.add(*itr);
}

// Finds the first key greater than `id`. With keys 5 and 9, asking for 5 gives 9, and asking for 9
// gives the end iterator.
int32_t apply_context::db_upperbound_i64(name code, name scope, name table, uint64_t id) {
   const auto* tab = find_table(code, scope, table);
   if (!tab) return -1;
   const int32_t table_end_itr = keyval_cache.add_table(*tab);

   const auto& idx = db.get_index<key_value_index, by_scope_primary>();
   auto itr = idx.upper_bound(boost::make_tuple(tab->id, id));
   if (itr == idx.end() || itr->t_id != tab->id) return table_end_itr;
   return keyval_cache.add(*itr);
}

// The result can be given to db_previous_i64 to reach the last row.
int32_t apply_context::db_end_i64(name code, name scope, name table) {
   const auto* tab = find_table(code, scope, table);
   if (!tab) return -1;
   return keyval_cache.add_table(*tab);
}

}  // namespace korvo::chain
