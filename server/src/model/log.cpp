// The server's one logger: every event is one plain line on standard error. A line goes out in a single
// write(2) under a mutex, so concurrent tasks never tear each other's lines.
#include "model/log.hpp"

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

} // namespace veloxa::model
