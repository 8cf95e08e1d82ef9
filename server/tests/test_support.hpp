#pragma once

#include <cstdint>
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

// The number of rows of table `records` in the store file `db`, read while a server may be writing it; -1
// when it cannot be read.
std::int64_t stored_record_count(const std::filesystem::path& db);

} // namespace veloxa::test
