// The scan job behind the sources page's "scan" button: it makes every known transcript be read again from
// its start, runs three-tier discovery with the right to add sources, gives the ingest loop a moment to
// re-read, and keeps a progress log and a report that the page polls. The job inserts nothing itself: the
// ingest loop re-reads, and the re-read pass skips usage the store already holds.
#include "services/scan_job.hpp"

#include "discover/discovery.hpp"
#include "model/custom_sources.hpp"
#include "model/error.hpp"
#include "model/log.hpp"
#include "model/saturating.hpp"
#include "model/time_format.hpp"
#include "state/app_state.hpp"
#include "state/pass/rescan.hpp"

#include <cmath>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace veloxa::services {
namespace {

// Each text in Chinese, then in English.
struct Text {
    std::string_view zh;
    std::string_view en;
};
constexpr Text preparing_phase{"准备中…", "Preparing…"};
constexpr Text discovery_phase{"三层发现：① 名单已知路径 ② 按名字去找 ③ 按内容递归扫描",
                               "Three-tier discovery: ① registry paths ② search by name ③ content scan"};
constexpr Text reread_phase{"重新读取转录并入库", "Reading the transcripts again into the store"};
constexpr Text done_phase{"完成", "Done"};
constexpr Text nothing_new_line{"✓ 完成：没有发现新的可解析数据源", "✓ Done: no new parseable sources found"};

// What the job has found so far; the final step reports it whatever step the job reached.
struct JobOutcome {
    std::uint64_t files_reset = 0;
    std::vector<nlohmann::json> groups;
    std::vector<std::string> added;
    std::optional<std::int64_t> records_after;
};

// A member that is a non-negative JSON integer, else 0.
std::uint64_t count_member(const nlohmann::json& group, const char* key)
{
    if (!group.is_object())
        return 0;
    auto it = group.find(key);
    if (it == group.end())
        return 0;
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return 0;
}

bool is_added(const nlohmann::json& group)
{
    if (!group.is_object())
        return false;
    auto it = group.find("added");
    return it != group.end() && it->is_boolean() && it->get<bool>();
}

std::string claimed_by(const nlohmann::json& group)
{
    if (!group.is_object())
        return {};
    auto it = group.find("claimed_by");
    return it != group.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t record_count(state::AppState& app)
{
    std::lock_guard lock(app.records_mutex);
    return static_cast<std::int64_t>(app.records.size());
}

std::vector<nlohmann::json> run_discovery(const ScanJobOptions& options)
{
    model::Result<std::vector<nlohmann::json>> groups = model::result_of([&] {
        return options.discover ? options.discover() : discover::discover_sources(discover::DiscoveryMode::apply);
    });
    if (!groups)
        return {}; // a failed run counts as one that found nothing
    return std::move(*groups);
}

// Steps 1 to 13: everything up to the final update of the status.
void run_scan_steps(state::AppState& app, const ScanJobOptions& options, JobOutcome& outcome)
{
    // 1.-2. Every offset back to 0 and the seen line ids forgotten, under the pass mutex so that a running
    //       ingest pass cannot put its old maps back over the reset.
    {
        std::lock_guard pass(app.pass_mutex);
        outcome.files_reset = state::reset_offsets_for_reread_locked(app);
    }
    // 3.-4. The status says how many files are read again, and so does the log.
    {
        std::lock_guard lock(app.scan_mutex);
        app.scan.files_reset = outcome.files_reset;
    }
    const std::string files = std::to_string(outcome.files_reset);
    append_scan_log(app, "① 重置 " + files + " 个转录文件的读取位置，历史重新读入（后台按秒推进）",
                    "① Read positions of " + files +
                        " transcript file(s) reset; the history is read again (in the background, second by second)");

    // 5.-8. Discovery with adding, one line per group, and the names of the groups it added.
    set_scan_phase(app, discovery_phase.zh, discovery_phase.en);
    outcome.groups = run_discovery(options);
    for (const nlohmann::json& group : outcome.groups) {
        append_scan_log(app, scan_group_line(group), scan_group_line(group, ScanLanguage::en));
        if (is_added(group))
            outcome.added.push_back(scan_group_name(group));
    }

    // 9.-11. The ingest loop re-reads meanwhile.
    set_scan_phase(app, reread_phase.zh, reread_phase.en);
    if (options.wait_for_reread)
        options.wait_for_reread();
    else
        std::this_thread::sleep_for(reread_pause);
    const std::int64_t after = record_count(app);
    outcome.records_after = after;

    // 12.-13. The closing lines: the sources added (or that none was) and the record count with its change.
    if (outcome.added.empty()) {
        append_scan_log(app, std::string(nothing_new_line.zh), std::string(nothing_new_line.en));
    } else {
        std::string names, names_en;
        for (std::size_t i = 0; i < outcome.added.size(); ++i) {
            if (i > 0) {
                names += "、";
                names_en += ", ";
            }
            names += outcome.added[i];
            names_en += outcome.added[i];
        }
        const std::string count = std::to_string(outcome.added.size());
        append_scan_log(app, "✓ 完成：新收录 " + count + " 个数据源（" + names + "）",
                        "✓ Done: " + count + " new source(s) added (" + names_en + ")");
    }
    std::int64_t before = 0;
    {
        std::lock_guard lock(app.scan_mutex);
        before = app.scan.records_before;
    }
    const std::int64_t delta = model::saturating_sub(after, before);
    append_scan_log(app, scan_count_line(after, delta), scan_count_line(after, delta, ScanLanguage::en));
}

// Step 14: the job ends, with its report, in one hold of the status lock.
void finish_scan_job(state::AppState& app, JobOutcome& outcome)
{
    std::int64_t after = 0;
    model::Result<nlohmann::json> built = model::result_of([&] {
        after = outcome.records_after ? *outcome.records_after : record_count(app);
        std::int64_t before = 0;
        {
            std::lock_guard lock(app.scan_mutex);
            before = app.scan.records_before;
        }
        nlohmann::json report = nlohmann::json::object();
        report["hits"] = std::move(outcome.groups);
        report["added"] = std::move(outcome.added);
        report["files_reset"] = outcome.files_reset;
        report["records_before"] = before;
        report["records_after"] = after;
        return report;
    });
    nlohmann::json report = built ? std::move(*built) : nlohmann::json(nullptr);
    std::lock_guard lock(app.scan_mutex);
    app.scan.running = false;
    app.scan.finished_ms = model::now_ms();
    app.scan.phase = done_phase.zh;
    app.scan.phase_en = done_phase.en;
    app.scan.records_after = after;
    app.scan.report = std::move(report);
}

} // namespace

void set_scan_phase(state::AppState& state, std::string_view phase, std::string_view english)
{
    std::lock_guard lock(state.scan_mutex);
    state.scan.phase = phase;
    state.scan.phase_en = english;
    state.scan.log.push_back("… " + std::string(phase));
    state.scan.log_en.push_back("… " + std::string(english));
}

void append_scan_log(state::AppState& state, std::string line, std::string english)
{
    std::lock_guard lock(state.scan_mutex);
    for (auto [log, text] : {std::pair{&state.scan.log, &line}, std::pair{&state.scan.log_en, &english}}) {
        log->push_back(std::move(*text));
        if (log->size() > scan_log_limit)
            log->erase(log->begin(), log->begin() + static_cast<std::ptrdiff_t>(scan_log_trim));
    }
}

std::string scan_group_name(const nlohmann::json& group)
{
    if (group.is_object()) {
        auto it = group.find("name");
        if (it != group.end() && it->is_string())
            return it->get<std::string>();
    }
    return "?";
}

std::string scan_group_line(const nlohmann::json& group, ScanLanguage language)
{
    const bool zh = language == ScanLanguage::zh;
    const std::string claimant = claimed_by(group);
    std::string outcome;
    if (!claimant.empty())
        outcome = zh ? "已由 " + claimant + " 覆盖" : "covered by " + claimant;
    else if (group.is_object() && group.contains("no_agent_id"))
        outcome = zh ? "未收录：已有 " + std::to_string(model::max_custom_sources) + " 个自定义数据源，没有可用的编号"
                     : "not added: there are " + std::to_string(model::max_custom_sources) +
                           " custom sources already, and no id is free";
    else if (is_added(group))
        outcome = zh ? "新收录" : "added";
    else
        outcome = zh ? "已收录" : "already included";
    const std::string head = "   · T" + std::to_string(count_member(group, "tier")) + " " + scan_group_name(group);
    const std::string files = std::to_string(count_member(group, "files"));
    const std::string lines = std::to_string(count_member(group, "lines"));
    if (zh)
        return head + "：" + files + " 个文件 / " + lines + " 行可解析（" + outcome + "）";
    return head + ": " + files + " file(s) / " + lines + " parseable line(s) (" + outcome + ")";
}

std::string scan_count_line(std::int64_t after, std::int64_t delta, ScanLanguage language)
{
    const std::string change = (delta >= 0 ? "+" : "") + std::to_string(delta);
    if (language == ScanLanguage::en)
        return "   Records now " + std::to_string(after) + " (" + change + ")";
    return "   当前记录数 " + std::to_string(after) + "（" + change + " 条）";
}

void run_scan_job(std::shared_ptr<state::AppState> state, ScanJobOptions options)
{
    JobOutcome outcome;
    if (model::Result<> steps = model::result_of([&] { run_scan_steps(*state, options, outcome); }); !steps) {
        const std::string& reason = steps.error().message;
        model::log_line(reason.empty() ? std::string("scan job stopped early")
                                       : "scan job stopped early: " + model::escape_for_log(reason));
    }
    finish_scan_job(*state, outcome);
}

ScanStart start_scan_job(std::shared_ptr<state::AppState> state, ScanJobOptions options)
{
    {
        std::lock_guard lock(state->scan_mutex);
        if (state->scan.running)
            return ScanStart::already_running;
        std::int64_t before = 0;
        {
            std::lock_guard records(state->records_mutex);
            before = static_cast<std::int64_t>(state->records.size());
        }
        state::ScanStatus& status = state->scan;
        status.phase = preparing_phase.zh;
        status.phase_en = preparing_phase.en;
        status.log.clear();
        status.log_en.clear();
        status.report = nullptr;
        status.started_ms = model::now_ms();
        status.finished_ms = 0;
        status.files_reset = 0;
        status.records_before = before;
        status.records_after = 0;
        status.running = true;
    }
    // The status lock is let go first, so the job's first line comes after the reset.
    try {
        auto job = [state, options = std::move(options)]() mutable { run_scan_job(state, std::move(options)); };
        if (state->run_blocking)
            state->run_blocking(std::move(job));
        else
            job(); // a state without the blocking pool runs the job on the caller's thread
    } catch (...) {
        std::lock_guard lock(state->scan_mutex);
        state->scan.running = false;
        state->scan.finished_ms = model::now_ms();
        throw;
    }
    return ScanStart::started;
}

double scan_elapsed_seconds(const state::ScanStatus& status, std::int64_t now_ms)
{
    std::int64_t elapsed_ms = 0;
    if (status.running)
        elapsed_ms = model::saturating_sub(now_ms, status.started_ms);
    else if (status.finished_ms >= 1)
        elapsed_ms = model::saturating_sub(status.finished_ms, status.started_ms);
    return std::round(static_cast<double>(elapsed_ms) / 1000.0);
}

nlohmann::json scan_status_json(state::AppState& state, std::int64_t now_ms, ScanLanguage language)
{
    nlohmann::json reply = nlohmann::json::object();
    std::lock_guard lock(state.scan_mutex);
    std::size_t records = 0;
    {
        std::lock_guard list(state.records_mutex);
        records = state.records.size();
    }
    const state::ScanStatus& status = state.scan;
    reply["running"] = status.running;
    const bool en = language == ScanLanguage::en;
    reply["phase"] = en ? status.phase_en : status.phase;
    reply["log"] = en ? status.log_en : status.log;
    reply["report"] = status.report;
    reply["files_reset"] = status.files_reset;
    reply["records"] = records;
    reply["elapsed_s"] = scan_elapsed_seconds(status, now_ms);
    return reply;
}

} // namespace veloxa::services
