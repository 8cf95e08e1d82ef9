// The usage routes through the real HTTP layer and route table, checked on the wire.
#include "api/routes.hpp"
#include "loopback_server.hpp"
#include "raw_http_client.hpp"
#include "state/app_state.hpp"
#include "state/store/store.hpp"
#include "state/store/stored_values.hpp"

#include <gtest/gtest.h>

#include <thread>

using veloxa::model::AgentId;

using namespace veloxa;
using test::body_of;
using test::make_request;
using test::status_of;

class UsageApiWire : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The loopback server must already hold its port here, since the router built below is
        // given that port.
        ASSERT_TRUE(served.bound()) << served.error();
        port = served.port();
        app = std::make_shared<state::AppState>();
        // An in-memory SQLite store, so settings written in a test can be read back from it but
        // last only as long as the fixture; `.value()` assumes the open succeeds.
        app->store = state::open_store(":memory:").value();
        // The server starts only after the store is set on the app state, so no request can reach
        // an app without a store.
        served.start(std::make_shared<api::Router>(api::make_route_table(), app, port), {});
    }
    void TearDown() override { served.stop(); }

    std::string exchange(std::string_view method, std::string_view target, std::string_view extra = {},
                         std::string_view body = {})
    {
        // Returns the whole raw reply, head and body, for one request built with the port and any
        // extra header lines.
        return test::http_exchange(port, make_request(method, target, port, extra, body));
    }

    test::LoopbackServer served;
    std::uint16_t port = 0;
    std::shared_ptr<state::AppState> app;
};

TEST_F(UsageApiWire, QueryStringsAsTheClientSendsThem)
{
    // One record, so the accepted queries below can show a single-row page or an empty filtered
    // one.
    app->records = {{AgentId{1}, "m", 5, 1, 2, 3, "s", "p"}};
    struct Case {
        const char* target;
        int status;
        const char* body;
    };
    // A raw `+` and its encoded form `%2B` are told apart: only the encoded one parses as 5. A
    // repeated field is refused, an impossible date gets a JSON error naming the field, and an
    // empty agents list and unknown repeated keys are let through.
    const Case cases[] = {
        {"/api/records?limit=+5", 400, "Failed to deserialize query string: limit: invalid digit in value"},
        {"/api/records?limit=%2B5", 200,
         R"({"dir":"desc","limit":5,"offset":0,"rows":[{"a":1,"c":3,"i":1,"m":"m","o":2,"p":"p","s":"s","t":5}],"sort":"t","total":1})"},
        {"/api/records?offset=1&offset=1", 400, "Failed to deserialize query string: duplicate field `offset`"},
        {"/api/records?from=2025-02-30", 400, R"({"error":"\"from\" must be YYYY-MM-DD, got \"2025-02-30\""})"},
        {"/api/records?agents=&x=1&x=2", 200,
         R"({"dir":"desc","limit":50,"offset":0,"rows":[],"sort":"t","total":0})"},
    };
    for (const Case& c : cases) {
        std::string reply = exchange("GET", c.target);
        EXPECT_EQ(status_of(reply), c.status) << c.target;
        EXPECT_EQ(body_of(reply), c.body) << c.target;
    }
    // The live route answers only GET (405 for POST), and a trailing slash matches no route (404).
    EXPECT_EQ(status_of(exchange("POST", "/api/live")), 405);
    EXPECT_EQ(status_of(exchange("GET", "/api/live/")), 404);
}

TEST_F(UsageApiWire, LiveDataAndSettingsRoundTrip)
{
    std::string live = exchange("GET", "/api/live");
    EXPECT_EQ(status_of(live), 200);
    // Header names are checked lower-case and as adjacent lines, so their order matters.
    EXPECT_NE(live.find("content-type: application/json; charset=utf-8\r\ncache-control: no-store\r\n"),
              std::string::npos)
        << live;
    EXPECT_NE(body_of(live).find(R"("settings":{"lang":"sys","theme":"auto"})"), std::string::npos);

    // A partial settings body is merged with the defaults: `theme` stays `auto`.
    std::string posted = exchange("POST", "/api/settings", "Content-Type: application/json\r\n", R"({"lang":"zh"})");
    EXPECT_EQ(body_of(posted), R"({"lang":"zh","theme":"auto"})");
    // A body that is not JSON is refused with 415 and changes nothing, as the GET that follows
    // shows `zh` still.
    EXPECT_EQ(status_of(exchange("POST", "/api/settings", "Content-Type: text/plain\r\n", R"({"lang":"en"})")), 415);
    EXPECT_EQ(body_of(exchange("GET", "/api/settings")), R"({"lang":"zh","theme":"auto"})");
    // The posted settings are written to the store's key-value table, not only kept in memory.
    EXPECT_EQ(state::kv_get(*app->store, state::stored::settings.key), R"({"lang":"zh","theme":"auto"})");

    std::string data = body_of(exchange("GET", "/api/data"));
    EXPECT_NE(data.find(R"(,"agents":["WorkBuddy",)"), std::string::npos) << data;
    EXPECT_TRUE(data.ends_with(R"("records":[]})")) << data;

    // One recorded read offset, so the rescan reports exactly one file reset.
    app->offsets.insert_or_assign("/a.jsonl", {10, AgentId{2}});
    EXPECT_EQ(body_of(exchange("POST", "/api/rescan")), R"({"files_reset":1,"ok":true})");
}

TEST_F(UsageApiWire, DataWrittenToAClientThatDoesNotReadHoldsUpNothingElse)
{
    // A year of records is a body far larger than the socket's buffers: its client reads nothing for a
    // while, and meanwhile the live figures answer and the list takes new records.
    std::vector<model::UsageRecord> records;
    // 200,000 records give a body over 15 MB, far more than the socket buffers hold.
    for (int k = 0; k < 200'000; ++k)
        records.push_back({AgentId{static_cast<std::uint8_t>(k % 10)}, "model", k, 100, 200, 300,
                           "session-" + std::to_string(k % 500), "~/project"});
    app->records = records;
    // This client sends its request and then reads only up to the end of the head.
    test::RawConnection stalled(port);
    ASSERT_TRUE(stalled.send(make_request("GET", "/api/data", port)));
    // The answer's head comes once its snapshot of the list is taken (its length is in the head); only then
    // does the list change, however late a loaded machine gets to the request.
    ASSERT_NE(stalled.read("\r\n\r\n", std::chrono::seconds(60)).find("\r\n\r\n"), std::string::npos);
    // Live figures must be answered while the large reply is still being written.
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(status_of(exchange("GET", "/api/live")), 200);
    {
        std::lock_guard lock(app->records_mutex);
        // The record is added under the list's mutex, after the reply's snapshot was taken.
        app->records.add(std::vector<model::UsageRecord>{{AgentId{1}, "new", 1'000'000, 1, 1, 1, "", ""}});
    }
    std::string reply = stalled.read();
    ASSERT_TRUE(stalled.closed());
    const std::string body = body_of(reply);
    // The reply carries a Content-Length equal to the body it delivered.
    ASSERT_NE(reply.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    EXPECT_GT(body.size(), 15'000'000u);
    // Rows of /api/data keep the key order a,m,t,i,o,c,s,p; the last one, k = 199999, has agent 9
    // and session-499.
    EXPECT_TRUE(body.ends_with(R"({"a":9,"m":"model","t":199999,"i":100,"o":200,"c":300,"s":"session-499","p":"~/project"}]})"));
    EXPECT_EQ(body.find(R"("m":"new")"), std::string::npos) << "the reply shows the list as it was asked for";
}

TEST_F(UsageApiWire, StreamSendsKeepaliveThenOneEventPerBatch)
{
    state::RecordChange before;
    before.added = {{AgentId{1}, "before", 1, 0, 0, 0, "", ""}};
    // Sent before any client subscribes, so the stream must not deliver it (checked at the end).
    app->broadcast->send(std::move(before));
    test::RawConnection connection(port);
    ASSERT_TRUE(connection.send(make_request("GET", "/api/stream", port)));
    std::string start = connection.read(": keepalive\n\n", std::chrono::seconds(5));
    ASSERT_NE(start.find(": keepalive\n\n"), std::string::npos) << start;
    EXPECT_NE(start.find("content-type: text/event-stream\r\ncache-control: no-cache\r\n"), std::string::npos);

    const std::string expected =
        "data: {\"new\":[{\"a\":2,\"c\":0,\"i\":3,\"m\":\"x\\ny\",\"o\":4,\"p\":\"p\",\"s\":\"s\",\"t\":7},"
        "{\"a\":3,\"c\":1,\"i\":1,\"m\":\"z\",\"o\":1,\"p\":\"\",\"s\":\"\",\"t\":8}]}\n\n";
    // The subscription exists once the reply started; send until the client has it.
    for (int k = 0; k < 200 && app->broadcast->receiver_count() == 0; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state::RecordChange change;
    // Both records travel in one change, so they must arrive as one `data:` event, with the
    // newline in the model escaped as `\n`.
    change.added = {{AgentId{2}, "x\ny", 7, 3, 4, 0, "s", "p"}, {AgentId{3}, "z", 8, 1, 1, 1, "", ""}};
    app->broadcast->send(std::move(change));
    // Reads until the expected event appears or five seconds pass.
    std::string got = connection.read(expected, std::chrono::seconds(5));
    EXPECT_NE(got.find(expected), std::string::npos) << got;
    EXPECT_EQ(got.find("before"), std::string::npos);
}
