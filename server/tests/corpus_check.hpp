#pragma once

// Checks of a whole pass over a generated corpus: a digest of everything the pass gives, and damage done to
// the corpus's lines so that the digest also covers the lines a reader must refuse or read alike.
#include "ingest/transcript_reader.hpp"
#include "model/reader_state.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace veloxa::test {

class Fnv {
public:
    void add(std::string_view text)
    {
        for (unsigned char c : text)
            hash_ = (hash_ ^ c) * 0x100000001b3ULL;
        hash_ = (hash_ ^ 0xff) * 0x100000001b3ULL;
    }
    void add(std::int64_t number) { add(std::to_string(number)); }
    std::uint64_t value() const { return hash_; }

private:
    std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

// One number for a pass's records in order, its offsets (paths relative to `home`), changed project roots, response
// keys and file-timed records, and the metadata and roots maps after it.
inline std::uint64_t pass_digest(const ingest::ScanOutput& out, const model::CarriedMetaMap& meta,
                                 const model::ProjectRoots& roots, const std::filesystem::path& home)
{
    Fnv fnv;
    for (const model::UsageRecord& r : out.records) {
        fnv.add(model::agent_number(r.agent));
        fnv.add(r.model);
        fnv.add(r.t);
        fnv.add(r.input);
        fnv.add(r.output);
        fnv.add(r.cached);
        fnv.add(r.session);
        fnv.add(r.project);
    }
    for (const model::FileOffsetUpdate& update : out.offsets) {
        fnv.add(std::filesystem::path(update.path).lexically_relative(home).string());
        fnv.add(model::agent_number(update.agent));
        fnv.add(update.off);
    }
    for (const auto& [dir, root] : out.changed_roots) {
        fnv.add(dir);
        fnv.add(root);
    }
    std::string key_text;
    for (std::size_t response = 0; response < out.responses.size(); ++response) {
        fnv.add(static_cast<std::int64_t>(out.responses.record(response)));
        fnv.add(out.responses.key(response, key_text));
    }
    for (std::size_t position : out.file_timed)
        fnv.add(static_cast<std::int64_t>(position));
    for (const auto& [key, entry] : meta) {
        fnv.add(key);
        fnv.add(entry.cwd.value_or("-"));
        fnv.add(entry.model.value_or("-"));
        fnv.add(entry.provider.value_or("-"));
        fnv.add(entry.last_total.value_or("-"));
    }
    for (const auto& [dir, root] : roots) {
        fnv.add(dir);
        fnv.add(root);
    }
    return fnv.value();
}


// Damages every 40th line of every transcript under `home` in one of the ways real files go wrong or JSON
// readers differ: cut short, invalid UTF-8, a member repeated (the last one counts), a member name written
// with an escape, nesting past the limit or a number past the range of doubles in a part no parser reads.
inline void damage_corpus_lines(const std::filesystem::path& home)
{
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home))
        if (entry.is_regular_file() && entry.path().extension() == ".jsonl")
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::size_t counter = 0;
    for (const std::filesystem::path& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        in.close();
        std::string out;
        std::size_t from = 0;
        while (from < text.size()) {
            std::size_t end = text.find('\n', from);
            std::string line = text.substr(from, end - from);
            from = end + 1;
            if (++counter % 40 == 0 && line.size() > 2) {
                switch ((counter / 40) % 8) {
                case 0: line.resize(line.size() / 2); break;
                case 1: line[line.size() / 2] = '\xFF'; break;
                case 2: line.insert(1, R"("message":null,)"); break;
                case 3: line.insert(line.size() - 1, R"(,"message":"gone")"); break;
                case 4: line.insert(1, R"("skip":)" + std::string(128, '[') + std::string(128, ']') + ","); break;
                case 5: line.insert(line.size() - 1, R"(,"t\u0069mestamp":"2026-02-03T04:05:06.789+02:00")"); break;
                case 6: line.insert(1, R"("x":[1e400],)"); break;
                default: line.insert(1, R"("sessionId":"ab\u002dcd\ud83d\ude00",)"); break;
                }
            }
            out += line;
            out += '\n';
        }
        std::ofstream(file, std::ios::binary | std::ios::trunc) << out;
    }
}

} // namespace veloxa::test
