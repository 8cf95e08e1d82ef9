#include "parsers/token_finder.hpp"

#include <gtest/gtest.h>

namespace veloxa::parsers {
void PrintTo(const TokenCounts& c, std::ostream* os)
{
    *os << (c.found ? "found " : "none ") << c.input << "/" << c.output << "/" << c.cached;
}
} // namespace veloxa::parsers

using namespace veloxa::parsers;
using nlohmann::json;

namespace {

TokenCounts found(std::int64_t input, std::int64_t output, std::int64_t cached)
{
    return {true, input, output, cached};
}

// `inner` wrapped in `levels` objects under the member "x".
json wrapped(json inner, int levels)
{
    for (int i = 0; i < levels; ++i)
        inner = json{{"x", std::move(inner)}};
    return inner;
}

TEST(FindTokenCounts, UsageObjectShapes)
{
    struct Case {
        const char* line;
        TokenCounts counts;
    };
    const Case cases[] = {
        {R"({"prompt_tokens":100,"completion_tokens":20,"total_tokens":120})", found(100, 20, 0)},
        {R"({"input_tokens":100,"cache_read_input_tokens":1000,"cache_creation_input_tokens":50,"output_tokens":10})",
         found(1150, 10, 1000)},
        {R"({"prompt_tokens":1200,"prompt_tokens_details":{"cached_tokens":1000},"completion_tokens":30})",
         found(1200, 30, 1000)},
        {R"({"input":10,"output":5,"total":100})", found(95, 5, 0)},
        {R"({"input":10,"output":5,"total":12,"cached":20})", found(30, 5, 20)}, // total below cached: ignored
        {R"({"input":10,"output":5,"total":3})", found(10, 5, 0)},                // total below output: ignored
        {R"({"in":7,"out":2})", found(7, 2, 0)},
        {R"({"inputTokens":4,"outputTokens":1,"cachedTokens":2,"cacheWrite":3})", found(7, 1, 2)},
        // The first detail object holding a cached alias wins; a direct alias beats them all.
        {R"({"input":50,"details":{"cached":9},"input_tokens_details":{"cache_read":8}})", found(50, 0, 8)},
        {R"({"input":50,"cacheRead":1,"details":{"cached":9}})", found(50, 0, 1)},
        // Aliases that are not in-range integers count as absent and the next one is tried.
        {R"({"input":"5","input_tokens":6.0,"prompt_tokens":9223372036854775808,"in":3})", found(3, 0, 0)},
        {R"({"input_tokens":12.0,"usage":{"input":2}})", found(2, 0, 0)},
        {R"({"input":0,"output":0,"usage":{"input_tokens":3}})", found(3, 0, 0)},
        {R"({"data":{"usage":{"input_tokens":5,"output_tokens":1}}})", found(5, 1, 0)},
        {R"({"b_usage":{"input":2},"a_usage":{"input":1}})", found(1, 0, 0)},
        {R"({"input":-5,"output":3})", {}}, // sums to less than 1
        // The input saturates; the ordinary sum of input and cached then wraps below 1.
        {R"({"input":9223372036854775807,"cached":9223372036854775807,"cache_write":1})", {}},
        {R"({"input":9223372036854775807,"cache_write":1,"output":-5})", found(9223372036854775807, -5, 0)},
        {"{}", {}},
        {"[]", {}},
        {"12", {}},
        {R"("input")", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(find_token_counts(json::parse(c.line), 0), c.counts) << c.line;
}

TEST(FindTokenCounts, DepthAndBreadthLimits)
{
    const json usage = {{"input_tokens", 5}, {"output_tokens", 1}};
    EXPECT_EQ(find_token_counts(wrapped(usage, 5), 0), found(5, 1, 0));
    EXPECT_EQ(find_token_counts(wrapped(usage, 6), 0), TokenCounts{});
    EXPECT_EQ(find_token_counts(usage, 5), found(5, 1, 0));
    EXPECT_EQ(find_token_counts(usage, 6), TokenCounts{});

    json messages = json::array();
    for (int i = 0; i < 8; ++i)
        messages.push_back({{"role", "user"}});
    json ninth = messages;
    ninth.push_back(usage);
    EXPECT_EQ(find_token_counts(ninth, 0), TokenCounts{});
    messages.back() = usage;
    EXPECT_EQ(find_token_counts(messages, 0), found(5, 1, 0));
}

} // namespace
