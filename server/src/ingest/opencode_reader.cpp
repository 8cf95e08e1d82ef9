// Reading of OpenCode's session totals (body to follow).
#include "ingest/opencode_reader.hpp"

namespace veloxa::ingest {

std::filesystem::path opencode_db_path() { return {}; }

OpenCodeScan read_opencode_db(model::OpenCodeState&, OpenCodeMode, OpenCodeWatch&) { return {}; }

OpenCodeScan read_opencode_db(model::OpenCodeState& state, OpenCodeMode mode)
{
    OpenCodeWatch watch;
    return read_opencode_db(state, mode, watch);
}

} // namespace veloxa::ingest
