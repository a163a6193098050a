/*
 * Checks how AppUi answers questions about what is on screen and how it passes messages and pages
 * on to an attached navigator and messenger. Views and occluders are registered under an owner's
 * address, and the visibility answers combine that registration with the app's resumed state and
 * with whether a navigator and messenger are attached. The fakes record or answer at once, so no
 * test here waits for real UI. Tests that need a mounted UI start from one shared fixture, while
 * the occlusion tests work on a bare AppUi.
 */
#include "service/shell/app_ui.h"
#include "platform/application_state.h"

#include "support/async_test_support.h"

#include <gtest/gtest.h>

#include <limits>

using namespace wendloper;

namespace {

// Its answers differ from the unmounted defaults: a "de" locale and a valid QVariant(1) from push,
// where an AppUi without a navigator gives no locale and an invalid result. The const_cast is
// needed because rootContext() is const, which makes root const inside it, yet it must hand out a
// plain QObject pointer.
struct FakeNavigator final : AppNavigator {
    QObject root;
    QObject *rootContext() const override { return const_cast<QObject *>(&root); }
    AppTheme theme() const override { return {}; }
    std::optional<QLocale> locale() const override { return QLocale(QStringLiteral("de")); }
    wendl::Future<QVariant> push(PageBuilder) override { return wendl::Future<QVariant>::ready(QVariant(1)); }
};

struct FakeMessenger final : AppMessenger {
    std::vector<SnackBar> shown;
    void show(const SnackBar &snackBar) override { shown.push_back(snackBar); }
};

// The ui is built from state and follows it live, so state has to be declared first and tests can
// flip m.state afterwards.
struct Mounted {
    ApplicationState state;
    AppUi ui{state};
    FakeNavigator navigator;
    FakeMessenger messenger;
    Mounted()
    {
        // Without the resumed state the visibility checks would answer false whatever view is
        // registered.
        state.setResumed(true);
        ui.attachNavigator(&navigator);
        ui.attachMessenger(&messenger);
    }
};

} // namespace

TEST(AppUi, OcclusionTable)
{
    const QRectF text(0, 0, 100, 20);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char *name;
        QRectF rect;
        std::vector<AppUi::OcclusionSource> sources;
        bool uncovered;
    };
    // Free area of any size counts as uncovered. The middle band spans y 5 to 15 of a text 20
    // high, so strips at 0 to 5 and 15 to 20 stay visible and the answer is true; two halves, 0 to
    // 50 and 50 to 100, cover it together though neither does alone. Doubt counts as covered: a
    // source that throws gives false even after a disjoint one, and so does an infinite occluder
    // of height 5 that would leave the lower 15 free.
    const std::vector<Case> cases{
        {"no occluder", text, {}, true},
        {"zero width", QRectF(0, 0, 0, 20), {}, false},
        {"not finite", QRectF(0, 0, nan, 20), {}, false},
        {"equal occluder", text, {[=] { return std::optional<QRectF>(text); }}, false},
        {"left half", text, {[] { return std::optional<QRectF>(QRectF(0, 0, 50, 20)); }}, true},
        {"two halves", text,
         {[] { return std::optional<QRectF>(QRectF(0, 0, 50, 20)); },
          [] { return std::optional<QRectF>(QRectF(50, 0, 50, 20)); }},
         false},
        {"middle band", text, {[] { return std::optional<QRectF>(QRectF(-10, 5, 200, 10)); }}, true},
        {"no rect", text, {[] { return std::optional<QRectF>(); }}, true},
        {"disjoint", text, {[] { return std::optional<QRectF>(QRectF(200, 200, 5, 5)); }}, true},
        {"throwing", text,
         {[]() -> std::optional<QRectF> { throw std::runtime_error("gone"); }}, false},
        {"throwing after uncovering", text,
         {[] { return std::optional<QRectF>(QRectF(200, 200, 5, 5)); },
          []() -> std::optional<QRectF> { throw std::runtime_error("gone"); }},
         false},
        {"infinite occluder", text,
         {[] { return std::optional<QRectF>(QRectF(0, 0, std::numeric_limits<double>::infinity(), 5)); }}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ApplicationState state;
        AppUi ui(state);
        // One int per source gives each its own address as key. The vector gets its full size up
        // front, so those addresses stay put while sources are added.
        std::vector<int> owners(c.sources.size());
        for (size_t i = 0; i < c.sources.size(); ++i) {
            ui.addBitchatOcclusion(&owners[i], c.sources[i]);
        }
        EXPECT_EQ(ui.isBitchatTextUncovered(c.rect), c.uncovered);
    }
}

TEST(AppUi, OcclusionRevisionCountsRealChangesOnly)
{
    ApplicationState state;
    AppUi ui(state);
    int owner = 0;
    int other = 0;
    int notified = 0;
    QObject::connect(&ui, &AppUi::occlusionRevisionChanged, [&] { ++notified; });
    ui.addBitchatOcclusion(&owner, [] { return std::optional<QRectF>(); });
    // Adding again under the same owner is a change of its own and raises the revision from 1 to
    // 2, whereas removing an owner that never registered leaves it at 2.
    ui.addBitchatOcclusion(&owner, [] { return std::optional<QRectF>(QRectF(0, 0, 1, 1)); });
    EXPECT_EQ(ui.occlusionRevision(), 2);
    ui.removeBitchatOcclusion(&other);
    EXPECT_EQ(ui.occlusionRevision(), 2);
    ui.removeBitchatOcclusion(&owner);
    EXPECT_EQ(ui.occlusionRevision(), 3);
    EXPECT_EQ(notified, 3);
}

TEST(AppUi, GroupViewBelongsToItsOwnerAndCountsOnlyOnScreen)
{
    Mounted m;
    QObject older;
    QObject newer;
    m.ui.setGroupView(&older, QStringLiteral("g1"), true);
    m.ui.setGroupView(&newer, QStringLiteral("g2"), true);
    // The newer page has taken over the view by now, so a clear from the older owner must not
    // touch it. This is the usual order when one page replaces another and the old one is
    // destroyed late.
    m.ui.clearGroupView(&older);
    EXPECT_TRUE(m.ui.isGroupVisible(QStringLiteral("g2"))) << "an older page closing leaves the newer view";
    EXPECT_FALSE(m.ui.isGroupVisible(QStringLiteral("g1")));

    m.state.setResumed(false);
    EXPECT_FALSE(m.ui.isGroupVisible(QStringLiteral("g2"))) << "minimised";
    // Resumed again before detaching, so that the missing UI is the sole reason for the next
    // false.
    m.state.setResumed(true);
    m.ui.detach();
    EXPECT_FALSE(m.ui.isGroupVisible(QStringLiteral("g2"))) << "no UI mounted";
}

TEST(AppUi, BitchatViewMatchesOwnerPersonaPeerAndItsPage)
{
    Mounted m;
    QObject page;
    bool stillShown = true;
    int published = 0;
    QObject::connect(&m.ui, &AppUi::visibleBitchatViewChanged, [&] { ++published; });
    // The callback captures stillShown by reference, so the test can change the page's answer
    // without setting the view again.
    m.ui.setBitchatView(&page, BitchatView{QStringLiteral("me"), QVariant(1), QStringLiteral("peer"),
                                           [&] { return stillShown; }});
    EXPECT_TRUE(m.ui.isBitchatVisible(QStringLiteral("me"), QVariant(1), QStringLiteral("peer")));
    EXPECT_FALSE(m.ui.isBitchatVisible(QStringLiteral("me"), QVariant(2), QStringLiteral("peer")));
    stillShown = false;
    EXPECT_FALSE(m.ui.isBitchatVisible(QStringLiteral("me"), QVariant(1), QStringLiteral("peer")));
    stillShown = true;
    m.state.setResumed(false);
    EXPECT_FALSE(m.ui.isBitchatVisible(QStringLiteral("me"), QVariant(1), QStringLiteral("peer")));
    QObject other;
    m.ui.clearBitchatView(&other);
    EXPECT_NE(m.ui.visibleBitchatView(), nullptr);
    m.ui.clearBitchatView(&page);
    EXPECT_EQ(m.ui.visibleBitchatView(), nullptr);
    // One signal came from setting the view and one from its owner clearing it. The page's changed
    // answer, the lost resumed state and the foreign clear publish nothing.
    EXPECT_EQ(published, 2);
}

TEST(AppUi, MessageAndOpenBeforeMountingDoNothing)
{
    ApplicationState state;
    AppUi ui(state);
    ui.message(QStringLiteral("Error"), QStringLiteral("text"));
    EXPECT_EQ(ui.context(), nullptr);
    EXPECT_FALSE(ui.locale().has_value());
    wendl::Future<QVariant> page = ui.open([](QObject *) { return nullptr; });
    // The future has to be finished already, since result() is read on the next line without
    // waiting.
    ASSERT_TRUE(page.isReady());
    EXPECT_FALSE(page.result().isValid());

    Mounted m;
    m.ui.message(QStringLiteral("Error"), QStringLiteral("text"), QColor(Qt::red), QColor(Qt::white));
    ASSERT_EQ(m.messenger.shown.size(), 1u);
    // The call passes no duration, so the 5000 ms come from AppUi itself.
    EXPECT_EQ(m.messenger.shown[0].duration, std::chrono::milliseconds(5000));
    EXPECT_EQ(m.messenger.shown[0].backgroundColor, QColor(Qt::red));
    EXPECT_EQ(m.ui.locale(), QLocale(QStringLiteral("de")));
}
