// Writes JSON values as the exact bytes the server sends and stores. nlohmann's own dump differs from what
// clients and stored files expect (it throws on invalid UTF-8 and prints doubles without a fraction part),
// so the value tree is walked here: compact for replies, two-space indented for the user's files.
#include "model/json_text.hpp"

#include "model/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace veloxa::model {

namespace {

// Fixed notation is used while the decimal point lies within this many digits of the first digit...
constexpr int max_fixed_integer_digits = 16;
// ...and for fractions with at most this many zeros after the point (1e-5 is 0.00001; below it, 1e-6).
constexpr int max_leading_fraction_zeros = 4;

constexpr char hex_digits[] = "0123456789abcdef";

void append_escaped_valid(std::string& out, std::string_view text)
{
    std::size_t run_start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\')
            continue;
        out.append(text.substr(run_start, i - run_start));
        run_start = i + 1;
        switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            out += "\\u00";
            out += hex_digits[byte >> 4];
            out += hex_digits[byte & 0x0F];
            break;
        }
    }
    out.append(text.substr(run_start));
}

template <typename Json>
void append_scalar(std::string& out, const Json& value)
{
    using nlohmann::detail::value_t;
    switch (value.type()) {
    case value_t::string:
        append_json_string(out, value.template get_ref<const typename Json::string_t&>());
        return;
    case value_t::boolean:
        out += value.template get<bool>() ? "true" : "false";
        return;
    case value_t::number_integer:
        append_json_int(out, value.template get<std::int64_t>());
        return;
    case value_t::number_unsigned:
        append_json_uint(out, value.template get<std::uint64_t>());
        return;
    case value_t::number_float:
        append_json_double(out, value.template get<double>());
        return;
    default:
        // null, and the binary and discarded kinds that this program never builds.
        out += "null";
        return;
    }
}

void append_indent(std::string& out, std::size_t level)
{
    out += '\n';
    out.append(level * 2, ' ');
}

// How arrays and objects are laid out: on one line, or each member on a line of its own, indented two
// spaces a level, with a space after each key's colon (an empty one stays "[]" or "{}").
enum class Layout { compact, pretty };

template <Layout layout, typename Json>
void append_value(std::string& out, const Json& value, std::size_t level)
{
    if (!value.is_object() && !value.is_array()) {
        append_scalar(out, value);
        return;
    }
    const bool object = value.is_object();
    out += object ? '{' : '[';
    for (auto it = value.cbegin(); it != value.cend(); ++it) {
        if (it != value.cbegin())
            out += ',';
        if constexpr (layout == Layout::pretty)
            append_indent(out, level + 1);
        if (object) {
            append_json_string(out, it.key());
            out += layout == Layout::pretty ? ": " : ":";
        }
        append_value<layout>(out, it.value(), level + 1);
    }
    if (layout == Layout::pretty && !value.empty())
        append_indent(out, level);
    out += object ? '}' : ']';
}

} // namespace

void append_json_string(std::string& out, std::string_view text)
{
    out += '"';
    if (is_valid_utf8(text))
        append_escaped_valid(out, text);
    else
        append_escaped_valid(out, utf8_lossy(text));
    out += '"';
}

void append_json_int(std::string& out, long long value)
{
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void append_json_uint(std::string& out, unsigned long long value)
{
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void append_json_double(std::string& out, double value)
{
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // The shortest round-trip digits come from to_chars in scientific form, "d.ddde±x"; they are then laid
    // out in fixed or exponent notation by the position of the decimal point.
    char buffer[40];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));

    if (!text.empty() && text.front() == '-') {
        out += '-';
        text.remove_prefix(1);
    }
    std::size_t e_pos = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e_pos))
        if (c != '.')
            digits += c;
    int exponent = 0;
    std::string_view exponent_text = text.substr(e_pos + 1);
    if (!exponent_text.empty() && exponent_text.front() == '+')
        exponent_text.remove_prefix(1);
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

    // `point` digits stand before the decimal point: the value is 0.<digits> × 10^point.
    const int length = static_cast<int>(digits.size());
    const int point = exponent + 1;
    if (point >= length && point <= max_fixed_integer_digits) {
        out += digits;
        out.append(static_cast<std::size_t>(point - length), '0');
        out += ".0";
    } else if (point > 0 && point <= max_fixed_integer_digits) {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point));
    } else if (point <= 0 && -point < max_leading_fraction_zeros + 1) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        append_json_int(out, point - 1);
    }
}

void append_json_text(std::string& out, const nlohmann::json& value)
{
    append_value<Layout::compact>(out, value, 0);
}

void append_json_text(std::string& out, const nlohmann::ordered_json& value)
{
    append_value<Layout::compact>(out, value, 0);
}

std::string to_json_text(const nlohmann::json& value)
{
    std::string out;
    out.reserve(128);
    append_value<Layout::compact>(out, value, 0);
    return out;
}

std::string to_json_text(const nlohmann::ordered_json& value)
{
    std::string out;
    out.reserve(128);
    append_value<Layout::compact>(out, value, 0);
    return out;
}

std::string to_json_pretty(const nlohmann::json& value)
{
    std::string out;
    append_value<Layout::pretty>(out, value, 0);
    return out;
}

std::string to_json_pretty(const nlohmann::ordered_json& value)
{
    std::string out;
    append_value<Layout::pretty>(out, value, 0);
    return out;
}

} // namespace veloxa::model
