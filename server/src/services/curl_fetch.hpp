#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace veloxa::services {

// The downloader the server runs.
inline constexpr std::string_view curl_program = "/usr/bin/curl";
// Largest download curl is allowed to make, and the most of its output kept in memory.
inline constexpr std::size_t curl_max_download_bytes = 4'194'304;
inline constexpr std::size_t curl_max_stderr_bytes = 65'536;

// How one run of curl ended.
struct CurlOutcome {
    enum class Kind {
        exited,       // `code` is the exit status
        signaled,     // `code` is the signal number
        start_failed, // `start_error` says why
        timed_out,    // still running at the deadline: killed and reaped, output dropped
    };

    Kind kind = Kind::start_failed;
    int code = 0;
    std::error_code start_error;
    std::string out;
    std::string err;
    bool out_truncated = false; // more than curl_max_download_bytes came; `out` holds the first of them
};

// The arguments after the program name: "-q" (no curlrc), the transfer limits, the hardening options, then
// the address as the one last argument.
std::vector<std::string> curl_arguments(std::string_view address);

// Runs `program` with curl_arguments(address), no shell, stdin from /dev/null, both pipes drained until the
// child ends; a child still running at `deadline` is killed. Blocks the calling thread: run it on the pool
// for blocking work.
CurlOutcome curl_fetch_job(std::string address, const std::string& program,
                           std::chrono::steady_clock::time_point deadline);

// "exit status: N", or "signal: N (SIGNAME)".
std::string describe_termination(const CurlOutcome& outcome);

} // namespace veloxa::services
