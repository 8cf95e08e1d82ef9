// Claude Code's two fixes of what its transcripts say: the side copies of a conversation that its side
// questions wrote into subagent files count once, as the main transcript's messages; and records of work
// started in a subdirectory are reported under the project root that the working directories of their
// project directory share.
#pragma once

#include "ingest/reader_undo.hpp"
#include "ingest/response_keys.hpp"
#include "ingest/transcript_reader.hpp"
#include "model/reader_state.hpp"
#include "model/usage_record.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veloxa::ingest {

// Claude Code's side questions (before 2.1.101) wrote a copy of the whole conversation into the session's
// subagent files: side lines that repeat the main transcript's message ids under new request ids and other
// figures. A response is one message: within a pass, a side line whose message a response counts already
// adds nothing, and the main transcript's line of a message that only a side line counted so far takes its
// place, whichever file was read first. Subagent turns have ids of their own and count as ever. The store
// applies the same rule across passes (`state::RecordWriter`).
class SideCopies {
public:
    explicit SideCopies(const ResponseList& responses)
        : responses_(responses), by_message_(responses, &message_fingerprint_of, &same_message)
    {
    }

    void reserve(std::size_t count)
    {
        by_message_.reserve(count);
        side_.reserve(count);
    }
    std::size_t room() const { return by_message_.room(); }

    // Whether a response of a key not met yet in the pass counts; a main line's response that takes the
    // place of a side line's marks that one's record as given way.
    bool admits(std::string_view key, std::uint32_t message_fingerprint, bool side)
    {
        if (!side && side_responses_ == 0)
            return true;
        const std::optional<std::size_t> first = by_message_.find(key, message_fingerprint);
        if (!first)
            return true;
        if (side)
            return false;
        if (const std::size_t record = responses_.record(*first); side_[*first] && !gave_way(record))
            given_way_.push_back(record);
        return true;
    }

    // Asks the processor for the slot where the message of a response a few records on is placed or looked for.
    void prefetch(std::uint32_t message_fingerprint) const { by_message_.prefetch(message_fingerprint); }

    // Notes the response just added to the list.
    void add_next(std::uint32_t message_fingerprint, bool side)
    {
        by_message_.add_next(message_fingerprint);
        side_.push_back(side);
        side_responses_ += side ? 1 : 0;
    }

    // Whether the record `record` is a side line's that gave way: later lines of its response add nothing.
    bool gave_way(std::size_t record) const
    {
        return !given_way_.empty() && std::find(given_way_.begin(), given_way_.end(), record) != given_way_.end();
    }

    // Takes the records that gave way out of the pass's output, with their responses; the positions of the
    // rest move up. The index no longer serves afterwards.
    void drop_given_way(ScanOutput& out);

private:
    const ResponseList& responses_;
    ResponseIndex by_message_;     // the first response of each message
    std::vector<bool> side_;       // by response: a side line's
    std::size_t side_responses_ = 0;
    std::vector<std::size_t> given_way_; // records of side lines that a main line's took the place of (few)
};

// The Claude Code project directory of a transcript: the component after the last "projects" of its path;
// none when there is no such component or nothing follows it. Components are the names between slashes
// ("." and ".." as written), read from the end.
std::optional<std::string> project_dir_of(std::string_view file_path);

// Claude Code: records of work started in a subdirectory are reported under the project root that all the
// working directories seen for the transcript's project directory share. One learner serves one file's
// records in their order.
class ProjectRootLearner {
public:
    ProjectRootLearner(const std::string& file_path, model::ProjectRoots& roots,
                       std::vector<std::pair<std::string, std::string>>& changed_roots, ReaderUndo& undo)
        : dir_(project_dir_of(file_path)), roots_(roots), changed_roots_(changed_roots), undo_(undo)
    {
    }

    void apply(model::UsageRecord& record)
    {
        // The same working directory as the record before gives the root that record left: a root is always
        // a leading run of the directory it was narrowed by, so it stays as it is.
        if (dir_ && !record.project.empty() && record.project == last_directory_) {
            if (record.project != last_root_) // often the root itself: its holders' count is left alone
                record.project = last_root_;
            return;
        }
        const bool remember = dir_ && !record.project.empty();
        model::SharedText directory = record.project;
        learn(dir_ ? *dir_ : record.project.str(), record);
        if (remember) {
            last_directory_ = std::move(directory);
            last_root_ = record.project;
        }
    }

private:
    void learn(const std::string& dir, model::UsageRecord& record);

    std::optional<std::string> dir_;
    model::ProjectRoots& roots_;
    std::vector<std::pair<std::string, std::string>>& changed_roots_;
    ReaderUndo& undo_;
    model::SharedText last_directory_; // the working directory of the last record with one
    model::SharedText last_root_;      // the root it was given
};

} // namespace veloxa::ingest
