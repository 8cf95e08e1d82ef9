# Runs at install time: puts the app's desktop entry and icon where launchers look (the XDG data folder),
# and, for the autostart component, a second entry that starts the app at login. A prefix inside the
# user's home goes to the user's folders ($XDG_DATA_HOME, $XDG_CONFIG_HOME), any other prefix to its own
# share/ and to /etc/xdg/autostart. VELOXA_XDG_DATA_DIR and VELOXA_AUTOSTART_DIR, when set, choose instead.
#
# Expects: VELOXA_DESKTOP_SOURCE (this folder), VELOXA_STAGING_DIR (the app's build folder, where the entry
# is written before it is installed), VELOXA_ENTRY_KIND ("launcher" or "autostart").

set(prefix "${CMAKE_INSTALL_PREFIX}")
set(home "$ENV{HOME}")
set(in_home FALSE)
if(home AND NOT home STREQUAL "/")
  string(FIND "${prefix}/" "${home}/" at)
  if(at EQUAL 0)
    set(in_home TRUE)
  endif()
endif()

# The folder an entry goes to: the one the variable `chosen` names when it is set; for a prefix inside the
# home, the XDG folder the variable `xdg` names (when set and not empty) followed by `tail`, else
# `home_default`; for any other prefix, `system_default`.
function(entry_folder out chosen xdg tail home_default system_default)
  if(DEFINED ENV{${chosen}})
    set(folder "$ENV{${chosen}}")
  elseif(in_home AND DEFINED ENV{${xdg}} AND NOT "$ENV{${xdg}}" STREQUAL "")
    set(folder "$ENV{${xdg}}${tail}")
  elseif(in_home)
    set(folder "${home_default}")
  else()
    set(folder "${system_default}")
  endif()
  set(${out} "${folder}" PARENT_SCOPE)
endfunction()

entry_folder(data_dir VELOXA_XDG_DATA_DIR XDG_DATA_HOME "" "${home}/.local/share" "${prefix}/share")
entry_folder(autostart_dir VELOXA_AUTOSTART_DIR XDG_CONFIG_HOME "/autostart" "${home}/.config/autostart"
  "/etc/xdg/autostart")

# The Exec key quotes the path as desktop entries want: inside double quotes, a backslash, double quote,
# backquote or dollar sign takes a backslash, and the value's own escape rule doubles every backslash.
set(exec "${prefix}/Veloxa.app/Veloxa")
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "\"" "\\\"" exec "${exec}")
string(REPLACE "`" "\\`" exec "${exec}")
string(REPLACE "$" "\\$" exec "${exec}")
string(REPLACE "\\" "\\\\" exec "${exec}")

set(entry "[Desktop Entry]
Type=Application
Name=Veloxa
Comment=How many tokens your AI coding assistants consume, live
Comment[zh_CN]=实时查看 AI 编程助手消耗的 token
Exec=\"${exec}\"
Icon=veloxa
Terminal=false
Categories=Development;Utility;
StartupWMClass=Veloxa
")

set(staging "${VELOXA_STAGING_DIR}/veloxa-desktop-${VELOXA_ENTRY_KIND}")
file(MAKE_DIRECTORY "${staging}")
if(VELOXA_ENTRY_KIND STREQUAL "autostart")
  file(WRITE "${staging}/veloxa.desktop" "${entry}X-GNOME-Autostart-enabled=true\n")
  file(INSTALL "${staging}/veloxa.desktop" DESTINATION "${autostart_dir}")
else()
  file(WRITE "${staging}/veloxa.desktop" "${entry}")
  file(INSTALL "${staging}/veloxa.desktop" DESTINATION "${data_dir}/applications")
  file(INSTALL "${VELOXA_DESKTOP_SOURCE}/veloxa.svg" DESTINATION "${data_dir}/icons/hicolor/scalable/apps")
endif()
