// The app's dashboard window under a script's control, for bench/dashboard_load.py --app: the window the
// app opens (DashboardWindow, one load of the page as the shell makes it), driven over stdin and stdout
// one JSON line at a time. Each request line is {"script": source} (run in every new document before its own
// scripts), {"load": url} or {"evaluate": expression}; each gets one answer line, {"value": result} (the
// expression's value; null when it has none). The page's renderer is a child process of this one, in its
// session, so the driver finds it as it finds the browser's.
#include "ui/dashboard_window.hpp"

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QSocketNotifier>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include <unistd.h>

#include <cstdio>

namespace {

void answer(const QJsonValue& value)
{
    QByteArray line = QJsonDocument(QJsonObject {{QStringLiteral("value"), value}}).toJson(QJsonDocument::Compact);
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void handle(veloxa::app::DashboardWindow& window, const QByteArray& line)
{
    QJsonObject request = QJsonDocument::fromJson(line).object();
    if (request.contains(QStringLiteral("script"))) {
        QWebEngineScript script;
        script.setSourceCode(request.value(QStringLiteral("script")).toString());
        script.setInjectionPoint(QWebEngineScript::DocumentCreation);
        script.setWorldId(QWebEngineScript::MainWorld);
        window.web()->page()->scripts().insert(script);
        answer(QJsonValue::Null);
    } else if (request.contains(QStringLiteral("load"))) {
        window.load(QUrl(request.value(QStringLiteral("load")).toString()));
        window.bringToFront();
        answer(QJsonValue::Null);
    } else if (request.contains(QStringLiteral("evaluate"))) {
        window.web()->page()->runJavaScript(request.value(QStringLiteral("evaluate")).toString(),
                                            [](const QVariant& result) { answer(QJsonValue::fromVariant(result)); });
    } else {
        answer(QJsonValue::Null);
    }
}

} // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    veloxa::app::DashboardWindow window;
    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &application, [&] {
        char bytes[65536];
        ssize_t got = ::read(STDIN_FILENO, bytes, sizeof bytes);
        if (got <= 0) {
            QCoreApplication::quit();
            return;
        }
        pending.append(bytes, got);
        for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
            QByteArray line = pending.left(end);
            pending.remove(0, end + 1);
            handle(window, line);
        }
    });
    return application.exec();
}
