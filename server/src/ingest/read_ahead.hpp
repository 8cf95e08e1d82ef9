// The threaded read-ahead of a pass: long files cut into pieces after line ends, and worker threads that read
// the files and pieces in file order, a bounded number of bytes ahead of the merge that takes their results.
#pragma once

#include "ingest/file_job.hpp"
#include "ingest/file_reader.hpp"
#include "ingest/transcript_reader.hpp"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace veloxa::ingest {

// The most threads that read a pass of short files (`ReadSplit`).
constexpr unsigned short_unit_threads = 8;
// Where the line end after a piece's nominal end is looked for, this many bytes at a time.
constexpr std::size_t line_end_search_bytes = 16 * 1024;
// A worker takes a run of consecutive small units at a time, of at most this many units and new bytes (a
// larger unit alone): over thousands of short transcripts, taking and handing back each one under the lock
// kept the workers and the merge waking each other once a file.
constexpr std::size_t units_per_run = 64;
constexpr std::int64_t run_bytes = 256 * 1024;

// What one worker reads at a time: a whole file, or one piece of a file read in pieces.
struct ReadUnit {
    std::size_t job = 0;
    const FilePieces* file = nullptr; // the file read in pieces; null for a whole file
    const Piece* piece = nullptr;
    std::int64_t bytes = 0; // new bytes, as measured
};
// The pass's reading in file order, a file's pieces in their order. Jobs whose metadata key another job
// shares have none: they are left to the merge (their metadata passes from one file to the next).
std::vector<ReadUnit> read_units(const std::vector<FileJob>& jobs, const std::vector<std::optional<FilePieces>>& pieces);

// Threads that may read, on this machine: at most `most`.
unsigned available_threads(unsigned most);

// Each long file of a pass with `to_read` bytes to read cut into pieces, when the pass reads on threads;
// none for the others.
std::vector<std::optional<FilePieces>> cut_long_files(const std::vector<FileJob>& jobs, std::int64_t to_read,
                                                      const ReadSplit& split);

// Reads the jobs on worker threads while the pass merges their results in file order. Workers take the units
// in order and stay at most `ahead_limit_bytes` of new bytes (of the files read but not merged) ahead of the
// merge, so a pass over gigabytes holds the results of a few files or pieces at a time, not of all.
class ReadAhead {
public:
    // How many threads a pass with these units is worth: none when it has too little to read.
    static unsigned threads_for(std::int64_t pending, std::size_t units, const ReadSplit& split)
    {
        const bool long_units = units > 0 && pending / static_cast<std::int64_t>(units) >= split.long_unit_bytes;
        const unsigned most = long_units ? split.most_threads : std::min(split.most_threads, short_unit_threads);
        const auto threads = static_cast<unsigned>(std::min<std::size_t>(available_threads(most), units));
        return pending < split.threads_from_bytes || threads < 2 ? 0 : threads;
    }

    // `meta` is read here, before the workers start; the merge may change it afterwards.
    ReadAhead(const std::vector<FileJob>& jobs, std::vector<ReadUnit> units, const model::CarriedMetaMap& meta,
              const std::vector<model::CustomSource>& custom_sources, unsigned threads, std::int64_t ahead_limit_bytes)
        : jobs_(jobs), units_(std::move(units)), custom_sources_(custom_sources), limit_bytes_(ahead_limit_bytes),
          slots_(units_.size()), units_of_(jobs.size())
    {
        for (std::size_t u = units_.size(); u-- > 0;) {
            const ReadUnit& unit = units_[u];
            units_of_[unit.job] = {u, units_of_[unit.job].second + 1};
            const FileJob& job = jobs[unit.job];
            if (job.meta_key.empty() || (unit.piece != nullptr && unit.piece != &unit.file->pieces.front()))
                continue; // a file read in pieces starts from its metadata in its first piece
            if (auto known = meta.find(job.meta_key); known != meta.end()) {
                slots_[u].result = std::make_unique<FileResult>();
                slots_[u].result->meta.insert(*known);
            }
        }
        for (unsigned k = 0; k < threads; ++k)
            workers_.emplace_back([this] { work(); });
    }

    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    ~ReadAhead()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        room_.notify_all();
        for (std::thread& worker : workers_)
            worker.join();
    }

    // How many units job `index` is read in: 1 for a whole file, its pieces' number, 0 for a job left to the
    // merge.
    std::size_t pieces(std::size_t index) const { return units_of_[index].second; }

    // The result of piece `piece` of job `index` (0 for a whole file), once a worker has read it; nothing for
    // the jobs left to the merge. Called for every piece of every job, in order, or `drop` in its place.
    std::optional<FileResult> take(std::size_t index, std::size_t piece = 0)
    {
        if (piece >= pieces(index))
            return std::nullopt;
        const std::size_t unit = units_of_[index].first + piece;
        std::unique_lock lock(mutex_);
        awaited_ = unit;
        done_.wait(lock, [&] { return slots_[unit].done; });
        std::unique_ptr<FileResult> result = std::move(slots_[unit].result);
        ahead_bytes_ -= units_[unit].bytes;
        const bool wake = has_room_for_waiter();
        lock.unlock();
        if (wake)
            room_.notify_one(); // a worker that takes a unit wakes the next one
        return std::move(*result);
    }

    // Hands back a result taken, once the merge is done with it: a reading thread reuses its room.
    void give_back(FileResult spent)
    {
        std::lock_guard lock(mutex_);
        if (spent_.size() < workers_.size())
            spent_.push_back(std::move(spent));
    }

    // Takes the pieces of job `index` from `piece` on, for nothing.
    void drop(std::size_t index, std::size_t piece)
    {
        for (; piece < pieces(index); ++piece)
            take(index, piece);
    }

private:
    // A job's result is held on its own: a pass over thousands of files holds a few results at a time.
    struct Slot {
        std::unique_ptr<FileResult> result; // the file's starting metadata, if any, until it is read
        bool done = false;
    };

    // Whether a worker may take the next unit, or must stop. Nothing is handed out beyond the limit unless the
    // merge waits for nothing else.
    bool has_room() const
    {
        return stopping_ || next_ >= units_.size() || ahead_bytes_ == 0 ||
               ahead_bytes_ + units_[next_].bytes <= limit_bytes_;
    }

    // Whether a worker waits for room and now has it. Every signal costs the signalling thread, the merge most
    // of all, so none is sent that would wake no one.
    bool has_room_for_waiter() const { return waiting_for_room_ > 0 && has_room(); }

    void work()
    {
        FileReader reader(custom_sources_);
        std::vector<std::unique_ptr<FileResult>> results;
        std::vector<FileResult> rooms; // results handed back, to be filled again
        while (true) {
            std::size_t first = 0;
            std::size_t end = 0;
            bool wake = false;
            {
                std::unique_lock lock(mutex_);
                ++waiting_for_room_;
                room_.wait(lock, [&] { return has_room(); });
                --waiting_for_room_;
                if (stopping_ || next_ >= units_.size())
                    return;
                // A run of units: the next one, and those after it while they are small and within the limit.
                first = next_;
                std::int64_t bytes = 0;
                do {
                    bytes += units_[next_].bytes;
                    ahead_bytes_ += units_[next_].bytes;
                    ++next_;
                } while (next_ < units_.size() && next_ - first < units_per_run &&
                         bytes + units_[next_].bytes <= run_bytes && has_room());
                end = next_;
                wake = has_room_for_waiter();
                while (!spent_.empty() && rooms.size() < end - first) {
                    rooms.push_back(std::move(spent_.back()));
                    spent_.pop_back();
                }
            }
            if (wake)
                room_.notify_one();
            results.clear();
            for (std::size_t index = first; index < end; ++index) {
                const ReadUnit& unit = units_[index];
                Slot& slot = slots_[index];
                model::CarriedMetaMap file_meta = slot.result ? std::move(slot.result->meta) : model::CarriedMetaMap{};
                FileResult room;
                if (!rooms.empty()) {
                    room = emptied(std::move(rooms.back()));
                    rooms.pop_back();
                }
                auto& result = results.emplace_back(std::make_unique<FileResult>(
                    unit.piece ? reader.read_piece(jobs_[unit.job], *unit.file, *unit.piece, file_meta, std::move(room))
                               : reader.read(jobs_[unit.job], file_meta, std::move(room))));
                result->meta = std::move(file_meta);
            }
            bool awaited = false;
            {
                std::lock_guard lock(mutex_);
                for (std::size_t index = first; index < end; ++index) {
                    slots_[index].result = std::move(results[index - first]);
                    slots_[index].done = true;
                }
                awaited = awaited_ >= first && awaited_ < end;
            }
            if (awaited)
                done_.notify_one();
        }
    }

    const std::vector<FileJob>& jobs_;
    const std::vector<ReadUnit> units_;
    const std::vector<model::CustomSource>& custom_sources_;
    const std::int64_t limit_bytes_;
    std::vector<Slot> slots_;
    std::vector<FileResult> spent_; // results the merge handed back, at most one a worker
    std::vector<std::pair<std::size_t, std::size_t>> units_of_; // per job: its first unit and their number
    std::mutex mutex_;
    std::condition_variable done_; // the slot the merge waits for was filled
    std::condition_variable room_; // the merge took a result, or a worker took a unit
    std::size_t awaited_ = 0;      // the slot the merge waits for, or waited for last
    std::size_t next_ = 0;         // the next unit to hand out
    std::int64_t ahead_bytes_ = 0; // new bytes of the units handed out and not yet taken
    unsigned waiting_for_room_ = 0; // workers waiting on `room_`
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

} // namespace veloxa::ingest
