#!/usr/bin/env bash
# Builds the release configuration and runs the server on 127.0.0.1:8737 with its store in ~/.veloxa/;
# when a display is available the menu-bar app starts too (it supervises a server of its own).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh"
build="$top/build/release"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target veloxa_programs
# The server finds its pages in its working directory when ~/.veloxa/ holds none: the pages built for it.
cd "$build/pages"
if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" && -x "$build/app/Veloxa" ]]; then
  # The dashboard's web engine cannot use its sandbox when run as root.
  [[ $(id -u) -eq 0 ]] && export QTWEBENGINE_DISABLE_SANDBOX=1
  exec "$build/app/Veloxa" "$@"
fi
exec "$build/server/veloxa-server" "$@"
