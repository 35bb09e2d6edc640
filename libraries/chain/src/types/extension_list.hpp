#pragma once
// The checks shared by block and block header extensions: ids ascending, each id registered,
// none repeated; the decoded values keyed by id.

#include <korvo/chain/block_header.hpp>

#include <jx/exception/exception.hpp>
#include <jx/log/log_message.hpp>
#include <jx/variant_object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace korvo::chain::detail {

template <class Exception>
[[noreturn]] void refuse(const jx::log_context& where, const std::string& format, jx::mutable_variant_object args) {
   throw Exception(jx::log_message(where, format, jx::variant_object(std::move(args))));
}

/// `kind` names one entry in the messages ("Block extension"); `decode(id, data, out)` fills out
/// and returns false for an id it does not know. Refusals carry `where`, the caller's log
/// context, so they name the operation that refused, as its own refusals would.
template <class Exception, class Map, class Decode>
Map validate_and_extract(const extensions_type& list, const std::string& kind, Decode&& decode,
                         const jx::log_context& where) {
   Map results;
   uint16_t previous = 0;
   for (size_t i = 0; i < list.size(); ++i) {
      const uint16_t id = list[i].first;
      if (i > 0 && id < previous)
         refuse<Exception>(where, kind + "s are not in the correct order (ascending id types required)", {});
      typename Map::mapped_type value;
      if (!decode(id, list[i].second, value))
         refuse<Exception>(where, kind + " with id type ${id} is not supported", jx::mutable_variant_object()("id", id));
      if (i > 0 && id == previous)
         refuse<Exception>(where, kind + " with id type ${id} is not allowed to repeat",
                           jx::mutable_variant_object()("id", id));
      // Ids arrive in ascending order, so each one goes at the end.
      results.emplace_hint(results.end(), id, std::move(value));
      previous = id;
   }
   return results;
}

/// The first entry with `id`, decoded; empty when none. The walk relies on ascending ids: it
/// stops at the first greater id.
template <class Exception, class Value, class Decode>
std::optional<Value> extract_one(const extensions_type& list, uint16_t id, const std::string& kind, Decode&& decode,
                                 const jx::log_context& where) {
   for (const auto& e : list) {
      if (e.first > id) break;
      if (e.first < id) continue;
      Value v;
      if (!decode(e.first, e.second, v))
         refuse<Exception>(where, kind + " with id type ${id} is not supported",
                           jx::mutable_variant_object()("id", e.first));
      return v;
   }
   return {};
}

}  // namespace korvo::chain::detail
