// Writes usage records as JSON text, the one writer behind the scan report, the dashboard's records array
// and the event stream's changes; only the order of the members differs between them. Each order is laid
// out at compile time, so a record is written with constant stores for its keys, three lookups of quoted
// texts and one append; a text is escaped only the first time the run meets it.
#include "model/record_json.hpp"

#include "model/json_text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

namespace veloxa::model {

namespace {

// Room for a record's keys, punctuation, agent id and four integers of up to 20 characters (124 bytes), and
// for the comma before it in an array.
constexpr std::size_t record_fixed_bytes = 128;
// Escaping makes a text at most six times longer (a control character becomes \u00xx).
constexpr std::size_t most_escaped_bytes_per_byte = 6;
// Quoted texts remembered at most, and at least (three texts a record).
constexpr std::size_t most_remembered_texts = 4096;
constexpr std::size_t least_remembered_texts = 16;

enum class Member : std::uint8_t { agent, model, time, input, output, cached, session, project };
// Each member's key, by the member's number.
constexpr std::string_view member_keys = "amtiocsp";
// A record's braces, its keys in quotes with their colons and the commas between its members.
constexpr std::size_t record_punctuation_bytes = 2 + member_keys.size() * 4 + (member_keys.size() - 1);

constexpr std::array<Member, 8> by_key_members = {Member::agent,  Member::cached,  Member::input,
                                                  Member::model,  Member::output,  Member::project,
                                                  Member::session, Member::time};
constexpr std::array<Member, 8> by_field_members = {Member::agent,  Member::model,  Member::time,
                                                    Member::input,  Member::output, Member::cached,
                                                    Member::session, Member::project};

// The magnitude of `value`, also for the most negative one.
constexpr std::uint64_t magnitude(std::int64_t value)
{
    return value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
}

constexpr auto powers_of_ten = [] {
    std::array<std::uint64_t, 20> powers{};
    powers[0] = 1;
    for (std::size_t k = 1; k < powers.size(); ++k)
        powers[k] = powers[k - 1] * 10;
    return powers;
}();

// How many decimal digits `value` has; 0 has one.
constexpr std::size_t digit_count(std::uint64_t value)
{
    // bit width × log10(2) (1233 / 4096) is the number of digits or one less; setting the lowest bit
    // changes the count of no number but 0, which then has a bit width of 1.
    const std::uint64_t odd = value | 1;
    const auto estimate = static_cast<std::size_t>((std::bit_width(odd) * 1233) >> 12);
    return estimate + (odd >= powers_of_ten[estimate] ? 1 : 0);
}

// How many characters put_decimal writes for `value`.
constexpr std::size_t decimal_length(std::int64_t value)
{
    return (value < 0 ? 1 : 0) + digit_count(magnitude(value));
}

constexpr char digit_pairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                               "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                               "8081828384858687888990919293949596979899";

// Writes the two digits of `pair` (below 100) at `at`.
inline void put_pair(char* at, std::uint32_t pair)
{
    std::memcpy(at, digit_pairs + 2 * pair, 2);
}

// Writes `value` in plain decimal, a minus sign first when it is negative, and returns the end: the text of
// std::to_chars. Digits go from the last, eight at a time in 32-bit arithmetic and then in pairs.
char* put_decimal(char* at, std::int64_t value)
{
    constexpr std::uint64_t ten_to_the_eighth = 100'000'000;
    if (value < 0)
        *at++ = '-';
    std::uint64_t rest = magnitude(value);
    char* const end = at + digit_count(rest);
    char* digit = end;
    while (rest >= ten_to_the_eighth) {
        const auto eight = static_cast<std::uint32_t>(rest % ten_to_the_eighth);
        rest /= ten_to_the_eighth;
        const std::uint32_t high = eight / 10'000;
        const std::uint32_t low = eight % 10'000;
        digit -= 8;
        put_pair(digit, high / 100);
        put_pair(digit + 2, high % 100);
        put_pair(digit + 4, low / 100);
        put_pair(digit + 6, low % 100);
    }
    auto last = static_cast<std::uint32_t>(rest);
    while (last >= 100) {
        digit -= 2;
        put_pair(digit, last % 100);
        last /= 100;
    }
    if (last >= 10)
        put_pair(digit - 2, last);
    else
        digit[-1] = static_cast<char>('0' + last);
    return end;
}

// Writes one member at `at`: "{" or ",", its key, its value. `quote` gives a text's quoted form.
template <Member member, bool first, typename Quote>
char* put_member(char* at, const UsageRecord& record, Quote& quote)
{
    const char key[] = {first ? '{' : ',', '"', member_keys[static_cast<std::size_t>(member)], '"', ':'};
    at = std::copy(std::begin(key), std::end(key), at);
    auto put_number = [at](std::int64_t value) { return put_decimal(at, value); };
    auto put_text = [at, &quote](const SharedText& text) {
        const std::string_view quoted = quote(text);
        return std::copy(quoted.begin(), quoted.end(), at);
    };
    if constexpr (member == Member::agent)
        return put_number(agent_number(record.agent));
    else if constexpr (member == Member::time)
        return put_number(record.t);
    else if constexpr (member == Member::input)
        return put_number(record.input);
    else if constexpr (member == Member::output)
        return put_number(record.output);
    else if constexpr (member == Member::cached)
        return put_number(record.cached);
    else if constexpr (member == Member::model)
        return put_text(record.model);
    else if constexpr (member == Member::session)
        return put_text(record.session);
    else
        return put_text(record.project);
}

template <const std::array<Member, 8>& members, typename Quote, std::size_t... k>
char* put_record(char* at, const UsageRecord& record, Quote& quote, std::index_sequence<k...>)
{
    ((at = put_member<members[k], k == 0>(at, record, quote)), ...);
    *at++ = '}';
    return at;
}

} // namespace

RecordJsonWriter::RecordJsonWriter(RecordMemberOrder order, std::size_t expected_records)
    : order_(order),
      slots_(std::bit_ceil(std::clamp(expected_records * 3, least_remembered_texts, most_remembered_texts)))
{
}

std::string_view RecordJsonWriter::quoted(const SharedText& text)
{
    // Every text met is held by a record of the run, so no identity is reused for another text meanwhile.
    const std::uint32_t key = text.identity();
    Slot& slot = slots_[key & (slots_.size() - 1)];
    if (slot.key != key || slot.quoted.empty()) {
        slot.key = key;
        slot.quoted.clear();
        append_json_string(slot.quoted, text);
    }
    return slot.quoted;
}

std::size_t RecordJsonWriter::room_for(const UsageRecord& record)
{
    return record_fixed_bytes +
           most_escaped_bytes_per_byte * (record.model.size() + record.session.size() + record.project.size() + 1);
}

char* RecordJsonWriter::put(char* at, const UsageRecord& record)
{
    // A quoted text is valid until the next lookup, so each is copied as soon as it is found.
    auto quote = [this](const SharedText& text) { return quoted(text); };
    return order_ == RecordMemberOrder::by_key
               ? put_record<by_key_members>(at, record, quote, std::make_index_sequence<8>())
               : put_record<by_field_members>(at, record, quote, std::make_index_sequence<8>());
}

void RecordJsonWriter::append(std::string& out, const UsageRecord& record)
{
    const std::size_t most = room_for(record);
    if (scratch_.size() < most)
        scratch_.resize(most);
    char* const begin = scratch_.data();
    out.append(begin, static_cast<std::size_t>(put(begin, record) - begin));
}

void RecordJsonWriter::append_array(std::string& out, std::span<const UsageRecord> records)
{
    out += '[';
    for (std::size_t k = 0; k < records.size(); ++k) {
        if (k > 0)
            out += ',';
        append(out, records[k]);
    }
    out += ']';
}

std::size_t RecordJsonWriter::bytes_at_most(std::span<const UsageRecord> records)
{
    std::size_t size = 2;
    for (const UsageRecord& record : records)
        size += record_fixed_bytes + quoted(record.model).size() + quoted(record.session).size() +
                quoted(record.project).size();
    return size;
}

std::size_t RecordJsonWriter::bytes_of(const UsageRecord& record)
{
    return record_punctuation_bytes + decimal_length(agent_number(record.agent)) + decimal_length(record.t) +
           decimal_length(record.input) + decimal_length(record.output) + decimal_length(record.cached) +
           quoted(record.model).size() + quoted(record.session).size() + quoted(record.project).size();
}

} // namespace veloxa::model
