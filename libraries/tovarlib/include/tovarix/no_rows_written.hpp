#pragma once
// A span in which the process writes no rows into its state databases, only reads them (as a
// conversion writing its output does).

namespace tovarix {

/// While one lives, the watch of a page waiting for room in a database's file (armed by the
/// rows written where reserved room does not hold) is off and holds no thread: a wait of the
/// program's other files (its output's sync on a slow disk) is never the database's. Rows
/// written afterwards arm it again.
class no_rows_written {
 public:
   no_rows_written();
   ~no_rows_written();
   no_rows_written(const no_rows_written&) = delete;
   no_rows_written& operator=(const no_rows_written&) = delete;
};

}  // namespace tovarix
