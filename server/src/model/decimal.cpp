// The one reader of decimal numbers in texts that people and programs hand the server: a port on the
// command line, a query's offset and limit, an agent id in a filter, the time bounds of the dashboard's
// data. Each of them takes the same grammar and differs only in its sign and its largest value. The errors
// are worded as a query-string decoder words them, which is how a refused offset or limit is answered.
#include "model/decimal.hpp"

#include <string>

namespace veloxa::model {

namespace {

Error invalid_digit()
{
    return Error{0, "invalid digit in value"};
}

Error too_large(std::uint64_t max)
{
    if (max == std::numeric_limits<std::uint64_t>::max())
        return Error{0, "number too large for an unsigned 64-bit integer"};
    return Error{0, "number too large (above " + std::to_string(max) + ")"};
}

enum class DigitsFault { none, invalid_digit, too_large };

// Reads `digits` into `value`, digit by digit from the first: a character other than 0-9 or a value above
// `max`, whichever comes first, is the fault.
DigitsFault read_digits(std::string_view digits, std::uint64_t max, std::uint64_t& value)
{
    if (digits.empty())
        return DigitsFault::invalid_digit;
    value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return DigitsFault::invalid_digit;
        if (__builtin_mul_overflow(value, 10u, &value) ||
            __builtin_add_overflow(value, static_cast<unsigned>(c - '0'), &value) || value > max)
            return DigitsFault::too_large;
    }
    return DigitsFault::none;
}

} // namespace

Result<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max)
{
    if (text.empty())
        return Error{0, "cannot parse an integer from an empty value"};
    std::string_view digits = text;
    if (digits.front() == '+')
        digits.remove_prefix(1);
    std::uint64_t value = 0;
    switch (read_digits(digits, max, value)) {
    case DigitsFault::invalid_digit: return invalid_digit();
    case DigitsFault::too_large: return too_large(max);
    case DigitsFault::none: break;
    }
    return value;
}

Result<std::int64_t> parse_signed_decimal(std::string_view text)
{
    if (text.empty())
        return Error{0, "cannot parse an integer from an empty value"};
    const bool negative = text.front() == '-';
    std::string_view digits = text;
    if (negative || digits.front() == '+')
        digits.remove_prefix(1);
    // The magnitude of the most negative value is one more than the largest positive one.
    const std::uint64_t max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    std::uint64_t value = 0;
    switch (read_digits(digits, max, value)) {
    case DigitsFault::invalid_digit: return invalid_digit();
    case DigitsFault::too_large:
        return Error{0, negative ? "number too small for a signed 64-bit integer"
                                 : "number too large for a signed 64-bit integer"};
    case DigitsFault::none: break;
    }
    return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

} // namespace veloxa::model
