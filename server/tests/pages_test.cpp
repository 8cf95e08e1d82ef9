// The pages that ship in resources/, end to end: each page the build writes is its source with the shared
// style and script and the built-in assistants' names and colours put in, the real server started in the
// built folder serves the four pages and the chart script as they are on disk, and a headless Chromium (when
// one is installed) runs each page against that server without a script error, the dashboard drawing the
// server's records.
#include "env_guard.hpp"
#include "model/agent_id.hpp"
#include "model/time_format.hpp"
#include "raw_http_client.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <regex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace veloxa {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The pages as the build writes them (each page's source with the shared style and script put in), and
// their sources.
const std::filesystem::path pages_dir = VELOXA_PAGES_DIR;
const std::filesystem::path resources_dir = VELOXA_SOURCE_RESOURCES;

// Stops a child process and waits for it; every child of these tests goes through this.
void stop_child(pid_t pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// The time zone that the server and the browser of these tests run in unless a test names another.
const std::string default_zone = "Asia/Shanghai";

// The real veloxa-server with a private HOME and an empty data folder, run in `working_dir` in time zone `zone`.
class PagesServer {
public:
    PagesServer(const std::filesystem::path& home, const std::filesystem::path& working_dir,
                const std::string& zone = default_zone)
        : err_(home / "stderr.txt")
    {
        std::filesystem::create_directories(home / "data");
        std::string home_var = "HOME=" + home.string();
        std::string data_var = "VELOXA_DATA_DIR=" + (home / "data").string();
        std::string zone_var = "TZ=" + zone;
        std::string db = (home / ".veloxa/veloxa.db").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(err, STDERR_FILENO);
            if (::chdir(working_dir.c_str()) != 0)
                ::_exit(126);
            char* argv[] = {const_cast<char*>(VELOXA_SERVER_BIN), const_cast<char*>("--port"), const_cast<char*>("0"),
                            const_cast<char*>("--db"), db.data(), nullptr};
            char* envp[] = {home_var.data(), data_var.data(), zone_var.data(), nullptr};
            ::execve(VELOXA_SERVER_BIN, argv, envp);
            ::_exit(127);
        }
    }
    ~PagesServer() { stop_child(pid_); }
    PagesServer(const PagesServer&) = delete;
    PagesServer& operator=(const PagesServer&) = delete;

    std::optional<std::uint16_t> wait_serving(std::chrono::milliseconds limit) const
    {
        static const std::regex line("serving on http://127\\.0\\.0\\.1:([0-9]+) ");
        for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
            std::smatch match;
            std::string text = err();
            if (std::regex_search(text, match, line))
                return static_cast<std::uint16_t>(std::stoi(match[1]));
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    std::string err() const { return test::read_file(err_); }

private:
    std::filesystem::path err_;
    pid_t pid_ = -1;
};

// What the pages show of the built-in assistants, from their facts: the about page's list of names and the
// dashboard's list of colours.
std::string shown_agent_names()
{
    std::string names;
    for (const model::BuiltinAgentFacts& agent : model::builtin_agent_facts)
        names += (names.empty() ? "" : " · ") + std::string(agent.name);
    return names;
}
std::string shown_agent_colours()
{
    std::string colours;
    for (const model::BuiltinAgentFacts& agent : model::builtin_agent_facts)
        colours += (colours.empty() ? "['" : ", '") + std::string(agent.colour) + "'";
    return colours + "]";
}

TEST(ShippedPages, ShowTheBuiltInAssistantsOfTheirTable)
{
    EXPECT_NE(test::read_file(pages_dir / "about.html").find("<p>" + shown_agent_names() + "</p>"), std::string::npos);
    EXPECT_NE(test::read_file(pages_dir / "dashboard.html").find("const COLORS = " + shown_agent_colours() + ";"),
              std::string::npos);
}

std::string header_block(const std::string& reply)
{
    return reply.substr(0, reply.find("\r\n\r\n"));
}

TEST(ShippedPages, EachBuiltPageIsItsSourceWithTheSharedPartsPutIn)
{
    struct Part {
        const char* file;
        const char* marker;
    };
    const Part style{"pages.css", "/* shared: pages.css */\n"}, script{"pages.js", "// shared: pages.js\n"},
        records{"records.js", "// shared: records.js\n"};
    struct Built {
        const char* file;
        std::vector<Part> parts;
    };
    for (const Built& page : {Built{"dashboard.html", {style, script, records}}, Built{"settings.html", {style, script}},
                              Built{"about.html", {style, script}}, Built{"sources.html", {style, script}},
                              Built{"data_reader.js", {records}}}) {
        SCOPED_TRACE(page.file);
        std::string built = test::read_file(pages_dir / page.file);
        EXPECT_EQ(built.find("/* shared: "), std::string::npos) << "a marker is left";
        EXPECT_EQ(built.find("// shared: "), std::string::npos) << "a marker is left";
        // Each shared part is there once, where its marker stands in the source: putting the markers back
        // gives the source.
        for (const Part& part : page.parts) {
            SCOPED_TRACE(part.file);
            const std::string text = test::read_file(resources_dir / "shared" / part.file);
            ASSERT_FALSE(text.empty());
            const std::size_t at = built.find(text);
            ASSERT_NE(at, std::string::npos);
            EXPECT_EQ(built.find(text, at + text.size()), std::string::npos);
            built.replace(at, text.size(), part.marker);
        }
        // The build's version stands where the source names it.
        const std::string source = test::read_file(resources_dir / page.file);
        if (source.find("@VELOXA_VERSION@") != std::string::npos) {
            const std::string written = std::string("data-version=\"") + VELOXA_VERSION + "\"";
            ASSERT_NE(built.find(written), std::string::npos);
            built.replace(built.find(written), written.size(), "data-version=\"@VELOXA_VERSION@\"");
        }
        // So do the assistants' names and colours.
        for (const auto& [marker, shown] : {std::pair{"@VELOXA_AGENT_NAMES@", shown_agent_names()},
                                            std::pair{"@VELOXA_AGENT_COLOURS@", shown_agent_colours()}}) {
            if (source.find(marker) == std::string::npos)
                continue;
            ASSERT_NE(built.find(shown), std::string::npos) << marker;
            built.replace(built.find(shown), shown.size(), marker);
        }
        EXPECT_TRUE(built == source) << "the built file differs from its source";
    }
}

TEST(ShippedPages, ServedFromTheBuiltPagesFolder)
{
    ASSERT_TRUE(std::filesystem::is_regular_file(pages_dir / "vendor/chart.umd.min.js"))
        << "pages/vendor/chart.umd.min.js is missing from the build: run scripts/install-deps.sh (npm ci), then build";
    test::TempDir home;
    PagesServer server(home.path(), pages_dir);
    auto port = server.wait_serving(60s);
    ASSERT_TRUE(port) << server.err();
    EXPECT_EQ(server.err().find("WARNING: a vendored asset is missing"), std::string::npos) << server.err();

    struct Case {
        const char* target;
        const char* file;
        const char* type;
    };
    for (const Case& c : {Case{"/", "dashboard.html", "text/html; charset=utf-8"},
                          Case{"/settings", "settings.html", "text/html; charset=utf-8"},
                          Case{"/about", "about.html", "text/html; charset=utf-8"},
                          Case{"/sources", "sources.html", "text/html; charset=utf-8"},
                          Case{"/vendor/chart.umd.min.js", "vendor/chart.umd.min.js", "application/javascript; charset=utf-8"},
                          Case{"/data_reader.js", "data_reader.js", "application/javascript; charset=utf-8"}}) {
        SCOPED_TRACE(c.target);
        std::string reply = test::http_exchange(*port, test::make_request("GET", c.target, *port));
        EXPECT_EQ(test::status_of(reply), 200);
        EXPECT_NE(header_block(reply).find(std::string("content-type: ") + c.type), std::string::npos) << header_block(reply);
        const std::string on_disk = test::read_file(pages_dir / c.file);
        EXPECT_FALSE(on_disk.empty());
        EXPECT_TRUE(test::body_of(reply) == on_disk) << "the served bytes differ from the built " << c.file;
        EXPECT_NE(header_block(reply).find("x-frame-options: SAMEORIGIN\r\n"), std::string::npos);
        EXPECT_NE(header_block(reply).find("frame-ancestors 'self'\r\n"), std::string::npos);
    }
}

// A headless Chromium driven over its DevTools pipe (file descriptors 3 and 4, messages ended by NUL).
class HeadlessBrowser {
public:
    static std::optional<std::string> find_binary()
    {
        // The programs themselves before Debian's wrapper scripts, which would keep a shell between us and them.
        for (const char* candidate : {"/usr/lib/chromium/chromium-headless-shell", "/usr/bin/chromium-headless-shell",
                                      "/usr/bin/chromium"})
            if (::access(candidate, X_OK) == 0)
                return candidate;
        return std::nullopt;
    }

    // The browser runs in time zone `zone`, its pages' local time.
    HeadlessBrowser(const std::string& binary, const std::filesystem::path& profile, const std::string& zone = default_zone)
    {
        int commands[2], replies[2];
        if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0)
            return;
        std::string profile_arg = "--user-data-dir=" + profile.string();
        std::vector<std::string> environment{"TZ=" + zone};
        for (char** entry = environ; *entry; ++entry)
            if (!std::string_view(*entry).starts_with("TZ="))
                environment.emplace_back(*entry);
        std::vector<char*> envp;
        for (std::string& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            // A process group of its own, so that the browser's helper processes end with it.
            ::setpgid(0, 0);
            // Lift both ends above 3 and 4 first, so that neither dup2 overwrites the other.
            int in = ::fcntl(commands[0], F_DUPFD, 10), out = ::fcntl(replies[1], F_DUPFD, 10);
            ::dup2(in, 3);
            ::dup2(out, 4);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            const char* argv[] = {binary.c_str(), "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                  "--remote-debugging-pipe", profile_arg.c_str(), "about:blank", nullptr};
            ::execve(binary.c_str(), const_cast<char* const*>(argv), envp.data());
            ::_exit(127);
        }
        // Set from both sides, so the group exists whichever of the two runs first.
        if (pid_ > 0)
            ::setpgid(pid_, pid_);
        ::close(commands[0]);
        ::close(replies[1]);
        to_browser_ = commands[1];
        from_browser_ = replies[0];
    }
    ~HeadlessBrowser()
    {
        if (to_browser_ >= 0)
            ::close(to_browser_);
        if (from_browser_ >= 0)
            ::close(from_browser_);
        if (pid_ > 0) {
            if (::kill(-pid_, SIGKILL) != 0)
                ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    HeadlessBrowser(const HeadlessBrowser&) = delete;
    HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

    // Sends a command and waits for its answer; events that arrive meanwhile are kept.
    std::optional<json> call(const std::string& method, json params = json::object(), std::chrono::milliseconds limit = 20s)
    {
        json message = {{"id", ++last_id_}, {"method", method}, {"params", std::move(params)}};
        if (!session_.empty())
            message["sessionId"] = session_;
        std::string bytes = message.dump();
        bytes.push_back('\0');
        for (std::string_view rest = bytes; !rest.empty();) {
            ssize_t sent = ::write(to_browser_, rest.data(), rest.size());
            if (sent <= 0)
                return std::nullopt;
            rest.remove_prefix(static_cast<std::size_t>(sent));
        }
        for (auto deadline = std::chrono::steady_clock::now() + limit;;) {
            auto next = read_message(deadline);
            if (!next)
                return std::nullopt;
            if (next->value("id", 0) == last_id_)
                return next;
            events_.push_back(std::move(*next));
        }
    }

    // Opens a page target and talks to it from now on.
    bool open_page()
    {
        auto target = call("Target.createTarget", {{"url", "about:blank"}});
        if (!target)
            return false;
        auto attached = call("Target.attachToTarget", {{"targetId", (*target)["result"]["targetId"]}, {"flatten", true}});
        if (!attached)
            return false;
        session_ = (*attached)["result"]["sessionId"].get<std::string>();
        return call("Runtime.enable") && call("Page.enable");
    }

    // The value of a JavaScript expression in the page, or null.
    json evaluate(const std::string& expression)
    {
        auto reply = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
        if (!reply || !(*reply)["result"].contains("result"))
            return nullptr;
        return (*reply)["result"]["result"].value("value", json());
    }

    // Script errors reported since the last call: uncaught exceptions and console.error calls.
    std::vector<std::string> take_script_errors()
    {
        std::vector<std::string> errors;
        for (const json& event : events_) {
            const std::string method = event.value("method", "");
            if (method == "Runtime.exceptionThrown") {
                const json& details = event["params"]["exceptionDetails"];
                errors.push_back(details.contains("exception") ? details["exception"].value("description", details.dump())
                                                               : details.dump());
            }
            else if (method == "Runtime.consoleAPICalled" && event["params"].value("type", "") == "error")
                errors.push_back(event["params"]["args"].dump());
        }
        events_.clear();
        return errors;
    }

    bool running() const { return pid_ > 0 && to_browser_ >= 0; }

private:
    std::optional<json> read_message(std::chrono::steady_clock::time_point deadline)
    {
        for (;;) {
            if (auto end = pending_.find('\0'); end != std::string::npos) {
                json message = json::parse(pending_.substr(0, end), nullptr, false);
                pending_.erase(0, end + 1);
                return message;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd waiter{from_browser_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&waiter, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char buffer[65536];
            ssize_t got = ::read(from_browser_, buffer, sizeof buffer);
            if (got <= 0)
                return std::nullopt;
            pending_.append(buffer, static_cast<std::size_t>(got));
        }
    }

    pid_t pid_ = -1;
    int to_browser_ = -1;
    int from_browser_ = -1;
    int last_id_ = 0;
    std::string session_;
    std::string pending_;
    std::vector<json> events_;
};

// A Claude Code usage line from `hours_ago` hours before now, so that it falls into the dashboard's ranges.
std::string claude_line(int hours_ago)
{
    std::time_t when = std::time(nullptr) - static_cast<std::time_t>(hours_ago) * 3600;
    std::tm parts {};
    ::gmtime_r(&when, &parts);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return R"({"type":"assistant","sessionId":"0d7f3a2e-1111-2222-3333-44445555000)" + std::to_string(hours_ago % 10) +
           R"(","timestamp":")" + stamp + R"(","cwd":"/w","message":{"model":"claude-)" + (hours_ago % 2 ? "x" : "y") +
           R"(","usage":{"input_tokens":10,"cache_read_input_tokens":100,"output_tokens":)" + std::to_string(hours_ago + 1) +
           "}}}\n";
}

TEST(ShippedPages, EachPageRunsInAHeadlessBrowserWithoutScriptErrors)
{
    auto binary = HeadlessBrowser::find_binary();
    if (!binary)
        GTEST_SKIP() << "no headless Chromium installed (chromium-headless-shell)";
    test::TempDir home;
    std::string transcript;
    for (int k = 0; k < 12; ++k)
        transcript += claude_line(k);
    test::write_file(home / ".claude/projects/p/s.jsonl", transcript);
    PagesServer server(home.path(), pages_dir);
    auto port = server.wait_serving(60s);
    ASSERT_TRUE(port) << server.err();
    const std::string base = "http://127.0.0.1:" + std::to_string(*port);

    HeadlessBrowser browser(*binary, home / "browser-profile");
    ASSERT_TRUE(browser.running());
    ASSERT_TRUE(browser.open_page()) << "no answer on the DevTools pipe";
    // Every page runs under the server's content security policy; whatever it refuses is collected here.
    ASSERT_TRUE(browser.call("Page.addScriptToEvaluateOnNewDocument",
                             {{"source", "window.refused = [];"
                                         "document.addEventListener('securitypolicyviolation', e => "
                                         "window.refused.push(e.violatedDirective + ' ' + e.blockedURI));"}}));

    // The dashboard is ready once the live figures answered, the records arrived in the per-assistant table
    // and the chart script drew its chart.
    const std::string dashboard_ready =
        "document.getElementById('liveDot').className === 'dot on' && "
        "document.getElementById('agentRows').textContent.includes('Claude Code') && "
        "typeof Chart !== 'undefined' && Chart.getChart('chart') !== undefined";
    struct Case {
        const char* path;
        std::string ready;
    };
    for (const Case& c : {Case{"/", dashboard_ready}, Case{"/settings", "document.readyState === 'complete'"},
                          Case{"/sources", "document.readyState === 'complete'"},
                          Case{"/about", "document.readyState === 'complete'"}}) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(browser.call("Page.navigate", {{"url", base + c.path}}));
        bool ready = false;
        for (auto deadline = std::chrono::steady_clock::now() + 20s; !ready && std::chrono::steady_clock::now() < deadline;) {
            ready = browser.evaluate(c.ready) == json(true);
            if (!ready)
                std::this_thread::sleep_for(100ms);
        }
        EXPECT_TRUE(ready) << "the page did not get ready: " << c.ready;
        if (std::string_view(c.path) == "/") {
            EXPECT_EQ(browser.evaluate("readerWorks"), json(true)) << "the records were not read by the records reader";
        }
        // A moment more for the replies that are still on their way.
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(browser.evaluate("window.refused"), json::array()) << "refused by the content security policy";
        EXPECT_EQ(browser.take_script_errors(), std::vector<std::string>());
    }
}

// One Claude Code response line: the same `message_id` with a larger output is the response grown.
std::string claude_response_line(const std::string& message_id, int output)
{
    std::time_t when = std::time(nullptr) - 60;
    std::tm parts {};
    ::gmtime_r(&when, &parts);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return R"({"type":"assistant","sessionId":"0d7f3a2e-1111-2222-3333-444455556666","requestId":"req_)" + message_id +
           R"(","timestamp":")" + stamp + R"(","cwd":"/w","message":{"id":")" + message_id +
           R"(","model":"claude-x","usage":{"input_tokens":10,"cache_read_input_tokens":100,"output_tokens":)" +
           std::to_string(output) + "}}}\n";
}

// Per assistant name: the number of records and their input + output, as the dashboard's "By assistant"
// table shows them (rows sorted by name).
json server_totals(std::uint16_t port)
{
    json data = json::parse(test::body_of(test::http_exchange(port, test::make_request("GET", "/api/data", port))),
                            nullptr, false);
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> totals;
    for (const json& r : data["records"]) {
        auto& [count, sum] = totals[data["agents"][r["a"].get<std::size_t>()].get<std::string>()];
        ++count;
        sum += r["i"].get<std::int64_t>() + r["o"].get<std::int64_t>();
    }
    json rows = json::array();
    for (const auto& [name, figures] : totals)
        rows.push_back({name, std::to_string(figures.first), std::to_string(figures.second)});
    return rows;
}

const char* const page_totals =
    "[...document.querySelectorAll('#agentRows tr')].filter(tr => tr.cells.length > 2)"
    ".map(tr => [tr.cells[0].textContent, tr.cells[1].textContent, tr.cells[5].title.replaceAll(',', '')])"
    ".sort((x, y) => x[0] < y[0] ? -1 : 1)";

TEST(ShippedPages, DashboardTotalsFollowTheServerThroughAReplacementAndAPurge)
{
    auto binary = HeadlessBrowser::find_binary();
    if (!binary)
        GTEST_SKIP() << "no headless Chromium installed (chromium-headless-shell)";
    test::TempDir home;
    test::write_file(home / ".claude/projects/p/s.jsonl", claude_response_line("msg_1", 20) + claude_line(2));
    test::write_file(home / ".veloxa/sources.json", R"({"version":1,"sources":[)"
        R"({"id":"a","name":"Tool A","enabled":true,"path":"~/a/*.jsonl","format":"auto","fields":{}},)"
        R"({"id":"b","name":"Tool B","enabled":true,"path":"~/b/*.jsonl","format":"auto","fields":{}}],)"
        R"("removed":[],"discovered":[]})");
    test::write_file(home / "a/u.jsonl", "{\"usage\":{\"input_tokens\":5,\"output_tokens\":1}}\n"
                                         "{\"usage\":{\"input_tokens\":6,\"output_tokens\":1}}\n");
    test::write_file(home / "b/u.jsonl", "{\"usage\":{\"input_tokens\":7,\"output_tokens\":1}}\n");
    PagesServer server(home.path(), pages_dir);
    auto port = server.wait_serving(60s);
    ASSERT_TRUE(port) << server.err();

    HeadlessBrowser browser(*binary, home / "browser-profile");
    ASSERT_TRUE(browser.running());
    ASSERT_TRUE(browser.open_page()) << "no answer on the DevTools pipe";
    ASSERT_TRUE(browser.call("Page.navigate", {{"url", "http://127.0.0.1:" + std::to_string(*port) + "/"}}));

    // Waits until the server's totals satisfy `server_ready` and the page shows the same.
    auto page_follows = [&](const char* step, const std::function<bool(const json&)>& server_ready) {
        json expected, shown;
        for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
            expected = server_totals(*port);
            shown = browser.evaluate(page_totals);
            if (server_ready(expected) && shown == expected)
                return;
            std::this_thread::sleep_for(200ms);
        }
        ADD_FAILURE() << step << ": the page shows " << shown.dump() << ", the server holds " << expected.dump();
    };
    auto row = [](const json& rows, const std::string& name) {
        for (const json& r : rows)
            if (r[0] == name)
                return r;
        return json();
    };
    page_follows("start", [&](const json& rows) {
        return row(rows, "Claude Code") == json{"Claude Code", "2", "243"} && row(rows, "Tool B") == json{"Tool B", "1", "8"};
    });

    // The response grows: its record is replaced, not added beside the first.
    {
        std::ofstream transcript(home / ".claude/projects/p/s.jsonl", std::ios::app);
        transcript << claude_response_line("msg_1", 30);
    }
    page_follows("replacement", [&](const json& rows) { return row(rows, "Claude Code") == json{"Claude Code", "2", "253"}; });

    // The first custom source goes: the second one's records move to its agent id.
    std::string removed = test::http_exchange(*port, test::make_request("POST", "/api/custom/remove", *port,
                                                                        "Content-Type: application/json\r\n", R"({"id":"a"})"));
    ASSERT_EQ(test::status_of(removed), 200) << removed;
    page_follows("purge", [&](const json& rows) { return row(rows, "Tool A").is_null() && row(rows, "Tool B") == json{"Tool B", "1", "8"}; });
    browser.evaluate("0");
    EXPECT_EQ(browser.take_script_errors(), std::vector<std::string>());
}

// Without its records reader (a folder of pages that lacks data_reader.js) the dashboard reads the records
// itself, and shows the same.
TEST(ShippedPages, DashboardReadsTheRecordsItselfWithoutItsReader)
{
    auto binary = HeadlessBrowser::find_binary();
    if (!binary)
        GTEST_SKIP() << "no headless Chromium installed (chromium-headless-shell)";
    test::TempDir home;
    test::write_file(home / ".claude/projects/p/s.jsonl", claude_line(1) + claude_line(2) + claude_line(30));
    const std::filesystem::path folder = home / "pages";
    std::filesystem::copy(pages_dir, folder, std::filesystem::copy_options::recursive);
    std::filesystem::remove(folder / "data_reader.js");
    PagesServer server(home.path(), folder);
    auto port = server.wait_serving(60s);
    ASSERT_TRUE(port) << server.err();

    HeadlessBrowser browser(*binary, home / "browser-profile");
    ASSERT_TRUE(browser.running());
    ASSERT_TRUE(browser.open_page()) << "no answer on the DevTools pipe";
    ASSERT_TRUE(browser.call("Page.navigate", {{"url", "http://127.0.0.1:" + std::to_string(*port) + "/"}}));
    json shown;
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
        shown = browser.evaluate(page_totals);
        if (!shown.empty())
            break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown, server_totals(*port));
    EXPECT_EQ(browser.evaluate("readerWorks"), json(false));
    EXPECT_EQ(browser.take_script_errors(), std::vector<std::string>());
}

// Evaluates `expression` until it is true, for at most `limit`.
bool wait_until(HeadlessBrowser& browser, const std::string& expression, std::chrono::milliseconds limit = 30s)
{
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
        if (browser.evaluate(expression) == json(true))
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// A Claude Code line at `when` with the given model, folder and token counts.
std::string claude_usage_line_at(std::time_t when, const std::string& model, const std::string& cwd, std::int64_t input,
                                 std::int64_t output, const std::string& session)
{
    std::tm parts {};
    ::gmtime_r(&when, &parts);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return R"({"type":"assistant","sessionId":")" + session + R"(","timestamp":")" + stamp + R"(","cwd":")" + cwd +
           R"(","message":{"model":")" + model + R"(","usage":{"input_tokens":)" + std::to_string(input) +
           R"(,"cache_read_input_tokens":0,"output_tokens":)" + std::to_string(output) + "}}}\n";
}

// The same `minutes_ago` minutes before now.
std::string claude_usage_line(int minutes_ago, const std::string& model, const std::string& cwd, std::int64_t input,
                              std::int64_t output, const std::string& session = "0d7f3a2e-1111-2222-3333-444455556666")
{
    return claude_usage_line_at(std::time(nullptr) - static_cast<std::time_t>(minutes_ago) * 60, model, cwd, input,
                                output, session);
}

// The real server over `transcript` (Claude Code's) and a browser on a page of its own, for the tests below.
struct PagesInBrowser {
    PagesInBrowser(const std::string& binary, const std::string& transcript, const std::string& zone = default_zone)
    {
        test::write_file(home / ".claude/projects/p/s.jsonl", transcript);
        server.emplace(home.path(), pages_dir, zone);
        port = server->wait_serving(60s);
        browser.emplace(binary, home / "browser-profile", zone);
    }
    bool ready() { return port && browser->running() && browser->open_page(); }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(*port) + path; }

    test::TempDir home;
    std::optional<PagesServer> server;
    std::optional<std::uint16_t> port;
    std::optional<HeadlessBrowser> browser;
};

// A server without records and a headless browser on its dashboard, loaded, for the checks of the page's
// own functions; `pages` stays empty, with the test skipped or failed, when that cannot be had.
void open_empty_dashboard(std::unique_ptr<PagesInBrowser>& pages)
{
    auto binary = HeadlessBrowser::find_binary();
    if (!binary)
        GTEST_SKIP() << "no headless Chromium installed (chromium-headless-shell)";
    auto opened = std::make_unique<PagesInBrowser>(*binary, "");
    ASSERT_TRUE(opened->ready()) << opened->server->err();
    ASSERT_TRUE(opened->browser->call("Page.navigate", {{"url", opened->url("/")}}));
    ASSERT_TRUE(wait_until(*opened->browser, "document.readyState === 'complete'"));
    pages = std::move(opened);
}

// The problems of the page's layout at the width it has: a page that scrolls sideways, a table that is not
// held by a box that scrolls inside its card, a name (in the cells `names`) that takes more than one line.
// Where the tables are to `fit`, one that needs its box to scroll, a figure cut short and a shortened name
// without its whole text in its title; elsewhere a box that scrolls without the shade that says so.
const char* const layout_problems = R"((names, fit) => {
  const problems = [];
  const root = document.documentElement;
  if (root.scrollWidth > root.clientWidth) problems.push('the page scrolls sideways: ' + root.scrollWidth + ' > ' + root.clientWidth);
  for (const table of document.querySelectorAll('table')) {
    const card = table.closest('section');
    const holder = table.parentElement, scrolls = ['auto', 'scroll'].includes(getComputedStyle(holder).overflowX);
    const label = (table.querySelector('tbody') || table).id || 'a table';
    if (!scrolls && table.getBoundingClientRect().right > card.getBoundingClientRect().right + 1) problems.push(label + ' leaves its card');
    if (holder.getBoundingClientRect().right > card.getBoundingClientRect().right + 1) problems.push(label + ' is in a box wider than its card');
    const overflows = holder.scrollWidth > holder.clientWidth + 1;
    if (fit && overflows) problems.push(label + ' needs ' + holder.scrollWidth + ' px in a box of ' + holder.clientWidth);
    if (!fit && overflows && !getComputedStyle(holder).backgroundImage.includes('gradient')) problems.push(label + ' scrolls without a shade');
    if (!fit) continue;
    for (const cell of table.querySelectorAll('td.n, th.n'))
      if (cell.scrollWidth > cell.clientWidth + 1) problems.push(label + ': a figure is cut: ' + cell.textContent);
    for (const cell of table.querySelectorAll('td.name'))
      if (cell.scrollWidth > cell.clientWidth + 1 && cell.title !== cell.textContent) problems.push(label + ': a shortened name without its title: ' + cell.textContent);
  }
  for (const cell of names ? document.querySelectorAll(names) : []) {
    const style = getComputedStyle(cell);
    const lines = (cell.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom)) / parseFloat(style.lineHeight);
    if (cell.textContent && lines > 1.5) problems.push('a name takes ' + lines.toFixed(1) + ' lines: ' + cell.textContent);
  }
  return problems;
})";

TEST(ShippedPages, EveryPageFitsEachWidthWithNamesOnOneLine)
{
    auto binary = HeadlessBrowser::find_binary();
    if (!binary)
        GTEST_SKIP() << "no headless Chromium installed (chromium-headless-shell)";
    // Names as long as real ones: a dated model, one behind a router's long prefix, a session id, a deep
    // project folder; and figures in the hundreds of millions.
    std::string transcript;
    for (int k = 0; k < 6; ++k)
        transcript += claude_usage_line(30 + k, k % 3 == 0 ? "claude-sonnet-4-5-20250929"
                                                : k % 3 == 1 ? "claude-opus-4-1-20250805"
                                                             : "openrouter/anthropic/claude-3-7-sonnet-20250219-thinking-preview",
                                        "/home/someone/src/a-rather-long-project-name/with-a-subfolder", 123'456'789 + k,
                                        12'345'678);
    PagesInBrowser pages(*binary, transcript);
    ASSERT_TRUE(pages.ready()) << pages.server->err();
    HeadlessBrowser& browser = *pages.browser;

    const std::string dashboard_ready =
        "document.getElementById('modelRows').textContent.includes('claude-sonnet-4-5-20250929') && "
        "document.querySelectorAll('#recRows td').length > 8 && document.getElementById('liveDot').className === 'dot on' && "
        "typeof Chart !== 'undefined' && Chart.getChart('chart') !== undefined";
    const std::string dashboard_names = "#todayRows td:first-child, #agentRows td:first-child, #modelRows td:first-child, "
                                        "#recRows td:nth-child(2), #recRows td:nth-child(3), #recRows td:nth-child(7), "
                                        "#recRows td:nth-child(8)";
    struct Page {
        const char* path;
        std::string ready;
        std::string names;
    };
    for (int width : {360, 600, 800, 1280, 1440, 1920}) {
        ASSERT_TRUE(browser.call("Emulation.setDeviceMetricsOverride",
                                 {{"width", width}, {"height", 860}, {"deviceScaleFactor", 1}, {"mobile", false}}));
        for (const Page& page : {Page{"/", dashboard_ready, dashboard_names},
                                 Page{"/sources", "document.readyState === 'complete'", ""},
                                 Page{"/settings", "document.readyState === 'complete'", ""},
                                 Page{"/about", "document.readyState === 'complete'", ""}}) {
            SCOPED_TRACE(std::to_string(width) + " px, " + page.path);
            ASSERT_TRUE(browser.call("Page.navigate", {{"url", pages.url(page.path)}}));
            ASSERT_TRUE(wait_until(browser, page.ready)) << page.ready;
            // The replies still on their way fill the tables, and the chart takes its width.
            std::this_thread::sleep_for(700ms);
            EXPECT_EQ(browser.evaluate(std::string("(") + layout_problems + ")(" + json(page.names).dump() + ", " +
                                       (width >= 800 ? "true" : "false") + ")"),
                      json::array());
        }
    }
    // Without usage in the last minute the strip says so over its axis.
    ASSERT_TRUE(browser.call("Page.navigate", {{"url", pages.url("/")}}));
    EXPECT_TRUE(wait_until(browser, "!document.getElementById('sparkIdle').hidden && "
                                    "document.getElementById('sparkIdle').textContent === 'No activity in the last 60 seconds'"));
    EXPECT_EQ(browser.take_script_errors(), std::vector<std::string>());
}

// The visible texts of the open page that hold Chinese characters or their punctuation; the language
// menu's own name of Chinese, "中文", is left out, as it is written in every language.
const char* const chinese_texts = R"JS((() => {
  const found = [], cjk = /[\u3000-\u9fff\uff00-\uffef]/;
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node; (node = walker.nextNode());)
    if (!node.parentElement.closest('#lang, script, style') && cjk.test(node.data)) found.push(node.data.trim().slice(0, 80));
  if (cjk.test(document.title)) found.push(document.title);
  return found;
})())JS";

// In English no page shows a Chinese text, the full scan's log included; a change of the language made
// elsewhere reaches the open page at once, whichever page it is, and so does a change back.
TEST(ShippedPages, EveryPageFollowsALanguageChangeAndEnglishPagesHoldNoChinese)
{
    auto binary = HeadlessBrowser::find_binary();
    if (!binary)
        GTEST_SKIP() << "no headless Chromium installed (chromium-headless-shell)";
    PagesInBrowser pages(*binary, claude_line(1) + claude_line(30));
    ASSERT_TRUE(pages.ready()) << pages.server->err();
    HeadlessBrowser& browser = *pages.browser;
    const std::uint16_t port = *pages.port;
    auto set_language = [&](const std::string& language) {
        const std::string saved = test::http_exchange(port, test::make_request("POST", "/api/settings", port,
            "Content-Type: application/json\r\n", R"({"lang":")" + language + R"("})"));
        ASSERT_EQ(test::status_of(saved), 200) << saved;
    };
    set_language("en");
    ASSERT_EQ(test::status_of(test::http_exchange(port, test::make_request("POST", "/api/scan/start", port))), 200);
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
        json status = json::parse(test::body_of(test::http_exchange(port, test::make_request("GET", "/api/scan/status", port))));
        if (status["running"] == false)
            break;
        std::this_thread::sleep_for(200ms);
    }

    struct Page {
        const char* path;
        std::string ready;        // loaded, in English
        std::string chinese;      // shows its Chinese texts
        std::string action = {};  // done once loaded, before `ready` is waited for
    };
    for (const Page& page : {
             Page{"/", "Chart.getChart('chart') !== undefined && document.getElementById('agentRows').textContent.includes('Claude Code')",
                  "document.getElementById('cRate').parentElement.querySelector('.k').textContent === '今日缓存命中率'"},
             // With a second scan started from the page, and its message.
             Page{"/sources", "document.getElementById('scanLog').textContent.includes('Done') && "
                              "document.getElementById('scanMsg').textContent === 'Scan started.' && "
                              "document.getElementById('probeRows').textContent.includes('Qoder (desktop app)')",
                  "document.getElementById('scanLog').textContent.includes('完成') && "
                  "document.getElementById('scanMsg').textContent === '扫描已开始。' && "
                  "document.getElementById('probeRows').textContent.includes('Qoder (桌面版)')",
                  "document.getElementById('scanStart').click()"},
             // With the results of a content search shown: they are drawn again in the new language.
             Page{"/settings", "document.getElementById('findOut').textContent.includes('entries looked at.')",
                  "document.querySelector('nav a').textContent === '仪表盘' && "
                  "document.getElementById('findOut').textContent.includes('个条目。')",
                  "document.getElementById('find').click()"},
             Page{"/about", "document.readyState === 'complete'", "document.querySelector('nav a').textContent === '仪表盘'"},
         }) {
        SCOPED_TRACE(page.path);
        ASSERT_TRUE(browser.call("Page.navigate", {{"url", pages.url(page.path)}}));
        if (!page.action.empty()) {
            ASSERT_TRUE(wait_until(browser, "document.readyState === 'complete' && document.documentElement.lang === 'en'"));
            browser.evaluate(page.action);
        }
        ASSERT_TRUE(wait_until(browser, "document.documentElement.lang === 'en' && " + page.ready)) << page.ready;
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(browser.evaluate(chinese_texts), json::array());
        set_language("zh");
        EXPECT_TRUE(wait_until(browser, "document.documentElement.lang === 'zh-CN' && " + page.chinese, 10s)) << page.chinese;
        set_language("en");
        EXPECT_TRUE(wait_until(browser, "document.documentElement.lang === 'en' && " + page.ready, 10s));
        EXPECT_TRUE(wait_until(browser, std::string(chinese_texts) + ".length === 0", 5s)) << browser.evaluate(chinese_texts).dump();
    }
    EXPECT_EQ(browser.take_script_errors(), std::vector<std::string>());
}

TEST(ShippedPages, ChinesePagesCountInWanAndYiAsTheAppDoes)
{
    auto binary = HeadlessBrowser::find_binary();
    if (!binary)
        GTEST_SKIP() << "no headless Chromium installed (chromium-headless-shell)";
    // 12,500 is an exact tie at one decimal: printf, and so the app, writes 1.2万, not 1.3万.
    PagesInBrowser pages(*binary, claude_usage_line(5, "claude-x", "/w", 123'456'789, 12'500));
    ASSERT_TRUE(pages.ready()) << pages.server->err();
    HeadlessBrowser& browser = *pages.browser;
    const std::string saved = test::http_exchange(*pages.port, test::make_request("POST", "/api/settings", *pages.port,
        "Content-Type: application/json\r\n", R"({"lang":"zh","theme":"dark"})"));
    ASSERT_EQ(test::status_of(saved), 200) << saved;

    ASSERT_TRUE(browser.call("Page.navigate", {{"url", pages.url("/")}}));
    ASSERT_TRUE(wait_until(browser, "document.documentElement.lang === 'zh-CN' && "
                                    "document.querySelectorAll('#agentRows td').length > 5 && "
                                    "document.getElementById('cToday').textContent !== '–' && Chart.getChart('chart') !== undefined"));
    EXPECT_EQ(browser.evaluate("[...document.querySelector('#agentRows tr').cells].slice(2, 6).map(c => c.textContent)"),
              (json{"1.23亿", "1.2万", "0", "1.23亿"}));
    EXPECT_EQ(browser.evaluate("document.getElementById('cToday').textContent"), "1.23亿");
    EXPECT_EQ(browser.evaluate("Chart.getChart('chart').scales.y.ticks.some(t => /[万亿]$/.test(t.label))"), true);
    EXPECT_EQ(browser.evaluate("document.documentElement.dataset.theme"), "dark");
    EXPECT_TRUE(wait_until(browser, "document.getElementById('sparkIdle').textContent === '最近 60 秒没有活动'"));

    ASSERT_TRUE(browser.call("Page.navigate", {{"url", pages.url("/about")}}));
    EXPECT_TRUE(wait_until(browser, std::string("document.getElementById('version').textContent === '版本 ") +
                                        VELOXA_VERSION + "'"));
    EXPECT_EQ(browser.take_script_errors(), std::vector<std::string>());
}

// A change that the store refuses comes back with the settings still in force and the reason (as the server
// answers it then): the settings page shows those settings and the reason, never "saved".
TEST(ShippedPages, SettingsPageShowsWhyAChangeWasNotStored)
{
    auto binary = HeadlessBrowser::find_binary();
    if (!binary)
        GTEST_SKIP() << "no headless Chromium installed (chromium-headless-shell)";
    PagesInBrowser pages(*binary, "");
    ASSERT_TRUE(pages.ready()) << pages.server->err();
    HeadlessBrowser& browser = *pages.browser;
    ASSERT_TRUE(browser.call("Page.navigate", {{"url", pages.url("/settings")}}));
    ASSERT_TRUE(wait_until(browser, "document.readyState === 'complete' && document.getElementById('lang').value === 'sys'"));
    browser.evaluate(R"(
      window.fetch = async () => new Response(
        JSON.stringify({error: 'settings not stored: database or disk is full', lang: 'sys', theme: 'auto'}),
        {status: 200, headers: {'Content-Type': 'application/json; charset=utf-8'}});
      document.getElementById('lang').value = 'en';
      document.getElementById('theme').value = 'dark';
      savePrefs(new Event('submit'));
    )");
    EXPECT_TRUE(wait_until(browser, "document.getElementById('prefsMsg').textContent === "
                                    "'settings not stored: database or disk is full' && "
                                    "document.querySelector('#prefsMsg .err') !== null"));
    EXPECT_EQ(browser.evaluate("[document.getElementById('lang').value, document.getElementById('theme').value]"),
              (json{"sys", "auto"}));
    EXPECT_EQ(browser.take_script_errors(), std::vector<std::string>());
}

// In each time zone the ranges hold the records of their local days: records on either side of each range's
// first day, on either side of today's midnight, one long before all of them, and one at the very start of
// the default range's first day, where the page splits its fetch in two. Today's chart has an hour for each
// hour of the local day.
TEST(ShippedPages, DashboardRangesHoldExactlyTheRecordsOfTheirLocalDays)
{
    auto binary = HeadlessBrowser::find_binary();
    if (!binary)
        GTEST_SKIP() << "no headless Chromium installed (chromium-headless-shell)";
    for (const char* zone : {"America/New_York", "Europe/Berlin", "Asia/Shanghai"}) {
        SCOPED_TRACE(zone);
        // The days as the zone counts them.
        test::ZoneGuard here(zone);
        const std::int64_t now_ms = static_cast<std::int64_t>(std::time(nullptr)) * 1000;
        const std::int64_t today = model::local_day_of(now_ms), today_start = model::local_day_start_of(today);
        if (model::local_day_start_of(today + 1) - now_ms < 120000 || now_ms - today_start < 120000)
            GTEST_SKIP() << "too close to midnight in " << zone;
        std::string transcript;
        int k = 0;
        for (int minutes_ago : {20, 60 * 30, 60 * 24 * 6 + 30, 60 * 24 * 7 + 30, 60 * 24 * 29 + 30, 60 * 24 * 31,
                                60 * 24 * 89, 60 * 24 * 91, 60 * 24 * 200}) {
            ++k;
            transcript += claude_usage_line(minutes_ago, k % 2 ? "m-a" : "m-b", "/w", 1000 + k, 10 * k,
                                            "0d7f3a2e-1111-2222-3333-44445555000" + std::to_string(k));
        }
        const std::time_t thirty_days_start = static_cast<std::time_t>(model::local_day_start_of(today - 29) / 1000);
        transcript += claude_usage_line_at(thirty_days_start, "m-a", "/w", 5000, 50, "0d7f3a2e-1111-2222-3333-444455550010");
        const auto midnight = static_cast<std::time_t>(today_start / 1000);
        transcript += claude_usage_line_at(midnight - 1, "m-c", "/w", 7, 1, "0d7f3a2e-1111-2222-3333-444455550011");
        transcript += claude_usage_line_at(midnight, "m-c", "/w", 8, 1, "0d7f3a2e-1111-2222-3333-444455550011");
        PagesInBrowser pages(*binary, transcript, zone);
        ASSERT_TRUE(pages.ready()) << pages.server->err();
        HeadlessBrowser& browser = *pages.browser;
        ASSERT_TRUE(browser.call("Page.navigate", {{"url", pages.url("/")}}));
        ASSERT_TRUE(wait_until(browser, "document.getElementById('rangeNote').textContent !== '' && "
                                        "Chart.getChart('chart') !== undefined && !document.querySelector('[aria-busy]')"));

        json data = json::parse(test::body_of(test::http_exchange(*pages.port, test::make_request("GET", "/api/data", *pages.port))));
        ASSERT_EQ(data["records"].size(), 12u);
        for (int days : {1, 7, 30, 90, 0}) {
            SCOPED_TRACE("range " + std::to_string(days));
            std::int64_t first = days ? today - days + 1 : model::local_day_of(data["records"][0]["t"].get<std::int64_t>());
            std::int64_t count = 0, sum = 0;
            for (const json& r : data["records"])
                if (model::local_day_of(r["t"].get<std::int64_t>()) >= first) {
                    ++count;
                    sum += r["i"].get<std::int64_t>() + r["o"].get<std::int64_t>();
                }
            browser.evaluate("document.getElementById('range').value = '" + std::to_string(days) +
                             "'; document.getElementById('range').dispatchEvent(new Event('change'))");
            EXPECT_EQ(browser.evaluate("[...document.querySelectorAll('#agentRows tr')].map(tr => [tr.cells[1].textContent, "
                                       "tr.cells[5].title.replaceAll(',', '')])"),
                      json::array({json::array({std::to_string(count), std::to_string(sum)})}));
            EXPECT_EQ(browser.evaluate("Chart.getChart('chart').data.datasets.reduce((s, d) => s + d.data.reduce((a, b) => a + b, 0), 0)"),
                      json(sum));
            if (days == 1) {
                const std::int64_t hours = (model::local_day_start_of(today + 1) - today_start) / 3'600'000;
                EXPECT_EQ(browser.evaluate("Chart.getChart('chart').data.labels.length"), json(hours));
                EXPECT_EQ(browser.evaluate("Chart.getChart('chart').data.labels[0]"), "00:00");
            }
        }
        // Today's card is the server's today, the same local day.
        const json live = json::parse(test::body_of(test::http_exchange(*pages.port, test::make_request("GET", "/api/live", *pages.port))));
        std::int64_t today_sum = 0;
        for (const json& r : data["records"])
            if (model::local_day_of(r["t"].get<std::int64_t>()) == today)
                today_sum += r["i"].get<std::int64_t>() + r["o"].get<std::int64_t>();
        EXPECT_EQ(live["today"]["t"], today_sum);
        EXPECT_EQ(browser.take_script_errors(), std::vector<std::string>());
    }
}

// The dashboard draws its stacked bars itself, one filled rectangle each, and places them without grouping:
// the canvas holds exactly the pixels that the chart script's own bars would give, for bars of any height
// (none, below a pixel, the whole axis), at a day's, a month's and a year's number of slots, with the bars
// of one slot highlighted, and in the dark theme.
TEST(ShippedPages, DashboardChartDrawsItsBarsAsTheChartScriptWould)
{
    auto binary = HeadlessBrowser::find_binary();
    if (!binary)
        GTEST_SKIP() << "no headless Chromium installed (chromium-headless-shell)";
    PagesInBrowser pages(*binary, claude_line(1));
    ASSERT_TRUE(pages.ready()) << pages.server->err();
    HeadlessBrowser& browser = *pages.browser;
    ASSERT_TRUE(browser.call("Page.navigate", {{"url", pages.url("/")}}));
    ASSERT_TRUE(wait_until(browser, "document.getElementById('rangeNote').textContent !== '' && Chart.getChart('chart') !== undefined"));
    const char* const check = R"JS((() => {
  const chart = Chart.getChart('chart'), ours = StackedBars.prototype.draw, wrong = [];
  const picture = (draw, grouped) => {
    StackedBars.prototype.draw = draw;
    chart.data.datasets.forEach(d => { d.grouped = grouped; });
    chart.update('none');
    chart.render();
    return chart.canvas.toDataURL();
  };
  const cases = [[24, 1, false, 'light'], [30, 3, false, 'light'], [53, 10, true, 'light'], [120, 5, false, 'dark']];
  for (const [slots, agents, highlight, theme] of cases) {
    document.documentElement.dataset.theme = theme;
    const series = new Map();
    for (let a = 0; a < agents; a++)
      series.set(a * 3, Array.from({ length: slots }, (_, s) => (s * 7 + a * 13) % 5 === 0 ? 0 : (s % 11 === 3 ? 1e9 : 1 + ((s * 31 + a * 17) % 997) * 1000)));
    renderChart({ labels: Array.from({ length: slots }, (_, s) => 'slot ' + s), series });
    if (highlight) chart.setActiveElements(chart.data.datasets.map((_, k) => ({ datasetIndex: k, index: 7 })));
    const drawn = picture(ours, false);
    if (drawn !== picture(Chart.BarController.prototype.draw, false)) wrong.push(slots + ' slots: drawn otherwise than the chart script draws');
    if (drawn !== picture(Chart.BarController.prototype.draw, true)) wrong.push(slots + ' slots: placed otherwise than grouped bars');
    StackedBars.prototype.draw = ours;
    chart.data.datasets.forEach(d => { d.grouped = false; });
    chart.setActiveElements([]);
  }
  return wrong;
})())JS";
    EXPECT_EQ(browser.evaluate(check), json::array());
    EXPECT_EQ(browser.take_script_errors(), std::vector<std::string>());
}

// A first run: with nothing found the dashboard says where Veloxa looks and points to the sources page, its
// empty chart counts 0 and 1 on its axis, and no cache-hit rate is shown while nothing was read; the note
// goes once usage arrives, and usage without input still shows no rate.
TEST(ShippedPages, DashboardOfAFirstRunSaysWhereItLooks)
{
    std::unique_ptr<PagesInBrowser> pages;
    open_empty_dashboard(pages);
    if (!pages)
        return;
    HeadlessBrowser& browser = *pages->browser;
    ASSERT_TRUE(wait_until(browser, "document.getElementById('liveDot').className === 'dot on' && "
                                    "Chart.getChart('chart') !== undefined && !document.querySelector('[aria-busy]')"));
    EXPECT_EQ(browser.evaluate("!document.getElementById('emptyNote').hidden && "
                               "document.querySelector('#emptyNote a').getAttribute('href') === '/sources'"),
              json(true));
    EXPECT_EQ(browser.evaluate("Chart.getChart('chart').scales.y.ticks.map(t => t.label)"), (json{"0", "1"}));
    EXPECT_EQ(browser.evaluate("document.getElementById('cRate').textContent"), "–");

    {
        std::ofstream transcript(pages->home / ".claude/projects/p/s.jsonl", std::ios::app);
        transcript << claude_usage_line(1, "claude-x", "/w", 0, 5);
    }
    EXPECT_TRUE(wait_until(browser, "document.getElementById('emptyNote').hidden && "
                                    "document.getElementById('cRecords').textContent === '1'"));
    EXPECT_EQ(browser.evaluate("document.getElementById('cRate').textContent"), "–");
    EXPECT_EQ(browser.take_script_errors(), std::vector<std::string>());
}

// The tables are brought up to date row by row: a row put in at the top or taken out moves none of the
// others, a changed figure replaces its cell alone, and whatever the rows before and after, the table ends
// up holding exactly the new rows, or the empty row when there are none.
TEST(ShippedPages, DashboardTablesKeepTheRowsAndCellsThatDidNotChange)
{
    std::unique_ptr<PagesInBrowser> pages;
    open_empty_dashboard(pages);
    if (!pages)
        return;
    HeadlessBrowser& browser = *pages->browser;
    const char* const check = R"JS((() => {
  const tbody = document.createElement('tbody'), wrong = [];
  const row = (...cells) => el('tr', null, ...cells.map(c => el('td', { class: 'n', title: c }, c)));
  const texts = () => [...tbody.rows].map(r => [...r.cells].map(c => c.textContent).join('|'));
  const expect = (what, ok) => { if (!ok) wrong.push(what + ': ' + JSON.stringify(texts())); };
  putRows(tbody, [row('a', '1'), row('b', '2'), row('c', '3')], 2);
  const [a, b, c] = tbody.rows;
  putRows(tbody, [row('n', '0'), row('a', '1'), row('b', '2'), row('c', '3')], 2);
  expect('a row at the top', texts().join() === 'n|0,a|1,b|2,c|3' && tbody.rows[1] === a && tbody.rows[2] === b && tbody.rows[3] === c);
  const name = b.cells[0];
  putRows(tbody, [row('n', '0'), row('a', '1'), row('b', '5'), row('c', '3')], 2);
  expect('a changed figure', texts().join() === 'n|0,a|1,b|5,c|3' && tbody.rows[2] === b && b.cells[0] === name && b.cells[1].title === '5');
  putRows(tbody, [row('n', '0'), row('b', '5'), row('c', '3')], 2);
  expect('a row taken out', texts().join() === 'n|0,b|5,c|3' && tbody.rows[1] === b && tbody.rows[2] === c);
  putRows(tbody, [row('x')], 2);
  expect('other cells', texts().join() === 'x');
  putRows(tbody, [], 2);
  expect('no rows', texts().join() === t('no_rows') && tbody.rows[0].cells[0].colSpan === 2);
  // Any rows before, any after.
  let seed = 7;
  const pick = n => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % n; };
  const some = () => Array.from({ length: pick(7) }, () => ['p', 'q', 'r', 's'][pick(4)] + '|' + pick(3));
  for (let trial = 0; trial < 300; trial++) {
    const before = some(), after = some();
    putRows(tbody, before.map(text => row(...text.split('|'))), 2);
    putRows(tbody, after.map(text => row(...text.split('|'))), 2);
    const want = after.length ? after.join() : t('no_rows');
    if (texts().join() !== want) { wrong.push(JSON.stringify(before) + ' then ' + JSON.stringify(after) + ' gave ' + JSON.stringify(texts())); break; }
  }
  return wrong;
})())JS";
    EXPECT_EQ(browser.evaluate(check), json::array());
    EXPECT_EQ(browser.take_script_errors(), std::vector<std::string>());
}

// The records of the range shown come first and the older ones are joined in front of them: what the
// page holds then is what one read of the whole list holds, also with records pushed in between, one that
// the older records hold as well (which the join tells, so it is not counted as new) and one that they do
// not, and with counts too wide for 32 bits.
TEST(ShippedPages, DashboardJoinsTheOlderRecordsInFrontOfTheRangeShown)
{
    std::unique_ptr<PagesInBrowser> pages;
    open_empty_dashboard(pages);
    if (!pages)
        return;
    HeadlessBrowser& browser = *pages->browser;
    const char* const check = R"JS((() => {
  const read = records => {
    const reader = new DataReader(0, 2);
    reader.push(new TextEncoder().encode('{"generated_at":"x","agents":["A","B"],"records":[' +
                                         records.map(r => JSON.stringify(r)).join(',') + ']}'));
    reader.work(Infinity);
    return reader.finish().store;
  };
  const record = (a, t, m, s, i) => ({ a, m, t, i, o: 1, c: 2, s, p: '~/p' });
  const bound = dayStart(20);
  const older = [record(0, bound - 3 * DAY_MS, 'm1', 's1', 1), record(1, bound - 1, 'm2', 's2', 2)];
  const later = [record(1, bound, 'm3', 's2', 3), record(0, bound, 'm1', 's3', 4), record(0, bound + DAY_MS, 'm5', 's1', 2 ** 40)];
  const pushed = record(0, bound - 2 * DAY_MS, 'm4', 's4', 5);
  const front = read(older), back = read(later);
  back.insert(older[1]); back.insert(pushed);
  const held = front.joinLater(back, bound);
  const whole = read([older[0], pushed, older[1], ...later]);
  const shown = store => JSON.stringify([[...Array(store.n).keys()].map(k => store.record(k)),
    [...store.days].sort((x, y) => x[0] - y[0]).map(([day, sums]) => [day, [...sums.agents].sort(),
      [...sums.models].map(([m, figures]) => [store.models.list[m], figures]).sort()])]);
  return [shown(front), shown(whole), held];
})())JS";
    const json shown = browser.evaluate(check);
    ASSERT_TRUE(shown.is_array()) << shown.dump();
    EXPECT_EQ(shown[0], shown[1]);
    // The pushed copy of an older record was not new to the page; the other pushed record was.
    EXPECT_EQ(shown[2], 1);
    EXPECT_EQ(browser.take_script_errors(), std::vector<std::string>());
}

// The dashboard reads /api/data record by record as the bytes arrive: cut anywhere, in any spacing, with
// escapes, members in another order and values it does not count, it keeps what the whole text means.
TEST(ShippedPages, DashboardReadsTheRecordsCutAtEveryByte)
{
    std::unique_ptr<PagesInBrowser> pages;
    open_empty_dashboard(pages);
    if (!pages)
        return;
    HeadlessBrowser& browser = *pages->browser;
    // The piece of `bytes` at `at`, a copy of its own or, as the page hands them to its records reader, in a
    // `buffer` filled again for every piece once the reader has let go of the last.
    ASSERT_EQ(browser.evaluate(R"JS(window.piece = (bytes, at, size, buffer) => {
  if (!buffer) return bytes.slice(at, at + size);
  const part = bytes.subarray(at, at + size);
  buffer.fill(0x7b).set(part);
  return buffer.subarray(0, part.length);
}, true)JS"), json(true));
    const char* const check = R"JS((() => {
  const body = '{"generated_at":"2025-01-01T00:00:00","agents":["A","B \\"x\\" ,\\"records\\":[","汉字"] , "records" : [ ' +
    '{"a":0,"m":"claude-sonnet-4-5","t":1000,"i":1,"o":2,"c":3,"s":"s1","p":"~/p"},' +
    '{ "p" : "~/q\\\\\\u00e9" , "s":"s\\n2","c":null,"o":1.5e3,"i":-0,"t":2000,"m":"模型","a":1,"x":{"y":[1,"}"]}},' +
    '{"a":"1","m":"bad","t":3000,"i":1,"o":1,"c":1,"s":"","p":""},{"a":2.5,"t":3000},{"a":3,"t":4000.5,"m":5,"i":true},' +
    '{"a":256,"t":5000},{"a":4,"m":"claude-sonnet-4-5","t":6000,"i":12345678901234567,"o":0,"c":0,"s":"s1","p":"~/p"}\n]}';
  const whole = JSON.parse(body);
  const want = JSON.stringify([whole.agents, whole.records.filter(validRecord)
    .map(r => [r.a, str(r.m), r.t, num(r.i), num(r.o), num(r.c), str(r.s), str(r.p)])]);
  const bytes = new TextEncoder().encode(body), wrong = [];
  for (let size = 1; size <= bytes.length; size++) for (const reused of [false, true]) {
    const reader = new DataReader(0), buffer = new Uint8Array(size);
    for (let at = 0; at < bytes.length; at += size) { reader.push(piece(bytes, at, size, reused && buffer)); while (!reader.work(Infinity)); if (reused) reader.release(); }
    const { names, store } = reader.finish(), rows = [];
    for (let k = 0; k < store.n; k++)
      rows.push([store.a[k], store.models.list[store.m[k]], store.t[k], store.i[k], store.o[k], store.c[k],
                 store.sessions.list[store.s[k]], store.projects.list[store.p[k]]]);
    if (JSON.stringify([names, rows]) !== want) wrong.push(reused ? size + ' reused' : size);
  }
  let cut = 'no error';
  try { const reader = new DataReader(0); reader.push(bytes.slice(0, 200)); reader.work(Infinity); reader.finish(); }
  catch (e) { cut = e.message; }
  return [whole.records.filter(validRecord).length, wrong, cut];
})())JS";
    EXPECT_EQ(browser.evaluate(check), (json{4, json::array(), "not JSON"}));

    // Pieces far longer than a record, as a year's body arrives: a record cut at a piece's end is finished
    // from the next piece's first bytes, also when it is longer than those (a session id of kilobytes).
    const char* const long_pieces = R"JS((() => {
  const records = [];
  for (let k = 0; k < 3000; k++)
    records.push(k % 97 === 5 ? `{"a":${k % 9},"m":"m${k % 7}","t":${1000 + k},"i":${k},"o":1,"c":2,"s":"${'x'.repeat(5000 + k)}","p":"~/p"}`
      : k % 31 === 3 ? `{ "a" : ${k % 9}, "t":${1000 + k}, "m":"m\u00e9${k % 5}", "i":${k}, "o":${k * 2}, "c":null, "s":"s${k}", "p":"~/p/${k % 3}", "z":[{"}":"]"}] }`
      : `{"a":${k % 9},"m":"m${k % 7}","t":${1000 + k},"i":${k},"o":1,"c":2,"s":"s${k % 50}","p":"~/p${k % 4}"}`);
  const body = '{"generated_at":"x","agents":["A","B"],"records":[' + records.join(',') + ']}';
  const whole = JSON.parse(body);
  const want = JSON.stringify(whole.records.map(r => [r.a, r.m, r.t, r.i, r.o, num(r.c), r.s, r.p]));
  const bytes = new TextEncoder().encode(body), wrong = [];
  for (const size of [4095, 4096, 4097, 5000, 8191, 12289, 65536, 100003, 1 << 20]) for (const reused of [false, true]) {
    const reader = new DataReader(0), buffer = new Uint8Array(size);
    for (let at = 0; at < bytes.length; at += size) { reader.push(piece(bytes, at, size, reused && buffer)); while (!reader.work(Infinity)); if (reused) reader.release(); }
    const { store } = reader.finish(), rows = [];
    for (let k = 0; k < store.n; k++)
      rows.push([store.a[k], store.models.list[store.m[k]], store.t[k], store.i[k], store.o[k], store.c[k],
                 store.sessions.list[store.s[k]], store.projects.list[store.p[k]]]);
    if (JSON.stringify(rows) !== want) wrong.push(reused ? size + ' reused' : size);
  }
  return [whole.records.length, wrong];
})())JS";
    EXPECT_EQ(browser.evaluate(long_pieces), (json{3000, json::array()}));
    EXPECT_EQ(browser.take_script_errors(), std::vector<std::string>());
}

// A custom source whose files give no usage line (Cline's task files: the whole history as one JSON array on
// one line) counts nothing: the check says so before saving, the save's message after it, and the sources
// page once the files were read; discovery's card says so of a group without usage lines. A source whose
// files hold usage gets no such word.
TEST(ShippedPages, SourcesThatCountNothingAreSaidToBeSo)
{
    auto binary = HeadlessBrowser::find_binary();
    if (!binary)
        GTEST_SKIP() << "no headless Chromium installed (chromium-headless-shell)";
    PagesInBrowser pages(*binary, "");
    const std::string tasks = ".config/Code/User/globalStorage/saoudrizwan.claude-dev/tasks";
    test::write_file(pages.home / tasks / "1764580509870/ui_messages.json",
                     R"([{"ts":1764580509870,"type":"say","say":"text","text":"Fix the date test"},)"
                     R"({"ts":1764580510102,"type":"say","say":"api_req_started","text":"{\"request\":\"<task>\",)"
                     R"(\"tokensIn\":12034,\"tokensOut\":210,\"cacheWrites\":0,\"cacheReads\":8192,\"cost\":0.0021}"}])");
    test::write_file(pages.home / "logs/usage.jsonl", R"({"model":"m","usage":{"input_tokens":5,"output_tokens":1}})" "\n");
    ASSERT_TRUE(pages.ready()) << pages.server->err();
    HeadlessBrowser& browser = *pages.browser;
    const std::string no_usage = "The newest file gave no usage line, so this source counts nothing.";
    const auto check_path = [&](const std::string& path) {
        return browser.evaluate("document.getElementById('checkOut').replaceChildren();"
                                "document.getElementById('fPath').value = " + json(path).dump() + ";"
                                "document.getElementById('check').click(); true");
    };
    const std::string check_done = "document.querySelector('#checkOut .facts') !== null";
    const std::string warned = "[...document.querySelectorAll('#checkOut .no-usage')].map(e => e.textContent)";

    ASSERT_TRUE(browser.call("Page.navigate", {{"url", pages.url("/settings")}}));
    ASSERT_TRUE(wait_until(browser, "document.readyState === 'complete'"));
    // Before saving: the check of a source that holds usage says nothing more; that of the task files does.
    check_path("~/logs/*.jsonl");
    ASSERT_TRUE(wait_until(browser, check_done));
    EXPECT_EQ(browser.evaluate(warned), json::array());
    check_path("~/" + tasks + "/*/ui_messages.json");
    ASSERT_TRUE(wait_until(browser, check_done));
    const json before = browser.evaluate(warned);
    ASSERT_EQ(before.size(), 1u) << before;
    EXPECT_TRUE(before[0].get<std::string>().starts_with(no_usage)) << before;

    // After saving: the message says it was saved, and that it counts nothing.
    browser.evaluate("document.getElementById('fName').value = 'Cline'; document.getElementById('save').click(); true");
    ASSERT_TRUE(wait_until(browser, "document.getElementById('checkOut').textContent.startsWith('Saved “cline”')"));
    const json after = browser.evaluate(warned);
    ASSERT_EQ(after.size(), 1u) << after;
    EXPECT_TRUE(after[0].get<std::string>().starts_with(no_usage)) << after;

    // Discovery's card, on a group whose files gave no usage line.
    browser.evaluate("post = async () => ({ added: [], report: [{ tier: 1, name: 'Crush', group: 'db', files: 1, lines: 0, "
                     "bytes: 4096, path: '~/.local/share/crush/crush.db', claimed_by: null, added: false }, "
                     "{ tier: 3, name: 'acme', group: 'acme', files: 2, lines: 9, bytes: 900, path: '~/.config/acme/u.jsonl', "
                     "claimed_by: null, added: true }] }); discover(); true");
    ASSERT_TRUE(wait_until(browser, "document.querySelector('#discoverOut table') !== null"));
    const json card = browser.evaluate("[...document.querySelectorAll('#discoverOut .no-usage')].map(e => e.textContent)");
    ASSERT_EQ(card.size(), 1u) << card;
    EXPECT_TRUE(card[0].get<std::string>().starts_with("“Crush”: its files gave no usage line")) << card;

    // The sources page, once the ingest loop has read the task file without finding a record in it.
    ASSERT_TRUE(browser.call("Page.navigate", {{"url", pages.url("/sources")}}));
    ASSERT_TRUE(wait_until(browser, "(loadSources(), document.querySelector('#sourceRows .no-usage') !== null)"));
    EXPECT_EQ(browser.evaluate("[...document.querySelectorAll('#sourceRows tr')].filter(tr => tr.querySelector('.no-usage'))"
                               ".map(tr => tr.cells[1].firstChild.textContent)"),
              json::array({"Cline"}));
    EXPECT_EQ(browser.take_script_errors(), std::vector<std::string>());
}

} // namespace
} // namespace veloxa
