#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace veloxa::model {

// The JSON text the server writes. Compact form: no blank or line break between tokens; objects of
// `nlohmann::json` come out in its sorted key order, objects of `nlohmann::ordered_json` in insertion order.
// Strings escape only `"`, `\` and the characters below U+0020 (short forms \b \t \n \f \r, else \u00xx);
// invalid UTF-8 is written as U+FFFD. Integers are plain decimal; doubles always carry a fraction part or an
// exponent, in the shortest form that reads back as the same value; a non-finite double is written null.
// None of these throw.
std::string to_json_text(const nlohmann::json& value);
std::string to_json_text(const nlohmann::ordered_json& value);
void append_json_text(std::string& out, const nlohmann::json& value);
void append_json_text(std::string& out, const nlohmann::ordered_json& value);

// The two-space indented form used for the files of ~/.veloxa/: one member or element per line, `: ` between
// key and value, closing brackets on their own line, empty arrays and objects as [] and {}, no final line
// break. Scalars are written as in the compact form.
std::string to_json_pretty(const nlohmann::json& value);
std::string to_json_pretty(const nlohmann::ordered_json& value);

// Pieces for writers that build a JSON text by hand in a fixed order.
// Appends `text` as a quoted JSON string.
void append_json_string(std::string& out, std::string_view text);
// Appends `value` by the double rule above (null when it is not finite).
void append_json_double(std::string& out, double value);
// Appends a plain decimal integer.
void append_json_int(std::string& out, long long value);
void append_json_uint(std::string& out, unsigned long long value);

} // namespace veloxa::model
