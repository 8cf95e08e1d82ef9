// Turns the menus built as data into Qt menus. Disabled lines show greyed; a checkable line shows its mark.
// The HUD's views open their context menus here as well.

#include "ui/menu_builder.hpp"

#include <QAction>
#include <QKeySequence>

namespace veloxa::app {

// Walks the entries in order, so items appear as listed. An entry with a non-empty submenu becomes
// a nested menu that is filled by recursion; its own action, shortcut and check state are not
// used. The submenu's enabled flag greys the whole submenu.
void fillMenu(QMenu& menu, const std::vector<MenuEntry>& entries, const MenuHandler& handler)
{
    for (const MenuEntry& entry : entries) {
        if (entry.kind == MenuEntry::Kind::Separator) {
            menu.addSeparator();
            continue;
        }
        if (!entry.submenu.empty()) {
            QMenu* sub = menu.addMenu(entry.title);
            sub->setEnabled(entry.enabled);
            fillMenu(*sub, entry.submenu, handler);
            continue;
        }
        QAction* action = menu.addAction(entry.title);
        action->setEnabled(entry.enabled);
        action->setCheckable(entry.checkable);
        action->setChecked(entry.checked);
        if (!entry.shortcut.isEmpty())
            action->setShortcut(QKeySequence(entry.shortcut, QKeySequence::PortableText));
        if (entry.action != MenuAction::None) {
            MenuAction command = entry.action;
            int tag = entry.tag;
            // The lambda holds its own copies of the handler, command and tag, so it does not
            // depend on `entries` after this call. Passing `menu` as the context object ends the
            // connection when the menu is destroyed.
            QObject::connect(action, &QAction::triggered, &menu, [handler, command, tag] { handler(command, tag); });
        }
    }
}

void fillMenuBar(QMenuBar& bar, const std::vector<MenuEntry>& entries, const MenuHandler& handler)
{
    // Only each top-level entry's title and submenu are used. Its enabled flag and action are not
    // applied.
    for (const MenuEntry& entry : entries) {
        QMenu* menu = bar.addMenu(entry.title);
        fillMenu(*menu, entry.submenu, handler);
    }
}

bool execContextMenu(std::unique_ptr<QMenu> menu, const QContextMenuEvent& event)
{
    if (!menu)
        return false;
    // `exec` blocks until the menu closes. The menu is then destroyed when `menu` goes out of
    // scope on return.
    menu->exec(event.globalPos());
    return true;
}

} // namespace veloxa::app
