#pragma once

#include "model/unique_fd.hpp"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace veloxa::model {

// What tells one state of a file from another: a file written, replaced or touched since has another one.
// None of it is set (`exists` false) when nothing is at the path.
struct FileSignature {
    bool exists = false;
    bool regular = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;

    bool operator==(const FileSignature&) const = default;
};

// The signature of what is at `path` now (links followed).
FileSignature file_signature(const std::string& path);

// A regular file opened for reading, and its status.
struct RegularFile {
    UniqueFd fd;
    struct stat status;
};

// Reads up to `size` bytes of `fd` from `offset` into `into`, through interrupted and short reads, and gives
// how many it read: fewer only at the end of the file or at a read error.
std::size_t read_at(int fd, char* into, std::size_t size, std::int64_t offset);

// `file` opened for reading without blocking (so a FIFO or device under that name never stalls the caller);
// none, with the cause in `error`, when it cannot be opened or is not a regular file ("is a directory" or
// "invalid argument").
std::optional<RegularFile> open_regular_file(const std::filesystem::path& file, std::error_code& error);
// The same for a path held as text, looked up from the folder open as `folder` (AT_FDCWD: the working
// directory) and opened as it stands, with no `std::filesystem::path` made of it (a reader that opens
// thousands of files would split each path into allocated components for nothing).
std::optional<RegularFile> open_regular_at(int folder, const char* path, std::error_code& error);

// The folder of the last path asked about, held open (for lookups only), so that the files of one folder are
// opened and measured from it: each call then walks the last component of a path, not every one. For one
// thread's run through paths in order; the folder stays open until another is asked about or this goes.
class PathFolder {
public:
    struct At {
        int folder; // a descriptor, or AT_FDCWD
        const char* name;
    };

    // Where `path` is looked up: from its folder and by its last component, or as it stands when it names no
    // folder, ends in a slash, or its folder does not open. Valid while `path` and this stand unchanged.
    At at(const std::string& path) { return at(path.c_str(), path.size()); }
    // The same for the `size` characters at `path`, which a NUL follows.
    At at(const char* path, std::size_t size);

private:
    std::string folder_;
    bool asked_ = false;
    UniqueFd fd_;
};

// The whole content of `file` when it is a regular file (opened without blocking, so a FIFO or device under
// that name never stalls the caller); none when it is missing, not regular, unreadable or larger than
// `max_bytes`.
std::optional<std::string> read_regular_file(const std::filesystem::path& file,
                                             std::size_t max_bytes = static_cast<std::size_t>(-1));

// The same, with the cause when there is no content: the error of opening or reading, "is a directory" or
// "invalid argument" for a name that is not a regular file, "file too large" past `max_bytes`. A missing
// file gives "no such file or directory".
std::optional<std::string> read_regular_file(const std::filesystem::path& file, std::size_t max_bytes,
                                             std::error_code& error);

// Whether a read error says that no file is at the path at all: none of that name, or a part of the path
// that is no folder. Nothing is there to lose by writing.
bool is_no_file_error(const std::error_code& error);

// The path that the symbolic links at `file` lead to, link after link (a relative link counts from its own
// folder); `file` itself when it is no link. The last link of a chain may point at nothing yet. More than
// 40 links in a row give "too many symbolic links".
std::filesystem::path follow_links(const std::filesystem::path& file, std::error_code& error);

// At most the first `max_bytes` bytes of `file` when it is a regular file (opened without blocking, as
// above); none when it is missing, not regular or unreadable. A longer file gives its first `max_bytes`.
std::optional<std::string> read_regular_file_prefix(const std::filesystem::path& file, std::size_t max_bytes);

// Replaces `file` with `content` so that a reader sees either the old or the new whole text: a temporary file
// in the same folder is written, flushed to disk and renamed over `file`. When `file` is a symbolic link (a
// dotfiles repository), the file it leads to is replaced that way, in its own folder, and the link stays.
// The new file gets the usual mode (0666 before the umask). Returns the first failing step's error, or an
// empty error code.
[[nodiscard]] std::error_code write_file_atomically(const std::filesystem::path& file, std::string_view content);

// The error's text, followed for a system error by " (os error ", its number and ")".
std::string describe_error(const std::error_code& error);

// Writes all of `text` to the open descriptor `fd`, retrying short and interrupted writes. Returns the error of
// the write that failed (a write that takes nothing counts as an I/O error), or an empty error code.
[[nodiscard]] std::error_code write_all(int fd, std::string_view text);

} // namespace veloxa::model
