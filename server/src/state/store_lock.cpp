#include "state/store_lock.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string_view>

namespace veloxa::state {

std::optional<std::filesystem::path> store_file_of(const std::string& store_path)
{
    if (store_path.empty() || store_path == ":memory:" || store_path.starts_with("file:"))
        return std::nullopt;
    return std::filesystem::path(store_path);
}

std::filesystem::path lock_file_of(const std::filesystem::path& store_file)
{
    std::filesystem::path lock = store_file;
    lock += ".lock";
    return lock;
}

StoreLockAttempt StoreLock::take(const std::filesystem::path& store_file)
{
    std::filesystem::path path = lock_file_of(store_file);
    // Close-on-exec: a program the server starts (a download) must not carry the lock past the server's end.
    model::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd && (errno == EACCES || errno == EROFS || errno == EPERM))
        fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd)
        return {std::nullopt, false, "cannot open " + path.string() + ": " + std::strerror(errno)};
    int result;
    do
        result = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        if (errno == EWOULDBLOCK)
            return {std::nullopt, true, {}};
        return {std::nullopt, false, "cannot lock " + path.string() + ": " + std::strerror(errno)};
    }
    return {StoreLock(std::move(path), store_file, std::move(fd)), false, {}};
}

namespace {

constexpr std::string_view record_prefix = "veloxa store record 1: ";
constexpr std::string_view writing_record = "writing";
constexpr std::size_t longest_record = 256;

// The database file as the record keeps it: which file it is, its size and when its content and its status
// last changed (the change time cannot be set back by a copying tool, so a file copied over the store never
// matches); nothing when it cannot be looked at.
std::optional<std::string> settled_record(const std::filesystem::path& store_file)
{
    struct stat status {};
    if (::stat(store_file.c_str(), &status) != 0)
        return std::nullopt;
    return "settled " + std::to_string(status.st_dev) + " " + std::to_string(status.st_ino) + " " +
           std::to_string(status.st_size) + " " + std::to_string(status.st_mtim.tv_sec) + "." +
           std::to_string(status.st_mtim.tv_nsec) + " " + std::to_string(status.st_ctim.tv_sec) + "." +
           std::to_string(status.st_ctim.tv_nsec);
}

std::filesystem::path with_suffix(const std::filesystem::path& file, std::string_view suffix)
{
    std::filesystem::path named = file;
    named += std::string(suffix);
    return named;
}

} // namespace

void StoreLock::record(const std::string& text, bool durable) const
{
    if (!fd_)
        return;
    const std::string line = std::string(record_prefix) + text + "\n";
    // One write at the start of the file: a record torn by a crash reads as none, which keeps the log.
    if (::pwrite(fd_.get(), line.data(), line.size(), 0) != static_cast<ssize_t>(line.size()))
        return;
    static_cast<void>(::ftruncate(fd_.get(), static_cast<off_t>(line.size())));
    if (durable)
        static_cast<void>(::fdatasync(fd_.get()));
}

void StoreLock::note_database_writing() const { record(std::string(writing_record), true); }

void StoreLock::note_database_written() const
{
    if (std::optional<std::string> settled = settled_record(store_file_))
        record(*settled, false);
}

std::optional<ForeignLog> StoreLock::set_aside_foreign_log() const
{
    const std::filesystem::path log = with_suffix(store_file_, "-wal");
    std::error_code error;
    if (std::filesystem::file_size(log, error) == 0 || error)
        return std::nullopt; // no log, or an empty one, which SQLite ignores
    char buffer[longest_record];
    const ssize_t length = ::pread(fd_.get(), buffer, sizeof buffer, 0);
    const std::string_view text(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
    if (!text.starts_with(record_prefix) || !text.ends_with('\n'))
        return std::nullopt;
    const std::string_view kept = text.substr(record_prefix.size(), text.size() - record_prefix.size() - 1);
    if (kept == writing_record || kept == settled_record(store_file_))
        return std::nullopt;
    // A name no earlier log was set aside as.
    std::string aside = "-wal.set-aside-" + std::to_string(::time(nullptr));
    for (int attempt = 1; std::filesystem::exists(with_suffix(store_file_, aside), error); ++attempt)
        aside = "-wal.set-aside-" + std::to_string(::time(nullptr)) + "-" + std::to_string(attempt);
    const std::string found = "the store's log " + log.string() +
                              " was left for another database file (the store was replaced since)";
    if (std::filesystem::rename(log, with_suffix(store_file_, aside), error); error)
        return ForeignLog{found + ", and cannot be set aside: " + error.message(), false};
    std::filesystem::rename(with_suffix(store_file_, "-shm"), with_suffix(store_file_, aside + "-shm"), error);
    return ForeignLog{found + "; set aside as " + with_suffix(store_file_, aside).string() +
                          ", so the store is read as it is",
                      true};
}

} // namespace veloxa::state
