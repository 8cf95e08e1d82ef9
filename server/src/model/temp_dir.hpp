#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace veloxa::model {

// The per-user temporary folder: TMPDIR when set to a non-empty value, else XDG_RUNTIME_DIR when set to a
// non-empty value, else "/tmp". Read afresh on every call.
std::filesystem::path user_temp_dir();

// A folder only this user can enter (made by mkdtemp, mode 0700), removed with everything in it when the
// object goes away, on every path.
class PrivateTempDir {
public:
    // Creates `parent`/`prefix`XXXXXX; nothing when that fails.
    static std::optional<PrivateTempDir> create(const std::filesystem::path& parent, std::string_view prefix);

    PrivateTempDir(PrivateTempDir&& other) noexcept;
    PrivateTempDir& operator=(PrivateTempDir&&) = delete;
    PrivateTempDir(const PrivateTempDir&) = delete;
    PrivateTempDir& operator=(const PrivateTempDir&) = delete;
    ~PrivateTempDir();

    const std::filesystem::path& path() const { return path_; }

private:
    explicit PrivateTempDir(std::filesystem::path path) : path_(std::move(path)) {}

    std::filesystem::path path_;
};

} // namespace veloxa::model
