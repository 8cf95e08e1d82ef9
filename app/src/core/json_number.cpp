// Integers read from JSON replies and preferences. Qt keeps integers that fit as exact 64-bit values; every
// other number is a double and is range-checked before it becomes an integer.

#include "core/json_number.hpp"

#include "model/saturating.hpp"

#include <QJsonDocument>

#include <limits>

namespace veloxa::app {

std::optional<qint64> jsonInteger(const QJsonValue& value)
{
    if (!value.isDouble())
        return std::nullopt;
    // toInteger() gives exact integers back unchanged and refuses fractions and out-of-range values.
    constexpr qint64 kNotExact = std::numeric_limits<qint64>::min();
    qint64 exact = value.toInteger(kNotExact);
    if (exact != kNotExact)
        return exact;
    return model::saturating_double_to_i64(value.toDouble());
}

std::optional<QJsonObject> jsonObjectBody(const QByteArray& body)
{
    if (body.isEmpty())
        return std::nullopt;
    QJsonParseError error {};
    QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

} // namespace veloxa::app
