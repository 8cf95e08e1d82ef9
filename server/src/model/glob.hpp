#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veloxa::model {

// Whether one path component matches a wildcard: `*` any run of characters (names that begin with a dot
// included), `?` one character, `[abc]`, `[a-z]`, `[!...]` one character of (or not of) a set. Case-sensitive;
// characters are UTF-8 sequences, a byte that begins none counts as one character. A malformed class (no
// closing `]`) matches nothing.
bool match_component(std::string_view pattern, std::string_view name);

// Every path of the file system that `pattern` matches. Components are split at `/`; a component `**` stands
// for zero or more directory levels. A relative pattern is matched from the working directory and gives
// relative paths. The result holds each path once, ordered by its components compared as bytes (so "a/x"
// comes before "a.jsonl"). An invalid pattern (empty, `**` inside a longer component, an unclosed `[`) and
// directories that cannot be read give fewer paths, never an error. Symbolic links are followed, but a
// recursive component walks each directory (device and inode) at most once, however many links, cycles or
// other `**` lead there: the cost grows with the directories and files, not with the number of `**`.
std::vector<std::string> glob_paths(std::string_view pattern);

// `text` as a pattern that matches only itself: each `*`, `?` and `[` becomes a class of that one character
// ("[*]", "[?]", "[[]"); every other character stands for itself already.
std::string glob_escape(std::string_view text);

// The character that an escape of `glob_escape` at `pos` of `pattern` stands for, or none when no such
// escape begins there.
std::optional<char> glob_escaped_char_at(std::string_view pattern, std::size_t pos);

// The folders one match looked into, for a caller that watches them for changes: `listed` were read,
// `missing` could not be (absent, not a folder, unreadable), nor a literal last component that was absent.
struct GlobTrace {
    std::vector<std::string> listed;
    std::vector<std::string> missing;
};

// As `glob_paths`, and notes in `trace` where the match looked.
std::vector<std::string> glob_paths(std::string_view pattern, GlobTrace& trace);

// The folder listings that several matches made at one moment share: each folder is read once for all of
// them, as it stood when the first asked (a transcript folder matches several patterns, one per depth).
// Safe to use from several threads at once; it holds every listing until it is destroyed.
class FolderListings {
public:
    FolderListings();
    FolderListings(const FolderListings&) = delete;
    FolderListings& operator=(const FolderListings&) = delete;
    ~FolderListings();

    struct State;

private:
    friend class GlobWalk;
    std::unique_ptr<State> state_;
};

// One match of `glob_paths` walked in parts that may run side by side: the first levels of the match are walked
// at once, down to the level that has a few folders to walk from, then one part for each of them, the walk
// below it. `take` gives the paths and the trace that `glob_paths` gives. A pattern with a recursive component
// is walked in one part.
class GlobWalk {
public:
    // With `listings`, the folders it lists are read through them, which must outlive the walk.
    explicit GlobWalk(std::string_view pattern, FolderListings* listings = nullptr);
    GlobWalk(GlobWalk&&) noexcept;
    GlobWalk& operator=(GlobWalk&&) noexcept;
    ~GlobWalk();

    std::size_t parts() const;
    // Walks one part; calls for different parts may run at once.
    void walk(std::size_t part);
    // Once every part was walked: the paths, and where the match looked when `trace` is given.
    std::vector<std::string> take(GlobTrace* trace = nullptr);

private:
    struct Part;
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace veloxa::model
