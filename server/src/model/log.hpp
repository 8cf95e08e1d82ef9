#pragma once

#include <string>
#include <string_view>

namespace veloxa::model {

// Writes `line` and a line break to standard error as one write, so lines from several threads never
// interleave.
void log_line(std::string_view line);

// `text` made safe to write into a log line: control characters (and DEL) become "\xNN" and invalid UTF-8
// becomes U+FFFD, so a name or path can never start a forged line.
std::string escape_for_log(std::string_view text);

} // namespace veloxa::model
