#pragma once

#include "ingest/opencode_storage.hpp"
#include "model/file_io.hpp"
#include "model/reader_state.hpp"
#include "model/usage_record.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veloxa::ingest {

// The result of one reading of OpenCode's database.
struct OpenCodeScan {
    std::vector<model::UsageRecord> records; // one per session whose totals grew, in the query's row order
    bool changed = false;                    // some session's totals in the state were replaced
    // For each session whose totals were replaced, what the state held before (none: the session was new),
    // so that a reading whose records could not be stored can be taken back (`undo_opencode_scan`).
    std::vector<std::pair<std::string, std::optional<std::vector<std::int64_t>>>> previous;
};

// Puts the totals that `scan` replaced back into `state`.
void undo_opencode_scan(model::OpenCodeState& state, OpenCodeScan& scan);

// Records: each session's growth becomes a record. Baseline: the current totals are taken over silently.
enum class OpenCodeMode { Records, Baseline };

// Turns the growth of every session's totals since the state's last figures into one usage record (agent 4),
// in the order given, and takes the totals into `state`. For totals the state holds by the older rules, the
// growth is that of the session's `older` figures.
OpenCodeScan count_session_growth(const std::vector<SessionTotals>& sessions, model::OpenCodeState& state,
                                  OpenCodeMode mode);

using model::FileSignature;

// One database file and its write-ahead log as a reading saw them.
struct OpenCodeDatabaseSeen {
    std::string path;
    FileSignature database;
    FileSignature wal;

    bool operator==(const OpenCodeDatabaseSeen&) const = default;
};

// The databases and their write-ahead logs as they were at the last complete reading. While none changed and
// no database came or went, a reading is skipped (its result would be the same), except once a minute. Keep
// one next to the `OpenCodeState` it belongs to, and reset it whenever that state is replaced or cleared.
// What a session's messages hold beyond what counts (a fork's copies, the reasoning older releases held in
// the output), for a database whose sessions keep totals, with the session's row as it was when worked out.
struct OpenCodeExcess {
    std::string row;
    std::array<std::int64_t, 6> figures{}; // input, output, reasoning, cache read, cache write of the copies;
                                           // the reasoning held in the output
};

struct OpenCodeWatch {
    std::optional<std::vector<OpenCodeDatabaseSeen>> databases;
    // By database, then by session: worked out again only for a session whose row changed, so that a reading
    // reads only the messages of the sessions that changed.
    std::map<std::string, std::map<std::string, OpenCodeExcess>> excess;
    std::chrono::steady_clock::time_point last_read{};
    OpenCodeStorageWatch storage; // while there is no database
};

// The longest a database that looks unchanged goes without being read.
inline constexpr std::chrono::seconds opencode_forced_read_interval{60};

// The data directory joined with "opencode/opencode.db": XDG_DATA_HOME when set and valid UTF-8 (even when
// empty), else HOME + "/.local/share". Worked out afresh on every call.
std::filesystem::path opencode_db_path();

// Every database file OpenCode may keep its sessions in, each once, in the order of the assistant table's
// patterns: opencode.db, the other channels' opencode-<channel>.db beside it, and the file OPENCODE_DB names.
// Only files that exist.
std::vector<std::string> opencode_db_files();

// Reads the `session` table of each of OpenCode's databases from a private snapshot and turns the growth of
// every session's totals since the state's last figures into one usage record (agent 4); a session that two
// databases hold counts once, by the more recently updated of the two. `state` is read and
// updated in place. Never fails: a missing, unreadable, damaged or incompatible database gives an empty
// result and leaves `state` as it was. With `watch`, an unchanged database is not read again (see
// OpenCodeWatch); without it, every call reads.
OpenCodeScan read_opencode_db(model::OpenCodeState& state, OpenCodeMode mode, OpenCodeWatch& watch);
OpenCodeScan read_opencode_db(model::OpenCodeState& state, OpenCodeMode mode);

} // namespace veloxa::ingest
