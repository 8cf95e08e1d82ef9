#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

namespace veloxa::app {

// One running app per user. The first start listens on a local socket in the user's runtime folder; a later
// start finds it there, asks it to show itself and quits, so that launching the app again brings back the
// running one instead of a second tray icon and a second server.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    // The socket's path for this user: $XDG_RUNTIME_DIR/veloxa-app, else a name in the temporary folder
    // that carries the user id.
    static QString defaultPath();

    explicit SingleInstance(QString path, QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when another instance answered and was asked to show itself: this one should quit. Otherwise
    // this instance starts listening and from then on reports later starts through activationRequested.
    bool handOffToRunning();

Q_SIGNALS:
    void activationRequested();

private:
    QString path_;
    QLocalServer server_;
};

} // namespace veloxa::app
