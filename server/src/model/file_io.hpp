#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace veloxa::model {

// The whole content of `file` when it is a regular file (opened without blocking, so a FIFO or device under
// that name never stalls the caller); none when it is missing, not regular, unreadable or larger than
// `max_bytes`.
std::optional<std::string> read_regular_file(const std::filesystem::path& file,
                                             std::size_t max_bytes = static_cast<std::size_t>(-1));

// At most the first `max_bytes` bytes of `file` when it is a regular file (opened without blocking, as
// above); none when it is missing, not regular or unreadable. A longer file gives its first `max_bytes`.
std::optional<std::string> read_regular_file_prefix(const std::filesystem::path& file, std::size_t max_bytes);

// Replaces `file` with `content` so that a reader sees either the old or the new whole text: a temporary file
// in the same folder is written, flushed to disk and renamed over `file`. The new file gets the usual mode
// (0666 before the umask). Returns the first failing step's error, or an empty error code.
[[nodiscard]] std::error_code write_file_atomically(const std::filesystem::path& file, std::string_view content);

// Writes all of `text` to the open descriptor `fd`, retrying short and interrupted writes. Returns the error of
// the write that failed (a write that takes nothing counts as an I/O error), or an empty error code.
[[nodiscard]] std::error_code write_all(int fd, std::string_view text);

} // namespace veloxa::model
