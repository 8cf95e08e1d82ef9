#pragma once

namespace veloxa::app {

// Turns SIGTERM, SIGINT and SIGHUP into a clean quit of the Qt event loop (so the app's quit path runs and
// stops the server child). Call once, after the application object exists.
void quitOnTerminationSignals();

} // namespace veloxa::app
