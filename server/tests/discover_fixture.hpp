#pragma once

#include "env_guard.hpp"
#include "test_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

namespace veloxa::test {

using ScopedEnv = EnvGuard;

// A temporary home with nothing of the machine's own: no desktop entries, no moved assistant folders.
struct IsolatedHome {
    TempDir dir;
    ScopedEnv home{"HOME", dir.path().string()};
    ScopedEnv data_home{"XDG_DATA_HOME", std::nullopt};
    ScopedEnv data_dirs{"XDG_DATA_DIRS", (dir / "no-system-data").string()};
    ScopedEnv codex{"CODEX_HOME", std::nullopt};
    ScopedEnv claude{"CLAUDE_CONFIG_DIR", std::nullopt};
};

// One JSON line that the generic token-count finder reads as 5 input and 1 output tokens.
inline const std::string usage_line = R"({"usage":{"input_tokens":5,"output_tokens":1}})";

// A file of `count` usage lines.
inline void write_usage_file(const std::filesystem::path& file, int count = 1)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += usage_line + "\n";
    write_file(file, text);
}

// Sets a file's modification time to `days` days ago.
inline void age_file(const std::filesystem::path& file, int days)
{
    auto when = std::chrono::system_clock::now() - std::chrono::hours(24) * days;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

} // namespace veloxa::test
