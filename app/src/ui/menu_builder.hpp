#pragma once

#include "core/menu_model.hpp"

#include <QMenu>
#include <QMenuBar>

#include <functional>
#include <vector>

namespace veloxa::app {

using MenuHandler = std::function<void(MenuAction action, int tag)>;

// Fills `menu` with the entries; each item's command goes to `handler`.
void fillMenu(QMenu& menu, const std::vector<MenuEntry>& entries, const MenuHandler& handler);

// One menu per top-level entry, each with its submenu.
void fillMenuBar(QMenuBar& bar, const std::vector<MenuEntry>& entries, const MenuHandler& handler);

} // namespace veloxa::app
