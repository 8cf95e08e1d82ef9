/*
 * Keeps the records of refused passes shown in the record list until a pass is stored:
 * show_unstored adds the ones the list lacks, settle_unstored matches the shown ones against a
 * stored pass and hands back the rest, and withdraw_unstored takes all of them back out. The shown
 * vector and the list are both kept sorted by `t`, so each lookup narrows to the records of equal
 * time with equal_range and then compares whole records with find.
 */
#include "state/unstored_records.hpp"

#include "state/superseded_records.hpp"

#include <algorithm>

namespace veloxa::state {

namespace {

bool earlier(const model::UsageRecord& a, const model::UsageRecord& b) { return a.t < b.t; }

// Where `record` lies among the time-sorted `records`, or their end.
std::vector<model::UsageRecord>::iterator find_sorted(std::vector<model::UsageRecord>& records,
                                                      const model::UsageRecord& record)
{
    auto [first, last] = std::equal_range(records.begin(), records.end(), record, earlier);
    auto found = std::find(first, last, record);
    return found == last ? records.end() : found;
}

} // namespace

bool room_to_show(const AppState& state, std::size_t count)
{
    // `count` is checked first so the subtraction cannot wrap: with count 200001, `200000 - count`
    // would turn into a huge unsigned value and let any list through.
    return count <= most_unstored_records && state.unstored.size() <= most_unstored_records - count;
}

RecordChange show_unstored(AppState& state, std::span<const model::UsageRecord> read)
{
    std::vector<model::UsageRecord>& shown = state.unstored;
    RecordChange change;
    std::lock_guard lock(state.records_mutex);
    const std::vector<model::UsageRecord>& list = state.records.list();
    for (const model::UsageRecord& record : read) {
        // The cap counts the records added in this call too, so a read of 300000 new records into
        // an empty list shows 200000 and leaves the rest unseen.
        if (shown.size() + change.added.size() >= most_unstored_records)
            break;
        model::UsageRecord stored = stored_form(record);
        // Shown already, or listed as stored (a reader may offer a stored record again, which the store
        // refuses).
        auto [first, last] = std::equal_range(list.begin(), list.end(), stored, earlier);
        if (std::find(first, last, stored) != last || find_sorted(shown, stored) != shown.end() ||
            std::find(change.added.begin(), change.added.end(), stored) != change.added.end())
            continue;
        change.added.push_back(std::move(stored));
    }
    if (change.added.empty())
        return change;
    shown.insert(shown.end(), change.added.begin(), change.added.end());
    // Sorting after the append restores the time order that equal_range needs in every later
    // lookup.
    std::stable_sort(shown.begin(), shown.end(), earlier);
    state.records.add(change.added);
    return change;
}

std::vector<model::UsageRecord> settle_unstored(AppState& state, std::vector<model::UsageRecord>& added)
{
    std::vector<model::UsageRecord>& shown = state.unstored;
    if (shown.empty())
        return {};
    // One flag per shown record, so two equal records in `added` take two different shown ones and
    // not the same one twice.
    std::vector<bool> accepted(shown.size());
    std::erase_if(added, [&](const model::UsageRecord& record) {
        auto [first, last] = std::equal_range(shown.begin(), shown.end(), record, earlier);
        for (auto at = first; at != last; ++at) {
            const auto place = static_cast<std::size_t>(at - shown.begin());
            if (!accepted[place] && *at == record) {
                accepted[place] = true;
                return true;
            }
        }
        return false;
    });
    std::vector<model::UsageRecord> refused;
    for (std::size_t place = 0; place < shown.size(); ++place) {
        if (!accepted[place])
            refused.push_back(std::move(shown[place]));
    }
    shown.clear();
    return refused;
}

std::vector<model::UsageRecord> withdraw_unstored(AppState& state)
{
    std::vector<model::UsageRecord> withdrawn = std::exchange(state.unstored, {});
    if (!withdrawn.empty()) {
        std::lock_guard lock(state.records_mutex);
        remove_superseded(state.records.edit(), withdrawn);
    }
    return withdrawn;
}

} // namespace veloxa::state
