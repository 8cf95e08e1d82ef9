// Strict decoding of the `sources` lists of the custom sources file and of the source registry. The text is
// first read by a SAX handler into a tree that keeps every member in its order, duplicates included, so the
// decoders can tell a repeated key, a null and a missing member apart; nlohmann's own tree cannot. A known
// member may appear once and must have its type; any other member is passed over; one bad entry fails the
// whole list.

#include "model/entry_decoding.hpp"

#include <array>
#include <utility>

namespace veloxa::model {

namespace {

// Every decoding failure here carries code 0, since no library or system code lies behind it.
Error error_of(std::string detail) { return Error{0, std::move(detail)}; }

// Builds a JsonNode tree from nlohmann's SAX events, refusing nesting deeper than the limit.
class TreeBuilder {
public:
    using json = nlohmann::json;

    // A default JsonNode has kind null, so a JSON null needs no fields set.
    bool null() { return add(JsonNode{}); }

    bool boolean(bool value)
    {
        JsonNode node;
        node.kind = JsonNode::Kind::boolean;
        node.boolean = value;
        return add(std::move(node));
    }

    // nlohmann reports only integers written with a leading minus through this event; non-negative
    // ones arrive through number_unsigned. That is why the kind here is negative_integer.
    bool number_integer(json::number_integer_t value)
    {
        JsonNode node;
        node.kind = JsonNode::Kind::negative_integer;
        node.negative_value = value;
        return add(std::move(node));
    }

    bool number_unsigned(json::number_unsigned_t value)
    {
        JsonNode node;
        node.kind = JsonNode::Kind::unsigned_integer;
        node.unsigned_value = value;
        return add(std::move(node));
    }

    // The number's source text is dropped; only the parsed double is kept.
    bool number_float(json::number_float_t value, const json::string_t&)
    {
        JsonNode node;
        node.kind = JsonNode::Kind::floating;
        node.floating_value = value;
        return add(std::move(node));
    }

    bool string(json::string_t& value)
    {
        JsonNode node;
        node.kind = JsonNode::Kind::string;
        node.text = std::move(value);
        return add(std::move(node));
    }

    bool binary(json::binary_t&)
    {
        // Any binary event fails the whole parse with this message.
        error_ = error_of("binary value");
        return false;
    }

    bool start_object(std::size_t) { return open(JsonNode::Kind::object); }
    bool start_array(std::size_t) { return open(JsonNode::Kind::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(json::string_t& name)
    {
        // pending_keys_ runs parallel to open_, one slot per open container. The name waits in the
        // innermost slot until add attaches the member's value to it.
        pending_keys_.back() = std::move(name);
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&)
    {
        // Returning false makes nlohmann stop at once. parse_strict_json then returns this error.
        error_ = error_of("malformed JSON near byte " + std::to_string(position));
        return false;
    }

    std::optional<JsonNode>& root() { return root_; }
    const Error& error() const { return error_; }

private:
    bool open(JsonNode::Kind kind)
    {
        // open_ holds the containers already open, so 128 nested arrays are accepted and the 129th
        // start is refused.
        if (open_.size() >= strict_json_max_depth) {
            error_ = error_of("nesting deeper than 128");
            return false;
        }
        JsonNode node;
        node.kind = kind;
        open_.push_back(std::move(node));
        pending_keys_.emplace_back();
        return true;
    }

    bool close()
    {
        // The finished container must leave the stack before add runs. Otherwise add would append
        // it to itself instead of to its parent, or would miss that it is the root.
        JsonNode node = std::move(open_.back());
        open_.pop_back();
        pending_keys_.pop_back();
        return add(std::move(node));
    }

    bool add(JsonNode node)
    {
        // With nothing open, the value is the whole document. A top-level scalar becomes the root
        // here without any container.
        if (open_.empty()) {
            root_ = std::move(node);
            return true;
        }
        JsonNode& parent = open_.back();
        // Members are always appended, never merged. A repeated key therefore stays as two members
        // for the decoders to detect.
        if (parent.kind == JsonNode::Kind::object)
            parent.members.push_back(JsonMember{std::move(pending_keys_.back()), std::move(node)});
        else
            parent.items.push_back(std::move(node));
        return true;
    }

    std::vector<JsonNode> open_;
    std::vector<std::string> pending_keys_;
    std::optional<JsonNode> root_;
    // This is the message returned when the parse fails without a callback having set a more
    // precise one.
    Error error_{0, "malformed JSON"};
};

Error type_error(std::string_view what, std::string_view expected)
{
    return error_of("invalid type for `" + std::string(what) + "`: expected " + std::string(expected));
}

Result<bool> decode_bool(const JsonNode& value, std::string_view what)
{
    if (value.kind != JsonNode::Kind::boolean)
        return type_error(what, "a boolean");
    return value.boolean;
}

Result<std::map<std::string, std::string>> decode_text_map(const JsonNode& value, std::string_view what)
{
    using Map = std::map<std::string, std::string>;
    if (value.kind != JsonNode::Kind::object)
        return type_error(what, "an object of strings");
    Map map;
    for (const JsonMember& member : value.members) {
        if (member.value.kind != JsonNode::Kind::string)
            return type_error(what, "an object of strings");
        // An empty object gives an empty map.
        map.insert_or_assign(member.key, member.value.text); // a repeated key keeps its later value
    }
    return map;
}

// Tracks which known keys of one keyed entry were seen, refusing a second sighting.
template <std::size_t N>
class SeenKeys {
public:
    // Only a reference to `names` is kept, so the array must outlive this object. The
    // namespace-scope key arrays below do.
    explicit SeenKeys(const std::array<std::string_view, N>& names) : names_(names) {}

    // Index of `key` among the known names, N when it is not one of them.
    std::size_t index_of(std::string_view key) const
    {
        // A linear scan; N is at most 6 here.
        for (std::size_t i = 0; i < N; ++i) {
            if (names_[i] == key)
                return i;
        }
        return N;
    }

    // False when the known key at `index` was already seen.
    bool mark(std::size_t index)
    {
        if (seen_[index])
            return false;
        seen_[index] = true;
        return true;
    }

    bool seen(std::size_t index) const { return seen_[index]; }

private:
    const std::array<std::string_view, N>& names_;
    // Value-initialised, so every known key starts unseen.
    std::array<bool, N> seen_{};
};

Error duplicate_error(std::string_view key)
{
    return error_of("duplicate field `" + std::string(key) + "`");
}

Error missing_error(std::string_view key)
{
    return error_of("missing field `" + std::string(key) + "`");
}

// Stores a decoded member or keeps its error; false once an error was met.
template <typename T, typename U>
bool assign(const Result<T>& decoded, U& target, std::optional<Error>& error)
{
    if (!decoded) {
        // `target` is left untouched on failure. The caller returns the error and discards the
        // partly filled entry.
        error = decoded.error();
        return false;
    }
    target = *decoded;
    return true;
}

// The position of each name is its member index in decode_custom_member and its slot in the
// positional form. The names, these switches and the entry's declaration order must change
// together.
constexpr std::array<std::string_view, 6> custom_source_keys{"id", "name", "enabled", "path", "format", "fields"};
constexpr std::array<std::string_view, 3> reg_entry_keys{"name", "paths", "note"};

// Member `index` (declaration order) of a CustomSource from `value`.
bool decode_custom_member(std::size_t index, const JsonNode& value, CustomSource& source,
                          std::optional<Error>& error)
{
    switch (index) {
    // `index` is either a key's position among the known names or an array position below N. The
    // default case can therefore only be index 5, `fields`.
    case 0: return assign(decode_text(value, "id"), source.id, error);
    case 1: return assign(decode_text(value, "name"), source.name, error);
    case 2: return assign(decode_bool(value, "enabled"), source.enabled, error);
    case 3: return assign(decode_text(value, "path"), source.path, error);
    case 4: return assign(decode_text(value, "format"), source.format, error);
    default: return assign(decode_text_map(value, "fields"), source.fields, error);
    }
}

bool decode_reg_member(std::size_t index, const JsonNode& value, model::RegEntry& entry,
                       std::optional<Error>& error)
{
    switch (index) {
    case 0: return assign(decode_text(value, "name"), entry.name, error);
    case 1: return assign(decode_text_list(value, "paths"), entry.paths, error);
    // The default case is index 2, `note`.
    default: return assign(decode_text(value, "note"), entry.note, error);
    }
}

// One entry in keyed or positional form. `required` lists the indexes of required members in declaration
// order; `min_items` is the shortest positional form.
template <typename Entry, std::size_t N, typename MemberDecoder>
Result<Entry> decode_entry(const JsonNode& value, const std::array<std::string_view, N>& keys,
                           std::initializer_list<std::size_t> required, std::size_t min_items,
                           std::string_view type_name, MemberDecoder decode_member)
{
    // Members that are not given keep the default values of a default-constructed Entry.
    Entry entry;
    std::optional<Error> error;
    if (value.kind == JsonNode::Kind::object) {
        SeenKeys<N> seen(keys);
        for (const JsonMember& member : value.members) {
            std::size_t index = seen.index_of(member.key);
            // Unknown keys are skipped without being marked, so they may repeat freely.
            if (index == N)
                continue;
            // A second sighting fails before its value is decoded, even when the value is valid.
            if (!seen.mark(index))
                return duplicate_error(member.key);
            // decode_member fills `error` exactly when it returns false.
            if (!decode_member(index, member.value, entry, error))
                return std::move(*error);
        }
        // Required keys are checked only after every member decoded. A type error therefore takes
        // precedence over a missing field, and the first missing one in `required` order is
        // reported by name.
        for (std::size_t index : required) {
            if (!seen.seen(index))
                return missing_error(keys[index]);
        }
        return entry;
    }
    if (value.kind == JsonNode::Kind::array) {
        // For CustomSource (min 4, N 6), an array of 3 fails with "invalid length 3 for
        // CustomSource with 4 to 6 elements". An array of 4 fills id, name, enabled and path,
        // leaving format and fields at their defaults. min_items covers every required index, so
        // no required check is needed here.
        if (value.items.size() < min_items || value.items.size() > N) {
            return error_of("invalid length " + std::to_string(value.items.size()) + " for " + std::string(type_name) +
                            " with " + std::to_string(min_items) + " to " + std::to_string(N) + " elements");
        }
        for (std::size_t index = 0; index < value.items.size(); ++index) {
            if (!decode_member(index, value.items[index], entry, error))
                return std::move(*error);
        }
        return entry;
    }
    // A null, string, number or boolean entry lands here.
    return type_error(type_name, "an object or an array");
}

template <typename Entry, typename EntryDecoder>
Result<std::vector<Entry>> decode_list(const JsonNode& sources, EntryDecoder decode_one)
{
    // The first failing entry ends the decode; entries decoded before it are discarded.
    if (sources.kind != JsonNode::Kind::array)
        return type_error("sources", "an array");
    std::vector<Entry> entries;
    entries.reserve(sources.items.size());
    for (const JsonNode& item : sources.items) {
        Result<Entry> entry = decode_one(item);
        if (!entry)
            return std::move(entry).error();
        entries.push_back(std::move(*entry));
    }
    return entries;
}

} // namespace

Result<JsonNode> parse_strict_json(std::string_view text)
{
    // nlohmann's reader passes over a leading byte-order mark; these files must not have one.
    if (text.starts_with("\xEF\xBB\xBF"))
        return error_of("byte-order mark before the value");
    TreeBuilder builder;
    // Strict mode makes the parse fail on anything after the value. ignore_comments=false makes a
    // comment a parse error rather than white space.
    bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
    // Either kind of failure returns the builder's error, which is the default "malformed JSON"
    // when no callback set one.
    if (!parsed || !builder.root())
        return builder.error();
    return std::move(*builder.root());
}

Result<std::string> decode_text(const JsonNode& value, std::string_view what)
{
    if (value.kind != JsonNode::Kind::string)
        return type_error(what, "a string");
    return value.text;
}

Result<std::uint32_t> decode_u32(const JsonNode& value, std::string_view what)
{
    constexpr std::uint64_t u32_max = 0xFFFFFFFFu;
    // Negative numbers, values with a fraction or exponent (even 1.0) and 4294967296 or more all
    // fail as a type error.
    if (value.kind != JsonNode::Kind::unsigned_integer || value.unsigned_value > u32_max)
        return type_error(what, "an unsigned 32-bit integer");
    return static_cast<std::uint32_t>(value.unsigned_value);
}

Result<std::vector<std::string>> decode_text_list(const JsonNode& value, std::string_view what)
{
    using List = std::vector<std::string>;
    if (value.kind != JsonNode::Kind::array)
        return type_error(what, "an array of strings");
    List list;
    list.reserve(value.items.size());
    for (const JsonNode& item : value.items) {
        // A null element fails like any other non-string; the list is all or nothing.
        if (item.kind != JsonNode::Kind::string)
            return type_error(what, "an array of strings");
        list.push_back(item.text);
    }
    return list;
}

Result<std::vector<CustomSource>> deserialize_custom_source(const JsonNode& sources)
{
    return decode_list<CustomSource>(sources, [](const JsonNode& item) {
        // In keyed form only id, name and path (indexes 0, 1, 3) are required, so `enabled` may be
        // left out. The positional form's minimum of 4 still makes enabled present there.
        return decode_entry<CustomSource>(item, custom_source_keys, {0, 1, 3}, 4, "CustomSource",
                                          decode_custom_member);
    });
}

Result<std::vector<model::RegEntry>> deserialize_reg_entry(const JsonNode& sources)
{
    return decode_list<model::RegEntry>(sources, [](const JsonNode& item) {
        // Only `name` is required; the positional form takes 1 to 3 elements.
        return decode_entry<model::RegEntry>(item, reg_entry_keys, {0}, 1, "RegEntry", decode_reg_member);
    });
}

void serialize_registry_version(nlohmann::ordered_json& object, std::uint32_t version)
{
    nlohmann::ordered_json front = nlohmann::ordered_json::object();
    // Version goes in first; the remaining members are copied after it in their existing order.
    front["version"] = version;
    if (object.is_object()) {
        for (auto it = object.begin(); it != object.end(); ++it) {
            // The old `version` member is skipped so it cannot overwrite the new one. The others
            // are moved out of `object`, which is replaced straight after.
            if (it.key() != "version")
                front[it.key()] = std::move(it.value());
        }
    }
    // A non-object `object` (null, array, scalar) becomes just the version member.
    object = std::move(front);
}

} // namespace veloxa::model
