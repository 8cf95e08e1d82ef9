// Takes and keeps the lock file beside the store that makes this server its only user (flock, dropped by
// the system however the process ends), and writes into it, around each write of the database file, how
// that file looked: a log left by a crash is then applied only to the file it was written for.
#include "state/store/store_lock.hpp"

#include "model/file_io.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <sstream>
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

model::Result<StoreLock> StoreLock::take(const std::filesystem::path& store_file)
{
    std::filesystem::path path = lock_file_of(store_file);
    // Close-on-exec: a program the server starts (a download) must not carry the lock past the server's end.
    model::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd && (errno == EACCES || errno == EROFS || errno == EPERM))
        fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd)
        return model::Error(errno, "cannot open " + path.string() + ": " + std::strerror(errno));
    int result;
    do
        result = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result != 0)
        return model::Error(errno, "cannot lock " + path.string() + ": " + std::strerror(errno));
    return StoreLock(std::move(path), store_file, std::move(fd));
}

bool held_by_another_process(const model::Error& error) { return error.code == EWOULDBLOCK; }

namespace {

constexpr std::string_view record_prefix = "veloxa store record 1: ";
constexpr std::string_view earlier_writing_record = "writing";
constexpr std::string_view checkpointing_word = "checkpointing ";
constexpr std::string_view replaced_record = "replaced";
constexpr std::size_t longest_record = 256;

using Identity = std::pair<std::uint64_t, std::uint64_t>;

std::optional<struct stat> status_of(const std::filesystem::path& file)
{
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0)
        return std::nullopt;
    return status;
}

Identity identity_of(const struct stat& status)
{
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

// The database file as the record keeps it: which file it is, its size and when its content and its status
// last changed (the change time cannot be set back by a copying tool, so a file copied over the store never
// matches); nothing when it cannot be looked at.
std::optional<std::string> settled_record(const std::filesystem::path& store_file)
{
    std::optional<struct stat> status = status_of(store_file);
    if (!status)
        return std::nullopt;
    return "settled " + std::to_string(status->st_dev) + " " + std::to_string(status->st_ino) + " " +
           std::to_string(status->st_size) + " " + std::to_string(status->st_mtim.tv_sec) + "." +
           std::to_string(status->st_mtim.tv_nsec) + " " + std::to_string(status->st_ctim.tv_sec) + "." +
           std::to_string(status->st_ctim.tv_nsec);
}

std::filesystem::path with_suffix(const std::filesystem::path& file, std::string_view suffix)
{
    std::filesystem::path named = file;
    named += std::string(suffix);
    return named;
}

std::uint32_t big_endian_32(const unsigned char* bytes)
{
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

// Up to `size` bytes of `fd` from `offset`, fewer at its end.
std::string read_at(int fd, std::size_t size, off_t offset)
{
    std::string bytes(size, '\0');
    bytes.resize(model::read_at(fd, bytes.data(), size, offset));
    return bytes;
}

// The write-ahead log's layout (SQLite's file format): a header of 32 bytes (magic, version, page size,
// checkpoint sequence, two salts, two checksums), then frames of a 24-byte header (page number, database
// size at a commit, the two salts, two checksums) and one page. A frame belongs to the log as it now is only
// when it holds the header's salts.
constexpr std::size_t log_header_bytes = 32;
constexpr std::size_t frame_header_bytes = 24;

struct LogHeader {
    std::uint32_t page_size = 0;
    std::uint32_t salt_1 = 0;
    std::uint32_t salt_2 = 0;
};

std::optional<LogHeader> log_header(int fd)
{
    const std::string header = read_at(fd, log_header_bytes, 0);
    if (header.size() < log_header_bytes)
        return std::nullopt;
    const auto* bytes = reinterpret_cast<const unsigned char*>(header.data());
    const std::uint32_t magic = big_endian_32(bytes);
    const std::uint32_t page_size = big_endian_32(bytes + 8);
    if ((magic & ~1u) != 0x377f0682u || page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0)
        return std::nullopt;
    return LogHeader{page_size, big_endian_32(bytes + 16), big_endian_32(bytes + 20)};
}

// The first page of the database file: as many bytes as its header gives a page (4096 when it is no
// database yet), all of a shorter file.
std::optional<std::string> first_page(const std::filesystem::path& store_file)
{
    model::UniqueFd fd(::open(store_file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    const std::string header = read_at(fd.get(), 100, 0);
    std::size_t page_size = 4096;
    if (header.size() == 100 && header.starts_with(std::string_view("SQLite format 3\0", 16))) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(header.data());
        const std::size_t size = std::size_t{bytes[16]} << 8 | bytes[17];
        page_size = size == 1 ? 65536 : size;
    }
    return read_at(fd.get(), page_size, 0);
}

// FNV-1a, 64 bits: the same digest from every build, as a record written by one server is read by the next.
std::uint64_t digest(std::string_view bytes)
{
    std::uint64_t hash = 14695981039346656037ull;
    for (const char byte : bytes) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= 1099511628211ull;
    }
    return hash;
}

// What "checkpointing" records: the database file's device and inode, the digest of its first page, the
// log's salts (0 0 without a log).
struct CheckpointRecord {
    Identity file;
    std::uint64_t first_page_digest = 0;
    std::uint32_t salt_1 = 0;
    std::uint32_t salt_2 = 0;
};

std::optional<CheckpointRecord> parse_checkpoint_record(std::string_view text)
{
    CheckpointRecord record;
    std::istringstream in{std::string(text.substr(checkpointing_word.size()))};
    in >> record.file.first >> record.file.second >> record.first_page_digest >> record.salt_1 >> record.salt_2;
    if (!in || !(in >> std::ws).eof())
        return std::nullopt;
    return record;
}

// Whether the log beside `store_file` is the one that a checkpoint recorded by `record` was copying into it,
// and the file the one it was writing, whatever of the copy was done (see the header).
bool log_of_checkpointed_file(const std::filesystem::path& store_file, const CheckpointRecord& record)
{
    std::optional<struct stat> status = status_of(store_file);
    if (!status || identity_of(*status) != record.file)
        return false;
    model::UniqueFd log(::open(with_suffix(store_file, "-wal").c_str(), O_RDONLY | O_CLOEXEC));
    std::optional<LogHeader> header = log ? log_header(log.get()) : std::nullopt;
    if (!header || header->salt_1 != record.salt_1 || header->salt_2 != record.salt_2)
        return false;
    std::optional<std::string> page = first_page(store_file);
    if (!page)
        return false;
    if (digest(*page) == record.first_page_digest)
        return true;
    if (page->size() != header->page_size)
        return false;
    struct stat log_status {};
    if (::fstat(log.get(), &log_status) != 0)
        return false;
    const auto log_size = static_cast<std::uint64_t>(log_status.st_size);
    const std::uint64_t frame_bytes = frame_header_bytes + header->page_size;
    for (std::uint64_t frame = log_header_bytes; frame + frame_bytes <= log_size; frame += frame_bytes) {
        const std::string frame_header = read_at(log.get(), frame_header_bytes, static_cast<off_t>(frame));
        if (frame_header.size() < frame_header_bytes)
            return false;
        const auto* bytes = reinterpret_cast<const unsigned char*>(frame_header.data());
        if (big_endian_32(bytes) != 1 || big_endian_32(bytes + 8) != header->salt_1 ||
            big_endian_32(bytes + 12) != header->salt_2)
            continue;
        if (read_at(log.get(), header->page_size, static_cast<off_t>(frame + frame_header_bytes)) == *page)
            return true;
    }
    return false;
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

void StoreLock::note_database_opened()
{
    if (std::optional<struct stat> status = status_of(store_file_))
        opened_ = identity_of(*status);
}

void StoreLock::note_database_writing() const
{
    std::optional<struct stat> status = status_of(store_file_);
    if (opened_ && (!status || identity_of(*status) != *opened_)) {
        record(std::string(replaced_record), true);
        return;
    }
    CheckpointRecord checkpoint;
    if (status)
        checkpoint.file = identity_of(*status);
    if (std::optional<std::string> page = first_page(store_file_))
        checkpoint.first_page_digest = digest(*page);
    model::UniqueFd log(::open(with_suffix(store_file_, "-wal").c_str(), O_RDONLY | O_CLOEXEC));
    if (std::optional<LogHeader> header = log ? log_header(log.get()) : std::nullopt) {
        checkpoint.salt_1 = header->salt_1;
        checkpoint.salt_2 = header->salt_2;
    }
    record(std::string(checkpointing_word) + std::to_string(checkpoint.file.first) + " " +
               std::to_string(checkpoint.file.second) + " " + std::to_string(checkpoint.first_page_digest) + " " +
               std::to_string(checkpoint.salt_1) + " " + std::to_string(checkpoint.salt_2),
           true);
}

void StoreLock::note_database_written() const
{
    std::optional<struct stat> status = status_of(store_file_);
    if (opened_ && (!status || identity_of(*status) != *opened_))
        record(std::string(replaced_record), false);
    else if (std::optional<std::string> settled = settled_record(store_file_))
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
    if (kept == earlier_writing_record)
        return std::nullopt;
    if (kept.starts_with(checkpointing_word)) {
        std::optional<CheckpointRecord> checkpoint = parse_checkpoint_record(kept);
        if (!checkpoint || log_of_checkpointed_file(store_file_, *checkpoint))
            return std::nullopt;
    } else if (kept == settled_record(store_file_)) {
        return std::nullopt;
    }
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
