#pragma once

#include <QString>

namespace veloxa::app {

// The text of apply-update.sh. It runs after the app has quit, with four arguments: the installed
// Veloxa.app folder, the unpacked new one, the app's process id and the update folder. It copies the new
// folder beside the old one, swaps the two by renames and only then removes the old one; every failure puts
// the old folder back, and a failed restore is reported on standard error and in apply-update.log in the
// update folder. When the unprivileged swap fails, the same swap runs once through `elevate` (pkexec), with
// the paths as positional arguments of a fixed command text. On success the new Veloxa is started detached.
// Exit status: 0 swapped, 1 refused or failed with the old folder in place, 2 the old folder could not be
// restored.
QString applyUpdateScript(const QString& elevate = QStringLiteral("pkexec"));

// `text` as one shell word in single quotes.
QString shellQuote(const QString& text);

} // namespace veloxa::app
