// Keeps the app to one instance per user with a local socket. A start that reaches a running instance
// writes one line, "show", and leaves; the running instance shows itself as a click on its icon would. A
// socket left behind by a crashed instance answers nobody and is replaced.

#include "core/single_instance.hpp"

#include <QDir>
#include <QLocalSocket>

#include <unistd.h>

namespace veloxa::app {

namespace {

constexpr int kConnectTimeoutMs = 500;
constexpr int kWriteTimeoutMs = 500;
const QByteArray kShowRequest = QByteArrayLiteral("show\n");

} // namespace

QString SingleInstance::defaultPath()
{
    QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir(runtime).exists())
        return QDir(runtime).filePath(QStringLiteral("veloxa-app"));
    return QDir(QDir::tempPath()).filePath(QStringLiteral("veloxa-app-") + QString::number(::getuid()));
}

SingleInstance::SingleInstance(QString path, QObject* parent)
    : QObject(parent)
    , path_(std::move(path))
{
    // Only this user may connect.
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* peer = server_.nextPendingConnection()) {
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
                if (!peer->canReadLine())
                    return;
                if (peer->readLine(64) == kShowRequest)
                    Q_EMIT activationRequested();
                peer->disconnectFromServer();
            });
        }
    });
}

SingleInstance::~SingleInstance()
{
    if (server_.isListening())
        server_.close();
}

bool SingleInstance::handOffToRunning()
{
    QLocalSocket running;
    running.connectToServer(path_);
    if (running.waitForConnected(kConnectTimeoutMs)) {
        running.write(kShowRequest);
        bool sent = running.waitForBytesWritten(kWriteTimeoutMs);
        running.disconnectFromServer();
        if (sent)
            return true;
    }
    // Nobody answers: whatever lies at the path is left from an instance that is gone.
    QLocalServer::removeServer(path_);
    server_.listen(path_);
    return false;
}

} // namespace veloxa::app
