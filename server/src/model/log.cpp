// The server's one logger: every event is one plain line on standard error. A line goes out in a single
// write(2) under a mutex, so concurrent tasks never tear each other's lines.
#include "model/log.hpp"

#include "model/utf8.hpp"

#include <cerrno>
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
    std::string_view rest = buffer;
    while (!rest.empty()) {
        ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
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
