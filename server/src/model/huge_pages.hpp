#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace veloxa::model {

// Asks the system to back the memory [data, data + bytes), not yet written, with huge pages where it has
// them: a list of a million records written once from start to end then costs a few dozen page faults in
// place of sixteen thousand. Only the whole huge pages inside the range are advised; where the system has no
// huge pages, nothing changes.
void advise_huge_pages(const void* data, std::size_t bytes) noexcept;

// Faults in the pages of a list's room, reserved and not yet written, a window ahead of where its one writer
// has come to, on a thread of its own: the first write to a fresh page, which the system zeroes first (a huge
// page takes milliseconds on a virtual machine), then costs the writer nothing. At most `window_bytes` beyond
// what is written is faulted in, so room never reached still costs no memory. Pages are faulted in without
// writing them (MADV_POPULATE_WRITE); a system without that leaves the faults to the writer.
class PagesAhead {
public:
    PagesAhead(const void* data, std::size_t bytes, std::size_t window_bytes = std::size_t{2} << 20);
    PagesAhead(const PagesAhead&) = delete;
    PagesAhead& operator=(const PagesAhead&) = delete;
    ~PagesAhead();

    // The writer has written the first `written` bytes of the room. Costs a comparison, mostly.
    void reached(std::size_t written)
    {
        if (written >= next_request_)
            request(written);
    }

private:
    void request(std::size_t written);
    void fault_in();

    char* const data_;
    const std::size_t bytes_;
    const std::size_t window_;
    std::size_t next_request_; // `reached` asks for more from here on (the writer's side only)
    std::mutex mutex_;
    std::condition_variable asked_;
    std::size_t wanted_ = 0; // the room up to here is to be faulted in
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace veloxa::model
