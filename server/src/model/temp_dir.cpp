// Private scratch folders. A snapshot of another program's data is written where no other user can read or
// replace it, and it is gone again when the work that needed it ends, whichever way that happens.
#include "model/temp_dir.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

namespace veloxa::model {

std::filesystem::path user_temp_dir()
{
    for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0')
            return value;
    }
    return "/tmp";
}

std::optional<PrivateTempDir> PrivateTempDir::create(const std::filesystem::path& parent, std::string_view prefix)
{
    std::string pattern = (parent / prefix).string() + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        return std::nullopt;
    return PrivateTempDir(pattern);
}

PrivateTempDir::PrivateTempDir(PrivateTempDir&& other) noexcept : path_(std::move(other.path_))
{
    other.path_.clear();
}

PrivateTempDir::~PrivateTempDir()
{
    if (path_.empty())
        return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

} // namespace veloxa::model
