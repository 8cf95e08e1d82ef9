// The usage routes of the real server binary, fed by transcripts written under its temporary HOME: the live
// windows as the server's own clock moves across their edges, the local day in several time zones, the
// two record forms, the records query over records read back from the store, one event per ingest batch,
// settings kept across a restart, a rescan that stores nothing twice and transcripts replaced under their
// path, read again whole and counted once.
#include "env_guard.hpp"
#include "model/time_format.hpp"
#include "raw_http_client.hpp"
#include "server_home_test.hpp"
#include "test_support.hpp"
#include "wire_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

namespace veloxa {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using test::ingest_limit;
constexpr std::int64_t day_ms = 86400000;
constexpr std::int64_t utc8_offset_ms = 8 * 3600 * 1000;

std::int64_t wall_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct Line {
    std::int64_t t;
    std::int64_t input = 1;
    std::int64_t output = 1;
    std::int64_t cache_read = 0;
    std::string model = "claude-x";
    std::string session = "0d7f3a2e-1111-2222-3333-444455556666";
    std::string cwd = "/w";
    std::string message_id = {}; // a streamed response's ids: none when empty
    std::string request_id = {};
};

// One Claude Code transcript line; `model` is spliced in as JSON string contents (already escaped).
std::string claude_line(const Line& line)
{
    return R"({"type":"assistant","sessionId":")" + line.session + R"(","timestamp":")" + test::iso_ms(line.t) +
           (line.request_id.empty() ? "" : R"(","requestId":")" + line.request_id) + R"(","cwd":")" + line.cwd +
           R"(","message":{)" + (line.message_id.empty() ? "" : R"("id":")" + line.message_id + R"(",)") +
           R"("model":")" + line.model + R"(","usage":{"input_tokens":)" + std::to_string(line.input) +
           R"(,"cache_read_input_tokens":)" + std::to_string(line.cache_read) +
           R"(,"output_tokens":)" + std::to_string(line.output) + "}}}\n";
}

void append(const std::filesystem::path& file, const std::string& text)
{
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << text;
}

// Runs `sql` on the store file at `path` (created when missing).
void exec_store_sql(const std::filesystem::path& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int code = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    const std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(code, SQLITE_OK) << sql << ": " << message;
}

std::size_t occurrences(std::string_view text, std::string_view what)
{
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
}

class UsageE2e : public test::ServerHomeTest {
protected:
    std::filesystem::path transcript(const std::string& name = "s") const
    {
        return home / (".claude/projects/-w/" + name + ".jsonl");
    }

    std::string get_raw(const std::string& target)
    {
        return test::http_exchange(port, test::make_request("GET", target, port));
    }

    json get(const std::string& target)
    {
        std::string reply = get_raw(target);
        EXPECT_EQ(test::status_of(reply), 200) << target << "\n" << reply;
        return json::parse(test::body_of(reply), nullptr, false);
    }

    // Waits until /api/data holds `count` records; the last reply's records.
    json wait_records(std::size_t count)
    {
        json records = test::wait_data_records(port, count);
        EXPECT_EQ(records.size(), count);
        return records;
    }
};

TEST_F(UsageE2e, LiveWindowsFollowTheServerClockAcrossTheirEdges)
{
    start();
    // Three records whose window membership changes a few seconds from now: `future` enters when the
    // server's now reaches its t - 5000, `old` leaves when it reaches its t + 60000; `steady` stays in.
    const std::int64_t t0 = wall_ms();
    const Line future{.t = t0 + 5000 + 3000, .input = 0, .output = 1000};
    const Line old{.t = t0 - 60000 + 3500, .input = 0, .output = 1};
    const Line steady{.t = t0, .input = 0, .output = 100000};
    append(transcript(), claude_line(steady) + claude_line(old) + claude_line(future));
    wait_records(3);

    bool saw_future_out = false, saw_future_in = false, saw_old_in = false, saw_old_out = false;
    while (wall_ms() < t0 + 5000) {
        const std::int64_t before = wall_ms();
        const json live = get("/api/live");
        const std::int64_t after = wall_ms();
        // The server read its clock somewhere in [before, after].
        const std::int64_t burn = live["burn60"].get<std::int64_t>();
        ASSERT_GE(burn, steady.output) << live;
        const bool future_in = (burn / 1000) % 100 == 1;
        const bool old_in = burn % 2 == 1;
        if (future.t <= before + 5000) {
            EXPECT_TRUE(future_in) << "now+5000 is inside: " << live;
        }
        if (future.t > after + 5000) {
            EXPECT_FALSE(future_in) << "beyond now+5000 is outside: " << live;
        }
        if (old.t > after - 60000) {
            EXPECT_TRUE(old_in) << live;
        }
        if (old.t <= before - 60000) {
            EXPECT_FALSE(old_in) << "now-60000 is outside: " << live;
        }
        (future_in ? saw_future_in : saw_future_out) = true;
        (old_in ? saw_old_in : saw_old_out) = true;

        // `steady` sits in the bucket of its age; the future record, once in, in bucket 59.
        const json& buckets = live["buckets"];
        ASSERT_EQ(buckets.size(), 60u);
        const std::int64_t slot_late = 59 - (after - steady.t) / 1000;
        const std::int64_t slot_early = 59 - (before - steady.t) / 1000;
        EXPECT_TRUE(buckets[slot_late].get<std::int64_t>() >= steady.output ||
                    buckets[slot_early].get<std::int64_t>() >= steady.output)
            << live;
        if (future_in) {
            EXPECT_GE(buckets[59].get<std::int64_t>(), future.output);
        }
        EXPECT_EQ(live["burn10"].get<std::int64_t>(), steady.output + (future_in ? future.output : 0)) << live;
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(saw_future_out && saw_future_in && saw_old_in && saw_old_out);
}

// The server's day is the local day of its time zone: records on both sides of the last local midnight fall
// into today's figures and the records query's days as they do there.
TEST_F(UsageE2e, TodayAndTheQueryDaysAreTheLocalDaysOfTheServersTimeZone)
{
    for (const char* zone : {"America/New_York", "Europe/Berlin", "Asia/Shanghai"}) {
        SCOPED_TRACE(zone);
        std::int64_t now = wall_ms();
        std::int64_t today_start = 0;
        std::string today, yesterday;
        {
            test::ZoneGuard here(zone);
            today_start = model::local_day_start_ms(now);
            if (model::local_day_start_of(model::local_day_of(now) + 1) - now < 60000)
                GTEST_SKIP() << "too close to midnight in " << zone;
            today = model::format_local(now, "%Y-%m-%d");
            yesterday = model::format_local(today_start - 1, "%Y-%m-%d");
        }
        // A first start in each zone: no transcript and no store of the last one.
        std::filesystem::remove_all(home / ".claude");
        for (const char* file : {"v.db", "v.db-wal", "v.db-shm", "v.db.lock"})
            std::filesystem::remove(home / file);
        start({std::string("TZ=") + zone});
        append(transcript(), claude_line({.t = today_start - 1, .input = 7, .output = 7}) +
                                 claude_line({.t = today_start, .input = 16, .output = 2, .cache_read = 1}) +
                                 claude_line({.t = today_start + 1, .input = 0, .output = 3}));
        wait_records(3);
        const json live = get("/api/live");
        EXPECT_EQ(live["today"].dump(), R"({"c":1,"i":17,"n":2,"o":5,"rate":5.9,"t":22})") << live;
        ASSERT_EQ(live["today_agents"].size(), 3u);
        EXPECT_EQ(live["today_agents"][2].dump(), "[2,17,5,1]");
        EXPECT_EQ(get("/api/data")["generated_at"].get<std::string>().substr(0, 10), today);

        auto times = [&](const std::string& query) {
            std::vector<std::int64_t> found;
            const json reply = get("/api/records?dir=asc&" + query);
            for (const json& row : reply["rows"])
                found.push_back(row["t"].get<std::int64_t>());
            return found;
        };
        EXPECT_EQ(times("from=" + today + "&to=" + today), (std::vector<std::int64_t>{today_start, today_start + 1}));
        EXPECT_EQ(times("from=" + yesterday + "&to=" + yesterday), std::vector<std::int64_t>{today_start - 1});
        server->stop();
    }
}

TEST_F(UsageE2e, BothRecordFormsAndTheQueryOverRecordsReadBackFromTheStore)
{
    // Equal time and cached count everywhere: the sort by c falls through to the ascending tie-break. (Both
    // files lie in one project folder, so /w/b is shown under the root /w learned for it.)
    const std::int64_t t = 1741305600000; // 2025-03-07T00:00:00Z, 08:00 at +08:00
    append(transcript("b"), claude_line({.t = t, .input = 5, .output = 9, .cache_read = 2, .model = "b",
                                         .session = "ssss2", .cwd = "/w/b"}));
    append(transcript("a"), claude_line({.t = t, .input = 5, .output = 1, .cache_read = 2,
                                         .model = R"(q\"uote\nline\u00e9)", .session = "ssss1", .cwd = "/w"}) +
                                claude_line({.t = t - day_ms, .input = 1, .output = 1, .model = "early",
                                             .session = "ssss1"}));
    start();
    wait_records(3);
    // Again after a restart, from the rows the store gives back.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        if (run == 1) {
            server->stop();
            start();
        }
        const std::string data = test::body_of(get_raw("/api/data"));
        EXPECT_NE(data.find(R"({"a":2,"m":"q\"uote\nline)" "\xC3\xA9" R"(","t":1741305600000,"i":7,"o":1,"c":2,"s":"ssss1","p":"/w"})"),
                  std::string::npos)
            << data;
        EXPECT_TRUE(data.starts_with(R"({"generated_at":")")) << data;

        struct Case {
            std::string target;
            std::string body;
        };
        const std::string row_quote =
            R"({"a":2,"c":2,"i":7,"m":"q\"uote\nline)" "\xC3\xA9" R"(","o":1,"p":"/w","s":"ssss1","t":1741305600000})";
        const std::string row_b = R"({"a":2,"c":2,"i":7,"m":"b","o":9,"p":"/w","s":"ssss2","t":1741305600000})";
        const Case cases[] = {
            {"/api/records?sort=c&dir=asc&from=2025-03-07&to=2025-03-07",
             R"({"dir":"asc","limit":50,"offset":0,"rows":[)" + row_quote + "," + row_b +
                 R"(],"sort":"c","total":2})"},
            {"/api/records?sort=c&from=2025-03-07&limit=0",
             R"({"dir":"desc","limit":1,"offset":0,"rows":[)" + row_quote + R"(],"sort":"c","total":2})"},
            {"/api/records?limit=1000&offset=3", R"({"dir":"desc","limit":500,"offset":3,"rows":[],"sort":"t","total":3})"},
            {"/api/records?to=2025-03-06&agents=%2B2,%209", R"({"dir":"desc","limit":50,"offset":0,"rows":[{"a":2,"c":0,"i":1,"m":"early","o":1,"p":"/w","s":"ssss1","t":1741219200000}],"sort":"t","total":1})"},
        };
        for (const Case& c : cases)
            EXPECT_EQ(test::body_of(get_raw(c.target)), c.body) << c.target;

        struct Rejection {
            std::string target;
            int status;
            std::string body;
        };
        const Rejection rejections[] = {
            {"/api/records?from=2025-03-07&to=2025-03-07%09x", 400,
             R"({"error":"\"to\" must be YYYY-MM-DD, got \"2025-03-07\\tx\""})"},
            {"/api/records?from=2025/03/07&to=bad", 400, R"({"error":"\"from\" must be YYYY-MM-DD, got \"2025/03/07\""})"},
            {"/api/records?limit=-1", 400, "Failed to deserialize query string: limit: invalid digit in value"},
            {"/api/records?sort=i&sort=o", 400, "Failed to deserialize query string: duplicate field `sort`"},
        };
        for (const Rejection& r : rejections) {
            const std::string reply = get_raw(r.target);
            EXPECT_EQ(test::status_of(reply), r.status) << r.target;
            EXPECT_EQ(test::body_of(reply), r.body) << r.target;
        }
    }
}

TEST_F(UsageE2e, OneEventPerIngestBatchAfterAnImmediateKeepalive)
{
    append(transcript(), claude_line({.t = 1000, .model = "before"}));
    start();
    wait_records(1);
    test::RawConnection stream(port);
    ASSERT_TRUE(stream.send(test::make_request("GET", "/api/stream", port)));
    const std::string opening = stream.read(": keepalive\n\n", 5s);
    ASSERT_NE(opening.find(": keepalive\n\n"), std::string::npos) << opening;

    // Three lines written at once are read by one pass: one event, in line order.
    append(transcript(), claude_line({.t = 3000, .output = 1, .model = "x"}) +
                             claude_line({.t = 2000, .output = 2, .model = "y"}) +
                             claude_line({.t = 4000, .output = 3, .model = "z"}));
    const std::string got = stream.read("}]}\n\n", ingest_limit);
    const std::string body = test::dechunk(got.substr(got.find("\r\n\r\n") + 4));
    ASSERT_TRUE(body.starts_with(": keepalive\n\n")) << body;
    const std::string events = body.substr(13);
    ASSERT_TRUE(events.starts_with("data: ")) << events;
    ASSERT_TRUE(events.ends_with("\n\n")) << events;
    EXPECT_EQ(events.find("data: ", 1), std::string::npos) << "one event: " << events;
    const json batch = json::parse(events.substr(6), nullptr, false);
    ASSERT_EQ(batch["new"].size(), 3u) << events;
    EXPECT_EQ(batch["new"][0]["m"], "x");
    EXPECT_EQ(batch["new"][1]["m"], "y");
    EXPECT_EQ(batch["new"][2]["m"], "z");
    EXPECT_EQ(events.find("before"), std::string::npos);
}

TEST_F(UsageE2e, StreamClientsThatStopReadingAreDroppedWhileOthersGetEveryChange)
{
    // Custom sources that read nothing: each removal (the last one, so no other id moves) is one change of the
    // record list, a sign to fetch it again.
    constexpr int removals = 64;
    std::string sources = R"({"version":1,"sources":[)";
    for (int k = 0; k <= removals; ++k)
        sources += std::string(k > 0 ? "," : "") + R"({"id":"c)" + std::to_string(k) +
                   R"(","name":"C","enabled":true,"path":"~/none/*.jsonl","format":"auto","fields":{}})";
    test::write_file(home / ".veloxa/sources.json", sources + R"(],"removed":[],"discovered":[]})");
    start();
    test::RawConnection reader(port);
    ASSERT_TRUE(reader.send(test::make_request("GET", "/api/stream", port)));
    ASSERT_NE(reader.read(": keepalive\n\n", 5s).find(": keepalive\n\n"), std::string::npos);
    // These read the opening keep-alive, so they are subscribed, and then never read again.
    std::vector<std::unique_ptr<test::RawConnection>> stalled;
    for (int k = 0; k < 8; ++k) {
        stalled.push_back(std::make_unique<test::RawConnection>(port));
        ASSERT_TRUE(stalled.back()->send(test::make_request("GET", "/api/stream", port)));
        ASSERT_NE(stalled.back()->read(": keepalive\n\n", 5s).find(": keepalive\n\n"), std::string::npos);
    }

    // The reading client counts the events it has got; what came is taken out of the connection each time, so
    // that it is neither searched nor copied again. An event's JSON ends in "}" and holds no raw line break.
    std::string stream_text;
    std::atomic<std::size_t> events{0};
    std::atomic<bool> reading{true};
    std::jthread read_all([&]() {
        constexpr std::string_view event_end = "}\n\n";
        std::size_t scanned = 0;
        for (auto deadline = std::chrono::steady_clock::now() + 180s;
             reading && !reader.closed() && std::chrono::steady_clock::now() < deadline;) {
            stream_text += reader.read({}, 100ms); // what came within the time
            reader.clear();
            for (std::size_t at; (at = stream_text.find(event_end, scanned)) != std::string::npos; scanned = at + 1)
                ++events;
            scanned = std::max(scanned, stream_text.size() - std::min(stream_text.size(), event_end.size() - 1));
        }
    });
    auto reader_got = [&](std::size_t count) {
        for (auto deadline = std::chrono::steady_clock::now() + 60s;
             events < count && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(20ms);
        return events.load();
    };

    // 1. One ingest pass whose event (1,000 records of over 10 KB each) is more than a stalled client's socket
    //    takes, so each stalled session stays inside its write of it.
    const std::int64_t now = wall_ms();
    const std::string long_cwd = "/w/" + std::string(10'000, 'x');
    std::string lines;
    for (int k = 0; k < 1'000; ++k)
        lines += claude_line({.t = now - 7'200'000 + k, .output = k + 1, .cwd = long_cwd});
    append(home / "staged.jsonl", lines);
    std::filesystem::create_directories(transcript().parent_path());
    std::filesystem::rename(home / "staged.jsonl", transcript("long"));
    ASSERT_EQ(reader_got(1), 1u);
    EXPECT_EQ(get("/api/records?limit=1")["total"], 1'000);

    // 2. A response, then its grown form (with one more line): the second event replaces a record.
    const Line response{.t = now - 60'000, .output = 20, .message_id = "msg_1", .request_id = "req_1"};
    append(transcript("response"), claude_line(response));
    ASSERT_EQ(reader_got(2), 2u);
    Line grown = response;
    grown.output = 30;
    append(home / "staged.jsonl", claude_line(grown) + claude_line({.t = now - 30'000, .output = 1}));
    std::filesystem::rename(home / "staged.jsonl", transcript("grown"));
    ASSERT_EQ(reader_got(3), 3u);

    // 3. More changes than the stream holds for a client that takes none of them.
    for (int k = 0; k < removals; ++k) {
        const std::string reply = test::http_exchange(
            port, test::make_request("POST", "/api/custom/remove", port, "Content-Type: application/json\r\n",
                                     R"({"id":"c)" + std::to_string(removals - k) + R"("})"));
        ASSERT_EQ(test::status_of(reply), 200) << reply;
        ASSERT_EQ(reader_got(4 + static_cast<std::size_t>(k)), 4 + static_cast<std::size_t>(k));
    }
    EXPECT_EQ(test::status_of(get_raw("/api/live")), 200) << "answered while clients stall";

    // Each stalled client was dropped: what it was sent ends, and the connection closes.
    for (auto& client : stalled) {
        client->read({}, 30s);
        EXPECT_TRUE(client->closed());
    }
    // The reading client got every change, in order, and is still served.
    reading = false;
    read_all.join();
    EXPECT_FALSE(reader.closed());
    const std::string sent = test::dechunk(stream_text.substr(stream_text.find("\r\n\r\n") + 4));
    // Counted, not parsed: each record's object opens with its agent id (the stream's own tests check the form).
    EXPECT_EQ(occurrences(sent, "{\"a\":"), 1'000u + 1u + 2u + 1u);
    EXPECT_EQ(occurrences(sent, "\"replaced\":[{"), 1u);
    EXPECT_EQ(occurrences(sent, "data: {\"new\":[],\"reload\":true}\n\n"), static_cast<std::size_t>(removals));
}

TEST_F(UsageE2e, SettingsSurviveARestart)
{
    start();
    const std::string posted = test::http_exchange(
        port, test::make_request("POST", "/api/settings", port, "Content-Type: application/json\r\n",
                                 R"({"lang":"en","theme":"dark","extra":1})"));
    EXPECT_EQ(test::body_of(posted), R"({"lang":"en","theme":"dark"})");
    server->stop();
    start();
    EXPECT_EQ(test::body_of(get_raw("/api/settings")), R"({"lang":"en","theme":"dark"})");
    EXPECT_EQ(get("/api/live")["settings"].dump(), R"({"lang":"en","theme":"dark"})");
}

TEST_F(UsageE2e, RescanReadsEveryTranscriptAgainAndStoresNothingTwice)
{
    // Work first seen in /w/sub, then in /w/other: the project root learned shrinks to /w, so a re-read of
    // the first line gives it another project than its stored row.
    append(transcript("s0"), claude_line({.t = 1000, .output = 1, .cwd = "/w/sub"}) +
                                 claude_line({.t = 2000, .output = 2, .cwd = "/w/other"}));
    for (int k = 1; k < 12; ++k)
        append(transcript("s" + std::to_string(k)), claude_line({.t = 3000 + k, .output = 10 + k}));
    start();
    const json before = wait_records(13);
    EXPECT_EQ(before[0]["p"], "/w/sub");

    const std::string reply = test::http_exchange(port, test::make_request("POST", "/api/rescan", port));
    EXPECT_EQ(test::body_of(reply), R"({"files_reset":12,"ok":true})");
    // A line written after the reset shows that a pass has run since.
    append(transcript("s0"), claude_line({.t = 9000, .output = 99}));
    const json after = wait_records(14);
    for (std::size_t k = 0; k < before.size(); ++k)
        EXPECT_EQ(after[k], before[k]) << k;
    std::this_thread::sleep_for(1500ms); // one more pass: still nothing new
    EXPECT_EQ(get("/api/data")["records"].size(), 14u);
}

// Puts `text` in place of `file` as a new file (another inode), as a sync tool or an editor's save does.
void replace_file(const std::filesystem::path& file, const std::string& text)
{
    const std::filesystem::path temporary = file.string() + ".tmp";
    std::filesystem::remove(temporary);
    append(temporary, text);
    std::filesystem::rename(temporary, file);
}

TEST_F(UsageE2e, ReplacedTranscriptIsReadAgainWholeAndCountedOnce)
{
    // Five lines read; the first was seen in /w/sub before the root narrowed to /w, so its re-read gets
    // another project than its stored row. All lines have the same length, so the old offset falls on a
    // line end of the replacement.
    std::string read;
    for (int k = 0; k < 5; ++k)
        read += claude_line({.t = 1000 + k, .output = 10 + k, .cwd = k == 0 ? "/w/sub" : "/w/oth"});
    append(transcript(), read);
    start();
    wait_records(5);

    // The replacement holds five new lines before the five already read.
    std::string fresh;
    for (int k = 0; k < 5; ++k)
        fresh += claude_line({.t = 2000 + k, .output = 20 + k, .cwd = "/w/oth"});
    ASSERT_EQ(fresh.size(), read.size());
    replace_file(transcript(), fresh + read);
    const json after = wait_records(10);
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(after[5 + k]["t"], 2000 + k) << k;
    std::this_thread::sleep_for(1500ms); // one more pass: still nothing twice
    EXPECT_EQ(get("/api/data")["records"].size(), 10u);

    // Replaced again while the server is down: the stored identity tells it was another file.
    server->stop();
    std::string later = claude_line({.t = 3000, .output = 30, .cwd = "/w/oth"}) +
                        claude_line({.t = 3001, .output = 31, .cwd = "/w/oth"});
    replace_file(transcript(), later + fresh + read);
    start();
    wait_records(12);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(get("/api/data")["records"].size(), 12u);
}

TEST_F(UsageE2e, StoreOfALaterVersionFailsEveryPassAndLosesNothing)
{
    // A later version's store: `records` has one more NOT NULL column that this version does not fill.
    exec_store_sql(home / "v.db", "CREATE TABLE records(id INTEGER PRIMARY KEY AUTOINCREMENT, a INTEGER NOT NULL, "
                                  "m TEXT NOT NULL, t INTEGER NOT NULL, i INTEGER NOT NULL, o INTEGER NOT NULL, "
                                  "c INTEGER NOT NULL, s TEXT NOT NULL, p TEXT NOT NULL, x INTEGER NOT NULL, "
                                  "UNIQUE(a,m,t,i,o,c,s,p))");
    append(transcript(), claude_line({.t = 1000, .output = 5}));
    start();
    append(transcript(), claude_line({.t = 2000, .output = 6}));
    ASSERT_TRUE(server->wait_stderr("NOT NULL constraint failed: records.x", ingest_limit)) << server->err();
    std::this_thread::sleep_for(2500ms); // more passes fail the same way
    EXPECT_EQ(occurrences(server->err(), "not stored, will retry every pass ("), 1u) << server->err();
    EXPECT_EQ(occurrences(server->err(), " shown): storing records: NOT NULL constraint failed"), 1u) << server->err();
    EXPECT_EQ(occurrences(server->err(), "records.x (SQLite code 1299 in " + (home / "v.db").string() + ")\n"), 1u)
        << server->err();
    // What was read is counted meanwhile; the store holds none of it.
    EXPECT_EQ(get("/api/data")["records"].size(), 2u);
    server->stop();
    EXPECT_EQ(test::stored_record_count(home / "v.db"), 0);

    // Once the store takes the records again, both lines are read: no offset moved past them.
    exec_store_sql(home / "v.db", "ALTER TABLE records DROP COLUMN x");
    start();
    const json records = wait_records(2);
    EXPECT_EQ(records[0]["o"], 5);
    EXPECT_EQ(records[1]["o"], 6);
}

TEST_F(UsageE2e, ClaudeResponsesCountOnceAcrossRestarts)
{
    const Line response{.t = 1000, .input = 7, .output = 20, .message_id = "msg_A", .request_id = "req_A"};
    append(transcript("first"), claude_line(response));
    start();
    wait_records(1);
    server->stop();

    // The response's last line is written while the server is down: it replaces the stored record.
    Line grown = response;
    grown.t = 1400;
    grown.output = 30;
    append(transcript("first"), claude_line(grown));
    start();
    json records = wait_records(1);
    EXPECT_EQ(records[0]["o"], 30);
    EXPECT_EQ(records[0]["i"], 7);
    server->stop();
    EXPECT_EQ(test::stored_record_count(home / "v.db"), 1);

    // A session resumed after a restart copies the response into its new transcript before its own work.
    start();
    test::RawConnection stream(port);
    ASSERT_TRUE(stream.send(test::make_request("GET", "/api/stream", port)));
    ASSERT_NE(stream.read(": keepalive\n\n", 5s).find(": keepalive"), std::string::npos);
    Line copy = grown;
    copy.session = "9a9a9a9a-1111-2222-3333-444455556666";
    Line own = copy;
    own.t = 5000;
    own.output = 3;
    own.message_id = "msg_B";
    own.request_id = "req_B";
    append(transcript("resumed"), claude_line(copy) + claude_line(own));
    records = wait_records(2);
    EXPECT_EQ(records[0]["o"], 30);
    EXPECT_EQ(records[1]["o"], 3);
    const std::string got = stream.read("}]}\n\n", ingest_limit);
    const std::string body = test::dechunk(got.substr(got.find("\r\n\r\n") + 4));
    const auto data = body.find("data: ");
    ASSERT_NE(data, std::string::npos) << body;
    const json batch = json::parse(body.substr(data + 6, body.find("\n\n", data) - data - 6), nullptr, false);
    ASSERT_EQ(batch["new"].size(), 1u) << body;
    EXPECT_EQ(batch["new"][0]["o"], 3);

    server->stop();
    start();
    EXPECT_EQ(wait_records(2), records) << "the next start reads nothing again";
    EXPECT_EQ(test::stored_record_count(home / "v.db"), 2);
}

TEST_F(UsageE2e, RescanAndScanJobStoreNoFileTimedLineTwice)
{
    // Kimi lines without a time of their own take the file's modification time, which moves as it is written.
    const auto context = home / ".kimi/sessions/projA/sess1/context.jsonl";
    append(context, R"({"usage":{"input":1,"output":2}})" "\n");
    start();
    wait_records(1);
    std::this_thread::sleep_for(20ms);
    append(context, R"({"usage":{"input":3,"output":4}})" "\n" R"({"usage":{"input":5,"output":6}})" "\n");
    const json before = wait_records(3);

    std::filesystem::last_write_time(context, std::filesystem::file_time_type::clock::now() + 1h);
    EXPECT_EQ(test::body_of(test::http_exchange(port, test::make_request("POST", "/api/rescan", port))),
              R"({"files_reset":1,"ok":true})");
    append(transcript(), claude_line({.t = 9000})); // a line after the reset shows that a pass has run since
    json after = wait_records(4);
    std::this_thread::sleep_for(1500ms);
    after = get("/api/data")["records"];
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[0]["t"], 9000);
    for (std::size_t k = 0; k < before.size(); ++k)
        EXPECT_EQ(after[k + 1], before[k]) << k;

    // The scan job resets every read position the same way.
    const std::string started = test::http_exchange(port, test::make_request("POST", "/api/scan/start", port));
    ASSERT_EQ(test::status_of(started), 200) << started;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (get("/api/scan/status")["running"] == true && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(get("/api/data")["records"].size(), 4u);
    server->stop();
    EXPECT_EQ(test::stored_record_count(home / "v.db"), 4);
}

TEST_F(UsageE2e, RescanOfALargeStoreLeavesTheServerAnswering)
{
    // A store of 50,000 Claude Code records whose model sorts before the lines' model, and 4,000 lines in 4
    // transcripts: a re-read that checked each line by walking the unique index past every stored record of
    // its assistant, all in one transaction, would hold the store for far longer than the request below may
    // wait.
    constexpr int stored = 50000;
    constexpr int files = 4;
    constexpr int lines_per_file = 1000;
    const std::int64_t now = wall_ms();
    for (int f = 0; f < files; ++f) {
        std::string lines;
        for (int k = 0; k < lines_per_file; ++k)
            lines += claude_line({.t = now - 86400000 + f * lines_per_file + k, .output = k + 1});
        append(transcript("s" + std::to_string(f)), lines);
    }
    start();
    server->stop();
    exec_store_sql(home / "v.db", "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k+1 FROM n WHERE k<" +
                                      std::to_string(stored) + ") INSERT INTO records(a,m,t,i,o,c,s,p) "
                                      "SELECT 2,'claude-a'," + std::to_string(now) +
                                      "-k*1000,k,1,0,'s'||(k/200),'~/p' FROM n");
    start();
    const std::int64_t rows = stored + files * lines_per_file;
    ASSERT_EQ(test::stored_record_count(home / "v.db"), rows);

    EXPECT_EQ(test::body_of(test::http_exchange(port, test::make_request("POST", "/api/rescan", port))),
              "{\"files_reset\":" + std::to_string(files) + ",\"ok\":true}");
    // A new line, read with the re-read or right after it, is stored when the re-read is done. Until then a
    // request that needs the store keeps being answered.
    append(transcript("s0"), claude_line({.t = now, .output = 99}));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (int request = 0;
         test::stored_record_count(home / "v.db") != rows + 1 && std::chrono::steady_clock::now() < deadline;
         ++request) {
        const std::string settings = test::http_exchange(
            port, test::make_request("POST", "/api/settings", port, "Content-Type: application/json\r\n",
                                     R"({"lang":"en"})"),
            5s);
        ASSERT_EQ(test::body_of(settings), R"({"lang":"en","theme":"auto"})") << "request " << request;
        std::this_thread::sleep_for(100ms);
    }
    // Nothing of the re-read is stored twice.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(test::stored_record_count(home / "v.db"), rows + 1);
}

// What the server keeps only in memory (the record list and its order, the seen line ids, the transcript
// watch's view, the readers' carried state) must come to what the store says: records that arrived one pass
// at a time, including a streamed response that grew across passes, then a restart, then a rescan, give the
// figures of a server that read the same transcripts and history at its first start.
TEST_F(UsageE2e, LiveRecordsThenARestartAndARescanGiveTheFiguresOfAFreshStart)
{
    const std::int64_t now = wall_ms();
    const std::int64_t day_start = (now + utc8_offset_ms) / day_ms * day_ms - utc8_offset_ms;
    if (day_start + day_ms - now < 120000)
        GTEST_SKIP() << "too close to midnight at +08:00";
    // Distinct times of today, more than a minute old where the day allows it.
    const std::int64_t t0 = std::max(day_start + 1, now - 1800000);
    auto at = [&](int k) { return t0 + k * 997; };

    // A history of 2,000 stored records over the year, a tenth of them today, inserted out of time order.
    auto seed_history = [&]() {
        start();
        server->stop();
        exec_store_sql(home / "v.db",
                       "WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k+1 FROM n WHERE k<1999) "
                       "INSERT INTO records(a,m,t,i,o,c,s,p) SELECT k%10,'m'||(k%3),"
                       "CASE WHEN k%10=0 THEN " + std::to_string(t0 - 1) + "-(k*7919%2000) ELSE " +
                           std::to_string(day_start) + "-1-(k*7919%2000)*15000000 END,"
                       "k%97,k%89,k%83,'s'||(k/200),'~/p' FROM n");
    };
    const std::filesystem::path qwen =
        home / (".qwen/tmp/" + std::string(64, 'g') + "/chats/session-0123456789abcdef.jsonl");
    auto qwen_line = [&](const std::string& id, std::int64_t t, int output) {
        return R"({"id":")" + id + R"(","type":"gemini","model":"qwen3","timestamp":")" + test::iso_ms(t) +
               R"(","tokens":{"input":3,"output":)" + std::to_string(output) + R"(,"cached":1}})" "\n";
    };
    const std::filesystem::path rollout =
        home / ".codex/sessions/2026/03/01/rollout-2026-03-01T10-00-00-0a0a0a0a-0000-4000-8000-000000000009.jsonl";
    auto token_count = [&](std::int64_t t, int total, int last) {
        return R"({"timestamp":")" + test::iso_ms(t) + R"(","type":"event_msg","payload":{"type":"token_count",)"
               R"("info":{"total_token_usage":{"input_tokens":)" + std::to_string(total) +
               R"(,"output_tokens":1},"last_token_usage":{"input_tokens":)" + std::to_string(last) +
               R"(,"output_tokens":1}}}})" "\n";
    };
    auto figures = [&]() {
        const json live = get("/api/live");
        json data = get("/api/data");
        return json{{"today", live["today"]}, {"today_agents", live["today_agents"]},
                    {"agents", data["agents"]}, {"records", data["records"]}};
    };

    seed_history();
    append(transcript("a"), claude_line({.t = at(0), .output = 1}) + claude_line({.t = at(1), .output = 2}));
    append(qwen, qwen_line("q1", at(2), 5));
    append(rollout, R"({"timestamp":")" + test::iso_ms(at(3)) +
                        R"(","type":"session_meta","payload":{"id":"0a0a0a0a-0000-4000-8000-000000000009",)"
                        R"("cwd":"/w","model_provider":"openai"}})" "\n" + token_count(at(4), 100, 100));
    start();
    wait_records(2004);

    // One pass at a time: a streamed response and its larger last line, a repeated Qwen line id, a new
    // Codex turn.
    const Line response{.t = at(5), .input = 4, .output = 5, .message_id = "msg_L", .request_id = "req_L"};
    append(transcript("b"), claude_line(response));
    wait_records(2005);
    Line grown = response;
    grown.t = at(6);
    grown.output = 9;
    append(transcript("b"), claude_line(grown));
    append(qwen, qwen_line("q1", at(7), 6) + qwen_line("q2", at(8), 7));
    append(rollout, token_count(at(9), 250, 150));
    const json live_records = wait_records(2007);
    ASSERT_TRUE(std::any_of(live_records.begin(), live_records.end(),
                            [&](const json& r) { return r["t"] == grown.t && r["o"] == 9; }))
        << live_records.dump();
    std::this_thread::sleep_for(1500ms); // one more pass: nothing more
    const json live = figures();

    server->stop();
    start();
    wait_records(2007);
    EXPECT_EQ(figures(), live) << "after a restart";

    EXPECT_EQ(test::body_of(test::http_exchange(port, test::make_request("POST", "/api/rescan", port))),
              R"({"files_reset":4,"ok":true})");
    // A line written after the reset shows that a pass has run since.
    append(transcript("a"), claude_line({.t = at(10), .output = 3}));
    wait_records(2008);
    std::this_thread::sleep_for(1500ms);
    const json rescanned = figures();
    EXPECT_EQ(rescanned["records"].size(), 2008u);

    // A fresh start: the same history, the same transcripts, all read at once.
    server->stop();
    for (const char* file : {"v.db", "v.db-wal", "v.db-shm"})
        std::filesystem::remove(home / file);
    seed_history();
    start();
    wait_records(2008);
    EXPECT_EQ(figures(), rescanned) << "a fresh start";
}

} // namespace
} // namespace veloxa
