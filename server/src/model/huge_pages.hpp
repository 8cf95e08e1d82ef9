#pragma once

#include <cstddef>

namespace veloxa::model {

// Asks the system to back the memory [data, data + bytes), not yet written, with huge pages where it has
// them: a list of a million records written once from start to end then costs a few dozen page faults in
// place of sixteen thousand. Only the whole huge pages inside the range are advised; where the system has no
// huge pages, nothing changes.
void advise_huge_pages(const void* data, std::size_t bytes) noexcept;

} // namespace veloxa::model
