// The shared application state: its initial values. The members themselves are plain, each guarded by
// the mutex declared next to it.
#include "state/app_state.hpp"

namespace veloxa::state {

nlohmann::json AppState::default_settings()
{
    return nlohmann::json{{"lang", "sys"}, {"theme", "auto"}};
}

} // namespace veloxa::state
