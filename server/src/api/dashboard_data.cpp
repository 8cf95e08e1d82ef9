// The dashboard's data: every in-memory record with the assistants' names. A year of records makes a body
// of about 100 MB, so it is never held whole: its length is summed from the records first, then the HTTP
// layer has it written piece by piece into one buffer of about a megabyte, each piece sent before the next
// is written. The records come from a snapshot of the list, so ingest goes on meanwhile. A client that wants
// its latest days first asks for a time range: the list is sorted by time, so the range is a run of the
// snapshot, found by halving and written the same way.
#include "api/dashboard_data.hpp"

#include "api/records_query.hpp"
#include "model/decimal.hpp"
#include "model/agent_id.hpp"
#include "model/json_text.hpp"
#include "model/record_json.hpp"
#include "model/time_format.hpp"

#include <algorithm>
#include <stdexcept>

namespace veloxa::api {

namespace {

// Small enough for the buffer to stay in the core's cache while it is written and sent, large enough that
// the hundred megabytes of a million records take only a hundred writes (each costs a wake-up or two).
constexpr std::size_t default_piece_bytes = 1024 * 1024;

constexpr std::string_view array_open = "[";
constexpr std::string_view array_and_body_close = "]}";

class DataBody final : public BodyPieces {
public:
    DataBody(std::string head, state::RecordSnapshot records, std::size_t piece_bytes)
        : head_(std::move(head))
        , records_(std::move(records))
        , writer_(model::RecordMemberOrder::by_field, records_.size())
    {
        // A piece ends with the record that takes it to `piece_bytes`; the last one closes the body.
        Piece piece{0, head_.size() + array_open.size()};
        for (std::size_t k = 0; k < records_.size(); ++k) {
            piece.bytes += writer_.bytes_of(records_[k]) + (k > 0 ? 1 : 0);
            room_ = std::max(room_, model::RecordJsonWriter::room_for(records_[k]) + 1);
            if (piece.bytes >= piece_bytes) {
                pieces_.push_back(piece);
                piece = {k + 1, 0};
            }
        }
        piece.bytes += array_and_body_close.size();
        pieces_.push_back(piece);
        for (const Piece& each : pieces_)
            size_ += each.bytes;
    }

    std::size_t size() const override { return size_; }
    std::size_t count() const override { return pieces_.size(); }

    void write(std::size_t k, std::string& out) override
    {
        const Piece& piece = pieces_.at(k);
        const std::size_t end = k + 1 < pieces_.size() ? pieces_[k + 1].first : records_.size();
        // Records are written in place, each where the room of the widest record is still free: the room
        // beyond the piece's length is there for the last ones.
        out.resize(piece.bytes + room_);
        char* at = out.data();
        char* const limit = out.data() + out.size();
        if (k == 0) {
            at = std::copy(head_.begin(), head_.end(), at);
            at = std::copy(array_open.begin(), array_open.end(), at);
        }
        for (std::size_t r = piece.first; r < end; ++r) {
            if (limit - at < static_cast<std::ptrdiff_t>(room_))
                throw std::logic_error("dashboard data piece longer than its summed length");
            if (r > 0)
                *at++ = ',';
            at = writer_.put(at, records_[r]);
        }
        if (k + 1 == pieces_.size()) {
            if (limit - at < static_cast<std::ptrdiff_t>(array_and_body_close.size()))
                throw std::logic_error("dashboard data piece longer than its summed length");
            at = std::copy(array_and_body_close.begin(), array_and_body_close.end(), at);
        }
        if (static_cast<std::size_t>(at - out.data()) != piece.bytes)
            throw std::logic_error("dashboard data piece not of its summed length");
        out.resize(piece.bytes);
    }

private:
    struct Piece {
        std::size_t first; // its first record
        std::size_t bytes;
    };

    std::string head_;
    state::RecordSnapshot records_;
    model::RecordJsonWriter writer_;
    std::vector<Piece> pieces_;
    std::size_t size_ = 0;
    std::size_t room_ = 0; // the room of the widest record, with its comma
};

} // namespace

std::vector<std::string> agent_names(const std::vector<std::string>& custom_names)
{
    std::vector<std::string> names(model::builtin_agent_names.begin(), model::builtin_agent_names.end());
    names.insert(names.end(), custom_names.begin(), custom_names.end());
    return names;
}

std::string write_data_head(std::int64_t now_ms, const std::vector<std::string>& names)
{
    std::string names_text = "[";
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (k > 0)
            names_text += ',';
        model::append_json_string(names_text, names[k]);
    }
    names_text += ']';

    const std::string generated_at = model::format_local(now_ms, "%Y-%m-%dT%H:%M:%S");
    std::string head;
    head.reserve(64 + generated_at.size() + names_text.size());
    head += "{\"generated_at\":";
    model::append_json_string(head, generated_at);
    head += ",\"agents\":";
    head += names_text;
    head += ",\"records\":";
    return head;
}

model::Result<DataRange> parse_data_range(std::string_view raw_query)
{
    DataRange range;
    for (const auto& [key, value] : decode_query_pairs(raw_query)) {
        std::optional<std::int64_t>* bound = key == "since" ? &range.since : key == "before" ? &range.before : nullptr;
        if (!bound)
            continue;
        if (bound->has_value())
            return query_rejection("duplicate field `" + key + "`");
        model::Result<std::int64_t> ms = model::parse_signed_decimal(value);
        if (!ms)
            return query_rejection(key + ": " + ms.error().message);
        *bound = *ms;
    }
    return range;
}

model::Result<> check_data_range(const DataRange& range)
{
    if (!range.since || !range.before || *range.since <= *range.before)
        return {};
    return model::Error{0, "\"since\" must not be after \"before\", got " + std::to_string(*range.since) +
                               " and " + std::to_string(*range.before)};
}

state::RecordSnapshot records_in(const state::RecordSnapshot& records, const DataRange& range)
{
    const auto list = records.records();
    auto first_at = [&](std::int64_t t) {
        return static_cast<std::size_t>(
            std::partition_point(list.begin(), list.end(), [t](const model::UsageRecord& r) { return r.t < t; }) -
            list.begin());
    };
    const std::size_t first = range.since ? first_at(*range.since) : 0;
    const std::size_t last = range.before ? std::max(first, first_at(*range.before)) : list.size();
    return records.part(first, last);
}

std::shared_ptr<BodyPieces> data_body(std::string head, state::RecordSnapshot records, std::size_t piece_bytes)
{
    return std::make_shared<DataBody>(std::move(head), std::move(records), piece_bytes);
}

std::shared_ptr<BodyPieces> data_body(std::string head, state::RecordSnapshot records)
{
    return data_body(std::move(head), std::move(records), default_piece_bytes);
}

} // namespace veloxa::api
