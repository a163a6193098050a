/*
 * Runs a monitor and a listener against each other in memory to check how consent to record is
 * asked for, acknowledged and withdrawn. Each side has a control that carries signals and a
 * handshake on top of it; what a control sends lands in that side's log and travels on when the
 * test delivers it. The listener's request makes the monitor raise its mark and acknowledge with
 * true; a stop lowers the mark and is acknowledged with false. Resends and time limits depend on
 * one hand-set clock and explicit ticks.
 */
#include "monitor/baby_monitor_recording_handshake.h"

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
using wendl::test::settle;

namespace {

using Method = BabyMonitorMethod;
using Pair = BabyMonitorRecordingPair;

const QString session = QStringLiteral("monitorsessionrecording0");
const QString monitorId = QString(64, u'm');
const QString listenerId = QString(64, u'l');
const QString tokenA = QStringLiteral("recordingtokenaaaaaaaaaa");
const QString tokenB = QStringLiteral("recordingtokenbbbbbbbbbb");

struct Side {
    std::vector<BabyMonitorSignal> sent;
    // Index of the first entry in `sent` not yet handed to the other side. Moving it to the end of
    // the log loses the signals in between.
    std::size_t delivered = 0;
    // The handshake is given a raw pointer to the control, so it is declared after it and
    // destroyed before it.
    std::unique_ptr<BabyMonitorControl> control;
    std::unique_ptr<BabyMonitorRecordingHandshake> handshake;
    int changes = 0;

    // Log order is kept: the first entry found is the oldest, the last the most recent.
    std::vector<BabyMonitorSignal> sentOf(Method method) const
    {
        std::vector<BabyMonitorSignal> found;
        for (const BabyMonitorSignal &signal : sent) {
            if (signal.method() == method) {
                found.push_back(signal);
            }
        }
        return found;
    }
};

// The monitor's recording mark: every show and hide is recorded; a show can be held or fail.
struct Marks {
    std::vector<Pair> shows;
    std::vector<QString> hides;
    bool fail = false;
    bool hold = false;
    std::deque<Completer<void>> held;

    Future<void> show(const QString &token, bool video)
    {
        // Logged before the outcome is chosen, so a show that fails still counts as an attempt.
        shows.push_back({token, video});
        if (fail) {
            return Future<void>::failed(std::make_exception_ptr(StateError("Recording indicator unavailable")));
        }
        if (hold) {
            held.emplace_back();
            return held.back().future();
        }
        return Future<void>::ready();
    }
};

struct HandshakeFixture : ::testing::Test {
    Micros clock = 500s;
    Side monitor;
    Side listener;
    Marks marks;
    bool wanted = true;

    // The send callback keeps a reference to `side`, which must stay in place as long as the
    // control lives; both sides are fixture members for that reason.
    std::unique_ptr<BabyMonitorControl> make(Side &side, BabyMonitorRole role, std::int64_t capabilities,
                                             const QString &peer)
    {
        return std::make_unique<BabyMonitorControl>(BabyMonitorControl::Options{
            .allowed = [] { return true; },
            .battery = [] { return std::optional<std::int64_t>(60); },
            .capabilities = capabilities,
            .foreground = [] { return true; },
            .localRoute = [] { return true; },
            .now = [this] { return clock; },
            .peer = peer,
            .role = role,
            .send = [&side](BabyMonitorSignal signal, std::function<bool()>) -> QCoro::Task<> {
                side.sent.push_back(std::move(signal));
                co_return;
            },
            .session = session,
        });
    }

    // Hands over the listener's undelivered signals in order. The size is read again on each pass,
    // so signals logged meanwhile go out too, and receiving a copy leaves the log whole for later
    // counts.
    void toMonitor()
    {
        settle();
        while (listener.delivered < listener.sent.size()) {
            monitor.control->receive(listenerId, BabyMonitorSignal(listener.sent[listener.delivered++]));
            settle();
        }
    }
    // The same in the other direction. Replies wait in the receiver's own log, which lets a test
    // stop between a request and its answer.
    void toListener()
    {
        settle();
        while (monitor.delivered < monitor.sent.size()) {
            listener.control->receive(monitorId, BabyMonitorSignal(monitor.sent[monitor.delivered++]));
            settle();
        }
    }
    // Alternates the directions until a round adds no signal, since a reply may call for another
    // reply. The bound of 20 rounds keeps two sides that go on answering each other from hanging
    // the test.
    void pump()
    {
        for (int round = 0; round < 20; ++round) {
            const std::size_t before = listener.sent.size() + monitor.sent.size();
            toMonitor();
            toListener();
            if (listener.sent.size() + monitor.sent.size() == before) {
                return;
            }
        }
    }
    // Both ticks, `by` later.
    void tick(Micros by = 5s)
    {
        // The clock moves before the ticks because the handshakes read it when ticked; ticking
        // first would act on the old time. No timer runs here, so without a tick nothing is resent
        // and no request times out.
        clock += by;
        listener.handshake->tick();
        monitor.handshake->tick();
        settle();
    }

    // Takes both controls through the media setup before a handshake exists: request, start,
    // confirmed capture, offer, answer. The pumps in between matter, as a side can act on a step
    // once the other side's signal has arrived. canRecordVideo() at the end confirms that a
    // recording with video can be asked for, which the video cases need.
    void SetUp() override
    {
        namespace Bits = BabyMonitorCapability;
        const std::int64_t recording = Bits::recording | Bits::video | Bits::videoRecording;
        monitor.control = make(monitor, BabyMonitorRole::monitor, 6 | recording, listenerId);
        listener.control = make(listener, BabyMonitorRole::listener, 1 | recording, monitorId);
        ASSERT_TRUE(listener.control->requestLocally());
        pump();
        ASSERT_TRUE(monitor.control->startLocally());
        ASSERT_TRUE(monitor.control->confirmedLocalCapture());
        ASSERT_TRUE(monitor.control->offer(monitorDescription("webrtcbin-video-offer.sdp")));
        pump();
        ASSERT_TRUE(listener.control->answer(monitorDescription("browser-video-answer.sdp")));
        pump();
        ASSERT_TRUE(monitor.control->canRecordVideo());

        monitor.handshake = std::make_unique<BabyMonitorRecordingHandshake>(BabyMonitorRecordingHandshake::Options{
            .changed = [this] { ++monitor.changes; },
            .control = monitor.control.get(),
            .hideRecording = [this](const QString &token) {
                marks.hides.push_back(token);
                return Future<void>::ready();
            },
            .showRecording = [this](const QString &token, bool video,
                                    std::function<bool()>) { return marks.show(token, video); },
            .clock = [this] { return clock; },
        });
        listener.handshake = std::make_unique<BabyMonitorRecordingHandshake>(BabyMonitorRecordingHandshake::Options{
            .changed = [this] { ++listener.changes; },
            .control = listener.control.get(),
            .clock = [this] { return clock; },
        });
        // Set-up traffic counts as delivered, so the first signal a test hands over stems from its
        // own actions.
        monitor.delivered = monitor.sent.size();
        listener.delivered = listener.sent.size();
    }

    void TearDown() override
    {
        // `marks` is destroyed before `monitor`, so the handshakes are closed here, while the hide
        // callback still has a log to write to.
        listener.handshake->close();
        monitor.handshake->close();
        settle();
    }

    Future<bool> ask(const QString &token, bool video = false)
    {
        // The predicate reads `wanted` when it is called, not when the request is made.
        return listener.handshake->request(token, [this] { return wanted; }, video);
    }

    // The recordings a side's signals of `method` named, with the ack's state where there is one.
    static std::vector<std::pair<Pair, std::optional<Json>>> named(const Side &side, Method method)
    {
        std::vector<std::pair<Pair, std::optional<Json>>> found;
        for (const BabyMonitorSignal &signal : side.sentOf(method)) {
            // A signal without a recording appears with an empty token instead of failing on the
            // empty optional.
            found.push_back({{signal.recording().value_or(QString()), signal.mediaVideo()}, signal.state()});
        }
        return found;
    }

    // Consent given for (tokenA, video): the monitor's mark is up and acknowledged.
    void consent(bool video = false)
    {
        // Consent needs no tick: pump() carries the request over and the ack back with the clock
        // unmoved. The assertions return from this helper alone, so a caller goes on after a
        // failure.
        Future<bool> answer = ask(tokenA, video);
        pump();
        ASSERT_TRUE(answer.isReady());
        ASSERT_TRUE(answer.result());
        ASSERT_EQ(monitor.handshake->indicated(), (Pair{tokenA, video}));
    }
};

TEST_F(HandshakeFixture, AnUnansweredRequestIsResentEveryFiveSecondsAndRefusedAtTwenty)
{
    // Nothing is delivered in this test, so the monitor cannot answer. At 20 s the request ends as
    // refused, without a fifth send.
    const Micros asked = clock;
    Future<bool> answer = ask(tokenA);
    std::vector<Micros> sentAt;
    std::size_t seen = 0;
    // Stamps newly logged requests with the time since asking. `seen` holds how many were stamped
    // before, so none is stamped twice.
    const auto note = [&] {
        settle();
        for (; seen < listener.sentOf(Method::recordRequest).size(); ++seen) {
            sentAt.push_back(clock - asked);
        }
    };
    note();
    for (int i = 0; i < 3; ++i) {
        tick();
        note();
    }
    EXPECT_EQ(sentAt, (std::vector<Micros>{0s, 5s, 10s, 15s}));
    EXPECT_FALSE(answer.isReady());
    clock += 4s;
    listener.handshake->tick();
    EXPECT_FALSE(answer.isReady()) << "19 s is still within the limit";
    clock += 1s;
    listener.handshake->tick();
    ASSERT_TRUE(answer.isReady());
    EXPECT_FALSE(answer.result());
    EXPECT_EQ(listener.sentOf(Method::recordRequest).size(), 4u);
}

TEST_F(HandshakeFixture, ConsentRaisesTheMarkOnceAndADuplicateRequestIsReAcknowledged)
{
    consent();
    EXPECT_EQ(marks.shows, (std::vector<Pair>{{tokenA, false}}));
    ASSERT_EQ(named(monitor, Method::recordAck).size(), 1u);
    EXPECT_EQ(named(monitor, Method::recordAck)[0].second, Json(true));

    // The listener's resend crossed the ack.
    ASSERT_TRUE(listener.control->recording(Method::recordRequest, tokenA, false));
    pump();
    const auto acks = named(monitor, Method::recordAck);
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[1].first, (Pair{tokenA, false}));
    EXPECT_EQ(acks[1].second, Json(true));
    EXPECT_EQ(marks.shows.size(), 1u) << "the mark is not raised twice";

    // The same token with the other video flag is ignored.
    ASSERT_TRUE(listener.control->recording(Method::recordRequest, tokenA, true));
    pump();
    EXPECT_EQ(named(monitor, Method::recordAck).size(), 2u);
    EXPECT_EQ(monitor.handshake->wanted(), (Pair{tokenA, false}));
    EXPECT_EQ(marks.shows.size(), 1u);
}

TEST_F(HandshakeFixture, AStopForARecordingNotShownIsRefusedAtOnce)
{
    ASSERT_TRUE(listener.control->recording(Method::recordStop, tokenB, false));
    // Delivery goes one way and no tick follows, so the refusal must come from receiving the stop
    // itself. The ack repeats the token and flag of the stop.
    toMonitor();
    const auto acks = named(monitor, Method::recordAck);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].first, (Pair{tokenB, false}));
    EXPECT_EQ(acks[0].second, Json(false));
    EXPECT_TRUE(marks.hides.empty());
}

TEST_F(HandshakeFixture, OnlyOneRequestIsPendingAndItsRepeatSharesTheAnswer)
{
    Future<bool> first = ask(tokenA);
    EXPECT_FALSE(first.isReady());
    // Token and video flag together identify a recording. While (tokenA, false) waits, another
    // token or the other flag is refused at once and sends nothing; asking for the same pair again
    // joins the waiting request, which is why a single request is logged at the end.
    Future<bool> other = ask(tokenB);
    ASSERT_TRUE(other.isReady());
    EXPECT_FALSE(other.result());
    Future<bool> otherFlag = ask(tokenA, true);
    ASSERT_TRUE(otherFlag.isReady());
    EXPECT_FALSE(otherFlag.result());
    Future<bool> again = ask(tokenA);
    EXPECT_FALSE(again.isReady());
    pump();
    ASSERT_TRUE(first.isReady() && again.isReady());
    EXPECT_TRUE(first.result());
    EXPECT_TRUE(again.result());
    EXPECT_EQ(listener.sentOf(Method::recordRequest).size(), 1u);
}

TEST_F(HandshakeFixture, ReleaseResendsTheStopUntilTheMonitorRefuses)
{
    consent(true);
    listener.handshake->release(tokenB);
    settle();
    EXPECT_TRUE(listener.sentOf(Method::recordStop).empty()) << "a token not pending is ignored";

    // Releasing ends the pending state at once but keeps the pair in `stopping` until the
    // monitor's false ack arrives, since a stop can get lost and must then be sent again.
    listener.handshake->release(tokenA);
    settle();
    EXPECT_EQ(listener.handshake->stopping(), (Pair{tokenA, true}));
    EXPECT_FALSE(listener.handshake->pending());
    listener.delivered = listener.sent.size(); // the first stop is lost
    tick();
    EXPECT_EQ(listener.sentOf(Method::recordStop).size(), 2u);
    // The interval counts from the latest stop: the second went out 5 s after the first, and this
    // tick comes only 4 s after the second.
    tick(4s);
    EXPECT_EQ(listener.sentOf(Method::recordStop).size(), 2u) << "not again within five seconds";
    toMonitor();
    EXPECT_EQ(marks.hides, (std::vector<QString>{tokenA}));
    EXPECT_FALSE(monitor.handshake->indicated());
    const auto acks = named(monitor, Method::recordAck);
    ASSERT_FALSE(acks.empty());
    EXPECT_EQ(acks.back().first, (Pair{tokenA, true}));
    EXPECT_EQ(acks.back().second, Json(false));
    // The false ack clears `stopping`, so the ten further seconds bring no third stop.
    toListener();
    EXPECT_FALSE(listener.handshake->stopping());
    tick();
    tick();
    EXPECT_EQ(listener.sentOf(Method::recordStop).size(), 2u);
}

TEST_F(HandshakeFixture, AMonitorThatCannotShowItsMarkRefusesOnTheNextTick)
{
    marks.fail = true;
    Future<bool> answer = ask(tokenA);
    pump();
    EXPECT_EQ(marks.shows.size(), 1u);
    EXPECT_FALSE(answer.isReady()) << "the refusal waits for the half-raised mark to come down";
    // `wanted` empties as soon as showing fails, while the listener's answer stays open. Refusing
    // at this point would tell the listener no while the mark might still be partly up.
    EXPECT_FALSE(monitor.handshake->wanted());
    EXPECT_GE(monitor.changes, 1);
    // The monitor ticks alone. As the listener's handshake is not ticked, the false answer must
    // come from the monitor's ack and not from a time limit.
    clock += 5s;
    monitor.handshake->tick();
    pump();
    EXPECT_EQ(marks.hides, (std::vector<QString>{tokenA}));
    ASSERT_TRUE(answer.isReady());
    EXPECT_FALSE(answer.result());
    EXPECT_FALSE(monitor.handshake->shown());
}

TEST_F(HandshakeFixture, TheControlClosingLowersTheMarkWithoutAnAcknowledgement)
{
    consent();
    // Counted before the stop, so that an ack sent while closing would show as a difference.
    const std::size_t acks = named(monitor, Method::recordAck).size();
    monitor.control->stop(BabyMonitorEnd::local);
    settle();
    EXPECT_TRUE(monitor.handshake->closed());
    EXPECT_EQ(marks.hides, (std::vector<QString>{tokenA}));
    EXPECT_FALSE(monitor.handshake->indicated());
    EXPECT_EQ(named(monitor, Method::recordAck).size(), acks);

    // The monitor's closing reaches the listener as a signal and closes its handshake too. A
    // request made after that gets false at once instead of waiting out the 20 s.
    toListener();
    EXPECT_TRUE(listener.handshake->closed());
    Future<bool> late = ask(tokenB);
    ASSERT_TRUE(late.isReady());
    EXPECT_FALSE(late.result());
}

TEST_F(HandshakeFixture, TheMarkCallbacksBelongToTheMonitorAlone)
{
    const auto hide = [](const QString &) { return Future<void>::ready(); };
    const auto show = [](const QString &, bool, std::function<bool()>) { return Future<void>::ready(); };
    const auto clockFn = [this] { return clock; };
    const auto build = [](BabyMonitorRecordingHandshake::Options options) {
        BabyMonitorRecordingHandshake handshake(std::move(options));
    };
    const QString message = QStringLiteral("Recording indicator belongs to the monitor");
    // A monitor is refused without the show callback, whether or not it has the one for hiding. A
    // listener is refused with either of them, as it has no mark of its own.
    expectError<ArgumentError>([&] { build({.control = monitor.control.get(), .hideRecording = hide, .clock = clockFn}); },
                               message);
    expectError<ArgumentError>([&] { build({.control = monitor.control.get(), .clock = clockFn}); }, message);
    expectError<ArgumentError>(
        [&] { build({.control = listener.control.get(), .hideRecording = hide, .clock = clockFn}); }, message);
    expectError<ArgumentError>(
        [&] { build({.control = listener.control.get(), .showRecording = show, .clock = clockFn}); }, message);
}

} // namespace
