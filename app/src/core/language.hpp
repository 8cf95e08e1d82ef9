#pragma once

#include <QString>
#include <QStringList>

namespace veloxa::app {

enum class Language { Chinese, English };

// The effective language of the preference `vx_lang`: "zh" and "en" as stored, anything else from the
// user's preferred system languages (none: Chinese; the first beginning with "zh": Chinese; else English).
Language effectiveLanguage(const QString& langPref, const QStringList& systemLanguages);

// "zh" or "en".
QString languageCode(Language language);

// The English text in English, the Chinese one otherwise.
inline QString localized(Language language, const char* zh, const char* en)
{
    return QString::fromUtf8(language == Language::English ? en : zh);
}

// The English text in English, the Chinese one otherwise.
inline const QString& choose(Language language, const QString& zh, const QString& en)
{
    return language == Language::English ? en : zh;
}

// How the theme preference forces the HUD's look.
enum class Appearance { FollowSystem, Light, Dark };

Appearance resolvedAppearance(const QString& themePref);

// Whether the HUD is drawn dark: "light" and "dark" as stored, anything else as the system looks.
bool isDarkTheme(const QString& themePref, bool systemIsDark);

} // namespace veloxa::app
