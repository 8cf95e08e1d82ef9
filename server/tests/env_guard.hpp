#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace veloxa::test {

// Sets (or with nothing, removes) one environment variable and puts the old value back when it goes away.
class EnvGuard {
public:
    EnvGuard(const char* name, const std::optional<std::string>& value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        set(value);
    }
    ~EnvGuard() { set(old_); }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    void set(const std::optional<std::string>& value)
    {
        if (value)
            setenv(name_.c_str(), value->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

    std::string name_;
    std::optional<std::string> old_;
};

// Runs the process in the time zone `zone` (a TZ value) and puts the old zone back when it goes away.
class ZoneGuard {
public:
    explicit ZoneGuard(const std::string& zone) : tz_("TZ", zone) { tzset(); }
    ZoneGuard(const ZoneGuard&) = delete;
    ZoneGuard& operator=(const ZoneGuard&) = delete;

private:
    // Members go in reverse order: the variable is put back first, then the zone is read again.
    struct ReadZoneAgain {
        ~ReadZoneAgain() { tzset(); }
    };
    ReadZoneAgain read_again_;
    EnvGuard tz_;
};

} // namespace veloxa::test
