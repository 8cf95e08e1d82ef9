// The pure half of the update check: reading the version answer, the version order, completing the
// service's paths into addresses.

#include "core/update_check.hpp"

#include "core/json_number.hpp"

#include <QJsonDocument>
#include <QJsonObject>

namespace veloxa::app {

std::optional<VersionAnswer> parseVersionAnswer(const QByteArray& body)
{
    // Only a string "latest" is required. A "url" that is not a string becomes empty, and a
    // "sha256" that is not a string leaves the optional unset.
    std::optional<QJsonObject> parsed = jsonObjectBody(body);
    if (!parsed)
        return std::nullopt;
    QJsonObject object = *parsed;
    QJsonValue latest = object.value(QLatin1String("latest"));
    if (!latest.isString())
        return std::nullopt;
    VersionAnswer answer;
    answer.latest = latest.toString();
    QJsonValue url = object.value(QLatin1String("url"));
    answer.url = url.isString() ? url.toString() : QString();
    QJsonValue file = object.value(QLatin1String("file"));
    // A missing or non-string "file" takes the url value, even when that value is empty.
    answer.file = file.isString() ? file.toString() : answer.url;
    QJsonValue sha = object.value(QLatin1String("sha256"));
    if (sha.isString())
        answer.sha256 = sha.toString();
    return answer;
}

namespace {

bool isDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

} // namespace

int compareNumeric(const QString& a, const QString& b)
{
    // i and j advance through a and b separately, because two digit runs of different lengths can
    // still be equal in value.
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            qsizetype ei = i;
            qsizetype ej = j;
            while (ei < a.size() && isDigit(a[ei]))
                ++ei;
            while (ej < b.size() && isDigit(b[ej]))
                ++ej;
            // Leading zeros carry no value; then the longer run is the larger number.
            qsizetype si = i;
            qsizetype sj = j;
            // Each run keeps at least its last digit, so "0" and "000" both compare as a single
            // "0".
            while (si + 1 < ei && a[si] == QLatin1Char('0'))
                ++si;
            while (sj + 1 < ej && b[sj] == QLatin1Char('0'))
                ++sj;
            // After leading zeros are stripped, a longer run is the larger number. For example,
            // "1.10" against "1.9" reaches 10 against 9 and returns 1, while "1.02" against "1.2"
            // returns 0.
            if (ei - si != ej - sj)
                return ei - si < ej - sj ? -1 : 1;
            for (; si < ei; ++si, ++sj)
                if (a[si] != b[sj])
                    return a[si] < b[sj] ? -1 : 1;
            i = ei;
            j = ej;
            continue;
        }
        // A digit against a non-digit, or two non-digits, compare by UTF-16 code. For example,
        // "1.0" against "1.a" compares '0' with 'a' and gives -1.
        if (a[i] != b[j])
            return a[i].unicode() < b[j].unicode() ? -1 : 1;
        ++i;
        ++j;
    }
    // When one text is used up, the text with characters left sorts after the other. So "1.0"
    // comes before "1.0a".
    if (i < a.size())
        return 1;
    if (j < b.size())
        return -1;
    return 0;
}

std::optional<QUrl> resolveServiceUrl(const QString& text, const QString& base)
{
    // Any text that does not start with "/" is parsed strictly on its own. An empty text gives
    // nothing.
    if (!text.startsWith(QLatin1Char('/'))) {
        if (text.isEmpty())
            return std::nullopt;
        QUrl url(text, QUrl::StrictMode);
        if (!url.isValid())
            return std::nullopt;
        return url;
    }
    QUrl root(base, QUrl::StrictMode);
    if (!root.isValid() || root.scheme().isEmpty() || root.host().isEmpty())
        return std::nullopt;
    QUrl origin;
    origin.setScheme(root.scheme());
    origin.setHost(root.host(QUrl::FullyEncoded), QUrl::StrictMode);
    origin.setPort(root.port());
    // The path is appended as raw text and then parsed strictly, so characters the strict parse
    // rejects make the whole result nothing.
    QString joined = origin.toString(QUrl::FullyEncoded) + text;
    QUrl url(joined, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

bool isReleasePageUrl(const QUrl& url)
{
    // The scheme is lower-cased before the comparison, so "HTTPS" passes as well.
    QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty()
        && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

QString fileSafeVersion(const QString& version)
{
    // Each UTF-16 unit is tested on its own, and a non-ASCII character becomes one or two "_". For
    // example, "1.2.0+beta/x" gives "1.2.0_beta_x".
    QString safe = version;
    for (QChar& c : safe) {
        char16_t u = c.unicode();
        bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.'
            || u == '-' || u == '_';
        if (!keep)
            c = QLatin1Char('_');
    }
    return safe;
}

} // namespace veloxa::app
