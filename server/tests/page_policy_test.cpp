/*
 * Checks which script elements count as inline and how their hashes extend the content security
 * policy's script-src.
 */
#include "api/page_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using veloxa::api::inline_scripts;
using veloxa::api::page_security_policy;

namespace {

TEST(PagePolicy, InlineScriptsAreTheElementsWithoutSrc)
{
    struct Case {
        std::string page;
        std::vector<std::string> scripts;
    };
    // Each page maps to its inline script bodies in order: tag names match in any case, CRLF and
    // lone CR become LF, a src attribute (not data-src) excludes the element, commented-out
    // scripts and <scripts> are ignored, a quoted > stays inside the tag, and an unclosed script
    // runs to the end.
    const Case cases[] = {
        {"<p>no script</p>", {}},
        {"<script>a</script>", {"a"}},
        {"<script src=\"/vendor/x.js\"></script>\n<SCRIPT type=\"module\">b\r\nc\rd</SCRIPT >", {"b\nc\nd"}},
        {"<script defer src=/x.js></script><script data-src=\"x\">y</script>", {"y"}},
        {"<!-- <script>in a comment</script> --><script>z</script>", {"z"}},
        {"<scripts>not one</scripts><script title=\"a>b\">q</script>", {"q"}},
        {"<script></script><script>\n</script>", {"", "\n"}},
        {"<script>never closed", {"never closed"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(inline_scripts(c.page), c.scripts) << c.page;
}

TEST(PagePolicy, EachInlineScriptIsAllowedByItsHash)
{
    // With no inline script, script-src is 'self' alone.
    EXPECT_EQ(page_security_policy("<h1>Veloxa about.html</h1>"),
              "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
              "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'self'");
    // Three elements give two hashes: the src one adds none, and the empty one still gets its own.
    const std::string policy = page_security_policy("<script>a</script><script src=/c.js></script><script></script>");
    EXPECT_TRUE(policy.starts_with("default-src 'none'; script-src 'self' "
                                   "'sha256-ypeBEsobvcr6wjGzmiPcTaeG7/gUfE5yuYB3ha/uSLs=' "
                                   "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='; style-src "))
        << policy;
}

} // namespace
