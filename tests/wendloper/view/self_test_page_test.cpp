// The connection test: its decisions as a table, and the page on whole nodes of one manual clock
// (LAN sessions over loopback, the simulated radio), each node with a screen of its own.
#include "view/pages/diagnostics/self_test_controller.h"
#include "view/pages/diagnostics/self_test_page_decisions.h"
#include "view/pages/diagnostics/self_test_page_model.h"
#include "view/pages/diagnostics/self_test_route.h"
#include "view/pages/root/qml_page_builder.h"

#include "controller/app_service_context.h"
#include "l10n/generated/app_localizations.h"
#include "platform/application_state.h"
#include "service/core/app_services.h"
#include "wendloper/view/mesh_screen_lab.h"

#include "core/errors.h"
#include "mesh/mesh_self_test.h"
#include "support/async_test_support.h"
#include "support/quick_items.h"

#include <gtest/gtest.h>

namespace wendloper {
namespace {

using wendl::SelfTestMedium;
using wendl::SelfTestResult;

// The static shared pointer keeps the texts alive for the whole run, so the returned reference
// stays valid in every test.
const AppLocalizations &english()
{
    static const std::shared_ptr<const AppLocalizations> texts = lookupAppLocalizations(u"en");
    return *texts;
}

// Sets only the two LAN fields. Whatever else a test needs, such as Bluetooth support, it sets on
// its own copy, and the fields left at their defaults stand for checks that gave no answer.
SelfTestLocalChecks lanOnlyChecks()
{
    SelfTestLocalChecks checks;
    checks.lanVisible = true;
    checks.lanConnected = true;
    return checks;
}

// A path is optional because a medium can be unknown. capabilities is a bit mask as built by
// MeshSelfTestPolicy::mask, and the default 0 names no medium.
SelfTestResult result(std::optional<SelfTestMedium> probe, std::optional<SelfTestMedium> reply, int millis,
                      int capabilities = 0)
{
    SelfTestResult r;
    r.probePath = probe;
    r.replyPath = reply;
    r.roundTrip = std::chrono::milliseconds(millis);
    r.capabilities = capabilities;
    return r;
}

TEST(SelfTestChecks, AreDerivedFromTheBluetoothCheckAsReported)
{
    // In ready and allowed an empty optional means not known, which is not the same as false.
    // EXPECT_EQ on optionals compares that emptiness too.
    struct Case {
        const char *name;
        BluetoothSelfTestCheck check;
        bool supported;
        std::optional<bool> ready;
        std::optional<bool> allowed;
    };
    // The rows keep the two questions apart. Denied says nothing about whether the radio is on, so
    // ready stays empty while allowed is false. Off is the reverse: ready is false but permission
    // counts as given. With no answer at all, both stay empty and Bluetooth counts as unsupported.
    const Case cases[] = {
        {"no answer", {std::nullopt, false}, false, std::nullopt, std::nullopt},
        {"ready", {BleAvailability::ready, true}, true, true, true},
        {"off", {BleAvailability::off, true}, true, false, true},
        {"denied", {BleAvailability::denied, true}, true, std::nullopt, false},
        {"unsupported", {BleAvailability::unsupported, false}, false, false, true},
    };
    for (const Case &c : cases) {
        // The other arguments are the same for each row, so lanConnected has to come out true
        // whatever Bluetooth reported.
        const SelfTestLocalChecks checks = deriveSelfTestLocalChecks(c.check, std::nullopt, false, 2);
        EXPECT_EQ(checks.bluetoothSupported, c.supported) << c.name;
        EXPECT_EQ(checks.bluetoothReady, c.ready) << c.name;
        EXPECT_EQ(checks.bluetoothAllowed, c.allowed) << c.name;
        EXPECT_TRUE(checks.lanConnected) << c.name;
    }
}

TEST(SelfTestDecisions, ResponseTimesHaveExactlyOneDecimalInTheLocale)
{
    // 340,999 µs is 0.340999 s and shows as 0.3, while a whole second still keeps its decimal as
    // 1.0.
    EXPECT_EQ(selfTestResponseText(std::chrono::microseconds(340'999), english()), QStringLiteral("Response in 0.3 s"));
    EXPECT_EQ(selfTestResponseText(std::chrono::seconds(1), english()), QStringLiteral("Response in 1.0 s"));
    const std::shared_ptr<const AppLocalizations> german = lookupAppLocalizations(u"de");
    // 1250 ms lies exactly between 1.2 and 1.3, and the lower digit is expected here. The comma is
    // the German decimal separator. Only the number is matched, so the wording around it may
    // change.
    EXPECT_TRUE(selfTestResponseText(std::chrono::milliseconds(1250), *german).contains(QStringLiteral("1,2")))
        << selfTestResponseText(std::chrono::milliseconds(1250), *german).toStdString();
}

TEST(SelfTestDecisions, BeforeTheFirstCheckRunOnlyProgressErrorAndRetryShow)
{
    // The inputs start without checks, and that state outranks the others: expired is set as well,
    // yet expiredShown has to stay false until a first check run has succeeded.
    SelfTestPageInputs in;
    in.refreshing = true;
    in.expired = true;
    SelfTestView view = decideSelfTestPage(in, english());
    EXPECT_TRUE(view.checksMissing);
    EXPECT_TRUE(view.loadingShown);
    EXPECT_FALSE(view.retryEnabled);
    EXPECT_FALSE(view.startShown);
    EXPECT_FALSE(view.wifi.shown);
    EXPECT_FALSE(view.expiredShown);

    // With the run over and failed, Retry becomes usable again. The failure is reported through
    // loadErrorShown, and errorShown stays false so that the same error does not appear twice.
    in.refreshing = false;
    in.lastRunFailed = true;
    view = decideSelfTestPage(in, english());
    EXPECT_TRUE(view.loadErrorShown);
    EXPECT_TRUE(view.retryEnabled);
    EXPECT_FALSE(view.errorShown) << "the error shows once, above Retry";
}

TEST(SelfTestDecisions, LocalChecksOnTheDesktopAndWithoutBluetooth)
{
    SelfTestPageInputs in;
    in.checks = lanOnlyChecks();
    // started is set so that the result lines have something to say: with no result yet, they show
    // the pending text.
    in.started = true;
    SelfTestView view = decideSelfTestPage(in, english());
    // notificationsGranted is still empty here. Unknown gives the hint and no fix button; only an
    // explicit false, set further down, brings up the fix.
    EXPECT_EQ(view.notifications.text, english().selfTestNotificationsHint());
    EXPECT_FALSE(view.notificationFixShown);
    EXPECT_TRUE(view.noBluetoothShown);
    EXPECT_FALSE(view.bluetooth.shown);
    EXPECT_FALSE(view.bluetoothResult.shown) << "no Bluetooth result line without a backend";
    EXPECT_EQ(view.wifi.text, english().selfTestPendingLine());

    // Support and permission are separate inputs. Once Bluetooth is supported its lines appear,
    // and the refused permission then gives the denied text and the fix button. bluetoothReady is
    // still empty, which reads as unavailable.
    in.checks->notificationsGranted = false;
    in.checks->bluetoothSupported = true;
    in.checks->bluetoothAllowed = false;
    view = decideSelfTestPage(in, english());
    EXPECT_EQ(view.notifications.text, english().optional_for_alerts());
    EXPECT_TRUE(view.notificationFixShown);
    EXPECT_EQ(view.bluetooth.text, english().fieldTestUnavailable());
    EXPECT_EQ(view.bluetoothPermission.text, english().bleDenied());
    EXPECT_TRUE(view.bluetoothFixShown);
    EXPECT_EQ(view.bluetoothResult.text, english().selfTestPendingLine());

    in.checks->bluetoothReady = true;
    in.checks->bluetoothAllowed = true;
    // While a correction runs, both the fix and the start are disabled, so neither can be
    // triggered a second time in the middle of it. The Bluetooth fix also goes away, because
    // permission is now given.
    in.correcting = true;
    view = decideSelfTestPage(in, english());
    EXPECT_FALSE(view.bluetoothFixShown);
    EXPECT_TRUE(view.bluetooth.ticked);
    EXPECT_FALSE(view.fixEnabled);
    EXPECT_FALSE(view.startEnabled);
}

TEST(SelfTestDecisions, TheStatusBeforeAPass)
{
    struct Case {
        const char *name;
        bool started;
        bool heard;
        bool timedOut;
        bool foundAbove;
        QString status;
        QString label;
    };
    const AppLocalizations &t = english();
    // heard decides between the two timeout texts: timed out with nothing heard means no phone,
    // timed out after a probe was heard means no reply. The timeout outranks the found text.
    // Before the start, a heard probe sets only foundBeforeStart and leaves the status empty.
    const Case cases[] = {
        {"ready", false, false, false, false, QString(), t.selfTestStart()},
        {"probed before the start", false, true, false, true, QString(), t.selfTestStart()},
        {"waiting", true, false, false, false, t.selfTestWaiting(), t.retryAction()},
        {"found", true, true, false, false, t.selfTestFound(), t.retryAction()},
        {"no phone", true, false, true, false, t.selfTestNoPhone(), t.retryAction()},
        {"no reply", true, true, true, false, t.selfTestNoReply(), t.retryAction()},
    };
    for (const Case &c : cases) {
        // Fresh inputs for each row keep one case from leaking into the next.
        SelfTestPageInputs in;
        in.checks = lanOnlyChecks();
        in.started = c.started;
        in.heard = c.heard;
        in.timedOut = c.timedOut;
        const SelfTestView view = decideSelfTestPage(in, t);
        EXPECT_EQ(view.foundBeforeStart, c.foundAbove) << c.name;
        EXPECT_EQ(view.status, c.status) << c.name;
        EXPECT_EQ(view.startLabel, c.label) << c.name;
        // The connection options depend on started alone, not on what was heard or timed out.
        EXPECT_EQ(view.connectionOptionsShown, c.started) << c.name;
    }
}

TEST(SelfTestDecisions, APassWarnsOfWifiOnlyAndTheRelayNamesItsPath)
{
    const AppLocalizations &t = english();
    SelfTestPageInputs in;
    in.checks = lanOnlyChecks();
    // The warning needs both sides: Bluetooth is supported here, and the result below says the
    // other phone can use it too, yet only the local network has answered.
    in.checks->bluetoothSupported = true;
    in.started = true;
    in.roundsStopped = true;
    const int canBluetooth = wendl::MeshSelfTestPolicy::mask(SelfTestMedium::bluetooth);
    // 120 ms is shown as 0.1 s in the Wi-Fi line.
    in.direct[SelfTestMedium::localNetwork] =
        result(SelfTestMedium::localNetwork, SelfTestMedium::localNetwork, 120, canBluetooth);
    SelfTestView view = decideSelfTestPage(in, t);
    EXPECT_TRUE(view.passed);
    EXPECT_FALSE(view.startShown);
    EXPECT_TRUE(view.wifi.ticked);
    EXPECT_EQ(view.wifi.text, QStringLiteral("It works · Response in 0.1 s"));
    EXPECT_TRUE(view.wifiOnlyWarningShown);
    EXPECT_TRUE(view.againShown);
    EXPECT_TRUE(view.relayActionShown);

    // A direct Bluetooth result ends the warning, since both media have now answered. Relay mode
    // is switched on in the same step, which hides the action that would start it.
    in.direct[SelfTestMedium::bluetooth] = result(SelfTestMedium::bluetooth, SelfTestMedium::bluetooth, 900);
    in.relayMode = true;
    // In relay mode without a relay result, stillDirect picks the waiting text: the phones still
    // reach each other directly, or no relayed reply has come.
    in.stillDirect = true;
    view = decideSelfTestPage(in, t);
    EXPECT_FALSE(view.wifiOnlyWarningShown);
    EXPECT_EQ(view.bluetoothResult.text, QStringLiteral("It works · Response in 0.9 s"));
    EXPECT_FALSE(view.relayActionShown);
    EXPECT_EQ(view.relayWaiting, t.selfTestStillDirect());
    in.stillDirect = false;
    EXPECT_EQ(decideSelfTestPage(in, t).relayWaiting, t.selfTestRelayNoReply());

    struct Path {
        std::optional<SelfTestMedium> probe;
        std::optional<SelfTestMedium> reply;
        QString text;
    };
    // Both directions count. An unknown probe path makes the whole path unknown even when the
    // reply path is known. Two equal media give that medium's name, and two different ones give
    // the mixed text, the same as a leg that was mixed already.
    const Path paths[] = {
        {std::nullopt, SelfTestMedium::bluetooth, t.selfTestPathUnknown()},
        {SelfTestMedium::bluetooth, SelfTestMedium::bluetooth, t.bluetoothLabel()},
        {SelfTestMedium::localNetwork, SelfTestMedium::localNetwork, t.localWifiLabel()},
        {SelfTestMedium::localNetwork, SelfTestMedium::bluetooth, t.selfTestMixed()},
        {SelfTestMedium::mixed, SelfTestMedium::mixed, t.selfTestMixed()},
    };
    for (const Path &p : paths) {
        // 2049 ms is 2.049 s and shows as 2.0. The relay result replaces the previous one on each
        // turn, while the other inputs stay as set above.
        in.relay = result(p.probe, p.reply, 2049);
        view = decideSelfTestPage(in, t);
        EXPECT_TRUE(view.relayPassed);
        EXPECT_EQ(view.relayPath, p.text);
        EXPECT_EQ(view.relayTime, QStringLiteral("Response in 2.0 s"));
    }

    // The results remain in the inputs after expiry, but nothing may be started from them: the
    // again button goes, and outside relay mode the relay action is disabled.
    in.expired = true;
    view = decideSelfTestPage(in, t);
    EXPECT_TRUE(view.expiredShown);
    EXPECT_FALSE(view.againShown);
    in.relayMode = false;
    EXPECT_FALSE(decideSelfTestPage(in, t).relayActionEnabled);
}

// Fixture that reaches each node's test through its window's object tree, so a test can click on
// the screen and then compare what is shown with the state of the session behind it.
class SelfTestLab : public test::MeshScreenLab {
public:
    // Opens the self test on the node's screen and waits for its first check run.
    SelfTestPageModel &openTest(int index)
    {
        showSelfTest(node(index).ui);
        SelfTestPageModel *found = nullptr;
        // The page and its controller appear only some time after the call, so the model is looked
        // up afresh on each turn. The order of the conditions guards against a null model or
        // controller.
        runUntil([&] {
            found = model(index);
            return found && found->controller() && found->controller()->checks();
        });
        // The failure is thrown because the method returns a reference, and the ASSERT macros work
        // only in functions returning void. Waiting until the push has ended means that later
        // clicks meet a settled page. The reference is to an object in the window's tree, so it
        // must not be used after the page is gone.
        if (!found || !found->controller() || !found->controller()->checks() ||
            !workUntil([&] { return !screen(index).pushing(); })) {
            throw std::logic_error("the self test did not load its checks");
        }
        return *found;
    }
    // Returns null when the node has no window or the window holds no test page. A page covered by
    // another one is still found as long as it stays in the tree.
    SelfTestPageModel *model(int index)
    {
        QQuickWindow *shown = screen(index).window.get();
        return shown ? shown->findChild<SelfTestPageModel *>() : nullptr;
    }
    // Dereferences without a check, so call it only after openTest has succeeded for the same
    // node.
    wendl::MeshSelfTestSession &session(int index) { return model(index)->controller()->session(); }
};

TEST_F(SelfTestLab, TwoPhonesPassDirectlyAndRunAgain)
{
    addWithScreen(true);
    addWithScreen(true);
    // The nodes must be joined before the pages open, because lanConnected is taken by the check
    // run that openTest waits for.
    ASSERT_TRUE(joinOverLan(test::a, test::b));
    for (int index : {test::a, test::b}) {
        SelfTestPageModel &page = openTest(index);
        const SelfTestLocalChecks checks = *page.controller()->checks();
        EXPECT_TRUE(checks.bluetoothSupported);
        EXPECT_TRUE(checks.lanVisible) << "the other node is announced over DNS-SD";
        EXPECT_TRUE(checks.lanConnected);
        EXPECT_EQ(text(index, "self-test-notifications-text"), english().selfTestNotificationsHint());
        EXPECT_FALSE(shown(index, "self-test-notifications-fix").toBool());
    }
    screen(test::a).grab(QStringLiteral("self-test-before-start.png"));

    click(test::a, "self-test-start");
    // Each page is started by its own click, so that each session records its own pass and both
    // screens can be checked below.
    click(test::b, "self-test-start");
    ASSERT_TRUE(runUntil([&] { return session(test::a).passed() && session(test::b).passed(); },
                         std::chrono::seconds(20)));
    for (int index : {test::a, test::b}) {
        EXPECT_TRUE(session(index).roundsStopped());
        // Whichever medium answered first stopped the rounds; its line has the response time.
        const QString passed = QStringLiteral("It works · Response in ");
        EXPECT_TRUE(text(index, "self-test-wifi-text").startsWith(passed) ||
                    text(index, "self-test-bluetooth-result-text").startsWith(passed))
            << text(index, "self-test-wifi-text").toStdString();
        // The Bluetooth result line is shown even if the local network answered first and no
        // Bluetooth result exists yet.
        EXPECT_TRUE(shown(index, "self-test-bluetooth-result").toBool());
        EXPECT_TRUE(shown(index, "self-test-success").toBool());
        EXPECT_FALSE(shown(index, "self-test-start").toBool());
    }
    screen(test::a).grab(QStringLiteral("self-test-passed.png"));

    click(test::a, "self-test-again");
    EXPECT_TRUE(runUntil([&] { return !session(test::a).roundsStopped(); }));
    EXPECT_FALSE(session(test::a).passed()) << "a restart outside relay mode clears the results";
    EXPECT_EQ(text(test::a, "self-test-status"), english().selfTestWaiting());
    // The new round's radio writes settle before the nodes stop.
    pump(std::chrono::seconds(2));
}

TEST_F(SelfTestLab, ThroughAThirdPhoneTheRelayedReplyNamesBothMedia)
{
    // A and C on the radio; B joins A over the LAN and C over the radio, out of A's radio range.
    const QString radioA = QStringLiteral("AA:BB:CC:00:00:01");
    // Range is set by radio address, so these constants must match the addresses of nodes a, b and
    // c.
    const QString radioB = QStringLiteral("AA:BB:CC:00:00:02");
    const QString radioC = QStringLiteral("AA:BB:CC:00:00:03");
    // Done before the nodes exist, so that A and B never meet over the radio and the LAN remains
    // their only link.
    air.setInRange(radioA, radioB, false);
    addWithScreen(true);
    addWithScreen(true);
    addWithScreen(true);
    ASSERT_TRUE(joinOverLan(test::a, test::b));
    // Only A and C open the test. B's page stays closed, and its part is to pass messages on.
    openTest(test::a);
    openTest(test::c);
    click(test::a, "self-test-start");
    click(test::c, "self-test-start");
    ASSERT_TRUE(runUntil([&] { return session(test::a).passed() && session(test::c).passed(); },
                         std::chrono::seconds(40)));
    // C never joined the LAN, so A's direct result for it has to come over Bluetooth.
    EXPECT_TRUE(session(test::a).directResults().contains(SelfTestMedium::bluetooth));

    click(test::a, "self-test-relay");
    ASSERT_TRUE(runUntil([&] { return session(test::a).relayMode(); }));
    EXPECT_TRUE(shown(test::a, "self-test-relay-hint").toBool());
    EXPECT_TRUE(shown(test::a, "self-test-stop-relay").toBool());
    // Cutting the radio between A and C comes after relay mode is on, and it removes their only
    // direct link. What is left is A to B over the LAN and B to C over the radio. This is why the
    // path text below must be the mixed one.
    air.setInRange(radioA, radioC, false);
    ASSERT_TRUE(runUntil([&] { return session(test::a).relayResult().has_value(); }, std::chrono::seconds(90)));
    EXPECT_TRUE(shown(test::a, "self-test-relay-success").toBool());
    EXPECT_EQ(text(test::a, "self-test-relay-path"), english().selfTestMixed());
    EXPECT_TRUE(text(test::a, "self-test-relay-time").startsWith(QStringLiteral("Response in ")));
    screen(test::a).grab(QStringLiteral("self-test-relay.png"));

    click(test::a, "self-test-stop-relay");
    EXPECT_TRUE(runUntil([&] { return !session(test::a).relayMode(); }));
    EXPECT_TRUE(shown(test::a, "self-test-relay").toBool());
}

TEST_F(SelfTestLab, WithoutARadioTheTestRunsOverTheLocalNetworkAlone)
{
    addWithScreen();
    addWithScreen();
    ASSERT_TRUE(joinOverLan(test::a, test::b));
    openTest(test::a);
    openTest(test::b);
    EXPECT_TRUE(shown(test::a, "self-test-no-bluetooth").toBool());
    EXPECT_EQ(text(test::a, "self-test-no-bluetooth"), english().selfTestNoBluetooth());

    // B's probe reaches A before A starts.
    click(test::b, "self-test-start");
    // The probe is heard although A has not started: the page alone is enough to listen. A then
    // shows the found line above, while its button still offers the start.
    ASSERT_TRUE(runUntil([&] { return session(test::a).heard(); }));
    EXPECT_TRUE(shown(test::a, "self-test-found-before").toBool());
    EXPECT_EQ(text(test::a, "self-test-start"), english().selfTestStart());

    click(test::a, "self-test-start");
    ASSERT_TRUE(runUntil([&] { return session(test::a).passed(); }, std::chrono::seconds(20)));
    // Without Bluetooth support the result line is absent altogether, so a pass over the local
    // network is all this page can show.
    EXPECT_FALSE(shown(test::a, "self-test-bluetooth-result").toBool());
    EXPECT_TRUE(session(test::a).directResults().contains(SelfTestMedium::localNetwork));
}

TEST_F(SelfTestLab, RetryWithinThirtySecondsSendsNoSecondRound)
{
    // A single node has nobody to answer it, so the session can neither pass nor hear a probe and
    // only its own rounds move the sequence.
    addWithScreen();
    openTest(test::a);
    click(test::a, "self-test-start");
    // The sequence counts the rounds sent, and the first click sends round 1.
    ASSERT_TRUE(runUntil([&] { return session(test::a).sequence() == 1; }));
    EXPECT_EQ(text(test::a, "self-test-start"), english().retryAction());
    EXPECT_EQ(text(test::a, "self-test-status"), english().selfTestWaiting());
    // The same button now carries the Retry label. The two clicks fall about 0 s and 5 s after the
    // first round, and ten seconds after it the sequence must still be 1.
    click(test::a, "self-test-start");
    pump(std::chrono::seconds(5));
    click(test::a, "self-test-start");
    pump(std::chrono::seconds(5));
    EXPECT_EQ(session(test::a).sequence(), 1u);

    // The round timer sends the next one, and no phone answered within 30 s of the start.
    ASSERT_TRUE(runUntil([&] { return session(test::a).sequence() == 2; }, std::chrono::seconds(30)));
    // No probe was ever heard, so the timeout gives the no phone text and not the no reply one.
    EXPECT_EQ(text(test::a, "self-test-status"), english().selfTestNoPhone());
}

TEST_F(SelfTestLab, APageOnTopOrTheBackgroundStopsAnswersAndTheForegroundChecksAgain)
{
    addWithScreen();
    addWithScreen();
    ASSERT_TRUE(joinOverLan(test::a, test::b));
    SelfTestPageModel &pageA = openTest(test::a);
    openTest(test::b);

    // A page pushed over A's test: B's probes go unanswered.
    node(test::a).ui.open(qmlPageBuilder(QStringLiteral("qrc:/Wendloper/qml/app/RoutePage.qml"), QStringLiteral("A page")));
    // The test page is at depth 2 and the new page at depth 3. Waiting for visible() to turn false
    // matters, because a probe sent before that could still be answered.
    ASSERT_TRUE(runUntil([&] { return screen(test::a).depth() == 3 && !pageA.visible(); }));
    click(test::b, "self-test-start");
    // The absence of an answer can be shown only by letting time pass, so this pumps a fixed span
    // and does not wait for a condition.
    pump(std::chrono::seconds(5));
    EXPECT_FALSE(session(test::b).passed());
    EXPECT_FALSE(session(test::a).heard());

    // Back on A's test, but the application in the background.
    QMetaObject::invokeMethod(screen(test::a).item("navigator"), "popPage");
    ASSERT_TRUE(runUntil([&] { return screen(test::a).depth() == 2 && pageA.topPage(); }));
    // The page is on top again, so this isolates the second condition: visible() needs the top
    // position and an application in the foreground.
    node(test::a).application.setResumed(false);
    EXPECT_FALSE(pageA.visible());
    // Rounds follow each other after about 30 s, so 31 s lets B send another one while A is in the
    // background.
    pump(std::chrono::seconds(31));
    EXPECT_FALSE(session(test::b).passed());

    // The foreground runs the checks again, and A answers once more.
    node(test::a).application.setResumed(true);
    // Checked without pumping first: the refresh has to begin within setResumed itself.
    EXPECT_TRUE(pageA.controller()->refreshing());
    // B is not clicked again, so the limit has to leave room for its round timer to send the next
    // probe, which A then answers without having been started.
    EXPECT_TRUE(runUntil([&] { return session(test::b).passed(); }, std::chrono::seconds(40)));
}

TEST_F(SelfTestLab, ABluetoothCheckHeldElevenSecondsFailsTheRun)
{
    addWithScreen();
    // The page opened here keeps its own controller and checks. The steps below drive a second
    // controller built by hand, so its failures must not show in the page's.
    SelfTestPageModel &page = openTest(test::a);
    const std::shared_ptr<wendl::MeshSelfTestSession> session = node(test::a).service().openSelfTest([] { return true; });
    // Stays incomplete until the test completes it, which makes the Bluetooth check hang for as
    // long as needed.
    wendl::Completer<BluetoothSelfTestCheck> held;
    SelfTestCheckSources sources;
    // The copy in the closure shares its state with held, so completing held later also releases
    // this check. A lambda coroutine reads its captures through the closure, so the closure has to
    // outlive the check while it is suspended.
    sources.bluetooth = [held]() -> QCoro::Task<BluetoothSelfTestCheck> { co_return co_await held.future(); };
    sources.lanVisible = [] { return true; };
    sources.connectedLanSessions = [] { return 0; };
    int notified = 0;
    bool fixFails = true;
    // The first callback succeeds at once, the second is the notification fix, which the test can
    // make fail, and the third loads the checks from the sources above using the lab's time.
    SelfTestController controller(
        [] { return QCoro::Task<>([]() -> QCoro::Task<> { co_return; }()); },
        [&fixFails]() -> QCoro::Task<> {
            if (fixFails) {
                wendl::raise<wendl::StateError>("Notifications unavailable");
            }
            // The co_return makes the lambda a coroutine, so the error raised above ends up in the
            // task and is not thrown at the moment of the call.
            co_return;
        },
        [sources, this] { return loadSelfTestLocalChecks(sources, time); }, session);
    QObject::connect(&controller, &SelfTestController::changed, [&notified] { ++notified; });

    // Sharing the task gives a future that can be polled while the clock moves, where awaiting it
    // would block on the held check.
    wendl::Future<void> run = wendl::share(controller.refresh());
    // The Bluetooth check still hangs after 11 s, but the run must have ended by then. One missing
    // answer fails the whole run: no checks are stored, although the LAN sources answered.
    pump(std::chrono::seconds(11));
    ASSERT_TRUE(run.isReady());
    EXPECT_TRUE(controller.lastRunFailed());
    EXPECT_FALSE(controller.checks());
    EXPECT_FALSE(controller.refreshing());

    // A fix that fails leaves the failure after the check run that follows, even a passing one.
    held.complete(BluetoothSelfTestCheck{BleAvailability::ready, true});
    // The error of the fix does not reach the caller, which is why finish reports nothing; it
    // shows only in lastRunFailed. The check run that follows the fix now succeeds and stores its
    // checks, yet does not clear the failure.
    EXPECT_EQ(finish(controller.correctNotifications()), std::nullopt);
    EXPECT_TRUE(controller.checks());
    EXPECT_TRUE(controller.lastRunFailed());
    // With a fix that succeeds, the same call clears the failure.
    fixFails = false;
    EXPECT_EQ(finish(controller.correctNotifications()), std::nullopt);
    EXPECT_FALSE(controller.lastRunFailed());

    controller.dispose();
    // Counted after dispose, so that a notification sent by dispose itself does not matter. The
    // refresh that follows must finish without an error and without notifying.
    const int before = notified;
    EXPECT_TRUE(session->closed());
    EXPECT_EQ(finish(controller.refresh()), std::nullopt);
    EXPECT_EQ(notified, before);

    // The page's own failure shows the error and Retry only.
    EXPECT_TRUE(page.controller()->checks());
}

TEST_F(SelfTestLab, AfterEightHoursTheTestHasEndedAndCannotStart)
{
    addWithScreen();
    openTest(test::a);
    // Moves the clock past the whole lifetime at once, after openTest has opened the session.
    clock.advance(wendl::MeshSelfTestSession::sessionLifetime);
    click(test::a, "self-test-start");
    ASSERT_TRUE(runUntil([&] { return shown(test::a, "self-test-expired").toBool(); }));
    EXPECT_TRUE(session(test::a).expired());
    // The button is still there but disabled; the third argument names the property to read in
    // place of the visibility.
    EXPECT_FALSE(shown(test::a, "self-test-start", "enabled").toBool());
    // Zero shows that the click after the end sent no probe.
    EXPECT_EQ(session(test::a).sequence(), 0u);
}

} // namespace
} // namespace wendloper
