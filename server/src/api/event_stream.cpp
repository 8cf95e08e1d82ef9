// The event stream: each client subscribes to the broadcast of accepted batches when its request arrives, so
// it sees only later batches. The HTTP session pulls events when the broadcast wakes it and writes the
// keep-alives itself; the ingest loop's send never waits for a client.
#include "api/event_stream.hpp"

#include "api/dashboard_data.hpp"
#include "model/json_text.hpp"
#include "state/app_state.hpp"

namespace veloxa::api {

std::string batch_event_text(const state::RecordBatch& batch)
{
    nlohmann::json records = nlohmann::json::array();
    for (const auto& record : batch)
        records.push_back(record_to_json(record));
    nlohmann::json object = nlohmann::json::object();
    object["new"] = std::move(records);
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

bool RecordEventFeed::take(std::vector<std::string>& out, std::size_t limit)
{
    for (std::size_t taken = 0; taken < limit;) {
        auto result = receiver_->try_receive();
        switch (result.status) {
        case state::BroadcastReceiver::Status::batch:
            out.push_back(batch_event_text(*result.batch));
            ++taken;
            break;
        case state::BroadcastReceiver::Status::lagged:
            // The missed batches are gone for this client; it goes on with the oldest one kept.
            break;
        case state::BroadcastReceiver::Status::empty:
            return true;
        }
    }
    return true;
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
