#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veloxa::ingest {

// How many bytes before a read position its hash covers (fewer when the position is nearer the start).
inline constexpr std::int64_t end_hash_bytes = 64;

// The hash of `window`, the bytes just before a read position (`end_hash_bytes` of them, or all the bytes
// before it when there are fewer).
std::uint64_t hash_of_window(std::string_view window);

// A hash of the bytes of the open file `file` just before `off`; none at 0, or when they cannot be read.
// Kept with a read position, it tells a file rewritten in place (under the same inode, to about the same
// size) from one that only grew, at the cost of one small read when the file grows.
std::optional<std::uint64_t> hash_before(int file, std::int64_t off);

// Whether the file at `path` no longer holds, before `off`, the bytes whose hash is `hash`. A file that cannot
// be opened or read there is not taken as changed: its reading then goes as it would have.
bool bytes_before_changed(const std::string& path, std::int64_t off, std::uint64_t hash);

} // namespace veloxa::ingest
