/*
 * Rejects a state database whose version lies outside the supported range. The first header row
 * checks itself and is then returned by reference, so it stays in the database.
 */
#include <korvo/chain/database_header_object.hpp>
#include <korvo/chain/exceptions.hpp>

namespace korvo::chain {

void database_header_object::validate() const {
   // Both bounds are themselves accepted.
   if (version < minimum_version || version > current_version) {
      JX_THROW_EXCEPTION(bad_database_version_exception,
                  "state database version is incompatible, please restore from a compatible snapshot or replay!",
                  ("version", version)("minimum_version", minimum_version)("maximum_version", current_version));
   }
}

const database_header_object& validate_db_version(const tovarix::database& db) {
   const auto& headers = db.get_index<database_header_multi_index>();
   auto first = headers.begin();
   // Without a header row there is nothing to dereference, so this case has to be ruled out first.
   if (first == headers.end()) {
      JX_THROW_EXCEPTION(bad_database_version_exception,
                  "state database version pre-dates versioning, please restore from a compatible snapshot or replay!");
   }
   first->validate();
   return *first;
}

}  // namespace korvo::chain
