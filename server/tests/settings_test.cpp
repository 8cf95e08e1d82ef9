/*
 * Checks that a settings change copies only the string values of "lang" and "theme" from an object
 * body. It ignores other keys, non-string values and bodies that are not objects, and leaves
 * settings that are not an object unchanged.
 */
#include "api/settings.hpp"

#include <gtest/gtest.h>

#include "model/json_text.hpp"

TEST(Settings, ChangeTakesOnlyTextLangAndTheme)
{
    struct Case {
        const char* current;
        const char* body;
        const char* after;
    };
    // Each case lists the settings before the change, the body sent and the expected text. The
    // expected text lists keys alphabetically, so an added "theme" prints before an existing "x".
    const Case cases[] = {
        {R"({"lang":"sys","theme":"auto"})", R"({"lang":"en","theme":5})", R"({"lang":"en","theme":"auto"})"},
        {R"({"lang":"sys","theme":"auto"})", R"({"lang":"klingon"})", R"({"lang":"klingon","theme":"auto"})"},
        {R"({"lang":"sys","theme":"auto"})", R"({"theme":"dark","extra":1})", R"({"lang":"sys","theme":"dark"})"},
        {R"({"lang":"sys","theme":"auto"})", R"(["lang","en"])", R"({"lang":"sys","theme":"auto"})"},
        {R"({"lang":"sys","theme":"auto"})", R"("en")", R"({"lang":"sys","theme":"auto"})"},
        {R"({"x":1})", R"({"theme":"light"})", R"({"theme":"light","x":1})"},
        {R"([1,2])", R"({"lang":"en"})", R"([1,2])"},
    };
    for (const Case& c : cases) {
        auto settings = nlohmann::json::parse(c.current);
        veloxa::api::apply_settings_change(settings, nlohmann::json::parse(c.body));
        EXPECT_EQ(veloxa::model::to_json_text(settings), c.after) << c.body;
    }
}
