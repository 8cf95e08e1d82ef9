/*
 * Cleans up and enriches the records of a transcript scan. `drop_given_way` removes the records
 * marked as giving way and renumbers every position that points at the rest. `project_dir_of`
 * takes a project folder name from a transcript path. `ProjectRootLearner::learn` fills or narrows
 * a record's project from the root learned for its folder, logging each change to an undo log and
 * a change list.
 */
#include "ingest/claude_code_fixes.hpp"

#include "model/split.hpp"
#include "parsers/parse_helpers.hpp"

#include <algorithm>

namespace veloxa::ingest {

void SideCopies::drop_given_way(ScanOutput& out)
{
    if (given_way_.empty())
        return;
    // Sorting is needed for `binary_search` and `lower_bound`.
    std::sort(given_way_.begin(), given_way_.end());
    auto dropped = [this](std::size_t record) {
        return std::binary_search(given_way_.begin(), given_way_.end(), record);
    };
    // A kept record's new index is its old one minus the dropped indices below it: with {1,3}
    // dropped, record 4 becomes 2.
    auto moved = [this](std::size_t record) {
        return record - static_cast<std::size_t>(std::lower_bound(given_way_.begin(), given_way_.end(), record) -
                                                 given_way_.begin());
    };
    ResponseList kept;
    kept.reserve(out.responses.size());
    out.responses.for_each([&](std::size_t, std::size_t record, std::string_view packed) {
        if (!dropped(record))
            kept.add(moved(record), packed);
    });
    out.responses = std::move(kept);
    std::size_t to = 0;
    for (std::size_t record = 0; record < out.records.size(); ++record)
        if (!dropped(record))
            out.records[to++] = std::move(out.records[record]);
    out.records.resize(to);
    for (std::vector<std::size_t>* positions : {&out.file_timed, &out.reread}) {
        // Erasing first matters, because `dropped` must test the old indices before they are
        // renumbered.
        std::erase_if(*positions, dropped);
        for (std::size_t& position : *positions)
            position = moved(position);
    }
    given_way_.clear();
}

std::optional<std::string> project_dir_of(std::string_view file_path)
{
    std::string_view after; // the component after the one looked at
    // Walks the components from the end, so the "projects" nearest the file wins. For
    // ".../projects/-x/a.jsonl" the result is "-x". Empty components from repeated slashes are
    // skipped.
    for (std::size_t end = file_path.size(); end > 0;) {
        const std::size_t slash = file_path.rfind('/', end - 1);
        const std::size_t from = slash == std::string_view::npos ? 0 : slash + 1;
        const std::string_view name = file_path.substr(from, end - from);
        if (name == "projects")
            return after.empty() ? std::nullopt : std::optional<std::string>(after);
        if (!name.empty())
            after = name;
        if (slash == std::string_view::npos)
            break;
        end = slash;
    }
    return std::nullopt;
}

void ProjectRootLearner::learn(const std::string& dir, model::UsageRecord& record)
{
    // With no project of its own, the record takes the folder's learned root, or else the folder
    // itself.
    if (record.project.empty()) {
        auto known = roots_.find(dir);
        record.project = known != roots_.end() ? known->second : dir;
        return;
    }
    std::string shown = parsers::display_path(record.project);
    auto known = roots_.find(dir);
    if (known == roots_.end()) {
        // The nullopt tells the undo log that no root existed before.
        undo_.root_set(dir, std::nullopt);
        roots_.emplace(dir, shown);
        changed_roots_.emplace_back(dir, shown);
        record.project = std::move(shown);
        return;
    }
    const std::string& root = known->second;
    std::vector<std::string_view> a = model::split_at(root, '/');
    std::vector<std::string_view> b = model::split_at(shown, '/');
    std::size_t same = 0;
    while (same < a.size() && same < b.size() && a[same] == b[same])
        ++same;
    std::string common;
    for (std::size_t k = 0; k < same; ++k) {
        if (k > 0)
            common += '/';
        common.append(a[k]);
    }
    // The root only narrows, to the components both paths share: "/a/b/c" and "/a/b/d" give
    // "/a/b". With nothing shared, the root is kept.
    if (common.empty() || common == root) {
        record.project = root;
        return;
    }
    undo_.root_set(dir, known->second);
    known->second = common;
    changed_roots_.emplace_back(dir, common);
    record.project = std::move(common);
}

} // namespace veloxa::ingest
