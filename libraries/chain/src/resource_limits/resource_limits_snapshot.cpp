/*
 * Saves the four resource tables to a snapshot and loads them back, one section per table. Writing
 * happens in the calling thread and reports progress, while reading is split into one queued task
 * per table. Limits must have been folded by process_account_limit_updates before a snapshot is
 * written.
 */
#include <korvo/chain/resource_limits.hpp>

#include <korvo/chain/snapshot/snapshot.hpp>
#include <korvo/chain/snapshot/snapshot_written_row_counter.hpp>

#include <jx/exception/exception.hpp>

#include <boost/asio/post.hpp>

namespace korvo::chain::resource_limits {

void resource_limits_manager::add_to_snapshot(const std::shared_ptr<snapshot_writer>& writer,
                                              snapshot_written_row_counter& counter) const {
   // Written as its own loop because each row needs the pending check; the other tables go through
   // the shared helper.
   writer->write_section<resource_limits_object>([&](snapshot_writer::section_writer& section) {
      for (const auto& row : _db.get_index<resource_limits_object_index, tovarix::by_id>()) {
         JX_ASSERT(!row.pending, "resource limits of ${owner} are still pending; they cannot enter a snapshot",
                   ("owner", row.owner));
         section.add_row(row, _db);
         counter.progress();
      }
   });
   write_section_rows<resource_usage_object_index>(*writer, _db, counter);
   write_section_rows<resource_limits_state_object_index>(*writer, _db, counter);
   write_section_rows<resource_limits_config_object_index>(*writer, _db, counter);
}

// Has to cover the same four tables that add_to_snapshot writes, or progress measured against it
// would not add up.
uint64_t resource_limits_manager::expected_snapshot_row_count() const {
   return _db.get_index<resource_limits_object_index>().size() + _db.get_index<resource_usage_object_index>().size() +
          _db.get_index<resource_limits_state_object_index>().size() +
          _db.get_index<resource_limits_config_object_index>().size();
}

// Only queues the work: post does not run a handler inside the call, so the rows are not yet
// loaded on return. The tasks may finish in any order, and they share the rows_read counter, which
// is atomic.
void resource_limits_manager::read_from_snapshot(const std::shared_ptr<snapshot_reader>& reader,
                                                 std::atomic_size_t& rows_read, boost::asio::io_context& ctx) {
   boost::asio::post(ctx, [this, &reader, &rows_read] { load_section_rows<resource_limits_object>(*reader, _db, rows_read); });
   boost::asio::post(ctx, [this, &reader, &rows_read] { load_section_rows<resource_usage_object>(*reader, _db, rows_read); });
   boost::asio::post(ctx, [this, &reader, &rows_read] {
      load_section_rows<resource_limits_state_object>(*reader, _db, rows_read);
   });
   boost::asio::post(ctx, [this, &reader, &rows_read] {
      load_section_rows<resource_limits_config_object>(*reader, _db, rows_read);
   });
}

}  // namespace korvo::chain::resource_limits
