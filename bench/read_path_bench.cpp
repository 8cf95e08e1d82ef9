// Times the ways a corpus's bytes can reach reading threads, page cache warm: preads of the transcript
// reader's chunk into a buffer each thread reuses (what the reader does), and read-only maps of each file,
// faulted in as they are read, populated when mapped, or only for the files of 4 MiB or more. Each thread
// takes the next file in listing order and counts its line ends, a stand-in for the reader's own pass over
// the bytes; every way must count the same. The ways run interleaved, round after round; each prints its
// median wall and the process's CPU-seconds (user, system). Over five gigabytes of transcripts a map costs
// the system as much as the copy (each 4 KiB page is looked up and counted either way) and the maps' making
// and unmaking serialise the threads on the process's address space.
// The corpus is only read; a map of a file that someone cuts meanwhile would fault, so run it over a corpus
// that nothing writes. Run a Release build:
//   build/bench/bench/read_path_bench /tmp/vx-5g [rounds] [threads]
#include "ingest/transcript_reader.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

enum class Way { pread_chunks, map_faulted, map_populated, map_from_1_mib, map_from_4_mib };

struct WayName {
    Way way;
    const char* name;
};
constexpr WayName ways[] = {
    {Way::pread_chunks, "pread 256 KiB"},
    {Way::map_faulted, "map, faulted"},
    {Way::map_populated, "map, populated"},
    {Way::map_from_1_mib, "map >= 1 MiB, populated"},
    {Way::map_from_4_mib, "map >= 4 MiB, populated"},
};

std::size_t line_ends(const char* data, std::size_t size)
{
    std::size_t count = 0;
    const char* end = data + size;
    while (const void* found = std::memchr(data, '\n', static_cast<std::size_t>(end - data))) {
        ++count;
        data = static_cast<const char*>(found) + 1;
    }
    return count;
}

std::size_t read_in_chunks(int file, std::size_t size, char* buffer)
{
    std::size_t count = 0;
    std::size_t at = 0;
    while (true) {
        const ssize_t got = ::pread(file, buffer, veloxa::ingest::transcript_chunk_bytes, static_cast<off_t>(at));
        if (got <= 0)
            return count;
        count += line_ends(buffer, static_cast<std::size_t>(got));
        at += static_cast<std::size_t>(got);
        if (static_cast<std::size_t>(got) < veloxa::ingest::transcript_chunk_bytes && at >= size)
            return count;
    }
}

std::size_t read_mapped(int file, std::size_t size, Way way)
{
    const int flags = MAP_SHARED | (way == Way::map_populated ? MAP_POPULATE : 0);
    void* map = ::mmap(nullptr, size, PROT_READ, flags, file, 0);
    if (map == MAP_FAILED)
        return 0;
    if (way == Way::map_faulted)
        ::madvise(map, size, MADV_SEQUENTIAL);
    else if (way != Way::map_populated)
        ::madvise(map, size, MADV_POPULATE_READ); // the pages mapped at once, without a fault each
    const std::size_t count = line_ends(static_cast<const char*>(map), size);
    ::munmap(map, size);
    return count;
}

std::size_t read_all(const std::vector<std::string>& files, Way way, unsigned threads)
{
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> total{0};
    std::vector<std::jthread> workers;
    for (unsigned k = 0; k < threads; ++k)
        workers.emplace_back([&] {
            const auto buffer = std::make_unique_for_overwrite<char[]>(veloxa::ingest::transcript_chunk_bytes);
            std::size_t count = 0;
            for (std::size_t index = next++; index < files.size(); index = next++) {
                const int file = ::open(files[index].c_str(), O_RDONLY | O_CLOEXEC);
                if (file < 0)
                    continue;
                struct stat status {};
                if (::fstat(file, &status) == 0 && status.st_size > 0) {
                    const auto size = static_cast<std::size_t>(status.st_size);
                    const bool mapped = way == Way::map_faulted || way == Way::map_populated ||
                                        (way == Way::map_from_1_mib && size >= std::size_t{1} << 20) ||
                                        (way == Way::map_from_4_mib && size >= std::size_t{4} << 20);
                    count += mapped ? read_mapped(file, size, way) : read_in_chunks(file, size, buffer.get());
                }
                ::close(file);
            }
            total += count;
        });
    workers.clear();
    return total;
}

double cpu_seconds(const timeval& time)
{
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s corpus-folder [rounds] [threads]\n", argv[0]);
        return 2;
    }
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    const unsigned threads = argc > 3 ? static_cast<unsigned>(std::max(1, std::atoi(argv[3]))) : 8;
    std::vector<std::string> files;
    std::error_code error;
    for (fs::recursive_directory_iterator it(argv[1], error), end; !error && it != end; it.increment(error))
        if (it->is_regular_file(error))
            files.push_back(it->path().string());
    std::sort(files.begin(), files.end());
    std::printf("%zu files, %u threads, %d rounds\n", files.size(), threads, rounds);

    constexpr std::size_t way_count = std::size(ways);
    std::vector<std::vector<double>> walls(way_count), users(way_count), systems(way_count);
    std::vector<std::size_t> counts(way_count);
    read_all(files, Way::pread_chunks, threads); // the page cache warm
    for (int round = 0; round < rounds; ++round)
        for (std::size_t w = 0; w < way_count; ++w) {
            rusage before {};
            rusage after {};
            ::getrusage(RUSAGE_SELF, &before);
            const auto start = Clock::now();
            counts[w] = read_all(files, ways[w].way, threads);
            walls[w].push_back(std::chrono::duration<double>(Clock::now() - start).count());
            ::getrusage(RUSAGE_SELF, &after);
            users[w].push_back(cpu_seconds(after.ru_utime) - cpu_seconds(before.ru_utime));
            systems[w].push_back(cpu_seconds(after.ru_stime) - cpu_seconds(before.ru_stime));
        }
    int status = 0;
    for (std::size_t w = 0; w < way_count; ++w) {
        std::printf("%-24s median wall %.3f s, CPU %.2f s user + %.2f s system, %zu line ends\n", ways[w].name,
                    median(walls[w]), median(users[w]), median(systems[w]), counts[w]);
        if (counts[w] != counts[0])
            status = 1;
    }
    if (status != 0)
        std::fprintf(stderr, "the ways counted different line ends\n");
    return status;
}
