// The floating HUD: its panel and view tree (built once, on the first show), the live state behind it,
// the display tick with its heat smoothing and bubble spin, the status item's figure, and the panel's
// placement, sizing and forms. Geometry is reasoned about in bottom-left, y-up coordinates; the screen
// adapter converts at the edge. Every view is written only when what it shows changes.

#include "ui/hud.hpp"

#include "core/hud/hud_texts.hpp"
#include "core/hud/placement.hpp"
#include "core/hud/sizing.hpp"
#include "core/number_format.hpp"
#include "ui/compositor_watch.hpp"
#include "ui/drag_through_view.hpp"
#include "ui/hud_paint.hpp"
#include "ui/hud_widgets.hpp"
#include "ui/panel_hints.hpp"
#include "ui/radial_hud_view.hpp"
#include "ui/rolling_number_view.hpp"
#include "ui/screen_geometry.hpp"
#include "ui/status_figure.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <cmath>

namespace veloxa::app {

namespace {

using namespace std::chrono_literals;

// Starting size of the panel; showHUD soon replaces the height with the fitted height of the
// visible rows, and resizeHUDToFit later adjusts both.
constexpr double kPanelWidth = 292;
constexpr double kPanelHeight = 226;
// Gap between rows of the vertical stack; fittedHeight also falls back on it when the stack has
// not been built yet.
constexpr double kStackSpacing = 5;
constexpr int kRowSpacing = 10; // the number row
// How long resizing_ stays set after an animated resize; positionHUD does nothing while it is set.
constexpr auto kResizeFlagTime = 350ms;
// How long resizing_ stays set after docking or undocking, after which the content is laid out
// again for the new frame.
constexpr auto kTransitionTime = 400ms;
constexpr int kSmoothIntervalMs = 16; // ~1/60 s
constexpr int kSpinIntervalMs = 33;   // ~1/30 s
// The update badge's side in logical pixels; updateBadgeImage's drawing is designed for this side,
// so here its scale k is exactly 1.
constexpr double kBadgeSide = 18;
// Number of assistant rows built once in build; fillRows asks for at most this many of the busiest
// assistants.
constexpr int kAgentRows = 3;
// Dynamic property holding a label's LabelLevel; applyThemeToHUD recolours only the labels that
// carry it, so status_ and rank_, which lack it, are coloured separately.
const char* const kLevelProperty = "vxLabelLevel";

// Each value is a column index into the alpha table in labelColor, so a level must stay in 0..2.
enum LabelLevel { Primary = 0, Secondary = 1, Tertiary = 2 };

} // namespace

// Colour of an assistant's dot, indexed by assistant id modulo the table's ten entries: id 12, for
// example, takes entry 2, the green.
const std::vector<QColor>& Hud::agentColors()
{
    static const std::vector<QColor> colors {
        QColor::fromRgbF(0.29f, 0.56f, 1.0f),  QColor::fromRgbF(1.0f, 0.45f, 0.16f), QColor::fromRgbF(0.22f, 0.78f, 0.35f),
        QColor::fromRgbF(0.55f, 0.40f, 1.0f),  QColor::fromRgbF(0.90f, 0.30f, 0.55f), QColor::fromRgbF(0.20f, 0.70f, 0.75f),
        QColor::fromRgbF(0.85f, 0.47f, 0.02f), QColor::fromRgbF(0.88f, 0.11f, 0.28f), QColor::fromRgbF(0.31f, 0.27f, 0.90f),
        QColor::fromRgbF(0.40f, 0.64f, 0.03f),
    };
    return colors;
}

// The spin timer only advances the bubble once build has created it; before that its ticks do
// nothing.
Hud::Hud(HudHost& host, QObject* parent) : QObject(parent), host_(host)
{
    smoothTimer_.setInterval(kSmoothIntervalMs);
    // A precise timer keeps the 16 ms smoothing steps even, since smoothStep measures the real
    // elapsed time anyway.
    smoothTimer_.setTimerType(Qt::PreciseTimer);
    connect(&smoothTimer_, &QTimer::timeout, this, &Hud::smoothStep);
    spinTimer_.setInterval(kSpinIntervalMs);
    connect(&spinTimer_, &QTimer::timeout, this, [this] {
        if (side_ != nullptr)
            side_->advance();
    });
}

Hud::~Hud() = default;

QString Hud::localized(const char* zh, const char* en) const
{
    return app::localized(host_.language(), zh, en);
}

// Uses the dark flag last applied by applyThemeToHUD, falling back on the host's current one
// before any theme was applied. Row 0 of the table is light, row 1 dark; for example a dark
// Tertiary label is white at alpha 0.25.
QColor Hud::labelColor(int level) const
{
    bool dark = appliedDark_.value_or(host_.isDarkUI());
    static constexpr float kAlphas[2][3] = {{0.85f, 0.5f, 0.26f}, {0.85f, 0.55f, 0.25f}};
    float alpha = kAlphas[dark ? 1 : 0][level];
    return dark ? QColor::fromRgbF(1, 1, 1, alpha) : QColor::fromRgbF(0, 0, 0, alpha);
}

// ---- building ----------------------------------------------------------------------------------------

QLabel* Hud::makeLabel(const QString& text, double size, QFont::Weight weight)
{
    // Plain text with no text interaction: labels show only what they are given and offer no
    // selection or links.
    auto* label = new QLabel(text);
    label->setFont(hudFont(size, weight));
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    label->setTextFormat(Qt::PlainText);
    label->setFocusPolicy(Qt::NoFocus);
    return label;
}

// Clears any icon first so that a button never shows an old image next to the new fallback text.
void Hud::setSymbol(QToolButton* button, const QString& fallback)
{
    // The platform's symbol images have no counterpart here: the button shows its fallback text.
    button->setIcon(QIcon());
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    button->setText(fallback);
}

// A 24 by 24 button whose action is moved into the slot; the connection uses this as context, so
// it goes away with the Hud. Being a button, it keeps its presses instead of starting a window
// drag.
QToolButton* Hud::symbolButton(const QString& fallback, std::function<void()> action)
{
    auto* button = new QToolButton;
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::NoFocus);
    button->setFont(hudFont(17, QFont::DemiBold));
    button->setFixedSize(24, 24);
    button->setCursor(Qt::ArrowCursor);
    setSymbol(button, fallback);
    connect(button, &QToolButton::clicked, this, [action = std::move(action)] { action(); });
    return button;
}

// Starts hidden: only syncUpdateBadge decides whether a badge shows, from the known version and
// the form. A click asks the host to start the update.
QToolButton* Hud::makeUpdateBadge()
{
    auto* badge = new QToolButton;
    badge->setAutoRaise(true);
    badge->setFocusPolicy(Qt::NoFocus);
    badge->setFixedSize(static_cast<int>(kBadgeSide), static_cast<int>(kBadgeSide));
    badge->setIconSize(QSize(static_cast<int>(kBadgeSide), static_cast<int>(kBadgeSide)));
    badge->setToolButtonStyle(Qt::ToolButtonIconOnly);
    badge->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 0; }"));
    badge->setIcon(QIcon(QPixmap::fromImage(updateBadgeImage(kBadgeSide))));
    badge->hide();
    connect(badge, &QToolButton::clicked, this, [this] { host_.startUpdate(); });
    return badge;
}

// Paints at twice the resolution with a device pixel ratio of 2, so an 18-unit badge is a 36 by 36
// pixel image drawn in 18-unit coordinates; ceil covers fractional sides. Every coordinate is
// scaled by k = side / 18.
QImage Hud::updateBadgeImage(double side)
{
    constexpr double kScale = 2;
    QImage image(static_cast<int>(std::ceil(side * kScale)), static_cast<int>(std::ceil(side * kScale)),
                 QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(kScale);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    flipToYUp(painter, side);
    double k = side / 18;
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgbF(0.0f, 0.478f, 1.0f));
    painter.drawEllipse(QRectF(0, 0, side, side));
    QPen pen(Qt::white, 1.7 * k);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    QPainterPath arrow;
    arrow.moveTo(side / 2, 11.6 * k);
    arrow.lineTo(side / 2, 5.6 * k);
    arrow.moveTo(side / 2 - 2.8 * k, 8.5 * k);
    arrow.lineTo(side / 2, 5.6 * k);
    arrow.lineTo(side / 2 + 2.8 * k, 8.5 * k);
    arrow.moveTo(5.6 * k, 3.3 * k);
    arrow.lineTo(12.4 * k, 3.3 * k);
    painter.drawPath(arrow);
    return image;
}

// Called once, from showHUD while panel_ is empty. Later steps rely on earlier ones: the plate
// lives in the content view, the stack in the plate, and the bubble is created after the plate so
// it sits above it.
void Hud::build()
{
    // 1. The panel: frameless, above ordinary windows, never taking focus or activating the app.
    panel_ = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint
                                                    | Qt::WindowDoesNotAcceptFocus);
    panel_->setObjectName(QStringLiteral("hudPanel"));
    panel_->setWindowTitle(QStringLiteral("Veloxa"));
    panel_->setAttribute(Qt::WA_ShowWithoutActivating);
    // A translucent background lets the rounded plate and the round bubble show with clear
    // corners; followCompositor covers desktops where that transparency is unavailable.
    panel_->setAttribute(Qt::WA_TranslucentBackground);
    panel_->setFocusPolicy(Qt::NoFocus);
    panel_->resize(static_cast<int>(kPanelWidth), static_cast<int>(kPanelHeight));
    // The Hud watches the panel for Resize, Show and Close; see eventFilter.
    panel_->installEventFilter(this);

    // 2. and 3. The content view and the background plate.
    content_ = new DragThroughView(panel_.get());
    content_->setObjectName(QStringLiteral("hudContent"));
    // Each secondary click asks the host for a new menu, returned as an owned pointer to the
    // content view.
    content_->menuHandler = [this] { return host_.newStatusMenu(); };
    effect_ = new HudBackground(content_);
    effect_->setObjectName(QStringLiteral("hudEffect"));

    // 4. The vertical stack of rows.
    auto* effectLayout = new QVBoxLayout(effect_);
    // The plate's inner margins; the stretch added below the stack keeps the rows at the top when
    // the panel is taller than they need.
    effectLayout->setContentsMargins(16, 14, 16, 12);
    effectLayout->setSpacing(0);
    stack_ = new QWidget(effect_);
    stack_->setObjectName(QStringLiteral("hudStack"));
    auto* stack = new QVBoxLayout(stack_);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(static_cast<int>(kStackSpacing));
    effectLayout->addWidget(stack_);
    effectLayout->addStretch(1);
    // Leading rows keep their natural width on the left; full rows stretch across the stack.
    auto addLeading = [&](QWidget* row) { stack->addWidget(row, 0, Qt::AlignLeft); };
    auto addFull = [&](QWidget* row) { stack->addWidget(row); };

    // 5. The title row.
    titleRow_ = new QWidget;
    titleRow_->setObjectName(QStringLiteral("hudTitleRow"));
    auto* title = new QHBoxLayout(titleRow_);
    title->setContentsMargins(0, 0, 0, 0);
    title->setSpacing(4);
    title_ = makeLabel(QStringLiteral("⚡ Veloxa"), 10, QFont::DemiBold);
    title_->setProperty(kLevelProperty, Secondary);
    updateBadge_ = makeUpdateBadge();
    title->addWidget(title_, 0, Qt::AlignVCenter);
    title->addStretch(1);
    title->addWidget(updateBadge_, 0, Qt::AlignVCenter);
    auto* refresh = symbolButton(QStringLiteral("⟳"), [this] { host_.refreshNow(); });
    refresh->setObjectName(QStringLiteral("hudRefresh"));
    title->addWidget(refresh, 0, Qt::AlignVCenter);
    // The collapse button sits in the title row, which the compact form hides, so the compact form
    // offers expandBtn_ in the number row instead; both toggle the same form.
    collapseBtn_ = symbolButton(QStringLiteral("▾"), [this] { toggleCompact(); });
    collapseBtn_->setObjectName(QStringLiteral("hudCollapse"));
    title->addWidget(collapseBtn_, 0, Qt::AlignVCenter);
    auto* dock = symbolButton(QStringLiteral("⇥"), [this] { toggleDock(); });
    dock->setObjectName(QStringLiteral("hudDock"));
    title->addWidget(dock, 0, Qt::AlignVCenter);
    addFull(titleRow_);

    // 6. The caption and the number row.
    burn_ = new RollingNumberView(nullptr, [this] { return host_.now(); });
    burn_->setObjectName(QStringLiteral("hudBurn"));
    burn_->setFontSize(24);
    burn_->setMaxWidth(std::numeric_limits<double>::max());
    todayCap_ = makeLabel(localized("今日已消耗", "Consumed today"), 10, QFont::DemiBold);
    todayCap_->setProperty(kLevelProperty, Tertiary);
    // Starts with the unit for a count of 0; animStep replaces it with the unit for the shown
    // count on every tick where it differs.
    unit_ = makeLabel(hud::unitText(host_.language(), compact_, 0), 13, QFont::DemiBold);
    unit_->setProperty(kLevelProperty, Primary);
    expandBtn_ = symbolButton(QStringLiteral("▸"), [this] { toggleCompact(); });
    expandBtn_->setObjectName(QStringLiteral("hudExpand"));
    expandBtn_->hide();
    // A second badge for the compact form, placed in the number row that stays visible;
    // syncUpdateBadge shows at most one of the two.
    updateBadgeCompact_ = makeUpdateBadge();
    auto* numberRow = new QWidget;
    numberRow->setObjectName(QStringLiteral("hudNumberRow"));
    auto* number = new QHBoxLayout(numberRow);
    number->setContentsMargins(0, 0, 0, 0);
    number->setSpacing(kRowSpacing);
    number->addWidget(burn_, 0, Qt::AlignVCenter);
    number->addWidget(unit_, 0, Qt::AlignVCenter);
    number->addWidget(updateBadgeCompact_, 0, Qt::AlignVCenter);
    number->addWidget(expandBtn_, 0, Qt::AlignVCenter);
    addLeading(todayCap_);
    addLeading(numberRow);

    // 7. The estimate and state lines.
    estimateLabel_ = makeLabel(QString(), 11, QFont::DemiBold);
    estimateLabel_->setProperty(kLevelProperty, Secondary);
    addLeading(estimateLabel_);
    // Hidden until applyLive produces an estimate of at least 1.
    estimateLabel_->hide();
    // status_ has no level property: its colour depends on the burst flag and is set by animStep
    // and applyThemeToHUD.
    status_ = makeLabel(localized("连接中…", "Connecting…"), 11, QFont::DemiBold);
    addLeading(status_);

    // 8. The heat bar.
    bar_ = new HeatBar;
    bar_->setObjectName(QStringLiteral("hudBar"));
    bar_->setTrackColor(QColor::fromRgbF(1, 1, 1, 0.12f));
    bar_->setFillColor(Qt::gray);
    // The bar starts empty and grey; smoothStep and animStep take over its scale and fill once
    // heat arrives.
    bar_->setScale(0);
    addFull(bar_);

    // 9. The hit rate and the rank.
    rate_ = makeLabel(localized("今日命中率 -", "Hit rate -"), 11, QFont::DemiBold);
    rate_->setProperty(kLevelProperty, Primary);
    addLeading(rate_);
    rank_ = makeLabel(QString(), 11, QFont::DemiBold);
    addLeading(rank_);
    // Hidden until setRankLine asks for it; its colour is a fixed violet set in applyThemeToHUD.
    rank_->hide();

    // 10. The three assistant rows.
    for (int k = 0; k < kAgentRows; ++k) {
        Row row;
        row.dot = new AgentDot;
        row.name = makeLabel(QStringLiteral("-"), 11, QFont::Medium);
        row.name->setProperty(kLevelProperty, Primary);
        row.val = makeLabel(QStringLiteral("-"), 11, QFont::Normal);
        row.val->setProperty(kLevelProperty, Primary);
        row.val->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        row.val->setFixedWidth(158);
        row.row = new QWidget;
        row.row->setObjectName(QStringLiteral("hudAgentRow%1").arg(k));
        auto* layout = new QHBoxLayout(row.row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(7);
        layout->addWidget(row.dot, 0, Qt::AlignVCenter);
        layout->addWidget(row.name, 0, Qt::AlignVCenter);
        layout->addStretch(1);
        layout->addWidget(row.val, 0, Qt::AlignVCenter);
        addFull(row.row);
        // Row holds only widget pointers, so the copy in rows_ refers to the same widgets the
        // layout owns.
        rows_.push_back(row);
    }

    // 11. What the compact form hides.
    collapsible_ = {titleRow_, todayCap_, estimateLabel_, status_, bar_, rate_, rank_};
    for (const Row& row : rows_)
        collapsible_.push_back(row.row);

    // 12. The badges.
    syncUpdateBadge();

    // 13. Clicks and drags of the content view.
    content_->clickHandler = [this] { hudClicked(); };
    // dragging_ spans from the press to its settling; resizeHUDToFit and positionHUD skip their
    // work in between so they do not fight the pointer.
    content_->dragBeganHandler = [this] { dragging_ = true; };
    content_->dragSettledHandler = [this] { dragging_ = false; };
    // A drag while docked is not saved as the floating position. The first saved drag also sets
    // userMoved_ and reports the flags with rebuild set; later drags only save the origin.
    content_->dragMovedHandler = [this](hud::Point origin) {
        if (docked_)
            return;
        bool wasMoved = userMoved_;
        userMoved_ = true;
        saveHUDPosition(origin);
        if (!wasMoved)
            flagsChanged(true);
    };

    // 14. The docked bubble above the plate, hidden.
    side_ = new RadialHUDView(content_, [this] { return host_.now(); });
    side_->setObjectName(QStringLiteral("hudSide"));
    side_->hide();
    side_->onClick = [this] { toggleDock(); };
    side_->menuHandler = [this] { return host_.newStatusMenu(); };

    // Without a compositor the transparent parts would show black: opaque shapes and a window mask then,
    // following a compositor that starts or stops later.
    connect(&CompositorWatch::instance(), &CompositorWatch::changed, this, &Hud::followCompositor);
    // Applied once now for the current state; the connection above follows later changes.
    followCompositor();

    layoutContent();

    // The status item starts on the run's resting frame.
    showFigure(hud::Gait::Run, 0, true);
}

void Hud::showFigure(hud::Gait gait, int frame, bool resting)
{
    // A moving frame is set only when another one is on show; a resting frame carries the update dot when
    // a newer version is known (drawn after tinting, so that the dot keeps its colours).
    ShownFigure figure {gait, frame, resting};
    // A moving frame equal to the shown one is skipped; a resting frame is always pushed, since
    // whether a newer version is known can change while the frame stays the same.
    if (!resting && shownFigure_ && *shownFigure_ == figure)
        return;
    shownFigure_ = figure;
    host_.setStatusImage(StatusFigure::trayIcon(gait, frame, desktopPanelShade(), resting && host_.updateVersion().has_value()));
}

// Content view, plate and bubble all cover the whole panel, so each panel resize lays them out
// again and rebuilds the mask for the new size.
void Hud::layoutContent()
{
    if (!panel_)
        return;
    QRect bounds(QPoint(0, 0), panel_->size());
    content_->setGeometry(bounds);
    effect_->setGeometry(bounds);
    side_->setGeometry(bounds);
    updateShape();
}

void Hud::followCompositor()
{
    if (!panel_)
        return;
    // With no active compositor the plate and bubble draw opaque and the panel is cut to their
    // shape by a window mask in updateShape.
    bool opaque = !CompositorWatch::instance().active();
    effect_->setOpaque(opaque);
    side_->setOpaque(opaque);
    opaqueShapes_ = opaque;
    updateShape();
}

void Hud::updateShape()
{
    if (!panel_)
        return;
    // With a compositor the mask is removed, and only when one is set, so that a mask is not
    // cleared on every call.
    if (!opaqueShapes_) {
        if (!panel_->mask().isEmpty())
            panel_->clearMask();
        return;
    }
    // Docked, the window is cut to the bubble's disc; floating, to the plate's outline at the
    // panel's size. The path is flattened to an integer polygon, so curved edges become pixel
    // steps.
    QPainterPath shape = docked_ ? side_->discShape() : HudBackground::outline(QSizeF(panel_->size()));
    panel_->setMask(QRegion(shape.toFillPolygon().toPolygon()));
}

bool Hud::eventFilter(QObject* watched, QEvent* event)
{
    if (!panel_ || watched != panel_.get())
        return QObject::eventFilter(watched, event);
    switch (event->type()) {
    // setPanelFrame and every other size change of the panel arrive here, keeping layers and mask
    // in step with the frame.
    case QEvent::Resize:
        layoutContent();
        break;
    case QEvent::Show:
        // Whoever shows the panel (the HUD, or the shell bringing a hidden app back), it is the floating
        // panel: the hints go on before the window is mapped and once more after the manager mapped it.
        applyPanelHints(*panel_);
        // The queued second pass runs after the window is mapped, and only if the panel still
        // exists and is still visible.
        QMetaObject::invokeMethod(this, [this] {
            if (panel_ && panel_->isVisible())
                applyPanelHints(*panel_);
        }, Qt::QueuedConnection);
        break;
    case QEvent::Close:
        // The app's own close, as its quit closes every window first, goes through: refusing it would
        // cancel the quit.
        if (!event->spontaneous())
            break;
        // The window manager's close (its menu, a taskbar, a key): the panel is never destroyed that way.
        // Where the menu can hide the HUD the close does the same, so the menu's tick follows; where the
        // HUD is the only way back to the app the close is refused.
        event->ignore();
        if (visible_ && host_.hudCanHide())
            toggleHUD();
        return true;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

// ---- live answers -------------------------------------------------------------------------------------

double Hud::updateHeat(qint64 burn60)
{
    // The heat object turns the 60-second burn into a heat value; lastHeat is the target that
    // smoothStep moves the shown heat toward.
    live_.lastHeat = live_.heat.update(burn60);
    return live_.lastHeat;
}

void Hud::applyLive(const QJsonObject& answer)
{
    hud::LiveReading reading = hud::readLive(answer);
    Language language = host_.language();
    // An answer without a last-activity age counts as no activity, and the age then takes the
    // fixed no-activity value for every text below.
    live_.sawActivity = reading.lastAgo.has_value();
    hud::Seconds age = reading.lastAgo.value_or(hud::kNoActivityAge);
    // The figure's frame interval follows the 10-second burn; animStep's figure tick reads it.
    live_.frameInterval = hud::frameIntervalFor(reading.burn10);

    live_.lastTodayTotal = static_cast<double>(reading.todayTotal);
    live_.lastBurn60 = static_cast<double>(reading.burn60);
    live_.lastAgo = age.count();
    // The time stamp of this answer: animStep extrapolates the counter and the bubble's idle time
    // from it.
    live_.lastLiveAt = host_.now();

    // The estimate is computed even in the compact form, so that its text is ready when the form
    // expands.
    double estimate = hud::estimatedTokens(reading.burn60, age.count());
    if (estimateLabel_ != nullptr) {
        estimateLabel_->setText(hud::estimateText(language, estimate));
        estimateLabel_->setHidden(estimate < 1 || compact_);
    }

    updateHeat(reading.burn60);
    // A burst needs at least one token in both the last 10 and the last 60 seconds.
    live_.lastBurst = reading.burn10 >= 1 && reading.burn60 >= 1;
    // The choice between bike and run depends on the previous choice as well as on the new heat.
    live_.useBike = hud::nextUseBike(live_.useBike, live_.lastHeat);

    if (status_ != nullptr)
        status_->setText(hud::statusLine(language, live_.lastBurst, reading.active, reading.burn60, live_.sawActivity, age));
    if (rate_ != nullptr)
        rate_->setText(hud::rateLine(language, reading.todayCached, reading.todayInput, reading.burn60));
    fillRows();

    // Not forced: the theme is re-applied only when the dark mode or the theme preference changed
    // since the last application.
    applyThemeToHUD(false);

    // A press whose release never arrived is settled now.
    if (dragging_ && !(QGuiApplication::mouseButtons() & Qt::LeftButton) && content_ != nullptr)
        content_->settle();

    // The resize comes before placement so that placement works on the new frame.
    resizeHUDToFit(false);
    positionHUD();
}

void Hud::fillRows()
{
    if (rows_.empty())
        return;
    QStringList names = host_.agentNames();
    std::vector<std::array<qint64, 4>> table = host_.todayPerAgent();
    // The table is cut to the number of names, so ids that have no name are dropped before the
    // busiest are picked.
    if (table.size() > static_cast<std::size_t>(names.size()))
        table.resize(static_cast<std::size_t>(names.size()));
    std::vector<int> busiest = hud::busiestAgents(table, kAgentRows);
    Language language = host_.language();
    for (std::size_t k = 0; k < rows_.size(); ++k) {
        const Row& row = rows_[k];
        // Rows beyond the picked assistants are hidden: with two assistants in use, the third row
        // hides.
        if (k >= busiest.size()) {
            row.row->hide();
            continue;
        }
        int id = busiest[k];
        // A filled row follows the form, staying hidden in the compact form even though it has
        // data.
        row.row->setHidden(compact_);
        row.dot->setColor(agentColors()[static_cast<std::size_t>(id) % agentColors().size()]);
        row.name->setText(names[id]);
        row.val->setText(hud::agentValue(language, table[static_cast<std::size_t>(id)]));
    }
}

void Hud::syncUpdateBadge()
{
    std::optional<QString> version = host_.updateVersion();
    QString phase = host_.updatePhase();
    std::optional<QString> tooltip = hud::updateTooltip(host_.language(), version, phase);
    QImage image = updateBadgeImage(kBadgeSide);
    // A non-empty phase means an update is running or has reported; the badge is redrawn at half
    // opacity on a copy with the same pixel ratio, so it keeps its logical size.
    if (!phase.isEmpty()) {
        // Half transparent while an update is under way or has just reported.
        QImage faded(image.size(), QImage::Format_ARGB32_Premultiplied);
        faded.setDevicePixelRatio(image.devicePixelRatio());
        faded.fill(Qt::transparent);
        QPainter painter(&faded);
        painter.setOpacity(0.5);
        painter.drawImage(QPointF(0, 0), image);
        painter.end();
        image = faded;
    }
    for (auto [badge, shownInCompact] : {std::pair {updateBadge_, false}, std::pair {updateBadgeCompact_, true}}) {
        if (badge == nullptr)
            continue;
        // Both badges need a known version; the title-row badge shows only in the full form and
        // the number-row badge only in the compact form. With a version and compact_ set, only
        // updateBadgeCompact_ shows.
        badge->setHidden(!(version.has_value() && compact_ == shownInCompact));
        badge->setProperty("vxFaded", !phase.isEmpty());
        badge->setToolTip(tooltip.value_or(QString()));
        badge->setIcon(QIcon(QPixmap::fromImage(image)));
    }
}

// Does nothing before build; otherwise sets the rank text and its visibility together.
void Hud::setRankLine(const QString& text, bool visible)
{
    if (rank_ == nullptr)
        return;
    rank_->setText(text);
    rank_->setHidden(!visible);
}

// ---- display tick ---------------------------------------------------------------------------------------

QColor Hud::burnColor(double heat) const
{
    return toQColor(hud::burnColor(heat, host_.isDarkUI()));
}

void Hud::animStep()
{
    double now = host_.now();
    Language language = host_.language();

    // 2. to 4. The counter, extrapolated, and its unit.
    shown_.total = hud::extrapolatedTotal(live_.lastTodayTotal, live_.lastBurn60, live_.lastAgo, now - live_.lastLiveAt);
    // The shown total is the last total plus the burn extrapolated over the time since the last
    // answer, rounded and made a safe integer before formatting.
    qint64 n = safeInt(std::round(shown_.total));
    QString text = fmtGrouped(n);
    // If grouped formatting gives no text, the plain number is shown instead.
    if (text.isEmpty())
        text = QString::number(n);
    QString unit = hud::unitText(language, compact_, n);

    // 5. and 6. The counter's text and its unit into their labels, each only when it changed; the compact
    // form hides the unit.
    if (text != shown_.burnText) {
        shown_.burnText = text;
        if (burn_ != nullptr)
            burn_->setText(text);
    }
    if (unit_ != nullptr) {
        if (unit_->text() != unit)
            unit_->setText(unit);
        if (unit_->isHidden() != compact_)
            unit_->setHidden(compact_);
    }

    // 7. Smoothing runs only while the shown heat is still moving.
    if (std::abs(live_.lastHeat - shown_.dispHeat) >= hud::kHeatSnap) {
        if (!smoothTimer_.isActive()) {
            // Restarting the timer resets the smoothing clock, so the first step's dt is one
            // interval rather than the time since smoothing last stopped.
            shown_.lastSmoothAt = now;
            smoothTimer_.start();
        }
    } else {
        smoothTimer_.stop();
    }

    // 8. and 9. Colours, when the heat moved by a bucket or the burst flag changed.
    QColor color = burnColor(shown_.dispHeat);
    // Colours are rewritten only when the heat crosses into another bucket; applyThemeToHUD resets
    // the stored bucket so that the next tick repaints.
    qint64 bucket = hud::heatBucket(shown_.dispHeat);
    if (bucket != shown_.heatBucket) {
        shown_.heatBucket = bucket;
        if (burn_ != nullptr)
            burn_->setTextColor(color);
        if (bar_ != nullptr) {
            bool dark = host_.isDarkUI();
            // At or below the grey heat the bar is a neutral grey, 0.45 in the dark theme and 0.78
            // in the light; the same rule is in repaintLayerChrome.
            bar_->setFillColor(shown_.dispHeat > hud::kBarGreyHeat ? color
                                                                   : QColor::fromRgbF(dark ? 0.45f : 0.78f, dark ? 0.45f : 0.78f,
                                                                                      dark ? 0.45f : 0.78f));
        }
    }
    if (live_.lastBurst != shown_.burst) {
        shown_.burst = live_.lastBurst;
        if (status_ != nullptr) {
            QPalette palette = status_->palette();
            palette.setColor(QPalette::WindowText, live_.lastBurst ? color : labelColor(Secondary));
            status_->setPalette(palette);
        }
    }

    // 10. The docked bubble.
    if (docked_ && side_ != nullptr) {
        side_->setColor(color);
        side_->setBurn(live_.lastBurn60);
        // The bubble's idle time is the age reported by the last answer plus the time since that
        // answer arrived.
        side_->setIdleFor(live_.lastAgo + (now - live_.lastLiveAt));
        side_->setText(abbrevAuto(n, language));
        // The spin timer runs only while the bubble is still moving, and is restarted when it
        // moves again.
        if (side_->isAtRest())
            spinTimer_.stop();
        else if (!spinTimer_.isActive())
            startSpin();
    }

    // 11. The status item's figure.
    hud::Gait gait = live_.useBike ? hud::Gait::Bike : hud::Gait::Run;
    // The tick returns a step only when a new frame is due; a resting step always shows frame 0.
    if (std::optional<hud::FigureStep> step = shown_.figure.tick(live_.frameInterval, hud::frameCount(gait)))
        showFigure(gait, step->resting ? 0 : step->frame, step->resting);
}

void Hud::smoothStep()
{
    double now = host_.now();
    // Uses the real time since the last step, so late timer ticks still move the heat by the right
    // amount.
    double dt = now - shown_.lastSmoothAt;
    shown_.lastSmoothAt = now;
    shown_.dispHeat = hud::smoothHeat(shown_.dispHeat, live_.lastHeat, dt);
    // The bar is rescaled only when its ratio changes enough to return a new value, and never
    // below the minimum scale, so an empty bar keeps a sliver.
    if (std::optional<double> ratio = hud::barRatioChange(shown_.dispHeat, shown_.barRatio)) {
        shown_.barRatio = *ratio;
        if (bar_ != nullptr)
            bar_->setScale(std::max(*ratio, hud::kBarMinScale));
    }
    // The timer stops once the shown heat equals the target; animStep starts it again when they
    // drift apart.
    if (shown_.dispHeat == live_.lastHeat)
        smoothTimer_.stop();
}

void Hud::startSpin()
{
    spinTimer_.start();
}

// ---- sizing ---------------------------------------------------------------------------------------------

double Hud::fittedHeight() const
{
    // Before build there are no rows, so the fitted height comes from the spacing and form alone.
    if (stack_ == nullptr)
        return hud::fittedHeight(nullptr, kStackSpacing, compact_);
    std::vector<hud::StackRow> rows;
    QLayout* layout = stack_->layout();
    for (int i = 0; i < layout->count(); ++i) {
        QWidget* widget = layout->itemAt(i)->widget();
        if (widget == nullptr)
            continue;
        // For each widget in the stack: whether it is hidden, whether it is the estimate line, and
        // its preferred and minimum heights; layout items without a widget are skipped.
        rows.push_back({widget->isHidden(), widget == estimateLabel_, static_cast<double>(widget->sizeHint().height()),
                        static_cast<double>(widget->minimumSizeHint().height())});
    }
    return hud::fittedHeight(&rows, layout->spacing(), compact_);
}

hud::Rect Hud::panelFrame() const
{
    // The panel's frame in y-up coordinates, or an empty rectangle before build.
    return panel_ ? ScreenGeometry::toYUp(panel_->geometry()) : hud::Rect {};
}

void Hud::setPanelFrame(const hud::Rect& frame)
{
    if (panel_)
        ScreenGeometry::setFrame(*panel_, frame);
}

void Hud::resizeHUDToFit(bool animated)
{
    // Nothing is resized before build, while docked (the bubble has its own frame) or mid-drag.
    if (!panel_ || docked_ || dragging_)
        return;
    double height = fittedHeight();
    std::optional<double> stackWidth;
    if (stack_ != nullptr) {
        // Activating the layout first makes its size hint reflect rows that were just shown or
        // hidden.
        stack_->layout()->activate();
        stackWidth = stack_->layout()->sizeHint().width();
    }
    hud::Rect current = panelFrame();
    double width = hud::fittedWidth(stackWidth, compact_, current.width);
    std::optional<hud::Rect> frame = hud::resizedFrame(current, height, width);
    // With no new frame returned, the panel keeps its current frame.
    if (!frame)
        return;
    if (animated) {
        // The frame changes at once; the flag keeps placement away for the time the platform would animate.
        resizing_ = true;
        setPanelFrame(*frame);
        host_.after(kResizeFlagTime, this, [this] { resizing_ = false; });
    } else {
        setPanelFrame(*frame);
    }
}

// ---- showing and placing --------------------------------------------------------------------------------

void Hud::showHUD()
{
    // The first show builds the panel.
    if (!panel_)
        build();
    if (!docked_) {
        hud::Rect frame = panelFrame();
        // The height is fitted to the visible rows before any saved position is applied, so the
        // clamp below uses the real size.
        setPanelFrame({frame.x, frame.y, frame.width, fittedHeight()});
        if (std::optional<hud::Point> saved = savedHUDPosition()) {
            // A saved position counts as a user move, so positionHUD keeps the panel there instead
            // of using the default placement.
            userMoved_ = true;
            hud::Rect now = panelFrame();
            hud::Point origin = DragThroughView::clampToVisibleUnion(*saved, now.size());
            setPanelFrame({origin.x, origin.y, now.width, now.height});
        }
    }
    // Forced, so a shown panel always carries the current colours even if nothing changed since
    // the last application.
    applyThemeToHUD(true);
    positionHUD();
    panel_->show();
    panel_->raise();
    visible_ = true;
    flagsChanged(false);
}

void Hud::positionHUD()
{
    // Skipped before build, during an animated resize or transition, while docked and mid-drag.
    if (!panel_ || resizing_ || docked_ || dragging_)
        return;
    hud::Rect frame = panelFrame();
    // A panel the user placed is only pulled back inside the screens; otherwise the default
    // placement is used when one is available.
    if (userMoved_) {
        hud::Point p = DragThroughView::clampToVisibleUnion(frame.origin(), frame.size());
        if (!(p == frame.origin()))
            setPanelFrame({p.x, p.y, frame.width, frame.height});
        return;
    }
    if (std::optional<hud::Point> p = hud::defaultPlacement(ScreenGeometry::screens(), frame))
        setPanelFrame({p->x, p->y, frame.width, frame.height});
}

void Hud::saveHUDPosition(hud::Point origin)
{
    host_.saveHudPosition(origin);
}

std::optional<hud::Point> Hud::savedHUDPosition() const
{
    return host_.savedHudPosition();
}

void Hud::resetHUDPosition()
{
    // Forgets the saved origin and the user move, so the next placement is the default one.
    host_.forgetHudPosition();
    userMoved_ = false;
    if (panel_ && !docked_) {
        // resizing_ is cleared first so that positionHUD is not skipped by a pending animation;
        // the new frame becomes the one undocking restores.
        resizing_ = false;
        positionHUD();
        restoreFrame_ = panelFrame();
        flagsChanged(true);
        return;
    }
    flagsChanged(false);
}

// Docking remembers the floating frame, swaps the plate for the spinning bubble and moves to the
// docked frame; undocking reverses that. In both directions resizing_ blocks placement for the
// transition time, and the delayed step checks that the panel still exists.
void Hud::toggleDock()
{
    if (!panel_)
        return;
    bool wasDocked = docked_;
    docked_ = !docked_;
    std::vector<hud::Screen> screens = ScreenGeometry::screens();
    if (!wasDocked) {
        restoreFrame_ = panelFrame();
        effect_->hide();
        side_->show();
        side_->raise();
        side_->resetClock();
        startSpin();
        resizing_ = true;
        setPanelFrame(hud::dockedFrame(screens));
        host_.after(kTransitionTime, this, [this] {
            if (!panel_)
                return;
            resizing_ = false;
            layoutContent();
        });
    } else {
        spinTimer_.stop();
        side_->hide();
        effect_->show();
        side_->raise();
        layoutContent();
        // The restored width is the remembered one; the height is fitted again, since rows may
        // have changed while docked.
        double width = restoreFrame_.width;
        double height = fittedHeight();
        hud::Point origin = hud::undockedOrigin(screens, restoreFrame_, {width, height}, userMoved_, panelFrame().origin());
        resizing_ = true;
        setPanelFrame({origin.x, origin.y, width, height});
        host_.after(kTransitionTime, this, [this] {
            if (!panel_)
                return;
            resizing_ = false;
            layoutContent();
            // After the transition the undocked panel is fitted and placed like any floating
            // panel.
            resizeHUDToFit(false);
            positionHUD();
        });
    }
    flagsChanged(true);
}

void Hud::toggleCompact()
{
    compact_ = !compact_;
    // The loop shows every collapsible view on expand; the lines below then hide the estimate and
    // rank lines again when they have no text.
    for (QWidget* view : collapsible_)
        view->setHidden(compact_);
    if (compact_) {
        if (estimateLabel_ != nullptr)
            estimateLabel_->hide();
        if (status_ != nullptr)
            status_->hide();
    } else {
        if (estimateLabel_ != nullptr)
            estimateLabel_->setHidden(estimateLabel_->text().isEmpty());
        if (rank_ != nullptr)
            rank_->setHidden(rank_->text().isEmpty());
    }
    if (collapseBtn_ != nullptr)
        setSymbol(collapseBtn_, compact_ ? QStringLiteral("▸") : QStringLiteral("▾"));
    if (expandBtn_ != nullptr)
        expandBtn_->setHidden(!compact_);
    // Moves the update badge to the row that stays visible in the new form.
    syncUpdateBadge();
    // The size change is animated, so positionHUD is held off for kResizeFlagTime.
    resizeHUDToFit(true);
    flagsChanged(false);
}

void Hud::toggleHUD()
{
    // Hiding stops the spin timer; showing again restarts it only when docked.
    if (visible_) {
        if (panel_)
            panel_->hide();
        visible_ = false;
        spinTimer_.stop();
    } else {
        showHUD();
        if (docked_)
            startSpin();
    }
    flagsChanged(true);
}

void Hud::hudClicked()
{
    // In the compact form a click expands the panel; in the full form it opens the dashboard at
    // its root path.
    if (compact_)
        toggleCompact();
    else
        host_.showDashboard(QStringLiteral("/"));
}

void Hud::flagsChanged(bool rebuild)
{
    // Reports the four flags to the host, passing along whether this change asks for a rebuild.
    host_.hudFlagsChanged({visible_, compact_, docked_, userMoved_}, rebuild);
}

// ---- theme and language ---------------------------------------------------------------------------------

void Hud::applyThemeToHUD(bool force)
{
    if (!panel_ || effect_ == nullptr)
        return;
    bool dark = host_.isDarkUI();
    QString theme = host_.themePref();
    // Without force, nothing is done while both the dark mode and the theme preference are the
    // same as last applied.
    if (!force && appliedDark_ == dark && appliedTheme_ == theme)
        return;
    appliedDark_ = dark;
    appliedTheme_ = theme;

    effect_->setLook(dark, dark ? QColor::fromRgbF(0, 0, 0, 0.22f) : QColor::fromRgbF(1, 1, 1, 0.25f),
                     QColor::fromRgbF(1, 1, 1, dark ? 0.12f : 0.2f));
    // Only labels with a level property are recoloured here; status_ and rank_ get their own
    // colours below.
    for (QLabel* label : panel_->findChildren<QLabel*>()) {
        QVariant level = label->property(kLevelProperty);
        if (!level.isValid())
            continue;
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, labelColor(level.toInt()));
        label->setPalette(palette);
    }
    for (QToolButton* button : panel_->findChildren<QToolButton*>()) {
        QPalette palette = button->palette();
        palette.setColor(QPalette::ButtonText, labelColor(Secondary));
        button->setPalette(palette);
    }
    repaintLayerChrome(dark);
    if (burn_ != nullptr)
        burn_->setTextColor(burnColor(shown_.dispHeat));
    if (status_ != nullptr) {
        QPalette palette = status_->palette();
        palette.setColor(QPalette::WindowText, live_.lastBurst ? burnColor(shown_.dispHeat) : labelColor(Secondary));
        status_->setPalette(palette);
    }
    if (rank_ != nullptr) {
        QPalette palette = rank_->palette();
        palette.setColor(QPalette::WindowText, dark ? QColor::fromRgbF(0.72f, 0.62f, 1.0f) : QColor::fromRgbF(0.45f, 0.30f, 0.92f));
        rank_->setPalette(palette);
    }
    if (side_ != nullptr) {
        side_->setDark(dark);
        side_->update();
    }
    syncUpdateBadge();
    // Invalidates the cached bucket and burst flag so that the next animStep rewrites the counter,
    // bar and status colours for the new theme.
    shown_.heatBucket = std::numeric_limits<qint64>::min();
    shown_.burst = !live_.lastBurst;
}

// The bar's track and fill for the given theme; the fill follows the same grey threshold as
// animStep.
void Hud::repaintLayerChrome(bool dark)
{
    if (bar_ == nullptr)
        return;
    bar_->setTrackColor(dark ? QColor::fromRgbF(1, 1, 1, 0.12f) : QColor::fromRgbF(0, 0, 0, 0.10f));
    float grey = dark ? 0.45f : 0.78f;
    bar_->setFillColor(shown_.dispHeat > hud::kBarGreyHeat ? burnColor(shown_.dispHeat) : QColor::fromRgbF(grey, grey, grey));
}

// Re-applies the texts after a language change: the hit-rate line is cleared and the status
// returns to connecting until the next live answer fills them in the new language.
void Hud::applyLocalTexts()
{
    applyThemeToHUD(true);
    if (rate_ != nullptr)
        rate_->clear();
    if (status_ != nullptr)
        status_->setText(localized("连接中…", "Connecting…"));
    if (todayCap_ != nullptr)
        todayCap_->setText(localized("今日已消耗", "Consumed today"));
}

} // namespace veloxa::app
