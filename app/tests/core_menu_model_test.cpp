/*
 * Checks the entries built for the status-bar menu and the main menu: their titles in both
 * languages, and which entries are enabled, checkable or checked. It also checks their shortcuts,
 * actions and tags. Each test fills a StatusMenuState, calls the builder and compares flattened
 * title lists, so a whole menu is checked as one list. The summary lines are drawn from the
 * aggregate's counters, read in order as calls, input, output and cache tokens, per agent and in
 * total.
 */
#include "core/menu_model.hpp"

#include <gtest/gtest.h>

namespace veloxa::app {
namespace {

// Flattens only the top level of a menu into titles. Separators have no title of their own, so
// they become "---" and their positions still count in the comparison.
QStringList titles(const std::vector<MenuEntry>& menu)
{
    QStringList list;
    for (const MenuEntry& entry : menu)
        list.append(entry.kind == MenuEntry::Kind::Separator ? QStringLiteral("---") : entry.title);
    return list;
}

// Two agents today, a third only on earlier days, a fourth never seen.
StatusMenuState fixture(Language language)
{
    StatusMenuState state;
    state.language = language;
    state.hasRecords = true;
    state.agentNames = {"WorkBuddy", "Codex", "Claude Code", "Qwen"};
    // Aggregate slots follow agentNames by index. The third agent has calls only under all, so it
    // shows in the totals but not in today's lines; the fourth is zero in both and shows nowhere.
    state.aggregate.today = {{3, 12500, 400, 5000}, {1, 0, 10, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};
    state.aggregate.todayTotal = {4, 12500, 410, 5000};
    // Hit rate is cache over input: 617283 / 1234567 gives 50.0%, 333 / 999 gives 33.3%, and an
    // input of 0 gives "-" instead of a division.
    state.aggregate.all = {{9, 1234567, 2000, 617283}, {1, 0, 10, 0}, {2, 999, 1, 333}, {0, 0, 0, 0}};
    state.aggregate.allTotal = {12, 1235566, 2011, 617616};
    return state;
}

TEST(StatusMenu, SummaryInEnglish)
{
    std::vector<MenuEntry> menu = buildStatusMenu(fixture(Language::English));
    // The layout is three summary lines, then today per agent, then totals per agent, then the
    // commands, with a separator after each group. Today's hit rate is 5000 / 12500 = 40.0%, and
    // output is 400 + 10 = 410.
    QStringList expected = {
        "Today · All Agents",
        "Calls 4 · in 12.5K · out 410",
        "Cache hit rate 40.0%",
        "---",
        "WorkBuddy·today: 3 calls · in 12.5K · hit 40.0%",
        "Codex·today: 1 calls · in 0 · hit -",
        "---",
        "WorkBuddy·total: 9 calls · in 1.2M · out 2.0K · hit 50.0%",
        "Codex·total: 1 calls · in 0 · out 10 · hit -",
        "Claude Code·total: 2 calls · in 999 · out 1 · hit 33.3%",
        "---",
        "Open Full Dashboard",
        "Show Floating HUD",
        "Collapse HUD (number only)",
        "Dock to Side (bubble + burn ring)",
        "Refresh Data",
        "Join Global Leaderboard (anonymous)",
        "Disable Anonymous Usage Stats",
        "---",
        "Check for Updates",
        "---",
        "Quit",
    };
    EXPECT_EQ(titles(menu), expected);
    // Indices 0 to 10 are the summary part up to its last separator, and none of them may be an
    // enabled item.
    for (int i = 0; i < 11; ++i)
        EXPECT_FALSE(menu[static_cast<std::size_t>(i)].enabled && menu[static_cast<std::size_t>(i)].kind == MenuEntry::Kind::Item) << i;
    EXPECT_TRUE(menu[11].enabled);
    EXPECT_EQ(menu[11].shortcut, "Ctrl+D");
    // With the state's default HUD visibility, the HUD entry is a checkbox and is checked.
    EXPECT_TRUE(menu[12].checkable && menu[12].checked);
    // Ctrl+H hides the app in the dashboard window: the HUD's item shows no key of its own.
    EXPECT_TRUE(menu[12].shortcut.isEmpty());
    // Quit stays the last entry whatever comes before it.
    EXPECT_EQ(menu.back().action, MenuAction::Quit);
}

TEST(StatusMenu, SummaryInChinese)
{
    StatusMenuState state = fixture(Language::Chinese);
    state.hudCompact = true;
    state.hudDocked = true;
    state.hudUserMoved = true;
    state.hudVisible = false;
    state.lbEnabled = true;
    state.leaderboardRangeDays = 30;
    state.telEnabled = false;
    std::vector<MenuEntry> menu = buildStatusMenu(state);
    // Compact, docked and moved HUD flags change the labels and add the return-to-corner entry.
    // Joining swaps the join entry for leave and adds the range entry. Below 10000 the Chinese
    // form prints plain digits, so an output of 2000 stays "2000" where English shows "2.0K".
    QStringList expected = {
        "今天 · 全部助手",
        "调用 4 次 · 输入 1.2万 · 输出 410", // 12500 / 10000 is a tie: printf rounds it to 1.2
        "缓存命中率 40.0%",
        "---",
        "WorkBuddy·今日: 3次 · 输入 1.2万 · 命中 40.0%",
        "Codex·今日: 1次 · 输入 0 · 命中 -",
        "---",
        "WorkBuddy·累计: 9次 · 输入 123.5万 · 输出 2000 · 命中 50.0%",
        "Codex·累计: 1次 · 输入 0 · 输出 10 · 命中 -",
        "Claude Code·累计: 2次 · 输入 999 · 输出 1 · 命中 33.3%",
        "---",
        "打开完整仪表盘",
        "显示悬浮窗",
        "展开悬浮窗",
        "贴边小圆 → 展开面板",
        "悬浮窗回到右上角",
        "刷新数据",
        "退出全球排行榜",
        "排名范围：近 30 天",
        "开启匿名使用统计（只上报版本/系统/语言等环境信息，不含任何用量内容）",
        "---",
        "检查更新",
        "---",
        "退出",
    };
    EXPECT_EQ(titles(menu), expected);
    EXPECT_FALSE(menu[12].checked);
    // With the added return-to-corner entry, the range entry sits at index 18.
    const MenuEntry& range = menu[18];
    ASSERT_EQ(range.submenu.size(), 4u);
    QStringList rangeTitles = titles(range.submenu);
    EXPECT_EQ(rangeTitles, QStringList({"今天", "近 7 天", "近 30 天", "全部"}));
    // Every range choice sends the same action and differs only by its tag, the day count. Only
    // the stored 30 is checked.
    for (const MenuEntry& item : range.submenu) {
        EXPECT_EQ(item.action, MenuAction::SetLbDays);
        EXPECT_EQ(item.checked, item.tag == 30);
    }
    // The last choice, all time, uses tag 0.
    EXPECT_EQ(range.submenu[3].tag, 0);
}

TEST(StatusMenu, WithoutRecordsOnlyTheWarningAndTheCommands)
{
    // A default state has no records. The summary collapses to one disabled warning and a
    // separator before the commands, and the warning follows the language.
    StatusMenuState state;
    state.language = Language::English;
    std::vector<MenuEntry> menu = buildStatusMenu(state);
    EXPECT_EQ(menu[0].title, "⚠️ No data yet (check the 8737 service)");
    EXPECT_FALSE(menu[0].enabled);
    EXPECT_EQ(menu[1].kind, MenuEntry::Kind::Separator);
    EXPECT_EQ(menu[2].title, "Open Full Dashboard");
    state.language = Language::Chinese;
    EXPECT_EQ(buildStatusMenu(state)[0].title, "⚠️ 未获取到数据（检查 8737 服务）");
}

// With no address of the maker's service (the default build) the leaderboard and the version check would do
// nothing: they are not offered, and no empty section is left. A joined leaderboard can still be left.
TEST(StatusMenu, WithoutAServiceItsItemsAreNotOffered)
{
    StatusMenuState state;
    state.language = Language::English;
    state.leaderboardService = false;
    state.updateService = false;
    // mid(2) drops the warning and its separator, so the rest is the command list alone.
    QStringList commands = titles(buildStatusMenu(state)).mid(2);
    EXPECT_EQ(commands, QStringList({"Open Full Dashboard", "Show Floating HUD", "Collapse HUD (number only)",
                            "Dock to Side (bubble + burn ring)", "Refresh Data", "Disable Anonymous Usage Stats", "---", "Quit"}));
    // Leaving must stay reachable without a service, so a user who already joined can still opt
    // out.
    state.lbEnabled = true;
    QStringList joined = titles(buildStatusMenu(state));
    EXPECT_TRUE(joined.contains("Leave Global Leaderboard"));
    EXPECT_FALSE(joined.contains("Check for Updates"));
    // Only the version check has a service: its section stands alone.
    state.lbEnabled = false;
    state.updateService = true;
    QStringList updates = titles(buildStatusMenu(state));
    EXPECT_FALSE(updates.contains("Join Global Leaderboard (anonymous)"));
    // The version-check section keeps a separator on each side even when it is the only service
    // section.
    EXPECT_EQ(updates.mid(updates.size() - 4), QStringList({"---", "Check for Updates", "---", "Quit"}));
}

TEST(StatusMenu, UpdateBlock)
{
    StatusMenuState state;
    state.language = Language::English;
    // Takes the titles between the separator after the telemetry toggle and the version-check
    // entry, where update lines are inserted. With none, both indices meet and the list is empty.
    auto block = [&] {
        QStringList all = titles(buildStatusMenu(state));
        qsizetype from = all.indexOf("Disable Anonymous Usage Stats") + 2;
        qsizetype to = all.indexOf("Check for Updates");
        return all.mid(from, to - from);
    };
    EXPECT_EQ(block(), QStringList());
    state.updateVersion = "2.0.1";
    EXPECT_EQ(block(), QStringList({"⬇ Version 2.0.1 available · update now", "Open the release page"}));
    // A phase message is placed between the update offer and the release-page entry.
    state.updatePhase = "Checksum mismatch";
    EXPECT_EQ(block(), QStringList({"⬇ Version 2.0.1 available · update now", "Checksum mismatch", "Open the release page"}));
    // While downloading, one line replaces the whole block: the phase if one is set, otherwise a
    // generic progress text.
    state.updateDownloading = true;
    state.updatePhase.clear();
    EXPECT_EQ(block(), QStringList({"⬇ Updating…"}));
    state.updatePhase = "Downloading 45%";
    EXPECT_EQ(block(), QStringList({"⬇ Downloading 45%"}));
    state.language = Language::Chinese;
    state.updateDownloading = false;
    state.updatePhase.clear();
    QStringList zh = titles(buildStatusMenu(state));
    EXPECT_TRUE(zh.contains("⬇ 有新版本 2.0.1 · 现在更新"));
    EXPECT_TRUE(zh.contains("打开发布页"));
}

TEST(MainMenu, BothMenusInTheLanguageGiven)
{
    // Two top-level menus, the application menu and Edit, each translated as a whole.
    std::vector<MenuEntry> en = buildMainMenu(Language::English);
    ASSERT_EQ(en.size(), 2u);
    EXPECT_EQ(titles(en[0].submenu), QStringList({"About Veloxa", "---", "Hide Veloxa", "Hide Others", "Show All", "---", "Quit Veloxa"}));
    EXPECT_EQ(en[1].title, "Edit");
    EXPECT_EQ(titles(en[1].submenu), QStringList({"Undo", "Redo", "---", "Cut", "Copy", "Paste", "Select All"}));
    // Redo carries its own two-modifier shortcut.
    EXPECT_EQ(en[1].submenu[1].shortcut, "Ctrl+Shift+Z");
    std::vector<MenuEntry> zh = buildMainMenu(Language::Chinese);
    EXPECT_EQ(zh[1].title, "编辑");
    EXPECT_EQ(titles(zh[0].submenu), QStringList({"关于 Veloxa", "---", "隐藏 Veloxa", "隐藏其他", "全部显示", "---", "退出 Veloxa"}));
}

} // namespace
} // namespace veloxa::app
