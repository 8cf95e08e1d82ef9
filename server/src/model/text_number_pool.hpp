#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace veloxa::model {

// The numbers that name the shared texts: 1 to `most`, each held by one text at a time. A number given back
// is handed out again before any number not used yet, the last one given back first, so the numbers in use
// stay about as many and as small as the texts held at once. It takes no lock: its owner serialises calls.
class TextNumberPool {
public:
    explicit TextNumberPool(std::uint32_t most) noexcept
        : most_(most)
    {
    }

    // A number that no text holds, or nothing when all `most` numbers are held.
    std::optional<std::uint32_t> take();
    // Frees `number`, taken before and held by no text now, to be taken again.
    void give_back(std::uint32_t number) noexcept;

private:
    std::uint32_t most_;
    std::uint32_t highest_ = 0;        // the largest number handed out so far
    std::vector<std::uint32_t> free_; // numbers given back; room for every number handed out
};

} // namespace veloxa::model
