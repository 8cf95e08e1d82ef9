// The server's one logger: every event is one plain line on standard error. A line goes out in a single
// write(2) under a mutex, so concurrent tasks never tear each other's lines.
#include "model/log.hpp"

#include "model/file_io.hpp"
#include "model/utf8.hpp"

#include <mutex>
#include <string>
#include <unistd.h>

namespace veloxa::model {

void log_line(std::string_view line)
{
    static std::mutex mutex;
    std::string buffer;
    buffer.reserve(line.size() + 1);
    buffer.append(line);
    buffer.push_back('\n');

    std::lock_guard lock(mutex);
    // A log line that cannot be written has nowhere else to go.
    static_cast<void>(write_all(STDERR_FILENO, buffer));
}

std::string escape_for_log(std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string clean = utf8_lossy(text);
    std::string out;
    out.reserve(clean.size());
    for (char c : clean) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace veloxa::model
