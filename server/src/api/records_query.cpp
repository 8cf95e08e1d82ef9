// The records query of `/api/records`: the query string read into its fields the way a form decoder does
// (a raw `+` is a blank, `%2B` a plus sign), local day bounds, agent/model/project filters, a stable
// sort whose ties always fall back to an ascending chain of fields, and one page of at most 500 rows.
#include "api/records_query.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <unicode/uchar.h>

#include "model/ascii.hpp"
#include "model/decimal.hpp"
#include "model/json_text.hpp"
#include "model/record_json.hpp"
#include "model/saturating.hpp"
#include "model/time_format.hpp"
#include "model/unicode_text.hpp"
#include "model/utf8.hpp"

namespace veloxa::api {

namespace {

using model::UsageRecord;

// Every page holds between 1 and 500 rows: make_records_filter clamps the requested limit, so
// limit=0 gives 1 row and limit=9999 gives 500; with no limit the page has 50.
constexpr std::uint64_t default_limit = 50;
constexpr std::uint64_t max_limit = 500;
// Passed to parse_unsigned_decimal with each agent piece; a piece that does not parse under it is
// left out of the agent set.
constexpr std::uint64_t max_agent_id = 255;
// query_rejection puts this before every reason, so a repeated key reads "Failed to deserialize
// query string: duplicate field `limit`".
constexpr std::string_view rejection_prefix = "Failed to deserialize query string: ";

// Form decoding of one key or value: `+` is a blank, `%XX` one octet; a `%` without two hex digits stays.
std::string form_decode(std::string_view text)
{
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t k = 0; k < text.size(); ++k) {
        char c = text[k];
        if (c == '+') {
            bytes.push_back(' ');
        } else if (c == '%' && k + 2 < text.size() && model::hex_digit_value(text[k + 1]) >= 0 &&
                   model::hex_digit_value(text[k + 2]) >= 0) {
            // The octet is the two digits read high then low: "%2B" gives 2*16+11 = 43, a plus
            // sign.
            bytes.push_back(
                static_cast<char>(model::hex_digit_value(text[k + 1]) * 16 + model::hex_digit_value(text[k + 2])));
            // Steps over the two digits just consumed; the loop's own increment passes the '%'.
            k += 2;
        } else {
            bytes.push_back(c);
        }
    }
    // Decoded octets need not form UTF-8 (for example "%FF"), so such text goes through
    // model::utf8_lossy instead.
    return model::is_valid_utf8(bytes) ? bytes : model::utf8_lossy(bytes);
}

// The value as the 400 message quotes it: between double quotes, `"` and `\` escaped, NUL, tab, CR and LF
// as \0 \t \r \n, any other character that does not print as \u{hex}.
std::string quote_for_message(std::string_view value)
{
    std::string out = "\"";
    std::size_t pos = 0;
    while (pos < value.size()) {
        std::size_t start = pos;
        // Advances pos past the whole code point, so start..pos spans its original bytes.
        char32_t c = model::next_code_point(value, pos);
        switch (c) {
        // Inside the switch, `continue` resumes the while loop, so these escapes skip the
        // printability test below.
        case U'"': out += "\\\""; continue;
        case U'\\': out += "\\\\"; continue;
        case U'\0': out += "\\0"; continue;
        case U'\t': out += "\\t"; continue;
        case U'\r': out += "\\r"; continue;
        case U'\n': out += "\\n"; continue;
        default: break;
        }
        const auto category = static_cast<UCharCategory>(u_charType(static_cast<UChar32>(c)));
        // A plain blank counts as printable, although its category is a space separator.
        const bool printable = c == U' ' || !(category == U_CONTROL_CHAR || category == U_FORMAT_CHAR ||
                                              category == U_SURROGATE || category == U_PRIVATE_USE_CHAR ||
                                              category == U_UNASSIGNED || category == U_SPACE_SEPARATOR ||
                                              category == U_LINE_SEPARATOR ||
                                              category == U_PARAGRAPH_SEPARATOR);
        if (printable) {
            // Printable characters are copied as their original bytes, not re-encoded.
            out.append(value.substr(start, pos - start));
        } else {
            std::array<char, 8> hex{};
            auto [end, ec] = std::to_chars(hex.data(), hex.data() + hex.size(), static_cast<std::uint32_t>(c), 16);
            (void)ec;
            out += "\\u{";
            out.append(hex.data(), end);
            out += "}";
        }
    }
    out += "\"";
    return out;
}

// "%Y-%m-%d": a year with an optional sign, a month and a day of one or two digits; nothing may follow.
std::optional<std::int64_t> day_of_text(std::string_view text)
{
    std::size_t pos = 0;
    // read_calendar_day moves pos past what it read.
    const auto days = model::read_calendar_day(text, pos, model::DayDigits::loose);
    // Text after the day fails the whole value: "2024-01-01x" is no day.
    if (!days || pos != text.size())
        return std::nullopt;
    return days;
}

template <typename F>
void split_at_commas(std::string_view text, F&& each)
{
    std::size_t start = 0;
    while (true) {
        std::size_t comma = text.find(',', start);
        // Empty pieces are passed on too: "a,,b" gives "a", "", "b" and an empty text gives one
        // empty piece; each caller decides what an empty piece means.
        each(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos)
            return;
        start = comma + 1;
    }
}

int compare_text(const model::SharedText& a, const model::SharedText& b)
{
    if (a == b)
        return 0;
    int c = a.view().compare(b.view());
    // Folds the compare result into -1, 0 or 1 for the tie-break chain.
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

template <typename T>
int compare_value(T a, T b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

std::int64_t key_of(const UsageRecord& r, SortKey key)
{
    switch (key) {
    case SortKey::input: return r.input;
    case SortKey::output: return r.output;
    case SortKey::cached: return r.cached;
    // The time key leaves the switch and sorts by the record's time.
    case SortKey::time: break;
    }
    return r.t;
}

} // namespace

std::vector<std::pair<std::string, std::string>> decode_query_pairs(std::string_view raw_query)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    // The test with `<=` still visits the piece after a final '&'; an empty query yields one empty
    // piece, which is skipped.
    while (start <= raw_query.size()) {
        std::size_t amp = raw_query.find('&', start);
        std::string_view piece =
            raw_query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (!piece.empty()) {
            // Only the first '=' splits, so "proj=a=b" gives key "proj" and value "a=b"; a key
            // without '=' gets an empty value.
            std::size_t eq = piece.find('=');
            if (eq == std::string_view::npos)
                pairs.emplace_back(form_decode(piece), std::string());
            else
                pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
        }
        if (amp == std::string_view::npos)
            break;
        start = amp + 1;
    }
    return pairs;
}

model::Error query_rejection(std::string_view reason)
{
    return model::Error{0, std::string(rejection_prefix).append(reason)};
}

model::Result<RecordsQuery> parse_records_query(std::string_view raw_query)
{
    RecordsQuery query;
    auto reject = [](const std::string& reason) { return query_rejection(reason); };
    for (auto& [key, value] : decode_query_pairs(raw_query)) {
        // Exactly one of these pointers is set for a known key; any other key is ignored.
        std::optional<std::string>* text_field = nullptr;
        std::optional<std::uint64_t>* number_field = nullptr;
        if (key == "offset") number_field = &query.offset;
        else if (key == "limit") number_field = &query.limit;
        else if (key == "sort") text_field = &query.sort;
        else if (key == "dir") text_field = &query.dir;
        else if (key == "from") text_field = &query.from;
        else if (key == "to") text_field = &query.to;
        else if (key == "agents") text_field = &query.agents;
        else if (key == "models") text_field = &query.models;
        else if (key == "proj") text_field = &query.proj;
        else continue;

        // A known key may appear once: a second "limit" fails the query even with the same value,
        // while repeated unknown keys pass.
        if ((text_field && text_field->has_value()) || (number_field && number_field->has_value()))
            return reject("duplicate field `" + key + "`");
        // Text values are kept verbatim; checking them is left to make_records_filter.
        if (text_field) {
            *text_field = std::move(value);
            continue;
        }
        // A bad number names its key in the message, such as "offset: " followed by the parser's
        // reason.
        auto number = model::parse_unsigned_decimal(value);
        if (!number)
            return reject(key + ": " + number.error().message);
        *number_field = *number;
    }
    return query;
}

model::Result<std::optional<std::int64_t>> parse_local_day(const std::optional<std::string>& value,
                                                             std::string_view name)
{
    // An absent value and a blank one both mean no bound, so "from=" filters nothing.
    if (!value)
        return std::nullopt;
    std::string_view trimmed = model::trim_unicode_white_space(*value);
    if (trimmed.empty())
        return std::nullopt;
    if (auto days = day_of_text(trimmed))
        return days;
    // Unlike query_rejection, this message has no prefix, and it quotes the value as sent,
    // untrimmed: `"from" must be YYYY-MM-DD, got "2024/01/01"`.
    std::string message = "\"";
    message.append(name);
    message += "\" must be YYYY-MM-DD, got ";
    message += quote_for_message(*value);
    return model::Error{0, std::move(message)};
}

model::Result<RecordsFilter> make_records_filter(const RecordsQuery& query)
{
    RecordsFilter filter;
    filter.limit = std::clamp<std::uint64_t>(query.limit.value_or(default_limit), 1, max_limit);
    filter.offset = query.offset.value_or(0);
    // The text is echoed back as the reply's "sort"; texts other than "i", "o" and "c" leave the
    // key at RecordsFilter's default.
    filter.sort_text = query.sort.value_or("t");
    if (filter.sort_text == "i")
        filter.key = SortKey::input;
    else if (filter.sort_text == "o")
        filter.key = SortKey::output;
    else if (filter.sort_text == "c")
        filter.key = SortKey::cached;
    // Only the exact text "asc" sorts ascending; a missing or other value sorts descending.
    filter.direction = query.dir == "asc" ? SortDirection::ascending : SortDirection::descending;

    // A day runs from its first instant to the next day's: 23 or 25 hours where the clocks change.
    if (const std::optional<std::int64_t> from = VELOXA_TRY(parse_local_day(query.from, "from")))
        filter.lower_ms = model::local_day_start_of(*from);
    // The "to" day is inclusive: for day D the upper bound is the start of D+1, and the filter
    // keeps times strictly below it.
    if (const std::optional<std::int64_t> to = VELOXA_TRY(parse_local_day(query.to, "to")))
        filter.upper_ms = model::local_day_start_of(*to + 1);

    // A present agents list always sets the filter, so "agents=" or a list with no valid id gives
    // an empty set that matches no record.
    if (query.agents) {
        filter.agents.emplace();
        split_at_commas(*query.agents, [&](std::string_view piece) {
            if (auto id = model::parse_unsigned_decimal(model::trim_unicode_white_space(piece), max_agent_id))
                filter.agents->insert(static_cast<unsigned>(*id));
        });
    }
    if (query.models) {
        // Model pieces are not trimmed and empty ones are dropped; an empty model set means no
        // model filter.
        split_at_commas(*query.models, [&](std::string_view piece) {
            if (!piece.empty())
                filter.models.emplace(piece);
        });
    }
    // An empty project means no project filter.
    if (query.proj && !query.proj->empty())
        filter.project = *query.proj;
    return filter;
}

std::optional<std::size_t> filter_records_next(std::span<const UsageRecord> records, std::size_t from,
                                               const RecordsFilter& filter)
{
    // Resumes the scan at `from` and returns the first index passing every filter; the lower bound
    // is inclusive and the upper exclusive.
    for (std::size_t k = from; k < records.size(); ++k) {
        const UsageRecord& r = records[k];
        if (filter.lower_ms && r.t < *filter.lower_ms)
            continue;
        if (filter.upper_ms && r.t >= *filter.upper_ms)
            continue;
        if (filter.agents && !filter.agents->contains(model::agent_number(r.agent)))
            continue;
        if (!filter.models.empty() && !filter.models.contains(r.model.view()))
            continue;
        if (filter.project && r.project != *filter.project)
            continue;
        return k;
    }
    return std::nullopt;
}

bool compare_records(const UsageRecord& x, const UsageRecord& y, SortKey key, SortDirection direction)
{
    const std::int64_t kx = key_of(x, key), ky = key_of(y, key);
    // Only the chosen key follows the direction.
    if (kx != ky)
        return direction == SortDirection::ascending ? kx < ky : kx > ky;
    // Ties always fall back to ascending time, agent, session, project, model and the three
    // counts, whatever the direction.
    for (int c : {compare_value(x.t, y.t), compare_value(x.agent, y.agent), compare_text(x.session, y.session),
                  compare_text(x.project, y.project), compare_text(x.model, y.model),
                  compare_value(x.input, y.input), compare_value(x.output, y.output),
                  compare_value(x.cached, y.cached)}) {
        if (c != 0)
            return c < 0;
    }
    // Returning false for records equal in every field keeps this a strict weak ordering.
    return false;
}

std::string select_records(std::span<const UsageRecord> records, const RecordsFilter& filter)
{
    std::vector<std::size_t> indices;
    // Each call resumes one past the previous match, so all records are scanned once.
    for (auto next = filter_records_next(records, 0, filter); next;
         next = filter_records_next(records, *next + 1, filter))
        indices.push_back(*next);
    // Only the sorted prefix up to the end of the page is needed. The tie-break chain compares every field,
    // so records that no comparison orders apart are identical and a partial sort gives the same page as a
    // stable sort of the whole list.
    const std::uint64_t total = indices.size();
    // The page ends at offset plus the rows left: total 120, offset 100, limit 50 gives min(50,
    // 20) = 20 rows and a page_end of 120; an offset of 130 gives 0.
    const std::uint64_t page_end = filter.offset < total ? std::min(total, filter.offset + std::min(filter.limit, total - filter.offset)) : 0;
    // With nothing to show or at most one match, sorting is skipped.
    if (indices.size() > 1 && page_end > 0) {
        auto before = [&](std::size_t a, std::size_t b) {
            return compare_records(records[a], records[b], filter.key, filter.direction);
        };
        // Puts the page_end first indices in order; the rest stay unordered.
        std::partial_sort(indices.begin(), indices.begin() + static_cast<std::ptrdiff_t>(page_end), indices.end(),
                          before);
    }

    // The members in key order, as a JSON object with sorted keys writes them; the rows' members too.
    const std::uint64_t count = filter.offset < total ? std::min(filter.limit, total - filter.offset) : 0;
    std::string reply = "{\"dir\":";
    model::append_json_string(reply, filter.direction == SortDirection::ascending ? "asc" : "desc");
    reply += ",\"limit\":";
    model::append_json_uint(reply, filter.limit);
    reply += ",\"offset\":";
    model::append_json_uint(reply, filter.offset);
    reply += ",\"rows\":[";
    // The writer is told how many rows follow.
    model::RecordJsonWriter rows(model::RecordMemberOrder::by_key, count);
    for (std::uint64_t k = 0; k < count; ++k) {
        if (k > 0)
            reply += ',';
        // Rows are read from the sorted prefix at offset + k.
        rows.append(reply, records[indices[filter.offset + k]]);
    }
    reply += "],\"sort\":";
    model::append_json_string(reply, filter.sort_text);
    reply += ",\"total\":";
    // The total counts every record that passed the filters, not only the rows of this page.
    model::append_json_uint(reply, total);
    reply += '}';
    return reply;
}

} // namespace veloxa::api
