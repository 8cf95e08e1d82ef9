#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>

namespace veloxa::app {

// What the maker's service says about the newest version. `file` is `url` when the answer names no file.
struct VersionAnswer {
    QString latest;
    QString url;
    QString file;
    std::optional<QString> sha256;
};

// The answer to GET /api/version, or nothing when the body is not a JSON object with a string `latest`.
std::optional<VersionAnswer> parseVersionAnswer(const QByteArray& body);

// Compares two texts where runs of digits compare by numeric value and every other character by its code:
// negative, 0 or positive.
int compareNumeric(const QString& a, const QString& b);

// Whether `latest` sorts after `current`.
inline bool isNewerVersion(const QString& latest, const QString& current)
{
    return compareNumeric(latest, current) > 0;
}

// Completes a text from the service: an absolute URL stands by itself; a path beginning with "/" takes the
// scheme, host and port of `base` (its path is dropped). Nothing when the result is not a valid URL.
std::optional<QUrl> resolveServiceUrl(const QString& text, const QString& base);

// Whether a release page may be opened: an http or https address with a host.
bool isReleasePageUrl(const QUrl& url);

// The version text as it may enter a file name: every character other than the ASCII letters, the digits,
// ".", "-" and "_" becomes "_".
QString fileSafeVersion(const QString& version);

} // namespace veloxa::app
