// How the settings are kept in the store: the JSON value as it was given, written compact.
#include "state/store/stored_values.hpp"

#include "model/json_text.hpp"

namespace veloxa::state {

std::string write_settings(const nlohmann::json& settings)
{
    return model::to_json_text(settings);
}

std::optional<nlohmann::json> read_settings(std::string_view text)
{
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

} // namespace veloxa::state
