// The dashboard window: 1280 × 860, titled "Veloxa" with the app's icon, centred, filled by a web view. Closing it only hides it;
// the next request to show it brings back the same page. Loading is left to the web view: a failed load
// shows whatever the engine shows.

#include "ui/dashboard_window.hpp"

#include "ui/app_icon.hpp"

#include <QGuiApplication>
#include <QScreen>
#include <QWebEngineView>

namespace veloxa::app {

DashboardWindow::DashboardWindow(QWidget* parent)
    : QMainWindow(parent)
    , web_(new QWebEngineView(this))
{
    setObjectName(QStringLiteral("dashboardWindow"));
    web_->setObjectName(QStringLiteral("dashboardWeb"));
    setWindowTitle(QStringLiteral("Veloxa"));
    setWindowIcon(appIcon());
    setCentralWidget(web_);
    resize(1280, 860);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect area = screen->availableGeometry();
        move(area.center() - QPoint(width() / 2, height() / 2));
    }
}

void DashboardWindow::load(const QUrl& url)
{
    requested_ = url;
    web_->load(url);
}

void DashboardWindow::bringToFront()
{
    show();
    if (isMinimized())
        showNormal();
    raise();
    activateWindow();
}

} // namespace veloxa::app
