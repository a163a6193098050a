/*
 * Runs two BabyMonitorControl objects, one in each role, against each other in memory, on a clock
 * that the tests move by hand. A control hands outgoing signals to sendThrough, which records them
 * in its Side; pump carries them to the other control's receive, and what that control passes on
 * lands in the Side's incoming list. The usual order is the listener's request, the monitor's
 * startLocally and confirmedLocalCapture, with a pump after each side's part. Other tests call
 * receive directly with hand-numbered signals, to produce orders that a normal exchange would not
 * give.
 */
#include "monitor/baby_monitor_control.h"

#include "core/async.h"
#include "core/errors.h"
#include "support/async_test_support.h"
#include "support/expect_error.h"

#include "monitor_descriptions.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

using namespace wendl;
using namespace std::chrono_literals;
using wendl::test::expectError;
using wendl::test::monitorDescription;

namespace {

using Method = BabyMonitorMethod;
using Stage = BabyMonitorStage;
using End = BabyMonitorEnd;
using Delivery = BabyMonitorDelivery;
namespace Bits = BabyMonitorCapability;

// Ids here have 24 characters, like those BabyMonitorInvitation draws; ChecksItsArguments shows a
// one-character session id being refused.
const QString session = QStringLiteral("monitorsessionmonitor000");
// The two peers need different ids, because receive is told who sent a signal and ignores anyone
// but the peer named in Options.
const QString monitorId = QString(64, u'm');
const QString listenerId = QString(64, u'l');
const QString candidateText =
    QStringLiteral("candidate:1 1 udp 100 192.168.1.20 51234 typ host generation 0 network-id 1");

// One side's port: what it sent, and, while `hold` is set, sends that wait for `release`.
struct Side {
    // The callbacks built in make read these fields at each call, so a test changes a running
    // control by assigning to them; the control notices when it next asks, for example in refresh.
    bool allowed = true;
    bool foreground = true;
    bool localRoute = true;
    std::optional<std::int64_t> battery = 60;
    bool hold = false;
    bool failSends = false;
    std::vector<BabyMonitorSignal> sent;
    // Holds one gate for each suspended send. Completing the copy stored here resumes the
    // coroutine that awaits its own copy.
    std::vector<Completer<void>> held;
    std::vector<BabyMonitorSignal> incoming;
    int changes = 0;
    // Declared last so that it is destroyed first, while the fields its callbacks refer to still
    // exist.
    std::unique_ptr<BabyMonitorControl> control;

    std::vector<Method> sentMethods() const
    {
        std::vector<Method> methods;
        for (const auto &signal : sent) {
            methods.push_back(signal.method());
        }
        return methods;
    }
};

// Plays the transport. The signal and the check are taken by value so that they live in the
// coroutine frame while a held send is suspended; side is only a pointer and must outlive the
// send.
QCoro::Task<> sendThrough(Side *side, BabyMonitorSignal signal, std::function<bool()> check)
{
    if (side->hold) {
        Completer<void> gate;
        side->held.push_back(gate);
        co_await gate.future();
    }
    // The check runs after the gate, so a held send is judged by the state at its release, not at
    // its start. The raised StateError is what the control sees as a failed send.
    if (side->failSends || !check()) {
        raise<StateError>("Monitor contact unavailable");
    }
    side->sent.push_back(std::move(signal));
}

struct ControlFixture : ::testing::Test {
    Micros clock = 500s;
    Side monitor;
    Side listener;

    // The callbacks capture side by reference and read the clock through this, so the returned
    // control must not outlive the fixture. The listeners are attached after construction, so
    // changes counts only what happens later.
    std::unique_ptr<BabyMonitorControl> make(Side &side, BabyMonitorRole role, std::int64_t capabilities,
                                             const QString &peer)
    {
        auto control = std::make_unique<BabyMonitorControl>(BabyMonitorControl::Options{
            .allowed = [&side] { return side.allowed; },
            .battery = [&side] { return side.battery; },
            .capabilities = capabilities,
            .foreground = [&side] { return side.foreground; },
            .localRoute = [&side] { return side.localRoute; },
            .now = [this] { return clock; },
            .peer = peer,
            .role = role,
            .send = [&side](BabyMonitorSignal signal, std::function<bool()> check) {
                // Forwards to a coroutine instead of being one: a coroutine lambda reads its
                // captures from the closure object, which would then have to outlive every held
                // send.
                return sendThrough(&side, std::move(signal), std::move(check));
            },
            .session = session,
        });
        control->onChange([&side] { ++side.changes; });
        control->onIncoming([&side](const BabyMonitorSignal &signal) { side.incoming.push_back(signal); });
        return control;
    }

    void SetUp() override
    {
        // The monitor's set comes to 6 | 8 | 16 | 32 = 62 and the listener's to 1 | 8 | 16 | 32 =
        // 57, so the two share only the recording and video bits. Each control gets the other's id
        // as its peer.
        monitor.control = make(monitor, BabyMonitorRole::monitor, 6 | Bits::recording | Bits::video | Bits::videoRecording, listenerId);
        listener.control = make(listener, BabyMonitorRole::listener, 1 | Bits::recording | Bits::video | Bits::videoRecording, monitorId);
    }

    // Delivers what each side sent to the other until nothing is left.
    void pump()
    {
        // Both indexes start at zero on every call, so each pump delivers the whole history again.
        // Tests that count incoming signals therefore rely on the controls dropping sequences they
        // have already seen.
        std::size_t toListener = 0;
        std::size_t toMonitor = 0;
        // The bound turns an exchange in which the sides keep answering each other into a test
        // failure instead of a hang.
        for (int round = 0; round < 100; ++round) {
            // Sends are coroutines, so pending ones get their turn before the sent lists are read.
            wendl::test::settle();
            bool moved = false;
            while (toListener < monitor.sent.size()) {
                listener.control->receive(monitorId, BabyMonitorSignal(monitor.sent[toListener++]));
                moved = true;
            }
            while (toMonitor < listener.sent.size()) {
                monitor.control->receive(listenerId, BabyMonitorSignal(listener.sent[toMonitor++]));
                moved = true;
            }
            if (!moved) {
                return;
            }
        }
        FAIL() << "the exchange did not settle";
    }

    // Both sides active on live audio.
    void startLiveAudio()
    {
        // The request makes the listener send join and capabilities, and the monitor answers the
        // join with its own capabilities and becomes ready. After startLocally and the capture
        // confirmation, the monitor's ready signal makes the listener active, which is why a
        // second pump is needed.
        ASSERT_TRUE(listener.control->requestLocally());
        pump();
        ASSERT_EQ(monitor.control->stage(), Stage::ready);
        ASSERT_TRUE(monitor.control->startLocally());
        ASSERT_TRUE(monitor.control->confirmedLocalCapture());
        pump();
        ASSERT_EQ(listener.control->stage(), Stage::active);
    }

    // A signal as the monitor would have sent it, to feed the listener by hand.
    static BabyMonitorSignal sig(Method method, std::int64_t sequence, BabyMonitorSignal::Options options = {})
    {
        return BabyMonitorSignal(method, sequence, session, std::move(options));
    }
};

TEST_F(ControlFixture, RunsASessionOfLiveAudioToItsEnd)
{
    startLiveAudio();
    EXPECT_EQ(listener.sentMethods(), (std::vector{Method::join, Method::capabilities}));
    EXPECT_EQ(monitor.sentMethods(), (std::vector{Method::capabilities, Method::ready}));
    EXPECT_EQ(monitor.control->delivery(), Delivery::liveAudio);
    EXPECT_EQ(listener.control->delivery(), Delivery::liveAudio);
    EXPECT_EQ(listener.control->remoteCapabilities(), 6 | 8 | 16 | 32);

    ASSERT_TRUE(monitor.control->offer(monitorDescription("webrtcbin-audio-offer.sdp")));
    // A second offer after the first is refused, but it does not end the session: the candidate
    // that follows is still accepted.
    EXPECT_FALSE(monitor.control->offer(monitorDescription("webrtcbin-audio-offer.sdp")));
    ASSERT_TRUE(monitor.control->candidate(candidateText, std::nullopt, 0));
    pump();
    // Only the offer and the candidate are passed on. The capabilities and ready signals that came
    // earlier are handled inside the control and never reach the incoming list.
    ASSERT_EQ(listener.incoming.size(), 2u);
    EXPECT_EQ(listener.incoming[0].method(), Method::offer);
    EXPECT_TRUE(listener.control->offered());
    ASSERT_TRUE(listener.control->answer(monitorDescription("browser-audio-answer.sdp")));
    pump();
    ASSERT_EQ(monitor.incoming.size(), 1u);
    EXPECT_EQ(monitor.incoming[0].method(), Method::answer);

    // Heartbeats carry each side's battery.
    listener.battery = 42;
    monitor.control->tick();
    listener.control->tick();
    pump();
    EXPECT_EQ(monitor.control->remoteBattery(), 42);
    EXPECT_EQ(listener.control->remoteBattery(), 60);
    monitor.battery = 250;
    // The clock moves on by the five seconds that BabyMonitorChallenges keeps between two
    // challenges, so that this tick can ask again. The monitor's 250 is no percentage, and the
    // listener ends up with no value rather than the earlier 60.
    clock += 5s;
    listener.control->tick();
    pump();
    EXPECT_EQ(listener.control->remoteBattery(), std::nullopt);

    monitor.control->stop(End::local);
    // The first end wins: the later stop with expired leaves local in place.
    monitor.control->stop(End::expired);
    EXPECT_EQ(monitor.control->end(), End::local);
    pump();
    EXPECT_EQ(listener.control->stage(), Stage::closed);
    EXPECT_EQ(listener.control->end(), End::remote);
    // The listener's last signal is still a heartbeat, so a stop received from the other side is
    // not answered with a stop.
    EXPECT_EQ(listener.sent.back().method(), Method::heartbeat);
}

TEST_F(ControlFixture, ChoosesNoiseAlertsWithoutALocalRoute)
{
    monitor.localRoute = false;
    listener.localRoute = false;
    ASSERT_TRUE(listener.control->requestLocally());
    pump();
    ASSERT_TRUE(monitor.control->startLocally());
    // The delivery is settled in startLocally, before capture is confirmed; the listener learns of
    // it from the signals delivered by the next pump. In this mode offers are refused and noise is
    // accepted.
    EXPECT_EQ(monitor.control->delivery(), Delivery::noiseAlerts);
    ASSERT_TRUE(monitor.control->confirmedLocalCapture());
    pump();
    EXPECT_EQ(listener.control->delivery(), Delivery::noiseAlerts);
    EXPECT_FALSE(monitor.control->offer(monitorDescription("webrtcbin-audio-offer.sdp")));
    ASSERT_TRUE(monitor.control->noise());
    pump();
    ASSERT_EQ(listener.incoming.size(), 1u);
    EXPECT_EQ(listener.incoming[0].method(), Method::noise);
}

TEST_F(ControlFixture, LiveAudioWithoutARouteEndsRouteLost)
{
    startLiveAudio();
    listener.localRoute = false;
    // Changing localRoute does nothing by itself; refresh makes the control ask again. The
    // listener then tells the monitor, whose end is remote, since only the side that noticed
    // records the cause.
    listener.control->refresh();
    EXPECT_EQ(listener.control->end(), End::routeLost);
    pump();
    EXPECT_EQ(monitor.control->end(), End::remote);
}

TEST_F(ControlFixture, HoldsAnEarlyReadyUntilTheCapabilities)
{
    ASSERT_TRUE(listener.control->requestLocally());
    auto &control = *listener.control;
    // Both ready signals arrive before the capabilities. The first one counts: its state 1 gives
    // live audio once the capabilities come, and the later one with state 0 does not replace it.
    control.receive(monitorId, sig(Method::ready, 1, {.state = 1}));
    control.receive(monitorId, sig(Method::ready, 2, {.state = 0}));
    EXPECT_EQ(control.stage(), Stage::waiting);
    control.receive(monitorId, sig(Method::capabilities, 0, {.state = 6}));
    EXPECT_EQ(control.stage(), Stage::active);
    EXPECT_EQ(control.delivery(), Delivery::liveAudio);
}

TEST_F(ControlFixture, BecomesReadyOnlyAtTheJoinAndAnswersTheFirstJoinOnly)
{
    auto &control = *monitor.control;
    // The listener's capabilities alone neither move the monitor out of waiting nor draw an
    // answer. The join does both, and a second join with a new sequence adds no second
    // capabilities signal.
    control.receive(listenerId, BabyMonitorSignal(Method::capabilities, 0, session, {.state = 1}));
    EXPECT_EQ(control.stage(), Stage::waiting);
    EXPECT_TRUE(monitor.sent.empty());
    control.receive(listenerId, BabyMonitorSignal(Method::join, 1, session));
    EXPECT_EQ(control.stage(), Stage::ready);
    control.receive(listenerId, BabyMonitorSignal(Method::join, 2, session));
    wendl::test::settle();
    EXPECT_EQ(monitor.sentMethods(), (std::vector{Method::capabilities}));
    EXPECT_EQ(monitor.sent[0].state(), Json(6 | 8 | 16 | 32));
}

TEST_F(ControlFixture, BuffersEarlyCandidatesBehindTheHeldOffer)
{
    ASSERT_TRUE(listener.control->requestLocally());
    auto &control = *listener.control;
    control.receive(monitorId, sig(Method::capabilities, 0, {.state = 6}));
    // Seventeen candidates with mids 0 to 16 arrive before the offer, but only sixteen are kept.
    // Once ready comes, the offer is passed on first and then mids 0 to 15 in their order, which
    // makes 17 signals; mid 16 is dropped.
    for (int i = 0; i < 17; ++i) {
        control.receive(monitorId, sig(Method::candidate, 10 + i, {.mid = QString::number(i), .text = candidateText}));
    }
    control.receive(monitorId, sig(Method::offer, 30, {.text = monitorDescription("webrtcbin-audio-offer.sdp")}));
    EXPECT_TRUE(listener.incoming.empty());
    control.receive(monitorId, sig(Method::ready, 31, {.state = 1}));
    ASSERT_EQ(listener.incoming.size(), 17u);
    EXPECT_EQ(listener.incoming[0].method(), Method::offer);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(listener.incoming[1 + i].mid(), QString::number(i));
    }
    EXPECT_TRUE(control.offered());
}

TEST_F(ControlFixture, AHeldVideoOfferTheMonitorCannotServeEndsTheSession)
{
    ASSERT_TRUE(listener.control->requestLocally());
    auto &control = *listener.control;
    // The offer comes before the capabilities, which then lack video.
    control.receive(monitorId, sig(Method::offer, 1, {.text = monitorDescription("webrtcbin-video-offer.sdp")}));
    // State 6 has none of the video bits, so the offer held since sequence 1 cannot be served. The
    // session ends unavailable, the offer is not passed on, and the monitor is told with a stop.
    control.receive(monitorId, sig(Method::capabilities, 2, {.state = 6}));
    control.receive(monitorId, sig(Method::ready, 3, {.state = 1}));
    EXPECT_EQ(control.end(), End::unavailable);
    EXPECT_TRUE(listener.incoming.empty());
    wendl::test::settle();
    EXPECT_EQ(listener.sent.back().method(), Method::stop);
}

TEST_F(ControlFixture, ExpiresWhenNotActiveWithinTwoMinutes)
{
    clock += 119s;
    listener.control->refresh();
    EXPECT_EQ(listener.control->stage(), Stage::waiting);
    startLiveAudio();
    clock += 1s;
    // The monitor became active in time; the listener too.
    monitor.control->refresh();
    EXPECT_EQ(monitor.control->stage(), Stage::active);

    // The late control is created at 620 seconds and is never joined, so at 740 seconds its 120
    // seconds are used up. The fixture's own monitor passed the same limit unharmed because it was
    // already active.
    auto late = make(monitor, BabyMonitorRole::monitor, 6, QString(64, u'x'));
    clock += 120s;
    late->refresh();
    EXPECT_EQ(late->end(), End::expired);
}

TEST_F(ControlFixture, TheSeventeenthSendInFlightEndsUnavailableWithoutAStop)
{
    startLiveAudio();
    monitor.hold = true;
    for (int i = 0; i < 16; ++i) {
        // True means that the signal was accepted for sending, not that it was sent: each of these
        // sends is suspended at its gate.
        ASSERT_TRUE(monitor.control->candidate(candidateText, std::nullopt, 0));
    }
    EXPECT_EQ(monitor.control->inFlight(), 16);
    // The refused signal never reaches the send callback, since only 16 gates are held afterwards.
    EXPECT_FALSE(monitor.control->candidate(candidateText, std::nullopt, 0));
    EXPECT_EQ(monitor.control->end(), End::unavailable);
    EXPECT_EQ(monitor.held.size(), 16u);
    // Cleared before the gates open, so that a send started meanwhile cannot append to held while
    // the loop walks through it.
    monitor.hold = false;
    for (auto &gate : monitor.held) {
        gate.complete();
    }
    wendl::test::settle();
    EXPECT_EQ(monitor.control->inFlight(), 0);
    for (const auto &signal : monitor.sent) {
        EXPECT_NE(signal.method(), Method::stop);
    }
}

TEST_F(ControlFixture, AFailedSendEndsUnavailable)
{
    startLiveAudio();
    monitor.failSends = true;
    // The send raises before it suspends for the first time, so candidate can already report the
    // failure in its return value.
    EXPECT_FALSE(monitor.control->candidate(candidateText, std::nullopt, 0));
    EXPECT_EQ(monitor.control->end(), End::unavailable);
}

TEST_F(ControlFixture, FiltersReplaysAndOldSequences)
{
    startLiveAudio();
    ASSERT_TRUE(listener.control->answer(QString()) == false);
    auto &control = *listener.control;
    const std::size_t before = listener.incoming.size();
    // Of these five signals two pass. 100 is new, its repeat is dropped, 84 is 16 behind the
    // highest and too old, 85 is 15 behind and still accepted, and 101 comes from another peer.
    control.receive(monitorId, sig(Method::candidate, 100, {.text = candidateText}));
    control.receive(monitorId, sig(Method::candidate, 100, {.text = candidateText}));
    control.receive(monitorId, sig(Method::candidate, 84, {.text = candidateText}));
    control.receive(monitorId, sig(Method::candidate, 85, {.text = candidateText}));
    control.receive(QString(64, u'z'), sig(Method::candidate, 101, {.text = candidateText}));
    EXPECT_EQ(listener.incoming.size(), before + 2);
    // A stop is accepted even with a sequence far below the window, so it cannot be lost to late
    // delivery.
    control.receive(monitorId, sig(Method::stop, 3));
    EXPECT_EQ(control.end(), End::remote);
}

TEST(BabyMonitorSignalWindow, KeepsSixteenSequencesAndRetiresOnAStop)
{
    bool open = true;
    BabyMonitorSignalWindow window([&] { return open; }, monitorId, session);
    const auto at = [](std::int64_t sequence) { return BabyMonitorSignal(Method::noise, sequence, session); };
    // The window spans 16 sequences up to the highest accepted. After 20, sequence 4 is out and 5
    // is in; after 40, sequence 24 is out. A stop passes at any distance, here 1 after 40, and
    // retires the window for good.
    EXPECT_TRUE(window.receive(monitorId, at(20)));
    EXPECT_FALSE(window.receive(monitorId, at(20)));
    EXPECT_FALSE(window.receive(monitorId, at(4)));
    EXPECT_TRUE(window.receive(monitorId, at(5)));
    EXPECT_TRUE(window.receive(monitorId, at(40)));
    EXPECT_FALSE(window.receive(monitorId, at(24)));
    EXPECT_FALSE(window.receive(monitorId, BabyMonitorSignal(Method::noise, 41, QStringLiteral("othersessionothersession"))));
    EXPECT_TRUE(window.receive(monitorId, BabyMonitorSignal(Method::stop, 1, session)));
    EXPECT_TRUE(window.retired());
    EXPECT_FALSE(window.receive(monitorId, at(50)));

    BabyMonitorSignalWindow closing([&] { return open; }, monitorId, session);
    open = false;
    // One receive while the session is not open is enough to retire the window, so it refuses
    // sequence 2 although open is true again.
    EXPECT_FALSE(closing.receive(monitorId, at(1)));
    open = true;
    EXPECT_FALSE(closing.receive(monitorId, at(2)));
}

TEST_F(ControlFixture, AppliesRecordingSignalsInIncreasingOrderOnly)
{
    startLiveAudio();
    auto &control = *monitor.control;
    const QString recording = QStringLiteral("recordingrecordingrecord");
    const auto fromListener = [&](Method method, std::int64_t sequence) {
        control.receive(listenerId, BabyMonitorSignal(method, sequence, session, {.recording = recording}));
    };
    // Sequence 49 lies within the replay window, where a candidate would pass, but recording
    // signals must also rise. Otherwise a delayed stop could cancel a request sent after it.
    fromListener(Method::recordRequest, 50);
    fromListener(Method::recordStop, 49);
    ASSERT_EQ(monitor.incoming.size(), 1u);
    fromListener(Method::recordStop, 51);
    ASSERT_EQ(monitor.incoming.size(), 2u);
    EXPECT_EQ(monitor.incoming[1].method(), Method::recordStop);
}

TEST_F(ControlFixture, RefusesAnAnswerWhoseVideoLineDiffersFromTheOffer)
{
    startLiveAudio();
    ASSERT_TRUE(monitor.control->offer(monitorDescription("webrtcbin-audio-offer.sdp")));
    pump();
    const std::size_t sent = listener.sent.size();
    // The mismatched answer is refused before anything is sent and does not use up the offer, so
    // the matching audio answer still succeeds.
    EXPECT_FALSE(listener.control->answer(monitorDescription("browser-video-answer.sdp")));
    wendl::test::settle();
    EXPECT_EQ(listener.sent.size(), sent);
    EXPECT_TRUE(listener.control->answer(monitorDescription("browser-audio-answer.sdp")));
}

TEST_F(ControlFixture, NegotiatesVideoWhenBothSidesCan)
{
    startLiveAudio();
    ASSERT_TRUE(monitor.control->offer(monitorDescription("webrtcbin-video-offer.sdp")));
    pump();
    ASSERT_TRUE(listener.control->videoNegotiated());
    ASSERT_TRUE(listener.control->answer(monitorDescription("browser-video-answer.sdp")));
    pump();
    EXPECT_TRUE(monitor.control->canRecordVideo());
    const QString challenge = QStringLiteral("videochallengevideochall");
    // The listener may not send with true as the last argument. It sends with false, and the
    // monitor then answers the same challenge with true.
    EXPECT_FALSE(listener.control->video(true, challenge, true));
    ASSERT_TRUE(listener.control->video(true, challenge, false));
    pump();
    ASSERT_EQ(monitor.incoming.back().method(), Method::video);
    ASSERT_TRUE(monitor.control->video(true, challenge, true));
    pump();
    EXPECT_EQ(listener.incoming.back().method(), Method::video);
}

TEST_F(ControlFixture, LeavesAHeartbeatRequestUnansweredWhileWaiting)
{
    auto &control = *monitor.control;
    control.receive(listenerId, BabyMonitorSignal(Method::heartbeat, 0, session,
                                                  {.challenge = session, .reply = false, .state = -1}));
    wendl::test::settle();
    EXPECT_TRUE(monitor.sent.empty());
}

TEST_F(ControlFixture, EndsExpiredWhenHeartbeatsStopAndRevokedWhenNoLongerAllowed)
{
    startLiveAudio();
    monitor.control->tick();
    // No pump follows the tick, so the heartbeat stays unanswered for the full 30 seconds. Expiry
    // sends a stop to the peer, whereas the revoked end below sends none.
    clock += 30s;
    monitor.control->refresh();
    EXPECT_EQ(monitor.control->end(), End::expired);
    wendl::test::settle();
    EXPECT_EQ(monitor.sent.back().method(), Method::stop);

    listener.allowed = false;
    listener.control->refresh();
    EXPECT_EQ(listener.control->end(), End::revoked);
    wendl::test::settle();
    for (const auto &signal : listener.sent) {
        EXPECT_NE(signal.method(), Method::stop);
    }
}

TEST_F(ControlFixture, StopsLocallyWhenCaptureIsConfirmedInTheBackground)
{
    ASSERT_TRUE(listener.control->requestLocally());
    pump();
    ASSERT_TRUE(monitor.control->startLocally());
    // The foreground state is asked again at confirmation, so a successful startLocally does not
    // guarantee that capture may go on.
    monitor.foreground = false;
    EXPECT_FALSE(monitor.control->confirmedLocalCapture());
    EXPECT_EQ(monitor.control->end(), End::local);
}

TEST_F(ControlFixture, DisposeEndsLocalAndQuietsTheStreams)
{
    const int changes = monitor.changes;
    monitor.control->dispose();
    EXPECT_EQ(monitor.control->end(), End::local);
    // Dispose reports its own end as one last change; a stop after it no longer notifies.
    EXPECT_EQ(monitor.changes, changes + 1);
    monitor.control->stop(End::remote);
    EXPECT_EQ(monitor.changes, changes + 1);
}

TEST(BabyMonitorControl, ChecksItsArguments)
{
    const auto options = [](std::int64_t capabilities, QString peer, QString id) {
        return BabyMonitorControl::Options{
            .allowed = [] { return true; },
            .battery = [] { return std::nullopt; },
            .capabilities = capabilities,
            .foreground = [] { return true; },
            .localRoute = [] { return true; },
            .now = [] { return Micros(0); },
            .peer = std::move(peer),
            .role = BabyMonitorRole::monitor,
            .send = [](BabyMonitorSignal, std::function<bool()>) -> QCoro::Task<> { co_return; },
            .session = std::move(id),
        };
    };
    // Capabilities must fit in 32 unsigned bits: -1 and 4294967296, which is 2 to the power of 32,
    // are the nearest values outside the range.
    expectError<ArgumentError>([&] { BabyMonitorControl control(options(-1, monitorId, session)); },
                               QStringLiteral("Invalid local media capabilities"));
    expectError<ArgumentError>([&] { BabyMonitorControl control(options(4294967296, monitorId, session)); },
                               QStringLiteral("Invalid local media capabilities"));
    expectError<ArgumentError>([&] { BabyMonitorControl control(options(6, QString(), session)); },
                               QStringLiteral("Invalid monitor replay scope"));
    expectError([&] { BabyMonitorControl control(options(6, monitorId, QStringLiteral("x"))); },
                QStringLiteral("Invalid inventory ID"));
    // A request must be non-empty, made of known bits and fully covered. 48 is 16 + 32 and lies
    // within 63, while 64 is refused even though 127 contains it.
    EXPECT_TRUE(babyMonitorSupports(63, 48));
    EXPECT_FALSE(babyMonitorSupports(63, 0));
    EXPECT_FALSE(babyMonitorSupports(127, 64));
    EXPECT_FALSE(babyMonitorSupports(6, 1));
}

} // namespace
