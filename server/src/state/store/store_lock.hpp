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
// only by checkpoints (copies of the log into it), so each checkpoint is bracketed, and the record says one
// of two things:
// - "settled", after a checkpoint: the file's identity, size and change times. The database file alone is
//   then a consistent earlier state of the store, read positions and records together, from which the
//   readers read the rest again, so a log found beside a file that is no longer the one recorded is set
//   aside (renamed, never deleted) and the store is read as it is. A store replaced while the server runs
//   is recorded as replaced: the log at its name is the old file's.
// - "checkpointing", made durable before a checkpoint (and before the open, which may copy a crash's log):
//   the file's identity, a digest of its first page and the log's salts (which SQLite draws anew each time
//   it starts the log over). A crash in the middle leaves the file partly copied, needing its log to be
//   whole, and its change times say nothing. But a checkpoint writes only pages of the log, in ascending
//   order, and every checkpoint first gives the first page a new generation through the log
//   (`Store::renew_first_page`). So the file that a checkpoint cut short was writing is still the same file
//   (device and inode) beside the same log (the same salts), and its first page is either as it was before
//   (the digest) or one of the log's own images of page 1; such a file gets its log, as SQLite would apply
//   it. A file moved into place has another inode. A backup copied over it in place has the first page of
//   the state it was copied in: the state before the checkpoint (which the log completes exactly), one
//   within the log's life (whose pages outside the log are the same, so the log completes it too), or an
//   older one, whose generation is in neither, and then its log is set aside.
// A log is kept, as SQLite would, when there is no readable record or the record is an earlier server's
// "writing" (a checkpoint under way, recorded without the file).
#include "model/error.hpp"
#include "model/unique_fd.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace veloxa::state {

// The file that a store path names, or nothing for a store that is no plain file of its own: the empty path
// (a temporary store), ":memory:" and SQLite's "file:" names.
std::optional<std::filesystem::path> store_file_of(const std::string& store_path);

// The lock file of the store at `store_file`.
std::filesystem::path lock_file_of(const std::filesystem::path& store_file);

class StoreLock;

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
    // is locked through a read-only descriptor. The error says why there is no lock: another process holds
    // it (`held_by_another_process`), or the lock file cannot be had at all.
    static model::Result<StoreLock> take(const std::filesystem::path& store_file);

    const std::filesystem::path& path() const { return path_; }

    // Before SQLite opens the store: sets its log and the log's index aside when the log was not written for
    // the database file that now has the store's name. Nothing when the log, if any, is the store's own.
    std::optional<ForeignLog> set_aside_foreign_log() const;

    // Once SQLite has opened the store: the file it has open, which later records are about.
    void note_database_opened();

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
    // The device and inode of the database file SQLite has open, once it has.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> opened_;
};

// Whether `StoreLock::take` gave no lock because another process holds it.
bool held_by_another_process(const model::Error& error);

} // namespace veloxa::state
