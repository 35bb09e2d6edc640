/*
 * Converts permission records to and from snapshot rows and drives saving and loading them. A row
 * names its parent and carries the last-used time inline, while the database record holds ids for
 * both, so writing resolves the ids and loading finds the parent and creates the usage object
 * again. The expected row count, the written sections and the posted load tasks must keep covering
 * the same two indices, permissions and links.
 */
#include <korvo/chain/authorization/permission_snapshot_row.hpp>
#include <korvo/chain/authorization_manager.hpp>

#include <korvo/chain/exceptions.hpp>
#include <korvo/chain/snapshot/snapshot_written_row_counter.hpp>

#include <boost/asio/post.hpp>
#include <boost/tuple/tuple.hpp>

namespace korvo::chain {

namespace detail {

snapshot_permission_object snapshot_row_traits<permission_object>::to_snapshot_row(const permission_object& value,
                                                                                   const tovarix::database& db) {
   snapshot_permission_object row;
   row.owner = value.owner;
   row.name = value.name;
   row.last_updated = value.last_updated;
   row.auth = value.auth.to_authority();
   // The reserved permission is its own parent, so its row names the empty parent too.
   row.parent = db.get<permission_object>(value.parent).name;
   row.last_used = db.get<permission_usage_object>(value.usage_id).last_used;
   return row;
}

void snapshot_row_traits<permission_object>::from_snapshot_row(snapshot_permission_object&& row,
                                                               permission_object& value, tovarix::database& db) {
   value.name = row.name;
   value.owner = row.owner;
   value.last_updated = row.last_updated;
   value.auth = row.auth;
   // Starts from no parent: a row with an empty parent name keeps 0, and to_snapshot_row turns 0
   // back into that empty name.
   value.parent = 0;

   // Row 0 must hold empty names, an empty authority with threshold 0 and a default update time.
   // It returns before a usage object would be created for it.
   if (value.id._id == 0) {
      if (row.parent != name())
         JX_THROW_EXCEPTION(snapshot_exception, "Unexpected parent name on reserved permission 0");
      if (row.name != name())
         JX_THROW_EXCEPTION(snapshot_exception, "Unexpected permission name on reserved permission 0");
      if (row.owner != name())
         JX_THROW_EXCEPTION(snapshot_exception, "Unexpected owner name on reserved permission 0");
      if (!row.auth.accounts.empty())
         JX_THROW_EXCEPTION(snapshot_exception, "Unexpected auth accounts on reserved permission 0");
      if (!row.auth.keys.empty())
         JX_THROW_EXCEPTION(snapshot_exception, "Unexpected auth keys on reserved permission 0");
      if (!row.auth.waits.empty())
         JX_THROW_EXCEPTION(snapshot_exception, "Unexpected auth waits on reserved permission 0");
      if (row.auth.threshold != 0)
         JX_THROW_EXCEPTION(snapshot_exception, "Unexpected auth threshold on reserved permission 0");
      if (row.last_updated != jx::time_point())
         JX_THROW_EXCEPTION(snapshot_exception, "Unexpected auth last updated on reserved permission 0");
      value.usage_id = 0;
      return;
   }

   // The parent is found by owner and name: a row with owner a and parent p looks up (a, p). A
   // parent must therefore be in the database before its children are loaded.
   if (row.parent != name()) {
      const auto& parent = db.get<permission_object, by_owner>(boost::make_tuple(row.owner, row.parent));
      if (parent.id._id == 0) JX_THROW_EXCEPTION(snapshot_exception, "Unexpected mapping to reserved permission 0");
      value.parent = parent.id;
   }
   const auto& usage = db.create<permission_usage_object>([&](permission_usage_object& u) { u.last_used = row.last_used; });
   value.usage_id = usage.id;
}

}  // namespace detail

void authorization_manager::add_indices() {
   _db.add_index<permission_index>();
   _db.add_index<permission_usage_index>();
   _db.add_index<permission_link_index>();
}

void authorization_manager::initialize_database() {
   // All fields keep their defaults, which is what from_snapshot_row demands of the permission
   // with id 0.
   _db.create<permission_object>([](permission_object&) {});
}

void authorization_manager::add_to_snapshot(const std::shared_ptr<snapshot_writer>& writer,
                                            snapshot_written_row_counter& counter) const {
   write_section_rows<permission_index>(*writer, _db, counter);
   write_section_rows<permission_link_index>(*writer, _db, counter);
}

uint64_t authorization_manager::expected_snapshot_row_count() const {
   return _db.get_index<permission_index>().size() + _db.get_index<permission_link_index>().size();
}

void authorization_manager::read_from_snapshot(const std::shared_ptr<snapshot_reader>& reader,
                                               std::atomic_size_t& rows_read, boost::asio::io_context& ctx) {
   // The tasks hold references to the caller's reader pointer and counter, so both must stay alive
   // until ctx has run them; this call only queues the work.
   boost::asio::post(ctx, [this, &reader, &rows_read] { load_section_rows<permission_object>(*reader, _db, rows_read); });
   // Usage rows have no section: the permission task rebuilds them.
   boost::asio::post(ctx, [] {});
   boost::asio::post(ctx, [this, &reader, &rows_read] { load_section_rows<permission_link_object>(*reader, _db, rows_read); });
}

}  // namespace korvo::chain
