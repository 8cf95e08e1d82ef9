// Shows the records of passes that the store refused, by the store's own rules, until a pass is stored:
// a record the list holds is not shown again, a grown response replaces the one that counted it, and once
// the store takes a pass, each shown record stays or leaves as the store decides.
#include "state/pass/unstored_records.hpp"

#include "ingest/response_keys.hpp"
#include "state/pass/record_origins.hpp"
#include "state/store/store.hpp"
#include "state/store/store_rows.hpp"
#include "state/superseded_records.hpp"

#include <algorithm>
#include <optional>

namespace veloxa::state {

namespace {

bool earlier(const model::UsageRecord& a, const model::UsageRecord& b) { return a.t < b.t; }

// Whether the time-sorted `records` hold a record of the same usage: agent, time, session and counts (the
// store's re-read rule, for records read again with a model or project learned since).
bool holds_usage(std::span<const model::UsageRecord> records, const model::UsageRecord& record)
{
    auto [first, last] = std::equal_range(records.begin(), records.end(), record, earlier);
    return std::any_of(first, last, [&](const model::UsageRecord& listed) {
        return listed.agent == record.agent && listed.session == record.session && listed.input == record.input &&
               listed.output == record.output && listed.cached == record.cached;
    });
}

bool listed_by(ShowRule rule, std::span<const model::UsageRecord> records, const model::UsageRecord& record)
{
    return holds_record(records, record) || (rule == ShowRule::reread && holds_usage(records, record));
}

// Takes out of `from` one record equal to each of `those`; gives back those of `those` it found none for.
std::vector<model::UsageRecord> take_out_each(std::vector<model::UsageRecord>& from,
                                              std::vector<model::UsageRecord> those)
{
    if (those.empty())
        return those;
    std::stable_sort(those.begin(), those.end(), earlier);
    std::vector<bool> found(those.size());
    std::erase_if(from, [&](const model::UsageRecord& record) {
        auto [first, last] = std::equal_range(those.begin(), those.end(), record, earlier);
        for (auto at = first; at != last; ++at) {
            const auto place = static_cast<std::size_t>(at - those.begin());
            if (!found[place] && *at == record) {
                found[place] = true;
                return true;
            }
        }
        return false;
    });
    std::vector<model::UsageRecord> left;
    for (std::size_t place = 0; place < those.size(); ++place) {
        if (!found[place])
            left.push_back(std::move(those[place]));
    }
    return left;
}

// The response keys of `read` unpacked, empty for a record of none.
std::vector<std::string> unpacked_keys(std::span<const ReadRecord> read)
{
    std::vector<std::string> keys(read.size());
    for (std::size_t k = 0; k < read.size(); ++k) {
        if (!read[k].packed_response_key.empty())
            ingest::unpack_key(read[k].packed_response_key, keys[k]);
    }
    return keys;
}

// For each response of `read` that no shown record counts: the record the store counts for it, if any. The
// store is only read (a store that refuses writes may still be read); what it cannot tell counts as none.
std::vector<std::optional<model::UsageRecord>> counted_by_store(AppState& state,
                                                                const std::vector<std::string>& keys)
{
    std::vector<std::optional<model::UsageRecord>> counted(keys.size());
    const bool any_new_response = std::any_of(keys.begin(), keys.end(), [&](const std::string& key) {
        return !key.empty() && !state.unstored.responses.contains(key);
    });
    if (!state.store || !any_new_response)
        return counted;
    StoreSession session(*state.store);
    if (const model::Result<bool> has_keys = holds_response_keys(session); !has_keys || !*has_keys)
        return counted;
    model::RecentTexts recent;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        if (keys[k].empty() || state.unstored.responses.contains(keys[k]))
            continue;
        model::Result<std::optional<StoredRecord>> found = stored_response(session, keys[k], recent);
        if (found && *found)
            counted[k] = std::move((*found)->record);
    }
    return counted;
}

} // namespace

std::vector<ReadRecord> copy_to_show(const UnstoredRecords& unstored, std::span<const model::UsageRecord> listed,
                                     const ingest::ScanOutput& scan, std::span<const model::UsageRecord> opencode,
                                     ShowRule rule, bool refused_before, std::size_t most)
{
    std::vector<ReadRecord> read;
    const std::size_t count = scan.records.size() + opencode.size();
    const std::size_t room = most - std::min(most, unstored.shown.size());
    if (count == 0 || room == 0 || (!refused_before && (count > room || rule == ShowRule::reread)))
        return read;
    read.reserve(std::min(count, room));
    RecordOrigins origins(scan);
    for (std::size_t k = 0; k < scan.records.size() && read.size() < room; ++k) {
        const RecordOrigin origin = origins.of(k);
        const ShowRule record_rule = origin.reread ? ShowRule::reread : rule;
        if (record_rule == ShowRule::reread && origin.file_timed)
            continue;
        if (!listed_by(record_rule, listed, scan.records[k]))
            read.push_back({scan.records[k], origin.packed_response_key});
    }
    for (std::size_t k = 0; k < opencode.size() && read.size() < room; ++k) {
        if (!holds_record(listed, opencode[k]))
            read.push_back({opencode[k], {}});
    }
    return read;
}

RecordChange show_unstored(AppState& state, std::span<const ReadRecord> read, ShowRule rule, std::size_t most)
{
    UnstoredRecords& unstored = state.unstored;
    const std::vector<std::string> keys = unpacked_keys(read);
    // Asked before the list is locked: the store's lock is never taken with it.
    std::vector<std::optional<model::UsageRecord>> counted = counted_by_store(state, keys);

    RecordChange change;
    std::vector<model::UsageRecord> unshown; // shown records whose response grew
    std::vector<model::UsageRecord> hidden;  // stored records whose response grew
    std::lock_guard lock(state.records_mutex);
    const std::vector<model::UsageRecord>& list = state.records.list();
    for (std::size_t k = 0; k < read.size(); ++k) {
        if (unstored.shown.size() + change.added.size() - unshown.size() >= most)
            break;
        model::UsageRecord stored = stored_form(read[k].record);
        // Shown already or listed as stored (a reader may offer a stored record again, which the store
        // refuses), or read twice.
        if (listed_by(rule, list, stored) ||
            std::find(change.added.begin(), change.added.end(), stored) != change.added.end())
            continue;
        if (!keys[k].empty()) {
            auto shown = unstored.responses.find(keys[k]);
            if (shown != unstored.responses.end()) {
                if (!model::shows_more_than(stored, shown->second))
                    continue;
                model::UsageRecord grown_from = std::exchange(shown->second, stored);
                if (auto just_shown = std::find(change.added.begin(), change.added.end(), grown_from);
                    just_shown != change.added.end())
                    change.added.erase(just_shown);
                else
                    unshown.push_back(std::move(grown_from));
            } else {
                if (counted[k]) {
                    if (!model::shows_more_than(stored, *counted[k]))
                        continue;
                    if (holds_record(list, *counted[k]))
                        hidden.push_back(*counted[k]);
                }
                unstored.responses.emplace(keys[k], stored);
            }
        }
        change.added.push_back(std::move(stored));
    }
    if (change.added.empty())
        return change;
    take_out_each(unstored.shown, unshown);
    change.replaced = std::move(unshown);
    change.replaced.insert(change.replaced.end(), hidden.begin(), hidden.end());
    if (!change.replaced.empty())
        remove_superseded(state.records.edit(), change.replaced);
    unstored.hidden.insert(unstored.hidden.end(), hidden.begin(), hidden.end());
    unstored.shown.insert(unstored.shown.end(), change.added.begin(), change.added.end());
    std::stable_sort(unstored.shown.begin(), unstored.shown.end(), earlier);
    state.records.add(change.added);
    return change;
}

SettledRecords settle_unstored(AppState& state, std::vector<model::UsageRecord>& added,
                               std::vector<model::UsageRecord>& replaced)
{
    UnstoredRecords& unstored = state.unstored;
    SettledRecords settled;
    if (unstored.empty())
        return settled;
    std::vector<model::UsageRecord> not_added = take_out_each(added, std::move(unstored.shown));
    std::vector<model::UsageRecord> not_replaced = take_out_each(replaced, std::move(unstored.hidden));
    unstored = {};
    if (!state.store) {
        settled.unshown = std::move(not_added);
        return settled;
    }
    // Another process may have stored what the pass read, or replaced what it would have.
    // A lookup that fails counts as no row.
    StoreSession session(*state.store);
    auto stored = [&session](const model::UsageRecord& record) {
        const model::Result<std::optional<std::int64_t>> row = stored_row(session, record);
        return row && row->has_value();
    };
    for (model::UsageRecord& shown : not_added) {
        if (!stored(shown))
            settled.unshown.push_back(std::move(shown));
    }
    for (model::UsageRecord& hidden : not_replaced) {
        if (stored(hidden))
            settled.restored.push_back(std::move(hidden));
    }
    return settled;
}

std::string refused_pass_line(std::size_t waiting, std::size_t shown, std::string_view error)
{
    return "ingest pass not stored, will retry every pass (" + std::to_string(waiting) + " records wait, " +
           std::to_string(shown) + " of them shown): " + std::string(error);
}

} // namespace veloxa::state
