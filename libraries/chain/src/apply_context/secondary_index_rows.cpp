// Secondary-index rows of contract tables, for each of the five key kinds: storing, updating
// and removing rows with their RAM billing, and finding and walking them in key order.

#include <korvo/chain/apply_context.hpp>
#include <korvo/chain/contract_table_objects.hpp>
#include <korvo/chain/deep_mind.hpp>
#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/secondary_index.hpp>
#include <korvo/chain/transaction_context.hpp>

#include <jx/log/log_message.hpp>
#include <jx/variant_object.hpp>

#include <boost/tuple/tuple.hpp>

#include <string>
#include <type_traits>

namespace korvo::chain {

namespace {

// The two source paths that appear in error log contexts. Only previous_secondary reports the
// second one.
constexpr const char* generic_index_source = "libraries/chain/include/korvo/chain/apply_context";
constexpr const char* apply_context_source = "libraries/chain/apply_context";

template <typename E>
[[noreturn]] void refuse(const char* source, uint64_t line, const char* method, const char* message) {
   throw E(jx::log_message(jx::log_context(jx::log_level::error, source, line, method), message,
                           jx::variant_object()));
}

/// RAM billed for one row of each kind, whatever its key.
template <typename Row>
consteval int64_t billable_row_size() {
   if constexpr (std::is_same_v<Row, index64_object> || std::is_same_v<Row, index_double_object>)
      return 128;
   else if constexpr (std::is_same_v<Row, index128_object> || std::is_same_v<Row, index_long_double_object>)
      return 144;
   else {
      // Depends on Row, so it stops the build only when a new row kind is used without a size
      // being chosen for it.
      static_assert(std::is_same_v<Row, index256_object>, "a secondary row kind without a billable size");
      return 160;
   }
}
// Because the size depends on the row kind alone, a new key value never changes what a payer owes.
template <typename Row>
constexpr int64_t billable_size = billable_row_size<Row>();

/// The key as the row stores it, read from what the contract handed over: a reference to the
/// key, or for 256-bit keys a pointer to its first of two words.
template <typename Key, typename Proxy>
Key read_key(Proxy value) {
   // The pointer must refer to two readable words, which become the key in the same order. In the
   // other case the key is copied, so later writes through the proxy cannot alter it.
   if constexpr (std::is_pointer_v<Proxy>)
      return Key{value[0], value[1]};
   else
      return value;
}

// Proxy has to be a reference or a pointer for the result to reach the caller. That is why callers
// spell out both template arguments: deduction would give a plain value type, and the assignment
// would change only a local copy.
template <typename Key, typename Proxy>
void write_key(Proxy out, const Key& key) {
   if constexpr (std::is_pointer_v<Proxy>) {
      out[0] = key[0];
      out[1] = key[1];
   } else {
      out = key;
   }
}

// Gives secondary rows the same identifier format as primary ones; the "secondary_index" argument
// beside it tells their traces apart.
std::string row_event_id(const table_id_object& tab, uint64_t primary_key) {
   return tab.code.to_string() + ":" + tab.scope.to_string() + ":" + tab.table.to_string() + ":" +
          name(primary_key).to_string();
}

// Maps a row type to its index container, so the methods below can be written once for all key
// kinds.
template <typename Row>
using index_type = typename tovarix::get_index_type<Row>::type;

}  // namespace

// Stores under the receiver's own code, as there is no code argument to choose another. The result
// is an iterator of this key kind's own row cache and means nothing to the primary-row methods.
template <typename ObjectType, typename SecondaryKeyProxy, typename SecondaryKeyProxyConst>
int32_t apply_context::generic_index<ObjectType, SecondaryKeyProxy, SecondaryKeyProxyConst>::store(
   uint64_t scope, uint64_t table, const account_name& payer, uint64_t id, secondary_key_proxy_const_type value) {
   if (apply_ctx.trx_context.is_read_only())
      refuse<table_operation_not_permitted>(generic_index_source, __LINE__, "store",
                                            "cannot store a db record when executing a readonly transaction");
   // Checked before the table is looked up, so a refused store does not create an empty table
   // entry.
   if (payer.empty())
      refuse<invalid_table_payer>(generic_index_source, __LINE__, "store",
                                  "must specify a valid account to pay for new record");

   const auto& tab = apply_ctx.find_or_create_table(apply_ctx.receiver, name(scope), name(table), payer);

   const auto& obj = apply_ctx.db.template create<ObjectType>([&](ObjectType& o) {
      o.t_id = tab.id;
      o.primary_key = id;
      o.secondary_key = read_key<secondary_key_type>(value);
      o.payer = payer;
   });

   // Raises the count that primary rows share, which keeps the table entry alive while rows of
   // either sort remain. The trace is sent from inside the change but still ahead of the billing.
   apply_ctx.db.modify(tab, [&](table_id_object& t) {
      ++t.count;
      if (deep_mind_handler* dm_logger = apply_ctx.trx_context.get_deep_mind_logger())
         dm_logger->on_ram_trace(row_event_id(t, id), "secondary_index", "add", "secondary_index_add");
   });

   apply_ctx.update_db_usage(payer, billable_size<ObjectType>);

   // The table must be known to this cache too, because next_secondary asks it for the end
   // iterator by table id.
   row_cache.add_table(tab);
   return row_cache.add(obj);
}

// Follows the order of db_remove_i64: check the owner, trace, refund, lower the count, delete the
// row, drop an empty table, and last retire the iterator.
template <typename ObjectType, typename SecondaryKeyProxy, typename SecondaryKeyProxyConst>
void apply_context::generic_index<ObjectType, SecondaryKeyProxy, SecondaryKeyProxyConst>::remove(int32_t iterator) {
   if (apply_ctx.trx_context.is_read_only())
      refuse<table_operation_not_permitted>(generic_index_source, __LINE__, "remove",
                                            "cannot remove a db record when executing a readonly transaction");

   const ObjectType& obj = row_cache.get(iterator);
   const auto& table_obj = row_cache.get_table(apply_ctx.db, obj.t_id);
   // Iterators can also come from searches in other contracts' tables, so ownership has to be
   // tested before any change.
   if (table_obj.code != apply_ctx.receiver)
      refuse<table_access_violation>(generic_index_source, __LINE__, "remove", "db access violation");

   if (deep_mind_handler* dm_logger = apply_ctx.trx_context.get_deep_mind_logger())
      dm_logger->on_ram_trace(row_event_id(table_obj, obj.primary_key), "secondary_index", "remove",
                              "secondary_index_remove");

   // Read from the row while it still exists. The refund goes to the account recorded as payer,
   // which need not be the receiver.
   apply_ctx.update_db_usage(obj.payer, -billable_size<ObjectType>);

   apply_ctx.db.modify(table_obj, [](table_id_object& t) { --t.count; });
   apply_ctx.db.remove(obj);

   // Zero means that no row of any sort is left under this code, scope and table, not just none of
   // this key kind.
   if (table_obj.count == 0) apply_ctx.remove_table(table_obj);

   row_cache.remove(iterator);
}

// Changes the key and possibly the payer, while the primary key and table stay. The iterator
// remains usable, but the row may now sit elsewhere in key order, so a walk that continues from it
// follows the new position.
template <typename ObjectType, typename SecondaryKeyProxy, typename SecondaryKeyProxyConst>
void apply_context::generic_index<ObjectType, SecondaryKeyProxy, SecondaryKeyProxyConst>::update(
   int32_t iterator, account_name payer, secondary_key_proxy_const_type secondary) {
   if (apply_ctx.trx_context.is_read_only())
      refuse<table_operation_not_permitted>(generic_index_source, __LINE__, "update",
                                            "cannot update a db record when executing a readonly transaction");

   const ObjectType& obj = row_cache.get(iterator);
   const auto& table_obj = row_cache.get_table(apply_ctx.db, obj.t_id);
   if (table_obj.code != apply_ctx.receiver)
      refuse<table_access_violation>(generic_index_source, __LINE__, "update", "db access violation");

   // As with primary rows, an empty payer keeps the present one, and the test below then finds
   // nothing to bill.
   if (payer.empty()) payer = obj.payer;

   // Only a change of payer moves RAM. For a 64-bit key the old payer gets 128 back and the new
   // one is charged 128.
   if (obj.payer != payer) {
      deep_mind_handler* dm_logger = apply_ctx.trx_context.get_deep_mind_logger();
      if (dm_logger)
         dm_logger->on_ram_trace(row_event_id(table_obj, obj.primary_key), "secondary_index", "remove",
                                 "secondary_index_remove");
      apply_ctx.update_db_usage(obj.payer, -billable_size<ObjectType>);
      if (dm_logger)
         dm_logger->on_ram_trace(row_event_id(table_obj, obj.primary_key), "secondary_index", "add",
                                 "secondary_index_update_add_new_payer");
      apply_ctx.update_db_usage(payer, billable_size<ObjectType>);
   }

   // The key is taken out of the caller's memory once, before the row is opened for change.
   const secondary_key_type key = read_key<secondary_key_type>(secondary);
   apply_ctx.db.modify(obj, [&](ObjectType& o) {
      o.secondary_key = key;
      o.payer = payer;
   });
}

// Looks for an exact key and reports the primary key of the first match in index order. On -1 or
// an end iterator `primary` is left untouched.
template <typename ObjectType, typename SecondaryKeyProxy, typename SecondaryKeyProxyConst>
int32_t apply_context::generic_index<ObjectType, SecondaryKeyProxy, SecondaryKeyProxyConst>::find_secondary(
   uint64_t code, uint64_t scope, uint64_t table, secondary_key_proxy_const_type secondary, uint64_t& primary) {
   const auto* tab = apply_ctx.find_table(name(code), name(scope), name(table));
   if (!tab) return -1;
   const int32_t table_end_itr = row_cache.add_table(*tab);

   const secondary_key_type key = read_key<secondary_key_type>(secondary);
   const auto& idx = apply_ctx.db.template get_index<index_type<ObjectType>, by_secondary>();
   auto itr = idx.lower_bound(boost::make_tuple(tab->id, key));
   // The bound gives the first key not less than the one sought, so it is a match unless the
   // sought key is less than it. With keys 10 and 20, seeking 15 lands on 20, and 15 < 20 means
   // not found; seeking 20 passes. The key kind's own ordering is used, not ==.
   if (itr == idx.end() || itr->t_id != tab->id || typename ObjectType::secondary_key_less{}(key, itr->secondary_key))
      return table_end_itr;

   primary = itr->primary_key;
   return row_cache.add(*itr);
}

// `secondary` is both input and output: it brings the key to search from and receives the key
// actually found. With keys 10 and 20, passing 15 returns with 20. If no row qualifies, both
// output arguments keep their values.
template <typename ObjectType, typename SecondaryKeyProxy, typename SecondaryKeyProxyConst>
int32_t apply_context::generic_index<ObjectType, SecondaryKeyProxy, SecondaryKeyProxyConst>::lowerbound_secondary(
   uint64_t code, uint64_t scope, uint64_t table, secondary_key_proxy_type secondary, uint64_t& primary) {
   const auto* tab = apply_ctx.find_table(name(code), name(scope), name(table));
   if (!tab) return -1;
   const int32_t table_end_itr = row_cache.add_table(*tab);

   const secondary_key_type key = read_key<secondary_key_type>(secondary);
   const auto& idx = apply_ctx.db.template get_index<index_type<ObjectType>, by_secondary>();
   auto itr = idx.lower_bound(boost::make_tuple(tab->id, key));
   if (itr == idx.end() || itr->t_id != tab->id) return table_end_itr;

   // Both template arguments are named so that the proxy stays a reference; see write_key.
   write_key<secondary_key_type, secondary_key_proxy_type>(secondary, itr->secondary_key);
   primary = itr->primary_key;
   return row_cache.add(*itr);
}

// Skips all rows whose key equals the one given, however many there are. With keys 10, 10 and 20,
// passing 10 finds 20, and passing 20 gives the end iterator. Output arguments behave as in
// lowerbound_secondary.
template <typename ObjectType, typename SecondaryKeyProxy, typename SecondaryKeyProxyConst>
int32_t apply_context::generic_index<ObjectType, SecondaryKeyProxy, SecondaryKeyProxyConst>::upperbound_secondary(
   uint64_t code, uint64_t scope, uint64_t table, secondary_key_proxy_type secondary, uint64_t& primary) {
   const auto* tab = apply_ctx.find_table(name(code), name(scope), name(table));
   if (!tab) return -1;
   const int32_t table_end_itr = row_cache.add_table(*tab);

   const secondary_key_type key = read_key<secondary_key_type>(secondary);
   const auto& idx = apply_ctx.db.template get_index<index_type<ObjectType>, by_secondary>();
   auto itr = idx.upper_bound(boost::make_tuple(tab->id, key));
   // The index holds the rows of every table of this key kind, so the bound can run on into the
   // next table's rows.
   if (itr == idx.end() || itr->t_id != tab->id) return table_end_itr;

   write_key<secondary_key_type, secondary_key_proxy_type>(secondary, itr->secondary_key);
   primary = itr->primary_key;
   return row_cache.add(*itr);
}

// The end iterator belongs to this key kind's cache and serves as the starting point for a
// backward walk with previous_secondary.
template <typename ObjectType, typename SecondaryKeyProxy, typename SecondaryKeyProxyConst>
int32_t apply_context::generic_index<ObjectType, SecondaryKeyProxy, SecondaryKeyProxyConst>::end_secondary(
   uint64_t code, uint64_t scope, uint64_t table) {
   const auto* tab = apply_ctx.find_table(name(code), name(scope), name(table));
   if (!tab) return -1;
   return row_cache.add_table(*tab);
}

// Moves in secondary-key order, so the primary keys it reports may come in any order. Rows with
// equal keys are visited one by one. Only the primary key is reported; the secondary key of the
// new row is not handed back.
template <typename ObjectType, typename SecondaryKeyProxy, typename SecondaryKeyProxyConst>
int32_t apply_context::generic_index<ObjectType, SecondaryKeyProxy, SecondaryKeyProxyConst>::next_secondary(
   int32_t iterator, uint64_t& primary) {
   if (iterator < -1) return -1;  // the end iterator has no successor

   const auto& obj = row_cache.get(iterator);
   const auto& idx = apply_ctx.db.template get_index<index_type<ObjectType>, by_secondary>();

   auto itr = idx.iterator_to(obj);
   ++itr;
   // Leaving the table gives its end iterator, which previous_secondary accepts, so a walk can
   // turn round there.
   if (itr == idx.end() || itr->t_id != obj.t_id) return row_cache.get_end_iterator_by_table_id(obj.t_id);

   primary = itr->primary_key;
   return row_cache.add(*itr);
}

// Mirrors next_secondary, except that running off the front gives -1, because there is no iterator
// for the position before the first row.
template <typename ObjectType, typename SecondaryKeyProxy, typename SecondaryKeyProxyConst>
int32_t apply_context::generic_index<ObjectType, SecondaryKeyProxy, SecondaryKeyProxyConst>::previous_secondary(
   int32_t iterator, uint64_t& primary) {
   const auto& idx = apply_ctx.db.template get_index<index_type<ObjectType>, by_secondary>();

   if (iterator < -1) {
      // Only the table's id is used: its row may have been removed with its last row.
      const auto tid = row_cache.get_table_by_end_iterator(iterator);
      if (!tid)
         refuse<invalid_table_iterator>(apply_context_source, __LINE__, "previous_secondary",
                                        "not a valid end iterator");

      // The id alone is the search key, so the result lies just past the table's highest secondary
      // key, and one step back reaches its last row.
      auto itr = idx.upper_bound(boost::make_tuple(*tid));
      if (idx.begin() == idx.end() || itr == idx.begin()) return -1;
      --itr;
      // Another table's row here means that this table holds no rows of this key kind, even though
      // it may hold primary rows or rows of other kinds.
      if (itr->t_id != *tid) return -1;

      primary = itr->primary_key;
      return row_cache.add(*itr);
   }

   const auto& obj = row_cache.get(iterator);
   auto itr = idx.iterator_to(obj);
   if (itr == idx.begin()) return -1;
   --itr;
   // Rows of one table are adjacent in the index, so the first foreign id marks the front.
   if (itr->t_id != obj.t_id) return -1;

   primary = itr->primary_key;
   return row_cache.add(*itr);
}

// Searches the other way round: the primary key is the input and the secondary key is written out.
// The iterator comes from the same cache as the others, so next_secondary and previous_secondary
// can carry on from it in secondary-key order.
template <typename ObjectType, typename SecondaryKeyProxy, typename SecondaryKeyProxyConst>
int32_t apply_context::generic_index<ObjectType, SecondaryKeyProxy, SecondaryKeyProxyConst>::find_primary(
   uint64_t code, uint64_t scope, uint64_t table, secondary_key_proxy_type secondary, uint64_t primary) {
   const auto* tab = apply_ctx.find_table(name(code), name(scope), name(table));
   if (!tab) return -1;
   const int32_t table_end_itr = row_cache.add_table(*tab);

   // Uses the primary-key index of the secondary rows, not the contract's primary table, so a row
   // is found only if it was stored under this key kind.
   const auto* obj = apply_ctx.db.template find<ObjectType, by_primary>(boost::make_tuple(tab->id, primary));
   if (!obj) return table_end_itr;

   write_key<secondary_key_type, secondary_key_proxy_type>(secondary, obj->secondary_key);
   return row_cache.add(*obj);
}

// The member definitions are in this source file, so each key kind has to be instantiated here for
// code elsewhere to link against it. A further kind needs a line here and a size in
// billable_row_size.
template class apply_context::generic_index<index64_object>;
template class apply_context::generic_index<index128_object>;
// Names pointer proxies explicitly because a 256-bit key is handed over as two 128-bit words; this
// is what selects the pointer branches of read_key and write_key.
template class apply_context::generic_index<index256_object, uint128_t*, const uint128_t*>;
template class apply_context::generic_index<index_double_object>;
template class apply_context::generic_index<index_long_double_object>;

}  // namespace korvo::chain
