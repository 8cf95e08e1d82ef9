#pragma once

#include "model/default_port.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veloxa::main {

// The store below the home folder when `--db` does not name one.
inline constexpr std::string_view default_store_relative_path = ".veloxa/veloxa.db";

// What the command line asked for; read once, never changed.
struct CommandLineOptions {
    std::string store_path;
    std::uint16_t port = model::default_port;
    bool scan = false;
    bool json = false;
    bool blind = false;
    bool discover = false;
    bool help = false;
    // The arguments that are no option and no option's value, in their order; each is ignored.
    std::vector<std::string> unknown;

    bool operator==(const CommandLineOptions&) const = default;
};

// The modes the program can run in after reading its command line.
enum class RunMode { help, discover, scan, server };

// What `--help` prints.
extern const std::string_view usage_text;

// Reads a port: an optional single "+", one or more ASCII digits and nothing else, at most 65535.
// Anything else gives nothing.
std::optional<std::uint16_t> parse_port(std::string_view text);

// `home` joined with ".veloxa/veloxa.db" with exactly one separator between them. An unset `home`, or one
// that is not valid UTF-8, counts as empty, which leaves the relative path.
std::string default_store_path(std::optional<std::string_view> home);

// Reads `args` (the program's own name first, then its arguments) with `home` as the value of HOME.
CommandLineOptions read_command_line(std::span<const std::string> args, std::optional<std::string_view> home);

// `--help` wins over everything, `--discover` over `--scan`; without any of them the server starts.
RunMode choose_run_mode(const CommandLineOptions& options);

} // namespace veloxa::main
