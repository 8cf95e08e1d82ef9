#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veloxa::state {
struct AppState;
struct ScanStatus;
}

namespace veloxa::services {

// An append that makes the log longer than this drops its oldest `scan_log_trim` lines.
inline constexpr std::size_t scan_log_limit = 300;
inline constexpr std::size_t scan_log_trim = 100;
inline constexpr std::chrono::seconds reread_pause{3};

struct ScanJobOptions {
    // The discovery run with adding switched on; its groups. Empty: three-tier discovery.
    std::function<std::vector<nlohmann::json>()> discover;
    // Leaves the ingest loop (a pass every second) time to re-read before the job counts the records.
    // Empty: a sleep of `reread_pause`.
    std::function<void()> wait_for_reread;
};

// The languages the job's phase and log are kept in: the Chinese texts, and their English equivalents.
enum class ScanLanguage { zh, en };

// Under the status lock: `phase` becomes `phase` (`english` in English) and the line "… <phase>" is appended
// (not trimmed).
void set_scan_phase(state::AppState& state, std::string_view phase, std::string_view english);
inline void set_scan_phase(state::AppState& state, std::string_view phase) { set_scan_phase(state, phase, phase); }

// Under the status lock: appends `line` (`english` in English), then trims the log (301 lines become 201).
void append_scan_log(state::AppState& state, std::string line, std::string english);
inline void append_scan_log(state::AppState& state, std::string line)
{
    std::string english = line;
    append_scan_log(state, std::move(line), std::move(english));
}

// The log line of one discovery group: "   · T<tier> <name>：<files> 个文件 / <lines> 行可解析（<outcome>）",
// or in English "   · T<tier> <name>: <files> file(s) / <lines> parseable line(s) (<outcome>)".
std::string scan_group_line(const nlohmann::json& group, ScanLanguage language = ScanLanguage::zh);

// The group's `name` when it is a text, else "?".
std::string scan_group_name(const nlohmann::json& group);

// "   当前记录数 <after>（<+delta> 条）", in English "   Records now <after> (<+delta>)"; a negative delta
// carries its own minus sign.
std::string scan_count_line(std::int64_t after, std::int64_t delta, ScanLanguage language = ScanLanguage::zh);

// The full rescan: every offset back to 0 and the seen line ids forgotten (under the pass mutex), discovery
// with adding, the group lines, a pause for the ingest loop to re-read, the outcome and the report. Blocks:
// run it on the pool for blocking work. It always ends the job (`running` false), also when a step fails.
void run_scan_job(std::shared_ptr<state::AppState> state, ScanJobOptions options = {});

enum class ScanStart {
    started,
    already_running,
};

// Starts a job unless one runs: checks and sets `running` under one hold of the status lock, resets the
// status, and hands the job to the state's pool for blocking work (the caller's thread when it has none).
ScanStart start_scan_job(std::shared_ptr<state::AppState> state, ScanJobOptions options = {});

// Seconds since the start while running, the job's duration once it ended, else 0; whole seconds, halves
// rounded away from zero, signed (a clock set back gives a negative figure).
double scan_elapsed_seconds(const state::ScanStatus& status, std::int64_t now_ms);

// The reply object of the status route: copies of the status, its phase and log in `language`, and the
// current number of records.
nlohmann::json scan_status_json(state::AppState& state, std::int64_t now_ms,
                                ScanLanguage language = ScanLanguage::zh);

} // namespace veloxa::services
