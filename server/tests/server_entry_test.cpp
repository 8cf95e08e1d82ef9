// Runs the real veloxa-server binary: the roads it takes from its command line and the store that cannot
// be opened.
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace veloxa {
namespace {

using namespace std::chrono_literals;

// A started veloxa-server with HOME set to `home` and its output in files; killed if still running.
class ServerProcess {
public:
    ServerProcess(const std::filesystem::path& home, std::vector<std::string> args)
        : out_(home / "stdout.txt"), err_(home / "stderr.txt")
    {
        args.insert(args.begin(), VELOXA_SERVER_BIN);
        std::string home_var = "HOME=" + home.string();
        pid_ = ::fork();
        if (pid_ == 0) {
            int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(err, STDERR_FILENO);
            std::vector<char*> argv;
            for (std::string& arg : args)
                argv.push_back(arg.data());
            argv.push_back(nullptr);
            char* envp[] = {home_var.data(), nullptr};
            ::execve(VELOXA_SERVER_BIN, argv.data(), envp);
            ::_exit(127);
        }
    }
    ~ServerProcess()
    {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // The exit status once the process ended within `limit`, else nothing.
    std::optional<int> wait_exit(std::chrono::milliseconds limit)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int raw = 0;
            if (::waitpid(pid_, &raw, WNOHANG) == pid_)
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            else if (std::chrono::steady_clock::now() >= deadline)
                break;
            else
                std::this_thread::sleep_for(20ms);
        }
        return status_;
    }

    // Waits up to `limit` until standard error holds `text`.
    bool wait_stderr(const std::string& text, std::chrono::milliseconds limit)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (err().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    std::string out() const { return test::read_file(out_); }
    std::string err() const { return test::read_file(err_); }

private:
    std::filesystem::path out_;
    std::filesystem::path err_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

TEST(ServerEntry, StoreThatCannotBeOpenedEndsWithStatusOne)
{
    test::TempDir home;
    test::write_file(home / "not-a-db", std::string(1000, 'z'));
    const std::vector<std::string> store_paths = {
        (home / "not-a-db").string(),              // a file that is not a database
        (home / "not-a-db" / "veloxa.db").string(), // below a file, so no folder can be made
    };
    for (const std::string& store_path : store_paths) {
        SCOPED_TRACE(store_path);
        ServerProcess server(home.path(), {"--port", "0", "--db", store_path});
        EXPECT_EQ(server.wait_exit(30s), 1);
        std::string err = server.err();
        EXPECT_EQ(err.rfind("FATAL: cannot open SQLite store at " + store_path + ": ", 0), 0u) << err;
        EXPECT_EQ(err.find("migration"), std::string::npos);
        EXPECT_EQ(err.back(), '\n');
    }
    EXPECT_EQ(test::read_file(home / "not-a-db"), std::string(1000, 'z'));
}

TEST(ServerEntry, OneShotModesNeverTouchTheStore)
{
    const std::vector<std::vector<std::string>> commands = {
        {"--scan"}, {"--discover"}, {"--discover", "--json", "--blind"}, {"--scan", "--discover"}};
    for (const auto& args : commands) {
        SCOPED_TRACE(args.front());
        test::TempDir home;
        ServerProcess mode(home.path(), args);
        EXPECT_EQ(mode.wait_exit(30s), 0);
        EXPECT_FALSE(std::filesystem::exists(home / ".veloxa"));
    }
}

TEST(ServerEntry, ServerRoadCreatesAndRepairsTheDefaultStore)
{
    test::TempDir home;
    ServerProcess server(home.path(), {"--port", "0", "--json"});
    ASSERT_TRUE(server.wait_stderr("migration applied: parser_repair_v10\n", 30s)) << server.err();
    EXPECT_TRUE(std::filesystem::is_regular_file(home / ".veloxa" / "veloxa.db"));
    EXPECT_EQ(server.wait_exit(0ms), std::nullopt); // still serving
}

} // namespace
} // namespace veloxa
