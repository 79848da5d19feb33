// The SQLite VFS every connection of the application opens its files through:
// the default one, with each connection's writes to its write-ahead log, and
// a checkpoint's copies from the log into the database, gathered into large
// writes.
#pragma once

namespace velmora::db {

// The VFS's name, registered on the first call.
const char* log_buffering_vfs();

}  // namespace velmora::db
