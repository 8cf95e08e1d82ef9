// Reads the desktop's colour scheme for the tray figure: the GTK theme's dark variant, GNOME's colour-scheme
// setting (through gsettings, bounded by a short wait) and KDE's window colours in kdeglobals. Whatever cannot
// be read leaves the shade unknown; the figure then carries an outline that keeps it legible on any panel.

#include "core/panel_shade.hpp"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

#include <algorithm>
#include <mutex>
#include <optional>

namespace veloxa::app {

namespace {

// Bounds each wait for gsettings: one for it to finish and, after a kill, one more for it to exit,
// so a hung call delays the read by about 600 ms at most.
constexpr int kGsettingsWaitMs = 300;

// Reads "r,g,b". Fewer than three fields, a non-integer or a component outside 0..255 gives no
// answer, and the caller then falls back to the GTK and GNOME hints; fields past the third are
// ignored.
std::optional<PanelShade> kdeShade(const QString& background)
{
    QStringList parts = background.split(QLatin1Char(','));
    if (parts.size() < 3)
        return std::nullopt;
    int rgb[3];
    for (int i = 0; i < 3; ++i) {
        bool ok = false;
        rgb[i] = parts[i].trimmed().toInt(&ok);
        if (!ok || rgb[i] < 0 || rgb[i] > 255)
            return std::nullopt;
    }
    // The lightness of HSL, as the desktop's own colour tools measure it.
    int lightness = (std::max({rgb[0], rgb[1], rgb[2]}) + std::min({rgb[0], rgb[1], rgb[2]})) / 2;
    // Example: 49,54,59 gives (59+49)/2 = 54, below 128, so Dark; 239,240,241 gives 240, so Light.
    return lightness < 128 ? PanelShade::Dark : PanelShade::Light;
}

// Empty when gsettings is missing, times out, crashes or exits non-zero. gsettings prints strings
// in single quotes, which are stripped: 'prefer-dark' becomes prefer-dark.
QString gnomeColorScheme()
{
    QString program = QStandardPaths::findExecutable(QStringLiteral("gsettings"));
    if (program.isEmpty())
        return {};
    QProcess process;
    process.start(program, {QStringLiteral("get"), QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("color-scheme")});
    if (!process.waitForFinished(kGsettingsWaitMs)) {
        process.kill();
        process.waitForFinished(kGsettingsWaitMs);
        return {};
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return {};
    QString value = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    if (value.size() >= 2 && value.startsWith(QLatin1Char('\'')) && value.endsWith(QLatin1Char('\'')))
        value = value.mid(1, value.size() - 2);
    return value;
}

// Each section header sets whether the lines after it belong to [Colors:Window], so a
// BackgroundNormal in any other section is skipped; the first match there is returned. Lines are
// read at most 4096 bytes at a time.
QString kdeWindowBackground()
{
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty())
        config = QDir::home().filePath(QStringLiteral(".config"));
    QFile file(QDir(config).filePath(QStringLiteral("kdeglobals")));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    bool inWindowColours = false;
    while (!file.atEnd()) {
        QString line = QString::fromUtf8(file.readLine(4096)).trimmed();
        if (line.startsWith(QLatin1Char('[')))
            inWindowColours = line == QLatin1String("[Colors:Window]");
        else if (inWindowColours && line.startsWith(QLatin1String("BackgroundNormal=")))
            return line.mid(int(sizeof "BackgroundNormal=") - 1);
    }
    return {};
}

// Guards cachedShade; desktopPanelShade reads the desktop only on its first call, and later calls
// return the kept shade.
std::mutex shadeMutex;
std::optional<PanelShade> cachedShade;

} // namespace

// KDE's window colours come first, then a GTK_THEME ending in ":dark", then GNOME's explicit
// preferences; "default", empty and anything else stay Unknown.
PanelShade panelShadeFrom(const DesktopHints& hints)
{
    if (hints.currentDesktop.contains(QLatin1String("KDE"), Qt::CaseInsensitive)) {
        if (auto shade = kdeShade(hints.kdeWindowBackground))
            return *shade;
    }
    // A dark GTK theme wins over GNOME's setting; a GTK_THEME without the suffix names no shade.
    if (hints.gtkTheme.endsWith(QLatin1String(":dark"), Qt::CaseInsensitive))
        return PanelShade::Dark;
    if (hints.gnomeColorScheme == QLatin1String("prefer-dark"))
        return PanelShade::Dark;
    if (hints.gnomeColorScheme == QLatin1String("prefer-light"))
        return PanelShade::Light;
    return PanelShade::Unknown;
}

DesktopHints readDesktopHints()
{
    DesktopHints hints;
    hints.currentDesktop = qEnvironmentVariable("XDG_CURRENT_DESKTOP");
    hints.gtkTheme = qEnvironmentVariable("GTK_THEME");
    // Only one of the two outside reads is made, chosen by the desktop name: KDE never runs
    // gsettings and other desktops never open kdeglobals.
    if (hints.currentDesktop.contains(QLatin1String("KDE"), Qt::CaseInsensitive))
        hints.kdeWindowBackground = kdeWindowBackground();
    else
        hints.gnomeColorScheme = gnomeColorScheme();
    return hints;
}

PanelShade desktopPanelShade()
{
    std::lock_guard lock(shadeMutex);
    if (!cachedShade)
        cachedShade = panelShadeFrom(readDesktopHints());
    return *cachedShade;
}

void rereadDesktopPanelShade()
{
    // The hints are read before the lock is taken, so a slow gsettings call does not hold up
    // desktopPanelShade's callers.
    PanelShade shade = panelShadeFrom(readDesktopHints());
    std::lock_guard lock(shadeMutex);
    cachedShade = shade;
}

} // namespace veloxa::app
