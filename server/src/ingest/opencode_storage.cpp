// Before its database, OpenCode kept each message as a JSON file in a folder per session. Those files stay
// on disk after OpenCode copies them into its database, so they are read only while there is no database;
// their sums per session are the totals the database holds later, so the move to it counts nothing twice.
// Files are parsed again only when they changed, and the folders are walked only when one of them changed
// or a minute passed.
#include "ingest/opencode_storage.hpp"

#include "ingest/opencode_reader.hpp"
#include "model/file_io.hpp"
#include "model/saturating.hpp"
#include "parsers/json_line_reader.hpp"
#include "parsers/parse_helpers.hpp"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <system_error>

namespace veloxa::ingest {
namespace {

namespace fs = std::filesystem;
using Seen = OpenCodeStorageWatch::Seen;
using Message = OpenCodeStorageWatch::Message;

constexpr std::string_view json_suffix = ".json";
// A message or session file is a few kB; anything far larger is no such file.
constexpr std::size_t max_file_bytes = 16 * 1024 * 1024;
constexpr std::int64_t max_count = 100000000000; // the store's largest count: no session's sum can overflow
constexpr std::chrono::seconds forced_walk_interval{60};

std::optional<Seen> seen_of(const fs::path& path, bool folder)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || (folder ? !S_ISDIR(status.st_mode) : !S_ISREG(status.st_mode)))
        return std::nullopt;
    return Seen{status.st_ino, status.st_size, status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec};
}

// The folders directly inside `folder` (or its `.json` files), in name order.
std::vector<fs::path> entries_of(const fs::path& folder, bool folders)
{
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const fs::path& path = it->path();
        if (folders ? it->is_directory(error) : path.extension() == json_suffix)
            found.push_back(path);
    }
    std::sort(found.begin(), found.end());
    return found;
}

// A count of a message's JSON, by the count rule, held to the store's range.
std::int64_t count_at(const nlohmann::json& object, std::initializer_list<std::string_view> path)
{
    const nlohmann::json* value = &object;
    for (std::string_view key : path) {
        if (!value->is_object())
            return 0;
        auto member = value->find(key);
        if (member == value->end())
            return 0;
        value = &*member;
    }
    return std::clamp<std::int64_t>(parsers::count_of(*value).value_or(0), 0, max_count);
}

std::string text_at(const nlohmann::json& object, std::string_view parent, std::string_view key)
{
    auto member = object.find(parent);
    if (member == object.end())
        return {};
    const std::string* text = parsers::string_member(*member, key);
    return text ? *text : std::string();
}

std::int64_t integer_at(const nlohmann::json& object, std::string_view parent, std::string_view key)
{
    auto member = object.find(parent);
    if (member == object.end() || !member->is_object())
        return 0;
    auto value = member->find(key);
    return value != member->end() && value->is_number_integer() ? value->get<std::int64_t>() : 0;
}

std::optional<nlohmann::json> read_object(const fs::path& file)
{
    std::optional<std::string> text = model::read_regular_file(file, max_file_bytes);
    if (!text)
        return std::nullopt;
    std::optional<nlohmann::json> value = parsers::parse_json_line(*text);
    if (!value || !value->is_object())
        return std::nullopt;
    return value;
}

Message read_message(const fs::path& file, const Seen& seen)
{
    Message message;
    message.seen = seen;
    std::optional<nlohmann::json> value = read_object(file);
    if (!value)
        return message;
    const std::string* role = parsers::string_member(*value, "role");
    message.assistant = role != nullptr && *role == "assistant";
    if (!message.assistant)
        return message;
    message.input = count_at(*value, {"tokens", "input"});
    message.output = count_at(*value, {"tokens", "output"});
    message.cache_read = count_at(*value, {"tokens", "cache", "read"});
    message.cache_write = count_at(*value, {"tokens", "cache", "write"});
    // Releases that store the reasoning apart from the output write a total of all five figures; the older
    // ones' output held the reasoning already.
    const std::int64_t reasoning = count_at(*value, {"tokens", "reasoning"});
    const nlohmann::json* total = value->contains("tokens") && (*value)["tokens"].is_object() &&
                                          (*value)["tokens"].contains("total")
                                      ? &(*value)["tokens"]["total"]
                                      : nullptr;
    if (total != nullptr && total->is_number_integer() &&
        total->get<std::int64_t>() ==
            message.input + message.output + reasoning + message.cache_read + message.cache_write)
        message.reasoning_apart = reasoning;
    message.output += message.reasoning_apart;
    message.created = integer_at(*value, "time", "created");
    if (const std::string* model = parsers::string_member(*value, "modelID"))
        message.model = *model;
    message.cwd = text_at(*value, "path", "cwd");
    return message;
}

// What a session's own file says of it: its working directory and when it was last updated.
struct SessionFile {
    std::string directory;
    std::int64_t time = 0;
    std::int64_t created = 0;
};

std::map<std::string, SessionFile> session_files(const fs::path& storage)
{
    std::map<std::string, SessionFile> sessions;
    for (const fs::path& project : entries_of(storage / "session", true)) {
        for (const fs::path& file : entries_of(project, false)) {
            std::optional<nlohmann::json> value = read_object(file);
            if (!value)
                continue;
            SessionFile session;
            if (const std::string* directory = parsers::string_member(*value, "directory"))
                session.directory = *directory;
            session.created = integer_at(*value, "time", "created");
            session.time = integer_at(*value, "time", "updated");
            if (session.time == 0)
                session.time = session.created;
            sessions.try_emplace(file.stem().string(), std::move(session));
        }
    }
    return sessions;
}

// Every folder whose change means a walk: the storage's two lists and each session's and project's folder.
std::vector<std::pair<std::string, Seen>> folders_of(const fs::path& storage)
{
    std::vector<std::pair<std::string, Seen>> folders;
    for (const fs::path& list : {storage / "message", storage / "session"}) {
        std::optional<Seen> seen = seen_of(list, true);
        if (!seen)
            continue;
        folders.emplace_back(list.string(), *seen);
        for (const fs::path& folder : entries_of(list, true)) {
            if (std::optional<Seen> inner = seen_of(folder, true))
                folders.emplace_back(folder.string(), *inner);
        }
    }
    return folders;
}

} // namespace

fs::path opencode_storage_path()
{
    return opencode_db_path().parent_path() / "storage";
}

std::string opencode_storage_pattern()
{
    return (opencode_db_path().parent_path().parent_path() / opencode_storage_messages).string();
}

std::optional<std::vector<SessionTotals>> read_opencode_storage(OpenCodeStorageWatch& watch)
{
    const fs::path storage = opencode_storage_path();
    std::vector<std::pair<std::string, Seen>> folders = folders_of(storage);
    const auto now = std::chrono::steady_clock::now();
    if (folders == watch.folders && now - watch.last_read < forced_walk_interval)
        return std::nullopt;

    // Each message file, parsed again only when it changed; files gone are forgotten.
    std::map<std::string, Message> messages;
    for (const fs::path& session : entries_of(storage / "message", true)) {
        for (const fs::path& file : entries_of(session, false)) {
            std::optional<Seen> seen = seen_of(file, false);
            if (!seen)
                continue;
            auto known = watch.messages.find(file.string());
            if (known != watch.messages.end() && known->second.seen == *seen)
                messages.emplace(file.string(), std::move(known->second));
            else
                messages.emplace(file.string(), read_message(file, *seen));
        }
    }

    // The sums per session (the folder's name), named by the session's file, else by its newest message.
    std::map<std::string, SessionFile> session_info = session_files(storage);
    std::map<std::string, std::pair<SessionTotals, std::int64_t>> sums; // with the newest message's time
    for (const auto& [path, message] : messages) {
        if (!message.assistant)
            continue;
        const std::string id = fs::path(path).parent_path().filename().string();
        auto [entry, added] = sums.try_emplace(id);
        SessionTotals& totals = entry->second.first;
        if (added) {
            totals.id = id;
            entry->second.second = -1;
        }
        // The older rules counted every message as it stands.
        OlderTotals& older = totals.older;
        older.input = model::saturating_add(older.input, message.input);
        older.output = model::saturating_add(older.output, message.output - message.reasoning_apart);
        older.cache_read = model::saturating_add(older.cache_read, message.cache_read);
        older.cache_write = model::saturating_add(older.cache_write, message.cache_write);
        // A fork's copy of a message keeps the time it was first created, before the fork's own: it counted
        // in the session it was copied from.
        const auto info = session_info.find(id);
        if (info == session_info.end() || message.created <= 0 || message.created >= info->second.created) {
            totals.input = model::saturating_add(totals.input, message.input);
            totals.output = model::saturating_add(totals.output, message.output);
            totals.cache_read = model::saturating_add(totals.cache_read, message.cache_read);
            totals.cache_write = model::saturating_add(totals.cache_write, message.cache_write);
        }
        if (message.created > entry->second.second) {
            entry->second.second = message.created;
            totals.model = message.model;
            totals.directory = message.cwd;
            totals.time = message.created;
        }
    }
    std::vector<SessionTotals> sessions;
    sessions.reserve(sums.size());
    for (auto& [id, entry] : sums) {
        SessionTotals& totals = entry.first;
        if (auto info = session_info.find(id); info != session_info.end()) {
            if (!info->second.directory.empty())
                totals.directory = info->second.directory;
            if (info->second.time != 0)
                totals.time = info->second.time;
        }
        sessions.push_back(std::move(totals));
    }

    watch.folders = std::move(folders);
    watch.messages = std::move(messages);
    watch.last_read = now;
    return sessions;
}

} // namespace veloxa::ingest
