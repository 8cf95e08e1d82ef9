#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veloxa::ingest {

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
// recursive step never enters a directory (device and inode) it has already entered.
std::vector<std::string> glob_paths(std::string_view pattern);

} // namespace veloxa::ingest
