#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veloxa::discover {

// A directory whose files are already counted, and who counts them: a built-in assistant's display name or
// a custom source's name. `root` is absolute after "~" expansion, has no trailing "/" and is never empty.
struct KnownRoot {
    std::string label;
    std::string root;

    bool operator==(const KnownRoot&) const = default;
};

// Privacy stores of macOS, compared with lower-cased path components. Any component that begins with
// "com.apple." counts too.
inline constexpr std::array<std::string_view, 25> PRIVACY_STORE_NAMES = {
    "addressbook", "callhistorydb", "callhistorytransactions", "knowledge", "facetime", "mail", "messages",
    "safari", "photos", "mobilesync", "clouddocs", "fileprovider", "homekit", "shortcuts", "reminders",
    "calendar", "cookies", "webkit", "passes", "health", "coreduet", "biome", "duetexpertcenter",
    "syncedpreferences", ".trash",
};

// The Linux stores of keys, passwords, browser profiles and deleted files, compared the same way.
inline constexpr std::array<std::string_view, 12> LINUX_PRIVACY_STORE_NAMES = {
    ".ssh", ".gnupg", "keyrings", ".password-store", "kwalletd", ".pki", ".mozilla", ".thunderbird",
    "google-chrome", "chromium", "bravesoftware", "trash",
};

// Directory-entry names that no walk of the disk enters or opens, compared exactly.
inline constexpr std::array<std::string_view, 30> WALK_SKIP_NAMES = {
    ".veloxa", ".veloxa-lab", "node_modules", ".git", "vendor", "dist", "build", "__pycache__", "Caches",
    "Cache", "GPUCache", "Code Cache", "DawnCache", "Crashpad", "blob_storage", "Service Worker", "Backup",
    "Backups", "partitions", "CacheStorage", ".npm", ".yarn", ".gradle", ".cargo", ".rustup", ".docker",
    ".venv", "site-packages", ".vscode", ".git-credential",
};

// Whether one lower-cased path component names a privacy store.
bool is_privacy_name(std::string_view lower_component);

// Whether any component of `path` names a privacy store (components are lower-cased first).
bool is_privacy_store(std::string_view path);

// Whether a walk passes over an entry of this exact name.
bool is_walk_skip_name(std::string_view name);

// The fixed part of a glob pattern: the text before its first "*", without trailing "/"; the escapes of
// `glob_escape` in it give back the characters they stand for.
std::string pattern_root(std::string_view pattern);

// One built-in assistant's display name and patterns. `own_folder`: the folder it claims, in place of its
// whole hidden directory, in a hidden directory that it shares with other products; empty: the hidden
// directory is its own.
struct BuiltinRoots {
    std::string label;
    std::vector<std::string> patterns;
    std::string own_folder = {};
};

// The built-in assistants' patterns with their display names, and the custom sources' names with their
// expanded paths: what the known roots are made of.
struct RootSources {
    std::vector<BuiltinRoots> builtin;
    std::vector<std::pair<std::string, std::string>> custom;
};

// The known roots of `sources`, with `home` the home directory (possibly empty).
std::vector<KnownRoot> known_roots_from(std::string_view home, const RootSources& sources);

// The known roots now: the built-in assistants' roots in id order, then every custom source's root.
std::vector<KnownRoot> known_source_roots();

// The label of the first root in `roots` that is a byte prefix of `expanded_path`.
std::optional<std::string> claimed_by_in(const std::vector<KnownRoot>& roots, std::string_view expanded_path);

// The label of the owner that already counts `path` ("~/" expanded), or nothing.
std::optional<std::string> claimed_by(std::string_view path);

} // namespace veloxa::discover
