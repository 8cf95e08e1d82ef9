// Whole-file reading and atomic replacement for the small files the server reads and writes under
// ~/.veloxa/ and elsewhere. Reads refuse anything that is not a regular file; writes go through a temporary
// file and a rename, so a crash or a concurrent reader never meets half a file.

#include "model/file_io.hpp"

#include "model/unique_fd.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace veloxa::model {

FileSignature file_signature(const std::string& path)
{
    // stat follows links, so the signature describes the link's target.
    struct stat status {};
    // Any stat failure, not only a missing path, gives the all-default signature with exists
    // false.
    if (::stat(path.c_str(), &status) != 0)
        return {};
    return {.exists = true,
            .regular = S_ISREG(status.st_mode),
            .device = static_cast<std::uint64_t>(status.st_dev),
            .inode = static_cast<std::uint64_t>(status.st_ino),
            .size = static_cast<std::int64_t>(status.st_size),
            .mtime_ns = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec,
            .ctime_ns = static_cast<std::int64_t>(status.st_ctim.tv_sec) * 1'000'000'000 + status.st_ctim.tv_nsec};
}

namespace {

// errno must be read right after the failing call, before anything else can change it.
std::error_code last_error() { return {errno, std::generic_category()}; }

// The longest chain of symbolic links that is followed, as the kernel's own limit.
constexpr int max_followed_links = 40;

// This is the size fstat saw at opening; the file may change after that.
std::uint64_t size_of(const RegularFile& file) { return static_cast<std::uint64_t>(file.status.st_size); }

} // namespace

std::optional<RegularFile> open_regular_file(const std::filesystem::path& file, std::error_code& error)
{
    // With AT_FDCWD a relative path resolves from the working directory and an absolute one as
    // usual.
    return open_regular_at(AT_FDCWD, file.c_str(), error);
}

std::optional<RegularFile> open_regular_at(int folder, const char* path, std::error_code& error)
{
    // O_NOCTTY keeps a terminal opened under this name from becoming the controlling terminal.
    UniqueFd fd(::openat(folder, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        error = last_error();
        return std::nullopt;
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        error = last_error();
        return std::nullopt;
    }
    if (!S_ISREG(status.st_mode)) {
        // A directory gives is_a_directory; a FIFO, socket or device gives invalid_argument.
        error = std::make_error_code(S_ISDIR(status.st_mode) ? std::errc::is_a_directory : std::errc::invalid_argument);
        return std::nullopt;
    }
    return RegularFile{std::move(fd), status};
}

PathFolder::At PathFolder::at(const char* path_chars, std::size_t size)
{
    const std::string_view path(path_chars, size);
    const std::size_t slash = path.rfind('/');
    // "name", "/name" (slash 0) and "a/b/" are all looked up as they stand. For "/a/b/c.txt" the
    // folder is "/a/b" and the name "c.txt".
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == path.size())
        return {AT_FDCWD, path_chars};
    const std::string_view folder(path.data(), slash);
    // The folder is reopened only when its text changes. A folder that failed to open stays cached
    // as failed until another folder is asked about, and those paths fall back to full lookup.
    if (!asked_ || folder != folder_) {
        folder_.assign(folder);
        asked_ = true;
        fd_.reset(::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    if (!fd_)
        return {AT_FDCWD, path_chars};
    return {fd_.get(), path_chars + slash + 1};
}

std::optional<std::string> read_regular_file(const std::filesystem::path& file, std::size_t max_bytes)
{
    std::error_code ignored;
    return read_regular_file(file, max_bytes, ignored);
}

std::optional<std::string> read_regular_file(const std::filesystem::path& file, std::size_t max_bytes,
                                             std::error_code& error)
{
    // Cleared first so that a success leaves `error` empty.
    error.clear();
    std::optional<RegularFile> opened = open_regular_file(file, error);
    if (!opened)
        return std::nullopt;
    const auto too_large = std::make_error_code(std::errc::file_too_large);
    // The stat size is checked up front, so an oversized file is refused before any read.
    if (size_of(*opened) > max_bytes) {
        error = too_large;
        return std::nullopt;
    }

    std::string content;
    content.reserve(static_cast<std::size_t>(size_of(*opened)));
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(opened->fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            error = last_error();
            return std::nullopt;
        }
        if (got == 0)
            break;
        // The cap is checked again while reading, since a file may grow after fstat. With
        // max_bytes 100, a file of 90 bytes at open that reaches 101 fails here.
        if (content.size() + static_cast<std::size_t>(got) > max_bytes) {
            error = too_large; // grew past the cap while being read
            return std::nullopt;
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
    return content;
}

bool is_no_file_error(const std::error_code& error)
{
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

std::filesystem::path follow_links(const std::filesystem::path& file, std::error_code& error)
{
    error.clear();
    std::filesystem::path current = file;
    // hop runs 0 through 40, so 40 links in a row resolve. A 41st link exhausts the loop and gives
    // the error.
    for (int hop = 0; hop <= max_followed_links; ++hop) {
        struct stat info {};
        // A path that lstat cannot see, such as a dangling target, ends the walk and is returned
        // as it is.
        if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            return current;
        std::filesystem::path target = std::filesystem::read_symlink(current, error);
        if (error)
            return current;
        // A relative target counts from the link's own folder: "dir/link" to "x" leads to "dir/x".
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
    error = std::make_error_code(std::errc::too_many_symbolic_link_levels);
    return file;
}

std::optional<std::string> read_regular_file_prefix(const std::filesystem::path& file, std::size_t max_bytes)
{
    std::error_code ignored;
    std::optional<RegularFile> opened = open_regular_file(file, ignored);
    if (!opened)
        return std::nullopt;

    // The buffer is sized from the stat size, so bytes added after opening are not read.
    std::string content(std::min<std::uint64_t>(max_bytes, size_of(*opened)), '\0');
    std::size_t filled = 0;
    while (filled < content.size()) {
        ssize_t got = ::read(opened->fd.get(), content.data() + filled, content.size() - filled);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (got == 0)
            break; // shrank while being read
        filled += static_cast<std::size_t>(got);
    }
    content.resize(filled);
    return content;
}

std::error_code write_file_atomically(const std::filesystem::path& link_or_file, std::string_view content)
{
    // Shared by all threads; with the process id in the name it keeps temporary names distinct.
    // "config.json" in process 1234 first tries ".config.json.tmp.1234.0".
    static std::atomic<unsigned> counter{0};
    std::error_code link_error;
    // Links are resolved first, so the temporary file and the rename land beside the real file and
    // the link itself stays.
    const std::filesystem::path file = follow_links(link_or_file, link_error);
    if (link_error)
        return link_error;
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    const std::string stem = "." + file.filename().string() + ".tmp." + std::to_string(::getpid()) + ".";

    // O_EXCL with a fresh name rather than mkstemp: mkstemp forces mode 0600, while the file should get the
    // mode an ordinary create gives it.
    std::filesystem::path temporary;
    int raw_fd = -1;
    for (int attempt = 0; attempt < 100 && raw_fd < 0; ++attempt) {
        temporary = folder / (stem + std::to_string(counter.fetch_add(1)));
        // O_NOFOLLOW refuses a symbolic link found at the temporary name. O_EXCL makes an existing
        // name fail with EEXIST, which moves on to the next counter value.
        raw_fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (raw_fd < 0 && errno != EEXIST)
            return last_error();
    }
    if (raw_fd < 0)
        return std::make_error_code(std::errc::file_exists);
    UniqueFd fd(raw_fd);

    // Every failure after creation removes the temporary file, ignoring whether the removal works.
    auto fail = [&](std::error_code error) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return error;
    };

    if (std::error_code error = write_all(fd.get(), content))
        return fail(error);
    // The content is synced before the rename, so the name never points at data that is not yet on
    // disk.
    if (::fsync(fd.get()) != 0)
        return fail(last_error());
    // A failing close can report a failed write, so it is checked before the file replaces the old
    // one.
    if (fd.close_now() != 0)
        return fail(last_error());
    // A rename within one folder swaps the name in one step, which gives readers the old or the
    // new whole file.
    if (::rename(temporary.c_str(), file.c_str()) != 0)
        return fail(last_error());

    // Make the rename itself durable; a folder that cannot be synced does not undo the write.
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
        ::fsync(dir.get());
    return {};
}

std::string describe_error(const std::error_code& error)
{
    std::string text = error.message();
    // Only system errors get the number appended; other categories give their message alone.
    if (error.category() == std::generic_category() || error.category() == std::system_category())
        text += " (os error " + std::to_string(error.value()) + ")";
    return text;
}

std::error_code write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return last_error();
        }
        // Without this check a write that keeps returning 0 would loop forever.
        if (written == 0)
            return std::make_error_code(std::errc::io_error);
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

std::size_t read_at(int fd, char* into, std::size_t size, std::int64_t offset)
{
    std::size_t got = 0;
    while (got < size) {
        // pread leaves the descriptor's offset alone, so callers sharing a descriptor do not
        // disturb each other's position.
        const ssize_t read = ::pread(fd, into + got, size - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
        if (read < 0 && errno == EINTR)
            continue;
        // End of file (0) or any error other than EINTR stops the loop; the caller sees only the
        // shorter count.
        if (read <= 0)
            break;
        got += static_cast<std::size_t>(read);
    }
    return got;
}

} // namespace veloxa::model
