// The app's two menus as plain data. The status menu is never edited in place: whenever what it shows
// changes, a new one is built from the current state. Every text comes in Chinese and English.

#include "core/menu_model.hpp"

#include "core/number_format.hpp"
#include "core/server_address.hpp"

namespace veloxa::app {

namespace {

// A disabled line: the summary figures and the update progress are shown but cannot be chosen, so
// they carry no action.
MenuEntry info(const QString& title)
{
    MenuEntry entry;
    entry.title = title;
    entry.enabled = false;
    return entry;
}

// An enabled item that sends its action when chosen; the shortcut stays empty unless given, so
// most status items have no key.
MenuEntry command(const QString& title, MenuAction action, const QString& shortcut = {})
{
    MenuEntry entry;
    entry.title = title;
    entry.action = action;
    entry.shortcut = shortcut;
    return entry;
}

// Binds the menu's language once, so each call site passes both texts and localized picks the one
// that language names.
struct Texts {
    Language language;
    QString operator()(const char* zh, const char* en) const { return localized(language, zh, en); }
};

// Adds three blocks: today's totals, one line per agent for today, then one line per agent for all
// time. The row columns, as the labels read them: 0 is the call count, 1 input, 2 output, and
// column 3 over column 1 is the hit rate.
void addSummary(std::vector<MenuEntry>& menu, const StatusMenuState& state, const Texts& text)
{
    Language lang = state.language;
    const Aggregate& agg = state.aggregate;
    const AgentRow& total = agg.todayTotal;
    menu.push_back(info(text("今天 · 全部助手", "Today · All Agents")));
    // Calls are shown in full, while token counts go through fmt's compact units.
    QString calls = QString::number(total[0]);
    if (lang == Language::English)
        menu.push_back(info("Calls " + calls + " · in " + fmt(total[1], lang) + " · out " + fmt(total[2], lang)));
    else
        menu.push_back(info("调用 " + calls + " 次 · 输入 " + fmt(total[1], lang) + " · 输出 " + fmt(total[2], lang)));
    // rate gives "-" when there was no input; 450 over 1000 gives "45.0%".
    menu.push_back(info(text("缓存命中率 ", "Cache hit rate ") + rate(total[3], total[1])));
    menu.push_back(MenuEntry::separator());

    // An agent id past the end of agentNames gets an empty name instead of an out-of-range read,
    // so its line then starts with "·today".
    auto name = [&](std::size_t id) { return id < static_cast<std::size_t>(state.agentNames.size()) ? state.agentNames[static_cast<qsizetype>(id)] : QString(); };
    for (std::size_t id = 0; id < agg.today.size(); ++id) {
        const AgentRow& row = agg.today[id];
        // Agents with no calls are left out; when none had calls, the block adds no lines.
        if (row[0] == 0)
            continue;
        QString c = QString::number(row[0]);
        if (lang == Language::English)
            menu.push_back(info(name(id) + "·today: " + c + " calls · in " + fmt(row[1], lang) + " · hit " + rate(row[3], row[1])));
        else
            menu.push_back(info(name(id) + "·今日: " + c + "次 · 输入 " + fmt(row[1], lang) + " · 命中 " + rate(row[3], row[1])));
    }
    // The all-time block gets its own separator, even when the today block added nothing.
    menu.push_back(MenuEntry::separator());
    for (std::size_t id = 0; id < agg.all.size(); ++id) {
        const AgentRow& row = agg.all[id];
        if (row[0] == 0)
            continue;
        QString c = QString::number(row[0]);
        QString in = fmt(row[1], lang);
        QString out = fmt(row[2], lang);
        if (lang == Language::English)
            menu.push_back(info(name(id) + "·total: " + c + " calls · in " + in + " · out " + out + " · hit " + rate(row[3], row[1])));
        else
            menu.push_back(info(name(id) + "·累计: " + c + "次 · 输入 " + in + " · 输出 " + out + " · 命中 " + rate(row[3], row[1])));
    }
}

// A running download shows only its progress line and hides the update and release-page commands.
// Outside a download, nothing is added unless a newer version is known.
void addUpdateBlock(std::vector<MenuEntry>& menu, const StatusMenuState& state, const Texts& text)
{
    if (state.updateDownloading) {
        // An empty phase falls back to a generic updating text.
        QString phase = state.updatePhase.isEmpty() ? text("正在更新…", "Updating…") : state.updatePhase;
        menu.push_back(info("⬇ " + phase));
        return;
    }
    if (!state.updateVersion)
        return;
    const QString& version = *state.updateVersion;
    if (state.language == Language::English)
        menu.push_back(command("⬇ Version " + version + " available · update now", MenuAction::StartUpdate));
    else
        menu.push_back(command("⬇ 有新版本 " + version + " · 现在更新", MenuAction::StartUpdate));
    // Outside a download, a non-empty phase is shown as its own line under the update command.
    if (!state.updatePhase.isEmpty())
        menu.push_back(info(state.updatePhase));
    menu.push_back(command(text("打开发布页", "Open the release page"), MenuAction::OpenUpdateUrl));
}

} // namespace

// Any value other than 1, 7 or 30, 0 and negative values included, is labelled all time.
QString lbRangeLabel(int days, Language language)
{
    Texts text{language};
    switch (days) {
    case 1:
        return text("今天", "Today");
    case 7:
        return text("近 7 天", "Last 7d");
    case 30:
        return text("近 30 天", "Last 30d");
    default:
        return text("全部", "All time");
    }
}

// Built top to bottom: the summary or a warning, the HUD commands, refresh, the leaderboard, usage
// stats, the update block, then quit.
std::vector<MenuEntry> buildStatusMenu(const StatusMenuState& state)
{
    Texts text{state.language};
    std::vector<MenuEntry> menu;
    // Without records, a single warning line names the server's port instead of the summary.
    if (state.hasRecords)
        addSummary(menu, state, text);
    else
        menu.push_back(info(text("⚠️ 未获取到数据（检查 ", "⚠️ No data yet (check the ") + serverPortText() +
                             text(" 服务）", " service)")));
    menu.push_back(MenuEntry::separator());

    menu.push_back(command(text("打开完整仪表盘", "Open Full Dashboard"), MenuAction::OpenDashboard, QStringLiteral("Ctrl+D")));
    // No key: Ctrl+H is "Hide Veloxa" in the dashboard window, and the tray menu would show it for both.
    MenuEntry hud = command(text("显示悬浮窗", "Show Floating HUD"), MenuAction::ToggleHud);
    hud.checkable = true;
    hud.checked = state.hudVisible;
    // When the HUD is the only way back into the app and is visible, the toggle is disabled so it
    // cannot be hidden; a hidden HUD can still be shown.
    hud.enabled = !(state.hudIsTheWayBack && state.hudVisible);
    menu.push_back(hud);
    menu.push_back(command(state.hudCompact ? text("展开悬浮窗", "Expand HUD")
                                            : text("收起悬浮窗（只留数字）", "Collapse HUD (number only)"),
        MenuAction::ToggleCompact));
    menu.push_back(command(state.hudDocked ? text("贴边小圆 → 展开面板", "Bubble → Restore Panel")
                                           : text("贴边收起（小圆 + 燃烧光环）", "Dock to Side (bubble + burn ring)"),
        MenuAction::ToggleDock));
    // The reset is offered only once the user has moved the HUD.
    if (state.hudUserMoved)
        menu.push_back(command(text("悬浮窗回到右上角", "Reset HUD Position"), MenuAction::ResetHudPosition));
    menu.push_back(command(text("刷新数据", "Refresh Data"), MenuAction::Refresh, QStringLiteral("Ctrl+R")));
    // The join/leave item appears when the service has an address or the user has already joined,
    // so a joined user can always leave.
    if (state.leaderboardService || state.lbEnabled)
        menu.push_back(command(state.lbEnabled ? text("退出全球排行榜", "Leave Global Leaderboard")
                                               : text("加入全球排行榜（匿名）", "Join Global Leaderboard (anonymous)"),
            MenuAction::ToggleLeaderboard));
    if (state.lbEnabled) {
        // The range entry itself does nothing; its submenu holds one checkable item per range,
        // with the day count in tag. Only the stored range is checked, so a stored value outside
        // 1, 7, 30 and 0 checks no item, while the title still reads all time.
        MenuEntry range = command(text("排名范围：", "Ranking range: ") + lbRangeLabel(state.leaderboardRangeDays, state.language),
            MenuAction::None);
        for (int days : {1, 7, 30, 0}) {
            MenuEntry item = command(lbRangeLabel(days, state.language), MenuAction::SetLbDays);
            item.tag = days;
            item.checkable = true;
            item.checked = days == state.leaderboardRangeDays;
            range.submenu.push_back(item);
        }
        menu.push_back(range);
    }
    menu.push_back(command(state.telEnabled
            ? text("关闭匿名使用统计", "Disable Anonymous Usage Stats")
            : text("开启匿名使用统计（只上报版本/系统/语言等环境信息，不含任何用量内容）",
                "Enable Anonymous Usage Stats (build, OS and settings only — no usage content)"),
        MenuAction::ToggleTelemetry));
    // The update lines are gathered apart, so the separator before them is added only when there
    // is at least one.
    std::vector<MenuEntry> updates;
    addUpdateBlock(updates, state, text);
    if (state.updateService)
        updates.push_back(command(text("检查更新", "Check for Updates"), MenuAction::CheckUpdate, QStringLiteral("Ctrl+U")));
    if (!updates.empty()) {
        menu.push_back(MenuEntry::separator());
        menu.insert(menu.end(), updates.begin(), updates.end());
    }
    menu.push_back(MenuEntry::separator());
    menu.push_back(command(text("退出", "Quit"), MenuAction::Quit, QStringLiteral("Ctrl+Q")));
    return menu;
}

// Two top-level entries: the application menu, and an Edit menu whose items carry the usual
// editing shortcuts.
std::vector<MenuEntry> buildMainMenu(Language language)
{
    Texts text{language};
    MenuEntry app = command(QStringLiteral("Veloxa"), MenuAction::None);
    app.submenu = {
        command(text("关于 Veloxa", "About Veloxa"), MenuAction::About),
        MenuEntry::separator(),
        command(text("隐藏 Veloxa", "Hide Veloxa"), MenuAction::Hide, QStringLiteral("Ctrl+H")),
        command(text("隐藏其他", "Hide Others"), MenuAction::HideOthers, QStringLiteral("Ctrl+Alt+H")),
        command(text("全部显示", "Show All"), MenuAction::ShowAll),
        MenuEntry::separator(),
        command(text("退出 Veloxa", "Quit Veloxa"), MenuAction::Quit, QStringLiteral("Ctrl+Q")),
    };
    MenuEntry edit = command(text("编辑", "Edit"), MenuAction::None);
    edit.submenu = {
        command(text("撤销", "Undo"), MenuAction::Undo, QStringLiteral("Ctrl+Z")),
        command(text("重做", "Redo"), MenuAction::Redo, QStringLiteral("Ctrl+Shift+Z")),
        MenuEntry::separator(),
        command(text("剪切", "Cut"), MenuAction::Cut, QStringLiteral("Ctrl+X")),
        command(text("拷贝", "Copy"), MenuAction::Copy, QStringLiteral("Ctrl+C")),
        command(text("粘贴", "Paste"), MenuAction::Paste, QStringLiteral("Ctrl+V")),
        command(text("全选", "Select All"), MenuAction::SelectAll, QStringLiteral("Ctrl+A")),
    };
    return {app, edit};
}

} // namespace veloxa::app
