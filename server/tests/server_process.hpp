#pragma once

// The real veloxa-server, started by a test: HOME is a temporary folder, the output goes to files in it, and
// every wait is bounded. Whatever is still running when the object goes away is killed.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace veloxa::test {

class ServerProcess {
public:
    // Runs VELOXA_SERVER_BIN with `args` and an environment of only HOME=`home`, VELOXA_DATA_DIR=`home`/data
    // (an empty folder, so the pages are the placeholders), TZ=Asia/Shanghai (the days the tests count in) and
    // the "NAME=value" texts of `environment`, which win over those three.
    // Standard output and error go to `home`/stdout.txt and `home`/stderr.txt, emptied first. A `launcher`
    // (a program and its arguments, such as prlimit's) runs the server as its last argument.
    ServerProcess(const std::filesystem::path& home, std::vector<std::string> args,
                  std::vector<std::string> environment = {}, std::vector<std::string> launcher = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Waits up to `limit` until standard error holds `text`.
    bool wait_stderr(const std::string& text, std::chrono::milliseconds limit);

    // Waits up to `limit` for the "serving on" line and returns its port; nothing when the process ended.
    // The line names the bound port and is written once the listener is bound, so requests may be sent as
    // soon as this returns.
    std::optional<std::uint16_t> wait_serving(std::chrono::milliseconds limit);

    // The exit status (128 + signal when killed) once the process ended within `limit`, else nothing.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);

    // Ends the process: SIGTERM, then SIGKILL when it is still there after a few seconds.
    void stop();

    // Sends `signal` to the process while it runs.
    void signal(int signal);

    // The port of the "serving on" line once wait_serving has seen it, else 0.
    std::uint16_t port() const { return port_; }
    // The process's id while it runs (-1 before it started).
    pid_t pid() const { return pid_; }

    std::string out() const;
    std::string err() const;

private:
    std::filesystem::path out_;
    std::filesystem::path err_;
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::uint16_t port_ = 0;
};

} // namespace veloxa::test
