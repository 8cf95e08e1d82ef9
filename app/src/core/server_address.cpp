// Where the app finds its own server: the loopback address and the port the server takes by default, the
// one constant both programs read.
#include "core/server_address.hpp"

#include "model/default_port.hpp"

namespace veloxa::app {

QString serverPortText()
{
    return QString::number(model::default_port);
}

QString serverBaseUrl()
{
    return QStringLiteral("http://127.0.0.1:") + serverPortText();
}

} // namespace veloxa::app
