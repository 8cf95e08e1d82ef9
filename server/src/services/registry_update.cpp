// Brings the registry overlay up to date from a registry file on the web: picks the address, downloads it
// with curl under a deadline, checks that it is a registry with entries, merges its entries into the overlay,
// keeps only what differs from the compiled-in seed and writes the overlay atomically. Every failure is a
// reply and leaves the overlay as it was.
#include "services/registry_update.hpp"

#include "model/file_io.hpp"
#include "model/unicode_text.hpp"
#include "model/utf8.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace veloxa::services {

namespace {

using model::RegEntry;
using discover::Registry;

nlohmann::json failure(std::string_view message)
{
    return {{"ok", false}, {"error", std::string(message)}};
}

bool usable_address(const std::string& text) { return text.size() >= 4 && text.starts_with("http"); }

std::optional<std::string> choose_address(const nlohmann::json& body)
{
    if (body.is_object()) {
        auto url = body.find("url");
        if (url != body.end() && url->is_string() && usable_address(url->get<std::string>()))
            return url->get<std::string>();
    }
    std::string stored = discover::load_registry().source_url;
    if (usable_address(stored))
        return stored;
    std::string from_env = discover::registry_url_from_env();
    if (usable_address(from_env))
        return from_env;
    return std::nullopt;
}

// The overlay as the update finds it: its text (none when there is no file, or when it is not UTF-8), or
// the error that keeps a file that is there from being read, which must then not be written over.
struct OverlayRead {
    std::optional<std::string> text;
    std::error_code error;
};

OverlayRead read_overlay()
{
    OverlayRead read;
    read.text = model::read_regular_file(discover::registry_overlay_path(), discover::registry_overlay_max_bytes,
                                         read.error);
    if (model::is_no_file_error(read.error))
        read.error.clear();
    if (read.text && !model::is_valid_utf8(*read.text))
        read.text.reset();
    return read;
}

// Merges `fetched` into `entries`; the number of entries appended.
std::uint64_t merge_entries(std::vector<RegEntry>& entries, const std::vector<RegEntry>& fetched)
{
    std::uint64_t added = 0;
    for (const RegEntry& entry : fetched) {
        if (model::trim_unicode_white_space(entry.name).empty())
            continue;
        auto same = std::find_if(entries.begin(), entries.end(), [&](const RegEntry& existing) {
            return discover::same_entry_name(existing.name, entry.name);
        });
        if (same != entries.end()) {
            *same = entry;
        } else {
            entries.push_back(entry);
            ++added;
        }
    }
    return added;
}

} // namespace

std::optional<Registry> parse_registry_opt(const std::optional<std::string>& text)
{
    if (!text)
        return std::nullopt;
    return discover::parse_registry_json(*text);
}

Registry registry_or_default(std::optional<Registry> registry, Registry fallback)
{
    return registry ? std::move(*registry) : std::move(fallback);
}

bool entry_absent_from(const std::vector<RegEntry>& list, const RegEntry& entry)
{
    auto twin = std::find_if(list.begin(), list.end(),
                             [&](const RegEntry& other) { return discover::same_entry_name(other.name, entry.name); });
    if (twin == list.end())
        return true;
    return !(twin->paths == entry.paths && twin->note == entry.note);
}

void retain_entries_absent_from(std::vector<RegEntry>& entries, const std::vector<RegEntry>& others)
{
    std::erase_if(entries, [&](const RegEntry& entry) { return !entry_absent_from(others, entry); });
}

nlohmann::json update_registry(const nlohmann::json& body, const RegistryUpdateOptions& options)
{
    // 1. The address.
    std::optional<std::string> address = choose_address(body);
    if (!address)
        return failure("give an http(s) url");

    // 2-3. The download, and how it ended.
    CurlOutcome fetched =
        curl_fetch_job(*address, options.curl, std::chrono::steady_clock::now() + options.deadline);
    switch (fetched.kind) {
    case CurlOutcome::Kind::timed_out:
        return failure("fetch timed out");
    case CurlOutcome::Kind::start_failed:
        return failure("curl failed to start");
    case CurlOutcome::Kind::signaled:
        return failure("fetch failed: " + describe_termination(fetched));
    case CurlOutcome::Kind::exited:
        if (fetched.code != 0)
            return failure("fetch failed: " + describe_termination(fetched));
        break;
    }
    if (!model::is_valid_utf8(fetched.out))
        return failure("response was not utf-8");

    // 4. The fetched registry.
    std::optional<Registry> downloaded =
        fetched.out_truncated ? std::nullopt : discover::parse_registry_json(fetched.out);
    if (!downloaded)
        return failure("not a registry json ({version, sources:[{name,paths}]})");
    if (downloaded->sources.empty())
        return failure("registry had no sources");

    // 5-7. Merge into the overlay and keep only what the seed does not already say. An overlay that is
    //      there and cannot be read holds entries the user would lose: it is left as it is.
    OverlayRead previous = read_overlay();
    if (previous.error)
        return failure("cannot read ~/.veloxa/registry.json: " + model::describe_error(previous.error) +
                       "; it was left as it is");
    Registry overlay = registry_or_default(parse_registry_opt(previous.text), Registry{1, "", "", {}});
    std::uint64_t added = merge_entries(overlay.sources, downloaded->sources);
    retain_entries_absent_from(overlay.sources, discover::seed_registry().sources);

    // 8-10. The new overlay, written whole.
    overlay.version = downloaded->version < 2 ? 1 : downloaded->version;
    overlay.updated = downloaded->updated;
    overlay.source_url = *address;
    // An overlay that the registry would not load would hide every entry: keep the old one instead.
    const std::string text = discover::registry_to_pretty_json(overlay);
    if (!discover::parse_overlay_text(text))
        return failure("the merged registry would be " + std::to_string(text.size()) +
                       " bytes, more than the " + std::to_string(discover::registry_overlay_max_bytes) +
                       " that ~/.veloxa/registry.json may hold; the overlay was left as it is");
    const std::filesystem::path file = discover::registry_overlay_path();
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    if (model::write_file_atomically(file, text))
        return failure("cannot write ~/.veloxa/registry.json");

    return {{"ok", true}, {"added", added}, {"total", overlay.sources.size()}, {"updated", overlay.updated}};
}

} // namespace veloxa::services
