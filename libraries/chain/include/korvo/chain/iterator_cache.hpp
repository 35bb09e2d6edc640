#pragma once
// The integer handles by which contract code addresses table rows. One cache serves one row
// type inside one action context: -1 is "no such table" (never handed out here), -2, -3, ...
// are the ends of the tables the action touched, in the order it touched them, and 0, 1, ...
// are the rows it was shown. Numbers are never reused while the cache lives.
//
// Tables are kept by id, never by reference: a table row is removed from the database when
// its last row goes, while its end iterator stays valid for the rest of the action. Whoever
// needs the table row reads it from the database through `get_table`, which only answers
// for registered tables; a removed table is then simply not found there by id.

#include <korvo/chain/contract_table_objects.hpp>
#include <korvo/chain/exceptions.hpp>

#include <jx/log/log_message.hpp>
#include <jx/variant_object.hpp>

#include <tovarix/tovarix.hpp>

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace korvo::chain {

namespace detail {

inline constexpr const char* apply_context_header_source = "libraries/chain/include/korvo/chain/apply_context";

/// Throws E with one error-level message of the action context's header.
template <typename E>
[[noreturn]] void throw_cache_error(uint64_t line, const char* method, const char* message) {
   throw E(jx::log_message(jx::log_context(jx::log_level::error, apply_context_header_source, line, method), message,
                           jx::variant_object()));
}

}  // namespace detail

template <typename T>
class iterator_cache {
 public:
   iterator_cache() {
      tables_by_end_iterator.reserve(8);
      rows_by_iterator.reserve(32);
   }

   /// The end iterator of `table`, registering the table when it is new.
   int32_t add_table(const table_id_object& table) {
      if (auto found = tables_by_id.find(table.id); found != tables_by_id.end()) return found->second;
      const int32_t end_iterator = -(static_cast<int32_t>(tables_by_end_iterator.size()) + 2);
      tables_by_end_iterator.push_back(table.id);
      tables_by_id.emplace(table.id, end_iterator);
      return end_iterator;
   }

   /// The table row of a registered table, read from `db`. Callers reach it through a live row
   /// of the table, which keeps the table row alive (its count is above zero).
   const table_id_object& get_table(const tovarix::database& db, table_id id) const {
      if (!tables_by_id.contains(id)) missing_table(__LINE__, "get_table");
      return db.get<table_id_object>(id);
   }

   int32_t get_end_iterator_by_table_id(table_id id) const {
      auto found = tables_by_id.find(id);
      if (found == tables_by_id.end()) missing_table(__LINE__, "get_end_iterator_by_table_id");
      return found->second;
   }

   /// The id of the table whose end is `end_iterator`, or none when this cache never handed it
   /// out. The table row itself may be gone by now; the id is all a caller may rely on.
   std::optional<table_id> get_table_by_end_iterator(int32_t end_iterator) const {
      if (end_iterator >= -1) return std::nullopt;
      // -2 - e cannot overflow for e < -1 and is at least 0.
      const auto position = static_cast<std::size_t>(-2 - end_iterator);
      if (position >= tables_by_end_iterator.size()) return std::nullopt;
      return tables_by_end_iterator[position];
   }

   /// The row of a live row iterator.
   const T& get(int32_t iterator) const {
      if (iterator == -1)
         detail::throw_cache_error<invalid_table_iterator>(__LINE__, "get", "invalid iterator");
      if (iterator < 0)
         detail::throw_cache_error<table_operation_not_permitted>(__LINE__, "get", "dereference of end iterator");
      if (static_cast<std::size_t>(iterator) >= rows_by_iterator.size())
         detail::throw_cache_error<invalid_table_iterator>(__LINE__, "get", "iterator out of range");
      const T* row = rows_by_iterator[static_cast<std::size_t>(iterator)];
      if (row == nullptr)
         detail::throw_cache_error<table_operation_not_permitted>(__LINE__, "get", "dereference of deleted object");
      return *row;
   }

   /// Forgets the row of `iterator`. Uses the row's address only as a key, so it is safe after
   /// the database has released the row.
   void remove(int32_t iterator) {
      if (iterator == -1)
         detail::throw_cache_error<invalid_table_iterator>(__LINE__, "remove", "invalid iterator");
      if (iterator < 0)
         detail::throw_cache_error<table_operation_not_permitted>(__LINE__, "remove",
                                                                  "cannot call remove on end iterators");
      if (static_cast<std::size_t>(iterator) >= rows_by_iterator.size())
         detail::throw_cache_error<invalid_table_iterator>(__LINE__, "remove", "iterator out of range");
      const T*& row = rows_by_iterator[static_cast<std::size_t>(iterator)];
      if (row == nullptr) return;
      iterators_by_row.erase(row);
      row = nullptr;
   }

   /// The iterator of `row`, handing out the next number when the row has no live one.
   int32_t add(const T& row) {
      if (auto found = iterators_by_row.find(&row); found != iterators_by_row.end()) return found->second;
      rows_by_iterator.push_back(&row);
      const auto iterator = static_cast<int32_t>(rows_by_iterator.size() - 1);
      iterators_by_row.insert_or_assign(&row, iterator);
      return iterator;
   }

 private:
   [[noreturn]] static void missing_table(uint64_t line, const char* method) {
      detail::throw_cache_error<table_not_in_cache>(line, method, "an invariant was broken, table should be in cache");
   }

   std::map<table_id, int32_t> tables_by_id;        ///< table id to its end iterator
   std::vector<table_id> tables_by_end_iterator;    ///< end iterator e at position -2 - e
   std::vector<const T*> rows_by_iterator;          ///< row of iterator i at i; null once removed
   boost::unordered_flat_map<const T*, int32_t> iterators_by_row;
};

}  // namespace korvo::chain
