// The last bytes consumed of a transcript, remembered as a hash beside its read position. A writer that
// rewrites a file whole (pi converting an older session to its current format when it is resumed) leaves it
// under the same inode and at about the same size: only these bytes tell that the position no longer
// stands at the end of a line that was read.
#include "ingest/end_hash.hpp"

#include "model/file_io.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

namespace veloxa::ingest {

std::uint64_t hash_of_window(std::string_view window)
{
    // FNV-1a over the bytes.
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char byte : window)
        hash = (hash ^ static_cast<unsigned char>(byte)) * 0x100000001b3ULL;
    return hash;
}

std::optional<std::uint64_t> hash_before(int file, std::int64_t off)
{
    if (off <= 0)
        return std::nullopt;
    const std::int64_t from = std::max<std::int64_t>(0, off - end_hash_bytes);
    std::array<char, end_hash_bytes> bytes{};
    const auto want = static_cast<std::size_t>(off - from);
    if (model::read_at(file, bytes.data(), want, from) != want)
        return std::nullopt;
    return hash_of_window(std::string_view(bytes.data(), want));
}

bool bytes_before_changed(const std::string& path, std::int64_t off, std::uint64_t hash)
{
    std::error_code ignored;
    const std::optional<model::RegularFile> file = model::open_regular_file(path, ignored);
    if (!file)
        return false;
    const std::optional<std::uint64_t> now = hash_before(file->fd.get(), off);
    return now && *now != hash;
}

} // namespace veloxa::ingest
