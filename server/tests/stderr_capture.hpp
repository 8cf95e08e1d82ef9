/*
 * Sends file descriptor 2 into an anonymous temporary file until text() or destruction. The
 * constructor keeps the original with dup, puts the file in its place with dup2, and throws if any
 * step fails. restore() undoes this only once, since it sets saved_ to -1, and flushes stderr
 * first.
 */
#pragma once

// Captures what the process writes to standard error (file descriptor 2) while the object lives.

#include <cstdio>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace veloxa::test {

class StderrCapture {
public:
    StderrCapture()
    {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = ::dup(STDERR_FILENO);
        if (!file_ || saved_ < 0 || ::dup2(::fileno(file_), STDERR_FILENO) < 0)
            throw std::runtime_error("cannot capture stderr");
    }
    ~StderrCapture()
    {
        restore();
        if (file_)
            std::fclose(file_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Stops capturing and returns everything written so far.
    std::string text()
    {
        restore();
        std::string out;
        // Writes through descriptor 2 left the shared file offset at the end, so reading starts
        // with a rewind.
        std::rewind(file_);
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0)
            out.append(buffer, n);
        return out;
    }

private:
    void restore()
    {
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }

    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

} // namespace veloxa::test
