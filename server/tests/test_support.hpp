#pragma once

#include <filesystem>
#include <string>

namespace veloxa::test {

// A private temporary folder, removed with everything in it when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Writes `content` to `file`, creating its parent folders.
void write_file(const std::filesystem::path& file, const std::string& content);

// The whole content of `file` (empty when it cannot be read).
std::string read_file(const std::filesystem::path& file);

} // namespace veloxa::test
