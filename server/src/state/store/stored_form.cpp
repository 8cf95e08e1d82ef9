// The form in which the store keeps a record: token counts within 0..max_token_count (the first clamp of
// a store says so in the log) and texts that are valid UTF-8, each bad sequence replaced with U+FFFD, so
// that every stored row can be read back.
#include "state/store/store.hpp"

#include "model/log.hpp"
#include "model/utf8.hpp"

#include <algorithm>
#include <string>

namespace veloxa::state {

using model::UsageRecord;

namespace {

std::int64_t clamp_count(std::int64_t count)
{
    return std::clamp<std::int64_t>(count, 0, max_token_count);
}

} // namespace

bool make_text_storable(model::SharedText& text)
{
    if (model::is_valid_utf8(text))
        return true;
    text = model::utf8_lossy(text);
    return false;
}

void make_texts_storable(UsageRecord& record)
{
    for (model::SharedText* text : {&record.model, &record.session, &record.project})
        make_text_storable(*text);
}

void ClampWarning::give(const UsageRecord& record)
{
    if (!given_.exchange(true)) {
        model::log_line("token counts outside 0.." + std::to_string(max_token_count) + " clamped (model " +
                        model::escape_for_log(record.model.str()) +
                        "); this looks like a corrupt or non-token field, not real usage");
    }
}

bool clamp_token_counts(UsageRecord& record, ClampWarning& warning)
{
    bool changed = false;
    for (std::int64_t* count : {&record.input, &record.output, &record.cached}) {
        std::int64_t clamped = clamp_count(*count);
        if (clamped != *count) {
            *count = clamped;
            changed = true;
        }
    }
    if (changed)
        warning.give(record);
    return changed;
}

bool token_counts_clamped(const UsageRecord& record)
{
    return clamp_count(record.input) != record.input || clamp_count(record.output) != record.output ||
           clamp_count(record.cached) != record.cached;
}

UsageRecord stored_form(const UsageRecord& record)
{
    UsageRecord stored = record;
    for (std::int64_t* count : {&stored.input, &stored.output, &stored.cached})
        *count = clamp_count(*count);
    make_texts_storable(stored);
    return stored;
}

} // namespace veloxa::state
