// The command line of veloxa-server, read by hand: whole arguments only (no "=" forms, no abbreviations),
// value options always consume the argument after them, and a port is read by the strict decimal reader so
// that nothing but an optional "+" and decimal digits up to 65535 is ever accepted.
#include "main/command_line.hpp"

#include "model/decimal.hpp"
#include "model/utf8.hpp"

namespace veloxa::main {

namespace {

constexpr std::uint64_t max_port = 65535;

} // namespace

std::optional<std::uint16_t> parse_port(std::string_view text)
{
    auto port = model::parse_unsigned_decimal(text, max_port);
    if (!port)
        return std::nullopt;
    return static_cast<std::uint16_t>(*port);
}

std::string default_store_path(std::optional<std::string_view> home)
{
    std::string_view base = home && model::is_valid_utf8(*home) ? *home : std::string_view{};
    if (base.empty())
        return std::string(default_store_relative_path);
    while (!base.empty() && base.back() == '/')
        base.remove_suffix(1);
    std::string path(base);
    path += '/';
    path += default_store_relative_path;
    return path;
}

CommandLineOptions read_command_line(std::span<const std::string> args, std::optional<std::string_view> home)
{
    CommandLineOptions options;
    options.store_path = default_store_path(home);
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        bool has_value = i + 1 < args.size();
        if (arg == "--db") {
            if (has_value)
                options.store_path = args[i + 1];
            ++i;
        } else if (arg == "--port") {
            options.port = has_value ? parse_port(args[i + 1]).value_or(model::default_port) : model::default_port;
            ++i;
        } else if (arg == "--scan") {
            options.scan = true;
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--blind") {
            options.blind = true;
        } else if (arg == "--discover") {
            options.discover = true;
        }
    }
    return options;
}

RunMode choose_run_mode(const CommandLineOptions& options)
{
    if (options.discover)
        return RunMode::discover;
    if (options.scan)
        return RunMode::scan;
    return RunMode::server;
}

} // namespace veloxa::main
