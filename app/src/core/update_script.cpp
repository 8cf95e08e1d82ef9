// The script that swaps the application folder once the app has gone.

#include "core/update_script.hpp"

namespace veloxa::app {

namespace {

// Run as: sh -c "$SWAP" sh OLD NEW STAGE BACKUP. Holds no single quote, so that it can stand in one.
constexpr const char* kSwap = R"SWAP(
OLD="$1"; NEW="$2"; STAGE="$3"; BACKUP="$4"
rm -rf "$STAGE" 2>/dev/null
if ! cp -R "$NEW" "$STAGE" 2>/dev/null; then
  rm -rf "$STAGE" 2>/dev/null
  exit 1
fi
if ! mv "$OLD" "$BACKUP" 2>/dev/null; then
  rm -rf "$STAGE" 2>/dev/null
  exit 1
fi
if ! mv "$STAGE" "$OLD" 2>/dev/null; then
  if [ ! -e "$OLD" ] && mv "$BACKUP" "$OLD" 2>/dev/null; then
    rm -rf "$STAGE" 2>/dev/null
    exit 1
  fi
  exit 2
fi
rm -rf "$BACKUP" 2>/dev/null
exit 0
)SWAP";

// The body takes OLD, NEW, PID and DIR as $1 to $4. It waits up to 300 polls of 0.3 s for PID to
// end, then 0.4 s more. It refuses an OLD not named Veloxa.app, or either folder without an
// executable Veloxa. It then tries SWAP as the user, and again under $ELEVATE unless the first try
// settled. On success it relaunches the app and clears the zips and unpack folders in DIR. The
// exit status is 0 on success, 1 when the old app stays, and 2 when it could not be restored.
constexpr const char* kBody = R"BODY(
OLD="$1"
NEW="$2"
PID="$3"
DIR="$4"

report() {
  echo "Veloxa update: $1" >&2
  if [ -n "$DIR" ]; then
    echo "$1" >> "$DIR/apply-update.log" 2>/dev/null
  fi
}

i=0
while kill -0 "$PID" 2>/dev/null && [ "$i" -lt 300 ]; do
  sleep 0.3
  i=$((i + 1))
done
sleep 0.4

# Only the folder of the running app is ever replaced.
case "$OLD" in
  */Veloxa.app|Veloxa.app) ;;
  *) report "not a Veloxa.app folder: $OLD"; exit 1 ;;
esac
if [ ! -d "$OLD" ] || [ ! -x "$OLD/Veloxa" ]; then
  report "no Veloxa in $OLD"
  exit 1
fi
if [ ! -d "$NEW" ] || [ ! -x "$NEW/Veloxa" ]; then
  report "no Veloxa in $NEW"
  exit 1
fi

STAGE="$OLD.new.$$"
BACKUP="$OLD.old.$$"

finish() {
  ( "$OLD/Veloxa" </dev/null >/dev/null 2>&1 & )
  if [ -n "$DIR" ]; then
    rm -rf "$DIR"/Veloxa-*.zip "$DIR"/unpack-* 2>/dev/null
  fi
  exit 0
}

# Ends the run on a swap that succeeded (0) or could not put the old app back (2); returns on one that
# failed and left the old app in place.
settle() {
  if [ "$1" -eq 0 ]; then
    finish
  fi
  if [ "$1" -eq 2 ]; then
    report "could not restore $OLD; the old version is in $BACKUP"
    exit 2
  fi
}

/bin/sh -c "$SWAP" sh "$OLD" "$NEW" "$STAGE" "$BACKUP"
settle $?

# 没有写权限：走一次管理员授权（唯一会弹密码框的路径）
"$ELEVATE" /bin/sh -c "$SWAP" sh "$OLD" "$NEW" "$STAGE" "$BACKUP"
settle $?
if [ ! -d "$OLD" ]; then
  report "$OLD is missing after a failed update"
  exit 2
fi
report "update not installed"
exit 1
)BODY";

} // namespace

// Each single quote becomes '\'' inside one single-quoted word, so the shell reads the text
// literally. For example, it's gives 'it'\''s', and an empty text gives ''.
QString shellQuote(const QString& text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// The script opens with a shebang and a Chinese comment line outlining the steps. ELEVATE and SWAP
// are assigned before the body because the body expands both. The script still needs OLD, NEW, PID
// and DIR as its arguments.
QString applyUpdateScript(const QString& elevate)
{
    QString script = QStringLiteral("#!/bin/sh\n# 等旧进程退出 → 复制新包 → 换入新包 → 重新打开 → 收尾\n");
    script += QStringLiteral("ELEVATE=") + shellQuote(elevate) + QLatin1Char('\n');
    script += QStringLiteral("SWAP='") + QString::fromUtf8(kSwap) + QStringLiteral("'\n");
    script += QString::fromUtf8(kBody);
    return script;
}

} // namespace veloxa::app
