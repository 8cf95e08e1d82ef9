#pragma once

#include <nlohmann/json.hpp>

namespace veloxa::api {

// Applies the body of a settings change to `settings`: only when both are objects, a text `lang`, then a
// text `theme`, is copied over (added when missing); every other member and kind of value is ignored.
// Returns whether `settings` changed.
bool apply_settings_change(nlohmann::json& settings, const nlohmann::json& body);

} // namespace veloxa::api
