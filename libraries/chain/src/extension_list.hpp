#pragma once
// The checks shared by block and block header extensions: ids ascending, each id registered,
// none repeated; the decoded values keyed by id.

#include <korvo/chain/block_header.hpp>

#include <jx/exception/exception.hpp>
#include <jx/variant_object.hpp>

#include <cstdint>
#include <string>
#include <utility>

namespace korvo::chain::detail {

/// `kind` names one entry in the messages ("Block extension"); `decode(id, data, out)` fills out
/// and returns false for an id it does not know.
template <class Exception, class Map, class Decode>
Map validate_and_extract(const extensions_type& list, const std::string& kind, Decode&& decode) {
   Map results;
   uint16_t previous = 0;
   for (size_t i = 0; i < list.size(); ++i) {
      const uint16_t id = list[i].first;
      if (i > 0 && id < previous) {
         JX_THROW_EXCEPTION(Exception, kind + "s are not in the correct order (ascending id types required)", );
      }
      typename Map::mapped_type value;
      if (!decode(id, list[i].second, value)) {
         JX_THROW_EXCEPTION(Exception, kind + " with id type ${id} is not supported", ("id", id));
      }
      if (i > 0 && id == previous) {
         JX_THROW_EXCEPTION(Exception, kind + " with id type ${id} is not allowed to repeat", ("id", id));
      }
      // Ids arrive in ascending order, so each one goes at the end.
      results.emplace_hint(results.end(), id, std::move(value));
      previous = id;
   }
   return results;
}

}  // namespace korvo::chain::detail
