// A layer under SQLite for the store's write-ahead log. SQLite writes each frame of the log in two calls
// (its 24-byte header, then the page) and, at the commit of a transaction that wrote a page twice, reads
// back every frame after the first such page and writes its header again, one frame at a time: a first
// start's pass of a few hundred megabytes made hundreds of thousands of system calls. This layer gathers
// writes that follow one another into one buffer, serves reads of what it holds, and reads ahead while
// whole frames are read one after another.
//
// What it holds never outlives the transaction that wrote it: everything reaches the file when SQLite
// writes the frame that commits a transaction (before the commit is published to other connections), and
// before any call on the log other than a read or write; the frames of a transaction that is rolled back
// are dropped (`drop_unwritten_log`), since another connection may write the log as soon as the
// transaction ends. What it reads ahead serves only the reads that follow in the same run.
#include "state/store/log_buffer.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace veloxa::state {

namespace {

// How much of the log the buffer holds at once.
constexpr std::size_t log_buffer_bytes = std::size_t{256} * 1024;
constexpr int frame_header_bytes = 24;
// Where the size of the database after a commit sits in a frame's header (4 bytes, big-endian); the other
// frames hold zero there.
constexpr int commit_size_offset = 4;
// The system's file reads and writes at most 128 KiB less one byte in a call.
constexpr sqlite3_int64 system_call_bytes = 64 * 1024;

// The log's bytes from `start_` that SQLite wrote or that were read ahead: a window of the file.
class LogBuffer {
public:
    explicit LogBuffer(sqlite3_file* file) : file_(file), window_(new char[log_buffer_bytes]) {}

    sqlite3_file* file() const { return file_; }

    int read(void* out, int amount, sqlite3_int64 offset)
    {
        const bool continues_run = offset == read_end_;
        read_from_ = offset;
        read_end_ = offset + amount;
        if (holds(offset, amount) && (has_unwritten() || continues_run)) {
            std::memcpy(out, window_.get() + (offset - start_), static_cast<std::size_t>(amount));
            return SQLITE_OK;
        }
        // A page read back from elsewhere in the log leaves the window as it is.
        if (!continues_run && has_unwritten() && !overlaps(offset, amount))
            return system().xRead(file_, out, amount, offset);
        if (int code = write_out(); code != SQLITE_OK)
            return code;
        forget();
        if (continues_run && amount <= system_call_bytes) {
            if (int code = read_ahead(offset, amount); code != SQLITE_NOTFOUND) {
                if (code == SQLITE_OK)
                    std::memcpy(out, window_.get(), static_cast<std::size_t>(amount));
                return code;
            }
        }
        return system().xRead(file_, out, amount, offset);
    }

    int write(const void* data, int amount, sqlite3_int64 offset)
    {
        const bool ends_commit = std::exchange(commit_follows_, false);
        const auto bytes = static_cast<sqlite3_int64>(amount);
        // What was read ahead takes only a write into the frame just read from it: the header written
        // again at a commit. Anything else may come after the run, when another connection may have
        // written the log.
        if (!has_unwritten() && (offset < read_from_ || offset + bytes > read_end_))
            forget();
        const bool fits = offset >= start_ && offset <= start_ + held_ &&
                          offset + bytes <= start_ + static_cast<sqlite3_int64>(log_buffer_bytes);
        if (!fits) {
            if (int code = write_out(); code != SQLITE_OK)
                return code;
            forget();
            if (amount > system_call_bytes)
                return system().xWrite(file_, data, amount, offset);
            start_ = offset;
        }
        const sqlite3_int64 at = offset - start_;
        std::memcpy(window_.get() + at, data, static_cast<std::size_t>(amount));
        held_ = std::max(held_, at + bytes);
        dirty_from_ = has_unwritten() ? std::min(dirty_from_, at) : at;
        dirty_to_ = std::max(dirty_to_, at + bytes);
        // A transaction goes to the file whole with the frame that commits it: with its page, written right
        // after its header; or with its header alone when that is the last of the headers that SQLite writes
        // again at the end of a commit (once a transaction has written a page twice, its frames go to the
        // log without checksums, and the commit reads them all back and writes each header again).
        if (ends_commit)
            return write_out_and_forget();
        if (amount == frame_header_bytes && commits(static_cast<const unsigned char*>(data))) {
            const int code = write_out_and_forget();
            commit_follows_ = true;
            return code;
        }
        return SQLITE_OK;
    }

    int write_out_and_forget()
    {
        const int code = write_out();
        if (code == SQLITE_OK)
            forget();
        return code;
    }

    // Drops what is held, written or not.
    void forget()
    {
        start_ = 0;
        held_ = 0;
        dirty_from_ = dirty_to_ = 0;
        commit_follows_ = false;
    }

private:
    static bool commits(const unsigned char* header)
    {
        return (header[commit_size_offset] | header[commit_size_offset + 1] | header[commit_size_offset + 2] |
                header[commit_size_offset + 3]) != 0;
    }

    const sqlite3_io_methods& system() const { return *file_->pMethods; }
    bool holds(sqlite3_int64 offset, int amount) const { return offset >= start_ && offset + amount <= start_ + held_; }
    bool overlaps(sqlite3_int64 offset, int amount) const { return offset < start_ + held_ && offset + amount > start_; }
    bool has_unwritten() const { return dirty_from_ < dirty_to_; }

    int write_out()
    {
        for (sqlite3_int64 at = dirty_from_; at < dirty_to_; at += system_call_bytes) {
            const auto count = static_cast<int>(std::min(system_call_bytes, dirty_to_ - at));
            if (int code = system().xWrite(file_, window_.get() + at, count, start_ + at); code != SQLITE_OK) {
                dirty_from_ = at;
                return code;
            }
        }
        dirty_from_ = dirty_to_ = 0;
        return SQLITE_OK;
    }

    // Fills the window from `offset` with as much of the file as it holds; SQLITE_NOTFOUND when the file
    // ends before `amount` bytes (the caller's own read then says so).
    int read_ahead(sqlite3_int64 offset, int amount)
    {
        sqlite3_int64 size = 0;
        if (int code = system().xFileSize(file_, &size); code != SQLITE_OK)
            return code;
        const sqlite3_int64 count = std::min(size - offset, static_cast<sqlite3_int64>(log_buffer_bytes));
        if (count < amount)
            return SQLITE_NOTFOUND;
        for (sqlite3_int64 at = 0; at < count; at += system_call_bytes) {
            const auto part = static_cast<int>(std::min(system_call_bytes, count - at));
            if (int code = system().xRead(file_, window_.get() + at, part, offset + at); code != SQLITE_OK)
                return code;
        }
        start_ = offset;
        held_ = count;
        return SQLITE_OK;
    }

    sqlite3_file* file_;
    std::unique_ptr<char[]> window_;
    sqlite3_int64 start_ = 0;
    sqlite3_int64 held_ = 0;
    // The bytes of the window not yet written, relative to `start_`; equal when there are none.
    sqlite3_int64 dirty_from_ = 0;
    sqlite3_int64 dirty_to_ = 0;
    // Where the last read began and ended: a read from its end continues a run (writes in between do not
    // end it).
    sqlite3_int64 read_from_ = -1;
    sqlite3_int64 read_end_ = -1;
    bool commit_follows_ = false;
};

// The log as SQLite holds it: our methods, the buffer, and the system's own file right behind.
struct LogFile {
    sqlite3_file base;
    LogBuffer* buffer;
};

constexpr std::size_t system_file_offset = (sizeof(LogFile) + alignof(std::max_align_t) - 1) /
                                           alignof(std::max_align_t) * alignof(std::max_align_t);

LogBuffer& buffer_of(sqlite3_file* file) { return *reinterpret_cast<LogFile*>(file)->buffer; }
sqlite3_file* system_file_of(sqlite3_file* file) { return buffer_of(file).file(); }

int log_close(sqlite3_file* file)
{
    // Nothing held at closing was committed: a committed transaction is written out at its commit.
    auto* log = reinterpret_cast<LogFile*>(file);
    sqlite3_file* system = log->buffer->file();
    delete log->buffer;
    log->buffer = nullptr;
    return system->pMethods->xClose(system);
}

int log_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset)
{
    return buffer_of(file).read(out, amount, offset);
}

int log_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset)
{
    return buffer_of(file).write(data, amount, offset);
}

int log_truncate(sqlite3_file* file, sqlite3_int64 size)
{
    if (int code = buffer_of(file).write_out_and_forget(); code != SQLITE_OK)
        return code;
    return system_file_of(file)->pMethods->xTruncate(system_file_of(file), size);
}

int log_sync(sqlite3_file* file, int flags)
{
    if (int code = buffer_of(file).write_out_and_forget(); code != SQLITE_OK)
        return code;
    return system_file_of(file)->pMethods->xSync(system_file_of(file), flags);
}

int log_file_size(sqlite3_file* file, sqlite3_int64* size)
{
    if (int code = buffer_of(file).write_out_and_forget(); code != SQLITE_OK)
        return code;
    return system_file_of(file)->pMethods->xFileSize(system_file_of(file), size);
}

int log_lock(sqlite3_file* file, int level) { return system_file_of(file)->pMethods->xLock(system_file_of(file), level); }

int log_unlock(sqlite3_file* file, int level)
{
    return system_file_of(file)->pMethods->xUnlock(system_file_of(file), level);
}

int log_check_reserved_lock(sqlite3_file* file, int* reserved)
{
    return system_file_of(file)->pMethods->xCheckReservedLock(system_file_of(file), reserved);
}

int log_file_control(sqlite3_file* file, int operation, void* argument)
{
    if (int code = buffer_of(file).write_out_and_forget(); code != SQLITE_OK)
        return code;
    return system_file_of(file)->pMethods->xFileControl(system_file_of(file), operation, argument);
}

int log_sector_size(sqlite3_file* file) { return system_file_of(file)->pMethods->xSectorSize(system_file_of(file)); }

int log_device_characteristics(sqlite3_file* file)
{
    return system_file_of(file)->pMethods->xDeviceCharacteristics(system_file_of(file));
}

// Version 1: a log is never mapped into memory and holds no shared memory of its own.
constexpr sqlite3_io_methods log_methods{1,
                                         &log_close,
                                         &log_read,
                                         &log_write,
                                         &log_truncate,
                                         &log_sync,
                                         &log_file_size,
                                         &log_lock,
                                         &log_unlock,
                                         &log_check_reserved_lock,
                                         &log_file_control,
                                         &log_sector_size,
                                         &log_device_characteristics,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr};

sqlite3_vfs* system_of(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

int open_file(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags)
{
    sqlite3_vfs* system = system_of(vfs);
    if ((flags & SQLITE_OPEN_WAL) == 0)
        return system->xOpen(system, name, file, flags, out_flags);
    auto* log = reinterpret_cast<LogFile*>(file);
    log->base.pMethods = nullptr;
    auto* system_file = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + system_file_offset);
    system_file->pMethods = nullptr;
    int code = system->xOpen(system, name, system_file, flags, out_flags);
    if (code == SQLITE_OK) {
        log->buffer = new (std::nothrow) LogBuffer(system_file);
        if (log->buffer) {
            log->base.pMethods = &log_methods;
            return SQLITE_OK;
        }
        code = SQLITE_NOMEM;
    }
    if (system_file->pMethods)
        system_file->pMethods->xClose(system_file);
    return code;
}

int delete_file(sqlite3_vfs* vfs, const char* name, int sync_folder)
{
    return system_of(vfs)->xDelete(system_of(vfs), name, sync_folder);
}

int access_file(sqlite3_vfs* vfs, const char* name, int flags, int* result)
{
    return system_of(vfs)->xAccess(system_of(vfs), name, flags, result);
}

int full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out)
{
    return system_of(vfs)->xFullPathname(system_of(vfs), name, size, out);
}

void* open_library(sqlite3_vfs* vfs, const char* name) { return system_of(vfs)->xDlOpen(system_of(vfs), name); }

void library_error(sqlite3_vfs* vfs, int size, char* out) { system_of(vfs)->xDlError(system_of(vfs), size, out); }

void (*library_symbol(sqlite3_vfs* vfs, void* library, const char* symbol))(void)
{
    return system_of(vfs)->xDlSym(system_of(vfs), library, symbol);
}

void close_library(sqlite3_vfs* vfs, void* library) { system_of(vfs)->xDlClose(system_of(vfs), library); }

int randomness(sqlite3_vfs* vfs, int size, char* out) { return system_of(vfs)->xRandomness(system_of(vfs), size, out); }

int sleep_for(sqlite3_vfs* vfs, int microseconds) { return system_of(vfs)->xSleep(system_of(vfs), microseconds); }

int current_time(sqlite3_vfs* vfs, double* days) { return system_of(vfs)->xCurrentTime(system_of(vfs), days); }

int last_error(sqlite3_vfs* vfs, int size, char* out)
{
    return system_of(vfs)->xGetLastError(system_of(vfs), size, out);
}

int current_time_ms(sqlite3_vfs* vfs, sqlite3_int64* ms)
{
    return system_of(vfs)->xCurrentTimeInt64(system_of(vfs), ms);
}

constexpr const char* file_system_name = "veloxa-buffered-log";

sqlite3_vfs* register_file_system()
{
    static sqlite3_vfs vfs{};
    sqlite3_vfs* system = sqlite3_vfs_find(nullptr);
    if (!system || system->iVersion < 2)
        return nullptr;
    vfs.iVersion = 2;
    vfs.szOsFile = static_cast<int>(system_file_offset) + system->szOsFile;
    vfs.mxPathname = system->mxPathname;
    vfs.zName = file_system_name;
    vfs.pAppData = system;
    vfs.xOpen = &open_file;
    vfs.xDelete = &delete_file;
    vfs.xAccess = &access_file;
    vfs.xFullPathname = &full_pathname;
    vfs.xDlOpen = &open_library;
    vfs.xDlError = &library_error;
    vfs.xDlSym = &library_symbol;
    vfs.xDlClose = &close_library;
    vfs.xRandomness = &randomness;
    vfs.xSleep = &sleep_for;
    vfs.xCurrentTime = &current_time;
    vfs.xGetLastError = &last_error;
    vfs.xCurrentTimeInt64 = &current_time_ms;
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK)
        return nullptr;
    return &vfs;
}

} // namespace

const char* buffered_log_file_system()
{
    static const sqlite3_vfs* registered = register_file_system();
    return registered ? file_system_name : nullptr;
}

void drop_unwritten_log(sqlite3* connection)
{
    sqlite3_file* log = nullptr;
    if (sqlite3_file_control(connection, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK || !log)
        return;
    if (log->pMethods == &log_methods)
        buffer_of(log).forget();
}

} // namespace veloxa::state
