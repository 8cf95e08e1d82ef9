// The one reader of unsigned decimal numbers in texts that people and programs hand the server: a port on
// the command line, a query's offset and limit, an agent id in a filter. Each of them takes the same
// grammar and differs only in its largest value.
#include "model/decimal.hpp"

namespace veloxa::model {

boost::system::result<std::uint64_t, DecimalError> parse_unsigned_decimal(std::string_view text, std::uint64_t max)
{
    if (text.empty())
        return DecimalError::empty;
    std::string_view digits = text;
    if (digits.front() == '+')
        digits.remove_prefix(1);
    if (digits.empty())
        return DecimalError::invalid_digit;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return DecimalError::invalid_digit;
        if (__builtin_mul_overflow(value, 10u, &value) ||
            __builtin_add_overflow(value, static_cast<unsigned>(c - '0'), &value) || value > max)
            return DecimalError::too_large;
    }
    return value;
}

} // namespace veloxa::model
