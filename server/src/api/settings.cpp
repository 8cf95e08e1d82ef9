// The display settings that clients share through the server: language and theme texts, stored as given
// (the server never checks them against the lists its clients know).
#include "api/settings.hpp"

namespace veloxa::api {

bool apply_settings_change(nlohmann::json& settings, const nlohmann::json& body)
{
    if (!settings.is_object() || !body.is_object())
        return false;
    bool changed = false;
    for (const char* key : {"lang", "theme"}) {
        auto it = body.find(key);
        if (it == body.end() || !it->is_string())
            continue;
        auto current = settings.find(key);
        if (current == settings.end() || *current != *it) {
            settings[key] = *it;
            changed = true;
        }
    }
    return changed;
}

} // namespace veloxa::api
