/*
 * Table tests for the update check's pure helpers: how isNewerVersion orders version texts, which
 * members parseVersionAnswer keeps or replaces and which bodies it rejects, how resolveServiceUrl
 * resolves paths against a service base, which schemes isReleasePageUrl accepts, and which
 * characters fileSafeVersion replaces. Each row gives an input and its expected result, and the
 * loops print the inputs when a row fails.
 */
#include "core/update_check.hpp"

#include <gtest/gtest.h>

namespace veloxa::app {
namespace {

TEST(VersionOrder, DigitRunsCompareByValue)
{
    struct Case {
        const char* latest;
        const char* current;
        bool newer;
    };
    // Digit runs compare as numbers, so 1.10.0 is newer than 1.9.3 because 10 > 9, while 2 against
    // 10 shows the runs are not compared as text; an extra trailing part makes 1.2.0 newer than
    // 1.2, and a current version with no digits at all never gets an offer.
    const Case cases[] = {
        {"1.10.0", "1.9.3", true},
        {"1.2.0", "1.2", true},
        {"1.2", "1.2.0", false},
        {"1.2.3", "1.2.3", false},
        {"1.2.3", "1.2.4", false},
        {"2", "10", false},
        {"1.02", "1.2", false},   // leading zeros carry no value
        {"1.2.3", "dev", false},  // a build without a version is never offered an update
        {"1.2.3b", "1.2.3a", true},
        {"1.2.3B", "1.2.3a", false}, // case-sensitive, by character code
    };
    for (const Case& c : cases)
        EXPECT_EQ(isNewerVersion(QString::fromUtf8(c.latest), QString::fromUtf8(c.current)), c.newer)
            << c.latest << " vs " << c.current;
}

TEST(VersionAnswerParse, MembersAndFallbacks)
{
    auto full = parseVersionAnswer(R"({"latest":"1.3","url":"/r","file":"/f.zip","sha256":"AB","x":1})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->latest, "1.3");
    EXPECT_EQ(full->url, "/r");
    EXPECT_EQ(full->file, "/f.zip");
    EXPECT_EQ(full->sha256, QString("AB"));

    auto bare = parseVersionAnswer(R"({"latest":"1.3","url":"/r","file":7})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->file, "/r"); // no string file: the release page's address
    EXPECT_FALSE(bare->sha256);

    // With no url member the answer still parses and url reads empty; the empty file string leaves
    // file empty as well.
    auto emptyFile = parseVersionAnswer(R"({"latest":"1.3","file":""})");
    ASSERT_TRUE(emptyFile);
    EXPECT_EQ(emptyFile->url, "");
    EXPECT_EQ(emptyFile->file, "");

    // Empty text, text that is not JSON, an array, a latest that is not a string and a missing
    // latest each give no answer.
    for (const char* body : {"", "nope", "[1]", R"({"latest":3})", R"({"url":"/r"})"})
        EXPECT_FALSE(parseVersionAnswer(body)) << body;
}

TEST(ServicePaths, ResolveAgainstTheBase)
{
    struct Case {
        const char* text;
        const char* base;
        const char* result; // nullptr: none
    };
    // A path that starts with a slash keeps the base's scheme, host and port but drops its path,
    // as in the first row where /prefix/api is lost. A path needs a base with a scheme, while an
    // absolute address needs no base. Empty or malformed text gives no URL.
    const Case cases[] = {
        {"/dl/v.zip", "https://svc.example:8443/prefix/api", "https://svc.example:8443/dl/v.zip"},
        {"/dl/v.zip", "https://svc.example", "https://svc.example/dl/v.zip"},
        {"/dl/v.zip", "", nullptr},
        {"/dl/v.zip", "svc.example", nullptr},
        {"https://cdn.example/v.zip", "", "https://cdn.example/v.zip"},
        {"", "https://svc.example", nullptr},
        {"http://[bad", "https://svc.example", nullptr},
    };
    for (const Case& c : cases) {
        auto url = resolveServiceUrl(QString::fromUtf8(c.text), QString::fromUtf8(c.base));
        if (c.result == nullptr)
            EXPECT_FALSE(url) << c.text << " on " << c.base;
        else
            EXPECT_EQ(url.value_or(QUrl()).toString(), QString::fromUtf8(c.result)) << c.text << " on " << c.base;
    }
}

TEST(ServicePaths, ReleasePagesAreWebAddressesOnly)
{
    // The scheme check ignores case, and file, javascript and relative addresses without a scheme
    // are all refused.
    EXPECT_TRUE(isReleasePageUrl(QUrl("https://svc.example/r")));
    EXPECT_TRUE(isReleasePageUrl(QUrl("HTTP://svc.example/r")));
    EXPECT_FALSE(isReleasePageUrl(QUrl("file:///etc/passwd")));
    EXPECT_FALSE(isReleasePageUrl(QUrl("javascript:alert(1)")));
    EXPECT_FALSE(isReleasePageUrl(QUrl("/relative")));
}

TEST(ServicePaths, VersionTextInFileNames)
{
    EXPECT_EQ(fileSafeVersion("1.2.3-beta_1"), "1.2.3-beta_1");
    // Letters, digits, dots, hyphens and underscores are kept, while slashes, blanks and the
    // single non-ASCII é each become one underscore.
    EXPECT_EQ(fileSafeVersion(QString::fromUtf8("../../x y/é")), ".._.._x_y__");
}

} // namespace
} // namespace veloxa::app
