#pragma once

#include "core/aggregation.hpp"
#include "core/language.hpp"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace veloxa::app {

// Every command a menu item can carry. The core performs some itself; the widgets, the HUD and the updater
// perform the others.
enum class MenuAction {
    None,
    // main menu
    About, Hide, HideOthers, ShowAll, Quit, Undo, Redo, Cut, Copy, Paste, SelectAll,
    // status menu
    OpenDashboard, ToggleHud, ToggleCompact, ToggleDock, ResetHudPosition, Refresh, ToggleLeaderboard,
    SetLbDays, ToggleTelemetry, StartUpdate, OpenUpdateUrl, CheckUpdate,
};

// One menu line, built as data so that menus can be checked without a screen.
struct MenuEntry {
    enum class Kind { Item, Separator };
    Kind kind = Kind::Item;
    QString title;
    bool enabled = true;
    MenuAction action = MenuAction::None;
    QString shortcut;          // portable key sequence text ("Ctrl+D"), empty for none
    bool checkable = false;
    bool checked = false;
    int tag = 0;               // carried to the action (the range items' day counts)
    std::vector<MenuEntry> submenu;

    static MenuEntry separator() { return MenuEntry {Kind::Separator, {}, true, MenuAction::None, {}, false, false, 0, {}}; }
};

// What the status menu shows.
struct StatusMenuState {
    Language language = Language::Chinese;
    bool hasRecords = false;
    QStringList agentNames;
    Aggregate aggregate;
    bool hudVisible = true;
    bool hudCompact = false;
    bool hudDocked = false;
    bool hudUserMoved = false;
    bool hudIsTheWayBack = false;          // no tray: hiding the HUD would leave nothing to click
    bool lbEnabled = false;
    // The maker's service has an address for the leaderboard, for the version check: without one their
    // items would do nothing, so they are not offered (a joined leaderboard can still be left).
    bool leaderboardService = true;
    bool updateService = true;
    int leaderboardRangeDays = 7;
    bool telEnabled = true;
    bool updateDownloading = false;        // a download is in progress
    QString updatePhase;
    std::optional<QString> updateVersion;  // a newer version is known
};

// The status menu: today's and all-time figures per agent, then every command.
std::vector<MenuEntry> buildStatusMenu(const StatusMenuState& state);

// The application menu and the Edit menu, as two top-level entries with submenus.
std::vector<MenuEntry> buildMainMenu(Language language);

// The label of a ranking range: 1 today, 7, 30, anything else all time.
QString lbRangeLabel(int days, Language language);

} // namespace veloxa::app
