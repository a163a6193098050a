// The talkie playback queue over scripted claim, load, play and stop steps: a play lasts until the
// test ends it or an output stop cuts it, as a real output's does.
#include "talkie/talkie_playback_queue.h"

#include "mp4_clip_writer.h"

#include "support/async_test_support.h"
#include "support/expect_error.h"

#include <gtest/gtest.h>

#include <map>

namespace wendl {
namespace {

using test::run;
using test::settle;

// Owns a queue whose steps are scripted: each step logs itself in calls, and a play stays
// suspended on a completer kept in playing. Tests offer ids, let the loop run with settle() and
// compare the log. The callbacks capture this, so the rig has to stay where it was built.
class QueueRig {
public:
    explicit QueueRig(bool publicScope = false)
    {
        TalkiePlaybackQueue::Callbacks callbacks;
        callbacks.onChange = [this] {
            ++changes;
            // Thrown at each change, so every test also shows that a faulty observer does not
            // disturb the queue.
            throw StateError(QStringLiteral("observer fault"));
        };
        callbacks.claim = [this](QString id) -> QCoro::Task<bool> {
            // Logged before the answer, so a refused claim shows up in calls too.
            calls.append(QStringLiteral("claim ") + id);
            co_return !refusedClaims.contains(id);
        };
        callbacks.load = [this](QString id) -> QCoro::Task<TalkieClip> {
            calls.append(QStringLiteral("load ") + id);
            if (failedLoads.contains(id)) {
                raise<FormatError>("Talkie attachment digest changed");
            }
            TalkieClip clip(LocalAacClip::inspect(test::writeClip({})));
            // play receives just the clip, so its address is kept to find the id again. Should a
            // later clip get the address of a freed one, this assignment replaces the old id.
            clips[clip.get()] = id;
            co_return clip;
        };
        callbacks.play = [this](TalkieClip clip) -> QCoro::Task<> {
            const QString id = clips[clip.get()];
            calls.append(QStringLiteral("play ") + id);
            Completer<void> ends;
            // The map holds a copy of the completer that shares its state with the local one.
            // Completing the copy from a test therefore resumes the wait below.
            playing.emplace(id, ends);
            co_await ends.future();
        };
        callbacks.stopOutput = [this]() -> QCoro::Task<> {
            calls.append(QStringLiteral("stop"));
            // A failing stop is logged but leaves the clip playing; a test then has to end it with
            // finish().
            if (stopFails) {
                raise<StateError>("Output stuck");
            }
            endAll();
            co_return;
        };
        queue = std::make_unique<TalkiePlaybackQueue>(std::move(callbacks), publicScope);
    }

    // A clip left playing ends with the close, so no step is left waiting.
    ~QueueRig()
    {
        stopFails = false;
        queue->close();
        settle();
    }

    // Opens each listening condition and varies just the first argument, which says whether a
    // recording is running.
    void listen(bool capturing = false) { queue->context(capturing, true, true, true, true); }
    // Ends the clip playing, as its end of media does.
    void finish(const QString &id)
    {
        // The completer is copied and its entry erased before it completes, so whatever resumes
        // finds playing without the finished clip. Calling this for an id that is not playing
        // fails the test.
        auto found = playing.find(id);
        ASSERT_NE(found, playing.end()) << id.toStdString() << " is not playing";
        Completer<void> ends = found->second;
        playing.erase(found);
        ends.complete();
        settle();
    }
    void endAll()
    {
        for (auto &[id, ends] : playing) {
            ends.complete();
        }
        playing.clear();
    }
    // filter() matches parts of strings, so "claim" counts the claims of all ids, while "claim b"
    // counts those of ids starting with b.
    int count(const QString &call) const { return calls.filter(call).size(); }

    std::unique_ptr<TalkiePlaybackQueue> queue;
    QStringList calls;
    QStringList refusedClaims;
    QStringList failedLoads;
    std::map<const LocalAacClip *, QString> clips;
    std::map<QString, Completer<void>> playing;
    // The destructor clears this before closing, as a stop that kept failing would leave the clip
    // suspended.
    bool stopFails = false;
    int changes = 0;
};

TEST(TalkiePlaybackQueue, PlaysOneClipAfterAnotherInArrivalOrder)
{
    QueueRig rig;
    EXPECT_FALSE(rig.queue->offer(QStringLiteral("a"))) << "nothing is taken before listening";
    rig.listen();
    // The same id was refused a moment ago and is taken now, so that refusal left no trace.
    EXPECT_TRUE(rig.queue->offer(QStringLiteral("a")));
    EXPECT_TRUE(rig.queue->offer(QStringLiteral("b")));
    settle();
    // b is not even claimed while a plays: claim, load and play of one clip come before the next
    // claim.
    EXPECT_EQ(rig.calls, QStringList({"claim a", "load a", "play a"}));
    EXPECT_EQ(rig.queue->current(), QStringLiteral("a"));
    EXPECT_TRUE(rig.queue->tracks(QStringLiteral("b")));
    rig.finish(QStringLiteral("a"));
    EXPECT_EQ(rig.calls, QStringList({"claim a", "load a", "play a", "claim b", "load b", "play b"}));
    rig.finish(QStringLiteral("b"));
    EXPECT_FALSE(rig.queue->current());
    EXPECT_FALSE(rig.queue->tracks(QStringLiteral("a")));
    // A clip that ends by itself needs no output stop.
    EXPECT_EQ(rig.count(QStringLiteral("stop")), 0);
    EXPECT_GT(rig.changes, 0) << "observers are told, and their faults swallowed";
}

TEST(TalkiePlaybackQueue, OffersBeyondTheCapacityOrOfTrackedIdsAreRefused)
{
    QueueRig rig;
    rig.listen();
    ASSERT_TRUE(rig.queue->offer(QStringLiteral("current")));
    settle();
    ASSERT_EQ(rig.queue->current(), QStringLiteral("current"));
    EXPECT_FALSE(rig.queue->offer(QStringLiteral("current")));
    // The clip being played takes no pending place, so a full capacity of further ids fits behind
    // it.
    for (int i = 0; i < TalkiePlaybackQueue::capacity; ++i) {
        EXPECT_TRUE(rig.queue->offer(QString::number(i)));
    }
    EXPECT_FALSE(rig.queue->offer(QStringLiteral("0"))) << "already pending";
    EXPECT_FALSE(rig.queue->offer(QStringLiteral("21st")));
    EXPECT_FALSE(rig.queue->tracks(QStringLiteral("21st"))) << "a refused id is not remembered";
    EXPECT_EQ(rig.queue->pending(), TalkiePlaybackQueue::capacity);
}

TEST(TalkiePlaybackQueue, RecordingStopsTheCurrentClipAndTheNextWaitsForItsEnd)
{
    QueueRig rig;
    rig.listen();
    rig.queue->offer(QStringLiteral("a"));
    rig.queue->offer(QStringLiteral("b"));
    settle();
    // Recording cuts the clip but keeps listening on, which is why b stays pending here, unlike
    // when listening ends.
    rig.listen(true);
    settle();
    EXPECT_EQ(rig.count(QStringLiteral("stop")), 1);
    EXPECT_TRUE(rig.playing.empty()) << "the current clip was stopped";
    EXPECT_EQ(rig.queue->pending(), 1) << "the pending ids stay";
    EXPECT_EQ(rig.count(QStringLiteral("claim b")), 0);
    EXPECT_TRUE(rig.queue->offer(QStringLiteral("c"))) << "clips still queue up while recording";
    rig.listen(false);
    settle();
    EXPECT_EQ(rig.count(QStringLiteral("play b")), 1);
    rig.finish(QStringLiteral("b"));
    EXPECT_EQ(rig.count(QStringLiteral("play c")), 1);
}

TEST(TalkiePlaybackQueue, ListeningEndingDropsThePendingAndStopsTheCurrent)
{
    QueueRig rig;
    rig.listen();
    for (const char *id : {"a", "b", "c"}) {
        rig.queue->offer(QString::fromLatin1(id));
    }
    settle();
    // The second argument turns false while no recording runs, so listening itself ends and b and
    // c are dropped.
    rig.queue->context(false, false, true, true, true);
    settle();
    EXPECT_FALSE(rig.queue->listening());
    EXPECT_EQ(rig.queue->pending(), 0);
    EXPECT_EQ(rig.count(QStringLiteral("stop")), 1);
    EXPECT_FALSE(rig.queue->current());
    // The single claim is a's; the dropped ids were not claimed.
    EXPECT_EQ(rig.count(QStringLiteral("claim")), 1);
}

TEST(TalkiePlaybackQueue, ThePublicAreaListensOnlyWhenTheUserWantsTo)
{
    QueueRig rig(true);
    // The fourth argument carries the user's wish and the third the permission to hear the scope;
    // the public area needs both.
    rig.queue->context(false, true, true, false, true);
    EXPECT_FALSE(rig.queue->listening());
    rig.queue->context(false, true, true, true, true);
    EXPECT_TRUE(rig.queue->listening());
    rig.queue->context(false, true, false, true, true);
    EXPECT_FALSE(rig.queue->listening()) << "hearing the scope must be allowed";
}

TEST(TalkiePlaybackQueue, DiscardingTheCurrentClipStopsItOnceAndAnUnknownIdChangesNothing)
{
    QueueRig rig;
    rig.listen();
    rig.queue->offer(QStringLiteral("a"));
    rig.queue->offer(QStringLiteral("b"));
    settle();
    rig.queue->discard(QStringLiteral("a"));
    // Discarded again before the loop has run on, and still there is a single stop.
    rig.queue->discard(QStringLiteral("a"));
    settle();
    EXPECT_EQ(rig.count(QStringLiteral("stop")), 1);
    EXPECT_EQ(rig.count(QStringLiteral("play b")), 1) << "the next clip follows";

    const int changes = rig.changes;
    rig.queue->discard(QStringLiteral("unknown"));
    EXPECT_EQ(rig.changes, changes) << "no notification";
    EXPECT_EQ(rig.count(QStringLiteral("stop")), 1);

    rig.queue->offer(QStringLiteral("c"));
    // c is still pending here, so dropping it needs no stop, and b plays on.
    rig.queue->discard(QStringLiteral("c"));
    EXPECT_FALSE(rig.queue->tracks(QStringLiteral("c")));
    rig.finish(QStringLiteral("b"));
    EXPECT_EQ(rig.count(QStringLiteral("claim c")), 0);
}

TEST(TalkiePlaybackQueue, ARefusedClaimSkipsTheLoadAndAFailedLoadMovesOn)
{
    QueueRig rig;
    rig.refusedClaims << QStringLiteral("a");
    rig.failedLoads << QStringLiteral("b");
    rig.listen();
    for (const char *id : {"a", "b", "c"}) {
        rig.queue->offer(QString::fromLatin1(id));
    }
    settle();
    // The refused a goes straight to the next claim. The failed load of b brings an output stop
    // first, although nothing of b had played.
    EXPECT_EQ(rig.calls, QStringList({"claim a", "claim b", "load b", "stop", "claim c", "load c", "play c"}));
    // The error of b remains readable while c already plays.
    EXPECT_EQ(test::errorText(rig.queue->lastError()), QStringLiteral("FormatError: Talkie attachment digest changed"));
    EXPECT_FALSE(rig.queue->stopFailed());
}

TEST(TalkiePlaybackQueue, AFailedStopHaltsOffersUntilARetrySucceeds)
{
    QueueRig rig;
    EXPECT_TRUE(run(rig.queue->retryStop())) << "a healthy queue needs no retry";
    rig.listen();
    rig.queue->offer(QStringLiteral("a"));
    settle();
    rig.stopFails = true;
    rig.queue->discard(QStringLiteral("a"));
    settle();
    EXPECT_TRUE(rig.queue->stopFailed());
    EXPECT_FALSE(rig.queue->offer(QStringLiteral("b")));
    // The failed stop left a playing, so it ends here by itself. That clears the current clip but
    // not the failure, which drain() reports next.
    rig.finish(QStringLiteral("a"));
    EXPECT_FALSE(rig.queue->current());
    test::expectError<StateError>([&] { run(rig.queue->drain()); }, QStringLiteral("Output stuck"));
    EXPECT_FALSE(run(rig.queue->retryStop()));
    rig.stopFails = false;
    EXPECT_TRUE(run(rig.queue->retryStop()));
    // Only the successful retry reopens the queue. b is taken now although it was refused before.
    EXPECT_TRUE(rig.queue->offer(QStringLiteral("b")));
    settle();
    rig.finish(QStringLiteral("b"));
    // With the failure cleared and nothing left to play, drain() returns without throwing.
    run(rig.queue->drain());
}

TEST(TalkiePlaybackQueue, CloseWhilePlayingStopsTheClipAndWaitsForTheLoop)
{
    QueueRig rig;
    rig.listen();
    rig.queue->offer(QStringLiteral("a"));
    rig.queue->offer(QStringLiteral("b"));
    settle();
    const Future<void> closing = rig.queue->close();
    // Checked before the close is awaited: the pending ids go at once, while the current clip
    // still has to be stopped.
    EXPECT_EQ(rig.queue->pending(), 0);
    run(closing);
    EXPECT_TRUE(rig.playing.empty());
    EXPECT_FALSE(rig.queue->current());
    EXPECT_EQ(rig.count(QStringLiteral("claim b")), 0);
    EXPECT_FALSE(rig.queue->offer(QStringLiteral("c")));
    EXPECT_FALSE(run(rig.queue->retryStop()));
    rig.listen();
    EXPECT_FALSE(rig.queue->listening()) << "closing is final";
    EXPECT_TRUE(closing.isReady());
    // A second close has nothing left to wait for. The rig's destructor relies on that when it
    // closes once more.
    EXPECT_TRUE(rig.queue->close().isReady());
}

} // namespace
} // namespace wendl
