#pragma once

#include "core/app_core.hpp"
#include "core/update_check.hpp"

#include <QCryptographicHash>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>



namespace veloxa::app {

// The updater: asks the maker's service for a newer version (at start-up, daily and from the menu),
// downloads it, checks its SHA-256, unpacks it and hands the swap to apply-update.sh, then quits.
// The status menu shows its state through the core; the HUD's update badges read it here and follow
// changed().
class Updater : public QObject {
    Q_OBJECT

public:
    struct Info {
        QString version;
        QString url;
        QString file;
    };

    struct Environment {
        QString updateDir;                       // empty: the user's cache folder / "Veloxa"
        QString executablePath;                  // empty: the running executable
        QStringList downloadSchemes {QStringLiteral("https")};
        QString unzip = QStringLiteral("/usr/bin/unzip");
        QString elevate = QStringLiteral("pkexec");
        std::function<void(const QUrl&)> openUrl;          // the user's default handler
        std::function<bool(const QString&, const QStringList&)> startDetached; // empty: QProcess
        std::function<void()> quit;              // empty: QCoreApplication::quit
        int quitDelayMs = 600;
    };

    Updater(AppCore& core, Environment environment, QObject* parent = nullptr);
    ~Updater() override;

    // Starts the version request; `then` (when given) receives whether a newer version is known, later.
    void checkUpdate(std::function<void(bool)> then = {});
    void checkUpdateManually();
    // Starts downloading the known update; ignored while one runs or when its address is not allowed.
    void startUpdate();
    void openUpdateURL();
    std::optional<QUrl> resolve(const QString& text) const;
    // One of the updater's menu commands.
    void perform(MenuAction action);

    const std::optional<Info>& updateInfo() const { return info_; }
    const std::optional<QString>& updateSHA() const { return sha_; }
    const QString& updatePhase() const { return phase_; }
    double updateProgress() const { return progress_; }
    bool downloading() const { return task_ != nullptr || restarting_; }
    QString updateDir() const;

Q_SIGNALS:
    // The state shown in the menu and on the badges changed.
    void changed();

private:
    void refreshUpdateUI();
    void onProgress(qint64 received, qint64 total);
    void onFinished();
    void fileArrived();
    void finishUpdate();
    void installAndRestart(const QString& zip, const QString& version);
    QString localized(const char* zh, const char* en) const { return core_.localized(zh, en); }
    bool archiveIsSafe(const QString& zip, const QString& unpack, bool& started) const;

    AppCore& core_;
    Environment env_;
    QNetworkAccessManager network_;
    std::optional<Info> info_;
    std::optional<QString> sha_;
    QString phase_;
    double progress_ = 0;
    std::unique_ptr<QNetworkAccessManager> session_;
    QPointer<QNetworkReply> task_;
    std::unique_ptr<QFile> part_;
    bool writeFailed_ = false;
    bool restarting_ = false;
};

} // namespace veloxa::app
