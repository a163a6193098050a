// Lost mode over a real SOS sender of a messaging pair and a native bridge on the fake engine:
// the countdown, the alert with or without the own position, the lease, and erasures.
#include "service/finding/finding_lost_session.h"

#include "wendloper/service/safety/sos_sender_fixture.h"

#include "app/graph/host_channel_bridge.h"
#include "platform/finding_lost_participation.h"
#include "platform/finding_native_host.h"
#include "platform/finding_native_resource.h"
#include "service/finding/finding_point_acquisition.h"
#include "service/messaging/message_history_guards.h"
#include "service/storage/feature_store.h"
#include "testing/fake_finding_engine.h"
#include "testing/fake_location_source.h"
#include "testing/held_point_channels.h"

using namespace sostest;
using host::ChannelMap;
using wendl::test::errorText;

namespace {

// The account that owns the permissions and the bridge. It differs from `a.id`, the id under which
// the messages are sent, and a session is given both.
const QString ownAccount = QString(64, QLatin1Char('a'));
const QString lostText = QStringLiteral("I don't know where I am. Please help me find my way.");

// Different letters give different tokens, so two leases for one peer can stand for two separate
// grants.
QString grantToken(char c)
{
    return QString(24, QLatin1Char(c));
}

// Joins three parts around one session: the SOS sender of the base fixture, a native bridge that
// reaches the fake engine through channels whose answers can be held back, and a fake location
// source. All of them run on the clock of `pair`. The gates given to the session read the flags
// `granted`, `foreground` and `presence` whenever they are asked, so a test ends a condition in
// mid-session by changing a flag. The usual course is `start`, five seconds of countdown, then
// `starting()`, which yields the batch that was sent.
struct FindingLostSessionTest : SosSenderTest {
    FindingLostSessionTest()
    {
        open();
        engine.setClockMs(50'000);
        // The engine has to answer on the channels before the bridge exists, because `initialize`
        // already asks it.
        platform::attachHostMessenger(inner, engine);
        bridge = std::make_unique<platform::FindingNativeHost>(
            ownAccount, [this](std::exception_ptr error) { reports.push_back(errorText(error)); }, [] { return true; },
            channels, true, pair->time);
        EXPECT_TRUE(run(bridge->initialize()));
        // Forgets the calls made by the setup, so that tests look only at their own.
        engine.clearCalls();
        positions.allowed = true;
    }
    ~FindingLostSessionTest() override
    {
        // The session goes first, since its native work is reserved on the bridge and it uses the
        // sender, guards and clock through plain pointers. An error from closing is swallowed
        // because an exception that leaves a destructor ends the program.
        if (session) {
            try {
                run(session->close());
            } catch (...) {
            }
            session.reset();
        }
        bridge.reset();
        platform::detachHostMessenger(*inner, engine);
    }

    // The permission itself never changes; the lease asks `granted` each time, so clearing the
    // flag ends all leases made here at once.
    std::shared_ptr<FindingPermissionLease> lease(const QString &peer, QString owner = ownAccount, char grant = 'g')
    {
        auto permission = std::make_shared<const LocalFindingPermission>(true, QString(64, QLatin1Char('f')),
                                                                         std::move(owner), peer, 1, grantToken(grant));
        return std::make_shared<FindingPermissionLease>(permission, [this] { return granted; });
    }

    // Builds a complete, valid set of inputs around the given leases, so that a refusal can be put
    // down to the leases or to the one flag a test has changed.
    FindingLostSessionInputs inputs(QList<std::shared_ptr<FindingPermissionLease>> leases)
    {
        FindingLostSessionInputs in;
        in.account = ownAccount;
        in.localId = a.id;
        in.leases = std::move(leases);
        in.alertText = QStringLiteral("SOS\n") + lostText;
        in.pointText = lostText;
        in.knownContacts = [this] { return QList<wendl::PeerProfile>{profileB()}; };
        in.findingForeground = [this] { return foreground; };
        in.sender = sender.get();
        in.historyGuards = &guards;
        in.time = &pair->time;
        in.runtimeLive = [] { return true; };
        in.actionGate = [] { return true; };
        in.ownLocation = [this](std::function<bool()> live) {
            FindingPointAcquisitionInputs point;
            point.account = ownAccount;
            point.time = &pair->time;
            // A capture needs both the screen in the foreground and the session that asked for it:
            // `live` is the session's own condition.
            point.ownerGate = [this, live] { return foreground && live(); };
            point.captureGate = [this] { return bridge->canCapturePoint(); };
            point.nativeRefresh = [this] { return bridge->refresh(); };
            // The two arguments change places on the way to the bridge, which takes the stop
            // function first.
            point.reserve = [this](std::shared_ptr<FindingPointCaptureWork> work, std::function<QCoro::Task<>()> stop) {
                return bridge->reservePointCapture(std::move(stop), std::move(work));
            };
            // `source` is read when the session opens its location, so a test that wants another
            // source has to set it before `start`.
            point.positions = source;
            point.reporter = [this](std::exception_ptr error) { reports.push_back(errorText(error)); };
            return FindingPointAcquisition::open(std::move(point));
        };
        // Reserves the native indication with the session's own work and wraps the handle. The
        // presence is opened by the participation, not here, so `presenceOpened` stays 0 for a
        // session that never gets that far.
        in.participation = [this](FindingLostSession &lost) {
            auto handle = bridge->reserveLost(platform::FindingLostPresentation{QStringLiteral("I am lost"), lostText,
                                                                               QStringLiteral("Stop"), false},
                                              lost.nativeWork());
            return std::make_shared<platform::FindingLostParticipation>(handle, [this] {
                ++presenceOpened;
                return platform::FindingLostPresence{[this] { return presence; }, [this] { ++presenceClosed; }};
            });
        };
        in.reporter = [this](std::exception_ptr error) { reports.push_back(errorText(error)); };
        in.onClosed = [this] { ++closedCount; };
        return in;
    }

    wendl::PeerProfile profileB() const
    {
        wendl::PeerProfile profile;
        profile.id = b.id;
        profile.name = QStringLiteral("Bea");
        return profile;
    }

    void start() { session = FindingLostSession::open(inputs({lease(b.id)})); }
    void advance(int seconds) { pair->advance(std::chrono::seconds(seconds)); }
    // Coordinates are whole numbers of 1e-7 degrees: 485'000'000 is 48.5 and 23'000'000 is 2.3,
    // which the alert text shows as geo:48.5000000,2.3000000.
    const ChannelMap fixMap{{"latitudeE7", std::int64_t{485'000'000}},
                            {"longitudeE7", std::int64_t{23'000'000}},
                            {"accuracyMeters", 12},
                            {"fixAgeSeconds", 1}};

    std::shared_ptr<platform::InProcessPlatformChannels> inner =
        std::make_shared<platform::InProcessPlatformChannels>();
    // Stands between the bridge and the engine. While `holding` is set, the answer to a point
    // capture waits for `release`; `alsoHeld` names one more method to hold, and `held` counts the
    // calls that wait.
    HeldPointChannels channels{inner};
    FakeFindingEngine engine;
    std::unique_ptr<platform::FindingNativeHost> bridge;
    MessageHistoryGuards guards;
    FakeLocationSource positions;
    AuthorizedLocationSource *source = &positions;
    std::shared_ptr<FindingLostSession> session;
    std::vector<QString> reports;
    bool granted = true;
    bool foreground = true;
    bool presence = true;
    int presenceOpened = 0;
    int presenceClosed = 0;
    int closedCount = 0;
};

TEST_F(FindingLostSessionTest, ConstructionRefusesBadLeaseLists)
{
    QList<std::shared_ptr<FindingPermissionLease>> many;
    // The peers are all different and the account is right, so only the length of the list can be
    // the reason for the refusal.
    for (int i = 0; i < 1001; ++i) {
        many.append(lease(QStringLiteral("peer-%1").arg(i)));
    }
    const struct {
        const char *name;
        QList<std::shared_ptr<FindingPermissionLease>> leases;
    } cases[] = {
        {"none", {}},
        {"too many", many},
        {"one peer twice", {lease(b.id), lease(b.id, ownAccount, 'h')}},
        {"another account's grant", {lease(b.id, QString(64, QLatin1Char('c')))}},
    };
    for (const auto &item : cases) {
        SCOPED_TRACE(item.name);
        EXPECT_THROW(FindingLostSession::open(inputs(item.leases)), FeatureAdmissionCancelled);
    }
    foreground = false;
    EXPECT_THROW(FindingLostSession::open(inputs({lease(b.id)})), FeatureAdmissionCancelled);
    foreground = true;
    // Without a lost indication the factory's error comes through.
    engine.setState("canLost", false);
    run(bridge->refresh());
    wendl::test::expectError<wendl::StateError>([&] { FindingLostSession::open(inputs({lease(b.id)})); },
                                                "Lost indication unavailable");
    // The refresh has itself reached the engine, so its calls are dropped. What is checked below
    // is that no refused session left work behind that still calls the engine or sends.
    engine.clearCalls();
    pair->waitForDeliveries();
    EXPECT_TRUE(engine.calls().empty());
    EXPECT_TRUE(sender->batches().isEmpty());
    EXPECT_EQ(presenceOpened, 0);
    EXPECT_EQ(closedCount, 0);
}

TEST_F(FindingLostSessionTest, AFixBeforeTheCountdownEndsGoesWithTheAlert)
{
    // A fix one second old at 2 s is four seconds old at 5 s; one of unknown age stays so.
    for (const std::optional<std::int64_t> age : {std::optional<std::int64_t>(1), std::optional<std::int64_t>()}) {
        SCOPED_TRACE(age ? "aged" : "no age");
        ChannelMap fix = fixMap;
        if (!age) {
            fix.erase("fixAgeSeconds");
        }
        engine.setFix(fix);
        channels.holding = true;
        start();
        EXPECT_EQ(session->targets(),
                  (QList<PrivateTarget>{PrivateTarget{b.id, QStringLiteral("Bea"), std::nullopt}}));
        EXPECT_EQ(session->countdownRemaining(), std::chrono::seconds(5));
        // Waits until the capture has really been asked for; only then does the clock move, so the
        // answer arrives at 2 s and not before.
        ASSERT_TRUE(pair->waitFor([&] { return channels.held() == 1; }));
        EXPECT_TRUE(engine.lostShown());
        advance(2);
        channels.release();
        pair->waitForDeliveries();
        EXPECT_EQ(session->countdownRemaining(), std::chrono::seconds(3));
        // The position is there, but the batch is made only when the countdown ends.
        EXPECT_FALSE(session->batch());
        advance(3);
        const SosBatch batch = run(session->starting());
        EXPECT_EQ(session->countdownRemaining(), wendl::Micros(0));
        ASSERT_TRUE(batch.location());
        EXPECT_EQ(batch.location()->fixAgeSeconds(), age ? std::optional<std::int64_t>(4) : std::nullopt);
        EXPECT_EQ(batch.text(),
                  QStringLiteral("SOS\n") + lostText + QStringLiteral("\ngeo:48.5000000,2.3000000;u=12"));
        pair->waitForDeliveries();
        // The position went out with the alert, so no separate update may be under way or stored
        // in the batch.
        EXPECT_FALSE(session->sendingPoint());
        EXPECT_FALSE(sender->batches().front().pointUpdate());
        run(session->close());
        session.reset();
    }
    EXPECT_EQ(chatOf(b).size(), 2u) << "one alert each, no update";
    EXPECT_EQ(presenceOpened, 2);
}

TEST_F(FindingLostSessionTest, TheLeaseIsRenewedWithinItsWindow)
{
    start();
    advance(5);
    run(session->starting());
    // The 25 seconds are longer than the 20 a lease can last, so the session survives them only if
    // it is renewed on the way. Steps of one second also show that the remaining time never passes
    // the limit or reaches zero in between.
    for (int i = 0; i < 25; ++i) {
        advance(1);
        EXPECT_LE(session->remaining(), std::chrono::seconds(20));
        EXPECT_GT(session->remaining(), wendl::Micros(0));
    }
    EXPECT_TRUE(session->current());
}

TEST_F(FindingLostSessionTest, ASessionWhoseRenewalsStopEndsTwentySecondsAfterTheLast)
{
    start();
    advance(5);
    run(session->starting());
    // The renewal at 10 s never gets its answer: no other renewal starts behind it.
    channels.alsoHeld = QStringLiteral("renewLost");
    advance(5);
    ASSERT_TRUE(pair->waitFor([&] { return channels.held() == 1; }));
    // The countdown took 5 s and the renewal was held at 10 s. At 29 s one second is left, and at
    // 30 s, twenty after that renewal, the session is over.
    advance(19);
    EXPECT_TRUE(session->current());
    EXPECT_EQ(session->remaining(), std::chrono::seconds(1));
    advance(1);
    EXPECT_FALSE(session->current());
    EXPECT_TRUE(session->retired());
    // The late answer meets a session that has already retired; closing it still has to succeed.
    channels.release();
    run(session->close());
    EXPECT_TRUE(session->closed());
}

TEST_F(FindingLostSessionTest, AFailedUpdateLeavesTheSessionRunning)
{
    engine.setFix(fixMap);
    channels.holding = true;
    start();
    ASSERT_TRUE(pair->waitFor([&] { return channels.held() == 1; }));
    // The capture is still held when the countdown ends, so the alert leaves without a position
    // and the point becomes a separate update.
    advance(5);
    run(session->starting());
    ASSERT_TRUE(session->sendingPoint());
    // Communication is cut after the alert has gone and before the position arrives, so that only
    // the update fails.
    communication = false;
    channels.release();
    // The failure reaches whoever waits for the update and is reported as well, but it does not
    // retire the session.
    EXPECT_ANY_THROW(run(*session->sendingPoint()));
    pair->waitForDeliveries();
    EXPECT_FALSE(session->sendingPoint());
    EXPECT_FALSE(reports.empty());
    EXPECT_TRUE(session->current());
    communication = true;
    advance(10);
    EXPECT_TRUE(session->current());
}

TEST_F(FindingLostSessionTest, AFixAfterTheCountdownFollowsAsAnUpdate)
{
    engine.setFix(fixMap);
    channels.holding = true;
    start();
    // The clock stands still between `start` and this line, so this is exactly the time at which
    // the session opened.
    const wendl::Timestamp opened = pair->time.now();
    ASSERT_TRUE(pair->waitFor([&] { return channels.held() == 1; }));
    advance(5);
    const SosBatch batch = run(session->starting());
    EXPECT_FALSE(batch.location());
    EXPECT_EQ(batch.text(), QStringLiteral("SOS\n") + lostText);
    ASSERT_TRUE(session->sendingPoint());
    advance(2);
    channels.release();
    run(*session->sendingPoint());
    pair->waitForDeliveries();
    // The update is the session's first point, dated at its opening.
    const QString uid = sender->_pointUid(batch.id(), session->id(), batch.jobs().front().id());
    const std::optional<Message> update = run(b.database().getPrivateMessageByUniqueId(uid));
    ASSERT_TRUE(update);
    // The position came 7 s after the opening, yet the message carries the time of the opening.
    EXPECT_EQ(update->dateTime, opened);
    EXPECT_TRUE(update->message.value_or(QString()).contains(QStringLiteral("geo:48.5000000,2.3000000;u=12")));
    EXPECT_EQ(chatOf(b).size(), 2u);
    EXPECT_TRUE(reports.empty());
}

TEST_F(FindingLostSessionTest, WithoutAPositionTheAlertGoesAlone)
{
    DeviceLocationSource desktop;
    source = &desktop;
    start();
    advance(5);
    const SosBatch batch = run(session->starting());
    EXPECT_FALSE(batch.location());
    pair->waitForDeliveries();
    EXPECT_FALSE(session->sendingPoint());
    EXPECT_FALSE(sender->batches().front().pointUpdate());
    // With this source the session must not even ask the engine for a point.
    for (const auto &call : engine.calls()) {
        EXPECT_NE(call.method, "capturePoint");
    }
}

TEST_F(FindingLostSessionTest, RetiringDuringTheCountdownSendsNothing)
{
    start();
    advance(2);
    session->retire();
    // Three seconds were left; retiring sets them to zero at once instead of letting them run out.
    EXPECT_EQ(session->countdownRemaining(), wendl::Micros(0));
    EXPECT_THROW(run(session->starting()), FeatureAdmissionCancelled);
    run(session->close());
    EXPECT_TRUE(session->closed());
    // `retire` and `close` both end the session, but the end is announced once and the presence is
    // closed once.
    EXPECT_EQ(closedCount, 1);
    EXPECT_EQ(presenceClosed, 1);
    EXPECT_TRUE(sender->batches().isEmpty());
    EXPECT_FALSE(engine.lostShown());
    EXPECT_EQ(bridge->lost(), nullptr);
}

// A native resource holds the work it plays: a session's native work that held its resource back
// would keep both alive once the session and the host dropped them.
TEST_F(FindingLostSessionTest, TheNativeWorkBindsOneResourceAndLetsItGoWithTheSession)
{
    struct HoldingResource {
        std::shared_ptr<FindingNativeWork> work;
    };
    start();
    std::shared_ptr<FindingNativeWork> work = session->nativeWork();
    auto resource = std::make_shared<HoldingResource>(HoldingResource{work});
    // A null resource is refused without using up the one binding, so the next call still
    // succeeds.
    EXPECT_FALSE(work->bind(nullptr));
    ASSERT_TRUE(work->bind(resource));
    EXPECT_FALSE(work->bind(std::make_shared<int>(1)));
    const std::weak_ptr<FindingNativeWork> watchedWork = work;
    const std::weak_ptr<HoldingResource> watchedResource = resource;
    // The test gives up its own references; from here on only the session, the bridge or a cycle
    // between the two objects could keep them alive.
    work.reset();
    resource.reset();
    run(session->close());
    EXPECT_TRUE(session->closed());
    session.reset();
    EXPECT_TRUE(watchedWork.expired());
    EXPECT_TRUE(watchedResource.expired());
}

TEST_F(FindingLostSessionTest, TheSessionEndsWhenWhatItDependsOnEnds)
{
    // `seconds` is how far the clock has to move for the session to notice. The engine reports its
    // own stop, which needs no time; the other conditions come to light within the next 10 s of
    // renewals.
    struct Case {
        const char *name;
        std::function<void(FindingLostSessionTest &)> end;
        int seconds;
    };
    const std::vector<Case> cases{
        {"the engine stops it", [](FindingLostSessionTest &t) { t.engine.stopLost(); }, 0},
        {"renewals fail", [](FindingLostSessionTest &t) { t.engine.fail("renewLost", "UNAVAILABLE"); }, 10},
        {"the presence ends", [](FindingLostSessionTest &t) { t.presence = false; }, 10},
        {"the grant ends", [](FindingLostSessionTest &t) { t.granted = false; }, 10},
        {"the batch ends",
         [](FindingLostSessionTest &t) {
             run(t.sender->closeBatch(t.session->batch()->id(), wendl::AuthorUpdateStatus::resolved,
                                      QStringLiteral("ok")));
         },
         10},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        // The cases share one fixture, so what an earlier case switched off or made to fail is
        // restored before the next session starts.
        granted = true;
        presence = true;
        engine.unscript("renewLost");
        start();
        advance(5);
        run(session->starting());
        item.end(*this);
        advance(item.seconds);
        // The clock alone may not be enough, because the news can still be on its way through the
        // channels.
        ASSERT_TRUE(pair->waitFor([&] { return session->retired(); }));
        run(session->close());
        EXPECT_TRUE(session->closed());
        EXPECT_FALSE(engine.lostShown());
        session.reset();
    }
}

TEST_F(FindingLostSessionTest, AFullRecipientQueueFailsTheStart)
{
    // Fills the recipient's queue with 100 failed alerts, which still take up their places. Each
    // id is a q and the number padded to 23 digits, 24 characters in all, so no two are the same.
    for (int i = 0; i < 100; ++i) {
        const PendingSos failed = PendingSos(QStringLiteral("q%1").arg(i, 23, 10, QLatin1Char('0')),
                                             QStringLiteral("SOS"), QStringLiteral("Ann"), contactB(), pair->time.now())
                                      .asFailed();
        put(kPrivate, failed.id(), Json{{"owner", str(a.id)}, {"work", failed.toJson()}});
    }
    // The alerts were put directly into the store, so the sender has to be opened again to see
    // them.
    reopen();
    start();
    advance(5);
    // The full queue does not prevent the countdown; the error comes when the alert is to be sent,
    // and it retires the session.
    wendl::test::expectError<wendl::StateError>([&] { run(session->starting()); },
                                                SosSenderService::kRecipientQueueFull);
    EXPECT_TRUE(session->retired());
    run(session->close());
    EXPECT_TRUE(session->closed());
    EXPECT_FALSE(engine.lostShown());
}

TEST_F(FindingLostSessionTest, ResendingNeedsAnIdleActiveSession)
{
    engine.setFix(fixMap);
    start();
    // The countdown is still running, so there is no alert yet that a point could follow.
    EXPECT_THROW(run(session->resendPoint([] { return true; })), FeatureAdmissionCancelled);
    advance(5);
    run(session->starting());
    pair->waitForDeliveries();
    // The caller's own condition is asked too, and a false one refuses the request although the
    // session is active and idle.
    EXPECT_THROW(run(session->resendPoint([] { return false; })), FeatureAdmissionCancelled);
    channels.holding = true;
    const wendl::Future<void> resend = session->resendPoint([] { return true; });
    ASSERT_TRUE(pair->waitFor([&] { return channels.held() == 1; }));
    EXPECT_TRUE(session->hasPendingCapture());
    // One capture is already waiting, and a second request is refused rather than queued behind
    // it.
    EXPECT_THROW(run(session->resendPoint([] { return true; })), FeatureAdmissionCancelled);
    channels.release();
    run(resend);
    pair->waitForDeliveries();
    // The alert and one update: none of the three refused requests has sent anything.
    EXPECT_EQ(chatOf(b).size(), 2u);
    EXPECT_TRUE(reports.empty());
}

TEST_F(FindingLostSessionTest, ErasuresEndTheSessionsTheyConcern)
{
    const QString stranger = QStringLiteral("peer-c");
    // `active` tells whether the alert has gone before the erasure, and `ends` whether the session
    // has to be over because of it.
    struct Case {
        const char *name;
        std::function<MessageHistoryScope(FindingLostSessionTest &)> scope;
        bool active;
        bool ends;
    };
    const auto strangers = [&](FindingLostSessionTest &t) {
        return MessageHistoryScope::message(t.a.id, stranger, QStringLiteral("m1"));
    };
    const std::vector<Case> cases{
        {"a stranger's message, active", strangers, true, false},
        {"a stranger's message, in the countdown", strangers, false, true},
        {"the alert itself",
         [&](auto &t) {
             // The peer named is a stranger and only the message id belongs to the alert, so the
             // session has to recognise its own message by the id.
             return MessageHistoryScope::message(t.a.id, stranger, t.session->batch()->references().begin()->second);
         },
         true, true},
        {"a recipient's message",
         [&](auto &t) { return MessageHistoryScope::message(t.b.id, t.a.id, QStringLiteral("m2")); }, true, true},
        {"group history", [&](auto &) { return MessageHistoryScope{false, true, false, {}, {}, {}}; }, false, false},
        {"everything", [&](auto &) { return MessageHistoryScope::allHistory(); }, true, true},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        start();
        if (item.active) {
            advance(5);
            run(session->starting());
            pair->waitForDeliveries();
        }
        bool erasedWhileOpen = false;
        run(guards.run<void>(item.scope(*this), [&]() -> QCoro::Task<> {
            // Read at the moment the erasure itself runs, which shows the order of the two and not
            // merely that both took place.
            erasedWhileOpen = !session->closed();
            co_return;
        }));
        EXPECT_EQ(session->retired(), item.ends);
        EXPECT_EQ(erasedWhileOpen, !item.ends) << "an affected session is closed before the erasure";
        // Ends the sessions that were spared. For the others it is a second close, which has to be
        // accepted.
        run(session->close());
        session.reset();
    }
}

TEST_F(FindingLostSessionTest, AFailedCleanUpIsReportedAndTheErasureStillRuns)
{
    start();
    advance(5);
    run(session->starting());
    // The engine refuses to take the indication down, so the session can retire but cannot finish
    // closing.
    engine.fail("closeLost", "UNAVAILABLE");
    bool erased = false;
    run(guards.run<void>(MessageHistoryScope::conversation(a.id, b.id), [&]() -> QCoro::Task<> {
        erased = true;
        co_return;
    }));
    EXPECT_TRUE(erased);
    EXPECT_TRUE(session->retired());
    // Retired but not closed: the session still owns its native indication, so that closing can be
    // tried again.
    EXPECT_FALSE(session->closed());
    EXPECT_TRUE(std::any_of(reports.begin(), reports.end(),
                            [](const QString &text) { return text.contains("Lost mode remains owned"); }));
    engine.unscript("closeLost");
    // The same call succeeds once the engine answers, and only then does the bridge let go of the
    // reservation.
    run(session->close());
    EXPECT_TRUE(session->closed());
    EXPECT_EQ(bridge->lost(), nullptr);
}

} // namespace
