/*
 * Tests the background scan job and its HTTP routes. ScanState gives an AppState with an in-memory
 * store whose run_blocking queues jobs instead of running them, so a test can start a job, inspect
 * the starting status, then run the queued work and check the final status. The job resets read
 * offsets and seen ids, runs discovery, then calls an injected hook in place of waiting for the
 * ingest loop's re-read, and records a report and a bounded log. Further tests cover log trimming,
 * group and count line formatting, elapsed seconds, and the start and status routes.
 */
#include "services/scan_job.hpp"

#include "api/scan_routes.hpp"
#include "model/custom_sources.hpp"
#include "discover/discovery.hpp"
#include "discover_fixture.hpp"
#include "state/app_state.hpp"
#include "state/store/store.hpp"
#include "stderr_capture.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <stdexcept>
#include <thread>

using veloxa::model::AgentId;

using namespace veloxa;
using nlohmann::json;
using test::ScopedEnv;
using test::TempDir;

namespace {

// A home with nothing of the machine's own, so discovery sees only what the test writes.
using ScanHome = test::IsolatedHome;

// A state whose pool for blocking work keeps the jobs handed to it, for the test to run.
struct ScanState {
    std::shared_ptr<state::AppState> app = std::make_shared<state::AppState>();
    std::mutex jobs_mutex;
    std::vector<std::function<void()>> jobs;

    ScanState()
    {
        app->store = state::open_store(":memory:").value();
        // Jobs are appended under jobs_mutex because the start route may hand them over from two
        // threads at once, as in the two-start test.
        app->run_blocking = [this](std::function<void()> job) {
            std::lock_guard lock(jobs_mutex);
            jobs.push_back(std::move(job));
        };
    }
    std::size_t job_count()
    {
        std::lock_guard lock(jobs_mutex);
        return jobs.size();
    }
    void run_jobs()
    {
        // The queue is swapped out under the lock and the jobs run outside it, so a running job
        // can queue more work without deadlocking. Work queued during the run waits for the next
        // call.
        std::vector<std::function<void()>> taken;
        {
            std::lock_guard lock(jobs_mutex);
            taken.swap(jobs);
        }
        for (auto& job : taken)
            job();
    }
    // Copies the status under scan_mutex so the returned value is consistent while a job may be
    // updating it.
    state::ScanStatus status()
    {
        std::lock_guard lock(app->scan_mutex);
        return app->scan;
    }
};

// Only the agent and the time vary between records built here.
model::UsageRecord record_of(std::uint8_t agent, std::int64_t t)
{
    return {AgentId{agent}, "m", t, 1, 2, 3, "s", "p"};
}

api::Request post()
{
    api::Request request;
    request.method = "POST";
    request.body = "ignored";
    return request;
}

const std::string reset_line_of_two = "① 重置 2 个转录文件的读取位置，历史重新读入（后台按秒推进）";
const std::string discovery_phase_line = "… 三层发现：① 名单已知路径 ② 按名字去找 ③ 按内容递归扫描";
const std::string reread_phase_line = "… 重新读取转录并入库";
const std::string nothing_new_line = "✓ 完成：没有发现新的可解析数据源";

} // namespace

TEST(ScanJob, FullJobResetsRediscoversAndReports)
{
    ScanHome home;
    test::write_usage_file(home.dir / ".local/share/newtool/run7.log", 6); // found by the content scan, new
    test::write_usage_file(home.dir / ".codex/sessions/2026/01/01/rollout-1.jsonl", 2); // Codex's own
    ScanState s;
    // Two offset entries and one seen id give the reset something to undo. The expected
    // files_reset of 2 counts these entries.
    s.app->offsets = {{"/t/a.jsonl", {100, AgentId{1}}}, {"/t/b.jsonl", {50, AgentId{2}}}};
    s.app->seen_ids.by_file["/t/a.jsonl"].insert("line-1");
    s.app->records = {record_of(1, 1), record_of(2, 2), record_of(2, 3)};

    services::ScanJobOptions options;
    // Runs after the reset, so every offset must already be zero. Its two pushes take the record
    // count from 3 before to 5 after.
    options.wait_for_reread = [&] {
        // What the ingest loop would do meanwhile: the reset holds, and a re-read finds two new records.
        {
            std::lock_guard lock(s.app->offsets_mutex);
            for (const auto& [path, entry] : s.app->offsets)
                EXPECT_EQ(entry.off, 0u) << path;
        }
        std::lock_guard lock(s.app->records_mutex);
        s.app->records.edit().push_back(record_of(1, 4));
        s.app->records.edit().push_back(record_of(1, 5));
    };
    // Starting only sets the initial status and queues one job. Nothing of the scan runs until
    // run_jobs.
    ASSERT_EQ(services::start_scan_job(s.app, options), services::ScanStart::started);
    state::ScanStatus started = s.status();
    EXPECT_TRUE(started.running);
    EXPECT_EQ(started.phase, "准备中…");
    EXPECT_EQ(started.records_before, 3);
    EXPECT_TRUE(started.log.empty());
    EXPECT_GT(started.started_ms, 0);
    ASSERT_EQ(s.job_count(), 1u);
    s.run_jobs();

    // The reset zeroes each offset but keeps the entry and its agent, and it clears every seen id.
    EXPECT_EQ(s.app->offsets.size(), 2u);
    EXPECT_EQ(s.app->offsets.at("/t/a.jsonl").agent, AgentId{1});
    EXPECT_EQ(s.app->offsets.at("/t/b.jsonl").off, 0u);
    EXPECT_TRUE(s.app->seen_ids.empty());
    EXPECT_TRUE(s.app->reread_pending);

    state::ScanStatus done = s.status();
    EXPECT_FALSE(done.running);
    EXPECT_EQ(done.phase, "完成");
    EXPECT_EQ(done.files_reset, 2u);
    EXPECT_EQ(done.records_after, 5);
    EXPECT_GE(done.finished_ms, done.started_ms);

    const json& report = done.report;
    ASSERT_TRUE(report.is_object());
    // Exactly five keys: added, files_reset, records_before, records_after and hits.
    EXPECT_EQ(report.size(), 5u);
    EXPECT_EQ(report["added"], json::array({"Newtool"}));
    EXPECT_EQ(report["files_reset"], 2);
    EXPECT_EQ(report["records_before"], 3);
    EXPECT_EQ(report["records_after"], 5);
    const json& hits = report["hits"];
    ASSERT_TRUE(hits.is_array());

    // The log: reset, discovery phase, one line per group in report order, re-read phase, outcome, count.
    ASSERT_EQ(done.log.size(), hits.size() + 5);
    EXPECT_EQ(done.log[0], reset_line_of_two);
    EXPECT_EQ(done.log[1], discovery_phase_line);
    std::vector<std::string> group_lines(done.log.begin() + 2, done.log.end() - 3);
    // The order of group lines is not fixed by the test, so each expected line is only searched
    // for. The file under the Codex folder is reported as covered by Codex rather than added.
    EXPECT_NE(std::find(group_lines.begin(), group_lines.end(), "   · T3 Newtool：1 个文件 / 6 行可解析（新收录）"),
              group_lines.end());
    EXPECT_NE(std::find(group_lines.begin(), group_lines.end(), "   · T1 Codex：1 个文件 / 2 行可解析（已由 Codex 覆盖）"),
              group_lines.end());
    EXPECT_EQ(done.log[done.log.size() - 3], reread_phase_line);
    EXPECT_EQ(done.log[done.log.size() - 2], "✓ 完成：新收录 1 个数据源（Newtool）");
    EXPECT_EQ(done.log.back(), "   当前记录数 5（+2 条）");

    // Discovery's addition stays in the sources file.
    model::CustomFile file = model::load_custom_file();
    ASSERT_EQ(file.sources.size(), 1u);
    EXPECT_EQ(file.sources[0].id, "newtool");

    // The status route serves the finished job, with the duration fixed.
    json status = json::parse(api::handle_api_scan_status({}, s.app).body);
    EXPECT_EQ(status["running"], false);
    EXPECT_EQ(status["records"], 5);
    EXPECT_EQ(status["files_reset"], 2);
    EXPECT_EQ(status["report"], report);
    EXPECT_EQ(status["log"].size(), done.log.size());
    // elapsed_s is a float even once the job has finished.
    EXPECT_TRUE(status["elapsed_s"].is_number_float());

    // In English the same log, line for line, without a Chinese character (or its punctuation) in it.
    api::Request english;
    english.query = "lang=en";
    json en = json::parse(api::handle_api_scan_status(english, s.app).body);
    EXPECT_EQ(en["phase"], "Done");
    ASSERT_EQ(en["log"].size(), done.log.size());
    const auto has_cjk = [](const std::string& text) {
        // Stopping at k + 2 < size keeps each checked lead byte and the byte after it inside the
        // string.
        for (std::size_t k = 0; k + 2 < text.size(); ++k) {
            const auto lead = static_cast<unsigned char>(text[k]), next = static_cast<unsigned char>(text[k + 1]);
            // U+3000-U+9FFF and U+FF00-U+FFEF: CJK ideographs, their punctuation and full-width forms.
            if ((lead >= 0xE3 && lead <= 0xE9) || (lead == 0xEF && (next == 0xBC || next == 0xBD || next == 0xBE)))
                return true;
        }
        return false;
    };
    for (const json& line : en["log"])
        EXPECT_FALSE(has_cjk(line.get<std::string>())) << line;
    EXPECT_EQ(en["log"][0], "① Read positions of 2 transcript file(s) reset; the history is read again (in the "
                            "background, second by second)");
    const std::vector<std::string> en_log = en["log"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(en_log.begin(), en_log.end(), "   · T3 Newtool: 1 file(s) / 6 parseable line(s) (added)"),
              en_log.end());
    EXPECT_NE(std::find(en_log.begin(), en_log.end(), "   · T1 Codex: 1 file(s) / 2 parseable line(s) (covered by Codex)"),
              en_log.end());
    EXPECT_EQ(en_log[en_log.size() - 2], "✓ Done: 1 new source(s) added (Newtool)");
    EXPECT_EQ(en_log.back(), "   Records now 5 (+2)");
    // Any other language asks for the Chinese texts.
    english.query = "lang=fr";
    EXPECT_EQ(json::parse(api::handle_api_scan_status(english, s.app).body)["log"], status["log"]);
}

TEST(ScanJob, AFailingStepStillEndsTheJob)
{
    ScanHome home;
    struct Case {
        const char* what;
        std::function<std::vector<json>()> discover;
        std::function<void()> wait;
        std::vector<std::string> log;
    };
    // When discovery throws, the job still logs the re-read, outcome and count lines as if no
    // groups were found. When the wait throws, the log stops after the re-read phase line, yet the
    // job still ends with the done phase and a report.
    const std::vector<std::string> full_log = {"① 重置 0 个转录文件的读取位置，历史重新读入（后台按秒推进）",
                                               discovery_phase_line, reread_phase_line, nothing_new_line,
                                               "   当前记录数 1（+0 条）"};
    const std::vector<std::string> stopped_log = {"① 重置 0 个转录文件的读取位置，历史重新读入（后台按秒推进）",
                                                  discovery_phase_line, reread_phase_line};
    const std::vector<Case> cases = {
        {"discovery throws", []() -> std::vector<json> { throw std::runtime_error("walk failed"); }, [] {}, full_log},
        {"discovery throws a non-exception", []() -> std::vector<json> { throw 42; }, [] {}, full_log},
        {"the wait throws", [] { return std::vector<json>{}; }, [] { throw std::runtime_error("no"); }, stopped_log},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScanState s;
        s.app->records = {record_of(0, 1)};
        services::ScanJobOptions options;
        options.discover = c.discover;
        options.wait_for_reread = c.wait;
        // Whatever the failing step writes to stderr is captured and dropped, keeping it out of
        // the test output.
        test::StderrCapture stderr_capture;
        ASSERT_EQ(services::start_scan_job(s.app, options), services::ScanStart::started);
        s.run_jobs();
        stderr_capture.text();

        state::ScanStatus done = s.status();
        EXPECT_FALSE(done.running);
        EXPECT_EQ(done.phase, "完成");
        EXPECT_GT(done.finished_ms, 0);
        EXPECT_EQ(done.log, c.log);
        EXPECT_EQ(done.report["hits"], json::array());
        EXPECT_EQ(done.report["added"], json::array());
        EXPECT_EQ(done.report["records_after"], 1);
        // A new start is possible again.
        EXPECT_EQ(services::start_scan_job(s.app, options), services::ScanStart::started);
    }
}

TEST(ScanJob, LogIsTrimmedByAHundredPastThreeHundred)
{
    ScanState s;
    state::AppState& app = *s.app;
    for (int i = 1; i <= 300; ++i)
        services::append_scan_log(app, std::to_string(i));
    EXPECT_EQ(app.scan.log.size(), 300u);
    // The 301st line pushes the log past 300, so the oldest 100 lines are dropped: 201 remain,
    // from "101" to "301".
    services::append_scan_log(app, "301");
    ASSERT_EQ(app.scan.log.size(), 201u);
    EXPECT_EQ(app.scan.log.front(), "101");
    EXPECT_EQ(app.scan.log.back(), "301");

    // A phase line is not trimmed: 301 lines stay until the next append.
    for (int i = 302; i <= 400; ++i)
        services::append_scan_log(app, std::to_string(i));
    // After 302 to 400 the log holds 300 lines; the phase line makes 301 without a trim. The next
    // append reaches 302 and drops 100, leaving 202.
    services::set_scan_phase(app, "x");
    EXPECT_EQ(app.scan.log.size(), 301u);
    EXPECT_EQ(app.scan.log.back(), "… x");
    EXPECT_EQ(app.scan.phase, "x");
    services::append_scan_log(app, "last");
    EXPECT_EQ(app.scan.log.size(), 202u);

    // A discovery run of 400 groups: the job's first lines are gone by its end.
    ScanHome home;
    ScanState job;
    services::ScanJobOptions options;
    // The job writes a reset line, a phase line, then 400 group lines. Trims at 301 lines happen
    // after groups 299 and 399, leaving 202 lines once group 400 is added. The re-read phase,
    // outcome and count lines then bring the total to 205. Groups lacking files, lines and added
    // show zeros and the already-included status.
    options.discover = [] { return std::vector<json>(400, json{{"name", "G"}, {"tier", 3}}); };
    options.wait_for_reread = [] {};
    services::start_scan_job(job.app, options);
    job.run_jobs();
    const auto& log = job.status().log;
    EXPECT_EQ(log.size(), 205u); // trimmed after groups 299 and 399
    EXPECT_EQ(log[log.size() - 4], "   · T3 G：0 个文件 / 0 行可解析（已收录）");
    EXPECT_EQ(log.back(), "   当前记录数 0（+0 条）");
}

TEST(ScanJob, GroupAndCountLines)
{
    struct Case {
        json group;
        const char* line;
    };
    // The third case shows that an empty claimed_by counts as unclaimed. The fourth shows that a
    // non-integer tier, a non-string name, negative files, a string for lines and a string "true"
    // for added all fall back to T0, "?", 0, 0 and not added. A non-object group gets the same
    // defaults.
    const Case cases[] = {
        {{{"tier", 2}, {"name", "Foo"}, {"files", 3}, {"lines", 40}, {"added", true}, {"claimed_by", nullptr}},
         "   · T2 Foo：3 个文件 / 40 行可解析（新收录）"},
        {{{"tier", 1}, {"name", "Codex"}, {"files", 1}, {"lines", 2}, {"added", true}, {"claimed_by", "Codex"}},
         "   · T1 Codex：1 个文件 / 2 行可解析（已由 Codex 覆盖）"},
        {{{"tier", 1}, {"name", "Old"}, {"added", false}, {"claimed_by", ""}}, "   · T1 Old：0 个文件 / 0 行可解析（已收录）"},
        {{{"tier", 1.5}, {"name", 5}, {"files", -2}, {"lines", "7"}, {"added", "true"}},
         "   · T0 ?：0 个文件 / 0 行可解析（已收录）"},
        {json::array({1}), "   · T0 ?：0 个文件 / 0 行可解析（已收录）"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(services::scan_group_line(c.group), c.line) << c.group.dump();

    // The delta carries its own sign: "+" for zero and positive values, "-" for negative ones.
    EXPECT_EQ(services::scan_count_line(5, 0), "   当前记录数 5（+0 条）");
    EXPECT_EQ(services::scan_count_line(40, 37), "   当前记录数 40（+37 条）");
    EXPECT_EQ(services::scan_count_line(3, -5), "   当前记录数 3（-5 条）");
}

TEST(ScanJob, ElapsedSecondsRoundHalvesAwayFromZero)
{
    struct Case {
        bool running;
        std::int64_t started, finished, now;
        double seconds;
    };
    // A running job measures now minus start, and a finished one measures end minus start. An end
    // of 0 means never ended and gives 0, while an end of 1 counts: 1 − 1501 = −1500 ms, which
    // rounds to −2.0.
    const Case cases[] = {
        {true, 1000, 0, 2499, 1.0},    // 1499 ms
        {true, 1000, 0, 2500, 2.0},    // 1500 ms
        {true, 1500, 0, 0, -2.0},      // the clock set back: -1500 ms
        {false, 1000, 13000, 99999, 12.0},
        {false, 1000, 0, 99999, 0.0},  // never ended since the start
        {false, 1501, 1, 99999, -2.0}, // an end at 1 ms counts
    };
    for (const Case& c : cases) {
        state::ScanStatus status;
        status.running = c.running;
        status.started_ms = c.started;
        status.finished_ms = c.finished;
        EXPECT_EQ(services::scan_elapsed_seconds(status, c.now), c.seconds) << c.started << " " << c.finished << " " << c.now;
    }
}

TEST(ScanRoutes, StatusBeforeAnyScanAndTwoStartsAtOnce)
{
    ScanState s;
    s.app->records = {record_of(0, 1), record_of(1, 2)};
    // Before any scan, the keys come out sorted, the report is null, and records is the current
    // record count, 2.
    EXPECT_EQ(api::handle_api_scan_status({}, s.app).body,
              R"({"elapsed_s":0.0,"files_reset":0,"log":[],"phase":"","records":2,"report":null,"running":false})");

    std::string bodies[2];
    // The barrier releases both threads together so the two starts race. Sorting makes the check
    // independent of which thread won, since "ok":false sorts before "ok":true.
    std::barrier together(2);
    std::thread first([&] {
        together.arrive_and_wait();
        bodies[0] = api::handle_api_scan_start(post(), s.app).body;
    });
    std::thread second([&] {
        together.arrive_and_wait();
        bodies[1] = api::handle_api_scan_start(post(), s.app).body;
    });
    first.join();
    second.join();
    std::sort(std::begin(bodies), std::end(bodies));
    EXPECT_EQ(bodies[0], R"({"ok":false,"running":true})");
    EXPECT_EQ(bodies[1], R"({"ok":true,"started":true})");
    // Only the winner queued a job, and it is never run, so the status below still shows the
    // start.
    EXPECT_EQ(s.job_count(), 1u);

    // While the job has not ended: running, no report, the phase of the start.
    json status = json::parse(api::handle_api_scan_status({}, s.app).body);
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["phase"], "准备中…");
    EXPECT_EQ(status["report"], nullptr);
    EXPECT_EQ(status["records"], 2);
}
