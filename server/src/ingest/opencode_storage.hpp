#pragma once

#include "ingest/opencode_sessions.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veloxa::ingest {

// What the last reading of OpenCode's JSON storage saw, so that a reading of unchanged files parses nothing
// and a storage whose folders did not change is not walked at all, except once a minute (a message file
// rewritten in place changes no folder).
struct OpenCodeStorageWatch {
    // A folder or file as it was: enough to know that it was not written since.
    struct Seen {
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::int64_t mtime_ns = 0;

        bool operator==(const Seen&) const = default;
    };
    // One message file's share of its session: its figures when it is an assistant message.
    struct Message {
        Seen seen;
        bool assistant = false;
        std::int64_t input = 0;
        std::int64_t output = 0; // with the reasoning where the release stored it apart
        std::int64_t reasoning_apart = 0; // that reasoning, which the older rules left out
        std::int64_t cache_read = 0;
        std::int64_t cache_write = 0;
        std::int64_t created = 0;
        std::string model;
        std::string cwd;
    };

    std::vector<std::pair<std::string, Seen>> folders; // every folder of the last walk, in walk order
    std::map<std::string, Message> messages;            // by file path
    std::chrono::steady_clock::time_point last_read{};
};

// The folder OpenCode kept its sessions and messages in as JSON files before it had a database:
// the data directory joined with "opencode/storage".
std::filesystem::path opencode_storage_path();

// Where that storage keeps its message files, under the data directory, as a file pattern.
inline constexpr std::string_view opencode_storage_messages = "opencode/storage/message/*/*.json";

// The message files of that storage, as a file pattern: the data directory joined with
// `opencode_storage_messages`.
std::string opencode_storage_pattern();

// Each session's totals from OpenCode's JSON storage (`message/<session id>/<message id>.json`, with the
// session's own file under `session/<project id>/<session id>.json`): sums over its assistant messages, as
// OpenCode copies them into its database. Sessions in id order. Nothing when no folder changed since the last
// reading (see OpenCodeStorageWatch); an empty list when there is no storage.
std::optional<std::vector<SessionTotals>> read_opencode_storage(OpenCodeStorageWatch& watch);

} // namespace veloxa::ingest
