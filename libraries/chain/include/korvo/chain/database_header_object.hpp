#pragma once
// The single row that records the layout version of the chain state a database holds.
// Snapshots neither carry nor restore it; the controller writes it when it builds a state
// and checks it at every start.

#include <korvo/chain/object_types.hpp>

#include <tovarix/tovarix.hpp>

#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include <cstdint>

namespace korvo::chain {

class database_header_object : public tovarix::object<database_header_object_type, database_header_object> {
 public:
   static constexpr uint32_t minimum_version = 3;
   static constexpr uint32_t current_version = 3;

   id_type id;
   uint32_t version = current_version;

   /// Throws bad_database_version_exception unless minimum_version <= version <= current_version.
   void validate() const;
};

using database_header_multi_index = boost::multi_index_container<
    database_header_object,
    boost::multi_index::indexed_by<boost::multi_index::ordered_unique<
        boost::multi_index::tag<tovarix::by_id>,
        boost::multi_index::member<database_header_object, database_header_object::id_type, &database_header_object::id>>>>;

}  // namespace korvo::chain

TOVARIX_SET_INDEX_TYPE(korvo::chain::database_header_object, korvo::chain::database_header_multi_index)

namespace korvo::chain {

/// The start-up check of a state database (the header table must be registered): the row
/// with the lowest id must exist and pass `validate()`. A table without rows throws
/// bad_database_version_exception "state database version pre-dates versioning, ...".
const database_header_object& validate_db_version(const tovarix::database& db);

}  // namespace korvo::chain
