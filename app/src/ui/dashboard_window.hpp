#pragma once

#include <QMainWindow>
#include <QUrl>

class QWebEngineView;

namespace veloxa::app {

// The one window of the dashboard pages: a web view on the server's pages, created once, hidden when closed.
class DashboardWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit DashboardWindow(QWidget* parent = nullptr);

    void load(const QUrl& url);
    QUrl requestedUrl() const { return requested_; }
    QWebEngineView* web() const { return web_; }

    // Key window, in front, the app activated.
    void bringToFront();

private:
    QWebEngineView* web_;
    QUrl requested_;
};

} // namespace veloxa::app
