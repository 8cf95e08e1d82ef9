#pragma once

#include "model/reader_state.hpp"

#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace veloxa::ingest {

// What one pass of the transcript reader changed in the reader state it carries from pass to pass, so that a
// pass whose results could not be stored is taken back and the maps are exactly as before it. Only what the
// pass changed is kept: an idle pass records nothing, a pass that reads a few lines a handful of entries.
class ReaderUndo {
public:
    // The metadata map as it was before the pass read any line. The parsers may touch any key of it, so it
    // is kept whole, once, and only by a pass that reads something (the map holds a few entries per rollout).
    void keep_codex_meta(const model::CodexMetaMap& meta);
    const std::optional<model::CodexMetaMap>& codex_meta_before() const { return codex_meta_; }

    // A line id that the pass added to a file's set.
    void line_id_added(const std::string& file, const std::string& id);
    // A file's whole set of line ids, dropped because the file shrank (before any id was added to it).
    void line_ids_dropped(const std::string& file, std::unordered_set<std::string> ids);
    // A project root that the pass set; `before` is what stood there (none: the directory was new).
    void root_set(const std::string& dir, std::optional<std::string> before);

    // Puts every change back, the latest first.
    void restore(model::CodexMetaMap& meta, model::SeenIds& seen, model::ProjectRoots& roots) &&;

private:
    std::optional<model::CodexMetaMap> codex_meta_;
    std::vector<std::pair<std::string, std::string>> added_line_ids_;
    std::vector<std::pair<std::string, std::unordered_set<std::string>>> dropped_line_ids_;
    std::vector<std::pair<std::string, std::optional<std::string>>> roots_;
};

} // namespace veloxa::ingest
