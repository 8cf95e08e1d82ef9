// The event stream: each client subscribes to the broadcast of the record list's changes when its request
// arrives, so it sees only later changes. The HTTP session pulls events when the broadcast wakes it and
// writes the keep-alives itself; the ingest loop's send never waits for a client. A change's text is written
// once, by the first client that sends it, and every other client sends the same text.
#include "api/event_stream.hpp"

#include "api/dashboard_data.hpp"
#include "model/json_text.hpp"
#include "state/app_state.hpp"

namespace veloxa::api {

namespace {

nlohmann::json records_json(const std::vector<model::UsageRecord>& records)
{
    nlohmann::json array = nlohmann::json::array();
    for (const auto& record : records)
        array.push_back(record_to_json(record));
    return array;
}

const EventText& wire_text(state::SentChange& sent)
{
    std::call_once(sent.wire_written,
                   [&sent]() { sent.wire_text = std::make_shared<const std::string>(change_event_text(sent.change)); });
    return sent.wire_text;
}

} // namespace

std::string change_event_text(const state::RecordChange& change)
{
    nlohmann::json object = nlohmann::json::object();
    object["new"] = records_json(change.added);
    if (!change.replaced.empty())
        object["replaced"] = records_json(change.replaced);
    if (change.dropped_before)
        object["dropped_before"] = *change.dropped_before;
    if (change.reload)
        object["reload"] = true;
    std::string text = "data: ";
    model::append_json_text(text, object);
    text += "\n\n";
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
