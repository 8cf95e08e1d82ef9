// The real server over a transcript that ends in a runaway unfinished line (a sparse file of gigabytes with
// no line end), reached through three linked project folders: the first start scans that line once, under
// one path, and stores how far; later starts read none of it, and only what is written after it counts.
// What the server read is told by the kernel's count of the bytes its reads returned.
#include "server_home_test.hpp"
#include "test_support.hpp"
#include "wire_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace veloxa {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t gib = std::int64_t{1} << 30;
constexpr std::int64_t runaway_bytes = 8 * gib;

std::string assistant_line(int output)
{
    return R"({"type":"assistant","sessionId":"0d7f3a2e-1111-2222-3333-444455556666","timestamp":"2026-03-01T12:00:00Z",)"
           R"("cwd":"/w","message":{"id":"msg_)" + std::to_string(output) +
           R"(","model":"claude-x","usage":{"input_tokens":10,"output_tokens":)" + std::to_string(output) +
           R"(}},"requestId":"req_)" + std::to_string(output) + R"("})";
}

// The bytes that the process's reads have returned so far (`rchar` of its I/O counters); -1 when unknown.
std::int64_t bytes_read_by(pid_t pid)
{
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string name;
    std::int64_t value = 0;
    while (io >> name >> value)
        if (name == "rchar:")
            return value;
    return -1;
}

void write_at(const fs::path& file, std::int64_t at, const std::string& bytes)
{
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// A folder of its own in memory (/dev/shm) while the object lives, else in the temporary folder: a sparse
// file reads there at memory speed, where a disk's file system may take seconds a gigabyte for its holes.
class MemoryFolder {
public:
    MemoryFolder()
    {
        std::error_code error;
        const fs::path base = fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (base / "veloxa-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
    }
    ~MemoryFolder()
    {
        std::error_code ignored;
        if (!path_.empty())
            fs::remove_all(path_, ignored);
    }
    MemoryFolder(const MemoryFolder&) = delete;
    MemoryFolder& operator=(const MemoryFolder&) = delete;

    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

class OverlongTailE2e : public test::ServerHomeTest {};

TEST_F(OverlongTailE2e, runaway_unfinished_line_is_scanned_once_through_every_link_and_never_again_at_a_start)
{
    MemoryFolder memory;
    ASSERT_FALSE(memory.path().empty());
    const fs::path projects = home / ".claude/projects";
    const fs::path transcript = memory.path() / "s.jsonl";
    const std::string first = assistant_line(1) + "\n";
    test::write_file(transcript, first + R"({"type":"assistant","message":{"content":")");
    ASSERT_EQ(::truncate(transcript.c_str(), runaway_bytes), 0); // sparse: no line end anywhere after the first
    fs::create_directories(projects);
    for (const char* link : {"-w", "-a", "-b"})
        fs::create_directory_symlink(memory.path(), projects / link);
    const auto line_start = static_cast<std::int64_t>(first.size());

    start();
    const std::int64_t first_start = bytes_read_by(server->pid());
    ASSERT_GE(first_start, 0) << "no I/O counters for the server";
    EXPECT_GE(first_start, runaway_bytes - line_start);
    EXPECT_LT(first_start, runaway_bytes + gib / 2) << "the tail is scanned once, under one of its three paths";
    EXPECT_EQ(test::get_json(port, "/api/data")["records"].size(), 1u);
    {
        test::StoreFile store(home / "v.db");
        EXPECT_EQ(store.rows({"SELECT path, off, tail_from, tail_to FROM file_state"}),
                  (projects / "-a/s.jsonl").string() + "|" + std::to_string(line_start) + "|" +
                      std::to_string(line_start) + "|" + std::to_string(runaway_bytes) + "\n");
    }

    // A line end and a usage line written into the part scanned (the size unchanged) are not seen by a start:
    // it reads nothing of the tail.
    write_at(transcript, gib, "\n" + assistant_line(2) + "\n");
    start();
    EXPECT_LT(bytes_read_by(server->pid()), 64 << 20);
    EXPECT_EQ(test::get_json(port, "/api/data")["records"].size(), 1u);

    // Written after the tail: the long line ends, and the line after it counts.
    {
        std::ofstream out(transcript, std::ios::binary | std::ios::app);
        out << "\"}}\n" << assistant_line(3) << "\n";
    }
    const nlohmann::json records = test::wait_data_records(port, 2);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["o"].get<int>() + records[1]["o"].get<int>(), 1 + 3);
    EXPECT_LT(bytes_read_by(server->pid()), 64 << 20);
    server.reset();
    test::StoreFile store(home / "v.db");
    EXPECT_EQ(store.integer("SELECT count(*) FROM file_state WHERE tail_to IS NOT NULL"), 0);
    EXPECT_EQ(store.integer("SELECT off FROM file_state"), static_cast<std::int64_t>(fs::file_size(transcript)));
}

} // namespace
} // namespace veloxa
