// Starting and ending the real server binary for the tests that drive it over the wire. Between fork and
// exec the child only opens its output files, puts them in place and calls execve (and, should that fail,
// writes why), so it never touches the test's own state.
#include "server_process.hpp"

#include "test_support.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <regex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace veloxa::test {

namespace {

constexpr std::chrono::milliseconds poll_step{20};
constexpr std::chrono::milliseconds term_grace{5000};

} // namespace

ServerProcess::ServerProcess(const std::filesystem::path& home, std::vector<std::string> args,
                             std::vector<std::string> environment, std::vector<std::string> launcher)
    : out_(home / "stdout.txt")
    , err_(home / "stderr.txt")
{
    std::filesystem::create_directories(home / "data");
    // A previous server's output must not be mistaken for this one's.
    std::filesystem::remove(out_);
    std::filesystem::remove(err_);
    args.insert(args.begin(), VELOXA_SERVER_BIN);
    args.insert(args.begin(), launcher.begin(), launcher.end());
    const std::string program = args.front();
    // The test's own entries come first, so that a name it gives wins over these defaults.
    environment.push_back("VELOXA_DATA_DIR=" + (home / "data").string());
    environment.push_back("HOME=" + home.string());
    environment.push_back("TZ=Asia/Shanghai");
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    // Written by the child when execve fails, followed by the error number, so that such a start is not
    // mistaken for a server that ended without a word.
    const std::string exec_failed = "cannot run " + program + ": errno ";
    pid_ = ::fork();
    if (pid_ == 0) {
        int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        ::execve(program.c_str(), argv.data(), envp.data());
        char digits[16];
        char* end = digits + sizeof digits;
        char* at = end;
        *--at = '\n';
        for (int code = errno; at == end - 1 || code > 0; code /= 10)
            *--at = static_cast<char>('0' + code % 10);
        [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, exec_failed.data(), exec_failed.size());
        ignored = ::write(STDERR_FILENO, at, static_cast<std::size_t>(end - at));
        ::_exit(127);
    }
}

ServerProcess::~ServerProcess()
{
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool ServerProcess::wait_stderr(const std::string& text, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (err().find(text) != std::string::npos)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(poll_step);
    }
}

std::optional<std::uint16_t> ServerProcess::wait_serving(std::chrono::milliseconds limit)
{
    static const std::regex line("serving on http://127\\.0\\.0\\.1:([0-9]+) ");
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::smatch match;
        std::string text = err();
        std::optional<std::uint16_t> found;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
            found = static_cast<std::uint16_t>(std::stoi((*it)[1]));
        if (found && *found != 0) {
            port_ = *found;
            return found;
        }
        if (std::chrono::steady_clock::now() >= deadline || wait_exit(std::chrono::milliseconds(0)))
            return std::nullopt;
        std::this_thread::sleep_for(poll_step);
    }
}

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_ && pid_ > 0) {
        int raw = 0;
        if (::waitpid(pid_, &raw, WNOHANG) == pid_)
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        else if (std::chrono::steady_clock::now() >= deadline)
            break;
        else
            std::this_thread::sleep_for(poll_step);
    }
    return status_;
}

void ServerProcess::stop()
{
    if (pid_ <= 0 || status_)
        return;
    ::kill(pid_, SIGTERM);
    if (!wait_exit(term_grace)) {
        ::kill(pid_, SIGKILL);
        wait_exit(term_grace);
    }
}

void ServerProcess::signal(int signal)
{
    if (pid_ > 0 && !status_)
        ::kill(pid_, signal);
}

std::string ServerProcess::out() const { return read_file(out_); }

std::string ServerProcess::err() const { return read_file(err_); }

} // namespace veloxa::test
