#pragma once

#include "model/usage_record.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veloxa::model {

// The order of a usage record's members in its JSON text. Every order writes the same eight members:
// a (agent id), m (model), t (time, ms since the epoch), i, o, c (input, output and cached tokens),
// s (session) and p (project).
enum class RecordMemberOrder {
    by_key,   // a c i m o p s t, as a JSON object with sorted keys: the scan report and the event stream
    by_field, // a m t i o c s p, as UsageRecord declares them: the dashboard's records array
};

// Writes usage records as compact JSON objects: texts as append_json_string writes them (invalid UTF-8 as
// U+FFFD), numbers in plain decimal. A run over many records names few distinct texts, so each is quoted
// once and then found again by its identity: keep a writer for one run over records that all stay alive
// meanwhile.
class RecordJsonWriter {
public:
    // `expected_records` is how many records the run writes; it sizes the memory of quoted texts.
    RecordJsonWriter(RecordMemberOrder order, std::size_t expected_records);

    void append(std::string& out, const UsageRecord& record);
    // Writes `record` at `at`, where room_for(record) bytes are free, and returns the end of its text.
    char* put(char* at, const UsageRecord& record);
    // Room enough for any text of `record`, whatever its texts' escapes.
    static std::size_t room_for(const UsageRecord& record);
    // `records` as a JSON array.
    void append_array(std::string& out, std::span<const UsageRecord> records);
    // The most bytes that `append_array` writes for `records`, and `append` for each record.
    std::size_t bytes_at_most(std::span<const UsageRecord> records);
    // Exactly the bytes that `append` writes for `record`.
    std::size_t bytes_of(const UsageRecord& record);

private:
    struct Slot {
        std::uint32_t key = 0;
        std::string quoted;
    };

    // The quoted form of `text`, valid until the next call.
    std::string_view quoted(const SharedText& text);

    RecordMemberOrder order_;
    std::vector<Slot> slots_;
    std::string scratch_; // one record's text, appended whole
};

} // namespace veloxa::model
