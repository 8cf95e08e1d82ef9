#pragma once

#include <string_view>

namespace veloxa::model {

// Writes `line` and a line break to standard error as one write, so lines from several threads never
// interleave.
void log_line(std::string_view line);

} // namespace veloxa::model
