// The source registry: the compiled-in seed of tools to look for, the user's overlay merged over it by
// case-folded name, the strict reader and the indented writer of registry texts, and the expansion of the
// path forms an entry may use. Nothing is cached; every call reads the overlay again.
#include "discover/registry.hpp"

#include "model/agent_id.hpp"
#include "model/ascii.hpp"
#include "model/custom_sources.hpp"
#include "model/entry_decoding.hpp"
#include "model/env.hpp"
#include "model/file_io.hpp"
#include "model/json_text.hpp"
#include "model/utf8.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <iterator>

namespace veloxa::discover {

namespace {

// The seed: the tools to look for, in a fixed order. Entries with paths are looked for there; the others,
// and those none of whose paths exists, are searched for by name. The built-in assistants come first, their
// entries taken from their facts in `builtin_seed_order`; the other tools follow.
constexpr std::string_view seed_text = R"seed({
  "version": 1,
  "updated": "2026-09-15",
  "note": "Seed registry for source discovery. Tier 1 = entries with paths (checked cheaply); tier 2 = entries with a name only (searched by name); tier 3 = recursive content scan over the standard locations. Entries here are *things to look for*, never claims of support.",
  "sources": [
    {"name": "Goose", "paths": ["~/.local/state/goose", "~/.config/goose"], "note": "logs/llm_request.*.jsonl (found by content scan on this machine)"},
    {"name": "VClaw", "paths": ["~/.vclaw"]},
    {"name": "Cline", "paths": ["~/Library/Application Support/Code/User/globalStorage/saoudrizwan.claude-dev", "~/.config/Code/User/globalStorage/saoudrizwan.claude-dev"], "note": "VS Code extension (saoudrizwan.claude-dev); tasks/<id>/ui_messages.json and api_conversation_history.json"},
    {"name": "Roo Code", "paths": ["~/Library/Application Support/Code/User/globalStorage/rooveterinaryinc.roo-cline"]},
    {"name": "Continue", "paths": ["~/.continue"], "note": "sessions/*.json, one file per chat session; dev_data/ holds the usage logs"},
    {"name": "Kilo Code", "paths": ["~/Library/Application Support/Code/User/globalStorage/kilocode.kilo-code", "~/.config/Code/User/globalStorage/kilocode.kilo-code"], "note": "fork of Roo Code; same globalStorage layout (tasks/<id>/...)"},
    {"name": "Aider", "paths": ["~/.aider", "~/.aider.conf.yml"]},
    {"name": "Crush", "paths": ["~/.local/share/crush"], "note": "Charm's coding agent; one SQLite database per project plus a shared data folder"},
    {"name": "Amp", "paths": ["~/.local/share/amp"]},
    {"name": "OpenHands", "paths": ["~/.openhands"], "note": "CLI and local server; sessions/ holds one folder per conversation"},
    {"name": "Plandex", "paths": ["~/.plandex-home"]},
    {"name": "Cursor", "paths": ["~/Library/Application Support/Cursor"], "note": "state.vscdb; only 8 of 3792 bubbles carry usage"},
    {"name": "Windsurf", "paths": ["~/Library/Application Support/Windsurf", "~/.codeium/windsurf"], "note": "Codeium's editor; Cascade history lives in the editor's state database"},
    {"name": "Trae", "paths": ["~/Library/Application Support/Trae", "~/.trae"], "note": "ByteDance's editor; chat history lives in the editor's state database"},
    {"name": "CodeBuddy", "paths": ["~/.codebuddy"]},
    {"name": "GitHub Copilot", "paths": ["~/Library/Application Support/Code/User/globalStorage/github.copilot-chat", "~/.config/Code/User/globalStorage/github.copilot-chat"], "note": "Copilot Chat keeps its sessions in workspaceStorage/*/chatSessions/*.json"},
    {"name": "通义灵码", "paths": ["~/.lingma"], "note": "SQLite has sessions but no token columns"},
    {"name": "CodeGeeX", "paths": ["~/Library/Application Support/Code/User/globalStorage/aminer.codegeex", "~/.config/Code/User/globalStorage/aminer.codegeex"]},
    {"name": "Marscode", "paths": ["~/Library/Application Support/Code/User/globalStorage/marscode.marscode-extension"]},
    {"name": "Comate", "paths": ["~/.comate"]},
    {"name": "Tabnine", "paths": ["~/.tabnine"]},
    {"name": "Cody", "paths": ["~/Library/Application Support/Code/User/globalStorage/sourcegraph.cody-ai", "~/.config/Code/User/globalStorage/sourcegraph.cody-ai"]},
    {"name": "Void", "paths": ["~/Library/Application Support/Void", "~/.config/Void"]},
    {"name": "PearAI", "paths": ["~/.pearai"]},
    {"name": "Zed", "paths": ["~/Library/Application Support/Zed", "~/.local/share/zed"], "note": "agent threads in a SQLite database under the data folder"},
    {"name": "Warp", "paths": ["~/.warp", "~/.local/state/warp-terminal"]},
    {"name": "OpenClaw", "paths": ["~/.openclaw"]},
    {"name": "Ollama", "paths": ["~/.ollama"], "note": "local models; logs/server.log has no per-request token counts"},
    {"name": "LM Studio", "paths": ["~/.lmstudio", "~/.cache/lm-studio"]},
    {"name": "Jan", "paths": ["~/Library/Application Support/Jan", "~/.config/Jan"]},
    {"name": "Jan AI", "paths": ["~/.jan"]},
    {"name": "Msty", "paths": ["~/Library/Application Support/Msty", "~/.config/Msty"]},
    {"name": "Oxe", "paths": []},
    {"name": "Bivy", "paths": []},
    {"name": "acpx", "paths": []},
    {"name": "IClavue", "paths": []},
    {"name": "MetaHarness", "paths": []},
    {"name": "Agent AFK", "paths": [], "note": "name from npm — no path known, so it is searched by name"},
    {"name": "Beads", "paths": []},
    {"name": "Amazon Q", "paths": ["~/.aws/amazonq"], "note": "Amazon Q Developer CLI; chat history in a SQLite database"},
    {"name": "Devin", "paths": []},
    {"name": "Factory / Droid", "paths": ["~/.factory"], "note": "the Droid CLI ships inside the Factory app"},
    {"name": "Augment", "paths": ["~/Library/Application Support/Code/User/globalStorage/augment.vscode-augment", "~/.config/Code/User/globalStorage/augment.vscode-augment"]},
    {"name": "Tabby", "paths": ["~/.tabby"]},
    {"name": "Mentat", "paths": ["~/.mentat"]},
    {"name": "Sweep", "paths": []},
    {"name": "Bloop", "paths": []},
    {"name": "Sourcery", "paths": []},
    {"name": "Refact", "paths": ["~/.refact"]},
    {"name": "Double", "paths": []},
    {"name": "Codebuff", "paths": ["~/.config/manicode"], "note": "formerly Manicode; project chats under the config folder"},
    {"name": "Cody CLI", "paths": []},
    {"name": "Kimi CLI", "paths": [], "note": "same store as Kimi Code, so it is searched by name instead"},
    {"name": "Trae Solo", "paths": ["~/Library/Application Support/Trae Solo"]},
    {"name": "Windsurf Next", "paths": ["~/Library/Application Support/Windsurf - Next"]},
    {"name": "Cursor Nightly", "paths": ["~/Library/Application Support/Cursor Nightly"]}
  ]
})seed";

// The variables an entry's "$NAME" form may name.
constexpr std::array<std::string_view, 7> expandable_variables = {
    "HOME", "CODEX_HOME", "CLAUDE_CONFIG_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
};

// Reads the object form member by member; members other than the four known keys are skipped, so
// the seed's own "note" is ignored. A known key that is missing keeps the Registry default
// (version 1, empty texts, no sources). Any known member that fails to decode rejects the whole
// text.
std::optional<Registry> from_object(const model::JsonNode& node)
{
    Registry registry;
    // One flag per entry of `keys`, by the same index. A known key seen twice, e.g. two "version"
    // members, rejects the text instead of letting the later one win.
    bool seen[4] = {false, false, false, false};
    constexpr std::array<std::string_view, 4> keys = {"version", "updated", "source_url", "sources"};
    for (const auto& member : node.members) {
        auto it = std::find(keys.begin(), keys.end(), member.key);
        if (it == keys.end())
            continue;
        // The position in `keys` picks the branch below: 0 version, 1 updated, 2 source_url, 3
        // sources.
        auto index = static_cast<std::size_t>(it - keys.begin());
        if (seen[index])
            return std::nullopt;
        seen[index] = true;
        switch (index) {
        case 0: {
            auto version = model::decode_u32(member.value, "version");
            if (!version)
                return std::nullopt;
            registry.version = *version;
            break;
        }
        case 1:
        // updated and source_url decode alike; the member's key is passed as the name, and the
        // index picks which field takes the text.
        case 2: {
            auto text = model::decode_text(member.value, member.key);
            if (!text)
                return std::nullopt;
            (index == 1 ? registry.updated : registry.source_url) = std::move(*text);
            break;
        }
        // Only index 3, "sources", reaches here, since `keys` holds four names.
        default: {
            auto entries = model::deserialize_reg_entry(member.value);
            if (!entries)
                return std::nullopt;
            registry.sources = std::move(*entries);
            break;
        }
        }
    }
    return registry;
}

// The positional form, in the order version, updated, source_url, sources. A shorter array leaves
// the later fields at their defaults: [2, "x"] gives version 2, updated "x", an empty source_url
// and no sources.
std::optional<Registry> from_array(const model::JsonNode& node)
{
    // A fifth item has no field to go to, so it rejects the text rather than being dropped.
    if (node.items.size() > 4)
        return std::nullopt;
    Registry registry;
    const auto& items = node.items;
    if (items.size() > 0) {
        auto version = model::decode_u32(items[0], "version");
        if (!version)
            return std::nullopt;
        registry.version = *version;
    }
    if (items.size() > 1) {
        auto updated = model::decode_text(items[1], "updated");
        if (!updated)
            return std::nullopt;
        registry.updated = std::move(*updated);
    }
    if (items.size() > 2) {
        auto url = model::decode_text(items[2], "source_url");
        if (!url)
            return std::nullopt;
        registry.source_url = std::move(*url);
    }
    if (items.size() > 3) {
        auto entries = model::deserialize_reg_entry(items[3]);
        if (!entries)
            return std::nullopt;
        registry.sources = std::move(*entries);
    }
    return registry;
}

// Exact, case-sensitive match against the seven names: "$home/x" is not expanded.
bool is_expandable(std::string_view name)
{
    return std::find(expandable_variables.begin(), expandable_variables.end(), name) != expandable_variables.end();
}

} // namespace

// Only an object or an array can be a registry; a text that parses to any other kind of value,
// such as a number or a string, is rejected.
std::optional<Registry> parse_registry_json(std::string_view text)
{
    auto parsed = model::parse_strict_json(text);
    if (!parsed)
        return std::nullopt;
    const model::JsonNode& node = *parsed;
    if (node.kind == model::JsonNode::Kind::object)
        return from_object(node);
    if (node.kind == model::JsonNode::Kind::array)
        return from_array(node);
    return std::nullopt;
}

// ordered_json keeps insertion order, so the members are written as version, updated, source_url,
// sources, and each entry as name, paths, note. An empty note or path list is still written,
// matching "every member written".
std::string registry_to_pretty_json(const Registry& registry)
{
    using ordered = nlohmann::ordered_json;
    ordered root = ordered::object();
    model::serialize_registry_version(root, registry.version);
    root["updated"] = registry.updated;
    root["source_url"] = registry.source_url;
    ordered sources = ordered::array();
    for (const auto& entry : registry.sources) {
        ordered item = ordered::object();
        item["name"] = entry.name;
        item["paths"] = entry.paths;
        item["note"] = entry.note;
        sources.push_back(std::move(item));
    }
    root["sources"] = std::move(sources);
    return model::to_json_pretty(root);
}

// The built-in assistants come first, in `builtin_seed_order`, each from its facts; the entries of
// `seed_text` follow in their written order.
Registry seed_registry()
{
    // Should the compiled-in text fail to parse, the seed still holds the built-in assistants,
    // with default version and empty texts.
    Registry others = parse_registry_json(seed_text).value_or(Registry{});
    // Copying keeps the parsed version, updated and source_url; only the list of sources is
    // rebuilt.
    Registry seed = others;
    seed.sources.clear();
    seed.sources.reserve(model::builtin_agent_count + others.sources.size());
    for (model::AgentId agent : model::builtin_seed_order) {
        const model::BuiltinAgentFacts& facts = model::builtin_agent_facts[model::agent_number(agent)];
        const auto paths = model::listed(facts.product_paths);
        seed.sources.push_back(
            {std::string(facts.product), {paths.begin(), paths.end()}, std::string(facts.product_note)});
    }
    // Moved rather than copied, since `others` is not used afterwards.
    std::move(others.sources.begin(), others.sources.end(), std::back_inserter(seed.sources));
    return seed;
}

std::filesystem::path registry_overlay_path()
{
    std::string home = model::home_dir();
    // With no home folder the path stays relative, so it names a file under the working directory.
    if (home.empty())
        return ".veloxa/registry.json";
    return std::filesystem::path(home) / ".veloxa/registry.json";
}

std::optional<Registry> parse_overlay_text(std::string_view text)
{
    // The byte size is checked before the UTF-8 scan, so an oversized text is rejected without
    // being scanned.
    if (text.size() > registry_overlay_max_bytes || !model::is_valid_utf8(text))
        return std::nullopt;
    return parse_registry_json(text);
}

// An overlay that cannot be read or parsed leaves the seed alone. Otherwise each overlay entry
// replaces the first entry with the same case-folded name as a whole (its paths and note too), or
// is appended at the end. A name repeated within the overlay lands on the entry its first
// occurrence placed, so the last occurrence wins.
Registry load_registry()
{
    Registry registry = seed_registry();
    // The same byte limit is passed to the read and checked again by parse_overlay_text.
    std::optional<std::string> text = model::read_regular_file(registry_overlay_path(), registry_overlay_max_bytes);
    std::optional<Registry> overlay = text ? parse_overlay_text(*text) : std::nullopt;
    if (!overlay)
        return registry;

    for (auto& entry : overlay->sources) {
        auto same = std::find_if(registry.sources.begin(), registry.sources.end(),
                                 [&](const model::RegEntry& known) { return same_entry_name(known.name, entry.name); });
        // Replacement keeps the entry's place in the list, so an overridden built-in assistant
        // stays ahead of the other tools.
        if (same != registry.sources.end())
            *same = std::move(entry);
        else
            registry.sources.push_back(std::move(entry));
    }
    // Only non-empty texts override the seed's; the overlay's version is never taken.
    if (!overlay->updated.empty())
        registry.updated = std::move(overlay->updated);
    if (!overlay->source_url.empty())
        registry.source_url = std::move(overlay->source_url);
    return registry;
}

std::string registry_url_from_env()
{
    std::optional<std::string> url = model::env_text("VELOXA_REGISTRY_URL");
    // The prefix test admits "https" too, and any text beginning with "http"; unset or other text
    // gives "".
    if (!url || !url->starts_with("http"))
        return {};
    return *url;
}

// Only ASCII letters fold, so names outside ASCII such as 通义灵码 match only byte for byte.
bool same_entry_name(std::string_view a, std::string_view b)
{
    return model::equals_ignoring_ascii_case(a, b);
}

// The variable's name runs from after "$" to the first "/". With XDG_DATA_HOME=/d,
// "$XDG_DATA_HOME/amp" becomes "/d/amp"; "$UNKNOWN/x" or an unset variable leaves the text as
// written.
std::string expand_registry_path(std::string_view path)
{
    std::string result(path);
    if (path.starts_with('$')) {
        std::string_view rest = path.substr(1);
        std::size_t slash = rest.find('/');
        std::string_view name = rest.substr(0, slash);
        std::optional<std::string> value;
        if (is_expandable(name))
            value = model::env_text(std::string(name).c_str());
        if (value) {
            result = *value;
            // Without a slash the name is all of `rest`, and the value alone replaces the text:
            // "$HOME" becomes the home folder.
            if (slash != std::string_view::npos) {
                result += '/';
                result += rest.substr(slash + 1);
            }
        }
    }
    // Tilde expansion runs after substitution, so a variable whose value begins with "~/" is
    // expanded as well.
    return model::expand_tilde(result);
}

// Accepts only an expanded path that is absolute, holds no NUL byte and has no "." or ".."
// component. "/a/../b" splits into "a", "..", "b" and is rejected; empty components from "//" or a
// trailing "/" are allowed.
std::optional<std::string> safe_registry_path(std::string_view path)
{
    std::string expanded = expand_registry_path(path);
    // A relative result is rejected, including an unexpanded "$NAME" or "~" form that is left as
    // written.
    if (!expanded.starts_with('/') || expanded.find('\0') != std::string::npos)
        return std::nullopt;
    // Scanning starts after the leading "/", so the first component begins at index 1.
    std::size_t start = 1;
    while (start <= expanded.size()) {
        std::size_t end = expanded.find('/', start);
        if (end == std::string::npos)
            end = expanded.size();
        std::string_view piece(expanded.data() + start, end - start);
        if (piece == "." || piece == "..")
            return std::nullopt;
        // Steps past the slash; after the last component `end` equals the size, so `start` goes
        // past it and the loop stops. For "/a/" the empty component after the final slash is still
        // visited.
        start = end + 1;
    }
    return expanded;
}

} // namespace veloxa::discover
