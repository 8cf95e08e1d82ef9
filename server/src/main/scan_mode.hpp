#pragma once

#include "model/usage_record.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace veloxa::main {

// The scan report: `generated_at` (`now_ms` at UTC+08:00, no fraction, no zone) and every record as
// `record_to_json` builds it, as one line of compact JSON with a final line break.
std::string scan_report_text(std::int64_t now_ms, const std::vector<model::UsageRecord>& records);

// `--scan`: reads every transcript and OpenCode's database from the start with fresh reader state, writes
// the records sorted by time (stable) to standard output and two progress lines to standard error. Nothing
// is clamped, de-duplicated by the store or written to disk. Returns the exit status: 0, or 1 when standard
// output could not be written.
int run_scan();

} // namespace veloxa::main
