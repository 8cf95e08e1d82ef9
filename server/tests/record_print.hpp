#pragma once

#include "model/usage_record.hpp"

#include <ostream>

namespace veloxa::model {

// Readable failure output for usage records in tests.
inline void PrintTo(const UsageRecord& r, std::ostream* os)
{
    *os << "{a " << int(r.agent) << ", m " << r.model << ", t " << r.t << ", i " << r.input << ", o " << r.output
        << ", c " << r.cached << ", s " << r.session << ", p " << r.project << "}";
}

} // namespace veloxa::model
