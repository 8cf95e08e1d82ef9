/*
 * Table-driven tests pin down how read_command_line reads a full argument vector, program name
 * first, with an optional home directory, and how choose_run_mode then puts help before discover,
 * discover before scan, and scan before server. The cases show several rules. --port and --db
 * always consume the next argument, whatever it looks like. A trailing option with no value falls
 * back to the default. The last occurrence wins, and names match exactly.
 */
#include "main/command_line.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace veloxa::main {
namespace {

struct Case {
    const char* name;
    std::vector<std::string> args; // without the program's name
    std::uint16_t port;
    std::string store_path;
    RunMode mode;
    bool scan = false;
};

// The path default_store_path gives for the home "/home/u" that every reading below passes in:
// that home with ".veloxa/veloxa.db" added.
const std::string home_store = "/home/u/.veloxa/veloxa.db";

TEST(CommandLine, ReadsOptionsAndChoosesRunMode)
{
    // In "db swallows an option", --db takes "--scan" as its path, so scan stays false. In "port
    // swallows an option", "--scan" is consumed as a port value, fails to parse and leaves 8737. A
    // value-less --port at the end undoes the earlier 9000. Discover is chosen over scan in either
    // order.
    const std::vector<Case> cases = {
        {"no arguments", {}, 8737, home_store, RunMode::server},
        {"port", {"--port", "9000"}, 9000, home_store, RunMode::server},
        {"port at the end resets", {"--port", "9000", "--port"}, 8737, home_store, RunMode::server},
        {"last port wins", {"--port", "9000", "--port", "80"}, 80, home_store, RunMode::server},
        {"equals form is no option", {"--port=9000"}, 8737, home_store, RunMode::server},
        {"db swallows an option", {"--db", "--scan"}, 8737, "--scan", RunMode::server},
        {"db at the end", {"--db"}, 8737, home_store, RunMode::server},
        {"db may be empty", {"--db", ""}, 8737, "", RunMode::server},
        {"last db wins", {"--db", "a.db", "--db", "b.db"}, 8737, "b.db", RunMode::server},
        {"port swallows an option", {"--port", "--scan"}, 8737, home_store, RunMode::server},
        {"case-sensitive names", {"--DB", "x"}, 8737, home_store, RunMode::server},
        {"scan", {"--scan"}, 8737, home_store, RunMode::scan, true},
        {"scan then discover", {"--scan", "--discover"}, 8737, home_store, RunMode::discover, true},
        {"discover then scan", {"--discover", "--scan"}, 8737, home_store, RunMode::discover, true},
        {"json alone", {"--json"}, 8737, home_store, RunMode::server},
        {"blind alone", {"--blind"}, 8737, home_store, RunMode::server},
        {"unknown arguments", {"-p", "9000", "x"}, 8737, home_store, RunMode::server},
        {"invalid UTF-8 port", {"--port", "\xff"}, 8737, home_store, RunMode::server},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reader takes the vector as a whole argv and skips its first element, as the empty
        // unknown lists of the next test show.
        std::vector<std::string> args{"veloxa-server"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        CommandLineOptions options = read_command_line(args, std::string_view("/home/u"));
        EXPECT_EQ(options.port, c.port);
        EXPECT_EQ(options.store_path, c.store_path);
        EXPECT_EQ(options.scan, c.scan);
        EXPECT_EQ(choose_run_mode(options), c.mode);
    }
}

TEST(CommandLine, HelpWinsAndUnknownArgumentsAreKeptInOrder)
{
    struct Reading {
        std::vector<std::string> args;
        RunMode mode;
        std::vector<std::string> unknown;
    };
    // --help wins wherever it stands, but after --db it is the store path and the mode stays
    // server. In the last row, --port and its value leave the unknown list. "9999" stays because
    // --prot takes no value. "--HELP", "-h" and "--help=1" are unknown since names match exactly.
    for (const Reading& c : std::vector<Reading>{
             {{"--help"}, RunMode::help, {}},
             {{"--discover", "--scan", "--help"}, RunMode::help, {}},
             {{"--db", "--help"}, RunMode::server, {}}, // a value, not an option
             {{"--prot", "9999", "--port", "80", "x", "--HELP", "-h", "--help=1"}, RunMode::server,
              {"--prot", "9999", "x", "--HELP", "-h", "--help=1"}},
         }) {
        std::vector<std::string> args{"veloxa-server"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(args.size());
        CommandLineOptions options = read_command_line(args, std::string_view("/home/u"));
        EXPECT_EQ(choose_run_mode(options), c.mode);
        EXPECT_EQ(options.unknown, c.unknown);
    }
}

TEST(CommandLine, FlagsAreSet)
{
    std::vector<std::string> args{"veloxa-server", "--discover", "--json", "--blind", "--json"};
    CommandLineOptions options = read_command_line(args, std::nullopt);
    EXPECT_TRUE(options.discover);
    EXPECT_TRUE(options.json);
    EXPECT_TRUE(options.blind);
    EXPECT_FALSE(options.scan);
}

TEST(CommandLine, PortSyntax)
{
    // Accepted are one leading '+' and any number of leading zeros. Each of these yields an empty
    // optional, not a wrapped or partial number: a value above 65535, any '-', a bare or doubled
    // sign, surrounding spaces, trailing letters, an overlong digit string, or non-ASCII bytes
    // after a digit.
    const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
        {"80", 80},       {"+80", 80},        {"65535", 65535},   {"0", 0},        {"08080", 8080},
        {"000000000000000000000080", 80},     {"65536", {}},      {"-1", {}},      {"80x", {}},
        {"", {}},         {"+", {}},          {"-", {}},          {" 80", {}},     {"80 ", {}},
        {"++80", {}},     {"99999999999999999999999", {}},        {"8\xd9\xa0", {}},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_port(text), expected);
    }
}

TEST(CommandLine, DefaultStorePathFromHome)
{
    // An absent, empty or non-UTF-8 home gives a path relative to the working directory. A
    // trailing slash on the home is not doubled, and a relative home stays relative.
    const std::vector<std::pair<std::optional<std::string_view>, std::string>> cases = {
        {std::nullopt, ".veloxa/veloxa.db"},
        {"", ".veloxa/veloxa.db"},
        {"\xff\xfe", ".veloxa/veloxa.db"},
        {"/home/u", "/home/u/.veloxa/veloxa.db"},
        {"/home/u/", "/home/u/.veloxa/veloxa.db"},
        {"/", "/.veloxa/veloxa.db"},
        {"relative", "relative/.veloxa/veloxa.db"},
    };
    for (const auto& [home, expected] : cases) {
        SCOPED_TRACE(expected);
        EXPECT_EQ(default_store_path(home), expected);
    }
}

} // namespace
} // namespace veloxa::main
