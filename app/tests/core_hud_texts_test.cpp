/*
 * Checks each HUD text builder against exact English and Chinese strings for the same inputs: the
 * status line while burning, cooling, idle and without data, then the rate line, an agent row, the
 * estimate and the unit. A failing case is named by its `what` field.
 */
#include "core/hud/hud_texts.hpp"

#include <gtest/gtest.h>

#include <QLocale>

namespace veloxa::app::hud {
namespace {

// Every line the HUD builds from the live figures, in both languages: a Chinese line carries no English word.
TEST(HudTexts, EveryLineInEitherLanguage)
{
    // The grouped figures follow the user's locale; these are written for one that groups by commas.
    QLocale previous;
    // The default locale is shared by the whole process, so it is set for comma grouping here and
    // restored at the end for the tests that follow.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    struct Case {
        const char* what;
        // A lambda that captures nothing converts to this plain function pointer.
        QString (*build)(Language);
        const char* english;
        const char* chinese;
    };
    // Chinese figures group by ten thousand, so 12345 becomes 1.2万 and 1234567 becomes 123万, while
    // English uses K and M.
    const Case cases[] = {
        {"burning", [](Language l) { return statusLine(l, true, 2, 12345, true, Seconds(1)); },
            "🔥 Burning · 2 agents · 12,345/min", "🔥 燃烧中 · 2 个助手 · 12,345/分钟"},
        {"cooling", [](Language l) { return statusLine(l, false, 0, 5000, true, Seconds(12.4)); },
            "Cooling · last active 12s ago", "冷却中 · 最后活动 12 秒前"},
        {"idle", [](Language l) { return statusLine(l, false, 0, 0, true, Seconds(3600)); },
            "Idle · no activity today", "待机 · 今日无活动"},
        {"no data", [](Language l) { return statusLine(l, false, 0, 0, false, kNoActivityAge); },
            "No data yet · appears once an AI tool runs", "还没有数据 · 运行 AI 编码工具后自动出现"},
        {"rate", [](Language l) { return rateLine(l, 750, 1000, 12345); },
            "Hit rate 75.0% · burn 12.3K/min", "今日命中率 75.0% · 燃烧 1.2万/分钟"},
        {"agent row", [](Language l) { return agentValue(l, {3, 12345, 10, 0}); },
            "3 calls · 12.3K · 0.0%", "3次 · 1.2万 · 0.0%"},
        {"estimate", [](Language l) { return estimateText(l, 1033.3); }, "+est 1,033", "＋估算 1,033"},
        {"unit", [](Language l) { return unitText(l, false, 999'999); }, "tokens", "token"},
        {"unit from a million", [](Language l) { return unitText(l, false, 1'234'567); }, "≈ 1.2M", "≈ 123万"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.build(Language::English), QString::fromUtf8(c.english)) << c.what;
        EXPECT_EQ(c.build(Language::Chinese), QString::fromUtf8(c.chinese)) << c.what;
    }
    QLocale::setDefault(previous);
}

} // namespace
} // namespace veloxa::app::hud
