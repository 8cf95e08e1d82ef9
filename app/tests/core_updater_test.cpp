/*
 * Drives Updater from its check through download, verification and unpacking to the launch of the
 * apply script, against fake HTTP servers on loopback. The fixture builds a core whose service
 * base points at one fake server and gives Updater an Environment whose openUrl, startDetached and
 * quit callbacks only record their calls. offer() answers /api/version and /dl/v.zip and then runs
 * a check. check() and runDownload() pump the event loop until the asynchronous work settles, and
 * afterwards each test reads updatePhase, downloading and the recorded launches. HeldDownload is a
 * separate server that stalls halfway through its answer, so a test can act in the middle of a
 * download.
 */
#include "core/updater.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>

namespace veloxa::app {
namespace {

// Lower-case hex digest; tests upper-case it, pad it or swap it to probe how Updater matches the
// offered sha256.
QByteArray sha256Hex(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

// A download server that answers one request with the head and the first half of `archive`, and sends the
// rest when told. The request may come in pieces: the answer starts once its head is complete.
struct HeldDownload {
    explicit HeldDownload(QByteArray body)
        : archive(std::move(body))
    {
        // Each connection replaces client, so sendRest only finishes the latest socket;
        // connections counts them so a test can show that no second request was made.
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            ++connections;
            client = server.nextPendingConnection();
            QObject::connect(client, &QTcpSocket::readyRead, client, [this] {
                request += client->readAll();
                // A request can arrive over several reads, so the answer waits for the blank line
                // that ends the head, and reads that come after the answer are ignored.
                if (answered || !request.contains("\r\n\r\n"))
                    return;
                answered = true;
                // Content-Length gives the full size but only half the body is written, so the
                // client keeps waiting; for a 400000-byte archive the first 200000 bytes go now.
                client->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(archive.size()) + "\r\n\r\n");
                client->write(archive.left(archive.size() / 2));
            });
        });
        // listen picks a free port when none is given, and url() reads the chosen port back.
        server.listen(QHostAddress::LocalHost);
    }

    bool listening() const { return server.isListening(); }
    // The head and the first half were written and have left the socket.
    bool sentFirstHalf() const { return answered && client && client->bytesToWrite() == 0; }
    QByteArray url() const { return "http://127.0.0.1:" + QByteArray::number(server.serverPort()) + "/v.zip"; }

    void sendRest()
    {
        // mid starts at the same halfway index that left() stopped at, so for odd sizes too the
        // two writes together give the whole archive; disconnecting then ends the response.
        client->write(archive.mid(archive.size() / 2));
        client->disconnectFromHost();
    }

    QByteArray archive;
    QTcpServer server;
    // QPointer reads null once the socket is deleted, so sentFirstHalf and sendRest never touch a
    // freed socket.
    QPointer<QTcpSocket> client;
    QByteArray request;
    bool answered = false;
    int connections = 0;
};

// Each test gets fresh fake servers, a core that reports version 1.2.3, and an Updater whose
// effects outside the process are recorded: launched collects each detached start with its
// arguments, quits counts quit calls and opened collects opened URLs.
struct UpdaterFixture : ::testing::Test {
    test::FakeHttpServer server;   // the app's own server
    test::FakeHttpServer service;  // the maker's service
    test::CoreFixture fx;
    AppCore* core = nullptr;
    std::unique_ptr<Updater> updater;
    QString cache;
    QString installed;
    QList<QStringList> launched;
    // Value that the fake startDetached returns; false makes the updater look as if it could not
    // be started.
    bool launchWorks = true;
    int quits = 0;
    QList<QUrl> opened;

    void SetUp() override
    {
        core = &fx.makeCore(server.base(), service.base());
        cache = fx.dir.filePath("cache/Veloxa");
        // The install folder's name holds a blank and quotes, so the launch arguments have to
        // carry it as one item; SetUp puts an executable Veloxa inside so it looks like the
        // running app.
        installed = fx.dir.filePath("inst 'x'/Veloxa.app");
        QDir().mkpath(installed);
        test::writeScript(installed + "/Veloxa", "exit 0\n");
        makeUpdater(installed + "/Veloxa");
    }

    void makeUpdater(const QString& executable)
    {
        Updater::Environment env;
        env.updateDir = cache;
        env.executablePath = executable;
        env.downloadSchemes = {"https", "http"}; // the fake service speaks plain http
        env.openUrl = [this](const QUrl& url) { opened.append(url); };
        env.startDetached = [this](const QString& program, const QStringList& args) {
            launched.append(QStringList {program} + args);
            return launchWorks;
        };
        env.quit = [this] { ++quits; };
        // A short quit delay lets waitFor and settle see a quit, or the lack of one, within a few
        // tens of milliseconds.
        env.quitDelayMs = 10;
        updater = std::make_unique<Updater>(*core, std::move(env));
    }

    bool check()
    {
        // checkUpdate answers through a callback, and an empty optional means it has not answered
        // yet; a timeout fails the expectation and counts as not found.
        std::optional<bool> result;
        updater->checkUpdate([&](bool found) { result = found; });
        EXPECT_TRUE(test::waitFor([&] { return result.has_value(); }));
        return result.value_or(false);
    }

    // A ZIP archive of the given folder's contents, made with zip(1).
    QByteArray zipOf(const QString& folder, const QStringList& extra = {})
    {
        // -q is quiet, -r recurses and -y stores symbolic links as links, which the unsafe-archive
        // test needs; extra flags go last, such as -D, which leaves out folder entries.
        QString zip = fx.dir.filePath("made.zip");
        // Removed first because zip adds entries to an archive that already exists instead of
        // replacing it.
        QFile::remove(zip);
        QProcess p;
        p.setWorkingDirectory(folder);
        p.start("/usr/bin/zip", QStringList {"-qry", zip, "."} + extra);
        EXPECT_TRUE(p.waitForFinished(10000));
        EXPECT_EQ(p.exitCode(), 0);
        QFile file(zip);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return file.readAll();
    }

    QByteArray goodArchive()
    {
        QString src = fx.dir.filePath("src");
        QDir().mkpath(src + "/Veloxa.app");
        test::writeScript(src + "/Veloxa.app/Veloxa", "exit 0\n");
        return zipOf(src);
    }

    void offer(const QByteArray& archive, const QByteArray& sha)
    {
        QByteArray shaMember = sha.isNull() ? QByteArray() : ",\"sha256\":\"" + sha + "\"";
        // latest is 1.3/x so that tests can see the slash become an underscore in names such as
        // Veloxa-1.3_x-mac.zip and unpack-1.3_x.
        service.answer("/api/version", R"({"latest":"1.3/x","url":"/release","file":"/dl/v.zip")" + shaMember + "}");
        service.answer("/dl/v.zip", archive);
        ASSERT_TRUE(check());
    }

    bool runDownload()
    {
        updater->startUpdate();
        // The wait ends when the download stops or a launch is recorded, because a successful run
        // keeps downloading() true until the app quits.
        return test::waitFor([&] { return !updater->downloading() || !launched.isEmpty(); });
    }
};

TEST_F(UpdaterFixture, CheckAsksWithTheVersionAndKeepsTheAnswer)
{
    service.answer("/api/version", R"({"latest":"1.10","url":"/release","sha256":"ab"})");
    QSignalSpy changed(updater.get(), &Updater::changed);
    EXPECT_TRUE(check());
    // The check sends the running version, 1.2.3, as the ver query on the version path.
    EXPECT_EQ(service.seenFor("/api/version").first().target, "/api/version?ver=1.2.3");
    ASSERT_TRUE(updater->updateInfo());
    EXPECT_EQ(updater->updateInfo()->version, "1.10");
    // The answer has no file member, so file falls back to the url, /release.
    EXPECT_EQ(updater->updateInfo()->file, "/release");
    EXPECT_EQ(updater->updateSHA(), QString("ab"));
    EXPECT_EQ(core->updateMenuState().version, QString("1.10"));
    EXPECT_GE(changed.size(), 1);

    // A failed check keeps what is known; an answer naming no newer version clears it.
    service.answer("/api/version", "not json");
    EXPECT_FALSE(check());
    EXPECT_TRUE(updater->updateInfo());
    service.answer("/api/version", R"({"latest":"1.2.3"})");
    EXPECT_FALSE(check());
    EXPECT_FALSE(updater->updateInfo());
    EXPECT_FALSE(updater->updateSHA());
    EXPECT_FALSE(core->updateMenuState().version);
}

TEST_F(UpdaterFixture, CheckRunsAtStartAndWithoutServiceSendsNothing)
{
    service.answer("/api/version", R"({"latest":"1.3"})");
    // start() alone triggers a check, which shows when updateInfo gets filled.
    core->start();
    ASSERT_TRUE(test::waitFor([&] { return updater->updateInfo().has_value(); }));

    test::CoreFixture bare;
    // Empty service base: within 100 ms checkUpdate neither sends a request nor calls back.
    AppCore& silent = bare.makeCore(server.base(), QString());
    // An empty Environment is enough here, because nothing is downloaded.
    Updater quiet(silent, {});
    bool called = false;
    quiet.checkUpdate([&](bool) { called = true; });
    test::settle(100);
    EXPECT_FALSE(called);
}

TEST_F(UpdaterFixture, ReleasePageOpensOnlyForWebAddresses)
{
    service.answer("/api/version", R"({"latest":"1.3","url":"/release"})");
    ASSERT_TRUE(check());
    updater->openUpdateURL();
    ASSERT_EQ(opened.size(), 1);
    // The relative /release is resolved against the service base before it is opened.
    EXPECT_EQ(opened[0].toString(), service.base() + "/release");
    service.answer("/api/version", R"({"latest":"1.3","url":"file:///etc/passwd"})");
    ASSERT_TRUE(check());
    updater->openUpdateURL();
    // The file: address is kept in the answer but is not a web page, so opening is skipped and the
    // count stays at one.
    EXPECT_EQ(opened.size(), 1);
}

TEST_F(UpdaterFixture, RightDigestUnpacksWritesTheScriptAndQuits)
{
    QByteArray archive = goodArchive();
    offer(archive, sha256Hex(archive).toUpper()); // the digest may come in upper case
    ASSERT_TRUE(runDownload());
    ASSERT_EQ(launched.size(), 1);
    EXPECT_EQ(updater->updatePhase(), "Restarting to finish…");
    EXPECT_TRUE(updater->downloading()); // stays set until the app has gone
    // Launch arguments: /bin/sh, the script in the cache, the installed bundle, the unpacked new
    // bundle, a value not checked here, and the cache folder as the update folder.
    QStringList args = launched[0];
    EXPECT_EQ(args[0], "/bin/sh");
    EXPECT_EQ(args[1], cache + "/apply-update.sh");
    EXPECT_EQ(args[2], installed);
    EXPECT_EQ(args[3], cache + "/unpack-1.3_x/Veloxa.app");
    EXPECT_EQ(args[5], cache);
    // The archive is kept under the file-safe version, so 1.3/x becomes 1.3_x in its name.
    EXPECT_TRUE(QFile::exists(cache + "/Veloxa-1.3_x-mac.zip"));
    // Unpacking keeps the executable bit of the app inside the archive.
    EXPECT_TRUE(QFileInfo(args[3] + "/Veloxa").isExecutable());
    EXPECT_TRUE(QFileInfo(args[1]).isExecutable());
    ASSERT_TRUE(test::waitFor([&] { return quits == 1; }));
    // A second start while the first runs changes nothing.
    updater->startUpdate();
    test::settle(50);
    // Only one download request reached the service, so the second start had no effect.
    EXPECT_EQ(service.seenFor("/dl/v.zip").size(), 1);
}

TEST_F(UpdaterFixture, RefusedDownloadsAreNotInstalled)
{
    QByteArray archive = goodArchive();
    struct Case {
        QByteArray sha;
        const char* phase;
    };
    // A digest of other data, no digest at all, and the right digest with a leading blank all stop
    // before unpacking; each case offers the same archive again.
    const Case cases[] = {
        {sha256Hex("other"), "Checksum mismatch — not installing"},
        {QByteArray(), "No checksum for this version — not installing"},
        {" " + sha256Hex(archive), "Checksum mismatch — not installing"}, // nothing is trimmed
    };
    for (const Case& c : cases) {
        offer(archive, c.sha);
        ASSERT_TRUE(runDownload());
        EXPECT_EQ(updater->updatePhase(), QString::fromUtf8(c.phase));
        EXPECT_TRUE(launched.isEmpty());
        EXPECT_FALSE(updater->downloading());
        // The refusal comes before unpacking, so no unpack folder is left behind.
        EXPECT_FALSE(QFile::exists(cache + "/unpack-1.3_x"));
    }
    EXPECT_EQ(quits, 0);
}

TEST_F(UpdaterFixture, BadArchivesEndWithTheirPhase)
{
    // An archive holding an app under another name, bytes that are not a ZIP, and a bundle holding
    // a symbolic link to /etc each end with their own phase.
    QString src = fx.dir.filePath("bad");
    QDir().mkpath(src + "/Other.app");
    test::writeScript(src + "/Other.app/Veloxa", "exit 0\n");
    QByteArray noApp = zipOf(src);
    offer(noApp, sha256Hex(noApp));
    ASSERT_TRUE(runDownload());
    EXPECT_EQ(updater->updatePhase(), "No Veloxa.app in the archive");

    QByteArray garbage = "not a zip archive";
    offer(garbage, sha256Hex(garbage));
    ASSERT_TRUE(runDownload());
    EXPECT_EQ(updater->updatePhase(), "Unpack failed");

    QString linked = fx.dir.filePath("linked");
    QDir().mkpath(linked + "/Veloxa.app");
    test::writeScript(linked + "/Veloxa.app/Veloxa", "exit 0\n");
    // zipOf passes -y, so the link is stored as a link and not as the contents of /etc.
    QFile::link("/etc", linked + "/Veloxa.app/etc");
    QByteArray withLink = zipOf(linked);
    offer(withLink, sha256Hex(withLink));
    ASSERT_TRUE(runDownload());
    EXPECT_EQ(updater->updatePhase(), "Unsafe archive — not installing");
    EXPECT_TRUE(launched.isEmpty());
    EXPECT_EQ(quits, 0);
}

TEST_F(UpdaterFixture, EntriesOutsideTheUnpackFolderAreRefused)
{
    // zip(1) keeps such names out of an archive; they are written over a harmless name of the same length.
    QString src = fx.dir.filePath("escape");
    QDir().mkpath(src + "/Veloxa.app/XX/XX");
    test::writeScript(src + "/Veloxa.app/Veloxa", "exit 0\n");
    test::writeScript(src + "/Veloxa.app/XX/XX/evil", "exit 0\n");
    // Each replacement name has the same length, so swapping the bytes keeps every offset and size
    // in the ZIP headers valid.
    const QByteArray harmless = "Veloxa.app/XX/XX/evil";
    QByteArray clean = zipOf(src, {"-D"});
    ASSERT_EQ(clean.count(harmless), 2); // local header and central directory
    // A climb to the parent folder with slashes, an absolute path, and the same climb written with
    // backslashes.
    for (const QByteArray& name : {QByteArray("Veloxa.app/../../evil"), QByteArray("/tmp/veloxa-evil-abcd"),
             QByteArray("Veloxa.app\\..\\..\\evil")}) {
        ASSERT_EQ(name.size(), harmless.size());
        QByteArray archive = clean;
        archive.replace(harmless, name);
        offer(archive, sha256Hex(archive));
        ASSERT_TRUE(runDownload());
        EXPECT_EQ(updater->updatePhase(), "Unsafe archive — not installing") << name.constData();
        // Nothing was written next to the fixture folder, and no unpack folder is left.
        EXPECT_FALSE(QFile::exists(fx.dir.filePath("evil")));
        EXPECT_FALSE(QFile::exists(cache + "/unpack-1.3_x"));
    }
    EXPECT_TRUE(launched.isEmpty());
}

TEST_F(UpdaterFixture, ScriptThatCannotBeWrittenKeepsTheAppRunning)
{
    // A folder where the script should go: writing it fails, and the app must not quit for nothing.
    ASSERT_TRUE(QDir().mkpath(cache + "/apply-update.sh"));
    QByteArray archive = goodArchive();
    offer(archive, sha256Hex(archive));
    ASSERT_TRUE(runDownload());
    EXPECT_EQ(updater->updatePhase(), "Could not start the updater");
    EXPECT_FALSE(updater->downloading());
    EXPECT_TRUE(launched.isEmpty());
    test::settle(50);
    // The quit delay is 10 ms, so 50 ms of settling would have shown a quit had one been asked
    // for.
    EXPECT_EQ(quits, 0);
    // After the failed attempt the update is offered again.
    EXPECT_EQ(core->updateMenuState().version, QString("1.3/x"));
    // downloading is cleared in the menu state as well, so the update can be started again.
    EXPECT_FALSE(core->updateMenuState().downloading);
}

TEST_F(UpdaterFixture, OnlyTheRunningVeloxaAppIsReplaced)
{
    // The executable sits in usr/bin and not inside a Veloxa.app folder, so in-place replacement
    // is refused before anything is launched.
    QString elsewhere = fx.dir.filePath("usr/bin");
    QDir().mkpath(elsewhere);
    makeUpdater(elsewhere + "/Veloxa");
    QByteArray archive = goodArchive();
    offer(archive, sha256Hex(archive));
    ASSERT_TRUE(runDownload());
    EXPECT_EQ(updater->updatePhase(), "Not installed as Veloxa.app — cannot update in place");
    EXPECT_TRUE(launched.isEmpty());
}

TEST_F(UpdaterFixture, UpdaterThatCannotStartKeepsTheAppRunning)
{
    launchWorks = false;
    QByteArray archive = goodArchive();
    offer(archive, sha256Hex(archive));
    ASSERT_TRUE(runDownload());
    EXPECT_EQ(updater->updatePhase(), "Could not start the updater");
    EXPECT_FALSE(updater->downloading());
    test::settle(50);
    EXPECT_EQ(quits, 0);
}

TEST_F(UpdaterFixture, ProgressInFivePercentStepsAndDownloadErrors)
{
    // 400000 bytes arrive over several reads, which leaves room for more than one Downloading
    // step; the digest is of other data, so the run ends with a mismatch after the download.
    QByteArray big(400000, 'z');
    offer(big, sha256Hex("x"));
    QStringList phases;
    // Records each phase text once in order, skipping changed signals that repeat the last text.
    QObject::connect(updater.get(), &Updater::changed, [&] {
        if (phases.isEmpty() || phases.last() != updater->updatePhase())
            phases.append(updater->updatePhase());
    });
    ASSERT_TRUE(runDownload());
    ASSERT_GE(phases.size(), 3);
    EXPECT_EQ(phases.first(), "Preparing…");
    EXPECT_EQ(phases.last(), "Checksum mismatch — not installing");
    for (const QString& phase : phases) {
        if (phase.startsWith("Downloading")) {
            EXPECT_TRUE(phase.endsWith("%")) << phase.toStdString();
        }
    }

    // A server that is gone: the transport error's text.
    service.answer("/api/version", R"({"latest":"1.4","file":"http://127.0.0.1:)"
            + QByteArray::number(test::deadPort()) + R"(/v.zip","sha256":"ab"})");
    // deadPort returns a port just closed with nobody listening, so the connection fails and the
    // transport error's text shows in the phase.
    ASSERT_TRUE(check());
    ASSERT_TRUE(runDownload());
    EXPECT_TRUE(updater->updatePhase().startsWith("Download failed: ")) << updater->updatePhase().toStdString();
}

TEST_F(UpdaterFixture, CheckWithoutNewerVersionDuringADownloadStopsTheInstall)
{
    HeldDownload held(goodArchive());
    ASSERT_TRUE(held.listening());
    service.answer("/api/version", R"({"latest":"1.3","file":")" + held.url() + R"(","sha256":")"
            + sha256Hex(held.archive) + R"("})");
    // The file member is an absolute address, so it points at the held server and not at the
    // service.
    ASSERT_TRUE(check());
    updater->startUpdate();
    // The head and the first half have left the server: the check below comes in the middle of the download.
    ASSERT_TRUE(test::waitFor([&] { return held.sentFirstHalf() && updater->downloading(); }));

    // The daily check now names no newer version: the offer and its digest go, the download goes on.
    service.answer("/api/version", R"({"latest":"1.2.3"})");
    EXPECT_FALSE(check());
    EXPECT_FALSE(updater->updateSHA());
    EXPECT_TRUE(updater->downloading());
    held.sendRest();
    ASSERT_TRUE(test::waitFor([&] { return !updater->downloading(); }));
    // One connection: the check in the middle did not restart the download.
    EXPECT_EQ(held.connections, 1);
    // The digest was dropped during the download, so the finished file is refused as having no
    // checksum.
    EXPECT_EQ(updater->updatePhase(), "No checksum for this version — not installing");
    // With the offer cleared, the kept archive's name uses new where the version text would go,
    // and no unpack folder is made for it.
    EXPECT_TRUE(QFile::exists(cache + "/Veloxa-new-mac.zip"));
    EXPECT_FALSE(QFile::exists(cache + "/unpack-new"));
    EXPECT_TRUE(launched.isEmpty());
}

// The app quits while the update downloads: the part read is no archive, and nothing is made of it.
TEST_F(UpdaterFixture, DroppedDuringADownloadKeepsNoArchive)
{
    HeldDownload held(QByteArray(400000, 'z')); // its first half is more than the part file buffers
    ASSERT_TRUE(held.listening());
    service.answer("/api/version", R"({"latest":"1.3","file":")" + held.url() + R"(","sha256":")"
            + sha256Hex(held.archive) + R"("})");
    ASSERT_TRUE(check());
    updater->startUpdate();
    // Waiting until bytes reach the part file makes the drop land in the middle of the download.
    ASSERT_TRUE(test::waitFor([&] { return QFileInfo(cache + "/download.part").size() > 0; }));

    // Destroying the Updater mid-download must leave no Veloxa-* archive in the cache.
    updater.reset();
    const QStringList kept = QDir(cache).entryList({"Veloxa-*"});
    EXPECT_TRUE(kept.isEmpty()) << kept.join(' ').toStdString();
    EXPECT_TRUE(launched.isEmpty());
}

TEST_F(UpdaterFixture, PlainHttpDownloadsAreRefusedByDefault)
{
    // Only updateDir is set, so the default download schemes apply; they turn away the plain http
    // file URL, startUpdate does nothing and the phase stays empty.
    Updater::Environment env;
    env.updateDir = cache;
    Updater strict(*core, std::move(env));
    service.answer("/api/version", R"({"latest":"1.3","file":"/dl/v.zip","sha256":"ab"})");
    std::optional<bool> found;
    strict.checkUpdate([&](bool f) { found = f; });
    ASSERT_TRUE(test::waitFor([&] { return found.has_value(); }));
    strict.startUpdate();
    EXPECT_FALSE(strict.downloading());
    EXPECT_EQ(strict.updatePhase(), "");
}

} // namespace
} // namespace veloxa::app
