// The command line of veloxa-server, read by hand: whole arguments only (no "=" forms, no abbreviations),
// value options always consume the argument after them, and a port is read by the strict decimal reader so
// that nothing but an optional "+" and decimal digits up to 65535 is ever accepted.
#include "main/command_line.hpp"

#include "model/decimal.hpp"
#include "model/utf8.hpp"

namespace veloxa::main {

namespace {

// The upper bound handed to the decimal reader; it equals the largest uint16_t, so the cast in
// parse_port cannot lose bits.
constexpr std::uint64_t max_port = 65535;

} // namespace

const std::string_view usage_text =
    "Usage: veloxa-server [--port N] [--db PATH]\n"
    "       veloxa-server --scan\n"
    "       veloxa-server --discover [--blind] [--json]\n"
    "\n"
    "Reads the token usage that AI coding assistants leave on disk, keeps it in a SQLite store and serves it\n"
    "on http://127.0.0.1:PORT (the dashboard at /, the JSON API under /api/).\n"
    "\n"
    "  --port N     the port to serve on (default 8737; 0 lets the system choose)\n"
    "  --db PATH    the store (default ~/.veloxa/veloxa.db)\n"
    "  --scan       read every known source from its start, print the usage records found as one line of\n"
    "               JSON and exit; the store is not touched\n"
    "  --discover   print the groups of usage-like files found on disk and exit; nothing is added\n"
    "  --blind      with --discover: search by content alone, ignoring the sources already known\n"
    "  --json       with --discover: print the report as JSON\n"
    "  --help       print this text and exit\n";

std::optional<std::uint16_t> parse_port(std::string_view text)
{
    auto port = model::parse_unsigned_decimal(text, max_port);
    if (!port)
        return std::nullopt;
    return static_cast<std::uint16_t>(*port);
}

std::string default_store_path(std::optional<std::string_view> home)
{
    // The empty check runs before trailing slashes are stripped, so a HOME of "/" strips to
    // nothing and gives "/.veloxa/veloxa.db", not the relative path.
    std::string_view base = home && model::is_valid_utf8(*home) ? *home : std::string_view{};
    if (base.empty())
        return std::string(default_store_relative_path);
    // Example: "/home/a//" becomes "/home/a", then "/home/a/.veloxa/veloxa.db".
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
    // Index 0 is the program's own name and is skipped.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A value option consumes the next argument even if it looks like an option, so "--db
        // --port" stores "--port" as the path.
        bool has_value = i + 1 < args.size();
        if (arg == "--db") {
            if (has_value)
                options.store_path = args[i + 1];
            // Advancing past a missing value just ends the loop, so a trailing "--db" keeps the
            // default path.
            ++i;
        } else if (arg == "--port") {
            // A missing or unreadable port falls back to the default instead of failing; when
            // "--port" repeats, the last one wins.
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
        } else if (arg == "--help") {
            options.help = true;
        } else {
            options.unknown.push_back(arg);
        }
    }
    return options;
}

// The order of these checks sets precedence; --json and --blind never change the mode.
RunMode choose_run_mode(const CommandLineOptions& options)
{
    if (options.help)
        return RunMode::help;
    if (options.discover)
        return RunMode::discover;
    if (options.scan)
        return RunMode::scan;
    return RunMode::server;
}

} // namespace veloxa::main
