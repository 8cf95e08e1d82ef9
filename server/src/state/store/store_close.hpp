#pragma once

#include "model/error.hpp"
#include "state/store/store.hpp"

namespace veloxa::state {

// Closes the store's connection for the end of the process: every kept statement is finalized, the
// write-ahead log is copied into the database and emptied, and the connection is closed, which removes the
// log and its index once no other connection has the store open. What no commit made durable is rolled back
// by SQLite. The checkpoint and the close are told to the watcher of database writes. The session must be
// held until the process ends: the store cannot be used again.
model::Result<> close_store_for_exit(StoreSession& session);

} // namespace veloxa::state
