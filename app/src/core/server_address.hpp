#pragma once

#include <QString>

namespace veloxa::app {

// The port the app starts its server on, as text: "8737".
QString serverPortText();

// Where the app's server answers: "http://127.0.0.1:8737", without a trailing "/".
QString serverBaseUrl();

} // namespace veloxa::app
