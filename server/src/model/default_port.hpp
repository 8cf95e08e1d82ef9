#pragma once

#include <cstdint>

namespace veloxa::model {

// The loopback port the server listens on unless told otherwise; the app starts its server on it and asks it
// there.
inline constexpr std::uint16_t default_port = 8737;

} // namespace veloxa::model
