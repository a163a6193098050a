/*
 * Runs a monitor's and a listener's BabyMonitorVideo against each other in memory, on top of a
 * BabyMonitorControl pair that the fixture has already taken through a video offer and answer.
 * Signals pile up in each side's list and cross over when a test calls toMonitor, toListener or
 * pump, so a test decides how far the exchange has got when it checks. The monitor's switch is a
 * fake that can hold or fail a change, and time stands still until a test moves the clock. The
 * controls have to finish negotiating before the video objects are built on them.
 */
#include "monitor/baby_monitor_video.h"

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

// Both controls are built with this one session, and each has the other's id as its peer.
const QString session = QStringLiteral("monitorsessionmonitor000");
const QString monitorId = QString(64, u'm');
const QString listenerId = QString(64, u'l');

// One end of the exchange. The control's callbacks keep a reference to this object, so it must not
// move once they are made. The video holds a plain pointer to the control and is declared after
// it, so it is destroyed first.
struct Side {
    bool localRoute = true;
    std::vector<BabyMonitorSignal> sent;
    // Index into sent of the next signal to hand over. Delivered signals stay in the list, so
    // tests can still count and inspect them.
    std::size_t delivered = 0;
    std::unique_ptr<BabyMonitorControl> control;
    std::unique_ptr<BabyMonitorVideo> video;
    int changes = 0;

    // The video signals sent so far.
    std::vector<BabyMonitorSignal> videoSent() const
    {
        std::vector<BabyMonitorSignal> found;
        for (const BabyMonitorSignal &signal : sent) {
            if (signal.method() == Method::video) {
                found.push_back(signal);
            }
        }
        return found;
    }
};

// The monitor's video sender: each switch is recorded, and may wait for the test or fail.
struct Sender {
    std::vector<bool> calls;
    bool hold = false;
    // How many of the coming calls fail. With 1, the next call fails and the one after it goes
    // through.
    int fail = 0;
    std::deque<Completer<void>> held;

    Future<void> operator()(bool on)
    {
        // Recorded before the outcome is chosen, so failed and held attempts count as calls too.
        calls.push_back(on);
        if (fail > 0) {
            --fail;
            return Future<void>::failed(std::make_exception_ptr(StateError("Local video sender unavailable")));
        }
        if (hold) {
            held.emplace_back();
            return held.back().future();
        }
        return Future<void>::ready();
    }
    // Finishes the oldest held change. At least one must be held, because front() on an empty
    // deque is undefined.
    void releaseOne()
    {
        Completer<void> gate = held.front();
        // Taken off the queue before it completes, since completing it can lead to another switch,
        // which appends to held.
        held.pop_front();
        gate.complete();
        settle();
    }
};

// Joins the two sides, the fake switch and the manual clock that both controls and both videos
// read.
struct VideoFixture : ::testing::Test {
    Micros clock = 500s;
    Side monitor;
    Side listener;
    Sender sender;
    // Read by the listener's video at each query; the monitor's video gets a constant true.
    bool mayEnable = true;

    std::unique_ptr<BabyMonitorControl> make(Side &side, BabyMonitorRole role, std::int64_t capabilities,
                                             const QString &peer)
    {
        return std::make_unique<BabyMonitorControl>(BabyMonitorControl::Options{
            .allowed = [] { return true; },
            .battery = [] { return std::optional<std::int64_t>(60); },
            .capabilities = capabilities,
            .foreground = [] { return true; },
            .localRoute = [&side] { return side.localRoute; },
            .now = [this] { return clock; },
            .peer = peer,
            .role = role,
            .send = [&side](BabyMonitorSignal signal, std::function<bool()>) -> QCoro::Task<> {
                // Sending just records the signal; the second argument is never called.
                side.sent.push_back(std::move(signal));
                co_return;
            },
            .session = session,
        });
    }

    // Hands the monitor what the listener sent since the last call, and the listener at most
    // `replies` of what the monitor sent.
    void toMonitor()
    {
        // Lets sends that are still under way reach the list before it is read.
        settle();
        // The size is read afresh on each pass, so a signal sent while an earlier one is handled
        // is delivered in the same call.
        while (listener.delivered < listener.sent.size()) {
            monitor.control->receive(listenerId, BabyMonitorSignal(listener.sent[listener.delivered++]));
            settle();
        }
    }
    void toListener(std::size_t replies = SIZE_MAX)
    {
        settle();
        // The limit counts signals of any method, not just video replies. The default of SIZE_MAX
        // delivers everything.
        for (std::size_t i = 0; i < replies && monitor.delivered < monitor.sent.size(); ++i) {
            listener.control->receive(monitorId, BabyMonitorSignal(monitor.sent[monitor.delivered++]));
            settle();
        }
    }
    void pump()
    {
        // Stops after a round in which nobody sent anything and the listener's list is used up.
        // The cap of 20 rounds ends the loop even if the two sides keep answering each other.
        for (int round = 0; round < 20; ++round) {
            const std::size_t before = listener.sent.size() + monitor.sent.size();
            toMonitor();
            toListener();
            if (listener.sent.size() + monitor.sent.size() == before && listener.delivered == listener.sent.size()) {
                return;
            }
        }
    }

    void SetUp() override
    {
        namespace Bits = BabyMonitorCapability;
        // Both sides need the video bit; their other bits differ.
        monitor.control = make(monitor, BabyMonitorRole::monitor, 6 | Bits::video, listenerId);
        listener.control = make(listener, BabyMonitorRole::listener, 1 | Bits::video, monitorId);
        // The steps depend on one another: the request has to arrive before the monitor starts,
        // and the offer before the listener answers, hence the pumps in between.
        ASSERT_TRUE(listener.control->requestLocally());
        pump();
        ASSERT_TRUE(monitor.control->startLocally());
        ASSERT_TRUE(monitor.control->confirmedLocalCapture());
        ASSERT_TRUE(monitor.control->offer(monitorDescription("webrtcbin-video-offer.sdp")));
        pump();
        ASSERT_TRUE(listener.control->answer(monitorDescription("browser-video-answer.sdp")));
        pump();
        ASSERT_TRUE(listener.control->videoNegotiated());
        ASSERT_TRUE(monitor.control->videoNegotiated());

        // The monitor is given a sender and the listener is not; the constructor throws on either
        // mix-up.
        monitor.video = std::make_unique<BabyMonitorVideo>(BabyMonitorVideo::Options{
            .sender = [this](bool on) { return sender(on); },
            .changed = [this] { ++monitor.changes; },
            .control = monitor.control.get(),
            .mayEnable = [] { return true; },
            .clock = [this] { return clock; },
        });
        listener.video = std::make_unique<BabyMonitorVideo>(BabyMonitorVideo::Options{
            .changed = [this] { ++listener.changes; },
            .control = listener.control.get(),
            .mayEnable = [this] { return mayEnable; },
            .clock = [this] { return clock; },
        });
    }

    void TearDown() override
    {
        // Closing comes before the last settle, so work that is still queued runs while the
        // fixture's members exist.
        listener.video->close();
        monitor.video->close();
        settle();
    }
};

TEST_F(VideoFixture, TrustsOnlyTheReplyToTheLatestRequest)
{
    BabyMonitorVideo &video = *listener.video;
    EXPECT_TRUE(video.available());
    ASSERT_TRUE(video.request(true));
    // The token is renewed even when the same state is asked for again. It travels as the
    // challenge, and the reply must bring it back.
    const QString first = video.requestToken();
    ASSERT_TRUE(video.request(true));
    const QString second = video.requestToken();
    EXPECT_NE(first, second);
    EXPECT_EQ(first.size(), 24);
    settle();
    const auto requests = listener.videoSent();
    ASSERT_EQ(requests.size(), 2u) << "each request goes out at once";
    EXPECT_EQ(requests[1].challenge(), second);
    EXPECT_EQ(requests[1].state(), Json(true));

    toMonitor();
    ASSERT_EQ(monitor.videoSent().size(), 2u) << "pictures already flow: both are answered at once";
    // Video counts as on from the start, so asking for on needs no switch.
    EXPECT_TRUE(sender.calls.empty());
    // The set-up pump left nothing undelivered, so the one signal let through here is the reply to
    // the first token.
    toListener(1);
    EXPECT_EQ(video.confirmed(), std::nullopt) << "the reply to the first token is ignored";
    EXPECT_TRUE(video.pending());
    toListener();
    EXPECT_EQ(video.confirmed(), true);
    EXPECT_FALSE(video.pending());
}

TEST_F(VideoFixture, AnOffArrivingDuringAChangeToOnIsAppliedAfterItWithOneReply)
{
    // Off first, then on held in the sender.
    ASSERT_TRUE(listener.video->request(false));
    pump();
    EXPECT_EQ(sender.calls, (std::vector{false}));
    EXPECT_FALSE(monitor.video->applied());
    EXPECT_EQ(listener.video->confirmed(), false);

    // Set after the first off has finished, so that one is not held.
    sender.hold = true;
    ASSERT_TRUE(listener.video->request(true));
    toMonitor();
    EXPECT_TRUE(monitor.video->pending());
    ASSERT_TRUE(listener.video->request(false));
    const QString latest = listener.video->requestToken();
    toMonitor();
    const std::size_t replies = monitor.videoSent().size();
    EXPECT_EQ(sender.calls, (std::vector{false, true})) << "one change at a time";
    // Completing the on starts the waiting off, which is held in its turn because hold is still
    // set. That is why a second release follows.
    sender.releaseOne();
    EXPECT_EQ(sender.calls, (std::vector{false, true, false}));
    EXPECT_EQ(monitor.videoSent().size(), replies) << "no reply while the change runs";
    sender.releaseOne();
    const auto sent = monitor.videoSent();
    // The superseded on gets no reply of its own: the single reply carries the off's token and
    // state.
    ASSERT_EQ(sent.size(), replies + 1);
    EXPECT_EQ(sent.back().state(), Json(false));
    EXPECT_EQ(sent.back().challenge(), latest);
    EXPECT_FALSE(monitor.video->pending());
    toListener();
    EXPECT_EQ(listener.video->confirmed(), false);
    EXPECT_FALSE(listener.video->suspensionUnconfirmed());
}

TEST_F(VideoFixture, AFailingSenderAnswersTheOldStateAndIsRetriedOnTheNextTick)
{
    sender.fail = 1;
    ASSERT_TRUE(listener.video->request(false));
    pump();
    EXPECT_EQ(sender.calls, (std::vector{false}));
    EXPECT_TRUE(monitor.video->applied()) << "the switch did not happen";
    EXPECT_EQ(wendl::test::errorText(monitor.video->lastError()), QStringLiteral("StateError: Local video sender unavailable"));
    ASSERT_FALSE(monitor.videoSent().empty());
    EXPECT_EQ(monitor.videoSent().back().state(), Json(true));
    // The request was answered, but with on. The listener therefore has a confirmed state and
    // still reports the suspension as unconfirmed.
    EXPECT_EQ(listener.video->confirmed(), true);
    EXPECT_TRUE(listener.video->suspensionUnconfirmed());

    // The wanted state outlives the failure, so a tick retries it without a new request. The fail
    // count is back at 0, so this attempt succeeds.
    monitor.video->tick();
    pump();
    EXPECT_EQ(sender.calls, (std::vector{false, false}));
    EXPECT_FALSE(monitor.video->applied());
    EXPECT_FALSE(monitor.video->lastError());
    EXPECT_EQ(monitor.videoSent().back().state(), Json(false));
    monitor.video->tick();
    settle();
    EXPECT_EQ(sender.calls.size(), 2u) << "nothing left to switch";
}

TEST_F(VideoFixture, ResendsAnUnansweredRequestNoSoonerThanFiveSecondsAfterTheLast)
{
    ASSERT_TRUE(listener.video->request(false));
    settle();
    ASSERT_EQ(listener.videoSent().size(), 1u);
    // The steps add up to 4.999999 s after the request, one microsecond short of the interval.
    for (const Micros step : {Micros(1s), Micros(3'999'999us)}) {
        clock += step;
        listener.video->tick();
        settle();
        EXPECT_EQ(listener.videoSent().size(), 1u);
    }
    // Exactly 5 s have passed, which is enough for a resend.
    clock += 1us;
    listener.video->tick();
    settle();
    const auto sent = listener.videoSent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].challenge(), sent[0].challenge()) << "the same request again";
    // Now 9 s after the request but 4 s after the resend: the interval runs from the latest
    // sending.
    clock += 4s;
    listener.video->tick();
    settle();
    EXPECT_EQ(listener.videoSent().size(), 2u);

    // Answered: no more resends.
    pump();
    EXPECT_EQ(listener.video->confirmed(), false);
    const std::size_t count = listener.videoSent().size();
    clock += 10s;
    listener.video->tick();
    settle();
    EXPECT_EQ(listener.videoSent().size(), count);
}

TEST_F(VideoFixture, RequestsOnlyOnTheListenerWhileVideoMayBeAskedFor)
{
    mayEnable = false;
    const QString token = listener.video->requestToken();
    EXPECT_FALSE(listener.video->request(true));
    EXPECT_EQ(listener.video->requestToken(), token) << "nothing changed";
    EXPECT_EQ(listener.changes, 0);
    EXPECT_TRUE(listener.video->request(false)) << "off needs no permission";
    EXPECT_FALSE(monitor.video->request(false)) << "only the listener asks";

    // Off was accepted a moment ago without permission, so its refusal below is due to the close
    // alone.
    listener.video->close();
    EXPECT_FALSE(listener.video->available());
    EXPECT_FALSE(listener.video->request(false));
}

TEST_F(VideoFixture, OnlyTheMonitorOwnsASender)
{
    expectError<ArgumentError>(
        [&] {
            BabyMonitorVideo({.sender = [](bool) { return Future<void>::ready(); },
                              .control = listener.control.get(),
                              .mayEnable = [] { return true; },
                              .clock = [this] { return clock; }});
        },
        QStringLiteral("Only the original monitor owns a video sender"));
    // The reverse case: the monitor's control without a sender is refused with the same message.
    expectError<ArgumentError>(
        [&] {
            BabyMonitorVideo({.control = monitor.control.get(), .mayEnable = [] { return true; },
                              .clock = [this] { return clock; }});
        },
        QStringLiteral("Only the original monitor owns a video sender"));
}

TEST_F(VideoFixture, AClosedMonitorAppliesAndAnswersNothing)
{
    sender.hold = true;
    ASSERT_TRUE(listener.video->request(false));
    // The off is now held in the sender, so the close below meets a change that is still running.
    toMonitor();
    const std::size_t replies = monitor.videoSent().size();
    Future<void> closing = monitor.video->close();
    EXPECT_FALSE(closing.isReady()) << "the close waits for the running change";
    EXPECT_FALSE(monitor.video->pending());
    sender.releaseOne();
    EXPECT_TRUE(closing.isReady());
    // The switch itself succeeded, yet its result is dropped and the state from before the change
    // stays.
    EXPECT_TRUE(monitor.video->applied()) << "a change that ends after close applies nothing";
    EXPECT_EQ(monitor.videoSent().size(), replies);
    ASSERT_TRUE(listener.video->request(true));
    toMonitor();
    EXPECT_EQ(sender.calls.size(), 1u);
    // The telling check: an open monitor that is already on would answer this request without
    // calling its sender.
    EXPECT_EQ(monitor.videoSent().size(), replies);
}

} // namespace
