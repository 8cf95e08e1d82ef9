// The one reader of a transcript line as JSON, used wherever a line is read (ingest, checks, samples): the
// JSON grammar under a nesting limit, building a whole value, only the members a parser names, or no value at
// all but the few scalars a hot reader needs. Every way refuses exactly the same lines.
#include "parsers/json_line_reader.hpp"

#include "model/ascii.hpp"
#include "model/utf8.hpp"
#include "parsers/parse_helpers.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace veloxa::parsers {

namespace {

// A reader of one JSON line straight into a JSON value. It takes exactly the JSON grammar that the JSON
// library's own parser takes and builds the same value (integers as unsigned or signed 64-bit where they
// fit, every other number as a double, the last of duplicate members kept), but steps over the long texts
// that fill transcripts 32 bytes at a time (16 without AVX2) and checks the nesting limit as it descends.
//
// Given a member filter it builds only the named members and checks everything else without building it:
// a skipped part is held to the same grammar, the same UTF-8 rule, the same escapes, number ranges and
// nesting limit as a built one, so a line is refused with a filter exactly when it is refused without. It can
// also build nothing at all and only note what the filter's members hold (`read_members`), for the hot
// readers that need a few scalars of each line.
class JsonLineReader {
public:
    explicit JsonLineReader(std::string_view text) : text_(text), wide_(has_wide_blocks()) {}

    std::optional<nlohmann::json> read(std::span<const MemberFilter> filter)
    {
        nlohmann::json value;
        skip_white_space();
        if (!read_value(value, filter, 0))
            return std::nullopt;
        skip_white_space();
        if (pos_ != text_.size())
            return std::nullopt;
        return value;
    }

    bool read_members(std::span<const MemberFilter> filter, std::span<MemberValue> values)
    {
        clear(values);
        skip_white_space();
        if (at_end())
            return false;
        if (!(peek() == '{' ? read_object_members(filter, values, 1) : skip_value(0)))
            return false;
        skip_white_space();
        return pos_ == text_.size();
    }

private:
    using Json = nlohmann::json;
    using Block = unsigned char __attribute__((vector_size(16)));
    static constexpr std::size_t block_size = sizeof(Block);

    // Whether the processor takes the 32-byte blocks, asked once.
    static bool has_wide_blocks()
    {
#if defined(__x86_64__)
        static const bool supported = __builtin_cpu_supports("avx2");
        return supported;
#else
        return false;
#endif
    }

    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }

    void skip_white_space()
    {
        // Lines are mostly written without white space: every byte above the space ends it at once.
        while (!at_end() && static_cast<unsigned char>(peek()) <= ' ') {
            const char c = peek();
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
                return;
            ++pos_;
        }
    }

    // Builds the value at the cursor into `out`. With a non-empty filter an object keeps only the members
    // the filter names, and so does each object in an array; any other value is built whole.
    bool read_value(Json& out, std::span<const MemberFilter> filter, std::size_t depth)
    {
        if (at_end())
            return false;
        switch (peek()) {
        case '{':
            return read_object(out, filter, depth + 1);
        case '[':
            return read_array(out, filter, depth + 1);
        case '"': {
            std::string text;
            if (!read_string(&text))
                return false;
            out = std::move(text);
            return true;
        }
        case 't':
            return read_literal("true", out, Json(true));
        case 'f':
            return read_literal("false", out, Json(false));
        case 'n':
            return read_literal("null", out, Json(nullptr));
        default:
            return read_number(&out);
        }
    }

    // Checks the value at the cursor without building it, in `depth` containers. One loop over its tokens:
    // the containers it opens are kept as bits (set for an object), so that the long arrays and objects that
    // a line's unread members hold cost no call for each of their items.
    bool skip_value(std::size_t depth)
    {
        std::array<std::uint64_t, 2> objects{}; // of the open containers, the innermost last
        static_assert(json_nesting_limit <= 2 * 64);
        std::size_t open = 0;
        auto is_object = [&](std::size_t k) { return (objects[k / 64] >> (k % 64) & 1) != 0; };
        while (true) {
            // A value: a scalar, an empty container, or the first item of one.
            if (at_end())
                return false;
            const char c = peek();
            if (c == '{' || c == '[') {
                if (depth + open + 1 > json_nesting_limit)
                    return false;
                const bool object = c == '{';
                if (!empty_container(object ? '}' : ']')) {
                    if (object)
                        objects[open / 64] |= std::uint64_t{1} << (open % 64);
                    else
                        objects[open / 64] &= ~(std::uint64_t{1} << (open % 64));
                    ++open;
                    if (!start_item(object))
                        return false;
                    continue;
                }
            } else if (!skip_scalar()) {
                return false;
            }
            // After a complete value: a separator, or the closing brackets it completes.
            while (true) {
                if (open == 0)
                    return true;
                skip_white_space();
                if (at_end())
                    return false;
                const char separator = text_[pos_++];
                const bool object = is_object(open - 1);
                if (separator == ',') {
                    if (!start_item(object))
                        return false;
                    break;
                }
                if (separator != (object ? '}' : ']'))
                    return false;
                --open;
            }
        }
    }

    // Up to an item's value: in an object past its name and ':', in an array past the white space.
    bool start_item(bool object)
    {
        if (object)
            return skip_member_name();
        skip_white_space();
        return true;
    }

    bool skip_scalar()
    {
        switch (peek()) {
        case '"':
            return skip_string();
        case 't':
            return skip_literal("true");
        case 'f':
            return skip_literal("false");
        case 'n':
            return skip_literal("null");
        default:
            return read_number(nullptr);
        }
    }

    // A member name and the ':' after it, checked as read_member_name checks them.
    bool skip_member_name()
    {
        skip_white_space();
        return !at_end() && peek() == '"' && skip_string() && skip_name_colon();
    }

    // The ':' after a member name, and the white space around it.
    bool skip_name_colon()
    {
        skip_white_space();
        if (at_end() || peek() != ':')
            return false;
        ++pos_;
        skip_white_space();
        return true;
    }

    bool skip_literal(std::string_view word)
    {
        if (text_.substr(pos_, word.size()) != word)
            return false;
        pos_ += word.size();
        return true;
    }

    bool read_literal(std::string_view word, Json& out, Json value)
    {
        if (!skip_literal(word))
            return false;
        out = std::move(value);
        return true;
    }

    // The string at the cursor as a view of the line itself, or decoded into `storage` when it holds an escape.
    bool read_text(std::string_view& text, std::string& storage)
    {
        const std::size_t start = pos_ + 1;
        if (const std::size_t length = short_plain_text(start); length != std::string_view::npos) {
            text = text_.substr(start, length);
            pos_ = start + length + 1;
            return true;
        }
        std::size_t end = start;
        bool escaped = false;
        if (!scan_plain_run(end, escaped))
            return false;
        if (end < text_.size() && text_[end] == '"') {
            text = text_.substr(start, end - start);
            pos_ = end + 1;
            return true;
        }
        storage.clear();
        if (!read_string(&storage))
            return false;
        text = storage;
        return true;
    }

    // The length of the text from `start` when its closing quote is among the next 32 bytes and only ASCII
    // without escapes comes before it, as in member names, ids and times; npos else. Two blocks of the
    // portable vector type, so that it costs no call.
    std::size_t short_plain_text(std::size_t start) const
    {
        for (std::size_t at = start; at < start + 2 * block_size; at += block_size) {
            if (at + block_size > text_.size())
                return std::string_view::npos;
            Block block;
            std::memcpy(&block, text_.data() + at, block_size);
            const auto stops = (block == splat('"')) | (block == splat('\\')) | (block < splat(' ')) |
                               (block >= splat(static_cast<char>(0x80)));
            std::uint64_t halves[2];
            std::memcpy(halves, &stops, sizeof halves);
            if ((halves[0] | halves[1]) == 0)
                continue;
            const std::size_t first = halves[0] != 0 ? static_cast<std::size_t>(__builtin_ctzll(halves[0])) / 8
                                                     : 8 + static_cast<std::size_t>(__builtin_ctzll(halves[1])) / 8;
            return text_[at + first] == '"' ? at + first - start : std::string_view::npos;
        }
        return std::string_view::npos;
    }

    // The member name at the cursor and the ':' after it. The name views the line itself unless it holds an
    // escape; then it views `key_` (valid until the next name is read).
    bool read_member_name(std::string_view& name)
    {
        skip_white_space();
        return !at_end() && peek() == '"' && read_text(name, key_) && skip_name_colon();
    }

    // After a member or element: true with `closed` set at the closing bracket, true at a ',', false else.
    bool read_separator(char close, bool& closed)
    {
        skip_white_space();
        if (at_end())
            return false;
        const char c = text_[pos_++];
        closed = c == close;
        return closed || c == ',';
    }

    // Whether the container at the cursor is empty; then the cursor is past it.
    bool empty_container(char close)
    {
        ++pos_; // the opening bracket
        skip_white_space();
        if (!at_end() && peek() == close) {
            ++pos_;
            return true;
        }
        return false;
    }

    // The items of the container at the cursor, each read by `item` (after the white space before it): false
    // when the container is nested too deep, an item is not valid or a separator is missing.
    template <typename Item>
    bool read_items(char close, std::size_t depth, Item&& item)
    {
        if (depth > json_nesting_limit)
            return false;
        if (empty_container(close))
            return true;
        while (true) {
            if (!item())
                return false;
            bool closed = false;
            if (!read_separator(close, closed))
                return false;
            if (closed)
                return true;
        }
    }

    bool read_object(Json& out, std::span<const MemberFilter> filter, std::size_t depth)
    {
        out = Json::object();
        auto& members = out.get_ref<Json::object_t&>();
        return read_items('}', depth, [&] {
            std::string_view name;
            if (!read_member_name(name))
                return false;
            const MemberFilter* kept = find_named(filter, name).member;
            if (!filter.empty() && kept == nullptr)
                return skip_value(depth);
            std::string key(name);
            Json value;
            if (!read_value(value, kept != nullptr ? kept->members : std::span<const MemberFilter>(), depth))
                return false;
            members.insert_or_assign(std::move(key), std::move(value));
            return true;
        });
    }

    // The filter's entry for a member, and where its entry is among the values read_json_members gives.
    struct NamedMember {
        const MemberFilter* member = nullptr;
        std::size_t entry = 0;
    };

    // The entry that names `name`. Every entry is looked at, without a branch on the ones that differ: only
    // the last one whose name tag agrees is compared whole, the way the entries are searched one by one
    // when two of them share a tag.
    static NamedMember find_named(std::span<const MemberFilter> filter, std::string_view name)
    {
        return find_named(filter, name, member_name_tag(name));
    }

    static NamedMember find_named(std::span<const MemberFilter> filter, std::string_view name, std::uint32_t tag)
    {
        std::size_t found = filter.size();
        std::size_t entry = 0;
        std::size_t found_entry = 0;
        for (std::size_t k = 0; k < filter.size(); ++k) {
            const bool alike = filter[k].name_tag == tag;
            found = alike ? k : found;
            found_entry = alike ? entry : found_entry;
            entry += 1 + filter[k].entries_inside;
        }
        if (found == filter.size())
            return {};
        if (filter[found].name == name)
            return {&filter[found], found_entry};
        entry = 0;
        for (const MemberFilter& member : filter) {
            if (member.name == name)
                return {&member, entry};
            entry += 1 + member.entries_inside;
        }
        return {};
    }

    static void clear(std::span<MemberValue> values)
    {
        for (MemberValue& value : values)
            value.kind = MemberValue::Kind::absent;
    }

    // The object at the cursor, noting in `values` what the members that `filter` names hold.
    bool read_object_members(std::span<const MemberFilter> filter, std::span<MemberValue> values, std::size_t depth)
    {
        // One bit for each of the filter's tags, of 64: most of a line's members have no bit of theirs set
        // and are stepped over at once.
        auto tag_bit = [](std::uint32_t tag) { return std::uint64_t{1} << ((tag * 0x9E3779B1U) >> 26); };
        std::uint64_t named_tags = 0;
        for (const MemberFilter& member : filter)
            named_tags |= tag_bit(member.name_tag);
        return read_items('}', depth, [&] {
            std::string_view name;
            if (!read_member_name(name))
                return false;
            const std::uint32_t tag = member_name_tag(name);
            const NamedMember kept = (named_tags & tag_bit(tag)) != 0 ? find_named(filter, name, tag) : NamedMember{};
            if (kept.member == nullptr)
                return skip_value(depth);
            const std::span<MemberValue> inner = values.subspan(kept.entry + 1, kept.member->entries_inside);
            return read_member_value(values[kept.entry], kept.member->members, inner, depth);
        });
    }

    // A named member's value: its kind and scalar into `value`, its own named members into `inner`.
    bool read_member_value(MemberValue& value, std::span<const MemberFilter> members, std::span<MemberValue> inner,
                           std::size_t depth)
    {
        clear(inner); // a repeated member leaves nothing of its earlier occurrence
        if (at_end())
            return false;
        switch (peek()) {
        case '{':
            value.kind = MemberValue::Kind::object;
            return members.empty() ? skip_value(depth) : read_object_members(members, inner, depth + 1);
        case '"':
            value.kind = MemberValue::Kind::text;
            return read_text(value.text, value.decoded);
        case 'n':
            value.kind = MemberValue::Kind::null;
            return skip_literal("null");
        case 't':
        case 'f':
            value.kind = MemberValue::Kind::boolean;
            value.truth = peek() == 't';
            return skip_literal(value.truth ? "true" : "false");
        case '[':
            value.kind = MemberValue::Kind::other;
            return skip_value(depth);
        default:
            value.kind = MemberValue::Kind::number;
            return read_number(&value.number);
        }
    }

    // The filter of an array applies to each of its elements.
    bool read_array(Json& out, std::span<const MemberFilter> filter, std::size_t depth)
    {
        out = Json::array();
        auto& elements = out.get_ref<Json::array_t&>();
        return read_items(']', depth, [&] {
            skip_white_space();
            Json value;
            if (!read_value(value, filter, depth))
                return false;
            elements.push_back(std::move(value));
            return true;
        });
    }

    // Moves `end` from a string's plain bytes to the next quote, backslash or control character, checking that
    // the bytes passed are valid UTF-8; `escaped` tells whether a backslash stopped it.
    bool scan_plain_run(std::size_t& end, bool& escaped) const
    {
        const std::size_t start = end;
        bool ascii = true;
#if defined(__x86_64__)
        if (wide_ && scan_wide_blocks(end, ascii))
            return finish_run(start, end, ascii, escaped);
#endif
        const Block quotes = splat('"');
        const Block backslashes = splat('\\');
        const Block spaces = splat(' ');
        const Block highs = splat(static_cast<char>(0x80));
        while (end + block_size <= text_.size()) {
            Block block;
            std::memcpy(&block, text_.data() + end, block_size);
            const auto special = (block == quotes) | (block == backslashes) | (block < spaces);
            std::uint64_t halves[2];
            std::memcpy(halves, &special, sizeof halves);
            const Block high = block & highs;
            std::uint64_t high_halves[2];
            std::memcpy(high_halves, &high, sizeof high_halves);
            if ((halves[0] | halves[1]) != 0) {
                // Only the bytes before the special one count for the UTF-8 check.
                const std::size_t first = halves[0] != 0 ? static_cast<std::size_t>(__builtin_ctzll(halves[0])) / 8
                                                         : 8 + static_cast<std::size_t>(__builtin_ctzll(halves[1])) / 8;
                for (std::size_t k = 0; k < first; ++k)
                    ascii = ascii && static_cast<unsigned char>(text_[end + k]) < 0x80;
                end += first;
                return finish_run(start, end, ascii, escaped);
            }
            ascii = ascii && (high_halves[0] | high_halves[1]) == 0;
            end += block_size;
        }
        while (end < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[end]);
            if (c == '"' || c == '\\' || c < 0x20)
                break;
            ascii = ascii && c < 0x80;
            ++end;
        }
        return finish_run(start, end, ascii, escaped);
    }

#if defined(__x86_64__)
    // The plain run's 32-byte blocks, on processors with AVX2: true with `end` at the byte that stops the run
    // when a block holds one; false with `end` where the whole blocks end. `ascii` turns false at a high byte.
    __attribute__((target("avx2"))) bool scan_wide_blocks(std::size_t& end, bool& ascii) const
    {
        constexpr std::size_t wide_size = sizeof(__m256i);
        const __m256i quotes = _mm256_set1_epi8('"');
        const __m256i backslashes = _mm256_set1_epi8('\\');
        const __m256i last_control = _mm256_set1_epi8(0x1f);
        std::size_t at = end;
        bool plain = ascii;
        for (; at + wide_size <= text_.size(); at += wide_size) {
            const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text_.data() + at));
            const __m256i controls = _mm256_cmpeq_epi8(_mm256_max_epu8(block, last_control), last_control);
            const __m256i special = _mm256_or_si256(
                _mm256_or_si256(_mm256_cmpeq_epi8(block, quotes), _mm256_cmpeq_epi8(block, backslashes)), controls);
            const auto stops = static_cast<std::uint32_t>(_mm256_movemask_epi8(special));
            const auto highs = static_cast<std::uint32_t>(_mm256_movemask_epi8(block));
            if (stops != 0) {
                // Only the bytes before the one that stops the run count for the UTF-8 check.
                const auto first = static_cast<unsigned>(__builtin_ctz(stops));
                ascii = plain && (highs & ((std::uint32_t{1} << first) - 1)) == 0;
                end = at + first;
                return true;
            }
            plain = plain && highs == 0;
        }
        ascii = plain;
        end = at;
        return false;
    }
#endif

    bool finish_run(std::size_t start, std::size_t end, bool ascii, bool& escaped) const
    {
        escaped = end < text_.size() && text_[end] == '\\';
        return ascii || model::is_valid_utf8(text_.substr(start, end - start));
    }

    static Block splat(char byte)
    {
        Block block;
        for (std::size_t k = 0; k < block_size; ++k)
            block[k] = static_cast<unsigned char>(byte);
        return block;
    }

    bool read_hex4(std::uint32_t& out)
    {
        if (text_.size() - pos_ < 4)
            return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = model::hex_digit_value(text_[pos_++]);
            if (digit < 0)
                return false;
            out = out * 16 + static_cast<std::uint32_t>(digit);
        }
        return true;
    }

    // One escape at the cursor, appended to `out` when there is one.
    bool read_escape(std::string* out)
    {
        ++pos_; // the backslash
        if (at_end())
            return false;
        const char c = text_[pos_++];
        char plain = 0;
        switch (c) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': break;
        default: return false;
        }
        if (c != 'u') {
            if (out != nullptr)
                *out += plain;
            return true;
        }
        std::uint32_t unit = 0;
        if (!read_hex4(unit))
            return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF)
            return false; // a low surrogate with no high one before it
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            std::uint32_t low = 0;
            if (text_.substr(pos_, 2) != "\\u")
                return false;
            pos_ += 2;
            if (!read_hex4(low) || low < 0xDC00 || low > 0xDFFF)
                return false;
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out != nullptr)
            model::append_utf8(*out, static_cast<char32_t>(unit));
        return true;
    }

    // The string at the cursor, decoded into `out` when there is one.
    bool read_string(std::string* out)
    {
        ++pos_; // opening quote
        while (true) {
            std::size_t end = pos_;
            bool escaped = false;
            if (!scan_plain_run(end, escaped))
                return false;
            if (out != nullptr)
                out->append(text_.substr(pos_, end - pos_));
            pos_ = end;
            if (at_end())
                return false;
            if (peek() == '"') {
                ++pos_;
                return true;
            }
            if (!escaped)
                return false; // an unescaped control character
            if (!read_escape(out))
                return false;
        }
    }

    // The string at the cursor, checked as read_string checks it, without decoding it. The UTF-8 check takes
    // the whole text at once: an escape is ASCII, which no multi-byte sequence holds, so the text is valid
    // exactly when each run between its escapes is.
    bool skip_string()
    {
        const std::size_t start = pos_ + 1;
        std::size_t at = start;
        bool ascii = true;
#if defined(__x86_64__)
        if (wide_) {
            const int found = skip_wide_string_blocks(at, ascii);
            if (found >= 0)
                return found != 0;
        }
#endif
        while (at < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[at]);
            if (c == '"') {
                pos_ = at + 1;
                return ascii || model::is_valid_utf8(text_.substr(start, at - start));
            }
            if (c < 0x20)
                return false;
            if (c == '\\') {
                pos_ = at;
                if (!read_escape(nullptr))
                    return false;
                at = pos_;
                continue;
            }
            ascii = ascii && c < 0x80;
            ++at;
        }
        return false;
    }

#if defined(__x86_64__)
    // skip_string's 32-byte blocks, from `at` in the text: the escapes met are checked in the block that holds
    // them, without loading it again, and the UTF-8 rule in every block (Utf8Blocks). 1 with the cursor past
    // the closing quote, 0 when the text is refused, -1 with `at` where the whole blocks end; then `ascii`
    // turns false if the bytes passed held a high byte (or may, at one after the text), and the caller checks
    // the whole text once it has its end.
    __attribute__((target("avx2"))) int skip_wide_string_blocks(std::size_t& at, bool& ascii)
    {
        constexpr std::size_t wide_size = sizeof(__m256i);
        const __m256i quotes = _mm256_set1_epi8('"');
        const __m256i backslashes = _mm256_set1_epi8('\\');
        const __m256i last_control = _mm256_set1_epi8(0x1f);
        Utf8Blocks utf8;
        std::uint32_t highs_seen = 0;
        std::size_t next_block = at; // where the block after the last one checked begins
        while (at + wide_size <= text_.size()) {
            const std::size_t block_at = at;
            const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text_.data() + block_at));
            const __m256i controls = _mm256_cmpeq_epi8(_mm256_max_epu8(block, last_control), last_control);
            const __m256i special = _mm256_or_si256(
                _mm256_or_si256(_mm256_cmpeq_epi8(block, quotes), _mm256_cmpeq_epi8(block, backslashes)), controls);
            auto stops = static_cast<std::uint32_t>(_mm256_movemask_epi8(special));
            const auto highs = static_cast<std::uint32_t>(_mm256_movemask_epi8(block));
            if (block_at != next_block)
                utf8.restart(); // after an escape that ended past the last block: ASCII before this one
            next_block = block_at + wide_size;
            while (true) {
                if (stops == 0) {
                    highs_seen |= highs;
                    utf8.check(block);
                    at = block_at + wide_size;
                    break;
                }
                const auto first = static_cast<unsigned>(__builtin_ctz(stops));
                highs_seen |= highs & ((std::uint32_t{1} << first) - 1);
                at = block_at + first;
                const char c = text_[at];
                if (c == '"') {
                    // The bytes after the quote are not the text's: they are checked as zeros.
                    const __m256i index = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                                           17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
                    const __m256i after = _mm256_cmpgt_epi8(index, _mm256_set1_epi8(static_cast<char>(first)));
                    utf8.check(_mm256_andnot_si256(after, block));
                    pos_ = at + 1;
                    return utf8.valid() ? 1 : 0;
                }
                if (c != '\\')
                    return 0; // an unescaped control character
                pos_ = at;
                if (!read_escape(nullptr))
                    return 0;
                at = pos_;
                if (at >= block_at + wide_size) {
                    utf8.check(block); // the rest of it is the escape's
                    break;
                }
                stops &= ~std::uint32_t{0} << (at - block_at);
            }
        }
        ascii = ascii && highs_seen == 0;
        return -1;
    }

    // The UTF-8 rule over consecutive 32-byte blocks, each byte judged with the three before it: a lead byte
    // followed by too few or too many continuations, an overlong form, a surrogate or a code point past
    // U+10FFFF leaves an error bit. Each pair of bytes is looked up by the high and low half of the first and
    // the high half of the second, in three tables whose entries name the faults the pair can be part of
    // (the bits agree only where the pair is one); a third or fourth byte that must be a continuation is
    // checked apart.
    struct Utf8Blocks {
        static constexpr char too_short = 1 << 0;   // a lead byte, then no continuation
        static constexpr char too_long = 1 << 1;    // an ASCII byte, then a continuation
        static constexpr char overlong_3 = 1 << 2;  // 0xE0, then 0x80-0x9F
        static constexpr char too_large = 1 << 3;   // 0xF4, then 0x90-0xBF; 0xF5 and up
        static constexpr char surrogate = 1 << 4;   // 0xED, then 0xA0-0xBF
        static constexpr char overlong_2 = 1 << 5;  // 0xC0 or 0xC1, then a continuation
        static constexpr char too_large_1000 = 1 << 6; // 0xF5 and up, then 0x80-0x8F
        static constexpr char overlong_4 = 1 << 6;  // 0xF0, then 0x80-0x8F
        static constexpr char two_continuations = static_cast<char>(1 << 7);
        static constexpr char carry = too_short | too_long | two_continuations;

        __m256i previous;
        __m256i error;

        __attribute__((target("avx2"))) Utf8Blocks() : previous(_mm256_setzero_si256()), error(_mm256_setzero_si256())
        {
        }

        __attribute__((target("avx2"))) void restart() { previous = _mm256_setzero_si256(); }

        __attribute__((target("avx2"))) bool valid() const { return _mm256_testz_si256(error, error) != 0; }

        // The bytes `back` places before each of `block`'s, the first ones from the block before.
        template <int Back>
        __attribute__((target("avx2"))) __m256i before(__m256i block) const
        {
            return _mm256_alignr_epi8(block, _mm256_permute2x128_si256(previous, block, 0x21), 16 - Back);
        }

        __attribute__((target("avx2"))) void check(__m256i block)
        {
            const __m256i low_nibbles = _mm256_set1_epi8(0x0f);
            const __m256i byte_1_high_table = _mm256_setr_epi8(
                too_long, too_long, too_long, too_long, too_long, too_long, too_long, too_long, two_continuations,
                two_continuations, two_continuations, two_continuations, too_short | overlong_2, too_short,
                too_short | overlong_3 | surrogate, too_short | too_large | too_large_1000 | overlong_4, too_long,
                too_long, too_long, too_long, too_long, too_long, too_long, too_long, two_continuations,
                two_continuations, two_continuations, two_continuations, too_short | overlong_2, too_short,
                too_short | overlong_3 | surrogate, too_short | too_large | too_large_1000 | overlong_4);
            constexpr char large = carry | too_large | too_large_1000;
            const __m256i byte_1_low_table = _mm256_setr_epi8(
                carry | overlong_3 | overlong_2 | overlong_4, carry | overlong_2, carry, carry, carry | too_large,
                large, large, large, large, large, large, large, large, large | surrogate, large, large,
                carry | overlong_3 | overlong_2 | overlong_4, carry | overlong_2, carry, carry, carry | too_large,
                large, large, large, large, large, large, large, large, large | surrogate, large, large);
            constexpr char continuation_8 = too_long | overlong_2 | two_continuations | overlong_3 | too_large_1000 |
                                            overlong_4;
            constexpr char continuation_9 = too_long | overlong_2 | two_continuations | overlong_3 | too_large;
            constexpr char continuation_ab = too_long | overlong_2 | two_continuations | surrogate | too_large;
            const __m256i byte_2_high_table = _mm256_setr_epi8(
                too_short, too_short, too_short, too_short, too_short, too_short, too_short, too_short,
                continuation_8, continuation_9, continuation_ab, continuation_ab, too_short, too_short, too_short,
                too_short, too_short, too_short, too_short, too_short, too_short, too_short, too_short, too_short,
                continuation_8, continuation_9, continuation_ab, continuation_ab, too_short, too_short, too_short,
                too_short);

            const __m256i before_1 = before<1>(block);
            const __m256i byte_1_high =
                _mm256_shuffle_epi8(byte_1_high_table, _mm256_and_si256(_mm256_srli_epi16(before_1, 4), low_nibbles));
            const __m256i byte_1_low = _mm256_shuffle_epi8(byte_1_low_table, _mm256_and_si256(before_1, low_nibbles));
            const __m256i byte_2_high =
                _mm256_shuffle_epi8(byte_2_high_table, _mm256_and_si256(_mm256_srli_epi16(block, 4), low_nibbles));
            const __m256i pair_faults = _mm256_and_si256(_mm256_and_si256(byte_1_high, byte_1_low), byte_2_high);

            // A third byte after a lead of three or four, and a fourth after a lead of four, must continue it:
            // there the pair's tables leave two_continuations, and anywhere else it is a fault.
            const __m256i third = _mm256_subs_epu8(before<2>(block), _mm256_set1_epi8(static_cast<char>(0xe0 - 0x80)));
            const __m256i fourth = _mm256_subs_epu8(before<3>(block), _mm256_set1_epi8(static_cast<char>(0xf0 - 0x80)));
            const __m256i must_continue =
                _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
            error = _mm256_or_si256(error, _mm256_xor_si256(must_continue, pair_faults));
            previous = block;
        }
    };
#endif

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    bool read_digits()
    {
        const std::size_t start = pos_;
        while (!at_end() && is_digit(peek()))
            ++pos_;
        return pos_ > start;
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, stored in `out` when there is one. A number whose
    // magnitude no double holds is refused either way.
    bool read_number(Json* out)
    {
        const std::size_t start = pos_;
        const bool negative = peek() == '-';
        if (negative)
            ++pos_;
        if (at_end() || !is_digit(peek()))
            return false;
        if (peek() == '0')
            ++pos_;
        else
            read_digits();
        bool integral = true;
        if (!at_end() && peek() == '.') {
            ++pos_;
            if (!read_digits())
                return false;
            integral = false;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            ++pos_;
            if (!at_end() && (peek() == '+' || peek() == '-'))
                ++pos_;
            if (!read_digits())
                return false;
            integral = false;
        }
        const char* first = text_.data() + start;
        const char* last = text_.data() + pos_;
        if (integral) {
            if (negative) {
                std::int64_t number = 0;
                if (std::from_chars(first, last, number).ec == std::errc()) {
                    if (out != nullptr)
                        *out = number;
                    return true;
                }
            } else {
                std::uint64_t number = 0;
                if (std::from_chars(first, last, number).ec == std::errc()) {
                    if (out != nullptr)
                        *out = number;
                    return true;
                }
            }
        }
        // Integers outside both ranges become doubles, like every number with a fraction or exponent.
        double number = 0;
        const auto result = std::from_chars(first, last, number);
        if (result.ec == std::errc::result_out_of_range) {
            // Underflow gives the nearest double (zero or subnormal); overflow is refused below.
            const std::string copy(first, last);
            number = std::strtod(copy.c_str(), nullptr);
        } else if (result.ec != std::errc()) {
            return false;
        }
        if (!std::isfinite(number))
            return false;
        if (out != nullptr)
            *out = number;
        return true;
    }

    std::string_view text_;
    bool wide_;
    std::size_t pos_ = 0;
    std::string key_; // a member name that held an escape, decoded
};

} // namespace

std::optional<nlohmann::json> parse_json_line(std::string_view line, std::span<const MemberFilter> members)
{
    return JsonLineReader(line).read(members);
}

bool read_json_members(std::string_view line, std::span<const MemberFilter> members, std::span<MemberValue> values)
{
    return JsonLineReader(line).read_members(members, values);
}

void take_json_members(const nlohmann::json& value, std::span<const MemberFilter> members,
                       std::span<MemberValue> values)
{
    std::size_t at = 0;
    for (const MemberFilter& filter : members) {
        MemberValue& entry = values[at];
        const std::span<MemberValue> inner = values.subspan(at + 1, member_value_count(filter.members));
        at += 1 + inner.size();
        for (MemberValue& nested : inner)
            nested.kind = MemberValue::Kind::absent;
        const nlohmann::json* found = member(value, filter.name);
        if (found == nullptr) {
            entry.kind = MemberValue::Kind::absent;
        } else if (found->is_null()) {
            entry.kind = MemberValue::Kind::null;
        } else if (found->is_object()) {
            entry.kind = MemberValue::Kind::object;
            take_json_members(*found, filter.members, inner);
        } else if (found->is_string()) {
            entry.kind = MemberValue::Kind::text;
            entry.text = found->get_ref<const std::string&>();
        } else if (found->is_number()) {
            entry.kind = MemberValue::Kind::number;
            entry.number = *found;
        } else if (found->is_boolean()) {
            entry.kind = MemberValue::Kind::boolean;
            entry.truth = found->get<bool>();
        } else {
            entry.kind = MemberValue::Kind::other;
        }
    }
}

} // namespace veloxa::parsers
