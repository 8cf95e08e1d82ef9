/*
 * Tests the Hud panel on its own against FakeHost, which stands in for the rest of the app.
 * FakeHost serves language, theme, agent names and per-agent totals, records flags, status images,
 * dashboard requests and saved positions, and runs delayed jobs only when advance() moves its
 * clock. Tests drive the HUD by calling showHUD, applyLive with JSON answers, animStep and
 * smoothStep directly instead of through timers, so text, placement, animation state and rendering
 * can be checked step by step. The screen source is one fixed display set in SetUp and cleared in
 * TearDown.
 */
#include "ui/hud.hpp"

#include "ui/drag_through_view.hpp"
#include "ui/hud_widgets.hpp"
#include "ui/radial_hud_view.hpp"
#include "ui/rolling_number_view.hpp"
#include "ui/screen_geometry.hpp"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <map>

namespace veloxa::app {
namespace {

using namespace std::chrono_literals;

// The rest of the app as the HUD sees it: a clock and delayed jobs that move only when told, a saved
// position, the flags and images it was given.
class FakeHost final : public HudHost {
public:
    Language language() const override { return lang; }
    bool isDarkUI() const override { return dark; }
    QString themePref() const override { return theme; }
    QStringList agentNames() const override { return names; }
    std::vector<std::array<qint64, 4>> todayPerAgent() const override { return today; }
    std::unique_ptr<QMenu> newStatusMenu() override
    {
        // Counts how often the HUD asks for a status menu.
        ++menusBuilt;
        return std::make_unique<QMenu>();
    }
    // Keeps the latest flags; rebuild requests are counted so tests can check that docking and a
    // position reset ask for one.
    void hudFlagsChanged(const Flags& f, bool rebuild) override
    {
        flags = f;
        if (rebuild)
            ++rebuilds;
    }
    // The icon itself is dropped; the count shows how often the figure was redrawn.
    void setStatusImage(const QIcon&) override { ++statusImages; }
    void showDashboard(const QString& path) override { dashboards.push_back(path); }
    void refreshNow() override { ++refreshes; }
    std::optional<hud::Point> savedHudPosition() const override { return saved; }
    void saveHudPosition(hud::Point origin) override { saved = origin; }
    void forgetHudPosition() override { saved.reset(); }
    std::optional<QString> updateVersion() const override { return version; }
    QString updatePhase() const override { return phase; }
    // Seconds on the fake clock, starting at 1000.
    double now() const override { return clock; }
    void after(std::chrono::milliseconds delay, QObject*, std::function<void()> task) override
    {
        // Due time in seconds plus 1e-9 times the number of queued jobs keeps same-time jobs
        // apart: at clock 1000 with two queued jobs, a 300 ms delay gets the key 1000.300000002.
        jobs.emplace(clock + delay.count() / 1000.0 + 1e-9 * static_cast<double>(jobs.size()), std::move(task));
    }

    // Moves the clock, running the jobs that fall due.
    void advance(double seconds)
    {
        double until = clock + seconds;
        // The map is checked again after each job, so a job added by a running job and due before
        // `until` runs in the same call.
        while (!jobs.empty() && jobs.begin()->first <= until) {
            // The task is moved out and its entry erased before it runs, so a job that queues more
            // jobs cannot disturb the entry being run.
            auto job = std::move(jobs.begin()->second);
            // max keeps the clock from going back when a job is already overdue.
            clock = std::max(clock, jobs.begin()->first);
            jobs.erase(jobs.begin());
            job();
        }
        // The clock ends exactly at the requested time whether or not any job was due.
        clock = until;
    }

    Language lang = Language::English;
    bool dark = true;
    QString theme = QStringLiteral("auto");
    QStringList names {QStringLiteral("WorkBuddy"), QStringLiteral("Codex"), QStringLiteral("Claude Code"),
                       QStringLiteral("Qwen")};
    // Four zeroed counter rows, one per agent name, in the same order.
    std::vector<std::array<qint64, 4>> today = std::vector<std::array<qint64, 4>>(4, std::array<qint64, 4> {});
    int menusBuilt = 0;
    Flags flags;
    int rebuilds = 0;
    int statusImages = 0;
    std::vector<QString> dashboards;
    int refreshes = 0;
    std::optional<hud::Point> saved;
    std::optional<QString> version;
    QString phase;
    double clock = 1000;
    // Jobs keyed by due time in seconds, earliest first.
    std::multimap<double, std::function<void()>> jobs;
};

// Lets nested layouts catch up level by level, as the event loop does between frames.
void settleLayouts()
{
    for (int i = 0; i < 6; ++i)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
}

QJsonObject json(const char* text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

class HudPanel : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The lambda captures `this`, so a test that edits `screens` changes what the HUD sees on
        // its next query.
        ScreenGeometry::setSource([this] { return screens; });
    }
    void TearDown() override { ScreenGeometry::setSource({}); }

    // Runs display ticks for the given time, with the heat smoothing steps in between.
    void run(Hud& hud, double seconds)
    {
        // Steps of 20 ms: the clock moves first so due jobs run, a smoothing step follows while
        // the heat is easing, and every fourth step (80 ms) runs an animation step; 2 s gives
        // about 100 steps and 25 animation steps.
        for (double t = 0; t < seconds; t += 0.02) {
            host.advance(0.02);
            if (hud.smoothing())
                hud.smoothStep();
            // lround guards against float drift in t, where t / 0.02 may come out as 3.9999
            // instead of 4.
            if (static_cast<int>(std::lround(t / 0.02)) % 4 == 0)
                hud.animStep();
        }
    }

    std::vector<ScreenGeometry::QtScreen> screens {{QRect(0, 0, 1512, 982), QRect(0, 25, 1512, 957)}};
    FakeHost host;
};

TEST_F(HudPanel, BuiltOnceWithItsTextsAndPlacedTopRight)
{
    Hud hud(host);
    hud.showHUD();
    ASSERT_NE(hud.panel(), nullptr);
    QWidget* panel = hud.panel();
    EXPECT_TRUE(panel->isVisible());
    // The panel stays above other windows and does not take focus when shown.
    EXPECT_TRUE(panel->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(panel->windowFlags() & Qt::WindowDoesNotAcceptFocus);
    EXPECT_TRUE(panel->testAttribute(Qt::WA_ShowWithoutActivating));

    EXPECT_EQ(hud.titleLabel()->text(), QStringLiteral("⚡ Veloxa"));
    EXPECT_EQ(hud.captionLabel()->text(), QStringLiteral("Consumed today"));
    EXPECT_EQ(hud.unitLabel()->text(), QStringLiteral("tokens"));
    EXPECT_EQ(hud.statusLabel()->text(), QStringLiteral("Connecting…"));
    EXPECT_EQ(hud.rateLabel()->text(), QStringLiteral("Hit rate -"));
    EXPECT_TRUE(hud.estimateLabel()->isHidden());
    EXPECT_TRUE(hud.rankLabel()->isHidden());
    // Three agent rows exist before any data, named with a dash.
    ASSERT_EQ(hud.rows().size(), 3u);
    EXPECT_EQ(hud.rows()[0].name->text(), QStringLiteral("-"));
    EXPECT_EQ(hud.heatBar()->scale(), 0);

    // Top right of the visible area: 16 from the right, 8 below the top.
    hud::Rect frame = hud.panelFrame();
    // Width 292 with the right edge at 1512 - 16 = 1496 puts x at 1204.
    EXPECT_EQ(frame.width, 292);
    EXPECT_EQ(frame.maxX(), 1512 - 16);
    EXPECT_EQ(frame.maxY(), 957 - 8);
    EXPECT_GE(frame.height, 66);
    EXPECT_LE(frame.height, 340);

    // A second show keeps the views.
    RollingNumberView* burn = hud.burnView();
    hud.showHUD();
    // A second showHUD reuses the built views instead of adding new ones, as the child counts
    // below confirm.
    EXPECT_EQ(hud.burnView(), burn);
    EXPECT_EQ(panel->findChildren<RadialHUDView*>().size(), 1);
    EXPECT_EQ(panel->findChildren<RollingNumberView*>().size(), 1);

    Hud chinese(host);
    // The language is changed after construction but before the first show, and the texts follow
    // it.
    host.lang = Language::Chinese;
    chinese.showHUD();
    EXPECT_EQ(chinese.captionLabel()->text(), QStringLiteral("今日已消耗"));
    EXPECT_EQ(chinese.statusLabel()->text(), QStringLiteral("连接中…"));
    EXPECT_EQ(chinese.unitLabel()->text(), QStringLiteral("token"));
    EXPECT_EQ(chinese.titleLabel()->text(), QStringLiteral("⚡ Veloxa"));
}

TEST_F(HudPanel, AnEmptyAnswerAndABusyOne)
{
    Hud hud(host);
    hud.showHUD();
    // An empty answer has no burn and no totals, so every agent row stays hidden.
    hud.applyLive(json("{}"));
    EXPECT_EQ(hud.statusLabel()->text(), QStringLiteral("No data yet · appears once an AI tool runs"));
    EXPECT_TRUE(hud.estimateLabel()->text().isEmpty());
    EXPECT_TRUE(hud.estimateLabel()->isHidden());
    EXPECT_EQ(hud.rateLabel()->text(), QStringLiteral("Hit rate - · burn 0/min"));
    for (const Hud::Row& row : hud.rows())
        EXPECT_TRUE(row.row->isHidden());
    EXPECT_EQ(hud.live().frameInterval, 0);
    EXPECT_FALSE(hud.live().sawActivity);

    // Cooling with an estimate.
    hud.applyLive(json(R"({"burn60":5000,"burn10":0,"last_ago_s":12.4,"today":{"i":1000,"o":10,"c":500}})"));
    EXPECT_EQ(hud.statusLabel()->text(), QStringLiteral("Cooling · last active 12s ago"));
    // The estimate is burn60 times seconds since the last record: 5000 / 60 x 12.4 ≈ 1033; the hit
    // rate is 500 cached of 1000 input, 50.0%.
    EXPECT_EQ(hud.estimateLabel()->text(), QStringLiteral("+est 1,033"));
    EXPECT_FALSE(hud.estimateLabel()->isHidden());
    EXPECT_EQ(hud.rateLabel()->text().left(14), QStringLiteral("Hit rate 50.0%"));
    // Today's total is input plus output, 1000 + 10 = 1010; the cached 500 is not added.
    EXPECT_EQ(hud.live().lastTodayTotal, 1010);

    // Burning: three agents in order of today's input, the fourth left out.
    host.today = {{1, 50, 0, 0}, {2, 80, 0, 0}, {3, 80, 0, 60}, {4, 10, 0, 0}};
    hud.applyLive(json(R"({"burn60":800,"burn10":3000,"active":2,"last_ago_s":1,"today":{"t":123456}})"));
    // These figures lift the heat above 0.55, which picks the bike figure at 1/3 s a frame.
    EXPECT_TRUE(hud.statusLabel()->text().startsWith(QStringLiteral("🔥 Burning · 2 agents · 800/min")));
    EXPECT_GT(hud.live().lastHeat, 0.55);
    EXPECT_TRUE(hud.live().useBike);
    EXPECT_DOUBLE_EQ(hud.live().frameInterval, 1.0 / 3);
    // Ordered by the second counter: 80, 80, 50, 10; Codex and Claude Code tie at 80 in that
    // order, WorkBuddy with 50 is third, and Qwen does not fit in three rows.
    EXPECT_EQ(hud.rows()[0].name->text(), QStringLiteral("Codex"));
    EXPECT_EQ(hud.rows()[1].name->text(), QStringLiteral("Claude Code"));
    // Claude Code's row: 3 calls, 80, and 60 of 80 = 75.0%.
    EXPECT_EQ(hud.rows()[1].val->text(), QStringLiteral("3 calls · 80 · 75.0%"));
    EXPECT_EQ(hud.rows()[2].name->text(), QStringLiteral("WorkBuddy"));
    EXPECT_FALSE(hud.rows()[2].row->isHidden());
    // Dot colours follow the agent's place in agentNames, not its row: Codex is name 1.
    EXPECT_EQ(hud.rows()[0].dot->color(), Hud::agentColors()[1]);
}

TEST_F(HudPanel, DisplayTickCountsOnSmoothsTheHeatAndRunsTheFigure)
{
    Hud hud(host);
    hud.showHUD();
    hud.applyLive(json(R"({"burn60":6000,"burn10":12000,"last_ago_s":5,"today":{"t":100000}})"));
    // Counted from the last record at 6000 per minute: (5 + 3) s x 100 per second = 800 over the
    // 100,000 total.
    host.advance(3);
    hud.animStep();
    EXPECT_EQ(hud.shown().burnText, QStringLiteral("100,800"));
    EXPECT_EQ(hud.burnView()->text(), QStringLiteral("100,800"));
    EXPECT_TRUE(hud.smoothing());

    // The shown heat eases toward 1 and the smoothing stops on arrival; the bar follows.
    run(hud, 6);
    // Compared for equality: after 6 s the shown heat has reached 1 exactly.
    EXPECT_EQ(hud.shown().dispHeat, 1);
    EXPECT_FALSE(hud.smoothing());
    EXPECT_EQ(hud.heatBar()->scale(), 1);
    // The bar takes the burn colour for full heat.
    EXPECT_EQ(hud.heatBar()->fillColor(), hud.burnColor(1));
    // The figure moved (a bike at 1/6 s a frame).
    EXPECT_GT(host.statusImages, 5);

    // Twenty seconds after the newest record the counter stops counting.
    host.advance(30);
    hud.animStep();
    // Capped at 20 s after the record: 100,000 + 20 x 100 = 102,000, however much longer the clock
    // runs.
    EXPECT_EQ(hud.shown().burnText, QStringLiteral("102,000"));

    // A million shows the abbreviated unit, never in the compact form.
    hud.applyLive(json(R"({"burn60":0,"burn10":0,"today":{"t":1000000}})"));
    // The unit label is updated on the animation step after the answer.
    hud.animStep();
    EXPECT_TRUE(hud.unitLabel()->text().startsWith(QStringLiteral("≈ ")));
    hud.toggleCompact();
    hud.animStep();
    // The compact form keeps the plain unit text and hides the label.
    EXPECT_EQ(hud.unitLabel()->text(), QStringLiteral("tokens"));
    EXPECT_TRUE(hud.unitLabel()->isHidden());

    // Standing still: frame 0 once, then nothing.
    int images = host.statusImages;
    // Two more steps with the figure at rest add at most one image.
    hud.animStep();
    hud.animStep();
    EXPECT_LE(host.statusImages, images + 1);
}

TEST_F(HudPanel, CompactFormDockingAndBack)
{
    Hud hud(host);
    hud.showHUD();
    hud::Rect full = hud.panelFrame();

    hud.toggleCompact();
    EXPECT_TRUE(hud.compact());
    EXPECT_FALSE(hud.expandButton()->isHidden());
    EXPECT_TRUE(hud.statusLabel()->isHidden());
    EXPECT_TRUE(hud.rows()[0].row->isHidden());
    hud::Rect compact = hud.panelFrame();
    EXPECT_LT(compact.height, full.height);
    EXPECT_LT(compact.width, 292);
    EXPECT_EQ(compact.maxY(), full.maxY()); // the top edge stays
    EXPECT_TRUE(hud.resizing());
    // 0.4 s of host time runs the job that ends the resize.
    host.advance(0.4);
    EXPECT_FALSE(hud.resizing());

    // A click on the compact panel expands it instead of opening the dashboard.
    hud.contentView()->beginPress({1300, 100}, nullptr);
    // A press settled without a move counts as a click.
    hud.contentView()->settle();
    EXPECT_FALSE(hud.compact());
    EXPECT_TRUE(host.dashboards.empty());
    // This click lands on the full panel and asks for the dashboard at "/".
    hud.contentView()->beginPress({1300, 100}, nullptr);
    hud.contentView()->settle();
    EXPECT_EQ(host.dashboards, std::vector<QString> {QStringLiteral("/")});
    // Lets the expand resize finish before the next step.
    host.advance(0.4);

    // Docking: a 76 x 76 bubble 8 from the right edge, centred; the spin timer runs.
    hud.toggleCompact();
    // The panel is compact again, so beforeDock is the compact frame.
    host.advance(0.4);
    hud::Rect beforeDock = hud.panelFrame();
    int rebuilds = host.rebuilds;
    hud.toggleDock();
    EXPECT_TRUE(hud.docked());
    EXPECT_EQ(host.rebuilds, rebuilds + 1);
    // x is 1512 - 8 - 76 = 1428, and y is (957 - 76) / 2 rounded down, 440.
    EXPECT_EQ(hud.panelFrame(), (hud::Rect {1428, 440, 76, 76}));
    EXPECT_TRUE(hud.spinning());
    EXPECT_FALSE(hud.bubble()->isHidden());
    host.advance(0.5);

    // The bubble at rest stops the spin timer; a burn starts it again.
    for (int i = 0; i < 200 && hud.spinning(); ++i) {
        host.advance(1.0 / 30);
        hud.bubble()->advance();
        hud.animStep();
    }
    EXPECT_FALSE(hud.spinning());
    hud.applyLive(json(R"({"burn60":3000,"burn10":100,"last_ago_s":1,"today":{"t":5000}})"));
    hud.animStep();
    EXPECT_TRUE(hud.spinning());
    // A total of 5000 shows as 5K on the bubble.
    EXPECT_EQ(hud.bubble()->text(), QStringLiteral("5K"));

    // Showing while docked keeps the bubble; a drag of the bubble saves nothing.
    hud.showHUD();
    // Showing while docked keeps the 76 x 76 bubble size.
    EXPECT_EQ(hud.panelFrame().size(), (hud::Size {76, 76}));
    hud.contentView()->beginPress({1450, 500}, hud.bubble());
    hud.contentView()->movePress({1400, 450});
    // The bubble drag ends here without saving a position or setting userMoved.
    hud.contentView()->settle();
    EXPECT_FALSE(host.saved.has_value());
    EXPECT_FALSE(hud.userMoved());
    // A click on the bubble undocks: the compact panel comes back at the default corner.
    hud.contentView()->beginPress({1420, 450}, hud.bubble());
    hud.contentView()->settle();
    EXPECT_FALSE(hud.docked());
    hud::Rect back = hud.panelFrame();
    // Right after undocking the width is the compact width; the placement settles after the resize
    // time.
    EXPECT_EQ(back.width, beforeDock.width);
    host.advance(0.5);
    back = hud.panelFrame();
    EXPECT_EQ(back.maxX(), 1512 - 16);
    EXPECT_EQ(back.maxY(), 957 - 8);
    EXPECT_FALSE(host.saved.has_value()); // the mended fault: the click saved no position
}

TEST_F(HudPanel, DraggedPositionIsSavedKeptOnScreenAndReset)
{
    host.saved = hud::Point {-500, 4000}; // saved on a display that is gone
    Hud hud(host);
    hud.showHUD();
    EXPECT_TRUE(hud.userMoved());
    hud::Rect frame = hud.panelFrame();
    // The off-screen point is pulled onto the display: x -500 becomes 0 and the panel's maxY
    // becomes 957.
    EXPECT_EQ(frame.x, 0);
    EXPECT_EQ(frame.maxY(), 957);

    hud.contentView()->beginPress({100, 100}, nullptr);
    hud.contentView()->movePress({400, 300});
    // The move alone puts the HUD in the dragging state; settle below ends it.
    EXPECT_TRUE(hud.dragging());
    hud.positionHUD(); // not while dragging
    hud.contentView()->settle();
    EXPECT_FALSE(hud.dragging());
    ASSERT_TRUE(host.saved.has_value());
    EXPECT_EQ(*host.saved, hud.panelFrame().origin());
    // The drag moved 300 to the right from x 0.
    EXPECT_EQ(host.saved->x, 300);

    int rebuilds = host.rebuilds;
    hud.resetHUDPosition();
    EXPECT_FALSE(host.saved.has_value());
    EXPECT_FALSE(hud.userMoved());
    EXPECT_EQ(hud.panelFrame().maxX(), 1512 - 16);
    // A reset also asks the host for one rebuild.
    EXPECT_EQ(host.rebuilds, rebuilds + 1);

    // Hidden and shown again by the menu.
    hud.toggleHUD();
    // The menu toggle hides the panel and reports visible as false.
    EXPECT_FALSE(hud.panel()->isVisible());
    EXPECT_FALSE(host.flags.visible);
    hud.toggleHUD();
    EXPECT_TRUE(hud.panel()->isVisible());
}

TEST_F(HudPanel, UpdateBadgesFollowTheUpdaterAndTheForm)
{
    Hud hud(host);
    hud.showHUD();
    EXPECT_TRUE(hud.updateBadge()->isHidden());
    host.version = QStringLiteral("1.2.0");
    // syncUpdateBadge reads the version from the host again; in the full form only the full badge
    // shows.
    hud.syncUpdateBadge();
    EXPECT_FALSE(hud.updateBadge()->isHidden());
    EXPECT_TRUE(hud.updateBadgeCompact()->isHidden());
    EXPECT_EQ(hud.updateBadge()->toolTip(), QStringLiteral("Version 1.2.0 available · click to update"));
    // The phase is set before switching to compact; the compact badge shows it as its tooltip and
    // is faded.
    host.phase = QStringLiteral("Downloading 40%");
    hud.toggleCompact();
    EXPECT_TRUE(hud.updateBadge()->isHidden());
    EXPECT_FALSE(hud.updateBadgeCompact()->isHidden());
    EXPECT_EQ(hud.updateBadgeCompact()->toolTip(), QStringLiteral("Downloading 40%"));
    EXPECT_TRUE(hud.updateBadgeCompact()->property("vxFaded").toBool());
    host.version.reset();
    hud.syncUpdateBadge();
    // With no version, syncUpdateBadge hides the compact badge too.
    EXPECT_TRUE(hud.updateBadgeCompact()->isHidden());

    QImage small = Hud::updateBadgeImage(18);
    QImage large = Hud::updateBadgeImage(36);
    // The image scales with its argument: 36 gives twice the 18 size.
    EXPECT_EQ(large.size(), small.size() * 2);
    // Blue disc, white arrow shaft in the middle.
    QColor centreShaft = small.pixelColor(18, 14);
    EXPECT_GT(centreShaft.blue(), 200);
    EXPECT_GT(centreShaft.red(), 200);
    QColor disc = small.pixelColor(8, 18);
    EXPECT_LT(disc.red(), 60);
    EXPECT_GT(disc.blue(), 200);
}

TEST_F(HudPanel, EveryFormRendersInBothLooks)
{
    // Renders the panel in its forms and checks each is drawn: the full, the compact, the docked bubble.
    for (bool dark : {true, false}) {
        host.dark = dark;
        host.theme = dark ? QStringLiteral("dark") : QStringLiteral("light");
        // Large totals per agent make the full form show long numbers and several rows.
        host.today = {{12, 2400000, 10000, 1800000}, {3, 500000, 100, 0}, {0, 0, 0, 0}, {1, 100, 0, 0}};
        Hud hud(host);
        hud.showHUD();
        hud.setRankLine(QStringLiteral("#12 of 3,456 · 7 days"), true);
        hud.applyLive(json(R"({"burn60":42000,"burn10":9000,"active":2,"last_ago_s":2,
                              "today":{"i":2900100,"o":10100,"c":1800000,"t":2910200}})"));
        // Two seconds of ticks let the heat and the figure move before the grab.
        run(hud, 2);
        settleLayouts();
        QImage full = hud.panel()->grab().toImage();
        EXPECT_FALSE(full.isNull());
        // Setting VELOXA_HUD_SHOTS to a folder saves each grab as a PNG for inspection; without it
        // nothing is written.
        if (const char* dir = std::getenv("VELOXA_HUD_SHOTS"))
            full.save(QString::fromUtf8(dir) + (dark ? QStringLiteral("/full-dark.png") : QStringLiteral("/full-light.png")));
        hud.toggleCompact();
        settleLayouts();
        QImage compact = hud.panel()->grab().toImage();
        EXPECT_LT(compact.height(), full.height());
        if (const char* dir = std::getenv("VELOXA_HUD_SHOTS"))
            compact.save(QString::fromUtf8(dir) + (dark ? QStringLiteral("/compact-dark.png") : QStringLiteral("/compact-light.png")));
        // Back to the full form before docking.
        hud.toggleCompact();
        hud.toggleDock();
        host.advance(0.5);
        for (int i = 0; i < 30; ++i) {
            host.advance(1.0 / 30);
            hud.bubble()->advance();
        }
        hud.animStep();
        settleLayouts();
        QImage bubble = hud.panel()->grab().toImage();
        // Divided by the device pixel ratio, the grab is the 76 x 76 bubble on any display scale.
        EXPECT_EQ(bubble.size() / bubble.devicePixelRatio(), QSize(76, 76));
        if (const char* dir = std::getenv("VELOXA_HUD_SHOTS"))
            bubble.save(QString::fromUtf8(dir) + (dark ? QStringLiteral("/bubble-dark.png") : QStringLiteral("/bubble-light.png")));
    }
}

} // namespace
} // namespace veloxa::app
