// Environment lookups of the per-user paths. Values that are not valid UTF-8 count as unset, so every path
// the server builds from them is text it can show and store.
#include "model/env.hpp"

#include "model/utf8.hpp"

#include <cstdlib>

namespace veloxa::model {

std::optional<std::string> env_text(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr)
        return std::nullopt;
    std::string text(value);
    if (!is_valid_utf8(text))
        return std::nullopt;
    return text;
}

std::string home_dir()
{
    return env_text("HOME").value_or(std::string());
}

} // namespace veloxa::model
