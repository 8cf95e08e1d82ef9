// The updater's work: the version check, the download with its progress, the digest check, unpacking and
// the hand-over to apply-update.sh. Everything runs on the main thread; the unpacker is waited for there.

#include "core/updater.hpp"

#include "core/number_format.hpp"
#include "core/service.hpp"
#include "core/update_script.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTimer>

namespace veloxa::app {

namespace {

// Limit on each unzip run (name listing, link listing, unpacking): 5 × 60 × 1000 = 300000 ms, five
// minutes. A run still going after that counts as failed.
constexpr int kUnpackTimeoutMs = 5 * 60 * 1000;

} // namespace

Updater::Updater(AppCore& core, Environment environment, QObject* parent)
    : QObject(parent)
    , core_(core)
    , env_(std::move(environment))
{
    // Scheduled checks pass no callback, so their result reaches the user only through the menu
    // state and changed().
    connect(&core_, &AppCore::updateCheckDue, this, [this] { checkUpdate(); });
}

Updater::~Updater()
{
    // A download cut short here is handled no more: aborting finishes the reply at once, and its handler
    // would keep the part read as if it were the whole archive.
    if (task_) {
        disconnect(task_, nullptr, this, nullptr);
        task_->abort();
    }
}

// With no folder set, the path is the generic cache location plus "Veloxa", or the temp folder
// when there is no cache location. The folder is created if missing on each call, so callers can
// write into the returned path at once.
QString Updater::updateDir() const
{
    QString dir = env_.updateDir;
    if (dir.isEmpty()) {
        QString caches = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
        if (caches.isEmpty())
            caches = QDir::tempPath();
        dir = QDir(caches).filePath(QStringLiteral("Veloxa"));
    }
    QDir().mkpath(dir);
    return dir;
}

std::optional<QUrl> Updater::resolve(const QString& text) const
{
    // Resolves text from the version answer against the telemetry service's base URL. Every caller
    // treats an empty result as "do nothing".
    return resolveServiceUrl(text, core_.telemetry().telURL());
}

// Every visible change in this class ends here. It pushes the downloading flag, phase text and
// known version into the core's menu state, rebuilds the status menu, then emits changed() for the
// badges.
void Updater::refreshUpdateUI()
{
    AppCore::UpdateMenuState state;
    state.downloading = downloading();
    state.phase = phase_;
    if (info_)
        state.version = info_->version;
    core_.setUpdateMenuState(std::move(state));
    core_.rebuildStatusMenu();
    Q_EMIT changed();
}

// This uses the long-lived network_ manager, not the download's session_, so a check can run
// during a download. An answer that does not parse leaves info_ and sha_ as they were and skips
// the refresh. A parsed one replaces or clears both together, so the digest always belongs to the
// version shown.
void Updater::checkUpdate(std::function<void(bool)> then)
{
    auto url = serviceUrl(core_.telemetry().telURL() + QStringLiteral("/api/version?ver=") + core_.telemetry().appVersion());
    // Without a usable URL no request is made and `then` is never called.
    if (!url)
        return;
    QNetworkReply* reply = network_.get(QNetworkRequest(*url));
    connect(reply, &QNetworkReply::finished, this, [this, reply, then = std::move(then)] {
        reply->deleteLater();
        auto answer = parseVersionAnswer(reply->readAll());
        if (!answer) {
            if (then)
                then(false);
            return;
        }
        bool found = isNewerVersion(answer->latest, core_.telemetry().appVersion());
        if (found) {
            info_ = Info {answer->latest, answer->url, answer->file};
            sha_ = answer->sha256;
        } else {
            info_.reset();
            sha_.reset();
        }
        refreshUpdateUI();
        if (then)
            then(found);
    });
}

void Updater::checkUpdateManually()
{
    // When nothing newer is found, this callback adds nothing to the refresh that checkUpdate's
    // handler already made.
    checkUpdate([this](bool found) {
        if (found)
            refreshUpdateUI();
    });
}

void Updater::openUpdateURL()
{
    if (!info_)
        return;
    auto url = resolve(info_->url);
    // Only web pages: the service's answer must not open files or other handlers.
    if (!url || !isReleasePageUrl(*url) || !env_.openUrl)
        return;
    env_.openUrl(*url);
}

void Updater::perform(MenuAction action)
{
    // Menu actions not listed fall to default and are ignored, so the shell may forward every
    // updater command here.
    switch (action) {
    case MenuAction::StartUpdate:
        startUpdate();
        return;
    case MenuAction::OpenUpdateUrl:
        openUpdateURL();
        return;
    case MenuAction::CheckUpdate:
        checkUpdateManually();
        return;
    default:
        return;
    }
}

void Updater::startUpdate()
{
    // downloading() is also true while restarting_, so no second download starts after the
    // hand-over to the script.
    if (!info_ || downloading())
        return;
    // The archive address is `file` when the answer gave one, else `url`.
    QString path = info_->file.isEmpty() ? info_->url : info_->file;
    auto url = resolve(path);
    if (!url || !env_.downloadSchemes.contains(url->scheme().toLower()) || url->host().isEmpty())
        return;
    progress_ = 0;
    phase_ = localized("准备下载…", "Preparing…");
    refreshUpdateUI();

    // Data goes to download.part first, opened with Truncate, so a part left by an earlier run is
    // overwritten. It gets its final name only once complete.
    QString partPath = QDir(updateDir()).filePath(QStringLiteral("download.part"));
    part_ = std::make_unique<QFile>(partPath);
    writeFailed_ = false;
    if (!part_->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        phase_ = localized("下载失败：", "Download failed: ") + part_->errorString();
        part_.reset();
        finishUpdate();
        return;
    }
    // The session is made fresh for each download and released by finishUpdate through
    // deleteLater.
    session_ = std::make_unique<QNetworkAccessManager>();
    QNetworkRequest request(*url);
    task_ = session_->get(request);
    connect(task_, &QNetworkReply::downloadProgress, this, &Updater::onProgress);
    // Each chunk is written as it arrives. After the first short write, later chunks are read and
    // dropped, and abort() makes the reply finish so that onFinished reports the failure.
    connect(task_, &QNetworkReply::readyRead, this, [this] {
        QByteArray chunk = task_->readAll();
        if (!writeFailed_ && part_->write(chunk) != chunk.size()) {
            writeFailed_ = true;
            task_->abort();
        }
    });
    connect(task_, &QNetworkReply::finished, this, &Updater::onFinished);
    refreshUpdateUI();
}

void Updater::onProgress(qint64 received, qint64 total)
{
    // An unknown total (0 or -1) leaves the display unchanged.
    if (total <= 0)
        return;
    double x = static_cast<double>(received) / static_cast<double>(total);
    // Updates only in steps of at least 5 percentage points. With total 1000, received 30 (0.03)
    // is skipped and 60 (0.06) is shown as "Downloading 6%".
    if (x - progress_ < 0.05)
        return;
    progress_ = x;
    phase_ = localized("下载中 ", "Downloading ") + printfFixed(x * 100.0, 0) + QLatin1Char('%');
    refreshUpdateUI();
}

void Updater::onFinished()
{
    QNetworkReply* reply = task_;
    // task_ is a QPointer, so a reply already deleted reads as null here.
    if (!reply)
        return;
    reply->deleteLater();
    // Data still buffered after the last readyRead is written before flushing. It is skipped once
    // a write has failed.
    if (!writeFailed_) {
        QByteArray rest = reply->readAll();
        if (part_->write(rest) != rest.size())
            writeFailed_ = true;
    }
    // After any write or flush failure the partial file is removed, and the phase keeps the file's
    // error text for the menu.
    if (writeFailed_ || !part_->flush()) {
        phase_ = localized("下载失败：", "Download failed: ") + part_->errorString();
        part_->close();
        part_->remove();
        finishUpdate();
        return;
    }
    part_->close();
    // An error reply of the server is saved like an archive and then fails the digest; only a transfer
    // that brought no reply at all is a failed download.
    bool answered = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    if (reply->error() != QNetworkReply::NoError && !answered) {
        phase_ = localized("下载失败：", "Download failed: ") + reply->errorString();
        part_->remove();
        finishUpdate();
        return;
    }
    fileArrived();
}

void Updater::fileArrived()
{
    // The archive is named Veloxa-<version>-mac.zip, with the version passed through
    // fileSafeVersion, or "new" when no update is known.
    QString version = fileSafeVersion(info_ ? info_->version : QStringLiteral("new"));
    QString dest = QDir(updateDir()).filePath(QStringLiteral("Veloxa-") + version + QStringLiteral("-mac.zip"));
    // An archive of the same name is removed first, because QFile::rename does not replace an
    // existing file.
    QFile::remove(dest);
    if (!part_->rename(dest)) {
        phase_ = localized("下载失败：", "Download failed: ") + part_->errorString();
        part_->remove();
        finishUpdate();
        return;
    }
    part_.reset();
    // Without a digest from the version answer the archive stays on disk but is never unpacked.
    if (!sha_ || sha_->isEmpty()) {
        phase_ = localized("版本信息里没有校验值，已放弃", "No checksum for this version — not installing");
        finishUpdate();
        return;
    }
    phase_ = localized("校验安装包…", "Verifying…");
    refreshUpdateUI();

    QFile file(dest);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // addData(QIODevice*) reads the whole file into the hash.
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file)) {
        phase_ = localized("安装包无法读取，已放弃", "Cannot read the download — not installing");
        finishUpdate();
        return;
    }
    file.close();
    QString digest = QString::fromLatin1(hash.result().toHex());
    // toHex gives lower case, so the expected digest is lower-cased before comparing. Truncated
    // downloads and saved error pages stop here.
    if (digest != sha_->toLower()) {
        phase_ = localized("安装包校验失败，已放弃", "Checksum mismatch — not installing");
        finishUpdate();
        return;
    }
    installAndRestart(dest, version);
}

void Updater::finishUpdate()
{
    // Signals are cut before deletion so that no late readyRead or finished reaches this object.
    // phase_ is kept so the last message stays in the menu.
    if (task_) {
        disconnect(task_, nullptr, this, nullptr);
        task_->deleteLater();
    }
    task_ = nullptr;
    if (session_)
        session_.release()->deleteLater();
    part_.reset();
    progress_ = 0;
    refreshUpdateUI();
}

// Both listings run the same unzip before anything is extracted. `started` is false when the tool
// could not run or could not list the archive; the caller shows "Unpack failed" for that and
// "Unsafe archive" for a false return with started true.
bool Updater::archiveIsSafe(const QString& zip, const QString& unpack, bool& started) const
{
    // Names first: nothing may land outside the unpack folder, and no entry may be a symbolic link
    // (a link followed by an entry through it would write elsewhere too).
    QProcess names;
    names.start(env_.unzip, {QStringLiteral("-Z1"), zip});
    started = names.waitForStarted();
    if (!started)
        return false;
    // An archive the unpacker cannot even list is one it cannot unpack.
    if (!names.waitForFinished(kUnpackTimeoutMs) || names.exitStatus() != QProcess::NormalExit || names.exitCode() != 0) {
        started = false;
        return false;
    }
    // -Z1 prints one entry name per line.
    const QStringList entries = QString::fromUtf8(names.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Refuses absolute names, any backslash and any ".." path part. "Veloxa.app/../x" fails, but
    // "Veloxa.app/..x" passes, since only whole parts are compared.
    for (const QString& entry : entries) {
        if (entry.startsWith(QLatin1Char('/')) || entry.contains(QLatin1Char('\\')))
            return false;
        for (const QString& part : entry.split(QLatin1Char('/')))
            if (part == QLatin1String(".."))
                return false;
    }
    QProcess listing;
    listing.start(env_.unzip, {QStringLiteral("-Z"), QStringLiteral("-s"), zip});
    if (!listing.waitForStarted() || !listing.waitForFinished(kUnpackTimeoutMs) || listing.exitCode() != 0)
        return false;
    // In the -Z -s listing each entry line starts with a Unix mode string. A line beginning
    // "lrwxr-xr-x " is a symbolic link and refuses the whole archive; MultilineOption lets ^ match
    // at every line start.
    static const QRegularExpression link(QStringLiteral("^l[rwxsStT-]{9}\\s"), QRegularExpression::MultilineOption);
    if (link.match(QString::fromUtf8(listing.readAllStandardOutput())).hasMatch())
        return false;
    Q_UNUSED(unpack);
    return true;
}

void Updater::installAndRestart(const QString& zip, const QString& version)
{
    phase_ = localized("解压…", "Unpacking…");
    refreshUpdateUI();
    // Unpacking blocks the main thread for up to kUnpackTimeoutMs per unzip run. The unpack folder
    // is emptied first so files from an earlier attempt cannot mix in.
    QDir dir(updateDir());
    QString unpack = dir.filePath(QStringLiteral("unpack-") + version);
    QDir(unpack).removeRecursively();

    bool started = false;
    bool safe = archiveIsSafe(zip, unpack, started);
    if (!started) {
        phase_ = localized("解压失败", "Unpack failed");
        finishUpdate();
        return;
    }
    if (!safe) {
        phase_ = localized("安装包内容不安全，已放弃", "Unsafe archive — not installing");
        finishUpdate();
        return;
    }
    QProcess unzip;
    // -o overwrites without asking and -q silences the listing.
    unzip.start(env_.unzip, {QStringLiteral("-q"), QStringLiteral("-o"), zip, QStringLiteral("-d"), unpack});
    if (!unzip.waitForStarted() || !unzip.waitForFinished(kUnpackTimeoutMs)
        || unzip.exitStatus() != QProcess::NormalExit || unzip.exitCode() != 0) {
        phase_ = localized("解压失败", "Unpack failed");
        finishUpdate();
        return;
    }
    // Veloxa.app must sit at the top of the archive.
    QString fresh = QDir(unpack).filePath(QStringLiteral("Veloxa.app"));
    if (!QFileInfo(fresh).isDir()) {
        phase_ = localized("安装包里没有 Veloxa.app", "No Veloxa.app in the archive");
        finishUpdate();
        return;
    }

    // Only the Veloxa.app folder that holds the running executable is ever replaced.
    QString executable = env_.executablePath.isEmpty() ? QCoreApplication::applicationFilePath() : env_.executablePath;
    // The executable must be named Veloxa and lie directly in a folder named Veloxa.app. For
    // example "/opt/Veloxa.app/Veloxa" gives old = "/opt/Veloxa.app", while "/usr/bin/veloxa" is
    // refused.
    QFileInfo exe(executable);
    QString old = exe.absolutePath();
    if (QFileInfo(old).fileName() != QLatin1String("Veloxa.app") || exe.fileName() != QLatin1String("Veloxa")) {
        phase_ = localized("当前安装不在 Veloxa.app 里，无法自动更新", "Not installed as Veloxa.app — cannot update in place");
        finishUpdate();
        return;
    }

    QString scriptPath = dir.filePath(QStringLiteral("apply-update.sh"));
    // QSaveFile replaces apply-update.sh only on commit, so a failed write leaves no half-written
    // script. The permissions set next are 0755.
    QSaveFile script(scriptPath);
    bool written = script.open(QIODevice::WriteOnly) && script.write(applyUpdateScript(env_.elevate).toUtf8()) >= 0
        && script.commit();
    written = written
        && QFile::setPermissions(scriptPath,
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup
                | QFile::ReadOther | QFile::ExeOther);
    if (!written) {
        phase_ = localized("无法启动更新进程", "Could not start the updater");
        finishUpdate();
        return;
    }

    phase_ = localized("重启以完成更新…", "Restarting to finish…");
    // From here downloading() stays true, so the menu cannot start another update while the app
    // waits to quit.
    restarting_ = true;
    refreshUpdateUI();
    // The order is the one the script expects: /bin/sh reads the script path, then the installed
    // folder, new folder, this process id and update folder. Because the script is run through
    // /bin/sh, its own execute bit is not needed to launch it.
    QStringList arguments {scriptPath, old, fresh, QString::number(QCoreApplication::applicationPid()), dir.path()};
    bool launched = env_.startDetached ? env_.startDetached(QStringLiteral("/bin/sh"), arguments)
                                       : QProcess::startDetached(QStringLiteral("/bin/sh"), arguments);
    if (!launched) {
        restarting_ = false;
        phase_ = localized("无法启动更新进程", "Could not start the updater");
        finishUpdate();
        return;
    }
    // Quitting waits quitDelayMs (600 ms by default), so the event loop can still show "Restarting
    // to finish…" first.
    QTimer::singleShot(env_.quitDelayMs, this, [this] {
        if (env_.quit)
            env_.quit();
        else
            QCoreApplication::quit();
    });
}

} // namespace veloxa::app
