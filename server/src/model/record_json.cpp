// Writes usage records as JSON text, the one writer behind the scan report, the dashboard's records array
// and the event stream's changes; only the order of the members differs between them. Each order is laid
// out at compile time, so a record is written with constant stores for its keys, three lookups of quoted
// texts and one append; a text is escaped only the first time the run meets it.
#include "model/record_json.hpp"

#include "model/json_text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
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

constexpr std::array<Member, 8> by_key_members = {Member::agent,  Member::cached,  Member::input,
                                                  Member::model,  Member::output,  Member::project,
                                                  Member::session, Member::time};
constexpr std::array<Member, 8> by_field_members = {Member::agent,  Member::model,  Member::time,
                                                    Member::input,  Member::output, Member::cached,
                                                    Member::session, Member::project};

// Writes one member at `at`: "{" or ",", its key, its value. `quote` gives a text's quoted form.
template <Member member, bool first, typename Quote>
char* put_member(char* at, const UsageRecord& record, Quote& quote)
{
    const char key[] = {first ? '{' : ',', '"', member_keys[static_cast<std::size_t>(member)], '"', ':'};
    at = std::copy(std::begin(key), std::end(key), at);
    auto put_number = [at](auto value) { return std::to_chars(at, at + 24, value).ptr; };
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

void RecordJsonWriter::append(std::string& out, const UsageRecord& record)
{
    const std::size_t most =
        record_fixed_bytes +
        most_escaped_bytes_per_byte * (record.model.size() + record.session.size() + record.project.size() + 1);
    if (scratch_.size() < most)
        scratch_.resize(most);
    // A quoted text is valid until the next lookup, so each is copied as soon as it is found.
    auto quote = [this](const SharedText& text) { return quoted(text); };
    char* const begin = scratch_.data();
    char* const end = order_ == RecordMemberOrder::by_key
                          ? put_record<by_key_members>(begin, record, quote, std::make_index_sequence<8>())
                          : put_record<by_field_members>(begin, record, quote, std::make_index_sequence<8>());
    out.append(begin, static_cast<std::size_t>(end - begin));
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

} // namespace veloxa::model
