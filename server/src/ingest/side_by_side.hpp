#pragma once

#include <cstddef>
#include <functional>

namespace veloxa::ingest {

// Calls `call(k)` once for every k below `count`, spread over up to eight threads (the caller's among them),
// each taking `run` indexes at a time, and returns when every call has returned. Work of one run or less is
// called on the caller's thread alone. The calls must not depend on one another.
void side_by_side(std::size_t count, std::size_t run, const std::function<void(std::size_t)>& call);

} // namespace veloxa::ingest
