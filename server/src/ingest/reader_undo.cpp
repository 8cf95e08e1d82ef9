// The undo journal of one transcript pass. A pass changes the carried reader maps in place (copying them
// whole every second cost more than everything else an idle server does); when its results cannot be
// stored, the journal puts back exactly what it changed, latest change first, so the same bytes are read
// again by the next pass with the same state.
#include "ingest/reader_undo.hpp"

#include <ranges>

namespace veloxa::ingest {

namespace {

template <typename Map, typename Value>
void put_back(Map& map, const std::string& key, std::optional<Value>&& before)
{
    if (before)
        map.insert_or_assign(key, std::move(*before));
    else
        map.erase(key);
}

} // namespace

void ReaderUndo::keep_carried_meta(const model::CarriedMetaMap& meta)
{
    if (!carried_meta_)
        carried_meta_ = meta;
}

void ReaderUndo::line_ids_from(const std::string& file, std::optional<std::size_t> mark)
{
    line_id_marks_.emplace_back(file, mark);
}

void ReaderUndo::line_ids_dropped(const std::string& file, model::LineIdSet ids)
{
    dropped_line_ids_.emplace_back(file, std::move(ids));
}

void ReaderUndo::root_set(const std::string& dir, std::optional<std::string> before)
{
    roots_.emplace_back(dir, std::move(before));
}

void ReaderUndo::restore(const model::TranscriptMaps& maps) &&
{
    if (carried_meta_)
        maps.carried_meta = std::move(*carried_meta_);
    for (auto& [dir, before] : roots_ | std::views::reverse)
        put_back(maps.roots, dir, std::move(before));
    model::SeenIds& seen = maps.seen;
    // Ids were added after any drop of the same file's set: take them out first, then give the sets back.
    for (const auto& [file, mark] : line_id_marks_ | std::views::reverse) {
        auto set = seen.by_file.find(file);
        if (set == seen.by_file.end())
            continue;
        if (mark)
            set->second.rewind(*mark);
        else
            seen.by_file.erase(set);
    }
    for (auto& [file, ids] : dropped_line_ids_)
        seen.by_file.insert_or_assign(file, std::move(ids));
}

} // namespace veloxa::ingest
