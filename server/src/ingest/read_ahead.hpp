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

constexpr unsigned max_read_threads = 8;
// Where the line end after a piece's nominal end is looked for, this many bytes at a time.
constexpr std::size_t line_end_search_bytes = 16 * 1024;
// How far the reading threads may run ahead of the merge, in new bytes of the files read but not merged.
constexpr std::int64_t read_ahead_limit_bytes = 64 * 1024 * 1024;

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

// Threads that may read, on this machine.
unsigned available_threads();

// Each long file of a pass with `to_read` bytes to read cut into pieces, when the pass reads on threads;
// none for the others.
std::vector<std::optional<FilePieces>> cut_long_files(const std::vector<FileJob>& jobs, std::int64_t to_read,
                                                      const ReadSplit& split);

// Reads the jobs on worker threads while the pass merges their results in file order. Workers take the units
// in order and stay at most `read_ahead_limit_bytes` of new bytes ahead of the merge, so a pass over
// gigabytes holds the results of a few files or pieces at a time, not of all.
class ReadAhead {
public:
    // How many threads a pass with these units is worth: none when it has too little to read.
    static unsigned threads_for(std::int64_t pending, std::size_t units, std::int64_t threads_from_bytes)
    {
        const auto threads = static_cast<unsigned>(std::min<std::size_t>(available_threads(), units));
        return pending < threads_from_bytes || threads < 2 ? 0 : threads;
    }

    // `meta` is read here, before the workers start; the merge may change it afterwards.
    ReadAhead(const std::vector<FileJob>& jobs, std::vector<ReadUnit> units, const model::CarriedMetaMap& meta,
              const std::vector<model::CustomSource>& custom_sources, unsigned threads)
        : jobs_(jobs), units_(std::move(units)), custom_sources_(custom_sources), slots_(units_.size()),
          units_of_(jobs.size())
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
        lock.unlock();
        room_.notify_one(); // a worker that takes a unit wakes the next one
        return std::move(*result);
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

    void work()
    {
        FileReader reader(custom_sources_);
        while (true) {
            std::size_t index = 0;
            {
                std::unique_lock lock(mutex_);
                // Nothing is handed out beyond the limit unless the merge waits for nothing else.
                room_.wait(lock, [&] {
                    return stopping_ || next_ >= units_.size() || ahead_bytes_ == 0 ||
                           ahead_bytes_ + units_[next_].bytes <= read_ahead_limit_bytes;
                });
                if (stopping_ || next_ >= units_.size())
                    return;
                index = next_++;
                ahead_bytes_ += units_[index].bytes;
            }
            room_.notify_one();
            const ReadUnit& unit = units_[index];
            Slot& slot = slots_[index];
            model::CarriedMetaMap file_meta = slot.result ? std::move(slot.result->meta) : model::CarriedMetaMap{};
            auto result = std::make_unique<FileResult>(
                unit.piece ? reader.read_piece(jobs_[unit.job], *unit.file, *unit.piece, file_meta)
                           : reader.read(jobs_[unit.job], file_meta));
            result->meta = std::move(file_meta);
            bool awaited = false;
            {
                std::lock_guard lock(mutex_);
                slot.result = std::move(result);
                slot.done = true;
                awaited = index == awaited_;
            }
            if (awaited)
                done_.notify_one();
        }
    }

    const std::vector<FileJob>& jobs_;
    const std::vector<ReadUnit> units_;
    const std::vector<model::CustomSource>& custom_sources_;
    std::vector<Slot> slots_;
    std::vector<std::pair<std::size_t, std::size_t>> units_of_; // per job: its first unit and their number
    std::mutex mutex_;
    std::condition_variable done_; // the slot the merge waits for was filled
    std::condition_variable room_; // the merge took a result, or a worker took a unit
    std::size_t awaited_ = 0;      // the slot the merge waits for, or waited for last
    std::size_t next_ = 0;         // the next unit to hand out
    std::int64_t ahead_bytes_ = 0; // new bytes of the units handed out and not yet taken
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

} // namespace veloxa::ingest
