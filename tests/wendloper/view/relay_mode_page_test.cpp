// The relay mode page: its decisions as a table, and the page over a real relay mode service on
// the desktop relay channel (played by fake channels) on whole nodes that relay for each other.
#include "view/pages/diagnostics/relay_mode_page_model.h"
#include "view/pages/diagnostics/relay_mode_route.h"

#include "l10n/generated/app_localizations.h"
#include "service/relay/android_discovery_service.h"
#include "testing/fake_platform_channels.h"
#include "testing/fake_preference_store.h"
#include "wendloper/view/mesh_screen_lab.h"
#include "wendloper/view/page_pictures.h"

#include "core/async.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

// Checks decideRelayModePage on plain inputs, then the page itself with a real RelayModeService on
// nodes that are linked to each other. RelayPageLab joins the parts: runner() sets what the fake
// channel answers, addRelay() builds the service and registers it on a node, and openPage() opens
// the route and returns the page's model. The tests call them in that order, then click items by
// name and poll the service or the screen, because a click takes effect asynchronously.
const AppLocalizations &english()
{
    // The static pointer keeps the catalogue alive to the end of the run, so the returned
    // reference stays valid for callers.
    static const std::shared_ptr<const AppLocalizations> texts = lookupAppLocalizations(u"en");
    return *texts;
}

TEST(RelayModePageDecisions, TheCardAndTheButtonFollowStateChoiceAndSwitch)
{
    const AppLocalizations &t = english();
    struct Case {
        const char *name;
        RelayModeState state;
        bool enabled;
        bool busy;
        QString stateText;
        QString label;
        bool buttonEnabled;
        bool stopIcon;
    };
    // The card text follows the state, but the label follows the switch, so "starting" reads
    // stopped with a Stop button. The button is disabled only while busy with the switch off: a
    // start can be taken back, a running stop cannot. The stop icon needs the switch on and
    // nothing in progress, since progress is shown in its place.
    const Case cases[] = {
        {"stopped", RelayModeState::stopped, false, false, t.relayModeStopped(), t.relayModeStart(), true, false},
        {"no external power", RelayModeState::waitingForPower, true, false, t.relayModeWaiting(), t.relayModeStop(),
         true, true},
        {"active", RelayModeState::active, true, false, t.relayModeActive(), t.relayModeStop(), true, true},
        {"unavailable", RelayModeState::unavailable, false, false, t.relayModeUnavailable(), t.relayModeStart(),
         true, false},
        {"starting", RelayModeState::stopped, true, true, t.relayModeStopped(), t.relayModeStop(), true, false},
        {"stopping", RelayModeState::stopped, false, true, t.relayModeStopped(), t.relayModeStart(), false, false},
    };
    for (const Case &c : cases) {
        RelayModePageInputs in;
        in.state = c.state;
        in.enabled = c.enabled;
        in.busy = c.busy;
        const RelayModePageView view = decideRelayModePage(in, t);
        EXPECT_EQ(view.stateText, c.stateText) << c.name;
        EXPECT_EQ(view.buttonLabel, c.label) << c.name;
        EXPECT_EQ(view.buttonEnabled, c.buttonEnabled) << c.name;
        EXPECT_EQ(view.buttonBusy, c.busy) << c.name;
        EXPECT_EQ(view.buttonStop, c.stopIcon) << c.name;
        EXPECT_EQ(view.active, c.state == RelayModeState::active) << c.name;
    }
}

TEST(RelayModePageDecisions, CountersAreWrittenInTheLocaleAndTheHintFollowsThePlatform)
{
    RelayModePageInputs in;
    // The last three numbers appear on the page as neighbours, queue and forwarded. They all
    // differ, so swapped fields would fail.
    in.statistics = {512, 3, 7, 12345};
    RelayModePageView view = decideRelayModePage(in, english());
    EXPECT_EQ(view.neighbours, QStringLiteral("3"));
    EXPECT_EQ(view.forwarded, QStringLiteral("12,345"));
    EXPECT_EQ(view.queue, QStringLiteral("7 messages waiting to pass"));
    EXPECT_TRUE(view.desktopHintShown);
    EXPECT_FALSE(view.batteryHelpShown);

    // One input swaps the two hints: with the bridge supported the desktop hint goes and the
    // battery help comes.
    in.bridgeSupported = true;
    const std::shared_ptr<const AppLocalizations> german = lookupAppLocalizations(u"de");
    view = decideRelayModePage(in, *german);
    EXPECT_FALSE(view.desktopHintShown);
    EXPECT_TRUE(view.batteryHelpShown);
    EXPECT_EQ(view.forwarded, QStringLiteral("12.345"));
}

const QString kRelay = QString::fromLatin1(RelayPlatform::kChannel);

// The runner's answer to a lease call: a release at once, a grant once `release` settles.
QCoro::Task<QVariant> grantAfter(wendl::Future<void> release, bool enabled)
{
    // A release does not wait, so a test that holds the grant back can still stop relay mode. The
    // future is a parameter by value, so the coroutine has its own copy while it is suspended.
    if (enabled) {
        co_await release;
    }
    // The reply repeats the request: true for a granted lease, false for a released one.
    co_return QVariant(enabled);
}

// Nodes with screens; the first also runs relay mode over the desktop relay channel, whose
// runner answers as told.
class RelayPageLab : public test::MeshScreenLab {
public:
    // The relay mode service goes with its node's registry, before the channels it uses.
    ~RelayPageLab() override { stopAll(); }

    // A relay mode service on node `index`, registered where the page reads it.
    void addRelay(int index)
    {
        // The permission is passed as a bindable, so a test can change allowed after the service
        // is built. The third argument gives a task that finishes at once. performance keeps the
        // last value the service handed to its callback. A second call replaces relay, so a test
        // with two services has to keep its own pointers.
        relay = std::make_shared<RelayModeService>(
            bridge, QBindable<bool>(&allowed), [] { return QCoro::Task<>([]() -> QCoro::Task<> { co_return; }()); },
            preferences, [this](bool on) { performance = on; }, channels, true);
        node(index).services().add(relay);
        relay->onInit();
    }
    // The runner reports the power source and grants the lease once `release` settles.
    void runner(bool powered, wendl::Future<void> release = wendl::Future<void>::ready())
    {
        channels.answerWith(kRelay, QStringLiteral("state"), QVariantMap{{QStringLiteral("powered"), powered}});
        // The answer is worked out at call time from the enabled argument, so one handler serves
        // both grant and release. Calling runner() again sets new answers, which the tests use to
        // take the power away and give it back.
        channels.answer(kRelay, QStringLiteral("active"), [release](QVariant arguments) {
            return grantAfter(release, arguments.toMap().value(QStringLiteral("enabled")).toBool());
        });
    }

    // Waits first for the model to appear below the node's window, then for the page transition to
    // end, so that clicks meet a page at rest. It throws because gtest's ASSERT macros work only
    // in functions that return void.
    RelayModePageModel &openPage(int index)
    {
        openRelayModePage(node(index).ui);
        RelayModePageModel *found = nullptr;
        runUntil([&] {
            QQuickWindow *shown = screen(index).window.get();
            found = shown ? shown->findChild<RelayModePageModel *>() : nullptr;
            return found != nullptr;
        });
        if (!found || !workUntil([&] { return !screen(index).pushing(); })) {
            throw std::logic_error("the relay mode page did not open");
        }
        return *found;
    }

    // Members are built in this order and destroyed in reverse. bridge is built from channels, and
    // the service in relay from most of the members above it, so those must stay declared before
    // it.
    FakePlatformChannels channels;
    AndroidDiscoveryService bridge{channels, time, false};
    QProperty<bool> allowed{true};
    FakePreferenceStore preferences;
    bool performance = false;
    std::shared_ptr<RelayModeService> relay;
};

TEST_F(RelayPageLab, EnablingWithoutCommunicationShowsTheErrorAndStaysStopped)
{
    addWithScreen();
    runner(true);
    addRelay(test::a);
    // Taken away after the service is built and before the page opens, so the refusal comes from
    // the click and not from the setup.
    allowed = false;
    openPage(test::a);
    EXPECT_EQ(text(test::a, "relay-mode-state"), english().relayModeStopped());
    click(test::a, "relay-mode-toggle");
    ASSERT_TRUE(runUntil([&] { return !node(test::a).notices.shown.empty(); }));
    EXPECT_EQ(node(test::a).notices.shown.back().title, english().error());
    EXPECT_EQ(node(test::a).notices.shown.back().text, english().error_generic());
    // The refused start must leave no trace: the service stays stopped and the button offers a
    // start again.
    EXPECT_EQ(relay->state(), RelayModeState::stopped);
    EXPECT_EQ(text(test::a, "relay-mode-state"), english().relayModeStopped());
    EXPECT_TRUE(text(test::a, "relay-mode-toggle").endsWith(english().relayModeStart()));
    EXPECT_TRUE(shown(test::a, "relay-mode-desktop-hint").toBool());
    EXPECT_FALSE(shown(test::a, "relay-mode-settings").toBool());
    screen(test::a).grab(QStringLiteral("relay-mode-stopped.png"));
}

TEST_F(RelayPageLab, AStartShowsProgressCanBeStoppedAndWaitsForPower)
{
    addWithScreen();
    // Left open for now, this keeps the grant pending and the service busy, so the starting state
    // lasts long enough to be looked at.
    wendl::Completer<void> lease;
    runner(true, lease.future());
    addRelay(test::a);
    openPage(test::a);

    click(test::a, "relay-mode-toggle");
    ASSERT_TRUE(runUntil([&] { return relay->busy(); }));
    EXPECT_TRUE(shown(test::a, "relay-mode-progress").toBool());
    EXPECT_TRUE(shown(test::a, "relay-mode-toggle", "enabled").toBool()) << "a start can be stopped at once";
    EXPECT_TRUE(text(test::a, "relay-mode-toggle").endsWith(english().relayModeStop()));
    screen(test::a).grab(QStringLiteral("relay-mode-starting.png"));
    // The stop is asked for while the grant is still under way. When the grant then arrives, it
    // must not switch relay mode on again.
    click(test::a, "relay-mode-toggle");
    lease.complete();
    ASSERT_TRUE(runUntil([&] { return !relay->busy(); }));
    EXPECT_FALSE(relay->enabled());
    EXPECT_TRUE(text(test::a, "relay-mode-toggle").endsWith(english().relayModeStart()));

    // Without external power the choice holds and the card asks for it.
    runner(false);
    // Switching on without power is no error: the switch stays on and the button reads Stop.
    click(test::a, "relay-mode-toggle");
    ASSERT_TRUE(runUntil([&] { return !relay->busy() && relay->state() == RelayModeState::waitingForPower; }));
    EXPECT_EQ(text(test::a, "relay-mode-state"), english().relayModeWaiting());
    EXPECT_TRUE(text(test::a, "relay-mode-toggle").endsWith(english().relayModeStop()));
    screen(test::a).grab(QStringLiteral("relay-mode-waiting.png"));

    runner(true);
    // The choice is still on from the waiting state, so this click turns it off. The next one is
    // the fresh start that finds the power there.
    click(test::a, "relay-mode-toggle");
    ASSERT_TRUE(runUntil([&] { return !relay->busy(); }));
    click(test::a, "relay-mode-toggle");
    ASSERT_TRUE(runUntil([&] { return relay->state() == RelayModeState::active; }));
    EXPECT_EQ(text(test::a, "relay-mode-state"), english().relayModeActive());
    // The callback given to the service in addRelay() was last called with true.
    EXPECT_TRUE(performance);
    screen(test::a).grab(QStringLiteral("relay-mode-active.png"));
}

TEST_F(RelayPageLab, TheCountersFollowTheRouterEveryThreeSecondsInTheForeground)
{
    // A, B and C on the link hub in a line: B relays what A sends C.
    for (int index = 0; index < 3; ++index) {
        addWithScreen();
        // Links A to B and B to C, but never A to C, so a message between the ends has to pass B.
        if (index > 0) {
            hubLink(index - 1, index);
        }
    }
    ASSERT_TRUE(meshPair(test::a, test::c));
    runner(true);
    addRelay(test::b);
    RelayModePageModel &page = openPage(test::b);
    // Relay mode has not been switched on yet: the counters come from the node's own router.
    EXPECT_EQ(text(test::b, "relay-mode-neighbours-value"), QStringLiteral("2"));
    const QString before = text(test::b, "relay-mode-forwarded-value");

    // In the background the page is not redrawn.
    node(test::b).application.setResumed(false);
    const QString cId = node(test::c).contactIdOfSelf();
    EXPECT_EQ(finish(node(test::a).send(cId, QStringLiteral("r-1"), QStringLiteral("through B"), false)),
              std::nullopt);
    // Once C has the message, B must have relayed it. Without this wait, an unchanged page could
    // simply mean that nothing had happened yet.
    ASSERT_TRUE(runUntil([&] { return test::receivedCount(node(test::c).received, QStringLiteral("r-1")) == 1; }));
    const int redraws = page.redraws();
    // Longer than the redraw interval, so a page in the foreground would have redrawn at least
    // once.
    pump(std::chrono::seconds(4));
    EXPECT_EQ(page.redraws(), redraws);
    EXPECT_EQ(text(test::b, "relay-mode-forwarded-value"), before);

    node(test::b).application.setResumed(true);
    // The extra 20 ms make sure that the timer's turn falls within the wait.
    pump(RelayModePageModel::kRedrawInterval + std::chrono::milliseconds(20));
    EXPECT_GT(page.redraws(), redraws);
    const QString forwarded = QString::number(node(test::b).service().relayStatistics().relayed);
    // Keeps the next check honest: if the count had not moved, a page that never updates would
    // pass it too.
    EXPECT_NE(forwarded, before);
    EXPECT_EQ(text(test::b, "relay-mode-forwarded-value"), forwarded);

    // Turning relay mode on and off keeps the count.
    click(test::b, "relay-mode-toggle");
    ASSERT_TRUE(runUntil([&] { return relay->state() == RelayModeState::active; }));
    click(test::b, "relay-mode-toggle");
    // Stopped alone is not enough, since a service that is still busy can report that state as
    // well.
    ASSERT_TRUE(runUntil([&] { return !relay->busy() && relay->state() == RelayModeState::stopped; }));
    pump(RelayModePageModel::kRedrawInterval);
    EXPECT_EQ(text(test::b, "relay-mode-forwarded-value"), forwarded);
}

TEST_F(RelayPageLab, ThePageRelayingInLightDarkAndArabic)
{
    addWithScreen(false, u"en");
    addWithScreen(false, u"ar");
    hubLink(test::a, test::b);
    runner(true);
    // test::a and test::b serve as the indices 0 and 1. The copies are needed because addRelay()
    // overwrites the fixture's pointer.
    std::shared_ptr<RelayModeService> relays[2];
    for (int at : {test::a, test::b}) {
        addRelay(at);
        relays[at] = relay;
    }
    for (int at : {test::a, test::b}) {
        openPage(at);
        click(at, "relay-mode-toggle");
        ASSERT_TRUE(runUntil([&] { return relays[at]->state() == RelayModeState::active; }));
        pump(RelayModePageModel::kRedrawInterval + std::chrono::milliseconds(20));
        // A count starts where its label does, which the mirroring check cannot see in a lone digit.
        for (const char *value : {"relay-mode-neighbours-value", "relay-mode-forwarded-value"}) {
            // The effective alignment is the one after mirroring: left on the English node, right
            // on the Arabic one.
            EXPECT_EQ(shown(at, value, "effectiveHorizontalAlignment").toInt(),
                      int(at == test::a ? Qt::AlignLeft : Qt::AlignRight))
                << value;
        }
        test::grabPageModes(*screen(at).window, *screen(at).engine, QStringLiteral("relay_mode"),
                            at == test::a ? QStringLiteral("en") : QStringLiteral("ar"));
    }
    for (int at : {test::a, test::b}) {
        // The pages can look right although something failed underneath, so errors recorded on
        // either node fail the test with their message.
        for (const AppError &error : node(at).errors().recentErrors()) {
            ADD_FAILURE() << "node " << at << ": " << error.message.toStdString();
        }
    }
}

} // namespace
} // namespace wendloper
