// Reading a /api/data reply without making a JSON document of it. A year of records is some 130 MB of text,
// which a document holds several times over and takes seconds to build, once a minute; the text is walked
// once instead, and only the five figures of each record, the agent names and the record count are kept.
// The walk checks the whole text the way Qt's JSON reader does, so a reply is good or bad exactly when
// QJsonDocument would take it or refuse it, and a member named twice counts with its last value, as there.

#include "core/aggregation.hpp"

#include "model/ascii.hpp"
#include "model/saturating.hpp"
#include "model/utf8.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace veloxa::app {

namespace {

// Arrays and objects nest at most this deep, as in Qt's reader.
constexpr int kNestingLimit = 1024;

// Tokens of one record: below 1 counts 0, above the cap counts the cap.
qint64 clampTokens(qint64 value)
{
    if (value < 1)
        return 0;
    return std::min(value, maxRecordTokens);
}

// A JSON number as Qt keeps it: an exact 64-bit integer when its text is one, a double otherwise.
struct Number {
    bool exact = false;
    qint64 integer = 0;
    double value = 0;

    double toDouble() const { return exact ? static_cast<double>(integer) : value; }
    // As jsonInteger reads it: an exact integer unchanged, any other number with its fraction dropped and
    // clamped to the 64-bit range.
    qint64 toInteger() const { return exact ? integer : model::saturating_double_to_i64(value); }
};

// The last value a record gave one of the members the sums read: whether it was a number, and which.
struct Member {
    bool number = false;
    Number figure;
};

// The members of a record the sums read, by name.
struct RecordMembers {
    Member a, t, i, o, c;

    Member* named(std::string_view name)
    {
        if (name.size() != 1)
            return nullptr;
        switch (name[0]) {
        case 'a': return &a;
        case 't': return &t;
        case 'i': return &i;
        case 'o': return &o;
        case 'c': return &c;
        default: return nullptr;
        }
    }

    // The record's figures, or nothing when the sums leave it out.
    std::optional<RecordFigures> figures() const
    {
        if (!a.number || !t.number || !i.number || !o.number || !c.number)
            return std::nullopt;
        const double agent = a.figure.toDouble();
        if (!(agent >= 0) || std::trunc(agent) != agent)
            return std::nullopt;
        RecordFigures figures;
        figures.agent = model::saturating_double_to_i64(agent);
        figures.t = t.figure.toDouble();
        figures.input = clampTokens(i.figure.toInteger());
        figures.output = clampTokens(o.figure.toInteger());
        figures.cached = clampTokens(c.figure.toInteger());
        return figures;
    }
};

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The text of a string between its quotes, and whether it holds an escape (then it must be decoded).
struct StringText {
    std::string_view raw;
    bool escaped = false;
};

// One walk over a reply's text; each reading function returns false at the first fault, where Qt's reader
// would give an error.
class ReplyReader {
public:
    explicit ReplyReader(const QByteArray& body)
        : at_(body.constData())
        , end_(body.constData() + body.size())
    {
    }

    std::optional<DataReply> read()
    {
        // Qt skips a byte order mark in front of more than three bytes.
        if (end_ - at_ > 3 && std::string_view(at_, 3) == "\xEF\xBB\xBF")
            at_ += 3;
        skipSpace();
        DataReply reply;
        if (!take('{') || !topObject(reply))
            return std::nullopt;
        skipSpace();
        if (at_ != end_)
            return std::nullopt;
        if (!recordsSeen_ || !recordsGood_)
            return std::nullopt;
        return reply;
    }

private:
    const char* at_;
    const char* end_;
    int depth_ = 0;
    // Of the last `records` member: whether there was one, and whether it was an array of objects only.
    bool recordsSeen_ = false;
    bool recordsGood_ = false;

    void skipSpace()
    {
        while (at_ < end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r'))
            ++at_;
    }

    // Takes `c` after any white space.
    bool take(char c)
    {
        skipSpace();
        if (at_ == end_ || *at_ != c)
            return false;
        ++at_;
        return true;
    }

    // The items of an array or object after its opening bracket, up to and past `close`, with a comma
    // between two of them: each is read by `item`, at its first byte.
    template <class ReadItem>
    bool items(char close, ReadItem&& item)
    {
        if (++depth_ > kNestingLimit)
            return false;
        skipSpace();
        if (at_ < end_ && *at_ == close) {
            ++at_;
            --depth_;
            return true;
        }
        for (;;) {
            skipSpace();
            if (!item())
                return false;
            skipSpace();
            if (at_ == end_)
                return false;
            const char next = *at_++;
            if (next == close)
                break;
            if (next != ',')
                return false;
        }
        --depth_;
        return true;
    }

    // The members of the object after its `{`: `value` is given each one's name and reads its value.
    template <class ReadValue>
    bool members(ReadValue&& value)
    {
        return items('}', [&]() {
            StringText name;
            if (!take('"') || !string(name) || !take(':'))
                return false;
            skipSpace();
            return value(name);
        });
    }

    // The elements of the array after its `[`, each read by `element`.
    template <class ReadElement>
    bool elements(ReadElement&& element)
    {
        return items(']', element);
    }

    bool topObject(DataReply& reply)
    {
        return members([&](const StringText& name) {
            QByteArray decoded;
            const std::string_view text = nameOf(name, decoded);
            if (text == "records")
                return records(reply);
            if (text == "agents")
                return agents(reply);
            return value();
        });
    }

    // A `records` member: the last one counts, and must be an array of objects only.
    bool records(DataReply& reply)
    {
        recordsSeen_ = true;
        recordsGood_ = false;
        reply.records.clear();
        reply.recordCount = 0;
        if (at_ == end_ || *at_ != '[')
            return value();
        ++at_;
        bool objectsOnly = true;
        const bool good = elements([&]() {
            ++reply.recordCount;
            if (at_ == end_ || *at_ != '{') {
                objectsOnly = false;
                return value();
            }
            ++at_;
            RecordMembers read;
            if (!members([&](const StringText& name) {
                    QByteArray decoded;
                    return value(read.named(nameOf(name, decoded)));
                }))
                return false;
            if (std::optional<RecordFigures> figures = read.figures())
                reply.records.push_back(*figures);
            return true;
        });
        recordsGood_ = objectsOnly;
        return good;
    }

    // An `agents` member: the last one counts, when it is an array of texts.
    bool agents(DataReply& reply)
    {
        reply.agents.reset();
        if (at_ == end_ || *at_ != '[')
            return value();
        ++at_;
        QStringList names;
        bool allText = true;
        const bool good = elements([&]() {
            if (at_ < end_ && *at_ == '"') {
                ++at_;
                StringText name;
                if (!string(name))
                    return false;
                names.append(decode(name));
                return true;
            }
            allText = false;
            return value();
        });
        if (allText)
            reply.agents = std::move(names);
        return good;
    }

    // Any value, read and left; given a member to keep it in, whether it was a number, and which.
    bool value(Member* kept = nullptr)
    {
        if (kept)
            kept->number = false;
        if (at_ == end_)
            return false;
        switch (*at_) {
        case '"': {
            ++at_;
            StringText text;
            return string(text);
        }
        case '{': ++at_; return members([this](const StringText&) { return value(); });
        case '[': ++at_; return elements([this]() { return value(); });
        case 't': return literal("true");
        case 'f': return literal("false");
        case 'n': return literal("null");
        default: {
            Number figure;
            if (!number(figure))
                return false;
            if (kept)
                *kept = {true, figure};
            return true;
        }
        }
    }

    bool literal(std::string_view word)
    {
        if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word)
            return false;
        at_ += word.size();
        return true;
    }

    // A number in the grammar Qt's reader takes: it also takes a bare fraction (".5") and a point with no
    // digits after it ("1."). Its text is an exact integer when it has no point and no exponent and fits.
    bool number(Number& read)
    {
        const char* start = at_;
        bool integral = true;
        if (at_ < end_ && *at_ == '-')
            ++at_;
        if (at_ < end_ && *at_ == '0')
            ++at_;
        else
            while (at_ < end_ && isDigit(*at_))
                ++at_;
        if (at_ < end_ && *at_ == '.') {
            integral = false;
            ++at_;
            while (at_ < end_ && isDigit(*at_))
                ++at_;
        }
        if (at_ < end_ && (*at_ == 'e' || *at_ == 'E')) {
            integral = false;
            ++at_;
            if (at_ < end_ && (*at_ == '-' || *at_ == '+'))
                ++at_;
            while (at_ < end_ && isDigit(*at_))
                ++at_;
        }
        if (integral) {
            long long exact = 0;
            const auto [end, error] = std::from_chars(start, at_, exact);
            if (error == std::errc() && end == at_) {
                read = {true, exact, 0};
                return true;
            }
        }
        double value = 0;
        // Overflow and underflow are faults, as a text of no number is.
        const auto [end, error] = std::from_chars(start, at_, value);
        if (error != std::errc() || end != at_)
            return false;
        read = {false, 0, value};
        return true;
    }

    // A string after its opening quote, up to and past its closing one: every byte of 0x80 and above in
    // well-formed UTF-8 (no overlong form, no surrogate, nothing above U+10FFFF), and `\u` followed by four
    // hexadecimal digits. Any other escaped byte stands for itself, as in Qt's reader.
    bool string(StringText& text)
    {
        const char* start = at_;
        text.escaped = false;
        while (at_ < end_) {
            const auto byte = static_cast<unsigned char>(*at_);
            if (byte == '"') {
                text.raw = std::string_view(start, static_cast<std::size_t>(at_ - start));
                ++at_;
                return true;
            }
            if (byte == '\\') {
                text.escaped = true;
                if (++at_ == end_)
                    return false;
                if (*at_ == 'u') {
                    if (end_ - at_ < 5)
                        return false;
                    for (int k = 1; k <= 4; ++k)
                        if (model::hex_digit_value(at_[k]) < 0)
                            return false;
                    at_ += 5;
                } else {
                    ++at_;
                }
                continue;
            }
            if (byte < 0x80) {
                ++at_;
                continue;
            }
            const std::size_t length =
                model::utf8_sequence_length(std::string_view(at_, static_cast<std::size_t>(end_ - at_)), 0);
            if (length == 0)
                return false;
            at_ += length;
        }
        return false;
    }

    // A member's name as UTF-8: its text, or the decoded text (held in `decoded`) when it has escapes.
    static std::string_view nameOf(const StringText& name, QByteArray& decoded)
    {
        if (!name.escaped)
            return name.raw;
        decoded = decode(name).toUtf8();
        return std::string_view(decoded.constData(), static_cast<std::size_t>(decoded.size()));
    }

    // The text of a string that `string` accepted, its escapes decoded as Qt decodes them.
    static QString decode(const StringText& text)
    {
        if (!text.escaped)
            return QString::fromUtf8(text.raw.data(), static_cast<qsizetype>(text.raw.size()));
        QString decoded;
        std::size_t run = 0; // where the bytes not yet decoded begin
        std::size_t k = 0;
        auto flush = [&](std::size_t until) {
            decoded += QString::fromUtf8(text.raw.data() + run, static_cast<qsizetype>(until - run));
        };
        while (k < text.raw.size()) {
            if (text.raw[k] != '\\') {
                ++k;
                continue;
            }
            flush(k);
            const char escaped = text.raw[k + 1];
            k += 2;
            switch (escaped) {
            case 'b': decoded += QChar(u'\b'); break;
            case 'f': decoded += QChar(u'\f'); break;
            case 'n': decoded += QChar(u'\n'); break;
            case 'r': decoded += QChar(u'\r'); break;
            case 't': decoded += QChar(u'\t'); break;
            case 'u': {
                char16_t unit = 0;
                for (int digit = 0; digit < 4; ++digit)
                    unit = static_cast<char16_t>(unit << 4 | model::hex_digit_value(text.raw[k + digit]));
                decoded += QChar(unit);
                k += 4;
                break;
            }
            default: decoded += QChar(static_cast<char16_t>(static_cast<unsigned char>(escaped))); break;
            }
            run = k;
        }
        flush(k);
        return decoded;
    }
};

} // namespace

std::optional<DataReply> parseDataReply(const QByteArray& body)
{
    return ReplyReader(body).read();
}

} // namespace veloxa::app
