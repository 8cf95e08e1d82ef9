#!/usr/bin/env bash
# Installs, through apt, whatever the build and the tests need and this machine lacks. Quiet and quick when
# everything is present; safe to run again.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libsqlite3-dev sqlite3 libboost1.81-dev nlohmann-json3-dev libicu-dev libssl-dev libtomlplusplus-dev
  libgtest-dev libgmock-dev
  curl unzip zip ca-certificates tzdata
  qt6-base-dev qt6-webengine-dev libqt6svg6 libgl-dev libxcb1-dev libxcb-xfixes0-dev xvfb xauth
  fonts-noto-color-emoji fonts-noto-cjk
  chromium-headless-shell
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
# The pages' chart script comes from the npm registry; any node with npm will do.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)

if [[ ${#missing[@]} -gt 0 ]]; then
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Chart.js as pinned in package-lock.json; npm ci checks each package against its recorded integrity hash.
# Skipped while node_modules is newer than the lock file. A failed download leaves the dashboard without
# its chart (the server says so at start-up) rather than stopping the build.
top=$(cd "$(dirname "$0")/.." && pwd)
if [[ ! -f "$top/node_modules/chart.js/dist/chart.umd.min.js" || "$top/package-lock.json" -nt "$top/node_modules/.package-lock.json" ]]; then
  if ! (cd "$top" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null); then
    echo "warning: npm ci failed; the dashboard's chart script (pages/vendor/chart.umd.min.js of the build) will be missing" >&2
  fi
fi
