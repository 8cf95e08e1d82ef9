// Text forms of the readers' carried-over state in the store's kv table. Writing is compact with the
// standard escapes only; reading is strict and goes through a SAX handler, so that a value with a wrong type
// anywhere, a repeated member inside one carried_meta entry or trailing text is refused whole rather than
// half-read. A refused value counts as absent and the reader starts over from an empty map.
#include "state/store/reader_state_codec.hpp"

#include "model/json_text.hpp"
#include "model/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

namespace veloxa::state {

namespace {

using Json = nlohmann::json;
using Sax = nlohmann::json_sax<Json>;

// A text that begins with these bytes is refused by parse_strictly before any parsing, so a stored
// value must start directly with its JSON.
constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";

void append_escaped(std::string& out, std::string_view raw)
{
    model::append_json_string(out, raw);
}

void append_optional(std::string& out, const std::optional<std::string>& value)
{
    if (value)
        append_escaped(out, *value);
    else
        out += "null";
}

// A noted token-count hash (copies, replayed): exactly 16 lowercase hexadecimal digits.
constexpr std::size_t hash_digits = 16;

// Fills the digits from the last one backwards, four bits at a time, so leading zeros are kept.
// For example, 0x1f gives "000000000000001f", always 16 digits between the two quotes.
void append_hash(std::string& out, std::uint64_t hash)
{
    char digits[hash_digits];
    for (std::size_t k = hash_digits; k-- > 0; hash >>= 4)
        digits[k] = "0123456789abcdef"[hash & 0xf];
    out.push_back('"');
    out.append(digits, hash_digits);
    out.push_back('"');
}

// Only exactly 16 lowercase digits pass, which is the form append_hash writes; uppercase or a
// shorter run is refused. Sixteen hexadecimal digits fit 64 bits, so from_chars cannot overflow
// here.
std::optional<std::uint64_t> read_hash(std::string_view text)
{
    if (text.size() != hash_digits || !std::all_of(text.begin(), text.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        }))
        return std::nullopt;
    std::uint64_t hash = 0;
    std::from_chars(text.data(), text.data() + text.size(), hash, 16);
    return hash;
}

// `,"<name>":["<hash>",...]`, written only when there are hashes.
void append_hashes(std::string& out, std::string_view name, const std::vector<std::uint64_t>& hashes)
{
    if (hashes.empty())
        return;
    out += ",\"";
    out += name;
    out += "\":[";
    for (std::size_t k = 0; k < hashes.size(); ++k) {
        if (k > 0)
            out.push_back(',');
        append_hash(out, hashes[k]);
    }
    out.push_back(']');
}

void append_integer(std::string& out, std::int64_t value)
{
    // 24 bytes hold the longest int64 text, the 20 characters of its minimum, so to_chars always
    // has room here.
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, end);
}

// Every event refuses by default; each format accepts only what it expects.
class StrictHandler : public Sax {
public:
    // A false return stops sax_parse at once and makes it return false, so one refused event
    // anywhere discards the whole text.
    bool null() override { return false; }
    bool boolean(bool) override { return false; }
    bool number_integer(number_integer_t) override { return false; }
    bool number_unsigned(number_unsigned_t) override { return false; }
    bool number_float(number_float_t, const string_t&) override { return false; }
    bool string(string_t&) override { return false; }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return false; }
    bool key(string_t&) override { return false; }
    bool end_object() override { return false; }
    bool start_array(std::size_t) override { return false; }
    bool end_array() override { return false; }
    // A syntax error is refused the same way, so the reader gets false from sax_parse rather than
    // an exception.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

template <class Handler>
bool parse_strictly(std::string_view text, Handler& handler)
{
    if (text.starts_with(utf8_bom))
        return false;
    // The strict flag (true) makes anything but whitespace after the value a failure; the last
    // flag (false) leaves comments disallowed.
    return Json::sax_parse(text, &handler, nlohmann::json::input_format_t::json, true, false);
}

// {"<key>": {"cwd": s|null, "model": s|null, "provider": s|null, "last_total": s|null, "parents": [s...]|null,
//           "copies": [16 hex digits...]|null, "replayed": [16 hex digits...]|null, "counted_until": i64|null,
//           <ignored>...}, ...}
class CarriedMetaHandler final : public StrictHandler {
public:
    // Filled one entry at a time as each entry's object closes; read_carried_meta returns it only
    // when the whole parse succeeded.
    model::CarriedMetaMap result;

    // null is taken as any member's value inside an entry, including list members and
    // counted_until, where it means unset. It is refused at top level and inside a list.
    bool null() override { return skip_ > 0 || scalar_ok(); }
    bool boolean(bool) override { return skip_ > 0 || ignored_value(); }
    bool number_integer(number_integer_t value) override
    {
        if (skip_ > 0)
            return true;
        // Only counted_until's value, directly in an entry, takes an integer. Elsewhere it falls
        // to ignored_value, which accepts it only for an unknown member.
        if (time_target_ && level_ == Level::entry && list_ == List::none) {
            *time_target_ = value;
            return true;
        }
        return ignored_value();
    }
    bool number_unsigned(number_unsigned_t value) override
    {
        if (skip_ > 0)
            return true;
        if (time_target_ && level_ == Level::entry && list_ == List::none) {
            // Non-negative integers arrive here; one above the int64 maximum, such as
            // 9223372036854775808, is refused rather than wrapped.
            if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return false;
            *time_target_ = static_cast<std::int64_t>(value);
            return true;
        }
        return ignored_value();
    }
    bool number_float(number_float_t, const string_t&) override { return skip_ > 0 || ignored_value(); }
    bool string(string_t& value) override
    {
        if (skip_ > 0)
            return true;
        // Inside parents any string is taken; inside copies or replayed it must read as a hash, or
        // the whole text is refused.
        if (level_ == Level::list) {
            if (list_ == List::parents) {
                entry_.parents.push_back(std::move(value));
                return true;
            }
            std::optional<std::uint64_t> hash = read_hash(value);
            if (hash)
                (list_ == List::copies ? entry_.copies : entry_.replayed).push_back(*hash);
            return hash.has_value();
        }
        // A string for a list member or for counted_until is a wrong type. A string for an unknown
        // member leaves target_ null and is dropped.
        if (level_ != Level::entry || list_ != List::none || time_target_)
            return false;
        if (target_)
            *target_ = std::move(value);
        return true;
    }
    bool start_object(std::size_t) override
    {
        // An object or array as an unknown member's value starts skipping. skip_ counts the
        // containers open below it, and every event inside is accepted unread until skip_ is back
        // to zero.
        if (skip_ > 0 || (level_ == Level::entry && !known_)) {
            ++skip_;
            return true;
        }
        if (level_ == Level::start) {
            level_ = Level::top;
            return true;
        }
        // Each object at top level is one entry. entry_ and seen_ start empty, so a member
        // repeated inside one entry is refused but the same name in two entries is not.
        if (level_ == Level::top) {
            level_ = Level::entry;
            entry_ = {};
            seen_.clear();
            return true;
        }
        // An object as a known member's value, or inside a list, is refused.
        return false;
    }
    bool start_array(std::size_t) override
    {
        if (skip_ > 0 || (level_ == Level::entry && !known_)) {
            ++skip_;
            return true;
        }
        // Only a list member opens a list; an array inside a list or at top level is refused.
        if (level_ == Level::entry && list_ != List::none) {
            level_ = Level::list;
            return true;
        }
        return false;
    }
    bool end_array() override
    {
        if (skip_ > 0) {
            --skip_;
            return true;
        }
        if (level_ != Level::list)
            return false;
        level_ = Level::entry;
        return true;
    }
    bool key(string_t& name) override
    {
        if (skip_ > 0)
            return true;
        // At top level a key names the entry whose object follows.
        if (level_ == Level::top) {
            entry_key_ = std::move(name);
            return true;
        }
        // Inside an entry each name may appear once. The pointers then record which member the
        // coming value fills; all stay null for an unknown name, which makes known_ false.
        if (!seen_.insert(name).second)
            return false;
        target_ = name == "cwd"          ? &entry_.cwd
                  : name == "model"      ? &entry_.model
                  : name == "provider"   ? &entry_.provider
                  : name == "last_total" ? &entry_.last_total
                                         : nullptr;
        list_ = name == "parents"    ? List::parents
                : name == "copies"   ? List::copies
                : name == "replayed" ? List::replayed
                                     : List::none;
        time_target_ = name == "counted_until" ? &entry_.counted_until : nullptr;
        known_ = target_ != nullptr || list_ != List::none || time_target_ != nullptr;
        return true;
    }
    bool end_object() override
    {
        if (skip_ > 0) {
            --skip_;
            return true;
        }
        if (level_ == Level::entry) {
            // This assigns, so of two entries under one key the later one is kept.
            result[entry_key_] = std::move(entry_);
            level_ = Level::top;
        } else {
            // Only the outer object's end reaches here, since entry ends and skipped ends are
            // handled above.
            level_ = Level::done;
        }
        return true;
    }

private:
    // start is before the outer object, top is between entries, entry is inside one entry's
    // object, list is inside a list member's array, and done is after the outer object.
    enum class Level { start, top, entry, list, done };
    enum class List { none, parents, copies, replayed }; // the member whose list is read

    // null is the unset form of a known member and any value of an ignored one.
    bool scalar_ok() const { return level_ == Level::entry; }
    bool ignored_value() const { return level_ == Level::entry && !known_; }

    Level level_ = Level::start;
    int skip_ = 0;
    std::string entry_key_;
    model::CarriedMeta entry_;
    std::set<std::string> seen_;
    std::optional<std::string>* target_ = nullptr;
    std::optional<std::int64_t>* time_target_ = nullptr; // the member whose number is read
    List list_ = List::none;
    bool known_ = false;
};

// {"<directory name>": "<root>", ...}
class ProjRootsHandler final : public StrictHandler {
public:
    model::ProjectRoots result;

    // Only the outer object is accepted, because started_ turns true on it and a nested object is
    // then refused. With arrays, numbers and null refused by StrictHandler, each value must be a
    // string.
    bool start_object(std::size_t) override { return !started_ && (started_ = true); }
    bool key(string_t& name) override
    {
        key_ = std::move(name);
        return true;
    }
    bool string(string_t& value) override
    {
        if (!started_)
            return false;
        // A name given twice keeps its later root.
        result[key_] = std::move(value);
        return true;
    }
    bool end_object() override { return true; }

private:
    bool started_ = false;
    std::string key_;
};

// {"<session id>": [<i64>, ...], ...}
class OcStateHandler final : public StrictHandler {
public:
    model::OpenCodeState result;

    bool start_object(std::size_t) override { return !started_ && (started_ = true); }
    bool key(string_t& name) override
    {
        key_ = std::move(name);
        return true;
    }
    bool start_array(std::size_t) override
    {
        // Lists stand only as member values, never nested; totals_ starts empty for each one.
        if (!started_ || in_array_)
            return false;
        in_array_ = true;
        totals_.clear();
        return true;
    }
    bool number_integer(number_integer_t value) override
    {
        totals_.push_back(value);
        // An integer outside a list returns false, which ends the parse, so the pushed value is
        // never stored.
        return in_array_;
    }
    bool number_unsigned(number_unsigned_t value) override
    {
        // A non-negative total above the int64 maximum is refused rather than wrapped.
        if (!in_array_ || value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return false;
        totals_.push_back(static_cast<std::int64_t>(value));
        return true;
    }
    bool end_array() override
    {
        in_array_ = false;
        // The list is stored under the last key, so an empty list gives an empty entry and a
        // repeated session keeps its later list.
        result[key_] = std::move(totals_);
        totals_.clear();
        return true;
    }
    bool end_object() override { return true; }

private:
    bool started_ = false;
    bool in_array_ = false;
    std::string key_;
    std::vector<std::int64_t> totals_;
};

} // namespace

std::string write_carried_meta(const model::CarriedMetaMap& meta)
{
    std::string out = "{";
    for (const auto& [key, entry] : meta) {
        // A size above 1 means an entry already follows the opening brace, so every entry but the
        // first is preceded by a comma.
        if (out.size() > 1)
            out.push_back(',');
        append_escaped(out, key);
        // cwd, model and provider are always written, null when unset. The members after them are
        // left out when unset or empty, and the reader leaves those at their defaults. For
        // example, key k with only cwd "/a" gives {"k":{"cwd":"/a","model":null,"provider":null}}.
        out += ":{\"cwd\":";
        append_optional(out, entry.cwd);
        out += ",\"model\":";
        append_optional(out, entry.model);
        out += ",\"provider\":";
        append_optional(out, entry.provider);
        if (entry.last_total) {
            out += ",\"last_total\":";
            append_escaped(out, *entry.last_total);
        }
        if (!entry.parents.empty()) {
            out += ",\"parents\":[";
            for (std::size_t k = 0; k < entry.parents.size(); ++k) {
                if (k > 0)
                    out.push_back(',');
                append_escaped(out, entry.parents[k]);
            }
            out.push_back(']');
        }
        append_hashes(out, "copies", entry.copies);
        append_hashes(out, "replayed", entry.replayed);
        if (entry.counted_until) {
            out += ",\"counted_until\":";
            append_integer(out, *entry.counted_until);
        }
        out.push_back('}');
    }
    out.push_back('}');
    return out;
}

std::string write_proj_roots(const model::ProjectRoots& roots)
{
    std::string out = "{";
    for (const auto& [name, root] : roots) {
        if (out.size() > 1)
            out.push_back(',');
        // Names and roots both go through the same escaping as every other string the writers
        // emit.
        append_escaped(out, name);
        out.push_back(':');
        append_escaped(out, root);
    }
    out.push_back('}');
    return out;
}

std::string write_oc_state(const model::OpenCodeState& state)
{
    std::string out = "{";
    for (const auto& [session, totals] : state) {
        if (out.size() > 1)
            out.push_back(',');
        append_escaped(out, session);
        out += ":[";
        // Totals are written as plain decimal integers, which the reader takes back through
        // number_integer or number_unsigned.
        for (std::size_t i = 0; i < totals.size(); ++i) {
            if (i > 0)
                out.push_back(',');
            append_integer(out, totals[i]);
        }
        out.push_back(']');
    }
    out.push_back('}');
    return out;
}

std::optional<model::CarriedMetaMap> read_carried_meta(std::string_view text)
{
    CarriedMetaHandler handler;
    // Any refusal discards what the handler had gathered, so the caller gets nothing rather than
    // part of the map.
    if (!parse_strictly(text, handler))
        return std::nullopt;
    return std::move(handler.result);
}

std::optional<model::ProjectRoots> read_proj_roots(std::string_view text)
{
    ProjRootsHandler handler;
    if (!parse_strictly(text, handler))
        return std::nullopt;
    return std::move(handler.result);
}

std::optional<model::OpenCodeState> read_oc_state(std::string_view text)
{
    OcStateHandler handler;
    if (!parse_strictly(text, handler))
        return std::nullopt;
    return std::move(handler.result);
}

} // namespace veloxa::state
