#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace veloxa::test {

// Sets (or, with nothing, unsets) one environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

} // namespace veloxa::test

#include "test_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

namespace veloxa::test {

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
