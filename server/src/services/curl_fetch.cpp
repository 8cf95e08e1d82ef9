// Downloads through the system's curl: the program is started directly (no shell), reads nothing, and both
// of its outputs are drained with poll so that neither pipe can fill and stall it. A child that is still
// running at the caller's deadline is killed and reaped, so no download outlives the request that asked.
#include "services/curl_fetch.hpp"

#include "model/unique_fd.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Passed to posix_spawn, so curl inherits the server's environment.
extern char** environ;

namespace veloxa::services {

namespace {

struct Pipe {
    model::UniqueFd read_end;
    model::UniqueFd write_end;
};

// O_CLOEXEC keeps these descriptors out of the child. The dup2 copies onto 1 and 2 do not carry
// the flag, so only those reach curl.
bool make_pipe(Pipe& pipe)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    pipe.read_end.reset(fds[0]);
    pipe.write_end.reset(fds[1]);
    return true;
}

// Reads what is ready on `fd` into `sink`, keeping at most `cap` bytes. False at end of stream or error.
bool drain_ready(int fd, std::string& sink, std::size_t cap, bool& truncated)
{
    // The stream is drained even past the cap, so curl never blocks on a full pipe. The excess
    // bytes are discarded.
    char buffer[65536];
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    // EINTR and EAGAIN keep the stream open for the next poll.
    if (got < 0)
        return errno == EINTR || errno == EAGAIN;
    if (got == 0)
        return false;
    // With cap 4'194'304, 4'194'300 already kept and 10 read: room 4, keep 4, truncated set.
    std::size_t room = cap > sink.size() ? cap - sink.size() : 0;
    std::size_t keep = std::min(room, static_cast<std::size_t>(got));
    sink.append(buffer, keep);
    if (keep < static_cast<std::size_t>(got))
        truncated = true;
    return true;
}

int milliseconds_until(std::chrono::steady_clock::time_point deadline)
{
    // Capped at 1000 ms: with 2500 ms left, poll waits at most 1000. A return of 0 means the
    // deadline has passed, and callers treat that as timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return 0;
    return static_cast<int>(std::min<long long>(left.count(), 1000));
}

void kill_and_reap(pid_t pid)
{
    ::kill(pid, SIGKILL);
    int status = 0;
    // The child is waited for despite signal interruptions, so it does not remain a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

std::vector<std::string> curl_arguments(std::string_view address)
{
    // curl reads "-q" only as its first argument. "--globoff" keeps brackets in the address
    // literal, and "--proto"/"--proto-redir" limit the download and its redirects to http and
    // https.
    return {"-q",
            "-sSL",
            "--connect-timeout",
            "8",
            "--max-time",
            "15",
            "--globoff",
            "--proto",
            "=http,https",
            "--proto-redir",
            "=http,https",
            "--max-filesize",
            std::to_string(curl_max_download_bytes),
            std::string(address)};
}

CurlOutcome curl_fetch_job(std::string address, const std::string& program,
                           std::chrono::steady_clock::time_point deadline)
{
    CurlOutcome outcome;
    Pipe out_pipe;
    Pipe err_pipe;
    if (!make_pipe(out_pipe) || !make_pipe(err_pipe)) {
        outcome.start_error = {errno, std::generic_category()};
        return outcome;
    }

    std::vector<std::string> args = curl_arguments(address);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe.write_end.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe.write_end.get(), 2);
    pid_t pid = -1;
    // posix_spawn returns its error number directly rather than through errno.
    int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        outcome.start_error = {spawned, std::generic_category()};
        return outcome;
    }
    // The parent must close its write ends, or the reads would never see end of stream after curl
    // exits.
    out_pipe.write_end.reset();
    err_pipe.write_end.reset();

    bool out_open = true;
    bool err_open = true;
    bool err_truncated = false;
    while (out_open || err_open) {
        int wait_ms = milliseconds_until(deadline);
        if (wait_ms == 0) {
            kill_and_reap(pid);
            return CurlOutcome{CurlOutcome::Kind::timed_out, 0, {}, {}, {}, false};
        }
        // poll ignores a descriptor of -1, so a stream at end is no longer watched.
        pollfd fds[2] = {{out_open ? out_pipe.read_end.get() : -1, POLLIN, 0},
                         {err_open ? err_pipe.read_end.get() : -1, POLLIN, 0}};
        int ready = ::poll(fds, 2, wait_ms);
        // A poll failure other than EINTR is reported as timed_out, after the child is killed.
        if (ready < 0 && errno != EINTR) {
            kill_and_reap(pid);
            return CurlOutcome{CurlOutcome::Kind::timed_out, 0, {}, {}, {}, false};
        }
        if (ready <= 0)
            continue;
        // POLLHUP and POLLERR also trigger a read, and that read returns 0 or an error that closes
        // the stream.
        if (out_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            out_open = drain_ready(fds[0].fd, outcome.out, curl_max_download_bytes, outcome.out_truncated);
        if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            err_open = drain_ready(fds[1].fd, outcome.err, curl_max_stderr_bytes, err_truncated);
    }

    // Both outputs are closed; the child is ending. Reap it, still within the deadline.
    for (;;) {
        int status = 0;
        // WNOHANG with a 5 ms sleep lets the deadline still be checked while the child finishes.
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFSIGNALED(status)) {
                outcome.kind = CurlOutcome::Kind::signaled;
                outcome.code = WTERMSIG(status);
            } else {
                outcome.kind = CurlOutcome::Kind::exited;
                outcome.code = WEXITSTATUS(status);
            }
            return outcome;
        }
        // A waitpid failure other than EINTR is reported as exit code -1.
        if (done < 0 && errno != EINTR) {
            outcome.kind = CurlOutcome::Kind::exited;
            outcome.code = -1;
            return outcome;
        }
        if (milliseconds_until(deadline) == 0) {
            kill_and_reap(pid);
            return CurlOutcome{CurlOutcome::Kind::timed_out, 0, {}, {}, {}, false};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string describe_termination(const CurlOutcome& outcome)
{
    if (outcome.kind == CurlOutcome::Kind::signaled) {
        // sigabbrev_np gives the name without "SIG", or null for an unknown number.
        const char* name = ::sigabbrev_np(outcome.code);
        std::string text = "signal: " + std::to_string(outcome.code);
        if (name)
            text += std::string(" (SIG") + name + ")";
        return text;
    }
    return "exit status: " + std::to_string(outcome.code);
}

} // namespace veloxa::services
