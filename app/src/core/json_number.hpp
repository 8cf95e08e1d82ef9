#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>

#include <optional>

namespace veloxa::app {

// The integer value of a JSON number: exact for integers, a fraction dropped, clamped to the signed 64-bit
// range before conversion; nothing for a value that is not a number.
std::optional<qint64> jsonInteger(const QJsonValue& value);

// jsonInteger, or 0 for a value that is not a number.
inline qint64 jsonIntegerOr0(const QJsonValue& value)
{
    return jsonInteger(value).value_or(0);
}

// The object a reply body holds; nothing for an empty body, text that is not JSON, or another value.
std::optional<QJsonObject> jsonObjectBody(const QByteArray& body);

} // namespace veloxa::app
