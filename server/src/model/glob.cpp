// Wildcard matching of file paths. Transcript patterns mix literal folders with `*` components and, for a
// few assistants, a recursive `**`; the C library's glob neither matches dot-names with `*` nor knows `**`,
// so this walks the file system itself: literal components cost one lookup, wildcard components one
// directory listing, and a recursive component descends while remembering the folders it entered. That
// memory is shared by the whole match, so several `**` cost one walk each, never one per route through them.
// A match can also be walked in parts, side by side: its first levels at once, then below each folder found.
#include "model/glob.hpp"

#include "model/split.hpp"
#include "model/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <dirent.h>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace veloxa::model {
namespace {

// Below this many folders to walk from, a match walked in parts is walked one level further before them.
constexpr std::size_t wanted_parts = 8;

// Length of the character that starts at `pos`: one UTF-8 sequence, or one byte where none starts.
std::size_t unit_length(std::string_view text, std::size_t pos)
{
    std::size_t length = model::utf8_sequence_length(text, pos);
    return length == 0 ? 1 : length;
}

// The code point of the character at `pos`; a stray byte maps above the Unicode range so it only ever equals
// itself.
char32_t unit_value(std::string_view text, std::size_t pos, std::size_t length)
{
    auto byte = static_cast<unsigned char>(text[pos]);
    if (length == 1)
        return byte < 0x80 ? byte : 0x110000 + byte;
    char32_t value = byte & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k)
        value = (value << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3F);
    return value;
}

// Where the class that opens at `open` (a `[`) ends: the index just past its `]`, or npos when unclosed.
std::size_t class_end(std::string_view pattern, std::size_t open)
{
    std::size_t pos = open + 1;
    if (pos < pattern.size() && (pattern[pos] == '!' || pattern[pos] == '^'))
        ++pos;
    if (pos < pattern.size() && pattern[pos] == ']')
        ++pos; // a `]` first in the set is a member
    while (pos < pattern.size() && pattern[pos] != ']')
        pos += unit_length(pattern, pos);
    return pos < pattern.size() ? pos + 1 : std::string_view::npos;
}

bool class_matches(std::string_view pattern, std::size_t open, std::size_t end, char32_t value)
{
    std::size_t pos = open + 1;
    bool negated = false;
    if (pattern[pos] == '!' || pattern[pos] == '^') {
        negated = true;
        ++pos;
    }
    std::size_t last = end - 1; // the closing `]`
    bool first = true;
    bool found = false;
    while (pos < last) {
        if (!first && pattern[pos] == ']')
            break;
        first = false;
        std::size_t length = unit_length(pattern, pos);
        char32_t low = unit_value(pattern, pos, length);
        pos += length;
        char32_t high = low;
        if (pos + 1 < last && pattern[pos] == '-') {
            std::size_t high_length = unit_length(pattern, pos + 1);
            high = unit_value(pattern, pos + 1, high_length);
            pos += 1 + high_length;
        }
        if (value >= low && value <= high)
            found = true;
    }
    return found != negated;
}

bool has_wildcard(std::string_view component)
{
    return component.find_first_of("*?[") != std::string_view::npos;
}

bool wildcard_is_valid(std::string_view component)
{
    for (std::size_t pos = 0; pos < component.size();) {
        if (component[pos] == '[') {
            std::size_t end = class_end(component, pos);
            if (end == std::string_view::npos)
                return false;
            pos = end;
        } else {
            pos += unit_length(component, pos);
        }
    }
    return true;
}

enum class ComponentKind { Literal, Wildcard, Recursive };

struct Component {
    ComponentKind kind;
    std::string text;
};

// A folder as a recursive component meets it: which folder (device and inode) and which component of the
// pattern stands there.
struct WalkState {
    dev_t device;
    ino_t inode;
    std::size_t component;
    bool operator==(const WalkState&) const = default;
};

struct WalkStateHash {
    std::size_t operator()(const WalkState& state) const
    {
        std::size_t hash = std::hash<dev_t>{}(state.device);
        hash = hash * 1'000'003 ^ std::hash<ino_t>{}(state.inode);
        return hash * 1'000'003 ^ state.component;
    }
};

std::string join(const std::string& base, std::string_view name)
{
    if (base.empty())
        return std::string(name);
    if (base == "/")
        return "/" + std::string(name);
    std::string out = base;
    out += '/';
    out += name;
    return out;
}

const char* directory_of(const std::string& base)
{
    return base.empty() ? "." : base.c_str();
}

// Whether the entry may be a directory; only a stat answers that for links and unknown types.
bool maybe_directory(const std::string& path, unsigned char type)
{
    if (type == DT_DIR)
        return true;
    if (type != DT_LNK && type != DT_UNKNOWN)
        return false;
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

struct Entry {
    std::string name;
    unsigned char type;
};

// A folder's entries in name order; none read when it could not be opened.
struct Listing {
    bool opened = false;
    std::vector<Entry> entries;
};

Listing read_directory(const std::string& base)
{
    Listing listing;
    DIR* dir = ::opendir(directory_of(base));
    if (!dir)
        return listing;
    listing.opened = true;
    while (dirent* item = ::readdir(dir)) {
        std::string_view name = item->d_name;
        if (name == "." || name == "..")
            continue;
        listing.entries.push_back({std::string(name), item->d_type});
    }
    ::closedir(dir);
    // In name order, so that a folder reachable by two routes (a link) is always found by the same one.
    std::sort(listing.entries.begin(), listing.entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return listing;
}

} // namespace

struct FolderListings::State {
    struct Shared {
        std::once_flag read;
        std::shared_ptr<const Listing> listing;
    };
    // The folders in shards by name, each under a lock of its own: the walk threads look one up for every
    // folder they list, tens of thousands in a large home, and under one lock they waited for each other.
    struct Shard {
        std::mutex mutex;
        std::unordered_map<std::string, Shared> folders; // entries never move
    };
    static constexpr std::size_t shard_count = 64;
    std::array<Shard, shard_count> shards;

    Shared& shared(const std::string& folder)
    {
        Shard& shard = shards[std::hash<std::string>{}(folder) % shard_count];
        std::lock_guard lock(shard.mutex);
        return shard.folders[folder];
    }
};

FolderListings::FolderListings() : state_(std::make_unique<State>()) {}
FolderListings::~FolderListings() = default;

namespace {

// The listing of `base`, read once for all the matches that share `listings` (when given), noted in `trace`.
std::shared_ptr<const Listing> list_directory(const std::string& base, GlobTrace* trace,
                                              FolderListings::State* listings)
{
    std::shared_ptr<const Listing> listing;
    if (listings == nullptr) {
        listing = std::make_shared<const Listing>(read_directory(base));
    } else {
        FolderListings::State::Shared* shared = &listings->shared(base);
        std::call_once(shared->read, [&] { shared->listing = std::make_shared<const Listing>(read_directory(base)); });
        listing = shared->listing;
    }
    if (trace)
        (listing->opened ? trace->listed : trace->missing).push_back(base);
    return listing;
}

class Walker {
public:
    Walker(const std::vector<Component>& components, GlobTrace* trace, FolderListings::State* listings)
        : components_(components), trace_(trace), listings_(listings)
    {
    }

    void step(const std::string& base, std::size_t index)
    {
        if (index == components_.size()) {
            struct stat status {};
            if (!base.empty() && ::lstat(base.c_str(), &status) == 0)
                found_.push_back(base);
            else if (trace_)
                trace_->missing.push_back(base);
            return;
        }
        const Component& component = components_[index];
        bool last = index + 1 == components_.size();
        switch (component.kind) {
        case ComponentKind::Literal:
            step(join(base, component.text), index + 1);
            break;
        case ComponentKind::Wildcard: {
            const std::shared_ptr<const Listing> listing = list_directory(base, trace_, listings_);
            for (const Entry& entry : listing->entries) {
                if (!match_component(component.text, entry.name))
                    continue;
                std::string path = join(base, entry.name);
                if (last)
                    found_.push_back(std::move(path));
                else if (maybe_directory(path, entry.type))
                    step(path, index + 1);
            }
            break;
        }
        case ComponentKind::Recursive:
            descend(base, index);
            break;
        }
    }

    std::vector<std::string> take() { return std::move(found_); }

private:
    // The recursive component `index` at the folder `base`: zero more levels here, then one more level into
    // each subfolder. Whatever route led here (a link, a cycle, an earlier `**` that already spans these
    // levels), a folder is walked once per recursive component: what follows from it is the same each time.
    void descend(const std::string& base, std::size_t index)
    {
        struct stat status {};
        if (::stat(directory_of(base), &status) != 0 || !S_ISDIR(status.st_mode)) {
            if (trace_)
                trace_->missing.push_back(base);
            return;
        }
        if (!walked_.insert({status.st_dev, status.st_ino, index}).second)
            return;
        step(base, index + 1);
        const std::shared_ptr<const Listing> listing = list_directory(base, trace_, listings_);
        for (const Entry& entry : listing->entries) {
            if (entry.type == DT_DIR || entry.type == DT_LNK || entry.type == DT_UNKNOWN)
                descend(join(base, entry.name), index);
        }
    }

    const std::vector<Component>& components_;
    GlobTrace* trace_;
    FolderListings::State* listings_;
    std::vector<std::string> found_;
    std::unordered_set<WalkState, WalkStateHash> walked_;
};

// Paths compared component by component: a separator sorts below every other byte.
bool component_order(const std::string& a, const std::string& b)
{
    const auto [in_a, in_b] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    if (in_b == b.end())
        return false; // equal, or `b` leads `a`
    if (in_a == a.end())
        return true;
    auto key = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
    return key(*in_a) < key(*in_b);
}

// Paths found, in component order and each once. A walk mostly finds them in that order already.
std::vector<std::string> in_component_order(std::vector<std::string> found)
{
    if (!std::is_sorted(found.begin(), found.end(), component_order))
        std::sort(found.begin(), found.end(), component_order);
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

// The components of `pattern`, split at `/`; none when the pattern is invalid (empty, holding a NUL, `**`
// inside a longer component, an unclosed `[`).
std::optional<std::vector<Component>> components_of(std::string_view pattern)
{
    if (pattern.empty() || pattern.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::vector<Component> components;
    for (std::string_view text : split_at(pattern, '/')) {
        if (text.empty())
            continue;
        if (text == "**") {
            components.push_back({ComponentKind::Recursive, std::string(text)});
        } else if (text.find("**") != std::string_view::npos) {
            return std::nullopt;
        } else if (has_wildcard(text)) {
            if (!wildcard_is_valid(text))
                return std::nullopt;
            components.push_back({ComponentKind::Wildcard, std::string(text)});
        } else {
            components.push_back({ComponentKind::Literal, std::string(text)});
        }
    }
    return components;
}

} // namespace

bool match_component(std::string_view pattern, std::string_view name)
{
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t star_p = std::string_view::npos;
    std::size_t star_n = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star_p = ++p;
            star_n = n;
            continue;
        }
        std::size_t name_length = unit_length(name, n);
        if (p < pattern.size()) {
            std::size_t pattern_length = 0;
            bool matched = false;
            if (pattern[p] == '?') {
                matched = true;
                pattern_length = 1;
            } else if (pattern[p] == '[') {
                std::size_t end = class_end(pattern, p);
                if (end == std::string_view::npos)
                    return false;
                matched = class_matches(pattern, p, end, unit_value(name, n, name_length));
                pattern_length = end - p;
            } else {
                pattern_length = unit_length(pattern, p);
                matched = pattern.substr(p, pattern_length) == name.substr(n, name_length);
            }
            if (matched) {
                p += pattern_length;
                n += name_length;
                continue;
            }
        }
        if (star_p == std::string_view::npos)
            return false;
        p = star_p;
        star_n += unit_length(name, star_n);
        n = star_n;
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

std::string glob_escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '*' || c == '?' || c == '[') {
            out += '[';
            out += c;
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<char> glob_escaped_char_at(std::string_view pattern, std::size_t pos)
{
    if (pos + 3 > pattern.size() || pattern[pos] != '[' || pattern[pos + 2] != ']')
        return std::nullopt;
    char c = pattern[pos + 1];
    if (c != '*' && c != '?' && c != '[')
        return std::nullopt;
    return c;
}

// A folder to walk from, and the component that stands there, with what the walk notes before it; or only
// what the levels walked already noted after the parts before it.
struct GlobWalk::Part {
    std::string base;
    std::size_t index = 0;
    bool noted_only = false;
    GlobTrace lead;  // noted before this part's walk, by the levels walked already
    GlobTrace trace; // noted by its walk
    std::vector<std::string> found;
};

struct GlobWalk::State {
    FolderListings::State* listings = nullptr;
    std::vector<Component> components;
    std::vector<std::string> found; // found by the levels walked already
    std::vector<Part> parts;        // in walk order
};

namespace {

void append_trace(GlobTrace& to, GlobTrace& from)
{
    to.listed.insert(to.listed.end(), std::make_move_iterator(from.listed.begin()),
                     std::make_move_iterator(from.listed.end()));
    to.missing.insert(to.missing.end(), std::make_move_iterator(from.missing.begin()),
                      std::make_move_iterator(from.missing.end()));
    from = {};
}

} // namespace

GlobWalk::GlobWalk(std::string_view pattern, FolderListings* listings) : state_(std::make_unique<State>())
{
    if (listings != nullptr)
        state_->listings = listings->state_.get();
    std::optional<std::vector<Component>> parsed = components_of(pattern);
    if (!parsed)
        return;
    const std::vector<Component>& components = state_->components = std::move(*parsed);
    std::string root = pattern.front() == '/' ? "/" : "";
    if (components.empty()) {
        if (!root.empty())
            state_->found.push_back(std::move(root));
        return;
    }
    state_->parts.push_back({std::move(root), 0, false, {}, {}, {}});
    // A recursive component shares what it walked with every route of the match: such a pattern is one part.
    if (std::any_of(components.begin(), components.end(),
                    [](const Component& c) { return c.kind == ComponentKind::Recursive; }))
        return;
    // Level by level, as `Walker::step` goes: a part's literal components, then the listing of its wildcard
    // component's folder, whose entries that match are found (the last component) or the next level's parts.
    // What a level notes leads the next part made after it, so that the traces follow in walk order.
    auto walking_parts = [this] {
        return static_cast<std::size_t>(std::count_if(state_->parts.begin(), state_->parts.end(),
                                                      [](const Part& part) { return !part.noted_only; }));
    };
    for (std::size_t walking = 1; walking > 0 && walking < wanted_parts; walking = walking_parts()) {
        std::vector<Part> level;
        GlobTrace pending;
        for (Part& part : state_->parts) {
            append_trace(pending, part.lead);
            if (part.noted_only)
                continue;
            std::string base = std::move(part.base);
            std::size_t index = part.index;
            while (index < components.size() && components[index].kind == ComponentKind::Literal)
                base = join(base, components[index++].text);
            if (index == components.size()) {
                struct stat status {};
                if (!base.empty() && ::lstat(base.c_str(), &status) == 0)
                    state_->found.push_back(std::move(base));
                else
                    pending.missing.push_back(std::move(base));
                continue;
            }
            const bool last = index + 1 == components.size();
            const std::shared_ptr<const Listing> listing = list_directory(base, &pending, state_->listings);
            for (const Entry& entry : listing->entries) {
                if (!match_component(components[index].text, entry.name))
                    continue;
                std::string path = join(base, entry.name);
                if (last) {
                    state_->found.push_back(std::move(path));
                } else if (maybe_directory(path, entry.type)) {
                    level.push_back({std::move(path), index + 1, false, std::move(pending), {}, {}});
                    pending = {};
                }
            }
        }
        if (!pending.listed.empty() || !pending.missing.empty())
            level.push_back({{}, 0, true, std::move(pending), {}, {}});
        state_->parts = std::move(level);
    }
}

GlobWalk::GlobWalk(GlobWalk&&) noexcept = default;
GlobWalk& GlobWalk::operator=(GlobWalk&&) noexcept = default;
GlobWalk::~GlobWalk() = default;

std::size_t GlobWalk::parts() const { return state_->parts.size(); }

void GlobWalk::walk(std::size_t part)
{
    Part& from = state_->parts[part];
    if (from.noted_only)
        return;
    Walker walker(state_->components, &from.trace, state_->listings);
    walker.step(from.base, from.index);
    from.found = walker.take();
}

std::vector<std::string> GlobWalk::take(GlobTrace* trace)
{
    std::vector<std::string> found = std::move(state_->found);
    if (trace) {
        *trace = {};
        for (Part& part : state_->parts) {
            append_trace(*trace, part.lead);
            append_trace(*trace, part.trace);
        }
    }
    for (Part& part : state_->parts)
        found.insert(found.end(), std::make_move_iterator(part.found.begin()), std::make_move_iterator(part.found.end()));
    state_ = std::make_unique<State>();
    return in_component_order(std::move(found));
}

namespace {

std::vector<std::string> traced_glob(std::string_view pattern, GlobTrace* trace)
{
    std::optional<std::vector<Component>> components = components_of(pattern);
    if (!components)
        return {};
    std::string root = pattern.front() == '/' ? "/" : "";
    if (components->empty())
        return root.empty() ? std::vector<std::string>{} : std::vector<std::string>{root};

    Walker walker(*components, trace, nullptr);
    walker.step(root, 0);
    return in_component_order(walker.take());
}

} // namespace

std::vector<std::string> glob_paths(std::string_view pattern) { return traced_glob(pattern, nullptr); }

std::vector<std::string> glob_paths(std::string_view pattern, GlobTrace& trace) { return traced_glob(pattern, &trace); }

} // namespace veloxa::model
