#pragma once

#include "model/reader_state.hpp"

#include <optional>
#include <string>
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
    void keep_carried_meta(const model::CarriedMetaMap& meta);
    const std::optional<model::CarriedMetaMap>& carried_meta_before() const { return carried_meta_; }

    // A file's set of line ids, as it stood before the pass added to it (`mark` of the set; none: the pass
    // made it). Noted once per file, before its first addition.
    void line_ids_from(const std::string& file, std::optional<std::size_t> mark);
    // A file's whole set of line ids, dropped because the file shrank (before any id was added to it).
    void line_ids_dropped(const std::string& file, model::LineIdSet ids);
    // A project root that the pass set; `before` is what stood there (none: the directory was new).
    void root_set(const std::string& dir, std::optional<std::string> before);

    // Puts every change back into the maps the pass changed, the latest first.
    void restore(const model::TranscriptMaps& maps) &&;

private:
    std::optional<model::CarriedMetaMap> carried_meta_;
    std::vector<std::pair<std::string, std::optional<std::size_t>>> line_id_marks_;
    std::vector<std::pair<std::string, model::LineIdSet>> dropped_line_ids_;
    std::vector<std::pair<std::string, std::optional<std::string>>> roots_;
};

} // namespace veloxa::ingest
