#pragma once

#include <cstdint>
#include <string>

namespace veloxa::ingest {

// A session's figures by the rules Veloxa counted OpenCode by before: a fork's copies of its source's
// messages counted in the fork as well, and the output taken as stored, without the reasoning that newer
// releases store apart from it.
struct OlderTotals {
    std::int64_t input = 0; // without the cache
    std::int64_t output = 0;
    std::int64_t cache_read = 0;
    std::int64_t cache_write = 0;
};

// One OpenCode session's totals as its store holds them: the session's own token columns, or the sums over
// its assistant messages where OpenCode kept no such columns yet.
struct SessionTotals {
    std::string id;
    std::string model;     // the model as stored: a name, or JSON naming one
    std::int64_t time = 0; // when the session was last updated: seconds, milliseconds or nothing usable
    std::int64_t input = 0; // without the cache
    std::int64_t output = 0;
    std::int64_t cache_read = 0;
    std::int64_t cache_write = 0;
    std::string directory; // the working directory, perhaps as a file:// address
    OlderTotals older;     // for totals stored by the older rules: the growth since is taken by them
};

} // namespace veloxa::ingest
