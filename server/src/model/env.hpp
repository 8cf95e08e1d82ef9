#pragma once

#include <optional>
#include <string>

namespace veloxa::model {

// The value of environment variable `name` when it is set and valid UTF-8 (the empty text included);
// nothing otherwise. Read afresh on every call.
std::optional<std::string> env_text(const char* name);

// The home directory: `HOME` when it is set and valid UTF-8, else the empty text. Read on every call.
std::string home_dir();

} // namespace veloxa::model
