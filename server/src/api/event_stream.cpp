// The event stream: each client subscribes to the broadcast of the record list's changes when its request
// arrives, so it sees only later changes. The HTTP session pulls events when the broadcast wakes it and
// writes the keep-alives itself; the ingest loop's send never waits for a client. A change's text is written
// once, by the first client that sends it, and every other client sends the same text.
#include "api/event_stream.hpp"

#include "model/json_text.hpp"
#include "model/record_json.hpp"
#include "state/app_state.hpp"

namespace veloxa::api {

namespace {

// Room for an event's frame and members besides the two arrays: "data: ", the keys, a time of 20 characters,
// "true", the braces and the final empty line.
constexpr std::size_t event_frame_bytes = 96;

const EventText& wire_text(state::SentChange& sent)
{
    std::call_once(sent.wire_written,
                   [&sent]() { sent.wire_text = std::make_shared<const std::string>(change_event_text(sent.change)); });
    return sent.wire_text;
}

} // namespace

std::string change_event_text(const state::RecordChange& change)
{
    // Every object's members in key order: dropped_before, new, reload, replaced; a record's a, c, i, ... t.
    model::RecordJsonWriter writer(model::RecordMemberOrder::by_key, change.added.size() + change.replaced.size());
    std::string text;
    text.reserve(event_frame_bytes + writer.bytes_at_most(change.added) + writer.bytes_at_most(change.replaced));
    text += "data: {";
    if (change.dropped_before) {
        text += "\"dropped_before\":";
        model::append_json_int(text, *change.dropped_before);
        text += ',';
    }
    text += "\"new\":";
    writer.append_array(text, change.added);
    if (change.reload)
        text += ",\"reload\":true";
    if (!change.replaced.empty()) {
        text += ",\"replaced\":";
        writer.append_array(text, change.replaced);
    }
    text += "}\n\n";
    return text;
}

RecordEventFeed::RecordEventFeed(std::shared_ptr<state::BroadcastReceiver> receiver) : receiver_(std::move(receiver))
{
}

void RecordEventFeed::set_waker(std::function<void()> wake)
{
    receiver_->set_waker(std::move(wake));
}

bool RecordEventFeed::take(std::vector<EventText>& out, std::size_t limit)
{
    for (std::size_t taken = 0; taken < limit; ++taken) {
        auto result = receiver_->try_receive();
        switch (result.status) {
        case state::BroadcastReceiver::Status::change:
            out.push_back(wire_text(*result.change));
            break;
        case state::BroadcastReceiver::Status::empty:
            return true;
        case state::BroadcastReceiver::Status::dropped:
            return false;
        }
    }
    return true;
}

bool RecordEventFeed::has_ended() const
{
    return receiver_->dropped();
}

std::chrono::milliseconds RecordEventFeed::keepalive_period() const
{
    return api::keepalive_period;
}

std::string RecordEventFeed::keepalive_event() const
{
    return std::string(keepalive_event_text);
}

Response handle_api_stream(const Request&, std::shared_ptr<state::AppState> state)
{
    Response response;
    response.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}};
    response.events = std::make_shared<RecordEventFeed>(state->broadcast->subscribe());
    return response;
}

} // namespace veloxa::api
