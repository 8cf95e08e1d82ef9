#pragma once

#include "model/error.hpp"

#include <cstdint>
#include <limits>
#include <string_view>

namespace veloxa::model {

// An unsigned decimal number written as one optional "+" and then one or more digits 0-9 and nothing else
// (leading zeros allowed), of value at most `max`. The text is read from its start and the first fault met
// decides the error, whose message says which it is: the empty text ("cannot parse an integer from an empty
// value"), a character other than the digits after one optional "+" or a lone "+" ("invalid digit in
// value"), a value above `max` ("number too large ..."). So "12x" is an invalid digit,
// "99999999999999999999x" too large.
Result<std::uint64_t> parse_unsigned_decimal(std::string_view text,
                                             std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

// A signed decimal number: one optional "+" or "-", then what parse_unsigned_decimal takes, of a value inside
// the signed 64-bit range. The errors are worded the same way; a value outside the range is "number too large
// for a signed 64-bit integer" or "number too small for a signed 64-bit integer".
Result<std::int64_t> parse_signed_decimal(std::string_view text);

} // namespace veloxa::model
