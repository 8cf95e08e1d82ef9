#pragma once

#include <boost/system/result.hpp>

#include <cstdint>
#include <limits>
#include <string_view>

namespace veloxa::model {

// Why a text is not an unsigned decimal number.
enum class DecimalError {
    empty,         // the empty text
    invalid_digit, // a character other than the digits 0-9 (after one optional "+"), or a lone "+"
    too_large,     // a value above the largest allowed
};

// An unsigned decimal number written as one optional "+" and then one or more digits 0-9 and nothing else
// (leading zeros allowed), of value at most `max`. The text is read from its start and the first fault met
// decides the error: "12x" is an invalid digit, "99999999999999999999x" too large.
boost::system::result<std::uint64_t, DecimalError>
parse_unsigned_decimal(std::string_view text, std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

} // namespace veloxa::model
