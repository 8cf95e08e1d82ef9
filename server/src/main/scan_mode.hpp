#pragma once

#include "model/usage_record.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <system_error>

namespace veloxa::main {

// Writes the scan report to `fd`: `generated_at` (`now_ms` in local time, no fraction, no zone) and the
// records `record_at(0)` to `record_at(count - 1)`, members in key order, as one line of compact JSON with a
// final line break.
// Written in pieces of a few thousand records, several at once on threads, so the report is never held whole.
[[nodiscard]] std::error_code write_scan_report(int fd, std::int64_t now_ms, std::size_t count,
                                                const std::function<const model::UsageRecord&(std::size_t)>& record_at);

// `--scan`: reads every transcript and OpenCode's database from the start with fresh reader state, writes
// the records sorted by time (stable) to standard output and two progress lines to standard error. A custom
// source's records are kept once when equal in every member, as the store keeps them; nothing is clamped or
// written to disk. Returns the exit status: 0, or 1 when standard
// output could not be written.
int run_scan();

} // namespace veloxa::main
