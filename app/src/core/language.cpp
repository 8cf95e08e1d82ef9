// The app's language and theme choices, as pure functions of the preference and of what the system says.

#include "core/language.hpp"

namespace veloxa::app {

// A stored "zh" or "en" decides alone. Otherwise only the first system language is checked, by a
// case-sensitive "zh" prefix: "zh-Hant-TW" gives Chinese and "en-US" English.
Language effectiveLanguage(const QString& langPref, const QStringList& systemLanguages)
{
    if (langPref == QLatin1String("zh"))
        return Language::Chinese;
    if (langPref == QLatin1String("en"))
        return Language::English;
    if (systemLanguages.isEmpty())
        return Language::Chinese;
    return systemLanguages.first().startsWith(QLatin1String("zh")) ? Language::Chinese : Language::English;
}

QString languageCode(Language language)
{
    // Every value other than English yields "zh".
    return language == Language::English ? QStringLiteral("en") : QStringLiteral("zh");
}

Appearance resolvedAppearance(const QString& themePref)
{
    if (themePref == QLatin1String("light"))
        return Appearance::Light;
    if (themePref == QLatin1String("dark"))
        return Appearance::Dark;
    // Any other preference, including an empty one, follows the system.
    return Appearance::FollowSystem;
}

bool isDarkTheme(const QString& themePref, bool systemIsDark)
{
    switch (resolvedAppearance(themePref)) {
    case Appearance::Light:
        return false;
    case Appearance::Dark:
        return true;
    case Appearance::FollowSystem:
        // Falling out of the switch hands the choice to the system's look.
        break;
    }
    return systemIsDark;
}

} // namespace veloxa::app
