/*
 * Tests the usage HTTP handlers (live stats, data, records, settings, rescan) and the server-sent
 * event stream by calling each handler directly with a hand-built Request against an AppState
 * whose store lives in memory. Data replies carry part of their body inline and the rest as pieces
 * written only when the client reads them, so the helpers rebuild the received body from both.
 * Tests compare status, content type, caching headers and exact JSON text, including key order.
 * Threaded tests race requests against edits of the records list and against a busy store session,
 * checking that replies keep a snapshot and that stored settings end up equal to memory.
 */
#include "api/usage_routes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "api/dashboard_data.hpp"
#include "api/event_stream.hpp"
#include "model/custom_sources.hpp"
#include "env_guard.hpp"
#include "model/json_text.hpp"
#include "model/time_format.hpp"
#include "state/app_state.hpp"
#include "state/pass/rescan.hpp"
#include "state/store/store.hpp"
#include "state/store/stored_values.hpp"
#include "stderr_capture.hpp"
#include "test_support.hpp"

using veloxa::model::AgentId;

using namespace veloxa;
using api::Request;
using api::Response;
using model::UsageRecord;

namespace {

// Each test gets its own state whose store is opened on ":memory:", so nothing written by one test
// is seen by another.
std::shared_ptr<state::AppState> make_state()
{
    auto app = std::make_shared<state::AppState>();
    app->store = state::open_store(":memory:").value();
    return app;
}

// The query is the raw string after the question mark, e.g. "since=20&before=30"; the default
// empty string means the handler sees no parameters.
Request get(std::string query = {})
{
    Request request;
    request.method = "GET";
    request.query = std::move(query);
    return request;
}

// Returns the first header whose name matches exactly, or an empty string when none does, so a
// missing header fails the equality checks instead of throwing.
std::string header(const Response& response, std::string_view name)
{
    for (const auto& h : response.headers)
        if (h.name == name)
            return h.value;
    return {};
}

// `body` followed by the pieces: the body as the client receives it.
std::string received_body(const Response& response)
{
    std::string out = response.body;
    std::string piece;
    // The loop does not run when pieces is null, as on error replies; each piece is written into
    // the reused buffer and appended in order.
    for (std::size_t k = 0; response.pieces && k < response.pieces->count(); ++k) {
        response.pieces->write(k, piece);
        out += piece;
    }
    return out;
}

} // namespace

TEST(UsageRoutes, LiveCarriesTheSettingsInKeyOrder)
{
    auto app = make_state();
    // One record written a second ago with input 4 and output 5; the expected burn60 of 9 is their
    // sum.
    app->records = {{AgentId{3}, "m", model::now_ms() - 1'000, 4, 5, 0, "s", "p"}};
    app->settings = nlohmann::json::parse(R"({"lang":"en","theme":"dark"})");
    Response response = api::handle_api_live(get(), app);
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(header(response, "content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(header(response, "cache-control"), "no-store");
    auto body = nlohmann::json::parse(response.body);
    EXPECT_EQ(body["burn60"], 9);
    EXPECT_EQ(body["write_ago"], 999.0);
    // Checked on the raw text rather than parsed JSON, because parsing would hide the order of
    // keys: settings must keep lang before theme and sit right before "today".
    EXPECT_NE(response.body.find(R"(,"settings":{"lang":"en","theme":"dark"},"today":)"), std::string::npos);
}

TEST(UsageRoutes, DataShowsTheRecordsAsTheyWereWhenAsked)
{
    test::TempDir home;
    // HOME points at a temporary directory so the custom sources file is saved there and read back
    // by the handler, not taken from the user's home.
    test::EnvGuard env("HOME", home.path().string());
    model::CustomFile file;
    file.version = 1;
    // Two sources, one disabled named Off and one enabled named On; the first reply's agents list
    // is expected to end with both names after "Antigravity".
    file.sources = {{"a", "Off", false, "~/a/*.jsonl", "auto", {}}, {"b", "On", true, "~/b/*.jsonl", "auto", {}}};
    // save_custom_file yields a false value on success, hence the assertion is false.
    ASSERT_FALSE(model::save_custom_file(file));

    auto app = make_state();
    Response first = api::handle_api_data(get(), app);
    EXPECT_EQ(header(first, "content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(header(first, "cache-control"), "no-store");
    EXPECT_TRUE(received_body(first).ends_with(R"("Antigravity","Off","On"],"records":[]})")) << received_body(first);

    // A reply keeps the records of its request, whatever the list holds by the time it is written.
    app->records = {{AgentId{1}, "m", 5, 1, 2, 3, "s", "p"}};
    // The second reply is built before the list changes; its body is only rendered later by
    // received_body, after the edit below.
    Response second = api::handle_api_data(get(), app);
    {
        // The mutex is taken as the server would take it; the list gets a new record and its first
        // record's input changes from 1 to 7.
        std::lock_guard lock(app->records_mutex);
        app->records.add(std::vector<UsageRecord>{{AgentId{2}, "later", 6, 0, 0, 0, "", ""}});
        app->records.edit().front().input = 7;
    }
    // The rendered reply still shows one record with input 1, so the reply holds the records as
    // they were when it was asked.
    EXPECT_TRUE(received_body(second).ends_with(R"("records":[{"a":1,"m":"m","t":5,"i":1,"o":2,"c":3,"s":"s","p":"p"}]})"))
        << received_body(second);
    // The size the pieces report before writing must match the bytes they actually produce.
    EXPECT_EQ(received_body(second).size(), second.pieces->size());
    EXPECT_EQ(received_body(second).rfind("{\"generated_at\":\"", 0), 0u);
    // A fresh request after the edit sees input 7 and the added record.
    EXPECT_NE(received_body(api::handle_api_data(get(), app)).find(R"("i":7,"o":2,"c":3,"s":"s","p":"p"},{"a":2,"m":"later")"),
              std::string::npos);
}

TEST(UsageRoutes, DataOfATimeRange)
{
    test::TempDir home;
    test::EnvGuard env("HOME", home.path().string());
    auto app = make_state();
    // Times -5, 10, 20, 20, 30 carry inputs 1 to 5, so each case's expected inputs tell exactly
    // which records a range kept.
    app->records = {{AgentId{1}, "m", -5, 1, 0, 0, "s", "p"}, {AgentId{1}, "m", 10, 2, 0, 0, "s", "p"},
                    {AgentId{2}, "m", 20, 3, 0, 0, "s", "p"}, {AgentId{3}, "m", 20, 4, 0, 0, "s", "p"},
                    {AgentId{1}, "m", 30, 5, 0, 0, "s", "p"}};
    // The records array of a reply, as the inputs of its records.
    auto inputs = [](const Response& response) {
        const auto body = nlohmann::json::parse(received_body(response));
        std::vector<int> out;
        for (const auto& r : body["records"])
            out.push_back(r["i"].get<int>());
        return out;
    };
    const std::string whole = received_body(api::handle_api_data(get(), app));
    struct Case {
        const char* query;
        std::vector<int> inputs;
    };
    // since is inclusive and before exclusive: since=10&before=30 keeps times 10, 20, 20, giving
    // inputs 2, 3, 4, and since=20&before=20 keeps nothing. "%2B10" decodes to +10 and is read as
    // 10, unknown parameters are ignored, and the full signed 64-bit range keeps all five.
    for (const Case& c : {Case{"since=20", {3, 4, 5}}, Case{"before=20", {1, 2}}, Case{"since=10&before=30", {2, 3, 4}},
                          Case{"before=30&since=-5", {1, 2, 3, 4}}, Case{"since=20&before=20", {}},
                          Case{"since=31", {}}, Case{"before=-5", {}}, Case{"since=%2B10&other=x", {2, 3, 4, 5}},
                          Case{"since=-9223372036854775808&before=9223372036854775807", {1, 2, 3, 4, 5}},
                          Case{"other=1", {1, 2, 3, 4, 5}}}) {
        SCOPED_TRACE(c.query);
        const Response response = api::handle_api_data(get(c.query), app);
        EXPECT_EQ(response.status, 200u);
        EXPECT_EQ(header(response, "content-type"), "application/json; charset=utf-8");
        EXPECT_EQ(inputs(response), c.inputs);
        EXPECT_EQ(received_body(response).size(), response.pieces->size());
    }
    // Without a range the records are those of the whole list, written as every range writes them.
    const std::string ranged = received_body(api::handle_api_data(get("other=1"), app));
    // Only the text from the agents key on is compared, skipping the leading generated_at part
    // that differs between calls.
    EXPECT_EQ(whole.substr(whole.find(",\"agents\":")), ranged.substr(ranged.find(",\"agents\":")));
    EXPECT_TRUE(whole.ends_with(R"({"a":3,"m":"m","t":20,"i":4,"o":0,"c":0,"s":"s","p":"p"},)"
                                R"({"a":1,"m":"m","t":30,"i":5,"o":0,"c":0,"s":"s","p":"p"}]})"));

    struct Bad {
        const char* query;
        const char* type;
        const char* body;
    };
    constexpr const char* text = "text/plain; charset=utf-8";
    constexpr const char* json = "application/json; charset=utf-8";
    // Values the query parser rejects, including a repeated field, give plain-text 400 replies
    // naming the field; a well-formed but inverted range gives a JSON error instead.
    for (const Bad& c : {Bad{"since=abc", text, "Failed to deserialize query string: since: invalid digit in value"},
                         Bad{"since=1.5", text, "Failed to deserialize query string: since: invalid digit in value"},
                         Bad{"before=", text, "Failed to deserialize query string: before: cannot parse an integer from an empty value"},
                         Bad{"before=-", text, "Failed to deserialize query string: before: invalid digit in value"},
                         Bad{"since=9223372036854775808", text,
                             "Failed to deserialize query string: since: number too large for a signed 64-bit integer"},
                         Bad{"before=-9223372036854775809", text,
                             "Failed to deserialize query string: before: number too small for a signed 64-bit integer"},
                         Bad{"since=1&since=2", text, "Failed to deserialize query string: duplicate field `since`"},
                         Bad{"since=5&before=4", json, R"({"error":"\"since\" must not be after \"before\", got 5 and 4"})"}}) {
        SCOPED_TRACE(c.query);
        const Response response = api::handle_api_data(get(c.query), app);
        EXPECT_EQ(response.status, 400u);
        EXPECT_EQ(header(response, "content-type"), c.type);
        EXPECT_EQ(response.body, c.body);
        // An error reply has no pieces, so its whole body is inline.
        EXPECT_FALSE(response.pieces);
    }
}

TEST(UsageRoutes, ConcurrentRequestsGetTheSameRecords)
{
    auto app = make_state();
    std::vector<UsageRecord> records;
    // Twenty thousand records with times 0 to 19999, agents cycling through 0 to 9 and sessions
    // through 700 values, large enough for requests to overlap.
    for (int k = 0; k < 20'000; ++k)
        records.push_back({AgentId{static_cast<std::uint8_t>(k % 10)}, "m", k, 1, 2, 3, "s" + std::to_string(k % 700), "p"});
    app->records = records;

    constexpr std::size_t requests = 8;
    std::vector<std::string> bodies(requests);
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < requests; ++k)
        threads.emplace_back([&, k]() {
            const std::string body = received_body(api::handle_api_data(get(), app));
            // Only the records part is kept, since the leading part with generated_at may differ
            // between threads.
            bodies[k] = body.substr(body.find(",\"records\":"));
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_TRUE(bodies[0].starts_with(R"(,"records":[{"a":0,"m":"m","t":0,"i":1,"o":2,"c":3,"s":"s0","p":"p"},)"));
    // Each record is a flat object, so counting '{' counts records: exactly 20,000 means none was
    // lost or repeated.
    EXPECT_EQ(std::count(bodies[0].begin(), bodies[0].end(), '{'), 20'000);
    for (const auto& body : bodies)
        EXPECT_EQ(body, bodies[0]);
}

TEST(UsageRoutes, RecordsRejectionsAndBadDays)
{
    auto app = make_state();
    // A repeated limit is rejected by the query parser with a plain-text reply.
    Response rejected = api::handle_api_records(get("limit=1&limit=2"), app);
    EXPECT_EQ(rejected.status, 400u);
    EXPECT_EQ(header(rejected, "content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(rejected.body, "Failed to deserialize query string: duplicate field `limit`");

    // February 30 does not exist, so the date is refused with a JSON error naming the field.
    Response bad_day = api::handle_api_records(get("from=2025-02-30"), app);
    EXPECT_EQ(bad_day.status, 400u);
    EXPECT_EQ(header(bad_day, "content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(bad_day.body, R"({"error":"\"from\" must be YYYY-MM-DD, got \"2025-02-30\""})");

    app->records = {{AgentId{1}, "m", 5, 1, 2, 3, "s", "p"}};
    Response ok = api::handle_api_records(get("sort=c"), app);
    EXPECT_EQ(ok.status, 200u);
    // With only sort given, the reply shows the defaults desc, 50 and 0; row keys here are
    // alphabetical, unlike the data reply's a, m, t, i order.
    EXPECT_EQ(ok.body, R"({"dir":"desc","limit":50,"offset":0,"rows":[{"a":1,"c":3,"i":1,"m":"m","o":2,"p":"p","s":"s","t":5}],"sort":"c","total":1})");
}

TEST(UsageRoutes, SettingsChangeIsStoredAndAFailedStoreIsReported)
{
    test::TempDir dir;
    // A file in a temporary directory, so the same database can later be opened a second time
    // read-only.
    const std::string db = (dir / "v.db").string();
    auto app = make_state();
    app->store = state::open_store(db).value();
    ASSERT_TRUE(app->store);
    Request post;
    post.method = "POST";
    post.json_body = nlohmann::json::parse(R"({"lang":"en","theme":5,"x":1})");
    Response response = api::handle_api_settings_post(post, app);
    // The unknown key x is dropped and the invalid theme 5 becomes "auto"; the store and a later
    // GET hold the same text.
    EXPECT_EQ(response.body, R"({"lang":"en","theme":"auto"})");
    EXPECT_EQ(state::kv_get(*app->store, state::stored::settings.key), R"({"lang":"en","theme":"auto"})");
    EXPECT_EQ(api::handle_api_settings_get(get(), app).body, R"({"lang":"en","theme":"auto"})");

    // The same store through a connection that cannot write; the first one stays open meanwhile.
    std::shared_ptr<state::Store> writable = app->store;
    // SQLite URI with mode=ro; the writable connection is kept alive through the copied pointer.
    app->store = state::open_store("file:" + db + "?mode=ro").value();
    ASSERT_TRUE(app->store);
    post.json_body = nlohmann::json::parse(R"({"theme":"dark"})");
    test::StderrCapture captured;
    response = api::handle_api_settings_post(post, app);
    const std::string err = captured.text();
    // The error comes first, followed by the settings still in effect, which are unchanged.
    EXPECT_EQ(response.body, R"({"error":"settings not stored: attempt to write a readonly database",)"
                             R"("lang":"en","theme":"auto"})");
    EXPECT_EQ(err, "settings not stored: attempt to write a readonly database\n");
    // The change is not made: what a restart would find is what is shown.
    EXPECT_EQ(api::handle_api_settings_get(get(), app).body, R"({"lang":"en","theme":"auto"})");

    // Settings that are not an object change nothing, and the failure is still reported.
    app->settings = nlohmann::json::array();
    test::StderrCapture quiet;
    EXPECT_EQ(api::handle_api_settings_post(post, app).body,
              R"({"error":"settings not stored: attempt to write a readonly database"})");
}

TEST(UsageRoutes, OverlappingSettingsChangesLeaveTheStoreEqualToMemory)
{
    auto app = make_state();
    auto post_lang = [&app](std::string lang) {
        Request post;
        post.method = "POST";
        // Each post sets only lang; the reply is ignored, the test reads memory and store
        // directly.
        post.json_body = {{"lang", std::move(lang)}};
        api::handle_api_settings_post(post, app);
    };
    auto memory_lang = [&app]() {
        std::lock_guard lock(app->settings_mutex);
        return app->settings["lang"].get<std::string>();
    };
    // While the store is busy, a first change waits for the store; a second one comes in behind it.
    // Whichever reaches the store last, it must be the one memory holds, and memory never shows a change
    // before the store has it.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const std::string first = "a" + std::to_string(round), second = "b" + std::to_string(round);
        const std::string before = memory_lang();
        std::thread first_post, second_post;
        {
            // Holding a session keeps the store busy; the sleeps let the first post reach the
            // store before the second starts.
            auto busy = app->store->session();
            first_post = std::thread(post_lang, first);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            second_post = std::thread(post_lang, second);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Neither post may show in memory while the store has not taken it.
            EXPECT_EQ(memory_lang(), before);
        }
        first_post.join();
        second_post.join();
        // After both posts finish, the stored text must equal memory serialized the same way,
        // whichever post wrote last.
        EXPECT_EQ(state::kv_get(*app->store, state::stored::settings.key), model::to_json_text(app->settings));
    }
}

TEST(UsageRoutes, RescanResetsEveryOffsetAndMarksTheNextPass)
{
    auto app = make_state();
    // With no offsets, a rescan reports zero files reset.
    EXPECT_EQ(api::handle_api_rescan(get(), app).body, R"({"files_reset":0,"ok":true})");
    // Twelve files with offsets 100 to 111, each with its own agent; one file also has a seen id.
    for (int k = 0; k < 12; ++k)
        app->offsets.insert_or_assign("/t/" + std::to_string(k) + ".jsonl", {100 + k, AgentId{static_cast<std::uint8_t>(k)}});
    app->seen_ids.by_file["/t/0.jsonl"] = {"x"};
    app->reread_pending = false;
    EXPECT_EQ(api::handle_api_rescan(get(), app).body, R"({"files_reset":12,"ok":true})");
    for (const auto& [path, entry] : app->offsets)
        EXPECT_EQ(entry.off, 0) << path;
    EXPECT_EQ(app->offsets.at("/t/7.jsonl").agent, AgentId{7});
    EXPECT_TRUE(app->seen_ids.empty());
    EXPECT_TRUE(app->reread_pending);
}

// A change that adds `added`.
state::RecordChange adding(state::RecordBatch added)
{
    state::RecordChange change;
    change.added = std::move(added);
    return change;
}

TEST(EventStream, OneEventPerChangeOnlyAfterSubscribing)
{
    auto app = make_state();
    // Sent before anyone subscribes, so this change must never reach the stream.
    app->broadcast->send(adding({{AgentId{1}, "early", 1, 1, 1, 1, "s", "p"}}));
    Response response = api::handle_api_stream(get(), app);
    EXPECT_EQ(header(response, "content-type"), "text/event-stream");
    EXPECT_EQ(header(response, "cache-control"), "no-cache");
    ASSERT_TRUE(response.events);
    // Between events the stream sends this comment line every 15 seconds.
    EXPECT_EQ(response.events->keepalive_event(), ": keepalive\n\n");
    EXPECT_EQ(response.events->keepalive_period(), std::chrono::milliseconds(15'000));

    app->broadcast->send(
        adding({{AgentId{1}, "a\nb", 10, 1, 2, 3, "s", "p"}, {AgentId{2}, "c", 11, 0, 0, 0, "", ""}, {AgentId{3}, "d",
            12, 0, 0, 0, "", ""}}));
    std::vector<api::EventText> events;
    // take returns true while the stream is alive; three records of one change arrive as a single
    // event.
    EXPECT_TRUE(response.events->take(events, 16));
    ASSERT_EQ(events.size(), 1u);
    // The newline inside the model name is escaped in the JSON, so the event's data line stays one
    // line; keys are in alphabetical order.
    EXPECT_EQ(*events[0], "data: {\"new\":[{\"a\":1,\"c\":3,\"i\":1,\"m\":\"a\\nb\",\"o\":2,\"p\":\"p\",\"s\":\"s\",\"t\":10},"
                          "{\"a\":2,\"c\":0,\"i\":0,\"m\":\"c\",\"o\":0,\"p\":\"\",\"s\":\"\",\"t\":11},"
                          "{\"a\":3,\"c\":0,\"i\":0,\"m\":\"d\",\"o\":0,\"p\":\"\",\"s\":\"\",\"t\":12}]}\n\n");
}

TEST(EventStream, ChangesOtherThanAdditionsOnTheWire)
{
    // replaced carries the record as it was before output grew from 20 to 30.
    state::RecordChange grown = adding({{AgentId{2}, "m", 5, 1, 30, 0, "s", "p"}});
    grown.replaced = {{AgentId{2}, "m", 5, 1, 20, 0, "s", "p"}};
    state::RecordChange pruned;
    // A pruning change sends dropped_before with an empty new list.
    pruned.dropped_before = 1700000000000;
    struct Case {
        state::RecordChange change;
        const char* wire;
    };
    for (const Case& c : {Case{grown, "data: {\"new\":[{\"a\":2,\"c\":0,\"i\":1,\"m\":\"m\",\"o\":30,\"p\":\"p\",\"s\":\"s\",\"t\":5}],"
                                      "\"replaced\":[{\"a\":2,\"c\":0,\"i\":1,\"m\":\"m\",\"o\":20,\"p\":\"p\",\"s\":\"s\",\"t\":5}]}\n\n"},
                          Case{pruned, "data: {\"dropped_before\":1700000000000,\"new\":[]}\n\n"},
                          Case{state::RecordChange::reload_all(), "data: {\"new\":[],\"reload\":true}\n\n"}})
        EXPECT_EQ(api::change_event_text(c.change), c.wire);
}

TEST(EventStream, AClientFallingTooFarBehindEndsWhileOthersShareEveryText)
{
    auto app = make_state();
    // slow reads only the first event; other reads after every change.
    Response slow = api::handle_api_stream(get(), app);
    Response other = api::handle_api_stream(get(), app);
    std::vector<api::EventText> others;
    for (int k = 0; k < 100; ++k) {
        app->broadcast->send(adding({{AgentId{1}, "m", k, 0, 0, 0, "", ""}}));
        EXPECT_TRUE(other.events->take(others, 16));
        if (k == 0) {
            std::vector<api::EventText> first;
            EXPECT_TRUE(slow.events->take(first, 1));
            ASSERT_EQ(first.size(), 1u);
            // EventText values compare equal, so both clients received the same shared text.
            EXPECT_EQ(first[0], others[0]) << "a change is written once and shared";
        }
    }
    ASSERT_EQ(others.size(), 100u);
    EXPECT_NE(others.back()->find("\"t\":99}"), std::string::npos);
    // After 100 unread changes slow has ended, while other, which kept up, has not.
    EXPECT_TRUE(slow.events->has_ended());
    std::vector<api::EventText> rest;
    EXPECT_FALSE(slow.events->take(rest, 16)) << "a dropped client gets nothing more: it reconnects and refetches";
    EXPECT_TRUE(rest.empty());
    EXPECT_FALSE(other.events->has_ended());
}
