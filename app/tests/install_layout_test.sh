#!/usr/bin/env bash
# Installs the build into temporary prefixes and checks what lands where: one Veloxa.app folder (the app,
# its server, the built pages), nothing in bin/ or share/veloxa/, the launcher entry and the icon in the XDG
# data folder, the autostart entry only when its component is asked for, and nothing at all in the folder the
# install is run from.
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
caller="$work/caller"
mkdir -p "$caller"
cd "$caller"
left_in_caller() { [[ -z "$(ls -A "$caller")" ]] || fail "the install wrote into the caller's folder: $(ls -A "$caller")"; }

# A system prefix: the entries go to its own share/, nothing to the user's home.
prefix="$work/system prefix"
HOME="$work/home" cmake --install "$build" --prefix "$prefix" >/dev/null
left_in_caller
[[ ! -e "$work/home" ]] || fail "a system install wrote into the home folder"
for f in Veloxa.app/Veloxa Veloxa.app/veloxa-server Veloxa.app/Resources/dashboard.html \
         share/applications/veloxa.desktop share/icons/hicolor/scalable/apps/veloxa.svg; do
  [[ -e "$prefix/$f" ]] || fail "missing $f"
done
[[ -x "$prefix/Veloxa.app/Veloxa" && -x "$prefix/Veloxa.app/veloxa-server" ]] || fail "executables not executable"
# The pages as the build wrote them (their shared style and script put in), not their sources.
cmp -s "$prefix/Veloxa.app/Resources/dashboard.html" "$build/pages/dashboard.html" || fail "not the built dashboard page"
[[ ! -e "$prefix/Veloxa.app/Resources/shared" ]] || fail "the pages' shared sources were installed"
[[ ! -e "$prefix/bin" && ! -e "$prefix/share/veloxa" ]] || fail "a second layout was installed"
grep -qxF "Exec=\"$prefix/Veloxa.app/Veloxa\"" "$prefix/share/applications/veloxa.desktop" \
  || fail "Exec does not name the installed app: $(grep Exec "$prefix/share/applications/veloxa.desktop")"
grep -qxF "Icon=veloxa" "$prefix/share/applications/veloxa.desktop" || fail "no Icon key"
[[ ! -e "$work/home/.config/autostart/veloxa.desktop" ]] || fail "autostart entry without asking"

# A prefix in the user's home: the entries go to the user's XDG folders; autostart on request.
home="$work/user"
mkdir -p "$home"
HOME="$home" XDG_DATA_HOME= XDG_CONFIG_HOME= cmake --install "$build" --prefix "$home/Applications" >/dev/null
[[ -e "$home/.local/share/applications/veloxa.desktop" ]] || fail "no launcher entry in ~/.local/share"
[[ -e "$home/.local/share/icons/hicolor/scalable/apps/veloxa.svg" ]] || fail "no icon in ~/.local/share"
[[ ! -e "$home/.config/autostart/veloxa.desktop" ]] || fail "autostart entry without asking"
HOME="$home" XDG_DATA_HOME= XDG_CONFIG_HOME= cmake --install "$build" --prefix "$home/Applications" \
  --component autostart >/dev/null
grep -qxF "Exec=\"$home/Applications/Veloxa.app/Veloxa\"" "$home/.config/autostart/veloxa.desktop" \
  || fail "autostart entry missing or wrong"
grep -qxF "X-GNOME-Autostart-enabled=true" "$home/.config/autostart/veloxa.desktop" || fail "autostart key"
left_in_caller
echo "install layout ok"
