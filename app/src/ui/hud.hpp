#pragma once

#include "core/hud/figure_geometry.hpp"
#include "core/hud/geometry.hpp"
#include "core/hud/live_figures.hpp"
#include "ui/hud_host.hpp"

#include <QColor>
#include <QImage>
#include <QJsonObject>
#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace veloxa::app {

class AgentDot;
class DragThroughView;
class HeatBar;
class HudBackground;
class RadialHUDView;
class RollingNumberView;

// The floating HUD: a frameless, always-on-top tool window that takes no focus, showing today's tokens as
// a rolling number, the state and hit-rate lines, the heat bar, the leaderboard line and the three busiest
// assistants; its compact (number only) and docked (a spinning bubble at the screen's right edge) forms;
// the live state behind it and the status item's running figure. The live answers arrive once a second
// (applyLive), the display tick every 0.08 s (animStep); placement and sizing follow the rows and the
// screens.
class Hud : public QObject {
    Q_OBJECT

public:
    struct Row {
        AgentDot* dot = nullptr;
        QLabel* name = nullptr;
        QLabel* val = nullptr;
        QWidget* row = nullptr;
    };

    // The live state the display tick animates from.
    struct LiveState {
        double lastTodayTotal = 0;
        double lastBurn60 = 0;        // the last live answer's tokens over the past 60 seconds (the burn rate)
        double lastAgo = 999;
        bool sawActivity = false;
        double lastLiveAt = 0;
        hud::HeatBaseline heat;
        double lastHeat = 0;
        bool lastBurst = false;
        bool useBike = false;
        double frameInterval = 0;
    };

    // What the display tick last wrote, so that it writes only changes.
    struct Shown {
        double total = 0; // the counter last shown: today's total, extrapolated at the burn rate
        double dispHeat = 0;
        QString burnText;
        qint64 heatBucket = std::numeric_limits<qint64>::min();
        bool burst = false;
        double barRatio = -1;
        double lastSmoothAt = 0;
        hud::FigureStepper figure;
    };

    explicit Hud(HudHost& host, QObject* parent = nullptr);
    ~Hud() override;

    // One good live answer (after the core took the settings and the per-agent rows).
    void applyLive(const QJsonObject& live);
    double updateHeat(qint64 burn60);
    void syncUpdateBadge();

    // The 0.08 s display tick, the 1/60 s heat smoothing step and the 1/30 s bubble timer.
    void animStep();
    void smoothStep();
    void startSpin();
    QColor burnColor(double heat) const;

    void resizeHUDToFit(bool animated);

    void showHUD();
    static QImage updateBadgeImage(double side);

    void positionHUD();
    void saveHUDPosition(hud::Point origin);
    std::optional<hud::Point> savedHUDPosition() const;
    void resetHUDPosition();
    void toggleDock();
    void toggleCompact();
    void toggleHUD();
    void hudClicked();

    // The HUD's share of the language and theme: recolour the chrome, and reset the texts that change
    // language.
    void applyThemeToHUD(bool force);
    void repaintLayerChrome(bool dark);
    void applyLocalTexts();
    void setRankLine(const QString& text, bool visible);

    // For the shell and the tests.
    QWidget* panel() const { return panel_.get(); }
    DragThroughView* contentView() const { return content_; }
    RollingNumberView* burnView() const { return burn_; }
    RadialHUDView* bubble() const { return side_; }
    QLabel* unitLabel() const { return unit_; }
    QLabel* estimateLabel() const { return estimateLabel_; }
    QLabel* statusLabel() const { return status_; }
    QLabel* captionLabel() const { return todayCap_; }
    QLabel* rateLabel() const { return rate_; }
    QLabel* rankLabel() const { return rank_; }
    QLabel* titleLabel() const { return title_; }
    HeatBar* heatBar() const { return bar_; }
    QToolButton* updateBadge() const { return updateBadge_; }
    QToolButton* updateBadgeCompact() const { return updateBadgeCompact_; }
    QToolButton* collapseButton() const { return collapseBtn_; }
    QToolButton* expandButton() const { return expandBtn_; }
    const std::vector<Row>& rows() const { return rows_; }
    const LiveState& live() const { return live_; }
    const Shown& shown() const { return shown_; }
    bool compact() const { return compact_; }
    bool docked() const { return docked_; }
    bool visible() const { return visible_; }
    bool userMoved() const { return userMoved_; }
    bool dragging() const { return dragging_; }
    bool resizing() const { return resizing_; }
    bool opaqueShapes() const { return opaqueShapes_; }
    bool smoothing() const { return smoothTimer_.isActive(); }
    bool spinning() const { return spinTimer_.isActive(); }
    hud::Rect panelFrame() const;

    static const std::vector<QColor>& agentColors();

private:
    void build();
    QLabel* makeLabel(const QString& text, double size, QFont::Weight weight);
    QToolButton* symbolButton(const QString& fallback, std::function<void()> action);
    void setSymbol(QToolButton* button, const QString& fallback);
    QToolButton* makeUpdateBadge();
    void fillRows();
    void layoutContent();
    void followCompositor();
    void updateShape();
    double fittedHeight() const;
    void setPanelFrame(const hud::Rect& frame);
    void flagsChanged(bool rebuild);
    void showFigure(hud::Gait gait, int frame, bool resting);
    QColor labelColor(int level) const;
    QString localized(const char* zh, const char* en) const;
    bool eventFilter(QObject* watched, QEvent* event) override;

    HudHost& host_;
    std::unique_ptr<QWidget> panel_;
    DragThroughView* content_ = nullptr;
    HudBackground* effect_ = nullptr;
    QWidget* stack_ = nullptr;
    QWidget* titleRow_ = nullptr;
    QLabel* title_ = nullptr;
    RollingNumberView* burn_ = nullptr;
    QLabel* unit_ = nullptr;
    QLabel* estimateLabel_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* todayCap_ = nullptr;
    HeatBar* bar_ = nullptr;
    QLabel* rate_ = nullptr;
    QLabel* rank_ = nullptr;
    std::vector<Row> rows_;
    std::vector<QWidget*> collapsible_;
    QToolButton* collapseBtn_ = nullptr;
    QToolButton* expandBtn_ = nullptr;
    QToolButton* updateBadge_ = nullptr;
    QToolButton* updateBadgeCompact_ = nullptr;
    RadialHUDView* side_ = nullptr;

    bool compact_ = false;
    bool resizing_ = false;
    bool docked_ = false;
    hud::Rect restoreFrame_;
    bool userMoved_ = false;
    bool dragging_ = false;
    bool visible_ = true;
    bool opaqueShapes_ = false;
    std::optional<bool> appliedDark_;
    std::optional<QString> appliedTheme_;

    LiveState live_;
    Shown shown_;
    QTimer smoothTimer_;
    QTimer spinTimer_;
    struct ShownFigure {
        hud::Gait gait;
        int frame;
        bool resting;
        bool operator==(const ShownFigure&) const = default;
    };
    std::optional<ShownFigure> shownFigure_;
};

} // namespace veloxa::app
