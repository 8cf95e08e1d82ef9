// Stands for a file system that refuses every file lock (a network file system without its lock service) in
// the real server under test: preloaded into it, every lock and every question about one fails as such a file
// system has them fail, with ENOLCK. Every other call goes to the C library.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdarg>

namespace {

bool is_lock_command(int command)
{
    return command == F_GETLK || command == F_SETLK || command == F_SETLKW || command == F_OFD_GETLK ||
           command == F_OFD_SETLK || command == F_OFD_SETLKW;
}

using Fcntl = int (*)(int, int, ...);

int refuse_or_pass(const char* name, int fd, int command, void* argument)
{
    if (is_lock_command(command)) {
        errno = ENOLCK;
        return -1;
    }
    const auto real = reinterpret_cast<Fcntl>(dlsym(RTLD_NEXT, name));
    return real(fd, command, argument);
}

} // namespace

extern "C" {

int flock(int, int)
{
    errno = ENOLCK;
    return -1;
}

int fcntl(int fd, int command, ...)
{
    va_list arguments;
    va_start(arguments, command);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    return refuse_or_pass("fcntl", fd, command, argument);
}

int fcntl64(int fd, int command, ...)
{
    va_list arguments;
    va_start(arguments, command);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    return refuse_or_pass("fcntl64", fd, command, argument);
}

} // extern "C"
