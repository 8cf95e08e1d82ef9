// Token-count finder.
#include "parsers/token_finder.hpp"

namespace veloxa::parsers {

TokenCounts find_token_counts(const nlohmann::json&, int)
{
    return {};
}

} // namespace veloxa::parsers
