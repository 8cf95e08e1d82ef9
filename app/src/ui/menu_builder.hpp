#pragma once

#include "core/menu_model.hpp"

#include <QContextMenuEvent>
#include <QMenu>
#include <QMenuBar>

#include <functional>
#include <memory>
#include <vector>

namespace veloxa::app {

using MenuHandler = std::function<void(MenuAction action, int tag)>;

// Fills `menu` with the entries; each item's command goes to `handler`.
void fillMenu(QMenu& menu, const std::vector<MenuEntry>& entries, const MenuHandler& handler);

// One menu per top-level entry, each with its submenu.
void fillMenuBar(QMenuBar& bar, const std::vector<MenuEntry>& entries, const MenuHandler& handler);

// Runs `menu` where the secondary click `event` happened, until the menu closes. False when there is no menu,
// so the view leaves the event to its base class.
bool execContextMenu(std::unique_ptr<QMenu> menu, const QContextMenuEvent& event);

} // namespace veloxa::app
