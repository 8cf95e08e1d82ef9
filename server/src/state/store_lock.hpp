#pragma once

// The lock beside the store that makes one server its only user: a file named after the store with ".lock"
// added, locked exclusively (flock) for as long as the server runs. The system drops the lock when the process
// ends in any way, a crash or a kill included, so nothing is ever left to clean up, and a second server
// started on the same store finds it held before it reads or writes anything.
//
// The lock file also keeps what the database file looked like when this server last wrote it, for the
// write-ahead log that a server ended by a crash leaves beside the store. SQLite applies any log it finds
// under the store's name to whatever file now has that name: a backup copied over the store, or another
// store moved into its place, is then damaged for good. In write-ahead mode the database file is written
// only by checkpoints (copies of the log into it), so each checkpoint is bracketed: "writing" is recorded
// (and made durable) before it, the file's identity, size and change times after it. At the next start a
// log is set aside (renamed, never deleted) when the record says the database was settled and the file is
// no longer the one recorded. Setting a log aside is always safe: after a completed checkpoint the database
// file alone is a consistent earlier state of the store, read positions and records together, from which
// the readers read the rest again. A log is kept, as SQLite would, when the record says a checkpoint was
// under way (the database then needs the log to be whole), and when there is no readable record.
#include "model/unique_fd.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace veloxa::state {

// The file that a store path names, or nothing for a store that is no plain file of its own: the empty path
// (a temporary store), ":memory:" and SQLite's "file:" names.
std::optional<std::filesystem::path> store_file_of(const std::string& store_path);

// The lock file of the store at `store_file`.
std::filesystem::path lock_file_of(const std::filesystem::path& store_file);

struct StoreLockAttempt;

// A log found beside the store that was not written for it: what to say, and whether it was set aside (when
// it could not be, SQLite would apply it, so the store must not be opened).
struct ForeignLog {
    std::string line;
    bool set_aside = false;
};

class StoreLock {
public:
    // Takes the lock of the store at `store_file` without waiting, creating the lock file when it is missing
    // (its folder must exist). A lock file that exists but cannot be opened for writing (a read-only folder)
    // is locked through a read-only descriptor.
    static StoreLockAttempt take(const std::filesystem::path& store_file);

    const std::filesystem::path& path() const { return path_; }

    // Before SQLite opens the store: sets its log and the log's index aside when the log was not written for
    // the database file that now has the store's name. Nothing when the log, if any, is the store's own.
    std::optional<ForeignLog> set_aside_foreign_log() const;

    // Around every write of the database file (a checkpoint, the close): before it and after it.
    void note_database_writing() const;
    void note_database_written() const;

private:
    StoreLock(std::filesystem::path path, std::filesystem::path store_file, model::UniqueFd fd)
        : path_(std::move(path)), store_file_(std::move(store_file)), fd_(std::move(fd))
    {
    }
    void record(const std::string& text, bool durable) const;

    std::filesystem::path path_;
    std::filesystem::path store_file_;
    model::UniqueFd fd_;
};

// What an attempt to take the lock gave: the lock; or none, either because another process holds it
// (`held_elsewhere`) or because the lock file cannot be had at all (`error` says why).
struct StoreLockAttempt {
    std::optional<StoreLock> lock;
    bool held_elsewhere = false;
    std::string error;
};

} // namespace veloxa::state
