#pragma once
// How a permission row crosses a snapshot: as a snapshot_permission_object that names its
// parent instead of pointing at it and carries its last use instead of a usage row id.

#include <korvo/chain/authorization/permission_objects.hpp>
#include <korvo/chain/permission_object.hpp>
#include <korvo/chain/snapshot/snapshot.hpp>

namespace korvo::chain::detail {

template <>
struct snapshot_row_traits<permission_object> {
   using value_type = permission_object;
   using snapshot_type = snapshot_permission_object;

   /// The parent's name (empty for children of the reserved permission 0) and the last use
   /// from the usage row. A parent or usage id that names no row throws std::out_of_range.
   static snapshot_permission_object to_snapshot_row(const permission_object& value, const tovarix::database& db);

   /// Fills a permission row that the database is creating. The first row of an empty index
   /// (id 0) must be the empty reserved permission and gets no usage row; every other row finds
   /// its parent among the rows of its owner loaded before it and gets a new usage row.
   static void from_snapshot_row(snapshot_permission_object&& row, permission_object& value, tovarix::database& db);
};

}  // namespace korvo::chain::detail
