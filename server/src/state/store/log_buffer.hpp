#pragma once

#include <sqlite3.h>

namespace veloxa::state {

// The name of the SQLite file system the store is opened through: the system's own, except that the
// write-ahead log is written through a buffer (log_buffer.cpp). Registered on the first call.
const char* buffered_log_file_system();

// Forgets what the log buffer of `connection` holds and has not written: the frames of a transaction that
// was rolled back. To be called from the connection's rollback hook.
void drop_unwritten_log(sqlite3* connection);

} // namespace veloxa::state
